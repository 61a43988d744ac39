// Loading the history from the EB openers of a channel on the simulated card: the copy with the highest
// save count and the opener image of the highest sequence, the versions refused and converted, and the
// log's history slot writing a copy that the next load finds.
#include <cstring>

#include "board/nv_data.h"
#include "log_rig.h"
#include "store/log.h"

namespace {

// Cases write opener images into erase blocks with plant_history, run load_nv_data over them and
// read the outcome from ch->dev->nv. Planting programs the simulated channel and so moves
// ch->bytes_written, which is why a case that checks the written total sets that counter after
// planting and before loading.
class NvScanTest : public LogRigTest {
protected:
    // The history and the agent table go before the base rig, because nv_data_free still needs ch.
    // The removal also runs after cases that installed no agent or already removed it, so it has
    // to accept that.
    void TearDown() override {
        nv_data_free(ch->dev);
        nv_history_agent_remove();
        LogRigTest::TearDown();
    }
    nv_history history(uint64_t saves, uint64_t media_written) {
        nv_history h;
        init_history(ch, &h, 1700000000ull);
        h.save_count = saves;
        h.media_bytes_written = media_written;
        return h;
    }
    // The history goes in after the opener, so it replaces whatever put_opener left at
    // NV_HISTORY_AT. It is copied as raw struct bytes, which makes the struct's memory layout the
    // layout on the media.
    void plant_history(uint16_t eb, uint64_t sequence, const nv_history& h) {
        Image image;
        put_opener(image, eb, sequence);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&h);
        image.put(ch->geometry.chunk_size + NV_HISTORY_AT, std::vector<uint8_t>(bytes, bytes + sizeof(h)));
        plant(eb, image);
    }
    static uint64_t sequence_of(const nv_data* nv) {
        uint64_t v;
        memcpy(&v, nv->header + NV_OPENER_SEQUENCE_AT, sizeof(v));
        return v;
    }
};

TEST_F(NvScanTest, HistoryFromTheHighestSaveCountImageFromTheHighestSequence) {
    // EB 2 has more saves, 10 against 7, and EB 3 the higher sequence, 9 against 5, so one common
    // choice for history and image would fail one of the checks below.
    plant_history(2, 5, history(10, 4000));
    plant_history(3, 9, history(7, 9000));
    ch->bytes_written = 100;
    ASSERT_EQ(load_nv_data(ch->dev), 0);
    const nv_data* nv = ch->dev->nv;
    EXPECT_EQ(uint64_t{nv->history.save_count}, 11u) << "EB 2's copy, counted once more for this load";
    EXPECT_EQ(uint64_t{nv->history.media_bytes_written}, 4100u) << "the history's total plus the channel's";
    EXPECT_EQ(ch->bytes_written, 4100u);
    EXPECT_EQ(sequence_of(nv), 9u) << "the opener image is EB 3's";
    EXPECT_EQ(nv->header[0], NV_OPENER_OPCODE);
}

TEST_F(NvScanTest, VersionTwoIsIgnoredVersionOneConverted) {
    nv_history v2 = history(50, 1);
    // With 50 saves this copy would beat version 1's 3 if the version were looked at after the
    // save count.
    v2.magic = v2.end_magic = NV_HISTORY_MAGIC_V2;
    plant_history(2, 5, v2);
    nv_history v1 = history(3, 777);
    v1.magic = NV_HISTORY_MAGIC_V1;
    v1.end_magic = 0;
    v1.host_bytes_read = 55;       // from offset 52 on, a version-1 history is dropped
    v1.usage_count = 4;
    plant_history(4, 6, v1);
    ch->bytes_written = 0;  // the planting's own programs
    ASSERT_EQ(load_nv_data(ch->dev), 0);
    const nv_history& h = ch->dev->nv->history;
    EXPECT_EQ(uint64_t{h.save_count}, 4u);
    EXPECT_EQ(uint64_t{h.media_bytes_written}, 777u);
    EXPECT_EQ(h.magic, NV_HISTORY_MAGIC);
    EXPECT_EQ(h.end_magic, NV_HISTORY_MAGIC);
    EXPECT_EQ(uint64_t{h.host_bytes_read}, 0u);
    EXPECT_EQ(h.usage_count, 0u);
    EXPECT_NE(uint64_t{h.first_use_date}, 0u) << "the target dates are made afresh";
    // The converted history goes on recording into tables of its own version.
    EXPECT_EQ(h.usage_capacity, NV_USAGE_CAPACITY);
    EXPECT_EQ(h.temperature_capacity, NV_TEMPERATURE_CAPACITY);
    // Recording on empty tables adds an entry to each, so the counts of 1 show that the converted
    // capacities really work.
    record_history(ch->dev, false);
    EXPECT_EQ(h.usage_count, 1u);
    EXPECT_EQ(h.temperature_count, 1u);
}

TEST_F(NvScanTest, LoadingClearsTheLoadedBitAndInvalidCopiesAreSkipped) {
    nv_history good = history(5, 1);
    good.governor = NV_GOVERNOR_LOADED | NV_GOVERNOR_BYPASS;
    plant_history(2, 5, good);
    // One above the limit makes this copy invalid, although it leads in both save count, 90 to 5,
    // and sequence, 50 to 5. It has to drop out before either comparison.
    nv_history bad = history(90, NV_COUNTER_LIMIT + 1);
    plant_history(3, 50, bad);
    ASSERT_EQ(load_nv_data(ch->dev), 0);
    EXPECT_EQ(uint64_t{ch->dev->nv->history.save_count}, 6u);
    EXPECT_EQ(ch->dev->nv->history.governor, NV_GOVERNOR_BYPASS);
    EXPECT_EQ(sequence_of(ch->dev->nv), 5u) << "an opener with an invalid history gives no image";
}

TEST_F(NvScanTest, TheLogsSlotWritesACopyTheNextLoadFinds) {
    // Nothing is planted, so this load starts a fresh history at save count 1, the number the
    // written copy must carry.
    ASSERT_EQ(load_nv_data(ch->dev), 0);
    nv_history_agent_install();
    ASSERT_NE(nrv_log_agents, nullptr);
    ASSERT_NE(nrv_log_agents->store_history, nullptr);
    ch->bytes_written = 123456;
    std::vector<uint8_t> record(NRV_OPENER_BYTES, 0);
    // The slot adds a usage entry, copies the history into the record and then counts the save, so
    // the record says 1 while the history in memory goes on to 2.
    nrv_log_agents->store_history(ch, record.data());
    EXPECT_EQ(uint64_t{ch->dev->nv->history.save_count}, 2u) << "the store counts";
    EXPECT_EQ(ch->dev->nv->history.usage_count, 1u) << "and records first";
    nv_history written;
    memcpy(&written, record.data() + NV_HISTORY_AT, sizeof(written));
    EXPECT_EQ(uint64_t{written.media_bytes_written}, 123456u);
    EXPECT_EQ(uint64_t{written.save_count}, 1u);
    Image image;
    put_opener(image, 6, 3);
    image.put(ch->geometry.chunk_size + NV_HISTORY_AT,
              std::vector<uint8_t>(record.begin() + NV_HISTORY_AT, record.begin() + NV_HISTORY_AT + NV_HISTORY_BYTES));
    plant(6, image);
    nv_data_free(ch->dev);
    // From zero, the 123456 found after the load can come only from the planted copy.
    ch->bytes_written = 0;
    ASSERT_EQ(load_nv_data(ch->dev), 0);
    EXPECT_EQ(uint64_t{ch->dev->nv->history.media_bytes_written}, 123456u);
    EXPECT_EQ(ch->dev->nv->history.usage_count, 1u);
    EXPECT_EQ(uint64_t{ch->dev->nv->history.save_count}, 2u);
    nv_history_agent_remove();
    EXPECT_EQ(nrv_log_agents, nullptr) << "the table before it comes back";
}

TEST_F(NvScanTest, AFormatsOpenerBecomesTheImage) {
    ASSERT_EQ(load_nv_data(ch->dev), 0);
    // A load clears this bit, and a format sets NV_GOVERNOR_FORMATTED only while it is on, so it
    // is set by hand here.
    ch->dev->nv->history.governor = NV_GOVERNOR_LOADED;
    nv_history_agent_install();
    std::vector<uint8_t> record(NRV_OPENER_BYTES, 0);
    nrv_eb_opener o = opener(5, 42);
    nrv_eb_opener_encode(&o, record.data());
    // The record must already hold the encoded opener: its sequence goes into the image and its
    // version decides whether a history is added.
    nrv_log_agents->store_history_format(ch, record.data());
    EXPECT_EQ(sequence_of(ch->dev->nv), 42u) << "the image shows the format's opener";
    EXPECT_EQ(ch->dev->nv->history.governor & NV_GOVERNOR_FORMATTED, NV_GOVERNOR_FORMATTED);
    nv_history written;
    memcpy(&written, record.data() + NV_HISTORY_AT, sizeof(written));
    // The bit is in the written copy too, so it has to be set before the history is copied into
    // the record.
    EXPECT_EQ(written.governor & NV_GOVERNOR_FORMATTED, NV_GOVERNOR_FORMATTED);
    // An opener of a version without history is left alone.
    std::vector<uint8_t> old(NRV_OPENER_BYTES, 0);
    o.version = 3;
    nrv_eb_opener_encode(&o, old.data());
    const uint64_t saves = ch->dev->nv->history.save_count;
    nrv_log_agents->store_history_format(ch, old.data());
    EXPECT_EQ(uint64_t{ch->dev->nv->history.save_count}, saves);
    EXPECT_EQ(old[NV_HISTORY_AT], 0u);
}

}  // namespace

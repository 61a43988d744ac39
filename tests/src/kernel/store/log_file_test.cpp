// Tests of the log reader on the simulated card: entries forward across pages and EBs, backward over
// the packet slots of the chain, the cursor's start and stop rules, power-cut detection's last opcode,
// and one case per way the reader refuses damaged media.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_rig.h"
#include "nrvplat/services.h"
#include "store/log_file.h"

namespace {

constexpr uint32_t kPackets = 40;   // every EB of these tests ends its data area after 40 packet slots

size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture()) n += l.text.find(text) != std::string::npos;
    return n;
}

struct Entry {
    uint8_t opcode;
    uint64_t lba;
    nv_addr at;
};

class LogFileTest : public LogRigTest {
protected:
    void SetUp() override {
        LogRigTest::SetUp();
        if (HasFatalFailure()) return;
        for (uint16_t eb = 0; eb < rig::kEbs; ++eb) tessela_eb_info(ch, eb)->index_offset = slot(kPackets);
        ASSERT_EQ(nrv_log_file_init(&reader_, &log), 0);
    }
    void TearDown() override {
        nrv_log_file_free(&reader_);
        LogRigTest::TearDown();
    }
    // Every entry from where the reader stands to the end (or the first error, in *end).
    std::vector<Entry> read_all(int* end) {
        std::vector<Entry> out;
        for (;;) {
            uint8_t op = 0;
            const int rc = nrv_log_get_next_entry(&reader_, &op);
            if (rc) {
                *end = rc;
                return out;
            }
            out.push_back({op, nrv_log_file_next_lba(&reader_), nrv_log_file_position(&reader_)});
            if (reader_.dir == 0 && (*end = nrv_log_file_skip_entry(&reader_, op)) < 0) return out;
            if (out.size() > 200) return out;
        }
    }
    static std::vector<uint64_t> lbas(const std::vector<Entry>& entries) {
        std::vector<uint64_t> v;
        for (const Entry& e : entries) v.push_back(e.lba);
        return v;
    }
    // EB eb with an opener and user packets of the LBAs in its first slots.
    Image packets_eb(uint16_t eb, std::initializer_list<uint64_t> lba) {
        Image image;
        put_opener(image, eb, 1);
        uint32_t k = 0;
        for (uint64_t l : lba) image.put(slot(k++), packet(0x90, l));
        return image;
    }

    nrv_log_file reader_{};
};

TEST_F(LogFileTest, ForwardReadsEveryEntryAcrossPagesAndIntoTheNextEb) {
    Image a;
    put_opener(a, 2, 1);
    for (uint32_t k = 0; k < 13; ++k) a.put(slot(k), packet(0x91, 100 + k));
    // Ten 40-byte notes bring the next packet's header to the last 8 bytes of page 1.
    uint32_t at = slot(13);
    for (int i = 0; i < 10; ++i, at += NRV_CKPT_NOTE_BYTES) {
        std::vector<uint8_t> note(NRV_CKPT_NOTE_BYTES, 0x5C);
        nrv_packet_header_encode(note.data(), NRV_OP_CKPT_BEGIN, NRV_SLBA_CKPT_BEGIN);
        a.put(at, note);
    }
    ASSERT_EQ(at, 2 * page - 8);
    const std::vector<uint8_t> spanning = packet(0xA3, 777);
    a.put(at, spanning);
    at += P;
    // A sync pad up to the next packet slot, then one more packet there.
    const uint32_t next_slot = H + ((at - H) / P + 1) * P;
    a.fill(at, next_slot - at, NRV_OP_SPACE_PAD);
    a.put(next_slot, packet(0x90, 900));
    plant(2, a);
    Image b = packets_eb(3, {1000});
    b.fill(slot(1), P, NRV_OP_SPACE_ZERO);
    b.put(slot(2), packet(0x90, 1001));
    plant(3, b);
    chain({2, 3});

    ASSERT_EQ(nrv_log_file_begin(&reader_, nullptr, 0), 0);
    int end = 0;
    std::vector<Entry> got;
    // The packet whose header ends page 1 comes out whole: header and payload from page 2.
    for (;;) {
        uint8_t op = 0;
        ASSERT_EQ(nrv_log_get_next_entry(&reader_, &op), 0);
        got.push_back({op, nrv_log_file_next_lba(&reader_), nrv_log_file_position(&reader_)});
        if (got.back().lba == 777) {
            std::vector<uint8_t> copy(P);
            ASSERT_EQ(nrv_log_file_copy_out(&reader_, copy.data(), P), 0);
            EXPECT_EQ(copy, spanning);
            EXPECT_EQ(got.back().opcode, NRV_OP_SYSTEM);   // 0xA3 comes back as its class
        }
        ASSERT_EQ(nrv_log_file_skip_entry(&reader_, op), 0);
        if (got.back().lba == 900) break;
    }
    std::vector<Entry> rest = read_all(&end);
    EXPECT_EQ(end, -2);   // the append EB's first erased byte ends the log
    got.insert(got.end(), rest.begin(), rest.end());
    std::vector<uint64_t> expect;
    for (uint64_t l = 100; l < 113; ++l) expect.push_back(l);
    for (int i = 0; i < 10; ++i) expect.push_back(NRV_SLBA_CKPT_BEGIN);
    for (uint64_t l : {777ull, 900ull, 1000ull, 1001ull}) expect.push_back(l);
    EXPECT_EQ(lbas(got), expect);
    EXPECT_EQ(got.front().at, nv_addr_make(2, H));
    EXPECT_EQ(got.back().at, nv_addr_make(3, slot(2)));
    // The last entry before the first erased byte: a user packet.
    EXPECT_EQ(reader_.last_opcode, NRV_OP_USER);
}

TEST_F(LogFileTest, ForwardStopsAtTheFirstErasedByteWhenNoLinkMayBeFollowed) {
    plant(2, packets_eb(2, {1, 2}));
    plant(3, packets_eb(3, {3}));
    chain({2, 3});
    ASSERT_EQ(nrv_log_file_begin(&reader_, nullptr, 0), 0);
    reader_.stop_count = 0;
    int end = 0;
    EXPECT_EQ(lbas(read_all(&end)), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(end, -2);
}

TEST_F(LogFileTest, ABeginInsideAPageStartsAtThatByte) {
    plant(2, packets_eb(2, {1, 2, 3, 4}));
    chain({2});
    const nv_addr start = nv_addr_make(2, slot(2));
    ASSERT_EQ(nrv_log_file_begin(&reader_, &start, 0), 0);
    EXPECT_EQ(nrv_log_file_position(&reader_), start);
    int end = 0;
    EXPECT_EQ(lbas(read_all(&end)), (std::vector<uint64_t>{3, 4}));
}

TEST_F(LogFileTest, ASpaceAtThePageEndSkipsOnlyToThePageEnd) {
    // A pad from inside a packet slot to the end of page 2; the next page begins with a packet.
    Image a = packets_eb(2, {1});
    const uint32_t pad_at = 3 * page - 100;
    a.fill(slot(1), pad_at - slot(1), NRV_OP_SPACE_ZERO);
    a.fill(pad_at, 100, NRV_OP_SPACE_PAD);
    a.put(3 * page, packet(0x90, 2));
    plant(2, a);
    chain({2});
    ASSERT_EQ(nrv_log_file_begin(&reader_, nullptr, 0), 0);
    int end = 0;
    const std::vector<Entry> got = read_all(&end);
    ASSERT_EQ(lbas(got), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(got[1].at, nv_addr_make(2, 3 * page));
}

TEST_F(LogFileTest, AnOpenerOnlyEbIsNotAPowerCutWhateverItsMediaHeaderHolds) {
    // The media header's first byte reads as a sync pad; skipping the header area must not record it.
    Image a;
    put_opener(a, 2, 1, NRV_OP_SPACE_PAD);
    plant(2, a);
    chain({2});
    ASSERT_EQ(nrv_log_file_begin(&reader_, nullptr, 0), 0);
    int end = 0;
    EXPECT_TRUE(read_all(&end).empty());
    EXPECT_EQ(end, -2);
    EXPECT_EQ(reader_.last_opcode, 0);
}

TEST_F(LogFileTest, BackwardReturnsThePacketsOfTheChainFromTheLastTowardsTheFirst) {
    plant(2, packets_eb(2, {1, 2, 3}));
    Image b = packets_eb(3, {4, 5});
    b.fill(slot(2), P, NRV_OP_SPACE_ZERO);
    b.put(slot(3), packet(0xA0, 6));
    plant(3, b);
    chain({2, 3});
    const nv_addr start = nv_addr_make(3, nrv_eb_index_offset(ch, 3));
    ASSERT_EQ(nrv_log_file_begin(&reader_, &start, 1), 0);
    int end = 0;
    const std::vector<Entry> got = read_all(&end);
    EXPECT_EQ(lbas(got), (std::vector<uint64_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(end, -2);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().at, nv_addr_make(3, slot(3)));
    EXPECT_EQ(got.back().at, nv_addr_make(2, slot(0)));
}

// Backward the opener comes last in an EB; a wiped EB must still end the read before EB 2's entries.
TEST_F(LogFileTest, BackwardStopsAtAWipedEbInsteadOfJoiningItsNeighbours) {
    plant(2, packets_eb(2, {1, 2}));
    plant(4, packets_eb(4, {40, 41}));
    chain({2, 3, 4});
    const nv_addr start = nv_addr_make(4, nrv_eb_index_offset(ch, 4));
    ASSERT_EQ(nrv_log_file_begin(&reader_, &start, 1), 0);
    int end = 0;
    EXPECT_EQ(lbas(read_all(&end)), (std::vector<uint64_t>{41, 40}));
    EXPECT_EQ(end, -22);
    EXPECT_EQ(lines_with("Discovered invalid open for erase block 3"), 1u);
}

// One case per way the reader refuses what it reads; each layout sits in EB 3 after a good EB 2, and
// EB 4 follows with good entries that must never be returned as if they continued EB 2's.
class LogFileDamageTest;
struct Damage {
    const char* name;
    void (*lay_out)(LogFileDamageTest* d, EbImage& image);
    std::vector<uint64_t> before;   // entries returned before the refusal
    int error;
    const char* message;
};

class LogFileDamageTest : public LogFileTest, public ::testing::WithParamInterface<Damage> {
public:
    uint32_t slot_of(uint32_t k) const { return slot(k); }
    std::vector<uint8_t> packet_of(uint8_t op, uint64_t lba) { return packet(op, lba); }
    void opener_of(Image& image, uint16_t eb) { put_opener(image, eb, 65); }
};

TEST_P(LogFileDamageTest, DamageEndsTheReadWithItsMessage) {
    const Damage& d = GetParam();
    plant(2, packets_eb(2, {1, 2}));
    Image damaged;
    d.lay_out(this, damaged);
    if (!damaged.bytes.empty()) plant(3, damaged);
    plant(4, packets_eb(4, {40, 41}));
    chain({2, 3, 4});
    ASSERT_EQ(nrv_log_file_begin(&reader_, nullptr, 0), 0);
    int end = 0;
    EXPECT_EQ(lbas(read_all(&end)), d.before);
    EXPECT_EQ(end, d.error);
    EXPECT_EQ(lines_with(d.message), 1u) << d.message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileDamageTest,
    ::testing::Values(
        // A wiped EB has no opener: the read stops there instead of joining EB 2 to EB 4.
        Damage{"wiped", [](LogFileDamageTest*, EbImage&) {}, {1, 2}, -22,
               "Discovered invalid open for erase block 3"},
        Damage{"opener opcode",
               [](LogFileDamageTest* d, EbImage& i) {
                   d->opener_of(i, 3);
                   i.fill(512, 1, 0x85);
                   i.put(d->slot_of(0), d->packet_of(0x90, 30));
               },
               {1, 2}, -22, "Discovered invalid open for erase block 3"},
        // A zero byte where an entry begins is an unknown entry, not a fill.
        Damage{"zero byte",
               [](LogFileDamageTest* d, EbImage& i) {
                   d->opener_of(i, 3);
                   i.put(d->slot_of(0), d->packet_of(0x90, 30));
                   i.fill(d->slot_of(1), 8, 0x00);
               },
               {1, 2, 30, 0}, -22, "unknown entry 0x0 seen in log @3+"},
        Damage{"unknown opcode",
               [](LogFileDamageTest* d, EbImage& i) {
                   d->opener_of(i, 3);
                   i.put(d->slot_of(0), d->packet_of(0x70, 31));
               },
               {1, 2, 31}, -22, "unknown entry 0x70 seen in log @3+"},
        // A metadata page in the last packet slot would run past the data area.
        Damage{"length past the data area",
               [](LogFileDamageTest* d, EbImage& i) {
                   d->opener_of(i, 3);
                   i.fill(d->slot_of(0), d->slot_of(kPackets - 1) - d->slot_of(0), NRV_OP_SPACE_ZERO);
                   i.put(d->slot_of(kPackets - 1), d->packet_of(NRV_OP_MD_PAGE, 0xefffff00000001ull));
               },
               {1, 2, 0xefffff00000001ull}, -22, "unknown entry 0x8a seen in log @3+"}),
    [](const ::testing::TestParamInfo<Damage>& info) {
        std::string n = info.param.name;
        for (char& c : n)
            if (c == ' ') c = '_';
        return n;
    });

TEST_F(LogFileTest, AFailedPageReadFailsEveryLaterEntry) {
    plant(2, packets_eb(2, {1, 2}));
    Image b = packets_eb(3, {3});
    plant(3, b);
    chain({2, 3});
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::bit_flips;
    f.where.bank = 0;
    f.where.block = (int)(3 + ch->block_range_base);   // one plane: the card's block of EB 3
    f.count = 45;
    f.sticky = true;
    const int id = card().inject(f);
    ASSERT_EQ(nrv_log_file_begin(&reader_, nullptr, 0), 0);
    int end = 0;
    EXPECT_EQ(lbas(read_all(&end)), (std::vector<uint64_t>{1, 2}));
    EXPECT_LT(end, 0);
    EXPECT_NE(end, -2);
    EXPECT_GT(reader_.error_count, 0);
    uint8_t op = 0;
    EXPECT_EQ(nrv_log_get_next_entry(&reader_, &op), -5);
    card().clear_fault(id);
}

}  // namespace

// Tests of the erase-block chain and the erased list: the relink from sequence numbers, the erased
// list's order, take, put and unlink, the append-EB switch through the channel's slot 1 with the
// opener it writes, refused transitions, and the recovered append point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_rig.h"
#include "nrvplat/services.h"
#include "store/eb_chain.h"

namespace {

size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture()) n += l.text.find(text) != std::string::npos;
    return n;
}

int persist_calls;
void count_persist(nrv_log*) { persist_calls++; }
const nrv_log_agent_ops kPersistAgent = [] {
    nrv_log_agent_ops ops{};
    ops.ptrim_persist_due = count_persist;
    return ops;
}();

class EbChainTest : public LogRigTest {
protected:
    void TearDown() override {
        nrv_log_agents = nullptr;
        LogRigTest::TearDown();
    }
    int func(uint16_t eb) const { return table_[eb].func_state.value; }
    int proc(uint16_t eb) const { return table_[eb].proc_state.value; }
    void erased(std::initializer_list<std::pair<uint16_t, uint32_t>> ebs) {
        for (auto [eb, count] : ebs) {
            tessela_eb_info(ch, eb)->erase_count = count;
            nrv_leb_set_func_state(eb, &log, NRV_LEB_FUNC_ERASED);
        }
    }
    std::vector<uint16_t> erased_list() const {
        std::vector<uint16_t> v;
        for (uint16_t eb = log.erased_head; eb != NRV_EB_NONE && v.size() <= rig::kEbs; eb = table_[eb].next_eb)
            v.push_back(eb);
        return v;
    }
    std::vector<uint16_t> chain_list() const {
        std::vector<uint16_t> v;
        for (uint16_t eb = log.oldest_eb; eb != NRV_EB_NONE && v.size() <= rig::kEbs; eb = table_[eb].next_eb)
            v.push_back(eb);
        return v;
    }
    // Every other EB of the range out of the log (retired), as the openers' pass leaves unusable ones.
    void written(std::initializer_list<std::pair<uint16_t, uint64_t>> ebs) {
        for (uint16_t eb = log.first_eb; eb < log.first_eb + log.eb_count; ++eb)
            nrv_leb_set_func_state(eb, &log, NRV_LEB_FUNC_RETIRED);
        for (auto [eb, sequence] : ebs) {
            nrv_leb_set_func_state(eb, &log, 0);
            table_[eb].sequence = sequence;
        }
    }
};

TEST_F(EbChainTest, RelinkOrdersTheWrittenEbsBySequence) {
    written({{9, 129}, {4, 1}, {12, 65}, {6, 65}});
    ASSERT_EQ(nrv_log_relink(&log), 0);
    // EB 6 and EB 12 share 65: the lower EB number is linked, the other passed over.
    EXPECT_EQ(chain_list(), (std::vector<uint16_t>{4, 6, 9}));
    EXPECT_EQ(log.append_eb, 9);
    EXPECT_EQ(log.linked_ebs, 3u);
    EXPECT_EQ(log.linked_packets, 3ull * nrv_log_eb_packets(&log, 4));
    for (uint16_t eb : {4, 6, 9}) EXPECT_EQ(func(eb), NRV_LEB_FUNC_CLOSED) << eb;
    EXPECT_EQ(table_[4].prev_eb, NRV_EB_NONE);
    EXPECT_EQ(table_[9].prev_eb, 6);
    EXPECT_EQ(log.state.value, NRV_LOG_LINKING_EBS);
}

TEST_F(EbChainTest, RelinkAcceptsOneCorruptEbAndRefusesASecond) {
    written({{3, 1}, {5, 65}});
    nrv_leb_set_func_state(7, &log, NRV_LEB_FUNC_CORRUPT);
    EXPECT_EQ(nrv_relink_leb_headers(&log, false), 0);
    EXPECT_EQ(chain_list(), (std::vector<uint16_t>{3, 5}));
    EXPECT_EQ(func(7), NRV_LEB_FUNC_CORRUPT);

    nrv_leb_set_func_state(8, &log, NRV_LEB_FUNC_CORRUPT);
    EXPECT_EQ(nrv_relink_leb_headers(&log, true), -22);
    EXPECT_EQ(lines_with("too many corrupt lebs"), 0u);
    EXPECT_EQ(nrv_log_relink(&log), -22);
    EXPECT_EQ(lines_with("vrc0: Unable to relink log -- too many corrupt lebs"), 1u);
    EXPECT_EQ(lines_with("vrc0: Failed attach for data due to nrv_relink_leb_headers"), 1u);
}

TEST_F(EbChainTest, RelinkWithoutWrittenEbsLeavesAnEmptyChainAndRefusesForeignMedia) {
    written({});
    EXPECT_EQ(nrv_relink_leb_headers(&log, false), 0);
    EXPECT_EQ(log.oldest_eb, NRV_EB_NONE);
    EXPECT_EQ(log.append_eb, NRV_EB_NONE);
    // Written EBs whose sequences are all 0 lead nowhere.
    written({{3, 0}, {4, 0}});
    EXPECT_EQ(nrv_relink_leb_headers(&log, false), -22);
}

TEST_F(EbChainTest, TheErasedListKeepsEraseCountOrderAndJoinOrderOnTies) {
    erased({{3, 5}, {7, 3}, {5, 3}, {9, 7}});
    nrv_link_erased_lebs(&log);
    EXPECT_EQ(erased_list(), (std::vector<uint16_t>{5, 7, 3, 9}));
    EXPECT_EQ(log.erased_ebs, 4u);
    EXPECT_EQ(log.erased_packets, 4ull * nrv_log_eb_packets(&log, 3));
    for (uint16_t eb : {3, 5, 7, 9}) EXPECT_EQ(proc(eb), NRV_LEB_PROC_NORMAL);
    // A reclaimed EB with a count equal to others joins after them.
    erased({{11, 3}});
    nrv_log_put_erased_eb(&log, 11);
    EXPECT_EQ(erased_list(), (std::vector<uint16_t>{5, 7, 11, 3, 9}));
    std::vector<uint16_t> taken;
    knrv_spin_lock(&log.eb_list_lock);
    for (uint16_t eb; (eb = nrv_log_take_erased_eb(&log)) != NRV_EB_NONE;) taken.push_back(eb);
    knrv_spin_unlock(&log.eb_list_lock);
    EXPECT_EQ(taken, (std::vector<uint16_t>{5, 7, 11, 3, 9}));
    EXPECT_EQ(log.erased_ebs, 0u);
    EXPECT_EQ(log.erased_packets, 0u);
    EXPECT_EQ(log.erased_tail, NRV_EB_NONE);
}

TEST_F(EbChainTest, UnlinkJoinsTheNeighboursAndMovesTheEnds) {
    written({{3, 1}, {4, 65}, {5, 129}, {6, 193}});
    ASSERT_EQ(nrv_relink_leb_headers(&log, false), 0);
    table_[3].check_requested = 1;
    table_[3].valid_count = 7;
    EXPECT_EQ(nrv_log_unlink_eb(&log, 3), 0);
    EXPECT_EQ(log.oldest_eb, 4);
    EXPECT_EQ(table_[3].valid_count, 0);
    EXPECT_EQ(table_[3].check_requested, 0);
    EXPECT_EQ(nrv_log_unlink_eb(&log, 6), 0);
    EXPECT_EQ(log.append_eb, 5);
    EXPECT_EQ(nrv_log_unlink_eb(&log, 4), 0);
    EXPECT_EQ(chain_list(), (std::vector<uint16_t>{5}));
    EXPECT_EQ(table_[5].prev_eb, NRV_EB_NONE);
    EXPECT_EQ(log.linked_ebs, 1u);
    for (uint16_t bad : {(uint16_t)0, (uint16_t)NRV_EB_NONE, (uint16_t)rig::kEbs}) {
        EXPECT_EQ(nrv_log_unlink_eb(&log, bad), -22);
    }
    EXPECT_EQ(lines_with("vrc0: invalid LEB 0 (valid range 0-15)."), 1u);
    EXPECT_EQ(lines_with("vrc0: invalid LEB 16 (valid range 0-15)."), 1u);
    EXPECT_EQ(log.linked_ebs, 1u);
}

// The channel runs out of room in its append EB and asks slot 1 for the next one: the log takes the
// erased EB with the lowest count, links it with the next sequence and writes its opener.
TEST_F(EbChainTest, TheChannelsSwitchTakesTheNextErasedEbAndWritesItsOpener) {
    written({{3, 1}, {4, 65}});
    ASSERT_EQ(nrv_relink_leb_headers(&log, false), 0);
    erased({{9, 4}, {8, 2}});
    nrv_link_erased_lebs(&log);
    nrv_leb_set_func_state(4, &log, NRV_LEB_FUNC_WRITING);
    table_[4].valid_count = 11;
    desc_.persistent_trim = 0;
    log.desc.volume_id[0] = 0xAB;
    log.desc.format_word = 1;
    log.eb_under_erase = 6;
    knrv_state_init(&log.state, NRV_LOG_RUNNING);
    nrv_log_agents = &kPersistAgent;
    persist_calls = 0;

    ASSERT_EQ(set_append_point(4, 0), 0);
    uint16_t out = 0;
    ASSERT_EQ(tessela_sync_advance_append_point(ch, &chan_rig::kFormat, 4, &out), 0);
    EXPECT_EQ(log.append_eb, 8);
    EXPECT_EQ(append_eb(), 8);
    EXPECT_EQ(chain_list(), (std::vector<uint16_t>{3, 4, 8}));
    EXPECT_EQ(table_[8].sequence, 129u);
    EXPECT_EQ(func(8), NRV_LEB_FUNC_WRITING);
    EXPECT_EQ(func(4), NRV_LEB_FUNC_CLOSED);
    EXPECT_EQ(table_[4].valid_count_at_close, 11);
    EXPECT_EQ(erased_list(), (std::vector<uint16_t>{9}));
    EXPECT_EQ(log.linked_ebs, 3u);
    EXPECT_EQ(log.erased_ebs, 1u);
    flush();
    // A new EB is where due trim bitmaps go: the release of its opener's buffer asks for the persist pass.
    EXPECT_EQ(persist_calls, 1);

    engine_rig::Buffer buffer(nrv_eb_opener_buffer_bytes(ch));
    nrv_eb_opener o{};
    ASSERT_EQ(nrv_eb_opener_read(ch, buffer.data(), 8, &o, false), 0);
    EXPECT_EQ(o.opcode, NRV_OP_EB_OPENER);
    EXPECT_EQ(o.tag, NRV_SLBA_OPENER_TAG + 8);
    EXPECT_EQ(o.sequence, 129u);
    EXPECT_EQ(o.erase_count, 2u);
    EXPECT_EQ(o.log_id, NRV_LOG_ID_DATA);
    EXPECT_EQ(o.capacity, desc_.capacity);
    EXPECT_EQ(o.volume_id[0], 0xAB);
    EXPECT_EQ(o.format_word, 1u);
    EXPECT_EQ(o.eb_under_erase, 6u);
    EXPECT_EQ(o.header_area, H);
    EXPECT_EQ(o.write_time, tessela_eb_info(ch, 8)->write_time);
    EXPECT_EQ(lebmap_get_row(ch, 8)->data_page_bytes[0], page);
}

// Unlink subtracts what the EB holds after its opener was built; the chain's sum must have added the same.
TEST_F(EbChainTest, TheSwitchCountsTheNewEbsPacketsAsItsOpenerLeftIt) {
    written({{3, 1}});
    ASSERT_EQ(nrv_relink_leb_headers(&log, false), 0);
    nrv_leb_set_func_state(3, &log, NRV_LEB_FUNC_WRITING);
    ch->geometry.last_wl_pages = ch->geometry.banks;
    erased({{8, 2}});
    // Reduced when it was erased; below any limit now, so its opener clears the mark and the EB grows.
    tessela_eb_info(ch, 8)->flags |= EB_INFO_REDUCED;
    tessela_eb_info(ch, 8)->leb_size = 0;
    tessela_eb_info(ch, 8)->index_offset = 0;
    nrv_link_erased_lebs(&log);
    const uint32_t reduced = nrv_log_eb_packets(&log, 8);
    std::vector<uint8_t> buffer(H);
    uint16_t eb = 0;
    uint32_t length = 0;
    ASSERT_EQ(nrv_log_next_append_eb(ch, &eb, buffer.data(), &length), 0);
    ASSERT_EQ(eb, 8);
    const uint32_t full = nrv_log_eb_packets(&log, 8);
    ASSERT_GT(full, reduced);
    EXPECT_EQ(log.linked_packets, nrv_log_eb_packets(&log, 3) + full);
    EXPECT_EQ(log.erased_packets, 0u);
    ASSERT_EQ(nrv_log_unlink_eb(&log, 8), 0);
    EXPECT_EQ(log.linked_packets, nrv_log_eb_packets(&log, 3));
}

TEST_F(EbChainTest, ARefusedSwitchGivesTheTakenEbBack) {
    written({{3, 1}});
    ASSERT_EQ(nrv_relink_leb_headers(&log, false), 0);
    erased({{9, 4}, {8, 2}});
    nrv_link_erased_lebs(&log);
    std::vector<uint8_t> buffer(H);
    uint16_t eb = 0;
    uint32_t length = 0;
    // The append EB is CLOSED, not WRITING.
    EXPECT_EQ(nrv_log_next_append_eb(ch, &eb, buffer.data(), &length), -5);
    EXPECT_EQ(lines_with("vrc0: Unable to transition old append EB (3) to closed state from state NRV_LEB_FUNC_CLOSED"),
              1u);
    EXPECT_EQ(erased_list(), (std::vector<uint16_t>{8, 9}));
    EXPECT_EQ(log.erased_ebs, 2u);
    EXPECT_EQ(log.erased_packets, 2ull * nrv_log_eb_packets(&log, 8));
    EXPECT_EQ(func(8), NRV_LEB_FUNC_ERASED);
    EXPECT_EQ(log.append_eb, 3);
    EXPECT_EQ(log.linked_ebs, 1u);

    // An append EB the groomer holds may be past WRITING: the switch goes on.
    nrv_leb_set_proc_state(3, &log, NRV_LEB_PROC_GROOM);
    EXPECT_EQ(nrv_log_next_append_eb(ch, &eb, buffer.data(), &length), 0);
    EXPECT_EQ(eb, 8);
    EXPECT_EQ(length, H);
}

TEST_F(EbChainTest, AHeadInTheWrongStateBecomesUselessAndTheSwitchFails) {
    written({{3, 1}});
    ASSERT_EQ(nrv_relink_leb_headers(&log, false), 0);
    nrv_leb_set_func_state(3, &log, NRV_LEB_FUNC_WRITING);
    erased({{8, 2}, {9, 4}});
    nrv_link_erased_lebs(&log);
    nrv_leb_set_func_state(8, &log, NRV_LEB_FUNC_CORRUPT);
    std::vector<uint8_t> buffer(H);
    uint16_t eb = 0;
    uint32_t length = 0;
    EXPECT_EQ(nrv_log_next_append_eb(ch, &eb, buffer.data(), &length), -28);
    EXPECT_EQ(lines_with("vrc0: EB 8 in invalid state NRV_LEB_FUNC_CORRUPT for append allocation"), 1u);
    EXPECT_EQ(lines_with("vrc0: Unable to allocate erased EB"), 1u);
    EXPECT_EQ(func(8), NRV_LEB_FUNC_USELESS);
    EXPECT_EQ(proc(8), NRV_LEB_PROC_BRICK);
    EXPECT_EQ(erased_list(), (std::vector<uint16_t>{9}));
    EXPECT_EQ(func(3), NRV_LEB_FUNC_WRITING);
}

TEST_F(EbChainTest, TheRecoveredAppendPointReopensItsEbAndARefusalFailsTheLog) {
    written({{3, 1}, {4, 65}});
    ASSERT_EQ(nrv_relink_leb_headers(&log, false), 0);
    knrv_state_init(&log.state, NRV_LOG_SCANNING);
    nrv_log_set_recovered_append_point(&log, nv_addr_make(4, 2 * page));
    EXPECT_EQ(func(4), NRV_LEB_FUNC_WRITING);
    EXPECT_EQ(append_eb(), 4);
    EXPECT_EQ(append_offset(), 2 * page);
    EXPECT_EQ(log.state.value, NRV_LOG_SCANNING);
    // Moving back to EB 3 closes EB 4; EB 3 is CORRUPT and refuses to become the append EB.
    nrv_leb_set_func_state(3, &log, NRV_LEB_FUNC_CORRUPT);
    nrv_log_set_recovered_append_point(&log, nv_addr_make(3, 2 * page));
    EXPECT_EQ(func(4), NRV_LEB_FUNC_CLOSED);
    EXPECT_EQ(log.state.value, NRV_LOG_UNRECOVERABLE_ERROR);
}

TEST_F(EbChainTest, AnAppendPointTheChannelRefusesFailsTheLogAndMovesNoState) {
    written({{3, 1}, {4, 65}});
    ASSERT_EQ(nrv_relink_leb_headers(&log, false), 0);
    knrv_state_init(&log.state, NRV_LOG_SCANNING);
    // Not at a page boundary: the channel refuses it.
    nrv_log_set_recovered_append_point(&log, nv_addr_make(4, H));
    EXPECT_EQ(func(4), NRV_LEB_FUNC_CLOSED);
    EXPECT_EQ(log.state.value, NRV_LOG_UNRECOVERABLE_ERROR);
}

}  // namespace

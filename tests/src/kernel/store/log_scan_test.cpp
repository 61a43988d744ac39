// The log scan on EBs laid out on the simulated card: every kind of entry reaches its slot (system
// packets by their LBA ranges), the end position, atomic-write holes, refused entries, interruption,
// the metadata-log table, the tail pass's interrupted erases, and the driver's power-cut detection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "log_rig.h"
#include "nrvplat/services.h"
#include "store/attach.h"
#include "store/eb_chain.h"
#include "store/log_scan.h"

namespace {

// SetUp puts the index offset of each EB at slot(40), so the data area that the scan may read
// holds 40 packet slots.
constexpr uint32_t kPackets = 40;

// Counts captured lines, not occurrences: a line that holds the text twice adds one. The text may
// stand anywhere in the line, so an expected message can be just a fragment.
size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture()) n += l.text.find(text) != std::string::npos;
    return n;
}

// Handler calls: (slot, position or LBA).
struct Call {
    int slot;
    uint64_t value;
    bool operator==(const Call&) const = default;
};

// The handlers are plain functions with no context argument for the test, so they record through
// this pointer. SetUp aims it at the fixture's calls_ and TearDown sets it back to null.
std::vector<Call>* calls;
nv_addr here(nrv_log_scan* s) { return nrv_log_file_position(&s->reader); }
// The data and VBM handlers must move the reader on by packet_bytes themselves. The trim,
// checkpoint, atomic and erase-note handlers return 0 and leave the reader where it is.
int consume(nrv_log_scan* s) { return nrv_log_file_skip(&s->reader, s->reader.log->geometry.packet_bytes); }
int on_trim(nrv_log_scan*, const uint8_t* n, nv_addr) {
    calls->push_back({0, nrv_packet_header_decode(n).lba});
    return 0;
}
int on_ckpt(nrv_log_scan*, const uint8_t* n) {
    // Byte 8 is where note() stores its mark, so the recorded value tells which planted note
    // arrived.
    calls->push_back({1, n[8]});
    return 0;
}
int on_data(nrv_log_scan* s, const uint8_t* h) {
    calls->push_back({2, nrv_packet_header_decode(h).lba});
    return consume(s);
}
int on_leb(nrv_log_scan*, const uint8_t* r, nv_addr) {
    calls->push_back({3, nrv_packet_header_decode(r).lba});
    return -5;   // not used by the engine
}
int on_md_header(nrv_log_scan*, const uint8_t* n, nv_addr) {
    calls->push_back({4, n[8]});
    return 0;
}
int on_md_page(nrv_log_scan* s, const uint8_t*) {
    calls->push_back({5, here(s)});
    return nrv_log_file_skip(&s->reader, NRV_MD_PAGE_PAYLOAD + 8);
}
int on_atomic(nrv_log_scan*, const uint8_t* n, nv_addr) {
    calls->push_back({6, nrv_packet_header_decode(n).lba});
    return 0;
}
int on_vbm(nrv_log_scan* s, const uint8_t* h) {
    calls->push_back({7, nrv_packet_header_decode(h).lba});
    return consume(s);
}
int on_erase(nrv_log_scan*, const nrv_erase_note* n) {
    calls->push_back({8, n->eb});
    return 0;
}
// The initialisers are positional and must follow the member order of the ops struct. Several
// handlers share a signature (on_trim, on_leb, on_md_header and on_atomic, for instance), so
// swapping two of them would still compile. The slot number in a Call is the handler's position in
// this list, from 0 for on_trim to 8 for on_erase.
const nrv_log_scan_ops kAll = {on_trim, on_ckpt, on_data, on_leb, on_md_header, on_md_page, on_atomic, on_vbm, on_erase};
// Zero-initialised first, so every slot but data and erase_note is null. The tests use it to show
// that entries without a handler are stepped over.
const nrv_log_scan_ops kDataOnly = [] {
    nrv_log_scan_ops ops{};
    ops.data = on_data;
    ops.erase_note = on_erase;
    return ops;
}();

// Fixture for scans over EBs planted on the rig's card. A case lays out its EBs, links them with
// chain(), runs a scan, then compares calls_ and the captured log lines with what it expects.
// Laying out an EB again erases it first, so one case may reuse the same EB number.
class LogScanTest : public LogRigTest {
protected:
    void SetUp() override {
        LogRigTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before the channel is used.
        if (HasFatalFailure()) return;
        for (uint16_t eb = 0; eb < rig::kEbs; ++eb) tessela_eb_info(ch, eb)->index_offset = slot(kPackets);
        calls = &calls_;
        // A scan runs only while the log is in this state; in NRV_LOG_RUNNING it stops with -4, as
        // a case below shows.
        knrv_state_init(&log.state, NRV_LOG_SCANNING);
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        // Freed only if scan() has initialised it, and before the base class takes the rig down.
        if (scan_ready_) nrv_log_scan_free(&scan_);
        calls = nullptr;
        LogRigTest::TearDown();
    }
    // Gives a fresh scan with the chosen handlers. The one scan_ member is reused, so the previous
    // scan is freed first, and a pointer from an earlier call then refers to the new scan.
    nrv_log_scan* scan(const nrv_log_scan_ops* ops = &kAll) {
        if (scan_ready_) nrv_log_scan_free(&scan_);
        EXPECT_EQ(nrv_log_scan_init(&scan_, &log, ops), 0);
        scan_ready_ = true;
        return &scan_;
    }
    // The engine from (eb, 0) to end. A refused entry dumps the reader, which paces its lines on the
    // stand-in clock: the clock moves while the scan runs.
    int run_range(const nrv_log_scan_ops* ops, uint16_t eb, nv_addr end = nv_addr_make(NRV_EB_NONE, 0)) {
        nrv_log_scan* s = scan(ops);
        const nv_addr at = nv_addr_make(eb, 0);
        EXPECT_EQ(nrv_log_file_begin(&s->reader, &at, 0), 0);
        // The clock thread reads this flag by reference, so the thread has to end before the
        // function returns. It is atomic because the two threads share it without a lock.
        std::atomic<bool> done{false};
        std::thread clock([&] {
            while (!done) {
                nrvplat::clock_advance(100000);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        const int rc = nrv_log_scan_range(s, end);
        // Set before the join, or the join would wait for ever. The join itself is needed because
        // destroying a std::thread that is still joinable terminates the program.
        done = true;
        clock.join();
        return rc;
    }
    // The EB erased first, so that cases may lay out one EB again.
    void replant(uint16_t eb, const Image& image) {
        uint8_t mask[60];
        ASSERT_EQ(tessela_sync_erase(ch, eb, mask, 0), 0);
        ch->lebmap->rows[eb].header_id = (int16_t)(0x100 + eb);   // as the opener's media header leaves it
        plant(eb, image);
    }
    std::vector<uint8_t> system(uint64_t lba) { return packet(NRV_OP_SYSTEM, lba); }
    // A note of a given size with LBA 0 in its header. The mark goes in after the header is
    // encoded, at the byte that on_ckpt and on_md_header read back.
    std::vector<uint8_t> note(uint8_t opcode, uint32_t bytes, uint8_t mark) {
        std::vector<uint8_t> v(bytes, 0);
        nrv_packet_header_encode(v.data(), opcode, 0);
        v[8] = mark;
        return v;
    }
    // With before set this is the EN 1 of an erase, written ahead of it; without, the EN 2 that
    // closes it. The note fills P bytes like a packet slot.
    std::vector<uint8_t> erase_note(uint16_t eb, bool before) {
        std::vector<uint8_t> v(P, 0);
        nrv_erase_note n{};
        n.before = before ? 1 : 0;
        n.eb = eb;
        nrv_erase_note_copy(v.data(), &n, true);
        return v;
    }
    // An EB of packets in its first slots and then fixed-size notes.
    void lay_out(uint16_t eb, const std::vector<std::vector<uint8_t>>& entries, uint32_t under_erase = NRV_EB_NONE) {
        Image image;
        put_opener(image, eb, 1);
        // The opener record is encoded here rather than left to put_opener, because it has to
        // carry eb_under_erase: the opener itself can name an EB whose erase had begun.
        std::vector<uint8_t> record(NRV_OPENER_BYTES, 0);
        nrv_eb_opener o = opener(eb, 1);
        o.eb_under_erase = under_erase;
        nrv_eb_opener_encode(&o, record.data());
        image.put(ch->geometry.chunk_size, record);
        // Entries are packed one after another from H, each starting where the last one ended. An
        // offset written as slot(k) therefore meets entry k only while the entries before it are
        // slot-sized; after a 40-byte note the two part ways.
        uint32_t at = H;
        for (const auto& e : entries) {
            image.put(at, e);
            at += (uint32_t)e.size();
        }
        replant(eb, image);
    }

    std::vector<Call> calls_;
    nrv_log_scan scan_{};
    // Tells scan() and TearDown whether scan_ holds something to free.
    bool scan_ready_ = false;
};

TEST_F(LogScanTest, EveryEntryReachesItsSlotAndSystemPacketsGoByTheirRanges) {
    // Sixteen entries go in and twelve calls come out. The index chunk, the 0x8F and 0x88 packets
    // and the 0x8B note reach no handler. The 40- and 48-byte notes before the last packet check
    // that the scan steps by each entry's own size: a wrong step would miss LBA 6.
    lay_out(2, {packet(0x90, 5), system(NRV_SLBA_PPS + 3), system(NRV_SLBA_VSU_DESCRIPTORS + 0x3FFF),
                system(NRV_SLBA_TRIM_NOTE + 15), system(NRV_SLBA_ATOMIC_NOTE), system(NRV_SLBA_LEB_RECORD + 4),
                erase_note(9, true), system(NRV_SLBA_VBM + 100), system(NRV_SLBA_INDEX_CHUNKS),
                system(NRV_SLBA_ERASE_NOTE + 16),   // past the erase notes' range: the trim notes' first
                packet(0x8F, 1), packet(0x88, 2), note(0x87, 40, 0x31), note(0x8B, 48, 0), note(0x89, 40, 0x32),
                packet(0x9F, 6)});
    chain({2});
    // The default end lies in no EB, so the range runs until the chain has no more entries, which
    // it reports as -2. Reaching a given end returns 0 instead.
    EXPECT_EQ(run_range(&kAll, 2), -2);
    const std::vector<Call> want = {{2, 5},
                                    {2, NRV_SLBA_PPS + 3},
                                    {2, NRV_SLBA_VSU_DESCRIPTORS + 0x3FFF},
                                    {0, NRV_SLBA_TRIM_NOTE + 15},
                                    {6, NRV_SLBA_ATOMIC_NOTE},
                                    {3, NRV_SLBA_LEB_RECORD + 4},
                                    {8, 9},
                                    {7, NRV_SLBA_VBM + 100},
                                    {0, NRV_SLBA_TRIM_NOTE},
                                    {1, 0x31},
                                    {4, 0x32},
                                    {2, 6}};
    EXPECT_EQ(calls_, want);
    // Entries without a handler must not be counted as errors either.
    EXPECT_EQ(scan_.reader.error_count, 0);

    // Without handlers everything is stepped over; an end at an entry stops just before it.
    calls_.clear();
    EXPECT_EQ(run_range(&kDataOnly, 2, nv_addr_make(2, slot(2))), 0);
    EXPECT_EQ(calls_, (std::vector<Call>{{2, 5}, {2, NRV_SLBA_PPS + 3}}));
}

TEST_F(LogScanTest, AnAtomicWriteHoleIsSteppedOverAndRefusedEntriesStopTheScan) {
    lay_out(2, {packet(0x90, 1), packet(0x90, 2), packet(0x90, 3), packet(0x90, 4)});
    chain({2});
    // The hole runs from slot 1 up to, but not including, slot 3. Packets with LBA 2 and 3 lie
    // inside it and are passed over, and the scan resumes at slot 3 with LBA 4.
    table_[2].atomic_hole = nrv_atomic_hole{slot(1), slot(3), 1, 3};
    EXPECT_EQ(run_range(&kDataOnly, 2), -2);
    EXPECT_EQ(calls_, (std::vector<Call>{{2, 1}, {2, 4}}));
    table_[2].atomic_hole = {};

    struct Case {
        const char* name;
        std::vector<uint8_t> entry;
        const char* message;
    };
    // An otherwise well-formed opener header, wrong only in its place: it follows a data packet
    // instead of starting the EB.
    std::vector<uint8_t> opener_bytes(H, 0);
    nrv_packet_header_encode(opener_bytes.data(), NRV_OP_EB_OPENER, NRV_SLBA_OPENER_TAG + 3);
    const Case cases[] = {
        {"an opener inside the EB", opener_bytes, "vrc0: Found EB opener at wrong offset: 3+"},
        {"an unknown opcode", packet(0xC5, 0), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrvplat::clear_debug_capture();
        // The refused entry sits between two good packets. LBA 7 must be delivered and LBA 8 must
        // not, which shows that the scan stops at the entry rather than stepping over it.
        lay_out(3, {packet(0x90, 7), c.entry, packet(0x90, 8)});
        chain({3});
        calls_.clear();
        EXPECT_EQ(run_range(&kDataOnly, 3), -22);
        EXPECT_EQ(calls_, (std::vector<Call>{{2, 7}}));
        if (*c.message) {
            EXPECT_EQ(lines_with(c.message), 1u);
        }
    }

    // The log leaving the scanning state, or an abort of the attach, interrupts the scan.
    lay_out(4, {packet(0x90, 9)});
    chain({4});
    knrv_state_init(&log.state, NRV_LOG_RUNNING);
    EXPECT_EQ(run_range(&kDataOnly, 4), -4);
    knrv_state_init(&log.state, NRV_LOG_SCANNING);
    // The log is back in the scanning state here, so the abort request alone accounts for the
    // second -4.
    knrv_state_init(&ch->attach_state, NRV_ATTACH_ABORT_REQUESTED);
    EXPECT_EQ(run_range(&kDataOnly, 4), -4);
    // The capture is not cleared between the two runs, so this counts one line from each.
    EXPECT_EQ(lines_with("interrupted scan"), 2u);
    knrv_state_init(&ch->attach_state, NRV_ATTACH_IDLE);
}

TEST_F(LogScanTest, TheMetadataLogTableRefusesTrimNotesCheckpointNotesAndData) {
    const struct {
        std::vector<uint8_t> entry;
        const char* message;
    } cases[] = {
        {system(NRV_SLBA_TRIM_NOTE + 2), "vrc0: found trim note in metadata"},
        {note(0x87, 40, 0), "vrc0: found checkpoint note in metadata log"},
        {packet(0x90, 3), "vrc0: found data packet in metadata log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        nrvplat::clear_debug_capture();
        lay_out(2, {c.entry});
        chain({2});
        // Runs the metadata log's own handler table instead of the recorders, so the refusal comes
        // from its handlers.
        EXPECT_EQ(run_range(&nrv_metadata_log_scan_ops, 2), -22);
        EXPECT_EQ(lines_with(c.message), 1u);
    }
}

// The tail pass over the append EB: an EN 1 without its EN 2 is an erase the power cut interrupted.
TEST_F(LogScanTest, TheTailPassFindsAnInterruptedErase) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> append_eb;
        uint32_t opener_under_erase;
        int victim_state;
        // The count before the pass. A later field gives the count after it, so a row shows
        // whether the pass added an EB.
        uint32_t partially_erased;
        int expect;
        bool unlinked;
        uint32_t partially_erased_after;
    };
    // EB 5 is the victim and EB 6 the append EB. For a lone EN 1 the pass finds no EN 2 for EB 5,
    // unlinks it and raises the count from 0 to 1. With the count already at 1, the same note
    // raises it to 2 and the pass fails with -5. A victim that is already corrupt is not counted
    // again, and a retired one is left alone.
    const Case cases[] = {
        {"nothing under erase", {packet(0x90, 1)}, NRV_EB_NONE, NRV_LEB_FUNC_CLOSED, 0, 0, false, 0},
        {"EN 1 then EN 2", {erase_note(5, true), packet(0x90, 1), erase_note(5, false)}, NRV_EB_NONE,
         NRV_LEB_FUNC_CLOSED, 0, 0, false, 0},
        {"EN 1 alone, closed EB", {packet(0x90, 1), erase_note(5, true)}, NRV_EB_NONE, NRV_LEB_FUNC_CLOSED, 0, 0, true, 1},
        {"the opener names it", {packet(0x90, 1)}, 5, NRV_LEB_FUNC_CLOSED, 0, 0, true, 1},
        {"already corrupt", {erase_note(5, true)}, NRV_EB_NONE, NRV_LEB_FUNC_CORRUPT, 1, 0, false, 1},
        {"retired", {erase_note(5, true)}, NRV_EB_NONE, NRV_LEB_FUNC_RETIRED, 0, 0, false, 0},
        {"an unreadable opener and nothing interrupted", {packet(0x90, 1)}, NRV_EB_NONE, NRV_LEB_FUNC_CLOSED, 1, -5,
         false, 1},
        {"a second corrupt EB", {erase_note(5, true)}, NRV_EB_NONE, NRV_LEB_FUNC_CLOSED, 1, -5, true, 2},
        {"an EB outside the log", {erase_note(rig::kEbs + 3, true)}, NRV_EB_NONE, NRV_LEB_FUNC_CLOSED, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrvplat::clear_debug_capture();
        lay_out(5, {packet(0x90, 50)});
        lay_out(6, c.append_eb, c.opener_under_erase);
        // Each case links EBs 5 and 6 afresh, so the linked totals start from zero again.
        log.linked_ebs = 0;
        log.linked_packets = 0;
        chain({5, 6});
        nrv_leb_set_func_state(5, &log, c.victim_state);
        log.desc.partially_erased_ebs = c.partially_erased;
        nrv_log_scan* s = scan(&kDataOnly);
        EXPECT_EQ(nrv_log_scan_tail(&s->reader, NRV_EB_NONE), c.expect);
        EXPECT_EQ(log.desc.partially_erased_ebs, c.partially_erased_after);
        // EB 5 heads the chain, so unlinking it shows as the oldest EB moving on to 6.
        EXPECT_EQ(log.oldest_eb, c.unlinked ? 6 : 5);
        if (c.unlinked && c.expect == 0) {
            EXPECT_EQ(table_[5].func_state.value, NRV_LEB_FUNC_CORRUPT);
        }
        EXPECT_EQ(lines_with("vrc0: too many corrupt ebs"), c.expect ? 1u : 0u);
    }
}

TEST_F(LogScanTest, TheDriverReportsAPowerCutAndRefusesAnUnrepairedErase) {
    Image image;
    put_opener(image, 2, 1);
    image.put(slot(0), packet(0x90, 1));
    image.put(slot(1), packet(0x90, 2));
    image.fill(slot(2), 100, NRV_OP_SPACE_PAD);   // a sync pad, then erased bytes
    replant(2, image);
    lay_out(3, {packet(0x90, 0), erase_note(9, true)});
    // EB 3 comes first in the chain, so its packet and erase note must be delivered before the
    // packets of EB 2.
    chain({3, 2});
    // The scan has to give the same calls, flag and message with and without the index.
    for (bool use_index : {false, true}) {
        SCOPED_TRACE(use_index);
        log.desc.fast_rescan = use_index ? 1 : 0;
        nrvplat::clear_debug_capture();
        calls_.clear();
        // Cleared on each pass, so the power-cut flag found below was set by this scan and not
        // left from the one before.
        knrv_atomic_store(&log.flags, 0u);
        log.desc.partially_erased_ebs = 0;
        nrv_log_scan* s = scan(&kDataOnly);
        // The same open end makes the range scan return -2; the driver treats running out of log
        // as success and returns 0.
        EXPECT_EQ(nrv_log_scan_drive(s, nv_addr_make(3, 0), nv_addr_make(NRV_EB_NONE, 0), use_index), 0);
        EXPECT_EQ(calls_, (std::vector<Call>{{2, 0}, {8, 9}, {2, 1}, {2, 2}}));
        EXPECT_EQ(log.flags & NRV_LOG_FLAG_POWER_CUT, NRV_LOG_FLAG_POWER_CUT);
        EXPECT_EQ(lines_with("vrc0: Powercut detected"), 1u);
    }
    // One partially erased EB on record is enough for the driver to refuse, although the same
    // chain was scanned without error above.
    log.desc.partially_erased_ebs = 1;
    nrvplat::clear_debug_capture();
    nrv_log_scan* s = scan(&kDataOnly);
    EXPECT_EQ(nrv_log_scan_drive(s, nv_addr_make(3, 0), nv_addr_make(NRV_EB_NONE, 0), false), -22);
    EXPECT_EQ(lines_with("vrc0: scan log failed with error -22"), 1u);
    log.desc.partially_erased_ebs = 0;
}

// The pre-scan: the tail pass first; then the index-driven scan only where atomic writes or persistent
// trim ask for it and the format has the index.
TEST_F(LogScanTest, ThePreScanRunsTheTailPassAndScansOnlyForAtomicWritesOrTrim) {
    // The three entries here are what the full scan delivers: LBA 1, the erase note for EB 7 and
    // LBA 2. The first row expects no calls at all, so the tail pass adds none to the count.
    lay_out(2, {packet(0x90, 1), erase_note(7, true)});
    lay_out(3, {packet(0x90, 2)});
    chain({2, 3});
    const struct {
        const char* name;
        uint8_t atomic, ptrim;
        uint32_t fast_rescan;
        size_t calls;
        const char* message;
    } cases[] = {
        {"neither", 0, 0, 1, 0, ""},
        {"atomic writes without the index", 1, 0, 0, 0, "vrc0: Drive does not support atomic writes"},
        {"persistent trim without the index", 0, 1, 0, 0, "vrc0: Drive does not support persistent trim"},
        {"atomic writes with the index", 1, 0, 1, 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nrvplat::clear_debug_capture();
        calls_.clear();
        log.desc.atomic_writes = c.atomic;
        log.desc.persistent_trim = c.ptrim;
        log.desc.fast_rescan = c.fast_rescan;
        nrv_log_scan* s = scan(&kDataOnly);
        // A format without the index is no failure: the pre-scan gives its message, skips the scan
        // and still returns 0.
        EXPECT_EQ(nrv_log_prescan(s, nv_addr_make(2, 0), nv_addr_make(3, 0)), 0);
        EXPECT_EQ(calls_.size(), c.calls);
        if (*c.message) {
            EXPECT_EQ(lines_with(c.message), 1u);
        }
    }
    log.desc.atomic_writes = log.desc.persistent_trim = 0;
    // The tail pass's failure ends the pre-scan with its message.
    log.desc.partially_erased_ebs = 1;
    nrvplat::clear_debug_capture();
    nrv_log_scan* s = scan(&kDataOnly);
    // Both features are off by now, so the -5 can only come from the tail pass, which fails on a
    // recorded partial erase that nothing in the append EB explains.
    EXPECT_EQ(nrv_log_prescan(s, nv_addr_make(2, 0), nv_addr_make(3, 0)), -5);
    EXPECT_EQ(lines_with("vrc0: pre-scan log failed with error -5"), 1u);
    log.desc.partially_erased_ebs = 0;
}

}  // namespace

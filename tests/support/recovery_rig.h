// A data log written through the data path on the simulated card, for the recovery tests: every EB but
// EB 0 erased and on the log's erased list, appends of user packets across EBs (the log's slot 1 takes
// the next EB, the channel writes index chunks and, at an EB's last page, its footer), and what a scan
// hands its handlers, one record per packet, to compare the index-driven scan with the packet scan.
#pragma once

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "log_rig.h"
#include "store/eb_chain.h"
#include "store/eb_index_reader.h"
#include "store/log_scan.h"

// Per packet position: (opcode, LBA).
using PacketMap = std::map<nv_addr, std::pair<uint8_t, uint64_t>>;

class RecoveryRigTest : public LogRigTest {
protected:
    void SetUp() override {
        LogRigTest::SetUp();
        if (HasFatalFailure()) return;
        // Rows without a media-header id: reads that start inside a page of an EB whose row has one come
        // back wrong from the simulated card (magic mismatch, -1024), page reads from its start do not.
        for (uint32_t eb = 0; eb < rig::kEbs; ++eb) ch->lebmap->rows[eb].header_id = 0;
        nrv_leb_set_func_state(0, &log, NRV_LEB_FUNC_RETIRED);
        for (uint16_t eb = 1; eb < rig::kEbs; ++eb) {
            tessela_eb_info(ch, eb)->erase_count = eb;
            nrv_leb_set_func_state(eb, &log, NRV_LEB_FUNC_ERASED);
        }
        nrv_link_erased_lebs(&log);
        knrv_state_init(&log.state, NRV_LOG_RUNNING);
    }
    void TearDown() override {
        buffers_.clear();
        LogRigTest::TearDown();
    }

    // The first append EB, moved into from EB 0.
    void open() {
        ASSERT_EQ(set_append_point(0, 0), 0);
        uint16_t eb = 0;
        ASSERT_EQ(tessela_sync_advance_append_point(ch, &chan_rig::kFormat, 0, &eb), 0);
        ASSERT_EQ(eb, log.append_eb);
    }
    // times appends of n user packets each, from lba_ on, submitted together.
    void append(uint32_t n, uint32_t times = 1) {
        std::vector<tessela_request*> batch;
        for (uint32_t i = 0; i < times; ++i) {
            buffers_.push_back(std::make_unique<engine_rig::Buffer>(n * chan_rig::kPayload));
            batch.push_back(packets(*buffers_.back(), lba_));
            lba_ += n;
        }
        for (tessela_request* rq : batch) tessela_submit_request(rq);
        for (tessela_request* rq : batch) {
            ASSERT_EQ(wait(rq), 0);
            forget(rq);
        }
        if (buffers_.size() > 256) buffers_.clear();
    }
    // Appends until the append EB moves on; the EB filled is closed with its footer.
    uint16_t fill(uint32_t n = 1, uint32_t times = 50) {
        const uint16_t eb = log.append_eb;
        while (log.append_eb == eb && !HasFatalFailure()) append(n, times);
        return eb;
    }
    // Closes the append EB where it stands (no footer unless at its last page).
    void close() {
        uint16_t eb = 0;
        ASSERT_EQ(tessela_sync_advance_append_point(ch, &chan_rig::kFormat, log.append_eb, &eb), 0);
    }
    std::vector<uint16_t> chain_list() const {
        std::vector<uint16_t> v;
        for (uint16_t eb = log.oldest_eb; eb != NRV_EB_NONE && v.size() <= rig::kEbs; eb = table_[eb].next_eb)
            v.push_back(eb);
        return v;
    }

    // What the scans hand over, packet by packet.
    struct Seen {
        PacketMap packets;
        std::vector<std::tuple<nv_addr, uint8_t, uint64_t, uint32_t>> runs;   // index runs as given
        std::vector<nrv_erase_note> erase_notes;
        int fail_data = 0;                                                    // answered by the data slot
    };
    static Seen* seen(nrv_log_scan* scan) { return (Seen*)scan->context; }
    static int on_data(nrv_log_scan* scan, const uint8_t* header) {
        const nrv_packet_header h = nrv_packet_header_decode(header);
        seen(scan)->packets[nrv_log_file_position(&scan->reader)] = {h.opcode, h.lba};
        if (seen(scan)->fail_data) return seen(scan)->fail_data;
        return nrv_log_file_skip(&scan->reader, scan->reader.log->geometry.packet_bytes);
    }
    static int on_run(nrv_log_scan* scan, nv_addr at, uint8_t opcode, uint64_t lba, uint32_t count) {
        Seen* s = seen(scan);
        s->runs.push_back({at, opcode, lba, count});
        const uint32_t P = scan->reader.log->geometry.packet_bytes;
        for (uint32_t k = 0; k < count; ++k) s->packets[at + (uint64_t)k * P] = {opcode, lba + k};
        return 0;
    }
    static int on_erase_note(nrv_log_scan* scan, const nrv_erase_note* note) {
        seen(scan)->erase_notes.push_back(*note);
        return 0;
    }
    static constexpr nrv_log_scan_ops kOps = [] {
        nrv_log_scan_ops ops{};
        ops.data = on_data;
        ops.erase_note = on_erase_note;
        return ops;
    }();
    static constexpr nrv_log_scan_run_ops kRunOps = {on_run, nullptr};

    // A scan record over the log with the recording handlers.
    struct Scan {
        nrv_log_scan scan{};
        Seen seen;
        explicit Scan(nrv_log* log, const nrv_log_scan_ops* ops = &kOps) {
            EXPECT_EQ(nrv_log_scan_init(&scan, log, ops), 0);
            scan.run_ops = &kRunOps;
            scan.context = &seen;
        }
        ~Scan() { nrv_log_scan_free(&scan); }
    };
    // The packet scan of one EB.
    PacketMap packet_scan(uint16_t eb) {
        knrv_state_init(&log.state, NRV_LOG_SCANNING);
        Scan s(&log);
        const nv_addr at = nv_addr_make(eb, 0);
        EXPECT_EQ(nrv_log_file_begin(&s.scan.reader, &at, 0), 0);
        s.scan.reader.stop_count = 0;
        EXPECT_EQ(nrv_log_scan_range(&s.scan, nv_addr_make(NRV_EB_NONE, 0)), -2);
        return s.seen.packets;
    }

    uint64_t lba_ = 0x1000;
    std::vector<std::unique_ptr<engine_rig::Buffer>> buffers_;
};

// The format job on the simulated card: the channel's own commands (chan_rig) with the rig's LEB map,
// a capacity for the format's geometry, and a read-back of what a format left on the media as attach
// would read it: the openers' log description, then the log's entries from its oldest EB on.
#pragma once

#include <cstring>
#include <filesystem>
#include <vector>

#include "lebmap_rig.h"

#include "nand/request_sync.h"
#include "store/attach.h"
#include "store/eb_chain.h"
#include "store/eb_opener.h"
#include "store/format.h"
#include "store/format_internal.h"
#include "store/log.h"
#include "store/log_entry.h"
#include "store/log_file.h"

// What the media hold after a format, read back as attach reads them.
struct FormatReadBack {
    int headers_rc = 1;                  // nrv_log_read_eb_headers
    nrv_log_desc desc{};
    std::vector<uint16_t> openers;       // EBs with an opener, by sequence
    std::vector<uint16_t> records;       // EBs named by LEB records, in log order
    std::vector<uint32_t> record_counts; // their erase counts
    int stamps = 0;
    bool stamp_last = false;             // the stamp is the log's last entry
    int scan_rc = 1;
    int complete_rc = 1;                 // nrv_format_check_complete
};

class FormatRigTest : public LebmapRigTest {
protected:
    void SetUp() override {
        LebmapRigTest::SetUp();
        if (HasFatalFailure()) return;
        prepare_channel();
        // As a channel start leaves it: the map's copies on the media (EBs 0 and 1).
        ASSERT_EQ(sync(1), 0);
        ASSERT_NE(map->copy[0].eb, LEBMAP_NO_COPY_EB);
    }

    // What bring-up leaves for the format.
    void prepare_channel() {
        nrv_format_channel_init(ch);
        ch->capacity_override_mb = 100;
    }

    nrv_format_params params(uint64_t sectors = 1000) {
        nrv_format_params p{};
        p.sector_size = chan_rig::kPayload;
        p.sector_count = sectors;
        p.fast_rescan = 1;
        for (int i = 0; i < 16; ++i) p.uuid[i] = (uint8_t)(0xA0 + i);
        return p;
    }

    // Starts a job and waits for its end: the job's result from the channel's format status.
    int format(nrv_format_params p) {
        const int rc = nrv_format_start(ch, &p);
        if (rc < 0) return rc;
        job_id = p.job_id;
        if (!wait_idle()) return 1;
        return ch->format_status.result;
    }
    bool idle() {
        return knrv_atomic_load(&ch->attach_state.value) == NRV_ATTACH_IDLE &&
               knrv_atomic_load(&ch->log_kind) == NRV_LOG_KIND_NONE &&
               knrv_atomic_load(&ch->client_context) == nullptr;
    }
    // The clock moves only while the channel makes no progress and a thread sleeps on it (the sync
    // deadlines of the job's appends), and by less than the watchdog would take for a stuck request:
    // a loaded machine that is merely slow never fails the channel. forced moves it on regardless, for a
    // card that has lost power, so that the watchdog ends what will never complete.
    bool wait_idle() { return run_clock_until([&] { return idle(); }); }
    bool run_clock_until(const std::function<bool()>& cond, bool forced = false) {
        constexpr uint64_t kStep = 100000, kForcedStep = 10000000;   // 10 ms, 1 s
        constexpr uint64_t kQuietLimit = 100000000;                   // 10 s, below the watchdog's 50 s
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        uint64_t seen = progress(), advanced = 0;
        auto quiet_since = std::chrono::steady_clock::now();
        while (!cond()) {
            const auto now = std::chrono::steady_clock::now();
            if (now > end) return false;
            if (progress() != seen) {
                seen = progress();
                advanced = 0;
                quiet_since = now;
            }
            const bool quiet = now - quiet_since > std::chrono::milliseconds(2);
            if (nrvplat::blocked_waiters() > 0 && (forced || (quiet && advanced < kQuietLimit))) {
                nrvplat::clock_advance(forced ? kForcedStep : kStep);
                advanced += kStep;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return true;
    }
    // Requests completed, counted atomically by the completing threads.
    uint64_t progress() const {
        uint64_t n = 0;
        for (uint32_t t = 0; t < TESSELA_STAT_TYPES; ++t) n += knrv_atomic_load(&ch->stats.completed[t]);
        return n;
    }

    FormatReadBack read_back() {
        FormatReadBack rb;
        nrv_leb_info* table = nullptr;
        EXPECT_EQ(nrv_leb_table_alloc(ch, &table), 0);
        nrv_log_desc descs[NRV_LOG_DESC_SLOTS];
        rb.headers_rc = nrv_log_read_eb_headers(ch, table, descs, false);
        rb.desc = descs[0];
        std::vector<std::pair<uint64_t, uint16_t>> by_sequence;
        for (uint16_t eb = 0; eb < rig::kEbs; ++eb)
            if (table[eb].sequence) by_sequence.push_back({table[eb].sequence, eb});
        std::sort(by_sequence.begin(), by_sequence.end());
        for (auto& [s, eb] : by_sequence) rb.openers.push_back(eb);
        if (rb.headers_rc == 0 && rb.desc.log_id == NRV_LOG_ID_DATA) scan(rb, table);
        nrv_leb_table_free(table);
        return rb;
    }

    // Puts the channel as a new driver instance finds it after a cut: everything the first instance kept
    // in memory is gone, the media stay.
    void restart_on_same_media() {
        const std::string folder = std::filesystem::temp_directory_path() /
                                   ("nrv-format-" + std::to_string(::getpid()) + "-" + std::to_string(restarts_++));
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(card().save(folder));
        lebmap_free(ch);
        ch->ecc = nullptr;
        soft_ecc_free(&ecc_);
        chan_rig::uninstall(ch, pools_);
        rig_.stop();
        engine_rig::Options o;
        options(o);
        ASSERT_TRUE(rig_.start(o)) << rig_.error();
        ch = rig_.channel();
        ASSERT_TRUE(card().load(folder));
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(chan_rig::install(ch, pools_));
        install_map();
        if (HasFatalFailure()) return;
        // The channel start: the map from its copies, then erase counts and pads from the openers.
        ASSERT_EQ(lebmap_load(ch), 0);
        ASSERT_EQ(nrv_log_load_eb_headers(ch), 0);
        prepare_channel();
    }

    uint32_t job_id = 0;

private:
    void scan(FormatReadBack& rb, nrv_leb_info* table) {
        nrv_log log{};
        int rc = -1;
        rig_.while_stopped([&] { rc = nrv_log_setup(&log, ch, table, &rb.desc); });
        if (rc != 0) return;
        rc = nrv_relink_leb_headers(&log, true);
        if (rc == 0) rb.complete_rc = nrv_format_check_complete(&log);
        nrv_log_file reader{};
        if (rc == 0) rc = nrv_log_file_init(&reader, &log);
        if (rc == 0) {
            rc = nrv_log_file_begin(&reader, nullptr, 0);
            uint8_t last = 0;
            while (rc == 0) {
                uint8_t op;
                rc = nrv_log_get_next_entry(&reader, &op);
                if (rc < 0) break;
                last = op;
                if (op == NRV_OP_FORMAT_STAMP) rb.stamps++;
                if (nrv_log_opcode_class(op) == NRV_OP_SYSTEM) {
                    uint8_t record[NRV_NOTE_BYTES];
                    if (nrv_log_file_copy_out(&reader, record, sizeof(record)) == 0) {
                        const uint64_t lba = nrv_packet_header_decode(record).lba;
                        if (lba >= NRV_SLBA_LEB_RECORD && lba < NRV_SLBA_LEB_RECORD + NRV_LEB_RECORD_SPAN) {
                            rb.records.push_back((uint16_t)(lba - NRV_SLBA_LEB_RECORD));
                            rb.record_counts.push_back(nrv_get32(record + NRV_LEB_REC_OFF_ERASE_COUNT));
                        }
                    }
                }
                rc = nrv_log_file_skip_entry(&reader, op);
            }
            rb.stamp_last = last == NRV_OP_FORMAT_STAMP;
            nrv_log_file_free(&reader);
        }
        rb.scan_rc = rc == -KNRV_ENOENT ? 0 : rc;
        nrv_log_teardown(&log);
    }
    int restarts_ = 0;
};

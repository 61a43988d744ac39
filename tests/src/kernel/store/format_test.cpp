// The format job on the simulated card: what a finished format leaves (openers of the requested log,
// one LEB record per EB, the stamp last), start refusals, the channel's state around a job, injected
// erase and verify failures, abort and power cut in each phase, and a re-format keeping erase counts.
#include "format_rig.h"

#include "media/media_services.h"
#include "nand/eb_index.h"
#include "nrv-port/knrv_errno.h"
#include "store/erase_count.h"
#include "store/log_module.h"
#include "store/mblk.h"

namespace {

class FormatTest : public FormatRigTest {
protected:
    // The usable EBs: every EB but the map's two copies.
    std::vector<uint16_t> usable() const {
        std::vector<uint16_t> v;
        for (uint16_t eb = 0; eb < rig::kEbs; ++eb)
            if (eb != map->copy[0].eb && eb != map->copy[1].eb && map->rows[eb].status == LEBMAP_ROW_NORMAL) v.push_back(eb);
        return v;
    }
};

TEST_F(FormatTest, AFinishedFormatLeavesTheRequestedLogWithItsStampLast) {
    // The driver's load: the job ids start again, and the metadata-block cache exists.
    ASSERT_EQ(nrv_log_module_init(), 0);
    nrv_format_params p = params(4000);
    p.persistent_trim = 1;
    // As a channel's start leaves it; the format indexes the EBs it writes as its fast-rescan level says.
    ch->index_mode = EB_INDEX_MODE_NONE;
    ASSERT_EQ(format(p), 0);
    mblk_cache_destroy();
    EXPECT_EQ(ch->index_mode, EB_INDEX_MODE_ALL);
    EXPECT_EQ(job_id, NRV_FORMAT_FIRST_JOB_ID + 1);
    EXPECT_EQ(ch->format_status.magic, NRV_FORMAT_STATUS_MAGIC);
    EXPECT_EQ(ch->format_status.job_id, job_id);
    EXPECT_EQ(ch->client_ops, nullptr);
    EXPECT_EQ(ch->owner_name, nullptr);
    EXPECT_EQ(ch->exclusive, 0);

    const FormatReadBack rb = read_back();
    ASSERT_EQ(rb.headers_rc, 0);
    EXPECT_EQ(rb.desc.log_id, NRV_LOG_ID_DATA);
    EXPECT_EQ(rb.desc.capacity, 4000u);
    EXPECT_EQ(rb.desc.sector_size, chan_rig::kPayload);
    EXPECT_EQ(rb.desc.fast_rescan, 1u);
    EXPECT_EQ(rb.desc.persistent_trim, 1);
    EXPECT_EQ(std::memcmp(rb.desc.volume_id, p.uuid, 16), 0);
    EXPECT_EQ(rb.desc.partially_erased_ebs, 0u);
    ASSERT_FALSE(rb.openers.empty());
    EXPECT_EQ(rb.openers.front(), usable().front()) << "the first usable EB opens the log";
    EXPECT_EQ(rb.scan_rc, 0);
    EXPECT_EQ(rb.stamps, 1);
    EXPECT_TRUE(rb.stamp_last) << "nothing follows the stamp";
    EXPECT_EQ(rb.complete_rc, 0);
    // One record per usable EB that carries no opener, each once, with its count after the erase.
    std::vector<uint16_t> expected;
    for (uint16_t eb : usable())
        if (std::find(rb.openers.begin(), rb.openers.end(), eb) == rb.openers.end()) expected.push_back(eb);
    EXPECT_EQ(rb.records, expected);
    for (size_t i = 0; i < rb.records.size(); ++i)
        EXPECT_EQ(rb.record_counts[i], ch->eb_info_table[rb.records[i]].erase_count) << "EB " << rb.records[i];
    int32_t percent = -7;
    EXPECT_EQ(nrv_format_progress(ch, &percent), 0);
    EXPECT_EQ(percent, -7) << "no job, no progress";
}

// A card that started blank had attach turned off for want of a map; its first format turns it on
// again. A card that was not blank keeps attach off whatever turned it off.
TEST_F(FormatTest, AFormatOfBlankMediaEnablesAttach) {
    ASSERT_EQ(nrv_log_module_init(), 0);
    for (const bool blank : {true, false}) {
        SCOPED_TRACE(blank);
        ch->blank_media = blank;
        ch->attach_disabled = 1;
        ASSERT_EQ(format(params(4000)), 0);
        EXPECT_EQ(ch->attach_disabled, blank ? 0u : 1u);
        EXPECT_EQ(logged("Format of blank media complete.  Attach enabled."), blank ? 1u : 0u);
        nrvplat::clear_debug_capture();
    }
    mblk_cache_destroy();
    ch->attach_disabled = 0;
    ch->blank_media = 0;
}

// The board's history agents: the job's first opener is adopted as the card's new NV data, every
// later one only carries the history.
struct HistoryCalls {
    static inline std::vector<std::pair<char, uint64_t>> calls;  // 'h' history, 'f' format; the sequence
    static void history(tessela_channel*, uint8_t* record) { calls.push_back({'h', sequence_of(record)}); }
    static void format(tessela_channel*, uint8_t* record) { calls.push_back({'f', sequence_of(record)}); }
    static uint64_t sequence_of(const uint8_t* record) {
        nrv_eb_opener r;
        nrv_eb_opener_decode(record, &r);
        return r.sequence;
    }
};

TEST_F(FormatTest, OnlyTheFirstOpenerIsAdoptedAsTheCardsHistory) {
    nrv_log_agent_ops agents{};
    agents.store_history = HistoryCalls::history;
    agents.store_history_format = HistoryCalls::format;
    const nrv_log_agent_ops* before = nrv_log_agents;
    nrv_log_agents = &agents;
    HistoryCalls::calls.clear();
    const int rc = format(params(4000));
    nrv_log_agents = before;
    ASSERT_EQ(rc, 0);
    const FormatReadBack rb = read_back();
    ASSERT_FALSE(rb.openers.empty());
    ASSERT_EQ(HistoryCalls::calls.size(), rb.openers.size());
    EXPECT_EQ(HistoryCalls::calls.front(), std::make_pair('f', uint64_t{1})) << "the encoded first opener";
    for (size_t i = 1; i < HistoryCalls::calls.size(); ++i) EXPECT_EQ(HistoryCalls::calls[i].first, 'h');
}

TEST_F(FormatTest, StartRefusalsLeaveNothingBehind) {
    nrv_format_geometry geometry{};
    geometry.sector_size = chan_rig::kPayload;
    ASSERT_EQ(nrv_format_fill_defaults(ch, &geometry), 0);
    const uint64_t most = geometry.os_limit / chan_rig::kPayload;
    struct Case {
        const char* what;
        std::function<void(nrv_format_params&)> change;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"no sectors", [](nrv_format_params& p) { p.sector_count = 0; }, -KNRV_EINVAL, "Unsupported physical capacity"},
        {"above the OS limit", [&](nrv_format_params& p) { p.sector_count = most + 1; }, -KNRV_EINVAL,
         "Unsupported physical capacity"},
        {"a sector size that wraps the packet size", [](nrv_format_params& p) { p.sector_size = 0xFFFFFFF8u; p.sector_count = 1; },
         -KNRV_EINVAL, "Invalid geometry limits"},
        {"a sector size no log can have", [](nrv_format_params& p) { p.sector_size = 1001; p.sector_count = 1; },
         -KNRV_EINVAL, "Invalid geometry limits"},
        {"a sector size above what openers hold", [](nrv_format_params& p) { p.sector_size = 131072; p.sector_count = 1; },
         -KNRV_EINVAL, "Invalid geometry limits"},
        {"a fast rescan level no log can have", [](nrv_format_params& p) { p.fast_rescan = 3; }, -KNRV_EINVAL,
         "Invalid geometry limits"},
        {"atomic writes without fast rescan",
         [](nrv_format_params& p) {
             p.fast_rescan = 0;
             p.atomic_writes = 1;
         },
         -KNRV_EINVAL, "Atomic writes are not supported"},
        {"persistent trim without fast rescan",
         [](nrv_format_params& p) {
             p.fast_rescan = 0;
             p.persistent_trim = 1;
         },
         -KNRV_EINVAL, "Persistent trim is not supported"},
    };
    for (const Case& c : cases) {
        nrvplat::clear_debug_capture();
        nrv_format_params p = params();
        c.change(p);
        EXPECT_EQ(nrv_format_start(ch, &p), c.rc) << c.what;
        EXPECT_NE(p.job_id, 0u) << c.what << ": the id is written once the job exists";
        bool seen = false;
        for (const auto& line : nrvplat::debug_capture()) seen = seen || line.text.find(c.message) != std::string::npos;
        EXPECT_TRUE(seen) << c.what;
        EXPECT_EQ(ch->exclusive, 0) << c.what;
        EXPECT_EQ(ch->log_kind, NRV_LOG_KIND_NONE) << c.what;
        EXPECT_EQ(knrv_atomic_load(&ch->attach_state.value), NRV_ATTACH_IDLE) << c.what;
    }
    // The last whole sector below the OS limit is allowed.
    EXPECT_EQ(format(params(most)), 0);

    nrv_format_params p = params();
    ch->open_count = 1;
    EXPECT_EQ(nrv_format_start(ch, &p), -KNRV_EBUSY);
    ch->open_count = 0;
    ch->lebmap_pending = 1;
    EXPECT_EQ(nrv_format_start(ch, &p), -KNRV_EAGAIN);
    EXPECT_EQ(ch->exclusive, 0) << "a refused start releases the channel";
    ch->lebmap_pending = 0;
    knrv_state_set(&ch->attach_state, NRV_ATTACH_ATTACHED, 0);
    EXPECT_EQ(nrv_format_start(ch, &p), -KNRV_EINVAL);
    EXPECT_EQ(ch->exclusive, 0);
    knrv_state_set(&ch->attach_state, NRV_ATTACH_IDLE, 0);
    ch->capacity_override_mb = 0;
    EXPECT_EQ(nrv_format_start(ch, &p), -KNRV_EINVAL) << "the rig's card has no factory size";
}

}  // namespace

namespace {

// The job's phases told by the channel's erases: a predicate fault that never arms is asked at every
// round of the card, and calls back once for each new erase count.
class FormatPhaseTest : public FormatTest {
protected:
    void watch(std::function<void(uint64_t erases)> at) {
        auto last = std::make_shared<std::atomic<uint64_t>>(ch->erases);
        const uint64_t base = ch->erases;
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::event_record;
        f.when.kind = nrvcard::FaultWhen::Kind::predicate;
        tessela_channel* c = ch;
        f.when.predicate = [c, last, base, at] {
            const uint64_t now = knrv_atomic_load(&c->erases);
            if (last->exchange(now) != now) at(now - base);
            return false;
        };
        card().inject(f);
    }
    // Erases of a whole format of this card.
    uint64_t erases_of_a_format() {
        const uint64_t before = ch->erases;
        EXPECT_EQ(format(params()), 0);
        return ch->erases - before;
    }
};

TEST_F(FormatPhaseTest, ProgressRisesByOneEbAtATimeFromZero) {
    std::vector<int32_t> seen;
    watch([&](uint64_t) {
        if (nrv_format_channel_job(ch)) {
            int32_t percent = -1;
            nrv_format_progress(ch, &percent);
            seen.push_back(percent);
        }
    });
    ASSERT_EQ(format(params()), 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 0);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
    // One EB's share at a time; the two copy EBs are never usable and hold it below 100 by their share.
    for (int32_t v : seen) {
        bool on_step = false;
        for (uint32_t k = 0; k <= rig::kEbs; ++k) on_step = on_step || v == (int32_t)(100 - k * 100 / rig::kEbs);
        EXPECT_TRUE(on_step) << v;
        EXPECT_LE(v, (int32_t)(100 - 2 * 100 / rig::kEbs));
    }
}

// An abort set at the n-th erase: the job ends with -4 (at the next EB of a verify pass), the
// channel is idle, the media carry no stamp, and the media a new format takes.
TEST_F(FormatPhaseTest, AnAbortInEachPhaseEndsTheJobAndANewFormatTakesTheMedia) {
    const uint64_t total = erases_of_a_format();
    ASSERT_GE(total, 14u);
    for (uint64_t at : std::vector<uint64_t>{1, 2, 3, total / 2, total}) {
        SCOPED_TRACE("abort at erase " + std::to_string(at));
        card().clear_faults();
        watch([this, at](uint64_t op) {
            if (op != at) return;
            if (nrv_format_job* job = nrv_format_channel_job(ch)) knrv_atomic_store(&job->abort, (uint8_t)1);
        });
        EXPECT_EQ(format(params(2000 + at)), -KNRV_EINTR);
        EXPECT_EQ(ch->format_status.result, -KNRV_EINTR);
        EXPECT_EQ(ch->format_status.job_id, job_id);
        EXPECT_TRUE(idle());
        EXPECT_EQ(ch->exclusive, 0);
        const FormatReadBack cut = read_back();
        EXPECT_EQ(cut.stamps, 0);
        EXPECT_EQ(cut.complete_rc, -KNRV_EINVAL) << "attach refuses the media";
        card().clear_faults();
        ASSERT_EQ(format(params(3000)), 0);
        const FormatReadBack rb = read_back();
        EXPECT_EQ(rb.desc.capacity, 3000u);
        EXPECT_TRUE(rb.stamp_last);
        EXPECT_EQ(rb.complete_rc, 0);
    }
}

TEST_F(FormatPhaseTest, AbortBeforeTheThreadRunsAndTheChannelStopsAbort) {
    // Right after the start: the job ends at its start or at the first EB of its verify pass.
    nrv_format_params p = params();
    ASSERT_EQ(nrv_format_start(ch, &p), 0);
    std::atomic<bool> returned{false};
    std::thread stopper = kernel_thread([&] {
        nrv_format_abort(ch);
        returned = true;
    });
    EXPECT_TRUE(run_clock_until([&] { return returned.load(); })) << "the abort waits until the channel is idle";
    stopper.join();
    EXPECT_TRUE(idle());
    EXPECT_EQ(ch->format_status.result, -KNRV_EINTR);
    EXPECT_EQ(ch->format_status.job_id, p.job_id);
    EXPECT_EQ(nrv_format_abort(ch), 0) << "no job";
    EXPECT_EQ(nrv_format_abort_all(), 0);
}

// A job that cannot yet let the channel go (its store mutex is held) must not report it idle: a
// channel stop or the next format waiting for idle would find it still owned and still touched.
TEST_F(FormatPhaseTest, TheChannelIsIdleOnlyOnceTheJobHasReleasedIt) {
    nrv_format_params p = params();
    ASSERT_EQ(nrv_format_start(ch, &p), 0);
    knrv_mutex_lock(&ch->store_mutex);
    nrv_format_job* job = nrv_format_channel_job(ch);
    ASSERT_NE(job, nullptr);
    knrv_atomic_store(&job->abort, (uint8_t)1);
    const ULONG contention = knrv_atomic_load(&ch->store_mutex.mutex.Contention);
    const bool blocked = run_clock_until([&] { return knrv_atomic_load(&ch->store_mutex.mutex.Contention) != contention; });
    EXPECT_TRUE(blocked) << "the job's end waits for the store mutex";
    EXPECT_NE(knrv_atomic_load(&ch->attach_state.value), NRV_ATTACH_IDLE);
    knrv_mutex_unlock(&ch->store_mutex);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(ch->exclusive, 0);
    EXPECT_EQ(ch->format_status.result, -KNRV_EINTR);
}

}  // namespace

namespace {

class FormatFailureTest : public FormatTest {
protected:
    // The last two stripes of the EB: a format's openers and records never reach them.
    uint32_t first_dirty(uint16_t eb) { return tessela_leb_pages(ch, eb) - 2 * ch->geometry.banks; }
    // Writes a pattern over them, as an earlier log would have left it.
    void dirty(uint16_t eb) {
        for (uint32_t page = first_dirty(eb); page < tessela_leb_pages(ch, eb); ++page) {
            const uint32_t bytes = tessela_leb_bank_page_bytes(ch, eb, page);
            engine_rig::Buffer data(bytes);
            for (uint32_t i = 0; i < bytes; ++i) data.data()[i] = (uint8_t)(i * 7 + page);
            ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(eb, tessela_leb_page_offset(ch, eb, page)),
                                                data.data(), bytes),
                      0);
        }
    }
    void fail_erase(int bank, int pad) {
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::erase_failure;
        f.where.bank = bank;
        f.where.pad = pad;
        card().inject(f);
    }
    // The severity the map's event log recorded for a pad of the EB; 0 when none.
    uint32_t recorded_severity(uint16_t eb, uint32_t pad) {
        const std::vector<uint8_t> log = mel_bytes();
        uint32_t found = 0;
        for (size_t at = 0; at + MEL_ENTITY_HEADER <= log.size();) {
            const uint32_t type = log[at] | log[at + 1] << 8, length = log[at + 2] | log[at + 3] << 8;
            if (length < MEL_ENTITY_HEADER) break;
            if (type == MEL_PAD_FAILURES && (log[at + 4] | log[at + 5] << 8) == eb) {
                const uint32_t n = nrv_get32(&log[at + 6]);
                for (uint32_t k = 0; k < n; ++k)
                    if (nrv_get16(&log[at + 10 + 8 * k]) == pad) found = nrv_get32(&log[at + 14 + 8 * k]);
            }
            at += length;
        }
        return found;
    }
    // Every byte of the dirtied pages reads back erased.
    void expect_erased(uint16_t eb) {
        for (uint32_t page = first_dirty(eb); page < tessela_leb_pages(ch, eb); ++page) {
            const uint32_t bytes = tessela_leb_bank_page_bytes(ch, eb, page);
            engine_rig::Buffer data(bytes);
            ASSERT_EQ(tessela_sync_read(ch, tessela_leb_addr_make(eb, tessela_leb_page_offset(ch, eb, page)), data.data(),
                                        bytes, 0),
                      0)
                << "page " << page;
            for (uint32_t i = 0; i < bytes; ++i) ASSERT_EQ(data.data()[i], 0xFF) << "page " << page << " byte " << i;
        }
    }
};

// The first usable EB's erase reports pad 2 of bank 0 failed; whether the pad leaves service depends on
// what it holds and on the kind of format.
TEST_F(FormatFailureTest, AnInjectedEraseFailureRetiresThePadOnlyWhenItDidNotErase) {
    struct Case {
        const char* what;
        bool old_data, quick;
        bool retired;
        uint8_t status;
    };
    const Case cases[] = {
        {"old data, scrub: the verify finds the pad unerased", true, false, true, NRV_PAD_CHECK_FAILURE},
        {"erased pad, scrub: the verify clears it", false, false, false, 0},
        {"quick: retired without a verify", false, true, true, NRV_PAD_UNVERIFIED},
        {"old data, quick", true, true, true, NRV_PAD_UNVERIFIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint16_t eb = usable().front();
        ASSERT_EQ(tessela_sync_erase(ch, eb, nullptr, 0), 0) << "what the case before left";
        if (c.old_data) dirty(eb);
        fail_erase(0, 2);
        nrv_format_params p = params();
        p.quick = c.quick;
        ASSERT_EQ(format(p), 0);
        const lebmap_row& row = map->rows[eb];
        EXPECT_EQ(row.status, LEBMAP_ROW_NORMAL) << "seven pads are above the floor";
        EXPECT_EQ((row.good_mask[0] >> 2 & 1u) == 0, c.retired);
        EXPECT_EQ(recorded_severity(eb, 2), c.status);
        EXPECT_EQ(map->defer, 0) << "the map's syncs are no longer held back";
        expect_erased(eb);
        const FormatReadBack rb = read_back();
        ASSERT_EQ(rb.headers_rc, 0);
        EXPECT_EQ(rb.openers.front(), eb) << "the EB stays in use with its remaining pads";
        EXPECT_TRUE(rb.stamp_last);
        // A new instance loads the retirement from the map's copies.
        ASSERT_EQ(reload(), 0);
        EXPECT_EQ((map->rows[eb].good_mask[0] >> 2 & 1u) == 0, c.retired);
        // The next case starts with the pad in service and without the record.
        lebmap_reset(ch);
        ASSERT_EQ(sync(1), 0);
        knrv_mutex_lock(&map->mutex);
        mel_reset(map, map->mel_chunk_pool != nullptr);
        knrv_mutex_unlock(&map->mutex);
    }
}

// A whole bank that keeps its old data: its pads fall to the floor and the EB leaves service; the
// format takes the next EB for its first opener.
TEST_F(FormatFailureTest, AnEbWhoseBankDidNotEraseIsRetiredAndNotUsed) {
    const uint16_t eb = usable().front();
    dirty(eb);
    fail_erase(1, nrvcard::any);
    ASSERT_EQ(format(params()), 0);
    EXPECT_EQ(map->rows[eb].status, LEBMAP_ROW_RETIRED);
    const FormatReadBack rb = read_back();
    ASSERT_EQ(rb.headers_rc, 0);
    ASSERT_FALSE(rb.openers.empty());
    EXPECT_NE(rb.openers.front(), eb);
    EXPECT_EQ(std::find(rb.openers.begin(), rb.openers.end(), eb), rb.openers.end());
    EXPECT_TRUE(rb.stamp_last);
}

}  // namespace

namespace {

class EraseCountTest : public FormatTest {
protected:
    std::vector<uint32_t> counts() const {
        std::vector<uint32_t> v;
        for (uint32_t eb = 0; eb < rig::kEbs; ++eb) v.push_back(knrv_atomic_load(&ch->eb_info_table[eb].erase_count));
        return v;
    }
};

TEST_F(EraseCountTest, AReformatOnANewInstanceKeepsEveryEbsEraseCount) {
    // Worn unevenly, as a used card is.
    const std::vector<uint16_t> ebs = usable();
    for (uint16_t eb : ebs) ch->eb_info_table[eb].erase_count = 100 + 7 * eb;
    ASSERT_EQ(format(params()), 0);
    const std::vector<uint32_t> before = counts();
    restart_on_same_media();
    ASSERT_FALSE(HasFatalFailure());
    // The channel start knows the counts of the EBs with openers only; the others are in LEB records.
    size_t unknown = 0;
    for (uint16_t eb : ebs) unknown += ch->eb_info_table[eb].erase_count != before[eb];
    EXPECT_GT(unknown, 0u);
    ASSERT_EQ(format(params()), 0);
    for (uint16_t eb : ebs) EXPECT_EQ(ch->eb_info_table[eb].erase_count, before[eb] + 1) << "EB " << eb;
}

TEST_F(EraseCountTest, ALogWithoutFastRescanGivesNothingBack) {
    nrv_format_params p = params();
    p.fast_rescan = 0;
    ASSERT_EQ(format(p), 0);
    restart_on_same_media();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<uint32_t> before = counts();
    EXPECT_EQ(nrv_log_recover_erase_counts(ch, false), -KNRV_ENOENT);
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(ch->client_ops, &chan_rig::kClientOps) << "the channel is left as it was";
}

TEST_F(EraseCountTest, ALebRecordGivesItsCountOnlyToAnEbWithoutOpenerAndInsideItsSpan) {
    nrv_leb_info* table = nullptr;
    ASSERT_EQ(nrv_leb_table_alloc(ch, &table), 0);
    knrv_state_init(&table[3].func_state, NRV_LEB_FUNC_ERASED);
    knrv_state_init(&table[4].func_state, NRV_LEB_FUNC_CORRUPT);
    knrv_state_init(&table[5].func_state, NRV_LEB_FUNC_CLOSED);
    uint8_t record[NRV_NOTE_BYTES] = {};
    nrv_put32(record + NRV_LEB_REC_OFF_ERASE_COUNT, 77);
    nrv_put32(record + NRV_LEB_REC_OFF_WRITE_TIME, 1234);
    struct Case {
        uint64_t lba;
        int rc;
        uint16_t eb;
        uint32_t count;
    };
    const Case cases[] = {
        {NRV_SLBA_LEB_RECORD + 3, 0, 3, 77},
        {NRV_SLBA_LEB_RECORD + 4, 0, 4, 77},
        {NRV_SLBA_LEB_RECORD + 5, 0, 5, 0},                      // has its own opener
        {NRV_SLBA_LEB_RECORD + rig::kEbs, -KNRV_EINVAL, 0, 0},    // beyond the channel
        {NRV_SLBA_LEB_RECORD + 0x10000 + 6, -KNRV_EINVAL, 6, 0},  // beyond the span: would alias EB 6
        {NRV_SLBA_LEB_RECORD - 1, -KNRV_EINVAL, 0, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t eb = 0; eb < rig::kEbs; ++eb) ch->eb_info_table[eb].erase_count = 0;
        EXPECT_EQ(nrv_format_recover_leb_record(ch, table, c.lba, record), c.rc) << std::hex << c.lba;
        for (uint32_t eb = 0; eb < rig::kEbs; ++eb)
            EXPECT_EQ(ch->eb_info_table[eb].erase_count, eb == c.eb ? c.count : 0u) << std::hex << c.lba << " EB " << eb;
    }
    EXPECT_EQ(ch->eb_info_table[3].write_time, 1234u);
    nrv_leb_table_free(table);
}

TEST_F(EraseCountTest, UnknownCountsTakeTheMeanOfTheKnownOnes) {
    for (uint32_t eb = 0; eb < rig::kEbs; ++eb) ch->eb_info_table[eb].erase_count = NRV_ERASE_COUNT_UNKNOWN;
    ch->eb_info_table[3].erase_count = 10;
    ch->eb_info_table[4].erase_count = 21;
    ch->eb_info_table[0].erase_count = 1000;   // a copy EB: not counted, not filled
    nrv_log_fill_erase_counts(ch);
    EXPECT_EQ(ch->eb_info_table[5].erase_count, 15u);
    EXPECT_EQ(ch->eb_info_table[3].erase_count, 10u);
    EXPECT_EQ(ch->eb_info_table[1].erase_count, NRV_ERASE_COUNT_UNKNOWN);
    EXPECT_EQ(ch->eb_info_table[0].erase_count, 1000u);
}

}  // namespace

namespace {

// The card's power cut after the n-th media operation of a format: the channel's watchdog fails the
// requests that will never complete, a new instance finds the media as the cut left them, attach
// refuses them, and a new format takes them.
class FormatPowerCutTest : public FormatTest {
protected:
    void cut_after(uint64_t ops) {
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::power_cut;
        f.when.kind = nrvcard::FaultWhen::Kind::after_media_ops;
        f.when.media_ops = ops;
        f.power_cut = nrvcard::PowerCutMode::torn;
        card().inject(f);
    }
    // The opener the data log of the last format writes into an erased EB when it takes it.
    void plant_data_opener(uint16_t eb) {
        const FormatReadBack rb = read_back();
        ASSERT_EQ(rb.headers_rc, 0);
        const nrv_log_geometry g = nrv_log_geometry_for(ch->geometry.chunk_size, rb.desc.sector_size);
        engine_rig::Buffer header(tessela_leb_page_offset(ch, eb, 2 * ch->geometry.banks));
        std::memset(header.data(), 0xFF, header.size());
        nrv_eb_opener r;
        ASSERT_EQ(nrv_eb_opener_build(ch, header.data(), eb, &g, &r), 0);
        r.sequence = NRV_LEB_SEQUENCE_STEP + 1;
        r.log_id = NRV_LOG_ID_DATA;
        r.capacity = rb.desc.capacity;
        r.fast_rescan = (uint8_t)rb.desc.fast_rescan;
        std::memcpy(r.volume_id, rb.desc.volume_id, 16);
        nrv_eb_opener_encode(&r, header.data() + ch->geometry.chunk_size);
        for (uint32_t page = 0; page < 2 * ch->geometry.banks; ++page) {
            const uint32_t at = tessela_leb_page_offset(ch, eb, page), bytes = tessela_leb_bank_page_bytes(ch, eb, page);
            engine_rig::Buffer data(bytes);
            std::memcpy(data.data(), header.data() + at, bytes);
            ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(eb, at), data.data(), bytes), 0);
        }
    }
};

TEST_F(FormatPowerCutTest, ACutInEachPhaseLeavesMediaAttachRefusesAndANewFormatTakes) {
    allow_violations();
    // An older log under the cut one: a finished format and an EB its data log opened.
    ASSERT_EQ(format(params(1000)), 0);
    plant_data_opener(9);
    // Media operations of a whole format, from the erase count and the programs it needs.
    const uint64_t erases = usable().size();
    int refused = 0;
    for (uint64_t at : std::vector<uint64_t>{1, 2, 3, 4, erases, erases + 3}) {
        SCOPED_TRACE("power cut after media operation " + std::to_string(at));
        cut_after(at);
        nrv_format_params p = params(2000);
        ASSERT_EQ(nrv_format_start(ch, &p), 0);
        // Nothing completes after the cut; the watchdog fails the channel and the job ends.
        ASSERT_TRUE(run_clock_until([&] { return card().power_lost() || idle(); })) << "the format ran on";
        ASSERT_TRUE(card().power_lost()) << "the format ended before the cut";
        ASSERT_TRUE(run_clock_until([&] { return idle(); }, true)) << "the job never ended";
        EXPECT_NE(ch->format_status.result, 0);
        restart_on_same_media();
        ASSERT_FALSE(HasFatalFailure());
        nrvplat::clear_debug_capture();
        const FormatReadBack cut = read_back();
        if (cut.headers_rc == 0 && cut.desc.log_id == NRV_LOG_ID_DATA && cut.desc.capacity != 2000) {
            // Cut before the new log's first opener: the older log stands, less the EBs the format
            // erased (attach takes it as an unclean shutdown; nothing on the media says otherwise).
        } else if (cut.headers_rc == 0 && cut.desc.log_id == 0) {
            // No opener at all: attach refuses an uninitialised device.
        } else {
            EXPECT_TRUE(cut.headers_rc == -KNRV_EINVAL || cut.complete_rc == -KNRV_EINVAL)
                << "attach refuses: headers " << cut.headers_rc << " complete " << cut.complete_rc;
            EXPECT_GT(logged("Possible incomplete format detected."), 0u);
            refused++;
        }
        ASSERT_EQ(format(params(3000)), 0) << "a new format takes the media";
        const FormatReadBack rb = read_back();
        EXPECT_EQ(rb.headers_rc, 0);
        EXPECT_EQ(rb.desc.capacity, 3000u);
        EXPECT_TRUE(rb.stamp_last);
        EXPECT_EQ(rb.complete_rc, 0);
        // The older log for the next case.
        plant_data_opener(9);
    }
    EXPECT_GE(refused, 2);
}

}  // namespace

namespace {

TEST_F(FormatTest, GeometryLimitsFollowTheFactorySize) {
    const uint64_t gb = NRV_FORMAT_GB;
    ch->capacity_override_mb = 0;
    tessela_geometry& g = ch->geometry;
    g.block_num_pages = 256;
    g.page_size = 16384;
    struct Size {
        uint32_t ebs;
        int rc;
        uint64_t factory;
    };
    // raw = 4 MiB x EBs: the factory size is the table entry just below it.
    for (const Size& c : {Size{19073, -KNRV_EINVAL, 0}, Size{19074, 0, 80 * gb}, Size{38146, 0, 80 * gb},
                          Size{38147, 0, 160 * gb}, Size{305175, 0, 640 * gb}, Size{305176, -KNRV_EINVAL, 0}}) {
        g.num_erase_blocks = c.ebs;
        nrv_format_geometry r{};
        EXPECT_EQ(nrv_format_fill_defaults(ch, &r), c.rc) << c.ebs;
        EXPECT_EQ(r.factory_size, c.factory) << c.ebs;
    }
    g.num_erase_blocks = rig::kEbs;
    // The formatted size by the first rule that applies.
    ch->firmware_kind = 0;
    ch->board_type = 0;
    EXPECT_EQ(nrv_format_capacity(ch, 160 * gb), 160 * gb * 108 / 100);
    EXPECT_EQ(nrv_format_capacity(ch, 600 * gb), 645 * gb);
    ch->nand.cell = NAND_CELL_MLC;
    EXPECT_EQ(nrv_format_capacity(ch, 320 * gb), 353 * gb);
    ch->nand.cell = NAND_CELL_SLC;
    ch->firmware_kind = 2;
    EXPECT_EQ(nrv_format_capacity(ch, 720 * gb), 720 * gb);
    EXPECT_EQ(nrv_format_capacity(ch, 160 * gb), 160 * gb * 1125 / 1000);
    ch->board_type = NRV_BOARD_TYPE_DEFAULT;
    EXPECT_EQ(nrv_format_capacity(ch, 160 * gb), 160 * gb * 1152 / 1000);
    // The byte limit, the address limit, and an override that never lowers the OS limit below the factory.
    ch->capacity_override_mb = 100;
    ch->formatted_size_override_mb = 50;
    nrv_format_geometry r{};
    r.byte_limit_flag = 1;
    r.byte_limit = 1000;
    ASSERT_EQ(nrv_format_fill_defaults(ch, &r), 0);
    EXPECT_EQ(r.sector_size, NRV_LOG_DEFAULT_SECTOR);
    EXPECT_EQ(r.byte_limit, NRV_FORMAT_BYTE_LIMIT_MIN);
    EXPECT_EQ(r.address_limit, (uint64_t)NRV_LOG_DEFAULT_SECTOR << 48);
    EXPECT_EQ(r.os_limit, 100 * NRV_FORMAT_MB);
    r.byte_limit = 0;
    r.sector_size = 4096;
    ASSERT_EQ(nrv_format_fill_defaults(ch, &r), 0);
    EXPECT_EQ(r.byte_limit, NRV_FORMAT_BYTE_LIMIT_DEFAULT);
    r.byte_limit_flag = 0;
    ASSERT_EQ(nrv_format_fill_defaults(ch, &r), 0);
    EXPECT_EQ(r.byte_limit, 0u);
}

}  // namespace

// The store's crash harness: a workload of writes (random sizes up to the largest request, across EBs,
// overwrites, ordered writes), trims, flushes, reclaims of groomed EBs and clean detaches with the
// attach after them on the simulated card, a power cut at the n-th media operation in each of the
// card's modes, then the store brought up again over the surviving media by a real attach (checkpoint
// load or replay) and held against a model: every sector reads its last durable value or one written
// after it, never an older one and never bytes never written there; the validity map and the valid
// counts agree with the map; and the store goes on taking writes that survive the next bring-up.
//
// NRV_CRASH_SWEEP=long makes every sweep long and cuts each bring-up after a cut at every one of its
// media operations too (bench/crash_sweep); NRV_CRASH_SEED picks another workload, NRV_CRASH_CUT=<n>
// tries that cut alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crash_rig.h"
#include "nrvplat/services.h"
#include "store/checkpoint.h"
#include "store/mblk.h"
#include "store/mdmap.h"
#include "store/rebuild_map.h"
#include "store/reclaim.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool long_sweep() {
    const char* v = getenv("NRV_CRASH_SWEEP");
    return v && std::string(v) == "long";
}
uint64_t seed_from_env(uint64_t fallback) {
    const char* v = getenv("NRV_CRASH_SEED");
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

enum class Op { write, ordered_write, trim, flush, reclaim, reattach };
struct Step {
    Op op;
    uint64_t lba = 0;
    uint32_t count = 0;
};
struct Workload {
    uint64_t seed = 1;
    uint32_t steps = 40;
    uint64_t span = 3000;         // LBAs [0, span)
    uint32_t small = 64;          // most writes are up to this many sectors
    uint32_t large = NRV_BIO_MAX_SECTORS;
    bool trims = true;
    bool reclaims = true;
};

std::vector<Step> make_steps(const Workload& w) {
    std::mt19937_64 rng(w.seed);
    auto pick = [&](uint64_t n) { return n ? rng() % n : 0; };
    std::vector<Step> steps;
    for (uint32_t i = 0; i < w.steps; ++i) {
        const uint32_t roll = (uint32_t)pick(100);
        Step s{};
        if (roll < 10) {
            s.op = Op::flush;
        } else if (roll < 17 && w.trims) {
            s.op = Op::trim;
            s.count = 1 + (uint32_t)pick(200);
        } else if (roll < 20 && w.reclaims) {
            s.op = Op::reclaim;
        } else if (roll < 25) {
            s.op = Op::reattach;
        } else {
            s.op = roll < 35 ? Op::ordered_write : Op::write;
            s.count = 1 + (uint32_t)(pick(8) == 0 ? pick(w.large) : pick(w.small));
        }
        if (s.count) {
            s.count = (uint32_t)std::min<uint64_t>(s.count, w.span);
            s.lba = pick(w.span - s.count + 1);
        }
        steps.push_back(s);
    }
    return steps;
}

// What each sector may read after a cut. Every write or trim of a sector is an event; an event is
// durable once its write was acknowledged as ordered, or acknowledged before a flush or a clean detach
// that completed (a trim only with persistent trim: without it no replay sees a trim again).
class Model {
public:
    struct Event {
        uint32_t gen;   // 0: zeros (a trim, or never written)
        bool acked = false, ordered = false, trim = false;
        uint64_t acked_at = 0;
    };
    explicit Model(bool persistent_trim) : ptrim_(persistent_trim) {}

    uint64_t now() { return ++clock_; }
    // Events of an operation issued now; the operation's index to acknowledge it.
    size_t issue(uint64_t lba, uint32_t n, uint32_t gen, bool ordered) {
        ops_.push_back({});
        for (uint64_t i = 0; i < n; ++i) {
            auto& h = history_[lba + i];
            h.push_back(Event{gen, false, ordered, gen == 0, 0});
            ops_.back().push_back({lba + i, h.size() - 1});
        }
        return ops_.size() - 1;
    }
    void acked(size_t op) {
        const uint64_t t = now();
        for (auto [lba, i] : ops_[op]) {
            history_[lba][i].acked = true;
            history_[lba][i].acked_at = t;
        }
    }
    // A flush issued at t completed.
    void flushed(uint64_t t) { flushed_before_ = std::max(flushed_before_, t); }

    bool durable(const Event& e) const {
        return e.acked && (!e.trim || ptrim_) && (e.ordered || e.acked_at < flushed_before_);
    }
    // The values the sector may hold: from its last durable event on (zeros before the first).
    std::vector<uint32_t> allowed(uint64_t lba) const {
        std::vector<uint32_t> v;
        auto it = history_.find(lba);
        if (it == history_.end()) return {0};
        const auto& h = it->second;
        size_t from = h.size();
        while (from > 0 && !durable(h[from - 1])) --from;
        if (from == 0) v.push_back(0);
        for (size_t i = from ? from - 1 : 0; i < h.size(); ++i) v.push_back(h[i].gen);
        return v;
    }
    // Every value the sector ever had, to name what an unexpected read found.
    std::vector<uint32_t> ever(uint64_t lba) const {
        std::vector<uint32_t> v{0};
        auto it = history_.find(lba);
        if (it != history_.end())
            for (const Event& e : it->second) v.push_back(e.gen);
        return v;
    }
    // The newest value, as the running device holds it.
    uint32_t latest(uint64_t lba) const {
        auto it = history_.find(lba);
        return it == history_.end() || it->second.empty() ? 0 : it->second.back().gen;
    }
    // After a bring-up: the value the device now holds is on the media, and what came after it is gone.
    // A trim without persistent trim is the exception: only a map loaded from a checkpoint holds it, and
    // the next replay may bring back what it removed, so the history before it stays.
    void settle(uint64_t lba, uint32_t gen) {
        auto& h = history_[lba];
        size_t i = h.size();
        while (i > 0 && h[i - 1].gen != gen) --i;
        if (i > 0 && h[i - 1].trim && !ptrim_) {
            h.resize(i);
            h.back().acked = true;
            h.back().acked_at = now();
            return;
        }
        h.clear();
        h.push_back(Event{gen, true, true, gen == 0, now()});
    }
    void forget_ops() { ops_.clear(); }

private:
    bool ptrim_;
    uint64_t clock_ = 0, flushed_before_ = 0;
    std::map<uint64_t, std::vector<Event>> history_;
    std::vector<std::vector<std::pair<uint64_t, size_t>>> ops_;
};

size_t lines_with(const std::string& text) {
    size_t n = 0;
    for (const auto& l : nrvplat::debug_capture()) n += l.text.find(text) != std::string::npos;
    return n;
}

const char* mode_name(nrvcard::PowerCutMode m) {
    switch (m) {
    case nrvcard::PowerCutMode::atomic: return "atomic";
    case nrvcard::PowerCutMode::torn_page: return "torn page";
    case nrvcard::PowerCutMode::partly_erased: return "partly erased";
    default: return "torn";
    }
}

class CrashHarness : public CrashRigTest {
protected:
    void SetUp() override {
        CrashRigTest::SetUp();
        if (HasFatalFailure()) return;
        start_clock();
        // The media every run starts from: the log's first EB with its opener and one durable sector.
        ASSERT_EQ(write(kSpanEnd, 1, 1), 0);
        ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
        base_ = image_folder();
        ASSERT_TRUE(save_image(base_));
    }
    void TearDown() override {
        if (!base_.empty()) std::filesystem::remove_all(base_);
        CrashRigTest::TearDown();
    }
    // Attach takes sector sizes that are powers of two.
    uint32_t sector_size() const override { return 512; }
    // Ordered writes are durable when acknowledged: the channel flushes their page, as on a card
    // without power-cut flush.
    void channel_started() override {
        install_header_codec();
        ch->board.strict_sync = 1;
        ch->powercut_flush = 0;
    }

    // The device from the base media and its model. 0 or the bring-up's failure.
    int from_base(Model& m) {
        m = Model(persistent_trim());
        m.settle(kSpanEnd, 1);
        gen_ = 2;
        reclaims_ = 0;
        return bring_up(base_);
    }

    // One run: the device from the base media, the workload with a cut after n media operations (0: no
    // cut), the bring-up and the checks. Empty, or what went wrong; *cut tells whether the power went.
    std::string run(const std::vector<Step>& steps, uint64_t n, nrvcard::PowerCutMode mode, bool* cut,
                    bool methods = false) {
        *cut = false;
        Model m(persistent_trim());
        if (int rc = from_base(m)) {
            ADD_FAILURE() << "bring-up of the base media failed: " << rc << last_lines();
            return "no base";
        }
        if (n && reclaim_cut_ < 0) cut_after(n, mode);
        cut_n_ = n;
        cut_mode_ = mode;
        std::string error = play(steps, m);
        *cut = power_lost();
        if (!error.empty()) return error;
        if (!*cut && n) return "";   // the workload ended before the cut: the sweep is over
        error = bring_up_after_cut(m, mode);
        if (!error.empty()) return error;
        landed_.in_checkpoint += lines_with("scanning log for metadata checkpoint") != 0;
        landed_.loads += lines_with("Found metadata in EBs") != 0;
        error = check(m);
        if (!error.empty()) return error;
        if (methods) {
            error = same_map_every_way();
            if (!error.empty()) return error;
        }
        // The recovered device takes writes, and they survive the next bring-up as they are.
        m.forget_ops();
        const uint64_t lba = steps.empty() ? 0 : steps.front().lba;
        for (uint32_t k = 0; k < 2; ++k) {
            const uint32_t n2 = 1 + (uint32_t)((lba + k * 997) % 300);
            const uint64_t at = (lba + k * 1500) % (kSpanEnd - n2);
            error = keep_room(m, n2);
            if (error.empty() && !full_) error = do_write(m, at, n2, false);
            if (!error.empty()) return "after the bring-up: " + error;
        }
        if (int rc = flush_bio(NRV_BIO_ORDERED)) return "after the bring-up: flush " + std::to_string(rc);
        m.flushed(m.now());
        if (int rc = bring_up()) return "second bring-up failed: " + std::to_string(rc) + last_lines();
        return check(m);
    }

    // The bring-up after a cut. With recovery_cuts_, it is first cut at each of its media operations in
    // turn (the repairs of what the first cut left), up to that many, until one runs to its end; each
    // one cut is followed by another bring-up and the check against the model.
    std::string bring_up_after_cut(const Model& m, nrvcard::PowerCutMode mode) {
        if (recovery_cuts_ == 0) {
            const int rc = bring_up();
            return rc ? "bring-up after the cut failed: " + std::to_string(rc) + last_lines() : "";
        }
        const std::string after = image_folder();
        if (!save_image(after)) return "the media after the cut could not be saved";
        std::string error;
        for (uint64_t k = 1; error.empty(); ++k) {
            bool fired = false;
            const int rc = bring_up_cut(after, k > recovery_cuts_ ? 0 : k, mode, &fired);
            if (!fired) {
                if (rc) error = "bring-up after the cut failed: " + std::to_string(rc) + last_lines();
                break;
            }
            landed_.recovery++;
            const std::string where = "after a cut at media operation " + std::to_string(k) + " of the bring-up: ";
            Model again = m;
            if (int rc2 = bring_up()) error = where + "bring-up failed: " + std::to_string(rc2) + last_lines();
            else error = check(again);
            if (!error.empty() && error.rfind(where, 0) != 0) error = where + error;
        }
        std::filesystem::remove_all(after);
        return error;
    }

    // Plays the steps until they end or the power goes.
    std::string play(const std::vector<Step>& steps, Model& m) {
        full_ = false;
        for (const Step& s : steps) {
            if (power_lost()) break;
            std::string error = keep_room(m, s.count);
            if (!error.empty()) return error;
            if (full_ || power_lost()) break;
            switch (s.op) {
            case Op::write:
            case Op::ordered_write: error = do_write(m, s.lba, s.count, s.op == Op::ordered_write); break;
            case Op::trim: {
                const size_t op = m.issue(s.lba, s.count, 0, false);
                const int rc = discard(s.lba, s.count);
                if (rc == 0) m.acked(op);
                else if (!power_lost()) error = "trim failed: " + std::to_string(rc);
                break;
            }
            case Op::flush: {
                const uint64_t t = m.now();
                const int rc = flush_bio(NRV_BIO_ORDERED);
                if (rc == 0) m.flushed(t);
                else if (!power_lost()) error = "flush failed: " + std::to_string(rc);
                break;
            }
            case Op::reclaim: error = do_reclaim(m); break;
            case Op::reattach: error = do_reattach(m); break;
            }
            if (!error.empty()) return error;
        }
        return "";
    }

    // A clean detach makes everything acknowledged before it durable; a cut inside it (the checkpoint)
    // or inside the attach after it (a replay) is brought up as any other.
    std::string do_reattach(Model& m) {
        const uint64_t t = m.now();
        if (int rc = detach_store()) return "detach failed: " + std::to_string(rc);
        if (power_lost()) {
            landed_.detach++;
            return "";
        }
        m.flushed(t);
        const int rc = attach_store();
        if (rc && !power_lost()) return "attach after a clean detach failed: " + std::to_string(rc) + last_lines();
        return "";
    }

    std::string do_write(Model& m, uint64_t lba, uint32_t n, bool ordered) {
        const uint32_t gen = gen_++;
        engine_rig::Buffer buffer((size_t)n * S);
        for (uint32_t i = 0; i < n; ++i) std::memcpy(buffer.data() + (size_t)i * S, pattern(lba + i, gen).data(), S);
        const size_t op = m.issue(lba, n, gen, ordered);
        const int rc = submit_write(lba, n, buffer, ordered);
        if (rc == 0) m.acked(op);
        else if (!power_lost()) return "write of " + std::to_string(n) + " at " + std::to_string(lba) + " failed: " + std::to_string(rc);
        return "";
    }
    int submit_write(uint64_t lba, uint32_t n, engine_rig::Buffer& buffer, bool ordered) {
        nrv_bio* bio = nrv_bio_alloc(bdev);
        if (!bio) return -12;
        bio->command = NRV_BIO_WRITE;
        bio->flags = NRV_BIO_WAITED | (ordered ? NRV_BIO_ORDERED : 0);
        bio->first_sector = lba;
        bio->size = (uint64_t)n * S;
        if (knrv_sgl_map_buffer(bio->sgl, buffer.data(), (ULONG)bio->size) ||
            knrv_sgl_map_range(bio->sgl, bio->data_map, 0, (ULONG)bio->size)) {
            nrv_bio_free(bio);
            return -22;
        }
        nrv_bio_request(bio)->active_map = bio->data_map;
        nrv_bio_submit_or_finish(bio);
        return nrv_bio_wait(bio);
    }
    // The test groomer keeps the log as a groomer would: while fewer than kFreeEbs EBs are erased (each
    // checkpoint and each bring-up closes an EB that holds little), the oldest is emptied and reclaimed.
    // Once that frees nothing more, the workload ends: a write would wait for room no groomer makes.
    std::string keep_room(Model& m, uint32_t sectors) {
        for (uint32_t i = 0; i < log->eb_count && !power_lost() && erased_ebs() < kFreeEbs; ++i) {
            const uint16_t oldest = log->oldest_eb;
            const std::string error = do_reclaim(m);
            if (!error.empty()) return error;
            if (log->oldest_eb == oldest) break;
        }
        full_ = !power_lost() && !nrv_write_space_room(log, sectors);
        return "";
    }
    uint32_t erased_ebs() {
        knrv_spin_lock(&log->eb_list_lock);
        const uint32_t n = log->erased_ebs;
        knrv_spin_unlock(&log->eb_list_lock);
        return n;
    }

    // The test groomer: the oldest EB's live sectors written again (as they are), then the EB reclaimed,
    // erased between its notes. Skipped while the chain is short or the EB holds records of the log.
    std::string do_reclaim(Model& m) {
        const uint16_t eb = log->oldest_eb;
        if (eb == NRV_EB_NONE || eb == log->append_eb || table_[eb].next_eb == log->append_eb) return "";
        std::vector<uint64_t> live;
        for (auto [lba, g] : mapped())
            if (nrv_gpkt_eb(log, g) == eb) live.push_back(lba);
        for (size_t i = 0; i < live.size() && !power_lost();) {
            size_t j = i + 1;
            while (j < live.size() && live[j] == live[j - 1] + 1 && m.latest(live[j]) == m.latest(live[i]) && j - i < 256) ++j;
            const uint64_t lba = live[i];
            const uint32_t n = (uint32_t)(j - i), gen = m.latest(lba);
            if (!nrv_write_space_room(log, n)) {
                full_ = true;
                return "";
            }
            engine_rig::Buffer buffer((size_t)n * S);
            for (uint32_t k = 0; k < n; ++k) std::memcpy(buffer.data() + (size_t)k * S, pattern(lba + k, gen).data(), S);
            const size_t op = m.issue(lba, n, gen, false);
            const int rc = submit_write(lba, n, buffer, false);
            if (rc == 0) m.acked(op);
            else if (!power_lost()) return "groomer's write failed: " + std::to_string(rc);
            i = j;
        }
        if (power_lost() || table_[eb].valid_count != 0) return "";
        nrv_leb_set_proc_state(eb, log, NRV_LEB_PROC_GROOM);
        // A cut counted from this reclaim: its erase note, the erase itself, the note after it.
        if (reclaims_++ == reclaim_cut_ && cut_n_) cut_after(cut_n_, cut_mode_);
        nrv_reclaim_eb(log, eb);
        return "";
    }

    // The device against the model over [0, kSpanEnd]. After a flush that is exact: every sector holds
    // its newest value, or (without persistent trim) what a trim removed from it.
    std::string check(Model& m) {
        constexpr uint64_t kPiece = 240;
        for (uint64_t at = 0; at <= kSpanEnd; at += kPiece) {
            const uint64_t n = std::min<uint64_t>(kPiece, kSpanEnd + 1 - at);
            std::vector<uint8_t> got;
            if (int rc = read(at, n, got)) return "read of " + std::to_string(at) + " failed: " + std::to_string(rc) + last_lines();
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t lba = at + i;
                const uint8_t* bytes = got.data() + i * S;
                const std::vector<uint32_t> ok = m.allowed(lba);
                const int32_t found = holds(lba, bytes, ok);
                if (found >= 0) {
                    m.settle(lba, (uint32_t)found);
                    continue;
                }
                const int32_t old = holds(lba, bytes, m.ever(lba));
                std::string allowed;
                for (uint32_t g : ok) allowed += " " + std::to_string(g);
                return "sector " + std::to_string(lba) + " reads " +
                       (old >= 0 ? "generation " + std::to_string(old) + ", an older value" : std::string("bytes never written there")) +
                       "; allowed:" + allowed;
            }
        }
        return check_validity();
    }
    // The generation of ok that the sector's bytes are, or -1.
    int32_t holds(uint64_t lba, const uint8_t* bytes, const std::vector<uint32_t>& ok) const {
        for (uint32_t g : ok) {
            const std::vector<uint8_t> want = g == 0 ? std::vector<uint8_t>(S, 0) : pattern(lba, g);
            if (std::memcmp(bytes, want.data(), S) == 0) return (int32_t)g;
        }
        return -1;
    }

    // The three rebuild methods, by index and by packet scan, give the map the bring-up built.
    // A map loaded from a checkpoint holds the trims that reached it, which without persistent trim no
    // replay sees again: the replays are then held against the first of them.
    std::string same_map_every_way() {
        std::map<uint64_t, uint64_t> want = mapped();
        std::vector<int32_t> counts = valid_counts();
        const uint32_t fast = log->desc.fast_rescan;
        std::string error;
        if ((bdev->flags & NRV_BDEV_MD_RESTORED) && !persistent_trim()) {
            if (int rc = replay(NRV_REBUILD_CHOOSE))
                return "replay after a checkpoint load failed " + std::to_string(rc);
            want = mapped();
            counts = valid_counts();
        }
        for (uint32_t index : {1u, 0u}) {
            for (int method : {NRV_REBUILD_DIRECT, NRV_REBUILD_RMAP, NRV_REBUILD_RSORT}) {
                log->desc.fast_rescan = index;
                const std::string how = "method " + std::to_string(method) + (index ? " by index" : " by packet scan");
                if (int rc = replay(method)) error = how + ": replay failed " + std::to_string(rc);
                else if (mapped() != want) error = how + ": another map";
                else if (valid_counts() != counts) error = how + ": other valid counts";
                if (!error.empty()) break;
            }
            if (!error.empty()) break;
        }
        log->desc.fast_rescan = fast;
        return error;
    }

    std::string last_lines() {
        std::string s;
        const auto& lines = nrvplat::debug_capture();
        for (size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i) s += "\n  " + lines[i].text;
        return s;
    }

    // Where the cuts of a sweep landed, beyond the workload's own steps.
    struct Landed {
        uint32_t detach = 0;               // inside a clean detach (its checkpoint)
        uint32_t in_checkpoint = 0;        // the bring-up found the log ending inside a checkpoint
        uint32_t loads = 0;                // the bring-up loaded a checkpoint
        uint32_t recovery = 0;             // inside the bring-up after a cut
    };
    struct Sweep {
        uint32_t tried = 0, failed = 0;
        Landed landed;
        std::vector<std::string> failures;
    };
    // Cuts at every n of cuts (or until a run ends before its cut); the cuts tried and failures, each
    // failure named with its cut, and where the cuts landed.
    Sweep sweep(Workload w, nrvcard::PowerCutMode mode, const std::vector<uint64_t>& cuts, uint32_t methods_every = 0) {
        // The largest request the device takes (2048 of its sectors), but no more than an I/O context's
        // SG list maps.
        const uint64_t mapped = (uint64_t)(ch->sg_capacity - 1) * KNRV_SGL_PAGE_SIZE / S;
        w.large = (uint32_t)std::min<uint64_t>({w.large, nrv_bdev_max_sectors(bdev), mapped});
        return sweep(make_steps(w), "seed " + std::to_string(w.seed), mode, cuts, methods_every);
    }
    // The same over steps given; name names them in the summary.
    Sweep sweep(const std::vector<Step>& steps, const std::string& name, nrvcard::PowerCutMode mode,
                const std::vector<uint64_t>& cuts, uint32_t methods_every = 0) {
        std::vector<uint64_t> only;
        if (const char* v = getenv("NRV_CRASH_CUT"); v && *v) only.push_back(std::strtoull(v, nullptr, 10));
        const std::vector<uint64_t>& tried = only.empty() ? cuts : only;
        Sweep s;
        landed_ = {};
        bool cuts_end = false;
        for (size_t i = 0; i < tried.size(); ++i) {
            bool cut = false;
            const bool methods = methods_every && i % methods_every == 0;
            const std::string error = run(steps, tried[i], mode, &cut, methods);
            if (!cut && error.empty()) break;
            s.tried++;
            // A fault before any cut is not the cut's: every later cut would only meet it again.
            if (!cut && !error.empty()) cuts_end = true;
            if (!error.empty()) {
                s.failed++;
                if (s.failures.size() < 5)
                    s.failures.push_back(name + ", " + mode_name(mode) + " cut after " +
                                         std::to_string(tried[i]) + " media operations: " + error);
            }
            if (HasFailure() || cuts_end) break;
        }
        s.landed = landed_;
        printf("crash sweep: %s, %s: %u cuts tried, %u failed\n", name.c_str(), mode_name(mode), s.tried, s.failed);
        printf("crash sweep: %s, %s: %u cuts in a clean detach, %u logs ending inside a checkpoint, %u checkpoints "
               "loaded, %u cuts inside a bring-up\n",
               name.c_str(), mode_name(mode), s.landed.detach, s.landed.in_checkpoint, s.landed.loads,
               s.landed.recovery);
        for (const std::string& f : s.failures) printf("  failed: %s\n", f.c_str());
        fflush(stdout);
        return s;
    }
    static std::vector<uint64_t> every(uint64_t from, uint64_t step, uint64_t limit) {
        std::vector<uint64_t> v;
        for (uint64_t n = from; n <= limit; n += step) v.push_back(n);
        return v;
    }
    static std::vector<uint64_t> log_spaced(uint64_t limit, double factor = 1.35) {
        std::vector<uint64_t> v;
        for (double n = 1; n <= (double)limit; n *= factor) {
            if (v.empty() || (uint64_t)n != v.back()) v.push_back((uint64_t)n);
        }
        return v;
    }

    static constexpr uint64_t kSpanEnd = 3000;   // the base media's sector, past the workload's LBAs
    static constexpr uint32_t kFreeEbs = 8;       // of the log's 15: room for a largest write and a checkpoint
    std::string base_;
    uint32_t gen_ = 2;
    Landed landed_;
    bool full_ = false;   // the log ran out of room the test groomer could make
    // How many media operations of the bring-up after each cut are cut in turn (each costs two more
    // bring-ups): every one in the long sweep, only where a test asks for them in the short one.
    uint64_t recovery_cuts_ = long_sweep() ? 1000 : 0;
    int reclaim_cut_ = -1;   // the reclaim a run's cut is counted from, or -1: from the run's start
    int reclaims_ = 0;
    uint64_t cut_n_ = 0;
    nrvcard::PowerCutMode cut_mode_ = nrvcard::PowerCutMode::atomic;
};

// ---- Small workloads: every cut ----

class SmallWorkloadCrash : public CrashHarness, public testing::WithParamInterface<nrvcard::PowerCutMode> {};

TEST_P(SmallWorkloadCrash, EveryCutKeepsWhatWasDurable) {
    Workload w;
    w.seed = seed_from_env(11);
    w.steps = long_sweep() ? 60 : kSanitized ? 14 : 24;
    w.small = 24;
    w.large = 400;
    const uint64_t step = long_sweep() ? 1 : kSanitized ? 5 : 1;
    const Sweep s = sweep(w, GetParam(), every(1, step, 100000), kSanitized ? 0 : 16);
    EXPECT_GT(s.tried, kSanitized ? 4u : 10u);
    EXPECT_EQ(s.failed, 0u);
}

// The short sweep cuts atomically (torn pages and partly erased blocks have cases of their own below);
// the long one in every mode of the card, the workload's reclaims giving the erases to cut.
std::vector<nrvcard::PowerCutMode> small_workload_modes() {
    if (!long_sweep()) return {nrvcard::PowerCutMode::atomic};
    return {nrvcard::PowerCutMode::atomic, nrvcard::PowerCutMode::torn_page, nrvcard::PowerCutMode::partly_erased};
}
INSTANTIATE_TEST_SUITE_P(Modes, SmallWorkloadCrash, testing::ValuesIn(small_workload_modes()),
                         [](const testing::TestParamInfo<nrvcard::PowerCutMode>& i) {
                             switch (i.param) {
                             case nrvcard::PowerCutMode::atomic: return std::string("Atomic");
                             case nrvcard::PowerCutMode::torn_page: return std::string("TornPage");
                             default: return std::string("PartlyErased");
                             }
                         });

// ---- Cuts around clean detaches ----

// Writes, trims and flushes between clean detaches: the cuts land before, inside and after each
// checkpoint (its begin note, the metadata pages, the end note) and in the writes after the attach. The
// bring-up loads a checkpoint that is whole and followed by nothing, and replays otherwise.
TEST_F(CrashHarness, EveryCutAroundCleanDetachesKeepsWhatWasDurable) {
    std::vector<Step> steps{
        {Op::write, 0, 300},      {Op::ordered_write, 1000, 20}, {Op::write, 2000, 700}, {Op::trim, 150, 40},
        {Op::reattach},           {Op::write, 100, 60},          {Op::ordered_write, 500, 8},
        {Op::write, 2200, 300},   {Op::reattach},                {Op::reattach},
        {Op::write, 2600, 100},   {Op::flush},
    };
    // Under the sanitizers each run costs many times as much: one detach between two short writes.
    if (kSanitized && !long_sweep())
        steps = {{Op::ordered_write, 1000, 20}, {Op::reattach}, {Op::ordered_write, 100, 10}};
    const Sweep s = sweep(steps, "clean detaches", nrvcard::PowerCutMode::atomic,
                          every(1, long_sweep() ? 1 : 2, 100000), kSanitized ? 0 : 6);
    EXPECT_GT(s.tried, kSanitized ? 3u : 10u);
    EXPECT_EQ(s.failed, 0u);
    EXPECT_GT(s.landed.detach, 0u);
    EXPECT_GT(s.landed.in_checkpoint, 0u);
    EXPECT_GT(s.landed.loads, 0u);
}

// After a clean detach and the attach that loads its checkpoint, the next write opens a new EB. A cut
// right after that EB's opener leaves the checkpoint the log's end, one EB before the append EB: the
// bring-up loads it again and the appends go on after the opened EB.
TEST_F(CrashHarness, ACutAfterTheOpenerThatFollowsACheckpointLoadsItAndWritesGoOn) {
    uint32_t past_the_note = 0;
    for (uint64_t k = 1; k <= 8; ++k) {
        SCOPED_TRACE(testing::Message() << "cut after " << k);
        Model m(persistent_trim());
        ASSERT_EQ(from_base(m), 0);
        ASSERT_EQ(do_write(m, 0, 100, false), "");
        ASSERT_EQ(do_reattach(m), "");
        ASSERT_TRUE(bdev->flags & NRV_BDEV_MD_RESTORED);
        const uint16_t note_eb = log->append_eb;
        cut_after(k, nrvcard::PowerCutMode::atomic);
        ASSERT_EQ(do_write(m, 200, 8, true), "");
        if (!power_lost()) break;
        ASSERT_EQ(bring_up(), 0) << last_lines();
        past_the_note += (bdev->flags & NRV_BDEV_MD_RESTORED) && log->append_eb != note_eb;
        EXPECT_EQ(check(m), "");
        m.forget_ops();
        ASSERT_EQ(do_write(m, 300, 20, true), "") << last_lines();
        ASSERT_EQ(bring_up(), 0) << last_lines();
        EXPECT_EQ(check(m), "");
    }
    EXPECT_GT(past_the_note, 0u);
}

// A checkpoint a cut ended before its end note, whose begin note is in neither the append EB nor the
// EB before it: never written (the log reaches data before any), or behind two EBs of metadata. The
// bring-up replays the whole chain in the first case and up to the begin note in the second, to the
// map and the counts the device had.
TEST_F(CrashHarness, AnUnfinishedCheckpointIsReplayedWhereverItsBeginNoteIs) {
    struct Case {
        const char* name;
        bool begin_note;
        uint32_t metadata_ebs;
    };
    const Case cases[] = {{"no begin note", false, 1}, {"begin note behind two EBs of metadata", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Model m(persistent_trim());
        ASSERT_EQ(from_base(m), 0);
        for (uint64_t lba = 0; lba < 2400; lba += 600) ASSERT_EQ(do_write(m, lba, 600, false), "");
        ASSERT_EQ(do_write(m, 100, 50, true), "");
        const std::map<uint64_t, uint64_t> before = mapped();
        const std::vector<int32_t> counts = valid_counts();
        // The checkpoint's own steps, as the detach takes them, but for the notes left out.
        const nrv_log_geometry& g = log->geometry;
        const tessela_packet_format format{g.header_area, g.index_area, g.sector_size, g.packet_bytes};
        uint16_t eb = log->append_eb;
        if (c.begin_note) {
            ASSERT_EQ(nrv_checkpoint_begin_write(log, &eb), 0);
        }
        for (uint32_t i = 0; i < c.metadata_ebs; ++i) {
            uint16_t next = NRV_EB_NONE;
            ASSERT_EQ(tessela_sync_advance_append_point(ch, &format, eb, &next), 0);
            eb = next;
            if (i == 0) {
                ASSERT_EQ(nrv_leb_info_records_write(log), 0);
                ASSERT_EQ(mdtree_save(bdev->mdtree), 0);
                ASSERT_EQ(nrv_metadata_header_write(log), 0);
            }
            log->ckpt_last_eb = NRV_EB_NONE;
            log->ckpt_leb_count = 0;
            ASSERT_EQ(mblk_write_all(log), 0);
            ASSERT_EQ(tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH), 0);
            ASSERT_EQ(mblk_wait_writes(log), 0);
        }
        ASSERT_EQ(bring_up(), 0) << last_lines();
        EXPECT_EQ(lines_with("scanning log for metadata checkpoint"), 1u);
        EXPECT_EQ(lines_with("replaying the whole log"), c.begin_note ? 0u : 1u);
        EXPECT_FALSE(bdev->flags & NRV_BDEV_MD_RESTORED);
        EXPECT_EQ(mapped(), before);
        EXPECT_EQ(valid_counts(), counts);
        EXPECT_EQ(check(m), "");
    }
}

// ---- Cuts inside a reclaim: the erase note, the erase (partly erased), the note after it ----

// Enough data for a chain of four EBs, then two reclaims of the oldest with writes between.
std::vector<Step> reclaim_steps() {
    std::vector<Step> steps;
    for (uint64_t i = 0; i < 7; ++i) steps.push_back({Op::write, (i * 700) % 2000, 1000});
    steps.push_back({Op::flush});
    steps.push_back({Op::reclaim});
    steps.push_back({Op::write, 100, 40});
    steps.push_back({Op::ordered_write, 2500, 7});
    steps.push_back({Op::reclaim});
    steps.push_back({Op::flush});
    return steps;
}

TEST_F(CrashHarness, ACutInsideAReclaimLeavesTheEbErasedOrItsDataInPlace) {
    const std::vector<Step> steps = reclaim_steps();
    uint32_t tried = 0, failed = 0;
    // Under the sanitizers each run costs many times as much: the first reclaim's cuts, partly erased.
    std::vector<nrvcard::PowerCutMode> modes{nrvcard::PowerCutMode::partly_erased};
    if (!kSanitized) modes.push_back(nrvcard::PowerCutMode::atomic);
    for (nrvcard::PowerCutMode mode : modes) {
        for (int r = 0; r < (kSanitized ? 1 : 2); ++r) {
            reclaim_cut_ = r;
            for (uint64_t k = 1; k <= (kSanitized ? 3u : 5u); ++k) {
                bool cut = false;
                const std::string error = run(steps, k, mode, &cut, k == 2);
                if (!cut && error.empty()) break;
                tried++;
                failed += !error.empty();
                EXPECT_EQ(error, "") << mode_name(mode) << " cut after " << k << " media operations of reclaim " << r;
                if (HasFatalFailure()) return;
            }
        }
    }
    reclaim_cut_ = -1;
    printf("crash sweep: reclaims: %u cuts tried, %u failed\n", tried, failed);
    EXPECT_GE(tried, 3u);
}

// A cut inside the first reclaim's erase leaves a partly erased EB: the bring-up after it erases that EB
// again (the channel start or the replay's erase note). That bring-up is cut too, at each of its media
// operations, and the one after it still keeps what was durable.
TEST_F(CrashHarness, ACutInsideTheRepairOfAPartlyErasedEbKeepsWhatWasDurable) {
    const std::vector<Step> steps = reclaim_steps();
    recovery_cuts_ = 1000;
    reclaim_cut_ = 0;
    const uint32_t before = landed_.recovery;
    for (uint64_t k = 0; k < (kSanitized ? 1u : 2u); ++k) {
        bool cut = false;
        EXPECT_EQ(run(steps, k + 1, nrvcard::PowerCutMode::partly_erased, &cut), "") << "cut after " << k + 1;
        EXPECT_TRUE(cut);
        if (HasFatalFailure()) return;
    }
    reclaim_cut_ = -1;
    printf("crash sweep: repairs: %u cuts inside a bring-up\n", landed_.recovery - before);
    EXPECT_GT(landed_.recovery - before, 0u);
}

// ---- A large workload: log-spaced cuts, every rebuild method compared ----

TEST_F(CrashHarness, LogSpacedCutsOfALargeWorkloadKeepWhatWasDurable) {
    Workload w;
    w.seed = seed_from_env(23);
    w.steps = long_sweep() ? 120 : kSanitized ? 14 : 50;
    w.span = kSpanEnd;
    const Sweep s =
        sweep(w, nrvcard::PowerCutMode::atomic, log_spaced(1000000, kSanitized ? 2.0 : 1.35), kSanitized ? 100 : 2);
    EXPECT_GT(s.tried, kSanitized ? 4u : 10u);
    EXPECT_EQ(s.failed, 0u);
}

// With persistent trim a trim that was flushed stays: its note is replayed after every cut.
class TrimCrash : public CrashHarness {
protected:
    bool persistent_trim() const override { return true; }
};

TEST_F(TrimCrash, FlushedTrimsStayTrimmedAfterEveryCut) {
    Workload w;
    w.seed = seed_from_env(31);
    w.steps = long_sweep() ? 60 : kSanitized ? 14 : 24;
    w.small = 32;
    w.large = 300;
    w.reclaims = false;
    const uint64_t step = long_sweep() ? 1 : kSanitized ? 6 : 2;
    const Sweep s = sweep(w, nrvcard::PowerCutMode::atomic, every(1, step, 100000), 0);
    EXPECT_GT(s.tried, kSanitized ? 4u : 10u);
    EXPECT_EQ(s.failed, 0u);
}

// The append EB filled up to its last pages, then a write that runs into the next EB: the first cuts
// tear a data page at the log's end, a later one the opener of the EB being opened. The bring-up keeps
// every durable sector either way, and the device takes writes again.
TEST_F(CrashHarness, ATornLastPageEndsTheLogAndATornOpenerIsErasedAgain) {
    Model filled(persistent_trim());
    ASSERT_EQ(from_base(filled), 0);
    const uint32_t room = nrv_log_eb_packets(log, log->append_eb) - 1;
    // Small runs apart from each other, as the sweeps write them.
    for (uint32_t done = 0, i = 0; done + 40 < room; ++i) {
        const uint32_t n = std::min<uint32_t>(room - 40 - done, 24);
        ASSERT_EQ(do_write(filled, i * 32, n, false), "");
        done += n;
    }
    ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    filled.flushed(filled.now());
    const std::string image = image_folder();
    ASSERT_TRUE(save_image(image));
    const uint32_t gen = gen_;
    size_t torn_data = 0, torn_open = 0;
    for (uint64_t k = 1; k <= 12 && !(torn_data && torn_open); ++k) {
        ASSERT_EQ(bring_up(image), 0);
        Model m = filled;
        gen_ = gen;
        cut_after(k, nrvcard::PowerCutMode::torn_page);
        std::string error = do_write(m, 2900, 60, true);
        ASSERT_EQ(error, "") << k;
        ASSERT_TRUE(power_lost()) << k;
        ASSERT_EQ(bring_up(), 0) << "torn cut after " << k << last_lines();
        torn_data += lines_with("was torn by a power cut");
        torn_open += lines_with("has an unreadable opener and nothing the log acknowledged; erasing it");
        EXPECT_EQ(check(m), "") << "torn cut after " << k;
        m.forget_ops();
        EXPECT_EQ(do_write(m, 2960, 30, true), "") << k;
        ASSERT_EQ(bring_up(), 0) << "second bring-up, torn cut after " << k << last_lines();
        EXPECT_EQ(check(m), "") << "second bring-up, torn cut after " << k;
    }
    std::filesystem::remove_all(image);
    EXPECT_GT(torn_data, 0u);
    EXPECT_GT(torn_open, 0u);
}

// The banks program an EB's pages independently: another bank's first page of the EB being opened can
// land before the opener's own pages, which the cut then leaves unfinished (the first torn, the second
// never programmed) or torn (the first whole, the second torn). Nothing in that EB was acknowledged (a
// flush completes only after every earlier program): the bring-up erases it again and attaches.
TEST_F(CrashHarness, AnOpenerTornAfterAnotherBanksFirstPageLandedIsErasedAgain) {
    for (uint64_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(testing::Message() << "cut after " << k);
        Model m(persistent_trim());
        ASSERT_EQ(from_base(m), 0);
        ASSERT_EQ(do_write(m, 0, 40, true), "");
        // The bring-up left the append point at its EB's end: the next write opens the erased list's head.
        ASSERT_EQ(bring_up(), 0);
        knrv_spin_lock(&log->eb_list_lock);
        const uint16_t opened = log->erased_head;
        knrv_spin_unlock(&log->eb_list_lock);
        ASSERT_TRUE(nrv_log_eb_in_range(log, opened));
        // Bank 2's first page, which the write below does not reach.
        const uint32_t page = 2, bytes = tessela_leb_bank_page_bytes(ch, opened, page);
        engine_rig::Buffer data(bytes);
        std::memset(data.data(), 0x5C, bytes);
        const tessela_leb_addr at = tessela_leb_addr_make(opened, tessela_leb_page_offset(ch, opened, page));
        ASSERT_EQ(tessela_sync_page_program(ch, at, data.data(), bytes), 0);
        cut_after(k, nrvcard::PowerCutMode::torn_page);
        ASSERT_EQ(do_write(m, 100, 5, true), "");
        ASSERT_TRUE(power_lost());
        ASSERT_EQ(bring_up(), 0) << last_lines();
        EXPECT_EQ(lines_with("has an unreadable opener and nothing the log acknowledged; erasing it"), 1u);
        EXPECT_EQ(table_[opened].func_state.value, NRV_LEB_FUNC_ERASED);
        EXPECT_EQ(check(m), "");
        m.forget_ops();
        ASSERT_EQ(do_write(m, 200, 30, true), "") << last_lines();
        ASSERT_EQ(bring_up(), 0) << last_lines();
        EXPECT_EQ(check(m), "");
    }
}

// The banks program in parallel: a later page of another bank can land while the page before it is torn
// by the cut. Nothing from the torn page on was acknowledged as durable, so the log ends before it, at
// this bring-up and at every replay after it, when that EB lies in the middle of the log.
TEST_F(CrashHarness, ATornPageWithALaterBanksPageLandedEndsTheLogThere) {
    Model m(persistent_trim());
    ASSERT_EQ(from_base(m), 0);
    ASSERT_EQ(do_write(m, 0, 300, false), "");
    ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    m.flushed(m.now());
    // The flush padded the open page: the next write's first program is the page at the append point.
    tessela_leb_pos at{};
    ASSERT_EQ(tessela_leb_offset_split(ch, ch->append_point, &at), 0);
    const uint16_t eb = at.leb;
    const uint32_t later = at.page + 1u;
    ASSERT_EQ(at.offset, 0u);
    ASSERT_LT(later, tessela_leb_pages(ch, eb));
    const uint32_t bytes = tessela_leb_bank_page_bytes(ch, eb, later);
    engine_rig::Buffer data(bytes);
    std::memset(data.data(), 0x5C, bytes);
    ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(eb, tessela_leb_page_offset(ch, eb, later)),
                                        data.data(), bytes),
              0);
    cut_after(0, nrvcard::PowerCutMode::torn_page);
    ASSERT_EQ(do_write(m, 1000, 8, true), "");
    ASSERT_TRUE(power_lost());
    ASSERT_EQ(bring_up(), 0) << last_lines();
    EXPECT_GT(lines_with("was torn by a power cut"), 0u);
    EXPECT_EQ(check(m), "");
    // The EB is in the middle of the log now; the next replay ends its entries at the same page.
    m.forget_ops();
    ASSERT_EQ(do_write(m, 2000, 40, true), "") << last_lines();
    ASSERT_EQ(bring_up(), 0) << last_lines();
    EXPECT_EQ(check(m), "");
}

// A bank programs its pages in order: a page of an EB never closed that does not read back while its
// own bank holds a later written page was not torn by a cut. It is damage in the middle of the log,
// with acknowledged writes after it: the log must not end there, dropping them.
TEST_F(CrashHarness, AnUnreadablePageWithItsBanksLaterPageWrittenIsNotTheLogsEnd) {
    Model m(persistent_trim());
    ASSERT_EQ(from_base(m), 0);
    ASSERT_EQ(do_write(m, 0, 300, false), "");
    ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    m.flushed(m.now());
    tessela_leb_pos at{};
    ASSERT_EQ(tessela_leb_offset_split(ch, ch->append_point, &at), 0);
    const uint32_t banks = ch->geometry.banks;
    // Acknowledged writes that fill the damaged page and its bank's next one.
    ASSERT_EQ(do_write(m, 1000, 4 * banks * 8, false), "");
    ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
    m.flushed(m.now());
    tessela_leb_pos end{};
    ASSERT_EQ(tessela_leb_offset_split(ch, ch->append_point, &end), 0);
    ASSERT_EQ(end.leb, at.leb);
    ASSERT_GT(end.page, at.page + banks);
    // An unclean stop: the power goes in a later write.
    cut_after(0, nrvcard::PowerCutMode::atomic);
    ASSERT_EQ(do_write(m, 3000, 8, true), "");
    ASSERT_TRUE(power_lost());
    const uint32_t stripe_pages = ch->geometry.block_num_pages / banks;
    nrvcard::Fault f;
    f.kind = nrvcard::FaultKind::bit_flips;
    f.where.bank = (int)(at.page % banks);
    f.where.block = (int)(at.leb + ch->block_range_base);
    f.where.row = (int)((at.leb + ch->block_range_base) * stripe_pages + at.page / banks);
    f.count = 200;
    f.sticky = true;
    ASSERT_TRUE(restart_instance("", [&] { card().inject(f); }));
    {
        const uint32_t bytes = tessela_leb_bank_page_bytes(ch, at.leb, at.page);
        engine_rig::Buffer page(bytes);
        ASSERT_LT(tessela_sync_read(ch, tessela_leb_addr_make(at.leb, tessela_leb_page_offset(ch, at.leb, at.page)),
                                    page.data(), bytes, 0),
                  0)
            << "the damaged page reads";
    }
    const int rc = attach_next();
    EXPECT_EQ(lines_with("was torn by a power cut"), 0u);
    if (rc == 0) EXPECT_EQ(check(m), "");
}

// A flushed write's tail shares its page with nothing written after the flush: the next write's first
// program, torn at every cut point, takes none of it. The writes end inside pages, so each flush pads.
TEST_F(CrashHarness, AFlushedTailSurvivesATornProgramOfTheNextWrite) {
    uint32_t tried = 0;
    for (uint64_t k = 1; k <= 8; ++k) {
        SCOPED_TRACE(testing::Message() << "cut after " << k);
        Model m(persistent_trim());
        ASSERT_EQ(from_base(m), 0);
        for (uint64_t lba = 0; lba < 3 * 129; lba += 129) {
            ASSERT_EQ(do_write(m, lba, 129, false), "");
            ASSERT_EQ(flush_bio(NRV_BIO_ORDERED), 0);
            m.flushed(m.now());
        }
        cut_after(k, nrvcard::PowerCutMode::torn_page);
        ASSERT_EQ(do_write(m, 1000, 128, false), "");
        if (flush_bio(NRV_BIO_ORDERED) == 0 && !power_lost()) break;
        ++tried;
        ASSERT_EQ(bring_up(), 0) << last_lines();
        EXPECT_EQ(check(m), "");
    }
    EXPECT_GT(tried, 1u);
}

// Torn cuts: the page being programmed keeps part of its bits, an erase leaves its block partly
// erased. A torn page at the log's end held nothing acknowledged: the log ends before it.
TEST_F(CrashHarness, EveryTornPageCutKeepsWhatWasDurable) {
    Workload w;
    w.seed = seed_from_env(11);
    w.steps = long_sweep() ? 60 : kSanitized ? 12 : 24;
    w.small = 24;
    w.large = 400;
    const uint64_t step = long_sweep() ? 1 : kSanitized ? 5 : 2;
    const Sweep s = sweep(w, nrvcard::PowerCutMode::torn, every(1, step, 100000), 0);
    EXPECT_GT(s.tried, kSanitized ? 3u : 10u);
    EXPECT_EQ(s.failed, 0u);
}

}  // namespace

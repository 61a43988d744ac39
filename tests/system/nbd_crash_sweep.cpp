// The power-cut sweep through the disk: nrv-machine cut at its N-th media operation while a client
// writes over NBD at queue depth 4 (writes, FUA writes, flushes, trims and writes of zeros mixed, every
// 512-byte sector stamped with its address and the write that put it there), the next boot (now and
// then cut too, during its recovery) and a boot that attaches and reads every sector back. A sector
// must read its newest durable write or one sent after it: a value older than that is lost, bytes no
// write put there are never-written; a boot that brings no disk is unattachable, a machine still alive
// long after SIGTERM a hang. A write is durable once a FUA write's answer came, or once a flush sent
// after its answer completed. Trims are not kept across an unclean stop: a sector trimmed after its
// newest durable write may read any value it ever held.
//
// NRV_NBD_SWEEP=long sweeps every cut from 1 to 169 and log-spaced to 4200 (bench/nbd_crash_sweep);
// NRV_NBD_SWEEP_SEED picks another workload, NRV_NBD_CUT=<n> tries that cut alone (NRV_NBD_SECOND_CUT=<m>
// with a second cut at m of the recovery boot).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "machine_process.h"
#include "nbd_wire.h"
#include "nrvmachine/machine.h"
#include "nrvmachine/scenario.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr uint32_t kSector = 512;   // the stamps' unit; the disk's sectors are this or 4096 bytes
constexpr uint64_t kMagic = 0x4E52564E42445354ull;
constexpr uint16_t kWrite = 1, kFlush = 3, kTrim = 4, kFua = 1;
constexpr int kLineSeconds = 60;   // far past what a loaded machine takes to answer or to end the line
constexpr int kDownSeconds = 60;   // from SIGTERM to the machine's end

bool long_sweep() {
    const char* v = getenv("NRV_NBD_SWEEP");
    return v && std::string(v) == "long";
}
uint64_t seed() {
    const char* v = getenv("NRV_NBD_SWEEP_SEED");
    return v && *v ? std::strtoull(v, nullptr, 10) : 7;
}

std::vector<uint8_t> stamped(uint64_t lba, uint64_t id, uint32_t sectors) {
    std::vector<uint8_t> v((size_t)sectors * kSector);
    for (uint32_t s = 0; s < sectors; ++s) {
        uint8_t* p = v.data() + (size_t)s * kSector;
        const uint64_t words[3] = {kMagic, lba + s, id};
        std::memcpy(p, words, sizeof words);
        for (uint32_t i = sizeof words; i < kSector; ++i) p[i] = (uint8_t)(id * 31 + (lba + s) * 7 + i);
    }
    return v;
}
// The write a sector's bytes are (0: zeros), or -1 when no write of this sweep put them there.
int64_t stamp_of(uint64_t lba, const uint8_t* p) {
    if (std::all_of(p, p + kSector, [](uint8_t b) { return b == 0; })) return 0;
    uint64_t words[3];
    std::memcpy(words, p, sizeof words);
    if (words[0] != kMagic || words[1] != lba || words[2] == 0) return -1;
    const std::vector<uint8_t> want = stamped(lba, words[2], 1);
    return std::memcmp(want.data(), p, kSector) == 0 ? (int64_t)words[2] : -1;
}

enum class Kind { write, fua, zeros, trim, flush };
struct Op {
    Kind kind;
    uint64_t lba = 0;
    uint32_t sectors = 0;
};
// What a sweep writes: the disk's sector size, the bytes written (from 0), the workload's length, and
// whether the region is written whole and flushed before the cuts (so the groomer has data to copy).
struct Load {
    uint32_t block = kSector;
    uint64_t region = 4u << 20;
    uint32_t ops = 160;
    bool filled = false;
};

// 4 KiB-aligned runs of 4 KiB to 64 KiB, now and then (on 512-byte sectors) one that ends inside a
// 4 KiB block.
std::vector<Op> workload(uint64_t s, const Load& setup) {
    std::mt19937_64 rng(s);
    std::vector<Op> ops;
    for (uint32_t i = 0; i < setup.ops; ++i) {
        const uint32_t roll = (uint32_t)(rng() % 100);
        Op op{roll < 55 ? Kind::write : roll < 67 ? Kind::fua : roll < 74 ? Kind::zeros : roll < 82 ? Kind::trim : Kind::flush};
        if (op.kind != Kind::flush) {
            op.sectors = 8 * (1 + (uint32_t)(rng() % 16)) - (setup.block == kSector && rng() % 5 == 0 ? 3 : 0);
            op.lba = 8 * (rng() % ((setup.region / kSector - 128) / 8));
        }
        ops.push_back(op);
    }
    return ops;
}

// What each sector may read after the cut.
class Model {
public:
    struct Event {
        uint64_t id;   // 0: zeros
        bool trim = false, acked = false, fua = false;
        uint64_t acked_at = 0;
    };
    void issue(const Op& op, uint64_t id, std::vector<std::pair<uint64_t, size_t>>* where) {
        for (uint32_t s = 0; s < op.sectors; ++s) {
            auto& h = history_[op.lba + s];
            h.push_back(Event{op.kind == Kind::write || op.kind == Kind::fua ? id : 0, op.kind == Kind::trim, false,
                              op.kind == Kind::fua});
            where->push_back({op.lba + s, h.size() - 1});
        }
    }
    void acked(const std::vector<std::pair<uint64_t, size_t>>& where) {
        const uint64_t t = ++clock_;
        for (auto [lba, i] : where) {
            history_[lba][i].acked = true;
            history_[lba][i].acked_at = t;
        }
    }
    uint64_t now() const { return clock_; }
    void flushed(uint64_t sent_at) { durable_upto_ = std::max(durable_upto_, sent_at); }

    enum class Verdict { ok, lost, never_written };
    Verdict judge(uint64_t lba, int64_t found) const {
        auto it = history_.find(lba);
        if (it == history_.end()) return found == 0 ? Verdict::ok : Verdict::never_written;
        const auto& h = it->second;
        bool ever = found == 0;
        for (const Event& e : h) ever = ever || (int64_t)e.id == found;
        if (!ever) return Verdict::never_written;
        size_t from = h.size();
        while (from > 0 && !durable(h[from - 1])) --from;
        // A trim not kept frees the sector to any value it held; one before its newest durable write
        // frees nothing: that write must still read back.
        const size_t first = from ? from - 1 : 0;
        if (std::any_of(h.begin() + (long)first, h.end(), [](const Event& e) { return e.trim; })) return Verdict::ok;
        if (from == 0 && found == 0) return Verdict::ok;
        for (size_t i = first; i < h.size(); ++i)
            if ((int64_t)h[i].id == found) return Verdict::ok;
        return Verdict::lost;
    }

private:
    bool durable(const Event& e) const { return e.acked && !e.trim && (e.fua || e.acked_at <= durable_upto_); }
    std::map<uint64_t, std::vector<Event>> history_;
    uint64_t clock_ = 0, durable_upto_ = 0;
};

struct Figures {
    uint32_t tried = 0, lost = 0, never_written = 0, unattachable = 0, hangs = 0;
    uint64_t checked = 0;
    std::vector<std::string> failures;
};

int connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const timeval bound{kLineSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// nrv-machine on a root of its own, started and ended without the fixture's waits, so that a boot a
// cut ends, or a machine that does not end, is seen as such.
class Machine {
public:
    explicit Machine(std::string root) : root_(std::move(root)) {}
    ~Machine() { kill_now(); }
    // Started; true once it booted, false when it ended first (a cut in the boot) or never booted.
    bool start(const std::vector<std::string>& extra) {
        err_ = root_ + ".err";
        // A machine the power left behind leaves its sockets: the disk's must be this boot's.
        std::error_code ec;
        std::filesystem::remove(nbd_path(), ec);
        pid_ = fork();
        if (pid_ == 0) {
            if (!freopen("/dev/null", "w", stdout) || !freopen(err_.c_str(), "w", stderr)) _exit(126);
            std::vector<std::string> args{NRV_MACHINE_BIN, "--root", root_};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return wait_for([&] { return MachineProcess::read(err_).find("booted") != std::string::npos; });
    }
    // Whether the disk's socket appeared (the attach made the disk) while the machine runs.
    bool disk() {
        return wait_for([&] { return std::filesystem::exists(nbd_path()); });
    }
    std::string nbd_path() const { return root_ + "/dev/physicaldrive1.nbd"; }
    // SIGTERM, then the end within the bound: false when it had to be killed.
    bool stop() {
        if (pid_ <= 0) return true;
        ::kill(pid_, SIGTERM);
        const bool ended = wait_for([&] { return !running(); }, kDownSeconds);
        kill_now();
        return ended;
    }
    bool running() {
        reap();
        return pid_ > 0;
    }

private:
    template <class Cond>
    bool wait_for(Cond done, int seconds = kLineSeconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            if (!running()) return done();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void reap() {
        int st = 0;
        if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
    }
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string root_, err_;
    pid_t pid_ = -1;
};

class NbdCrashSweep : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/nrv-nbdcut-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    // The base: a formatted card (the scenario's, or the default machine's), stopped cleanly, with the
    // attach after an unclean stop persisted as an administrator would set it (the boot then replays
    // the log); with setup.filled its region written whole with stamped data and flushed.
    void prepare(const Load& setup, const std::string& scenario = "") {
        setup_ = setup;
        base_ = dir_ + "/base";
        scenario_args_.clear();
        if (!scenario.empty()) {
            const std::string path = dir_ + "/scenario.json";
            std::ofstream(path) << scenario;
            scenario_args_ = {"--scenario", path};
        }
        Machine m(base_);
        ASSERT_TRUE(m.start(scenario_args_)) << MachineProcess::read(base_ + ".err");
        ASSERT_TRUE(m.disk()) << "the base machine made no disk";
        base_model_ = Model();
        next_handle_ = 1;
        if (setup.filled) {
            std::vector<Op> fill;
            for (uint64_t at = 0; at < setup.region / kSector; at += 128) fill.push_back(Op{Kind::write, at, 128});
            fill.push_back(Op{Kind::flush});
            const int fd = connect_unix(m.nbd_path());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(play(fd, fill, base_model_, next_handle_), fill.size()) << "the base's fill failed";
        }
        const std::string set = "NRV_SIM_ROOT=" + base_ + " " + NRV_CONFIG_BIN + " -p AUTO_ATTACH 2 >/dev/null 2>&1";
        ASSERT_EQ(std::system(set.c_str()), 0);
        ASSERT_TRUE(m.stop());
        base_model_.flushed(base_model_.now());
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Sends the ops at queue depth 4 until they end or the line does; the model learns each answer.
    // The handles, which stamp the writes, go on from handle. The ops answered without an error.
    static size_t play(int fd, const std::vector<Op>& ops, Model& m, uint64_t& handle) {
        nbdwire::Client c(fd);
        size_t done = 0;
        if (!c.go()) return done;
        struct Pending {
            Kind kind;
            uint64_t sent_at;
            std::vector<std::pair<uint64_t, size_t>> where;
        };
        std::map<uint64_t, Pending> pending;
        auto take_reply = [&] {
            nbdwire::Client::Reply r = c.reply(0);
            if (!r.ok) return false;
            auto it = pending.find(r.handle);
            if (it == pending.end()) return false;
            if (r.error == 0) {
                if (it->second.kind == Kind::flush) m.flushed(it->second.sent_at);
                else m.acked(it->second.where);
                ++done;
            }
            pending.erase(it);
            return true;
        };
        for (const Op& op : ops) {
            while (pending.size() >= 4)
                if (!take_reply()) return done;
            ++handle;
            Pending p{op.kind, m.now(), {}};
            bool sent;
            if (op.kind == Kind::flush) {
                sent = c.request(kFlush, handle, 0, 0);
            } else if (op.kind == Kind::trim) {
                m.issue(op, handle, &p.where);
                sent = c.request(kTrim, handle, op.lba * kSector, op.sectors * kSector);
            } else {
                m.issue(op, handle, &p.where);
                const std::vector<uint8_t> data = op.kind == Kind::zeros ? std::vector<uint8_t>((size_t)op.sectors * kSector)
                                                                          : stamped(op.lba, handle, op.sectors);
                sent = c.request(kWrite, handle, op.lba * kSector, (uint32_t)data.size(), op.kind == Kind::fua ? kFua : 0,
                                 data);
            }
            pending.emplace(handle, std::move(p));
            if (!sent) return done;
        }
        while (!pending.empty())
            if (!take_reply()) return done;
        c.request(2, ++handle, 0, 0);
        return done;
    }

    // Reads the region back and judges every sector; false when the reads failed.
    bool check(int fd, const Model& m, Figures& f, std::string* note) const {
        nbdwire::Client c(fd);
        if (!c.go()) return false;
        constexpr uint32_t kPiece = 64 * 1024;
        for (uint64_t at = 0; at < setup_.region; at += kPiece) {
            if (!c.request(0, at + 1, at, kPiece)) return false;
            nbdwire::Client::Reply r = c.reply(kPiece);
            if (!r.ok || r.error) return false;
            for (uint32_t s = 0; s < kPiece / kSector; ++s) {
                const uint64_t lba = at / kSector + s;
                const int64_t found = stamp_of(lba, r.data.data() + (size_t)s * kSector);
                const Model::Verdict v = found < 0 ? Model::Verdict::never_written : m.judge(lba, found);
                ++f.checked;
                if (v == Model::Verdict::ok) continue;
                (v == Model::Verdict::lost ? f.lost : f.never_written)++;
                if (note->empty())
                    *note = "sector " + std::to_string(lba) + (v == Model::Verdict::lost ? " lost its durable write" : " holds bytes never written there") + " (reads " + std::to_string(found) + ")";
            }
        }
        c.request(2, 0, 0, 0);
        return true;
    }

    // One cut: a copy of the base cut at n, a recovery boot (cut at second when not 0), the check boot.
    void run(uint64_t n, uint64_t second, const std::vector<Op>& ops, Figures& f) {
        const std::string root = dir_ + "/cut" + std::to_string(n);
        std::filesystem::copy(base_, root, std::filesystem::copy_options::recursive);
        std::string note;
        bool hang = false;
        Model m = base_model_;
        {
            Machine cut(root);
            if (cut.start(args({"--crash-after", std::to_string(n)})) && cut.disk()) {
                const int fd = connect_unix(cut.nbd_path());
                uint64_t handle = next_handle_;
                if (fd >= 0) play(fd, ops, m, handle);
            }
            // The cut may come in the power-down (its checkpoint) too.
            hang = !cut.stop();
            if (hang) note = "the machine cut at " + std::to_string(n) + " was still alive " + std::to_string(kDownSeconds) + " s after SIGTERM";
        }
        if (!hang && second) {
            Machine recovery(root);
            if (recovery.start(args({"--crash-after", std::to_string(second)}))) recovery.disk();
            hang = !recovery.stop();
            if (hang) note = "the recovery boot was still alive " + std::to_string(kDownSeconds) + " s after SIGTERM";
        }
        bool attached = false;
        if (!hang) {
            Machine after(root);
            if (after.start(args({})) && after.disk()) {
                const int fd = connect_unix(after.nbd_path());
                attached = fd >= 0 && check(fd, m, f, &note);
            }
            hang = !after.stop() || hang;
            if (hang && note.empty()) note = "the boot after the cut was still alive " + std::to_string(kDownSeconds) + " s after SIGTERM";
        }
        f.tried++;
        if (long_sweep()) {
            fprintf(stderr, "  cut %llu%s: %s\n", (unsigned long long)n,
                    second ? (" (and " + std::to_string(second) + " of the recovery)").c_str() : "",
                    note.empty() && !hang && attached ? "ok" : note.c_str());
        }
        if (hang) {
            f.hangs++;
        } else if (!attached) {
            f.unattachable++;
            note = "the boot after the cut made no disk that reads back";
        }
        if (!note.empty()) {
            f.failures.push_back("cut at " + std::to_string(n) + (second ? " and at " + std::to_string(second) + " of the recovery" : "") + ": " + note);
        }
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::remove(root + ".err", ec);
    }

    std::vector<std::string> args(std::vector<std::string> more) const {
        more.insert(more.begin(), scenario_args_.begin(), scenario_args_.end());
        return more;
    }
    // The cuts of a sweep, each but every third followed by a second cut in the recovery boot.
    Figures sweep(const std::vector<uint64_t>& at, const char* name) {
        const std::vector<Op> ops = workload(seed(), setup_);
        Figures f;
        uint32_t k = 0;
        for (uint64_t n : at) {
            uint64_t second = ++k % 3 == 0 ? 1 + k % 7 : 0;
            if (const char* v = getenv("NRV_NBD_SECOND_CUT"); v && *v) second = std::strtoull(v, nullptr, 10);
            run(n, second, ops, f);
        }
        printf("nbd crash sweep: %s: %u cuts tried, %llu sectors checked, %u lost, %u never-written, %u unattachable, "
               "%u hangs\n",
               name, f.tried, (unsigned long long)f.checked, f.lost, f.never_written, f.unattachable, f.hangs);
        for (size_t i = 0; i < f.failures.size() && i < 10; ++i) printf("  failed: %s\n", f.failures[i].c_str());
        EXPECT_EQ(f.lost, 0u);
        EXPECT_EQ(f.never_written, 0u);
        EXPECT_EQ(f.unattachable, 0u);
        EXPECT_EQ(f.hangs, 0u);
        return f;
    }

    std::string dir_, base_;
    Load setup_;
    std::vector<std::string> scenario_args_;
    Model base_model_;
    uint64_t next_handle_ = 1;
};

std::vector<uint64_t> cuts() {
    std::set<uint64_t> at;
    if (const char* one = getenv("NRV_NBD_CUT"); one && *one) return {std::strtoull(one, nullptr, 10)};
    if (long_sweep()) {
        for (uint64_t n = 1; n <= 169; ++n) at.insert(n);
        for (double x = 169; x <= 4200; x *= 1.04) at.insert((uint64_t)x);
        return {at.begin(), at.end()};
    }
    // Dense early cuts: the first programs of the boot's first writes, and among them the first program
    // of a write after a flush (a flushed tail left in the open page went with it at 28 and 40); then
    // log-spaced over the workload and its power-down.
    if (kSanitized) {
        for (uint64_t n : {3u, 28u, 100u, 400u}) at.insert(n);
    } else {
        for (uint64_t n : {3u, 6u, 12u, 17u, 23u, 28u, 33u, 40u}) at.insert(n);
        for (double x = 60; x <= 1700; x *= 1.6) at.insert((uint64_t)x);
    }
    return {at.begin(), at.end()};
}

// The sweep's judge: a trim frees a sector only from the durable write before it, never from one after.
TEST(NbdCrashSweepModel, ATrimBeforeADurableWriteFreesNothing) {
    Model m;
    uint64_t id = 0;
    auto put = [&](Kind kind, bool flush) {
        std::vector<std::pair<uint64_t, size_t>> where;
        m.issue(Op{kind, 0, 1}, ++id, &where);
        m.acked(where);
        if (flush) m.flushed(m.now());
    };
    put(Kind::write, true);   // 1, durable
    put(Kind::trim, false);   // 2
    EXPECT_EQ(m.judge(0, 1), Model::Verdict::ok);
    EXPECT_EQ(m.judge(0, 0), Model::Verdict::ok);
    put(Kind::write, true);   // 3, durable after the trim
    EXPECT_EQ(m.judge(0, 3), Model::Verdict::ok);
    EXPECT_EQ(m.judge(0, 1), Model::Verdict::lost);
    EXPECT_EQ(m.judge(0, 0), Model::Verdict::lost);
    EXPECT_EQ(m.judge(0, 7), Model::Verdict::never_written);
    put(Kind::trim, false);   // 4, after it
    EXPECT_EQ(m.judge(0, 1), Model::Verdict::ok);
}

TEST_F(NbdCrashSweep, EveryAcknowledgedDurableWriteSurvivesEveryCut) {
    Load setup;
    setup.ops = long_sweep() ? 400 : 160;
    prepare(setup);
    if (HasFatalFailure()) return;
    const Figures f = sweep(cuts(), "the default machine");
    EXPECT_GE(f.tried, kSanitized ? 4u : 15u);
}

// A card of 32 EBs, 85 % of its disk written, then overwritten at random about twice over: the groomer
// runs from early on, copying sectors while they are being written again. The cuts land in its copies,
// its erases and the writes around them.
std::string small_card_scenario(uint64_t* blocks) {
    using J = nrvmachine::Json;
    constexpr uint32_t kEbs = 32, kBlock = 4096;
    constexpr uint64_t kEbBytes = 4ull * 7 * 64 * 2048;   // banks x data pads x pages x page bytes
    // Both LEB map copies and one more EB stay out of the log; 60 % of its packets are formatted.
    *blocks = (uint64_t)((kEbs - 3) * (kEbBytes / (kBlock + 8)) * 0.6);
    std::ifstream in(nrvmachine::build_default_scenario());
    J s = J::parse(in);
    // The groomer's pacing runs on the machine's real clock.
    s["machine"]["clock"] = "real";
    auto text = [](int id, const char* t) { return J{{"id", id}, {"text", t}}; };
    auto num = [](int id, const char* width, uint32_t v) { return J{{"id", id}, {width, v}}; };
    const J groups = J::array({
        {{"id", "product"}, {"fields", {text(1, "SIMCARD-1"), text(10, "SIM-P2")}}},
        {{"id", "board"}, {"fields", {text(1, "SIM000123"), num(3, "u16", 7), num(7, "u8", 0)}}},
        {{"id", "controller"},
         {"fields", {num(1, "u32", 1000), num(2, "u32", 512), num(3, "u32", 1000), num(6, "u8", 1), num(8, "u8", 1),
                     num(10, "u16", 1825), num(13, "u16", 85), num(12, "u32", kEbs)}}},
        {{"id", "nand"}, {"fields", {num(10, "u16", 20)}}},
    });
    s["cards"][0]["board"] = {{"eeproms", {{{"address", 0xA0}, {"mid", {{"groups", groups}}}}}}};
    s["factory_format"] = {{"sector_size", kBlock}, {"sector_count", *blocks}, {"quick", true}};
    return s.dump();
}

TEST_F(NbdCrashSweep, TheGroomersCopiesOfSectorsBeingOverwrittenNeverWin) {
    uint64_t blocks = 0;
    const std::string scenario = small_card_scenario(&blocks);
    Load setup;
    setup.block = 4096;
    // 85 % of the disk written, as the groomer's endurance run keeps it: a full disk leaves the
    // groomer too little room to work in.
    setup.region = blocks * 85 / 100 / 16 * 16 * 4096;
    setup.filled = true;
    // About the written part twice over, in writes of 34 KiB on average.
    setup.ops = (uint32_t)(2 * setup.region / (34 * 1024));
    prepare(setup, scenario);
    if (HasFatalFailure()) return;
    std::vector<uint64_t> at;
    if (const char* one = getenv("NRV_NBD_CUT"); one && *one) at = {std::strtoull(one, nullptr, 10)};
    else if (long_sweep()) for (double x = 500; x <= 12000; x *= 1.1) at.push_back((uint64_t)x);
    else if (kSanitized) at = {2000, 5000};
    else for (double x = 1500; x <= 8000; x *= 1.5) at.push_back((uint64_t)x);
    const Figures f = sweep(at, "the groomer's copies");
    EXPECT_GE(f.tried, at.size());
}

}  // namespace

// nrv-machine as a real disk: its own process, reached over NBD, killed with SIGKILL at any moment. The
// whole machine dies then, as in a power cut, and the next boot must bring back every flushed byte; a
// first boot killed in its factory format formats again; a boot that cannot give its disk says so.
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "client_command.h"
#include "machine_process.h"
#include "nbd_disk.h"
#include "nrvmachine/machine.h"

namespace {

constexpr uint64_t kSectors = 524288;   // 256 MiB

using client_command::have;
using client_command::run;
constexpr uint32_t kChunk = 64 * 1024;

class RealDisk : public ::testing::Test {
protected:
    RealDisk() : machine_(NRV_MACHINE_BIN) {}

    void SetUp() override {
        if (nrvmachine::build_driver_image().empty()) GTEST_SKIP() << "no driver image in this build";
    }

    // The default machine with its clock on real time, a factory format, and the attach an administrator
    // sets for a disk that must come back after a crash (a full rescan of a log not stopped cleanly).
    std::string scenario(uint64_t sectors = kSectors, const std::string& part = "default") {
        std::ifstream in(nrvmachine::build_default_scenario());
        nrvmachine::Json s = nrvmachine::Json::parse(in);
        s["cards"][0]["part"] = part;
        s["machine"]["clock"] = "real";
        s["factory_format"] = {{"sector_size", 512}, {"sector_count", sectors}};
        s["driver"]["parameters"]["AUTO_ATTACH"] = 2;
        const std::string path = machine_.dir() + "/scenario.json";
        std::ofstream(path, std::ios::trunc) << s.dump(2);
        return path;
    }
    void boot(const std::string& scenario_path) {
        ASSERT_TRUE(machine_.start({"--scenario", scenario_path})) << machine_.err_text();
        ASSERT_FALSE(disk_socket().empty()) << "no disk served\n" << machine_.err_text();
    }
    std::string disk_socket() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(machine_.root() + "/dev", ec)) {
            if (e.path().extension() == ".nbd") return e.path().string();
        }
        return {};
    }
    void connect(NbdDisk& disk, uint64_t sectors = kSectors) {
        ASSERT_TRUE(disk.connect(disk_socket())) << machine_.err_text();
        ASSERT_EQ(disk.size(), sectors * 512);
    }
    // Chunk i of a run: distinct for every run and chunk, never all zero.
    static std::vector<uint8_t> chunk(unsigned run, uint64_t i) {
        std::vector<uint8_t> v(kChunk);
        for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(1 + (run * 131 + i * 7 + k * 13 + (k >> 9)) % 251);
        return v;
    }

    MachineProcess machine_;
};

// Where the kill lands: after the writer stopped, while it writes, or while its flushes are in flight.
struct KillCase {
    const char* name;
    unsigned flush_every;      // chunks per flush
    bool kill_while_writing;
};

TEST_F(RealDisk, EveryFlushedByteIsThereAfterAKillWhereverItLands) {
    const std::string s = scenario();
    boot(s);
    if (HasFatalFailure()) return;
    const KillCase cases[] = {
        {"idle", 4, false},
        {"mid-write", 8, true},
        {"mid-flush", 1, true},
    };
    struct Run {
        uint64_t first;      // first chunk of the run's region
        uint64_t flushed;    // chunks that an answered flush covers
        uint64_t sent;       // chunks whose writes were sent
    };
    std::vector<Run> runs;
    for (unsigned c = 0; c < std::size(cases); ++c) {
        SCOPED_TRACE(cases[c].name);
        const KillCase& kc = cases[c];
        Run run{c * 256ull, 0, 0};
        std::atomic<uint64_t> flushed{0}, sent{0};
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            NbdDisk disk;
            if (!disk.connect(disk_socket())) return;
            for (uint64_t i = 0; i < 256 && !stop.load(); ++i) {
                sent = i + 1;
                if (disk.write((run.first + i) * kChunk, chunk(c, i)) != 0) return;
                if ((i + 1) % kc.flush_every == 0) {
                    if (disk.flush() != 0) return;
                    flushed = i + 1;
                }
            }
            if (disk.flush() == 0) flushed = sent.load();
        });
        if (kc.kill_while_writing) {
            // Some of the run is written and flushed, and more is on its way.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (flushed.load() < 16 && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            machine_.kill_hard();
        } else {
            writer.join();
            machine_.kill_hard();
        }
        stop = true;
        if (writer.joinable()) writer.join();
        run.flushed = flushed.load();
        run.sent = sent.load();
        ASSERT_GE(run.flushed, 16u) << machine_.err_text();
        runs.push_back(run);

        boot(s);
        if (HasFatalFailure()) return;
        NbdDisk disk;
        connect(disk);
        if (HasFatalFailure()) return;
        // Every run so far: what a flush covered is there; what was sent after it is, sector by sector,
        // either the new bytes or never written.
        for (unsigned r = 0; r < runs.size(); ++r) {
            const uint64_t flushed_end = runs[r].flushed * kChunk;
            for (uint64_t i = 0; i < runs[r].sent; ++i) {
                std::vector<uint8_t> got;
                ASSERT_EQ(disk.read((runs[r].first + i) * kChunk, kChunk, &got), 0);
                const std::vector<uint8_t> want = chunk(r, i);
                for (size_t sec = 0; sec < kChunk; sec += 512) {
                    const bool is_new = std::equal(got.begin() + sec, got.begin() + sec + 512, want.begin() + sec);
                    const bool is_old = std::all_of(got.begin() + sec, got.begin() + sec + 512, [](uint8_t b) { return b == 0; });
                    const uint64_t at = i * kChunk + sec;
                    ASSERT_TRUE(at >= flushed_end || is_new)
                        << "run " << cases[r].name << ": flushed chunk " << i << " sector " << sec / 512 << " lost";
                    ASSERT_TRUE(is_new || is_old) << "run " << cases[r].name << ": chunk " << i << " sector " << sec / 512
                                                  << " holds neither what was written nor what was there";
                }
            }
        }
    }
}

// Every request the handshake allows is served: reads and writes of the advertised largest block (more
// than one MDL describes), WRITE_ZEROES with and without holes, and qemu-img writing an image with
// zeros in 16 MiB pieces.
TEST_F(RealDisk, ServesEveryRequestItAdvertises) {
    boot(scenario());
    if (HasFatalFailure()) return;
    NbdDisk disk;
    connect(disk);
    if (HasFatalFailure()) return;
    const uint32_t big = 32u << 20;
    std::vector<uint8_t> data(big);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(1 + i * 7 + (i >> 12));
    ASSERT_EQ(disk.write(0, data), 0) << machine_.err_text();
    std::vector<uint8_t> back;
    ASSERT_EQ(disk.read(0, big, &back), 0);
    EXPECT_TRUE(back == data) << "a 32 MiB write did not read back";
    disk.close();
    if (!have("qemu-io") || !have("qemu-img")) GTEST_SKIP() << "qemu-utils is not installed";
    const std::string image = "--image-opts driver=nbd,server.type=unix,server.path=" + disk_socket();
    std::string out;
    // Zeros with leave to punch holes, and without.
    ASSERT_EQ(0, run("qemu-io " + image + " -c 'write -z -u 0 1M' -c 'write -z 4M 17M' -c 'read -P 0 0 1M'"
                     " -c 'read -P 0 4M 17M'", &out)) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    // An image of data and holes, converted onto the disk and compared back.
    const std::string src = machine_.dir() + "/src.img";
    ASSERT_EQ(0, run("qemu-img create -f raw '" + src + "' 64M && qemu-io -f raw '" + src +
                     "' -c 'write -P 0x5a 0 8M' -c 'write -P 0x77 40M 3M'", &out)) << out;
    ASSERT_EQ(0, run("qemu-img convert -n -f raw -O raw '" + src + "' 'nbd+unix:///?socket=" + disk_socket() + "'", &out))
        << out << machine_.err_text();
    ASSERT_EQ(0, run("qemu-io " + image + " -c 'read -P 0x5a 0 8M' -c 'read -P 0 8M 32M' -c 'read -P 0x77 40M 3M'"
                     " -c 'read -P 0 43M 21M'", &out)) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
}

TEST_F(RealDisk, AFirstBootKilledInItsFormatFormatsAtTheNextBoot) {
    // The large part's 4096 blocks take the format seconds to erase: the kill lands inside it.
    const std::string s = scenario(kSectors, "large");
    ASSERT_TRUE(machine_.launch({"--scenario", s}));
    ASSERT_TRUE(machine_.wait_for("factory format")) << machine_.err_text();
    machine_.kill_hard();
    const bool ended = machine_.err_text().find("formatted and attached") != std::string::npos;
    boot(s);
    if (HasFatalFailure()) return;
    // Where in the format the kill lands depends on the host's speed: early, the next boot formats again;
    // late, the driver attaches the log the format laid down. Either way the disk is whole.
    const bool again = machine_.err_text().find("vrc0: the factory format of an earlier boot did not end") != std::string::npos;
    if (!again && !ended) std::printf("note: the killed format had laid down a log the next boot attached\n");
    EXPECT_FALSE(again && ended) << machine_.err_text();
    EXPECT_EQ(machine_.err_text().find("no disk"), std::string::npos) << machine_.err_text();
    NbdDisk disk;
    connect(disk);
    if (HasFatalFailure()) return;
    ASSERT_EQ(disk.write(0, chunk(9, 0)), 0);
    ASSERT_EQ(disk.flush(), 0);
    std::vector<uint8_t> got;
    ASSERT_EQ(disk.read(0, kChunk, &got), 0);
    EXPECT_EQ(got, chunk(9, 0));
    EXPECT_FALSE(std::filesystem::exists(machine_.root() + "/format-pending-vrc0"));
}

TEST_F(RealDisk, AFormatThatFailsFailsTheBootAndNamesTheCard) {
    // Far beyond any card, and 1 GiB on the default card, whose media hold about 400 MB.
    for (const uint64_t sectors : {1ull << 40, 2097152ull}) {
        SCOPED_TRACE(sectors);
        std::error_code ec;
        std::filesystem::remove_all(machine_.root(), ec);
        ASSERT_TRUE(machine_.launch({"--scenario", scenario(sectors)}));
        EXPECT_NE(machine_.wait_exit(), 0) << machine_.err_text();
        const std::string err = machine_.err_text();
        EXPECT_EQ(err.find("booted"), std::string::npos) << err;
        EXPECT_NE(err.find("vrc0: the card's size does not allow " + std::to_string(sectors) + " sectors"),
                  std::string::npos)
            << err;
    }
}

// A card of the large part (about 20 GB) formats with 1 GiB, is filled and verified by fio, and after a
// clean power-down and a boot its data verify again.
TEST_F(RealDisk, ALargeCardIsFilledByFioAndKeepsItsDataAcrossAReboot) {
    if (!have("fio")) GTEST_SKIP() << "fio is not installed";
    constexpr uint64_t kGib = 2097152;
    const std::string s = scenario(kGib, "large");
    boot(s);
    if (HasFatalFailure()) return;
    auto fio = [&](const char* mode) {
        std::string out;
        const int rc = run("fio --name=fill --ioengine=nbd --uri='nbd+unix:///?socket=" + disk_socket() +
                               "' --rw=write --bs=1M --size=1G --iodepth=8 --verify=crc32c --verify_fatal=1"
                               " --verify_state_save=0 " + mode, &out);
        if (out.find("engine nbd not loadable") != std::string::npos) return std::string("skip");
        return rc == 0 && out.find("err= 0") != std::string::npos ? std::string() : out;
    };
    std::string failed = fio("--do_verify=1");
    if (failed == "skip") GTEST_SKIP() << "fio has no nbd engine";
    ASSERT_EQ(failed, "") << machine_.err_text();
    ASSERT_EQ(machine_.stop(), 0) << machine_.err_text();
    boot(s);
    if (HasFatalFailure()) return;
    ASSERT_EQ(fio("--verify_only"), "") << machine_.err_text();
}

TEST_F(RealDisk, TheRootIsMadePrivateWhoeverMadeIt) {
    ASSERT_TRUE(std::filesystem::create_directories(machine_.root()));
    ::chmod(machine_.root().c_str(), 0755);
    boot(scenario());
    if (HasFatalFailure()) return;
    struct stat st {};
    ASSERT_EQ(::stat(machine_.root().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace

// The groomer's endurance run through the whole machine: a booted machine whose small card was formatted
// at first boot, its disk reached over NBD, filled to 85 % and overwritten with random 4 KiB writes
// (three times in CI, NRV_ENDURANCE_OVERWRITES times for the long form), a model checking a sample of
// reads during the run and every block at the end; no write fails and no groom fails, and every block
// holds after a clean detach and attach and again after a reboot. It prints the run's spare factor, the
// write amplification from the driver's media counter beside greedy garbage collection's, and the write
// IOPS over NBD with grooming running.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "control_client.h"
#include "greedy_wa.h"
#include "groomer_drive.h"
#include "machine_fixture.h"
#include "nbd_disk.h"
#include "nrv/bdev.h"
#include "nrv/groomer.h"
#include "nrv/history.h"
#include "nrv/info_proc.h"
#include "nrv/ioctl.h"
#include "nrvstorage/storage.h"

namespace {

constexpr uint32_t kBlock = 4096;
// The card's LEB range (manufacturing data) holds few EBs of the default part, so that a pass over the
// disk takes seconds.
constexpr uint32_t kEbs = 32;
constexpr uint64_t kEbBytes = 4ull * 7 * 64 * 2048;  // banks x data pads x pages x page bytes
constexpr uint32_t kPacketBytes = kBlock + 8;        // a sector and its packet header
constexpr uint32_t kSpareEbs = 3;                    // both LEB map copies and one more the log leaves out
// The formatted size, as a share of the packets the log's EBs hold: with the free space the groomer
// keeps and 85 % of the disk written, this leaves the written blocks a spare factor near 0.3.
constexpr double kFormatShare = 0.60;
constexpr uint32_t kFillPercent = 85;
constexpr uint32_t kProbeEvery = 16;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kDefaultOverwrites = 1;  // each request costs many times as much there
#else
constexpr uint64_t kDefaultOverwrites = groomer_drive::kShortOverwrites;
#endif

uint64_t formatted_blocks() {
    const uint64_t packets = (kEbs - kSpareEbs) * (kEbBytes / kPacketBytes);
    return (uint64_t)((double)packets * kFormatShare);
}

// The bytes of a block of a generation: a cheap stream of the two, different for every pair.
std::vector<uint8_t> block_pattern(uint64_t block, uint32_t gen) {
    std::vector<uint8_t> v(kBlock);
    uint64_t x = block << 32 ^ gen ^ 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < v.size(); i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        uint64_t z = x;
        z = (z ^ z >> 30) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ z >> 27) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(v.data() + i, &z, 8);
    }
    return v;
}

class GroomerEndurance : public MachineTest {
protected:
    static nrvmachine::Json scenario() {
        std::ifstream in(nrvmachine::build_default_scenario());
        nrvmachine::Json s = nrvmachine::Json::parse(in);
        // The disk's requests run the data path's timers and the groomer's pacing: real time.
        s["machine"]["clock"] = "real";
        s["cards"][0]["board"] = {{"eeproms", {{{"address", 0xA0}, {"mid", {{"groups", mid_groups()}}}}}}};
        s["factory_format"] = {{"sector_size", kBlock}, {"sector_count", formatted_blocks()}, {"quick", true}};
        return s;
    }
    // The card's default manufacturing data with the LEB range's length added to the controller's group.
    static nrvmachine::Json mid_groups() {
        using J = nrvmachine::Json;
        auto text = [](int id, const char* t) { return J{{"id", id}, {"text", t}}; };
        auto num = [](int id, const char* width, uint32_t v) { return J{{"id", id}, {width, v}}; };
        return J::array({
            {{"id", "product"}, {"fields", {text(1, "SIMCARD-1"), text(10, "SIM-P2")}}},
            {{"id", "board"}, {"fields", {text(1, "SIM000123"), num(3, "u16", 7), num(7, "u8", 0)}}},
            {{"id", "controller"},
             {"fields", {num(1, "u32", 1000), num(2, "u32", 512), num(3, "u32", 1000), num(6, "u8", 1), num(8, "u8", 1),
                         num(10, "u16", 1825), num(13, "u16", 85), num(12, "u32", kEbs)}}},
            {{"id", "nand"}, {"fields", {num(10, "u16", 20)}}},
        });
    }
    void TearDown() override {
        nbd_.close();
        control_.close();
        MachineTest::TearDown();
    }

    static std::string disk_socket() {
        for (const nrvstorage::DiskInfo& d : nrvstorage::disks()) {
            if (!d.nbd_path.empty()) return d.nbd_path;
        }
        return {};
    }
    // A detach compacts the log first, which takes a while on a full disk.
    static bool eventually(const std::function<bool()>& holds) {
        for (int i = 0; i < 6000; ++i) {
            if (holds()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return holds();
    }
    void connect() {
        ASSERT_TRUE(eventually([] { return !disk_socket().empty(); })) << "the disk did not appear\n" << debug_log();
        ASSERT_TRUE(nbd_.connect(disk_socket())) << "no NBD handshake on " << disk_socket();
        ASSERT_EQ(nbd_.size(), formatted_blocks() * kBlock);
    }
    void open_control() {
        if (!control_.is_open()) {
            ASSERT_EQ(control_.open(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
        }
    }

    groomer_drive::Drive drive() {
        return {[this](uint64_t lba, uint64_t n, uint32_t gen) {
                    const auto t0 = std::chrono::steady_clock::now();
                    std::vector<uint8_t> data;
                    for (uint64_t i = 0; i < n; i++) {
                        const std::vector<uint8_t> b = block_pattern(lba + i, gen);
                        data.insert(data.end(), b.begin(), b.end());
                    }
                    const int rc = nbd_.write(lba * kBlock, data);
                    write_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    return rc;
                },
                [this](uint64_t lba, uint64_t n, std::vector<uint8_t>& out) {
                    return nbd_.read(lba * kBlock, (uint32_t)(n * kBlock), &out);
                },
                [](uint64_t lba, uint32_t gen) { return block_pattern(lba, gen); }};
    }

    template <typename Record>
    Record control(uint32_t code) {
        Record r{};
        EXPECT_EQ(control_.ioctl(code, &r), STATUS_SUCCESS) << std::hex << code;
        return r;
    }
    uint64_t media_bytes_written() { return control<ctl_usage_stats>(NRV_IOCTL_GET_USAGE_STATS).media_bytes_written; }

    // A text among the named values whose dotted name ends so; empty when there is none.
    std::string named_text(const std::string& suffix) {
        std::vector<char> ask(PROC_KEY_HEADER_SIZE, 0);
        if (control_.ioctl(NRV_IOCTL_INFO_PROC, ask.data(), ask.size()) != STATUS_SUCCESS) return {};
        const uint32_t list_size = reinterpret_cast<proc_key_header*>(ask.data())->size;
        std::vector<char> list(PROC_KEY_HEADER_SIZE + list_size, 0);
        reinterpret_cast<proc_key_header*>(list.data())->size = list_size;
        if (control_.ioctl(NRV_IOCTL_INFO_PROC, list.data(), list.size()) != STATUS_SUCCESS) return {};
        std::string name;
        for (size_t i = PROC_KEY_HEADER_SIZE; i <= list.size(); i++) {
            const char c = i < list.size() ? list[i] : '\0';
            if (c != '\0' && c != '\n') {
                name += c;
                continue;
            }
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                break;
            name.clear();
        }
        if (name.empty()) return {};
        std::vector<char> stat(PROC_KEY_HEADER_SIZE, 0);
        std::memcpy(stat.data(), name.data(), std::min(name.size(), (size_t)KINFO_KEY_NAME_SIZE - 1));
        if (control_.ioctl(NRV_IOCTL_INFO_PROC, stat.data(), stat.size()) != STATUS_SUCCESS) return {};
        const uint32_t size = reinterpret_cast<proc_key_header*>(stat.data())->size;
        std::vector<char> text(PROC_KEY_HEADER_SIZE + size, 0);
        std::memcpy(text.data(), stat.data(), PROC_KEY_HEADER_SIZE);
        if (control_.ioctl(NRV_IOCTL_INFO_PROC, text.data(), text.size()) != STATUS_SUCCESS) return {};
        return std::string(text.begin() + PROC_KEY_HEADER_SIZE, text.end());
    }

    // What the driver reports when a groom fails: the EB whose sectors must be written again, or the
    // channel failed for too many of them.
    void expect_no_groom_failure() {
        const std::string log = debug_log();
        EXPECT_EQ(log.find("must be overwritten before reboot"), std::string::npos) << log;
        EXPECT_EQ(log.find("too many groom failures"), std::string::npos) << log;
    }
    uint64_t verify_all(const groomer_drive::Model& model) { return groomer_drive::verify(drive(), model); }

    ControlClient control_;
    NbdDisk nbd_;
    double write_seconds_ = 0;
};

// The short form; bench/groomer_endurance_nbd.sh runs the long one.
TEST_F(GroomerEndurance, OverwritesOverNbdKeepEveryBlockAcrossDetachAttachAndReboot) {
    if (!have_driver()) GTEST_SKIP() << "no driver image in this build";
    const char* asked = std::getenv("NRV_ENDURANCE_OVERWRITES");
    const uint64_t passes = asked && *asked ? std::strtoull(asked, nullptr, 10) : kDefaultOverwrites;
    ASSERT_GT(passes, 0u);
    boot(scenario());
    if (HasFatalFailure()) return;
    connect();
    if (HasFatalFailure()) return;
    open_control();
    if (HasFatalFailure()) return;

    const uint64_t capacity = formatted_blocks();
    groomer_drive::Model model(capacity * kFillPercent / 100, 1);
    const groomer_drive::Drive d = drive();
    groomer_drive::Result all = groomer_drive::fill(d, model, 1, kProbeEvery);
    // The first passes bring the log to its steady state; the rest are measured.
    const uint64_t warm = passes >= 4 ? 2 : passes > 1 ? 1 : 0;
    if (warm) all += groomer_drive::overwrite(d, model, warm, 2, kProbeEvery);
    const uint64_t nand_before = media_bytes_written();
    const std::string stats_before = named_text("groomer.stats");
    write_seconds_ = 0;
    const groomer_drive::Result measured = groomer_drive::overwrite(d, model, passes - warm, 3, kProbeEvery);
    all += measured;
    const uint64_t nand = media_bytes_written() - nand_before;
    const double iops = (double)measured.writes / write_seconds_;
    EXPECT_EQ(all.write_failures, 0u);
    EXPECT_EQ(all.read_mismatches, 0u);
    ASSERT_EQ(nbd_.flush(), 0);

    // The groomer ran and runs on, with no groom failed.
    const ctl_groomer_status status = control<ctl_groomer_status>(NRV_IOCTL_GET_GROOMER_STATUS);
    EXPECT_TRUE(status.state == 3 || status.state == 5) << status.state;
    const std::string stats = named_text("groomer.stats");
    EXPECT_NE(stats.find("Blocks Erased: "), std::string::npos) << stats;
    EXPECT_NE(stats, stats_before) << "no EB was reclaimed while measuring";
    expect_no_groom_failure();

    // The figures: the spare factor of the written blocks (the packets the log holds less the free space
    // the groomer keeps, over the blocks in use), the measured and the greedy write amplification.
    const uint64_t usable = control<nrv_reserve_status_record>(NRV_IOCTL_GET_RESERVE_STATUS).reserve;
    const double live = (double)model.gens.size();
    const double spare = ((double)usable - (double)status.high_water - live) / live;
    const double disk_spare = ((double)usable - (double)status.high_water - (double)capacity) / (double)capacity;
    const double wa = (double)nand / ((double)measured.writes * kBlock);
    const double greedy = greedy_wa::of_ratio(1 + spare);
    std::printf("groomer endurance over NBD: %u EBs, %llu blocks of %u bytes, %llu written (%u %%), usable %llu "
                "packets, kept free %llu\n",
                kEbs, (unsigned long long)capacity, kBlock, (unsigned long long)model.gens.size(), kFillPercent,
                (unsigned long long)usable, (unsigned long long)status.high_water);
    std::printf("  spare factor %.3f (of the disk: %.3f); overwrites %llu x, measured over the last %llu\n", spare,
                disk_spare, (unsigned long long)passes, (unsigned long long)(passes - warm));
    std::printf("  write amplification measured %.3f (media bytes / host bytes), greedy analytic %.3f (%+.1f %%)\n", wa,
                greedy, (wa / greedy - 1) * 100);
    std::printf("  write IOPS over NBD %.0f (one write at a time, a read every %u), %s", iops, kProbeEvery,
                stats.c_str());
    EXPECT_GT(spare, 0.1);
    EXPECT_GT(wa, 1.0);

    // Every block, then a clean detach and the attach after it, then a reboot.
    EXPECT_EQ(verify_all(model), 0u);
    nbd_.close();
    uint32_t detachable = 0;
    ASSERT_TRUE(eventually([&] {
        detachable = 0;
        return control_.ioctl(NRV_IOCTL_QUERY_DETACHABLE, &detachable) == STATUS_SUCCESS && detachable == 1;
    })) << "the disk stayed open after the NBD client left";
    uint32_t flags = 0;
    ASSERT_EQ(control_.ioctl(NRV_IOCTL_DETACH, &flags), STATUS_SUCCESS) << debug_log();
    ASSERT_TRUE(eventually([] { return disk_socket().empty(); })) << "the disk stayed after the detach\n" << debug_log();
    uint32_t expose = 1;
    ASSERT_EQ(control_.ioctl(NRV_IOCTL_ATTACH, &expose), STATUS_SUCCESS) << debug_log();
    connect();
    if (HasFatalFailure()) return;
    EXPECT_EQ(verify_all(model), 0u) << "after the detach and attach";

    nbd_.close();
    control_.close();
    std::string error;
    ASSERT_TRUE(machine().reboot(&error)) << error;
    connect();
    if (HasFatalFailure()) return;
    EXPECT_EQ(verify_all(model), 0u) << "after the reboot";
    // The disk takes writes on after all that.
    ASSERT_EQ(nbd_.write(0, block_pattern(0, ++model.last_gen)), 0);
    model.gens[0] = model.last_gen;
    EXPECT_TRUE(groomer_drive::check_block(d, model, 0));
    expect_no_groom_failure();
}

}  // namespace

// The register window against a scripted card that keeps a register file behind REG_READ and REG_WRITE
// (the probe, direct and windowed access, what a failed control leaves behind), and against the running
// driver on a default and a windowed card.
#include "nrvtools/regwin.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine_process.h"
#include "nrv/hw.h"
#include "nrvtools/ctldev.h"
#include "scripted_device.h"

using namespace nrvtools;

namespace {

constexpr uint32_t block = 0x8000;  // the window offset the controls address

struct Access {
    bool write;
    uint32_t offset;
    uint64_t value;
    bool operator==(const Access&) const = default;
};

// A card whose registers live in a map; windowed, it answers the magic at the probe register and serves
// the register named by the select register at the data register.
class ScriptedRegisters {
public:
    ScriptedRegisters(ScriptedDevice& device, bool windowed) : windowed_(windowed) {
        device.on(NRV_IOCTL_REG_READ, [this](ScriptedDevice::Request& r) { return serve(r, false); });
        device.on(NRV_IOCTL_REG_WRITE, [this](ScriptedDevice::Request& r) { return serve(r, true); });
        device.on(NRV_IOCTL_GET_DEVICE_IDENT, [](ScriptedDevice::Request& r) {
            ctldev_info_record record{};
            record.api_major = 61;
            return r.write_record(&record, sizeof(record)) ? 0 : -14;
        });
    }

    void set(uint32_t r, uint32_t value) {
        std::lock_guard<std::mutex> hold(lock_);
        regs_[r] = value;
    }
    uint32_t get(uint32_t r) {
        std::lock_guard<std::mutex> hold(lock_);
        return regs_[r];
    }
    std::vector<Access> take_log() {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<Access> log;
        log.swap(log_);
        return log;
    }
    bool records_were_clean() {
        std::lock_guard<std::mutex> hold(lock_);
        return clean_;
    }

private:
    int serve(ScriptedDevice::Request& request, bool write) {
        hw_access_record record;
        if (!request.read_record(&record, sizeof(record))) return -14;
        std::lock_guard<std::mutex> hold(lock_);
        // Every field but offset, width and (for a write) the value must arrive zeroed.
        clean_ = clean_ && record.segment == 0 && record.bus == 0 && record.device == 0 && record.function == 0 &&
                 record.count == 0 && record.reserved == 0 && record.width == HW_ACCESS_REG_32 &&
                 (write || record.value == 0);
        log_.push_back({write, record.offset, write ? record.value : 0});
        uint32_t r = record.offset - block;
        if (windowed_) {
            if (!write && r == regwin_probe_register) {
                record.value = regwin_probe_windowed;
                return request.write_record(&record, sizeof(record)) ? 0 : -14;
            }
            if (r == regwin_data_register) r = regs_[regwin_select_register];
        }
        if (write)
            regs_[r] = static_cast<uint32_t>(record.value);
        else
            record.value = regs_[r];
        return request.write_record(&record, sizeof(record)) ? 0 : -14;
    }

    bool windowed_;
    std::mutex lock_;
    std::map<uint32_t, uint32_t> regs_;
    std::vector<Access> log_;
    bool clean_ = true;
};

class RegisterWindow : public testing::Test {
protected:
    void open(bool windowed) {
        registers_.emplace(device_, windowed);
        handle_ = ctldev_open_raw("\\\\.\\vrc0");
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    size_t calls_of(uint32_t portable) const {
        size_t n = 0;
        for (const auto& call : device_.calls()) n += call.portable == portable;
        return n;
    }

    ScriptedRoot root_;
    ScriptedDevice device_{root_.path(), "vrc0"};
    std::optional<ScriptedRegisters> registers_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    register_window window_{};
};

TEST_F(RegisterWindow, TheMagicAtTheProbeSelectsTheWindow) {
    open(true);
    registers_->set(0xD0, 109400);
    window_.opener_word = 0x10000;
    EXPECT_EQ(register_window_setup(&window_, handle_), regwin_probe_windowed);
    EXPECT_EQ(window_.windowed, 1);
    EXPECT_EQ(window_.base, 0u);
    EXPECT_EQ(window_.window_offset, 0x8000u);
    EXPECT_EQ(window_.region_size_a, 0x2000u);
    EXPECT_EQ(window_.region_size_b, 0x4000u);
    EXPECT_EQ(window_.opener_word, 0x10000u);  // the opener's
    EXPECT_EQ(registers_->take_log(),
              (std::vector<Access>{{true, block + 0xFFC, 0xFFC}, {false, block + 0x1208, 0}}));

    // One select write and one data read.
    EXPECT_EQ(register_window_get(&window_, 0xD0), 109400u);
    EXPECT_EQ(registers_->take_log(), (std::vector<Access>{{true, block + 0xFFC, 0xD0}, {false, block + 0x3C, 0}}));

    EXPECT_EQ(register_window_put(&window_, 0x90, 77), 0);
    EXPECT_EQ(registers_->take_log(), (std::vector<Access>{{true, block + 0xFFC, 0x90}, {true, block + 0x3C, 77}}));
    EXPECT_EQ(registers_->get(0x90), 77u);
    EXPECT_TRUE(registers_->records_were_clean());
}

TEST_F(RegisterWindow, AnyOtherProbeValueLeavesDirectAccess) {
    open(false);
    registers_->set(0x1208, 0x700414);
    registers_->set(0xD0, 105900);
    EXPECT_EQ(register_window_setup(&window_, handle_), 0x700414u);
    EXPECT_EQ(window_.windowed, 0);
    registers_->take_log();

    EXPECT_EQ(register_window_get(&window_, 0xD0), 105900u);
    EXPECT_EQ(register_window_put(&window_, 0x94, 5), 0);
    EXPECT_EQ(registers_->take_log(), (std::vector<Access>{{false, block + 0xD0, 0}, {true, block + 0x94, 5}}));
    EXPECT_EQ(registers_->get(0x94), 5u);
    EXPECT_TRUE(registers_->records_were_clean());
}

TEST_F(RegisterWindow, AFailedControlAnswersItsErrorNumber) {
    open(false);
    registers_->set(0x10, 42);
    device_.fail_nth(NRV_IOCTL_REG_READ, 1, -25);
    device_.fail_nth(NRV_IOCTL_REG_WRITE, 1, -5);

    errno = 0;
    EXPECT_EQ(register_window_read(block + 0x10, handle_), 0u);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(calls_of(NRV_IOCTL_GET_DEVICE_IDENT), 1u);  // the probe after ENOTTY

    EXPECT_EQ(register_window_write(1, block + 0x10, handle_), -EIO);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(calls_of(NRV_IOCTL_GET_DEVICE_IDENT), 1u);

    // The next controls go through again, and errno is cleared before each.
    EXPECT_EQ(register_window_read(block + 0x10, handle_), 42u);
    EXPECT_EQ(errno, 0);
}

// Windowed, a select that did not happen leaves another register selected: the data register is left
// alone rather than read or written in the wrong register's name.
TEST_F(RegisterWindow, AFailedSelectEndsTheAccess) {
    open(true);
    register_window_setup(&window_, handle_);
    ASSERT_EQ(window_.windowed, 1);
    registers_->set(0xD0, 1);
    registers_->set(0x90, 2);
    ASSERT_EQ(register_window_get(&window_, 0xD0), 1u);
    registers_->take_log();

    device_.fail_nth(NRV_IOCTL_REG_WRITE, 3, -5);  // setup and the first get wrote once each
    device_.fail_nth(NRV_IOCTL_REG_WRITE, 4, -16);
    EXPECT_EQ(register_window_get(&window_, 0x90), 0u);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(register_window_put(&window_, 0x90, 9), -EBUSY);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(registers_->take_log(), (std::vector<Access>{}));
    EXPECT_EQ(registers_->get(0xD0), 1u);
    EXPECT_EQ(registers_->get(0x90), 2u);
}

// The programs' offsets reach the driver's register space as they are meant: the probe and the firmware
// revision of the default card, and of a card that needs the window.
class RegisterWindowMachine : public testing::Test {
protected:
    void TearDown() override {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        unsetenv("NRV_SIM_ROOT");
    }
    // A case boots only the machine it reads: every case is a process of its own, and a boot under the
    // sanitizers on a loaded machine is what these cases spend their time on.
    void boot_plain() {
        plain_ = std::make_unique<MachineProcess>(NRV_MACHINE_BIN);
        ASSERT_TRUE(plain_->start()) << "default machine: " << plain_->err_text();
    }
    // The default scenario as the machine copied it into its root, with the card made windowed and kept
    // in minimal mode (NAND clock never locked): the programs' two window controls are not atomic
    // against the running board's own windowed reads.
    void boot_windowed() {
        boot_plain();
        if (HasFatalFailure()) return;
        std::string scenario = MachineProcess::read(plain_->root() + "/machine.json");
        plain_->stop();
        const size_t cards = scenario.find("\"cards\"");
        const size_t card = cards == std::string::npos ? cards : scenario.find('{', cards);
        ASSERT_NE(card, std::string::npos) << "no card in the default scenario";
        scenario.insert(card + 1, " \"windowed\": true, \"bus_status\": " +
                                      std::to_string(MachineProcess::kNandClockUnlocked) + ",");
        const std::string path = plain_->root() + "/windowed.json";
        std::ofstream(path) << scenario;
        windowed_ = std::make_unique<MachineProcess>(NRV_MACHINE_BIN);
        ASSERT_TRUE(windowed_->start({"--scenario", path})) << "windowed machine: " << windowed_->err_text();
    }
    void open(const MachineProcess& machine) {
        setenv("NRV_SIM_ROOT", machine.root().c_str(), 1);
        handle_ = ctldev_open_raw("\\\\.\\vrc0");
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }

    std::unique_ptr<MachineProcess> plain_, windowed_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    register_window window_{};
};

TEST_F(RegisterWindowMachine, TheDefaultCardIsReadDirectly) {
    ASSERT_NO_FATAL_FAILURE(boot_plain());
    open(*plain_);
    EXPECT_EQ(register_window_setup(&window_, handle_), 0x700414u);
    EXPECT_EQ(window_.windowed, 0);
    errno = 0;
    EXPECT_EQ(register_window_get(&window_, 0xD0), 105900u);  // the firmware revision word
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(plain_->err_text().find("protocol violation"), std::string::npos) << plain_->err_text();
}

TEST_F(RegisterWindowMachine, AWindowedCardIsReadThroughTheWindow) {
    ASSERT_NO_FATAL_FAILURE(boot_windowed());
    open(*windowed_);
    EXPECT_EQ(register_window_setup(&window_, handle_), regwin_probe_windowed);
    EXPECT_EQ(window_.windowed, 1);
    errno = 0;
    EXPECT_EQ(register_window_get(&window_, 0x120C), 109400u);  // this firmware's whole revision
    EXPECT_EQ(register_window_get(&window_, 0xD0), regwin_probe_windowed);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(windowed_->err_text().find("protocol violation"), std::string::npos) << windowed_->err_text();
}

}  // namespace

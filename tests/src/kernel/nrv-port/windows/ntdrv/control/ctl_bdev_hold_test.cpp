// The block-device controls over a device that goes away while they run: a caller whose copy of the
// record is slow (it decides when to answer) while another detaches the device. The control keeps the
// device until it is done with it; the detach waits for it and then ends as it would have.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "attach_rig.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv/bdev.h"
#include "nrv/ioctl.h"
#include "nrvplat/memory.h"

namespace {

// A program whose first copy from it runs stall before it is answered.
class StallingProgram : public nrvplat::UserProcess {
public:
    std::function<void()> stall;
    bool read(uint64_t address, void* out, size_t length) override {
        if (stall) {
            std::function<void()> once = std::move(stall);
            stall = nullptr;
            once();
        }
        std::memcpy(out, reinterpret_cast<const void*>(address), length);
        return true;
    }
    bool write(uint64_t address, const void* in, size_t length) override {
        std::memcpy(reinterpret_cast<void*>(address), in, length);
        return true;
    }
    uint32_t pid() const override { return 4243; }
};

using CtlBdevHoldTest = AttachRigTest;

TEST_F(CtlBdevHoldTest, ADetachDuringTheWriteModeCopyWaitsForTheControl) {
    ASSERT_EQ(attach(), 0);
    ASSERT_NE(ch->dev, nullptr);
    nand_dev* dev = ch->dev;

    std::atomic<bool> detached{false};
    std::atomic<int> detach_rc{1};
    bool finished_under_the_control = true;
    std::thread detacher;
    StallingProgram program;
    program.stall = [&] {
        detacher = kernel_thread([&] {
            uint32_t flags = NRV_DETACH_FORCE;
            detach_rc = control_ioctl(dev, NRV_IOCTL_DETACH, &flags);
            detached = true;
        }, "detacher");
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (knrv_atomic_load(&ch->attach_state.value) == NRV_ATTACH_ATTACHED &&
               std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Room for a detach that nothing holds back to finish (it does in far less).
        for (int i = 0; i < 200 && !detached; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished_under_the_control = detached;
    };

    nrv_write_mode_record mode{};
    mode.mode = NRV_WRITE_MODE_REDUCED;
    mode.reason = 4;
    nrvplat::set_thread_process(&program);
    const int rc = control_ioctl(dev, NRV_IOCTL_SET_WRITE_MODE, &mode);
    nrvplat::set_thread_process(nullptr);
    if (detacher.joinable()) detacher.join();

    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(finished_under_the_control);
    EXPECT_TRUE(detached);
    EXPECT_EQ(detach_rc, 0);
    EXPECT_EQ(bdev(), nullptr);
    EXPECT_EQ(knrv_atomic_load(&ch->attach_state.value), NRV_ATTACH_IDLE);
    // Nothing is left held: the channel attaches again and detaches at once.
    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(detach(), 0);
}

}  // namespace

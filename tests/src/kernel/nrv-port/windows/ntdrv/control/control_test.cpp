// The control table and its dispatcher: portable numbers and Windows codes both ways, the order of the
// null-device, lock-mode and minimal-mode refusals with their messages, the retired numbers, numbers the
// table does not know and a handler's result passed through.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "common/nand_dev.h"
#include "kernel_fixture.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"

namespace {

class ControlTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        dev_ = std::make_unique<nand_dev>();
        memset(dev_.get(), 0, sizeof(nand_dev));
        strcpy(dev_->name, "vrc7");
        // Gives the device one channel: channels leads through a one-entry array to the embedded
        // channel, whose dev points back. Refusal messages take their name through that back
        // pointer.
        dev_->channel_ptrs[0] = &dev_->channel;
        dev_->channels = dev_->channel_ptrs;
        dev_->channel_count = 1;
        dev_->channel.dev = dev_.get();
        nrvplat::clear_debug_capture();
    }
    void TearDown() override {
        // program_ is a member of this fixture, so the thread must stop using it before the
        // fixture is destroyed.
        nrvplat::set_thread_process(nullptr);
        KernelTest::TearDown();
    }
    // Joins all captured lines, so a comparison with one message also shows that nothing else was
    // logged.
    static std::string log() {
        std::string all;
        for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) all += l.text;
        return all;
    }
    // The caller is a program without memory: any access to its buffer faults.
    void as_program_without_memory() { nrvplat::set_thread_process(&program_); }

    std::unique_ptr<nand_dev> dev_;
    nrvplat::InProcessUser program_;
};

TEST_F(ControlTest, EveryNumberSurvivesTheWindowsCodeOnlyWithItsRecordSize) {
    std::set<uint32_t> numbers;
    for (const control_entry& e : control_table) {
        SCOPED_TRACE(testing::Message() << std::hex << e.portable);
        EXPECT_TRUE(numbers.insert(e.portable).second) << "listed twice";
        // Bits 8 to 15 of a portable number hold its type: 0x80386819 gives 0x68. The
        // configuration controls have 0x77 there, the letter 'w', and so cannot be rows of this
        // table.
        EXPECT_EQ((e.portable >> 8) & 0xFFu, NRV_IOCTL_TYPE);
        const uint32_t code = NRV_IOCTL_WINDOWS_CODE(e.portable);
        const uint32_t size = NRV_IOCTL_SIZE(e.portable);
        // The Windows code does not carry the record size, so the caller's buffer length has to
        // supply it; any other length gives a different number.
        EXPECT_EQ(control_portable_number(code, size), e.portable);
        EXPECT_NE(control_portable_number(code, size + 1), e.portable);
        // A size of 0 has no smaller neighbour and subtracting would wrap around, so 8 is used as
        // the wrong length there.
        EXPECT_NE(control_portable_number(code, size ? size - 1 : 8), e.portable);
    }
    EXPECT_EQ(numbers.size(), NRV_IOCTL_COUNT);
    // Windows codes hold the type from bit 16, the access in bits 14 and 15, the function from bit
    // 2 and the method in the lowest two. Here the type is 0x68, the access 2, the function 0x817
    // (0x800 plus number 0x17) and the method 3.
    EXPECT_EQ(NRV_IOCTL_WINDOWS_CODE(NRV_IOCTL_GET_API_VERSION), 0x0068A05Fu);
    EXPECT_EQ(NRV_IOCTL_WINDOWS_CODE(NRV_WIN_IOCTL_PCI_CFG_READ), 0x0077E3EFu);
    // The length 40 is 0x28 and goes in from bit 16; with type 0x77, number 0xFB and both
    // direction bits set this makes 0xC02877FB, the number shown in the lock mode message below.
    EXPECT_EQ(control_portable_number(0x0077E3EFu, 40), NRV_WIN_IOCTL_PCI_CFG_READ);
    // A length of 16,384 spills into the direction bits.
    EXPECT_EQ(control_portable_number(NRV_IOCTL_WINDOWS_CODE(NRV_IOCTL_GET_API_VERSION), 0x4000u), 0xC0006817u);
}

TEST_F(ControlTest, AllowListsNameTableNumbersOrTheWindowsConfigurationControls) {
    std::set<uint32_t> table;
    for (const control_entry& e : control_table) table.insert(e.portable);
    for (uint32_t n : control_lock_mode_allowed) EXPECT_TRUE(table.count(n)) << std::hex << n;
    // Going through a set drops duplicates, so a number listed twice would make the count below
    // fall short.
    std::set<uint32_t> minimal(std::begin(control_minimal_mode_allowed), std::end(control_minimal_mode_allowed));
    EXPECT_EQ(minimal.size(), NRV_MINIMAL_MODE_ALLOWED_COUNT);
    for (uint32_t n : minimal) {
        // These two have no row in this table. Being listed lets them pass the minimal mode check
        // and end as unknown here, with -KNRV_ENOTTY, instead of being refused.
        if (n == NRV_WIN_IOCTL_PCI_CFG_READ || n == NRV_WIN_IOCTL_PCI_CFG_WRITE) continue;
        EXPECT_TRUE(table.count(n)) << std::hex << n;
    }
}

TEST_F(ControlTest, NullDeviceIsRefusedFirst) {
    EXPECT_EQ(control_ioctl(nullptr, NRV_IOCTL_GET_API_VERSION, nullptr), -KNRV_EINVAL);
    EXPECT_NE(log().find("control_ioctl() nand_dev is NULL\n"), std::string::npos);
}

struct ModeCase {
    const char* what;
    int32_t lock_count;
    bool minimal;
    uint32_t portable;
    // The value tells how far a call got: -KNRV_EFAULT means the handler ran and touched the
    // buffer, -KNRV_EINVAL a refusal by mode, and -KNRV_ENOTTY that the modes let it pass but the
    // table has no such number.
    int expected;
    const char* message;  // null: no refusal logged
};

TEST_F(ControlTest, LockModeIsCheckedBeforeMinimalModeAndBothCompareTheWholeNumber) {
    // A program with no memory: a control that reaches its handler faults (-14), one that is refused
    // never touches the buffer.
    const uint32_t api_wrong_length = control_portable_number(NRV_IOCTL_WINDOWS_CODE(NRV_IOCTL_GET_API_VERSION), 16);
    // api_wrong_length is 0x80106817: type 0x68 and number 0x17 as in the API version control, but
    // with length 16 (0x10). Lock mode refuses it, and normal mode finds no row for it, because
    // the size is part of the number compared.
    const ModeCase cases[] = {
        {"lock: geometry admitted", 1, false, NRV_IOCTL_GET_GEOMETRY, -KNRV_EFAULT, nullptr},
        {"lock: sensors refused", 1, false, NRV_IOCTL_GET_SENSORS, -KNRV_EINVAL,
         "vrc7: IOCTL 0x80386819 unsupported in lock mode\n"},
        {"lock: 'w' configuration read refused", 2, false, NRV_WIN_IOCTL_PCI_CFG_READ, -KNRV_EINVAL,
         "vrc7: IOCTL 0xc02877fb unsupported in lock mode\n"},
        {"lock: wrong length refused", 1, false, api_wrong_length, -KNRV_EINVAL,
         "vrc7: IOCTL 0x80106817 unsupported in lock mode\n"},
        {"minimal: channel info admitted", 0, true, NRV_IOCTL_GET_CHANNEL_INFO, -KNRV_EFAULT, nullptr},
        {"minimal: API version admitted", 0, true, NRV_IOCTL_GET_API_VERSION, -KNRV_EFAULT, nullptr},
        {"minimal: geometry refused", 0, true, NRV_IOCTL_GET_GEOMETRY, -KNRV_EINVAL,
         "vrc7: IOCTL 0xc050681c unsupported in minimal mode\n"},
        {"minimal: 'w' configuration read left to the next set", 0, true, NRV_WIN_IOCTL_PCI_CFG_READ, -KNRV_ENOTTY,
         nullptr},
        {"minimal: retired 106 refused before its own answer", 0, true, NRV_IOCTL_RETIRED_106, -KNRV_EINVAL,
         "vrc7: IOCTL 0x8002686a unsupported in minimal mode\n"},
        {"both: lock message wins", 1, true, NRV_IOCTL_GET_SENSORS, -KNRV_EINVAL,
         "vrc7: IOCTL 0x80386819 unsupported in lock mode\n"},
        {"both: geometry passes lock, fails minimal", 1, true, NRV_IOCTL_GET_GEOMETRY, -KNRV_EINVAL,
         "vrc7: IOCTL 0xc050681c unsupported in minimal mode\n"},
        {"normal: wrong length unknown", 0, false, api_wrong_length, -KNRV_ENOTTY, nullptr},
        {"normal: outside the table", 0, false, 0x80046803u, -KNRV_ENOTTY, nullptr},
        {"normal: a 'w' number is not the table's", 0, false, NRV_WIN_IOCTL_PCI_CFG_READ, -KNRV_ENOTTY, nullptr},
    };
    as_program_without_memory();
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for each case, since log() joins everything captured and the refusal is compared
        // as a whole.
        nrvplat::clear_debug_capture();
        dev_->channel.board.lock_mode_count = c.lock_count;
        // Zero means normal mode. The active case sets a second reason bit too, while the test of
        // retired numbers sets NRV_MMR_ACTIVE alone.
        dev_->minimal_mode_reason = c.minimal ? (NRV_MMR_ACTIVE | NRV_MMR_MIDPROM) : 0;
        char buffer[64];
        EXPECT_EQ(control_ioctl(dev_.get(), c.portable, buffer), c.expected);
        if (c.message) {
            EXPECT_EQ(log(), c.message);
        } else {
            // Rules out a refusal line only; other output from an admitted control does not fail
            // the case.
            EXPECT_EQ(log().find("unsupported"), std::string::npos) << log();
        }
    }
}

TEST_F(ControlTest, RefusalWithoutAControllerNamesTheChannelAsUnnamed) {
    dev_->channel.dev = nullptr;
    dev_->channel.board.lock_mode_count = 1;
    EXPECT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_GET_SENSORS, nullptr), -KNRV_EINVAL);
    EXPECT_EQ(log(), "vrc??: IOCTL 0x80386819 unsupported in lock mode\n");
}

TEST_F(ControlTest, RetiredNumbersAnswerWithoutTouchingTheBuffer) {
    as_program_without_memory();
    // The fixture's zeroed device is in neither mode, so these are the numbers' own answers.
    // RETIRED_106 gives -KNRV_EPERM here, but -KNRV_EINVAL when minimal mode refuses it first.
    const struct {
        uint32_t portable;
        int expected;
    } cases[] = {
        {NRV_IOCTL_RETIRED_96, -KNRV_EINVAL},  {NRV_IOCTL_RETIRED_106, -KNRV_EPERM},
        {NRV_IOCTL_RETIRED_138, -KNRV_EINVAL}, {NRV_IOCTL_RETIRED_140, -KNRV_EINVAL},
        {NRV_IOCTL_RETIRED_142, -KNRV_EINVAL}, {NRV_IOCTL_RETIRED_148, -KNRV_EINVAL},
    };
    char buffer[64];
    // An access to the buffer would fault and answer -KNRV_EFAULT, which no row expects.
    for (const auto& c : cases) EXPECT_EQ(control_ioctl(dev_.get(), c.portable, buffer), c.expected) << std::hex << c.portable;
    // RETIRED_96 is on both lists: the same answer in lock and minimal mode.
    dev_->channel.board.lock_mode_count = 1;
    dev_->minimal_mode_reason = NRV_MMR_ACTIVE;
    EXPECT_EQ(control_ioctl(dev_.get(), NRV_IOCTL_RETIRED_96, buffer), -KNRV_EINVAL);
    // A refusal by mode would also answer -KNRV_EINVAL, so the empty log is what proves that the
    // number got past both checks.
    EXPECT_EQ(log(), "");
}

int answers_count(nand_dev*, void*) { return 4096; }
int answers_busy(nand_dev*, void*) { return -KNRV_EBUSY; }

TEST_F(ControlTest, HandlerResultsPassThroughAndMissingHandlersAnswerEnotty) {
    // The dispatcher takes its table as an argument, so fixed answers can be tried without running
    // the real handlers.
    const control_entry table[] = {
        {NRV_IOCTL_GET_API_VERSION, answers_count},
        {NRV_IOCTL_GET_VERSION_STRING, answers_busy},
        {NRV_IOCTL_GET_SENSORS, nullptr},
    };
    EXPECT_EQ(control_dispatch(table, 3, dev_.get(), NRV_IOCTL_GET_API_VERSION, nullptr), 4096);
    EXPECT_EQ(control_dispatch(table, 3, dev_.get(), NRV_IOCTL_GET_VERSION_STRING, nullptr), -KNRV_EBUSY);
    // A row without a handler answers just like a number that has no row, which the next line
    // tries.
    EXPECT_EQ(control_dispatch(table, 3, dev_.get(), NRV_IOCTL_GET_SENSORS, nullptr), -KNRV_ENOTTY);
    EXPECT_EQ(control_dispatch(table, 3, dev_.get(), NRV_IOCTL_GET_ZERO16, nullptr), -KNRV_ENOTTY);
    // The front end completes a count as success with that many bytes.
    ULONG_PTR information = 0;
    EXPECT_EQ(knrv_errno_to_ntstatus(4096, &information, true), STATUS_SUCCESS);
    EXPECT_EQ(information, 4096u);
}

}  // namespace

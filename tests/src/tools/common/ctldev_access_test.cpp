// Reaching a control device: name normalisation, opening and closing the device object, issuing
// controls by portable number, Windows errors as error numbers, the probe after ENOTTY, the state test.
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "nrvtools/ctldev.h"
#include "scripted_device.h"

using namespace nrvtools;

namespace {

// A card as the open path needs it: a channel count and the identity the probe reads.
void serve_card(ScriptedDevice& device, uint32_t channels = 2, uint32_t state = 2) {
    // The handlers capture by value because they run after serve_card has returned. They answer
    // -14 when the record cannot be read or written.
    device.on(NRV_IOCTL_GET_CHANNEL_COUNT, [channels](ScriptedDevice::Request& r) {
        return r.write_record(&channels, sizeof(channels)) ? 0 : -14;
    });
    device.on(NRV_IOCTL_GET_DEVICE_IDENT, [state](ScriptedDevice::Request& r) {
        ctldev_info_record record{};
        // The request is read first, so fields not set below go back as the caller sent them.
        if (!r.read_record(&record, sizeof(record))) return -14;
        record.state = state;
        // 61 is the interface number ctldev_probe accepts; the probe test serves 60 to see it
        // refused.
        record.api_major = 61;
        return r.write_record(&record, sizeof(record)) ? 0 : -14;
    });
}

size_t count_calls(const ScriptedDevice& device, uint32_t portable) {
    size_t n = 0;
    for (const auto& call : device.calls()) n += call.portable == portable;
    return n;
}

// This process's connections to a device socket still open: a handle that was not closed keeps one.
size_t connections_to(const std::string& socket_path) {
    // The count goes through the process's own descriptors and asks for the path of the peer.
    // getpeername fails on files and pipes, which are passed over that way.
    size_t n = 0;
    DIR* fds = opendir("/proc/self/fd");
    // A failed opendir also reads as 0; the last count in StateTest, which expects 1, tells the
    // two apart.
    if (fds == nullptr) return 0;
    while (dirent* entry = readdir(fds)) {
        const int fd = atoi(entry->d_name);
        // atoi turns "." and ".." into 0, which would be taken for descriptor 0, so they are
        // skipped, as is the descriptor that opendir itself holds.
        if (entry->d_name[0] == '.' || fd == dirfd(fds)) continue;
        sockaddr_un peer{};
        // getpeername overwrites the length, so it is set anew for each descriptor.
        socklen_t length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sun_family == AF_UNIX &&
            socket_path == peer.sun_path)
            ++n;
    }
    closedir(fds);
    return n;
}

// The portable prefix matches whatever its letter case and comes out in lower case; what follows
// it, such as \Ab, is untouched. A name already in device form is returned as it is, upper-case
// VRC3 included. Result 7 is E2BIG, for a portable name that is too long; 22 is EINVAL, for the
// other refusals.
TEST(CtldevNames, NormalisationRewritesThePortablePrefixAndKeepsTheRest) {
    // The longest accepted input is 259 characters in both forms: 8 + 251 with the portable
    // prefix, 7 + 252 with the device prefix. The rewritten portable name is one shorter, 258.
    const std::string rest251(251, 'x'), rest252(252, 'x');
    const std::string long_ok = std::string("\\\\.\\vrc") + std::string(252, '1');   // 259 + NUL
    const std::string long_bad = std::string("\\\\.\\vrc") + std::string(253, '1');  // 260 + NUL
    struct Case {
        std::string name;
        int result;
        std::string out;  // when 0
    } cases[] = {
        {"/dev/vrc3", 0, "\\\\.\\vrc3"},
        {"/DEV/VRC3", 0, "\\\\.\\vrc3"},
        {"/Dev/Vrc3\\Ab", 0, "\\\\.\\vrc3\\Ab"},
        {"\\\\.\\VRC3", 0, "\\\\.\\VRC3"},
        {"\\\\.\\vrc0", 0, "\\\\.\\vrc0"},
        {"/dev/vrc" + rest251, 0, "\\\\.\\vrc" + rest251},
        {"/dev/vrc" + rest252, 7, ""},
        {long_ok, 0, long_ok},
        {long_bad, 22, ""},
        {"/dev/vr3", 22, ""},
        {"C:\\data\\file.bin", 22, ""},
        {"", 22, ""},
    };
    for (const Case& c : cases) {
        char out[ctldev_path_max] = {};
        EXPECT_EQ(ctldev_normalize_path(out, c.name.c_str()), c.result) << c.name;
        // The buffer is compared on success alone; the test asks nothing of its content after a
        // refusal.
        if (c.result == 0) {
            EXPECT_EQ(std::string(out), c.out) << c.name;
        }
    }
}

TEST(CtldevNames, IndexNameIsPrefixAndDecimal) {
    char name[ctldev_name_buffer];
    // The result is the length without the terminator: 7 for the prefix and 3 for "254".
    EXPECT_EQ(ctldev_index_name(254, name), 10);
    EXPECT_STREQ(name, "\\\\.\\vrc254");
}

// Codes from 0x4000 to 0x4FFF carry an error number as their distance from 0x4000, so 0x4005 gives
// 5 and 0x4FFF gives 4095. 0x5000 lies just outside that range and falls to EIO, as do 3, 1210 and
// 0xFFFFFFFF.
TEST(CtldevErrors, EveryWindowsErrorRow) {
    const struct {
        DWORD windows;
        int number;
    } rows[] = {
        {1, ENOTTY},     {2, ENXIO},      {5, EACCES},   {6, EBADF},  {1785, EBADF}, {8, ENOMEM},
        {1450, ENOMEM},  {13, EFAULT},    {998, EFAULT}, {19, EROFS}, {22, EIO},     {38, EFBIG},
        {87, EINVAL},    {121, EAGAIN},   {122, E2BIG},  {170, EBUSY}, {1117, EPERM}, {1168, ENOENT},
        {0x4000, 0},     {0x4005, 5},     {0x4FFF, 4095}, {0x5000, EIO}, {3, EIO},    {1210, EIO},
        {0xFFFFFFFF, EIO},
    };
    for (const auto& row : rows) {
        // No row expects -1, so the 0x4000 row proves that errno is written even when the number
        // is 0.
        errno = -1;
        EXPECT_EQ(map_windows_error(row.windows), -row.number) << row.windows;
        EXPECT_EQ(errno, row.number) << row.windows;
    }
    // Windows error 0 differs from 0x4000: both return 0, but this one leaves errno as it was.
    errno = 77;
    EXPECT_EQ(map_windows_error(0), 0);
    EXPECT_EQ(errno, 77);
}

class CtldevDevice : public ::testing::Test {
protected:
    // gtest builds a new fixture, and with it a new root, for each test. The devices are locals of
    // the test bodies, so they are gone before the root is destroyed.
    ScriptedRoot root;
};

TEST_F(CtldevDevice, OpenByEveryNameFormReachesTheDeviceAndReadsTheChannelCount) {
    ScriptedDevice vrc3(root.path(), "vrc3");
    serve_card(vrc3, 2);
    for (const char* name : {"/dev/vrc3", "/DEV/VRC3", "\\\\.\\VRC3", "\\\\.\\vrc3"}) {
        // Starting from -1 shows that the open itself stores the 0 expected below.
        int error = -1;
        ctldev_handle* handle = ctldev_open_name(name, &error);
        ASSERT_NE(handle, nullptr) << name;
        EXPECT_EQ(error, 0);
        EXPECT_EQ(handle->busy, 0);
        EXPECT_EQ(handle->channel_count, 2u);
        EXPECT_EQ(ctldev_close(handle), 0);
    }
    // Counted before the open by index, so the four opens belong to the four names.
    EXPECT_EQ(vrc3.opens().size(), 4u);
    ctldev_handle* by_index = ctldev_open_index(3);
    ASSERT_NE(by_index, nullptr);
    EXPECT_EQ(ctldev_close(by_index), 0);

    // The open asks for reading and writing, shared both ways, existing only.
    const auto open = vrc3.opens().front();
    EXPECT_EQ(open.desired_access, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(open.share_mode, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(open.disposition, OPEN_EXISTING);
}

TEST_F(CtldevDevice, OpenFailuresGiveTheirErrorNumbers) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve_card(vrc0);

    // Over-long portable name: E2BIG without an attempt.
    const std::string too_long = "/dev/vrc" + std::string(252, '0');
    errno = 0;
    EXPECT_EQ(ctldev_open_name_errno(too_long.c_str()), nullptr);
    EXPECT_EQ(errno, E2BIG);
    int error = 0;
    EXPECT_EQ(ctldev_open_name(too_long.c_str(), &error), nullptr);
    EXPECT_EQ(error, E2BIG);
    // Normalisation refuses the name (8 + 252 = 260 characters, one past the limit) before the
    // device is asked.
    EXPECT_TRUE(vrc0.opens().empty());

    // No such device: Windows error 2.
    EXPECT_EQ(ctldev_open_index_err(7, &error), nullptr);
    EXPECT_EQ(error, ENXIO);
    errno = 0;
    EXPECT_EQ(ctldev_open_index(7), nullptr);
    EXPECT_EQ(errno, ENXIO);

    // The device refuses the open.
    vrc0.set_open_status(0xC0000022u);
    EXPECT_EQ(ctldev_open_index_err(0, &error), nullptr);
    EXPECT_EQ(error, EACCES);
    // Without this reset the next open would be refused too and would not get as far as the
    // channel count.
    vrc0.set_open_status(0);

    // A failed channel count closes the file again and fails with that error.
    vrc0.fail_nth(NRV_IOCTL_GET_CHANNEL_COUNT, 1, -5);
    errno = 0;
    EXPECT_EQ(ctldev_open_index(0), nullptr);
    EXPECT_EQ(errno, EIO);
    // The failure was set for the first channel count alone, so this second one gets the answer
    // from serve_card.
    ctldev_handle* again = ctldev_open_index(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ctldev_close(again), 0);
}

TEST_F(CtldevDevice, APlainNameIsOpenedExactlyAsGiven) {
    const std::string file = root.path() + "/plain.bin";
    // The file has to exist beforehand, because the open takes existing files only.
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Normalisation refuses such a path with 22, and the open then uses the name as given; a
    // result of 7 would have ended it with E2BIG.
    HANDLE raw = ctldev_open_raw(file.c_str());
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ctldev_close_raw(raw), 0);

    // The file opens, but answers no control: the open fails on the channel count.
    int error = 0;
    EXPECT_EQ(ctldev_open_name(file.c_str(), &error), nullptr);
    EXPECT_EQ(error, ENOTTY);
    EXPECT_EQ(ctldev_open_name((file + ".missing").c_str(), &error), nullptr);
    EXPECT_EQ(error, ENXIO);
}

TEST_F(CtldevDevice, IoctlSendsOneBufferOfTheRecordSizeUnderTheWindowsCode) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve_card(vrc0, 1);
    vrc0.on(NRV_IOCTL_GET_API_VERSION, [](ScriptedDevice::Request& r) {
        ctl_api_version record{61, 0};
        // Returning 3 instead of 0 lets the test tell a value passed through from plain success.
        return r.write_record(&record, sizeof(record)) ? 3 : -14;
    });
    HANDLE raw = ctldev_open_raw("\\\\.\\vrc0");
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    ctl_api_version record{};
    EXPECT_EQ(ctldev_ioctl(raw, NRV_IOCTL_GET_API_VERSION, &record), 3);  // the bytes the driver reports
    EXPECT_EQ(record.major, 61u);
    uint32_t count = 0;
    EXPECT_EQ(ctldev_send(raw, NRV_IOCTL_GET_CHANNEL_COUNT, &count), 0);
    EXPECT_EQ(count, 1u);
    ctldev_close_raw(raw);

    const auto calls = vrc0.calls();
    // A raw open sends no control of its own; ctldev_open_index would have put a channel count
    // ahead of these two.
    ASSERT_EQ(calls.size(), 2u);
    // By the Windows control code layout, 0x0068A05F is device type 0x68, access 2, function 0x817
    // and method 3. The identity code below, 0x68E07F, has access 3 and function 0x81F.
    EXPECT_EQ(calls[0].code, 0x0068A05Fu);
    EXPECT_EQ(calls[1].code, 0x0068A003u);
    EXPECT_EQ(calls[0].in_length, 8u);
    EXPECT_EQ(calls[0].out_length, 8u);
    // The caller's own record is both input and output, so the answer overwrites the request in
    // place.
    EXPECT_EQ(calls[0].in_address, reinterpret_cast<uint64_t>(&record));
    EXPECT_EQ(calls[0].out_address, calls[0].in_address);
    EXPECT_EQ(NRV_IOCTL_WINDOWS_CODE(NRV_IOCTL_GET_DEVICE_IDENT), 0x68E07Fu);
}

TEST_F(CtldevDevice, EnottyIsFollowedByExactlyOneIdentityProbeAndTheCallerSeesTheFailure) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve_card(vrc0);
    ctldev_handle* handle = ctldev_open_index(0);
    ASSERT_NE(handle, nullptr);
    uint8_t sensors[56] = {};
    // serve_card sets no handler for the sensors, and the device answers such a control with -25,
    // ENOTTY.
    EXPECT_EQ(ctl_get_sensors(handle->os_handle, sensors), -25);
    EXPECT_EQ(errno, ENOTTY);
    auto calls = vrc0.calls();
    // The first of the three is the channel count read by the open, so the checks start at index
    // 1.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].portable, NRV_IOCTL_GET_SENSORS);
    EXPECT_EQ(calls[2].portable, NRV_IOCTL_GET_DEVICE_IDENT);

    // A probe that fails itself does not change what the caller sees.
    vrc0.fail_nth(NRV_IOCTL_GET_DEVICE_IDENT, 2, -22);
    // The probe now fails with an error of its own, -22, yet errno must still be ENOTTY
    // afterwards: the first failure outlives the probe.
    EXPECT_EQ(ctl_get_sensors(handle->os_handle, sensors), -25);
    EXPECT_EQ(errno, ENOTTY);

    // Other failures are not probed.
    vrc0.fail_nth(NRV_IOCTL_GET_NAND_ID, 1, -5);
    uint8_t nand[16] = {};
    EXPECT_EQ(ctl_get_nand_id(handle->os_handle, nand), -5);
    EXPECT_EQ(errno, EIO);
    // That is one probe for each ENOTTY above; the EIO added none.
    EXPECT_EQ(count_calls(vrc0, NRV_IOCTL_GET_DEVICE_IDENT), 2u);
    EXPECT_EQ(vrc0.opens().size(), 1u);  // all on the one handle
    EXPECT_EQ(ctldev_close(handle), 0);
}

TEST_F(CtldevDevice, ProbeAnswersWhetherTheInterfaceIs61) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve_card(vrc0);
    HANDLE raw = ctldev_open_raw("/dev/vrc0");
    ASSERT_NE(raw, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ctldev_probe(raw));
    // This handler takes the place of the one from serve_card: the device still answers, but with
    // interface 60.
    vrc0.on(NRV_IOCTL_GET_DEVICE_IDENT, [](ScriptedDevice::Request& r) {
        ctldev_info_record record{};
        record.api_major = 60;
        return r.write_record(&record, sizeof(record)) ? 0 : -14;
    });
    EXPECT_FALSE(ctldev_probe(raw));
    // The count includes the two probes already made, so the third is the next one.
    vrc0.fail_nth(NRV_IOCTL_GET_DEVICE_IDENT, 3, -25);
    EXPECT_FALSE(ctldev_probe(raw));

    // Only ENOTTY leads to the probe, and the result passes through.
    errno = EIO;
    // No control fails here: errno and the result are set by hand to what a failed one leaves
    // behind.
    EXPECT_EQ(ctldev_check_enotty(raw, -5), -5);
    EXPECT_EQ(count_calls(vrc0, NRV_IOCTL_GET_DEVICE_IDENT), 3u);
    errno = ENOTTY;
    EXPECT_EQ(ctldev_check_enotty(raw, -25), -25);
    EXPECT_EQ(count_calls(vrc0, NRV_IOCTL_GET_DEVICE_IDENT), 4u);
    ctldev_close_raw(raw);
}

TEST_F(CtldevDevice, CloseRefusesABusyObjectAndNull) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve_card(vrc0, 1);
    ctldev_handle* handle = ctldev_open_index(0);
    ASSERT_NE(handle, nullptr);
    handle->busy = 1;
    errno = 0;
    // A refused close releases nothing. The caller still owns the object and has to close it once
    // busy is 0 again.
    EXPECT_EQ(ctldev_close(handle), -1);
    EXPECT_EQ(errno, EBUSY);
    int error = 0;
    // This form reports through its pointer what ctldev_close reports through errno.
    EXPECT_EQ(ctldev_close_err(handle, &error), -1);
    EXPECT_EQ(error, EBUSY);
    // Still a working object.
    uint32_t count = 0;
    EXPECT_EQ(ctl_get_channel_count(handle->os_handle, &count), 0);
    EXPECT_EQ(count, 1u);
    handle->busy = 0;
    EXPECT_EQ(ctldev_close_err(handle, &error), 0);
    EXPECT_EQ(error, 0);

    errno = 0;
    EXPECT_EQ(ctldev_close(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ctldev_close_err(nullptr, &error), -1);
    EXPECT_EQ(error, EINVAL);
}

TEST_F(CtldevDevice, DriverPresentWhenAnyDeviceOpens) {
    EXPECT_FALSE(ctldev_driver_present());
    ScriptedDevice vrc254(root.path(), "vrc254");
    serve_card(vrc254);
    // Index 254 is the one device there is, so the search has to go on past the lower numbers that
    // do not open.
    EXPECT_TRUE(ctldev_driver_present());
    // The device it found was closed again: one open, one channel count.
    EXPECT_EQ(vrc254.opens().size(), 1u);
}

// The result is 0 when the card is in the expected state, 1 when it is in another, and 2 when
// there is no answer: a state that is not accepted, no device, or a failed identity read.
TEST_F(CtldevDevice, StateTest) {
    ScriptedDevice vrc0(root.path(), "vrc0");
    serve_card(vrc0, 1, 2);
    EXPECT_EQ(ctldev_compare_state("\\\\.\\vrc0", 2), 0);
    EXPECT_EQ(ctldev_compare_state("/dev/vrc0", 3), 1);
    errno = 0;
    EXPECT_EQ(ctldev_compare_state("/dev/vrc0", 4), 2);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ctldev_compare_state("/dev/vrc1", 2), 2);
    // The identity was read twice before, for states 2 and 3. State 4 was refused without reading
    // it and vrc1 has no device, so the third read belongs to the next call.
    vrc0.fail_nth(NRV_IOCTL_GET_DEVICE_IDENT, 3, -5);
    // With this run vrc0 has been opened four times, for states 2, 3 and 4 and now 2 again.
    EXPECT_EQ(ctldev_compare_state("/dev/vrc0", 2), 2);
    // The expected state is checked after the open.
    EXPECT_EQ(vrc0.opens().size(), 4u);
    // Every path closed its handle again.
    EXPECT_EQ(connections_to(root.dev() + "/vrc0"), 0u);
    HANDLE held = ctldev_open_raw("/dev/vrc0");
    EXPECT_EQ(connections_to(root.dev() + "/vrc0"), 1u);  // the count sees an open handle
    ctldev_close_raw(held);
}

}  // namespace

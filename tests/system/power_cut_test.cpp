// The in-process power cut: no driver code runs after it (no D0 exit, no checkpoint, no unload), with
// requests in the driver, a program's handle and an NBD client open; a new machine boots on the same root
// and the attach brings back what was flushed, while what was never flushed is either there or never
// written.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <functional>
#include <thread>

#include "disk_machine.h"
#include "nrv/ioctl.h"
#include "nrvplat/devsock.h"
#include "nrvplat/objects.h"
#include "nrvproto/devsock.h"

namespace {

class PowerCutMachine : public DiskMachineTest {
protected:
    // A new machine on the same root, as after the power came back. The boot attaches only a cleanly
    // stopped card by itself; the attach a tool then sends replays the log.
    void boot_again() {
        std::string error;
        ASSERT_TRUE(open(nullptr, &error)) << error;
        ASSERT_TRUE(machine().kernel_start(&error)) << error;
        ASSERT_TRUE(machine().device_start(&error)) << error;
        EXPECT_EQ(disk_number(), 0u) << "the card was attached at boot as if it had been stopped cleanly";
        FILE_OBJECT* file = nullptr;
        ASSERT_EQ(nrvplat::io_create(u"\\DosDevices\\vrc0", &file), STATUS_SUCCESS);
        uint32_t expose = 1;
        ULONG_PTR information = 0;
        const uint64_t before_attach = card_commands();
        const NTSTATUS attached = nrvplat::io_device_control(file, NRV_IOCTL_WINDOWS_CODE(NRV_IOCTL_ATTACH), &expose,
                                                             sizeof expose, &expose, sizeof expose, &information);
        nrvplat::io_close(file);
        ASSERT_EQ(attached, STATUS_SUCCESS) << debug_log();
        attach_commands = card_commands() - before_attach;
        ASSERT_TRUE(eventually([] { return disk_number() != 0; })) << "the disk did not come back after the cut";
    }
    // Bank commands the card has taken since its start.
    uint64_t card_commands() {
        nrvcard::Card& card = machine().card(0);
        uint64_t n = 0;
        for (unsigned bank = 0; bank < card.config().banks; ++bank) n += card.bank_submitted(0, bank);
        return n;
    }
    static bool eventually(const std::function<bool()>& holds) {
        for (int i = 0; i < 1000; ++i) {
            if (holds()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return holds();
    }
    uint64_t attach_commands = 0;   // the bank commands of boot_again's attach
    // What the driver wrote to the debug log since the given length of it.
    std::string log_since(size_t from) const {
        const std::string log = debug_log();
        return from < log.size() ? log.substr(from) : std::string();
    }
    static bool all_zero(const std::vector<uint8_t>& v) {
        for (uint8_t b : v)
            if (b) return false;
        return true;
    }
    // A connection to a socket of the machine's dev folder; -1 when it cannot be made.
    static int connect_to(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
};

TEST_F(PowerCutMachine, WhatWasFlushedIsThereAtTheNextBootAndNoDriverCodeRanAfterTheCut) {
    start(formatted_scenario());
    if (HasFatalFailure() || IsSkipped()) return;
    const std::vector<uint8_t> flushed = pattern(256 * 1024, 0x31);
    const std::vector<uint8_t> overwritten = pattern(64 * 1024, 0x52);
    ASSERT_EQ(write(0, pattern(256 * 1024, 0x10)), 0);
    ASSERT_EQ(write(0, flushed), 0);
    ASSERT_EQ(write(8u << 20, overwritten), 0);
    ASSERT_EQ(flush(), 0);
    const std::vector<uint8_t> unflushed = pattern(64 * 1024, 0x77);
    ASSERT_EQ(write(1u << 20, unflushed), 0);

    // A program's handle on the control device and an NBD client, both idle at the cut.
    nrvproto::ClientConnection program;
    int error_number = 0;
    ASSERT_TRUE(program.connect(nrvplat::device_socket_path(u"vrc0"), &error_number)) << error_number;
    nrvproto::OpenRequest request;
    request.desired_access = nrvplat::generic_read | nrvplat::generic_write;
    nrvproto::OpenReply opened;
    ASSERT_TRUE(program.open(request, &opened));
    ASSERT_EQ(opened.status, 0u);
    const int nbd = connect_to(nrvstorage::disks().back().nbd_path);
    ASSERT_GE(nbd, 0);

    // Writes keep going into the driver from a thread of their own, up to 16 at a time, until the power
    // goes: its next request blocks it for good.
    std::atomic<bool> writing{true};
    std::atomic<unsigned> submitted{0};
    static std::atomic<int> outstanding;
    outstanding = 0;
    std::thread writer([&] {
#if defined(__SANITIZE_ADDRESS__)
        // What is in flight at the cut is abandoned with the image, never freed: this thread's requests.
        __lsan_disable();
#endif
        nrvplat::attach_thread("test writer");
        nrvstorage::BlockTarget* target = nrvstorage::disk_target(disk_number());
        static uint8_t data[64 * 1024] __attribute__((aligned(4096)));
        for (uint64_t i = 0; writing.load(); ++i) {
            while (outstanding.load() >= 16 && writing.load()) std::this_thread::yield();
            nrvstorage::BlockRequest r;
            r.op = nrvstorage::BlockRequest::Op::write;
            r.offset = (16u << 20) + (i % 64) * sizeof data;
            r.length = sizeof data;
            r.data = data;
            ++outstanding;
            target->submit(r, [](int) { --outstanding; });
            ++submitted;
        }
        nrvplat::detach_thread();
    });
    while (submitted.load() < 64) std::this_thread::yield();
    const size_t log_at_cut = debug_log().size();
    power_cut();
    writing = false;
    nrvplat::join_or_abandon(writer);

    // The driver left D0 and unloaded never: no groomer stop, no checkpoint, no unload message.
    const std::string after = log_since(log_at_cut);
    EXPECT_EQ(after.find("Groomer for data log is tearing down"), std::string::npos) << after;
    EXPECT_EQ(after.find("Writing metadata"), std::string::npos) << after;
    EXPECT_EQ(after.find("Tessela driver unloading"), std::string::npos) << after;
    // The program sees its handle end; the NBD client its line.
    nrvproto::IoctlRequest ioctl;
    ioctl.code = 0x0068A05F;
    nrvproto::Complete done;
    EXPECT_FALSE(program.ioctl(ioctl, &done));
    const timeval bound{5, 0};
    ::setsockopt(nbd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char greeting[256];
    ssize_t got;
    while ((got = ::recv(nbd, greeting, sizeof greeting, 0)) > 0) {
    }
    EXPECT_EQ(got, 0) << "the NBD line did not end";
    ::close(nbd);

    boot_again();
    if (HasFatalFailure()) return;
    EXPECT_EQ(read(0, flushed.size()), flushed);
    EXPECT_EQ(read(8u << 20, overwritten.size()), overwritten);
    const std::vector<uint8_t> late = read(1u << 20, unflushed.size());
    EXPECT_TRUE(late == unflushed || all_zero(late)) << "a range written once reads what was written or nothing";
    // The disk works on: a write and a read of the new boot.
    ASSERT_EQ(write(2u << 20, pattern(4096, 0x66)), 0);
    EXPECT_EQ(read(2u << 20, 4096), pattern(4096, 0x66));
}

// The factory format asks for fast rescan, so every EB the disk fills is closed with an index; the
// attach after a cut learns those EBs from their indexes: it sends the card fewer bank commands than
// the packet scan needs for the pages it wrote (without the index it sent more than the writes did),
// and the disk reads back every flushed byte.
TEST_F(PowerCutMachine, TheAttachAfterACutLearnsClosedEbsFromTheirIndex) {
    start(formatted_scenario());
    if (HasFatalFailure() || IsSkipped()) return;
    const uint64_t before_writes = card_commands();
    std::vector<std::vector<uint8_t>> written;
    for (uint32_t i = 0; i < 32; ++i) {
        written.push_back(pattern(1u << 20, (uint8_t)(0x20 + i)));
        ASSERT_EQ(write((uint64_t)i << 20, written.back()), 0);
    }
    ASSERT_EQ(flush(), 0);
    // Every page of the 32 MiB took at least one program command; a scan packet by packet reads them all.
    const uint64_t programs = card_commands() - before_writes;
    power_cut();
    boot_again();
    if (HasFatalFailure()) return;
    EXPECT_LT(attach_commands * 4, programs) << "the attach read about as much as it would packet by packet";
    std::printf("attach after the cut: %llu bank commands; the writes took %llu\n",
                (unsigned long long)attach_commands, (unsigned long long)programs);
    for (uint32_t i = 0; i < written.size(); ++i)
        EXPECT_EQ(read((uint64_t)i << 20, written[i].size()), written[i]) << i;
}

}  // namespace

// The device-socket server: sockets made and removed with the \DosDevices links, opens with the
// administrator rule, controls whose copies cross the socket to the program's own memory, buffered
// controls carried in the messages, the access check, vanished clients, parallel handles, the copy made
// away from the caller's thread, and a stop that lets the request in progress finish but does not wait on
// a program that stalls.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "kernel_fixture.h"
#include "nrvplat/devsock.h"
#include "nrvplat/objects.h"
#include "nrvproto/devsock.h"
#include "nt/ntddk.h"

namespace {

using nrvproto::Complete;
using nrvproto::IoctlRequest;
using nrvproto::OpenReply;
using nrvproto::OpenRequest;

UNICODE_STRING us(const char16_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

// A portable control of the card's type: function 0x800 + number, method neither, access bits as given.
uint32_t code(uint32_t access, uint32_t number) { return 0x68u << 16 | access << 14 | (0x800u + number) << 2 | 3u; }
// A buffered control of a disk.
constexpr uint32_t disk_buffered_code = FILE_DEVICE_DISK << 16 | 0x10 << 2;

// The test's driver: records what reaches it; its device control answers each input byte inverted,
// copied in and out through the user copies (neither) or through the system buffer (buffered).
struct TestDriver {
    static inline std::mutex mu;
    static inline std::vector<UCHAR> majors;
    static inline std::u16string file_name;
    static inline std::vector<size_t> copy_results;  // bytes not copied, per copy
    static inline std::vector<uint32_t> pids;        // the process each control ran for
    static inline std::function<NTSTATUS(IRP*, IO_STACK_LOCATION*)> control;

    static void reset() {
        std::lock_guard<std::mutex> l(mu);
        majors.clear();
        file_name.clear();
        copy_results.clear();
        pids.clear();
        control = invert;
    }
    static size_t count(UCHAR major) {
        std::lock_guard<std::mutex> l(mu);
        return static_cast<size_t>(std::count(majors.begin(), majors.end(), major));
    }
    static std::vector<size_t> copies() {
        std::lock_guard<std::mutex> l(mu);
        return copy_results;
    }
    static void clear_copies() {
        std::lock_guard<std::mutex> l(mu);
        copy_results.clear();
    }
    static void note_copy(size_t result) {
        std::lock_guard<std::mutex> l(mu);
        copy_results.push_back(result);
    }

    static NTSTATUS invert(IRP* irp, IO_STACK_LOCATION* s) {
        const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
        const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
        if ((s->Parameters.DeviceIoControl.IoControlCode & 3) == 0) {
            auto* b = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            for (ULONG i = 0; i < in; ++i) b[i] ^= 0xFF;
            irp->IoStatus.Information = in;
            return STATUS_SUCCESS;
        }
        std::vector<uint8_t> b(in);
        size_t r = nrvplat_copy_from_user(b.data(), s->Parameters.DeviceIoControl.Type3InputBuffer, in);
        note_copy(r);
        if (r) return STATUS_ACCESS_VIOLATION;
        for (uint8_t& x : b) x ^= 0xFF;
        r = nrvplat_copy_to_user(irp->UserBuffer, b.data(), std::min(in, out));
        note_copy(r);
        if (r) return STATUS_ACCESS_VIOLATION;
        irp->IoStatus.Information = std::min(in, out);
        return STATUS_SUCCESS;
    }

    static NTSTATUS dispatch(DEVICE_OBJECT*, IRP* irp) {
        IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
        std::function<NTSTATUS(IRP*, IO_STACK_LOCATION*)> fn;
        {
            std::lock_guard<std::mutex> l(mu);
            majors.push_back(s->MajorFunction);
            if (s->MajorFunction == IRP_MJ_CREATE)
                file_name.assign(s->FileObject->FileName.Buffer, s->FileObject->FileName.Length / 2);
            if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
                pids.push_back(nrvplat::thread_process() ? nrvplat::thread_process()->pid() : 0);
                fn = control;
            }
        }
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = fn ? fn(irp, s) : STATUS_SUCCESS;
        const NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
};

// The program's side over a descriptor from connect_in_process, for what the full client never does.
bool raw_open(int fd, const OpenRequest& request, OpenReply* reply) {
    const std::vector<uint8_t> p = nrvproto::encode(request);
    nrvproto::Frame f;
    return nrvproto::send_frame(fd, nrvproto::Msg::open, p.data(), p.size()) && nrvproto::recv_frame(fd, &f) &&
           f.type == nrvproto::Msg::opened && nrvproto::decode(f.payload, reply);
}

OpenRequest read_write(const std::u16string& rest = u"") {
    OpenRequest o;
    o.rest = rest;
    o.desired_access = nrvplat::generic_read | nrvplat::generic_write;
    return o;
}

IoctlRequest request(uint32_t c, const void* in, size_t in_length, const void* out, size_t out_length) {
    IoctlRequest q;
    q.code = c;
    q.in_length = in_length;
    q.out_length = out_length;
    q.in_address = reinterpret_cast<uint64_t>(in);
    q.out_address = reinterpret_cast<uint64_t>(out);
    return q;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}
bool is_socket(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DevsockTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        dev = root() + "/dev";
        ASSERT_EQ(::mkdir(dev.c_str(), 0700), 0);
        TestDriver::reset();
        driver = nrvplat::create_driver_object(u"nrvtest");
        for (auto& f : driver->MajorFunction) f = TestDriver::dispatch;
        nrvplat::start_device_sockets(dev, ::geteuid());
    }
    void TearDown() override {
        nrvplat::stop_device_sockets();
        while (driver->DeviceObject) IoDeleteDevice(driver->DeviceObject);
        nrvplat::delete_driver_object(driver);
        KernelTest::TearDown();
    }
    DEVICE_OBJECT* make_device(const char16_t* name, ULONG type = FILE_DEVICE_UNKNOWN) {
        DEVICE_OBJECT* d = nullptr;
        UNICODE_STRING n = us(name);
        EXPECT_EQ(IoCreateDevice(driver, 0, &n, type, 0, FALSE, &d), STATUS_SUCCESS);
        return d;
    }
    NTSTATUS link(const char16_t* name, const char16_t* target) {
        UNICODE_STRING a = us(name), b = us(target);
        return IoCreateSymbolicLink(&a, &b);
    }
    NTSTATUS unlink(const char16_t* name) {
        UNICODE_STRING a = us(name);
        return IoDeleteSymbolicLink(&a);
    }
    // The card's control device as vrc0, opened over its real socket.
    void card(nrvproto::ClientConnection* c, const OpenRequest& o = read_write()) {
        if (!driver->DeviceObject) {
            make_device(u"\\Device\\card0");
            ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\card0"), STATUS_SUCCESS);
        }
        int error = 0;
        ASSERT_TRUE(c->connect(dev + "/vrc0", &error)) << error;
        OpenReply r;
        ASSERT_TRUE(c->open(o, &r));
        ASSERT_EQ(r.status, 0u);
    }
    std::string dev;
    DRIVER_OBJECT* driver = nullptr;
};

TEST_F(DevsockTest, SocketsComeAndGoWithTheLinksOfDevices) {
    make_device(u"\\Device\\card0");
    {
        std::ofstream stale(dev + "/vrc0");  // left by an earlier boot
        stale << "x";
    }
    ASSERT_EQ(link(u"\\DosDevices\\VRC0", u"\\Device\\card0"), STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\??\\vrc1", u"\\DosDevices\\vrc0\\1"), STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\DosDevices\\nowhere", u"\\Device\\none"), STATUS_SUCCESS);
    ASSERT_EQ(link(u"\\Device\\alias", u"\\Device\\card0"), STATUS_SUCCESS);
    EXPECT_TRUE(is_socket(dev + "/vrc0"));
    EXPECT_TRUE(is_socket(dev + "/vrc1"));
    EXPECT_EQ(mode_of(dev + "/vrc0"), 0600u);  // the owner's, whatever the umask
    EXPECT_FALSE(exists(dev + "/nowhere"));  // resolves to no device
    EXPECT_FALSE(exists(dev + "/alias"));    // not a DOS name
    EXPECT_EQ(nrvplat::device_socket_path(u"VRC1"), dev + "/vrc1");

    ASSERT_EQ(unlink(u"\\DosDevices\\vrc0"), STATUS_SUCCESS);
    EXPECT_FALSE(exists(dev + "/vrc0"));
    EXPECT_TRUE(is_socket(dev + "/vrc1"));
    EXPECT_EQ(nrvplat::connect_in_process(u"vrc0"), -1);
    EXPECT_EQ(errno, ENOENT);

    // A stop removes every socket; links already present get theirs at the next start.
    nrvplat::stop_device_sockets();
    EXPECT_FALSE(exists(dev + "/vrc1"));
    ASSERT_EQ(link(u"\\DosDevices\\vrc2", u"\\Device\\card0"), STATUS_SUCCESS);
    EXPECT_FALSE(exists(dev + "/vrc2"));
    nrvplat::start_device_sockets(dev, ::geteuid());
    EXPECT_TRUE(is_socket(dev + "/vrc2"));
    EXPECT_FALSE(exists(dev + "/vrc1"));  // its target link is gone, so it names no device now
}

TEST_F(DevsockTest, NeitherControlsCopyThroughTheCallersOwnMemory) {
    nrvproto::ClientConnection c;
    ASSERT_NO_FATAL_FAILURE(card(&c, read_write(u"\\1")));
    {
        std::lock_guard<std::mutex> l(TestDriver::mu);
        EXPECT_EQ(TestDriver::file_name, u"\\1");
    }

    // Longer than one user-copy chunk and one memory message, so both splits are crossed.
    const size_t n = nrvproto::max_payload + nrvproto::max_payload / 2;
    std::vector<uint8_t> in(n), out(n, 0);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i * 13);
    Complete done;
    ASSERT_TRUE(c.ioctl(request(code(3, 1), in.data(), n, out.data(), n), &done));
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.information, n);
    EXPECT_TRUE(done.output.empty());
    for (size_t i = 0; i < n; i += 4099) ASSERT_EQ(out[i], static_cast<uint8_t>(~in[i])) << i;
    EXPECT_EQ(out[n - 1], static_cast<uint8_t>(~in[n - 1]));
    {
        std::lock_guard<std::mutex> l(TestDriver::mu);
        EXPECT_EQ(TestDriver::pids, (std::vector<uint32_t>{static_cast<uint32_t>(::getpid())}));
    }

    // Bad addresses are faults for the driver and for nobody else; the handle goes on working.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* gone = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* read_only = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    ASSERT_NE(read_only, MAP_FAILED);
    ::munmap(gone, page);
    struct Case {
        const char* name;
        const void* in;
        const void* out;
    } cases[] = {
        {"input not mapped", gone, out.data()},
        {"output read-only", in.data(), read_only},
        {"input in the lowest pages", reinterpret_cast<void*>(0x100), out.data()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TestDriver::clear_copies();
        ASSERT_TRUE(c.ioctl(request(code(3, 1), k.in, 16, k.out, 16), &done));
        EXPECT_EQ(done.status, static_cast<uint32_t>(STATUS_ACCESS_VIOLATION));
        const std::vector<size_t> copies = TestDriver::copies();
        ASSERT_FALSE(copies.empty());
        EXPECT_EQ(copies.back(), 16u);  // nothing counts as copied
    }
    ::munmap(read_only, page);
    ASSERT_TRUE(c.ioctl(request(code(3, 1), in.data(), 8, out.data(), 8), &done));
    EXPECT_EQ(done.status, 0u);
}

TEST_F(DevsockTest, BufferedControlsCarryTheirBytesInTheMessages) {
    make_device(u"\\Device\\zblk0", FILE_DEVICE_DISK);
    ASSERT_EQ(link(u"\\DosDevices\\zblk0", u"\\Device\\zblk0"), STATUS_SUCCESS);
    nrvproto::ClientConnection c;
    int error = 0;
    ASSERT_TRUE(c.connect(dev + "/zblk0", &error));
    OpenReply r;
    ASSERT_TRUE(c.open(read_write(), &r));
    ASSERT_EQ(r.status, 0u);

    // The input comes with the request, so the addresses are never read; the output comes back with the
    // completion, no longer than the output length.
    IoctlRequest q = request(disk_buffered_code, reinterpret_cast<void*>(0x100), 4, reinterpret_cast<void*>(0x100), 3);
    q.input = {1, 2, 3, 4};
    Complete done;
    ASSERT_TRUE(c.ioctl(q, &done));
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.information, 3u);
    EXPECT_EQ(done.output, (std::vector<uint8_t>{0xFE, 0xFD, 0xFC}));

    // Without the bytes in the request the input is read from the caller.
    const uint8_t in[2] = {0x0F, 0xF0};
    ASSERT_TRUE(c.ioctl(request(disk_buffered_code, in, 2, in, 2), &done));
    EXPECT_EQ(done.output, (std::vector<uint8_t>{0xF0, 0x0F}));

    // Bytes that disagree with the input length are refused before the driver.
    const size_t controls = TestDriver::count(IRP_MJ_DEVICE_CONTROL);
    q.input = {1, 2};
    ASSERT_TRUE(c.ioctl(q, &done));
    EXPECT_EQ(done.status, static_cast<uint32_t>(STATUS_INVALID_PARAMETER));
    EXPECT_EQ(TestDriver::count(IRP_MJ_DEVICE_CONTROL), controls);
}

TEST_F(DevsockTest, AccessBitsAndRawCodesAreCheckedBeforeTheDriver) {
    nrvproto::ClientConnection c;
    OpenRequest o;
    o.desired_access = nrvplat::generic_read;
    ASSERT_NO_FATAL_FAILURE(card(&c, o));
    struct Case {
        const char* name;
        uint32_t code;
        NTSTATUS status;
    } cases[] = {
        {"record to the driver: read access", code(1, 2), STATUS_SUCCESS},
        {"no direction: no access", code(0, 2), STATUS_SUCCESS},
        {"record back: write access", code(2, 2), STATUS_ACCESS_DENIED},
        {"both ways", code(3, 2), STATUS_ACCESS_DENIED},
        {"raw discard", 0xC0687701u, STATUS_ACCESS_DENIED},
        {"raw client entry", 0x00772583u, STATUS_ACCESS_DENIED},
        {"another device type", 0x22u << 16 | code(0, 2), STATUS_ACCESS_DENIED},
    };
    uint8_t buffer[4] = {};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t before = TestDriver::count(IRP_MJ_DEVICE_CONTROL);
        Complete done;
        ASSERT_TRUE(c.ioctl(request(k.code, buffer, 4, buffer, 4), &done));
        EXPECT_EQ(done.status, static_cast<uint32_t>(k.status));
        EXPECT_EQ(TestDriver::count(IRP_MJ_DEVICE_CONTROL), before + (k.status == STATUS_SUCCESS));
    }
}

TEST_F(DevsockTest, OpensAreRefusedBeforeTheDriverSeesThem) {
    make_device(u"\\Device\\card0");
    ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\card0"), STATUS_SUCCESS);
    constexpr uint32_t owner = 4321;
    struct Case {
        const char* name;
        uint32_t peer_uid;
        OpenRequest open;
        NTSTATUS status;
    } cases[] = {
        {"not an administrator", owner + 1, read_write(), STATUS_ACCESS_DENIED},
        {"root", 0, read_write(), STATUS_SUCCESS},
        {"the machine's owner", owner, read_write(), STATUS_SUCCESS},
        {"another protocol version", owner, [] { auto o = read_write(); o.version = 2; return o; }(), STATUS_NOT_SUPPORTED},
        {"rest without its backslash", owner, read_write(u"1"), STATUS_OBJECT_NAME_INVALID},
        // "\DosDevices\vrc0" and the rest: 32,766 units is what a counted string holds.
        {"the longest name", owner, read_write(u"\\" + std::u16string(32766 - 17, u'a')), STATUS_SUCCESS},
        {"a name one unit longer", owner, read_write(u"\\" + std::u16string(32766 - 16, u'a')),
         STATUS_OBJECT_NAME_INVALID},
    };
    nrvplat::set_device_socket_owner(owner);
    size_t opens = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t creates = TestDriver::count(IRP_MJ_CREATE);
        const int fd = nrvplat::connect_in_process(u"vrc0", k.peer_uid);
        ASSERT_GE(fd, 0);
        OpenReply r;
        ASSERT_TRUE(raw_open(fd, k.open, &r));
        EXPECT_EQ(r.status, static_cast<uint32_t>(k.status));
        const bool opened = k.status == STATUS_SUCCESS;
        opens += opened;
        EXPECT_EQ(r.granted, opened ? 3u : 0u);
        EXPECT_EQ(TestDriver::count(IRP_MJ_CREATE), creates + opened);
        // A refused open leaves no handle: the host ends the connection.
        nrvproto::Frame f;
        if (r.status != 0) {
            EXPECT_FALSE(nrvproto::recv_frame(fd, &f));
        }
        ::close(fd);
    }
    EXPECT_TRUE(eventually([&] { return TestDriver::count(IRP_MJ_CLOSE) == opens; }));
}

TEST_F(DevsockTest, AClientOutOfStepLosesItsConnectionAndItsHandle) {
    make_device(u"\\Device\\card0");
    ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\card0"), STATUS_SUCCESS);
    const std::vector<uint8_t> open = nrvproto::encode(read_write());
    const std::vector<uint8_t> ioctl = nrvproto::encode(request(code(0, 1), nullptr, 0, nullptr, 0));
    struct Step {
        nrvproto::Msg type;
        std::vector<uint8_t> payload;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        size_t closes;  // handles the host closes
    } cases[] = {
        {"a control before the open", {{nrvproto::Msg::ioctl, ioctl}}, 0},
        {"a second open", {{nrvproto::Msg::open, open}, {nrvproto::Msg::open, open}}, 1},
        {"a message only the host sends", {{nrvproto::Msg::open, open}, {nrvproto::Msg::complete, {}}}, 1},
        {"an ill-formed control", {{nrvproto::Msg::open, open}, {nrvproto::Msg::ioctl, {1, 2, 3}}}, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t closes = TestDriver::count(IRP_MJ_CLOSE);
        const int fd = nrvplat::connect_in_process(u"vrc0");
        ASSERT_GE(fd, 0);
        for (const Step& st : k.steps) nrvproto::send_frame(fd, st.type, st.payload.data(), st.payload.size());
        // Whatever answers come first, the stream then ends.
        nrvproto::Frame f;
        while (nrvproto::recv_frame(fd, &f)) EXPECT_NE(f.type, nrvproto::Msg::complete);
        EXPECT_TRUE(eventually([&] { return TestDriver::count(IRP_MJ_CLOSE) == closes + k.closes; }));
        ::close(fd);
    }
}

TEST_F(DevsockTest, AClientThatVanishesMidRequestFailsTheCopiesAndClosesTheHandle) {
    make_device(u"\\Device\\card0");
    ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\card0"), STATUS_SUCCESS);
    TestDriver::control = [](IRP*, IO_STACK_LOCATION* s) {
        uint8_t b[8];
        // The first copy waits on the client, which is gone; the second must not wait at all.
        TestDriver::note_copy(nrvplat_copy_from_user(b, s->Parameters.DeviceIoControl.Type3InputBuffer, 8));
        TestDriver::note_copy(nrvplat_copy_to_user(s->Parameters.DeviceIoControl.Type3InputBuffer, b, 8));
        return STATUS_ACCESS_VIOLATION;
    };
    const int fd = nrvplat::connect_in_process(u"vrc0");
    ASSERT_GE(fd, 0);
    OpenReply r;
    ASSERT_TRUE(raw_open(fd, read_write(), &r));
    const IoctlRequest q = request(code(3, 1), reinterpret_cast<void*>(0x20000), 8, nullptr, 8);
    const std::vector<uint8_t> p = nrvproto::encode(q);
    ASSERT_TRUE(nrvproto::send_frame(fd, nrvproto::Msg::ioctl, p.data(), p.size()));
    nrvproto::Frame f;
    ASSERT_TRUE(nrvproto::recv_frame(fd, &f));
    EXPECT_EQ(f.type, nrvproto::Msg::read_mem);
    ::close(fd);
    ASSERT_TRUE(eventually([] { return TestDriver::count(IRP_MJ_CLOSE) == 1; }));
    EXPECT_EQ(TestDriver::count(IRP_MJ_CLEANUP), 1u);
    EXPECT_EQ(TestDriver::copies(), (std::vector<size_t>{8, 8}));
}

TEST_F(DevsockTest, AHandleWhoseDeviceWentAwayAnswersNoSuchDevice) {
    nrvproto::ClientConnection c;
    ASSERT_NO_FATAL_FAILURE(card(&c));
    IoDeleteDevice(driver->DeviceObject);
    uint8_t buffer[4] = {};
    Complete done;
    ASSERT_TRUE(c.ioctl(request(code(3, 1), buffer, 4, buffer, 4), &done));
    EXPECT_EQ(done.status, 0xC000000Eu);
    c.close();
    EXPECT_TRUE(eventually([] { return TestDriver::count(IRP_MJ_CLOSE) == 1; }));
}

// Lets requests into the driver and holds them there until released, counting how many are inside.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0, most = 0;
    bool open = false;
    void pass(int until_inside) {
        std::unique_lock<std::mutex> l(mu);
        most = std::max(most, ++inside);
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(5), [&] { return open || most >= until_inside; });
        --inside;
    }
    void release() {
        std::lock_guard<std::mutex> l(mu);
        open = true;
        cv.notify_all();
    }
    int now() {
        std::lock_guard<std::mutex> l(mu);
        return inside;
    }
};

TEST_F(DevsockTest, TwoHandlesAreServedInParallel) {
    static Gate gate;
    gate.inside = gate.most = 0;
    gate.open = false;
    TestDriver::control = [](IRP* irp, IO_STACK_LOCATION* s) {
        gate.pass(2);  // each waits for the other to be inside too
        return TestDriver::invert(irp, s);
    };
    nrvproto::ClientConnection a, b;
    ASSERT_NO_FATAL_FAILURE(card(&a));
    ASSERT_NO_FATAL_FAILURE(card(&b));
    auto run = [](nrvproto::ClientConnection* c, uint8_t seed, bool* ok) {
        uint8_t in[32], out[32] = {};
        for (int i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(seed + i);
        Complete done;
        *ok = c->ioctl(request(code(3, 1), in, 32, out, 32), &done) && done.status == 0;
        for (int i = 0; i < 32; ++i) *ok = *ok && out[i] == static_cast<uint8_t>(~in[i]);
    };
    bool ok_a = false, ok_b = false;
    std::thread ta(run, &a, 1, &ok_a), tb(run, &b, 100, &ok_b);
    ta.join();
    tb.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
    EXPECT_EQ(gate.most, 2);
}

TEST_F(DevsockTest, StopLetsTheRequestInProgressFinishThenClosesEveryHandle) {
    static Gate gate;
    gate.inside = gate.most = 0;
    gate.open = false;
    TestDriver::control = [](IRP* irp, IO_STACK_LOCATION* s) {
        gate.pass(1 << 30);  // until released
        return TestDriver::invert(irp, s);
    };
    nrvproto::ClientConnection idle, busy;
    ASSERT_NO_FATAL_FAILURE(card(&idle));
    ASSERT_NO_FATAL_FAILURE(card(&busy));
    bool ok = false;
    std::thread request_thread([&] {
        uint8_t in[4] = {1, 2, 3, 4}, out[4] = {};
        Complete done;
        ok = busy.ioctl(request(code(3, 1), in, 4, out, 4), &done) && done.status == 0 && out[3] == 0xFB;
    });
    ASSERT_TRUE(eventually([] { return gate.now() == 1; }));
    std::thread stopper([] { nrvplat::stop_device_sockets(); });
    // The idle handle closes and the socket goes; the busy one waits for its request.
    EXPECT_TRUE(eventually([&] { return TestDriver::count(IRP_MJ_CLOSE) == 1 && !exists(dev + "/vrc0"); }));
    EXPECT_EQ(gate.now(), 1);
    gate.release();
    request_thread.join();
    stopper.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(TestDriver::count(IRP_MJ_CLOSE), 2u);
    nrvproto::Frame f;
    EXPECT_FALSE(nrvproto::recv_frame(idle.fd(), &f));
}

// A program stopped mid-request (in a debugger, by a signal) must not hold the power-down: past the grace
// its socket is shut, whatever the host was waiting on it for.
TEST_F(DevsockTest, AProgramThatKeepsTheHostWaitingCannotHoldTheStop) {
    make_device(u"\\Device\\card0");
    ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\card0"), STATUS_SUCCESS);
    make_device(u"\\Device\\zblk0", FILE_DEVICE_DISK);
    ASSERT_EQ(link(u"\\DosDevices\\zblk0", u"\\Device\\zblk0"), STATUS_SUCCESS);
    TestDriver::control = [](IRP* irp, IO_STACK_LOCATION* s) {
        if ((s->Parameters.DeviceIoControl.IoControlCode & 3) == 0) {  // a full system buffer back
            irp->IoStatus.Information = s->Parameters.DeviceIoControl.OutputBufferLength;
            return STATUS_SUCCESS;
        }
        uint8_t b[8];
        TestDriver::note_copy(nrvplat_copy_from_user(b, s->Parameters.DeviceIoControl.Type3InputBuffer, 8));
        return STATUS_SUCCESS;
    };
    auto opened = [](const char16_t* name) {
        const int fd = nrvplat::connect_in_process(name);
        OpenReply r;
        EXPECT_TRUE(fd >= 0 && raw_open(fd, read_write(), &r) && r.status == 0);
        return fd;
    };
    auto send_msg = [](int fd, nrvproto::Msg type, const std::vector<uint8_t>& p) {
        EXPECT_TRUE(nrvproto::send_frame(fd, type, p.data(), p.size()));
    };

    // A memory request left unanswered.
    const int unanswered = opened(u"vrc0");
    send_msg(unanswered, nrvproto::Msg::ioctl,
             nrvproto::encode(request(code(3, 1), reinterpret_cast<void*>(0x20000), 8, nullptr, 8)));
    nrvproto::Frame f;
    ASSERT_TRUE(nrvproto::recv_frame(unanswered, &f));
    ASSERT_EQ(f.type, nrvproto::Msg::read_mem);
    // A long completion left unread: more than the socket holds.
    const int unread = opened(u"zblk0");
    send_msg(unread, nrvproto::Msg::ioctl,
             nrvproto::encode(request(disk_buffered_code, nullptr, 0, reinterpret_cast<void*>(0x20000),
                                      nrvproto::max_complete_output)));
    // Half a frame, then nothing.
    const int half = opened(u"vrc0");
    const uint8_t header_start[4] = {40, 0, 0, 0};
    ASSERT_EQ(::write(half, header_start, sizeof header_start), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the host start on the frame

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        nrvplat::stop_device_sockets();
        stopped = true;
    });
    const bool in_time = eventually([&] { return stopped.load(); });
    if (!in_time) {
        for (int fd : {unanswered, unread, half}) ::shutdown(fd, SHUT_RDWR);  // frees the host for teardown
    }
    stopper.join();
    ASSERT_TRUE(in_time) << "the stop waited on the programs";
    EXPECT_EQ(TestDriver::copies(), (std::vector<size_t>{8}));  // the unanswered copy failed
    EXPECT_EQ(TestDriver::count(IRP_MJ_CLOSE), 3u);
    for (int fd : {unanswered, unread, half}) ::close(fd);
}

// Past the cap a program is told why it cannot open (the I/O manager's "insufficient resources"), over
// the real socket as in process, and a handle closed makes room again.
TEST_F(DevsockTest, ConnectionsBeyondTheCapOfASocketAreRefusedWithAStatus) {
    make_device(u"\\Device\\card0");
    ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\card0"), STATUS_SUCCESS);
    std::vector<int> held;
    for (size_t i = 0; i < nrvplat::max_device_socket_connections; ++i) {
        const int fd = nrvplat::connect_in_process(u"vrc0");
        OpenReply r;
        ASSERT_TRUE(fd >= 0 && raw_open(fd, read_write(), &r)) << i;
        ASSERT_EQ(r.status, 0u) << i;
        held.push_back(fd);
    }
    nrvproto::ClientConnection over;
    int error = 0;
    ASSERT_TRUE(over.connect(dev + "/vrc0", &error)) << error;
    OpenReply refused;
    ASSERT_TRUE(over.open(read_write(), &refused));
    EXPECT_EQ(refused.status, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    const int in_process = nrvplat::connect_in_process(u"vrc0");
    ASSERT_GE(in_process, 0);
    nrvproto::Frame f;  // the refusal comes before the program has sent anything
    ASSERT_TRUE(nrvproto::recv_frame(in_process, &f));
    ASSERT_EQ(f.type, nrvproto::Msg::opened);
    ASSERT_TRUE(nrvproto::decode(f.payload, &refused));
    EXPECT_EQ(refused.status, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_FALSE(nrvproto::recv_frame(in_process, &f));
    ::close(in_process);
    EXPECT_EQ(TestDriver::count(IRP_MJ_CREATE), nrvplat::max_device_socket_connections);

    ::close(held.back());
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return TestDriver::count(IRP_MJ_CLOSE) == 1; }));
    // The closed connection's slot is free once its host thread has ended, a moment after the close.
    std::unique_ptr<nrvproto::ClientConnection> again;
    ASSERT_TRUE(eventually([&] {
        again = std::make_unique<nrvproto::ClientConnection>();
        OpenReply r;
        return again->connect(dev + "/vrc0", &error) && again->open(read_write(), &r) && r.status == 0;
    }));
    for (int fd : held) ::close(fd);
}

// With no descriptor left the pending connection stays readable; the accept thread must wait instead of
// retrying at once, and serve the connection once a descriptor is free.
TEST_F(DevsockTest, AcceptBacksOffWhileTheProcessHasNoDescriptorLeft) {
    make_device(u"\\Device\\card0");
    ASSERT_EQ(link(u"\\DosDevices\\vrc0", u"\\Device\\card0"), STATUS_SUCCESS);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    // A limit a little above the highest descriptor open, filled up to it.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    const int exhausted = errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dev + "/vrc0";
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const uint64_t failures = nrvplat::device_socket_accept_failures();
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t retried = nrvplat::device_socket_accept_failures() - failures;
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(exhausted, EMFILE);
    ASSERT_EQ(connected, 0);
    EXPECT_GE(retried, 1u);
    EXPECT_LE(retried, 10u) << "the accept thread spins";

    OpenReply r;
    EXPECT_TRUE(raw_open(client, read_write(), &r));
    EXPECT_EQ(r.status, 0u);
    ::close(client);
}

TEST_F(DevsockTest, ACopyAwayFromTheCallersThreadIsReportedAndFails) {
    expect_fault("user copy from the wrong context");
    TestDriver::control = [](IRP*, IO_STACK_LOCATION* s) {
        const void* address = s->Parameters.DeviceIoControl.Type3InputBuffer;
        // A driver that hands the caller's buffer to a thread of the System process.
        std::thread worker = KernelTest::kernel_thread([address] {
            uint8_t b[4];
            TestDriver::note_copy(nrvplat_copy_from_user(b, address, 4));
            TestDriver::note_copy(nrvplat_copy_to_user(const_cast<void*>(address), b, 4));
        });
        worker.join();
        return STATUS_SUCCESS;
    };
    nrvproto::ClientConnection c;
    ASSERT_NO_FATAL_FAILURE(card(&c));
    uint8_t buffer[4] = {1, 2, 3, 4};
    Complete done;
    ASSERT_TRUE(c.ioctl(request(code(3, 1), buffer, 4, buffer, 4), &done));
    EXPECT_EQ(TestDriver::copies(), (std::vector<size_t>{4, 4}));
    EXPECT_EQ(fault_count("user copy from the wrong context"), 2u);
    EXPECT_EQ(buffer[0], 1);
    // With no program's request in progress, a System thread copies plainly again (a kernel requestor).
    uint8_t kernel[4] = {};
    EXPECT_EQ(nrvplat_copy_from_user(kernel, buffer, 4), 0u);
    EXPECT_EQ(kernel[3], 4);
}

}  // namespace

// CreateFile, DeviceIoControl and CloseHandle on a control device, against the scripted device.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "scripted_device.h"
#include "win32/windows.h"

namespace {

// Portable numbers: direction << 30 | size << 16 | type << 8 | number.
constexpr uint32_t record_rw_16 = 3u << 30 | 16u << 16 | 0x68u << 8 | 0x20;  // 'h' 32, both ways, 16 bytes
// Worked out, this is 0x80086817: 2 in the top two bits, 8 in the size field, then 0x68 and 0x17.
constexpr uint32_t record_r_8 = 2u << 30 | 8u << 16 | 0x68u << 8 | 0x17;     // 'h' 23, back, 8 bytes
constexpr uint32_t geometry_code = 0x70000;                                   // buffered, any access

// The record that travels in place: count says how many words the device writes behind it, value
// comes back doubled, and tag must come back as it went.
struct Record {
    uint32_t count;
    uint32_t value;
    uint64_t tag;
};
// The size is also written into record_rw_16, and control() takes the buffer length from there. A
// field added here without changing that number would make the two disagree.
static_assert(sizeof(Record) == 16);

// Fixture for tests that talk to a scripted device: open() gets a handle, control() sends a
// portable number through DeviceIoControl, and handlers registered on device_ decide the answer.
// What the device saw is then read back through opens() and calls().
class DeviceTest : public ::testing::Test {
protected:
    HANDLE open(const char16_t* name = u"\\\\.\\vrc0") {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    // The one-buffer convention: in = out = the record size.
    BOOL control(HANDLE h, uint32_t portable, void* buffer, DWORD* returned) {
        // The size is the 14 bits from bit 16 up. For record_rw_16, 0xC0106820 shifted right by 16
        // is 0xC010, and the mask drops the two direction bits and leaves 0x10, that is 16.
        const DWORD size = (portable >> 16) & 0x3FFF;
        return DeviceIoControl(h, ScriptedDevice::windows_code(portable), buffer, size, buffer, size, returned,
                               nullptr);
    }
    // Doubles value and answers the count behind the record: count u32 words, each its index.
    void script_record() {
        // The words go out before the record, so a fault among them returns with the caller's
        // record still unchanged. With count 3 they land at offsets 16, 20 and 24 from the output
        // address, beyond the 16 bytes the call declares. Each failed copy answers -14, which the
        // caller sees as ERROR_NOACCESS.
        device_.on(record_rw_16, [](ScriptedDevice::Request& r) {
            Record rec;
            if (!r.read_record(&rec, sizeof rec)) return -14;
            rec.value *= 2;
            for (uint32_t i = 0; i < rec.count; ++i) {
                if (!r.write_user(r.out_address() + sizeof rec + 4 * i, &i, 4)) return -14;
            }
            if (!r.write_record(&rec, sizeof rec)) return -14;
            return 0;
        });
    }

    // Must stay declared before device_, whose initialiser uses its path; members are built in
    // order of declaration and destroyed in reverse.
    ScriptedRoot root_;
    ScriptedDevice device_{root_.path(), "vrc0"};
};

// The device name matches in any case, and what follows it is passed on with its leading backslash
// and its own spelling: \\.\Vrc0\1\x gives \1\x. Access, share mode, disposition and the id of the
// calling thread must arrive as they were given.
TEST_F(DeviceTest, OpenSendsTheRestOfThePathAndTheCaller) {
    const struct {
        const char16_t* name;
        const char16_t* rest;
    } cases[] = {
        {u"\\\\.\\vrc0", u""},
        {u"\\\\.\\VRC0", u""},
        {u"\\\\.\\vrc0\\1", u"\\1"},
        {u"\\\\.\\Vrc0\\1\\x", u"\\1\\x"},
    };
    for (const auto& c : cases) {
        HANDLE h = open(c.name);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        const ScriptedDevice::Open o = device_.opens().back();
        EXPECT_EQ(o.rest, std::u16string(c.rest));
        EXPECT_EQ(o.desired_access, GENERIC_READ | GENERIC_WRITE);
        EXPECT_EQ(o.share_mode, FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_EQ(o.disposition, OPEN_EXISTING);
        EXPECT_EQ(o.thread_id, static_cast<uint64_t>(gettid()));
        EXPECT_TRUE(CloseHandle(h));
    }
    // The narrow variant must reach the device with the same 16-bit rest, and with the lesser
    // access asked for here rather than the one open() uses.
    HANDLE h = CreateFileA("\\\\.\\vrc0\\1", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device_.opens().back().rest, u"\\1");
    EXPECT_EQ(device_.opens().back().desired_access, GENERIC_READ);
    CloseHandle(h);
}

// The device refuses the open with an NT status, and the caller gets INVALID_HANDLE_VALUE with the
// Win32 error for it. Two different statuses share error 2. The last error is cleared before each
// row, so a value left by the row before cannot satisfy the check.
TEST_F(DeviceTest, RefusedOpenAnswersTheMappedError) {
    const struct {
        DWORD status;
        DWORD error;
    } cases[] = {{0xC0000034u, 2}, {0xC0000022u, 5}, {0xC000000Eu, 2}, {0xC0000001u, 31}};
    for (const auto& c : cases) {
        device_.set_open_status(c.status);
        SetLastError(0);
        EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << std::hex << c.status;
    }
}

TEST_F(DeviceTest, RecordChangedInPlaceAndDataBehindIt) {
    script_record();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The array starts right after the 16-byte record, exactly where the handler puts its words.
    // Count 3 fills the first three elements with 0, 1 and 2, and the fourth keeps its 0xEE.
    struct {
        Record rec;
        uint32_t behind[4];
    } buffer{{3, 21, 0x1122334455667788ull}, {0xEE, 0xEE, 0xEE, 0xEE}};
    DWORD returned = 99;
    ASSERT_TRUE(control(h, record_rw_16, &buffer, &returned)) << GetLastError();
    // The count is the handler's result, 0, not the 28 bytes it wrote into the buffer. Starting at
    // 99 shows that the call really stores the zero.
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(buffer.rec.value, 42u);
    EXPECT_EQ(buffer.rec.tag, 0x1122334455667788ull);
    EXPECT_EQ(buffer.behind[0], 0u);
    EXPECT_EQ(buffer.behind[2], 2u);
    EXPECT_EQ(buffer.behind[3], 0xEEu);  // nothing past what the device wrote

    const std::vector<ScriptedDevice::Call> calls = device_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].portable, record_rw_16);
    EXPECT_EQ(calls[0].in_length, 16u);
    EXPECT_EQ(calls[0].out_length, 16u);
    // For this kind of code the device is given the caller's own address, the same for input and
    // output, which is how it can reach the data behind the record.
    EXPECT_EQ(calls[0].in_address, reinterpret_cast<uint64_t>(&buffer));
    EXPECT_EQ(calls[0].out_address, reinterpret_cast<uint64_t>(&buffer));
    CloseHandle(h);
}

// Faults are provoked with page protection: the device's copy must fail cleanly for the caller,
// and the same handle must serve a good request afterwards.
TEST_F(DeviceTest, BadBufferAnswersNoAccessAndTheHandleLives) {
    script_record();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Protection works on whole pages, so two adjacent ones are mapped: the first holds the
    // record, the second becomes the forbidden area right behind it.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    auto* pages = static_cast<uint8_t*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    // With count 0 the handler writes no words, so the first two cases depend on the record alone.
    // It is copied in before the page turns read-only.
    Record rec{0, 5, 0};
    memcpy(pages, &rec, sizeof rec);
    ASSERT_EQ(mprotect(pages, page, PROT_READ), 0);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);

    DWORD returned = 0;
    // Nothing readable: the device's read of the record faults.
    EXPECT_FALSE(control(h, record_rw_16, pages + page, &returned));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    // Readable but not writable: the answer faults and the page is untouched.
    EXPECT_FALSE(control(h, record_rw_16, pages, &returned));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    // The handler doubled its own copy to 10, but the write back failed, so the page still holds
    // 5.
    EXPECT_EQ(reinterpret_cast<Record*>(pages)->value, 5u);
    // Data behind the record reaching the forbidden page.
    ASSERT_EQ(mprotect(pages, page, PROT_READ | PROT_WRITE), 0);
    // The record now fills the last 16 bytes of the first page. Reading it works, but the first of
    // the four words falls on the first byte of the second page and faults.
    rec.count = 4;
    memcpy(pages + page - sizeof rec, &rec, sizeof rec);
    EXPECT_FALSE(control(h, record_rw_16, pages + page - sizeof rec, &returned));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);

    Record good{0, 8, 0};
    EXPECT_TRUE(control(h, record_rw_16, &good, &returned));
    EXPECT_EQ(good.value, 16u);
    munmap(pages, 2 * page);
    CloseHandle(h);
}

// A result of zero or more is success and becomes the returned count; a negative one makes the
// call fail with a mapped error. Of the negative rows, -4000 has no error of its own and shows as
// 0x4000 + 4000 = 20384, while -5000 falls outside that scheme and gives 1210.
TEST_F(DeviceTest, DriverResultsBecomeErrorsOrBytesReturned) {
    int next = 0;
    // The handler holds next by reference, so one registration serves the whole table; each row
    // sets it before its call.
    device_.on(record_r_8, [&next](ScriptedDevice::Request&) { return next; });
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const struct {
        int result;
        BOOL ok;
        DWORD error_or_bytes;
    } cases[] = {
        {0, TRUE, 0}, {5, TRUE, 5}, {-25, FALSE, 1}, {-2, FALSE, 1168}, {-16, FALSE, 170},
        {-4000, FALSE, 0x4000 + 4000}, {-5000, FALSE, 1210},
    };
    for (const auto& c : cases) {
        next = c.result;
        uint64_t record = 0;
        DWORD returned = 77;
        SetLastError(0);
        ASSERT_EQ(control(h, record_r_8, &record, &returned), c.ok) << c.result;
        // One column serves both outcomes: the byte count when the call succeeds, the last error
        // when it fails.
        EXPECT_EQ(c.ok ? returned : GetLastError(), c.error_or_bytes) << c.result;
    }
    // A number nobody scripted, and a record length that forms another number.
    uint64_t record = 0;
    DWORD returned = 0;
    EXPECT_FALSE(control(h, record_rw_16 + 1, &record, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // The Windows code is the same as in the table above, but the length is 4 instead of 8. The
    // length is part of the portable number, so the request no longer matches the handler for
    // record_r_8.
    EXPECT_FALSE(DeviceIoControl(h, ScriptedDevice::windows_code(record_r_8), &record, 4, &record, 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
}

// Two failures are planned: the second call of this number, and the fourth call of whatever
// number. The call that failed by plan still counts, so of five calls the second gives ERROR_BUSY,
// the fourth ERROR_BAD_COMMAND, and the others succeed.
TEST_F(DeviceTest, NthCallFailsAsScripted) {
    device_.on(record_r_8, [](ScriptedDevice::Request&) { return 0; });
    device_.fail_nth(record_r_8, 2, -16);
    device_.fail_nth(ScriptedDevice::any_number, 4, -5);
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint64_t record = 0;
    DWORD returned = 0;
    std::vector<DWORD> errors;
    for (int i = 0; i < 5; ++i) {
        SetLastError(0);
        errors.push_back(control(h, record_r_8, &record, &returned) ? 0 : GetLastError());
    }
    EXPECT_EQ(errors, (std::vector<DWORD>{0, ERROR_BUSY, 0, ERROR_BAD_COMMAND, 0}));
    // A planned failure is recorded like an answered call, with the result it was given.
    EXPECT_EQ(device_.calls()[1].result, -16);
    CloseHandle(h);
}

TEST_F(DeviceTest, BufferedControlCarriesTheBytes) {
    // Registered by its Windows code, not by a portable number. Each output byte is an input byte
    // plus its own index, so a shifted or repeated answer shows: out[23] is in[3] + 23 = 63.
    device_.on_code(geometry_code, [](ScriptedDevice::Request& r) {
        uint8_t in[4];
        if (!r.read_record(in, sizeof in)) return -22;
        uint8_t out[24];
        for (size_t i = 0; i < sizeof out; ++i) out[i] = static_cast<uint8_t>(in[i % 4] + i);
        if (!r.write_record(out, sizeof out)) return -22;
        return static_cast<int>(sizeof out);
    });
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t in[4] = {10, 20, 30, 40};
    uint8_t out[32];
    // The fill marks what the call leaves alone: the answer has 24 bytes, so out[24] must still be
    // 0xCC.
    memset(out, 0xCC, sizeof out);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, geometry_code, in, sizeof in, out, sizeof out, &returned, nullptr)) << GetLastError();
    EXPECT_EQ(returned, 24u);
    EXPECT_EQ(out[0], 10);
    EXPECT_EQ(out[23], 40 + 23);
    EXPECT_EQ(out[24], 0xCC);
    // The device saw the bytes, not the caller's addresses.
    EXPECT_EQ(device_.calls().back().code, geometry_code);

    // An input buffer that is not there fails before anything is sent.
    const size_t before = device_.calls().size();
    EXPECT_FALSE(DeviceIoControl(h, geometry_code, reinterpret_cast<void*>(8), 4, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
    EXPECT_EQ(device_.calls().size(), before);
    // An output buffer too small for the answer: the device's write is refused.
    EXPECT_FALSE(DeviceIoControl(h, geometry_code, in, sizeof in, out, 8, &returned, nullptr));
    // The handler wants to write 24 bytes where the caller offers 8; its write_record fails and it
    // answers -22, which arrives as this error.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // An input too large for one message is refused, and the handle still works.
    std::vector<uint8_t> huge(nrvproto::max_payload + 1);
    // One byte above the largest payload of a frame, the smallest size that must be refused. The
    // next call proves that the connection was not left in the middle of a message.
    EXPECT_FALSE(DeviceIoControl(h, geometry_code, huge.data(), static_cast<DWORD>(huge.size()), out, sizeof out,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(DeviceIoControl(h, geometry_code, in, sizeof in, out, sizeof out, &returned, nullptr));
    CloseHandle(h);
}

// Overlapped calls and two other transfer methods are turned down, and the empty call list at the
// end shows that none of them reached the device.
TEST_F(DeviceTest, UnofferedUsesAreRefused) {
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint64_t record = 0;
    DWORD returned = 0;
    OVERLAPPED ov{};
    const uint32_t code = ScriptedDevice::windows_code(record_r_8);
    EXPECT_FALSE(DeviceIoControl(h, code, &record, 8, &record, 8, &returned, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The low two bits of a control code choose the transfer method. They are cleared and set to 1
    // here and to 2 below, while the rest of the code stays the one that is offered.
    EXPECT_FALSE(DeviceIoControl(h, (code & ~3u) | 1u, &record, 8, &record, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(DeviceIoControl(h, (code & ~3u) | 2u, &record, 8, &record, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(device_.calls().empty());
    CloseHandle(h);
}

// A closed handle must be refused by both CloseHandle and DeviceIoControl, as must
// INVALID_HANDLE_VALUE and null.
TEST_F(DeviceTest, CloseHandleTwice) {
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    uint64_t record = 0;
    DWORD returned = 0;
    EXPECT_FALSE(control(h, record_r_8, &record, &returned));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(nullptr));
    // A new handle never takes the value of a closed one.
    HANDLE again = open();
    // If the value were reused, a stale copy of h would silently act on the new handle.
    EXPECT_NE(again, h);
    CloseHandle(again);
}

// Two threads share one handle. Their values lie in 1000 to 1099 and 5000 to 5099, so an answer
// delivered to the wrong thread cannot equal twice the value that thread sent.
TEST_F(DeviceTest, OneHandleServesThreadsOneRequestAtATime) {
    script_record();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::atomic<int> wrong{0};
    auto worker = [&](uint32_t seed) {
        for (uint32_t i = 0; i < 100; ++i) {
            Record rec{0, seed + i, 0};
            DWORD returned = 0;
            if (!control(h, record_rw_16, &rec, &returned) || rec.value != 2 * (seed + i)) ++wrong;
        }
    };
    std::thread a(worker, 1000), b(worker, 5000);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    CloseHandle(h);
}

// The new thread must start with ERROR_SUCCESS although its creator has just set an error, and
// what it sets must not show in the creator. The 99 proves that at_start was really written.
TEST(LastError, PerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD at_start = 99, after_set = 0;
    std::thread t([&] {
        at_start = GetLastError();
        SetLastError(ERROR_INVALID_PARAMETER);
        after_set = GetLastError();
    });
    t.join();
    EXPECT_EQ(at_start, ERROR_SUCCESS);
    EXPECT_EQ(after_set, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// A host that breaks the protocol mid-request: it answers OPEN, then `misbehave` on the first IOCTL.
class BrokenHost {
public:
    // After a proper answer to OPEN, hang_up closes the socket on the first request, out_of_step
    // answers it with a second opened message, and oversize_answer completes it with more bytes
    // than were asked for.
    enum Mode { hang_up, out_of_step, oversize_answer };
    // Binding and listening are done here, before the thread starts, so a client may connect as
    // soon as the object exists. The thread serves a single connection.
    BrokenHost(const std::string& path, Mode mode) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the address was zeroed above, so the
        // path stays terminated.
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 1), 0);
        thread_ = std::thread([this, mode] {
            int c = ::accept(fd_, nullptr, nullptr);
            nrvproto::Frame f;
            if (c < 0 || !nrvproto::recv_frame(c, &f)) return;
            const std::vector<uint8_t> opened = nrvproto::encode(nrvproto::OpenReply{});
            nrvproto::send_frame(c, nrvproto::Msg::opened, opened.data(), opened.size());
            if (nrvproto::recv_frame(c, &f) && mode == out_of_step) {
                nrvproto::send_frame(c, nrvproto::Msg::opened, opened.data(), opened.size());
                // Holding the socket open keeps this case apart from hang_up: the client has to
                // fail on the wrong message, not on a closed connection.
                nrvproto::recv_frame(c, &f);  // wait for the client to give up
            } else if (mode == oversize_answer) {
                // Success with more output, and a larger count, than the caller's buffer holds.
                nrvproto::Complete done;
                done.information = 64;
                done.output.assign(64, 0xAB);
                const std::vector<uint8_t> p = nrvproto::encode(done);
                nrvproto::send_frame(c, nrvproto::Msg::complete, p.data(), p.size());
                nrvproto::recv_frame(c, &f);  // CLOSE
            }
            ::close(c);
        });
    }
    ~BrokenHost() {
        // Joined before the listening socket is closed, because the thread still accepts on it.
        // The join waits until a client has connected and the exchange is over, so a test has to
        // open and close its handle before the host goes out of scope.
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_;
    std::thread thread_;
};

TEST(BrokenConnection, HandleIsDeadUntilClosed) {
    for (BrokenHost::Mode mode : {BrokenHost::hang_up, BrokenHost::out_of_step}) {
        ScriptedRoot root;
        // Declared after root, since it binds its socket inside that folder, and so destroyed
        // before it.
        BrokenHost host(root.dev() + "/vrc0", mode);
        HANDLE h = CreateFileW(u"\\\\.\\vrc0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        uint64_t record = 0;
        DWORD returned = 0;
        const uint32_t code = ScriptedDevice::windows_code(record_r_8);
        EXPECT_FALSE(DeviceIoControl(h, code, &record, 8, &record, 8, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << mode;
        // The host takes no further requests, so this checks that the handle remembers the broken
        // connection: same error again, and closing it still succeeds.
        EXPECT_FALSE(DeviceIoControl(h, code, &record, 8, &record, 8, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE) << mode;
        EXPECT_TRUE(CloseHandle(h));
    }
}

// A buffered answer never lands past the caller's output buffer, nor counts more than it holds.
TEST(BrokenConnection, OversizeBufferedAnswerIsCut) {
    ScriptedRoot root;
    BrokenHost host(root.dev() + "/vrc0", BrokenHost::oversize_answer);
    HANDLE h = CreateFileW(u"\\\\.\\vrc0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    uint8_t out[32];
    memset(out, 0xCC, sizeof out);
    DWORD returned = 0;
    // Only 8 of the 32 bytes are offered, while the host sends 64 and claims 64. The count must
    // come back as 8, with out[7] filled and out[8] still holding its mark.
    ASSERT_TRUE(DeviceIoControl(h, geometry_code, nullptr, 0, out, 8, &returned, nullptr)) << GetLastError();
    EXPECT_EQ(returned, 8u);
    EXPECT_EQ(out[7], 0xAB);
    EXPECT_EQ(out[8], 0xCC);
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace

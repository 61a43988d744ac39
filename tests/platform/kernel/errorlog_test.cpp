// The error log of systems before Vista: packet allocation limits and injection, and written packets
// as System-log records (source, code, level, strings, dump data) and in the capture.
#include <cstring>

#include "kernel_fixture.h"
#include "nrvplat/memory.h"
#include "nrvplat/services.h"
#include "nrvstore/event_store.h"
#include "nt/ntddk.h"

namespace {

char driver_object_stand_in[64];
PVOID const driver = driver_object_stand_in;

// A packet with strings after the header and the dump data, as the driver fills it.
PVOID packet(NTSTATUS code, const std::vector<std::u16string>& strings, const std::vector<ULONG>& dump,
             UCHAR size = ERROR_LOG_MAXIMUM_SIZE) {
    // The allocator's null result is passed straight back, so a refused size reaches the calling
    // test as a null packet.
    auto* p = (IO_ERROR_LOG_PACKET*)IoAllocateErrorLogEntry(driver, size);
    if (!p) return nullptr;
    p->ErrorCode = code;
    p->DumpDataSize = (USHORT)(dump.size() * 4);
    if (!dump.empty()) std::memcpy(p->DumpData, dump.data(), dump.size() * 4);
    // The header already holds the first dump value, so only the values after it push the strings
    // back. With the 48-byte header, two values give 48 + 8 - 4 = 52, and an empty dump leaves the
    // strings at 48.
    p->StringOffset = (USHORT)(sizeof(IO_ERROR_LOG_PACKET) + (dump.size() ? dump.size() * 4 - 4 : 0));
    p->NumberOfStrings = (USHORT)strings.size();
    auto* at = (char*)p + p->StringOffset;
    for (const auto& s : strings) {
        // The copy includes the terminator but stops at the packet's end, so a long string loses
        // its tail and its NUL, and any string after it gets zero bytes.
        size_t n = std::min((s.size() + 1) * 2, (size_t)((char*)p + size - at));
        std::memcpy(at, s.c_str(), n);
        at += n;
    }
    return p;
}

}  // namespace

class ErrorLogTest : public KernelTest {
protected:
    // The service name becomes the provider of each error-log record, which is why the record test
    // expects "nrvtest".
    void configure(nrvplat::KernelConfig& config) override { config.service_name = "nrvtest"; }
    std::vector<nrvstore::EventRecord> system_log() {
        std::vector<nrvstore::EventRecord> r;
        EXPECT_EQ(nrvstore::EventStore(root()).read(nrvstore::EventLogName::system, &r), 0);
        return r;
    }
};

TEST_F(ErrorLogTest, PacketSizeLimitsAndZeroedContents) {
    auto* p = (UCHAR*)IoAllocateErrorLogEntry(driver, ERROR_LOG_MAXIMUM_SIZE);
    ASSERT_NE(p, nullptr);
    for (unsigned i = 0; i < ERROR_LOG_MAXIMUM_SIZE; ++i) ASSERT_EQ(p[i], 0) << i;
    // Writing hands the packet back to the system, so it must not be touched afterwards.
    IoWriteErrorLogEntry(p);
    // Sizes are refused at both ends: one byte over the maximum, the largest UCHAR, and one byte
    // short of the header. A null driver is refused even with a good size.
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, 255), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, sizeof(IO_ERROR_LOG_PACKET) - 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 64), nullptr);
}

TEST_F(ErrorLogTest, AllocationFailureCanBeInjected) {
    int rule = nrvplat::add_pool_fail_rule({nrvplat::PoolFailRule::Kind::every, "ElogE"});
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, 64), nullptr);
    // The rule fails matching allocations for as long as it is installed, so it has to go before
    // the second attempt can succeed.
    nrvplat::remove_pool_fail_rule(rule);
    PVOID p = IoAllocateErrorLogEntry(driver, 64);
    EXPECT_NE(p, nullptr);
    IoWriteErrorLogEntry(p);
}

TEST_F(ErrorLogTest, WrittenPacketBecomesASystemRecord) {
    nrvplat::clock_advance(5'000'000);
    PVOID p = packet(NTS(0xE0070004), {u"vrc0: board failed \u00e9"}, {0xDEADBEEF, 0x01020304});
    ASSERT_NE(p, nullptr);
    IoWriteErrorLogEntry(p);
    auto log = system_log();
    ASSERT_EQ(log.size(), 1u);
    const auto& r = log[0];
    EXPECT_EQ(r.provider, "nrvtest");
    EXPECT_EQ(r.event_id, 0xE0070004u);
    // The qualifiers are the upper 16 bits of the code: 0xE0070004 gives 0xE007.
    EXPECT_EQ(r.qualifiers, 0xE007u);
    EXPECT_EQ(r.level, 2);
    // The packet's UTF-16 text is stored as UTF-8, so the single unit 00E9 becomes the two bytes
    // C3 A9.
    EXPECT_EQ(r.strings, std::vector<std::string>{"vrc0: board failed \xC3\xA9"});
    // Dump values are kept as raw little-endian bytes, so 0xDEADBEEF starts with EF.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0xEF, 0xBE, 0xAD, 0xDE, 4, 3, 2, 1}));
    EXPECT_EQ(r.kind, nrvstore::EventKind::errorlog);
    EXPECT_EQ(r.computer, "NRVSIM");
    EXPECT_EQ(r.time_created, nrvplat::kernel_config().boot_system_time + 5'000'000);

    auto cap = nrvplat::error_log_capture();
    ASSERT_EQ(cap.size(), 1u);
    EXPECT_EQ(cap[0].error_code, 0xE0070004u);
    EXPECT_EQ(cap[0].strings, std::vector<std::u16string>{u"vrc0: board failed \u00e9"});
    EXPECT_EQ(cap[0].dump_data.size(), 8u);
}

TEST_F(ErrorLogTest, LevelFollowsTheSeverityBits) {
    struct {
        ULONG code;
        uint8_t level;
    } cases[] = {{0x60070002, 4}, {0xA0070003, 3}, {0xE0070004, 2}, {0x00070001, 4}};
    for (const auto& c : cases) IoWriteErrorLogEntry(packet(NTS(c.code), {u"x"}, {}));
    auto log = system_log();
    ASSERT_EQ(log.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i].event_id, cases[i].code);
        EXPECT_EQ(log[i].level, cases[i].level) << std::hex << cases[i].code;
    }
}

TEST_F(ErrorLogTest, StringsAreBoundedByThePacket) {
    // Two strings where the second runs to the packet's end without its NUL.
    PVOID p = packet(NTS(0x60070002), {u"first", std::u16string(200, u'y')}, {}, 100);
    ASSERT_NE(p, nullptr);
    IoWriteErrorLogEntry(p);
    auto cap = nrvplat::error_log_capture();
    ASSERT_EQ(cap.size(), 1u);
    ASSERT_EQ(cap[0].strings.size(), 2u);
    EXPECT_EQ(cap[0].strings[0], u"first");
    // The strings start at 48 and "first" with its NUL takes 12 bytes, which leaves 40 bytes, or
    // 20 characters, of the 200.
    EXPECT_EQ(cap[0].strings[1], std::u16string((100 - 48 - 12) / 2, u'y'));
}

TEST_F(ErrorLogTest, WritingAPacketTwiceIsReported) {
    expect_fault("bad error-log packet");
    PVOID p = packet(NTS(0x60070002), {u"once"}, {});
    IoWriteErrorLogEntry(p);
    IoWriteErrorLogEntry(p);
    // The second write is reported as a fault and must not add another record.
    EXPECT_EQ(system_log().size(), 1u);
}

// User copies in their in-process form: registered ranges, faults that return the full length,
// chunking through the process, kernel requestors and the PASSIVE rule.
#include <cstring>
#include <vector>

#include "kernel_fixture.h"
#include "nrvplat/memory.h"
#include "nt/ntddk.h"

namespace {

// Each test hands the thread a process object that lives on its own stack, so the fixture has to
// detach it once the body is over.
class UserMemoryTest : public KernelTest {
protected:
    void TearDown() override {
        // The thread would otherwise keep a pointer to a destroyed local.
        // KernelRequestorCopiesPlainly also asserts that it starts with no process attached.
        nrvplat::set_thread_process(nullptr);
        KernelTest::TearDown();
    }
};

TEST_F(UserMemoryTest, CopiesWithinRegisteredRanges) {
    std::vector<uint8_t> user(256, 0x33), kernel(256, 0);
    nrvplat::InProcessUser process;
    process.add_range(user.data(), 128);
    process.add_range(user.data() + 128, 128);  // two touching ranges cover the buffer
    nrvplat::set_thread_process(&process);
    EXPECT_EQ(nrvplat_copy_from_user(kernel.data(), user.data(), 256), 0u);
    EXPECT_EQ(kernel, user);
    std::fill(kernel.begin(), kernel.end(), 0x44);
    // 100 bytes from offset 16 cover 16 to 115, so 115 is the last byte changed and 116 still
    // holds its old 0x33.
    EXPECT_EQ(nrvplat_copy_to_user(user.data() + 16, kernel.data(), 100), 0u);
    EXPECT_EQ(user[16], 0x44);
    EXPECT_EQ(user[115], 0x44);
    EXPECT_EQ(user[116], 0x33);
}

TEST_F(UserMemoryTest, FaultsReturnTheFullLength) {
    std::vector<uint8_t> user(64), kernel(64);
    nrvplat::InProcessUser process;
    process.add_range(user.data(), 32);
    nrvplat::set_thread_process(&process);
    const auto top = reinterpret_cast<const uint8_t*>(nrvplat::user_address_top);
    // Only the first 32 bytes are registered. The first case starts inside them but ends at 16 +
    // 32 = 48, so a good start address does not save it. The last one starts 4 bytes below the end
    // of the address space, so its end wraps round to 4.
    struct Case {
        const char* name;
        const void* address;
        size_t length;
    } cases[] = {
        {"passes the registered range", user.data() + 16, 32},
        {"unregistered", kernel.data(), 8},
        {"null", nullptr, 8},
        {"passes the user top", top - 4, 8},
        {"wraps", reinterpret_cast<const void*>(~0ull - 3), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nrvplat_copy_from_user(kernel.data(), c.address, c.length), c.length);
        EXPECT_EQ(nrvplat_copy_to_user(const_cast<void*>(c.address), kernel.data(), c.length), c.length);
    }
    // Length 0 succeeds whatever the address.
    EXPECT_EQ(nrvplat_copy_from_user(kernel.data(), nullptr, 0), 0u);
}

// Records how a copy reaches the process.
class RecordingProcess : public nrvplat::UserProcess {
public:
    std::vector<size_t> reads;
    // SIZE_MAX matches no index that read() can reach, so by default every chunk succeeds.
    size_t fail_at = SIZE_MAX;  // chunk index that faults
    // The length is logged before the result is worked out, which makes size() - 1 the index of
    // the current chunk. The output is filled even for the chunk that fails.
    bool read(uint64_t, void* out, size_t length) override {
        reads.push_back(length);
        memset(out, 0x77, length);
        return reads.size() - 1 != fail_at;
    }
    bool write(uint64_t, const void*, size_t) override { return true; }
    uint32_t pid() const override { return 7; }
};

TEST_F(UserMemoryTest, UserCopiesGoThroughTheProcessInChunks) {
    const size_t length = 2 * nrvplat::user_copy_chunk + 10;
    std::vector<uint8_t> kernel(length);
    RecordingProcess process;
    nrvplat::set_thread_process(&process);
    // Nothing is mapped here by the test. The address can be arbitrary because RecordingProcess
    // ignores it.
    const void* user_address = reinterpret_cast<const void*>(0x10000000ull);
    EXPECT_EQ(nrvplat::copy_from_user(kernel.data(), user_address, length), 0u);
    EXPECT_EQ(process.reads, (std::vector<size_t>{nrvplat::user_copy_chunk, nrvplat::user_copy_chunk, 10}));
    EXPECT_EQ(kernel[length - 1], 0x77);

    process.reads.clear();
    process.fail_at = 1;
    // Chunk 0 was delivered and chunk 1 failed, yet the result is the whole length and not the
    // part left over. Callers can't use it to learn how much arrived.
    EXPECT_EQ(nrvplat::copy_from_user(kernel.data(), user_address, length), length);
    EXPECT_EQ(process.reads.size(), 2u);  // stops at the failed chunk
}

TEST_F(UserMemoryTest, KernelRequestorCopiesPlainly) {
    // With no process attached the copy runs as a kernel requestor, so these unregistered vectors
    // are accepted.
    ASSERT_EQ(nrvplat::thread_process(), nullptr);
    std::vector<uint8_t> a(100, 9), b(100, 0);
    EXPECT_EQ(nrvplat_copy_from_user(b.data(), a.data(), a.size()), 0u);
    EXPECT_EQ(a, b);
}

TEST_F(UserMemoryTest, CopyAbovePassiveIsReported) {
    expect_fault("IRQL_NOT_LESS_OR_EQUAL");
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(nrvplat_copy_to_user(b, a, 4), 0u);  // checked: the copy still happens
    KeLowerIrql(old);
    EXPECT_EQ(b[3], 4);
    EXPECT_EQ(fault_count("IRQL_NOT_LESS_OR_EQUAL"), 1u);
}

// Under a fast mutex (APC) a handler may still reach its caller's buffer.
TEST_F(UserMemoryTest, CopyAtApcIsAllowed) {
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {};
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(nrvplat_copy_to_user(b, a, 4), 0u);
    EXPECT_EQ(nrvplat_copy_from_user(b, a, 4), 0u);
    KeLowerIrql(old);
    EXPECT_EQ(b[3], 4);
}

}  // namespace

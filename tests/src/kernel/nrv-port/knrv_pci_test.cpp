// Configuration access through the ports: address forming, data port per width, the saved latch,
// the checks of the 16-bit board write, and the lock that keeps concurrent callers apart.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/knrv_pci.h"
#include "nrvplat/services.h"

namespace {

// Three different non-zero numbers, so a bus, device or function put into the wrong field of the
// address would miss the attached space.
constexpr uint8_t kBus = 3, kDevice = 5, kFunction = 2;

class PciTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        space_ = std::make_shared<nrvplat::PlainConfigSpace>(0x1AED, 0x3001);
        for (int i = 0; i < 256; ++i) {
            // Since 7 is odd, i * 7 + 3 modulo 256 gives a different byte at each of the 256
            // offsets, so a read from a wrong offset cannot match by chance. Offset 0x0E holds 14
            // * 7 + 3 = 101 = 0x65.
            space_->bytes[i] = (uint8_t)(i * 7 + 3);
        }
        nrvplat::pci_attach(kBus, kDevice, kFunction, space_);
    }
    void TearDown() override {
        nrvplat::pci_clear();
        KernelTest::TearDown();
    }
    uint32_t at(uint16_t offset, int bytes) const {
        // Cleared first because the copy fills only the low bytes on a little-endian machine.
        // bytes must be at most 4, and offset + bytes must stay within the array.
        uint32_t v = 0;
        std::memcpy(&v, &space_->bytes[offset], bytes);
        return v;
    }
    // Shared with the platform's PCI services, so a test can compare a port access with the
    // register bytes themselves.
    std::shared_ptr<nrvplat::PlainConfigSpace> space_;
};

ULONG* latch() { return reinterpret_cast<ULONG*>((ULONG_PTR)PCI_CONFIG_ADDRESS_PORT); }

struct ReadCase {
    ULONG bus, device, function, offset;
    int size_code;
    int width;  // bytes expected to change in the caller's buffer
};

TEST_F(PciTest, ReadTransfersEachWidthAndRestoresTheLatch) {
    // The last case passes device 0x25 and function 0x0A. Cut to five and three bits they are 5
    // and 2 again, so the read must reach the same space.
    const ReadCase cases[] = {
        {kBus, kDevice, kFunction, 0x0E, KNRV_PCI_SIZE_8, 1},   // port 0xCFE, address ...0C
        {kBus, kDevice, kFunction, 0x0D, KNRV_PCI_SIZE_8, 1},
        {kBus, kDevice, kFunction, 0x0E, KNRV_PCI_SIZE_16, 2},  // port 0xCFE as a word
        {kBus, kDevice, kFunction, 0x02, KNRV_PCI_SIZE_16, 2},
        {kBus, kDevice, kFunction, 0x08, KNRV_PCI_SIZE_32, 4},
        {kBus, kDevice | 0x20, kFunction | 0x08, 0x3C, KNRV_PCI_SIZE_32, 4},  // device and function masked
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset 0x" << std::hex << c.offset << " size " << c.size_code);
        // A latch value that none of the reads forms, since it has bus 0 where they use bus 3. A
        // read that left its own address behind would fail the last check of the loop.
        WRITE_PORT_ULONG(latch(), 0x80000A04u);
        uint32_t data = 0xDEADBEEF;
        EXPECT_EQ(knrv_pci_cfg_read(0, c.bus, c.device, c.function, c.offset, c.size_code, 0, &data), 0);
        // The expected value starts from the same filler and takes only width bytes. The 8-bit
        // read at 0x0E must give 0xDEADBE65, so a transfer wider than asked shows as well as a
        // wrong byte.
        uint32_t expected = 0xDEADBEEF;
        std::memcpy(&expected, &space_->bytes[c.offset], c.width);
        EXPECT_EQ(data, expected);
        EXPECT_EQ(READ_PORT_ULONG(latch()), 0x80000A04u);
    }
}

TEST_F(PciTest, WriteTransfersEachWidthAndUnknownSizeMovesNothing) {
    std::memset(&space_->writable[0x40], 0xFF, 16);
    const uint8_t b = 0x9C;
    const uint16_t w = 0xBEEF;
    const uint32_t d = 0x12345678;
    EXPECT_EQ(knrv_pci_cfg_write(0, kBus, kDevice, kFunction, 0x41, KNRV_PCI_SIZE_8, 0, &b), 0);
    EXPECT_EQ(knrv_pci_cfg_write(0, kBus, kDevice, kFunction, 0x46, KNRV_PCI_SIZE_16, 0, &w), 0);
    EXPECT_EQ(knrv_pci_cfg_write(0, kBus, kDevice, kFunction, 0x48, KNRV_PCI_SIZE_32, 0, &d), 0);
    // The neighbour below the byte write keeps its pattern, 0x1C3 cut to 0xC3, so the 8-bit write
    // did not spread over its dword.
    EXPECT_EQ(at(0x40, 1), (uint32_t)(0x40 * 7 + 3) & 0xFF);
    EXPECT_EQ(at(0x41, 1), b);
    EXPECT_EQ(at(0x46, 2), w);
    EXPECT_EQ(at(0x48, 4), d);

    uint8_t before[256];
    std::memcpy(before, space_->bytes, sizeof(before));
    // Size code 3 still answers 0, so the result does not tell a caller that nothing moved. The
    // bytes at 0x4C are writable here, which leaves the size code as the reason they stay
    // unchanged.
    EXPECT_EQ(knrv_pci_cfg_write(0, kBus, kDevice, kFunction, 0x4C, 3, 0, &d), 0);
    uint32_t untouched = 0xCAFEF00D;
    EXPECT_EQ(knrv_pci_cfg_read(0, kBus, kDevice, kFunction, 0x4C, 3, 0, &untouched), 0);
    EXPECT_EQ(untouched, 0xCAFEF00Du);
    EXPECT_EQ(std::memcmp(before, space_->bytes, sizeof(before)), 0);
}

TEST_F(PciTest, Write16ChecksItsArgumentsBeforeWriting) {
    // Everything writable, so a write that should have been refused would show anywhere.
    std::memset(space_->writable, 0xFF, 256);
    pci_dev board{};
    board.bus = kBus;
    board.slot = kDevice;
    board.function = kFunction;
    struct Case {
        const pci_dev* dev;
        ULONG offset;
        USHORT value;
        int result;
    } const cases[] = {
        {&board, 0x40, 0, -22},        // value 0
        {&board, 256, 0x1234, -22},    // would alias offset 0 through the ports
        {&board, 0x1000, 0x1234, -22},
        {nullptr, 0x40, 0x1234, -22},  // no pci_dev
    };
    // The whole space is compared after each refusal, because a write to an aliased offset would
    // land away from the one passed in.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " value " << c.value);
        uint8_t before[256];
        std::memcpy(before, space_->bytes, sizeof(before));
        EXPECT_EQ(knrv_pci_cfg_write16(c.dev, c.offset, c.value), c.result);
        EXPECT_EQ(std::memcmp(before, space_->bytes, sizeof(before)), 0);
    }
    EXPECT_EQ(knrv_pci_cfg_write16(&board, 0x4A, 0x2D5F), 0);
    EXPECT_EQ(at(0x4A, 2), 0x2D5Fu);
    EXPECT_EQ(knrv_pci_cfg_write16(&board, 0xFE, 0x0102), 0);  // the last word reachable
    EXPECT_EQ(at(0xFE, 2), 0x0102u);
}

TEST_F(PciTest, ConcurrentReadersOfTwoRegistersAlwaysGetTheirOwn) {
    // Taken straight from the space: 0x18110A03 at offset 0 and 0x5049423B at offset 8. They must
    // differ, or a reader given the other register's value would go unnoticed.
    const uint32_t reg_a = at(0x00, 4), reg_b = at(0x08, 4);
    ASSERT_NE(reg_a, reg_b);
    constexpr int kThreads = 6, kReads = 3000;
    std::vector<int> wrong(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. The other captures are references,
        // which stay valid since the threads are joined before the function returns.
        threads.push_back(kernel_thread([&, t] {
            const ULONG offset = (t & 1) ? 0x08 : 0x00;
            const uint32_t expected = (t & 1) ? reg_b : reg_a;
            ++ready;
            while (ready < kThreads) {  // start together, so the readers overlap
                std::this_thread::yield();
            }
            for (int i = 0; i < kReads; ++i) {
                uint32_t v = 0;
                knrv_pci_cfg_read(0, kBus, kDevice, kFunction, offset, KNRV_PCI_SIZE_32, 0, &v);
                // Each thread counts in its own element, so no lock is needed, and the totals are
                // read only after the joins.
                wrong[t] += v != expected;
            }
        }));
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    }
}

}  // namespace

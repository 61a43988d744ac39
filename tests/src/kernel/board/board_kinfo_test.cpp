// The board's statistics named values: the directory and its leaves, the ECC totals and their interval
// read twice in a row, the board summary, the software-correction histogram and the leaves a board
// without a power monitor or interrupt information lacks.
#include "board/board_kinfo.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/nand_dev.h"
#include "common/nand_part.h"
#include "kernel_fixture.h"
#include "nand/soft_ecc.h"
#include "nrv-port/kinfo.h"

namespace {

// Fixture for one hand-built device. Each test fills in counters or board fields, calls
// board_kinfo_register and then reads the leaves by name, as a program would.
class BoardKinfoTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(kinfo_init(), 0);
        ASSERT_EQ(board_kinfo_init(), 0);
        // A zeroed allocation makes every counter start at 0 and every node pointer start null,
        // which the expected texts and the teardown loop rely on.
        dev = static_cast<nand_dev*>(std::calloc(1, sizeof(nand_dev)));
        std::strcpy(dev->name, "vrc0");
        std::strcpy(dev->short_name, "vrc0");
        tessela_channel* c = &dev->channel;
        c->dev = dev;
        // The channel is its own master, so it stands for a single-pipeline board.
        c->master = c;
        std::strcpy(c->board.mid.product_name, "SIMCARD-1");
        std::strcpy(c->board.serial_text, "SIM000123");
        c->board.thermal.limit_c = 85;
        // 1024 blocks of 256 pages of 16384 bytes make 2^32 bytes, the 4 GBytes that the board
        // summary must print.
        c->geometry.num_erase_blocks = 1024;
        c->geometry.block_num_pages = 256;
        c->geometry.page_size = 16384;
        c->geometry.total_pads = 4;
        c->nand.cell = NAND_CELL_MLC;
    }
    void TearDown() override {
        // Nodes go in reverse index order, before the directory layer is shut down and before the
        // device that holds their pointers is freed. The test i-- > 0 lets an unsigned index reach
        // 0 without wrapping.
        for (uint32_t i = NAND_DEV_KINFO_NODES; i-- > 0;) kinfo_remove_tree(&dev->kinfo_nodes[i]);
        board_kinfo_exit();
        kinfo_exit();
        std::free(corrections);
        std::free(ecc);
        std::free(dev);
        KernelTest::TearDown();
    }
    // A program's read: the length, then the text (which the driver measures and prints again).
    static std::string text(const std::string& leaf) {
        proc_key_header h = {};
        std::string name = "norvan.tessela.vrc0." + leaf;
        std::strcpy(h.name, name.c_str());
        if (info_ioctl_proc(&h, nullptr) != 0) return "<none>";
        std::string out(h.size, '\0');
        // The second call may change h.size, so the text is cut to the size it reports. "<failed>"
        // keeps an error in this pass apart from a missing leaf.
        return info_ioctl_proc(&h, out.data()) == 0 ? out.substr(0, h.size) : "<failed>";
    }
    void with_histogram(uint32_t t) {
        ecc = static_cast<soft_ecc*>(std::calloc(1, sizeof(soft_ecc)));
        ecc->params.t = t;
        // There is one row of t counters for each statistics pad, plus a last row for the events.
        // TearDown frees both blocks, and freeing null is harmless when a test never calls this.
        corrections = static_cast<uint32_t*>(std::calloc((SOFT_ECC_STAT_PADS + 1) * t, sizeof(uint32_t)));
        ecc->corrections = corrections;
        dev->channel.ecc = ecc;
    }

    nand_dev* dev = nullptr;
    soft_ecc* ecc = nullptr;
    uint32_t* corrections = nullptr;
};

TEST_F(BoardKinfoTest, IntervalEccReadTwiceGivesARealInterval) {
    tessela_channel* c = &dev->channel;
    ASSERT_EQ(board_kinfo_register(dev), 0);
    c->ecc_corrected = 40;
    c->rr_stats.eq_retries = 3;
    c->rr_stats.parity_sub_attempts = 9;
    // One call to text() formats the leaf twice, once to measure and once to print. If measuring
    // moved the interval's baseline, the printed pass would show 0 instead of 40.
    const std::string first = text("interval-ecc");
    EXPECT_EQ(first,
              "ecc errors: 0\necc bits corrected: 40\ntotal equalization retry: 3\n"
              "total equalization retry attempts: 0\ntotal parity substitutions: 0\ntotal parity sub attempts: 9\n")
        << "the measuring pass must not take the increase the printing pass shows";
    EXPECT_EQ(text("interval-ecc"),
              "ecc errors: 0\necc bits corrected: 0\ntotal equalization retry: 0\n"
              "total equalization retry attempts: 0\ntotal parity substitutions: 0\ntotal parity sub attempts: 0\n")
        << "nothing happened between the reads";
    c->ecc_corrected = 45;
    // The earlier reads left the baseline at 40, so the interval is 45 - 40 = 5, while the plain
    // ecc leaf still shows 45.
    EXPECT_NE(text("interval-ecc").find("ecc bits corrected: 5\n"), std::string::npos);
    EXPECT_NE(text("ecc").find("ecc bits corrected: 45\n"), std::string::npos) << "the totals stay totals";
}

TEST_F(BoardKinfoTest, LeavesOfABoardWithoutPowerMonitor) {
    tessela_channel* c = &dev->channel;
    // The dma0 line gives the completed count before the emitted count, so these two values print
    // as "write 7 9". The dma1 leaf is the read direction and stays at zero.
    c->dma_write_completed = 7;
    c->dma_stats[0].emitted = 9;
    c->ecc_sbeu = 2;
    c->board.bus_present = 1;
    c->alloc_memory = 4096;
    ASSERT_EQ(board_kinfo_register(dev), 0);
    EXPECT_EQ(text("dma0"), "write 7 9\n");
    EXPECT_EQ(text("dma1"), "read 0 0\n");
    EXPECT_EQ(text("fpga_upsets"), "SBEU  : 2\nSBEU-F: 0\nMBEU  : 0\n");
    EXPECT_EQ(text("bus_enumerated"), "yes\n");
    EXPECT_EQ(text("mem_stats.alloced_bytes"), "4096\n");
    EXPECT_EQ(text("irqs"), "not available.\n");
    EXPECT_EQ(text("power_monitor.bus_millivolts"), "<none>") << "only with a power monitor";
    EXPECT_NE(dev->kinfo_nodes[BOARD_KINFO_NODE_MEM], nullptr);
    // The power directory's node stays null, not just its leaves, because nothing set up a power
    // monitor on this board.
    EXPECT_EQ(dev->kinfo_nodes[BOARD_KINFO_NODE_POWER], nullptr);
    const std::string width20 = std::string(19, ' ') + "0\n";  // %20llu of 0
    EXPECT_EQ(text("program"), "programs issued: " + width20 + "page pads:       " + width20 + "page pad bytes:  " + width20);
}

TEST_F(BoardKinfoTest, BoardSummary) {
    ASSERT_EQ(board_kinfo_register(dev), 0);
    const std::string info = text("board_info");
    // rfind with start position 0 can match only at the beginning, so this checks the first two
    // lines as a prefix.
    EXPECT_EQ(info.rfind("Norvan SIMCARD-1\n   Size:         4 GBytes unformatted\n", 0), 0u) << info;
    EXPECT_NE(info.find("   SN:           SIM000123\n"), std::string::npos);
    EXPECT_NE(info.find("   NAND type:    MLC (1)\n"), std::string::npos);
    // The mode changes after registration and the next read shows it, so the summary is formatted
    // from the live fields at each read.
    dev->channel.board.mid.smlc_mode = 1;
    EXPECT_NE(text("board_info").find("   NAND type:    SLC (em-1)\n"), std::string::npos);
}

TEST_F(BoardKinfoTest, HistogramOfFourPads) {
    with_histogram(2);
    // A counter's index is pad * t + (bits - 1), with t = 2 here.
    corrections[0 * 2 + 0] = 5;  // pad 0: five chunks with 1 bit
    corrections[1 * 2 + 1] = 3;  // pad 1: three with 2 bits
    // The row after the last statistics pad holds events. Its total is a plain count, 4, whereas
    // pad totals are weighted by bits: pad 1 gives 3 * 2 = 6, and both pads together give 5 + 6 =
    // 11.
    corrections[SOFT_ECC_STAT_PADS * 2 + 1] = 4;
    ASSERT_EQ(board_kinfo_register(dev), 0);
    EXPECT_EQ(text("soft_ecc_corrections"),
              "pad 0: 1=5 2=0 total=5\n"
              "pad 1: 1=0 2=3 total=6\n"
              "pad 2: 1=0 2=0 total=0\n"
              "pad 3: 1=0 2=0 total=0\n"
              "totals: 1=5 2=3 total=11\n"
              "events: 1=0 2=4 total=4\n");
}

}  // namespace

// The channel's initialisation with its NAND-side hardware initialisation, on the simulated card's part
// profiles and faults: geometry, pads and modules, refusals, the channel reset and the exit.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "board_rig.h"
#include "pool_failure.h"
#include "common/nand_dev.h"
#include "nand/channel_lifecycle.h"
#include "nand/completion_ring.h"
#include "nand/completion_workers.h"
#include "nand/dyneq.h"
#include "nand/hcq.h"
#include "nand/hw_init.h"
#include "nand/intr_config.h"
#include "nand/lebmap_row.h"
#include "nand/request_sync.h"
#include "nrvplat/services.h"
#include "nand/request.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_pci.h"

namespace {

// Brings a channel up and down on a simulated card and checks the channel's fields, the register
// writes and the captured log. A test describes a card, has start() build it and prepare the
// channel, injects faults where it needs them, and calls init(), which initialises the channel
// under the running clock. Faults go in after start(), because start() makes a new card. init()
// records its outcome in initialised_, and exit_channel() acts only when that is set, so start()
// and TearDown() can both call it after a success, a refusal or an earlier exit.
class HwInitTest : public BoardRigTest {
protected:
    void SetUp() override {
        BoardRigTest::SetUp();
        // A fatal failure in the base set-up returns only from that function, so without this
        // check the rest would run on a rig that is not complete.
        if (HasFatalFailure()) return;
        ASSERT_EQ(tessela_create_request_caches(), 0);
        init_twowire_mutex();
        nrvplat::clear_debug_capture();
    }
    // Undoes the set-up in reverse: the channel goes while the request caches still exist, then
    // the caches, then the rig.
    void TearDown() override {
        exit_channel();
        tessela_destroy_request_cache(&tessela_request_cache);
        tessela_destroy_request_cache(&norvan_ioctx_cache);
        BoardRigTest::TearDown();
    }

    // The controller as the board leaves it before the channel's initialisation.
    void start(const nrvcard::CardConfig& config) {
        // Lets one test start several cards in turn: a channel still up from the card before is
        // exited before its card is replaced.
        exit_channel();
        make_card(config);
        // Drops the writes recorded so far, so that written() shows only what the code under test
        // does from here on.
        clear_writes();
        dev_ = wired();
        std::strcpy(dev_->short_name, "vrc0");
        ch = &dev_->channel;
        std::snprintf(ch->name, sizeof(ch->name), "vrc0");
        mid_settings& mid = ch->board.mid;
        // Deliberately larger than the part: the default card has 128 blocks, and the first test
        // sees the range cut to that number.
        mid.leb_range_num = 0xFFFF;
        mid.dual_plane = 2;
        mid.nand_slc_mode = -1;
        mid.max_banks = 256;
        // Sets the interrupt threshold and the pad grouping, which the initialisation expects to
        // find in the channel already.
        tessela_intr_init(ch);
    }
    int init() {
        // Starts at a value that is neither success nor one of the negative error codes, so a call
        // that never ran cannot pass for either.
        int rc = 1;
        with_clock_running([&] { rc = tessela_channel_init(ch, dev_); });
        initialised_ = rc == 0;
        return rc;
    }
    void exit_channel() {
        if (!initialised_) return;
        with_clock_running([&] { tessela_channel_exit(ch); });
        initialised_ = false;
    }
    // Describes a fault but does not inject it. Left at their defaults, bank and pad match
    // everywhere: dead_pad with pad 7 alone hits pad 7 in every bank, while (2, 3) hits pad 3 of
    // bank 2 only.
    nrvcard::Fault fault(nrvcard::FaultKind kind, int bank = nrvcard::any, int pad = nrvcard::any) {
        nrvcard::Fault f;
        f.kind = kind;
        f.where.bank = bank;
        f.where.pad = pad;
        f.sticky = true;
        return f;
    }

    // Points into dev_->channel and is not owned here. Each start() sets both pointers again, so a
    // channel's fields can be changed only after it.
    tessela_channel* ch = nullptr;
    nand_dev* dev_ = nullptr;
    bool initialised_ = false;
};

TEST_F(HwInitTest, TheDefaultSlcPartGivesTheChannelItsGeometry) {
    start(nrvcard::CardConfig{});
    ASSERT_EQ(init(), 0);
    const tessela_geometry& g = ch->geometry;
    EXPECT_EQ(g.banks, 4u);
    EXPECT_EQ(g.planes, 1u);
    EXPECT_EQ(g.data_pads, 7u);
    EXPECT_EQ(g.parity_pads, 1u);
    EXPECT_EQ(g.total_pads, 8u);
    EXPECT_EQ(g.ecc_chunk_size, 512u);
    EXPECT_EQ(g.ecc_chunk_size_raw, 576u);
    // 7 data pads of 2112 raw bytes give 14784 bytes, which hold 25 chunks of 576. The count is
    // brought down to a multiple of 8, so 24 remain, and 24 x 512 is 12288.
    EXPECT_EQ(g.page_size, 12288u) << "24 raw chunks per bank page";
    EXPECT_NE(ch->board.pci_baseline.time_us, 0u) << "the board's first channel takes the PCIe baseline";
    EXPECT_EQ(ch->pci_status[0].time_us, 0u) << "the rotating snapshots start empty";
    EXPECT_EQ(ch->guaranteed_page_bytes, 4096u) << "5 good pads, 4 of them data: 14 chunks, 8 after padding";
    // 4 banks of 64 pages each, 64 being 2 to the power of log2_pages_per_block, 6. In the same
    // way the 128 blocks below need 7 address bits.
    EXPECT_EQ(g.block_num_pages, 256u);
    EXPECT_EQ(g.num_erase_blocks, 128u) << "the range is cut to the blocks";
    // Counted with the guaranteed page size of 4096 and not with the full 12288, so the EB's size
    // holds even when pads are lost down to the floor of 5.
    EXPECT_EQ(ch->eb_data_bytes, 256u * 4096u);
    EXPECT_EQ(g.pad_floor, 5u);
    EXPECT_EQ(g.pad_raw_bytes, 2112u);
    EXPECT_EQ(g.ecc_correctable, 39u);
    EXPECT_EQ(g.ecc_hw_correction, 20u);
    EXPECT_EQ(g.ecc_expected_bits, 38u);
    EXPECT_EQ(ch->log2_pages_per_block, 6u);
    EXPECT_EQ(ch->block_address_bits, 7u);
    EXPECT_EQ(ch->read_continue, 0) << "kind 2 without a windowed BAR";
    EXPECT_EQ(ch->open_page_cache, 0);
    EXPECT_EQ(ch->data_rate_factor, 1u);
    EXPECT_EQ(ch->cmd_hooks.eq_lookup, nullptr);
    EXPECT_NE(ch->cmd_hooks.read_layout, nullptr);
    EXPECT_NE(ch->lebmap, nullptr);
    EXPECT_NE(ch->eb_info_table, nullptr);
    EXPECT_NE(ch->ecc, nullptr);
    EXPECT_TRUE(ch->header_id_state[0] || ch->header_id_state[1]);
    EXPECT_EQ(ch->state.value, TESSELA_CHANNEL_RUNNING);
    EXPECT_EQ(ch->ecc_chunk_tag, 1u) << "the card counts its chunk tags from 1 after a reset";
    EXPECT_EQ(ch->completion_queue->failure_queue, (uint32_t)TESSELA_CQ_FAILURE_INITIALISING)
        << "failures stay queued until the start";
    // back() takes the last value written to a register, so earlier writes to it during the
    // initialisation are not checked here.
    EXPECT_EQ(written(0x124).back(), 0xFu);
    EXPECT_EQ(written(0x1538).back(), 8u);
    EXPECT_EQ(written(0x153C).back(), 1u) << "one module";
    EXPECT_EQ(written(0x41C).back(), 4u);
    EXPECT_EQ(written(0x320).back(), 0xF7F7F7F7u);
    EXPECT_TRUE(dev_->pipeline_setup);
    EXPECT_EQ(logged("vrc0: Powercut flush: Not Supported.\n"), 1u);
}

// Differs from the default card in three settings: the part profile, the windowed BAR and the
// threshold tables. Read-continue and the open-page cache, both 0 on the default card, are
// therefore expected to be on.
TEST_F(HwInitTest, TheWindowedEqualisationPartUploadsItsThresholdWords) {
    nrvcard::CardConfig config;
    config.part = nrvcard::part_profile("equalisation");
    config.windowed = true;
    config.threshold_tables = true;
    start(config);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ch->geometry.planes, 2u);
    EXPECT_EQ(ch->two_plane_mode, 1u);
    EXPECT_EQ(ch->nand_program_mode, 1u);
    EXPECT_EQ(ch->read_continue, 1);
    EXPECT_EQ(ch->open_page_cache, 1);
    EXPECT_EQ(ch->log2_pages_per_block, 8u);
    EXPECT_EQ(ch->geometry.num_erase_blocks, 2048u);
    // 4 banks of 2^8 pages make 1024, the same product as the default part's 4 << 6.
    EXPECT_EQ(ch->geometry.block_num_pages, 4u << 8);
    EXPECT_EQ(ch->reserved_pages, 1);
    // The profile's upload word with the threshold count in bits 24-27, and its command bytes.
    ASSERT_FALSE(written(0x1800).empty());
    // The 4 placed at bit 24 is the same count that the lookup below returns in thresholds.count.
    EXPECT_EQ(written(0x1800).back(), 197103u | 4u << 24);
    EXPECT_EQ(written(0x1804).back(), 0x00A100A0u);
    EXPECT_EQ(written(0x1808).back(), 0x00A300A2u);
    // Without the manufacturing data's blobs the model has no table: every offset starts at 0.
    EXPECT_EQ(ch->nand.eq.enable, 1);
    // Fatal on a mismatch because the next step calls through the pointer, which is null on a part
    // without equalisation.
    ASSERT_EQ(ch->cmd_hooks.eq_lookup, dyneq_eq_lookup);
    tessela_eq_cache thresholds{};
    ASSERT_EQ(ch->cmd_hooks.eq_lookup(ch, 5, 3, &thresholds), 0);
    EXPECT_EQ(thresholds.count, 4u);
    EXPECT_EQ(thresholds.bytes[3][7], 0u);
}

TEST_F(HwInitTest, EverySupportedPadCountInitialisesAndMorePadsThanAProbeHoldsAreRefusedFirst) {
    // The total is the data pads plus one parity pad, so 29 data pads make 30, the largest count
    // accepted, and 30 make 31, the first one refused. A modules value of 0 means that the module
    // register is not compared.
    const struct {
        unsigned data;
        uint32_t layout;
        int rc;
        uint32_t total, modules;
    } cases[] = {
        {7, 1, 0, 8, 1},   {11, 2, 0, 12, 3}, {15, 1, 0, 16, 2},          {23, 1, 0, 24, 3},
        {24, 1, 0, 25, 0}, {29, 1, 0, 30, 3}, {30, 1, -KNRV_EINVAL, 0, 0}, {31, 1, -KNRV_EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        nrvcard::CardConfig config;
        config.data_pads = c.data;
        start(config);
        // Has to follow start(), which sets ch to the new device's channel.
        ch->board.mid.module_layout = c.layout;
        // Clears the lines of earlier cases, so that a count of 1 belongs to this case alone.
        nrvplat::clear_debug_capture();
        ASSERT_EQ(init(), c.rc) << c.data + 1;
        // The refusal must come before the hardware is probed: the probe register was never
        // written and no completion queue was kept.
        if (c.rc) {
            EXPECT_EQ(logged("vrc0: Too many pads for driver " + std::to_string(c.data + 1) + " > 30\n"), 1u);
            EXPECT_TRUE(written(0x1784).empty()) << "no pad was read";
            EXPECT_EQ(ch->completion_queue, nullptr) << "nothing kept";
            continue;
        }
        EXPECT_EQ(ch->geometry.total_pads, c.total);
        if (c.modules) {
            EXPECT_EQ(written(0x153C).back(), c.modules) << c.total;
        }
        exit_channel();
    }
}

// Three kinds of pad loss with three outcomes: a pad dead in one bank is tolerated, a pad dead in
// every bank shrinks the channel, and a pad write-protected in a single bank refuses it
// altogether.
TEST_F(HwInitTest, AbsentWriteProtectedAndBadPads) {
    // A pad dead in one bank is failed for that bank only; the channel keeps all its pads.
    start(nrvcard::CardConfig{});
    card().inject(fault(nrvcard::FaultKind::dead_pad, 2, 3));
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ch->geometry.total_pads, 8u);
    exit_channel();

    // The top pad dead in every bank is trimmed away, and 7 pads have no module layout.
    start(nrvcard::CardConfig{});
    // Pads are numbered 0 to 7, so losing pad 7 leaves the run 0 to 6. The trimming itself
    // succeeds; it is the count of 7 that no layout accepts.
    card().inject(fault(nrvcard::FaultKind::dead_pad, nrvcard::any, 7));
    EXPECT_EQ(init(), -KNRV_EHW_CHECK);
    EXPECT_EQ(logged("vrc0: UNKNOWN PAD CONFIGURATION -- pads = 7\n"), 1u);

    start(nrvcard::CardConfig{});
    // Bank 1 alone is affected, yet the whole channel is refused, and the log names the pad
    // without its bank.
    card().inject(fault(nrvcard::FaultKind::write_protected_pad, 1, 5));
    EXPECT_EQ(init(), -KNRV_EHW_CHECK);
    EXPECT_EQ(logged("vrc0: Some pads are write protected:\n"), 1u);
    EXPECT_EQ(logged("vrc0:   pad 5 is write protected\n"), 1u);
    EXPECT_EQ(ch->completion_queue, nullptr);
}

TEST_F(HwInitTest, AHungBankLeavesAGapInTheBanks) {
    start(nrvcard::CardConfig{});
    // Banks 0, 2 and 3 still answer. The hole before a working bank is what fails the hardware
    // check, whatever the count.
    card().inject(fault(nrvcard::FaultKind::hung_bank, 1));
    EXPECT_EQ(init(), -KNRV_EHW_CHECK);
    EXPECT_EQ(logged("vrc0: Not all banks initialized\n"), 1u);

    start(nrvcard::CardConfig{});
    // With the last bank hung, banks 0 to 2 follow each other without a hole, so the gap check
    // passes and the later check refuses the count of 3. The return code differs accordingly.
    card().inject(fault(nrvcard::FaultKind::hung_bank, 3));
    EXPECT_EQ(init(), -KNRV_EINVAL);
    EXPECT_EQ(logged("vrc0: Number of banks 3 is not an even power of 2\n"), 1u);
}

// Both faults end in the same return code, so the log line is what shows which check refused.
TEST_F(HwInitTest, PowerGoodAndClockLockFaultsFailTheHardwareCheck) {
    start(nrvcard::CardConfig{});
    card().inject(fault(nrvcard::FaultKind::power_good_clear));
    EXPECT_EQ(init(), -KNRV_EHW_CHECK);
    EXPECT_EQ(logged("vrc0: Power Good signal invalid : PG=0x00000000 PGR1=0x00000001\n"), 1u);
    EXPECT_EQ(ch->completion_queue, nullptr);

    start(nrvcard::CardConfig{});
    card().inject(fault(nrvcard::FaultKind::dcm_lock_clear));
    EXPECT_EQ(init(), -KNRV_EHW_CHECK);
    EXPECT_EQ(logged("vrc0: Nand DCM not locked (0)...exiting\n"), 1u);
    EXPECT_FALSE(knrv_atomic_load(&ch->flags) & (LONG)TESSELA_CHF_HW_INIT) << "the probe's flag is cleared";
}

TEST_F(HwInitTest, AChannelResetAfterAFailureReturnsItToRunning) {
    start(nrvcard::CardConfig{});
    ASSERT_EQ(init(), 0);
    // After init() the queue still holds its initialising mark, and a failure would only be
    // queued. Clearing it makes the next call fail the channel straight away.
    ch->completion_queue->failure_queue = 0;  // as a start leaves it: failures fail at once
    // Set by hand so that the reset has a latch to clear; a value left at 0 would prove nothing.
    knrv_atomic_store(&ch->completion_queue->broken, 1);
    tessela_fail_channel(ch, 0);
    ASSERT_TRUE(tessela_channel_failed(ch));
    int rc = 1;
    with_clock_running([&] { rc = tessela_reset_channel(ch); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ch->state.value, TESSELA_CHANNEL_RUNNING);
    EXPECT_EQ(ch->completion_queue->broken, 0) << "the lost framing's latch is cleared with the ring";
    EXPECT_EQ(ch->geometry.total_pads, 8u);

    // A reset whose initialisation fails leaves the channel failed.
    card().inject(fault(nrvcard::FaultKind::dcm_lock_clear));
    with_clock_running([&] { rc = tessela_reset_channel(ch); });
    EXPECT_EQ(rc, -KNRV_EHW_CHECK);
    // initialised_ is still true from the first init(), so TearDown() exits the failed channel as
    // well.
    EXPECT_TRUE(tessela_channel_failed(ch));
}

TEST_F(HwInitTest, AFailureQueuedDuringTheInitialisationFailsTheStart) {
    start(nrvcard::CardConfig{});
    ASSERT_EQ(init(), 0);
    // The initialising mark is left in place here, unlike in the reset test, so the failure is
    // stored and the state does not change until the start looks at it.
    tessela_fail_channel(ch, 1);
    EXPECT_FALSE(tessela_channel_failed(ch)) << "queued, not yet failed";
    EXPECT_EQ(logged("vrc0: queueing channel failure.\n"), 1u);
    int rc = 0;
    with_clock_running([&] { rc = tessela_channel_start(ch); });
    EXPECT_EQ(rc, -KNRV_ECHANNEL_FAILED);
    EXPECT_EQ(logged("vrc0: Failing Channel due to error interrupt during initialization.\n"), 1u);
    // Both bits have to go: a queued bit left behind would fail the next start too, and an
    // initialising bit would keep later failures from taking effect.
    EXPECT_EQ(ch->completion_queue->failure_queue & (TESSELA_CQ_FAILURE_INITIALISING | TESSELA_CQ_FAILURE_QUEUED), 0u)
        << "the start took it";
    // Stopped although its start failed; the exit that follows in TearDown() does not stop a
    // channel by itself.
    with_clock_running([&] { tessela_channel_stop(ch, dev_); });
}

// The exercise runs at every start over the last mapped EB with the pads disabled: a channel brought
// up again leaves what that EB holds as it was.
TEST_F(HwInitTest, ARestartedChannelsWriteExerciseLeavesTheLastMappedEbIntact) {
    tessela_completion_workers_register();
    ASSERT_EQ(cpu_workers_start(), 0);
    // Page 0 of the EB holds no mask header after this test's program: the map is not loaded.
    struct Workers {
        // Reads the parameter before it is changed below. The destructor puts it back and stops
        // the workers however the test body ends, including a return from a failed assertion.
        int32_t load_map = nrv_param_tessela_load_eb_map;
        ~Workers() {
            nrv_param_tessela_load_eb_map = load_map;
            cpu_workers_stop();
            cpu_workers_register_ops(nullptr);
        }
    } workers;
    nrv_param_tessela_load_eb_map = 0;
    start(nrvcard::CardConfig{});
    // An assertion inside a lambda returns only from the lambda, so each call is followed by a
    // HasFatalFailure() check in the test body.
    auto bring_up = [&] {
        ASSERT_EQ(init(), 0);
        int rc = 1;
        with_clock_running([&] { rc = tessela_channel_start(ch); });
        std::string log;
        // Gathers the log first, so that a failed start prints what the channel reported.
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) log += line.text;
        ASSERT_EQ(rc, 0) << "no program of the exercise reached a pad\n" << log;
        EXPECT_EQ(ch->board.exercise_running, 0u);
    };
    // The stop comes before the exit, because exit_channel() only exits and would otherwise meet a
    // started channel.
    auto take_down = [&] {
        with_clock_running([&] { tessela_channel_stop(ch, dev_); });
        exit_channel();
    };
    bring_up();
    if (HasFatalFailure()) return;
    uint32_t eb = ch->geometry.num_erase_blocks;
    const lebmap_row* row = nullptr;
    // Walks down from the last EB, 127 on this part, to the first with a normal row. The decrement
    // comes before the test, so a search without a result ends at 0, which the next assertion
    // rejects.
    while (--eb > 0 && !((row = lebmap_get_row(ch, eb)) && row->status == LEBMAP_ROW_NORMAL)) {}
    ASSERT_GT(eb, 0u);
    const uint32_t page = row->data_page_bytes[0];
    ASSERT_GT(page, 0u);
    // The data path maps pool memory only.
    auto pool = [](uint32_t bytes) {
        // The deleter returns the buffer to the pool on every way out of the test.
        return std::unique_ptr<uint8_t, void (*)(uint8_t*)>((uint8_t*)knrv_malloc(bytes, KNRV_TAG_LARGE),
                                                            [](uint8_t* p) { knrv_free(p); });
    };
    auto data = pool(page), back = pool(page);
    // Neighbouring bytes differ, so a page read back as all zeros or all ones cannot match.
    for (uint32_t i = 0; i < page; ++i) data.get()[i] = (uint8_t)(i * 7 + 3);
    int rc = 1;
    with_clock_running([&] { rc = tessela_sync_page_program(ch, tessela_leb_addr_make((uint16_t)eb, 0), data.get(), page); });
    // Comes before the assertion on purpose: a return from there would stop the CPU workers while
    // the channel is still started.
    if (rc != 0) take_down();
    ASSERT_EQ(rc, 0);
    take_down();

    ch->board.exercise_bytes = 2 * page;  // over the page just written and the next
    // Calls init() without start(), so the same simulated card comes up again with the page just
    // written still on it.
    bring_up();
    if (HasFatalFailure()) return;
    // Correctable flips in every chunk, reported: each report must find its read by chunk tag, the first chunk
    // of the channel's first read included, both sides counting from 1.
    nrvcard::Fault flips = fault(nrvcard::FaultKind::bit_flips);
    // The first test reads 20 as the card's own correction and 39 as the code's limit, so 21 is
    // the smallest count above the card's share.
    flips.count = 21;  // above what the card corrects without a report, within what the code corrects
    card().inject(flips);
    with_clock_running([&] { rc = tessela_sync_read(ch, tessela_leb_addr_make((uint16_t)eb, 0), back.get(), page, 0); });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(tessela_channel_failed(ch));
    EXPECT_EQ(memcmp(back.get(), data.get(), page), 0);
    take_down();
}

// A controller's hardware reset clears the PCIe errors its device status holds first.
TEST_F(HwInitTest, TheHardwareResetClearsPendingPcieErrors) {
    start(nrvcard::CardConfig{});
    constexpr uint8_t kBus = 9;
    auto space = std::make_shared<nrvplat::PlainConfigSpace>(0x1AED, 0x3001);
    // A minimal capability list: the pointer at 0x34 leads to 0x50, where id 0x10 is PCI Express
    // and the next pointer of 0 ends the list. Device status lies 0x0A into that capability, at
    // 0x5A.
    space->set8(0x34, 0x50);
    space->set8(0x50, 0x10);
    space->set8(0x51, 0x00);
    // The status bits clear when a one is written to them, as on real hardware, so the code has to
    // write back the bits it found; writing 0 would leave them set.
    space->writable[0x5A] = 0xFF;
    space->write1_clear[0x5A] = 0x0F;
    // Bits 1 and 2, the non-fatal and fatal error flags.
    space->set16(0x5A, 0x6);
    nrvplat::pci_attach(kBus, 0, 0, space);
    pci_dev pci{};
    pci.bus = kBus;
    dev_->pci = &pci;
    with_clock_running([&] { tessela_hw_reset(dev_); });
    // pci is a local object, so the device must not keep its address beyond the test.
    dev_->pci = nullptr;
    nrvplat::pci_detach(kBus, 0, 0);
    EXPECT_EQ(space->bytes[0x5A] & 0xF, 0);
    EXPECT_EQ(logged("09:00.00: Clearing PCIe errors (0x6)\n"), 1u);
}

TEST_F(HwInitTest, ADrainOfAFailedChannelReturnsAtOnceWithoutFlushing) {
    start(nrvcard::CardConfig{});
    ASSERT_EQ(init(), 0);
    // Lets the failure take effect at once instead of being queued.
    ch->completion_queue->failure_queue = 0;
    tessela_fail_channel(ch, 0);
    // Gives the drain something it would normally flush. The unchanged write index then shows that
    // no command was queued, and the unchanged byte count that the work was not passed off as
    // done.
    ch->pending_flush_bytes = 4096;
    const uint32_t written_before = ch->hcq->write;
    drain_channel(ch);  // no clock: a drain that waited would never return
    EXPECT_EQ(ch->hcq->write, written_before);
    EXPECT_EQ(ch->pending_flush_bytes, 4096u);
    // Leaves nothing waiting for the exit in TearDown().
    ch->pending_flush_bytes = 0;
}

TEST_F(HwInitTest, TheHardwareResetClearsTheBlocksAndTheDmaControlBlock) {
    start(nrvcard::CardConfig{});
    with_clock_running([&] { tessela_hw_reset(dev_); });
    // Compares the complete list in order, so an additional, missing or swapped write fails as
    // well.
    EXPECT_EQ(written(0x84), (std::vector<uint32_t>{0xFFFFFFFFu, 0, 1, 0}));
    EXPECT_EQ(written(0xC10), std::vector<uint32_t>{0});
    // Collects in order the values written at an offset from BAR_P0_REGION0, for the queue
    // registers that lie in that region.
    auto queue_page = [&](uint32_t offset) {
        std::vector<uint32_t> out;
        for (auto& w : writes_)
            if (w.first == BAR_P0_REGION0 + offset) out.push_back(w.second);
        return out;
    };
    EXPECT_EQ(queue_page(0x1F0), (std::vector<uint32_t>{0x80000000u, 0}));
    EXPECT_EQ(queue_page(0x1F4), std::vector<uint32_t>{0x800000u});
    EXPECT_EQ(queue_page(0x1F8), std::vector<uint32_t>{3u});
    EXPECT_TRUE(written(0xFC).empty()) << "message-signalled: the line interrupts stay as they are";

    clear_writes();
    // With line interrupts in use the same reset also writes 0 to 0xFC, the register left alone
    // above.
    dev_->line_interrupts = 1;
    with_clock_running([&] { tessela_hw_reset(dev_); });
    EXPECT_EQ(written(0xFC), std::vector<uint32_t>{0});

    // A controller without a mapped window gets nothing.
    clear_writes();
    nand_dev unmapped{};
    // Runs without the clock, so it also has to return without waiting for simulated time.
    tessela_hw_reset(&unmapped);
    EXPECT_TRUE(written(0x84).empty());
}

TEST_F(HwInitTest, ExitNeverFreesTheChannelUnderARunningWorker) {
    start(nrvcard::CardConfig{});
    ASSERT_EQ(init(), 0);
    // A worker that does not stop: its exit mark stays clear.
    knrv_atomic_fetch_and(&ch->flags, ~(LONG)TESSELA_CHF_WORKER1_EXITED);
    std::atomic<bool> done{false};
    // The exit blocks until the worker's mark appears, so it needs a thread of its own while the
    // test moves the clock and plays the worker.
    std::thread exiting = kernel_thread([&] {
        tessela_channel_exit(ch);
        done = true;
    });
    while (!logged("vrc0: Timed out waiting for WORKER1 to exit\n")) {
        // Time advances only while some thread is waiting on it; otherwise the loop yields until
        // the exiting thread gets there.
        if (nrvplat::blocked_waiters() > 0) nrvplat::clock_advance(1000000);
        std::this_thread::yield();
    }
    // Fifty more rounds after the logged timeout, so an exit that gave up and went on freeing
    // would have the chance to finish and set done.
    for (int i = 0; i < 50; ++i) {
        if (nrvplat::blocked_waiters() > 0) nrvplat::clock_advance(1000000);
        std::this_thread::yield();
    }
    EXPECT_FALSE(done);
    EXPECT_NE(ch->completion_queue, nullptr) << "still there for the worker";
    // The worker goes at last.
    knrv_spin_lock(&ch->worker_exit_lock);
    // The flag changes and the broadcast goes out under the lock, so the exiting thread cannot
    // test the flag, miss the wake-up and then sleep.
    knrv_atomic_fetch_or(&ch->flags, (LONG)TESSELA_CHF_WORKER1_EXITED);
    knrv_cv_broadcast(&ch->worker_exit);
    knrv_spin_unlock(&ch->worker_exit_lock);
    while (!done) {
        if (nrvplat::blocked_waiters() > 0) nrvplat::clock_advance(1000000);
        std::this_thread::yield();
    }
    exiting.join();
    // The channel was exited directly and not through exit_channel(), so the flag is cleared by
    // hand to keep TearDown() from exiting it a second time.
    initialised_ = false;
    EXPECT_EQ(ch->completion_queue, nullptr);
    // The waiting went on long after the first timeout, but the message appears once.
    EXPECT_EQ(logged("vrc0: Timed out waiting for WORKER1 to exit\n"), 1u);
}

// A failed initialisation leaves no allocation behind, whichever allocation failed: every one up to the
// first the channel can do without, then a sample of the later steps'.
TEST_F(HwInitTest, AnInitialisationFailingAtAnAllocationLeavesNothingBehind) {
    start(nrvcard::CardConfig{});
    // total counts allocations ever made under the tag, so the difference across one successful
    // init() is the number that the later picks are counted from.
    const uint64_t before = nrvplat::pool_stats("NRVV").total;
    ASSERT_EQ(init(), 0);
    const uint64_t made = nrvplat::pool_stats("NRVV").total - before;
    exit_channel();
    std::vector<uint64_t> picks;
    for (uint64_t nth = 1; nth < 40; ++nth) picks.push_back(nth);
    // Positions counted back from the end: if made were 500, these would be 499, 498, 497, 495,
    // 440, 380 and 300.
    for (uint64_t back : {1u, 2u, 3u, 5u, 60u, 120u, 200u}) picks.push_back(made - back);
    bool early_done = false;
    for (uint64_t nth : picks) {
        // Once an early allocation has turned out to be dispensable, the remaining early picks are
        // skipped; the late ones still run.
        if (nth < 40 && early_done) continue;
        start(nrvcard::CardConfig{});
        // Taken after start(), so that only what init() itself leaves behind counts as a
        // difference.
        const uint64_t small = nrvplat::pool_stats("NRVK").live_count;
        int rc = 0;
        bool clean = false;
        {
            // The failure is in force only within this block, so the exit and the next start()
            // allocate normally. Its check is asked before it goes out of scope.
            const NthPoolFailure failure("NRVV", nth);
            rc = init();
            clean = failure.nothing_left();
        }
        if (rc == 0) {
            // A late pick that succeeds sets this back to false, which has no effect because the
            // early picks come first in the list.
            early_done = nth < 40;
            exit_channel();
            continue;
        }
        EXPECT_TRUE(clean) << "allocation " << nth << " of " << made << " failed with " << rc;
        EXPECT_EQ(nrvplat::pool_stats("NRVK").live_count, small) << "allocation " << nth << " of " << made;
    }
}

TEST_F(HwInitTest, AnEccRegisterWithoutDataBitsOrWithAShortCodewordIsRefused) {
    // Data bits of 0 with and without a codeword length, and a codeword of 2048 bits that is
    // shorter than the 4096 data bits it would have to contain.
    const struct {
        uint32_t codeword_bits, data_bits;
    } cases[] = {{4603, 0}, {0, 0}, {2048, 4096}};
    for (const auto& c : cases) {
        nrvcard::CardConfig config;
        config.ecc.codeword_bits = c.codeword_bits;
        config.ecc.data_bits = c.data_bits;
        start(config);
        // All three cases log the same line, so without this the count would grow from case to
        // case.
        nrvplat::clear_debug_capture();
        EXPECT_EQ(init(), -KNRV_EINVAL) << c.codeword_bits << "/" << c.data_bits;
        EXPECT_EQ(logged("vrc0: cannot initialize ECC.\n"), 1u);
        EXPECT_EQ(ch->completion_queue, nullptr);
        EXPECT_EQ(ch->ecc, nullptr);
    }
}

}  // namespace

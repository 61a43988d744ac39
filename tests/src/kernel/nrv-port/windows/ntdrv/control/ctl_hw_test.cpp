// The hardware controls' handlers on a board outside minimal mode (which the machine cannot boot yet):
// the dump word, the threshold registers, the interrupt threshold, pad masks, lock mode's interrupt mask
// and the exact end of the register mapping, against a register BAR that records writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/board.h"
#include "kernel_fixture.h"
#include "nand/flush_record.h"
#include "nand/intr_config.h"
#include "nand/request.h"
#include "nand/soft_ecc.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_params.h"
#include "board/board_services.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "nrv-port/windows/ntdrv/control/ctl_hw.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrvplat/hardware.h"
#include "nrvplat/services.h"

namespace {

// Both register pages fit in the mapping: pipeline 0's page starts at BAR offset 0x8000 and
// pipeline 1's at 0x10000, below the end at 0x20000. The helpers reg() and set_reg() add the page
// base to a page-relative offset, so reg(1, 0x94) looks at 0x10094. The bases must agree with the
// windows that SetUp builds for pipelines 0 and 1.
constexpr uint64_t kBarPhysical = 0xF6000000ull;
constexpr uint32_t kBarBytes = 0x20000;
constexpr uint32_t kPage[2] = {0x8000, 0x10000};

// A buffer address every user copy refuses.
void* const kBadBuffer = reinterpret_cast<void*>(0x7FFFFFFFFFF0ull);

// The fixture replaces the hardware with a map. Handlers are called directly on dev[0], the
// master, or dev[1], the virtual controller; their accesses go through the mapped BAR into the two
// callbacks, which answer from regs and log each write. Tests preset registers with set_reg(),
// call a handler, then compare regs, writes, the caller's buffer or the captured debug lines.
class CtlHwTest : public KernelTest {
protected:
    // An offset absent from the map reads as 0, so a zero result alone cannot tell a register
    // written with 0 from one that was not touched. Where that difference matters, compare writes
    // instead.
    std::map<uint32_t, uint32_t> regs;                    // BAR offset -> value
    // Holds only what arrives through the BAR callback, in order of arrival. Values preset by
    // set_reg() bypass it, so a test can compare the whole list with the exact sequence a handler
    // must produce.
    std::vector<std::pair<uint32_t, uint32_t>> writes;    // (BAR offset, value)

    void SetUp() override {
        KernelTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so without this
        // check the setup would carry on over a half-built environment.
        if (HasFatalFailure()) return;
        // Both callbacks capture this, so the registration must not outlive the fixture; TearDown
        // removes it. The read callback uses find rather than operator[], which would add an entry
        // for each offset that is merely read.
        ASSERT_TRUE(nrvplat::mmio_register(
            kBarPhysical, kBarBytes,
            [this](uint64_t off) -> uint32_t {
                auto it = regs.find((uint32_t)off);
                return it == regs.end() ? 0u : it->second;
            },
            [this](uint64_t off, uint32_t v) {
                writes.push_back({(uint32_t)off, v});
                regs[(uint32_t)off] = v;
            }));
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)kBarPhysical;
        bar_ = MmMapIoSpace(pa, kBarBytes, MmNonCached);
        ASSERT_NE(bar_, nullptr);
        fdo_ = std::make_unique<fdo_context>();
        // The length that register access is checked against. It equals the mapped size, which
        // lets the last-word test probe the exact end.
        fdo_->bar_length = kBarBytes;
        knrv_mutex_init(&mutex_);
        // A master pipeline and a virtual controller chained to it, as board bring-up leaves them.
        for (int i = 0; i < 2; ++i) {
            dev[i] = std::make_unique<nand_dev>();
            nand_dev* d = dev[i].get();
            snprintf(d->name, sizeof(d->name), "vrc%d", i);
            bar_window_init(&d->window, bar_, 0, i);
            d->fdo = fdo_.get();
            d->pipeline = (uint32_t)i;
            // The channel table points into the device object itself, so a nand_dev must stay at
            // its address once built; holding it by unique_ptr ensures that.
            d->channel_ptrs[0] = &d->channel;
            d->channels = d->channel_ptrs;
            d->channel_count = 1;
            // Both devices name dev[0]'s channel as master. This works inside the loop because
            // dev[0] is created in the first pass, before dev[1] refers to it.
            d->master_channel = &dev[0]->channel;
            tessela_channel* c = &d->channel;
            c->dev = d;
            c->window = &d->window;
            c->master = &dev[0]->channel;
            c->board.twowire_mutex = &mutex_;
            // -1 stands for no holder, since 0 would look like a holder's number. Leaving lock
            // mode hands the same -1 back in the request.
            c->board.lock_mode_holder = -1;
            knrv_spin_lock_init(&c->hcq_lock);
            knrv_spin_lock_init(&c->int_mask_lock);
            // Eight pads make two groups of four, which is what the pad mask test relies on when
            // one pad's bit grows to 0xF.
            c->geometry.total_pads = 8;
        }
        // The chain runs from the master to the virtual controller. A lock on the master changes
        // the program time on both pages, while dev[1] has no successor.
        dev[0]->next_channel = &dev[1]->channel;
        nrvplat::clear_debug_capture();
        // Anything written during setup is dropped here, so that tests comparing the complete list
        // see the handler's writes alone.
        writes.clear();
    }

    void TearDown() override {
        // The two parameters are process-wide variables, and a test may change them; the saved
        // values go back before the next test runs.
        nrv_param_enable_ecc = saved_enable_ecc_;
        nrv_param_force_soft_ecc = saved_force_soft_;
        // The devices hold windows onto the mapping, so they are destroyed before it is unmapped,
        // and the register callbacks are removed last. TearDown also runs after a failed SetUp,
        // hence the null check on bar_.
        dev[0].reset();
        dev[1].reset();
        if (bar_) MmUnmapIoSpace(bar_, kBarBytes);
        nrvplat::mmio_unregister(kBarPhysical);
        KernelTest::TearDown();
    }

    // Reads the map directly rather than through the BAR, with the same rule that an unknown
    // offset gives 0.
    uint32_t reg(uint32_t pipeline, uint32_t offset) {
        auto it = regs.find(kPage[pipeline] + offset);
        return it == regs.end() ? 0u : it->second;
    }
    void set_reg(uint32_t pipeline, uint32_t offset, uint32_t value) { regs[kPage[pipeline] + offset] = value; }

    // Counts captured lines that contain the text, not occurrences: a line holding it twice still
    // counts once. Ending the text in a newline also pins down the end of the line, so a trailing
    // marker makes the match fail.
    static size_t debug_count(const std::string& part) {
        size_t n = 0;
        for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) n += l.text.find(part) != std::string::npos;
        return n;
    }

    std::unique_ptr<nand_dev> dev[2];

private:
    void* bar_ = nullptr;
    std::unique_ptr<fdo_context> fdo_;
    knrv_mutex mutex_;
    // These initialisers run when the fixture is constructed, ahead of SetUp and the test body, so
    // they catch the values from before any change by the test.
    int32_t saved_enable_ecc_ = nrv_param_enable_ecc;
    int32_t saved_force_soft_ = nrv_param_force_soft_ecc;
};

TEST_F(CtlHwTest, DumpWordDecidesBetweenDumpNothingAndRefusal) {
    struct {
        uint32_t word;
        int result;
        // Bit 0 decides first: 1 and 3 both dump although 3 also carries bit 1. With bit 0 clear,
        // bit 1 gives success without output, even together with bit 2 as in 6. Bit 2 alone, the
        // value 4, is refused, while 0 dumps as 1 does.
        bool dumps;
    } cases[] = {{0, 0, true}, {1, 0, true}, {3, 0, true}, {2, 0, false}, {6, 0, false}, {4, -KNRV_EINVAL, false}};
    dev[0]->channel.board.bus_present = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // The capture accumulates, so without clearing it the lines of an earlier dumping case
        // would be counted for the cases that must print nothing.
        nrvplat::clear_debug_capture();
        uint32_t word = c.word;
        EXPECT_EQ(nrv_ioctl_dump_hw_state(dev[0].get(), &word), c.result);
        EXPECT_EQ(debug_count("vrc0: Firmware version") != 0, c.dumps);
        EXPECT_EQ(debug_count("vrc0: == software status") != 0, c.dumps);
        EXPECT_EQ(debug_count("PCI Status Counters\n") != 0, c.dumps);
        EXPECT_EQ(debug_count("vrc0: Dumping PCIe configuration space:") != 0, c.dumps);
    }
}

// The dump of a channel whose registers hold hand-made values, and its configuration space.
class CtlDumpTest : public CtlHwTest {
protected:
    void SetUp() override {
        CtlHwTest::SetUp();
        if (HasFatalFailure()) return;
        pci_.bus = kDumpBus;
        pci_.slot = 0;
        space_ = std::make_shared<nrvplat::PlainConfigSpace>(0x1AED, 0x3001);
        // The space is attached at the address held in pci_, bus 7, slot 0, with function 0 from
        // its zero initialisation. If the two disagreed, the dump would not find this space.
        nrvplat::pci_attach(kDumpBus, 0, 0, space_);
        dev[0]->pci = &pci_;
        dev[0]->channel.board.bus_present = 1;
        // Four banks select the short layout; the decoding test raises the count to 8 to see the
        // additional rows.
        dev[0]->channel.geometry.banks = 4;
    }
    void TearDown() override {
        // The space leaves the emulated bus before the base class takes down the devices, so a
        // later test does not find it at this address.
        nrvplat::pci_detach(kDumpBus, 0, 0);
        CtlHwTest::TearDown();
    }
    // Runs the control with 1, one of the words that dump, and returns copies of the captured
    // texts, so the result survives the next clear. The check is an EXPECT because gtest's fatal
    // assertions can only be used in functions returning void.
    std::vector<std::string> dump() {
        nrvplat::clear_debug_capture();
        uint32_t word = 1;
        EXPECT_EQ(nrv_ioctl_dump_hw_state(dev[0].get(), &word), 0);
        std::vector<std::string> lines;
        for (const nrvplat::DebugLine& l : nrvplat::debug_capture()) lines.push_back(l.text);
        return lines;
    }
    static size_t count(const std::vector<std::string>& lines, const std::string& part) {
        size_t n = 0;
        for (const std::string& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    static constexpr uint8_t kDumpBus = 7;
    pci_dev pci_{};
    std::shared_ptr<nrvplat::PlainConfigSpace> space_;
};

TEST_F(CtlDumpTest, RegistersAreDecodedFieldByField) {
    // Split as 0x5678 = 22136 in the low 16 bits for the state, 0x34 = 52 in bits 16 to 23 for the
    // commands and 0x12 = 18 in the top byte for the cycles.
    set_reg(0, 0x734, 0x12345678);
    // The low 12 bits give wr_cnt 0x123 and bits 16 to 23 give rd_cnt 0xab; the 7 in the top digit
    // sets the three flags. The 0xC in bits 12 to 15 belongs to no printed field, so it would show
    // up if either count were cut too wide.
    set_reg(0, 0x20, 0x70ABC123);
    set_reg(0, 0xC10, 1);
    // The low byte 0xa5 is the NAND status and bits 8 to 11 are the four flags, all 0. The six
    // ones from bit 12 up split into bank_cmd = 31 in bits 12 to 16 and a count of 1 starting at
    // bit 17; a shift off by one would change both numbers.
    set_reg(0, 0x700, 0x0003F0A5);
    std::vector<std::string> lines = dump();
    EXPECT_EQ(count(lines, "vrc0: bus_status: 0x12345678 bus_fsm_state=22136 bus_cmd_cnt=52 bus_cycle_cnt=18\n"), 1u);
    EXPECT_EQ(count(lines, "vrc0: trn_shim_rx: 0x70abc123 empty=1 bad_wr=1 rx_bad_rd=1 wr_cnt=0x123 rd_cnt=0xab\n"), 1u);
    EXPECT_EQ(count(lines, "vrc0: Powercut: enabled\n"), 1u);
    EXPECT_EQ(count(lines, "vrc0: Brownout: disabled\n"), 1u);
    EXPECT_EQ(count(lines, "vrc0: bank0 status: 0x0003f0a5 nand_statusR=0xa5 bank_rtr=0 cmd_async_full=0 "
                           "cmd_async_empty=0 bank_latch=0 bank_cmd=31 bank_cmd_cnt=1\n"),
              1u);
    // A 4-bank channel on platform 2: no 8-bank rows, four lines in each bank group, no module line.
    EXPECT_EQ(count(lines, "bank_arb_status2"), 0u);
    EXPECT_EQ(count(lines, "bank3 status_st:"), 1u);
    EXPECT_EQ(count(lines, "bank4 status_st:"), 0u);
    EXPECT_EQ(count(lines, "module_present"), 0u);
    EXPECT_EQ(count(lines, "address queue bank4"), 0u);
    // Both the bank count and the firmware kind change before the second dump, so the same four
    // texts that were absent above must now appear once each.
    dev[0]->channel.geometry.banks = 8;
    dev[0]->channel.firmware_kind = 3;
    lines = dump();
    EXPECT_EQ(count(lines, "bank_arb_status2"), 1u);
    EXPECT_EQ(count(lines, "bank7 status_st2:"), 1u);
    EXPECT_EQ(count(lines, "module_present"), 1u);
    EXPECT_EQ(count(lines, "address queue bank4"), 1u);
}

TEST_F(CtlDumpTest, CountersAgainstUnfilledSnapshotsAndTheConfigurationSpace) {
    tessela_channel* c = &dev[0]->channel;
    c->pci_status_next = 0;
    // A nonzero time marks slot 0 as filled. The other slots keep time 0; they print None in the
    // time row but 0 in the counter rows.
    c->pci_status[0].time_us = 1;
    c->pci_status[0].counters[0] = 4;
    // The live register supplies the last column, after the snapshot's 4, so the counter row ends
    // in 4 and then 9.
    set_reg(0, 0x1410, 9);
    space_->set32(0x40, 0x11223344);
    // The two flags below record that the rows were seen at all; the checks inside the loop would
    // pass silently if no line matched. Comparing rfind(text, 0) with 0 is a prefix test.
    std::vector<std::string> lines = dump();
    // Slot 0 is the newest: the two empty slots come first, oldest first.
    bool time_line = false, first_counter = false;
    for (const std::string& l : lines) {
        if (l.rfind("time (sec)          :", 0) == 0) {
            time_line = true;
            EXPECT_NE(l.find(",  None,  None,"), std::string::npos) << l;
        }
        if (l.rfind("Bad TLP             :", 0) == 0) {
            first_counter = true;
            EXPECT_EQ(l, "Bad TLP             :       0,       0,       0,       4,       9\n");
        }
    }
    EXPECT_TRUE(time_line);
    EXPECT_TRUE(first_counter);
    // The first double word holds the vendor id in its low half and the device id in its high
    // half, so 0x1AED and 0x3001 print as 30011aed.
    EXPECT_EQ(count(lines, "vrc0: 0x0000: 0x30011aed"), 1u);
    EXPECT_EQ(count(lines, "vrc0: 0x0040: 0x11223344 0x00000000 0x00000000 0x00000000\n"), 1u);
    EXPECT_EQ(count(lines, "vrc0: 0x0050:"), 0u) << "an all-zero row is left out";
    EXPECT_EQ(count(lines, "vrc0: 0x0100:"), 0u);
}

TEST_F(CtlDumpTest, SoftwareStatusNamesTheFlagsAndTheQueues) {
    tessela_channel* c = &dev[0]->channel;
    // Two bits are set but three texts are expected. smp_worker_exited reports a clear bit,
    // BOARD_CHF_SMP_WORKER; when the flags are replaced by that bit alone further down, the text
    // disappears and nothing is named.
    c->flags = (LONG)(TESSELA_CHF_WORKER1_EXITED | TESSELA_CHF_NEEDS_SYNC);
    // Index 2 must appear as the third of the eight numbers in the command_tags line.
    c->bank_submitted[2] = 7;
    std::vector<std::string> lines = dump();
    EXPECT_EQ(count(lines, "vrc0: == software status 0xa0000  worker1_exited smp_worker_exited needs_sync==\n"), 1u);
    EXPECT_EQ(count(lines, "vrc0: command_tags:           0 0 7 0 0 0 0 0 \n"), 1u);
    EXPECT_EQ(count(lines, "vrc0: total jf errors: 0\n"), 1u);
    EXPECT_EQ(count(lines, "flush_sequence=0 flush_reserved=0(0)"), 1u);
    EXPECT_EQ(count(lines, " requests total inserted: "), TESSELA_STAT_TYPES);
    c->flags = (LONG)BOARD_CHF_SMP_WORKER;
    lines = dump();
    EXPECT_EQ(count(lines, "vrc0: == software status 0x4000000 ==\n"), 1u) << "absent texts print empty";
}

// The flush ring's indices wrap at its end: a range across the wrap lists its records once, newest first.
TEST_F(CtlDumpTest, SoftwareStatusListsFlushRecordsAcrossTheRingsWrap) {
    tessela_channel* c = &dev[0]->channel;
    std::vector<tessela_flush_record> ring(TESSELA_FLUSH_RECORDS);
    // Each record's sequence is its index plus 1000, so the output shows which slot a line came
    // from: index 127 must carry 1127.
    for (uint32_t i = 0; i < TESSELA_FLUSH_RECORDS; ++i) ring[i].sequence = 1000 + i;
    c->flush_records = ring.data();
    // With 128 records the range starts at index 126 and stops before index 2, so it covers 126,
    // 127, 0 and 1, four records. A plain subtraction, 2 - 126, would be negative; the count has
    // to be taken modulo the ring size.
    c->flush_completed = TESSELA_FLUSH_RECORDS - 2;
    c->flush_requested = 2;
    // Nothing is reserved or needed beyond what was already requested, so the list of flushes
    // pending request must be empty.
    c->flush_needed = c->flush_reserved = 2;
    std::vector<std::string> lines = dump();
    // The ring is a local vector, so the channel must let go of it before the test ends. The lines
    // are copies and remain valid.
    c->flush_records = nullptr;
    EXPECT_EQ(count(lines, "flushes pending completion 4:\n"), 1u);
    EXPECT_EQ(count(lines, "vrc0: flushes pending request 0:\n"), 1u);
    std::vector<std::string> seqs;
    for (const std::string& l : lines)
        if (l.find(" seq=") != std::string::npos) seqs.push_back(l.substr(l.find(" seq=")));
    const std::vector<std::string> expected = {" seq=1001 index=1\n", " seq=1000 index=0\n", " seq=1127 index=127\n",
                                               " seq=1126 index=126\n"};
    EXPECT_EQ(seqs, expected);
}

TEST_F(CtlDumpTest, RequestProgressMarksWhatTheHardwareHasNotReached) {
    tessela_channel* c = &dev[0]->channel;
    auto request = std::make_unique<tessela_request>();
    request->channel = c;
    request->leb = TESSELA_LEB_NONE;
    request->flags = TESSELA_REQ_CHAIN_HEAD | TESSELA_REQ_CHAIN_TAIL;
    request->chain_head = request.get();
    // A link pointing at itself is an empty list, which prints as subs(0); a zeroed link would
    // lead a list walk to a null pointer.
    request->chain_link.Flink = request->chain_link.Blink = &request->chain_link;
    // The first index picks the first or last tag and the second the bank, so bank 1 spans 10 to
    // 12. Completion has reached only 11, which is short of 12, and the bank is marked pending.
    request->bank_cmd_tags[0][1] = 10;
    request->bank_cmd_tags[1][1] = 12;
    c->bank_completed[1] = 11;
    // The first and last DMA tags are 3 and 4. The completed count equals the last one, so no
    // marker is printed: reaching the last tag is enough.
    request->dma_tags[0] = 3;
    request->dma_tags[2] = 4;
    c->dma_write_completed = 4;
    nrvplat::clear_debug_capture();
    request_progress_dump(request.get(), "T:");
    EXPECT_EQ(debug_count("T:    head tail first last subs(0)\n"), 1u);
    EXPECT_EQ(debug_count("T:    commands  (0-0,10-12**Pending**,0-0,0-0,0-0,0-0,0-0,0-0)\n"), 1u);
    EXPECT_EQ(debug_count("T:    DMA writes(3-4)\n"), 1u) << "the card took the last descriptor";
    EXPECT_EQ(debug_count("T:    IOC bufs ebo: -1 ebf: -1 ebi: 0x0\n"), 1u);
}

// A request's flush is pending while the ring still holds a record of its sequence or an older one.
TEST_F(CtlDumpTest, RequestProgressMarksAFlushByTheRingsOldestSequence) {
    tessela_channel* c = &dev[0]->channel;
    std::vector<tessela_flush_record> ring(TESSELA_FLUSH_RECORDS);
    // Indices 5 and 6 are outstanding, since completion stands at 5 and the request index at 7.
    // The oldest outstanding sequence is therefore 40: a request with 39 is done, while 40 and 41
    // are pending.
    ring[5].sequence = 40;
    ring[6].sequence = 41;
    c->flush_records = ring.data();
    c->flush_completed = 5;
    c->flush_requested = c->flush_needed = c->flush_reserved = 7;
    auto request = std::make_unique<tessela_request>();
    request->channel = c;
    request->leb = TESSELA_LEB_NONE;
    struct {
        uint32_t sequence;
        const char* line;
    } cases[] = {{39, "T:    flushes   (39)\n"}, {40, "T:    flushes   (40)**pending**\n"},
                 {41, "T:    flushes   (41)**pending**\n"}};
    for (const auto& k : cases) {
        // Only entry 1 gets a sequence. The expected line holds a single number, so entries left
        // at 0 print nothing.
        request->flush_sequence[1] = k.sequence;
        nrvplat::clear_debug_capture();
        request_progress_dump(request.get(), "T:");
        EXPECT_EQ(debug_count(k.line), 1u) << k.line;
    }
    // Completed now equals requested, so the range is empty. The record with sequence 41 is still
    // in the ring's memory, but it must no longer make the request pending.
    c->flush_completed = 7;  // all done
    request->flush_sequence[1] = 41;
    nrvplat::clear_debug_capture();
    request_progress_dump(request.get(), "T:");
    EXPECT_EQ(debug_count("T:    flushes   (41)\n"), 1u);
    c->flush_records = nullptr;
}

TEST_F(CtlDumpTest, ClearingPcieErrorsReportsOnlyTheSeriousOnes) {
    // A PCI Express capability at 0x50 with the device status at +0x0A.
    space_->set8(0x34, 0x50);
    space_->set8(0x50, 0x10);
    space_->set8(0x51, 0x00);
    // Makes the status byte behave like the hardware's: writing a one to any of the low four bits
    // clears it. Clearing therefore succeeds only if the set bits are written back; writing zeros
    // would leave them standing.
    space_->writable[0x5A] = 0xFF;
    space_->write1_clear[0x5A] = 0x0F;
    struct {
        uint16_t status;
        bool message;
    } cases[] = {{0x1, false}, {0x2, true}, {0x9, false}, {0x4, true}};
    // In PCI Express, bit 0 is a correctable error, bit 1 non-fatal, bit 2 fatal and bit 3 an
    // unsupported request. The message follows bits 1 and 2, so 0x9 stays silent, yet all four
    // bits are cleared in every case.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        nrvplat::clear_debug_capture();
        space_->set16(0x5A, k.status);
        pcie_clear_errors(&pci_);
        EXPECT_EQ(space_->bytes[0x5A] & 0xF, 0) << "cleared";
        char message[64];
        snprintf(message, sizeof(message), "07:00.00: Clearing PCIe errors (0x%x)\n", k.status);
        EXPECT_EQ(debug_count(message), k.message ? 1u : 0u);
    }
}

TEST_F(CtlHwTest, SetHwThresholdsWritesOnlyTheNonZeroWords) {
    // Word 0 is zero and must be skipped, and word 1 goes to the erase register on dev[1]'s own
    // page. Words 2 and 3 are nonzero but lead to no write, which the list size of 1 proves.
    uint32_t words[4] = {0, 5, 7, 9};
    ASSERT_EQ(nrv_ioctl_set_hw_thresholds(dev[1].get(), words), 0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], std::make_pair(kPage[1] + CTL_HW_REG_TIMING_ERASE, 5u));

    writes.clear();
    // With both times given, program time at 0x94 is written before erase time at 0x98.
    uint32_t both[4] = {0x300, 0x400, 0, 0};
    ASSERT_EQ(nrv_ioctl_set_hw_thresholds(dev[0].get(), both), 0);
    EXPECT_EQ(writes, (std::vector<std::pair<uint32_t, uint32_t>>{{kPage[0] + 0x94, 0x300}, {kPage[0] + 0x98, 0x400}}));
}

TEST_F(CtlHwTest, GetHwThresholdsReadsTheOwnProgramTimeAndTheMastersTemperature) {
    set_reg(0, 0x94, 0x1111);
    set_reg(1, 0x94, 0x2222);
    // The temperature is the low 16 bits of the master's register: 0xABCD1234 gives 0x1234. Page 1
    // holds 0x5555, so reading the wrong pipeline would be noticed.
    set_reg(0, 0x510, 0xABCD1234);
    set_reg(1, 0x510, 0x5555);
    // Filled with 9 so that the zeros expected in words 1 and 3 must have been written by the
    // handler.
    uint32_t words[4] = {9, 9, 9, 9};
    ASSERT_EQ(nrv_ioctl_get_hw_thresholds(dev[1].get(), words), 0);
    EXPECT_EQ(words[0], 0x2222u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0x1234u);
    EXPECT_EQ(words[3], 0u);
}

TEST_F(CtlHwTest, InterruptThresholdIsStoredAndReprogramsTheMasks) {
    nrv_param_enable_ecc = 1;
    nrv_param_force_soft_ecc = 0;
    // The strength register's upper half is 20. The first threshold, 100, lies above it and gets
    // the hardware ECC mask; the second, exactly 20, must switch to the software ECC mask, so the
    // equal case is covered.
    set_reg(0, SOFT_ECC_REG_STRENGTH, 20u << 16 | 39);
    uint32_t threshold = 100;
    ASSERT_EQ(nrv_ioctl_set_intr_threshold(dev[0].get(), &threshold), 0);
    EXPECT_EQ(dev[0]->channel.intr_threshold, 100u);
    EXPECT_EQ(reg(0, TESSELA_REG_HW_ECC_ENABLE), 1u);
    EXPECT_EQ(reg(0, TESSELA_REG_INT_MSK), TESSELA_INT_MSK_HW_ECC);
    threshold = 20;
    ASSERT_EQ(nrv_ioctl_set_intr_threshold(dev[0].get(), &threshold), 0);
    EXPECT_EQ(reg(0, TESSELA_REG_INT_MSK), TESSELA_INT_MSK_SOFT_ECC);
}

TEST_F(CtlHwTest, PadMaskRoundTrip) {
    uint32_t mask[15] = {};
    // Pad 1 lies in the first group of four, so the handler widens the caller's mask to 0xF. The
    // register has one inverted bit per group: disabling group 0 clears bit 0 and leaves
    // 0xFFFFFFFE.
    mask[0] = 1u << 1;
    ASSERT_EQ(nrv_ioctl_set_pad_mask(dev[0].get(), mask), 0);
    EXPECT_EQ(mask[0], 0xFu);  // the whole group of the pad
    EXPECT_EQ(reg(0, TESSELA_REG_PAD_ENABLE), 0xFFFFFFFEu);
    uint32_t read[15];
    // The fill pattern makes sure that the zeros in words 1 to 14 come from the handler and not
    // from the stack.
    memset(read, 0xA5, sizeof(read));
    ASSERT_EQ(nrv_ioctl_get_pad_mask(dev[0].get(), read), 0);
    EXPECT_EQ(read[0], 0xFu);
    for (int i = 1; i < 15; ++i) EXPECT_EQ(read[i], 0u);
}

TEST_F(CtlHwTest, LockOutsideMinimalModeMasksThePowerInterruptUntilLeft) {
    // Entering lock mode adds bit 26, turning 0x6000000A into 0x6400000A, and leaving removes only
    // that bit. The different program times on the two pages show that each pipeline gets its own
    // value back.
    set_reg(0, TESSELA_REG_INT_MSK, 0x6000000A);
    set_reg(0, 0x94, 0x1111);
    set_reg(1, 0x94, 0x2222);
    ctl_lock_request r{CTL_LOCK_ENTER, 42};
    ASSERT_EQ(nrv_ioctl_lock(dev[0].get(), &r), 0);
    EXPECT_EQ(dev[0]->channel.lock_mode, 1);
    EXPECT_EQ(reg(0, TESSELA_REG_INT_MSK), 0x6400000Au);
    EXPECT_EQ(reg(0, 0x94), CTL_LOCK_THROTTLE);
    EXPECT_EQ(reg(1, 0x94), CTL_LOCK_THROTTLE);

    r = {CTL_LOCK_LEAVE, 0};
    ASSERT_EQ(nrv_ioctl_lock(dev[0].get(), &r), 0);
    EXPECT_EQ(r.holder, -1);
    EXPECT_EQ(dev[0]->channel.lock_mode, 0);
    EXPECT_EQ(reg(0, TESSELA_REG_INT_MSK), 0x6000000Au);
    EXPECT_EQ(reg(0, 0x94), 0x1111u);
    EXPECT_EQ(reg(1, 0x94), 0x2222u);
    // The power monitor resumes: its strobe and the power-cut flush are written again; without an
    // enforced limit the power-monitor enable stays as the lock left it.
    EXPECT_EQ(reg(0, 0xC14), 1u);
    EXPECT_EQ(reg(0, 0xC10), 1u);
    EXPECT_EQ(reg(0, 0xC00), 0u);

    // A force leave with nothing held restores no program time, but resumes the power monitor.
    writes.clear();
    // With the limit enforced, the resume also writes 1 to 0xC00, which was absent after the
    // ordinary leave. The list fixes the order of the four writes and contains no 0x94, as no
    // program time was saved by a lock.
    dev[0]->identity.power_limit_enforced = 1;
    r = {CTL_LOCK_FORCE_LEAVE, 0};
    ASSERT_EQ(nrv_ioctl_lock(dev[0].get(), &r), 0);
    std::vector<std::pair<uint32_t, uint32_t>> resumed = {
        {kPage[0] + 0xC14, 1}, {kPage[0] + 0xC10, 1}, {kPage[0] + TESSELA_REG_INT_MSK, 0x6000000Au}, {kPage[0] + 0xC00, 1}};
    EXPECT_EQ(writes, resumed);
}

// The registry's shared level is the power budget's (0 to 256, followed by the board's other pipeline);
// lock mode holds the registers through the master's own tPROG throttle and never touches the level.
TEST_F(CtlHwTest, LockLeavesTheBoardsSharedPowerLevelAlone) {
    ASSERT_EQ(hardware_layer_init(), 0);
    ASSERT_EQ(board_registry_add(0x5150), 0);
    board_registry_entry* entry = board_registry_find(0x5150);
    ASSERT_NE(entry, nullptr);
    entry->power_throttle_level = 3;
    // The serial number ties the device to the registry entry; without it the lock could not reach
    // this entry and an unchanged level would prove nothing.
    dev[0]->identity.adapter_serial = 0x5150;
    ctl_lock_request r{CTL_LOCK_ENTER, 42};
    // From here on the checks are EXPECTs, so a failing one still lets the test reach
    // hardware_layer_release().
    EXPECT_EQ(nrv_ioctl_lock(dev[0].get(), &r), 0);
    EXPECT_EQ(entry->power_throttle_level, 3u);
    // Every controller's last tPROG is the hold, so the board worker rewrites the registers afterwards.
    for (uint32_t c = 0; c < THROTTLE_CONTROLLERS; ++c) {
        EXPECT_EQ(dev[0]->channel.board.throttle.last[c][THROTTLE_TPROG], CTL_LOCK_THROTTLE);
    }
    r = {CTL_LOCK_LEAVE, 0};
    EXPECT_EQ(nrv_ioctl_lock(dev[0].get(), &r), 0);
    EXPECT_EQ(entry->power_throttle_level, 3u);
    r = {CTL_LOCK_FORCE_LEAVE, 0};  // with nothing held
    EXPECT_EQ(nrv_ioctl_lock(dev[0].get(), &r), 0);
    EXPECT_EQ(entry->power_throttle_level, 3u);
    hardware_layer_release();
    // Waits for the system threads to be gone, so that none runs on into the next test.
    EXPECT_TRUE(eventually([] { return nrvplat::live_system_threads() == 0; }));
}

TEST_F(CtlHwTest, LockOfAVirtualControllerLeavesTheBoardsThrottleAlone) {
    set_reg(1, TESSELA_REG_INT_MSK, 0x6000000A);
    ctl_lock_request r{CTL_LOCK_ENTER, 1};
    // The lock goes to the virtual controller: its own interrupt mask and 0xC10 change, while the
    // program time stays unwritten on both pages, since that throttle belongs to the board's
    // master.
    ASSERT_EQ(nrv_ioctl_lock(dev[1].get(), &r), 0);
    EXPECT_EQ(reg(0, 0x94), 0u);
    EXPECT_EQ(reg(1, 0x94), 0u);
    EXPECT_EQ(reg(1, 0xC00), 0u);
    EXPECT_EQ(reg(1, 0xC10), 2u);
    EXPECT_EQ(reg(1, TESSELA_REG_INT_MSK), 0x6400000Au);
    EXPECT_EQ(dev[0]->channel.board.lock_mode_count, 0);  // the master is not locked
    r = {CTL_LOCK_FORCE_LEAVE, 0};
    ASSERT_EQ(nrv_ioctl_lock(dev[1].get(), &r), 0);
    EXPECT_EQ(reg(1, TESSELA_REG_INT_MSK), 0x6000000Au);
}

TEST_F(CtlHwTest, RegisterAccessReachesTheLastWordOfTheMapping) {
    regs[kBarBytes - 8] = 0x11111111;
    regs[kBarBytes - 4] = 0x22222222;
    hw_access_record r{};
    // Offsets here count from the start of the BAR, not from a pipeline's page. A 4-byte read at
    // 0x1FFFC ends exactly at 0x20000, so a check demanding that the end lie below the length
    // would wrongly refuse it.
    r.offset = kBarBytes - 4;
    r.width = HW_ACCESS_REG_32;
    ASSERT_EQ(nrv_ioctl_reg_read(dev[0].get(), &r), 0);
    EXPECT_EQ(r.value, 0x22222222u);
    // The 8-byte read starts at 0x1FFF8 and also ends at the mapping's length. The word at the
    // lower offset becomes the low half of the value.
    r.offset = kBarBytes - 8;
    r.width = HW_ACCESS_REG_64;
    ASSERT_EQ(nrv_ioctl_reg_read(dev[1].get(), &r), 0);
    EXPECT_EQ(r.value, 0x2222222211111111ull);
    // Without the front end's mapping record there is no length to check against.
    dev[0]->fdo = nullptr;
    // This offset lies well inside the mapping, so the refusal can only come from the absent
    // length.
    r.offset = 0x1208;
    r.width = HW_ACCESS_REG_32;
    EXPECT_EQ(nrv_ioctl_reg_read(dev[0].get(), &r), -KNRV_EINVAL);
}

TEST_F(CtlHwTest, ConfigurationAccessWithoutTheBoardsPciRecordAnswersStatusZero) {
    hw_access_record r{};
    r.width = HW_ACCESS_CFG_16;
    // The count field carries the status on return. It starts at 1 so that the failure value is
    // seen to be written; the record is rebuilt before the write call because the read call has
    // overwritten it.
    r.count = 1;
    EXPECT_EQ(nrv_ioctl_pci_cfg_read(dev[0].get(), &r), -KNRV_EINVAL);
    EXPECT_EQ(r.count, HW_ACCESS_FAILED);
    r = {};
    r.width = HW_ACCESS_CFG_16;
    r.count = 1;
    r.value = 8;
    EXPECT_EQ(nrv_ioctl_pci_cfg_write(dev[0].get(), &r), -KNRV_EINVAL);
    EXPECT_EQ(r.count, HW_ACCESS_FAILED);
}

// Stands in for the device's beacon operation. It changes 2 to 1, which shows that the record
// travels in and back out, and returns 3, a value the test can recognise as the operation's own
// result.
int beacon_answer(nand_dev*, int32_t* state) {
    *state = *state == 2 ? 1 : 0;
    return 3;
}

TEST_F(CtlHwTest, BeaconPassesTheRecordToTheOperationOrAnswersEnotty) {
    int32_t record[2] = {2, 0};
    EXPECT_EQ(nrv_ioctl_beacon(dev[0].get(), record), -KNRV_ENOTTY);
    // Only the beacon slot is filled. The table is static because the device keeps a pointer to it
    // until TearDown.
    static const nand_dev_ops ops = {nullptr, beacon_answer};
    dev[0]->ops = &ops;
    EXPECT_EQ(nrv_ioctl_beacon(dev[0].get(), record), 3);
    EXPECT_EQ(record[0], 1);
}

TEST_F(CtlHwTest, EveryHandlerAnswersEfaultForABufferItCannotReach) {
    static const nand_dev_ops ops = {nullptr, beacon_answer};
    // Without an operation the beacon handler answers ENOTTY, as the test above shows, and its
    // user copy would go untested.
    dev[0]->ops = &ops;
    const std::pair<const char*, nrv_ioctl_handler> handlers[] = {
        {"dump", nrv_ioctl_dump_hw_state},         {"interrupt threshold", nrv_ioctl_set_intr_threshold},
        {"beacon", nrv_ioctl_beacon},              {"configuration read", nrv_ioctl_pci_cfg_read},
        {"configuration write", nrv_ioctl_pci_cfg_write}, {"register read", nrv_ioctl_reg_read},
        {"register write", nrv_ioctl_reg_write},   {"lock", nrv_ioctl_lock},
        {"set thresholds", nrv_ioctl_set_hw_thresholds}, {"get thresholds", nrv_ioctl_get_hw_thresholds},
        {"get pad mask", nrv_ioctl_get_pad_mask},  {"set pad mask", nrv_ioctl_set_pad_mask},
    };
    for (const auto& h : handlers) {
        SCOPED_TRACE(h.first);
        EXPECT_EQ(h.second(dev[0].get(), kBadBuffer), -KNRV_EFAULT);
    }
    // A handler that fails on its buffer must leave the hardware untouched, so nothing may be
    // written before the copy has succeeded.
    EXPECT_TRUE(writes.empty());
}

}  // namespace

// Board named values under the driver-wide "tessela" directory: a controller's DMA, program and ECC
// statistics, firmware, bus and board summary, upset and memory counters, the power monitor's readings,
// the software-correction histogram and the interrupt vector. Values are read as they stand.
#include "board/board_kinfo.h"

#include <cstring>

#include "board/board.h"
#include "board/power_monitor.h"
#include "board/thermal.h"
#include "common/nand_dev.h"
#include "common/nand_part.h"
#include "nand/soft_ecc.h"
#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"

// Publishes a controller's state as readable text leaves under a shared boards directory.
// Driver-wide setup makes that directory once, and a repeated call returns 0 without touching it;
// registration then hangs one subdirectory per device below it and hands most leaves a channel
// pointer as their context. On a read, a leaf's show function turns that context back into a
// channel and prints its counters, registers or power readings into the buffer. The correction
// histogram instead walks a private copy row by row. The interval ECC leaf is the one that writes
// channel state: printing it moves the baseline for the next read.
int board_kinfo_init(void) {
    if (kinfo_boards_dir) return 0;
    kinfo_node* root = kinfo_root();
    if (!root) return -KNRV_ENOENT;
    return kinfo_mkdir(root, KINFO_BOARDS_NAME, &kinfo_boards_dir);
}

void board_kinfo_exit(void) { kinfo_remove_tree(&kinfo_boards_dir); }

kinfo_node* board_kinfo_dir(void) { return kinfo_boards_dir; }

static tessela_channel* ch(void* p) { return static_cast<tessela_channel*>(p); }
// A null master pointer marks the channel as its own master, so callers can use the result without
// a check.
static tessela_channel* master_of(tessela_channel* c) { return c->master ? c->master : c; }

// ---- DMA, programs, firmware, bus ----

static int show_dma0(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    // The completed count comes before the emitted one: 10 completed of 12 emitted prints "write
    // 10 12". Slot 0 of dma_stats is the write direction and slot 1 the read direction.
    kinfo_printf(buf, "%s %d %d\n", "write", (int)c->dma_write_completed, (int)c->dma_stats[0].emitted);
    return 0;
}

static int show_dma1(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    kinfo_printf(buf, "%s %d %d\n", "read", (int)c->dma_read_completed, (int)c->dma_stats[1].emitted);
    return 0;
}

static int show_program(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    kinfo_printf(buf, "programs issued: %20llu\npage pads:       %20llu\npage pad bytes:  %20llu\n",
                 (unsigned long long)c->flush_pages_issued, (unsigned long long)c->syncs,
                 (unsigned long long)c->sync_pad_bytes);
    return 0;
}

static int show_firmware_version(void* p, uint32_t, kinfo_buf* buf) {
    // Prints the revision cached in the board state; the board summary reads it from the device
    // instead.
    kinfo_printf(buf, "%d\n", (int)ch(p)->board.firmware_revision);
    return 0;
}

static int show_bus_enumerated(void* p, uint32_t, kinfo_buf* buf) {
    kinfo_printf(buf, "%s\n", ch(p)->board.bus_present ? "yes" : "no");
    return 0;
}

static int show_fpga_upsets(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    kinfo_printf(buf, "SBEU  : %d\n", (int)c->ecc_sbeu);
    kinfo_printf(buf, "SBEU-F: %d\n", (int)c->ecc_sbeu_f);
    kinfo_printf(buf, "MBEU  : %d\n", (int)c->ecc_mbeu);
    return 0;
}

static int show_offline_completions(void* p, uint32_t, kinfo_buf* buf) {
    kinfo_printf(buf, "%u\n", (unsigned)ch(p)->board.offline_cpu_completions);
    return 0;
}

static int show_alloced(void* p, uint32_t, kinfo_buf* buf) {
    kinfo_printf(buf, "%llu\n", (unsigned long long)ch(p)->alloc_memory);
    return 0;
}

static int show_high(void* p, uint32_t, kinfo_buf* buf) {
    kinfo_printf(buf, "%llu\n", (unsigned long long)ch(p)->alloc_memory_peak);
    return 0;
}

// The board's interrupt object is the front end's; the board has no vector to report.
static int show_irqs(void*, uint32_t, kinfo_buf* buf) {
    kinfo_printf(buf, "not available.\n");
    return 0;
}

// ---- ECC ----

static void ecc_totals(tessela_channel* c, uint64_t v[BOARD_KINFO_ECC_TOTALS]) {
    // The slot order is shared by three places: these assignments, the line texts in ecc_print and
    // the stored interval_ecc baseline. A reordering must be made in the first two together. Only
    // the record count sits behind the ecc pointer, so it alone needs the null check.
    v[0] = c->ecc ? c->ecc->records : 0;
    v[1] = c->ecc_corrected;
    v[2] = c->rr_stats.eq_retries;
    v[3] = c->rr_stats.eq_steps;
    v[4] = c->rr_stats.parity_substitutions;
    v[5] = c->rr_stats.parity_sub_attempts;
}

static void ecc_print(kinfo_buf* buf, const uint64_t v[BOARD_KINFO_ECC_TOTALS]) {
    // Each entry is used as a format string and must hold exactly one %llu, matched by index to
    // the slots filled in ecc_totals.
    static const char* const lines[BOARD_KINFO_ECC_TOTALS] = {
        "ecc errors: %llu\n",           "ecc bits corrected: %llu\n",          "total equalization retry: %llu\n",
        "total equalization retry attempts: %llu\n", "total parity substitutions: %llu\n", "total parity sub attempts: %llu\n",
    };
    for (uint32_t i = 0; i < BOARD_KINFO_ECC_TOTALS; ++i) kinfo_printf(buf, lines[i], (unsigned long long)v[i]);
}

int board_kinfo_show_ecc(void* p, uint32_t, kinfo_buf* buf) {
    uint64_t v[BOARD_KINFO_ECC_TOTALS];
    ecc_totals(ch(p), v);
    ecc_print(buf, v);
    return 0;
}

// A text is read twice, once to measure and once to print: only the printing pass may move the
// remembered totals, or the second pass would show no increase at all.
int board_kinfo_show_interval_ecc(void* p, uint32_t, kinfo_buf* buf) {
    // Prints the growth of each total since the last printed read. With a stored 100 and a current
    // 130 it prints 30 and stores 130, so a further read with no new errors prints 0. The baseline
    // belongs to the channel, not to the reader: two programs polling this leaf split the increase
    // between them.
    tessela_channel* c = ch(p);
    uint64_t now[BOARD_KINFO_ECC_TOTALS], d[BOARD_KINFO_ECC_TOTALS];
    ecc_totals(c, now);
    for (uint32_t i = 0; i < BOARD_KINFO_ECC_TOTALS; ++i) d[i] = now[i] - c->board.interval_ecc[i];
    ecc_print(buf, d);
    // Stores the same snapshot that was printed rather than reading the counters again, so errors
    // counted during printing show up in the next interval instead of being lost.
    if (buf->buffer) memcpy(c->board.interval_ecc, now, sizeof(now));
    return 0;
}

// ---- Board summary ----

static const char* nand_type(const tessela_channel* c) {
    // A nonzero smlc_mode reports SLC whatever the cell type is; the summary then adds the real
    // cell number as "em-N".
    const bool em = c->board.mid.smlc_mode != 0;
    if (!em && c->nand.cell == NAND_CELL_MLC) return "MLC";
    if (!em && c->nand.cell != NAND_CELL_SLC) return "unknown";
    return "SLC";
}

int board_kinfo_show_board_info(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    const tessela_geometry* g = &c->geometry;
    const mid_settings* mid = &c->board.mid;
    // The cast on the first factor makes the whole product 64-bit; in 32 bits it would wrap at 4
    // GiB.
    const uint64_t bytes = (uint64_t)g->num_erase_blocks * g->block_num_pages * g->page_size;
    kinfo_printf(buf, "Norvan %s\n", mid->product_name);
    // Adding 2^29, half of 2^30, before the shift rounds to the nearest unit: 80.4 prints as 80
    // and 80.5 as 81.
    kinfo_printf(buf, "   Size:         %d GBytes unformatted\n", (int)((bytes + (1ull << 29)) >> 30));
    kinfo_printf(buf, "   Product:      %s\n", mid->product_name);
    kinfo_printf(buf, "   SN:           %s\n", c->board.serial_text);
    // Reads the device on each call, and prints 0 when the channel has no mapped window.
    kinfo_printf(buf, "   Curr FW Ver:  %d\n", c->window ? (int)read_firmware_revision(c->window) : 0);
    if (mid->smlc_mode)
        kinfo_printf(buf, "   NAND type:    %s (em-%d)\n", nand_type(c), (int)c->nand.cell);
    else
        kinfo_printf(buf, "   NAND type:    %s (%d)\n", nand_type(c), (int)c->nand.cell);
    // One register read carries both temperatures, the average in the low 16 bits and the highest
    // in the upper 16. Without a window the raw value is 0 and is still converted and printed.
    const uint32_t t = c->window ? bar_read32(bar_reg(c->window, FPGA_REG_TEMPERATURE), c->window) : 0;
    const int32_t average = fpga_raw_to_celsius(t & 0xFFFFu), highest = fpga_raw_to_celsius(t >> 16);
    kinfo_printf(buf, "   Internal temp: %d C avg, %d C max\n", (int)average, (int)highest);
    // The limit is kept on the master channel, so other pipelines compare against that one. With a
    // limit of 85 the warning appears from an average of 78 upwards; the highest reading plays no
    // part.
    if (average >= master_of(c)->board.thermal.limit_c - BOARD_KINFO_HOT_MARGIN_C) kinfo_printf(buf, BOARD_KINFO_MSG_HOT);
    return 0;
}

// ---- Power monitor ----

static int show_shunt(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    // When power_monitor_via_smp holds, this prints 0 without calling the shunt reader, so a 0
    // here is not necessarily a measurement. The shunt peaks, bus peaks and power peak leaves do
    // the same.
    kinfo_printf(buf, "%d\n", power_monitor_via_smp(c) ? 0 : (int)power_monitor_shunt_microvolts(c));
    return 0;
}

static int show_bus_mv(void* p, uint32_t, kinfo_buf* buf) {
    // The cast keeps the low 16 bits as an unsigned number, so a high reading cannot print as
    // negative.
    kinfo_printf(buf, "%d\n", (int)(uint16_t)power_monitor_bus_millivolts(ch(p)));
    return 0;
}

static int show_power(void* p, uint32_t, kinfo_buf* buf) {
    kinfo_printf(buf, "%d\n", (int)power_monitor_power_milliwatts(ch(p)));
    return 0;
}

static int show_current(void* p, uint32_t, kinfo_buf* buf) {
    // The current is signed 16-bit: a low half of 0xFFFF prints as -1, not 65535.
    kinfo_printf(buf, "%d\n", (int)(int16_t)power_monitor_current_milliamps(ch(p)));
    return 0;
}

static int show_shunt_peaks(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    uint32_t positive = 0, negative = 0;
    if (!power_monitor_via_smp(c)) power_monitor_shunt_peaks(c, &positive, &negative);
    kinfo_printf(buf, "%d %d\n", (int)positive, (int)negative);
    return 0;
}

static int show_bus_peaks(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    uint16_t high = 0, low = 0;
    // The low peak is read first, and if that fails the high one is not tried and both print as 0.
    // If only the high read fails, the low value is kept and the high one prints as 0.
    if (power_monitor_via_smp(c) || power_monitor_read_reg(c, BOARD_KINFO_POWER_REG_PEAK_LOW, &low) != 0) {
        high = low = 0;
    } else if (power_monitor_read_reg(c, BOARD_KINFO_POWER_REG_PEAK_HIGH, &high) != 0) {
        high = 0;
    }
    // The registers count half millivolts, so a raw 24100 prints as 12050. The high peak comes
    // first although it was read second.
    kinfo_printf(buf, "%d %d\n", (int)(high / 2), (int)(low / 2));
    return 0;
}

static int show_power_peak(void* p, uint32_t, kinfo_buf* buf) {
    tessela_channel* c = ch(p);
    kinfo_printf(buf, "%d\n", power_monitor_via_smp(c) ? 0 : (int)power_monitor_power_peak_milliwatts(c));
    return 0;
}

static int show_events(void* p, uint32_t, kinfo_buf* buf) {
    // Events are counted on the master, so pipelines sharing one print the same two lines: the
    // count, then the time of the last event.
    const board_power* power = &master_of(ch(p))->board.power;
    kinfo_printf(buf, "%llu\n", (unsigned long long)power->events);
    kinfo_printf(buf, "%lld\n", (long long)power->last_event_s);
    return 0;
}

// ---- Software-correction histogram ----

// The walk's copy: one row per pad, the totals row, the events row; columns count corrected bits from 1.
struct ecc_histogram {
    uint32_t pads;
    uint32_t columns;
    int64_t position;
    uint64_t grand_total;
    // Runs past its declared size into the rest of the allocation, so the struct must be allocated
    // with the extra room and cannot be copied by value.
    uint64_t counts[1];  // (pads + 2) x columns
};

static uint64_t* histogram_row(ecc_histogram* h, uint32_t row) { return h->counts + (uint64_t)row * h->columns; }

// Copies the counters into one allocation, so later rows and totals agree with each other while
// the live counters move on. Returns null, which yields no rows, when there are no counters, the
// position is out of range or memory runs out. All pads are copied even when starting at a later
// position, since the totals row needs them.
static void* histogram_start(void* p, int64_t* position, kinfo_buf*) {
    tessela_channel* c = ch(p);
    const soft_ecc* ecc = c->ecc;
    uint32_t pads = c->geometry.total_pads > SOFT_ECC_STAT_PADS ? SOFT_ECC_STAT_PADS : c->geometry.total_pads;
    if (!ecc || !ecc->corrections || !ecc->params.t) return nullptr;
    // With 4 pads the valid positions are 0 to 5: rows 0 to 3 for the pads, 4 for the totals and 5
    // for the events.
    if (*position < 0 || *position >= (int64_t)pads + 2) return nullptr;
    const uint32_t t = ecc->params.t;
    const uint64_t bytes = sizeof(ecc_histogram) + ((uint64_t)(pads + 2) * t) * sizeof(uint64_t);
    ecc_histogram* h = static_cast<ecc_histogram*>(knrv_malloc(bytes, KNRV_TAG_LARGE));
    if (!h) return nullptr;
    memset(h, 0, bytes);
    h->pads = pads;
    h->columns = t;
    h->position = *position;
    for (uint32_t pad = 0; pad < pads; ++pad)
        for (uint32_t k = 0; k < t; ++k) {
            const uint64_t n = ecc->corrections[pad * t + k];
            histogram_row(h, pad)[k] = n;
            histogram_row(h, pads)[k] += n;
            // Column k counts corrections of k + 1 bits, so the sum is in bits: five 1-bit and two
            // 3-bit corrections add 5 + 6 = 11.
            h->grand_total += (uint64_t)(k + 1) * n;
        }
    // The source keeps its events row after the full SOFT_ECC_STAT_PADS rows, however many pads
    // the board has, while the copy packs it straight after its totals row.
    for (uint32_t k = 0; k < t; ++k) histogram_row(h, pads + 1)[k] = ecc->corrections[SOFT_ECC_STAT_PADS * t + k];
    return h;
}

static void* histogram_next(void*, void* token, int64_t* position) {
    ecc_histogram* h = static_cast<ecc_histogram*>(token);
    ++*position;
    h->position = *position;
    // Past the events row the copy is freed here, because returning null drops the only pointer to
    // it; the token must not be used after that.
    if (*position > (int64_t)h->pads + 1) {
        knrv_free(h);
        return nullptr;
    }
    return h;
}

static int histogram_show(void*, void* token, kinfo_buf* buf) {
    ecc_histogram* h = static_cast<ecc_histogram*>(token);
    const int64_t p = h->position;
    if (p < 0 || p > (int64_t)h->pads + 1) return -KNRV_EINVAL;
    const uint64_t* row = histogram_row(h, (uint32_t)p);
    if (p < (int64_t)h->pads)
        kinfo_printf(buf, "pad %u:", (unsigned)p);
    else
        kinfo_printf(buf, p == (int64_t)h->pads ? "totals:" : "events:");
    uint64_t total = 0;
    for (uint32_t k = 0; k < h->columns; ++k) {
        kinfo_printf(buf, " %u=%llu", k + 1, (unsigned long long)row[k]);
        // Pad rows sum bits, while the events row sums plain counts: "1=5 3=2" gives total=11 on a
        // pad row but total=7 on the events row.
        total += p == (int64_t)h->pads + 1 ? row[k] : (uint64_t)(k + 1) * row[k];
    }
    kinfo_printf(buf, " total=%llu\n", (unsigned long long)(p == (int64_t)h->pads ? h->grand_total : total));
    return 0;
}

static const kinfo_seq_ops histogram_ops = {histogram_start, histogram_next, kinfo_iter_stop_free, histogram_show};

// ---- Registration ----

int board_kinfo_register(nand_dev* dev) {
    // board_kinfo_init must have succeeded before any controller registers.
    if (!kinfo_boards_dir) return -KNRV_ENOENT;
    kinfo_node** nodes = dev->kinfo_nodes;
    kinfo_node* dir = nullptr;
    int rc = kinfo_mkdir(kinfo_boards_dir, dev->short_name, &dir);
    if (rc < 0) return rc;
    // Published under the lock: the channel's SMP worker, already running, looks for it.
    kinfo_lock();
    nodes[BOARD_KINFO_NODE_DIR] = dir;
    kinfo_unlock();
    // This channel pointer is stored as the leaves' context, so the channel must outlive the
    // directory. A device without a channel table uses its embedded channel.
    tessela_channel* c = (dev->channels && dev->channels[0]) ? dev->channels[0] : &dev->channel;
    const struct {
        const char* name;
        kinfo_show_fn show;
    } leaves[] = {
        {"dma0", show_dma0},
        {"dma1", show_dma1},
        {"program", show_program},
        {"firmware_version", show_firmware_version},
        {"bus_id", nullptr},
        {"board_info", board_kinfo_show_board_info},
        {"ecc", board_kinfo_show_ecc},
        {"interval-ecc", board_kinfo_show_interval_ecc},
        {"bus_enumerated", show_bus_enumerated},
        {"soft_ecc_corrections", nullptr},
        {"fpga_upsets", show_fpga_upsets},
        {"completions_queued_for_offline_cpu", show_offline_completions},
    };
    for (const auto& leaf : leaves) {
        // A null show function marks a leaf that needs its own handling: bus_id gets the PCI
        // device as context, and any other such entry becomes a histogram sequence. A new entry
        // with a null function would therefore show the histogram under its name. Failures to add
        // a leaf are ignored, so the remaining leaves still appear.
        if (leaf.show)
            (void)kinfo_add_callback_leaf(dir, leaf.name, leaf.show, c);
        else if (strcmp(leaf.name, "bus_id") == 0)
            (void)kinfo_add_callback_leaf(dir, leaf.name, kinfo_show_bus_id, dev->pci);
        else
            (void)kinfo_add_seq_leaf(dir, leaf.name, &histogram_ops, c);
    }
    rc = kinfo_mkdir(dir, BOARD_KINFO_MEM_DIR, &nodes[BOARD_KINFO_NODE_MEM]);
    if (rc < 0) return rc;
    (void)kinfo_add_callback_leaf(nodes[BOARD_KINFO_NODE_MEM], "alloced_bytes", show_alloced, c);
    (void)kinfo_add_callback_leaf(nodes[BOARD_KINFO_NODE_MEM], "high_bytes", show_high, c);
    // Without a power monitor the directory is not made and its node slot is left untouched, which
    // is no error.
    if (dev->identity.power_monitor_present) {
        rc = kinfo_mkdir(dir, BOARD_KINFO_POWER_DIR, &nodes[BOARD_KINFO_NODE_POWER]);
        if (rc < 0) return rc;
        const struct {
            const char* name;
            kinfo_show_fn show;
        } power[] = {
            {"shunt_microvolts", show_shunt},       {"bus_millivolts", show_bus_mv},
            {"power_milliwatts", show_power},       {"current_milliamps", show_current},
            {"shunt_peaks_microvolts", show_shunt_peaks}, {"bus_peaks_millivolts", show_bus_peaks},
            {"power_peak_milliwatts", show_power_peak}, {"event_counter", show_events},
        };
        for (const auto& leaf : power) (void)kinfo_add_callback_leaf(nodes[BOARD_KINFO_NODE_POWER], leaf.name, leaf.show, c);
    }
    (void)kinfo_add_callback_leaf(dir, "irqs", show_irqs, c);
    return 0;
}

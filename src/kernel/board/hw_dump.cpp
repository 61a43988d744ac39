// Diagnostic dumps: the PCIe status counters against their snapshots, the configuration space, the
// FPGA's registers decoded field by field, the channel's software status and the firmware identity.
// Everything goes to the log at level 0; the dumps only read. Also the start-up write exercise, which
// programs with every pad disabled.
#include "board/hw_dump.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/board_services.h"
#include "common/board_channel.h"
#include "common/nand_dev.h"
#include "nand/flush_record.h"
#include "nand/hcq.h"
#include "nand/intr_config.h"
#include "nand/lebmap_row.h"
#include "nand/nand_ident.h"
#include "nand/read_retry.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nand/request_sync.h"
#include "nand/resource.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"
#include "nrv-port/knrv_time.h"

// Reads a register through the channel's window accessors. Rows marked HW_DIRECT avoid this helper
// and read straight from the window page instead; see region_read.
static uint32_t reg(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

void firmware_version_print(tessela_channel* channel) {
    const char* name = controller_name(channel);
    const uint32_t v = reg(channel, BOARD_REG_FIRMWARE_VERSION);
    // The revision read here and the one at BOARD_REG_REVISION_LOW come from separate reads and
    // are printed on separate lines, so a reader of the log can compare them.
    const uint32_t r = read_firmware_revision(channel->window);
    const uint32_t c = reg(channel, BOARD_REG_REVISION_LOW);
    const uint32_t p = reg(channel, HWDUMP_REG_PLATFORM);
    knrv_print(HWDUMP_MSG_FIRMWARE, 0, name, BOARD_VERSION_MAJOR(v), BOARD_VERSION_MINOR(v), BOARD_VERSION_MICRO(v),
               r & HWDUMP_REVISION_MASK, v, r);
    knrv_print(HWDUMP_MSG_PLATFORM, 0, name, p, "");
    // A value above the mask carries flag bits on top of the revision number. The two flag tests
    // sit inside this branch, so the out-of-sync and uncommitted lines can appear only after the
    // poisoned line.
    if (r > HWDUMP_REVISION_MASK) {
        knrv_print(HWDUMP_MSG_POISONED, 0, name);
        if (r & 0x80000000u) knrv_print(HWDUMP_MSG_OUT_OF_SYNC, 0, name);
        if (r & 0x40000000u) knrv_print(HWDUMP_MSG_UNCOMMITTED, 0, name);
    }
    knrv_print(HWDUMP_MSG_VCS_VERSION, 0, name, c & HWDUMP_REVISION_MASK, c);
    // The identifier spans five 32-bit words and is printed from the highest offset down, so the
    // word at +16 comes first and the one at +0 last.
    knrv_print(HWDUMP_MSG_VCS_UID, 0, name, reg(channel, HWDUMP_REG_VCS_UID0 + 16), reg(channel, HWDUMP_REG_VCS_UID0 + 12),
               reg(channel, HWDUMP_REG_VCS_UID0 + 8), reg(channel, HWDUMP_REG_VCS_UID0 + 4),
               reg(channel, HWDUMP_REG_VCS_UID0));
}

// ---- Field decoding ----

// A line under construction: the text grows in place and is printed whole.
struct hw_line {
    // Invariant kept by line_add: used is at most sizeof(text) - 1 and text[used] is the
    // terminating zero. There is no constructor, so every user must set used to 0 and text[0] to
    // zero before the first line_add, and again before reusing the buffer for another line.
    char text[HWDUMP_LINE_MAX];
    size_t used;
};

// The attribute lets the compiler check the arguments against the format string: the format is
// parameter 2 and the variable arguments start at 3.
static void line_add(hw_line* l, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void line_add(hw_line* l, const char* format, ...) {
    // Once the text is full, further additions are dropped whole. This also keeps the size passed
    // to vsnprintf at 2 or more.
    if (l->used >= sizeof(l->text) - 1) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(l->text + l->used, sizeof(l->text) - l->used, format, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not the length it wrote, so the advance has to be
    // capped. With a 16-byte text and used at 12, a result of 3 moves used to 15, and a result of
    // 10 also stops at 15, leaving the terminator in place. A negative result leaves used
    // unchanged.
    if (n > 0) l->used += (size_t)n < sizeof(l->text) - l->used ? (size_t)n : sizeof(l->text) - 1 - l->used;
}

// Extracts bits hi..lo, both included: bits(0xABC, 11, 4) shifts down to 0xAB and keeps 8 bits.
// The caller must ensure lo <= hi <= 31; hwdump_decode checks this before calling.
static uint32_t bits(uint32_t value, uint32_t hi, uint32_t lo) {
    const uint32_t width = hi - lo + 1;
    // A full 32-bit field needs its own case, because shifting 1u left by 32 is undefined in C++.
    return width >= 32 ? value >> lo : (value >> lo) & ((1u << width) - 1u);
}

// Walks a comma-separated layout and appends " name=value" for each field it can parse. Value 0x15
// with "empty 0, full 1, und_cnt 4:3" gives " empty=1 full=0 und_cnt=2" and returns 3. A null or
// empty layout yields an empty string and 0. The count includes fields whose text no longer fitted
// in the line.
uint32_t hwdump_decode(uint32_t value, const char* layout, char* out, size_t size) {
    hw_line l;
    l.used = 0;
    l.text[0] = '\0';
    uint32_t fields = 0;
    const char* at = layout;
    while (at && *at) {
        // Commas are the only separators, so a field name may contain spaces, brackets or a colon,
        // but not a comma.
        const char* end = strchr(at, ',');
        const size_t length = end ? (size_t)(end - at) : strlen(at);
        char field[96];
        // The entry is copied because the parser cuts it up in place and the layouts are string
        // literals. Entries longer than 95 characters are truncated, which would lose the bit
        // numbers at their end, so names must stay well below that.
        const size_t n = length < sizeof(field) - 1 ? length : sizeof(field) - 1;
        memcpy(field, at, n);
        field[n] = '\0';
        // A null position ends the loop after the last entry, which has no comma behind it.
        at = end ? end + 1 : nullptr;
        while (at && *at == ' ') ++at;
        // "name hi:lo" or "name bit", with " h" after the bits for a field shown in hexadecimal.
        bool hex = false;
        // The bit numbers are whatever follows the last space. For "state 2:0 h" the first search
        // finds " h", which is cut off, and the search is repeated to reach " 2:0"; the name left
        // over is "state".
        char* last = strrchr(field, ' ');
        if (last && strcmp(last, " h") == 0) {
            hex = true;
            *last = '\0';
            last = strrchr(field, ' ');
        }
        // An entry without a space has no bit numbers and is skipped without being counted. The
        // position was already advanced above, so continue cannot loop on the same entry.
        if (!last) continue;
        *last = '\0';
        unsigned hi = 0, lo = 0;
        // The range form must be tried first: "%u" alone would also accept "7:0" and read it as
        // bit 7. When only one number is present, the second scan takes it as a single bit, with
        // lo equal to hi.
        if (sscanf(last + 1, "%u:%u", &hi, &lo) == 2) {
        } else if (sscanf(last + 1, "%u", &hi) == 1) {
            lo = hi;
        } else {
            continue;
        }
        // Keeps the shifts in bits() within 32 bits and its width positive. An entry written the
        // wrong way round, such as "0:7", is dropped here.
        if (hi > 31 || lo > hi) continue;
        const uint32_t v = bits(value, hi, lo);
        if (hex)
            line_add(&l, " %s=0x%x", field, v);
        else
            line_add(&l, " %s=%u", field, v);
        ++fields;
    }
    // With size 0 nothing is written to out; without this test size - 1 would wrap to a huge
    // value. Otherwise the text is cut to size - 1 bytes and terminated.
    if (size) {
        const size_t copy = l.used < size - 1 ? l.used : size - 1;
        memcpy(out, l.text, copy);
        out[copy] = '\0';
    }
    return fields;
}

// Regions of the table: the window page, or one of the DMA regions read directly.
#define HW_W 0u
// The values 1 to 3 are used as indices: region_read subtracts 1 to reach the window's region
// array, so they must stay consecutive and start at 1.
#define HW_D1 1u
#define HW_D2 2u
#define HW_D3 3u
#define HW_DIRECT 4u          // a window-page register read without the window

// Row conditions.
#define HW_RAW 0x1u           // the raw value in hexadecimal
// rows_print applies this flag and HW_IFP3 to whole tables. row_print ignores both, so a row
// handed to it directly is printed whatever the channel is.
#define HW_IF8 0x2u           // only on channels with 8 banks
#define HW_IFP3 0x4u          // only on FPGA platform 3
#define HW_DEC 0x8u           // the value in decimal instead of raw
#define HW_NOVALUE 0x10u      // fields only

// One line of the dump. The label and fields pointers are borrowed; some callers build rows on the
// stack around a local label, which works because row_print is finished with them when it returns.
struct hw_row {
    uint8_t region;
    // Sixteen bits are enough for the window offsets used in the tables, the highest being 0x1700.
    // Offsets into the DMA regions are relative to the region's own start.
    uint16_t offset;
    uint8_t flags;
    const char* label;
    const char* fields;
};

// Picks the access path for a row. A region that is not mapped reads as all ones, which is also
// what a PCI read from an absent device returns, so a dump of a partly mapped board still
// completes.
static uint32_t region_read(tessela_channel* channel, uint32_t region, uint32_t offset) {
    const bar_window* w = channel->window;
    switch (region) {
    case HW_D1:
    case HW_D2:
    case HW_D3:
        return w->region[region - 1] ? knrv_reg_read32(w->region[region - 1] + offset) : 0xFFFFFFFFu;
    case HW_DIRECT: return w->window_page ? knrv_reg_read32(w->window_page + offset) : 0xFFFFFFFFu;
    default: return reg(channel, offset);
    }
}

// Reads the register once, so the raw value and the decoded fields on a line belong to the same
// sample. Rows that share an offset, such as the two at D3 + 44, are read separately and may show
// different moments.
static void row_print(tessela_channel* channel, const hw_row* row) {
    const uint32_t value = region_read(channel, row->region, row->offset);
    char decoded[HWDUMP_LINE_MAX];
    hwdump_decode(value, row->fields, decoded, sizeof(decoded));
    const char* name = controller_name(channel);
    // HW_NOVALUE wins over HW_DEC, and the raw form is simply what remains when neither is set.
    // The decoded text already begins with a space, so the formats add none.
    if (row->flags & HW_NOVALUE)
        knrv_print("%s: %s:%s\n", 0, name, row->label, decoded);
    else if (row->flags & HW_DEC)
        knrv_print("%s: %s: %u%s\n", 0, name, row->label, value, decoded);
    else
        knrv_print("%s: %s: 0x%08x%s\n", 0, name, row->label, value, decoded);
}

// The arguments must be string literals: the layout is made by joining adjacent literals at
// compile time.
#define ARB_BYTES(a, b, c, d) a " 7:0, " b " 15:8, " c " 23:16, " d " 31:24"
// This and the other shared layouts end without a comma, so a row can extend one by appending a
// literal that starts with ", ".
#define FIFO_COUNTS "empty 0, full 1, ovr_cnt 9:2, und_cnt 17:10, wd_cnt 27:18"
#define ENGINE_STAT "IEnable 0, IActive 1, Start 8, Stop 9, Running 10, Complete 11, Error 12, SWStop 13, HWStop 14, AlignErr 15"
#define DESC_FIFO "pfull 28, empty 0, full 1, ovr_cnt 9:2, und_cnt 17:10, wd_cnt 27:18"
#define STATE_STATUS                                                                                          \
    "state 2:0 h, int_on_cmpl 3, int 4, busy 5, deng_rdy 6, int_en 7, int_status 8, chain_start 9, chain_stop 10, " \
    "chain_run 11"

// Before the NAND timings.
static const hw_row hw_rows_head[] = {
    {HW_W, 0x520, HW_RAW, "PCIE Link",
     "rdst_ep_set 31, rdst_app_set 30, fatal 29, rsv 28, poison 27, flow_ctl 26, rx_ovrflow 25, malform 24, ecrc 23, "
     "unsupport 22, i_state 3:0, leg_assert 4, rsrc_rdy_n 5, rdst_rdy_n 6, rerrfwd_n 7, rnp_ok_n 8, "
     "err_cpl_to_closed_tag 9, err_cpl_timeout 10, err_tag_active 11, pcie_interrupt 12, lnk_up_n 13, corr-err 14, "
     "non-fatal-err 15, fatal-err 16, unsupp-req-detect 17, aux-pwr-detect 18, trans-pending 19, "
     "PCIE link retrain (bar reset) 21, MSI mode 20"},
};

// The tables are split where hardware_dump prints something that does not fit a row. This one
// follows the MSI line and precedes the power-cut and brownout lines; moving rows between tables
// changes the order of the log.
static const hw_row hw_rows_shim[] = {
    {HW_W, 0x20, HW_RAW, "trn_shim_rx", "empty 28, bad_wr 29, rx_bad_rd 30, wr_cnt 11:0 h, rd_cnt 27:16 h"},
};

// Rows with an empty layout print only the raw value. The HW_IF8 rows are passed over on channels
// with fewer than TESSELA_MAX_BANKS banks.
static const hw_row hw_rows_bus[] = {
    {HW_W, 0x734, HW_RAW, "bus_status", "bus_fsm_state 15:0, bus_cmd_cnt 23:16, bus_cycle_cnt 31:24"},
    {HW_W, 0x73C, HW_RAW, "bus_status0",
     "DCM_lock 31, power_good 3, syncbufin_full 12, syncbufout_empty 13, bank_cmd_async_fifo_empty 4, bank0_cmd_done 0, "
     "bank0_cmd_en 1, bus_rdy 2, poison 10, parity_wr_det 11, brownout 14, pbad_noflush 15, pgoodR1 16, "
     "jf_status 30:17, cmd_bus 9:5"},
    {HW_W, 0x7DC, HW_RAW, "bus_status1", ""},
    {HW_W, 0x7E0, HW_RAW, "bus_status2", ""},
    {HW_W, 0x7E4, HW_RAW, "bus_status3", "bank cmd count request 15:0, current bus cmd count 31:16"},
    {HW_W, 0x738, HW_RAW, "bank_arb_status",
     "owner 2:0, state 5:3, queue_empty 6, req 7, request 15:8, reqeust_i 23:16, write_stream 27:24, read_stream 31:28"},
    {HW_W, 0x77C, HW_RAW | HW_IF8, "bank_arb_status2", ARB_BYTES("pstream_a", "pstream_b", "pstream_c", "pstream_d")},
    {HW_W, 0x7A0, HW_RAW | HW_IF8, "bank_arb_status3",
     "pread_stream 15:0, wdrdy_a 23, wdrdy_b 22, wdrdy_c 21, wdrdy_d 20, wdrdy_e 19, wdrdy_f 18, wdrdy_g 17, wdrdy_h 16"},
    {HW_W, 0x7A4, HW_RAW | HW_IF8, "bank_arb_status4",
     ARB_BYTES("pread_stream_e", "pread_stream_f", "pread_stream_g", "pread_stream_h")},
    {HW_W, 0x7A8, HW_RAW | HW_IF8, "bank_arb_status5", ARB_BYTES("stream_a", "stream_b", "stream_c", "stream_d")},
    {HW_W, 0x7AC, HW_RAW | HW_IF8, "bank_arb_status6", ARB_BYTES("stream_e", "stream_f", "stream_g", "stream_h")},
    {HW_W, 0x7B0, HW_RAW | HW_IF8, "bank_arb_status7", "read_stream 15:0, write_stream 31:16"},
    {HW_W, 0x7B4, HW_RAW | HW_IF8, "bank_arb_status8", ARB_BYTES("pstream0", "pstream1", "pstream2", "pstream3")},
    {HW_W, 0x7B8, HW_RAW | HW_IF8, "bank_arb_status9", ARB_BYTES("pstream4", "pstream5", "pstream6", "pstream7")},
};

// After the NAND timings, up to the packet counters.
static const hw_row hw_rows_times[] = {
    {HW_W, 0x94, HW_RAW, "tPROG", ""},
    {HW_W, 0x90, HW_RAW, "tREAD", ""},
    {HW_W, 0xA0, HW_RAW, "tSTAT", ""},
    {HW_W, 0x103C, HW_RAW, "erase_wait", ""},
    {HW_W, 0x1040, HW_RAW, "erase_token", ""},
    {HW_W, 0x100, HW_RAW, "dither_test", ""},
    {HW_W, 0x80, HW_RAW, "config", ""},
    {HW_W, 0x1600, HW_RAW, "nand_mode", "onfi_mode 0, tog_mode 1, fake_valid 6:4"},
    {HW_W, 0x153C, HW_RAW | HW_IFP3, "module_present", ""},
    {HW_W, 0x42C, HW_RAW, "WQ",
     "und_cnt 7:0, ovr_cnt 15:8, full 16, empty 17, wd_cnt 27:18, p_full 28, cnt_0 29"},
    {HW_W, 0x43C, HW_RAW, "DWQ",
     "und_cnt 7:0, ovr_cnt 15:8, full 16, empty 17, wd_cnt 27:18, p_full 28, cnt_0 29"},
    {HW_W, 0x430, HW_RAW, "WS",
     "rtr_i 0, rts_o 1, rtr_o 2, rts_i 3, cnt_reg 15:4, cnt 27:16, on 28, state 30:29, bypass 31"},
    {HW_W, 0x440, HW_RAW, "DWS",
     "rtr_i 0, rts_o 1, rtr_o 2, rts_i 3, cnt_reg 15:4, cnt 27:16, on 28, state 30:29, bypass 31"},
};

// After the packet counters, up to the banks.
#define AF_STATUS0 "fifo_und 0, fifo_ovr 1, pfull 2, empty 3, wd_cnt[3:0] 7:4, mask 31:8 h"
#define AF_STATUS1                                                                                                \
    "rtr_i 0, rts_o 1, rtr_o 2, rts_i 3, state 7:4, need 11:8, have 15:12, pcnt 19:16, vcnt 23:20, bypass 29, " \
    "prts_i 30, prtr_o 31"
// The mask rows use HW_NOVALUE because their single field covers all 32 bits, so printing the raw
// value as well would show the same number twice.
static const hw_row hw_rows_queues[] = {
    {HW_W, 0x714, HW_RAW, "PQ", "pfull 28, underflow 7:0, overflow 15:8, full 16, empty 17, wd_count 27:18"},
    {HW_W, 0x71C, HW_RAW, "DPQ", "pfull 28, underflow 7:0, overflow 15:8, full 16, empty 17, wd_count 27:18"},
    {HW_W, 0x720, HW_RAW, "PS",
     "state 3:0, cy_cnt 11:4, num_pkt 19:12, pkt_cnt 27:20, rtr_i 28, data_rdy 29, cmd 30"},
    {HW_W, 0x748, HW_RAW, "DPS",
     "data_movement 31, state 30:26, cmd_en 25, cmd 24:23, cmd_cnt 22:13, cmd_packet_size 12:4, rts_o 3, rtr_i 2, "
     "rts_i 1, rtr_o 0"},
    {HW_W, 0x154C, HW_RAW, "AF status0", AF_STATUS0},
    {HW_W, 0x155C, HW_RAW, "AS status0", AF_STATUS0},
    {HW_W, 0x1574, HW_NOVALUE, "AF mask status", "mask 31:0 h"},
    {HW_W, 0x1578, HW_NOVALUE, "AS mask status", "mask 31:0 h"},
    {HW_W, 0x1550, HW_RAW, "AF status1", AF_STATUS1 ", par 28:24"},
    {HW_W, 0x1560, HW_RAW, "AS status1", AF_STATUS1},
    {HW_W, 0x1568, HW_RAW, "AF status2", "vcnt 15:0, pcnt 31:16"},
    {HW_W, 0x1564, HW_RAW, "AS status2", "vcnt 15:0, pcnt 31:16"},
    {HW_W, 0x156C, HW_RAW, "AS status3", "rd_off 31:24, mask 23:0 h"},
    {HW_W, 0x1570, HW_RAW, "AS status4", "vcnt 15:0, pcnt 31:16"},
    {HW_W, 0x190, HW_RAW, "previous cmd", ""},
};

// The per-bank registers: banks 0..3, then 4..7 on 8-bank channels.
struct hw_bank_rows {
    const char* label;        // with %u for the bank
    // Indexed by bank number. The offsets are listed because they follow no fixed stride: bank 0
    // status is at 0x700, bank 1 at 0x760, bank 2 at 0x764.
    uint16_t offset[TESSELA_MAX_BANKS];
    const char* fields;
};
static const hw_bank_rows hw_bank_table[] = {
    {"bank%u status",
     {0x700, 0x760, 0x764, 0x768, 0x76C, 0x770, 0x774, 0x778},
     "nand_statusR 7:0 h, bank_rtr 8, cmd_async_full 9, cmd_async_empty 10, bank_latch 11, bank_cmd 16:12, "
     "bank_cmd_cnt 30:17"},
    {"bank%u status_st",
     {0x730, 0x754, 0x758, 0x75C, 0x790, 0x794, 0x798, 0x79C},
     "state 7:0, sizeR 25:18, size2R 31:26, flag1 8, drnd 9, splane 10, int 11, prerd 14, rd 15, wr 16, er 17, "
     "blk80_i 13, blk80_o 12"},
    {"bank%u status_st2",
     {0x7BC, 0x7C0, 0x7C4, 0x7C8, 0x7CC, 0x7D0, 0x7D4, 0x7D8},
     "pstream 15:0, blk_o 16, blk_i 17, idle_o 18, idle_i 19"},
    {"cmd fifo bank%u status",
     {0x704, 0x710, 0x740, 0x744, 0x780, 0x784, 0x788, 0x78C},
     "pfull 28, empty 26, full 27, und_cnt 17:10, ovr_cnt 25:18, wd_cnt 9:0"},
};

static const hw_row hw_rows_tail[] = {
    {HW_W, 0xC28, HW_RAW, "fast_comp", ""},
    {HW_W, 0x120, HW_RAW, "bank_ctrl", ""},
    {HW_W, 0x750, HW_RAW, "jf_status1", "sw_ovr_cnt 7:0, sw_empty 8, sw_full 9, ovr_cnt 17:10, empty 18, full 19"},
    {HW_W, 0x74C, HW_RAW, "jf_check",
     "blkcnt 9:0 h, ctl 12, byp 13, intmsk 14, inten 15, rtr 16, dpkt_rtr 17, rts 18, out_rts 19, bch_dec_rtr 20, "
     "syncin_empty 21, sin0_ety 22, sin1_ety 23, sin2_ety 24, sin3_ety 25, sin4_ety 26, sin5_ety 27"},
    {HW_W, 0x708, HW_RAW, "input_fifo_status",
     "empty 0, full 1, pfull 2, und_cnt 10:3, ovr_cnt 18:11, wd_cnt 30:19"},
    {HW_W, 0x728, HW_RAW, "output_fifo_status",
     "empty 0, a_empty 3, full 1, a_full 2, und_cnt 11:4, ovf_cnt 19:12, wd_cnt 30:20"},
};

// Window offsets are written in hexadecimal and DMA region offsets in decimal. Several D1 offsets
// here are read again by engine_print with base 256 under another label; 276, for instance, is its
// entry at +20.
static const hw_row hw_rows_dma[] = {
    {HW_DIRECT, 0x38, HW_RAW, "interrupt status",
     "active 0, overflow 4:1, underflow 8:5, full 9, empty 10, count 31:16"},
    {HW_W, 0x500, HW_RAW, "interrupt masks int_msk", ""},
    {HW_W, 0x508, HW_RAW, "interrupt misc masks int_msk_misc", ""},
    {HW_D3, 0, HW_RAW, "CMD/CMPL queue: dma common status", ""},
    {HW_D3, 4, HW_RAW, "CMD/CMPL queue: dma common version", ""},
    {HW_D1, 276, HW_RAW, "CMD queue: completion count", ""},
    {HW_D1, 328, HW_NOVALUE, "CMD queue: fifo wd count", "wd_count 9:0"},
    {HW_D1, 268, HW_NOVALUE, "CMD queue: ring buffer free count", "free_kb 31:10"},
    {HW_D1, 264, HW_RAW, "CMD queue: count_0", ""},
    {HW_D1, 288, HW_RAW, "CMD queue: overflow count", ""},
    {HW_D1, 292, HW_RAW, "CMD queue: current ptr lo", ""},
    {HW_D1, 280, HW_RAW, "CMD count fifo status", FIFO_COUNTS},
    {HW_D1, 284, HW_RAW, "CMD data fifo status", FIFO_COUNTS ", q_pfull 28, q_pfullR 29, wr_pfull 30"},
    {HW_D1, 312, HW_RAW, "target wr fifo status", FIFO_COUNTS},
    {HW_D1, 316, HW_RAW, "tx_arb fifo status",
     "empty 0, full 1, ovr_afull_cnt 17:10, und_cnt 9:2, ovr_full_cnt 25:18, wr_level 31:26 h"},
    {HW_D1, 316, HW_NOVALUE, "tx_arb fifo trigs", "wr_0 26, wr_beef 27, rd_0 28, rd_0_stall 29, wr_rd_req 30, rd_rd_req 31"},
    {HW_D1, 320, HW_DEC, "cmd_fifo_wr_cnt_in", ""},
    {HW_D1, 324, HW_DEC, "cmd_fifo_wr_cnt_out", ""},
    {HW_D1, 300, HW_RAW, "CMD state status",
     "state 2:0 h, dma_busy 3, deng_rdy 4, chain_start 5, chain_stop 6, chain_run 7, last_cnt 23:8"},
    {HW_D1, 304, HW_DEC, "CMD remaining byte count", ""},
    {HW_D1, 308, HW_RAW, "CMD eng state", "state 3:0 h, q_ready 4, cmd_rdy 5, tx_ready 6"},
};

static const hw_row hw_rows_cmpl[] = {
    {HW_D3, 16, HW_RAW, "CMPL queue: enable", ""},
    {HW_D3, 44, HW_NOVALUE, "CMPL queue: unread", "unread 23:0"},
    {HW_D3, 44, HW_NOVALUE, "CMPL queue: SM status", "sm_status 31:24"},
    {HW_D3, 100, HW_RAW, "CMPL queue: SM status0", ""},
    {HW_D3, 24, HW_RAW, "CMPL queue: wr addr lo", ""},
    {HW_D3, 28, HW_RAW, "CMPL queue: wr addr hi", ""},
};

// One DMA engine: the write engine at D1 +0, its command engine at D1 +256, the read engine at D2 +0.
static void engine_print(tessela_channel* channel, uint8_t region, uint16_t base, const char* label, bool read) {
    // Built on each call, not as a static table, because two entries depend on the direction: the
    // label at +56 and the name of bit 4 at +68. The offsets are relative to the engine's base, so
    // with base 256 the "ctrl; stat" entry is read at 260.
    struct {
        uint16_t at;
        const char* what;
        const char* fields;
        uint8_t flags;
    } rows[] = {
        {0, "capabilities", "", HW_RAW},
        {4, "ctrl; stat", ENGINE_STAT, HW_RAW},
        {8, "Descriptor Overflow Count", "", HW_RAW},
        {16, "hw_time", "", HW_RAW},
        {76, "completion interrupts sent", "", HW_DEC},
        {20, "completed_byte_count", "", HW_RAW},
        {40, "desc_interrupt_on_complete", "", HW_RAW},
        {44, "desc_interrupt_on_count", "", HW_RAW},
        {48, "desc_debug_addr_low", "", HW_RAW},
        {52, "desc_debug_addr_hi", "", HW_RAW},
        {56, read ? "c2s_count_0" : "s2c_count_0", "", HW_RAW},
        {24, "desc fifo lo status", DESC_FIFO, HW_RAW},
        {28, "desc fifo hi status", DESC_FIFO ", adrhi_non0 28", HW_RAW},
        {60, "desc fifo count status", DESC_FIFO, HW_RAW},
        {72, "state status", STATE_STATUS, HW_NOVALUE},
        {64, "remaining byte count", "", HW_DEC},
        {68, "eng state",
         read ? "state 3:0 h, data_ready 4, cmd_rdy 5, tx_ready 6" : "state 3:0 h, q_ready 4, cmd_rdy 5, tx_ready 6",
         HW_RAW},
    };
    for (const auto& r : rows) {
        char named[64];
        // The longest pair in use, the command engine's label with "desc_interrupt_on_complete",
        // takes 49 characters. snprintf would cut a longer one at 63.
        snprintf(named, sizeof(named), "%s %s", label, r.what);
        const hw_row row = {region, (uint16_t)(base + r.at), r.flags, named, r.fields};
        row_print(channel, &row);
    }
}

// Prints a table in order, leaving out the rows whose condition the channel does not meet. A row
// carrying both conditions would need both to hold.
static void rows_print(tessela_channel* channel, const hw_row* rows, size_t count) {
    const bool eight = channel->geometry.banks >= TESSELA_MAX_BANKS;
    const bool platform3 = channel->firmware_kind == HWDUMP_PLATFORM_3;
    for (size_t i = 0; i < count; ++i) {
        if ((rows[i].flags & HW_IF8) && !eight) continue;
        if ((rows[i].flags & HW_IFP3) && !platform3) continue;
        row_print(channel, &rows[i]);
    }
}

// Expands to two arguments, the table and its row count. It works only on real arrays; given a
// pointer, the division would produce a wrong count.
#define ROWS(table) table, sizeof(table) / sizeof((table)[0])

// The address queues: one byte per bank, the first bank's line with the register's raw value.
static void queue_bytes_print(tessela_channel* channel, const char* label, uint32_t offset, uint32_t first_bank) {
    const uint32_t value = reg(channel, offset);
    const char* name = controller_name(channel);
    for (uint32_t i = 0; i < 4; ++i) {
        char text[HWDUMP_LINE_MAX];
        // The shift brings the bank's byte down to bits 7:0. The higher bytes are still present in
        // the shifted value, but the layout names no bit above 7.
        hwdump_decode(value >> (8 * i), "empty 0, full 1, pfull 2, und_cnt 4:3, ovr_cnt 7:5", text, sizeof(text));
        if (i == 0)
            knrv_print("%s: %s bank%u: 0x%08x%s\n", 0, name, label, first_bank + i, value, text);
        else
            knrv_print("%s: %s bank%u:%s\n", 0, name, label, first_bank + i, text);
    }
}

void hardware_dump(tessela_channel* channel) {
    // Without a present bus and a mapped window page the dump prints nothing at all, not even the
    // firmware lines, since almost every line below reads through that page.
    if (!channel->board.bus_present || !channel->window || !channel->window->window_page) return;
    const char* name = controller_name(channel);
    // The limit protects the indexing below: the bank offset tables and the tag arrays are walked
    // up to this count.
    const uint32_t banks = channel->geometry.banks > TESSELA_MAX_BANKS ? TESSELA_MAX_BANKS : channel->geometry.banks;
    firmware_version_print(channel);
    rows_print(channel, ROWS(hw_rows_head));
    // The message address and data are read from D3 directly, so an unmapped region shows up here
    // as three values of 0xffffffff.
    knrv_print("%s: MSI: adr hi 0x%08x adr lo 0x%08x data 0x%08x\n", 0, name, region_read(channel, HW_D3, 92),
               region_read(channel, HW_D3, 88), region_read(channel, HW_D3, 96));
    rows_print(channel, ROWS(hw_rows_shim));
    knrv_print("%s: Powercut: %s\n", 0, name, (reg(channel, 0xC10) & 1) ? "enabled" : "disabled");
    knrv_print("%s: Brownout: %s\n", 0, name, (reg(channel, 0xC00) & 1) ? "enabled" : "disabled");
    rows_print(channel, ROWS(hw_rows_bus));
    // A factor of 0 is replaced by 1 before it is handed on.
    nand_print_timings(channel, channel->data_rate_factor ? channel->data_rate_factor : 1);
    rows_print(channel, ROWS(hw_rows_times));
    // Both counts are masked before they are compared, so the pending mark depends only on the
    // bits that are printed.
    const uint32_t p_done = channel->flush_pages_completed & HWDUMP_PACKET_MASK;
    const uint32_t p_sent = channel->flush_pages_issued & HWDUMP_PACKET_MASK;
    knrv_print("%s: %s:       complete SW:%08d submitted: SW:%08d%s\n", 0, name, "P", (int)p_done, (int)p_sent,
               p_done != p_sent ? HWDUMP_PENDING : "");
    rows_print(channel, ROWS(hw_rows_queues));
    for (uint32_t b = 0; b < banks; ++b) {
        // The hardware's completion tag is read with HW_DIRECT while its submission tag goes
        // through the window. The four reads are not atomic, and completion is sampled before
        // submission, so a busy bank can show a gap that closes a moment later.
        const uint32_t hw_done = region_read(channel, HW_DIRECT, HCQ_REG_BANK_COMPLETE(b)) & HWDUMP_TAG_MASK;
        const uint32_t sw_done = channel->bank_completed[b] & HWDUMP_TAG_MASK;
        const uint32_t sw_sent = channel->bank_submitted[b] & HWDUMP_TAG_MASK;
        const uint32_t hw_sent = reg(channel, HCQ_REG_BANK_SUBMITTED(b)) & HWDUMP_TAG_MASK;
        // The pending mark compares only the two software tags. A hardware tag that differs from
        // its software counterpart has to be spotted by eye.
        knrv_print("%s: bank%u: complete HW:%08u SW:%08u submitted: SW:%08u HW:%08u%s\n", 0, name, b, hw_done, sw_done,
                   sw_sent, hw_sent, sw_done != sw_sent ? HWDUMP_PENDING : "");
    }
    // The register kind is the outer loop and the bank the inner one, so the same register of all
    // banks appears on neighbouring lines.
    for (const hw_bank_rows& rows : hw_bank_table) {
        for (uint32_t b = 0; b < banks; ++b) {
            char label[48];
            // The table's label is itself the format string, so it must contain exactly one
            // conversion, %u, for the bank.
            snprintf(label, sizeof(label), rows.label, b);
            const hw_row row = {HW_W, rows.offset[b], HW_RAW, label, rows.fields};
            row_print(channel, &row);
        }
    }
    rows_print(channel, ROWS(hw_rows_tail));
    queue_bytes_print(channel, "address queue", 0x70C, 0);
    // The second register covers banks 4 to 7 and is read only when the channel has the full
    // number of banks. The first call always prints four lines, even with fewer banks.
    if (banks >= TESSELA_MAX_BANKS) queue_bytes_print(channel, "address queue", 0x718, 4);
    // Per-bank data queues: no channel of this data path has them.
    rows_print(channel, ROWS(hw_rows_dma));
    const tessela_hcq* hcq = channel->hcq;
    if (hcq) {
        // The write and published indices are masked to get ring slots. The address printed at the
        // end is ring_bus plus the slot number times the entry size, so it can be matched against
        // the current ptr lo line of the CMD queue.
        const uint32_t slot = hcq->write & TESSELA_HCQ_MASK;
        knrv_print("%s:     CMD host at 0x%llx length 0x%x currently at slot %d-%d addr 0x%llx\n", 0, name,
                   (unsigned long long)hcq->ring_bus, TESSELA_HCQ_BYTES, (int)(hcq->published & TESSELA_HCQ_MASK),
                   (int)slot, (unsigned long long)(hcq->ring_bus + (uint64_t)slot * sizeof(tessela_hcq_entry)));
    }
    rows_print(channel, ROWS(hw_rows_cmpl));
    engine_print(channel, HW_D1, 0, "DMA WRITE s2c:", false);
    // Local tables are fine for rows_print, which keeps no pointer to the rows. The position in
    // the function puts these lines between the write engine and its command engine.
    const hw_row cmpl[] = {
        {HW_D3, 72, HW_RAW, "cmpl_status",
         "cmpl_gt_numtag 0, cmpl_gt_tag 4:1, cmpl_cl_tag 5, cpl_rx_tag 9:6, cpl_cl_tag_active 18:10 h, "
         "cpl_late_tag 27:19 h, cpl_tag_close_ns 28, tag_avail 29, cpl_credit_avail 30, gnt_1 31"},
        {HW_D3, 76, HW_RAW, "cmpl_status1", "rx_arb_state 1:0, next_tag 5:2, my_err_cpl_timeout 6, my_err_cpl_closed_tag 7"},
        {HW_D3, 80, HW_RAW, "cmpl_status s2c0",
         "tag0 3:0, tag1 7:4, tag2 11:8, tag3 15:12, open0 16, open1 17, open2 18, open3 19, close0 20, close1 21, "
         "close2 22, close3 23"},
        {HW_D3, 84, HW_RAW, "cmpl_status s2c1",
         "tag0 3:0, tag1 7:4, tag2 11:8, tag3 15:12, open0 16, open1 17, open2 18, open3 19, close0 20, close1 21, "
         "close2 22, close3 23, match0 24, match1 25, match2 26, match3 27"},
    };
    rows_print(channel, ROWS(cmpl));
    engine_print(channel, HW_D1, 256, "DMA WRITE s2c_command:", false);
    engine_print(channel, HW_D2, 0, "DMA READ c2s:", true);
    const hw_row seu[] = {
        {HW_W, 0xC24, HW_RAW, "SEU csr; Parity status",
         "seu_ctl 1:0 h, ack 2, detect 3, crc 4, mbe 5, seu_cnt 15:8, srl_i 16, srl_o 17, infifo_o 18, pkt_o 19, "
         "white_i 20, white_o 21, pgbuf_m 22"},
        {HW_W, 0xC84, HW_RAW, "Sim_pcut", "pcut 1:0 h, parity_inj 9:2 h"},
        {HW_W, 0x1700, HW_RAW, "e_offset", "poison_inject 30, parity_force 31"},
    };
    rows_print(channel, ROWS(seu));
    knrv_print("%s: completed RBER reports %u.\n", 0, name, channel->rber_completed);
}

// ---- Software status ----

KNRV_SNAPSHOT_READER static void bank_line(tessela_channel* channel, const char* heading, const uint32_t* values,
                                           bool sign) {
    // All TESSELA_MAX_BANKS entries are printed, whatever the channel's bank count, so each array
    // passed in must have that many elements.
    hw_line l;
    l.used = 0;
    l.text[0] = '\0';
    // A failing channel is dumped while its issue path and completion drain still move these counts.
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) line_add(&l, sign ? "%d " : "%u ", values[b]);
    knrv_print("%s: %s%s\n", 0, controller_name(channel), heading, l.text);
}

// Records between two ring indices (which wrap at the ring's end).
static uint32_t flush_records_between(uint32_t from, uint32_t to) {
    // Adding the ring size before subtracting keeps the unsigned result from wrapping. With a ring
    // of 64, from 62 and to 3 give (3 + 64 - 62) % 64 = 5. Equal positions give 0, so a completely
    // full ring cannot be told from an empty one.
    return (to % TESSELA_FLUSH_RECORDS + TESSELA_FLUSH_RECORDS - from % TESSELA_FLUSH_RECORDS) % TESSELA_FLUSH_RECORDS;
}

KNRV_SNAPSHOT_READER static void flush_records_print(tessela_channel* channel, uint32_t from, uint32_t to) {
    const char* name = controller_name(channel);
    // Newest first.
    for (uint32_t n = flush_records_between(from, to), index = to % TESSELA_FLUSH_RECORDS; n > 0; --n) {
        // Stepping back before the read makes "to" exclusive and "from" inclusive. In a ring of
        // 64, from 62 and to 1 print records 0, 63 and 62.
        index = tessela_flush_prev(index);
        const tessela_flush_record* r = &channel->flush_records[index];
        knrv_print("%s:    %d:%d(%d) failed=%d completed=%d bank=%d tag=%u seq=%u index=%u\n", 0, name,
                   (int)r->program.leb, (int)r->logical_page, (int)r->program.page, (int)r->failed, (int)r->completed,
                   (int)r->bank, r->tag, r->sequence, index);
    }
}

KNRV_SNAPSHOT_READER void software_status_dump(tessela_channel* channel) {
    const char* name = controller_name(channel);
    // The flags are loaded once, so the number printed and the names decoded from it agree even
    // while other threads change them.
    const uint32_t flags = (uint32_t)knrv_atomic_load(&channel->flags);
    // A channel without a master acts as its own. The SMP worker bit is looked up on the master
    // and has the opposite sense to worker1_exited: the text appears when the bit is clear.
    tessela_channel* master = channel->master ? channel->master : channel;
    const uint32_t master_flags = (uint32_t)knrv_atomic_load(&master->flags);
    knrv_print("%s: == software status 0x%x %s%s%s%s%s==\n", 0, name, flags,
               (flags & TESSELA_CHF_WORKER1_EXITED) ? " worker1_exited" : "",
               (master_flags & BOARD_CHF_SMP_WORKER) ? "" : " smp_worker_exited",
               (flags & TESSELA_CHF_NEEDS_ISSUE) ? " needs_issue" : "",
               (flags & TESSELA_CHF_NEEDS_SYNC) ? " needs_sync" : "",
               (flags & TESSELA_CHF_NEEDS_COMPLETION) ? " needs_completion" : "");
    knrv_print("%s: total %s errors: %llu\n", 0, name, "jf", (unsigned long long)channel->board.jf_errors);

    uint32_t values[TESSELA_MAX_BANKS];
    bank_line(channel, "command_tags:           ", channel->bank_submitted, false);
    bank_line(channel, "command_completion_tag: ", channel->bank_completed, false);
    bank_line(channel, "nand_last_command_b:    ", channel->board.nand_last_command, false);
    // The planes are copied into 32-bit values because bank_line takes a uint32_t array. Printing
    // them as signed makes 0xFFFFFFFF appear as -1.
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) values[b] = channel->last_read_plane[b];
    bank_line(channel, "nand_last_plane_b:      ", values, true);
    hw_line l;
    l.used = 0;
    l.text[0] = '\0';
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b)
        line_add(&l, "%u:%u ", (unsigned)channel->open_page[b].leb, (unsigned)channel->open_page[b].page);
    knrv_print("%s: nand_last_addr_b:       %s\n", 0, name, l.text);

    // Holding the lock across all the lines below keeps the append point, the indices and the
    // records consistent with each other. The function must therefore not be called with
    // flush_lock already held.
    knrv_spin_lock(&channel->flush_lock);
    const uint64_t now = knrv_uptime_us();
    const uint64_t last_sync = channel->board.last_sync_us;
    // A last_sync of 0 prints a time of 0; subtracting it would show the whole uptime as the time
    // since the last sync.
    knrv_print("%s: append_point:  %d:%d (sync_needed=%d time=%lld (1sec=%llu))\n", 0, name,
               (int)tessela_leb_addr_leb(channel->append_point), (int)tessela_leb_addr_offset(channel->append_point),
               channel->pending_sync_level != 0 ? 1 : 0, (long long)(last_sync ? now - last_sync : 0),
               (unsigned long long)knrv_ticks_per_second());
    const uint32_t ring = TESSELA_FLUSH_RECORDS;
    // Each index is printed twice: as stored, and reduced to its position in the ring.
    knrv_print("%s: flush_sequence=%u flush_reserved=%u(%u) flush_needed=%u(%u) flush_requested=%u(%u) "
               "flush_completed=%u(%u) max=%u\n",
               0, name, channel->flush_sequence, channel->flush_reserved, channel->flush_reserved % ring,
               channel->flush_needed, channel->flush_needed % ring, channel->flush_requested,
               channel->flush_requested % ring, channel->flush_completed, channel->flush_completed % ring, ring);
    // The three ranges join end to end and are printed latest stage first. With completed 2,
    // requested 4, needed 5 and reserved 8, records 7 to 5 are listed as reserved, 4 as pending
    // request, and 3 and 2 as pending completion. Without a record array only the indices above
    // are shown.
    if (channel->flush_records) {
        knrv_print("%s: flushes reserved %d:\n", 0, name, (int)flush_records_between(channel->flush_needed, channel->flush_reserved));
        flush_records_print(channel, channel->flush_needed, channel->flush_reserved);
        knrv_print("%s: flushes pending request %d:\n", 0, name, (int)flush_records_between(channel->flush_requested, channel->flush_needed));
        flush_records_print(channel, channel->flush_requested, channel->flush_needed);
        knrv_print("flushes pending completion %d:\n", 0, (int)flush_records_between(channel->flush_completed, channel->flush_requested));
        flush_records_print(channel, channel->flush_completed, channel->flush_requested);
    }
    knrv_spin_unlock(&channel->flush_lock);

    // The kind is an index into both the names and the limits; kinds without a name are left out
    // of both lists.
    for (uint32_t k = 0; k < TESSELA_RESOURCE_KINDS; ++k)
        if (tessela_resource_names[k])
            knrv_print("%s: %d %s\n", 0, "Max resources", (int)channel->resource_limit[k], tessela_resource_names[k]);
    // The second list shows what is in use, not what is left: a limit of 32 with 30 available
    // prints 2.
    for (uint32_t k = 0; k < TESSELA_RESOURCE_KINDS; ++k)
        if (tessela_resource_names[k])
            knrv_print("%s: %d %s\n", 0, "Resources",
                       (int)(channel->resource_limit[k] - channel->resource_available[k]), tessela_resource_names[k]);
    for (uint32_t t = 0; t < TESSELA_STAT_TYPES; ++t) {
        const tessela_request_stats* s = &channel->stats;
        knrv_print("%s: %s requests total inserted: %llu total completed: %llu bytes: %llu foreground: %llu groomer: "
                   "%llu\n",
                   0, name, tessela_request_type_name((int32_t)t), (unsigned long long)s->submitted[t],
                   (unsigned long long)s->completed[t], (unsigned long long)s->bytes[t],
                   (unsigned long long)s->other_bytes[t], (unsigned long long)s->groomer_bytes[t]);
    }
    knrv_print("%s: %s:\n", 0, name, "HCQ");
    const tessela_hcq* hcq = channel->hcq;
    if (hcq && hcq->ring) {
        // Shows the last HWDUMP_HCQ_TAIL entries, newest first, numbered back from the write
        // index. With write at 0, adding -1 wraps to 0xFFFFFFFF and the mask turns that into the
        // last slot of the ring. The count is fixed, so slots not yet filled are printed too.
        for (int n = -1; n >= -(int)HWDUMP_HCQ_TAIL; --n) {
            const tessela_hcq_entry* e = &hcq->ring[(hcq->write + (uint32_t)n) & TESSELA_HCQ_MASK];
            knrv_print("%s: %4d: %08x <- %08x (%10d)\n", 0, name, n, e->offset, e->value, (int)e->value);
        }
    }
}

// ---- PCIe status counters and configuration space ----

static const char* const pci_counter_names[2][BOARD_PCI_STATUS_COUNTERS] = {
    {"Bad TLP", "Bad DLLP", "Replay timeout", "Replay rollover", "Reserved", "Rx TLP missing", "Protocol error",
     "Clock lock loss", "PLL lock loss", "PHY not ready", "Rx disparity", "Rx 8b10b", "Rx sym unlock"},
    {"Malformed TLP", "BAR miss", "Unsupported message", "Internal overflow", "NAKed TLP", "Replayed TLP", "Reserved",
     "Clock lock loss", "PLL lock loss", "PHY not ready", "Rx disparity", "Rx 8b10b", "Rx sym unlock"},
};

void pci_status_counters_print(tessela_channel* channel) {
    // The baseline and the snapshots are taken from the master, while the live column is read
    // through the channel that was passed in.
    tessela_channel* master = channel->master ? channel->master : channel;
    const board_pci_snapshot* base = &master->board.pci_baseline;
    const uint64_t now = knrv_uptime_us();
    // The slots are put in order starting just after this index, so this one comes last. With four
    // slots and an index of 1 the order is 2, 3, 0, 1.
    const uint32_t newest = master->pci_status_next % TESSELA_PCI_STATUS_SNAPSHOTS;
    const board_pci_snapshot* slot[TESSELA_PCI_STATUS_SNAPSHOTS];
    for (uint32_t i = 0; i < TESSELA_PCI_STATUS_SNAPSHOTS; ++i)
        slot[i] = &master->pci_status[(newest + 1 + i) % TESSELA_PCI_STATUS_SNAPSHOTS];
    knrv_print("%s", 0, "PCI Status Counters\n");
    hw_line l;
    l.used = 0;
    l.text[0] = '\0';
    // The first row gives each column's age in whole seconds: baseline, snapshots, then 0 for the
    // live values. A snapshot taken 90.5 seconds ago prints 90.
    line_add(&l, "time (sec)          :%8llu", (unsigned long long)((now - base->time_us) / KNRV_US_PER_SECOND));
    for (const board_pci_snapshot* s : slot) {
        // A zero timestamp marks a slot that has not been filled. Only this row says None; the
        // rows below print whatever counts the slot holds.
        if (s->time_us)
            line_add(&l, ",%8llu", (unsigned long long)((now - s->time_us) / KNRV_US_PER_SECOND));
        else
            line_add(&l, ",  None");
    }
    line_add(&l, ",%8d\n", 0);
    knrv_print("%s", 0, l.text);
    // The counters sit at the same offsets on all platforms, but several of them count different
    // events on platform 3, so only the names are switched.
    const char* const* names = pci_counter_names[channel->firmware_kind == HWDUMP_PLATFORM_3 ? 1 : 0];
    for (uint32_t c = 0; c < BOARD_PCI_STATUS_COUNTERS; ++c) {
        l.used = 0;
        l.text[0] = '\0';
        line_add(&l, "%-20s:%8d", names[c], (int)base->counters[c]);
        for (const board_pci_snapshot* s : slot) line_add(&l, ",%8d", (int)s->counters[c]);
        // The newline is part of the line and is added last, so HWDUMP_LINE_MAX must leave room
        // for the name and every column; line_add would drop it from a full line.
        line_add(&l, ",%8d\n", (int)reg(channel, HWDUMP_REG_PCI_STATUS + 4 * c));
        knrv_print("%s", 0, l.text);
    }
}

static const pci_dev* board_pci(tessela_channel* channel) { return channel->dev ? channel->dev->pci : nullptr; }

// The size code is the base-2 logarithm of the width, so code 2 reads 4 bytes, and offset 0x40
// then ends at 0x43. A read that would run past the end of the configuration space returns 0, the
// same as a register that holds 0.
static uint32_t cfg_read(const pci_dev* pci, uint32_t offset, int size_code) {
    uint32_t value = 0;
    if (offset + (1u << size_code) - 1 > KNRV_PCI_CFG_LAST_OFFSET) return 0;
    knrv_pci_cfg_read(pci->domain, pci->bus, pci->slot, pci->function, offset, size_code, 0, &value);
    return value;
}

void pcie_config_dump(tessela_channel* channel) {
    const pci_dev* pci = board_pci(channel);
    const char* name = controller_name(channel);
    knrv_print("%s: Dumping PCIe configuration space:\n", 0, name);
    if (!pci) return;
    for (uint32_t at = 0; at <= HWDUMP_CFG_LAST_LINE; at += 16) {
        uint32_t w[4];
        for (uint32_t i = 0; i < 4; ++i) w[i] = cfg_read(pci, at + 4 * i, KNRV_PCI_SIZE_32);
        // Lines of four zero words are left out, so a jump in the printed offsets stands for
        // zeros, or for offsets that cfg_read refused.
        if (!(w[0] | w[1] | w[2] | w[3])) continue;
        knrv_print("%s: 0x%04x: 0x%08x 0x%08x 0x%08x 0x%08x\n", 0, name, at, w[0], w[1], w[2], w[3]);
    }
}

void pcie_clear_errors(const pci_dev* pci) {
    if (!pci) return;
    uint32_t at = cfg_read(pci, HWDUMP_CAP_POINTER, KNRV_PCI_SIZE_8);
    // Follows the linked list of PCI capabilities: the byte at the entry is its identifier and the
    // next byte the offset of the following entry. The step limit ends the walk if the list loops
    // back on itself.
    for (int step = 0; step < KNRV_PCI_CAP_WALK_MAX; ++step) {
        // A pointer of 0 ends the list, and 0xFF is what reads return when the device no longer
        // answers.
        if (at == 0 || at == 0xFF) return;
        if (cfg_read(pci, at, KNRV_PCI_SIZE_8) == HWDUMP_CAP_PCIE) break;
        at = cfg_read(pci, at + 1, KNRV_PCI_SIZE_8);
        // Running out of steps must leave the function. Falling out of the loop would use an
        // offset never matched as the PCIe capability, and the write below would land in an
        // unrelated register.
        if (step == KNRV_PCI_CAP_WALK_MAX - 1) return;
    }
    const uint32_t status = cfg_read(pci, at + HWDUMP_PCIE_DEVICE_STATUS, KNRV_PCI_SIZE_16);
    const uint32_t errors = status & HWDUMP_PCIE_ERROR_BITS;
    if (!errors) return;
    // This narrower mask only decides whether a message is logged. Any bit in
    // HWDUMP_PCIE_ERROR_BITS leads to the write below, logged or not.
    if (errors & HWDUMP_PCIE_LOGGED_ERRORS)
        knrv_print(HWDUMP_MSG_CLEAR_ERRORS, 0, (unsigned)pci->bus, (unsigned)pci->slot, (unsigned)pci->function, errors);
    // The error bits in the PCIe Device Status register are cleared by writing 1 to them. Writing
    // back the value just read clears the errors seen in it, while one raised after the read is
    // written as 0 and survives.
    knrv_pci_cfg_write16(pci, at + HWDUMP_PCIE_DEVICE_STATUS, (USHORT)status);
}

// The order goes from the FPGA to the driver's state to the PCIe side. hardware_dump may return at
// once when the board is not reachable, and the others still run. Because software_status_dump
// takes flush_lock, callers must not hold it.
void board_failure_dumps(tessela_channel* channel) {
    hardware_dump(channel);
    software_status_dump(channel);
    pci_status_counters_print(channel);
    pcie_config_dump(channel);
}

// " **pending**" (or the bank's spelling) while the hardware has not reached the stage's last tag.
static const char* pending(uint32_t done, uint32_t last, const char* text) {
    return tessela_tag24_reached(done, last) ? "" : text;
}

// The completed index is a ring position, not a sequence: a flush is still to come while the oldest record
// not completed carries its sequence or an earlier one.
KNRV_SNAPSHOT_READER static bool flush_pending(const tessela_channel* c, uint32_t sequence) {
    if (!c->flush_records) return false;
    const uint32_t oldest = c->flush_completed % TESSELA_FLUSH_RECORDS;
    // Equal positions mean no record is outstanding, and the record at that index would be a stale
    // one.
    if (oldest == c->flush_reserved % TESSELA_FLUSH_RECORDS) return false;
    // The signed difference keeps the comparison right when sequences wrap. With the oldest at
    // 0xFFFFFFFE and a sequence of 1, the difference is -3, so the flush is still pending; with
    // the oldest at 5 and a sequence of 4 it is 1, so the flush is done. This holds while the two
    // are less than 2^31 apart.
    return (int32_t)(c->flush_records[oldest].sequence - sequence) <= 0;
}

KNRV_SNAPSHOT_READER void request_progress_dump(tessela_request* request, const char* heading) {
    tessela_request_dump(request, heading);
    tessela_channel* c = request->channel;
    const char* h = heading ? heading : "";
    const tessela_request* head = request->chain_head;
    // The head goes first; its list holds the members after it.
    const bool first = head && head == request;
    const LIST_ENTRY* after = request == head ? (head ? head->chain_link.Flink : nullptr) : request->chain_link.Flink;
    // The list is circular, so the last member's forward link points back to the head's own link.
    // A head with no members links to itself and is reported as both first and last. A request
    // outside a chain has no head and gets neither mark.
    const bool last = head && after == &head->chain_link;
    knrv_print("%s   %s%s%s%s subs(%u)\n", 0, h, (request->flags & TESSELA_REQ_CHAIN_HEAD) ? " head" : "",
               (request->flags & TESSELA_REQ_CHAIN_TAIL) ? " tail" : "", first ? " first" : "", last ? " last" : "",
               (unsigned)(request->members > 0 ? request->members : 0));
    knrv_print("%s  contiguous_head = %p contiguous_next = %p.\n", 0, h, (void*)request->merge_head,
               (void*)request->merge_next);
    if (request->merge_head) {
        // Only the head of a merged read adds up the sizes: 4096 followed by 8192 prints 12288.
        // Any other member of the merge prints 0.
        uint32_t total = 0;
        if (request->merge_head == request)
            for (const tessela_request* m = request; m; m = m->merge_next) total += m->size;
        knrv_print("%s  contiguous read size = %u.\n", 0, h, total);
    }
    hw_line l;
    l.used = 0;
    l.text[0] = '\0';
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        // Element 0 holds the first tag of the range and element 1 the last. Only the last one is
        // compared with the bank's completion tag. Without a channel the ranges are printed
        // unmarked, and the function stops after this line.
        const uint32_t from = request->bank_cmd_tags[0][b] & HWDUMP_TAG_MASK, to = request->bank_cmd_tags[1][b] & HWDUMP_TAG_MASK;
        line_add(&l, "%s%u-%u%s", b ? "," : "", from, to, c ? pending(c->bank_completed[b], to, "**Pending**") : "");
    }
    knrv_print("%s    commands  (%s)\n", 0, h, l.text);
    if (!c) return;
    // The four tags are interleaved: 0 and 2 are the first and last DMA write, 1 and 3 the first
    // and last DMA read.
    const uint32_t* dma = request->dma_tags;
    knrv_print("%s    DMA writes(%u-%u)%s\n", 0, h, dma[0] & HWDUMP_TAG_MASK, dma[2] & HWDUMP_TAG_MASK,
               pending(c->dma_write_completed, dma[2], "**pending**"));
    knrv_print("%s    %s completions(%u-%u)%s\n", 0, h, "P", request->flush_pages_tags[0] & HWDUMP_TAG_MASK,
               request->flush_pages_tags[1] & HWDUMP_TAG_MASK,
               pending(c->flush_pages_completed, request->flush_pages_tags[1], "**pending**"));
    knrv_print("%s    DMA reads (%u-%u)%s\n", 0, h, dma[1] & HWDUMP_TAG_MASK, dma[3] & HWDUMP_TAG_MASK,
               pending(c->dma_read_completed, dma[3], "**pending**"));
    // This line and the JF one show only the ranges; neither is compared with a completion count,
    // so a missing pending mark says nothing about them.
    knrv_print("%s    %s completions(%u-%u)\n", 0, h, "DP", request->depacketizer_tags[0] & HWDUMP_TAG_MASK,
               request->depacketizer_tags[1] & HWDUMP_TAG_MASK);
    knrv_print("%s    flushes   (%u)%s\n", 0, h, request->flush_sequence[1],
               flush_pending(c, request->flush_sequence[1]) ? "**pending**" : "");
    knrv_print("%s    %s chunks(%u-%u)\n", 0, h, "JF", request->ecc_chunk_tags[0] & HWDUMP_TAG_MASK,
               request->ecc_chunk_tags[1] & HWDUMP_TAG_MASK);
    knrv_print("%s    %s reports(%u-%u)%s\n", 0, h, "RB", request->rber_tags[0] & HWDUMP_TAG_MASK,
               request->rber_tags[1] & HWDUMP_TAG_MASK, pending(c->rber_completed, request->rber_tags[1], "**pending**"));
    // The slot numbers mean something only while the matching flag is set. Otherwise -1 is printed
    // for the two slots and 0 for the mask, so leftover values do not reach the log.
    knrv_print("%s    IOC bufs ebo: %d ebf: %d ebi: 0x%x\n", 0, h,
               (request->flags & TESSELA_REQ_IOC_A) ? (int)request->ioc_slot_a : -1,
               (request->flags & TESSELA_REQ_IOC_B) ? (int)request->ioc_slot_b : -1,
               (request->flags & TESSELA_REQ_IOC_C) ? request->ioc_mask_c : 0u);
    knrv_print("%s    AGC %u.\n", 0, h, request->eq_mask);
    // Both tests are needed: the record is printed only for a request flagged as retried, and the
    // pointer may be null.
    if ((request->flags & TESSELA_REQ_RETRIED) && request->rr_record) {
        const tessela_rr_record* r = request->rr_record;
        knrv_print("%s   retry state %u orange step %u parity step %u.\n", 0, h, (unsigned)r->state, r->eq_steps,
                   r->attempts);
    }
}

void pci_status_snapshot(const bar_window* window, board_pci_snapshot* snapshot) {
    // The time doubles as the mark of a filled slot: pci_status_counters_print shows None for a
    // snapshot whose time is 0.
    snapshot->time_us = knrv_uptime_us();
    for (uint32_t i = 0; i < BOARD_PCI_STATUS_COUNTERS; ++i)
        snapshot->counters[i] = bar_read32(bar_reg(window, HWDUMP_REG_PCI_STATUS + 4 * i), window);
}

// ---- The start-up write exercise ----

int startup_write_exercise(tessela_channel* channel) {
    // With ECC bypassed the exercise is skipped and reported as success.
    if (nrv_param_bypass_ecc) return 0;
    const char* name = controller_name(channel);
    const lebmap_row* row = nullptr;
    uint16_t eb = 0;
    // Searches from the highest erase block downwards for a normally mapped row. The test comes
    // before the decrement, so with 4 blocks it visits 3, 2 and 1, and block 0 is never chosen.
    // With 0 or 1 blocks the body does not run and the function fails below.
    for (uint32_t e = channel->geometry.num_erase_blocks; e-- > 1;) {
        const lebmap_row* r = lebmap_get_row(channel, e);
        if (r && r->status == LEBMAP_ROW_NORMAL) {
            row = r;
            eb = (uint16_t)e;
            break;
        }
    }
    if (!row) {
        knrv_print(HWDUMP_MSG_NO_MAPPED_EB, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    // At least 1, because the loop below computes n % banks, and at most the size of the per-bank
    // arrays.
    const uint32_t banks = channel->geometry.banks == 0                 ? 1
                           : channel->geometry.banks > TESSELA_MAX_BANKS ? TESSELA_MAX_BANKS
                                                                         : channel->geometry.banks;
    // One buffer serves all banks, so it must have the size of the largest page. If every bank
    // reports 0, nothing is allocated and the call ends with the no-memory error.
    uint32_t page_bytes = 0;
    for (uint32_t b = 0; b < banks; ++b)
        if (row->data_page_bytes[b] > page_bytes) page_bytes = row->data_page_bytes[b];
    void* buffer = page_bytes ? knrv_malloc(page_bytes, KNRV_TAG_LARGE) : nullptr;
    if (!buffer) {
        knrv_print(HWDUMP_MSG_NO_PAGE_BUFFER, KNRV_LEVEL_ERROR, name);
        return -KNRV_ENOMEM;
    }
    memset(buffer, 0, page_bytes);
    // The pads go off before the first program and come back only after the last flush has
    // completed. The early returns are all above this point; from here on every path must run
    // through the restore code at the end.
    knrv_reg_write32(channel->window->window_page + HWDUMP_REG_PAD_ENABLE, 0);
    tessela_mask_interrupts(channel, HWDUMP_EXERCISE_MASK);
    channel->board.exercise_running = 1;
    int rc = 0;
    uint32_t offset = 0;
    // Pages go to the banks in turn: each takes its own bank's size.
    for (uint32_t n = 0, left = channel->board.exercise_bytes; left > 0; ++n) {
        const uint32_t size = row->data_page_bytes[n % banks];
        // A bank with no data bytes would reduce neither the budget nor advance the offset, so the
        // exercise ends early here, still with success.
        if (!size) break;
        if (tessela_sync_page_program(channel, tessela_leb_addr_make(eb, offset), buffer, size) < 0) {
            // A failed program stops the loop but does not return: the pads, the interrupts and
            // the running flag still have to be put back, and the flushes already requested still
            // have to finish.
            rc = -KNRV_EAGAIN;
            break;
        }
        offset += size;
        // Subtracting the smaller of the two keeps the unsigned count from wrapping below zero on
        // the last page.
        left -= size < left ? size : left;
    }
    // Waits until every requested flush has completed. Enabling the pads earlier would let
    // programs still in progress reach the NAND.
    while (knrv_atomic_load(&channel->flush_completed) != knrv_atomic_load(&channel->flush_requested))
        knrv_delay_us(HWDUMP_EXERCISE_POLL_US);
    knrv_reg_write32(channel->window->window_page + HWDUMP_REG_PAD_ENABLE, HWDUMP_PADS_ALL);
    // The same mask is used as for the masking above, so exactly the sources turned off for the
    // exercise are turned on again.
    tessela_unmask_interrupts(channel, HWDUMP_EXERCISE_MASK);
    channel->board.exercise_running = 0;
    knrv_free(buffer);
    return rc;
}

// The NAND-side hardware initialisation of a channel and the channel reset.
#include "nand/hw_init.h"

#include <cstring>

#include "board/board_services.h"
#include "common/nand_dev.h"
#include "nand/chan_cmd.h"
#include "nand/completion_ring.h"
#include "nand/dyneq.h"
#include "nand/flush_record.h"
#include "nand/hcq.h"
#include "nand/intr_config.h"
#include "nand/last_wl_map.h"
#include "nand/nand_ident.h"
#include "nand/nand_probe.h"
#include "nand/request.h"
#include "nand/request_issue.h"
#include "nand/scrambler.h"
#include "nand/eb_addr.h"
#include "nand/soft_ecc.h"
#include "nand/channel_lifecycle.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_time.h"

namespace {

uint32_t rd(tessela_channel* channel, uint32_t offset) {
    return bar_read32(bar_reg(channel->window, offset), channel->window);
}

// The barrier after the store keeps consecutive register writes in program order, which the setup
// sequences below rely on. The register callback in channel_ecc_host stores without one.
void wr(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
    knrv_mb();
}

void pause() { knrv_delay_us(HWI_PAUSE_US); }

// Works for units that are not powers of two as well: 25 in units of 8 gives (25 + 7) / 8 * 8 =
// 32. The unit must not be zero, and value + unit - 1 must fit in 32 bits.
uint32_t round_up(uint32_t value, uint32_t unit) { return (value + unit - 1) / unit * unit; }

bool power_of_two(uint32_t n) { return n && !(n & (n - 1)); }

// Failure attribution belongs to media management; until it comes, an uncorrectable chunk fails its
// read as the decoder found it and corrected chunks count.
bool attribute_ecc_error(tessela_channel*, tessela_request* read, uint32_t, uint32_t, const int32_t* positions,
                         uint8_t*) {
    // A null positions list marks the chunk the decoder could not correct. The error goes into the
    // request, where the table's third callback reads it back.
    if (!positions) read->error = SOFT_ECC_UNCORRECTABLE;
    return true;
}

// The members are filled by position, so the order here has to match the declaration of
// soft_ecc_host.
const soft_ecc_host channel_ecc_host = {
    [](tessela_channel* c) { return tessela_channel_name(c); },
    tessela_find_request_by_ecc_chunk,
    [](tessela_request* r) { return r->error; },
    [](tessela_channel* c) { tessela_fail_channel_simple(c); },
    attribute_ecc_error,
    [](tessela_channel* c, uint32_t offset, uint32_t value) { knrv_reg_write32(c->window->window_page + offset, value); },
};

// Reads the card's ECC registers and builds the decoder state from them. The first run allocates a
// zeroed state, while a run that finds one tears it down and rebuilds it in place. On an error the
// state stays attached to the channel, and tessela_channel_hw_init releases it through
// tessela_channel_hw_free.
int start_soft_ecc(tessela_channel* channel) {
    if (!channel->ecc) {
        channel->ecc = (soft_ecc*)knrv_malloc(sizeof(soft_ecc), KNRV_TAG_SMALL);
        if (!channel->ecc) return -KNRV_ENOMEM;
        memset(channel->ecc, 0, sizeof(soft_ecc));
    } else {
        // The corrections buffer is a separate allocation made by hw_init. Its pointer is carried
        // across the teardown so that hw_init finds it non-null and does not allocate a second
        // one.
        uint32_t* corrections = channel->ecc->corrections;
        soft_ecc_free(channel->ecc);
        channel->ecc->corrections = corrections;
    }
    const soft_ecc_registers registers{rd(channel, SOFT_ECC_REG_MODE), rd(channel, SOFT_ECC_REG_BITS),
                                       rd(channel, SOFT_ECC_REG_STRENGTH), rd(channel, SOFT_ECC_REG_POLY)};
    int rc = soft_ecc_init(channel->ecc, &registers, HWI_UNIT);
    channel->ecc->host = &channel_ecc_host;
    // The chunk sizes come from these bits and divide the page layout: a chunk of no data, or a
    // codeword shorter than its data, is no layout.
    const soft_ecc_params* p = &channel->ecc->params;
    // A codeword equal to its data passes and yields zero parity. With the card's own bypass bit
    // the codeword length is not used, so only the data size is checked then.
    if (rc == 0 && (p->data_bits == 0 || (!p->bypass_ecc && p->codeword_bits < p->data_bits))) rc = -KNRV_EINVAL;
    return rc;
}

// The corrections buffer goes first because its pointer lives inside the state freed last.
// Clearing channel->ecc makes a second call return at once and makes start_soft_ecc allocate
// afresh.
void free_soft_ecc(tessela_channel* channel) {
    if (!channel->ecc) return;
    knrv_free(channel->ecc->corrections);
    soft_ecc_free(channel->ecc);
    knrv_free(channel->ecc);
    channel->ecc = nullptr;
}

// Step 7: whether the card flushes its own write buffer on power loss.
void powercut_setup(tessela_channel* channel) {
    const uint32_t kind = channel->board.mid.powercut_holdup;
    const char* name = channel->name;
    if (kind == 0) {
        knrv_print(HWI_MSG_POWERCUT_NONE, KNRV_LEVEL_VERBOSE, name);
        channel->powercut_flush = 0;
    } else if (kind == 1) {
        const uint16_t h = (uint16_t)rd(channel, HWI_REG_HOLDUP);
        // One unsigned 16-bit comparison checks both ends of the window: a reading one below
        // HWI_HOLDUP_LOW wraps to 65535 and so counts as too large. The cast back to uint16_t is
        // needed because the subtraction itself is done in a wider type.
        if ((uint16_t)(h - HWI_HOLDUP_LOW) > HWI_HOLDUP_SPAN) {
            // The reading is logged in thousandths of full scale: 65535 prints 1000 and 32768
            // prints 500.
            knrv_print(HWI_MSG_POWERCUT_DISABLED, KNRV_LEVEL_VERBOSE, name, (int)((uint32_t)h * 1000u / 65535u));
            channel->powercut_flush = 0;
        } else {
            knrv_print(HWI_MSG_POWERCUT_ON, KNRV_LEVEL_VERBOSE, name);
            channel->powercut_flush = 1;
        }
    } else {
        knrv_print(HWI_MSG_POWERCUT_ENABLED, KNRV_LEVEL_VERBOSE, name);
        channel->powercut_flush = 1;
    }
    // A parameter of 0 or 1 overrides the board. With other values strict sync follows the board
    // and is on just for the measured kind 1, even if the measurement above turned the flush off.
    const int32_t strict = nrv_param_strict_sync;
    channel->board.strict_sync = (strict == 0 || strict == 1) ? strict : (kind == 1 ? 1 : 0);
}

// Step 11: what the firmware offers.
void firmware_kind(tessela_channel* channel) {
    tessela_nand_part* nand = &channel->nand;
    channel->firmware_kind = rd(channel, HWI_REG_FIRMWARE_KIND) & HWI_FIRMWARE_KIND_MASK;
    switch (channel->firmware_kind) {
    case 2:
        nand->fw_programmable_clock = nand->fw_sync_interface = nand->fw_clock_phase = 0;
        if (channel->window->windowed) {
            channel->read_continue = 1;
        } else {
            channel->read_continue = 0;
            channel->open_page_cache = 0;
            channel->eq_enabled = 0;
        }
        break;
    case 3:
        channel->read_continue = 0;
        nand->fw_programmable_clock = 1;
        nand->fw_sync_interface = 1;
        nand->fw_clock_phase = rd(channel, HWI_REG_CLOCK_PHASE) & 1u;
        channel->open_page_cache = 0;
        break;
    default:
        knrv_print(HWI_MSG_UNKNOWN_FIRMWARE, KNRV_LEVEL_ERROR, channel->name);
        channel->read_continue = 0;
        nand->fw_programmable_clock = nand->fw_sync_interface = nand->fw_clock_phase = 0;
        channel->open_page_cache = 0;
        break;
    }
}

// Turns a count into a mask with one bit per bank: 4 gives 0xF, 8 gives 0xFF. The count must stay
// below 32 for the shift to be defined.
void set_banks(tessela_channel* channel, uint32_t banks) { wr(channel, HWI_REG_BANK_ENABLE, (1u << banks) - 1u); }

// Keeps the software copy equal to the register. probe_and_configure later tests and extends that
// copy instead of reading the card, so changes to this register should go through here.
void set_config(tessela_channel* channel, uint32_t value) {
    channel->nand.controller_config = value;
    wr(channel, HWI_REG_BANK_CTRL, value);
}

// Step 16: one paired probe of eight banks tells whether the first chip select has only four.
bool four_bank_pattern(const nand_probe_record* record) {
    uint8_t a = 0, b = 0;
    const uint32_t pads = record->pad_count;
    for (uint32_t even = 0; even + 1 < record->present_banks; even += 2) {
        const uint32_t e = record->bank[even].probed, o = record->bank[even + 1].probed;
        for (uint32_t c = 0; c + 4 < pads; c += 5) a |= (uint8_t)((((o >> c) << 4) | ((e >> c) & 0xFu)) & 0xFFu);
        for (uint32_t c = 0; c + 3 < pads; c += 4) b |= (uint8_t)((((o >> c) << 4) | ((e >> c) & 0xFu)) & 0xFFu);
    }
    return a == HWI_PAIR_FOUR_BANKS || b == HWI_PAIR_FOUR_BANKS || (a == HWI_PAIR_ALL && b == HWI_PAIR_ALTERNATE);
}

// Chunks of raw bytes that fit in bytes, made a multiple of the padded pad count, as data bytes.
uint32_t page_data_bytes(uint32_t bytes, uint32_t raw_chunk, uint32_t chunk, uint32_t padded) {
    uint32_t chunks = raw_chunk ? bytes / raw_chunk : 0;
    if (padded) chunks -= chunks % padded;
    return chunks * chunk;
}

// Working values handed from the probe to the later steps of hw_init. They are narrowed as banks
// and pads drop out, and reach the channel's geometry only once settled.
struct probe_state {
    // From the card's bank register, cut by the board's limit and by TESSELA_MAX_BANKS.
    uint32_t physical_banks;
    // The banks behind the first chip select, which are the ones probed; multi_lun multiplies it
    // afterwards.
    uint32_t probed_banks;
    // Banks that answered, cut by the board limit, then multiplied by the LUNs in multi_lun. The
    // final bank mask and the geometry use this one.
    uint32_t present;              // N
    nand_pads pads;
    nand_module_config modules;
    uint8_t id[NAND_ID_BYTES];
};

// Steps 13-25: resets and probes the banks and decides the pads; the probe record lives only here.
int probe_and_configure(tessela_channel* channel, probe_state* s) {
    const char* name = channel->name;
    tessela_geometry* g = &channel->geometry;
    s->probed_banks = s->physical_banks < channel->first_cs_banks ? s->physical_banks : channel->first_cs_banks;
    set_banks(channel, s->probed_banks);
    wr(channel, HWI_REG_TOTAL_PADS, s->pads.total);
    set_config(channel, 0);
    // The flag covers the whole probe. The guard below clears it on each way out, including the
    // early error returns, and since it is declared before the record's guard it runs after the
    // record is freed.
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_HW_INIT);
    memset(channel->completion_queue->init_pad_failures, 0, sizeof(channel->completion_queue->init_pad_failures));
    struct clear_init {
        tessela_channel* c;
        ~clear_init() { knrv_atomic_fetch_and(&c->flags, ~(LONG)TESSELA_CHF_HW_INIT); }
    } clear{channel};

    if (!(rd(channel, HWI_REG_BUS_STATUS0) & HWI_BUS_DCM_LOCK)) {
        knrv_print(HWI_MSG_DCM, KNRV_LEVEL_VERBOSE, name, 0);
        return -KNRV_EHW_CHECK;
    }
    // The ring's bank records are read against the banks; the probe resets all it probes.
    g->banks = s->physical_banks;
    g->total_pads = s->pads.total;
    // Probing works on a single plane. Both values are reset so that a two-plane setting from an
    // earlier initialisation cannot reach the pad checks here or the dual-plane check in hw_init.
    g->planes = 1;
    channel->two_plane_mode = 0;
    nand_probe_record* record = (nand_probe_record*)knrv_malloc(sizeof(nand_probe_record), KNRV_TAG_SMALL);
    if (!record) {
        knrv_print(HWI_MSG_PROBE_MEMORY, KNRV_LEVEL_ERROR, name);
        return -KNRV_ENOMEM;
    }
    struct free_record {
        nand_probe_record* r;
        ~free_record() { knrv_free(r); }
    } release{record};

    // The pairing question arises only when both counts are at the maximum, so that all banks
    // appear to sit behind one chip select. If the pattern shows four, the first result is
    // discarded and the record is filled again from those banks alone.
    if (s->physical_banks == TESSELA_MAX_BANKS && channel->first_cs_banks == TESSELA_MAX_BANKS) {
        set_config(channel, HWI_CONFIG_PAIRED_PROBE);
        tessela_probe_banks(channel, record, s->probed_banks, s->pads.total);
        if (record->present_banks >= 2 && four_bank_pattern(record)) {
            channel->first_cs_banks = 4;
            s->probed_banks = s->physical_banks < 4 ? s->physical_banks : 4;
            set_banks(channel, s->probed_banks);
            // Clearing the configuration also drops the paired-probe bit, so the 30-pad bit
            // further down is not set after a four-bank probe.
            set_config(channel, 0);
            tessela_probe_banks(channel, record, s->probed_banks, s->pads.total);
        }
    } else {
        tessela_probe_banks(channel, record, s->probed_banks, s->pads.total);
    }
    int rc = nand_probe_check(name, record, s->id);
    if (rc) return rc;
    s->present = record->present_banks;
    // Missing pads are taken from the data pads and the parity count is kept: 25 pads with 1
    // parity, of which 20 answer, become 19 data and 1 parity.
    if (record->probed_pads < s->pads.total) {
        s->pads.total = record->probed_pads;
        s->pads.data = record->probed_pads - s->pads.parity;
    }
    if ((s->pads.total == 10 || s->pads.total == 20 || s->pads.total == 30) &&
        (channel->nand.controller_config & HWI_CONFIG_PAIRED_PROBE)) {
        set_config(channel, channel->nand.controller_config | HWI_CONFIG_30_PADS);
    }
    // A board without a module layout counts as layout 1.
    const uint32_t layout = channel->board.mid.module_layout ? channel->board.mid.module_layout : 1u;
    uint32_t requested = 0;
    rc = nand_requested_pads(name, s->pads.total, nrv_param_use_modules, layout, &requested);
    if (rc) return rc;
    uint32_t* failures = channel->completion_queue->init_pad_failures;
    rc = nand_mark_bad_pads(name, record, s->id, s->pads.total, requested, g->planes, failures);
    if (rc) return rc;
    // Trimming applies when the padded count covers the total. The 24 + 1 layout is padded to 24,
    // below its total of 25, and is left alone.
    if (s->modules.padded_pads >= s->pads.total) {
        s->pads.total = nand_trim_pads(record, s->pads.total, g->planes, failures);
        s->pads.data = s->pads.total - s->pads.parity;
    }
    rc = nand_select_modules(name, s->pads.total, requested, nrv_param_use_modules, layout, &s->modules);
    if (rc) return rc;
    if (s->modules.modules) wr(channel, HWI_REG_MODULE_PRESENT, s->modules.modules);
    // Replaces the count written before the probe, since pads may have been dropped since.
    wr(channel, HWI_REG_TOTAL_PADS, s->pads.total);
    const uint32_t cap = channel->board.mid.bank_limit;
    if (cap && cap < s->present) {
        knrv_print(HWI_MSG_BANK_LIMIT, KNRV_LEVEL_VERBOSE, name, (int)cap, (int)s->present);
        s->present = cap;
    }
    return 0;
}

// Step 26: the media header id generator starts from the time.
void seed_header_ids(tessela_channel* channel) {
    const uint64_t seconds = knrv_system_time_100ns() / 10000000ull;
    const uint32_t high = (uint32_t)(seconds >> 32);
    knrv_spin_lock(&channel->header_id_lock);
    channel->header_id_state[0] = (uint32_t)seconds;
    channel->header_id_state[1] = high ? high : HWI_HEADER_ID_FALLBACK;
    knrv_spin_unlock(&channel->header_id_lock);
}

// Step 28: a part with several LUNs per target addresses them as more blocks or as more banks.
void multi_lun(tessela_channel* channel, probe_state* s) {
    tessela_nand_part* nand = &channel->nand;
    channel->upper_chip_bit = 0;
    if (s->present == s->probed_banks && s->present < s->physical_banks && nand->luns > 1) {
        const uint32_t l = channel->first_cs_banks ? s->physical_banks / channel->first_cs_banks : 1;
        if (l && l < nand->luns) {
            nand->block_address_bits += nand->luns / l - 1;
            // luns is reduced before it scales the blocks, so the blocks grow only by the LUNs
            // that share a chip select.
            nand->luns /= l;
            nand->blocks *= nand->luns;
        }
        // Computed after block_address_bits has grown, which places the bit directly above the
        // page and block bits of a row.
        channel->upper_chip_bit = 1u << (nand->block_address_bits + nand->log2_pages_per_block);
        s->probed_banks *= nand->luns;
        s->present *= nand->luns;
        channel->second_chip_select = 1;
    } else if (nand->luns > 1) {
        nand->block_address_bits += nand->luns - 1;
        nand->blocks *= nand->luns;
    }
    channel->block_address_bits = nand->block_address_bits;
}

// Steps 30-31: the ECC chunk layout and the page sizes.
void ecc_layout(tessela_channel* channel, const probe_state* s, uint32_t min_good_data) {
    tessela_geometry* g = &channel->geometry;
    const soft_ecc_params* p = &channel->ecc->params;
    const uint32_t x = channel->nand.page_bytes * g->planes;
    const bool bypass = nrv_param_bypass_ecc != 0 || p->bypass_ecc != 0;
    uint32_t parity;
    if (bypass) {
        g->ecc_correctable = g->ecc_hw_correction = 0;
        // Without parity the chunk has to divide the whole page, so it shrinks a unit at a time
        // until it does or is down to one unit. It starts non-zero because start_soft_ecc refuses
        // data_bits of 0.
        uint32_t chunk = round_up((p->data_bits + 7) / 8, HWI_UNIT);
        while (chunk > HWI_UNIT && (s->pads.data * x) % chunk) chunk -= HWI_UNIT;
        g->ecc_chunk_size = chunk;
        parity = 0;
        // Bypass asked for by the card is stored in the parameter as well, so later runs bypass
        // too. The mode chosen at the end therefore looks at p->bypass_ecc to tell the two sources
        // apart.
        nrv_param_bypass_ecc = 1;
        knrv_print(HWI_MSG_ECC_BYPASS, KNRV_LEVEL_VERBOSE, channel->name);
    } else {
        g->ecc_correctable = p->t;
        g->ecc_hw_correction = p->strength_high;
        // The subtraction cannot wrap: start_soft_ecc refuses a codeword shorter than its data
        // unless the card bypasses ECC, and then this branch is not taken.
        parity = round_up((p->codeword_bits - p->data_bits + 7) / 8, HWI_UNIT);
        g->ecc_chunk_size = round_up((p->data_bits + 7) / 8, HWI_UNIT);
    }
    g->chunk_size = g->ecc_chunk_size;
    g->ecc_chunk_size_raw = g->ecc_chunk_size + parity;
    const uint32_t padded = s->modules.padded_pads;
    g->page_size = page_data_bytes(x * s->pads.data, g->ecc_chunk_size_raw, g->ecc_chunk_size, padded);
    // Same formula with the minimum number of data pads, giving the size a page still has after
    // the tolerated pad losses. eb_data_bytes is built on this value.
    channel->guaranteed_page_bytes =
        page_data_bytes(x * min_good_data, g->ecc_chunk_size_raw, g->ecc_chunk_size, padded);
    const uint32_t scramble = bypass ? HWI_SCRAMBLE_BYPASS : 0u;
    wr(channel, SCRAMBLE_REG_PKTZ_CTL, scramble);
    wr(channel, SCRAMBLE_REG_DPKT_CTL, scramble);
    wr(channel, HWI_REG_ECC_MODE,
       nrv_param_bypass_ecc && !p->bypass_ecc ? HWI_ECC_MODE_BYPASS_PARAM : (bypass ? HWI_ECC_MODE_BYPASS : HWI_ECC_MODE_NORMAL));
}

// Step 36: the part's threshold upload words and the equalisation arrays.
void threshold_tables(tessela_channel* channel) {
    dyneq_profile* eq = &channel->nand.eq;
    // Bits 24 to 27 take the low four bits of command byte 14: 0x2F000000 with a byte of 7 becomes
    // 0x27000000.
    eq->upload_word = (eq->upload_word & ~(0xFu << 24)) | ((eq->commands[14] & 0xFu) << 24);
    wr(channel, HWI_REG_EQ_UPLOAD, eq->upload_word);
    const uint32_t regs[3] = {HWI_REG_EQ_CMD0, HWI_REG_EQ_CMD1, HWI_REG_EQ_CMD2};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint8_t* b = &eq->commands[4 * i];
        // Four command bytes per register, the first in the lowest byte: 1, 2, 3, 4 are written as
        // 0x04030201.
        wr(channel, regs[i], (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24);
    }
    channel->eq_upload_word = eq->upload_word;
    channel->eq_threshold_count = eq->commands[14];
    channel->eq_threshold_and = eq->commands[15];
    // Lanes come in groups of four, so 25 pads take 28.
    channel->eq_lanes = round_up(channel->geometry.total_pads, 4);
    dyneq_init(channel);
}

// Brings the card from reset state to a usable geometry in numbered steps, each building on values
// the earlier ones settled. It returns at the first failure without releasing anything;
// tessela_channel_hw_init does that.
int hw_init(tessela_channel* channel) {
    const char* name = channel->name;
    tessela_geometry* g = &channel->geometry;
    tessela_nand_part* nand = &channel->nand;

    // 1.
    channel->pad_group = TESSELA_PAD_GROUP_DEFAULT;
    channel->pad_group_shift = 0;
    memset(channel->bank_submitted, 0, sizeof(channel->bank_submitted));
    memset(channel->bank_reported, 0, sizeof(channel->bank_reported));
    memset(channel->bank_completed, 0, sizeof(channel->bank_completed));
    channel->pktz_word_count = 0;
    channel->pktz_report_counter = 0;
    channel->completion_queue->idle_drains = 0;
    // The part is not known yet, so the probe runs on default timing. The timing is programmed
    // again once nand_identify has succeeded.
    nand_timing_defaults(channel);
    nand_timing_select(channel, false);
    nand_timing_program(channel);
    // 2-3.
    knrv_reg_write32(channel->window->region[2] + HWI_CMPL_HW_WAIT, (uint32_t)nrv_param_tintr_hw_wait);
    pause();
    const uint32_t bus = rd(channel, HWI_REG_BUS_STATUS0);
    if (!(bus & HWI_BUS_POWER_GOOD)) {
        knrv_print(HWI_MSG_POWER_GOOD, KNRV_LEVEL_ERROR, name, 0u, (bus & HWI_BUS_PGOOD_R1) ? 1u : 0u);
        return -KNRV_EHW_CHECK;
    }
    // 4-5.
    int rc = start_soft_ecc(channel);
    if (rc) {
        knrv_print(HWI_MSG_ECC_INIT, KNRV_LEVEL_ERROR, name);
        return rc;
    }
    wr(channel, HWI_REG_1540, 0);
    // Allocated only when no buffer was carried over and the decoder corrects at least one bit.
    // The size is in 32-bit entries, hence the factor 4.
    if (!channel->ecc->corrections && channel->ecc->params.t) {
        const uint32_t bytes = soft_ecc_corrections_entries(channel->ecc->params.t) * 4u;
        channel->ecc->corrections = (uint32_t*)knrv_malloc(bytes, KNRV_TAG_LARGE);
        if (!channel->ecc->corrections) {
            knrv_print(HWI_MSG_CORRECTIONS, KNRV_LEVEL_ERROR, name);
            return -KNRV_ENOMEM;
        }
        memset(channel->ecc->corrections, 0, bytes);
    }
    // 6.
    channel->completion_queue->failure_queue = TESSELA_CQ_FAILURE_INITIALISING;
    tessela_set_interrupt_config(channel);
    wr(channel, HWI_REG_CONFIG, 0);
    pause();
    // 7-9.
    powercut_setup(channel);
    wr(channel, HWI_REG_C20, 0);
    wr(channel, HWI_REG_FILL_A0, HWI_FILL_A);
    wr(channel, HWI_REG_FILL_A1, HWI_FILL_A);
    wr(channel, HWI_REG_FILL_B0, HWI_FILL_B);
    wr(channel, HWI_REG_FILL_B1, HWI_FILL_B);
    wr(channel, HWI_REG_358, 0);
    wr(channel, HWI_REG_35C, HWI_35C_VALUE);
    for (uint32_t off = HWI_REG_1700; off <= HWI_REG_1700_LAST; off += 4) wr(channel, off, 0);
    channel->default_read_opcode = HWI_DEFAULT_OPCODE;
    const uint32_t caps = rd(channel, HWI_REG_CAPABILITIES);
    channel->eq_enabled = (caps & HWI_CAP_THRESHOLD_TABLES) ? 1 : 0;
    channel->scramble_bypass_written = 0;
    channel->ecc_validator = (caps & HWI_CAP_VALIDATOR) ? 1 : 0;
    channel->scramble_fixed = caps > HWI_CAP_FIXED_SCRAMBLE_ABOVE ? 1 : 0;
    channel->scramble_seeded = (caps & HWI_CAP_SEEDED_SCRAMBLE) ? 1 : 0;
    // 10-11.
    probe_state s{};
    const uint32_t banks_word = rd(channel, HWI_REG_BANKS);
    // The upper half is the total and the lower half the banks of the first chip select:
    // 0x00080004 means 8 and 4.
    s.physical_banks = banks_word >> 16;
    channel->first_cs_banks = banks_word & 0xFFFFu;
    const uint8_t limit = channel->board.mid.bank_limit;
    if (limit && limit < s.physical_banks) s.physical_banks = limit;
    if (s.physical_banks > TESSELA_MAX_BANKS) s.physical_banks = TESSELA_MAX_BANKS;
    // Has to precede firmware_kind, which clears it for firmware that lacks it.
    channel->open_page_cache = 1;
    firmware_kind(channel);
    // 12: no more pads than the probe record holds get past here.
    const uint32_t flush_count = rd(channel, HWI_REG_FLUSH_COUNT);
    rc = nand_pad_geometry(name, rd(channel, HWI_REG_DATA_PADS), (caps >> 4) & 0xFFu, &s.pads);
    if (rc) return rc;
    // 13-25.
    if (s.pads.data == 24 && s.pads.parity == 1) {
        s.modules.padded_pads = s.modules.lane_count = 24;
    } else {
        s.modules.lane_count = s.pads.total;
        s.modules.padded_pads = round_up(s.pads.total, 8);
    }
    rc = probe_and_configure(channel, &s);
    if (rc) return rc;
    g->data_pads = s.pads.data;
    g->parity_pads = s.pads.parity;
    g->total_pads = s.pads.total;
    uint32_t min_good = s.pads.parity + s.pads.data * HWI_GOOD_PAD_PERCENT / 100u;
    // More than half of all pads must stay good whatever the percentage says: 25 pads need at
    // least 13.
    if (min_good < s.pads.total / 2 + 1) min_good = s.pads.total / 2 + 1;
    g->pad_floor = min_good;
    g->min_good_data_pads = min_good - s.pads.parity;
    channel->pad_group = s.modules.pad_group ? s.modules.pad_group : TESSELA_PAD_GROUP_DEFAULT;
    channel->pad_group_shift = s.modules.pad_group_shift;
    // 26-27.
    seed_header_ids(channel);
    // The layout check reads a one-pipeline card as one controller over all pads, a two-pipeline card
    // as split.
    channel->vc_mode = channel->board.pipeline_count > 1 ? 2 : 1;
    // Cleared ahead of nand_identify so that hooks from an earlier initialisation do not survive.
    channel->cmd_hooks.slc_page_map = nullptr;
    channel->cmd_hooks.block_remap = nullptr;
    nand->reserved_page = 0;
    nand->eq.enable = channel->eq_enabled ? 1 : 0;
    static_assert(sizeof nand->id_area == sizeof s.id, "the ID area is what the probe read");
    memcpy(nand->id_area, s.id, sizeof nand->id_area);
    nand_timing_defaults(channel);
    rc = nand_identify(channel, s.id);
    if (rc) return rc;
    nand_timing_program(channel);
    pause();
    wr(channel, HWI_REG_IDENT_DONE, 0);
    channel->reserved_pages = nand->reserved_page;
    channel->nand_interface_mode = nand->interface_mode;
    channel->bus_hold = nand->bus_hold;
    // 28-29.
    multi_lun(channel, &s);
    set_banks(channel, s.present);
    const uint32_t option = s.present > channel->first_cs_banks ? nand->option_two_cs : nand->option_one_cs;
    set_config(channel, (nand->controller_config & ~HWI_CONFIG_OPTION_MASK) |
                            ((option << HWI_CONFIG_OPTION_SHIFT) & HWI_CONFIG_OPTION_MASK));
    // 30-31.
    ecc_layout(channel, &s, g->min_good_data_pads);
    g->pad_raw_bytes = nand->raw_page_bytes;
    g->transfer_unit = g->ecc_chunk_size_raw * s.modules.padded_pads;
    // 32.
    const int32_t wanted = channel->board.mid.dual_plane;
    if ((wanted == 1 && channel->two_plane_mode == 0) || (wanted == 0 && channel->two_plane_mode != 0)) {
        knrv_print(HWI_MSG_TWO_PLANE, KNRV_LEVEL_ERROR, name, wanted == 1 ? "en" : "dis");
        return -KNRV_EINTR;
    }
    if (channel->two_plane_mode) channel->nand_program_mode = channel->two_plane_mode;
    // 33.
    if (!channel->read_disturb_threshold) channel->read_disturb_threshold = HWI_READ_DISTURB;
    // 34.
    if (!power_of_two(s.present)) {
        knrv_print(HWI_MSG_BANKS_POWER, KNRV_LEVEL_ERROR, name, (int)s.present);
        return -KNRV_EINVAL;
    }
    const uint32_t base = channel->board.mid.leb_range_base;
    uint32_t count = channel->board.mid.leb_range_num;
    if (base >= nand->blocks) {
        knrv_print(HWI_MSG_RANGE_BASE, KNRV_LEVEL_ERROR, name, (int)base, (int)nand->blocks);
        return -KNRV_EPERM;
    }
    // base is known to be below the block count here, so the difference cannot wrap. With 4096
    // blocks, base 4000 and 500 requested, 96 remain.
    if (base + count > nand->blocks) count = nand->blocks - base;
    if (count < HWI_MIN_EBS) {
        knrv_print(HWI_MSG_RANGE_NUM, KNRV_LEVEL_ERROR, name, (int)count);
        return -KNRV_EINVAL;
    }
    channel->block_range_base = base;
    g->num_erase_blocks = count;
    // 35.
    g->banks = s.present;
    // Chunks times parity plus data: a page of 8192 in chunks of 512 data and 560 raw gives 16 *
    // 48 + 8192 = 8960.
    const uint32_t raw_page = g->page_size / g->ecc_chunk_size * (g->ecc_chunk_size_raw - g->ecc_chunk_size) + g->page_size;
    // Pages of one LEB over all its banks: 8 banks of 128 pages make 1024. The mode below halves
    // that to 512, so it must be settled before the word line map and eb_data_bytes use it.
    g->block_num_pages = s.present << channel->log2_pages_per_block;
    if (channel->board.mid.smlc_mode) {
        if (channel->board.mid.nand_setting == 1) {
            g->block_num_pages /= 2;
            channel->eq_enabled = 0;
        } else {
            channel->board.mid.smlc_mode = 0;
        }
    }
    // 36.
    if (channel->eq_enabled && nand->eq.enable) {
        threshold_tables(channel);
    } else {
        nand->eq.enable = 0;
        channel->eq_enabled = 0;
    }
    if (channel->ecc_validator) {
        channel->validator_count = 0;
        wr(channel, HWI_REG_VALIDATOR, 3);
    }
    // 37.
    rc = tessela_last_word_line_map(channel, g->block_num_pages);
    if (rc) return rc;
    // 38.
    channel->eb_data_bytes = g->block_num_pages * channel->guaranteed_page_bytes;
    // One bit below the correction strength; the test keeps a strength of 0 from wrapping.
    g->ecc_expected_bits = channel->ecc->params.t ? channel->ecc->params.t - 1 : 0;
    // 40.
    const uint32_t chunk = g->ecc_chunk_size;
    // This is 4104 / chunk rounded up: 4615 / 512 = 9 for a chunk of 512.
    const uint32_t ceil_chunks = (chunk + 4103u) / chunk;
    wr(channel, HWI_REG_FLUSH_THRESHOLD,
       raw_page ? ((ceil_chunks + 1) * g->ecc_chunk_size_raw + raw_page + flush_count - 1) / raw_page : 0);
    channel->cmd_hooks.eq_lookup = channel->eq_enabled ? dyneq_eq_lookup : nullptr;
    channel->cmd_hooks.read_layout = tessela_read_layout;
    tessela_chan_cmd_init(channel);
    return 0;
}

}  // namespace

// Also runs after a hw_init that stopped at an early step, so each of the three calls has to cope
// with a part that was never set up.
void tessela_channel_hw_free(tessela_channel* channel) {
    free_soft_ecc(channel);
    dyneq_free(channel);
    tessela_last_word_line_map_free(channel);
}

int tessela_channel_hw_init(tessela_channel* channel) {
    const int rc = hw_init(channel);
    if (rc) tessela_channel_hw_free(channel);
    return rc;
}

// Drains a live channel, drops the append point, restarts the engines and runs the full
// initialisation again. A channel that comes through is set running and its waiters are woken;
// otherwise it is marked failed and the error returned.
int tessela_reset_channel(tessela_channel* channel) {
    // A failed channel is not drained.
    if (!tessela_channel_failed(channel)) drain_channel(channel);
    knrv_spin_lock(&channel->hcq_lock);
    channel->append_point = tessela_leb_addr_make(TESSELA_LEB_NONE, 0);
    channel->pending_sync_level = 0;
    knrv_spin_unlock(&channel->hcq_lock);
    tessela_channel_restart_engines(channel);
    // Freed here so that the initialisation starts with a new ECC state and corrections buffer
    // rather than reusing the old ones.
    free_soft_ecc(channel);
    int rc = tessela_channel_hw_init(channel);
    // The channel runs already: what the ring reported during the probe fails it now.
    const uint32_t queued = channel->completion_queue->failure_queue;
    channel->completion_queue->failure_queue = 0;
    // An error from the initialisation itself takes precedence over a queued failure. In the
    // queued case the initialisation succeeded, so its allocations remain with the channel.
    if (rc == 0 && (queued & TESSELA_CQ_FAILURE_QUEUED)) rc = -KNRV_ECHANNEL_FAILED;
    if (rc) {
        tessela_fail_channel(channel, 1);
        return rc;
    }
    knrv_spin_lock(&channel->state.lock);
    // Waiters are woken only on a real change of state, and the change is made under the same lock
    // as the broadcast so that none misses it.
    if (channel->state.value != TESSELA_CHANNEL_RUNNING) {
        channel->state.value = TESSELA_CHANNEL_RUNNING;
        knrv_cv_broadcast(&channel->state.cv);
    }
    knrv_spin_unlock(&channel->state.lock);
    return 0;
}

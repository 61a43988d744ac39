// The pad and bank decisions of the NAND bring-up, made from the bytes the bank probe read.
#include "nand/nand_probe.h"

#include <cstring>

#include "nand/completion_ring.h"
#include "nand/hcq.h"
#include "nand/nand_ident.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"

// Turns raw reset results, status bytes and ID bytes into decisions about which NAND pads and
// banks can be used. tessela_probe_banks fills a probe record from the hardware and ends by
// running nand_probe_analyse, which derives the pad masks and a canonical pad per bank.
// nand_probe_check accepts or refuses that record and yields the reference ID that
// nand_mark_bad_pads compares pads against; the resulting bad-pad mask then drives nand_trim_pads.
// The geometry and module functions work on pad counts alone, without the record. Failures come
// back as negative values.
#define PADS_PER_MODULE 8u
#define LAYOUT_DIVISOR_DEFAULT 8u
#define LAYOUT_DIVISOR_30 10u
#define PAD_GROUP_DEFAULT 4u
#define PAD_GROUP_30 10u
#define PAD_GROUP_SHIFT_30 3u
#define LANES_OF_25 24u

static bool pad_set(uint32_t mask, uint32_t pad) { return (mask >> pad) & 1u; }

// The multiple must not be zero. With 25 and 8, (25 + 7) / 8 * 8 gives 32.
static uint32_t round_up(uint32_t value, uint32_t multiple) { return (value + multiple - 1) / multiple * multiple; }

int nand_pad_geometry(const char* name, uint32_t data_pads, uint32_t pads_with_parity, nand_pads* out) {
    uint32_t data = data_pads, parity;
    // Equal counts mean the parity pad is already inside the data count, so one pad is moved over:
    // 25 and 25 give 24 data and 1 parity, the same result as 24 and 25.
    if (pads_with_parity == data) {
        parity = 1;
        data -= 1;
    } else {
        // The subtraction is unsigned. A second count below the first wraps to a huge value, which
        // the test below still refuses, and the cast prints it as negative.
        parity = pads_with_parity - data;
        if (parity != 1) {
            knrv_print(NAND_MSG_PARITY_WIDTH, KNRV_LEVEL_ERROR, name, (int)parity);
            return -KNRV_EINVAL;
        }
    }
    const uint32_t total = data + parity;
    // Every per-pad table of the probe and the channel is NAND_PROBE_PADS wide: a larger count is
    // refused here, before any of them is touched.
    if (total > NAND_PROBE_PADS) {
        knrv_print(NAND_MSG_TOO_MANY_PADS, KNRV_LEVEL_ERROR, name, (int)total, (int)NAND_PROBE_PADS);
        return -KNRV_EINVAL;
    }
    out->data = data;
    out->parity = parity;
    out->total = total;
    return 0;
}

// Counts equal ID bytes from byte 0 up to the first difference, so a later match after a mismatch
// adds nothing.
static uint32_t leading_agreement(const nand_probe_bank* bank, uint32_t a, uint32_t b) {
    uint32_t n = 0;
    while (n < NAND_ID_BYTES && bank->id[n][a] == bank->id[n][b]) {
        ++n;
    }
    return n;
}

// A pad whose ID bytes are a mixture of 0x00 and 0xFF still counts as silent; one byte of another
// value is enough to answer.
static bool answers(const nand_probe_bank* bank, uint32_t pad) {
    for (uint32_t n = 0; n < NAND_ID_BYTES; ++n) {
        if (bank->id[n][pad] != 0x00 && bank->id[n][pad] != 0xFF) {
            return true;
        }
    }
    return false;
}

// The per-bank results are reset here, but the record-wide masks are only ORed into, so the record
// must start zeroed, as tessela_probe_banks leaves it. The first pass has to finish over all banks
// before the second, because highest_answering is a bound taken across all of them.
void nand_probe_analyse(const char* name, nand_probe_record* record) {
    const uint32_t pads = record->pad_count > NAND_PROBE_PADS ? NAND_PROBE_PADS : record->pad_count;
    uint32_t highest_answering = 0;
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        nand_probe_bank* bank = &record->bank[b];
        bank->answering = bank->write_protected = bank->matching = 0;
        bank->canonical = NAND_PROBE_NO_CANONICAL;
        for (uint32_t p = 0; p < pads; ++p) {
            // Pads that failed the reset are left out of the answering and write-protected masks,
            // whatever their bytes hold.
            if (!pad_set(bank->probed, p)) {
                continue;
            }
            if (answers(bank, p)) {
                bank->answering |= 1u << p;
                highest_answering = p + 1 > highest_answering ? p + 1 : highest_answering;
            }
            if (bank->status[p] == NAND_STATUS_WRITE_PROTECTED_A || bank->status[p] == NAND_STATUS_WRITE_PROTECTED_B) {
                bank->write_protected |= 1u << p;
            }
        }
        record->pads_probed |= bank->probed;
        record->pads_answering |= bank->answering;
        record->pads_write_protected |= bank->write_protected;
    }
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        nand_probe_bank* bank = &record->bank[b];
        const uint32_t usable = bank->probed & bank->answering;
        uint32_t agreeing = 0;
        // The bound leaves room for at least four pads above the candidate. It is written as an
        // addition because highest_answering - 4 would wrap when fewer than four pads answer.
        for (uint32_t m = 0; m + 4 < highest_answering && bank->canonical == NAND_PROBE_NO_CANONICAL; ++m) {
            if (!pad_set(usable, m)) {
                continue;
            }
            for (uint32_t t = m + 1; t < highest_answering; ++t) {
                if (pad_set(usable, t) && leading_agreement(bank, m, t) >= NAND_ID_MATCH_BYTES) {
                    ++agreeing;
                }
            }
            if (agreeing >= NAND_CANONICAL_AGREEING) {
                bank->canonical = (int32_t)m;
            }
        }
        if (bank->canonical != NAND_PROBE_NO_CANONICAL) {
            // The comparison covers pads that failed the reset too, not just the usable ones.
            // nand_mark_bad_pads relies on this to report a pad that matches although its reset
            // failed.
            for (uint32_t k = 0; k < highest_answering; ++k) {
                if (leading_agreement(bank, (uint32_t)bank->canonical, k) >= NAND_ID_MATCH_BYTES) {
                    bank->matching |= 1u << k;
                }
            }
        }
        record->pads_matching |= bank->matching;
        // A bank that timed out, or that was not reset at all, gets no message here; this one is
        // for banks whose reset completed with no pad passing.
        if (!pad_set(record->banks_timed_out, b) && b < record->banks_reset && !bank->probed) {
            knrv_print(NAND_MSG_BANK_ABSENT, KNRV_LEVEL_VERBOSE, name, b);
        }
    }
}

// The checks run from banks to pads to write protection to the canonical pad, and the first
// failure decides the message. The id array is written only on success.
int nand_probe_check(const char* name, const nand_probe_record* record, uint8_t id[NAND_ID_BYTES]) {
    const uint32_t present = record->banks_present;
    uint32_t highest = 0;
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        if (pad_set(present, b)) {
            highest = b + 1;
        }
    }
    if (highest == 0) {
        knrv_print(NAND_MSG_NO_BANKS, KNRV_LEVEL_ERROR, name);
        return -KNRV_EHW_CHECK;
    }
    // The count equals the highest bank + 1 only when the present banks run without a gap from
    // bank 0. Banks 0 and 2 give a count of 2 against 3 and are refused. Passing this also
    // guarantees that bank 0, read below, is present.
    if ((uint32_t)__builtin_popcount(present) != highest) {
        knrv_print(NAND_MSG_NOT_ALL_BANKS, KNRV_LEVEL_ERROR, name);
        return -KNRV_EHW_CHECK;
    }
    if (!record->pads_probed) {
        knrv_print(NAND_MSG_NO_PADS, KNRV_LEVEL_ERROR, name);
        return -KNRV_EHW_CHECK;
    }
    // Both masks are unions over the banks, so a pad that matches in one bank and is
    // write-protected in another is refused as well. Protected pads that match nowhere do not stop
    // the bring-up.
    const uint32_t protected_matching = record->pads_matching & record->pads_write_protected;
    if (protected_matching) {
        knrv_print(NAND_MSG_WRITE_PROTECTED, KNRV_LEVEL_ERROR, name);
        // The shifted mask becomes zero after the last set bit, which ends the loop early.
        for (uint32_t p = 0; p < NAND_PROBE_PADS && (protected_matching >> p); ++p) {
            if (pad_set(protected_matching, p)) {
                knrv_print(NAND_MSG_PAD_WRITE_PROTECTED, KNRV_LEVEL_VERBOSE, name, (int)p);
            }
        }
        return -KNRV_EHW_CHECK;
    }
    const nand_probe_bank* first = &record->bank[0];
    if (first->canonical == NAND_PROBE_NO_CANONICAL) {
        knrv_print(NAND_MSG_NO_CANONICAL, KNRV_LEVEL_ERROR, name, (int)record->pad_count);
        return -KNRV_EHW_CHECK;
    }
    for (uint32_t n = 0; n < NAND_ID_BYTES; ++n) {
        id[n] = first->id[n][first->canonical];
    }
    return 0;
}

// A position outside the mask is dropped silently, and pad_marked reports such a position as not
// marked.
static void mark_pad(uint32_t mask[TESSELA_PAD_MASK_WORDS], uint32_t bit) {
    if (bit < TESSELA_PAD_POSITIONS) {
        mask[bit / 32] |= 1u << (bit % 32);
    }
}

static bool pad_marked(const uint32_t mask[TESSELA_PAD_MASK_WORDS], uint32_t bit) {
    return bit < TESSELA_PAD_POSITIONS && ((mask[bit / 32] >> (bit % 32)) & 1u);
}

// Bits are only added, so marks already in the mask survive. The mask is numbered by pad, then
// plane, then bank, and the bit set is the one of plane 0: with 25 pads and 2 planes, pad 3 of
// bank 1 is bit 3 + 25 * 2 * 1 = 53, which is word 1, bit 21.
int nand_mark_bad_pads(const char* name, const nand_probe_record* record, const uint8_t id[NAND_ID_BYTES],
                       uint32_t total, uint32_t requested, uint32_t planes, uint32_t mask[TESSELA_PAD_MASK_WORDS]) {
    for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
        if (!pad_set(record->banks_present, b)) {
            continue;
        }
        const nand_probe_bank* bank = &record->bank[b];
        bool printed = false;
        for (uint32_t j = 0; j < NAND_ID_MATCH_BYTES; ++j) {
            for (uint32_t k = 0; k < total && k < NAND_PROBE_PADS; ++k) {
                const uint32_t bit = k + total * planes * b;
                if (k >= requested) {
                    mark_pad(mask, bit);
                    continue;
                }
                const uint8_t actual = bank->id[j][k];
                if (actual != id[j]) {
                    mark_pad(mask, bit);
                    // A differing byte of 0x00 or 0xFF is taken as a pad that gave no answer: it
                    // is marked without a message and does not make the call fail.
                    if (actual != 0x00 && actual != 0xFF) {
                        knrv_print(NAND_MSG_BAD_PAD, KNRV_LEVEL_ERROR, name, (int)k, (int)b, (int)j, id[j], actual);
                        printed = true;
                    }
                } else if (j == 0 && pad_set(bank->matching, k) && !pad_set(bank->probed, k)) {
                    knrv_print(NAND_MSG_BAD_PAD_RESET, KNRV_LEVEL_ERROR, name, (int)k, (int)b);
                }
            }
        }
        // The return waits until the whole bank has been compared, so all its mismatches are
        // printed; later banks are then not examined.
        if (printed) {
            return -1;
        }
    }
    return 0;
}

// Walks down from the top pad and stops at the first one left unmarked in some present bank. With
// 25 pads and pads 23 and 24 marked everywhere, the result is 23. Marked pads below that point
// stay in the count. The total and planes must be those used to fill the mask, or the bit
// positions differ.
uint32_t nand_trim_pads(const nand_probe_record* record, uint32_t total, uint32_t planes,
                        const uint32_t mask[TESSELA_PAD_MASK_WORDS]) {
    for (uint32_t k = total; k-- > 0;) {
        for (uint32_t b = 0; b < TESSELA_MAX_BANKS; ++b) {
            if (pad_set(record->banks_present, b) && !pad_marked(mask, k + total * planes * b)) {
                return k + 1;
            }
        }
    }
    return 0;
}

int nand_configure_modules(const char* name, uint32_t total, uint32_t module_layout, nand_module_config* out) {
    // These defaults are stored before the layout is checked, so an error return leaves them in
    // the output.
    out->padded_pads = round_up(total, 8);
    out->lane_count = total;
    out->modules = 0;
    out->layout_divisor = LAYOUT_DIVISOR_DEFAULT;
    out->pad_group = PAD_GROUP_DEFAULT;
    out->pad_group_shift = 0;
    if (module_layout == 2) {
        if (total == 8) {
            out->padded_pads = 8;
            out->modules = 2;
            knrv_print(NAND_MSG_TWO_MODULES, KNRV_LEVEL_VERBOSE, name);
        } else if (total == 12) {
            out->padded_pads = 24;
            out->modules = 3;
            knrv_print(NAND_MSG_THREE_MODULES, KNRV_LEVEL_VERBOSE, name);
        } else {
            knrv_print(NAND_MSG_UNKNOWN_PADS, KNRV_LEVEL_ERROR, name, (int)total);
            return -KNRV_EHW_CHECK;
        }
        return 0;
    }
    if (module_layout != 1) {
        knrv_print(NAND_MSG_UNSUPPORTED_FIRMWARE, KNRV_LEVEL_ERROR, name);
        return -KNRV_EHW_CHECK;
    }
    switch (total) {
    case 8:
    case 16:
    case 24:
        out->padded_pads = total;
        out->modules = total / PADS_PER_MODULE;
        return 0;
    // 25 pads use 24 lanes, and modules stays 0, which leaves the module presence alone.
    case 25:
        out->padded_pads = LANES_OF_25;
        out->lane_count = LANES_OF_25;
        return 0;
    case 30:
        out->padded_pads = 30;
        out->modules = 3;
        out->layout_divisor = LAYOUT_DIVISOR_30;
        out->pad_group = PAD_GROUP_30;
        out->pad_group_shift = PAD_GROUP_SHIFT_30;
        return 0;
    default:
        knrv_print(NAND_MSG_UNKNOWN_PADS, KNRV_LEVEL_ERROR, name, (int)total);
        return -KNRV_EHW_CHECK;
    }
}

int nand_requested_pads(const char* name, uint32_t total, int32_t use_modules, uint32_t module_layout,
                        uint32_t* requested) {
    *requested = total;
    if (use_modules == -1) {
        return 0;
    }
    // On this refusal the requested count has already been set to the total. Otherwise three
    // modules give 24 pads under layout 1 and 12 under layout 2; layout 0 divides as 1.
    if (use_modules < 1 || use_modules > 3) {
        knrv_print(NAND_MSG_MODULE_COUNT, KNRV_LEVEL_ERROR, name, (int)use_modules);
        return -KNRV_EINVAL;
    }
    *requested = (uint32_t)use_modules * PADS_PER_MODULE / (module_layout ? module_layout : 1u);
    return 0;
}

int nand_select_modules(const char* name, uint32_t total, uint32_t requested, int32_t use_modules,
                        uint32_t module_layout, nand_module_config* out) {
    // When more pads are found than requested, the configuration still follows the pads found, not
    // the request.
    if (use_modules == -1 || total >= requested) {
        return nand_configure_modules(name, total, module_layout, out);
    }
    knrv_print(NAND_MSG_MODULES_MISSING, KNRV_LEVEL_ERROR, name, (int)use_modules, (int)(total / PADS_PER_MODULE));
    return -KNRV_EINVAL;
}

void tessela_probe_banks(tessela_channel* channel, nand_probe_record* record, uint32_t banks, uint32_t pads) {
    // Clearing the record matters for banks that are skipped below and for the masks that
    // nand_probe_analyse accumulates.
    memset(record, 0, sizeof(*record));
    if (pads > NAND_PROBE_PADS) {
        pads = NAND_PROBE_PADS;
    }
    if (banks > TESSELA_MAX_BANKS) {
        banks = TESSELA_MAX_BANKS;
    }
    record->pad_count = pads;
    record->banks_reset = banks;
    uint32_t* failures = channel->completion_queue->init_pad_failures;
    // Old failure bits must go before the first reset, since a leftover bit would read as a failed
    // pad below.
    memset(failures, 0, sizeof(channel->completion_queue->init_pad_failures));
    const uint64_t tick = channel->nand.tick_hz ? channel->nand.tick_hz : NAND_DEFAULT_TICK_HZ;
    // Converts the busy time to ticks, rounding up so the limit is not shorter than asked. At 125
    // MHz, 2200000 ns become 275000 ticks; the product needs 64 bits.
    const uint32_t busy_limit = (uint32_t)((tick * NAND_RESET_BUSY_NS + 999999999ull) / 1000000000ull);
    volatile uint8_t* page = channel->window->window_page;
    for (uint32_t bank = 0; bank < banks; ++bank) {
        const uint32_t saved = bar_read32(bar_reg(channel->window, HCQ_REG_RESET_BUSY_LIMIT), channel->window);
        knrv_reg_write32(page + HCQ_REG_RESET_BUSY_LIMIT, busy_limit);
        knrv_spin_lock(&channel->hcq_lock);
        tessela_hcq_reg(channel, HCQ_REG_CMD_PAD_MASK1, 0xFFFFFFFFu);
        knrv_spin_unlock(&channel->hcq_lock);
        tessela_hcq_bank_reset(channel, bank);
        channel->open_page[bank].valid = TESSELA_OPEN_PAGE_RESET;
        const int rc = tessela_wait_bank_completions(channel, channel->bank_submitted[bank], bank);
        // The previous limit is restored before the result is examined, so a timed-out bank does
        // not leave the longer-lived register changed.
        knrv_reg_write32(page + HCQ_REG_RESET_BUSY_LIMIT, saved);
        if (rc) {
            record->banks_timed_out |= 1u << bank;
            continue;
        }
        nand_probe_bank* entry = &record->bank[bank];
        for (uint32_t pad = 0; pad < pads; ++pad) {
            // These bits are spaced by pads per bank with no plane factor, unlike the mask of
            // nand_mark_bad_pads: with 25 pads, pad 3 of bank 1 is bit 28.
            if (!pad_marked(failures, pad + pads * bank)) {
                entry->probed |= 1u << pad;
            }
        }
        if (!entry->probed) {
            continue;
        }
        record->banks_present |= 1u << bank;
        record->present_banks = bank + 1;
        // Both reads are given the pad count rather than the probed mask.
        nand_read_status(channel, bank, pads, entry->status);
        nand_read_id(channel, bank, pads, &entry->id[0][0]);
    }
    for (uint32_t pad = 0; pad < pads; ++pad) {
        for (uint32_t bank = 0; bank < banks; ++bank) {
            if (pad_set(record->bank[bank].probed, pad)) {
                record->probed_pads = pad + 1;
            }
        }
    }
    // Runs last because it needs the reset results and bytes of all banks together.
    nand_probe_analyse(channel->name, record);
}

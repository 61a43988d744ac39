// Read-threshold equalisation: the per-EB offset arrays under the equalisation lock, the model lookup,
// the retry sweep, and the threshold bytes the command encoders upload.
#include "nand/dyneq.h"

#include <cstring>

#include "nand/read_retry.h"
#include "nand/request.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_sync.h"

// Holds a channel's read-threshold offsets as two parallel int8_t arrays in one allocation,
// learned deltas first and current offsets behind them, indexed by EB, bank, threshold and pad.
// dyneq_init has to run first, since it sets up the lock, the model and the arrays. Current
// offsets come from the model byte plus the delta, clamped, or directly from a measurement or a
// successful retry. A retry goes through dyneq_retry_thresholds step by step, and dyneq_learn
// writes the thresholds that worked back under eq_lock. dyneq_eq_lookup hands the current offsets
// to the encoders.
static uint32_t eq_thresholds(const tessela_channel* channel) { return channel->nand.eq.thresholds; }
static uint32_t eq_pads(const tessela_channel* channel) { return channel->geometry.total_pads; }
static uint32_t eq_block(const tessela_channel* channel) { return eq_thresholds(channel) * eq_pads(channel); }

// Start of a bank's block in either array: blocks of one EB lie next to each other, bank by bank.
// The 64-bit cast comes before the first multiplication so that large geometries don't wrap.
static uint64_t eq_position(const tessela_channel* channel, uint32_t eb, uint32_t bank) {
    return ((uint64_t)eb * channel->geometry.banks + bank) * eq_block(channel);
}

// Guards the array accesses: eq_deltas doubles as the sign that the arrays exist, and the range
// checks keep eq_position inside them. Loops over banks use it as a stop condition, so they do
// nothing for a bad EB.
static bool eq_arrays(const tessela_channel* channel, uint32_t eb, uint32_t bank) {
    return channel->eq_deltas && eb < channel->geometry.num_erase_blocks && bank < channel->geometry.banks;
}

// eq_current points into the eq_deltas allocation, so it is only cleared and must not be freed on
// its own. Clearing the pointers makes a second call harmless and lets eq_arrays report that
// nothing is there.
static void free_arrays(tessela_channel* channel) {
    if (channel->eq_bank_cache) {
        knrv_free(channel->eq_bank_cache);
    }
    if (channel->eq_deltas) {
        knrv_free(channel->eq_deltas);
    }
    channel->eq_bank_cache = channel->eq_deltas = channel->eq_current = nullptr;
}

// Can run again on the same channel, because the previous model and arrays are released before new
// ones are stored. The pointers must therefore be null or valid on entry. When an allocation fails
// the model stays loaded and only the arrays are missing.
int dyneq_init(tessela_channel* channel) {
    knrv_spin_lock_init(&channel->eq_lock);
    dyneq_free_model(channel->eq_model);
    const mid_settings* mid = &channel->board.mid;
    dyneq_model_source source{};
    source.capable = channel->nand.eq.enable != 0;
    source.eq_blob = mid->eq_blob;
    source.eq_length = mid->eq_length;
    source.retention_blob = mid->retention_blob;
    source.retention_length = mid->retention_length;
    source.second_input = (uint16_t)(mid->read_count_limit / DYNEQ_SECOND_INPUT_UNIT);
    source.load_midprom = nrv_param_tessela_load_midprom != 0;
    source.bypass_ecc = nrv_param_bypass_ecc != 0;
    channel->eq_model = dyneq_load_params(channel->name, &source, (int)channel->geometry.ecc_correctable);
    free_arrays(channel);
    const uint64_t block = (uint64_t)eq_block(channel);
    const uint64_t arrays = block * channel->geometry.num_erase_blocks * channel->geometry.banks;
    // One allocation holds both halves, deltas and current offsets, hence twice the size. An empty
    // geometry gives arrays == 0 and takes the same path as a failed allocation.
    channel->eq_deltas = arrays ? (int8_t*)knrv_malloc((SIZE_T)(2 * arrays), KNRV_TAG_LARGE) : nullptr;
    if (!channel->eq_deltas) {
        knrv_print(DYNEQ_MSG_DISABLED, KNRV_LEVEL_VERBOSE, channel->name);
        goto out_disable;
    }
    channel->eq_current = channel->eq_deltas + arrays;
    memset(channel->eq_deltas, 0, (size_t)(2 * arrays));
    channel->eq_bank_cache = (int8_t*)knrv_malloc((SIZE_T)(block * channel->geometry.banks), KNRV_TAG_SMALL);
    if (!channel->eq_bank_cache) {
        knrv_print(DYNEQ_MSG_BANK_CACHE, KNRV_LEVEL_VERBOSE, channel->name);
        goto out_free_arrays;
    }
    memset(channel->eq_bank_cache, 0, (size_t)(block * channel->geometry.banks));
    return 0;

out_free_arrays:
    free_arrays(channel);
out_disable:
    // Both failure paths end here, so a channel without arrays also has equalisation switched off
    // in its profile.
    channel->nand.eq.enable = 0;
    return 1;
}

void dyneq_free(tessela_channel* channel) {
    free_arrays(channel);
    dyneq_free_model(channel->eq_model);
    channel->eq_model = nullptr;
}

// Takes a 32-bit value so that callers can add two int8_t offsets without wrapping before the
// limits are applied.
int8_t dyneq_clamp(const dyneq_profile* profile, int32_t value) {
    if (value > profile->max_offset) {
        return profile->max_offset;
    }
    return (int8_t)(value > profile->min_offset ? value : profile->min_offset);
}

// Both ends of the sweep count: start -6, end 6 and step 2 give 12 / 2 + 1 = 7 values. A step that
// isn't positive or an end below the start gives 0, which also avoids a division by zero.
uint32_t dyneq_sweep_count(const dyneq_profile* profile) {
    if (profile->sweep_step <= 0 || profile->sweep_end < profile->sweep_start) {
        return 0;
    }
    return (uint32_t)((profile->sweep_end - profile->sweep_start) / profile->sweep_step + 1);
}

// Retry 0 has no sweep value, because step 0 of a retry uses the EB's current offsets instead.
bool dyneq_sweep_value(const dyneq_profile* profile, uint32_t retry, int8_t* value) {
    const uint32_t count = dyneq_sweep_count(profile);
    if (retry == 0 || retry > count) {
        return false;
    }
    // With start -6, step 2 and 7 values the middle is -6 + 2 * 3 = 0, and retries 1 to 7 give 0,
    // -2, 2, -4, 4, -6, 6. An even count leaves one more value below the middle than above it, so
    // even retries must go down for the sweep to stay within its ends.
    const int32_t middle = profile->sweep_start + profile->sweep_step * (int32_t)(count / 2);
    const int32_t half = (int32_t)(retry / 2);
    *value = (int8_t)(middle + profile->sweep_step * (retry % 2 ? half : -half));
    return true;
}

// Index of the first axis entry that is at least value, for an ascending axis. Values past the end
// use the last entry: on the axis 100, 500, 1000, the value 300 gives 1 and 5000 gives 2.
static uint64_t first_not_below(const uint32_t* axis, uint64_t entries, uint32_t value) {
    uint64_t i = 0;
    while (i + 1 < entries && axis[i] < value) {
        ++i;
    }
    return i;
}

const int8_t* dyneq_model_lookup(const dyneq_model* model, uint32_t cycles, uint32_t reads, uint32_t age_seconds) {
    // A model built without an offset table (its blob was absent or refused) has only its retention part.
    if (!model || !model->table || !model->cycle_steps) {
        return nullptr;
    }
    const uint64_t i = first_not_below(model->cycles, model->cycle_steps, cycles);
    const uint64_t j = first_not_below(model->reads, model->read_buckets, reads);
    const uint64_t k = first_not_below(model->ages, model->age_buckets, age_seconds);
    // The table is laid out by cycles, then reads, then age, with age varying fastest. With 4 read
    // buckets and 3 age buckets, i = 1, j = 2, k = 1 selects entry (1 * 4 + 2) * 3 + 1 = 19.
    return &model->table[(i * model->read_buckets + j) * model->age_buckets + k];
}

// Only the bank's read count varies the result; without EB info or with a bank out of range it
// counts as 0 reads.
const int8_t* dyneq_model_offset(tessela_channel* channel, uint32_t bank, uint32_t eb) {
    const eb_info* info = tessela_eb_info(channel, eb);
    const uint32_t reads = info && bank < TESSELA_MAX_BANKS ? info->reads[bank] : 0;
    // Erase counts and the data's accelerated age are not reported to the data path yet: a fresh EB
    // with new data, the model's first row.
    return dyneq_model_lookup(channel->eq_model, 0, reads, 0);
}

// Doesn't take eq_lock itself; the callers here already hold it, so taking it inside would
// deadlock. A null deltas yields the model part alone, and a missing model counts as 0.
void dyneq_offsets_for_bank(tessela_channel* channel, uint32_t bank, uint32_t eb, int8_t* out, const int8_t* deltas) {
    if (!eq_arrays(channel, eb, bank)) {
        return;
    }
    const int8_t* model = dyneq_model_offset(channel, bank, eb);
    const int32_t base = model ? *model : 0;
    for (uint32_t i = 0; i < eq_block(channel); ++i) {
        out[i] = dyneq_clamp(&channel->nand.eq, base + (deltas ? deltas[i] : 0));
    }
}

// Rewrites the deltas first and then derives the current offsets from them, both under one hold of
// the lock, so that the two arrays stay consistent for other lock holders.
void dyneq_reset_eb(tessela_channel* channel, uint32_t eb, bool use_default) {
    knrv_spin_lock(&channel->eq_lock);
    for (uint32_t bank = 0; bank < channel->geometry.banks && eq_arrays(channel, eb, bank); ++bank) {
        const uint64_t at = eq_position(channel, eb, bank);
        memset(channel->eq_deltas + at, use_default ? channel->nand.eq.default_delta : 0, eq_block(channel));
        dyneq_offsets_for_bank(channel, bank, eb, channel->eq_current + at, channel->eq_deltas + at);
    }
    knrv_spin_unlock(&channel->eq_lock);
}

// Fills out with one block per bank, so the caller must provide banks * eq_block bytes. For an EB
// out of range or without arrays, out is left untouched.
static void offsets_for_eb(tessela_channel* channel, uint32_t eb, int8_t* out, bool with_deltas) {
    knrv_spin_lock(&channel->eq_lock);
    for (uint32_t bank = 0; bank < channel->geometry.banks && eq_arrays(channel, eb, bank); ++bank) {
        const int8_t* deltas = with_deltas ? channel->eq_deltas + eq_position(channel, eb, bank) : nullptr;
        dyneq_offsets_for_bank(channel, bank, eb, out + (uint64_t)bank * eq_block(channel), deltas);
    }
    knrv_spin_unlock(&channel->eq_lock);
}

void dyneq_table_offsets_for_eb(tessela_channel* channel, uint32_t eb, int8_t* out) {
    offsets_for_eb(channel, eb, out, false);
}

void dyneq_offsets_for_eb(tessela_channel* channel, uint32_t eb, int8_t* out) { offsets_for_eb(channel, eb, out, true); }

// measured and base use the layout that offsets_for_eb writes, bank blocks one after another. The
// measured offsets become current as they are, without clamping, and their distance to base is
// kept as the delta.
void dyneq_store_eb_offsets(tessela_channel* channel, uint32_t eb, const int8_t* measured, const int8_t* base) {
    knrv_spin_lock(&channel->eq_lock);
    for (uint32_t bank = 0; bank < channel->geometry.banks && eq_arrays(channel, eb, bank); ++bank) {
        const uint64_t at = eq_position(channel, eb, bank);
        const uint64_t from = (uint64_t)bank * eq_block(channel);
        for (uint32_t i = 0; i < eq_block(channel); ++i) {
            channel->eq_deltas[at + i] = (int8_t)(measured[from + i] - base[from + i]);
            channel->eq_current[at + i] = measured[from + i];
        }
    }
    knrv_spin_unlock(&channel->eq_lock);
}

bool dyneq_step_offsets(tessela_channel* channel, int8_t* buffer, uint32_t bank, uint32_t pad, int32_t n) {
    const dyneq_profile* profile = &channel->nand.eq;
    // The product is narrowed to int8_t, so offset_step * n has to lie within -128 to 127.
    const int8_t step = (int8_t)(profile->offset_step * n);
    int8_t* block = buffer + (uint64_t)bank * eq_block(channel);
    bool changed = false;
    for (uint32_t t = 0; t < eq_thresholds(channel); ++t) {
        int8_t* value = &block[t * eq_pads(channel) + pad];
        // The sum is computed as int and then clamped: with a minimum of -12, a value of -10 moved
        // by -6 becomes -12. A pad whose thresholds already sit at the limit reports no change,
        // which tells the caller that further steps that way are pointless.
        const int8_t next = dyneq_clamp(profile, *value + step);
        changed = changed || next != *value;
        *value = next;
    }
    return changed;
}

// The counts are capped to the size of the cache entry, while the source index still uses the full
// pad count as its stride. Bytes beyond the copied pads are not written.
int dyneq_eq_lookup(tessela_channel* channel, uint32_t leb, uint32_t bank, tessela_eq_cache* thresholds) {
    if (!eq_arrays(channel, leb, bank)) {
        return -1;
    }
    const int8_t* current = channel->eq_current + eq_position(channel, leb, bank);
    const uint32_t count = eq_thresholds(channel) < TESSELA_EQ_MAX_THRESHOLDS ? eq_thresholds(channel) : TESSELA_EQ_MAX_THRESHOLDS;
    const uint32_t pads = eq_pads(channel) < TESSELA_EQ_MAX_LANES ? eq_pads(channel) : TESSELA_EQ_MAX_LANES;
    thresholds->count = count;
    for (uint32_t t = 0; t < count; ++t) {
        for (uint32_t pad = 0; pad < pads; ++pad) {
            thresholds->bytes[t][pad] = (uint8_t)current[t * eq_pads(channel) + pad];
        }
    }
    return 0;
}

// The record's key names the EB (low 16 bits) and the bank-interleaved page (high 16 bits).
static bool retry_target(const tessela_channel* channel, const tessela_rr_record* record, uint32_t* eb, uint32_t* bank) {
    const uint32_t banks = channel->geometry.banks;
    if (!banks || !record->saved_offsets) {
        return false;
    }
    *eb = record->key & 0xFFFFu;
    *bank = (record->key >> 16) % banks;
    return *bank < TESSELA_MAX_BANKS && eq_arrays(channel, *eb, *bank);
}

// The request carries one threshold byte per pad, the same for every threshold of the pad.
static uint8_t* request_block(tessela_request* request, uint32_t bank) {
    return request->threshold_offsets + bank * TESSELA_MAX_PADS;
}

// Caps the pads to the width of the request's block. Pads beyond it are neither uploaded nor
// learned.
static uint32_t request_pads(const tessela_channel* channel) {
    return eq_pads(channel) < TESSELA_MAX_PADS ? eq_pads(channel) : TESSELA_MAX_PADS;
}

// Step 0 must come before the sweep steps of a record, because it stores the model offsets that
// dyneq_learn later subtracts.
int dyneq_retry_thresholds(tessela_request* request, tessela_rr_record* record) {
    tessela_channel* channel = request->channel;
    const dyneq_profile* profile = &channel->nand.eq;
    const uint32_t step = record->eq_steps;
    uint32_t eb, bank;
    // The step is checked before the target is resolved, so an exhausted sweep returns 0 with
    // request and record unchanged. A step equal to the count is still valid, since sweep retries
    // start at 1.
    if (step > dyneq_sweep_count(profile) || !retry_target(channel, record, &eb, &bank)) {
        return 0;
    }
    uint8_t* block = request_block(request, bank);
    if (step == 0) {
        const int8_t* model = dyneq_model_offset(channel, bank, eb);
        const int8_t kept = dyneq_clamp(profile, model ? *model : 0);
        // The same model byte is stored for the whole block, so saved_offsets must hold eq_block
        // bytes.
        memset(record->saved_offsets, kept, eq_block(channel));
        request->eq_mask |= 1u << bank;
        const int8_t* current = channel->eq_current + eq_position(channel, eb, bank);
        // Reads only the first threshold's row of the bank block, as the request has room for a
        // single byte per pad.
        for (uint32_t pad = 0; pad < request_pads(channel); ++pad) {
            block[pad] = (uint8_t)current[pad];
        }
        return 1;
    }
    int8_t value;
    if (!dyneq_sweep_value(profile, step, &value)) {
        return 0;
    }
    memset(block, (uint8_t)value, request_pads(channel));
    return 1;
}

// Called with the block still holding the thresholds of the read that succeeded. The retry flag is
// cleared even when the record names no usable target.
void dyneq_learn(tessela_request* request, tessela_rr_record* record) {
    tessela_channel* channel = request->channel;
    knrv_atomic_fetch_and(&request->flags, ~TESSELA_REQ_EQ_RETRY);
    uint32_t eb, bank;
    if (!retry_target(channel, record, &eb, &bank)) {
        return;
    }
    request->eq_mask &= ~(1u << bank);
    const uint8_t* block = request_block(request, bank);
    const uint64_t at = eq_position(channel, eb, bank);
    knrv_spin_lock(&channel->eq_lock);
    for (uint32_t t = 0; t < eq_thresholds(channel); ++t) {
        for (uint32_t pad = 0; pad < request_pads(channel); ++pad) {
            const uint32_t i = t * eq_pads(channel) + pad;
            const int8_t used = (int8_t)block[pad];
            // With a kept model offset of 3 and a used threshold of -2, the delta becomes -5, so
            // adding it to the same model value gives -2 again. The byte is cast back to int8_t
            // first, because the request stores it unsigned.
            channel->eq_deltas[at + i] = (int8_t)(used - record->saved_offsets[i]);
            channel->eq_current[at + i] = used;
        }
    }
    knrv_spin_unlock(&channel->eq_lock);
}

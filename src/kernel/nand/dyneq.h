// Read-threshold equalisation of a channel: per EB, bank, threshold and pad an offset to the part's read
// thresholds, the model value plus a learned delta; the retry sweep and what a successful retry teaches.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nand/equalisation_model.h"

struct tessela_request;
struct tessela_rr_record;

#define DYNEQ_MSG_DISABLED "%s: Dynamic equalization disabled (no memory).\n"
#define DYNEQ_MSG_BANK_CACHE "%s: Bank caching allocation failure (no memory).\n"

// Builds the model, allocates and zeroes the arrays; 0, or 1 with equalisation switched off.
int dyneq_init(tessela_channel* channel);
void dyneq_free(tessela_channel* channel);

int8_t dyneq_clamp(const dyneq_profile* profile, int32_t value);
// Number of sweep values of the profile.
uint32_t dyneq_sweep_count(const dyneq_profile* profile);
// The offset of retry r (1 ..): the middle of the sweep, then alternately below and above it; false
// once the sweep is exhausted.
bool dyneq_sweep_value(const dyneq_profile* profile, uint32_t retry, int8_t* value);

// The model's byte for the axes, or null when the model has no offset table.
const int8_t* dyneq_model_lookup(const dyneq_model* model, uint32_t cycles, uint32_t reads, uint32_t age_seconds);
// The model's byte for the bank of the EB, or null.
const int8_t* dyneq_model_offset(tessela_channel* channel, uint32_t bank, uint32_t eb);

// out[threshold x pads + pad] = clamp(model + delta); nothing without arrays.
void dyneq_offsets_for_bank(tessela_channel* channel, uint32_t bank, uint32_t eb, int8_t* out, const int8_t* deltas);
void dyneq_reset_eb(tessela_channel* channel, uint32_t eb, bool use_default);
void dyneq_table_offsets_for_eb(tessela_channel* channel, uint32_t eb, int8_t* out);
void dyneq_offsets_for_eb(tessela_channel* channel, uint32_t eb, int8_t* out);
void dyneq_store_eb_offsets(tessela_channel* channel, uint32_t eb, const int8_t* measured, const int8_t* base);
// Moves the thresholds of one pad of a bank block by n steps; true when any changed.
bool dyneq_step_offsets(tessela_channel* channel, int8_t* buffer, uint32_t bank, uint32_t pad, int32_t n);

// The thresholds of the read retry's step r = the record's equalisation steps, written into the
// request's threshold block of the record's bank: step 0 keeps the model's offsets in the record and
// takes the EB's current ones, later steps the sweep values. 0 once the sweep is exhausted, else 1.
int dyneq_retry_thresholds(tessela_request* request, tessela_rr_record* record);
// A retried read succeeded with the request's thresholds: they become the EB's offsets, their distance
// to the kept model offsets its deltas.
void dyneq_learn(tessela_request* request, tessela_rr_record* record);

// The eq_lookup hook of the command encoders: the current offsets of (EB, bank); -1 without arrays.
int dyneq_eq_lookup(tessela_channel* channel, uint32_t leb, uint32_t bank, tessela_eq_cache* thresholds);

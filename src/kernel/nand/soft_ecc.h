// Software error correction of the card's checkbyte records: code parameters from the controller's
// registers, field tables, the work area, and the decoder (syndromes, Berlekamp-Massey, Chien search)
// that hands corrected bit positions to media management's failure attribution.
#pragma once

#include <cstdint>

#include "nrv-port/knrv_errno.h"

struct tessela_channel;
struct tessela_request;
struct bch_search_term;

// Controller registers read at channel initialisation and written in reporting mode.
#define SOFT_ECC_REG_MODE 0x1100u            // bits 0-15: mode
#define SOFT_ECC_REG_BITS 0x1104u            // bits 16-31 codeword bits, bits 0-15 data bits
#define SOFT_ECC_REG_STRENGTH 0x1108u        // bits 0-15 t, bits 16-31 kept for the NAND-side set-up
#define SOFT_ECC_REG_POLY 0x110Cu            // bits 0-15 primitive polynomial with its x^m term
#define SOFT_ECC_REG_POSITION 0x400u         // a corrected bit position, or SOFT_ECC_POSITION_END
#define SOFT_ECC_REG_POSITION_SYNC 0x504u    // three writes of 0 follow every write of a position
#define SOFT_ECC_POSITION_SYNC_WRITES 3u
#define SOFT_ECC_POSITION_END 0xFFFFFFFFu
#define SOFT_ECC_MODE_REPORT 1u              // the controller waits for the positions of each record

#define SOFT_ECC_TAG_MASK 0x00FFFFFFu        // chunk tag in word 0 of a record
#define SOFT_ECC_RECORD_HEADER_BYTES 4u
#define SOFT_ECC_PAD_COUNT_BYTES 480u        // per-pad corrected-bit counts media management fills
#define SOFT_ECC_STAT_PADS 32u               // rows of soft_ecc_corrections before the total row
#define SOFT_ECC_UNCORRECTABLE (-KNRV_EUNCORRECTABLEECC)

#define SOFT_ECC_MSG_READ_NOT_FOUND "%s: read not found for ECC event at chunk %u.\n"

// The four register values soft_ecc_init reads.
struct soft_ecc_registers {
    uint32_t mode;       // SOFT_ECC_REG_MODE
    uint32_t bits;       // SOFT_ECC_REG_BITS
    uint32_t strength;   // SOFT_ECC_REG_STRENGTH
    uint32_t poly;       // SOFT_ECC_REG_POLY
};

struct soft_ecc_params {
    uint32_t mode;
    uint32_t primitive_poly;
    uint32_t m;                  // bit length of the polynomial - 1
    uint32_t codeword_bits;
    uint32_t data_bits;
    uint32_t t;
    uint32_t strength_high;      // bits 16-31 of SOFT_ECC_REG_STRENGTH
    uint32_t n;                  // 2^m - 1
    uint32_t t_div3;
    uint32_t t_div4;
    uint32_t checkbyte_bytes;    // overhead x ceil(ceil(m t / 8) / overhead)
    uint32_t bypass_ecc;         // t was 0: the card has no ECC; the channel sets the driver-wide BYPASS_ECC
};

// What the correction calls of the channel and of media management; the channel fills it. Until the
// channel and media management are built, this is the seam: plain function pointers.
struct soft_ecc_host {
    const char* (*name)(tessela_channel* channel);
    // The in-flight read whose ECC chunk tags cover tag (tessela_find_request_by_ecc_chunk), or none.
    tessela_request* (*find_read)(tessela_channel* channel, uint32_t tag);
    // The read's result so far; SOFT_ECC_UNCORRECTABLE means it is not decoded again.
    int (*read_result)(tessela_request* read);
    void (*fail_channel)(tessela_channel* channel);   // tessela_fail_channel_simple
    // ecc_error_attribute_at. A decoded chunk passes its positions (a valid pointer, also for 0 corrected
    // bits); an uncorrectable chunk passes 0 bits and no positions. False: count no statistics.
    bool (*ecc_error_attribute_at)(tessela_channel* channel, tessela_request* read, uint32_t tag,
                                   uint32_t corrected_bits, const int32_t* positions, uint8_t* pad_counts);
    void (*write_register)(tessela_channel* channel, uint32_t offset, uint32_t value);
};

struct soft_ecc {
    soft_ecc_params params;
    int16_t* alpha;              // 2^m entries, alpha[i] = alpha^i for i < n
    int16_t* index;              // n + 1 entries, index[0] = -1
    int16_t* search;             // the root search's table of the field (bch_search_table_entries)
    // The work area, one allocation laid out in this order (c = 2t + 2).
    void* work;
    uint64_t work_bytes;
    int32_t** elp;               // c rows of c
    int32_t* d;
    int32_t* l;
    int32_t* u_lu;
    int32_t* s;                  // syndromes, s[1..2t]
    int32_t* root;               // t + 1: the logarithms of the locator's coefficients
    int32_t* loc;                // t + 1: error locations, then the reported bit positions
    uint8_t* record;             // checkbyte_bytes + 4: the completion ring copies a record here
    bch_search_term* terms;      // t, after the record: the root search's work
    uint8_t pad_counts[SOFT_ECC_PAD_COUNT_BYTES];
    // Statistics.
    uint64_t records;
    uint64_t corrected_bits;
    uint32_t* corrections;       // soft_ecc_corrections, set by the NAND-side set-up; may be none
    uint32_t pads_per_bank;      // to sum a pad's counts over banks and planes
    const soft_ecc_host* host;
};

// Clears the parameters and reads them from the registers; overhead is the channel's per-packet overhead
// bytes. 0; -12 when memory is short (nothing kept); -22 for a polynomial below degree 2 or an overhead
// of 0, which would leave the field or the record size undefined.
int soft_ecc_init(soft_ecc* ecc, const soft_ecc_registers* registers, uint32_t overhead_bytes);
// Frees the tables and the work area and clears the layout; safe after a failed init.
void soft_ecc_free(soft_ecc* ecc);

// Entries of soft_ecc_corrections for strength t: SOFT_ECC_STAT_PADS rows of t, then the total row.
uint32_t soft_ecc_corrections_entries(uint32_t t);
// Bytes of a record: the tag word and the packed odd syndromes.
uint32_t soft_ecc_record_bytes(const soft_ecc* ecc);

// Decodes the record in ecc->record: the number of corrected bits (0..t) with their reported positions
// (bit numbered from the most significant bit of each 64-bit word) in ecc->loc, or
// SOFT_ECC_UNCORRECTABLE for more than t errors or a root outside the codeword. A record whose syndromes
// are all zero is clean without the locator's iteration or a search.
int soft_ecc_decode(soft_ecc* ecc);
// The steps of the decoder. The syndromes s[1..2t] in logarithm form (-1 for 0) from the record: 0 when
// all are zero, else 1.
int soft_ecc_syndromes(soft_ecc* ecc);
// Berlekamp-Massey over s[]: the locator's degree (above t: uncorrectable), its row of elp, in
// polynomial form, in *locator.
int32_t soft_ecc_berlekamp(soft_ecc* ecc, const int32_t** locator);
// The locator's roots among the codeword's locations, highest first, into ecc->loc; stops once degree
// roots are found. Their number.
int32_t soft_ecc_chien(soft_ecc* ecc, const int32_t* locator, int32_t degree);
// Handles the record in ecc->record for channel through ecc->host: finds its read, decodes, reports.
void soft_ecc_correct(soft_ecc* ecc, tessela_channel* channel);

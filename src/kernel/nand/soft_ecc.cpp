// Software error correction of checkbyte records: parameters, tables and work area, the iterative
// Berlekamp-Massey decoder with its Chien search, and the hand-off of positions.
#include "nand/soft_ecc.h"

#include <cstring>

#include "nand/bch.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

namespace {

// Corrects chunks in software from the packed syndromes in a checkbyte record. Init derives the
// code from register values, then builds the field's logarithm tables and one work area. For each
// record the read is found by its tag, and decoding goes from syndromes to the error locator, to
// its roots, to bit positions, which are handed to the host callbacks. The stages pass data
// through shared arrays of the work area, so a structure handles one record at a time and each
// stage relies on the one before it. Many values are logarithms, where -1 stands for zero.
uint32_t bit_length(uint32_t v) {
    uint32_t bits = 0;
    while (v != 0) {
        bits++;
        v >>= 1;
    }
    return bits;
}

inline uint32_t align8(uint64_t v) { return static_cast<uint32_t>((v + 7) & ~7ull); }

// The m-bit value at stream bit k of the packed syndromes (bit k = bit k mod 32 of word 1 + k / 32; the
// ring copies the words little-endian, so it is bit k mod 8 of byte 4 + k / 8). m is at most 15, so the
// value lies within three bytes of its first.
uint32_t packed_value(const uint8_t* record, uint32_t record_bytes, uint32_t first_bit, uint32_t m) {
    const uint32_t at = SOFT_ECC_RECORD_HEADER_BYTES + first_bit / 8;
    uint32_t window = 0;
    // Bytes beyond the record are left out and read as zero bits. For m = 13 the fourth syndrome
    // starts at stream bit 39: byte 4 + 4 = 8, shift 7, and 7 + 13 = 20 bits fit the 24-bit
    // window.
    for (uint32_t b = 0; b < 3 && at + b < record_bytes; b++) {
        window |= static_cast<uint32_t>(record[at + b]) << (8 * b);
    }
    return (window >> (first_bit % 8)) & ((1u << m) - 1);
}

// The end marker goes through here too, so it is followed by the same sync writes as a position.
void position_write(soft_ecc* ecc, tessela_channel* channel, uint32_t value) {
    const soft_ecc_host* host = ecc->host;
    host->write_register(channel, SOFT_ECC_REG_POSITION, value);
    for (uint32_t i = 0; i < SOFT_ECC_POSITION_SYNC_WRITES; i++) {
        host->write_register(channel, SOFT_ECC_REG_POSITION_SYNC, 0);
    }
}

void count_corrections(soft_ecc* ecc, uint32_t corrected) {
    const uint32_t t = ecc->params.t;
    if (ecc->corrections == nullptr || ecc->pads_per_bank == 0) {
        return;
    }
    uint32_t per_pad[SOFT_ECC_STAT_PADS] = {};
    for (uint32_t i = 0; i < SOFT_ECC_PAD_COUNT_BYTES; i++) {
        // Folds the counts of all banks and planes onto one pad number: with 16 pads per bank,
        // entries 3, 19 and 35 all add to pad 3.
        const uint32_t pad = i % ecc->pads_per_bank;
        if (pad < SOFT_ECC_STAT_PADS) {
            per_pad[pad] += ecc->pad_counts[i];
        }
    }
    for (uint32_t pad = 0; pad < SOFT_ECC_STAT_PADS; pad++) {
        if (per_pad[pad] >= 1 && per_pad[pad] <= t) {
            // A row has one slot for each count from 1 to t, hence the -1. With t = 40, five bits
            // on pad 3 land in entry 3 * 40 + 4 = 124. Counts of 0 or above t have no slot and are
            // skipped.
            ecc->corrections[pad * t + per_pad[pad] - 1]++;
        }
    }
    if (corrected >= 1 && corrected <= t) {
        ecc->corrections[SOFT_ECC_STAT_PADS * t + corrected - 1]++;
    }
}

}  // namespace

uint32_t soft_ecc_corrections_entries(uint32_t t) { return (SOFT_ECC_STAT_PADS + 1) * t; }

uint32_t soft_ecc_record_bytes(const soft_ecc* ecc) { return ecc->params.checkbyte_bytes + SOFT_ECC_RECORD_HEADER_BYTES; }

int soft_ecc_init(soft_ecc* ecc, const soft_ecc_registers* registers, uint32_t overhead_bytes) {
    memset(&ecc->params, 0, sizeof(ecc->params));
    // The incoming pointers are treated as uninitialised and dropped, not freed, so a structure
    // already set up has to go through soft_ecc_free before it is initialised again.
    ecc->alpha = nullptr;
    ecc->index = nullptr;
    ecc->search = nullptr;
    ecc->work = nullptr;
    soft_ecc_free(ecc);
    soft_ecc_params* p = &ecc->params;
    p->mode = registers->mode & 0xFFFF;
    p->primitive_poly = registers->poly & 0xFFFF;
    p->codeword_bits = registers->bits >> 16;
    p->data_bits = registers->bits & 0xFFFF;
    p->t = registers->strength & 0xFFFF;
    p->strength_high = registers->strength >> 16;
    // Zero strength is a success without tables or work area; m and n stay 0, and soft_ecc_decode
    // answers uncorrectable because work is null.
    if (p->t == 0) {
        p->bypass_ecc = 1;
        p->codeword_bits = overhead_bytes * 8;
        p->data_bits = overhead_bytes * 8;
        return 0;
    }
    const uint32_t bits = bit_length(p->primitive_poly);
    if (bits < 3 || overhead_bytes == 0) {
        return -KNRV_EINVAL;
    }
    // The polynomial was cut to 16 bits, so m is at most 15 and n at most 32767, which lets field
    // values and logarithms fit int16_t.
    p->m = bits - 1;
    p->n = (1u << p->m) - 1;
    p->t_div3 = p->t / 3;
    p->t_div4 = p->t / 4;
    const uint32_t syndrome_bytes = (p->m * p->t + 7) / 8;
    // Rounds the syndrome bytes up to whole overhead units. With m = 13, t = 40 and 16 overhead
    // bytes, 520 bits are 65 bytes, which take 5 units, so 80 bytes.
    p->checkbyte_bytes = overhead_bytes * ((syndrome_bytes + overhead_bytes - 1) / overhead_bytes);

    const uint32_t table_bytes = (p->n + 1) * sizeof(int16_t);
    const uint32_t search_entries = bch_search_table_entries(p->n, p->t);
    ecc->alpha = static_cast<int16_t*>(knrv_malloc(table_bytes, KNRV_TAG_LARGE));
    ecc->index = static_cast<int16_t*>(knrv_malloc(table_bytes, KNRV_TAG_LARGE));
    ecc->search = static_cast<int16_t*>(knrv_malloc(search_entries * sizeof(int16_t), KNRV_TAG_LARGE));
    // The three results are tested together, so one free call releases whichever of them
    // succeeded.
    if (ecc->alpha == nullptr || ecc->index == nullptr || ecc->search == nullptr) {
        soft_ecc_free(ecc);
        return -KNRV_ENOMEM;
    }
    memset(ecc->alpha, 0, table_bytes);
    for (uint32_t x = 0; x <= p->n; x++) {
        ecc->index[x] = -1;
    }
    uint32_t h = 1;
    // Steps through the powers of x, reducing by the polynomial whenever bit m appears. For
    // polynomial 0x13 (m = 4), 8 doubles to 16 and becomes 16 ^ 0x13 = 3, so alpha[4] = 3 and
    // index[3] = 4.
    for (uint32_t i = 0; i < p->n; i++) {
        ecc->alpha[i] = static_cast<int16_t>(h);
        ecc->index[h] = static_cast<int16_t>(i);
        h <<= 1;
        if (h & (1u << p->m)) {
            h ^= p->primitive_poly;
        }
    }
    // A register value that is not primitive leaves holes; keep every entry a valid logarithm.
    for (uint32_t x = 1; x <= p->n; x++) {
        if (ecc->index[x] < 0) {
            ecc->index[x] = 0;
        }
    }
    bch_search_table_fill(ecc->search, search_entries, ecc->alpha, p->n);

    // Measure, then allocate and lay out the work area.
    const uint64_t c = 2ull * p->t + 2;
    // The offsets fix the order: row pointers, c rows of c integers, the four arrays of c, root
    // and loc with t + 1 each, the record, then the terms. The pointer assignments below repeat
    // these sizes, so a change to one has to be made in both. Alignment is restored before the
    // terms because the record's byte length may be any number.
    const uint64_t rows_at = align8(c * sizeof(int32_t*));
    const uint64_t arrays_at = rows_at + c * c * sizeof(int32_t);
    const uint64_t record_at = arrays_at + (4 * c + 2 * (p->t + 1ull)) * sizeof(int32_t);
    const uint64_t terms_at = align8(record_at + p->checkbyte_bytes + SOFT_ECC_RECORD_HEADER_BYTES);
    const uint64_t total = terms_at + p->t * sizeof(bch_search_term);
    ecc->work = knrv_malloc(static_cast<SIZE_T>(total), KNRV_TAG_LARGE);
    if (ecc->work == nullptr) {
        soft_ecc_free(ecc);
        return -KNRV_ENOMEM;
    }
    memset(ecc->work, 0, static_cast<size_t>(total));
    ecc->work_bytes = total;
    uint8_t* base = static_cast<uint8_t*>(ecc->work);
    ecc->elp = reinterpret_cast<int32_t**>(base);
    for (uint64_t r = 0; r < c; r++) {
        ecc->elp[r] = reinterpret_cast<int32_t*>(base + rows_at) + r * c;
    }
    int32_t* a = reinterpret_cast<int32_t*>(base + arrays_at);
    ecc->d = a;
    ecc->l = a + c;
    ecc->u_lu = a + 2 * c;
    ecc->s = a + 3 * c;
    ecc->root = a + 4 * c;
    ecc->loc = ecc->root + p->t + 1;
    ecc->record = base + record_at;
    ecc->terms = reinterpret_cast<bch_search_term*>(base + terms_at);
    return 0;
}

void soft_ecc_free(soft_ecc* ecc) {
    knrv_free(ecc->alpha);
    knrv_free(ecc->index);
    knrv_free(ecc->search);
    knrv_free(ecc->work);
    // The layout pointers cleared below point into work, so they are not freed on their own. The
    // corrections table does not belong to these allocations and is left alone.
    ecc->alpha = nullptr;
    ecc->index = nullptr;
    ecc->search = nullptr;
    ecc->work = nullptr;
    ecc->terms = nullptr;
    ecc->work_bytes = 0;
    ecc->elp = nullptr;
    ecc->d = ecc->l = ecc->u_lu = ecc->s = ecc->root = ecc->loc = nullptr;
    ecc->record = nullptr;
}

int soft_ecc_syndromes(soft_ecc* ecc) {
    const soft_ecc_params* p = &ecc->params;
    const int32_t t = static_cast<int32_t>(p->t);
    const int32_t n = static_cast<int32_t>(p->n);
    const int16_t* alpha = ecc->alpha;
    const int16_t* index = ecc->index;
    int32_t* s = ecc->s;
    const uint32_t record_bytes = soft_ecc_record_bytes(ecc);
    uint32_t any = 0;
    for (int32_t i = 0; i < t; i++) {
        // The record carries only the odd syndromes, so packed entry i is s[2i + 1].
        s[2 * i + 1] = static_cast<int32_t>(packed_value(ecc->record, record_bytes, static_cast<uint32_t>(i) * p->m, p->m));
        any |= static_cast<uint32_t>(s[2 * i + 1]);
    }
    if (any == 0) {
        for (int32_t j = 1; j <= 2 * t; j++) {
            s[j] = -1;
        }
        return 0;
    }
    // In a binary code an even syndrome is the square of the one at half its index, and squaring
    // doubles the logarithm. Ascending order matters, as s[4] needs s[2]. With polynomial 0x13, a
    // value of 3 has logarithm 4, and its square is alpha[8] = 5.
    for (int32_t j = 2; j <= 2 * t; j += 2) {
        const int32_t half = s[j / 2];
        s[j] = (half != 0) ? alpha[(2 * index[half]) % n] : 0;
    }
    // The change to logarithms waits until here because the squaring above reads field values and
    // tests them against 0.
    for (int32_t j = 1; j <= 2 * t; j++) {
        s[j] = index[s[j]];
    }
    return 1;
}

int32_t soft_ecc_berlekamp(soft_ecc* ecc, const int32_t** locator) {
    const soft_ecc_params* p = &ecc->params;
    const int32_t t = static_cast<int32_t>(p->t);
    const int32_t n = static_cast<int32_t>(p->n);
    const int32_t c = 2 * t + 2;
    const int16_t* alpha = ecc->alpha;
    const int16_t* index = ecc->index;
    int32_t** elp = ecc->elp;
    int32_t* d = ecc->d;
    int32_t* l = ecc->l;
    int32_t* u_lu = ecc->u_lu;
    const int32_t* s = ecc->s;

    // Rows are in polynomial form while current, index form once used.
    for (int32_t i = 0; i < c; i++) {
        elp[0][i] = -1;
        elp[1][i] = 0;
    }
    // Row 0 starts as the constant 1 in logarithm form and row 1 as the same constant in
    // polynomial form. For d and s alike, 0 is the logarithm of 1 and -1 marks a zero.
    elp[0][0] = 0;
    elp[1][0] = 1;
    d[0] = 0;
    d[1] = s[1];
    l[0] = 0;
    l[1] = 0;
    u_lu[0] = -1;
    u_lu[1] = 0;
    int32_t u = 0;
    do {
        u++;
        // No discrepancy: the locator already predicts this syndrome and is carried over
        // unchanged. Only terms up to the degree are copied; entries beyond it may be left from an
        // earlier record and are not read.
        if (d[u] == -1) {
            l[u + 1] = l[u];
            for (int32_t i = 0; i <= l[u]; i++) {
                elp[u + 1][i] = elp[u][i];
                elp[u][i] = index[elp[u][i]];
            }
        } else {
            // Looks for the earlier row with a nonzero discrepancy and the largest u_lu, which
            // keeps the new degree lowest. The strict comparison keeps the later row on a tie, and
            // d[0] = 0 ensures that the backward scan ends on a usable row.
            int32_t q = u - 1;
            while (d[q] == -1 && q > 0) {
                q--;
            }
            for (int32_t j = q - 1; j >= 0; j--) {
                if (d[j] != -1 && u_lu[q] < u_lu[j]) {
                    q = j;
                }
            }
            l[u + 1] = (l[u] > l[q] + u - q) ? l[u] : l[q] + u - q;
            // Degrees never exceed u, so a row of c entries holds every term; guard it all the same.
            if (l[u + 1] >= c) {
                *locator = elp[u + 1];
                return l[u + 1];
            }
            for (int32_t i = 0; i < c; i++) {
                elp[u + 1][i] = 0;
            }
            for (int32_t i = 0; i <= l[q]; i++) {
                if (elp[q][i] != -1) {
                    // Adds row q, scaled by d[u] / d[q] and shifted up by u - q. Adding n keeps
                    // the exponent from going negative. For a single error with s[1] = j, the
                    // first step gives 1 + alpha^j x, and the next discrepancy cancels to zero.
                    elp[u + 1][i + u - q] = alpha[(d[u] + n - d[q] + elp[q][i]) % n];
                }
            }
            for (int32_t i = 0; i <= l[u]; i++) {
                elp[u + 1][i] ^= elp[u][i];
                // Converted only after its polynomial form has been added in, since later steps
                // may use this row as row q and read logarithms.
                elp[u][i] = index[elp[u][i]];
            }
        }
        u_lu[u + 1] = u - l[u + 1];
        // The last step has no further syndrome to test, because s ends at 2t.
        if (u < 2 * t) {
            d[u + 1] = (s[u + 1] != -1) ? alpha[s[u + 1]] : 0;
            for (int32_t i = 1; i <= l[u + 1]; i++) {
                if (s[u + 1 - i] != -1 && elp[u + 1][i] != 0) {
                    d[u + 1] ^= alpha[(s[u + 1 - i] + index[elp[u + 1][i]]) % n];
                }
            }
            d[u + 1] = index[d[u + 1]];
        }
    } while (u < 2 * t && l[u + 1] <= t);
    // The newest row has not been through the conversion, so the caller gets it in polynomial
    // form, as the root search expects.
    u++;
    *locator = elp[u];
    return l[u];
}

// Locations at or beyond the codeword's bits name no bit of the chunk: the search covers only those
// below, so a root beyond leaves the count short of the degree and the chunk uncorrectable.
int32_t soft_ecc_chien(soft_ecc* ecc, const int32_t* locator, int32_t degree) {
    const soft_ecc_params* p = &ecc->params;
    int32_t* logs = ecc->root;
    logs[0] = 0;  // the constant term is 1
    for (int32_t i = 1; i <= degree; i++) {
        logs[i] = ecc->index[locator[i]];
    }
    // A root with exponent i means location n - i, so starting here limits locations to the
    // codeword. With n = 8191 and 4200 bits the search starts at 3992, which is location 4199, the
    // highest valid one.
    const uint32_t first = p->codeword_bits >= p->n ? 1 : p->n - p->codeword_bits + 1;
    const uint32_t found = bch_search_roots(ecc->search, p->n, logs, static_cast<uint32_t>(degree), first, ecc->terms,
                                            ecc->loc);
    for (uint32_t i = 0; i < found; i++) {
        ecc->loc[i] = static_cast<int32_t>(p->n) - ecc->loc[i];
    }
    return static_cast<int32_t>(found);
}

int soft_ecc_decode(soft_ecc* ecc) {
    const soft_ecc_params* p = &ecc->params;
    if (ecc->work == nullptr) {
        return SOFT_ECC_UNCORRECTABLE;
    }
    const int32_t t = static_cast<int32_t>(p->t);
    if (soft_ecc_syndromes(ecc) == 0) {
        // Clean: the locator 1 of degree 0, where the iteration over all-zero syndromes leaves it.
        ecc->elp[2 * t + 1][0] = 1;
        ecc->l[2 * t + 1] = 0;
        return 0;
    }
    const int32_t* locator = nullptr;
    const int32_t degree = soft_ecc_berlekamp(ecc, &locator);
    // The iteration stops as soon as the degree passes t, so such a locator is incomplete and must
    // not be searched.
    if (degree > t) {
        return SOFT_ECC_UNCORRECTABLE;
    }
    const int32_t count = soft_ecc_chien(ecc, locator, degree);
    if (count != degree) {
        return SOFT_ECC_UNCORRECTABLE;
    }
    for (int32_t i = 0; i < count; i++) {
        // Locations count from the end of the codeword; b counts from its start, and the next line
        // reverses the bits within each 64-bit word. With 1000 bits, location 929 gives b = 70 and
        // the reported position 64 + 57 = 121.
        const int32_t b = static_cast<int32_t>(p->codeword_bits) - ecc->loc[i] - 1;
        ecc->loc[i] = (b / 64) * 64 + (63 - b % 64);
    }
    return count;
}

void soft_ecc_correct(soft_ecc* ecc, tessela_channel* channel) {
    const soft_ecc_host* host = ecc->host;
    const bool report = ecc->params.mode == SOFT_ECC_MODE_REPORT;
    ecc->records++;
    const uint32_t tag = (static_cast<uint32_t>(ecc->record[0]) | (static_cast<uint32_t>(ecc->record[1]) << 8) |
                          (static_cast<uint32_t>(ecc->record[2]) << 16)) & SOFT_ECC_TAG_MASK;
    tessela_request* read = host->find_read(channel, tag);
    if (read == nullptr) {
        knrv_print(SOFT_ECC_MSG_READ_NOT_FOUND, KNRV_LEVEL_ERROR, host->name(channel), tag);
        host->fail_channel(channel);
    } else if (host->read_result(read) != SOFT_ECC_UNCORRECTABLE) {
        // Reached only for a read not already marked uncorrectable, so one failed chunk saves
        // decoding the read's later ones. On success loc already holds reported positions, ready
        // for both uses below.
        const int corrected = soft_ecc_decode(ecc);
        if (corrected >= 0) {
            ecc->corrected_bits += static_cast<uint32_t>(corrected);
            if (report) {
                for (int i = 0; i < corrected; i++) {
                    position_write(ecc, channel, static_cast<uint32_t>(ecc->loc[i]));
                }
            }
            // The callback comes before the statistics because they are built from the pad counts
            // it fills.
            if (host->ecc_error_attribute_at(channel, read, tag, static_cast<uint32_t>(corrected), ecc->loc,
                                             ecc->pad_counts)) {
                count_corrections(ecc, static_cast<uint32_t>(corrected));
            }
        } else {
            host->ecc_error_attribute_at(channel, read, tag, 0, nullptr, ecc->pad_counts);
        }
    }
    // The end marker goes out on every path, including a missing read and a failed decode, because
    // the controller waits for an answer to each record in this mode.
    if (report) {
        position_write(ecc, channel, SOFT_ECC_POSITION_END);
    }
}

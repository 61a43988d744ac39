// Reads and masked page reads: validation and reservation, the depacketizer words, the page-by-page
// NAND reads with their page layouts, and the skip carry that lets a read continue inside the chunk
// the previous one left partly consumed.
#include "nand/chan_cmd.h"
#include "nand/dma_queue.h"
#include "nand/hcq.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/resource.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"

namespace {

// A geometry with a bank count of zero is treated as one bank, so the page-to-bank remainders
// taken with this result cannot divide by zero.
uint32_t banks_of(const tessela_channel* channel) { return channel->geometry.banks ? channel->geometry.banks : 1u; }

// Preparation and issue both ask here, so the header bytes added to the flash size and the header
// words written later agree. With nrv_param_bypass_ecc set, even a packet request is handled as
// plain data.
bool packets_with_headers(const tessela_request* request) {
    return request->data_op == TESSELA_DATA_PACKETS && !nrv_param_bypass_ecc;
}

uint32_t packet_count(const tessela_request* request, uint32_t bytes) {
    const uint32_t payload = request->packet_format.payload_bytes;
    return payload ? bytes / payload : 0u;
}

// The header word pair holds one high part for a whole command, so a run that carries out of the
// low word needs two commands. Two packets starting 2 below the span still fit, three cross; a
// single packet never does.
bool crosses_low_word(uint64_t lba, uint64_t packets) {
    return packets > 1 && (lba & 0xFFFFFFFFull) + packets > CHAN_LBA_LOW_SPAN;
}

uint32_t dpkt_words(tessela_channel* channel, tessela_request* request, uint32_t kind, uint32_t bytes) {
    if (!bytes) return 0;
    const uint32_t words = tessela_issue_depacketizer_command_no_req(channel, &request->packet_format, kind, 0, bytes, 0);
    tessela_request_charge(request, TESSELA_RES_DEPACKETIZER, words);
    // Each later call overwrites this tag, so the request ends up with the tag of its last
    // depacketizer word.
    request->depacketizer_tags[1] = channel->depacketizer_tag;
    return words;
}

// Bits count from the lowest one of each byte: index 10 is bit 2 of byte 1.
bool mask_bit(const uint8_t* mask, uint32_t i) { return (mask[i / 8] >> (i % 8)) & 1u; }

uint32_t popcount(uint32_t v) { return (uint32_t)__builtin_popcount(v); }

// Pages a read of data bytes from the address touches go through visit; false when they pass the LEB.
template <typename Visit>
bool walk_pages(tessela_channel* channel, tessela_leb_addr address, uint32_t bytes, Visit visit) {
    tessela_leb_pos pos;
    if (tessela_leb_offset_split(channel, address, &pos) < 0) return false;
    const uint32_t leb = tessela_leb_addr_leb(address);
    const uint32_t pages = tessela_leb_pages(channel, leb);
    uint32_t left = bytes;
    while (left > 0) {
        if (pos.page >= pages) return false;
        const uint32_t page_bytes = tessela_leb_bank_page_bytes(channel, leb, pos.page);
        // Without this test an offset at or past the page's data would make the subtraction below
        // wrap around. The visits for earlier pages have already run by the time false is
        // returned.
        if (page_bytes <= pos.offset) return false;
        visit(pos.page);
        // Only the first page can start at an offset. With 16384-byte pages, offset 4096 and 20000
        // bytes, the first page gives 12288 and the second the remaining 7712.
        const uint32_t here = page_bytes - pos.offset < left ? page_bytes - pos.offset : left;
        left -= here;
        pos.page++;
        pos.offset = 0;
    }
    return true;
}

// Maps the buffer only when no map is active yet. The flag is set just for a mapping made here,
// which keeps it apart from one the request already had.
int map_read(tessela_request* request) {
    if (!request->active_map) {
        const int rc = tessela_request_map_sgl(request);
        if (rc < 0) return rc;
        request->flags |= TESSELA_REQ_READ_MAPPED;
    }
    request->resource_needs[TESSELA_RES_DMA_READ] += request->active_map ? request->active_map->count : 0u;
    return 0;
}

// A merged read's head reads the flash for the whole group; its members only take their share of the DMA.
uint32_t issue_size(const tessela_request* request) {
    if (!request->merge_head) return request->size;
    if (request->merge_head != request) return 0;
    uint32_t sum = 0;
    // Each member's own size is added once, starting with the head itself.
    for (const tessela_request* r = request; r; r = r->merge_next) sum += r->size;
    return sum;
}

// Need and use rise together, so this unit is already accounted as used before any command of the
// request is issued.
void nand_busy(tessela_request* request) {
    request->resource_needs[TESSELA_RES_NAND_BUSY] += 1;
    request->resource_used[TESSELA_RES_NAND_BUSY] += 1;
}

}  // namespace

// Adds the extra raw bytes of every whole chunk that lies before the offset. With 1024-byte chunks
// stored as 1120, offset 2500 has two chunks before it and becomes 2500 + 2 * 96 = 2692.
uint32_t tessela_raw_offset(const tessela_channel* channel, uint32_t data_offset) {
    const uint32_t chunk = channel->geometry.chunk_size, raw = channel->geometry.ecc_chunk_size_raw;
    if (!chunk || raw < chunk) return data_offset;
    return data_offset + (raw - chunk) * (data_offset / chunk);
}

// Goes the other way from tessela_raw_offset. A raw remainder that reaches past a chunk's data is
// cut to the chunk size: with 1024 stored as 1120, 2300 gives 2048 + 60 = 2108, while 2230 gives
// 1024 + 1024 = 2048.
uint32_t tessela_data_bytes_of_raw(const tessela_channel* channel, uint32_t raw_bytes) {
    const uint32_t chunk = channel->geometry.chunk_size, raw = channel->geometry.ecc_chunk_size_raw;
    if (!chunk || raw < chunk) return raw_bytes;
    const uint32_t rest = raw_bytes % raw;
    return raw_bytes / raw * chunk + (rest < chunk ? rest : chunk);
}

// Writes the words and moves the channel's tag, but charges no request; callers do that with the
// returned count. An unknown kind, or packets without a payload size, returns 0 and leaves the tag
// alone. Only the packet kind uses the lba and opcode.
uint32_t tessela_issue_depacketizer_command_no_req(tessela_channel* channel, const tessela_packet_format* format,
                                                   uint32_t kind, uint64_t lba, uint32_t bytes, uint8_t opcode) {
    uint32_t words = 0;
    switch (kind) {
    case DPKT_CMD_DATA:
        words = tessela_emit_split_words(channel, CHAN_REG_DPKT_CMD, DPKT_KIND_DATA, bytes, false);
        break;
    case DPKT_CMD_SKIP:
        words = tessela_emit_split_words(channel, CHAN_REG_DPKT_CMD, DPKT_KIND_SKIP, bytes, false);
        break;
    case DPKT_CMD_ZEROS:
        words = tessela_emit_split_words(channel, CHAN_REG_DPKT_CMD, DPKT_KIND_ZEROS, bytes, false);
        break;
    case DPKT_CMD_PACKETS: {
        const uint32_t payload = format ? format->payload_bytes : 0u;
        if (!payload) return 0;
        tessela_hcq_reg(channel, CHAN_REG_DPKT_HDR_LBA, (uint32_t)lba);
        // Holds the opcode in the low byte, LBA bits 48 to 55 above it and bits 32 to 47 in the
        // upper half. LBA 0x0012345600000000 with opcode 0x02 gives 0x34561202.
        tessela_hcq_reg(channel, CHAN_REG_DPKT_HDR_OP,
                        opcode | (uint32_t)((lba >> 48) & 0xFF) << 8 | (uint32_t)((lba >> 32) & 0xFFFF) << 16);
        // One word covers the whole run whatever its length, because it carries a packet count and
        // a payload size in CHAN_UNIT units.
        tessela_hcq_reg(channel, CHAN_REG_DPKT_CMD,
                        DPKT_KIND_PACKETS | (bytes / payload) << CHAN_WORD_COUNT_SHIFT |
                            (payload / CHAN_UNIT) << CHAN_WORD_UNIT_SHIFT | CHAN_WORD_FIXED);
        words = 1;
        break;
    }
    default:
        knrv_print(CHAN_MSG_UNSUPPORTED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), kind,
                   "tessela_issue_depacketizer_command_no_req");
        return 0;
    }
    // The card counts depacketizer words only; header words are not tags.
    channel->depacketizer_tag += words;
    return words;
}

// Cuts a run of packets wherever the LBA's low word would wrap, so each command gets header words
// with the right high part. Eight packets starting 3 below the wrap become a command of 3 and one
// of 5. Bytes beyond the last whole payload are not issued.
void tessela_depacketize_checked(tessela_channel* channel, tessela_request* request, uint64_t first_lba,
                                 uint32_t bytes, uint8_t opcode) {
    const uint32_t payload = request->packet_format.payload_bytes;
    uint32_t packets = payload ? bytes / payload : 0u;
    uint64_t lba = first_lba;
    while (packets > 0) {
        const uint64_t to_wrap = CHAN_LBA_LOW_SPAN - (lba & 0xFFFFFFFFull);
        const uint32_t here = (uint64_t)packets > to_wrap ? (uint32_t)to_wrap : packets;
        // Header words count as depacketizer commands too: they take room in the same queue.
        const uint32_t words = tessela_issue_depacketizer_command_no_req(channel, &request->packet_format,
                                                                         DPKT_CMD_PACKETS, lba, here * payload, opcode);
        // The 2 stands for the two header registers written ahead of the command word.
        tessela_request_charge(request, TESSELA_RES_DEPACKETIZER, words + 2);
        request->depacketizer_tags[1] = channel->depacketizer_tag;
        lba += here;
        packets -= here;
    }
}

// Must run once for each page read, since the amounts add up. A two_plane_mode of 0 reserves 1
// command and 5 parameters on the bank; a value of 1 reserves 2 and 20.
void tessela_reserve_page_read(tessela_channel* channel, tessela_request* request, uint32_t bank) {
    const uint32_t dialect = channel->two_plane_mode;
    request->resource_needs[TESSELA_RES_BANK_CMD + bank] += dialect + 1;
    request->resource_needs[TESSELA_RES_BANK_PARAM + bank] += 15 * dialect + 5;
    // With read thresholds configured, each page also reserves one command and the threshold data,
    // and parameters only when the upload word selects a row.
    if (channel->eq_threshold_count) {
        request->resource_needs[TESSELA_RES_BANK_CMD + bank] += 1;
        request->resource_needs[TESSELA_RES_BANK_EQ_DATA + bank] += channel->eq_threshold_count;
        if (channel->eq_upload_word & HCQ_EQ_UPLOAD_ROW)
            request->resource_needs[TESSELA_RES_BANK_PARAM + bank] +=
                (channel->eq_upload_word & HCQ_EQ_UPLOAD_COLUMN) ? 5u : 3u;
    }
}

// Copies the pad recorded as substituted for this block and bank into the request. Pages of one
// LEB on the same bank store the same values again, so repeated calls do no harm. Retried,
// unmarked and header-page requests keep what they have.
void tessela_pick_rebuild_pad(tessela_channel* channel, tessela_request* request, uint32_t bank, uint32_t leb) {
    if (request->flags & (TESSELA_REQ_RETRIED | TESSELA_REQ_NO_PAD_MARK | TESSELA_REQ_HEADER_PAGE)) return;
    const eb_info* info = tessela_eb_info(channel, leb);
    // The bank is compared with the array limit before it is used as an index.
    if (!info || bank >= TESSELA_MAX_BANKS || info->substituted_pad[bank] == EB_NO_SUBSTITUTED_PAD) return;
    request->flags |= TESSELA_REQ_PADS_PICKED;
    request->rr_pads[bank] = info->substituted_pad[bank];
    request->rr_lebs[bank] = (uint16_t)leb;
}

// Here a is the size the host asked for, and d is what must come from flash, which also includes
// packet headers. Size checks come first, then the page walk with its reservations, and the buffer
// is mapped last.
int tessela_prepare_read(tessela_channel* channel, tessela_request* request) {
    const char* name = tessela_channel_name(channel);
    const uint32_t op = request->data_op, a = request->size;
    const char* op_name = tessela_data_op_name(op);
    if (op != TESSELA_DATA_RAW && op != TESSELA_DATA_PACKETS && op != TESSELA_DATA_ZEROS &&
        op != TESSELA_DATA_CHECK_READ) {
        knrv_print(CHAN_MSG_READ_BAD_OP, KNRV_LEVEL_ERROR, name, op_name);
        return -KNRV_EINVAL;
    }
    if (a == 0 || (op == TESSELA_DATA_RAW && a > CHAN_LARGEST_TRANSFER) ||
        (op == TESSELA_DATA_PACKETS && packet_count(request, a) > CHAN_MAX_READ_PACKETS)) {
        knrv_print(CHAN_MSG_READ_BAD_SIZE, KNRV_LEVEL_ERROR, name, op_name, (int)a);
        return -KNRV_EINVAL;
    }
    const uint32_t payload = request->packet_format.payload_bytes;
    // The payload is tested for zero before the remainder is taken, which would otherwise divide
    // by zero.
    if (a % CHAN_UNIT || (op == TESSELA_DATA_PACKETS && (!payload || a % payload))) {
        knrv_print(CHAN_MSG_READ_ALIGN, KNRV_LEVEL_ERROR, name, op_name, (int)a);
        return -KNRV_EINVAL;
    }
    // Raw reads were already held to this limit above. Packet reads were limited by count only,
    // and the other kinds not at all, so they are caught here.
    if (a > CHAN_LARGEST_TRANSFER) {
        knrv_print(CHAN_MSG_READ_TOO_BIG, KNRV_LEVEL_ERROR, name, (int)a, (int)CHAN_LARGEST_TRANSFER);
        return -KNRV_EINVAL;
    }
    const uint32_t buffer = request->sgl ? (uint32_t)request->sgl->total : 0u;
    // A check read covers its whole range in flash but delivers one CHAN_UNIT, so the buffer must
    // be exactly that long whatever the request size.
    if (op == TESSELA_DATA_CHECK_READ && buffer != CHAN_UNIT) return -KNRV_EINVAL;
    uint32_t d = a;
    // Zero fill needs no flash, so the LEB lookup, the offset check and the bank reservations are
    // all passed over.
    if (op == TESSELA_DATA_ZEROS) {
        request->media_access = TESSELA_MEDIA_NONE;
        request->read_class = TESSELA_READ_ZERO_FILL;
    } else {
        request->media_access = TESSELA_MEDIA_FLASH;
        const lebmap_row* row = lebmap_get_row(channel, request->leb);
        // The comparison relies on the order of the status values: everything up to
        // LEBMAP_ROW_COPY can be read.
        if (!row || row->status > LEBMAP_ROW_COPY) {
            knrv_print(CHAN_MSG_READ_UNMAPPED, KNRV_LEVEL_ERROR, name, (int)request->leb);
            return -KNRV_EIO;
        }
        if (request->offset % CHAN_UNIT) {
            knrv_print(CHAN_MSG_READ_OFFSET, KNRV_LEVEL_ERROR, name, (int)request->offset);
            return -KNRV_EINVAL;
        }
        // Headers are stored in flash along with the payload, so the page walk has to cover them
        // although the host size leaves them out.
        if (packets_with_headers(request)) d += packet_count(request, a) * CHAN_PACKET_HEADER_BYTES;
        const tessela_leb_addr address = tessela_leb_addr_make(request->leb, request->offset);
        bool first = true;
        // A read that passes the LEB is refused here, before any of its commands exist.
        const bool inside = walk_pages(channel, address, d, [&](uint32_t page) {
            const uint32_t bank = page % banks_of(channel);
            // The bank of the first page touched stands for the whole read, even when later pages
            // lie on other banks.
            if (first) request->read_bank = bank;
            first = false;
            tessela_reserve_page_read(channel, request, bank);
            tessela_pick_rebuild_pad(channel, request, bank, request->leb);
        });
        if (!inside) {
            knrv_print(CHAN_MSG_READ_PAST_LEB, KNRV_LEVEL_ERROR, name, d, (unsigned)request->leb, request->offset);
            return -KNRV_EINVAL;
        }
        request->read_class = TESSELA_READ_BANK;
        request->resource_needs[TESSELA_RES_DEPACKETIZER] += 1;
    }
    const bool wrap = packets_with_headers(request) && crosses_low_word(request->log_header, packet_count(request, a));
    // The fourth word is the extra skip of a check read or the second packet command after an LBA
    // wrap.
    request->resource_needs[TESSELA_RES_DEPACKETIZER] += op == TESSELA_DATA_CHECK_READ || wrap ? 4u : 3u;
    // Two header registers go with each packet command. A flash packet read thus reserves 1 + 3 +
    // 2 = 6, and one that wraps 1 + 4 + 4 = 9.
    if (packets_with_headers(request)) request->resource_needs[TESSELA_RES_DEPACKETIZER] += wrap ? 4u : 2u;
    if (a > buffer && op != TESSELA_DATA_CHECK_READ) {
        knrv_print(CHAN_MSG_READ_RAM, KNRV_LEVEL_ERROR, name, (int)d, (int)buffer);
        return -KNRV_EINVAL;
    }
    nand_busy(request);
    const int rc = map_read(request);
    if (rc < 0) return rc;
    request->flash_size = d;
    return 0;
}

// Reserves exactly one page. The read must start at offset 0 of that page, because the mask is
// applied from the page's start.
int tessela_prepare_masked_read(tessela_channel* channel, tessela_request* request) {
    const char* name = tessela_channel_name(channel);
    const lebmap_row* row = lebmap_get_row(channel, request->leb);
    if (!row || row->status > LEBMAP_ROW_COPY) {
        knrv_print(CHAN_MSG_MASKED_UNMAPPED, KNRV_LEVEL_ERROR, name, (int)request->leb);
        return -KNRV_EIO;
    }
    tessela_leb_pos pos;
    if (tessela_leb_offset_split(channel, tessela_leb_addr_make(request->leb, request->offset), &pos) < 0 ||
        pos.offset != 0) {
        knrv_print(CHAN_MSG_MASKED_ALIGN, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    if (!request->packet_mask) {
        knrv_print(CHAN_MSG_MASKED_NO_MASK, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    const uint32_t bank = pos.page % banks_of(channel);
    request->read_bank = bank;
    request->read_class = TESSELA_READ_BANK;
    tessela_pick_rebuild_pad(channel, request, bank, request->leb);
    int rc = map_read(request);
    if (rc < 0) return rc;
    uint32_t changes = 0;
    for (uint32_t i = 1; i < CHAN_MASK_BITS; ++i) changes += mask_bit(request->packet_mask, i) != mask_bit(request->packet_mask, i - 1);
    // Every change in the mask ends a run that may need its own data or skip word. A mask with
    // only bits 2 to 5 set changes twice and reserves 6 words.
    request->resource_needs[TESSELA_RES_DEPACKETIZER] += 2 * changes + 2;
    tessela_reserve_page_read(channel, request, bank);
    nand_busy(request);
    request->flash_size = tessela_leb_bank_page_bytes(channel, request->leb, pos.page);
    request->media_access = TESSELA_MEDIA_FLASH;
    return 0;
}

// Takes total in data bytes and request->position with a raw page offset, and turns whole chunks
// into raw bytes: 4096 with 1024-byte chunks stored as 1120 becomes 4480. One NAND operation is
// emitted per page.
int tessela_read_pages(tessela_channel* channel, tessela_request* request, uint32_t total) {
    const uint32_t leb = request->leb;
    const uint32_t pages = tessela_leb_pages(channel, leb);
    const uint32_t chunk = channel->geometry.chunk_size ? channel->geometry.chunk_size : 1u;
    const uint32_t raw_total = total / chunk * channel->geometry.ecc_chunk_size_raw;
    tessela_leb_pos pos = request->position;
    uint32_t left = raw_total;
    // The whole walk is checked first: a read stopped half-way would leave the depacketizer waiting for
    // data that never comes.
    {
        tessela_leb_pos check = pos;
        uint32_t rest = left;
        while (rest > 0) {
            const uint32_t page_raw = tessela_leb_bank_page_raw_bytes(channel, leb, check.page);
            // The offset test also keeps the subtraction below from wrapping around.
            if (check.page >= pages || page_raw <= check.offset) {
                knrv_print(CHAN_MSG_SPANS_LEBS, KNRV_LEVEL_ERROR, tessela_channel_name(channel), raw_total, leb,
                           (unsigned)check.page, check.offset);
                return -KNRV_EINVAL;
            }
            const uint32_t m = page_raw - check.offset < rest ? page_raw - check.offset : rest;
            rest -= m;
            check.page++;
            check.offset = 0;
        }
    }
    // Repeats the arithmetic of the check above, so the bounds need no second test here.
    while (left > 0) {
        const uint32_t page_raw = tessela_leb_bank_page_raw_bytes(channel, leb, pos.page);
        const uint32_t m = page_raw - pos.offset < left ? page_raw - pos.offset : left;
        const int rc = emit_nand_op(channel, request, pos, m);
        if (rc < 0) return rc;
        left -= m;
        pos.page++;
        pos.offset = 0;
    }
    return 0;
}

// Splits a raw byte range of one page over its planes, which lie one after another, and writes
// three words for each plane touched. Untouched planes get zero entries and no words; entries
// beyond the plane count are not written. The request may be null, which turns validation off.
int tessela_read_layout(tessela_channel* channel, tessela_request* request, uint16_t leb, uint16_t page,
                        uint32_t offset, uint32_t bytes, struct tessela_read_layout* layout) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    if (!row) return -KNRV_EINVAL;
    const uint32_t bank = page % banks_of(channel);
    const uint32_t n = popcount(row->data_mask[bank]) ? popcount(row->data_mask[bank]) : 1u;
    const uint32_t g = channel->data_rate_factor > 1 ? channel->data_rate_factor : 1u;
    const uint32_t padded = tessela_padded_pads(channel);
    const uint32_t planes = channel->geometry.planes ? channel->geometry.planes : 1u;
    const bool validate = request && (request->flags & TESSELA_REQ_ECC_CHECK) && channel->ecc_validator;
    uint32_t l = offset, left = bytes;
    for (uint32_t p = 0; p < planes && p < TESSELA_MAX_PLANES; ++p) {
        layout->transfer[p] = layout->column_offset[p] = 0;
        const uint32_t u = row->plane_raw_bytes[bank][p];
        // A plane that ends before the range only uses up offset. With 8960 raw bytes per plane,
        // offset 10000 passes plane 0 and starts at 1040 in plane 1.
        if (left == 0 || l >= u) {
            l = l > u ? l - u : 0u;
            continue;
        }
        const uint32_t m = u - l < left ? u - l : left;
        // The column is rounded down to a multiple of g, and d is the distance from there to the
        // first wanted byte. With n = 8, g = 2 and l = 1036, column 129 rounds to 128, so d = 4 +
        // 8 = 12 and 8 * 128 + 12 gives 1036 again.
        const uint32_t d = l % n + n * ((l / n) % g);
        uint32_t e = (d + m + n - 1) / n;
        const uint32_t o = l / n / g * g;
        const uint32_t q = channel->bus_hold;
        // On these two interfaces a short remainder over the bus hold is lengthened to
        // CHAN_BUS_HOLD_STRETCH. A remainder of zero, or one already that long, stays as it is.
        if ((channel->nand_interface_mode == CHAN_IFACE_TOGGLE || channel->nand_interface_mode == CHAN_IFACE_NVDDR) && q &&
            e % q >= 1 && e % q < CHAN_BUS_HOLD_STRETCH)
            e += CHAN_BUS_HOLD_STRETCH - e % q;
        // Rounds the cycles up to whole groups of g, then counts them for all padded pads rather
        // than just the data pads.
        const uint32_t t = (e + g - 1) / g * g * padded;
        left -= m;
        uint32_t offset_word = d & DPKT_OFFSET_MASK;
        if (validate) {
            offset_word |= DPKT_VALIDATE;
            // Only the plane that finishes the range carries the end mark, so the validator count
            // rises once per range.
            if (left == 0) {
                offset_word |= DPKT_VALIDATE_END;
                channel->validator_count++;
            }
        }
        // The low half counts wanted bytes in units of 8, the high half the longer bus transfer in
        // units of the layout divisor.
        tessela_hcq_reg(channel, CHAN_REG_DPKT_LAYOUT, (m / 8) | (t / tessela_layout_divisor(channel)) << 16);
        tessela_hcq_reg(channel, CHAN_REG_DPKT_DATA_PADS, row->data_mask[bank]);
        tessela_hcq_reg(channel, CHAN_REG_DPKT_OFFSET, offset_word);
        layout->transfer[p] = t;
        layout->column_offset[p] = n * o;
        l = 0;
    }
    return 0;
}

// The order of emission matters: first the skip of leftover bytes, then the page reads, then the
// words that hand out the new data, and the DMA last. If the page reads fail, the error is stored
// in the request and no DMA is asked for.
void tessela_issue_read(tessela_channel* channel, tessela_request* request) {
    request->bank_mask = 0;
    const uint32_t n = issue_size(request);
    const uint32_t chunk = channel->geometry.chunk_size ? channel->geometry.chunk_size : 1u;
    const bool headers = packets_with_headers(request);
    const uint32_t packet = request->packet_format.packet_bytes;
    if (request->data_op == TESSELA_DATA_ZEROS) {
        dpkt_words(channel, request, DPKT_CMD_ZEROS, n);
        tessela_dma_request(request, TESSELA_DMA_READ, 0);
        return;
    }
    // Preparation refuses size 0, so a zero here means a merged member whose head does the flash
    // work.
    if (n == 0) {
        tessela_dma_request(request, TESSELA_DMA_READ, 0);
        return;
    }
    uint32_t total = n + (headers ? packet_count(request, n) * CHAN_PACKET_HEADER_BYTES : 0u);
    const uint32_t r = request->offset % chunk;
    uint32_t start = request->offset - r;
    total += r;
    uint32_t host_skipped = 0, lead = 0, skipped_packets = 0;
    const uint32_t g = request->chunks_to_skip;
    if (g == 0) {
        // The bytes between the chunk's start and the requested offset are read but unwanted, so
        // they join the previous leftover in a single skip.
        channel->dpkt_skip_carry += r;
    } else {
        start += g * chunk;
        // The r bytes before the offset never belonged to the host, so they are taken off. With
        // 1024-byte chunks, offset 2560 and 2 chunks skipped, the read starts at 4096 and the host
        // is 2048 - 512 = 1536 bytes ahead.
        host_skipped = g * chunk - r;
        total -= g * chunk;
        if (headers && packet) {
            const uint32_t first = request->packet_format.header_area_bytes;
            const uint32_t into = start > first ? (start - first) % packet : 0u;
            // When the new start falls inside a packet, the rest of that packet goes out as plain
            // data. With packets of 4160 and a start 5000 past the header area, into is 840 and
            // lead is 3320.
            lead = into ? packet - into : 0u;
            // Rounding up counts a partly skipped packet too, so the LBA used below belongs to the
            // first packet that is still whole.
            skipped_packets = (host_skipped + packet - 1) / packet;
            host_skipped -= CHAN_PACKET_HEADER_BYTES * skipped_packets;
        }
    }
    // What was left of the previous read's last chunk, then this read's own lead.
    const uint32_t carry = channel->dpkt_skip_carry;
    if (carry) dpkt_words(channel, request, DPKT_CMD_SKIP, carry);
    if (lead) dpkt_words(channel, request, DPKT_CMD_DATA, lead);
    const uint32_t rounded = (total + chunk - 1) / chunk * chunk;
    // Flash is read in whole chunks, and the surplus stays for the next read to skip. With
    // 1024-byte chunks a total of 3584 is rounded to 4096 and leaves 512.
    channel->dpkt_skip_carry = rounded - total;
    total = rounded;

    tessela_leb_pos pos{};
    tessela_leb_offset_split(channel, tessela_leb_addr_make(request->leb, start), &pos);
    const uint32_t raw = tessela_raw_offset(channel, pos.offset);
    request->position = tessela_leb_pos{request->leb, pos.page, raw};
    if (tessela_read_pages(channel, request, total) < 0) {
        request->error = -KNRV_EINVAL;
        return;
    }
    channel->bytes_read += total;
    uint32_t u = n - host_skipped - lead;
    if (request->data_op == TESSELA_DATA_CHECK_READ && u > CHAN_UNIT) {
        // Drops everything but the last CHAN_UNIT, the one piece the check read's buffer has room
        // for.
        dpkt_words(channel, request, DPKT_CMD_SKIP, u - CHAN_UNIT);
        u = CHAN_UNIT;
    }
    if (u > 0) {
        if (headers) {
            // An opcode of zero in the request means the channel's default.
            const uint8_t opcode = request->header_opcode ? request->header_opcode : channel->default_read_opcode;
            tessela_depacketize_checked(channel, request, request->log_header + skipped_packets, u, opcode);
        } else {
            dpkt_words(channel, request, DPKT_CMD_DATA, u);
        }
    }
    tessela_dma_request(request, TESSELA_DMA_READ, host_skipped);
}

// Walks the mask as runs of wanted and unwanted packets and emits a data or skip word for each.
// Meanwhile front and read are narrowed to the part of the page that has to come from flash, and
// the page read follows once they are settled.
void tessela_issue_masked_read(tessela_channel* channel, tessela_request* request) {
    request->bank_mask = 0;
    const uint32_t chunk = channel->geometry.chunk_size ? channel->geometry.chunk_size : 1u;
    const uint32_t packet = request->packet_format.packet_bytes;
    const uint32_t first_packet = request->packet_format.header_area_bytes;
    const uint8_t* mask = request->packet_mask;
    tessela_leb_pos pos{};
    tessela_leb_offset_split(channel, tessela_leb_addr_make(request->leb, request->offset), &pos);
    uint32_t page_bytes = tessela_leb_bank_page_bytes(channel, request->leb, pos.page);
    uint32_t front = 0, host_skipped = 0, skip_left = request->chunks_to_skip * chunk;
    if (channel->dpkt_skip_carry) dpkt_words(channel, request, DPKT_CMD_SKIP, channel->dpkt_skip_carry);
    // Runs of equal mask bits over the page's bytes from front on; read holds the bytes still read.
    const uint32_t area = page_bytes;
    uint32_t read = page_bytes, run;
    if (pos.page == 0) {
        // Page 0 starts with the header area, so mask bit 0 applies to the first packet after it.
        front = first_packet < area ? first_packet : area;
        read -= front;
        run = packet < read ? packet : read;
    } else {
        // On later pages bit 0 covers the rest of a packet begun on the page before. With a header
        // area of 1024, packets of 4224 and offset 16384, into is 15360 % 4224 = 2688 and the
        // first run is 1536 bytes.
        const uint32_t into = packet && request->offset > first_packet ? (request->offset - first_packet) % packet : 0u;
        run = packet - into;
        if (run > read) run = read;
    }
    // Kept apart from read, which shrinks as bytes are dropped, so the walk over the mask still
    // ends at the page's end.
    const uint32_t span = read;
    uint32_t covered = run;
    bool wanted = mask_bit(mask, 0);
    bool first_end = true;
    // Takes what the caller skips off the front of a finished run.
    auto trim = [&](uint32_t& bytes, bool run_wanted) {
        const uint32_t take = skip_left < bytes ? skip_left : bytes;
        front += take;
        skip_left -= take;
        read -= take;
        // Only wanted bytes move the host position; unwanted ones would not have reached the
        // buffer anyway.
        if (run_wanted) host_skipped += take;
        bytes -= take;
    };
    for (uint32_t i = 1; i < CHAN_MASK_BITS && covered < span; ++i) {
        const uint32_t remaining = span - covered;
        const uint32_t step = packet && packet < remaining ? packet : remaining;
        const bool bit = mask_bit(mask, i);
        covered += step;
        if (bit == wanted) {
            run += step;
            continue;
        }
        if (first_end && !wanted) {
            // Unwanted chunks at the front are not read at all.
            const uint32_t whole = run / chunk * chunk;
            front += whole;
            read -= whole;
            run -= whole;
        }
        first_end = false;
        trim(run, wanted);
        if (run) dpkt_words(channel, request, wanted ? DPKT_CMD_DATA : DPKT_CMD_SKIP, run);
        run = step;
        wanted = bit;
    }
    // The last run has no mask change after it to end it, so it is trimmed and emitted here.
    trim(run, wanted);
    if (wanted) {
        if (run) dpkt_words(channel, request, DPKT_CMD_DATA, run);
        channel->dpkt_skip_carry = 0;
    } else {
        // Unwanted chunks at the end are not read either; the rest of the last one is the next read's skip.
        const uint32_t whole = run / chunk * chunk;
        read -= whole;
        channel->dpkt_skip_carry = run - whole;
    }
    // The front is rounded down to a chunk and counted in raw bytes, as tessela_read_pages
    // expects.
    request->position = tessela_leb_pos{request->leb, pos.page, front / chunk * channel->geometry.ecc_chunk_size_raw};
    // From here on page_bytes holds the bytes to read, no longer the size of the page.
    page_bytes = read;
    if (tessela_read_pages(channel, request, page_bytes) < 0) {
        request->error = -KNRV_EINVAL;
        return;
    }
    channel->bytes_read += page_bytes;
    tessela_dma_request(request, TESSELA_DMA_READ, host_skipped);
}

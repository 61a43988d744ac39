// Erase and append: validation and reservation, the packetizer words of data, zero fills and packet
// runs, and the decision whether an append fits the append EB or crosses into the next one.
#include "board/board_services.h"
#include "nand/chan_cmd.h"
#include "nand/dma_queue.h"
#include "nand/eb_index.h"
#include "nand/flush_record.h"
#include "nand/hcq.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/resource.h"
#include "nand/scrambler.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_time.h"

namespace {

// A geometry without a bank count counts as one bank, so the reservation below still loops over a
// bank and log2_of gets a nonzero argument.
uint32_t banks_of(const tessela_channel* channel) { return channel->geometry.banks ? channel->geometry.banks : 1u; }

// Rounds down: 4 and 6 both give 2, and 0 and 1 give 0. The argument must stay below 2^31, since
// the loop would otherwise shift by 32.
uint32_t log2_of(uint32_t v) {
    uint32_t n = 0;
    while ((1u << (n + 1)) <= v) ++n;
    return n;
}

// The fields are shifted into place without masking, so a count or unit too large for its field
// would run into its neighbour. The unit is in CHAN_UNIT steps, not bytes.
uint32_t word(uint32_t kind, uint32_t count, uint32_t unit_words, bool report) {
    return kind | count << CHAN_WORD_COUNT_SHIFT | unit_words << CHAN_WORD_UNIT_SHIFT | CHAN_WORD_FIXED |
           (report ? CHAN_WORD_REPORT : 0u);
}

bool packets_op(uint32_t op) { return op == TESSELA_DATA_PACKETS || op == TESSELA_DATA_RAW_PACKETS; }

// The 8-byte header of every packet unless the card runs without ECC.
bool headers_on_flash(const tessela_request* request) {
    return request->data_op == TESSELA_DATA_PACKETS && !nrv_param_bypass_ecc;
}

// Flash size differs from host size only by the packet headers: 8192 bytes in payloads of 4096
// take two headers of 8 bytes, 8208 in all. Raw packets, raw data and zeros keep their size.
uint32_t flash_bytes(const tessela_request* request) {
    uint32_t b = request->size;
    const uint32_t payload = request->packet_format.payload_bytes;
    if (headers_on_flash(request) && payload) b += request->size / payload * CHAN_PACKET_HEADER_BYTES;
    return b;
}

// The LBAs of n packets from lba cross a multiple of 2^32 in their low word.
bool crosses_low_word(uint64_t lba, uint64_t packets) {
    // A run that ends exactly at the multiple does not cross it: with a low word of 0xFFFFFFFE,
    // two packets still fit and three cross.
    return packets > 1 && (lba & 0xFFFFFFFFull) + packets > CHAN_LBA_LOW_SPAN;
}

// A pool the channel does not have counts as 0 bytes, so it adds nothing to a reservation.
uint32_t pool_buffer_bytes(const tessela_channel* channel, uint32_t pool) {
    const ioc_pool* p = channel->ioc_pools[pool];
    return p ? p->buffer_size : 0u;
}

// A divisor of 0 yields 0 instead of a division fault. The sum is taken in 64 bits and only the
// quotient is cut to 32.
uint32_t ceil_div(uint64_t a, uint64_t b) { return b ? (uint32_t)((a + b - 1) / b) : 0u; }

// The LBA is spread over both registers: bits 0 to 31 in the first, and in the second bits 48 to
// 55 at bit 8 and bits 32 to 47 at bit 16, above the opcode. LBA 0x0012_3456_789A_BCDE with opcode
// 1 gives 0x789ABCDE and 0x34561201. Bits 56 and up are dropped.
void header_words(tessela_channel* channel, uint32_t lba_reg, uint32_t op_reg, uint8_t opcode, uint64_t lba) {
    tessela_hcq_reg(channel, lba_reg, (uint32_t)lba);
    tessela_hcq_reg(channel, op_reg,
                    opcode | (uint32_t)((lba >> 48) & 0xFF) << 8 | (uint32_t)((lba >> 32) & 0xFFFF) << 16);
}

// The distance from offset to the next packet boundary of the EB.
uint32_t to_packet_boundary(const tessela_channel* channel, uint32_t offset, uint32_t packet_bytes) {
    const uint32_t base = channel->log_header_area;
    // Packets are counted from the end of the header area, so an offset inside that area goes to
    // its end whatever the packet size. Beyond it, a packet size of 0 means no alignment and must
    // not reach the modulo.
    if (!packet_bytes || offset <= base) return offset < base ? base - offset : 0u;
    // With a header area of 4096 and packets of 4104, offset 8300 lies 100 bytes into the second
    // packet, so the distance is 4004.
    const uint32_t into = (offset - base) % packet_bytes;
    return into ? packet_bytes - into : 0u;
}

// Gap that keeps a NO_PAGE_SPLIT append inside one bank page.
uint32_t skip_to_page(tessela_channel* channel, tessela_leb_addr position, uint32_t minimum, uint32_t packet_bytes) {
    uint32_t left = tessela_bank_page_bytes_left(channel, position);
    const uint32_t offset = tessela_leb_addr_offset(position);
    const uint32_t index = nrv_eb_index_offset(channel, tessela_leb_addr_leb(position));
    // The data area ends inside this bank page. Skipping to the next page would land in the index
    // area, so at most the distance to the next packet boundary is returned, and the room test in
    // tessela_issue_append decides whether the append moves to the next EB.
    if (index >= offset && index - offset < left) {
        if (index > offset) left = 0;
        else return 0;
    }
    // A minimum of 0, as for zero fills without a fixed size, never causes a gap.
    if (left >= minimum) return 0;
    // The start of the next page need not be a packet boundary, so the gap is extended from there
    // to the next one.
    return left + to_packet_boundary(channel, offset + left, packet_bytes);
}

// Takes flash bytes, headers included, and moves the append point past them. The report decision
// comes first because it reads the counter that tessela_pktz_note changes, and the note comes
// after the words so that the request's stamp covers them.
void emit(tessela_channel* channel, tessela_request* request, uint64_t lba, uint32_t bytes, bool report_allowed) {
    channel->bytes_written += bytes;
    const bool report = report_allowed && tessela_pktz_report_due(channel, request);
    const uint32_t packet = request->packet_format.packet_bytes;
    if (request->data_op == TESSELA_DATA_PACKETS) {
        // Converts flash bytes to a packet count and payload bytes: 8208 bytes in packets of 4104
        // with payloads of 4096 become 2 packets and 8192 bytes.
        const uint32_t packets = packet ? bytes / packet : 0u;
        tessela_packetize_with_headers(channel, request, request->header_opcode, lba,
                                       packets * request->packet_format.payload_bytes, packets, report,
                                       (request->flags & TESSELA_REQ_LAST_APART) != 0);
    } else {
        const uint32_t words = tessela_do_issue_packetizer_command(
            channel, PKTZ_CMD_DATA, bytes, request->data_op == TESSELA_DATA_RAW_PACKETS ? packet : 0u, 0, 0, report);
        // Charged here only for this branch; tessela_packetize_with_headers charges its own words.
        tessela_request_charge(request, TESSELA_RES_PACKETIZER, words);
    }
    tessela_pktz_note(channel, request, report);
    tessela_advance_append_point(channel, &channel->append_point, request, bytes);
}

// One part of an append: its words, then the descriptors of its host bytes.
void append_part(tessela_channel* channel, tessela_request* request, tessela_dma_cursor* cursor, uint64_t lba,
                 uint32_t bytes, bool report_allowed) {
    uint32_t host = bytes;
    const uint32_t packet = request->packet_format.packet_bytes;
    // Headers do not come from host memory, so the cursor moves by payload only. Walking the flash
    // size would run ahead of the data by one header per packet.
    if (request->data_op == TESSELA_DATA_PACKETS && packet) host = bytes / packet * request->packet_format.payload_bytes;
    emit(channel, request, lba, bytes, report_allowed);
    if (request->data_op != TESSELA_DATA_ZEROS) tessela_dma_walk(cursor, host);
}

// Must run after any gap has been filled and before the data is emitted, since both move the
// append point and the request has to record where its data begins.
void set_address(tessela_channel* channel, tessela_request* request) {
    request->leb = tessela_leb_addr_leb(channel->append_point);
    request->offset = tessela_leb_addr_offset(channel->append_point);
}

// End of the last page of the append EB: nothing may be emitted past it.
bool fits_eb(tessela_channel* channel, uint32_t bytes) {
    const uint16_t leb = tessela_leb_addr_leb(channel->append_point);
    // Summed in 64 bits so that a large byte count cannot wrap around and appear to fit. Ending
    // exactly at the EB's size is allowed.
    const uint64_t end = (uint64_t)tessela_leb_addr_offset(channel->append_point) + bytes;
    return end <= tessela_leb_size(channel, leb);
}

// The caller has filled any gap and checked that data and padding fit the append EB. The start is
// saved before emitting because the index entry, added last, needs the address of the first packet
// and not the moved append point.
void append_whole(tessela_channel* channel, tessela_request* request, tessela_dma_cursor* cursor, uint32_t bytes) {
    set_address(channel, request);
    const tessela_leb_addr position = channel->append_point;
    append_part(channel, request, cursor, request->log_header, bytes, true);
    if (request->flags & TESSELA_REQ_PAD_TO_PACKET) {
        // Measured from the append point after the data, so the next append starts on a packet
        // boundary.
        const uint32_t pad = to_packet_boundary(channel, tessela_leb_addr_offset(channel->append_point),
                                                request->packet_format.packet_bytes);
        if (pad) tessela_zero_fill_advance(channel, request, pad);
    }
    tessela_index_add_request(channel, request, 0, position, false);
}

}  // namespace

void tessela_chan_cmd_init(tessela_channel* channel) {
    // Until a real append point is set, tessela_validate_append answers -KNRV_ENOSPC to everything
    // but page programs. The store is atomic because that check reads the append point outside the
    // command-queue lock.
    knrv_atomic_store_relaxed(&channel->append_point, tessela_leb_addr_make(TESSELA_LEB_NONE, 0));
    channel->index_footer_slot = -1;
    channel->index_chunk_slot = -1;
    channel->dpkt_skip_carry = 0;
    channel->pktz_report_counter = 0;
}

// Gives the offset where the data area of an EB ends: the header area plus as many whole packets
// as fit before the index area. The result is kept in the EB's info, where 0 stands for not yet
// computed.
uint32_t nrv_eb_index_offset(tessela_channel* channel, uint32_t leb) {
    eb_info* info = tessela_eb_info(channel, leb);
    if (info) {
        // A cached value is returned without looking at the EB's present size, which is why
        // tessela_issue_append also checks against the size itself.
        if (const uint32_t cached = knrv_atomic_load_relaxed(&info->index_offset)) return cached;
    }
    const uint32_t size = tessela_leb_size(channel, leb);
    // For an EB of 1048576 bytes with a header area of 4096, an index area of 8192 and packets of
    // 4104, 252 packets fit into the remaining 1036288 bytes, and the offset is 4096 + 252 x 4104
    // = 1038304.
    const uint32_t header = channel->log_header_area, index = channel->log_index_area;
    const uint32_t packet = channel->log_packet_bytes;
    // Without a packet size there is no boundary to round to, and the whole EB counts as data
    // area.
    uint32_t offset = size;
    // An EB shrunk below its header and index areas has no data area: its data ends where it begins.
    if (packet) offset = size >= header + index ? header + packet * ((size - index - header) / packet) : header;
    if (info) knrv_atomic_store_relaxed(&info->index_offset, offset);
    return offset;
}

// ---- Packetizer words ----

uint32_t tessela_emit_split_words(tessela_channel* channel, uint32_t reg, uint32_t kind, uint32_t bytes, bool report) {
    // Bytes must be a multiple of CHAN_UNIT, as the unit field drops any remainder, and callers
    // keep 0 away because it would still issue a word.
    if (bytes < CHAN_SPLIT_BYTES) {
        tessela_hcq_reg(channel, reg, word(kind, 1, bytes / CHAN_UNIT, report));
        return 1;
    }
    // Full units go into one counted word and the rest into a second: two and a half times
    // CHAN_SPLIT_BYTES gives a word of count 2 and a word of count 1 with half the unit. The
    // report bit sits on the last word only, so it stands for the whole transfer.
    const uint32_t rest = bytes % CHAN_SPLIT_BYTES;
    tessela_hcq_reg(channel, reg, word(kind, bytes / CHAN_SPLIT_BYTES, CHAN_SPLIT_BYTES / CHAN_UNIT, report && !rest));
    if (!rest) return 1;
    tessela_hcq_reg(channel, reg, word(kind, 1, rest / CHAN_UNIT, report));
    return 2;
}

// Returns the number of register words issued, which the caller charges to its request, and adds
// them to the channel's running count. Kinds it does not know and packet runs without a packet
// size issue nothing and return 0.
uint32_t tessela_do_issue_packetizer_command(tessela_channel* channel, uint32_t kind, uint32_t bytes,
                                             uint32_t packet_bytes, uint8_t opcode, uint64_t lba, bool report) {
    uint32_t words = 0;
    switch (kind) {
    case PKTZ_CMD_DATA:
        // A packet longer than the card's largest unit (4 KiB sectors and their header) goes as plain bytes.
        if (packet_bytes && packet_bytes <= CHAN_SPLIT_BYTES) {
            // A run of equal packets needs a single word whatever its length. Bytes must be whole
            // packets, because the division drops a remainder.
            tessela_hcq_reg(channel, CHAN_REG_PKTZ_CMD,
                            word(PKTZ_KIND_DATA, bytes / packet_bytes, packet_bytes / CHAN_UNIT, report));
            words = 1;
        } else {
            words = tessela_emit_split_words(channel, CHAN_REG_PKTZ_CMD, PKTZ_KIND_DATA, bytes, report);
        }
        break;
    case PKTZ_CMD_ZERO:
        words = tessela_emit_split_words(channel, CHAN_REG_PKTZ_CMD, PKTZ_KIND_ZERO, bytes, report);
        break;
    case PKTZ_CMD_PACKETS:
        if (!packet_bytes) return 0;
        // The header registers are loaded ahead of the command word that starts the run, which
        // makes three words per run.
        header_words(channel, CHAN_REG_PKTZ_HDR_LBA, CHAN_REG_PKTZ_HDR_OP, opcode, lba);
        tessela_hcq_reg(channel, CHAN_REG_PKTZ_CMD,
                        word(PKTZ_KIND_PACKETS, bytes / packet_bytes, packet_bytes / CHAN_UNIT, report));
        words = 3;
        break;
    default:
        knrv_print(CHAN_MSG_UNSUPPORTED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), kind,
                   "tessela_do_issue_packetizer_command");
        return 0;
    }
    // The running total is what tessela_pktz_note copies into a request as its stamp, so words
    // issued without being counted here would make stamps too low.
    channel->pktz_word_count += words;
    return words;
}

void tessela_packetize_with_headers(tessela_channel* channel, tessela_request* request, uint8_t opcode,
                                    uint64_t first_lba, uint32_t bytes, uint32_t packets, bool report, bool last_apart) {
    // Also keeps the division below from dividing by 0. Bytes here are payload bytes, without the
    // headers.
    if (!packets) return;
    const uint32_t payload = bytes / packets;
    const bool mixed = (request->flags & TESSELA_REQ_MIXED_CHAIN) != 0;
    const uint8_t op = mixed ? (uint8_t)(opcode | CHAN_OPCODE_MIXED) : opcode;
    uint32_t words = 0;
    auto run = [&](uint8_t run_op, uint64_t lba, uint32_t n, bool run_report) {
        // A run never crosses a multiple of 2^32 in the LBA's low word: the card's counter is 32 bits.
        while (n > 0) {
            // At least 1, so the loop makes progress. For a low word of 0xFFFFFFFE and 5 packets
            // it is 2, and the run splits into 2 and 3 packets, the second starting at a low word
            // of 0.
            const uint64_t to_wrap = CHAN_LBA_LOW_SPAN - (lba & 0xFFFFFFFFull);
            const uint32_t here = (uint64_t)n > to_wrap ? (uint32_t)to_wrap : n;
            // When a run is split, only its last piece may carry the report.
            words += tessela_do_issue_packetizer_command(channel, PKTZ_CMD_PACKETS, here * payload, payload, run_op, lba,
                                                         run_report && here == n);
            lba += here;
            n -= here;
        }
    };
    // In a mixed chain the last packet can be set apart: the ones before it carry
    // CHAN_OPCODE_MIXED, the last has the plain opcode. As the opcode belongs to a whole run, that
    // takes a run of its own.
    if (mixed && last_apart) {
        if (packets > 1) run(op, first_lba, packets - 1, false);
        run(opcode, first_lba + packets - 1, 1, true);
    } else {
        run(op, first_lba, packets, report);
    }
    // The words of all runs are charged in one sum, matching what tessela_validate_append adds for
    // split runs.
    tessela_request_charge(request, TESSELA_RES_PACKETIZER, words);
}

// Issues and charges the words but leaves the append point and the byte count alone;
// tessela_zero_fill_advance is the variant for filling at the append point.
void tessela_zero_fill(tessela_channel* channel, tessela_request* request, uint32_t bytes, bool report) {
    if (!bytes) return;
    const uint32_t words = tessela_do_issue_packetizer_command(channel, PKTZ_CMD_ZERO, bytes, 0, 0, 0, report);
    tessela_request_charge(request, TESSELA_RES_PACKETIZER, words);
}

// Padding counts as written bytes too, and it never asks for a report.
void tessela_zero_fill_advance(tessela_channel* channel, tessela_request* request, uint32_t bytes) {
    if (!bytes) return;
    tessela_zero_fill(channel, request, bytes, false);
    channel->bytes_written += bytes;
    tessela_advance_append_point(channel, &channel->append_point, request, bytes);
}

uint32_t tessela_bank_page_bytes_left(tessela_channel* channel, tessela_leb_addr position) {
    const uint16_t leb = tessela_leb_addr_leb(position);
    // Without an EB there are no pages to divide, so the distance to the top of the 32-bit offset
    // range is returned, modulo 2^32: 4294967280 for offset 16.
    if (leb == TESSELA_LEB_NONE) return 0u - tessela_leb_addr_offset(position);
    tessela_leb_pos pos;
    // A position that cannot be split into page and offset has no bytes left, the same answer as
    // for one at or past the end of its page.
    if (tessela_leb_offset_split(channel, position, &pos) < 0) return 0;
    const uint32_t bytes = tessela_leb_bank_page_bytes(channel, leb, pos.page);
    return bytes > pos.offset ? bytes - pos.offset : 0u;
}

// A request that shares its chain with others still pending can go without a report until more
// than CHAN_REPORT_SPACING notes in a row had none. A request on its own, the head itself or a
// member of a mixed chain reports at once.
bool tessela_pktz_report_due(tessela_channel* channel, tessela_request* request) {
    const tessela_request* head = request->chain_head;
    const bool others = head && head != request && head->pending > 1;
    return !others || (request->flags & TESSELA_REQ_MIXED_CHAIN) || channel->pktz_report_counter > CHAN_REPORT_SPACING;
}

// Call it after the words are issued, since the stamp is the word count at that moment. The
// request may be null, in which case only the spacing counter moves.
void tessela_pktz_note(tessela_channel* channel, tessela_request* request, bool report) {
    channel->pktz_report_counter = report ? 0u : channel->pktz_report_counter + 1;
    if (request) request->pktz_stamp = channel->pktz_word_count;
}

// ---- Erase ----

int tessela_prepare_erase(tessela_channel* channel, tessela_request* request) {
    const lebmap_row* row = lebmap_get_row(channel, request->leb);
    // An EB without a mapping row, or with a row status above LEBMAP_ROW_COPY, is refused before
    // any resources are added to the request.
    if (!row || row->status >= LEBMAP_ROW_COPY + 1) {
        knrv_print(CHAN_MSG_ERASE_UNMAPPED, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (unsigned)request->leb);
        return -KNRV_EINVAL;
    }
    // Reserves for TESSELA_MAX_BANKS banks whatever the geometry says. Each gets 2 command entries
    // and 3 parameter entries, or 6 when two_plane_mode is 1.
    for (uint32_t bank = 0; bank < TESSELA_MAX_BANKS; ++bank) {
        request->resource_needs[TESSELA_RES_BANK_CMD + bank] += 2;
        request->resource_needs[TESSELA_RES_BANK_PARAM + bank] += 3 * (channel->two_plane_mode + 1);
    }
    request->flash_size = tessela_leb_size(channel, request->leb);
    return 0;
}

// Resets the EB's bookkeeping ahead of the erase operation itself. An EB without info is still
// erased; only its counters are skipped.
void tessela_issue_erase(tessela_channel* channel, tessela_request* request) {
    const uint32_t leb = request->leb;
    tessela_eb_reset_scramble(channel, leb);
    eb_info* info = tessela_eb_info(channel, leb);
    if (info) {
        knrv_atomic_inc(&info->erase_count);
        // The clock counts 100 ns units from 1601. It is reduced to seconds and moved to the 1970
        // epoch before being stored in 32 bits.
        info->write_time = (uint32_t)(knrv_system_time_100ns() / KNRV_100NS_PER_SECOND - KNRV_SECONDS_1601_TO_1970);
        // Read counts describe wear of the data being erased, so they start again from 0 for every
        // bank.
        for (uint32_t bank = 0; bank < TESSELA_MAX_BANKS; ++bank) knrv_atomic_store(&info->reads[bank], 0u);
        info->scan_age_limit = 0;
    }
    emit_erase_op(channel, request, leb);
    knrv_atomic_inc(&channel->erases);  // read by statistics beside the issue path
}

// ---- Append ----

int tessela_validate_append(tessela_channel* channel, tessela_request* request) {
    const char* name = tessela_channel_name(channel);
    const uint32_t op = request->data_op, size = request->size;
    const uint32_t payload = request->packet_format.payload_bytes, packet = request->packet_format.packet_bytes;
    const bool page_program = request->type == TESSELA_REQ_PAGE_PROGRAM;
    // Besides catching unusable formats, this keeps the divisions by payload and packet further
    // down from dividing by 0. Raw data and zero fills without alignment flags need no packet
    // format.
    if ((packets_op(op) ||
         (request->flags & (TESSELA_REQ_NO_PAGE_SPLIT | TESSELA_REQ_PACKET_ALIGN | TESSELA_REQ_PAD_TO_PACKET))) &&
        (!payload || !packet)) {
        request_progress_dump(request, CHAN_MSG_BAD_PKTG);
        return -KNRV_EINVAL;
    }
    if (op == TESSELA_DATA_PACKETS && request->header_opcode == 0) {
        knrv_print(CHAN_MSG_NO_OPCODE, KNRV_LEVEL_VERBOSE, name);
        return -KNRV_EINVAL;
    }
    const uint32_t b = flash_bytes(request);
    uint64_t limit = CHAN_LARGEST_TRANSFER;
    // An append that must not cross a page is held to half of a guaranteed page, 16384 bytes for a
    // page of 32768. The limit applies to the host size, not to the size with headers.
    if (request->flags & (TESSELA_REQ_NO_PAGE_SPLIT | TESSELA_REQ_FIXED_SIZE)) limit = channel->guaranteed_page_bytes / 2;
    if (size > limit) {
        knrv_print(CHAN_MSG_APPEND_TOO_BIG, KNRV_LEVEL_ERROR, name, size, (uint32_t)limit);
        return -KNRV_EINVAL;
    }
    // At most one EB's worth of data may be appended, because tessela_issue_append opens only one
    // further EB for a request.
    if (!page_program && b > channel->eb_data_bytes) {
        knrv_print(CHAN_MSG_APPEND_TOO_BIG, KNRV_LEVEL_ERROR, name, b, channel->eb_data_bytes);
        return -KNRV_EINVAL;
    }
    if (size == 0) {
        knrv_print(CHAN_MSG_APPEND_ZERO, KNRV_LEVEL_ERROR, name);
        return -KNRV_EINVAL;
    }
    // The remainder is taken only for the operation whose divisor was checked above. Whole packets
    // are needed since the packetizer words count packets and would drop a partial one.
    if (size % CHAN_UNIT || (op == TESSELA_DATA_PACKETS && size % payload) ||
        (op == TESSELA_DATA_RAW_PACKETS && size % packet)) {
        knrv_print(CHAN_MSG_APPEND_ALIGN, KNRV_LEVEL_ERROR, name, tessela_data_op_name(op), (int)size);
        return -KNRV_EINVAL;
    }
    // Prepared by the submitter, outside the command-queue lock under which the append point moves.
    if (tessela_leb_addr_leb(knrv_atomic_load_relaxed(&channel->append_point)) == TESSELA_LEB_NONE && !page_program) {
        knrv_print(CHAN_MSG_NO_APPEND_POINT, KNRV_LEVEL_ERROR, name, tessela_data_op_name(op));
        return -KNRV_ENOSPC;
    }
    const uint32_t buffer = request->sgl ? (uint32_t)request->sgl->total : 0u;
    // Zero fills have no host buffer to run past; any other operation must find all its bytes in
    // the scatter-gather list.
    if (size > buffer && op != TESSELA_DATA_ZEROS) {
        knrv_print(CHAN_MSG_APPEND_RAM, KNRV_LEVEL_ERROR, name, (int)size, (int)buffer);
        return -KNRV_EINVAL;
    }
    // Reserved only after the last check, so a refused request gains no resource needs.
    tessela_reserve_append(channel, request, b);
    if (packets_op(op)) request->resource_needs[TESSELA_RES_DMA_WRITE] += 1;
    if (headers_on_flash(request)) {
        if (crosses_low_word(request->log_header, size / payload)) request->resource_needs[TESSELA_RES_PACKETIZER] += 1;
        if (request->flags & TESSELA_REQ_LAST_APART) request->resource_needs[TESSELA_RES_PACKETIZER] += 1;
    }
    // tessela_issue_append takes this size as the minimum that must stay together for a
    // TESSELA_REQ_FIXED_SIZE request.
    request->flash_size = b;
    return 0;
}

static void reserve_append_needs(tessela_channel* channel, uint32_t type, uint32_t* needs, uint32_t bytes);

void tessela_reserve_append(tessela_channel* channel, tessela_request* request, uint32_t bytes) {
    reserve_append_needs(channel, request->type, request->resource_needs, bytes);
}

// Finds the largest number of CHAN_SPLIT_BYTES pieces, up to pages, that one append can carry
// within the channel's resource limits. It runs the same reservation code as real appends on a
// scratch array, so the two cannot drift apart. The result is 0 when not even one piece fits.
uint32_t tessela_append_pages_limit(tessela_channel* channel, uint32_t pages) {
    // Room for what the append path adds beside its reservation (the packet and header words, the
    // scatter-gather entries of the data).
    const uint32_t margin = 4;
    auto fits = [&](uint32_t p) {
        uint32_t needs[TESSELA_RESOURCE_KINDS] = {};
        reserve_append_needs(channel, TESSELA_REQ_APPEND, needs, p * CHAN_SPLIT_BYTES);
        needs[TESSELA_RES_DMA_WRITE] += p;
        // Kinds the append does not use are passed over, so a limit below the margin does not
        // matter for them.
        for (uint32_t i = 0; i < TESSELA_RESOURCE_KINDS; ++i)
            if (needs[i] && needs[i] + margin > channel->resource_limit[i]) return false;
        return true;
    };
    // Counts above high are known not to fit, and low is the best known so far; the search relies
    // on needs never falling as the count grows. The midpoint rounds up so that low = mid always
    // advances. With 8 pages and a true limit of 5, it tries 4, 6 and 5.
    uint32_t low = 0, high = pages;
    while (low < high) {
        const uint32_t mid = low + (high - low + 1) / 2;
        if (fits(mid)) low = mid;
        else high = mid - 1;
    }
    return low;
}

// Adds a worst-case estimate to needs without clearing it, because the exact gaps, index chunks
// and EB crossings are known only when the append is issued.
static void reserve_append_needs(tessela_channel* channel, uint32_t type, uint32_t* needs, uint32_t bytes) {
    const uint32_t banks = banks_of(channel);
    const uint32_t page = channel->guaranteed_page_bytes ? channel->guaranteed_page_bytes : CHAN_SPLIT_BYTES;
    const uint32_t chunk_buffer = pool_buffer_bytes(channel, IOC_POOL_CHUNKS);
    // Signed 64-bit arithmetic, since subtracting CHAN_UNIT can go below 0 when the other terms
    // are 0.
    const int64_t c = 2 * (int64_t)chunk_buffer + channel->log_packet_bytes + bytes - CHAN_UNIT;
    const uint32_t reserved = channel->reserved_pages ? 2 * banks : 0u;
    // One page more is added once c reaches a page, as data that starts inside a page touches
    // another. A c of 77824 with pages of 32768 gives 3 + 1 = 4 pages, before the reserved and
    // padding pages.
    const uint32_t pages = (c > 0 ? ceil_div((uint64_t)c, page) : 0u) + (c >= (int64_t)page ? 1u : 0u) + reserved +
                           channel->last_wl_pad_pages;
    needs[TESSELA_RES_FLUSH_PAGES] += pages + 1;
    needs[TESSELA_RES_PACKETIZER] += 2 * pages + 3;
    // For 4 banks and 5 pages: (8 >> 2) + 1 = 3 pages on each bank. With a bank count that is not
    // a power of two the shift divides by less than the count, so the estimate errs upward.
    const uint32_t per_bank = ((banks + pages - 1) >> log2_of(banks)) + 1;
    for (uint32_t bank = 0; bank < banks; ++bank) {
        needs[TESSELA_RES_BANK_CMD + bank] += 2 * per_bank;
        needs[TESSELA_RES_BANK_PARAM + bank] += (channel->two_plane_mode ? 10u : 5u) * per_bank;
    }
    // Setting the append point carries no data of its own, so it leaves out the words and
    // descriptors for header, footer and index chunk buffers.
    if (type != TESSELA_REQ_SET_APPEND_POINT) {
        // An EB data size of 0 must not reach the division below.
        const uint32_t eb_bytes = channel->eb_data_bytes ? channel->eb_data_bytes : 1u;
        needs[TESSELA_RES_PACKETIZER] += 9 + 2 * (bytes / eb_bytes) + 3 + 2 * (reserved + channel->last_wl_pad_pages);
        needs[TESSELA_RES_DMA_WRITE] += ceil_div(pool_buffer_bytes(channel, IOC_POOL_HEADERS), CHAN_SPLIT_BYTES) +
                                        ceil_div(pool_buffer_bytes(channel, IOC_POOL_FOOTERS), CHAN_SPLIT_BYTES) +
                                        2 * ceil_div(chunk_buffer, CHAN_SPLIT_BYTES) + 9;
    }
    needs[TESSELA_RES_PACKETIZER] += 10;
}

int tessela_prepare_append(tessela_channel* channel, tessela_request* request) {
    // Validation also adds the flash resources; the steps after it only add the DMA entries of the
    // host data.
    int rc = tessela_validate_append(channel, request);
    if (rc < 0) return rc;
    if (request->type == TESSELA_REQ_SET_APPEND_POINT) return 0;
    if (request->data_op == TESSELA_DATA_ZEROS && request->type == TESSELA_REQ_PAGE_PROGRAM) return 0;
    // A map that is already there is used as it is, and TESSELA_REQ_WRITE_MAPPED is set only when
    // the mapping was made here.
    if (!request->active_map) {
        rc = tessela_request_map_sgl(request);
        if (rc < 0) {
            knrv_print(CHAN_MSG_APPEND_MAP, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
            return rc;
        }
        request->flags |= TESSELA_REQ_WRITE_MAPPED;
    }
    request->resource_needs[TESSELA_RES_DMA_WRITE] += request->active_map ? request->active_map->count : 0u;
    return 0;
}

// Takes one of three ways: the whole request in the current EB, the whole request in the next one,
// or a split with the leading packets here and the rest there. The sizes of gap, index and padding
// are worked out first, so that the choice is made before any word is issued. Failures are left in
// the request's error or by an early return, as there is no result.
void tessela_issue_append(tessela_channel* channel, tessela_request* request) {
    const uint32_t packet = request->packet_format.packet_bytes;
    const uint16_t leb = tessela_leb_addr_leb(channel->append_point);
    const uint32_t offset = tessela_leb_addr_offset(channel->append_point);
    const uint32_t index_offset = nrv_eb_index_offset(channel, leb);
    // Clamped to 0 when the append point already lies past the data area; the subtraction would
    // otherwise wrap.
    const uint32_t room = index_offset > offset ? index_offset - offset : 0u;
    const uint32_t n = flash_bytes(request);
    // The least that must fit here for the append to start in this EB: all of a fixed-size or raw
    // append, one packet of a packet run, nothing for zeros.
    uint32_t minimum = 0;
    if (request->flags & TESSELA_REQ_FIXED_SIZE) minimum = request->flash_size;
    else if (packets_op(request->data_op)) minimum = packet;
    else if (request->data_op == TESSELA_DATA_RAW) minimum = n;
    uint32_t gap = 0;
    if (request->flags & TESSELA_REQ_PACKET_ALIGN) gap = to_packet_boundary(channel, offset, packet);
    // The alignment gap is added first, so the page check looks at the position where the data
    // would really start.
    if (request->flags & TESSELA_REQ_NO_PAGE_SPLIT) gap += skip_to_page(channel, channel->append_point + gap, minimum, packet);
    uint32_t trail = 0;
    if (request->flags & TESSELA_REQ_PAD_TO_PACKET) trail = to_packet_boundary(channel, offset + gap + n, packet);
    const uint32_t index_room = tessela_index_room(channel, request);

    // One cursor serves both parts of a split, so the second part continues in the host buffers
    // where the first stopped.
    tessela_dma_cursor cursor;
    tessela_dma_cursor_init(&cursor, request, request->sgl, request->active_map, TESSELA_DMA_WRITE);

    // Where the data would begin once gap and index space are accounted for.
    const uint32_t split = offset + gap + index_room;
    const bool whole_here = (uint64_t)room >= (uint64_t)n + index_room + trail + gap;
    // The second test matters when the append point is past the index offset: room is then 0, and
    // a minimum of 0 would pass the first test, yet first_bytes below would wrap.
    const bool next_eb = !whole_here && ((uint64_t)room < (uint64_t)minimum + index_room + gap || split > index_offset);
    // Nothing is emitted that would run past the EB's last page: an index offset kept from before the
    // EB lost pages would otherwise program pages the EB does not have.
    if ((whole_here && !fits_eb(channel, gap + n + trail)) || (!whole_here && !next_eb && !fits_eb(channel, room))) {
        knrv_print(CHAN_MSG_APPEND_PAST_EB, KNRV_LEVEL_ERROR, tessela_channel_name(channel), n, (unsigned)leb, offset);
        request->error = -KNRV_EINVAL;
        return;
    }
    if (whole_here) {
        // The gap goes out before append_whole, which takes the append point it finds as the start
        // of the data.
        tessela_zero_fill_advance(channel, request, gap);
        append_whole(channel, request, &cursor, n);
    } else if (next_eb) {
        // An open index chunk that no longer fits in the remaining room has to be given up before
        // the EB is left.
        if (room < tessela_index_open_chunk_bytes(channel)) tessela_index_abandon_chunk(channel);
        if (tessela_open_next_append_eb(channel, request, true) < 0) return;
        // The earlier check concerned the old EB; the new one may have a different size, so it is
        // checked again.
        if (!fits_eb(channel, n + trail)) {
            knrv_print(CHAN_MSG_APPEND_PAST_EB, KNRV_LEVEL_ERROR, tessela_channel_name(channel), n,
                       (unsigned)tessela_leb_addr_leb(channel->append_point),
                       tessela_leb_addr_offset(channel->append_point));
            request->error = -KNRV_EINVAL;
            return;
        }
        append_whole(channel, request, &cursor, n);
    } else {
        // Split at a packet boundary: the entries of the whole request go into this EB's index as if the
        // packets began at the split, the rest follows in the next EB.
        tessela_index_add_request(channel, request, 0, tessela_leb_addr_make(leb, split), true);
        // Read again because adding the index entries can move the append point. Only what is
        // still missing up to the split is filled, so the data starts where the index says.
        const uint32_t now = tessela_leb_addr_offset(channel->append_point);
        if (now < split) tessela_zero_fill_advance(channel, request, split - now);
        set_address(channel, request);
        // The first part runs exactly to the end of the data area. With packets of 4104, a split
        // at 1030096 and an index offset of 1038304, it is 8208 bytes or 2 packets; of a request
        // of 3 packets, one is left for the next EB.
        const uint32_t first_bytes = index_offset - split;
        const uint32_t done_packets = packet ? first_bytes / packet : 0u;
        // No report is asked for here, since the request is finished only by its second part.
        append_part(channel, request, &cursor, request->log_header, first_bytes, false);
        if (tessela_open_next_append_eb(channel, request, false) < 0) return;
        const tessela_leb_addr position = channel->append_point;
        // Each packet advances the LBA by one, so the second part continues at the LBA after the
        // packets already written.
        append_part(channel, request, &cursor, request->log_header + done_packets, n - first_bytes, true);
        if (request->flags & TESSELA_REQ_PAD_TO_PACKET) {
            const uint32_t pad = to_packet_boundary(channel, tessela_leb_addr_offset(channel->append_point), packet);
            if (pad) tessela_zero_fill_advance(channel, request, pad);
        }
        // The new EB's index lists only the packets that landed in it, starting with number
        // done_packets at the position saved before they were emitted.
        tessela_index_add_request(channel, request, done_packets, position, false);
    }
    request->append_point_after = channel->append_point;
    // The chain head follows the request issued last, so it ends up with the append point after
    // the whole chain.
    if (request->chain_head) request->chain_head->append_point_after = channel->append_point;
    // A cross-check that the descriptors covered exactly the host bytes of the request. A mismatch
    // is only logged, and it is not looked for once the channel has failed.
    if (request->active_map && cursor.bytes_given != request->size && request->data_op != TESSELA_DATA_CHECK_READ &&
        !tessela_channel_failed(channel)) {
        knrv_print(DMA_MSG_SIZE_MISMATCH, KNRV_LEVEL_ERROR, tessela_channel_name(channel), (long)cursor.bytes_given,
                   (int)request->size);
    }
}

// Erase-block address arithmetic over the LEB-map rows. Pure arithmetic apart from the LEB size cache
// of the EB info table and the failed-pad marks.
#include "nand/eb_addr.h"

#include "nand/lebmap_row.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"

// Translates between the ways of naming a place in an LEB: page and byte, linear data offset, raw
// offset including ECC bytes, and pad position with column. Pages are interleaved over the banks,
// so page % banks selects the bank and one page of every bank forms a stripe. The LEB-map row
// supplies the byte counts per bank, which may differ or be zero, while tessela_leb_pages bounds
// the walks. Appending builds on the resulting LEB size and asks the client for another LEB when
// packets no longer fit. Pad marks use the position numbering that tessela_leb_offset_to_pad
// returns.
static uint32_t popcount32(uint32_t v) { return (uint32_t)__builtin_popcount(v); }

// Keeps the bank count between 1 and TESSELA_MAX_BANKS, so it can serve as a divisor and page %
// banks can index the row's per-bank arrays.
static uint32_t geometry_banks(const tessela_channel* channel) {
    uint32_t banks = channel->geometry.banks;
    return banks == 0 ? 1 : (banks > TESSELA_MAX_BANKS ? TESSELA_MAX_BANKS : banks);
}

// Reads the channel's map without a null check, so it is called only after a row has been found.
// Either the row status or a match with one of the two map copies is enough.
static bool is_copy_leb(const tessela_channel* channel, uint32_t leb, const lebmap_row* row) {
    const nrv_lebmap* map = channel->lebmap;
    return row->status == LEBMAP_ROW_COPY || leb == map->copy[0].eb || leb == map->copy[1].eb;
}

// LEBs marked full size and the map copies keep their full page count even if the EB carries the
// reduced flag; that is why the row is checked first. An unknown LEB gets the full count as well.
uint32_t tessela_leb_pages(tessela_channel* channel, uint32_t leb) {
    uint32_t pages = channel->geometry.block_num_pages;
    if (leb == TESSELA_LEB_NONE || leb >= channel->geometry.num_erase_blocks)
        return pages;
    const lebmap_row* row = lebmap_get_row(channel, leb);
    if (row != nullptr && (row->full_size || is_copy_leb(channel, leb, row)))
        return pages;
    const eb_info* info = tessela_eb_info(channel, leb);
    // Completions set other bits of the flags word atomically while reads are laid out.
    if (info != nullptr && (knrv_atomic_load(&info->flags) & EB_INFO_REDUCED) != 0) {
        // A reduced EB does without the pages of its last word line: 1024 pages with 8 lost leave
        // 1016. The comparison keeps the unsigned subtraction from wrapping.
        uint32_t lost = channel->geometry.last_wl_pages;
        return pages > lost ? pages - lost : 0;
    }
    return pages;
}

// A cached value of 0 means not computed yet, so whoever changes what the size depends on must
// clear the cache. A size that really is 0 is worked out anew on each call.
uint32_t tessela_leb_size(tessela_channel* channel, uint32_t leb) {
    if (leb == TESSELA_LEB_NONE)
        return 0;
    eb_info* info = tessela_eb_info(channel, leb);
    // The cached sizes are read beside the EB's opener clearing them: relaxed atomics.
    if (info != nullptr) {
        if (const uint32_t cached = knrv_atomic_load_relaxed(&info->leb_size)) return cached;
    }
    // Dividing before multiplying counts whole stripes only; pages left over after the last full
    // stripe add nothing.
    uint32_t size = eb_row_data_bytes(channel, leb) * (tessela_leb_pages(channel, leb) / geometry_banks(channel));
    if (info != nullptr)
        knrv_atomic_store_relaxed(&info->leb_size, size);
    return size;
}

// A page number beyond the LEB is not refused, as only its remainder by the bank count matters
// here.
uint32_t tessela_leb_bank_page_bytes(tessela_channel* channel, uint32_t leb, uint32_t page) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    return row == nullptr ? 0 : row->data_page_bytes[page % geometry_banks(channel)];
}

uint32_t tessela_leb_bank_page_raw_bytes(tessela_channel* channel, uint32_t leb, uint32_t page) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    return row == nullptr ? 0 : row->raw_page_bytes[page % geometry_banks(channel)];
}

// Expects the ECC bytes of a raw chunk to follow its data bytes. The second plane gets whatever
// the first leaves of the page's data bytes, so the two add up to the whole page.
int64_t tessela_leb_plane_data_bytes(tessela_channel* channel, uint32_t leb, uint32_t bank, bool second_plane) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    if (row == nullptr || bank >= TESSELA_MAX_BANKS)
        return -KNRV_EINVAL;
    uint32_t raw_chunk = channel->geometry.ecc_chunk_size_raw;
    uint32_t chunk = channel->geometry.ecc_chunk_size;
    if (raw_chunk == 0)
        return 0;
    // A chunk may straddle the plane boundary: the first plane owns the data bytes of its part of it.
    uint32_t r = row->plane_raw_bytes[bank][0];
    uint32_t tail = r % raw_chunk;
    // With raw chunks of 1100 bytes holding 1024 of data, 2700 raw bytes are 2 whole chunks and a
    // tail of 500, giving 500 + 2048 = 2548. A tail of 1050 would count as 1024, since the rest of
    // it is ECC.
    uint32_t first = (tail < chunk ? tail : chunk) + (r / raw_chunk) * chunk;
    if (!second_plane)
        return first;
    return (int64_t)row->data_page_bytes[bank] - first;
}

// Whole stripes before the page plus the banks before it in its own stripe: with 4 banks, page 6
// starts after one stripe and the data of banks 0 and 1.
uint32_t tessela_leb_page_offset(tessela_channel* channel, uint32_t leb, uint32_t page) {
    const lebmap_row* row = lebmap_get_row(channel, leb);
    if (row == nullptr)
        return 0;
    uint32_t banks = geometry_banks(channel);
    uint32_t offset = eb_row_data_bytes(channel, leb) * (page / banks);
    for (uint32_t b = 0; b < page % banks; b++)
        offset += row->data_page_bytes[b];
    return offset;
}

// Inverse of tessela_leb_page_offset. With banks of 16384, 0 and 16384 bytes the stripe is 32768,
// so offset 50000 lies in stripe 1 with 17232 left; bank 0 takes 16384, the empty bank 1 is
// passed, and the result is page 5, offset 848.
int tessela_leb_offset_split(tessela_channel* channel, tessela_leb_addr address, tessela_leb_pos* pos) {
    uint16_t leb = tessela_leb_addr_leb(address);
    uint32_t offset = tessela_leb_addr_offset(address);
    const lebmap_row* row = lebmap_get_row(channel, leb);
    uint32_t stripe = eb_row_data_bytes(channel, leb);
    if (row == nullptr || stripe == 0)
        return -KNRV_EINVAL;
    uint32_t banks = geometry_banks(channel);
    uint32_t page = (offset / stripe) * banks;
    uint32_t rest = offset % stripe;
    // rest < stripe, so a bank with more bytes than rest is always found; empty banks are stepped over.
    for (uint32_t b = 0; b < banks && rest >= row->data_page_bytes[b]; b++) {
        rest -= row->data_page_bytes[b];
        page++;
    }
    pos->leb = leb;
    pos->page = (uint16_t)page;
    pos->offset = rest;
    return 0;
}

// Checks nothing: an LEB without a row gives page offset 0 and page_bytes 0.
tessela_leb_addr tessela_leb_pos_to_offset(tessela_channel* channel, tessela_leb_pos pos, uint32_t* page_bytes) {
    if (page_bytes != nullptr)
        *page_bytes = tessela_leb_bank_page_bytes(channel, pos.leb, pos.page);
    return tessela_leb_addr_make(pos.leb, tessela_leb_page_offset(channel, pos.leb, pos.page) + pos.offset);
}

int tessela_leb_raw_pos_to_offset(tessela_channel* channel, tessela_leb_pos pos, tessela_leb_addr* address) {
    uint32_t raw_chunk = channel->geometry.ecc_chunk_size_raw;
    uint32_t chunk = channel->geometry.ecc_chunk_size;
    if (eb_row_data_bytes(channel, pos.leb) == 0 || raw_chunk == 0)
        return -KNRV_EINVAL;
    // Removes the ECC bytes of the complete raw chunks before the position. With raw chunks of
    // 1100 and data of 1024, raw offset 2300 lies behind 2 chunks, so 2300 - 76 * 2 = 2148, which
    // is 100 bytes into the third data chunk.
    uint32_t data = pos.offset - (raw_chunk - chunk) * (pos.offset / raw_chunk);
    *address = tessela_leb_addr_make(pos.leb, data + tessela_leb_page_offset(channel, pos.leb, pos.page));
    return 0;
}

// Each step moves one page, so the walk ends within the LEB's pages whatever the page sizes are.
static int pos_advance(tessela_channel* channel, tessela_leb_pos* pos, uint32_t n, bool raw) {
    // Moving by 0 succeeds without looking at the position, even one past the end.
    if (n == 0)
        return 0;
    uint32_t pages = tessela_leb_pages(channel, pos->leb);
    if (pos->page >= pages)
        return -KNRV_EINVAL;
    uint32_t page = pos->page;
    uint64_t left = n;
    uint64_t offset = pos->offset;
    for (;;) {
        uint64_t bytes = raw ? tessela_leb_bank_page_raw_bytes(channel, pos->leb, page)
                             : tessela_leb_bank_page_bytes(channel, pos->leb, page);
        // Compares strictly, so a position never rests on the end of a page. From offset 90 in a
        // page of 100 bytes, moving 30 leaves 20 for the next page. The sums are 64-bit so that a
        // large n can't wrap.
        if (left + offset < bytes)
            break;
        left = left + offset - bytes;
        page++;
        offset = 0;
        pos->page = (uint16_t)page;
        pos->offset = 0;
        // Reaching the end of the LEB is an error even when no bytes are left to move; pos then
        // stands at the page behind the last one, offset 0.
        if (page >= pages)
            return -KNRV_EINVAL;
        // A data move that ends exactly on a page boundary stops at the next page, even an empty
        // one. A raw move goes on through the loop and passes over pages without raw bytes.
        if (!raw && left == 0)
            return 0;
    }
    pos->page = (uint16_t)page;
    pos->offset = (uint32_t)(offset + left);
    return 0;
}

int tessela_leb_pos_advance(tessela_channel* channel, tessela_leb_pos* pos, uint32_t n) {
    return pos_advance(channel, pos, n, false);
}

int tessela_leb_pos_advance_raw(tessela_channel* channel, tessela_leb_pos* pos, uint32_t n) {
    return pos_advance(channel, pos, n, true);
}

// Bit number of the set bit with the given rank, counted from 0: mask 0b1011 and ordinal 2 give
// bit 3. The caller's ordinal is a remainder by the popcount, so the fallback 32 isn't reached
// from there.
static uint32_t nth_set_bit(uint32_t mask, uint32_t ordinal) {
    for (uint32_t bit = 0; bit < 32; bit++) {
        if ((mask & (1u << bit)) != 0 && ordinal-- == 0)
            return bit;
    }
    return 32;
}

// The returned position counts pads, then planes, then banks: with 8 pads and 2 planes, pad 3 in
// the second plane of bank 1 is 3 + 8 + 16 = 27. A negative substituted_pad means no substitution,
// and pad_page may be null.
int tessela_leb_offset_to_pad(tessela_channel* channel, tessela_leb_pos pos, uint32_t byte, int32_t substituted_pad,
                              uint32_t* pad_page) {
    const tessela_geometry* g = &channel->geometry;
    const lebmap_row* row = lebmap_get_row(channel, pos.leb);
    if (row == nullptr)
        return -KNRV_EINVAL;
    uint32_t pages = tessela_leb_pages(channel, pos.leb);
    uint32_t page = pos.page;
    uint64_t index = (uint64_t)pos.offset + byte;
    // byte may reach past the page of pos, so the walk carries the raw index over into following
    // pages, stepping over those without raw bytes.
    while (page < pages) {
        uint32_t raw = tessela_leb_bank_page_raw_bytes(channel, pos.leb, page);
        if (index < raw)
            break;
        index -= raw;
        page++;
    }
    if (page >= pages)
        return -KNRV_EINVAL;

    uint32_t bank = page % geometry_banks(channel);
    uint32_t mask = row->data_mask[bank];
    uint32_t n = popcount32(mask);
    if (n == 0)
        return -KNRV_EINVAL;
    uint32_t first = row->plane_raw_bytes[bank][0];
    bool second = g->planes >= 2 && index >= first;
    uint32_t ordinal;
    uint64_t column;
    if (!second) {
        // Bytes are dealt out in turn to the data pads of the bank. With mask 0b1011 there are 3
        // pads, so index 7 falls on ordinal 1, pad 1, at column 2.
        ordinal = (uint32_t)(index % n);
        column = index / n;
    } else {
        ordinal = (uint32_t)((index - first) % n);
        column = (index - first) / n + first / n + 1;
    }
    uint32_t pad = nth_set_bit(mask, ordinal);
    // Without a parity pad there is nothing to rebuild the substituted pad from; it stays itself.
    if (substituted_pad >= 0 && pad == (uint32_t)substituted_pad && row->parity_pad[bank] != LEBMAP_NO_PARITY_PAD)
        pad = row->parity_pad[bank];
    // Applied after the substitution, because data_mask and parity_pad number pads within a plane;
    // the parity pad is thus taken in the same plane.
    if (second)
        pad += g->total_pads;
    if (pad_page != nullptr)
        *pad_page = (uint32_t)column;
    uint32_t planes = g->planes >= 2 ? 2 : 1;
    return (int)(pad + g->total_pads * planes * bank);
}

// Room for whole packets left in the LEB after offset; negative room counts as none.
static uint32_t packets_that_fit(const tessela_geometry* g, uint32_t size, uint32_t offset, uint32_t packet) {
    int64_t unit = g->append_unit == 0 ? 1 : g->append_unit;
    int64_t usable = (int64_t)size - g->append_start_reserve - g->append_end_reserve;
    // Rounds towards minus infinity, whereas plain C++ division would round a negative value up to
    // 0: usable -10 with a unit of 256 gives -1, not 0.
    int64_t units = usable >= 0 ? usable / unit : -((-usable + unit - 1) / unit);
    // For a size of 1000, reserves of 100 and 50 and a unit of 256, 850 usable bytes hold 3 units,
    // so appends may run up to 868. From offset 100 that leaves 768 bytes, or 12 packets of 64.
    int64_t room = (int64_t)g->append_start_reserve + unit * units - offset;
    return room <= 0 ? 0 : (uint32_t)(room / packet);
}

// Moves the address n packets on, across LEBs if needed. Errors after a call to next_leb can leave
// the address already changed, so callers can't count on the old value.
int tessela_advance_append_address(tessela_channel* channel, const tessela_packet_format* format,
                                   tessela_leb_addr* address, uint32_t n) {
    if (format == nullptr || format->packet_bytes == 0)
        return -KNRV_EINVAL;
    uint32_t packet = format->packet_bytes;
    uint16_t leb = tessela_leb_addr_leb(*address);
    uint32_t fit = packets_that_fit(&channel->geometry, tessela_leb_size(channel, leb),
                                    tessela_leb_addr_offset(*address), packet);
    // One packet more than n is required, so the address reached can itself take a packet. With
    // room for 3 and n = 5, the next LEB is requested and 2 packets remain to be skipped there.
    // The 64-bit sum keeps the largest n from wrapping to 0.
    while (fit < (uint64_t)n + 1) {
        const tessela_client_ops* ops = channel->client_ops;
        if (ops == nullptr || ops->next_leb == nullptr)
            return -KNRV_ENOTTY;
        int rc = ops->next_leb(channel, &leb, address);
        if (rc < 0)
            return rc;
        // Can't wrap, since the loop condition means fit is at most n.
        n -= fit;
        *address = tessela_leb_addr_make(leb, tessela_leb_addr_offset(*address));
        fit = packets_that_fit(&channel->geometry, tessela_leb_size(channel, leb), tessela_leb_addr_offset(*address),
                               packet);
        // A fresh LEB that cannot take one packet would send us asking forever.
        if (fit == 0)
            return -KNRV_ENOSPC;
    }
    *address = tessela_leb_addr_make(leb, tessela_leb_addr_offset(*address) + n * packet);
    return 0;
}

// Takes a position as tessela_leb_offset_to_pad numbers it: with 8 pads and 2 planes, 27 is bank
// 1, pad 3. Both planes of a pad share one failure count.
void tessela_mark_pad_status(tessela_channel* channel, uint32_t leb, uint32_t position, uint8_t status) {
    const tessela_geometry* g = &channel->geometry;
    eb_info* info = tessela_eb_info(channel, leb);
    if (info == nullptr || position >= TESSELA_PAD_POSITIONS || g->total_pads == 0)
        return;
    uint32_t planes = g->planes >= 2 ? 2 : 1;
    uint32_t bank = position / (g->total_pads * planes);
    uint32_t pad = position % g->total_pads;
    knrv_spin_lock(&channel->eb_info_lock);
    // The status only ever rises, so a milder report later doesn't hide a worse one. The bit in
    // failed_pads is set along with it under the same lock.
    if (info->pad_status[position] < status) {
        info->pad_status[position] = status;
        info->failed_pads[position / 32] |= 1u << (position % 32);
    }
    // Counts repeated reports too, even when the status stays as it is, and stops at 255 instead
    // of wrapping to 0.
    if (bank < TESSELA_MAX_BANKS && pad < TESSELA_MAX_PADS && channel->pad_failure_count[bank][pad] < 255)
        channel->pad_failure_count[bank][pad]++;
    knrv_spin_unlock(&channel->eb_info_lock);
}

void tessela_mark_pad_failed(tessela_channel* channel, uint32_t leb, uint32_t position) {
    tessela_mark_pad_status(channel, leb, position, EB_PAD_FAILED);
}

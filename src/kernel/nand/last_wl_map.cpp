/*
 * Starts from an identity table of the LEB's pages and cuts out one bank-wide group of entries per
 * listed page, so entry n gives the n-th page still usable. A rebuild first drops the old table
 * and zeroes its counts, and stores the new ones only on success. A failed rebuild or an empty
 * list therefore leaves a null map with zero counts.
 */
#include "nand/last_wl_map.h"

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"

void tessela_last_word_line_map_free(tessela_channel* channel) {
    knrv_free(channel->last_wl_map);
    channel->last_wl_map = nullptr;
    channel->geometry.last_wl_pages = 0;
    channel->last_wl_pad_pages = 0;
}

int tessela_last_word_line_map(tessela_channel* channel, uint32_t pages) {
    tessela_last_word_line_map_free(channel);
    const mid_settings* mid = &channel->board.mid;
    const uint32_t listed = mid->last_wl_count < MID_LAST_WL_PAGES ? mid->last_wl_count : MID_LAST_WL_PAGES;
    if (listed == 0) return 0;
    if (mid->smlc_mode) {
        knrv_print(TESSELA_MSG_LWL_SLC_EMULATION, KNRV_LEVEL_ERROR, channel->name);
        return -KNRV_EINVAL;
    }
    uint16_t* map = (uint16_t*)knrv_malloc((SIZE_T)pages * sizeof(uint16_t), KNRV_TAG_LARGE);
    if (!map) return -KNRV_ENOMEM;
    for (uint32_t i = 0; i < pages; ++i) map[i] = (uint16_t)i;
    const uint32_t banks = channel->geometry.banks;
    uint32_t left = pages;
    for (uint32_t n = 0; n < listed; ++n) {
        const uint32_t first = (uint32_t)mid->last_wl_page[n] * banks;
        uint32_t at = 0;
        while (at < left && map[at] != first) ++at;
        // A page's bank group is whole or gone: the entries are removed by groups aligned to the banks.
        if (at == left || at + banks > left) {
            // A duplicate or out-of-range page is only logged and skipped; the rebuild goes on and
            // can still return 0.
            knrv_print(TESSELA_MSG_LWL_ALREADY_MAPPED, KNRV_LEVEL_ERROR, channel->name, (int)mid->last_wl_page[n]);
            continue;
        }
        for (uint32_t i = at; i + banks < left; ++i) map[i] = map[i + banks];
        left -= banks;
    }
    // With every page listed there is no last usable page to pad after.
    if (left == 0) {
        knrv_print(TESSELA_MSG_LWL_NO_PAGE_LEFT, KNRV_LEVEL_ERROR, channel->name, pages);
        knrv_free(map);
        return -KNRV_EINVAL;
    }
    channel->last_wl_map = map;
    channel->geometry.last_wl_pages = pages - left;
    // With 12 pages, 2 banks and page 5 listed, entries 10 and 11 go, the last one left is 9 and
    // the pad is 12 - 9 - 1 = 2. Listing page 2 instead leaves 11 last, so the pad is 0.
    channel->last_wl_pad_pages = pages - map[left - 1] - 1;
    return 0;
}

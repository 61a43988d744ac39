/*
 * Sets up and tears down a channel's per-EB table together with the data buffer and the scatter
 * list sized to describe it. Initialisation clears the client operations and statistics, then
 * allocates buffer, list and table in that order. Teardown frees all three, nulls their pointers
 * and only then moves the attach state on.
 */
#include "nand/eb_info_table.h"

#include <cstring>

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_sgl.h"
#include "nrv-port/knrv_time.h"

// The two extra entries cover a partial last page and a buffer that starts inside a page: 4098
// bytes from a page's last byte touch three pages, and 4098 / 4096 + 2 is 3.
#define DATA_BUFFER_SGL_ENTRIES (TESSELA_DATA_BUFFER_SIZE / 4096u + 2u)

int tessela_eb_info_init(tessela_channel* channel) {
    channel->client_ops = nullptr;
    channel->client_context = nullptr;
    memset(&channel->stats, 0, sizeof(channel->stats));
    memset(&channel->interval_stats, 0, sizeof(channel->interval_stats));
    knrv_state_init(&channel->attach_state, TESSELA_ATTACH_STATE_START);

    const uint32_t ebs = channel->geometry.num_erase_blocks;
    const SIZE_T table_bytes = (SIZE_T)ebs * sizeof(eb_info);
    channel->data_buffer = knrv_malloc(TESSELA_DATA_BUFFER_SIZE, KNRV_TAG_LARGE);
    if (!channel->data_buffer) goto fail;
    channel->data_buffer_sgl = (knrv_sgl*)knrv_malloc(KNRV_SGL_BYTES(DATA_BUFFER_SGL_ENTRIES), KNRV_TAG_LARGE);
    if (!channel->data_buffer_sgl) goto free_buffer;
    knrv_sgl_init(channel->data_buffer_sgl, DATA_BUFFER_SGL_ENTRIES);
    // Asking for at least one byte keeps the null test below independent of what a zero-size
    // allocation returns.
    channel->eb_info_table = (eb_info*)knrv_malloc(table_bytes ? table_bytes : 1, KNRV_TAG_LARGE);
    if (!channel->eb_info_table) goto free_sgl;
    memset(channel->eb_info_table, 0, table_bytes);
    {
        const uint32_t now = (uint32_t)(knrv_system_time_100ns() / KNRV_100NS_PER_SECOND - KNRV_SECONDS_1601_TO_1970);
        for (uint32_t eb = 0; eb < ebs; ++eb) {
            eb_info* info = &channel->eb_info_table[eb];
            info->write_time = now - TESSELA_EB_INFO_WRITE_AGE_S;
            for (int32_t& pad : info->substituted_pad) pad = EB_NO_SUBSTITUTED_PAD;
        }
    }
    memset(channel->pad_failure_count, 0, sizeof(channel->pad_failure_count));
    return 0;

// Each label frees what was allocated before the failing step and falls through to the next, so
// the labels must stay in reverse order of allocation.
free_sgl:
    knrv_free(channel->data_buffer_sgl);
    channel->data_buffer_sgl = nullptr;
free_buffer:
    knrv_free(channel->data_buffer);
    channel->data_buffer = nullptr;
fail:
    knrv_print(TESSELA_MSG_EB_INFO_ALLOC_FAILED, KNRV_LEVEL_ERROR, tessela_channel_name(channel));
    return -KNRV_ENOMEM;
}

void tessela_eb_info_free(tessela_channel* channel) {
    knrv_free(channel->eb_info_table);
    channel->eb_info_table = nullptr;
    knrv_free(channel->data_buffer_sgl);
    channel->data_buffer_sgl = nullptr;
    knrv_free(channel->data_buffer);
    channel->data_buffer = nullptr;
    knrv_state_set(&channel->attach_state, TESSELA_ATTACH_STATE_GONE, 0);
}

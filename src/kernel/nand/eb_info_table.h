// The channel's per-EB information and media management's data buffer, set up as the channel starts.
#pragma once

#include "common/channel.h"

#define TESSELA_MSG_EB_INFO_ALLOC_FAILED "%s Failed to allocate EB info table\n"
#define TESSELA_EB_INFO_WRITE_AGE_S 3600u  // a fresh table counts every EB as written this long ago
#define TESSELA_ATTACH_STATE_START 1
#define TESSELA_ATTACH_STATE_GONE 9

// 0 or -12 (nothing kept). Clears the client operations and the statistics, and starts the attach state.
int tessela_eb_info_init(tessela_channel* channel);
// Frees the table, the buffer and its list, and moves the attach state on, waking its waiters.
void tessela_eb_info_free(tessela_channel* channel);

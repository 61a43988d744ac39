// The page map of a reduced LEB: the pages that remain once the manufacturing data's last-word-line
// pages are taken out of every bank.
#pragma once

#include <cstdint>

#include "common/channel.h"

#define TESSELA_MSG_LWL_SLC_EMULATION "%s: SLC emulation mode and incompatible mid option\n"
#define TESSELA_MSG_LWL_ALREADY_MAPPED "%s: Page %d already mapped out for last word line\n"
#define TESSELA_MSG_LWL_NO_PAGE_LEFT "%s: last word line pages leave no usable page of %u\n"

// Rebuilds the map for `pages` pages per LEB: 0, -12, or -22 (SLC emulation, or every page listed). Sets
// the pages a reduced LEB loses and the pad pages after its last usable page; both 0 without a list.
int tessela_last_word_line_map(tessela_channel* channel, uint32_t pages);
void tessela_last_word_line_map_free(tessela_channel* channel);

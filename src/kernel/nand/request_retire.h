// Retirement: issued requests leave their rings in issue order once the card's counters have passed
// every tag they wait for.
#pragma once

#include <cstdint>

#include "common/channel.h"

// Read-class requests onto list (queue links); by the completion drain.
void tessela_retire_inflight(tessela_channel* channel, LIST_ENTRY* list);
// Ordered requests and the Fail Q, completed at once: the number of ordered requests retired. By the
// channel's worker.
uint32_t tessela_retire_completed(tessela_channel* channel);

// The board's activity and beacon lights.
#pragma once

struct tessela_channel;

// Sets the lights from the channel's activity and the board's beacon state.
void led_activity_update(tessela_channel* channel);

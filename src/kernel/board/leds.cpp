// The activity lights. Their controller sits on the two-wire bus, where nothing answers yet, so there
// is nothing to drive.
#include "board/leds.h"

void led_activity_update(tessela_channel* channel) { (void)channel; }

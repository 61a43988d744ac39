// Power monitoring. Both answers come over the two-wire bus, where nothing acknowledges yet.
#include "board/power_monitor.h"

#include "board/twowire.h"

int external_power_status(tessela_channel* channel, uint32_t* status) {
    (void)channel;
    *status = 0;
    return TWOWIRE_NO_ACK;
}

int power_monitor_present(tessela_channel* channel) {
    (void)channel;
    return 0;
}

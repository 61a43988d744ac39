// Power monitoring. The external power device and the power-monitor chip are read with the board
// worker's power control; until then neither is asked, as on a board that has neither. The adapter
// position is read from the management controller's address or the two-wire bus.
#include "board/power_monitor.h"

#include "board/twowire.h"
#include "common/channel.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_sync.h"

#define POWER_EXTERNAL_NO_ANSWER (-KNRV_ENOENT)
#define ADAPTER_TYPE_STATUS 4u

int external_power_status(tessela_channel* channel, uint32_t* status) {
    (void)channel;
    *status = 0;
    return POWER_EXTERNAL_NO_ANSWER;
}

int power_monitor_present(tessela_channel* channel) {
    (void)channel;
    return 0;
}

uint32_t adapter_position(tessela_channel* channel, uint32_t board_type) {
    tessela_channel* master = channel->master ? channel->master : channel;
    const pmp_address* smp = &master->board.smp_address;
    int position = -1;
    for (uint32_t i = 0; i < smp->length && i < MID_ADDRESS_PATH_MAX; ++i) {
        if ((int)smp->path[i] - 1 > position) position = (int)smp->path[i] - 1;
    }
    if (position < 0) {
        knrv_mutex_lock(master->board.twowire_mutex);
        twowire_switch_select(master);
        const int owner = twowire_switch_owner(master);
        knrv_mutex_unlock(master->board.twowire_mutex);
        position = owner < 0 ? 0 : owner;
    }
    if (board_type != ADAPTER_TYPE_STATUS) return (uint32_t)position;
    uint8_t status = 0;
    if (twowire_smp_status(master, &status) != 0) status = 0;
    return (uint32_t)((status & 3u) + ((status >> 2) & 4u));
}

// The board's manufacturing data. No image can be read yet (the board side of the card has no reader
// here), so every section is missing and the controller runs in minimal mode.
#include "board/midprom.h"

#include "board/board.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_params.h"

int load_midprom(tessela_channel* channel, nand_dev* dev) {
    (void)dev;
    const char* name = controller_name(channel);
    if (nrv_param_tessela_load_midprom == 0) {
        knrv_print(MID_MSG_LOAD_DISABLED, 3, name);
        return 0;
    }
    knrv_print(MID_MSG_NO_PRODUCT, 3, name);
    knrv_print(MID_MSG_NO_CONTROLLER, 3, name);
    knrv_print(MID_MSG_NO_NAND, 3, name);
    return -1;
}

// The two-wire bus. Its bit engine comes with the board side of the card; until then no device
// acknowledges, as on a bus with nothing attached.
#include "board/twowire.h"

int twowire_probe(tessela_channel* channel, uint8_t address) {
    (void)channel;
    (void)address;
    return TWOWIRE_NO_ACK;
}

int twowire_read_bytes(tessela_channel* channel, uint8_t address, uint8_t reg, uint8_t* buffer, uint32_t length) {
    (void)channel;
    (void)address;
    (void)reg;
    (void)buffer;
    (void)length;
    return TWOWIRE_NO_ACK;
}

int twowire_switch_select(tessela_channel* channel) {
    (void)channel;
    return TWOWIRE_NO_ACK;
}

int twowire_write_reg(tessela_channel* channel, uint8_t address, uint8_t reg, uint8_t value) {
    (void)channel;
    (void)address;
    (void)reg;
    (void)value;
    return TWOWIRE_NO_ACK;
}

// Management-controller messages. The frame link over the FIFO comes later; until then no SMP
// answers, so none is found and nothing is read.
#include "board/smp.h"

#include "common/channel.h"

void smp_init(tessela_channel* channel) { channel->board.smp_address.length = 0; }

uint32_t smp_get(tessela_channel* channel, const uint8_t* path, uint32_t path_length, uint32_t command,
                 uint32_t offset, void* buffer, uint32_t length) {
    (void)channel;
    (void)path;
    (void)path_length;
    (void)command;
    (void)offset;
    (void)buffer;
    (void)length;
    return 0;
}

uint32_t smp_read_block(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                        uint32_t size, void* buffer) {
    (void)channel;
    (void)destination;
    (void)command;
    (void)offset;
    (void)size;
    (void)buffer;
    return 0;
}

uint32_t smp_write_block(tessela_channel* channel, const pmp_address* destination, uint32_t command, uint32_t offset,
                         uint32_t size, const void* data) {
    (void)channel;
    (void)destination;
    (void)command;
    (void)offset;
    (void)size;
    (void)data;
    return 0;
}

int smp_external_power_present(tessela_channel* channel) {
    (void)channel;
    return 0;
}

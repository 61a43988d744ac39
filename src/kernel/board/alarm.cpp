// Alarm records of the completion ring. Telling a genuine alarm from a spurious one needs the voltage and
// temperature readings and their windows, which come with the board's sensors; until then the alarm
// interrupt stays masked after any temperature or voltage alarm, as it does after a genuine one.
#include "board/board_services.h"
#include "nand/intr_config.h"

#define ALARM_NON_SENSOR_FLAGS 0x30FFu

void alarm_interrupt(tessela_channel* channel, uint32_t flags, int verify) {
    (void)verify;
    tessela_mask_interrupts(channel, TESSELA_INTR_ALARM);
    if (!(flags & ~(uint32_t)ALARM_NON_SENSOR_FLAGS)) tessela_unmask_interrupts(channel, TESSELA_INTR_ALARM);
}

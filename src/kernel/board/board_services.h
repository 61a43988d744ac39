// What board management offers the layers below it (the data path and the store): the calls they make
// up into it go through this header only.
#pragma once

#include <cstdint>

struct tessela_channel;
struct tessela_request;
struct bar_window;
struct board_pci_snapshot;

// The board's state written to the log, in the order callers give them.
void hardware_dump(tessela_channel* channel);
void software_status_dump(tessela_channel* channel);
void pci_status_counters_print(tessela_channel* channel);
void pcie_config_dump(tessela_channel* channel);
// The four dumps above, in their order.
void board_failure_dumps(tessela_channel* channel);
// One request's progress through the hardware, each line after heading.
void request_progress_dump(tessela_request* request, const char* heading);
// An alarm record of the completion ring (verify 1) or of the alert-setpoint control (verify 0).
void alarm_interrupt(tessela_channel* channel, uint32_t flags, int verify);
// The uptime and the 13 PCIe status counters.
void pci_status_snapshot(const bar_window* window, board_pci_snapshot* snapshot);

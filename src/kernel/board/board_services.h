// What board management offers the layers below it (the data path and the store): the calls they make
// up into it go through this header only.
#pragma once

#include <cstdint>

struct tessela_channel;
struct tessela_request;
struct bar_window;
struct board_pci_snapshot;
struct pci_dev;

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
// Clears the error bits set in the board's PCI Express device status (at a pipeline's hardware reset).
void pcie_clear_errors(const pci_dev* pci);
// At channel start (skipped with BYPASS_ECC): programs the exercise's bytes into the last mapped EB with
// every pad disabled, so the EB's data stays. 0, -22 (no mapped EB), -12 or -11 (a program failed).
int startup_write_exercise(tessela_channel* channel);

// Board monitoring, as the channel's life cycle calls it. At initialisation, in this order:
// fpga_voltage_check (1 fails the initialisation with -4096), alarm_thresholds_program, then on the
// master throttle_bases_read, pcie_power_monitor_init, thermal_init and lifetime_extender_init. Once
// the channel has started smp_worker_start; at teardown smp_worker_stop, then lifetime_extender_exit.
int fpga_voltage_check(tessela_channel* channel);
void alarm_thresholds_program(tessela_channel* channel);
void throttle_bases_read(tessela_channel* channel);
void pcie_power_monitor_init(tessela_channel* channel);
void thermal_init(tessela_channel* channel);
void lifetime_extender_init(tessela_channel* channel);
void lifetime_extender_exit(tessela_channel* channel);
int smp_worker_start(tessela_channel* channel);
void smp_worker_stop(tessela_channel* channel);

// The board's cached temperatures for the data path's ageing model, in tenths of a degree (signed); 0
// while there is no reading (no worker runs, or no sensor answered yet).
int32_t sensor_nand_temp_avg(tessela_channel* channel);
int32_t sensor_board_temp(tessela_channel* channel);

// The board worker "%s-smp" of the master pipeline: its pass every 20 ms (sensors, controllers and the
// NAND throttle they add up to, write-regulation statistics, endurance report, fan check, lights, the
// FPGA upset counters), and its start and stop.
#pragma once

#include <cstdint>

struct tessela_channel;

#define SMP_WORKER_PERIOD_US 20000
#define SMP_WORKER_STOP_WAIT_US 100000
#define SMP_WORKER_SECOND_US 1000000ull
#define SMP_WORKER_FAN_CHECK_US 5000000ull
#define SMP_WORKER_FAN_WARNING_US 43200000000ull   // 12 hours
#define SMP_WORKER_STAT_CAP 1000000u                // larger throttles count as this much in the statistics
#define SMP_WORKER_STAT_SCALE 100000u
#define SMP_WORKER_AVERAGE_DIVISOR 10u
#define SMP_WORKER_AVERAGE_SAMPLES 60u
#define SMP_ENDURANCE_BYTES 10u
#define SMP_ENDURANCE_TB 1000000000000ull

// NAND operation time registers of the pipeline page, by THROTTLE_* index.
#define THROTTLE_REG_TREAD 0x90u
#define THROTTLE_REG_TPROG 0x94u
#define THROTTLE_REG_TERASE 0x98u

#define SMP_WORKER_DIR "smp"
#define SMP_WORKER_SENSORS_LEAF "sensors"
#define SMP_MSG_FAN "%s: Fan %u RPM less than minimum threshold %u\n"
#define SMP_MSG_PBW_ADDRESS "%s: PBW poll failed to get address\n"

// One pass at now (microseconds of uptime).
void smp_worker_poll(tessela_channel* master, uint64_t now_us);
void fan_check(tessela_channel* master, uint64_t now_us);
void endurance_report(tessela_channel* master);
// The write-regulation averages' sample buffers (60 each): 0, or -KNRV_ENOMEM with the averages that
// could not be made left unsampled.
int throttle_statistics_init(tessela_channel* master);
void throttle_statistics_free(tessela_channel* master);
// Lock mode holds the program time at value: every controller's last tPROG counts as that, so the
// first pass after the lock rewrites the registers from their bases.
void throttle_hold(tessela_channel* master, uint32_t value);

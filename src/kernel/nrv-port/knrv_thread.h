// Kernel threads of the driver (free ones placed on the board's node, ones bound to one processor),
// processor state, and the list of callbacks told about processors added at run time.
#pragma once

#include <nt/ntddk.h>

struct nand_dev;  // the board; owned by the front end

// A thread's function; its result is not used. The thread ends when it returns.
typedef int (*knrv_thread_fn)(void* arg);

// The front end answers, for a board, whether its interrupt affinity is configured and, when it is,
// the board's NUMA node. Unset, or answering false, means free threads get no affinity.
typedef bool (*knrv_board_node_fn)(struct nand_dev* board, USHORT* node);
extern knrv_board_node_fn knrv_board_node_hook;

// Bound threads running their function; unload waits for it to reach 0.
extern LONG knrv_running_bound_threads;

// Starts a free thread running fn(arg), placed on the board's node. The name is not used. 0 once the
// thread is created; -19 without a board (nothing happens, nothing is logged); -12 or the creation's
// error, logged, when no thread will run fn: an owner that waits for its thread must not wait then.
int knrv_kthread_create(knrv_thread_fn fn, void* arg, struct nand_dev* board, const char* name_fmt, ...);
// Starts a thread bound to processor cpu for its whole life. The name is not used. 0, or -19 when that
// processor is not active (nothing is logged), or a failure as above.
int knrv_kthread_create_on_cpu(knrv_thread_fn fn, void* arg, void* value, ULONG cpu, const char* name_fmt, ...);

// 1 when the processor with this index is active, else 0 (also for an index the system does not know).
int knrv_cpu_online(ULONG cpu);

// Event passed to the processor-change callbacks: a processor was added and is ready.
#define KNRV_CPU_HOTPLUG_ADDED 1

// Called under the list's spin lock (DISPATCH): must not block.
typedef void (*knrv_cpu_hotplug_fn)(int event, ULONG cpu);

// Joins callback (the per-processor workers' one) to the processor-change list, registering with the
// system on first use when it offers the routines. 0, or -12 when no node can be allocated.
// PASSIVE only; not serialised against itself (driver entry and unload call it).
int knrv_cpu_hotplug_register(knrv_cpu_hotplug_fn callback);
// Removes callback's node; when the list is then empty, deregisters from the system.
void knrv_cpu_hotplug_unregister(knrv_cpu_hotplug_fn callback);

// Keeps the caller on its processor until knrv_put_cpu (raising it to DISPATCH when below) and answers
// the processor's system-wide index; saved_irql is the level to return to.
ULONG knrv_get_cpu(KIRQL* saved_irql);
void knrv_put_cpu(KIRQL saved_irql);
// Active processors of every group: the size of per-processor tables.
ULONG knrv_active_cpu_count(void);

// True at DISPATCH or above, where the caller must neither wait nor take a mutex.
bool knrv_at_dispatch(void);
// The system-wide index of the processor the caller runs on (it may move unless it holds knrv_get_cpu).
ULONG knrv_current_cpu(void);
// Processors the system can ever have, of every group: the size of tables indexed by knrv_current_cpu.
ULONG knrv_possible_cpu_count(void);

// Kernel threads (free and bound start routines, the running-bound-threads counter), processor
// state and the processor-change list.
#include "nrv-port/knrv_thread.h"

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"

knrv_board_node_fn knrv_board_node_hook = nullptr;
LONG knrv_running_bound_threads = 0;

// Start record of a thread. The new thread owns it from creation on and frees it with the stored tag,
// so the creator never touches it after PsCreateSystemThread: the handle and client id it receives go
// to the creator's own stack, and these two fields stay empty.
struct knrv_thread_ctx {
    HANDLE thread;
    CLIENT_ID client_id;
    union {
        struct nand_dev* board;  // free threads
        void* value;             // bound threads
    };
    knrv_thread_fn fn;
    void* arg;
    ULONG tag;
    ULONG bound;
    ULONG cpu;
    ULONG reserved;
};
static_assert(sizeof(knrv_thread_ctx) == 64);
static_assert(offsetof(knrv_thread_ctx, board) == 24);
static_assert(offsetof(knrv_thread_ctx, tag) == 48);
static_assert(offsetof(knrv_thread_ctx, cpu) == 56);

// Runs the record's function and frees the record; the caller terminates the thread.
static void knrv_thread_run(knrv_thread_ctx* ctx) {
    const knrv_thread_fn fn = ctx->fn;
    void* const arg = ctx->arg;
    const ULONG tag = ctx->tag;
    fn(arg);
    ExFreePoolWithTag(ctx, tag);
}

static void knrv_free_thread_start(PVOID context) {
    knrv_thread_ctx* ctx = static_cast<knrv_thread_ctx*>(context);
    USHORT node = 0;
    PKE_QUERY_NODE_ACTIVE_AFFINITY node_affinity = knrv_globals.routines.ke_query_node_active_affinity;
    if (nrv_param_win_disable_all_affinity == 0 && knrv_board_node_hook && node_affinity &&
        knrv_board_node_hook(ctx->board, &node)) {
        GROUP_AFFINITY affinity = {};
        USHORT count = 0;
        node_affinity(node, &affinity, &count);
        // A node without active processors would leave the thread nowhere to run.
        if (affinity.Mask != 0) {
            GROUP_AFFINITY previous;
            KeSetSystemGroupAffinityThread(&affinity, &previous);
        }
    }
    knrv_thread_run(ctx);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static void knrv_bound_thread_start(PVOID context) {
    knrv_thread_ctx* ctx = static_cast<knrv_thread_ctx*>(context);
    PROCESSOR_NUMBER number;
    if (NT_SUCCESS(KeGetProcessorNumberFromIndex(ctx->cpu, &number))) {
        GROUP_AFFINITY affinity = {};
        affinity.Group = number.Group;
        affinity.Mask = (KAFFINITY)1 << number.Number;
        GROUP_AFFINITY previous;
        KeSetSystemGroupAffinityThread(&affinity, &previous);
    }
    InterlockedIncrement(&knrv_running_bound_threads);
    knrv_thread_run(ctx);
    InterlockedDecrement(&knrv_running_bound_threads);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static int knrv_thread_start(knrv_thread_fn fn, void* arg, void* board_or_value, bool bound, ULONG cpu) {
    knrv_thread_ctx* ctx = static_cast<knrv_thread_ctx*>(
        ExAllocatePoolWithTag(knrv_globals.pool_type, sizeof(knrv_thread_ctx), KNRV_TAG_THREAD));
    if (!ctx) {
        knrv_print("Failed to allocate thread context structure.\n", KNRV_LEVEL_ERROR);
        return -KNRV_ENOMEM;
    }
    *ctx = {};
    ctx->value = board_or_value;
    ctx->fn = fn;
    ctx->arg = arg;
    ctx->tag = KNRV_TAG_THREAD;
    ctx->bound = bound;
    ctx->cpu = cpu;

    // A kernel handle: the creator may be a control request's thread, standing in a user process.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    CLIENT_ID client_id = {};
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, &client_id,
                                           bound ? knrv_bound_thread_start : knrv_free_thread_start, ctx);
    if (!NT_SUCCESS(status)) {
        knrv_print("Failed to create new thread.\n", KNRV_LEVEL_ERROR);
        ExFreePoolWithTag(ctx, KNRV_TAG_THREAD);
        return knrv_ntstatus_to_errno(status);
    }
    ZwClose(handle);
    return 0;
}

int knrv_kthread_create(knrv_thread_fn fn, void* arg, struct nand_dev* board, const char* name_fmt, ...) {
    (void)name_fmt;
    if (!board) {
        return -KNRV_ENODEV;
    }
    return knrv_thread_start(fn, arg, board, false, 0);
}

int knrv_kthread_create_on_cpu(knrv_thread_fn fn, void* arg, void* value, ULONG cpu, const char* name_fmt, ...) {
    (void)name_fmt;
    if (!knrv_cpu_online(cpu)) {
        return -KNRV_ENODEV;
    }
    return knrv_thread_start(fn, arg, value, true, cpu);
}

int knrv_cpu_online(ULONG cpu) {
    PROCESSOR_NUMBER number;
    if (!NT_SUCCESS(KeGetProcessorNumberFromIndex(cpu, &number))) {
        return 0;
    }
    if (knrv_before_vista() && KeGetCurrentIrql() > APC_LEVEL) {
        return 1;
    }
    return (int)((KeQueryGroupAffinity(number.Group) >> number.Number) & 1);
}

// The processor-change list. Its lock is taken by the notification routine at DISPATCH, so members
// must not block; registering with the system happens outside it, since the system may call the
// notification routine from inside the registration.
struct knrv_hotplug_node {
    LIST_ENTRY link;
    knrv_cpu_hotplug_fn callback;
};

static void knrv_list_init(LIST_ENTRY* head) { head->Flink = head->Blink = head; }

static void knrv_list_append(LIST_ENTRY* head, LIST_ENTRY* entry) {
    entry->Flink = head;
    entry->Blink = head->Blink;
    head->Blink->Flink = entry;
    head->Blink = entry;
}

static void knrv_list_remove(LIST_ENTRY* entry) {
    entry->Blink->Flink = entry->Flink;
    entry->Flink->Blink = entry->Blink;
}

static struct {
    LIST_ENTRY members;
    KSPIN_LOCK lock;
    PVOID registration;  // null when the system offers no processor-change routines
    bool registered;
} knrv_hotplug;

static void knrv_cpu_change_notify(PVOID context, KE_PROCESSOR_CHANGE_NOTIFY_CONTEXT* change,
                                   NTSTATUS* operation_status) {
    (void)context;
    (void)operation_status;
    if (change->State != KeProcessorAddCompleteNotify) {
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&knrv_hotplug.lock, &irql);
    for (LIST_ENTRY* e = knrv_hotplug.members.Flink; e != &knrv_hotplug.members; e = e->Flink) {
        knrv_hotplug_node* node = reinterpret_cast<knrv_hotplug_node*>(e);
        node->callback(KNRV_CPU_HOTPLUG_ADDED, change->NtNumber);
    }
    KeReleaseSpinLock(&knrv_hotplug.lock, irql);
}

int knrv_cpu_hotplug_register(knrv_cpu_hotplug_fn callback) {
    knrv_hotplug_node* node = static_cast<knrv_hotplug_node*>(
        ExAllocatePoolWithTag(knrv_globals.pool_type, sizeof(knrv_hotplug_node), KNRV_TAG_SMALL));
    if (!node) {
        return -KNRV_ENOMEM;
    }
    node->callback = callback;
    if (!knrv_hotplug.registered) {
        knrv_list_init(&knrv_hotplug.members);
        KeInitializeSpinLock(&knrv_hotplug.lock);
        knrv_hotplug.registration = nullptr;
        // Processors existing now are reported during registration; the list is still empty, so
        // they reach no member.
        if (knrv_globals.routines.ke_register_processor_change_callback &&
            knrv_globals.routines.ke_deregister_processor_change_callback) {
            knrv_hotplug.registration = knrv_globals.routines.ke_register_processor_change_callback(
                knrv_cpu_change_notify, nullptr, KE_PROCESSOR_CHANGE_ADD_EXISTING);
        }
        knrv_hotplug.registered = true;
    }
    KIRQL irql;
    KeAcquireSpinLock(&knrv_hotplug.lock, &irql);
    knrv_list_append(&knrv_hotplug.members, &node->link);
    KeReleaseSpinLock(&knrv_hotplug.lock, irql);
    return 0;
}

void knrv_cpu_hotplug_unregister(knrv_cpu_hotplug_fn callback) {
    if (!knrv_hotplug.registered) {
        return;
    }
    knrv_hotplug_node* found = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&knrv_hotplug.lock, &irql);
    for (LIST_ENTRY* e = knrv_hotplug.members.Flink; e != &knrv_hotplug.members; e = e->Flink) {
        knrv_hotplug_node* node = reinterpret_cast<knrv_hotplug_node*>(e);
        if (node->callback == callback) {
            knrv_list_remove(&node->link);
            found = node;
            break;
        }
    }
    const bool empty = knrv_hotplug.members.Flink == &knrv_hotplug.members;
    KeReleaseSpinLock(&knrv_hotplug.lock, irql);
    if (found) {
        ExFreePoolWithTag(found, KNRV_TAG_SMALL);
    }
    if (empty) {
        if (knrv_hotplug.registration) {
            knrv_globals.routines.ke_deregister_processor_change_callback(knrv_hotplug.registration);
            knrv_hotplug.registration = nullptr;
        }
        knrv_hotplug.registered = false;
    }
}

ULONG knrv_get_cpu(KIRQL* saved_irql) {
    *saved_irql = KeGetCurrentIrql();
    if (*saved_irql < DISPATCH_LEVEL) {
        KIRQL ignored;
        KeRaiseIrql(DISPATCH_LEVEL, &ignored);
    }
    PROCESSOR_NUMBER number;
    return KeGetCurrentProcessorNumberEx(&number);
}

void knrv_put_cpu(KIRQL saved_irql) {
    if (saved_irql < DISPATCH_LEVEL) {
        KeLowerIrql(saved_irql);
    }
}

ULONG knrv_active_cpu_count(void) {
    return KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
}

bool knrv_at_dispatch(void) { return KeGetCurrentIrql() >= DISPATCH_LEVEL; }

ULONG knrv_current_cpu(void) { return KeGetCurrentProcessorNumberEx(nullptr); }

ULONG knrv_possible_cpu_count(void) { return KeQueryMaximumProcessorCountEx(ALL_PROCESSOR_GROUPS); }

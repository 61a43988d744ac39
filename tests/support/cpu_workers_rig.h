// The machine the completion-worker tests run on: eight possible processors of which 0-4 are active and
// 5-7 can be hot-added; starting the workers and queueing retired requests to them by their links.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kernel_fixture.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_thread.h"
#include "nrvplat/kernel.h"

namespace cpu_workers_rig {

constexpr ULONG kActive = 5;

inline void configure(nrvplat::KernelConfig& config) {
    nrvplat::ProcessorGroup group;
    group.possible = 8;
    group.active_mask = 0x1F;
    config.groups = {group};
    config.nodes = {nrvplat::NumaNode{0, 0, 0x1F}};
}

// The system version and optional routines that thread binding and hot-add rely on.
inline void prepare_kernel() {
    knrv_read_system_version();
    knrv_store_system_version();
    knrv_lookup_optional_routines();
}

// Workers change their state under their lock; the test reads it there too.
inline LONG worker_state(ULONG cpu) {
    nrv_cpu_var* var = cpu_worker(cpu);
    knrv_spin_lock(&var->lock);
    const LONG state = var->state;
    knrv_spin_unlock(&var->lock);
    return state;
}

// Starts the workers (operations registered already) and waits until every active one runs.
inline void start() {
    ASSERT_EQ(cpu_workers_start(), 0);
    ASSERT_TRUE(eventually([] {
        for (ULONG i = 0; i < kActive; ++i) {
            if (worker_state(i) != NRV_CPU_RUNNING) return false;
        }
        return true;
    }));
}

// Hands the links, in this order, to the workers as one retired list.
inline void queue(const std::vector<LIST_ENTRY*>& links) {
    LIST_ENTRY head;
    head.Flink = head.Blink = &head;
    for (LIST_ENTRY* link : links) {
        link->Flink = &head;
        link->Blink = head.Blink;
        head.Blink->Flink = link;
        head.Blink = link;
    }
    cpu_queue_completions(&head);
    EXPECT_EQ(head.Flink, &head);
}

}  // namespace cpu_workers_rig

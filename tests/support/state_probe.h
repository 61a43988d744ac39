// Whether an operation announced a change on a state variable: a waiter queued on the state's condition
// variable before the operation is still queued afterwards exactly when nothing was broadcast.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "kernel_fixture.h"
#include "nrv-port/knrv_sync.h"
#include "nrvplat/kernel.h"

inline bool state_change_announced(knrv_state_var* s, const std::function<void()>& op) {
    std::atomic<bool> ready{false};
    std::thread waiter([&] {
        nrvplat::attach_thread("state-waiter");
        knrv_spin_lock(&s->lock);
        ready = true;
        knrv_cv_wait(&s->cv, &s->lock, KNRV_WAIT_FOREVER, FALSE);
        knrv_spin_unlock(&s->lock);
        nrvplat::detach_thread();
    });
    EXPECT_TRUE(eventually([&] {
        knrv_spin_lock(&s->lock);
        const bool queued = ready;
        knrv_spin_unlock(&s->lock);
        return queued;
    }));
    op();
    const bool announced = knrv_cv_signal(&s->cv) == 0;
    waiter.join();
    return announced;
}

// Long-running operations: a handle that is also a runnable operation, run on a detached worker thread,
// polled for its progress and collected by a wait that runs the releases of its setup steps.
#pragma once

#include <cstdint>

#include "handle.h"
#include "win32/pthread.h"

namespace hxl {

class operation_handle : public handle_base {
public:
    operation_handle();
    ~operation_handle() override;

    // The steps a concrete operation fills in; each reports into the record it is given (the
    // operation's result record, or null for a release after an earlier failure).
    virtual int64_t setup_first(hxl_error* result) = 0;
    virtual int64_t setup_second(hxl_error* result) = 0;
    virtual void run(hxl_error* result) = 0;
    virtual int64_t release_second(hxl_error* result) = 0;
    virtual int64_t release_first(hxl_error* result) = 0;
    // 0 to 100; called while the run is going on, under the state mutex.
    virtual uint8_t progress_percent() = 0;

    // Runs the setup steps on the caller's thread, then the run on a worker that holds the run mutex
    // by the time this returns (or on the caller's thread when no worker can be made).
    void runner_start();
    bool running();
    uint8_t progress();
    // Waits for the end of the run, runs the releases once and answers the result code.
    int64_t runner_wait(hxl_error* error);

private:
    static void* worker_main(void* operation);
    void work();

    pthread_t worker_{};
    pthread_mutex_t run_mutex_;
    pthread_mutex_t state_mutex_;
    hxl_error result_{};
    uint8_t started_ = 0;
    uint8_t finished_ = 0;
    uint8_t first_setup_done_ = 0;
    uint8_t second_setup_done_ = 0;
};

operation_handle* as_operation_handle(hxl_handle* handle);

}  // namespace hxl

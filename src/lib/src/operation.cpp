// The runner of long-running operations. The worker holds the run mutex from before it says it has
// started until after it has finished, and the start returns only once it has said so: a wait that
// takes the run mutex therefore always sees the end of the run. Lock order: run mutex, then state mutex.
#include "operation.h"

#include <cstring>

#include "error.h"
#include "win32/objbase.h"
#include "win32/windows.h"

namespace hxl {

namespace {

// The start spins on the performance counter in rounds of this length until the worker has started.
constexpr int64_t start_poll_microseconds = 500;
// Counter ticks are multiplied by this before the division by the frequency, since dividing first
// would drop everything under a second.
constexpr int64_t microseconds_per_second = 1000000;

// Busy-waits without sleeping or giving up the processor. At a counter frequency of 10,000,000,
// 5,000 ticks give 5,000 * 1,000,000 / 10,000,000 = 500 and the round ends.
void spin_one_round() {
    LARGE_INTEGER frequency, then, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&then);
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - then.QuadPart) * microseconds_per_second / frequency.QuadPart < start_poll_microseconds);
}

// Holds the mutex for the length of a scope, so the early returns below release it too. Copying is
// deleted because a second owner would unlock the same mutex twice.
class state_lock {
public:
    explicit state_lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~state_lock() { pthread_mutex_unlock(mutex_); }
    state_lock(const state_lock&) = delete;
    state_lock& operator=(const state_lock&) = delete;

private:
    pthread_mutex_t* mutex_;
};

}  // namespace

operation_handle::operation_handle() {
    pthread_mutex_init(&run_mutex_, nullptr);
    pthread_mutex_init(&state_mutex_, nullptr);
}

operation_handle::~operation_handle() {
    pthread_mutex_destroy(&state_mutex_);
    pthread_mutex_destroy(&run_mutex_);
}

// Null for a null handle and for a handle of another kind, which is how the entry points below
// tell a wrong handle. The cast reads the object's type, so the handle must still be alive.
operation_handle* as_operation_handle(hxl_handle* handle) { return dynamic_cast<operation_handle*>(handle); }

// A failed setup is judged by the code in the result record, not by the steps' return values, so a
// step has to put its failure there. The run is then skipped and the failure is kept for
// runner_wait.
void operation_handle::runner_start() {
    {
        state_lock l(&state_mutex_);
        started_ = 0;
        finished_ = 0;
    }
    result_.code = HXL_SUCCESS;
    if (setup_first(&result_) == 0) {
        first_setup_done_ = 1;
        if (setup_second(&result_) == 0) second_setup_done_ = 1;
    }
    if (result_.code != 0) {
        state_lock l(&state_mutex_);
        // Finished is set without started: running() answers false, progress() stays at 0, and a
        // wait gets the run mutex at once.
        finished_ = 1;
        return;
    }
    if (pthread_create(&worker_, nullptr, worker_main, this) != 0) {
        // Without a worker the run happens here, so the start returns only after its end and a
        // later wait has nothing to wait for.
        work();
        return;
    }
    // Nobody joins the worker; runner_wait learns of its end through the run mutex instead.
    pthread_detach(worker_);
    // The spin is done with no lock held, so that the worker can take the state mutex to set
    // started_.
    for (;;) {
        spin_one_round();
        state_lock l(&state_mutex_);
        if (started_) return;
    }
}

// The worker gets a bare pointer, so the operation must outlive the run.
void* operation_handle::worker_main(void* operation) {
    static_cast<operation_handle*>(operation)->work();
    return nullptr;
}

void operation_handle::work() {
    // A CoInitializeEx that succeeds has to be matched by a CoUninitialize on the same thread, and
    // a failed one must not be; the flag remembers which it was.
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    pthread_mutex_lock(&run_mutex_);
    {
        state_lock l(&state_mutex_);
        started_ = 1;
    }
    // Run without the state mutex, so that running() and progress() can answer in the meantime.
    run(&result_);
    {
        state_lock l(&state_mutex_);
        finished_ = 1;
    }
    pthread_mutex_unlock(&run_mutex_);
    if (com) CoUninitialize();
}

bool operation_handle::running() {
    state_lock l(&state_mutex_);
    return started_ && !finished_;
}

// Calls progress_percent with the state mutex held, so an implementation must not call running()
// or progress() itself.
uint8_t operation_handle::progress() {
    state_lock l(&state_mutex_);
    if (!started_) return 0;
    if (finished_) return 100;
    return progress_percent();
}

// The releases go in the reverse order of the setups, and only for setups that succeeded. Each
// flag is cleared before its release, so a second wait skips both and returns the stored code
// again. If release_second records a failure, release_first gets null and cannot overwrite it.
int64_t operation_handle::runner_wait(hxl_error* error) {
    pthread_mutex_lock(&run_mutex_);
    {
        state_lock l(&state_mutex_);
        // A release reports only when nothing failed before it.
        if (second_setup_done_) {
            second_setup_done_ = 0;
            release_second(result_.code == 0 ? &result_ : nullptr);
        }
        if (first_setup_done_) {
            first_setup_done_ = 0;
            release_first(result_.code == 0 ? &result_ : nullptr);
        }
    }
    const int64_t code = result_.code;
    if (code != 0 && error != nullptr) *error = result_;
    pthread_mutex_unlock(&run_mutex_);
    return code;
}

}  // namespace hxl

// Success here means only that the handle was an operation; a failed setup is reported by
// hxl_op_wait_for_result.
extern "C" int64_t hxl_op_start(hxl_handle* handle, hxl_error* error) {
    using namespace hxl;
    clear_error(error);
    operation_handle* operation = as_operation_handle(handle);
    if (operation == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    operation->runner_start();
    return HXL_SUCCESS;
}

extern "C" bool hxl_op_is_running(hxl_handle* handle) {
    hxl::operation_handle* operation = hxl::as_operation_handle(handle);
    return operation != nullptr && operation->running();
}

extern "C" uint8_t hxl_op_get_progress_percent(hxl_handle* handle) {
    hxl::operation_handle* operation = hxl::as_operation_handle(handle);
    return operation != nullptr ? operation->progress() : 0;
}

extern "C" int64_t hxl_op_wait_for_result(hxl_handle* handle, hxl_error* error) {
    using namespace hxl;
    clear_error(error);
    operation_handle* operation = as_operation_handle(handle);
    if (operation == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    return operation->runner_wait(error);
}

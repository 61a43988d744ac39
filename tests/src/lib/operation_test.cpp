// The runner of long-running operations with a test operation: its setup and release steps in order,
// what a failed step leaves to the wait, the run on a worker thread with COM of its own (or on the
// caller's when no thread can be made), the progress while it runs, and an operation cancelled by its
// caller.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "lib_probe_handle.h"
#include "operation.h"
#include "win32/objbase.h"

using namespace hxl;

namespace {

// An operation whose steps are scripted: each setup answers its code, each step is logged with whether
// it was given the result record, and the run waits for the test to let it go or to cancel it.
class TestOperation : public operation_handle {
public:
    uint32_t object_kind() const override { return 0; }
    const char* type_name() const override { return "test-op"; }
    int64_t fetch_group(uint16_t, hxl_error*) override { return HXL_SUCCESS; }
    int64_t attribute_group(uint32_t, uint16_t*, hxl_error* error) override {
        return set_error_code(HXL_ERR_UNSUPPORTED_METHOD, error);
    }

    int64_t setup_first(hxl_error* result) override {
        log("setup_first", result);
        return first_code ? set_error_code(first_code, result) : 0;
    }
    int64_t setup_second(hxl_error* result) override {
        log("setup_second", result);
        return second_code ? set_error_code(second_code, result) : 0;
    }
    void run(hxl_error* result) override {
        run_thread = std::this_thread::get_id();
        // The worker's apartment is its own, already multithreaded.
        com_on_worker = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoUninitialize();
        std::unique_lock<std::mutex> l(lock);
        running = true;
        changed.notify_all();
        changed.wait(l, [&] { return go || cancel; });
        if (cancel) set_error_code(HXL_ERR_CANCELED, result);
    }
    int64_t release_second(hxl_error* result) override {
        log("release_second", result);
        return 0;
    }
    int64_t release_first(hxl_error* result) override {
        log("release_first", result);
        return 0;
    }
    uint8_t progress_percent() override { return percent; }

    void wait_until_running() {
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, [&] { return running; });
    }
    void let_go() {
        std::lock_guard<std::mutex> l(lock);
        go = true;
        changed.notify_all();
    }
    // The next run goes through without waiting; the log starts again.
    void rerun() {
        std::lock_guard<std::mutex> l(lock);
        cancel = false;
        go = true;
        steps_.clear();
    }
    void cancel_it() {
        std::lock_guard<std::mutex> l(lock);
        cancel = true;
        changed.notify_all();
    }
    std::vector<std::string> steps() {
        std::lock_guard<std::mutex> l(lock);
        return steps_;
    }

    int64_t first_code = 0, second_code = 0;
    std::atomic<uint8_t> percent{0};
    std::thread::id run_thread;
    HRESULT com_on_worker = E_INVALIDARG;

private:
    void log(const char* step, hxl_error* result) {
        std::lock_guard<std::mutex> l(lock);
        steps_.push_back(std::string(step) + (result ? "(result)" : "(null)"));
    }
    std::mutex lock;
    std::condition_variable changed;
    bool running = false, go = false, cancel = false;
    std::vector<std::string> steps_;
};

TEST(Operation, AHandleThatIsNoOperationIsRefused) {
    ProbeHandle probe(9);
    hxl_error record{};
    EXPECT_EQ(hxl_op_start(&probe, &record), HXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(record.code, HXL_ERR_INVALID_HANDLE);
    EXPECT_EQ(hxl_op_wait_for_result(&probe, &record), HXL_ERR_INVALID_HANDLE);
    EXPECT_STREQ(record.message, "Invalid handle.");
    EXPECT_FALSE(hxl_op_is_running(&probe));
    EXPECT_EQ(hxl_op_get_progress_percent(&probe), 0);
    EXPECT_EQ(hxl_op_start(nullptr, nullptr), HXL_ERR_INVALID_HANDLE);
    EXPECT_FALSE(hxl_op_is_running(nullptr));
}

TEST(Operation, ARunGoesOnAWorkerAndTheWaitReleasesBothSteps) {
    TestOperation op;
    EXPECT_EQ(hxl_op_get_progress_percent(&op), 0);
    hxl_error record;
    memset(&record, 0x55, sizeof(record));
    ASSERT_EQ(hxl_op_start(&op, &record), HXL_SUCCESS);
    EXPECT_EQ(record.code, HXL_SUCCESS);
    op.wait_until_running();
    EXPECT_TRUE(hxl_op_is_running(&op));
    op.percent = 42;
    EXPECT_EQ(hxl_op_get_progress_percent(&op), 42);
    EXPECT_NE(op.run_thread, std::this_thread::get_id());
    EXPECT_EQ(op.com_on_worker, S_FALSE);
    op.let_go();

    memset(&record, 0x55, sizeof(record));
    EXPECT_EQ(hxl_op_wait_for_result(&op, &record), HXL_SUCCESS);
    EXPECT_EQ(record.code, HXL_SUCCESS);
    EXPECT_STREQ(record.message, "");
    EXPECT_FALSE(hxl_op_is_running(&op));
    EXPECT_EQ(hxl_op_get_progress_percent(&op), 100);
    const std::vector<std::string> expected = {"setup_first(result)", "setup_second(result)",
                                               "release_second(result)", "release_first(result)"};
    EXPECT_EQ(op.steps(), expected);
    // A second wait has nothing left to release and answers the same.
    EXPECT_EQ(hxl_op_wait_for_result(&op, &record), HXL_SUCCESS);
    EXPECT_EQ(op.steps(), expected);
}

TEST(Operation, AFailedFirstSetupRunsNothingAndReleasesNothing) {
    TestOperation op;
    op.first_code = HXL_ERR_BUSY;
    ASSERT_EQ(hxl_op_start(&op, nullptr), HXL_SUCCESS);  // the start reports only the wrong type
    EXPECT_FALSE(hxl_op_is_running(&op));
    EXPECT_EQ(hxl_op_get_progress_percent(&op), 0);
    hxl_error record{};
    EXPECT_EQ(hxl_op_wait_for_result(&op, &record), HXL_ERR_BUSY);
    EXPECT_STREQ(record.message, "The device is busy.");
    EXPECT_EQ(op.steps(), (std::vector<std::string>{"setup_first(result)"}));
}

TEST(Operation, AFailedSecondSetupReleasesTheFirstWithoutTheRecord) {
    TestOperation op;
    op.second_code = HXL_ERR_OUT_OF_MEMORY;
    ASSERT_EQ(hxl_op_start(&op, nullptr), HXL_SUCCESS);
    hxl_error record{};
    EXPECT_EQ(hxl_op_wait_for_result(&op, &record), HXL_ERR_OUT_OF_MEMORY);
    EXPECT_STREQ(record.message, "Out of memory.");
    EXPECT_EQ(op.steps(), (std::vector<std::string>{"setup_first(result)", "setup_second(result)",
                                                    "release_first(null)"}));
}

TEST(Operation, ACancelledRunReportsItAndTheOperationStartsAgain) {
    TestOperation op;
    ASSERT_EQ(hxl_op_start(&op, nullptr), HXL_SUCCESS);
    op.wait_until_running();
    op.cancel_it();
    hxl_error record{};
    EXPECT_EQ(hxl_op_wait_for_result(&op, &record), HXL_ERR_CANCELED);
    EXPECT_STREQ(record.message, "Canceled.");
    // The releases saw the failure and were not given the record.
    const std::vector<std::string> expected = {"setup_first(result)", "setup_second(result)", "release_second(null)",
                                               "release_first(null)"};
    EXPECT_EQ(op.steps(), expected);
    EXPECT_EQ(hxl_op_wait_for_result(&op, nullptr), HXL_ERR_CANCELED);

    // A new start clears the outcome and sets up again.
    op.rerun();
    ASSERT_EQ(hxl_op_start(&op, nullptr), HXL_SUCCESS);
    EXPECT_EQ(hxl_op_wait_for_result(&op, &record), HXL_SUCCESS);
    EXPECT_EQ(record.code, HXL_SUCCESS);
    EXPECT_EQ(op.steps(), (std::vector<std::string>{"setup_first(result)", "setup_second(result)",
                                                    "release_second(result)", "release_first(result)"}));
}

TEST(Operation, WithoutAWorkerTheRunHappensInsideTheStart) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    // A child as nobody with no room for another thread of that user.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit none{0, 0};
        if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(2);
        TestOperation op;
        op.let_go();
        if (hxl_op_start(&op, nullptr) != HXL_SUCCESS) _exit(3);
        // Already over when the start returns, and run by this thread.
        if (op.run_thread != std::this_thread::get_id() || hxl_op_is_running(&op)) _exit(4);
        if (hxl_op_get_progress_percent(&op) != 100) _exit(5);
        if (hxl_op_wait_for_result(&op, nullptr) != HXL_SUCCESS || op.steps().size() != 4) _exit(6);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// Test fixture of the kernel stand-in: a kernel on a private root folder per test, the test's thread
// registered as a kernel thread, and fault reports checked against what the test declared.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nrvplat/kernel.h"

// Polls until cond holds (true) or a few seconds pass (false): bounds the real time other threads get to
// reach a state, never a time-out of the code under test.
bool eventually(const std::function<bool()>& cond);

class KernelTest : public ::testing::Test {
protected:
    // Change the configuration before the kernel starts (root and clock mode are set already).
    virtual void configure(nrvplat::KernelConfig& config) { (void)config; }

    void SetUp() override;
    void TearDown() override;

    // Declare that a fault of this name is expected (at least once). Any undeclared fault fails the test.
    void expect_fault(const std::string& name);
    std::vector<nrvplat::FaultReport> faults() const;
    size_t fault_count(const std::string& name) const;

    const std::string& root() const { return root_; }

    // Start a host thread registered as a kernel thread; join it with .join().
    static std::thread kernel_thread(std::function<void()> body, const char* name = "test-worker");
    // Runs body on a kernel thread while the clock moves on whenever it sleeps, so the sleeps of the
    // code under test pass without real waiting.
    static void with_clock_running(const std::function<void()>& body, uint64_t step_100ns = 50000) {
        std::atomic<bool> done{false};
        std::thread t = kernel_thread([&] {
            body();
            done = true;
        });
        while (!done) {
            if (nrvplat::blocked_waiters() > 0) {
                nrvplat::clock_advance(step_100ns);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            } else {
                std::this_thread::yield();
            }
        }
        t.join();
    }

    static bool eventually(const std::function<bool()>& cond) { return ::eventually(cond); }
    // Runs body on a kernel thread and answers once it returned. A body still running after the bound of
    // eventually ends the test process with a failure: nothing can stop a thread stuck in a loop.
    static void must_return(std::function<void()> body, const char* what);

private:
    std::string root_;
};

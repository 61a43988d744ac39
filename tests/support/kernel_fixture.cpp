// The kernel test fixture: private root, manual clock, the test thread attached, fault bookkeeping.
#include "kernel_fixture.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

namespace {

// The hook is process-wide, so the bookkeeping is too; one fixture runs at a time.
std::mutex g_mu;
std::vector<nrvplat::FaultReport> g_faults;
// Names declared by expect_fault; like g_faults, read and changed only under g_mu.
std::set<std::string> g_expected;

}  // namespace

void KernelTest::SetUp() {
    // mkdtemp replaces the X's in place, so the template must be a writable array.
    char dir[] = "/tmp/nrvk-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_faults.clear();
        g_expected.clear();
    }
    // Installed before kernel_start, so faults reported during the start are recorded too.
    nrvplat::set_fault_hook([](const nrvplat::FaultReport& r) {
        std::lock_guard<std::mutex> l(g_mu);
        g_faults.push_back(r);
    });
    nrvplat::KernelConfig config;
    config.root = root_;
    config.clock_mode = nrvplat::ClockMode::manual;
    // Runs after the defaults are set, so an override can replace them, and before the kernel
    // reads them.
    configure(config);
    nrvplat::kernel_start(config);
    nrvplat::attach_thread("test");
}

void KernelTest::TearDown() {
    // Stopped before the check below, while the hook is still set, so faults reported during the
    // stop count as well.
    nrvplat::kernel_stop();
    nrvplat::detach_thread();
    {
        std::lock_guard<std::mutex> l(g_mu);
        std::set<std::string> seen;
        for (const nrvplat::FaultReport& r : g_faults) {
            seen.insert(r.name);
            // Each undeclared report fails the test, while a declared name may occur any number of
            // times from one up.
            if (!g_expected.count(r.name)) ADD_FAILURE() << "undeclared kernel fault:\n" << r.text();
        }
        for (const std::string& name : g_expected) {
            if (!seen.count(name)) ADD_FAILURE() << "expected kernel fault not reported: " << name;
        }
    }
    nrvplat::set_fault_hook(nullptr);
    std::error_code ec;
    // root_ is still empty if mkdtemp failed. The error_code overload keeps a failed removal from
    // throwing.
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

void KernelTest::expect_fault(const std::string& name) {
    std::lock_guard<std::mutex> l(g_mu);
    g_expected.insert(name);
}

std::vector<nrvplat::FaultReport> KernelTest::faults() const {
    std::lock_guard<std::mutex> l(g_mu);
    return g_faults;
}

size_t KernelTest::fault_count(const std::string& name) const {
    std::lock_guard<std::mutex> l(g_mu);
    size_t n = 0;
    for (const nrvplat::FaultReport& r : g_faults) n += r.name == name;
    return n;
}

std::thread KernelTest::kernel_thread(std::function<void()> body, const char* name) {
    // Copied because the caller's string may be gone by the time the thread reads it.
    std::string n = name ? name : "test-worker";
    return std::thread([body = std::move(body), n] {
        nrvplat::attach_thread(n.c_str());
        body();
        nrvplat::detach_thread();
    });
}

void KernelTest::must_return(std::function<void()> body, const char* what) {
    // Shared with the thread, so the flag lives as long as either side uses it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t = kernel_thread([body = std::move(body), done] {
        body();
        *done = true;
    });
    if (!eventually([&] { return done->load(); })) {
        std::fprintf(stderr, "FAILED: %s never returned\n", what);
        std::fflush(stderr);
        // Leaving by return would destroy a joinable std::thread, which calls std::terminate, and
        // a join would wait forever.
        std::_Exit(1);
    }
    t.join();
}

bool eventually(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the deadline, so it is evaluated at least once.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

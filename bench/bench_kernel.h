// The kernel stand-in for the length of one benchmark, on the calling thread; every benchmark file
// of nrv_bench starts one per benchmark run.
#pragma once

#include <filesystem>

#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_sync.h"
#include "nrvplat/kernel.h"

namespace {

// A kernel for the length of one benchmark, on the calling thread.
class BenchKernel {
public:
    explicit BenchKernel(bool native_rwlock = false) {
        root_ = std::filesystem::temp_directory_path() / "nrv-bench-root";
        std::filesystem::create_directories(root_);
        nrvplat::KernelConfig config;
        config.root = root_.string();
        for (const char* name : {"ExAcquireSpinLockExclusiveAtDpcLevel", "ExAcquireSpinLockSharedAtDpcLevel",
                                 "ExReleaseSpinLockExclusiveFromDpcLevel", "ExReleaseSpinLockSharedFromDpcLevel"}) {
            config.optional_routines[name] = native_rwlock;
        }
        nrvplat::kernel_start(config);
        nrvplat::attach_thread("bench");
        knrv_read_system_version();
        knrv_lookup_optional_routines();
        knrv_rwlock_select();
    }
    ~BenchKernel() {
        nrvplat::detach_thread();
        nrvplat::kernel_stop();
        std::filesystem::remove_all(root_);
    }

private:
    std::filesystem::path root_;
};

}  // namespace

// The System event log of the machine, as the kernel's event tracing and error log append to it.
#include <cerrno>
#include <memory>
#include <mutex>

#include "internal.h"

namespace nrvplat::detail {

namespace {

struct SystemLog {
    std::mutex mu;
    std::shared_ptr<nrvstore::EventStore> store;  // null without a root
};
SystemLog& system_log() {
    static SystemLog s;
    return s;
}

}  // namespace

void system_log_start(const KernelConfig& config) {
    SystemLog& s = system_log();
    std::lock_guard<std::mutex> g(s.mu);
    s.store = config.root.empty() ? nullptr : std::make_shared<nrvstore::EventStore>(config.root, config.log_rotate_bytes);
}

void system_log_stop() {
    SystemLog& s = system_log();
    std::lock_guard<std::mutex> g(s.mu);
    s.store.reset();
}

int system_log_append(nrvstore::EventRecord* record) {
    std::shared_ptr<nrvstore::EventStore> store;
    {
        SystemLog& s = system_log();
        std::lock_guard<std::mutex> g(s.mu);
        store = s.store;
    }
    return store ? store->append(nrvstore::EventLogName::system, record) : -ENOENT;
}

}  // namespace nrvplat::detail

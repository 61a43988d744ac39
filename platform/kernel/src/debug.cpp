// Kernel debug output (DbgPrintEx, vDbgPrintEx): formatted by the kernel's rules, never filtered,
// kept in a capture for tests and appended to <root>/debug.log. Also the logging area's start and stop.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>

#include "internal.h"
#include "nrvplat/services.h"

namespace nrvplat {

namespace {

constexpr size_t capture_limit = 65536;  // oldest lines go first in a long-running machine
constexpr size_t line_limit = 1u << 20;  // a runaway width cannot make a line of gigabytes

struct DebugState {
    std::mutex mu;
    std::deque<DebugLine> lines;
    int log_fd = -1;
};
DebugState& state() {
    static DebugState s;
    return s;
}

void append_to_log(int fd, const DebugLine& line) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    char head[96];
    std::snprintf(head, sizeof head, "[%" PRIu64 ".%07" PRIu64 "] cpu %u component %u level %u: ", line.time / 10000000,
                  line.time % 10000000, line.processor, line.component, line.level);
    std::string record = head + text + "\n";
    // One write per line, so lines of several threads do not interleave within a line.
    ssize_t n = ::write(fd, record.data(), record.size());
    (void)n;
}

}  // namespace

std::vector<DebugLine> debug_capture() {
    std::lock_guard<std::mutex> g(state().mu);
    return {state().lines.begin(), state().lines.end()};
}

void clear_debug_capture() {
    std::lock_guard<std::mutex> g(state().mu);
    state().lines.clear();
}

namespace detail {

void debug_start(const KernelConfig& config) {
    DebugState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    s.lines.clear();
    if (!config.root.empty()) s.log_fd = ::open((config.root + "/debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void debug_stop() {
    DebugState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.log_fd >= 0) ::close(s.log_fd);
    s.log_fd = -1;
}

void logging_start(const KernelConfig& config) {
    debug_start(config);
    system_log_start(config);
    etw_start(config);
    errorlog_start(config);
}

void logging_stop() {
    errorlog_stop();
    etw_stop();
    system_log_stop();
    debug_stop();
}

}  // namespace detail
}  // namespace nrvplat

extern "C" {

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, const char* Format, va_list arglist) {
    using namespace nrvplat;
    if (!detail::current_thread("vDbgPrintEx")) return (ULONG)STATUS_UNSUCCESSFUL;
    if (!Format) return (ULONG)STATUS_INVALID_PARAMETER;
    DebugLine line;
    line.component = ComponentId;
    line.level = Level;
    line.processor = detail::current_processor();
    line.time = clock_elapsed();
    detail::kernel_vformat(&line.text, Format, arglist, line_limit);  // a refused conversion ends the text there
    DebugState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.log_fd >= 0) append_to_log(s.log_fd, line);
    if (s.lines.size() >= capture_limit) s.lines.pop_front();
    s.lines.push_back(std::move(line));
    return (ULONG)STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, const char* Format, ...) {
    va_list ap;
    va_start(ap, Format);
    ULONG st = vDbgPrintEx(ComponentId, Level, Format, ap);
    va_end(ap);
    return st;
}

}  // extern "C"

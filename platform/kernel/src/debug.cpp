// Kernel debug output (DbgPrintEx, vDbgPrintEx): formatted by the kernel's rules, never filtered,
// kept in a capture for tests and appended to <root>/debug.log. Also the logging area's start and stop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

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
    std::string log_path;
    uint64_t log_bytes = 0;   // the size of debug.log
    uint64_t rotate_bytes = 0;
};
DebugState& state() {
    static DebugState s;
    return s;
}

int open_log(const std::string& path, uint64_t* bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    *bytes = fd >= 0 && ::fstat(fd, &st) == 0 ? (uint64_t)st.st_size : 0;
    return fd;
}

// A full log becomes debug.log.1 (the one before goes) and a new one begins: the newest lines are kept.
void rotate_log(DebugState& s) {
    ::close(s.log_fd);
    (void)::rename(s.log_path.c_str(), (s.log_path + ".1").c_str());
    s.log_fd = open_log(s.log_path, &s.log_bytes);
}

void append_to_log(DebugState& s, const DebugLine& line) {
    std::string text = line.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    char head[96];
    std::snprintf(head, sizeof head, "[%" PRIu64 ".%07" PRIu64 "] cpu %u component %u level %u: ", line.time / 10000000,
                  line.time % 10000000, line.processor, line.component, line.level);
    std::string record = head + text + "\n";
    if (s.rotate_bytes && s.log_bytes > 0 && s.log_bytes + record.size() > s.rotate_bytes) rotate_log(s);
    if (s.log_fd < 0) return;
    // One write per line, so lines of several threads do not interleave within a line.
    const ssize_t n = ::write(s.log_fd, record.data(), record.size());
    if (n > 0) s.log_bytes += (uint64_t)n;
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
    s.rotate_bytes = config.log_rotate_bytes;
    if (!config.root.empty()) {
        s.log_path = config.root + "/debug.log";
        s.log_fd = open_log(s.log_path, &s.log_bytes);
    }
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
    if (s.log_fd >= 0) append_to_log(s, line);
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

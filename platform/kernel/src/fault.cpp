// Fault reports: the record of a broken kernel rule, the host's hook, and the default of printing and
// appending to <root>/crash.txt, then going on (checked) or halting with status 4 (fatal).
#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal.h"

namespace nrvplat {

namespace {

std::mutex g_hook_mu;
std::shared_ptr<FaultHook> g_hook;

std::string capture_backtrace() {
    void* frames[48];
    int n = backtrace(frames, 48);
    std::string out;
    char** names = backtrace_symbols(frames, n);
    // Skip report_fault and capture_backtrace themselves.
    for (int i = 2; i < n; ++i) {
        out += "  ";
        out += names ? names[i] : "?";
        out += '\n';
    }
    free(names);
    return out;
}

}  // namespace

std::string FaultReport::text() const {
    std::string t;
    char line[512];
    snprintf(line, sizeof line, "*** %s fault: %s", fault_class == FaultClass::fatal ? "FATAL" : "checked",
             name.c_str());
    t += line;
    if (stop_code != 0) {
        snprintf(line, sizeof line, " (stop code 0x%02X)", stop_code);
        t += line;
    }
    t += '\n';
    snprintf(line, sizeof line, "  parameters: 0x%llX 0x%llX 0x%llX 0x%llX\n", (unsigned long long)params[0],
             (unsigned long long)params[1], (unsigned long long)params[2], (unsigned long long)params[3]);
    t += line;
    t += "  routine: " + routine + "\n";
    if (!detail.empty()) t += "  detail: " + detail + "\n";
    snprintf(line, sizeof line, "  thread: %s, IRQL %u, processor %u\n", thread.c_str(), irql, processor);
    t += line;
    t += "  held locks:";
    if (held_locks.empty()) t += " none";
    for (const std::string& l : held_locks) t += " " + l;
    t += "\n  backtrace:\n" + backtrace;
    return t;
}

void set_fault_hook(FaultHook hook) {
    std::lock_guard<std::mutex> g(g_hook_mu);
    g_hook = hook ? std::make_shared<FaultHook>(std::move(hook)) : nullptr;
}

void report_fault(const char* name, uint32_t stop_code, FaultClass fault_class, const char* routine, uint64_t p1,
                  uint64_t p2, uint64_t p3, uint64_t p4, const char* detail_format, ...) {
    FaultReport r;
    r.name = name;
    r.stop_code = stop_code;
    r.fault_class = fault_class;
    r.routine = routine ? routine : "";
    r.params[0] = p1;
    r.params[1] = p2;
    r.params[2] = p3;
    r.params[3] = p4;
    if (detail_format && *detail_format) {
        char buf[1024];
        va_list ap;
        va_start(ap, detail_format);
        vsnprintf(buf, sizeof buf, detail_format, ap);
        va_end(ap);
        r.detail = buf;
    }
    if (detail::KThread* t = detail::thread_if_attached()) {
        r.thread = t->name;
        r.irql = t->irql;
        r.processor = t->processor;
        r.held_locks = detail::held_lock_names(t);
    } else {
        r.thread = "(not a kernel thread)";
    }
    r.backtrace = capture_backtrace();

    std::shared_ptr<FaultHook> hook;
    {
        std::lock_guard<std::mutex> g(g_hook_mu);
        hook = g_hook;
    }
    if (hook) {
        (*hook)(r);
        return;
    }
    std::string text = r.text();
    {
        // Reports from several threads are written whole, one after the other.
        static std::mutex write_mu;
        std::lock_guard<std::mutex> g(write_mu);
        fputs(text.c_str(), stderr);
        fflush(stderr);
        const std::string& root = kernel_running() ? kernel_config().root : std::string();
        if (!root.empty()) {
            if (FILE* f = fopen((root + "/crash.txt").c_str(), "a")) {
                fputs(text.c_str(), f);
                fclose(f);
            }
        }
    }
    // A checked fault lets the call go on; a fatal one halts the machine with status 4. _exit: the other
    // kernel threads are still running, so no static destructor may run under them.
    if (fault_class == FaultClass::fatal) _exit(4);
}

}  // namespace nrvplat

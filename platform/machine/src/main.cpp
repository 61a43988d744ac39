// nrv-machine: boots the simulated machine on a root folder and runs it until SIGINT, SIGTERM or a
// power-down on its maintenance socket, printing the driver's debug output as it comes: the informational
// level and up, every level with --verbose or the scenario's "console": "verbose". Exit status: 0 clean
// power-down, 1 boot failed, 2 bad command line, 3 power cut; a fatal kernel fault ends the process with
// 4. With --ctl it is the client of a running machine's maintenance socket instead.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "nrvmachine/machine.h"
#include "nrvmachine/maintenance.h"

namespace {

constexpr int exit_clean = 0, exit_boot_failed = 1, exit_usage = 2, exit_power_cut = 3;

int usage(const char* why) {
    if (why) std::fprintf(stderr, "nrv-machine: %s\n", why);
    std::fprintf(stderr, "usage: nrv-machine --root DIR [--scenario FILE] [--crash-after N] [--verbose]\n"
                         "       nrv-machine --root DIR --ctl COMMAND...\n");
    return exit_usage;
}

// The client of a running machine's maintenance socket: its answer on standard output, 0 when the command
// was done, 1 when it was refused or no machine answered.
int control(const std::string& root, const std::string& command) {
    std::string reply, why;
    if (!nrvmachine::maintenance_request(root, command, &reply, &why)) {
        std::fprintf(stderr, "nrv-machine: %s\n", why.c_str());
        return 1;
    }
    if (reply.rfind("ok ", 0) == 0) {
        std::printf("%s\n", reply.c_str() + 3);
        return 0;
    }
    std::fprintf(stderr, "nrv-machine: %s\n", reply.rfind("error ", 0) == 0 ? reply.c_str() + 6 : reply.c_str());
    return 1;
}

// The debugger level past which a line is left off the console unless it is verbose: the driver's
// verbose messages travel one level past informational.
constexpr unsigned console_level_max = 3;

// Whether a debug.log line ("[time] cpu N component N level N: text") is at most the console's level;
// a line of another form is shown.
bool shown_on_console(const char* line, size_t length) {
    static constexpr char marker[] = " level ";
    const char* end = line + length;
    const char* at = static_cast<const char*>(::memmem(line, length, marker, sizeof marker - 1));
    if (!at) return true;
    unsigned level = 0;
    const char* p = at + sizeof marker - 1;
    if (p >= end || *p < '0' || *p > '9') return true;
    for (; p < end && *p >= '0' && *p <= '9' && level <= console_level_max; ++p) level = level * 10 + (unsigned)(*p - '0');
    return level <= console_level_max;
}

// Copies what the kernel appends to <root>/debug.log to standard output, from where this run began; a
// verbose echo copies every line, otherwise the informational level and up. When the log is rotated, the
// rest of the file it followed is copied first, then the new log from its start.
class LogEcho {
public:
    LogEcho(const std::string& path, bool verbose) : path_(path), verbose_(verbose) {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) offset_ = ::lseek(fd_, 0, SEEK_END);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                drain();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~LogEcho() {
        finish();
        if (fd_ >= 0) ::close(fd_);
    }
    void finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        drain();
    }
    void drain() {
        for (;;) {
            if (fd_ < 0) {
                fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
                offset_ = 0;
                if (fd_ < 0) return;
            }
            copy_lines();
            // A log that is no longer at its name was rotated: what it still held is copied above.
            struct stat held {}, named {};
            if (::fstat(fd_, &held) != 0 || ::stat(path_.c_str(), &named) != 0 || held.st_ino == named.st_ino) return;
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    // Whole lines only, so a line being written is printed once it is complete.
    void copy_lines() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset_);
            if (n <= 0) return;
            const char* end = static_cast<const char*>(::memrchr(buffer, '\n', (size_t)n));
            if (!end && n < (ssize_t)sizeof buffer) return;
            const size_t whole = end ? (size_t)(end - buffer) + 1 : (size_t)n;  // a longer line goes in pieces
            write_lines(buffer, whole);
            offset_ += (off_t)whole;
        }
    }

    // The pieces of a line longer than the buffer follow the choice made for its first piece.
    void write_lines(const char* text, size_t length) {
        for (size_t at = 0; at < length;) {
            const char* nl = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
            const size_t line = nl ? (size_t)(nl - (text + at)) + 1 : length - at;
            if (!in_line_) showing_ = verbose_ || shown_on_console(text + at, line);
            if (showing_) std::fwrite(text + at, 1, line, stdout);
            in_line_ = nl == nullptr;
            at += line;
        }
        std::fflush(stdout);
    }

    std::string path_;
    bool verbose_ = false;
    bool in_line_ = false, showing_ = true;
    int fd_ = -1;
    off_t offset_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by one thread at a time (the boot's watcher, then the main loop); every thread
    // the machine starts inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string root, scenario_path, command;
    bool ctl = false, verbose = false;
    uint64_t crash_after = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ctl") {
            // The rest of the line is the command.
            ctl = true;
            for (++i; i < argc; ++i) command += (command.empty() ? "" : " ") + std::string(argv[i]);
            if (command.empty()) return usage("--ctl needs a command");
            break;
        }
        if (arg == "--verbose") {
            verbose = true;
            continue;
        }
        if ((arg == "--root" || arg == "--scenario" || arg == "--crash-after") && i + 1 >= argc) {
            return usage((arg + " needs a value").c_str());
        }
        if (arg == "--root") {
            root = argv[++i];
        } else if (arg == "--scenario") {
            scenario_path = argv[++i];
        } else if (arg == "--crash-after") {
            const char* text = argv[++i];
            char* end = nullptr;
            errno = 0;
            const unsigned long long n = std::strtoull(text, &end, 10);
            if (errno || !end || *end || !*text || n == 0 || text[0] == '-') {
                return usage("--crash-after needs a count of media operations above 0");
            }
            crash_after = n;
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }
    if (root.empty()) return usage("--root is required");
    if (ctl) {
        if (!scenario_path.empty() || crash_after || verbose) return usage("--ctl takes no other option than --root");
        return control(root, command);
    }

    nrvmachine::BootOptions options;
    options.default_clock = nrvplat::ClockMode::real;
    options.crash_after = crash_after;
    if (!scenario_path.empty()) {
        std::string text, why;
        if (!nrvmachine::read_regular_file(scenario_path, nrvmachine::max_scenario_bytes, &text, &why)) {
            return usage(("the scenario " + scenario_path + " " + why).c_str());
        }
        try {
            options.scenario = nrvmachine::parse_scenario_json(text);
        } catch (const nrvmachine::ScenarioError& e) {
            std::fprintf(stderr, "nrv-machine: %s: %s\n", scenario_path.c_str(), e.what());
            return exit_boot_failed;
        }
    }

    nrvmachine::Machine machine;
    // A signal during boot stops it at its next step, and what started is powered down; a second one
    // leaves a step that does not end (a lock another process holds, a driver that waits) at once.
    std::atomic<bool> booting{true};
    std::thread watcher([&] {
        bool asked = false;
        while (booting.load()) {
            const struct timespec tick = {0, 20 * 1000 * 1000};
            const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
            if (sig != SIGINT && sig != SIGTERM) continue;
            if (!asked) {
                asked = true;
                std::fprintf(stderr, "nrv-machine: stopping the boot\n");
                machine.request_stop();
                continue;
            }
            std::fprintf(stderr, "nrv-machine: a second signal: leaving the boot where it stands\n");
            std::fflush(stderr);
            _exit(exit_boot_failed);
        }
    });
    std::string error;
    const bool opened = machine.open(root, options, &error);
    std::unique_ptr<LogEcho> echo;
    if (opened) echo = std::make_unique<LogEcho>(machine.root() + "/debug.log", verbose || machine.scenario().console_verbose);
    const bool booted = opened && machine.boot(&error);
    booting = false;
    watcher.join();
    if (machine.stop_requested()) {
        machine.power_down();
        if (echo) echo->finish();
        std::fprintf(stderr, "nrv-machine: stopped during boot; powered down cleanly\n");
        return exit_clean;
    }
    if (!opened) {
        std::fprintf(stderr, "nrv-machine: %s\n", error.c_str());
        return exit_boot_failed;
    }
    if (!booted) {
        std::fprintf(stderr, "nrv-machine: boot failed: %s\n", error.c_str());
        machine.power_down();
        echo->finish();
        return exit_boot_failed;
    }
    nrvmachine::MaintenanceServer maintenance;
    if (!maintenance.listen(machine.root(), ::geteuid(), &error)) {
        std::fprintf(stderr, "nrv-machine: boot failed: %s\n", error.c_str());
        machine.power_down();
        echo->finish();
        return exit_boot_failed;
    }
    for (const std::string& why : machine.without_disk()) std::fprintf(stderr, "nrv-machine: no disk on %s\n", why.c_str());
    std::fprintf(stderr, "nrv-machine: %s booted on %s with %zu card(s)%s\n", machine.scenario().kernel.computer_name.c_str(),
                 machine.root().c_str(), machine.cards().size(),
                 machine.without_disk().empty() ? ""
                                                : (", " + std::to_string(machine.without_disk().size()) +
                                                   " pipeline(s) without a disk").c_str());
    for (;;) {
        const struct timespec tick = {0, 20 * 1000 * 1000};
        const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
        if (machine.poll_power_cut()) {
            // No driver code runs after the cut: the flash is kept as it stands and the process ends.
            for (nrvmachine::MachineCard& mc : machine.cards()) mc.card->flush_flash();
            echo->drain();
            std::fprintf(stderr, "nrv-machine: power cut after %llu media operations\n", (unsigned long long)crash_after);
            std::fflush(stderr);
            _exit(exit_power_cut);
        }
        if (sig == SIGINT || sig == SIGTERM) break;
        if (maintenance.serve_pending(machine)) break;
    }
    maintenance.stop();
    std::fprintf(stderr, "nrv-machine: powering down\n");
    machine.power_down();
    echo->finish();
    if (machine.powered_down_by_cut()) {
        std::fprintf(stderr, "nrv-machine: power cut during the power-down, after %llu media operations\n",
                     (unsigned long long)crash_after);
        return exit_power_cut;
    }
    std::fprintf(stderr, "nrv-machine: powered down cleanly\n");
    return exit_clean;
}

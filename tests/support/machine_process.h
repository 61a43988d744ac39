// nrv-machine as a separate process on a private root, for tests that reach it as the programs do: start
// (launch, then wait for its "booted" line), stop with SIGTERM (answers its exit status) or kill it hard,
// and the files it writes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class MachineProcess {
public:
    explicit MachineProcess(std::string binary) : binary_(std::move(binary)) {
        char dir[] = "/tmp/nrvp-XXXXXX";
        if (mkdtemp(dir)) dir_ = dir;
        root_ = dir_ + "/root";
    }
    ~MachineProcess() {
        stop();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    MachineProcess(const MachineProcess&) = delete;
    MachineProcess& operator=(const MachineProcess&) = delete;

    // Boots the machine; false when it exited or did not boot within kBootLimit (its stderr is in err()).
    bool start(const std::vector<std::string>& extra = {}) { return launch(extra) && wait_booted(); }
    // Starts the process and returns at once.
    bool launch(const std::vector<std::string>& extra = {}) {
        stop();
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        std::ofstream(err, std::ios::trunc).flush();
        pid_ = fork();
        if (pid_ == 0) {
            if (!freopen(out.c_str(), "a", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
            std::vector<std::string> args{binary_, "--root", root_};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid_ > 0;
    }
    // Until stderr holds text (the "booted" line by default); false when the process exited first or the
    // bound, far past a boot on a loaded machine, passed.
    bool wait_for(const std::string& text = "booted", std::chrono::seconds bound = kBootLimit) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (err_text().find(text) != std::string::npos) return true;
            int st = 0;
            if (pid_ > 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return err_text().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    bool wait_booted() { return wait_for("booted") && running(); }
    // The whole machine dies at once, as in a power cut: SIGKILL, reaped.
    void kill_hard() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = 128 + SIGKILL;
    }
    // The exit status once the process ended by itself; -1 while it runs past the bound.
    int wait_exit(std::chrono::seconds bound = std::chrono::seconds(120)) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_ > 0 ? -1 : status_;
    }
    const std::string& dir() const { return dir_; }
    // Boots a scenario whose card's NAND clock never locks: the channel cannot start and the board stays
    // in minimal mode, for tests of what a minimal board does.
    bool start_minimal(const std::vector<std::string>& extra = {}) {
        const std::string path = dir_ + "/minimal.json";
        std::ofstream(path, std::ios::trunc) << minimal_scenario();
        std::vector<std::string> args{"--scenario", path};
        args.insert(args.end(), extra.begin(), extra.end());
        return start(args);
    }
    // The scenario of start_minimal, with more top-level members before the card (text ending in ", ").
    static std::string minimal_scenario(const std::string& more = "") {
        return "{" + more + R"("cards": [{"pipelines": 1, "bus_status": )" + std::to_string(kNandClockUnlocked) + "}]}";
    }
    static constexpr uint32_t kNandClockUnlocked = 0x00010008u;  // power good, no DCM lock
    // A boot takes a second or two; under the sanitizers on a loaded machine of two cores, many times that.
    static constexpr std::chrono::seconds kBootLimit{120};

    // SIGTERM and the exit status (0 = clean power-down); -1 when it was not running.
    int stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    bool running() const { return pid_ > 0; }

    const std::string& root() const { return root_; }
    std::string err_text() const { return read(dir_ + "/err"); }
    std::string debug_log() const { return read(root_ + "/debug.log"); }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string binary_, dir_, root_;
    pid_t pid_ = -1;
    int status_ = -1;
};

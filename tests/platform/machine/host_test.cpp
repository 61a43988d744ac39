// nrv-machine as a process: its exit statuses for a bad command line, a refused boot, a second machine
// on a locked root, and the clean power-down on SIGTERM with the driver's output on standard output.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nrvmachine/machine.h"

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

class Host : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/nrvh-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts nrv-machine; with stop_after_ms > 0 it gets SIGTERM that long after it printed "booted". With
    // kill_after_s > 0 a machine still running then is killed (a status of 128 + 9).
    Outcome run(std::vector<std::string> args, int stop_after_ms = 0, int kill_after_s = 0) {
        Outcome r;
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        const pid_t pid = fork();
        if (pid == 0) {
            freopen(out.c_str(), "w", stdout);
            freopen(err.c_str(), "w", stderr);
            std::vector<char*> argv{(char*)NRV_MACHINE_BIN};
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (stop_after_ms > 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (read(err).find("booted") == std::string::npos && std::chrono::steady_clock::now() < end) {
                int st = 0;
                if (waitpid(pid, &st, WNOHANG) == pid) return finish(st, out, err);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
            kill(pid, SIGTERM);
        }
        int st = 0;
        if (kill_after_s > 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kill_after_s);
            while (waitpid(pid, &st, WNOHANG) != pid) {
                if (std::chrono::steady_clock::now() > end) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &st, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return finish(st, out, err);
        }
        waitpid(pid, &st, 0);
        return finish(st, out, err);
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Outcome finish(int st, const std::string& out, const std::string& err) {
        Outcome r;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        r.out = read(out);
        r.err = read(err);
        return r;
    }
    std::string dir_;
};

}  // namespace

TEST_F(Host, BadCommandLinesExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--root"},
        {"--root", dir_ + "/r", "--colour"},
        {"--root", dir_ + "/r", "--crash-after", "0"},
        {"--root", dir_ + "/r", "--crash-after", "-3"},
        {"--root", dir_ + "/r", "--scenario", dir_ + "/missing.json"},
    };
    for (const auto& args : cases) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(no arguments)" : args.back()) << "\n" << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

// A scenario that is not a regular file of a scenario's size is refused at once, naming it.
TEST_F(Host, ScenarioFilesThatAreNoScenarioExitWithTwo) {
    const std::string fifo = dir_ + "/fifo.json", large = dir_ + "/large.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(large) << std::string(nrvmachine::max_scenario_bytes, ' ') << "{}";
    const struct {
        std::string file;
        const char* reason;
    } cases[] = {
        {"/dev/zero", "is not a regular file"},
        {fifo, "is not a regular file"},
        {large, "is larger than"},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"--root", dir_ + "/r", "--scenario", c.file}, 0, 20);
        EXPECT_EQ(r.status, 2) << c.file << "\n" << r.err;
        EXPECT_NE(r.err.find(c.file + " " + c.reason), std::string::npos) << r.err;
    }
    // A number out of range is a scenario the machine refuses, not an abort.
    std::ofstream(dir_ + "/overflow.json") << R"({"machine": {"seed": 1e400}})";
    const Outcome r = run({"--root", dir_ + "/r", "--scenario", dir_ + "/overflow.json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("overflow.json: /: is not JSON"), std::string::npos) << r.err;
}

// A boot held up at a step (here another process holds the registry's lock the boot writes under): a
// signal stops it at its next step and powers down what started; a second signal ends a step that does
// not end, at once. Neither waits for the boot to finish first.
TEST_F(Host, ASignalDuringBootStopsItAndASecondLeavesAStuckStep) {
    if (nrvmachine::build_driver_image().empty()) GTEST_SKIP() << "the driver image of this build is not built";
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        const std::string r = dir_ + "/r" + std::to_string(signals);
        ASSERT_EQ(::mkdir(r.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((r + "/lock").c_str(), 0700), 0);
        const int registry = ::open((r + "/lock/registry").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(registry, 0);
        ASSERT_EQ(::flock(registry, LOCK_EX), 0);
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        const pid_t pid = fork();
        if (pid == 0) {
            if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
            std::string root_arg = r;
            char* argv[] = {(char*)NRV_MACHINE_BIN, (char*)"--root", root_arg.data(), nullptr};
            execv(argv[0], argv);
            _exit(127);
        }
        // Held up once it holds its root's lock and waits for the registry's.
        const int machine_lock = [&] {
            for (int i = 0; i < 2000; ++i) {
                const int fd = ::open((r + "/lock/machine").c_str(), O_RDONLY);
                if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) return fd;
                if (fd >= 0) ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return -1;
        }();
        ASSERT_GE(machine_lock, 0);
        ::close(machine_lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < signals; ++i) {
            kill(pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (signals == 1) ::close(registry);  // the step ends; the stop comes at the next one
        int st = 0;
        bool exited = false;
        for (int i = 0; i < 2000 && !(exited = waitpid(pid, &st, WNOHANG) == pid); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!exited) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        if (signals == 2) ::close(registry);
        const Outcome o = finish(st, out, err);
        EXPECT_TRUE(exited) << "the machine did not end\n" << o.err;
        EXPECT_EQ(o.err.find("booted"), std::string::npos) << o.err;
        if (signals == 1) {
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_NE(o.err.find("stopped during boot; powered down cleanly"), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.status, 1) << o.err;
            EXPECT_NE(o.err.find("a second signal"), std::string::npos) << o.err;
        }
    }
}

TEST_F(Host, RefusedBootsExitWithOne) {
    std::ofstream(dir_ + "/bad.json") << R"({"cards": [{"pipelines": 3}]})";
    Outcome r = run({"--root", dir_ + "/r", "--scenario", dir_ + "/bad.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/cards/0/pipelines"), std::string::npos) << r.err;

    nrvmachine::RootLock other;
    std::string error;
    ASSERT_TRUE(other.acquire(dir_ + "/locked", &error)) << error;
    r = run({"--root", dir_ + "/locked"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("another machine"), std::string::npos) << r.err;
}

TEST_F(Host, RunsUntilSigtermAndPowersDownCleanly) {
    if (nrvmachine::build_driver_image().empty()) GTEST_SKIP() << "the driver image of this build is not built";
    const Outcome r = run({"--root", dir_ + "/r"}, 200);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("powered down cleanly"), std::string::npos) << r.err;
    // The driver's own messages reach standard output as well as debug.log.
    EXPECT_NE(r.out.find("vrc0"), std::string::npos) << r.out;
    EXPECT_NE(read(dir_ + "/r/debug.log").find("vrc0"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/r/" + nrvmachine::installed_driver_path));
}

// The console shows the informational level and up; --verbose, or the scenario's setting, every level.
// debug.log keeps every line either way.
TEST_F(Host, TheConsoleLeavesOutVerboseLinesUnlessAsked) {
    if (nrvmachine::build_driver_image().empty()) GTEST_SKIP() << "the driver image of this build is not built";
    // Formatted at the first boot, as the default scenario is.
    std::ofstream(dir_ + "/verbose.json") << R"({"machine": {"console": "verbose"}, "factory_format": {"sector_size": 512}})";
    std::ofstream(dir_ + "/quiet.json") << R"({"machine": {"console": "informational"}, "factory_format": {"sector_size": 512}})";
    const struct {
        std::vector<std::string> extra;
        bool verbose;
    } cases[] = {
        {{}, false},
        {{"--verbose"}, true},
        {{"--scenario", dir_ + "/verbose.json"}, true},
        {{"--scenario", dir_ + "/quiet.json"}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string root = dir_ + "/c" + std::to_string(n++);
        std::vector<std::string> args{"--root", root};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // The run before said "booted" in the same file: this run must not be stopped on its word.
        std::filesystem::remove(dir_ + "/err");
        const Outcome r = run(args, 200);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = read(root + "/debug.log");
        // A first boot formats the card and attaches it: the scan of the log, which ends in a sync pad,
        // says "Powercut detected" in a verbose line.
        ASSERT_NE(log.find("level 4: vrc0:0: Powercut detected\n"), std::string::npos) << args.back();
        EXPECT_NE(r.out.find("level 3: "), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("level 4: ") != std::string::npos, c.verbose) << args.back();
        EXPECT_EQ(r.out.find("Powercut detected") != std::string::npos, c.verbose) << args.back();
        // The event log receives the driver's verbose messages as it did (WIN_LOG_VERBOSE is on).
        EXPECT_NE(read(root + "/eventlog/System.jsonl").find("vrc0:0: Powercut detected"), std::string::npos);
        if (c.verbose) EXPECT_EQ(r.out, log.substr(0, r.out.size())) << args.back();
    }
    std::ofstream(dir_ + "/bad.json") << R"({"machine": {"console": "loud"}})";
    const Outcome bad = run({"--root", dir_ + "/bad", "--scenario", dir_ + "/bad.json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("/machine/console"), std::string::npos) << bad.err;
}

// The maintenance socket of a running nrv-machine, reached with `nrv-machine --ctl`: its commands and
// their refusals, a command line too long or never sent, sleep and resume, and the power-down that ends
// the machine.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "machine_process.h"
#include "nrvmachine/machine.h"
#include "nrvmachine/maintenance.h"

namespace {

// Checks a running machine from the outside, through its maintenance socket. The fixture starts a
// new machine process for each test, and ctl() runs the same binary again as a short-lived client
// on that machine's root, with run_machine() collecting its exit status and output. raw() skips
// the client and writes bytes to the socket itself, for requests that are oversized, end in CR LF
// or never come. The last test needs no machine, since its command lines must be refused before
// any connection matters.
struct CtlOutcome {
    int status = -1;
    std::string out, err;
};

// nrv-machine with these arguments, run to its end: its status and what it printed.
CtlOutcome run_machine(std::vector<std::string> args) {
    char dir[] = "/tmp/nrvc-XXXXXX";
    CtlOutcome r;
    // The status stays -1, which no finished process can give, so the caller's expectation fails.
    if (!mkdtemp(dir)) return r;
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    const pid_t pid = fork();
    if (pid == 0) {
        // 126 means the redirection failed and 127 that exec did. _exit leaves out the exit
        // handlers and buffered output copied from the test process by fork.
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
        args.insert(args.begin(), NRV_MACHINE_BIN);
        // These pointers lead into the strings of args, so args must not change from here until
        // execv.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A client killed by signal 9 reads as 137, so a crash is not taken for a refusal (1) or a
    // usage error (2).
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = MachineProcess::read(out);
    r.err = MachineProcess::read(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    ::rmdir(dir);
    return r;
}

class Maintenance : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
        // rely on a started machine.
        if (nrvmachine::build_driver_image().empty()) GTEST_SKIP() << "the driver image of this build is not built";
        ASSERT_TRUE(machine_.start()) << machine_.err_text();
    }
    // nrv-machine --root R --ctl WORDS, as a separate process.
    CtlOutcome ctl(std::vector<std::string> words, const std::string& root = "") {
        std::vector<std::string> args{"--root", root.empty() ? machine_.root() : root, "--ctl"};
        args.insert(args.end(), words.begin(), words.end());
        return run_machine(args);
    }
    // The reply to a raw request on the socket (what --ctl would never send).
    std::string raw(const std::string& bytes, bool send_nothing = false) {
        const std::string path = machine_.root() + "/dev/" + nrvmachine::maintenance_socket_name;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "(no connection)";
        // MSG_NOSIGNAL turns a connection closed early by the machine into an error here; SIGPIPE
        // would end the whole test process.
        if (!send_nothing) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[512];
        // A reply may come in pieces, so this reads until the machine closes its end. The sending
        // side stays open meanwhile.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, (size_t)n);
        ::close(fd);
        return reply;
    }

    MachineProcess machine_{NRV_MACHINE_BIN};
};

TEST_F(Maintenance, CommandsAnswerAndRefusalsNameTheProblem) {
    const CtlOutcome status = ctl({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("up; computer NRVSIM; cards 1", 0), 0u) << status.out;

    const CtlOutcome advanced = ctl({"clock", "advance", "2500000"});
    EXPECT_EQ(advanced.status, 0) << advanced.err;
    EXPECT_EQ(advanced.out.rfind("clock at ", 0), 0u) << advanced.out;

    // The last two clock values fail differently: 99999999999999999999 is above the 64-bit limit
    // and is quoted back like -5, while 1000000000000000000 fits and is refused for where it would
    // take the clock.
    const struct {
        std::vector<std::string> words;
        const char* says;
    } refused[] = {
        {{"reboot"}, "unknown command \"reboot\"; the commands are: status, sleep"},
        {{"status", "now"}, "unknown command \"status now\""},
        {{"clock", "advance", "0"}, "clock advance needs a count of microseconds above 0"},
        {{"clock", "advance", "-5"}, "not \"-5\""},
        {{"clock", "advance", "99999999999999999999"}, "not \"99999999999999999999\""},
        {{"clock", "advance", "1000000000000000000"}, "would take the system time past its end"},
        {{"cpu", "add", "x"}, "cpu add needs a processor index"},
        {{"cpu", "add", "200"}, "processor 200 is not one the machine can add"},
    };
    for (const auto& c : refused) {
        const CtlOutcome r = ctl(c.words);
        EXPECT_EQ(r.status, 1) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(raw(std::string(nrvmachine::max_maintenance_command + 10, 'x') + "\n"),
              "error the command is longer than 1024 bytes\n");
    // The CR before the newline is accepted. The raw reply carries an "ok " that the output of
    // --ctl, checked above, does not.
    EXPECT_EQ(raw("status\r\n").rfind("ok up;", 0), 0u);
    // The connection is open but silent, so the machine must stop waiting by itself for this reply
    // to come.
    EXPECT_EQ(raw("", true), "error no command line arrived\n");
    // The machine is still up after all of them.
    EXPECT_EQ(ctl({"status"}).status, 0);
}

TEST_F(Maintenance, SleepResumesTheMachineAndPowerDownEndsIt) {
    const CtlOutcome slept = ctl({"sleep"});
    EXPECT_EQ(slept.status, 0) << slept.err;
    EXPECT_EQ(slept.out, "slept and resumed\n");
    // The D0 entry after the sleep started the card's controller a second time.
    const std::string log = machine_.debug_log();
    // The second search starts one past the first match, so it succeeds only if the line was
    // logged twice.
    const size_t first = log.find("Starting master controller");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Starting master controller", first + 1), std::string::npos) << log;

    const CtlOutcome down = ctl({"power-down"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_EQ(down.out, "powering down\n");
    // This comes before the next request because the reply says only that the power-down has
    // begun.
    EXPECT_EQ(machine_.stop(), 0) << machine_.err_text();
    EXPECT_NE(machine_.err_text().find("powered down cleanly"), std::string::npos) << machine_.err_text();
    // Nothing answers on the root any more.
    const CtlOutcome gone = ctl({"status"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("no machine answers on"), std::string::npos) << gone.err;
}

TEST(MaintenanceCommandLine, CtlNeedsACommandAndNoBootOptions) {
    // The first element spells out its type because a list of bare braces would give the loop no
    // element type to deduce.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--root", "/tmp/nowhere", "--ctl"},
                                                 {"--root", "/tmp/nowhere", "--crash-after", "3", "--ctl", "status"}}) {
        const CtlOutcome r = run_machine(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
}

}  // namespace

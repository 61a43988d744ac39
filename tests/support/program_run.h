// A built program, or a piece of the test, run as a child, as a shell runs it: arguments, extra
// environment, optional input, optionally as the user "nobody"; answers its exit status (the low 8 bits,
// or 128 + signal) with what it wrote on standard output and error.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

struct ProgramResult {
    int status = -1;
    std::string out;
    std::string err;
};

struct ProgramOptions {
    std::map<std::string, std::string> env;  // set in the child; an empty value unsets
    std::string input;                      // standard input (empty: /dev/null)
    bool as_nobody = false;                 // needs root; status 126 when the switch fails
};

inline std::string program_read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs body in a forked child with the options' input, environment and user; the child's exit status is
// body's answer (its low 8 bits). What the child wrote is flushed before it exits.
template <typename Body>
ProgramResult run_in_child(Body&& body, const ProgramOptions& options = {}) {
    ProgramResult result;
    char dir[] = "/tmp/nrvrun-XXXXXX";
    if (mkdtemp(dir) == nullptr) return result;
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err",
                      in = std::string(dir) + "/in";
    {
        std::ofstream f(in, std::ios::binary);
        f << options.input;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = open(options.input.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(125);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (const auto& [name, value] : options.env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        if (options.as_nobody) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(126);
        }
        const int status = body();
        fflush(nullptr);
        _exit(status & 0xFF);
    }
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    result.out = program_read_file(out);
    result.err = program_read_file(err);
    unlink(out.c_str());
    unlink(err.c_str());
    unlink(in.c_str());
    rmdir(dir);
    return result;
}

inline ProgramResult run_program(const std::string& binary, const std::vector<std::string>& args,
                                 const ProgramOptions& options = {}) {
    return run_in_child(
        [&] {
            std::vector<std::string> all{binary};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            return 127;
        },
        options);
}

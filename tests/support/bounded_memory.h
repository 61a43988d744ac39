// Running a step of a test in a child process whose address space is bounded.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// Runs fn in a child whose address space is bounded, so a load that reads a huge file whole fails there
// instead of taking the machine's memory; true when fn answered true. Under AddressSanitizer, whose
// shadow memory a bound would not leave room for, fn runs here.
inline bool within_bounded_memory(const std::function<bool()>& fn) {
#if defined(__SANITIZE_ADDRESS__)
    return fn();
#else
    const pid_t pid = ::fork();
    if (pid == 0) {
        long pages = 0, ignored = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%ld %ld", &pages, &ignored) != 2) ::_exit(3);
        std::fclose(statm);
        const rlimit bound = {static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (256ul << 20),
                              static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (256ul << 20)};
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(3);
        try {
            ::_exit(fn() ? 0 : 1);
        } catch (...) {  // out of memory
            ::_exit(2);
        }
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

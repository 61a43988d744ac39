// Running a step of a test in a child process whose address space is bounded.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>

// Runs fn in a child whose address space is bounded, so a load that reads a huge file whole fails there
// instead of taking the machine's memory; true when fn answered true. Under AddressSanitizer, whose
// shadow memory a bound would not leave room for, fn runs here. `mapped` is address space fn may take
// without it being memory: file mappings, whose pages are only the file's until touched.
inline bool within_bounded_memory(const std::function<bool()>& fn, size_t mapped = 0) {
#if defined(__SANITIZE_ADDRESS__)
    return fn();
#else
    const pid_t pid = ::fork();
    if (pid == 0) {
        long pages = 0, ignored = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (!statm || std::fscanf(statm, "%ld %ld", &pages, &ignored) != 2) ::_exit(3);
        std::fclose(statm);
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (256ul << 20) + mapped;
        const rlimit bound = {limit, limit};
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

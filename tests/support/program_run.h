// A built program, or a piece of the test, run as a child, as a shell runs it: arguments, extra
// environment, optional input, optionally as the user "nobody" (a program then runs from a copy staged
// where that user can reach it); answers its exit status (the low 8 bits, or 128 + signal) with what
// it wrote on standard output and error. A child that has not ended after two minutes is killed, and
// its error text says so.
#pragma once

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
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

// The libraries a 64-bit ELF file needs and the folders of its run path (DT_RUNPATH, else DT_RPATH),
// with $ORIGIN expanded. False when the file is not such an ELF file.
inline bool program_elf_needs(const std::string& path, std::vector<std::string>* needed,
                              std::vector<std::string>* run_path) {
    const std::string image = program_read_file(path);
    Elf64_Ehdr eh;
    if (image.size() < sizeof(eh) || memcmp(image.data(), ELFMAG, SELFMAG) != 0 || image[EI_CLASS] != ELFCLASS64)
        return false;
    memcpy(&eh, image.data(), sizeof(eh));
    auto section = [&](size_t i, Elf64_Shdr* sh) {
        const uint64_t at = eh.e_shoff + i * eh.e_shentsize;
        if (i >= eh.e_shnum || eh.e_shentsize < sizeof(*sh) || at + sizeof(*sh) > image.size()) return false;
        memcpy(sh, image.data() + at, sizeof(*sh));
        return sh->sh_type == SHT_NOBITS || sh->sh_offset + sh->sh_size <= image.size();
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr dyn, strings;
        if (!section(i, &dyn)) return false;
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        if (!section(dyn.sh_link, &strings)) return false;
        auto text = [&](uint64_t offset) {
            if (offset >= strings.sh_size) return std::string();
            const char* at = image.data() + strings.sh_offset + offset;
            return std::string(at, strnlen(at, strings.sh_size - offset));
        };
        std::string paths;
        for (uint64_t at = dyn.sh_offset; at + sizeof(Elf64_Dyn) <= dyn.sh_offset + dyn.sh_size;
             at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            memcpy(&d, image.data() + at, sizeof(d));
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED) needed->push_back(text(d.d_un.d_val));
            if (d.d_tag == DT_RUNPATH || (d.d_tag == DT_RPATH && paths.empty())) paths = text(d.d_un.d_val);
        }
        const std::string origin = std::filesystem::path(path).parent_path().string();
        std::istringstream folders(paths);
        for (std::string folder; std::getline(folders, folder, ':');) {
            for (const char* name : {"${ORIGIN}", "$ORIGIN"}) {
                for (size_t at; (at = folder.find(name)) != std::string::npos;)
                    folder.replace(at, strlen(name), origin);
            }
            if (!folder.empty()) run_path->push_back(folder);
        }
        return true;
    }
    return true;  // statically linked: needs nothing
}

// A built program copied, with the libraries that its run path supplies, into a folder that every user
// can enter, for a child that runs as another user: the build tree may lie under a folder that only
// root can enter (a clone in root's home). The copy's run path still names the build tree, so the
// child finds the staged libraries through LD_LIBRARY_PATH, which the loader searches first. Everything
// staged goes with the object.
class StagedProgram {
public:
    explicit StagedProgram(const std::string& binary) {
        namespace fs = std::filesystem;
        char dir[] = "/tmp/nrvstage-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            error_ = std::string("no staging folder: ") + strerror(errno);
            return;
        }
        dir_ = dir;
        binary_ = dir_ + "/bin/" + fs::path(binary).filename().string();
        library_dir_ = dir_ + "/lib";
        std::error_code ec;
        fs::create_directories(dir_ + "/bin", ec);
        if (!ec) fs::create_directories(library_dir_, ec);
        if (ec) {
            error_ = "no staging folder: " + ec.message();
            return;
        }
        if (copy(binary, binary_)) stage_libraries(binary);
        // Opened to everyone last, once nothing more is written into it.
        for (const std::string& folder : {dir_, dir_ + "/bin", library_dir_}) {
            if (error_.empty() && chmod(folder.c_str(), 0755) != 0)
                error_ = folder + ": " + strerror(errno);
        }
    }
    ~StagedProgram() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    StagedProgram(const StagedProgram&) = delete;
    StagedProgram& operator=(const StagedProgram&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& binary() const { return binary_; }
    const std::string& library_dir() const { return library_dir_; }

private:
    bool copy(const std::string& from, const std::string& to) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::permissions(to, fs::perms(0755), ec);
        if (ec) error_ = from + ": " + ec.message();
        return !ec;
    }
    // Libraries that the system's own search finds are left where they are: every user reaches them.
    void stage_libraries(const std::string& file) {
        std::vector<std::string> needed, run_path;
        if (!program_elf_needs(file, &needed, &run_path)) {
            error_ = file + ": not a 64-bit ELF file";
            return;
        }
        for (const std::string& name : needed) {
            for (const std::string& folder : run_path) {
                const std::string library = folder + "/" + name;
                if (access(library.c_str(), F_OK) != 0) continue;
                if (staged_.insert(name).second && copy(library, library_dir_ + "/" + name)) stage_libraries(library);
                break;
            }
            if (!error_.empty()) return;
        }
    }

    std::string dir_, binary_, library_dir_, error_;
    std::set<std::string> staged_;
};

// How long a child may run before it is killed and its test fails: far beyond any program's run, so only
// a hang reaches it, and well inside ctest's time-out, so a hang is reported as what it is.
constexpr int program_time_limit_s = 120;

// The child's exit status (its low 8 bits, or 128 + signal), or -1 when it did not end within the limit:
// it is then killed, and why says so.
inline int program_wait(pid_t pid, std::string* why) {
    int st = 0;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(program_time_limit_s);
    for (;;) {
        const pid_t done = waitpid(pid, &st, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            if (pidfd >= 0) close(pidfd);
            *why = std::string("waiting for the child failed: ") + strerror(errno) + "\n";
            return -1;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            if (pidfd >= 0) close(pidfd);
            *why = "the child did not end within " + std::to_string(program_time_limit_s) + " s and was killed\n";
            return -1;
        }
        // Without a process descriptor (an old kernel) the wait looks again every few milliseconds.
        pollfd ended{pidfd, POLLIN, 0};
        if (pidfd >= 0)
            poll(&ended, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (pidfd >= 0) close(pidfd);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The environment of a child: this process's with the options' changes (an empty value unsets).
class ChildEnvironment {
public:
    explicit ChildEnvironment(const std::map<std::string, std::string>& changes) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            if (changes.count(entry.substr(0, entry.find('='))) == 0) entries_.push_back(entry);
        }
        for (const auto& [name, value] : changes) {
            if (!value.empty()) entries_.push_back(name + "=" + value);
        }
        for (std::string& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// Runs body in a forked child with the options' input, environment and user; the child's exit status is
// body's answer (its low 8 bits). What the child wrote is flushed before it exits.
// The test may run threads (a scripted device's), and one of them may hold the allocator's lock at the
// fork: a child that allocates before it runs body can then hang (the address sanitizer's allocator has no
// fork handler). So everything the child needs is made here, and the child itself only opens, duplicates,
// switches user and runs body.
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
    const char* in_path = options.input.empty() ? "/dev/null" : in.c_str();
    ChildEnvironment env(options.env);
    const passwd* nobody = options.as_nobody ? getpwnam("nobody") : nullptr;
    const uid_t nobody_uid = nobody != nullptr ? nobody->pw_uid : 0;
    const gid_t nobody_gid = nobody != nullptr ? nobody->pw_gid : 0;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd = open(in_path, O_RDONLY);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(125);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        environ = env.get();
        if (options.as_nobody) {
            // Root's supplementary groups would otherwise go with the child and open what nobody may not.
            if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody_gid) != 0 ||
                setuid(nobody_uid) != 0)
                _exit(126);
        }
        const int status = body();
        fflush(nullptr);
        _exit(status & 0xFF);
    }
    std::string why;
    if (pid > 0) result.status = program_wait(pid, &why);
    result.out = program_read_file(out);
    result.err = program_read_file(err) + why;
    unlink(out.c_str());
    unlink(err.c_str());
    unlink(in.c_str());
    rmdir(dir);
    return result;
}

// As "nobody" the program runs from a staged copy, so that it runs wherever the build tree lies.
inline ProgramResult run_program(const std::string& binary, const std::vector<std::string>& args,
                                 const ProgramOptions& options = {}) {
    ProgramOptions child = options;
    std::string path = binary;
    std::unique_ptr<StagedProgram> staged;
    if (options.as_nobody) {
        staged = std::make_unique<StagedProgram>(binary);
        if (!staged->ok()) {
            ProgramResult result;
            result.err = "could not stage " + binary + " for another user: " + staged->error() + "\n";
            return result;
        }
        path = staged->binary();
        const char* inherited = getenv("LD_LIBRARY_PATH");
        child.env["LD_LIBRARY_PATH"] =
            staged->library_dir() + (inherited != nullptr && *inherited != 0 ? ":" + std::string(inherited) : "");
    }
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_in_child(
        [&] {
            execve(argv[0], argv.data(), environ);
            return 127;
        },
        child);
}

// A machine root that does not exist, its own for each test that makes one: a path inside a fresh
// temporary folder, which goes with the object.
class MissingRoot {
public:
    MissingRoot() {
        char dir[] = "/tmp/nrvmissing-XXXXXX";
        if (mkdtemp(dir) != nullptr) dir_ = dir;
    }
    ~MissingRoot() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    MissingRoot(const MissingRoot&) = delete;
    MissingRoot& operator=(const MissingRoot&) = delete;
    std::string path() const { return dir_.empty() ? std::string() : dir_ + "/no-machine"; }

private:
    std::string dir_;
};

// CreateProcessW and the wait on a child: the command line split by the Windows rules, the program
// resolved by absolute path or in the calling program's and the system's folders (never the current
// directory or PATH), started with posix_spawn, never through a shell; batch files through our
// interpreter.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "win32/paths.h"
#include "win32/synchapi.h"
#include "win32_internal.h"

// Starts a child program from a Windows command line and reports how it ended. CreateProcessW
// splits the line, turns the first token into a Linux file, sets up descriptors and folder as
// spawn file actions, and keeps the pid in a ChildState. Both handles it returns share that one
// state, so wait_process and GetExitCodeProcess can each collect the exit status, and whichever
// does so first stores it for later calls. The state's lock covers the waitpid call together with
// the stored result.
extern char** environ;

namespace nrvwin32 {

namespace {

constexpr const char16_t* known_extensions[] = {u".exe", u".cmd", u".bat", u".vbs", u".wsh"};
constexpr const char16_t* batch_extensions[] = {u".cmd", u".bat"};
constexpr char16_t interpreter_name[] = u"cmd.exe";
// Reported for a child that did not exit by itself, since a death by signal carries no exit
// status.
constexpr DWORD killed_exit_code = 3;

// What a child's handles share: its pid and, once waited for, its exit code.
struct ChildState {
    explicit ChildState(pid_t p) : pid(p) {}
    // Held from the test of ended through waitpid to the store: a pid can be reaped only once, so
    // two threads must not both try.
    std::mutex lock;
    const pid_t pid;
    // Once true, pid must not be waited for again, because the system may give the number to
    // another process.
    bool ended = false;
    DWORD exit_code = STILL_ACTIVE;
};

// Each handle holds a share of the state, so closing one leaves the pid and exit code usable
// through the other.
struct ProcessObject : HandleObject {
    explicit ProcessObject(std::shared_ptr<ChildState> s) : HandleObject(HandleKind::process), state(std::move(s)) {}
    const std::shared_ptr<ChildState> state;
};

// Only text is folded, so suffix must be given in lower case.
bool ends_with_folded(const std::u16string& text, std::u16string_view suffix) {
    if (text.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char16_t c = text[text.size() - suffix.size() + i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool is_space(char16_t c) { return c == u' ' || c == u'\t'; }

// The first token takes quotation marks only; the others the backslash and quotation-mark rules.
std::vector<std::u16string> split_command_line(const std::u16string& line) {
    std::vector<std::u16string> args;
    size_t i = 0;
    std::u16string program;
    // A quoted program ends at the next quotation mark and its backslashes are plain characters:
    // "C:\a b\x.exe" /q gives C:\a b\x.exe. Without a closing mark the rest of the line is the
    // program.
    if (i < line.size() && line[i] == u'"') {
        const size_t end = line.find(u'"', i + 1);
        program = line.substr(i + 1, end == std::u16string::npos ? std::u16string::npos : end - i - 1);
        i = end == std::u16string::npos ? line.size() : end + 1;
    } else {
        while (i < line.size() && !is_space(line[i])) program.push_back(line[i++]);
    }
    // Pushed even when empty, so the result has at least one element and callers may read args[0].
    args.push_back(program);
    for (;;) {
        while (i < line.size() && is_space(line[i])) ++i;
        if (i >= line.size()) break;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !is_space(line[i]))) {
            size_t slashes = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == u'"') {
                // Backslashes before a quotation mark halve. Three and a mark give one backslash
                // and a literal mark; four and a mark give two backslashes, and the mark opens or
                // closes quoting.
                arg.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    arg.push_back(u'"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    // A doubled mark inside quotes is one literal mark and quoting goes on: "a""b"
                    // gives a"b.
                    arg.push_back(u'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                // Backslashes not followed by a quotation mark stand for themselves, as in
                // C:\dir\file. The run may have reached the end of the line or an unquoted space,
                // hence the second test before another character is taken.
                arg.append(slashes, u'\\');
                if (i < line.size() && (quoted || !is_space(line[i]))) arg.push_back(line[i++]);
            }
        }
        // An argument written as "" arrives here empty and is kept, so later arguments hold their
        // positions.
        args.push_back(arg);
    }
    return args;
}

bool absolute(const std::u16string& name) {
    // A drive counts only with a separator after it: C:\x.exe passes, while C:x.exe does not and
    // is then refused by resolve_program for its colon.
    return (name.size() >= 3 && name[1] == u':' && (name[2] == u'\\' || name[2] == u'/')) ||
           (!name.empty() && (name[0] == u'\\' || name[0] == u'/'));
}

// The Linux path of an existing, non-folder file at a Windows name.
bool existing_file(const std::u16string& name, std::string* path) {
    LinuxPath target;
    if (translate_path(name, &target) != ERROR_SUCCESS || target.device) return false;
    struct stat st;
    // stat follows symbolic links, so a link to a file is accepted and a link to a folder is not.
    if (::stat(target.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    *path = target.path;
    return true;
}

// The program a token names: ERROR_SUCCESS with its Linux path and Windows name, or the Win32 error.
DWORD resolve_program(std::u16string token, std::string* path, std::u16string* name) {
    if (token.empty()) return ERROR_FILE_NOT_FOUND;
    if (absolute(token)) {
        if (!existing_file(token, path)) return ERROR_FILE_NOT_FOUND;
        *name = token;
        return ERROR_SUCCESS;
    }
    // A relative path with a folder part would be found from the current directory.
    if (token.find_first_of(u"\\/:") != std::u16string::npos) return ERROR_FILE_NOT_FOUND;
    bool known = false;
    for (const char16_t* e : known_extensions) known = known || ends_with_folded(token, e);
    // Any other ending is part of the name: tool becomes tool.exe and my.tool becomes my.tool.exe,
    // while run.bat stays. The translator falls back to the name without .exe when only that
    // exists.
    if (!known) token += u".exe";
    // The first folder that has the file wins, so the order of the list decides between equal
    // names.
    for (std::u16string folder : trusted_folders()) {
        if (folder.back() != u'\\') folder += u'\\';
        if (existing_file(folder + token, path)) {
            *name = folder + token;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// The descriptor is lent, not duplicated, so the caller must not close it; -1 means the handle is
// not an open file.
int file_descriptor(HANDLE handle) {
    std::shared_ptr<HandleObject> object = handle_get(handle);
    if (!object || object->kind != HandleKind::file) return -1;
    return static_cast<FileObject*>(object.get())->fd;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Returns a share of the state, which therefore outlives the handle if another thread closes it
// during a wait.
std::shared_ptr<ChildState> child_of(HANDLE handle) {
    std::shared_ptr<HandleObject> object = handle_get(handle);
    if (!object || object->kind != HandleKind::process) return nullptr;
    return static_cast<ProcessObject*>(object.get())->state;
}

}  // namespace

bool is_process(HANDLE handle) { return child_of(handle) != nullptr; }

// Blocks without a time limit until the child ends. The lock stays held meanwhile, so a second
// waiter on the same child resumes after the reaping and finds ended set.
DWORD wait_process(HANDLE handle) {
    std::shared_ptr<ChildState> child = child_of(handle);
    if (!child) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::lock_guard<std::mutex> l(child->lock);
    if (child->ended) return WAIT_OBJECT_0;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(child->pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    // waitpid fails when the child is no longer ours to collect; ended then stays false and no
    // exit code is stored.
    if (got != child->pid) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    child->ended = true;
    child->exit_code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : killed_exit_code;
    return WAIT_OBJECT_0;
}

}  // namespace nrvwin32

extern "C" BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                               LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                               LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup,
                               PROCESS_INFORMATION* information) {
    using namespace nrvwin32;
    // Options that are not carried out are refused instead of ignored. The program comes from the
    // command line alone, so application must be null.
    if (application != nullptr || command_line == nullptr || process_security != nullptr ||
        thread_security != nullptr || creation_flags != 0 || environment != nullptr ||
        startup == nullptr || startup->cb != sizeof(STARTUPINFOW) || information == nullptr ||
        (startup->dwFlags & ~STARTF_USESTDHANDLES) != 0)
        return fail(ERROR_INVALID_PARAMETER);
    // The child's folder: a folder that exists, through the translator; null keeps the caller's.
    std::string folder;
    if (current_directory != nullptr) {
        LinuxPath target;
        struct stat st;
        if (translate_path(current_directory, &target) != ERROR_SUCCESS || target.device ||
            ::stat(target.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(ERROR_DIRECTORY);
        folder = target.path;
    }
    std::vector<std::u16string> args = split_command_line(command_line);
    std::string program;
    std::u16string program_name;
    if (DWORD error = resolve_program(args[0], &program, &program_name)) return fail(error);
    std::vector<std::string> argv;
    bool batch = false;
    // Judged by the resolved Windows name, after any extension was added. For run.bat one, argv
    // becomes the interpreter's Linux path, the full Windows name of run.bat, then one.
    for (const char16_t* e : batch_extensions) batch = batch || ends_with_folded(program_name, e);
    if (batch) {
        std::string interpreter;
        std::u16string interpreter_windows;
        if (DWORD error = resolve_program(interpreter_name, &interpreter, &interpreter_windows)) return fail(error);
        argv = {interpreter, to_utf8(program_name)};
        program = interpreter;
    } else {
        argv = {program};
    }
    if (::access(program.c_str(), X_OK) != 0) return fail(errno == EACCES ? ERROR_BAD_EXE_FORMAT : ERROR_ACCESS_DENIED);
    // Starts at 1 because args[0], the program as typed, is already replaced by the resolved path.
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(to_utf8(args[i]));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (startup->dwFlags & STARTF_USESTDHANDLES) {
        const int out = file_descriptor(startup->hStdOutput), err = file_descriptor(startup->hStdError);
        if (out < 0 || err < 0) {
            posix_spawn_file_actions_destroy(&actions);
            return fail(ERROR_INVALID_HANDLE);
        }
        // Output and error first: the file may itself sit on descriptor 0.
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        // dup2 leaves the new descriptor without close-on-exec, so the child keeps 1 and 2 even if
        // the originals close at exec.
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        // The child's standard input reports end of file at once.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // The change of folder happens in the child only; the caller's current directory stays as it
    // was.
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // Without inheritance only the standard handles go with the child.
    if (!inherit_handles) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // These point into argv's strings, so argv must stay unchanged until posix_spawn returns; the
    // list must end with a null pointer.
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(rc == ENOEXEC ? ERROR_BAD_EXE_FORMAT : rc == EACCES ? ERROR_ACCESS_DENIED
                                                                                 : ERROR_FILE_NOT_FOUND);
    auto state = std::make_shared<ChildState>(pid);
    information->hProcess = handle_insert(std::make_shared<ProcessObject>(state));
    // The thread handle is a second handle on the same child state, so waiting on either one waits
    // for the process.
    information->hThread = handle_insert(std::make_shared<ProcessObject>(state));
    information->dwProcessId = static_cast<DWORD>(pid);
    information->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

extern "C" BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
    using namespace nrvwin32;
    std::shared_ptr<ChildState> child = child_of(process);
    if (!child || exit_code == nullptr) return fail(child ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    std::lock_guard<std::mutex> l(child->lock);
    // WNOHANG makes this a poll: while the child runs waitpid returns 0 and the caller gets
    // STILL_ACTIVE. If the child has ended, this call reaps it and a later wait_process returns at
    // once.
    if (!child->ended) {
        int status = 0;
        if (::waitpid(child->pid, &status, WNOHANG) == child->pid) {
            child->ended = true;
            child->exit_code = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : killed_exit_code;
        }
    }
    *exit_code = child->exit_code;
    return TRUE;
}

// Finding and starting the programs the collector runs: the trusted folders, the redirected children
// and the tool rows, with their output file names and what they record.
#include <cstdio>

#include "bugreport.h"
#include "win32/synchapi.h"

namespace bugreport {

namespace {

// tool_exists looks for these anywhere in the name, and with exact case.
constexpr const char16_t* known_extensions[] = {u".exe", u".cmd", u".bat", u".vbs", u".wsh"};
constexpr DWORD inheritable_attributes_size = 24;

// Up to and including the last backslash.
wstring folder_of(const wstring& path) {
    const size_t slash = path.rfind(u'\\');
    // Without a backslash there is no folder part, and the result is empty.
    return slash == wstring::npos ? wstring() : path.substr(0, slash + 1);
}

bool search(const WCHAR* folder, const wstring& name, wstring* full_path) {
    WCHAR found[path_size];
    const DWORD n = SearchPathW(folder, name.c_str(), nullptr, path_size, found, nullptr);
    // SearchPathW returns 0 when nothing is found and the needed size when the buffer is too
    // small. full_path is left untouched in both cases.
    if (n == 0 || n >= path_size) return false;
    *full_path = found;
    return true;
}

// The suite folder; empty when its variable is unset (no literal "%...%" folder below the current one).
wstring suite_folder() {
    WCHAR expanded[path_size];
    const DWORD n = ExpandEnvironmentStringsW(suite_folder_variable, expanded, path_size);
    // This count includes the NUL, unlike SearchPathW's on success, so a result equal to path_size
    // still fits and only a larger one is refused.
    if (n == 0 || n > path_size) return wstring();
    wstring folder = expanded;
    // An unset variable is left in the text as it stands, percent signs and all.
    if (folder.find(u'%') != wstring::npos) return wstring();
    // Only an absolute folder is trusted: a relative one would hang below the current directory.
    if (folder.size() < 3 || folder[1] != u':' || folder[2] != u'\\') return wstring();
    folder += suite_folder_below;
    if (folder.size() >= path_size) folder.resize(path_size - 1);
    return folder;
}

}  // namespace

// Keeps the low byte of each character, so text up to U+00FF survives a trip through here and back
// through widened.
std::string narrowed(const wstring& text) {
    std::string out;
    for (char16_t c : text) out.push_back(static_cast<char>(c & 0xFF));
    return out;
}

wstring widened(const std::string& text) {
    wstring out;
    // The step through unsigned char prevents sign extension: where char is signed, byte 0xE9
    // would otherwise become 0xFFE9 instead of 0x00E9.
    for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return out;
}

wstring quoted(const wstring& path) { return u"\"" + path + u"\""; }

// The system's own search order comes first and the suite folder second. The outputs are set only
// on success; full_path may be null, folder may not.
bool search_utility_path(const wstring& name, wstring* folder, wstring* full_path) {
    wstring found;
    if (!search(nullptr, name, &found)) {
        const wstring suite = suite_folder();
        if (suite.empty() || !search(suite.c_str(), name, &found)) return false;
    }
    *folder = folder_of(found);
    if (full_path != nullptr) *full_path = found;
    return true;
}

bool tool_exists(const wstring& name, wstring* full_path) {
    bool has_extension = false;
    for (const char16_t* e : known_extensions) has_extension = has_extension || name.find(e) != wstring::npos;
    wstring folder;
    // "nrv-status" is searched for as "nrv-status.exe", while a name that already holds a known
    // extension is used unchanged.
    return search_utility_path(has_extension ? name : name + u".exe", &folder, full_path);
}

// Runs a program with both output streams going to one file and waits for it to end. The result
// says only whether it started; exit_code is written only in that case and may be null.
bool run_redirected(const wstring& command_line, const wstring& output_file, const WCHAR* current_directory,
                    DWORD* exit_code) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = inheritable_attributes_size;
    inherit.bInheritHandle = TRUE;
    // The handle must be inheritable or the child could not write to it. CREATE_ALWAYS empties a
    // file left under the same name.
    HANDLE file = CreateFileW(output_file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool created = file != INVALID_HANDLE_VALUE;
    if (created) SetFilePointer(file, 0, nullptr, FILE_END);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // If the file could not be created, the program still runs, with no redirection set up.
    if (created) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = file;
        startup.hStdError = file;
    }
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own.
    wstring line = command_line;
    // Text still buffered here is written out first, so the progress line appears ahead of
    // anything the child prints.
    fflush(stdout);
    fflush(stderr);
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, current_directory,
                                        &startup, &info);
    if (started) {
        // There is no time limit: the collector stands still until the program ends.
        WaitForSingleObject(info.hProcess, INFINITE);
        if (created) FlushFileBuffers(file);
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(info.hProcess, &code);
        if (exit_code != nullptr) *exit_code = code;
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
    if (created) CloseHandle(file);
    return started;
}

// For programs that write their own report file: no handles are inherited and nothing is
// redirected. True means that the program started and ended; its exit code does not enter the
// result.
bool run_and_wait(const wstring& command_line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    wstring line = command_line;
    fflush(stdout);
    fflush(stderr);
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return true;
}

// The row's program is the one found, by its absolute path; the generated script runs in the private
// folder, where its temporary export file then lies too.
bool run_tool(Collector* c, const wstring& tool, const wstring& arguments, bool optional) {
    wstring program;
    const bool is_script = tool == registry_script_name;
    if (is_script) {
        program = c->private_folder + tool;
        // The script is looked for only at its exact path in the private folder, without the
        // search that other tools go through.
        if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) program.clear();
    } else if (!tool_exists(tool, &program)) {
        program.clear();
    }
    if (program.empty()) {
        // A missing optional tool counts as success and records no file.
        if (optional) return true;
        fwprintf(stderr, u"\nFailed to find nrv utility %s", tool.c_str());
        return false;
    }
    wstring output = c->folder + u"/" + tool;
    if (!arguments.empty()) {
        output += u"_";
        // Slashes and spaces cannot stay in the name: nrv-status with "-fj -U" writes to
        // "nrv-status_-fj_-U.txt". As the arguments are part of it, runs of one tool with
        // different arguments keep separate files.
        for (char16_t ch : arguments) output.push_back(ch == u'/' || ch == u' ' ? u'_' : ch);
    }
    output += u".txt";
    wstring command_line = quoted(program);
    if (!arguments.empty()) command_line += u" " + arguments;
    // The output path is relative, but the collector opens it before the child starts, so the
    // script's different working directory does not move it.
    if (!run_redirected(command_line, output, is_script ? c->private_folder.c_str() : nullptr, nullptr)) {
        fwprintf(stderr, u"\nFailed to run nrv utility %s", tool.c_str());
        return false;
    }
    if (tool == u"nrv-agent" && arguments.rfind(u"-o", 0) == 0) {
        wstring agent = c->folder + u"\\" + agent_output_stem + u".txt";
        if (agent.size() >= path_size) agent.resize(path_size - 1);
        c->files.push_back(agent);
    } else {
        // Recorded whatever the exit code was, so the messages of a tool that ran and failed are
        // packed too.
        c->files.push_back(output);
    }
    return true;
}

}  // namespace bugreport

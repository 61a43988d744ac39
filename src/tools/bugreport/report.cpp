// The report's files on disk: the dated folder, the private temporary folder with the generated registry
// script and cabinet directive file, and the cabinet itself.
#include <errno.h>

#include <cstdio>

#include "bugreport.h"
#include "win32/rpc.h"

namespace bugreport {

namespace {

// The descriptor shuts out inherited entries (P) and holds a single one, which grants full access
// to the owner (OW) and passes on to files and folders created inside (OICI).
constexpr WCHAR owner_only_descriptor[] = u"D:P(A;OICI;GA;;;OW)";
constexpr WCHAR private_folder_prefix[] = u"nrv-bugreport-";
constexpr int rule_width = 79;

// The registry-dump script, as the interpreter runs it (text mode: each line ends in CR LF on disk).
std::string registry_script() {
    const std::string rule(rule_width, '=');
    // Each call runs the dump_reg_key section with the key as %1, and goto:eof there returns to
    // the next call. The goto:eof before the label keeps the script from falling into the section
    // once more. The old export is deleted first, so a file found after regedit belongs to this
    // key; if there is none, the error text is printed. TEMP_FILE is a bare name and lies in the
    // working directory that run_tool sets.
    return "@echo off\n"
           "set TEMP_FILE=___nrv_win_dump_reg_temp___.txt\n"
           "call :dump_reg_key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\nrvdrive\n"
           "call :dump_reg_key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCI\n"
           "call :dump_reg_key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\PCIE\n"
           "call :dump_reg_key HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvan\n"
           "goto:eof\n"
           "\n"
           ":dump_reg_key\n"
           "echo " + rule + "\n"
           "echo Registry dump of %1\n"
           "echo " + rule + "\n"
           "if exist %TEMP_FILE% del %TEMP_FILE%\n"
           "regedit -e %TEMP_FILE% %1\n"
           "if not exist %TEMP_FILE% goto drk_error\n"
           "type %TEMP_FILE%\n"
           "del %TEMP_FILE%\n"
           "echo.\n"
           "goto:eof\n"
           ":drk_error\n"
           "echo Failed to dump registry key %1\n"
           "echo.\n"
           "goto:eof\n"
           "\n"
           "\n";
}

// The last two decimal digits with a leading zero: 7 gives "07" and 123 gives "23". The date and
// time fields thus keep a fixed width and the folder names sort by time.
wstring two_digits(unsigned v) {
    return wstring(1, static_cast<char16_t>(u'0' + v / 10 % 10)) + static_cast<char16_t>(u'0' + v % 10);
}

// Splits the number in two halves: 1987 gives "19" and "87".
wstring four_digits(unsigned v) { return two_digits(v / 100) + two_digits(v % 100); }

}  // namespace

// The caller picks the stream: standard output when help was asked for, the error stream after an
// invalid option.
void print_usage(FILE* stream, const char* program) {
    fprintf(stream, "Norvan %s utility (%s)\n", program, NRV_TOOLS_VERSION_TEXT);
    fprintf(stream, "  Problem reporting utility for Norvan devices.\n");
    fprintf(stream, "usage: %s [<options>]\n", program);
    fprintf(stream, "  Options:\n");
    fprintf(stream, "   -n          --no-agent  Do not collect a runonce snapshot from nrv-agent\n");
    fprintf(stream, "   -v          --version   Print version information\n");
    fprintf(stream, "   -h          --help      Print the help menu\n");
}

// Builds the name from the UTC time and creates the folder in the current directory. The name is
// stored even when creation fails. It has no path in front, which make_cab relies on when it
// reuses it as the cabinet's name.
bool make_output_folder(wstring* folder) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    *folder = u"nrv-bugreport-" + four_digits(now.wYear) + two_digits(now.wMonth) + two_digits(now.wDay) + u"_" +
              two_digits(now.wHour) + two_digits(now.wMinute) + two_digits(now.wSecond);
    // Only a new folder will do: an existing one (a second run in the same second) is a failure.
    return CreateDirectoryW(folder->c_str(), nullptr) != FALSE;
}

// Beside the program, else in the trusted search folders; never the current directory.
std::string find_cab_template_folder() {
    WCHAR own[path_size] = {};
    const DWORD n = GetModuleFileNameW(nullptr, own, path_size);
    // 0 is a failure, and a path that was cut to fit returns the full buffer size, so both are
    // refused.
    if (n == 0 || n >= path_size) return std::string();
    wstring own_path = own;
    const size_t slash = own_path.rfind(u'\\');
    // The trailing backslash is kept so that a file name can be appended directly. A path without
    // one gives an empty folder, and the first search is skipped.
    const wstring own_folder = slash == wstring::npos ? wstring() : own_path.substr(0, slash + 1);
    wstring found_folder;
    if (!own_folder.empty() && search_utility_path(own_folder + cab_template_name, &found_folder, nullptr))
        return narrowed(own_folder);
    if (search_utility_path(cab_template_name, &found_folder, nullptr)) return narrowed(found_folder);
    // make_cab puts this in front of the template's name. The bare name that results is the one
    // write_cab_directive refuses to open.
    return std::string();
}

// Creates the folder on the first call and answers true at once on later ones, so the registry
// script and the directive file share it.
bool make_private_folder(Collector* c) {
    if (!c->private_folder.empty()) return true;
    WCHAR temp[path_size] = {};
    const DWORD t = GetTempPathW(path_size, temp);
    if (t == 0 || t >= path_size) return false;
    UUID id;
    RPC_CSTR text = nullptr;
    // Any result other than RPC_S_OK ends the attempt, so the folder name always carries a newly
    // made UUID.
    if (UuidCreate(&id) != RPC_S_OK || UuidToStringA(&id, &text) != RPC_S_OK) return false;
    const wstring name = wstring(temp) + private_folder_prefix + widened(reinterpret_cast<char*>(text));
    // The RPC runtime allocated the string. It is released only after its text has been copied
    // into the name.
    RpcStringFreeA(&text);
    PVOID descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(owner_only_descriptor, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return false;
    SECURITY_ATTRIBUTES security{};
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = descriptor;
    // A new folder only, of this user alone: what lies in it was written by this run.
    const bool made = CreateDirectoryW(name.c_str(), &security) != FALSE;
    // The conversion allocated the descriptor, which has to last until the folder is created. It
    // is freed before the outcome is looked at, so both paths release it.
    LocalFree(descriptor);
    if (!made) return false;
    // Set only after success: a non-empty value means that this run created the folder. It ends in
    // a backslash, so file names are appended as they are.
    c->private_folder = name + u"\\";
    return true;
}

void remove_private_folder(Collector* c) {
    if (c->private_folder.empty()) return;
    // RemoveDirectoryW removes only an empty folder, so the two files go first. Deleting one that
    // was never written simply fails, and that is ignored.
    DeleteFileW((c->private_folder + cab_directive_name).c_str());
    DeleteFileW((c->private_folder + registry_script_name).c_str());
    RemoveDirectoryW(c->private_folder.c_str());
    // Cleared so that a second call does nothing.
    c->private_folder.clear();
}

bool write_registry_script(Collector* c, wstring* script) {
    // If the folder could not be made, the bare name serves only for the message below: no file is
    // opened under it.
    const wstring name = make_private_folder(c) ? c->private_folder + registry_script_name : wstring(registry_script_name);
    // Created exclusively: nothing planted under the name is ever run.
    FILE* f = c->private_folder.empty() ? nullptr : _wfopen(name.c_str(), u"wx");
    if (f == nullptr) {
        fwprintf(stderr, u"Failed to create registry script file: %s\n", name.c_str());
        return false;
    }
    const std::string text = registry_script();
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It is called on
    // its own line so that the file is closed after a short write too.
    const bool closed = fclose(f) == 0;
    *script = name;
    if (!written || !closed) {
        fwprintf(stderr, u"Failed to write registry script file: %s\n", name.c_str());
        // A partly written script is deleted, and the false result keeps run_tools from starting
        // it.
        DeleteFileW(name.c_str());
        return false;
    }
    return true;
}

void delete_registry_script(const wstring& script) { DeleteFileW(script.c_str()); }

// Copies the template and appends one line for each gathered file that can be found. The
// directive's path is stored once the new file has been written.
bool write_cab_directive(Collector* c, const std::string& template_path, wstring* directive) {
    // Without a template found in a trusted folder there is none: the current directory is not searched.
    FILE* in = template_path == narrowed(cab_template_name) ? nullptr : _wfopen(widened(template_path).c_str(), u"rt");
    if (in == nullptr) {
        fprintf(stderr, "Failed to open cab directive template file: %s\n", template_path.c_str());
        return false;
    }
    const wstring name = make_private_folder(c) ? c->private_folder + cab_directive_name : wstring(cab_directive_name);
    FILE* out = c->private_folder.empty() ? nullptr : _wfopen(name.c_str(), u"wxt");
    if (out == nullptr) {
        fwprintf(stderr, u"Failed to open new cab directive dynamic file for writing: %s\n", name.c_str());
        // The template is already open at this point and has to be closed on this way out as well.
        fclose(in);
        return false;
    }
    // ch is an int so that EOF stays distinct from a byte of value 255.
    for (int ch; (ch = fgetc(in)) != EOF;) fputc(ch, out);
    for (const wstring& entry : c->files) {
        wstring bare = entry;
        // The lookup needs the plain path, so one surrounding pair of quotes is cut: the seven
        // characters of "a.txt" with its quotes become the five without.
        if (bare.size() >= 2 && bare.front() == u'"' && bare.back() == u'"') bare = bare.substr(1, bare.size() - 2);
        WCHAR found[path_size];
        const DWORD n = SearchPathW(nullptr, bare.c_str(), nullptr, path_size, found, nullptr);
        // A recorded file may not exist, for instance when the agent ran but wrote none. Such an
        // entry is left out of the directive instead of being listed as missing input.
        if (n == 0 || n >= path_size) continue;
        const std::string line = narrowed(entry);
        fprintf(out, "%s\n", line.c_str());
    }
    fclose(in);
    const bool ok = fclose(out) == 0;
    *directive = name;
    return ok;
}

bool make_cab(Collector* c) {
    // With nothing gathered there is nothing to pack, and the failure is returned before any
    // progress text is printed.
    if (c->files.empty()) return false;
    printf("Compressing to CAB file...");
    wstring directive;
    if (!write_cab_directive(c, c->template_folder + narrowed(cab_template_name), &directive)) {
        printf("Failed to generate dynamic CAB directive file.");
        return false;
    }
    wstring program;
    // The folder's name is used twice: for a folder X the cabinet is X\X.cab, matching the two
    // names set on the command line below.
    const wstring cabinet = c->folder + u"\\" + c->folder + cab_extension;
    // Starts as a value other than 0, so it cannot pass for success before the maker has reported.
    DWORD exit_code = STILL_ACTIVE;
    bool made = false;
    if (tool_exists(cab_maker, &program)) {
        const wstring line = quoted(program) + u" /D " + u"MaxDiskSize=0" + u" /D " + u"DestinationDir" + u"=" +
                             c->folder + u" /D " + u"CabinetNameTemplate" + u"=" + c->folder + cab_extension +
                             u" /F " + quoted(directive);
        // A cabinet counts only when the maker said so and its file is there.
        made = run_redirected(line, cab_output_file, nullptr, &exit_code) && exit_code == 0 &&
               GetFileAttributesW(cabinet.c_str()) == FILE_ATTRIBUTE_NORMAL;
    }
    printf("%s\n", made ? "DONE" : "FAILED");
    return made;
}

}  // namespace bugreport

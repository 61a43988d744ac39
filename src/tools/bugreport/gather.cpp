// The gathering steps that run before the tools: the event logs, the system information report, the
// suite's installer logs, and the control devices whose card answers.
#include <cstdio>

#include "bugreport.h"
#include "hxl/hxl.h"
#include "../../lib/src/attribute_map.h"
#include "../../lib/src/qrn_handle.h"

namespace bugreport {

namespace {

constexpr WCHAR event_log_module[] = u"Wevtapi.dll";
constexpr WCHAR program_files_variable[] = u"ProgramFiles";
constexpr WCHAR program_files_default[] = u"C:\\Program Files";
// Counted in characters, not bytes: it serves both as the size of the vector and as the limit
// handed to GetEnvironmentVariableW.
constexpr size_t sysinfo_buffer_size = 4096;
constexpr size_t product_name_size = 1024;
// A product code is a GUID of 38 characters with its braces, so 39 leaves room for the NUL.
constexpr size_t product_code_size = 39;
constexpr unsigned max_device_index = 255;
constexpr WCHAR product_name_property[] = u"InstalledProductName";
constexpr WCHAR installer_log_suffix[] = u"-installer-log.txt";
// The suite's two installer upgrade codes, in the order their logs are gathered.
constexpr const WCHAR* suite_upgrade_codes[] = {u"{6F1C0A52-3E1B-4D5A-9C1E-7A5B2D8E4F10}",
                                                u"{B3E2D7A1-58C4-4F0B-A6D9-2C7E1F9A3B64}"};

// Ends the progress line that a gathering step opened without a newline.
void done(bool ok) { printf("%s\n", ok ? "DONE" : "FAILED"); }

// One exporter into a file of the folder, the program resolved as every other is.
void export_log(Collector* c, const WCHAR* tool, const WCHAR* arguments, const WCHAR* file) {
    // The folder is a bare name, so this path holds only relative to the current directory of the
    // collector.
    const wstring output = c->folder + u"/" + file;
    wstring program;
    bool started = false;
    if (tool_exists(tool, &program)) {
        wstring line = quoted(program);
        if (arguments != nullptr) line += u" " + wstring(arguments);
        // No exit code is asked for, so DONE means that the exporter was started and has ended,
        // whatever it answered. What it printed, errors included, is in the file.
        started = run_redirected(line, output, nullptr, nullptr);
    }
    // This list is what write_cab_directive later copies into the directive file, so a file not
    // pushed here never reaches the cabinet.
    if (started) c->files.push_back(output);
    done(started);
}

// "C:\Tools" passes. "Tools" and "C:Tools" fail, and so does a network path, whose second
// character is a backslash. The length test comes first so that the two indexes are valid.
bool absolute_folder(const wstring& path) { return path.size() >= 3 && path[1] == u':' && path[2] == u'\\'; }

}  // namespace

void gather_event_logs(Collector* c) {
    // The module is loaded only to learn whether this Windows has the newer event log interface,
    // and is released at once. The answer selects the exporter.
    HMODULE module = LoadLibraryW(event_log_module);
    if (module != nullptr) {
        FreeLibrary(module);
        printf("Gathering all Windows Event Logs...");
        export_log(c, syslog_tool, syslog_all_arguments, syslog_all_file);
        printf("Gathering Norvan Windows Event Logs...");
        export_log(c, syslog_tool, nullptr, syslog_file);
    } else {
        printf("Gathering Norvan Windows Event Logs...");
        // The legacy exporter writes under the same file name as the filtered export above, so a
        // report holds one or the other.
        export_log(c, syslog_legacy_tool, nullptr, syslog_file);
    }
}

void gather_system_info(Collector* c) {
    printf("Gathering System Information...");
    std::vector<WCHAR> buffer;
    try {
        // A failed allocation ends this step alone, and the report goes on without the system
        // information.
        buffer.resize(sysinfo_buffer_size);
    } catch (const std::bad_alloc&) {
        printf("FAILED (out of memory)\n");
        return;
    }
    wstring program_files = program_files_default;
    const DWORD n = GetEnvironmentVariableW(program_files_variable, buffer.data(), sysinfo_buffer_size);
    // The call returns 0 when the variable is unset and the needed size when the buffer is too
    // small. In both cases the default folder stays.
    if (n != 0 && n < sysinfo_buffer_size) program_files = buffer.data();
    const wstring report = c->folder + u"/" + sysinfo_file;
    // A relative Program Files folder would name a program below the current directory.
    const bool ok = absolute_folder(program_files) &&
                    run_and_wait(quoted(program_files + sysinfo_program) + u" /report " + report +
                                 u" /categories +all");
    // run_and_wait tells only that the program started and ended, so the report's presence is not
    // known here. write_cab_directive leaves out entries it cannot find.
    if (ok) c->files.push_back(report);
    done(ok);
}

void gather_installer_logs(Collector* c) {
    printf("Gathering installer logs...");
    for (const WCHAR* code : suite_upgrade_codes) {
        WCHAR product[product_code_size] = {};
        // Index 0 asks for the first installed product of this upgrade code. Without one the code
        // is passed over silently, as are the later failures in this loop.
        if (MsiEnumRelatedProductsW(code, 0, 0, product) != ERROR_SUCCESS) continue;
        WCHAR name[product_name_size] = {};
        // The size is both input and output of the query, so it has to be set afresh for each
        // product.
        DWORD size = product_name_size;
        if (MsiGetProductInfoW(product, product_name_property, name, &size) != ERROR_SUCCESS) continue;
        const wstring product_name = name;
        // The name becomes part of a path: one that could climb out of the temporary folder is refused.
        if (product_name.empty() || product_name.find_first_of(u"\\/:") != wstring::npos ||
            product_name == u"." || product_name == u"..")
            continue;
        WCHAR temp[path_size] = {};
        const DWORD t = GetTempPathW(path_size, temp);
        if (t == 0 || t >= path_size) continue;
        // GetTempPathW's result ends in a backslash, so the name follows directly: "C:\Temp\" and
        // "Suite" give "C:\Temp\Suite-installer-log.txt".
        const wstring path = wstring(temp) + product_name + installer_log_suffix;
        // Opened only to prove that the log exists and can be read.
        HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) continue;
        CloseHandle(f);
        // Quoted because a product name or temporary path may hold spaces. write_cab_directive
        // takes the quotes off for its lookup and writes the entry with them.
        c->files.push_back(u"\"" + path + u"\"");
    }
    printf("DONE\n");
}

void list_devices(std::vector<unsigned>* devices) {
    for (unsigned index = 0; index <= max_device_index; ++index) {
        if (!hxl::ensure_qrn_attribute_maps()) continue;
        hxl_error error{};
        hxl::qrn_handle* handle = nullptr;
        if (hxl::qrn_handle::create_by_index(&handle, &error, index) != 0 || handle == nullptr) continue;
        // Cleared before each call so that nothing left by the previous one is carried into it.
        error = hxl_error{};
        const bool opened = handle->open(&error) == 0;
        if (opened) {
            // The index is kept, not the handle: the device is closed again at once, and run_tools
            // passes its name to tools in other processes.
            devices->push_back(index);
            error = hxl_error{};
            handle->close(&error);
        }
        // Freed whether or not it opened, and after the close, since this loop owns each handle it
        // created.
        delete handle;
    }
}

}  // namespace bugreport

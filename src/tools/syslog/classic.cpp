// nrv-win-syslog-legacy's read loop, record walk, message formatting and parameter inserts.
#include "classic.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "nrvtools/getopt.h"
#include "nrvtools/release.h"
#include "nrvtools/support.h"

namespace nrvsyslog {

// Reads the classic event log backwards and prints the records of two fixed sources as text.
// Control runs from win_syslog_legacy_main, which opens the log, loads the message file and fills
// a growing buffer, to print_records, which walks the packed records, and on to print_record.
// There the text is built in two passes: format_event_message puts in the record's own strings,
// then replace_parameter_inserts puts in parameter messages. Both passes read this shared handle,
// so it has to be loaded before a buffer is walked and freed only after the last one.
HMODULE message_module = nullptr;

namespace {

// The source the log is opened by; the driver's records stand under it (its error-log entries, on
// systems before Vista) or under its event provider's name (its tracing events, as the classic
// interface names them from Vista on).
constexpr const WCHAR driver_source[] = u"nrvdrive";
constexpr const WCHAR driver_provider[] = u"NorvanEventDriver";
constexpr const char driver_source_text[] = "nrvdrive";
constexpr const WCHAR system_root_variable[] = u"SystemRoot";
constexpr const WCHAR driver_file[] = u"System32\\drivers\\quarneta_hxl.sys";
constexpr DWORD system_root_chars = 4096;
// Room for system_root_chars wide characters: 4096 * 2 = 8192 bytes. The two constants have to
// change together.
constexpr size_t system_root_bytes = 8192;
constexpr DWORD initial_record_buffer = 64 * 1024;
// FormatMessage knows inserts up to %99; an array this long covers any message's highest one.
constexpr WORD max_inserts = 99;
constexpr DWORD result_invalid_parameter = 87;
constexpr DWORD result_no_memory = 14;

constexpr int exit_failure = 1;
constexpr const char default_program_name[] = "nrv-win-syslog-legacy";
constexpr const char legacy_options[] = "h";
const nrvtools::long_option legacy_long_options[] = {
    {"help", nrvtools::no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
constexpr const char msg_banner[] = "Norvan %s utility (%s)\n";
constexpr const char msg_usage[] =
    "usage: %s [OPTIONS]\n"
    "  Prints the driver's entries of the event log, newest first.\n"
    "  Options:\n"
    "   -h, --help  Print the help menu\n";
constexpr const char msg_open_failed[] = "OpenEventLog failed with 0x%lx.\n";
constexpr const char msg_out_of_memory[] = "Out of memory\n";
constexpr const char msg_load_failed[] = "LoadLibrary failed with %lu.\n";
constexpr const char msg_resources_failed[] = "GetMessageResources failed.\n";
constexpr const char msg_buffer_failed[] = "Failed to allocate the initial memory for the record buffer.\n";
constexpr const char msg_realloc_failed[] = "Failed to reallocate the memory for the record buffer (%d bytes).\n";
constexpr const char msg_read_failed[] = "ReadEventLog failed with %lu.\n";
constexpr const char msg_insert_array_failed[] = "Failed to allocate memory for the insert string array.\n";
constexpr const char msg_format_failed[] = "Format message failed with %lu\n";
constexpr const char msg_no_parameter[] = "GetMessageString could not find parameter string for insert %lu.\n";
constexpr const char msg_final_failed[] = "Failed to allocate memory for pFinalMessage.\n";
constexpr const char msg_starts_failed[] = "Failed to allocate memory for pStartingAddresses.\n";
constexpr const char msg_ends_failed[] = "Failed to allocate memory for pEndingAddresses.\n";
constexpr const char msg_ids_failed[] = "Failed to allocate memory for pParameterIDs.\n";

// The system allocates the text, so callers pass a pointer's address and free the result with
// LocalFree. The module's table is searched first, the system's own only when the id is not found
// there.
constexpr DWORD message_flags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;

const char* type_word(WORD type) {
    if (type == EVENTLOG_WARNING_TYPE) return "WARNING";
    if (type == EVENTLOG_INFORMATION_TYPE) return "INFO";
    return "ERROR";
}

size_t wide_length(LPCWSTR text) {
    size_t n = 0;
    while (text[n] != 0) n++;
    return n;
}

// The NUL-ended wide string at [at, end) of a record, read without assuming its alignment; false when
// it runs past end.
bool record_string(const BYTE* record, size_t at, size_t end, std::u16string* out) {
    // Filled as the scan goes, so after a false return it holds the part read up to end and must
    // not be taken for a whole string.
    out->clear();
    for (; at + sizeof(WCHAR) <= end; at += sizeof(WCHAR)) {
        WCHAR c;
        memcpy(&c, record + at, sizeof c);
        if (c == 0) return true;
        out->push_back(c);
    }
    return false;
}

void print_record(const BYTE* record, const EVENTLOGRECORD& header) {
    // TimeGenerated counts whole seconds since 1970 in UTC, so no time zone is applied and the
    // milliseconds below are a fixed .000.
    const time_t generated = header.TimeGenerated;
    struct tm utc {};
    gmtime_r(&generated, &utc);
    printf("%.4d-%.2d-%.2d:T%.2d:%.2d:%.2d.000Z - ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
           utc.tm_min, utc.tm_sec);
    // The same source text is printed for records of either accepted source.
    printf("%s - %s - ", type_word(header.EventType), driver_source_text);

    // The inserts the record really holds: a count or offset that runs past the record gives fewer.
    std::vector<std::u16string> strings;
    size_t at = header.StringOffset;
    for (WORD i = 0; i < header.NumStrings && at < header.Length; i++) {
        std::u16string s;
        if (!record_string(record, at, header.Length, &s)) break;
        // The strings lie one after another, each with its NUL: "ab" moves at on by (2 + 1) * 2 =
        // 6 bytes.
        at += (s.size() + 1) * sizeof(WCHAR);
        strings.push_back(std::move(s));
    }
    std::vector<LPCWSTR> inserts;
    // The pointers are taken only once strings is complete: a push_back that moves the vector's
    // elements could leave earlier c_str() pointers dangling.
    for (const std::u16string& s : strings) inserts.push_back(s.c_str());

    LPWSTR message = format_event_message(header.EventID, static_cast<WORD>(inserts.size()), inserts.data());
    if (message == nullptr) return;
    LPWSTR replaced = nullptr;
    // The return code is not needed: replaced stays null both when there is nothing to replace and
    // after a failure, and the message then prints as the first pass left it.
    replace_parameter_inserts(message, &replaced);
    wprintf(u"%s", replaced != nullptr ? replaced : message);
    // The two texts come from different allocators, malloc and the system, so free and LocalFree
    // must not be swapped.
    free(replaced);
    LocalFree(message);
}

}  // namespace

void print_records(const BYTE* buffer, DWORD bytes) {
    // The source name stands directly behind a record's fixed part.
    const size_t source_at = sizeof(EVENTLOGRECORD);
    size_t offset = 0;
    // Length is checked against bytes - offset before it is added, so offset never passes bytes
    // and the unsigned subtraction cannot wrap.
    while (bytes - offset >= sizeof(EVENTLOGRECORD)) {
        const BYTE* record = buffer + offset;
        EVENTLOGRECORD header;
        memcpy(&header, record, sizeof header);
        // A record shorter than its fixed part would never move the walk on; a longer one than the
        // buffer holds would take it outside.
        if (header.Length < sizeof(EVENTLOGRECORD) || header.Length > bytes - offset) break;
        std::u16string source;
        // A record of another source, or one whose name has no end inside it, is only skipped; the
        // walk goes on by its Length.
        if (record_string(record, source_at, header.Length, &source) &&
            (source == driver_source || source == driver_provider))
            print_record(record, header);
        offset += header.Length;
    }
}

LPWSTR format_event_message(DWORD event_id, WORD insert_count, const LPCWSTR* inserts) {
    LPWSTR message = nullptr;
    // Every insert a message may name has an entry: those the record lacks read as empty.
    auto* arguments = static_cast<DWORD_PTR*>(calloc(max_inserts, sizeof(DWORD_PTR)));
    DWORD flags = message_flags;
    if (arguments == nullptr) {
        fputs(msg_insert_array_failed, stdout);
        // Without the array the message can still be fetched, with its insert markers left in the
        // text.
        flags |= FORMAT_MESSAGE_IGNORE_INSERTS;
    } else {
        flags |= FORMAT_MESSAGE_ARGUMENT_ARRAY;
        // The system cannot tell how long the array is and reads whichever entry a message names.
        // With 2 inserts, entries 0 and 1 come from the record and 2 to 98 are empty strings.
        for (WORD i = 0; i < max_inserts; i++)
            arguments[i] = reinterpret_cast<DWORD_PTR>(i < insert_count ? inserts[i] : u"");
    }
    // Because the system allocates the buffer, this argument is really the address of message,
    // hence the cast; the size 0 is only a minimum.
    const DWORD n = FormatMessageW(flags, message_module, event_id, 0, reinterpret_cast<LPWSTR>(&message), 0,
                                   reinterpret_cast<va_list*>(arguments));
    free(arguments);
    if (n == 0) {
        printf(msg_format_failed, static_cast<unsigned long>(GetLastError()));
        return nullptr;
    }
    return message;
}

DWORD replace_parameter_inserts(LPCWSTR message, LPWSTR* result) {
    *result = nullptr;
    const size_t length = wide_length(message);
    size_t count = 0;
    // For the last character message[i + 1] is the closing NUL, so the look-ahead stays inside the
    // string.
    for (size_t i = 0; i < length; i++)
        if (message[i] == u'%' && message[i + 1] >= u'0' && message[i + 1] <= u'9') count++;
    if (count == 0) return 0;

    auto* starts = static_cast<size_t*>(calloc(count, sizeof(size_t)));
    if (starts == nullptr) {
        fputs(msg_starts_failed, stdout);
        return result_no_memory;
    }
    // From here on a failure sets rc instead of returning: the scan and the lookup below then do
    // nothing, and the clean-up at the end frees what was allocated.
    auto* ends = static_cast<size_t*>(calloc(count, sizeof(size_t)));
    auto* texts = static_cast<LPWSTR*>(calloc(count, sizeof(LPWSTR)));
    auto* ids = static_cast<DWORD*>(calloc(count, sizeof(DWORD)));
    DWORD rc = 0;
    if (ends == nullptr || texts == nullptr) {
        fputs(msg_ends_failed, stdout);
        rc = result_no_memory;
    } else if (ids == nullptr) {
        fputs(msg_ids_failed, stdout);
        rc = result_no_memory;
    }

    // Each '%' with its digits, and the number they spell (one too large to be an id saturates and
    // is then found in no table).
    size_t found = 0;
    // The test matches the counting pass, and a run of digits holds no '%', so found ends equal to
    // count and the arrays cannot overflow.
    for (size_t i = 0; rc == 0 && i < length; i++) {
        if (message[i] != u'%' || message[i + 1] < u'0' || message[i + 1] > u'9') continue;
        size_t j = i + 1;
        DWORD id = 0;
        for (; message[j] >= u'0' && message[j] <= u'9'; j++) {
            const DWORD digit = static_cast<DWORD>(message[j] - u'0');
            // Tests before multiplying: id 429496729 with digit 5 still gives 4294967295, with
            // digit 6 it would overflow and saturates. A saturated id stays so through further
            // digits.
            id = id > (0xFFFFFFFFu - digit) / 10 ? 0xFFFFFFFFu : id * 10 + digit;
        }
        // For "a%12b" this stores start 1, end 4 (one past the last digit) and id 12.
        starts[found] = i;
        ends[found] = j;
        ids[found] = id;
        found++;
        i = j - 1;
    }

    // An upper bound, since the replaced markers stay counted: "a%12b" with the text "xyz"
    // reserves 5 + 1 + 3 = 9 characters and uses 6.
    size_t total = length + 1;
    for (size_t k = 0; rc == 0 && k < found; k++) {
        // No arguments are passed, so inserts must be ignored; markers inside a parameter message
        // stay as text and are not looked up in turn.
        if (FormatMessageW(message_flags | FORMAT_MESSAGE_IGNORE_INSERTS, message_module, ids[k], 0,
                           reinterpret_cast<LPWSTR>(&texts[k]), 0, nullptr) == 0) {
            printf(msg_format_failed, static_cast<unsigned long>(GetLastError()));
            texts[k] = nullptr;
        }
        if (texts[k] == nullptr) {
            printf(msg_no_parameter, static_cast<unsigned long>(k));
            // One missing parameter message gives up the whole replacement; the texts already
            // fetched are freed below.
            rc = result_invalid_parameter;
            break;
        }
        total += wide_length(texts[k]);
    }

    if (rc == 0) {
        auto* final_message = static_cast<LPWSTR>(malloc(total * sizeof(WCHAR)));
        if (final_message == nullptr) {
            fputs(msg_final_failed, stdout);
            rc = result_no_memory;
        } else {
            size_t out = 0, from = 0;
            for (size_t k = 0; k < found; k++) {
                // Copies the stretch between the previous marker and this one, which is 0
                // characters long when two markers touch; the parameter text then takes the
                // marker's place.
                memcpy(final_message + out, message + from, (starts[k] - from) * sizeof(WCHAR));
                out += starts[k] - from;
                const size_t text_length = wide_length(texts[k]);
                memcpy(final_message + out, texts[k], text_length * sizeof(WCHAR));
                out += text_length;
                from = ends[k];
            }
            // The + 1 brings the closing NUL along with the rest of the message.
            memcpy(final_message + out, message + from, (length - from + 1) * sizeof(WCHAR));
            *result = final_message;
        }
    }

    // Entries that were never filled are null from calloc, and LocalFree accepts null.
    for (size_t k = 0; texts != nullptr && k < count; k++) LocalFree(texts[k]);
    free(starts);
    free(ends);
    free(texts);
    free(ids);
    return rc;
}

void print_legacy_usage(const char* program, FILE* stream) {
    fprintf(stream, msg_banner, program, NRV_TOOLS_VERSION_TEXT);
    fprintf(stream, msg_usage, program);
}

int win_syslog_legacy_main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? nrvtools::program_basename(argv[0]) : default_program_name;
    int option;
    while ((option = nrvtools::getopt_long(argc, argv, legacy_options, legacy_long_options)) != -1) {
        if (option == 'h') {
            print_legacy_usage(program, stdout);
            return 0;
        }
        print_legacy_usage(program, stderr);
        return exit_failure;
    }
    if (nrvtools::optind < argc) {
        print_legacy_usage(program, stderr);
        return exit_failure;
    }
    // Comes after the options, so -h prints the usage whatever this check answers.
    if (!nrvtools::machine_reachable(program)) return exit_failure;

    HANDLE log = OpenEventLogW(nullptr, driver_source);
    if (log == nullptr) {
        printf(msg_open_failed, static_cast<unsigned long>(GetLastError()));
        return exit_failure;
    }
    auto* directory = static_cast<WCHAR*>(malloc(system_root_bytes));
    if (directory == nullptr) {
        fputs(msg_out_of_memory, stdout);
        CloseEventLog(log);
        return exit_failure;
    }
    // An unset or over-long SystemRoot leaves the folder empty, and the load then fails on its own.
    const DWORD chars = GetEnvironmentVariableW(system_root_variable, directory, system_root_chars);
    // On success the call returns the length without the NUL, at most 4095; for a value that does
    // not fit it returns the size needed, and the buffer's content cannot be used.
    if (chars == 0 || chars >= system_root_chars) directory[0] = 0;
    std::u16string path = directory;
    free(directory);
    path += u"\\";
    path += driver_file;
    // Mapped as data, the file runs no code and its imports are not resolved, yet FormatMessage
    // can read its message table.
    message_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (message_module == nullptr) {
        printf(msg_load_failed, static_cast<unsigned long>(GetLastError()));
        fputs(msg_resources_failed, stdout);
        CloseEventLog(log);
        return exit_failure;
    }

    DWORD size = initial_record_buffer;
    auto* buffer = static_cast<BYTE*>(malloc(size));
    int status = 0;
    if (buffer == nullptr) {
        fputs(msg_buffer_failed, stdout);
        status = exit_failure;
    }
    while (buffer != nullptr) {
        DWORD read = 0, needed = 0;
        // Each read goes on where the last successful one ended and returns whole records only, so
        // none is split between two buffers.
        if (ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer, size, &read, &needed)) {
            print_records(buffer, read);
            continue;
        }
        const DWORD error = GetLastError();
        // A needed size no larger than the buffer would free it (0) or ask again for ever.
        if (error == ERROR_INSUFFICIENT_BUFFER && needed > size) {
            // A separate pointer keeps the old buffer owned when realloc fails; it is freed after
            // the loop.
            auto* bigger = static_cast<BYTE*>(realloc(buffer, needed));
            if (bigger == nullptr) {
                printf(msg_realloc_failed, static_cast<int>(needed));
                status = exit_failure;
                break;
            }
            buffer = bigger;
            size = needed;
            continue;
        }
        if (error != ERROR_HANDLE_EOF) {
            printf(msg_read_failed, static_cast<unsigned long>(error));
            status = exit_failure;
        }
        break;
    }
    CloseEventLog(log);
    free(buffer);
    // Freed only when no more records will be formatted, then reset so that the shared handle does
    // not name an unloaded module.
    FreeLibrary(message_module);
    message_module = nullptr;
    return status;
}

}  // namespace nrvsyslog

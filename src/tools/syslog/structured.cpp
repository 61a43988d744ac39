// nrv-win-syslog's query table, export loop, rendering and line printing.
#include "structured.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "nrvtools/getopt.h"
#include "nrvtools/release.h"
#include "nrvtools/support.h"

namespace nrvsyslog {

namespace {

// Queries the System channel, renders the events as XML and prints each as a line of time, level,
// provider and data. win_syslog_main picks the scope, builds the query table, runs export_events
// and clears the table, in that order because the query text is a pointer into the table. For each
// event export_events calls render_event, which fetches, narrows and parses the XML and hands the
// document to print_event. The wide and narrow buffers and their one size belong to export_events
// and are lent down, so they are reused from event to event.
constexpr int exit_usage = -1;
constexpr int exit_failure = 1;
constexpr DWORD next_event_timeout_ms = 5000;
constexpr const char default_program_name[] = "nrv-win-syslog";
constexpr const char syslog_options[] = "ah";
constexpr const WCHAR system_channel[] = u"System";

// The driver's provider (structured log), its classic source and its product name.
constexpr const char16_t driver_providers[] =
    u"System/Provider[(@Name='NorvanEventDriver') or (@Name='nrvdrive') or (@Name='Norvan Quarneta HXL')]";
// The level condition of each level index.
constexpr const char16_t* level_conditions[query_levels] = {
    u"System/Level<=5",
    u"System/Level<=4",
    u"System/Level<=3",
    u"System/Level<3",
};

constexpr const char msg_banner[] = "Norvan %s utility (%s)\n";
constexpr const char msg_usage[] =
    "usage: %s [OPTIONS]\n"
    "  Options:\n"
    "   -a, --all   Dump entire contents of system event log, not just Norvan entries\n"
    "   -h, --help  Print the help menu\n";
constexpr const char msg_invalid_option[] = "Invalid option %c\n";
constexpr const char msg_some_failed[] = "Failed to parse some log entries.\n";
constexpr const WCHAR msg_query_failed[] = u"Failed to query the log!. Error = 0x%x";
constexpr const char msg_render_failed[] = "Could not Render Event!. Error = 0x%lx\n";
constexpr const char msg_entry_failed[] = "Failed to parse entry!\n";
constexpr const char unknown_provider[] = "?Unknown Provider?";
constexpr const char binary_data[] = "<Binary>";
constexpr const char data_separator[] = "  ";

const nrvtools::long_option syslog_long_options[] = {
    {"all", nrvtools::no_argument, nullptr, 'a'},
    {"help", nrvtools::no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Maps a scope, then a level index, to the finished query text. It is empty before
// build_query_table and after free_query_table, and query_text then answers null.
std::map<int, std::map<int, std::u16string>> query_table;

// 0 and anything from 5 up read as DEBUG.
const char* level_name(unsigned long level) {
    switch (level) {
    case 1:
    case 2: return "ERROR";
    case 3: return "WARN";
    case 4: return "INFO";
    default: return "DEBUG";
    }
}

// Both buffers take the same new size; false when memory runs out (the old buffers stay).
bool grow_buffers(WCHAR** wide, char** narrow, DWORD* size, DWORD bytes) {
    // Each pointer is stored as soon as its realloc succeeds, because the old block may be gone.
    // The size changes only after both succeed, so it is never more than either buffer holds.
    auto* w = static_cast<WCHAR*>(realloc(*wide, bytes));
    if (w == nullptr) return false;
    *wide = w;
    auto* n = static_cast<char*>(realloc(*narrow, bytes));
    if (n == nullptr) return false;
    *narrow = n;
    *size = bytes;
    return true;
}

// The rendered text in UTF-8, always ended by its NUL inside the narrow buffer. Characters beyond
// ASCII take more bytes narrow than the wide buffer held, so the buffers grow to what the text needs
// rather than cut it mid-event. False when memory runs out.
bool narrow_text(WCHAR** wide, char** narrow, DWORD* size) {
    // The length -1 converts up to and including the NUL. A result of 0 means failure, and the
    // call below without an output buffer asks how many bytes are needed.
    if (WideCharToMultiByte(CP_ACP, 0, *wide, -1, *narrow, static_cast<int>(*size), nullptr, nullptr) != 0)
        return true;
    const int needed = WideCharToMultiByte(CP_ACP, 0, *wide, -1, nullptr, 0, nullptr, nullptr);
    // Text that cannot be converted becomes an empty string and still counts as success: the
    // parser then reports a bad entry and the export goes on.
    if (needed <= 0) {
        (*narrow)[0] = '\0';
        return true;
    }
    if (static_cast<DWORD>(needed) > *size && !grow_buffers(wide, narrow, size, static_cast<DWORD>(needed)))
        return false;
    if (WideCharToMultiByte(CP_ACP, 0, *wide, -1, *narrow, static_cast<int>(*size), nullptr, nullptr) == 0)
        (*narrow)[0] = '\0';
    return true;
}

}  // namespace

void build_query_table() {
    for (int level = 0; level < query_levels; level++) {
        // For the first level index this gives *[System/Provider[...] and System/Level<=5], and
        // the wider scope below gives *[System/Level<=5].
        query_table[scope_driver][level] =
            std::u16string(u"*[") + driver_providers + u" and " + level_conditions[level] + u"]";
        query_table[scope_all][level] = std::u16string(u"*[") + level_conditions[level] + u"]";
    }
}

void free_query_table() { query_table.clear(); }

const WCHAR* query_text(int scope, int level_index) {
    // Looked up with find because [] would add an empty entry for an unknown scope or level. The
    // pointer returned is good only until the table is changed or cleared.
    auto s = query_table.find(scope);
    if (s == query_table.end()) return nullptr;
    auto l = s->second.find(level_index);
    return l == s->second.end() ? nullptr : l->second.c_str();
}

bool print_event(const TiXmlDocument& document) {
    const TiXmlElement* root = document.RootElement();
    const TiXmlElement* system = root ? root->FirstChildElement("System") : nullptr;
    if (system == nullptr) return false;
    const TiXmlElement* level = system->FirstChildElement("Level");
    const TiXmlElement* provider = system->FirstChildElement("Provider");
    const TiXmlElement* created = system->FirstChildElement("TimeCreated");
    const char* system_time = created ? created->Attribute("SystemTime") : nullptr;
    // Checked before anything is printed, so a refused event leaves no partial line. A missing
    // provider name is no reason to refuse; it gets a placeholder.
    if (level == nullptr || provider == nullptr || system_time == nullptr) return false;
    // A Level without text names no level: it reads as the fallback, like any unknown value.
    const char* level_text = level->GetText();
    const unsigned long level_value = level_text ? strtoul(level_text, nullptr, 10) : 0;
    const char* provider_name = provider->Attribute("Name");

    std::string data;
    bool any_data = false;
    const TiXmlElement* event_data = root->FirstChildElement("EventData");
    for (const TiXmlElement* d = event_data ? event_data->FirstChildElement("Data") : nullptr; d != nullptr;
         d = d->NextSiblingElement("Data")) {
        // Set even for a Data element without text: an event with only empty ones prints an empty
        // field, and one with none prints <Binary>.
        any_data = true;
        const char* text = d->GetText();
        if (text == nullptr) continue;
        // Texts "a", none and "b" give "a  b", since an empty element adds no separator.
        if (!data.empty()) data += data_separator;
        data += text;
    }
    printf("%s - %s - %s - %s\n", system_time, level_name(level_value),
           provider_name ? provider_name : unknown_provider, any_data ? data.c_str() : binary_data);
    return true;
}

bool render_event(EVT_HANDLE event, WCHAR** wide, char** narrow, DWORD* size) {
    DWORD used = 0, properties = 0;
    // On the first event the buffer is null and the size 0, so this call fails and reports in used
    // the bytes needed.
    if (!EvtRender(nullptr, event, EvtRenderEventXml, *size, *wide, &used, &properties)) {
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            printf(msg_render_failed, static_cast<unsigned long>(error));
            return false;
        }
        // A request for no more than the buffer already has cannot be met by growing, so it counts
        // as a failure.
        if (*wide != nullptr && *size >= used) return false;
        if (!grow_buffers(wide, narrow, size, used)) return false;
        if (!EvtRender(nullptr, event, EvtRenderEventXml, *size, *wide, &used, &properties)) {
            printf(msg_render_failed, static_cast<unsigned long>(GetLastError()));
            return false;
        }
    }
    if (!narrow_text(wide, narrow, size)) return false;
    TiXmlDocument document;
    document.Parse(*narrow, nullptr, TIXML_ENCODING_UTF8);
    // An entry that does not parse or lacks a required field is reported but still returns true;
    // false is kept for failures that end the export.
    if (document.Error() || !print_event(document)) fputs(msg_entry_failed, stderr);
    return true;
}

bool export_events(int scope) {
    // The null session means the local machine. No direction flag is given, so events come in the
    // default order, oldest first.
    EVT_HANDLE query = EvtQuery(nullptr, system_channel, query_text(scope, export_level_index), EvtQueryChannelPath);
    if (query == nullptr) {
        wprintf(msg_query_failed, GetLastError());
        return false;
    }
    WCHAR* wide = nullptr;
    char* narrow = nullptr;
    // Starts at 0 with both buffers null; the first render_event allocates them.
    DWORD size = 0;
    bool all_rendered = true;
    for (;;) {
        EVT_HANDLE event = nullptr;
        DWORD returned = 0;
        if (!EvtNext(query, 1, &event, next_event_timeout_ms, 0, &returned) || returned == 0) break;
        const bool rendered = render_event(event, &wide, &narrow, &size);
        // Closed before the result is looked at, so the handle is released on both paths.
        EvtClose(event);
        if (!rendered) {
            all_rendered = false;
            break;
        }
    }
    free(wide);
    free(narrow);
    EvtClose(query);
    return all_rendered;
}

void print_usage(const char* program) {
    fprintf(stderr, msg_banner, program, NRV_TOOLS_VERSION_TEXT);
    fprintf(stderr, msg_usage, program);
    // Does not return, which is why the option cases that call this need no break.
    exit(exit_usage);
}

int win_syslog_main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? nrvtools::program_basename(argv[0]) : default_program_name;
    int scope = scope_driver;
    int option;
    while ((option = nrvtools::getopt_long(argc, argv, syslog_options, syslog_long_options)) != -1) {
        switch (option) {
        case 'a':
            scope = scope_all;
            break;
        case 'h':
            print_usage(program);
        default:
            // The parser answers '?' for every wrong option; the letter it refused says more.
            printf(msg_invalid_option, nrvtools::optopt > 0 ? nrvtools::optopt : option);
            print_usage(program);
        }
    }
    if (!nrvtools::machine_reachable(program)) return exit_failure;
    build_query_table();
    const bool exported = export_events(scope);
    // Printed after a failed query as well as after a failed render, since export_events returns
    // false for both.
    if (!exported) fputs(msg_some_failed, stderr);
    free_query_table();
    return exported ? 0 : exit_failure;
}

}  // namespace nrvsyslog

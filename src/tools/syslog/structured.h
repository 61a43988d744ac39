// nrv-win-syslog: the driver's entries of the System event log (or, with -a, every entry) as text, one
// line per event, through the structured event-log interface and TinyXML.
#pragma once

#include <tinyxml.h>

#include "win32/windows.h"

namespace nrvsyslog {

// Query scopes and the level index the export uses (levels up to 4, information).
constexpr int scope_driver = 0;
constexpr int scope_all = 1;
constexpr int query_scopes = 2;
constexpr int query_levels = 4;
constexpr int export_level_index = 1;

void build_query_table();
void free_query_table();
// The XPath text of a scope and level index; null outside the table or before it is built.
const WCHAR* query_text(int scope, int level_index);

// True when every event was rendered.
bool export_events(int scope);
// Renders and prints one event, growing both buffers (of *size bytes each) as the rendering or its
// narrow form needs; false only when rendering failed.
bool render_event(EVT_HANDLE event, WCHAR** wide, char** narrow, DWORD* size);
// One line for the event; false when the XML lacks Level, Provider or TimeCreated.
bool print_event(const TiXmlDocument& document);
[[noreturn]] void print_usage(const char* program);

int win_syslog_main(int argc, char** argv);

}  // namespace nrvsyslog

// nrv-win-syslog-legacy: the driver's entries of the event log through the classic interface, each
// formatted with the message table of the driver's own file, newest first.
#pragma once

#include "win32/windows.h"

namespace nrvsyslog {

// The driver's file loaded as data for its messages; null until the export loads it.
extern HMODULE message_module;

// Prints the driver's records among the bytes read (sources nrvdrive and NorvanEventDriver); the walk ends at a record shorter
// than its fixed part or longer than what is left of the buffer.
void print_records(const BYTE* buffer, DWORD bytes);
// The message of an event id with the record's inserts (a message asking for more inserts than the
// record has gets empty ones), allocated by the system (freed with LocalFree); null after its message.
LPWSTR format_event_message(DWORD event_id, WORD insert_count, const LPCWSTR* inserts);
// Replaces every '%' and its digits by the parameter message of that number: 0 with the new text in
// *result (freed with free), 0 with null when there is nothing to replace, or an error code with null.
DWORD replace_parameter_inserts(LPCWSTR message, LPWSTR* result);

// The program: -h prints the usage (exit 0); a wrong option or any argument the usage on the error
// stream (exit 1); otherwise the export, 0 when the log was read to its end and 1 after a failure's
// message.
int win_syslog_legacy_main(int argc, char** argv);

}  // namespace nrvsyslog

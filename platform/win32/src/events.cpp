// What both event-log interfaces read: the records of one of the machine's logs, from the event store.
#include "win32_internal.h"

namespace nrvwin32 {

DWORD read_event_log_at(const std::string& root, nrvstore::EventLogName log,
                        std::vector<nrvstore::EventRecord>* records) {
    if (nrvstore::EventStore(root).read(log, records) == 0) return ERROR_SUCCESS;
    // A log the caller may not read is, for anyone but an administrator, a log kept from them.
    return is_administrator(root) ? ERROR_GEN_FAILURE : ERROR_ACCESS_DENIED;
}

DWORD read_event_log(nrvstore::EventLogName log, std::string* root, std::vector<nrvstore::EventRecord>* records) {
    if (!machine_root(root)) return ERROR_FILE_NOT_FOUND;
    return read_event_log_at(*root, log, records);
}

}  // namespace nrvwin32

// The classic event log: OpenEventLogW by source, ReadEventLogW newest record first in the classic
// record layout, CloseEventLog.
#include <string.h>

#include "nrvstore/registry_store.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

using nrvstore::EventLogName;
using nrvstore::EventRecord;

constexpr DWORD record_signature = 0x654C664C;
constexpr char system_sources_key[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\";
constexpr uint64_t ticks_per_second = 10'000'000;
constexpr uint64_t seconds_1601_to_1970 = 11'644'473'600;
constexpr DWORD read_flags = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;

// Levels 1 and 2 both become errors and 3 a warning; any other level, 0 included, is reported as
// information.
WORD type_of_level(uint8_t level) {
    if (level == 1 || level == 2) return EVENTLOG_ERROR_TYPE;
    if (level == 3) return EVENTLOG_WARNING_TYPE;
    return EVENTLOG_INFORMATION_TYPE;
}

// Clamps at both ends rather than wrapping: times before 1970 give 0 and those past 32 bits give
// UINT32_MAX. For example, 116444736010000000 ticks are 11644473601 seconds since 1601, which
// gives 1.
DWORD seconds_since_1970(uint64_t time_created) {
    const uint64_t seconds = time_created / ticks_per_second;
    if (seconds < seconds_1601_to_1970) return 0;
    const uint64_t unix_seconds = seconds - seconds_1601_to_1970;
    return unix_seconds > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(unix_seconds);
}

void put32(std::vector<uint8_t>* out, size_t at, DWORD v) { memcpy(out->data() + at, &v, sizeof v); }

// The extra unit copied is the terminating zero; readers of the record find the end of each name
// and insert by it.
void append_wide(std::vector<uint8_t>* out, const std::string& text) {
    const std::u16string wide = to_utf16(text);
    const auto* bytes = reinterpret_cast<const uint8_t*>(wide.c_str());
    out->insert(out->end(), bytes, bytes + (wide.size() + 1) * sizeof(WCHAR));
}

// Rounds the size up to a multiple of four with zero bytes: 61 becomes 64, and 64 stays 64.
void pad4(std::vector<uint8_t>* out) { out->resize((out->size() + 3) & ~size_t{3}, 0); }

// Fixed part, source and computer names, an empty SID, the inserts, the data, padding and the length.
std::vector<uint8_t> classic_record(const EventRecord& r) {
    // Space for the fixed part is reserved first and filled last, because its lengths and offsets
    // are known only once the variable part has been appended.
    std::vector<uint8_t> out(sizeof(EVENTLOGRECORD), 0);
    append_wide(&out, r.provider);
    append_wide(&out, r.computer);
    pad4(&out);
    const size_t strings_at = out.size();
    // NumStrings is a 16-bit field, so inserts beyond 65535 are left out and the count always
    // agrees with the strings written.
    const size_t strings = r.strings.size() > UINT16_MAX ? UINT16_MAX : r.strings.size();
    for (size_t i = 0; i < strings; ++i) append_wide(&out, r.strings[i]);
    const size_t data_at = out.size();
    out.insert(out.end(), r.data.begin(), r.data.end());
    pad4(&out);
    // Room for the closing copy of the length. It follows the padding, so the whole record stays a
    // multiple of four bytes and records packed one after another in a buffer keep their
    // alignment.
    out.resize(out.size() + sizeof(DWORD));

    EVENTLOGRECORD h{};
    h.Length = static_cast<DWORD>(out.size());
    h.Reserved = record_signature;
    h.RecordNumber = static_cast<DWORD>(r.record_number);
    h.TimeGenerated = h.TimeWritten = seconds_since_1970(r.time_created);
    h.EventID = r.event_id;
    h.EventType = type_of_level(r.level);
    h.NumStrings = static_cast<WORD>(strings);
    h.EventCategory = r.task;
    h.StringOffset = static_cast<DWORD>(strings_at);
    // The SID length stays 0 from the zeroed header, so this offset marks an empty range just
    // where the strings begin.
    h.UserSidOffset = static_cast<DWORD>(strings_at);
    h.DataLength = static_cast<DWORD>(r.data.size());
    h.DataOffset = static_cast<DWORD>(data_at);
    memcpy(out.data(), &h, sizeof h);
    // The same length stands at both ends of the record, which lets a reader step backwards from
    // the end of one.
    put32(&out, out.size() - sizeof(DWORD), h.Length);
    return out;
}

}  // namespace

}  // namespace nrvwin32

extern "C" HANDLE OpenEventLogW(LPCWSTR server, LPCWSTR source) {
    using namespace nrvwin32;
    if ((server != nullptr && server[0] != 0) || source == nullptr || source[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string root;
    if (!machine_root(&root)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const std::string name = to_utf8(source);
    // A backslash would make the name reach a deeper key than a source's own, so such a name is
    // never looked up. A source without a key under the System log is not an error: it gets the
    // Application log.
    const bool system_source = name.find('\\') == std::string::npos &&
                               nrvstore::RegistryStore(root).open_key(system_sources_key + name, nullptr) == 0;
    const EventLogName log = system_source ? EventLogName::system : EventLogName::application;
    // The log is read once here so that a caller who may not read it hears so at the open.
    std::vector<nrvstore::EventRecord> records;
    if (DWORD error = read_event_log_at(root, log, &records)) {
        SetLastError(error);
        return nullptr;
    }
    HANDLE h = handle_insert(std::make_shared<EventLogObject>(root, log));
    // Failure is null for this function, so the handle table's INVALID_HANDLE_VALUE is translated.
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

extern "C" BOOL ReadEventLogW(HANDLE log, DWORD flags, DWORD offset, LPVOID buffer, DWORD size, DWORD* read,
                              DWORD* needed) {
    using namespace nrvwin32;
    (void)offset;  // a sequential read goes on from where the last one stopped
    std::shared_ptr<HandleObject> object = handle_get(log);
    if (!object || object->kind != HandleKind::event_log) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (flags != read_flags || read == nullptr || needed == nullptr || (buffer == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* l = static_cast<EventLogObject*>(object.get());
    // Held for the whole call, so two threads reading through one handle cannot be given the same
    // record.
    std::lock_guard<std::mutex> hold(l->lock);
    std::vector<nrvstore::EventRecord> records;
    if (DWORD error = read_event_log_at(l->root, l->log, &records)) {
        SetLastError(error);
        return FALSE;
    }
    *read = 0;
    *needed = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    // The log is read afresh on each call, and `below` is the only position kept: records numbered
    // at or above it are skipped. With records of 200 and 300 bytes and a 400-byte buffer, the
    // first call returns the newest alone and the next call starts at the 300-byte one.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->record_number >= l->below) continue;
        const std::vector<uint8_t> bytes = classic_record(*it);
        // `*read` never exceeds `size`, so the unsigned subtraction cannot wrap.
        if (bytes.size() > size - *read) {
            // A record that does not fit after others simply ends the batch. Only when the first
            // one does not fit does the call fail, with its size in `needed` and `below` unmoved,
            // so a retry with a larger buffer gets the same record.
            if (*read > 0) break;
            *needed = static_cast<DWORD>(bytes.size());
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        memcpy(out + *read, bytes.data(), bytes.size());
        *read += static_cast<DWORD>(bytes.size());
        l->below = it->record_number;
    }
    if (*read > 0) return TRUE;
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
}

extern "C" BOOL CloseEventLog(HANDLE log) {
    return nrvwin32::handle_close_kind(log, {nrvwin32::HandleKind::event_log});
}

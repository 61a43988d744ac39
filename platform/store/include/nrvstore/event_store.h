// The machine's event log: <root>/eventlog/System.jsonl and Application.jsonl, one JSON record per
// line, appended under an exclusive flock of the log file, numbered last + 1.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace nrvstore {

enum class EventLogName { system, application };
const char* event_log_file_stem(EventLogName log);  // "System", "Application"

enum class EventKind { trace, errorlog };  // stored as "trace" / "errorlog"

struct EventRecord {
    uint64_t record_number = 0;  // given by append
    uint64_t time_created = 0;   // 100 ns since 1601
    std::string provider;        // provider name of a trace event, source name of an error-log packet
    std::string provider_guid;   // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", or "" when none
    uint32_t event_id = 0;
    uint32_t qualifiers = 0;
    uint8_t level = 0;
    uint16_t task = 0;
    uint8_t opcode = 0;
    uint64_t keywords = 0;
    uint8_t channel = 0;
    std::string computer;
    std::vector<std::string> strings;  // insert strings, UTF-8
    std::vector<uint8_t> data;         // binary data, stored as hexadecimal text
    EventKind kind = EventKind::trace;
    bool operator==(const EventRecord&) const = default;
};

// Results: 0 or a negative errno (-EIO when the log cannot be written or read).
// A store keeps, per log, the number of its last record and where the log ended, found once: an append
// reads only what other writers added since (nothing, usually), and damaged lines are passed over once.
// Safe across threads.
// A log that reaches rotate_bytes (when not 0) becomes <log>.jsonl.1, replacing the one before, and a
// new one begins: readers see the two in order and numbering goes on, so the newest records are kept.
class EventStore {
public:
    explicit EventStore(std::string root, uint64_t rotate_bytes = 0);
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;
    // Gives the record its number (the last record's + 1, from 1) and appends it; -EOVERFLOW, writing
    // nothing, when the last record's number is the largest there is.
    int append(EventLogName log, EventRecord* record);
    // Every record in order; a missing log is empty, one the caller may not reach -EIO. Lines that do
    // not parse (a write cut short) are skipped.
    int read(EventLogName log, std::vector<EventRecord>* records) const;
    std::string path(EventLogName log) const;
    std::string rotated_path(EventLogName log) const;  // the older part, <log>.jsonl.1
    // Lines parsed so far to find last record numbers (each line of a log at most once while the
    // store's knowledge of it holds).
    uint64_t lines_examined() const;

private:
    // Where a log ended after this store's last look, and the number of its last record there.
    struct Tail {
        bool known = false;
        uint64_t device = 0, inode = 0, size = 0, last = 0;
    };
    uint64_t last_record_number(EventLogName log, int fd);

    std::string root_;
    uint64_t rotate_bytes_;
    mutable std::mutex mu_;
    Tail tails_[2];
    uint64_t lines_examined_ = 0;
};

// The registry form of a GUID: upper-case hexadecimal in braces.
std::string guid_text(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]);

}  // namespace nrvstore

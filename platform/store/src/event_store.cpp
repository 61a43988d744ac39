// The event store: appending numbered JSON records and reading them back in order.
#include "nrvstore/event_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "store_files.h"

using json = nlohmann::ordered_json;

namespace nrvstore {

namespace {

using detail::hex_text;
using detail::parse_hex;

const char* kind_text(EventKind k) { return k == EventKind::errorlog ? "errorlog" : "trace"; }

std::string to_line(const EventRecord& r) {
    json j;
    j["record"] = r.record_number;
    j["time_created"] = r.time_created;
    j["provider"] = r.provider;
    j["guid"] = r.provider_guid;
    j["event_id"] = r.event_id;
    j["qualifiers"] = r.qualifiers;
    j["level"] = r.level;
    j["task"] = r.task;
    j["opcode"] = r.opcode;
    j["keywords"] = r.keywords;
    j["channel"] = r.channel;
    j["computer"] = r.computer;
    j["strings"] = r.strings;
    j["data"] = hex_text(r.data);
    j["kind"] = kind_text(r.kind);
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

bool from_line(const std::string& line, EventRecord* r) {
    try {
        json j = json::parse(line);
        *r = EventRecord{};
        r->record_number = j.at("record").get<uint64_t>();
        r->time_created = j.at("time_created").get<uint64_t>();
        r->provider = j.at("provider").get<std::string>();
        r->provider_guid = j.at("guid").get<std::string>();
        r->event_id = j.at("event_id").get<uint32_t>();
        r->qualifiers = j.at("qualifiers").get<uint32_t>();
        r->level = j.at("level").get<uint8_t>();
        r->task = j.at("task").get<uint16_t>();
        r->opcode = j.at("opcode").get<uint8_t>();
        r->keywords = j.at("keywords").get<uint64_t>();
        r->channel = j.at("channel").get<uint8_t>();
        r->computer = j.at("computer").get<std::string>();
        r->strings = j.at("strings").get<std::vector<std::string>>();
        if (!parse_hex(j.at("data").get<std::string>(), &r->data)) return false;
        std::string kind = j.at("kind").get<std::string>();
        if (kind != "trace" && kind != "errorlog") return false;
        r->kind = kind == "errorlog" ? EventKind::errorlog : EventKind::trace;
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

// The number of the last complete record, read from the file's tail (0 for an empty log).
uint64_t last_record_number(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return 0;
    std::string tail;
    off_t end = st.st_size;
    constexpr off_t chunk = 65536;
    while (end > 0) {
        off_t start = end > chunk ? end - chunk : 0;
        std::string buf((size_t)(end - start), '\0');
        ssize_t n = ::pread(fd, buf.data(), buf.size(), start);
        if (n != (ssize_t)buf.size()) return 0;
        tail = buf + tail;
        end = start;
        // Walk back over complete lines; the first one that parses is the last record.
        size_t stop = tail.size();
        while (stop > 0) {
            size_t nl = tail.rfind('\n', stop - 1);
            if (nl == std::string::npos && end > 0) break;  // the line starts in an earlier chunk
            size_t from = nl == std::string::npos ? 0 : nl + 1;
            EventRecord r;
            if (stop > from && from_line(tail.substr(from, stop - from), &r)) return r.record_number;
            if (nl == std::string::npos) break;
            stop = nl;
        }
        if (end == 0) break;
    }
    return 0;
}

}  // namespace

const char* event_log_file_stem(EventLogName log) { return log == EventLogName::system ? "System" : "Application"; }

EventStore::EventStore(std::string root) : root_(std::move(root)) {}

std::string EventStore::path(EventLogName log) const {
    return (std::filesystem::path(root_) / "eventlog" / (std::string(event_log_file_stem(log)) + ".jsonl")).string();
}

int EventStore::append(EventLogName log, EventRecord* record) {
    detail::FileLock lock(path(log), true);
    if (!lock.held()) return -EIO;
    record->record_number = last_record_number(lock.fd()) + 1;
    std::string line = to_line(*record);
    off_t size = ::lseek(lock.fd(), 0, SEEK_END);
    if (size < 0) return -EIO;
    char last = '\n';
    // A line cut short by a dying writer is closed off, so it cannot swallow this record.
    if (size > 0 && (::pread(lock.fd(), &last, 1, size - 1) != 1 || last != '\n')) line.insert(line.begin(), '\n');
    return detail::append_file(lock.fd(), line);
}

int EventStore::read(EventLogName log, std::vector<EventRecord>* records) const {
    records->clear();
    // Only a log that is not there reads as empty; one kept from the caller is an error.
    struct stat st;
    if (::stat(path(log).c_str(), &st) != 0) return errno == ENOENT ? 0 : -EIO;
    detail::FileLock lock(path(log), false);
    if (!lock.held()) return -EIO;
    std::string text;
    if (int rc = detail::read_file(path(log), &text)) return rc == -ENOENT ? 0 : rc;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // an unfinished last line is not a record yet
        EventRecord r;
        if (from_line(text.substr(pos, nl - pos), &r)) records->push_back(std::move(r));
        pos = nl + 1;
    }
    return 0;
}

std::string guid_text(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return buf;
}

}  // namespace nrvstore

// The event store: appending numbered JSON records and reading them back in order.
#include "nrvstore/event_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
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
    // Parsed without exceptions: a long damaged tail costs one plain pass over its lines.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return false;
    try {
        *r = EventRecord{};
        // A number that is not a whole one in range makes the line damaged, never a number of another size.
        if (!j.at("record").is_number_unsigned()) return false;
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

// A line longer than this is no record of ours: it is passed over unread.
constexpr uint64_t max_line_bytes = 16u << 20;
constexpr size_t scan_chunk = 65536;

bool read_at(int fd, uint64_t offset, size_t length, std::string* out) {
    out->resize(length);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out->data() + done, length - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

// Finds line ends walking back from the end of a file, each byte read once however long the walk.
class BackwardLines {
public:
    explicit BackwardLines(int fd) : fd_(fd) {}
    // The offset of the last '\n' before offset `before`, or -1 when there is none (or the file cannot be read).
    int64_t newline_before(uint64_t before) {
        while (before > 0) {
            if (!(before > chunk_start_ && before <= chunk_start_ + chunk_.size())) {
                chunk_start_ = before > scan_chunk ? before - scan_chunk : 0;
                if (!read_at(fd_, chunk_start_, (size_t)(before - chunk_start_), &chunk_)) return -1;
            }
            const void* at = ::memrchr(chunk_.data(), '\n', (size_t)(before - chunk_start_));
            if (at) return (int64_t)(chunk_start_ + (uint64_t)(static_cast<const char*>(at) - chunk_.data()));
            before = chunk_start_;
        }
        return -1;
    }

private:
    int fd_;
    uint64_t chunk_start_ = 0;
    std::string chunk_;
};

// The number of the last complete record before offset end (0 when there is none), walking back over
// the lines that do not parse. An unfinished last line is not a record yet, as for read.
uint64_t last_number_before(int fd, uint64_t end, uint64_t* examined) {
    BackwardLines lines(fd);
    int64_t line_end = lines.newline_before(end);
    while (line_end >= 0) {
        const int64_t previous = lines.newline_before((uint64_t)line_end);
        const uint64_t start = (uint64_t)(previous + 1);
        const uint64_t length = (uint64_t)line_end - start;
        std::string line;
        EventRecord r;
        if (length > 0 && length <= max_line_bytes && read_at(fd, start, (size_t)length, &line)) {
            ++*examined;
            if (from_line(line, &r)) return r.record_number;
        }
        line_end = previous;
    }
    return 0;
}

// Whether fd is still the file at path (a rotation moves a locked log away from its name).
bool still_at(int fd, const std::string& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The number of the last record of a whole file (0 when it is missing or has none).
uint64_t last_number_in(const std::string& path, uint64_t* examined) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st {};
    const uint64_t last = ::fstat(fd, &st) == 0 ? last_number_before(fd, (uint64_t)st.st_size, examined) : 0;
    ::close(fd);
    return last;
}

// Appends the records of one file in order; a missing file adds none.
int read_records(const std::string& path, std::vector<EventRecord>* records) {
    std::string text;
    if (int rc = detail::read_file(path, &text)) return rc == -ENOENT ? 0 : rc;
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

// The number of the last complete record in [from, end) (0 when there is none), from a line start on.
uint64_t last_number_between(int fd, uint64_t from, uint64_t end, uint64_t* examined) {
    uint64_t last = 0;
    std::string chunk, line;
    for (uint64_t at = from; at < end;) {
        const size_t n = (size_t)std::min<uint64_t>(scan_chunk, end - at);
        if (!read_at(fd, at, n, &chunk)) break;
        at += n;
        for (size_t pos = 0; pos < chunk.size();) {
            const size_t nl = chunk.find('\n', pos);
            const size_t stop = nl == std::string::npos ? chunk.size() : nl;
            if (line.size() <= max_line_bytes) line.append(chunk, pos, stop - pos);
            if (nl == std::string::npos) break;
            EventRecord r;
            if (!line.empty() && line.size() <= max_line_bytes) {
                ++*examined;
                if (from_line(line, &r)) last = r.record_number;
            }
            line.clear();
            pos = nl + 1;
        }
    }
    return last;
}

}  // namespace

const char* event_log_file_stem(EventLogName log) { return log == EventLogName::system ? "System" : "Application"; }

EventStore::EventStore(std::string root, uint64_t rotate_bytes) : root_(std::move(root)), rotate_bytes_(rotate_bytes) {}

std::string EventStore::path(EventLogName log) const {
    return (std::filesystem::path(root_) / "eventlog" / (std::string(event_log_file_stem(log)) + ".jsonl")).string();
}

std::string EventStore::rotated_path(EventLogName log) const { return path(log) + ".1"; }

uint64_t EventStore::lines_examined() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_examined_;
}

// Called with mu_ held and the log locked. What this store knew of the log still holds when the log is
// the same file and has not shrunk: only the lines added since are read.
uint64_t EventStore::last_record_number(EventLogName log, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return 0;
    Tail& t = tails_[log == EventLogName::system ? 0 : 1];
    const uint64_t size = (uint64_t)st.st_size;
    if (t.known && t.device == (uint64_t)st.st_dev && t.inode == (uint64_t)st.st_ino && size >= t.size) {
        const uint64_t added = size > t.size ? last_number_between(fd, t.size, size, &lines_examined_) : 0;
        return added ? added : t.last;
    }
    return last_number_before(fd, size, &lines_examined_);
}

int EventStore::append(EventLogName log, EventRecord* record) {
    // A writer that waited for the lock while another rotated the log holds the older part: it locks the
    // log that is there now.
    std::unique_ptr<detail::FileLock> lock;
    do {
        lock = std::make_unique<detail::FileLock>(path(log), true);
        if (!lock->held()) return -EIO;
    } while (!still_at(lock->fd(), path(log)));
    std::lock_guard<std::mutex> l(mu_);
    uint64_t last_number = last_record_number(log, lock->fd());
    // Just after a rotation the numbers go on from the older part's.
    if (last_number == 0) last_number = last_number_in(rotated_path(log), &lines_examined_);
    // Numbers never wrap to 0 or repeat: a log numbered to the end takes no more records.
    if (last_number == UINT64_MAX) return -EOVERFLOW;
    record->record_number = last_number + 1;
    const int fd = lock->fd();
    std::string line = to_line(*record);
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return -EIO;
    char last = '\n';
    // A line cut short by a dying writer is closed off, so it cannot swallow this record.
    if (size > 0 && (::pread(fd, &last, 1, size - 1) != 1 || last != '\n')) line.insert(line.begin(), '\n');
    if (int rc = detail::append_file(fd, line)) return rc;
    struct stat st {};
    Tail& t = tails_[log == EventLogName::system ? 0 : 1];
    t = Tail{};
    if (::fstat(fd, &st) != 0) return 0;
    if (rotate_bytes_ != 0 && (uint64_t)st.st_size >= rotate_bytes_) {
        // Under the lock, so no writer appends to the part that moves and no reader is between the two.
        (void)::rename(path(log).c_str(), rotated_path(log).c_str());
        return 0;
    }
    t = Tail{true, (uint64_t)st.st_dev, (uint64_t)st.st_ino, (uint64_t)st.st_size, record->record_number};
    return 0;
}

int EventStore::read(EventLogName log, std::vector<EventRecord>* records) const {
    records->clear();
    for (;;) {
        // Only a log that is not there reads as empty; one kept from the caller is an error. Just after a
        // rotation only the older part is there.
        struct stat st;
        if (::stat(path(log).c_str(), &st) != 0) {
            return errno == ENOENT ? read_records(rotated_path(log), records) : -EIO;
        }
        detail::FileLock lock(path(log), false);
        if (!lock.held()) return -EIO;
        if (!still_at(lock.fd(), path(log))) continue;  // rotated meanwhile
        // The lock on the newer part keeps a rotation from moving either part under the reader.
        if (int rc = read_records(rotated_path(log), records)) return rc;
        return read_records(path(log), records);
    }
}

std::string guid_text(uint32_t data1, uint16_t data2, uint16_t data3, const uint8_t data4[8]) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3,
                  data4[0], data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return buf;
}

}  // namespace nrvstore

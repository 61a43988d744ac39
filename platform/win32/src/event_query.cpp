// The structured event log: EvtQuery over a channel of the event store with the XPath forms the
// exporter sends, EvtNext one event after another, EvtRender as XML, EvtClose.
#include <string.h>
#include <time.h>

#include <cinttypes>
#include <string_view>

#include "nrvstore/text.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

using nrvstore::EventKind;
using nrvstore::EventLogName;
using nrvstore::EventRecord;

constexpr DWORD known_query_flags = EvtQueryChannelPath | EvtQueryForwardDirection;
constexpr uint64_t ticks_per_second = 10'000'000;
constexpr int64_t seconds_1601_to_1970 = 11'644'473'600;
constexpr uint32_t event_id_bits = 0xFFFF;

// Which events a query keeps: of the providers named (any when none is), at levels up to the bound.
struct EventFilter {
    // Filled in by parse_query and read by matches. Names are held in UTF-8, as the records hold
    // theirs, and compared without regard to case.
    std::vector<std::string> providers;
    unsigned level = 0;
    bool inclusive = true;  // "<=" rather than "<"
};

// Consumes `part` only when the text starts with it and otherwise leaves the text as it was, so
// parse_query can try one alternative after another at the same position.
bool take(std::u16string_view* text, std::u16string_view part) {
    if (text->substr(0, part.size()) != part) return false;
    text->remove_prefix(part.size());
    return true;
}

// Exactly `*[System/Provider[(@Name='a') or (@Name='b') ...] and System/Level<=N]` or
// `*[System/Level<=N]`, each also with `<`.
bool parse_query(std::u16string_view q, EventFilter* filter) {
    // The outer bracket is taken off both ends first, so that what remains after the level
    // comparison must be digits alone. For `*[System/Provider[(@Name='a') or (@Name='b')] and
    // System/Level<=3]` the result is providers a and b, level 3, inclusive. On a false return the
    // filter may be partly filled, and the caller must not use it.
    if (!take(&q, u"*[") || q.empty() || q.back() != u']') return false;
    q.remove_suffix(1);
    if (take(&q, u"System/Provider[")) {
        for (;;) {
            if (!take(&q, u"(@Name='")) return false;
            const size_t quote = q.find(u'\'');
            // A name ends at the first apostrophe, so it cannot contain one; an empty name is
            // refused.
            if (quote == std::u16string_view::npos || quote == 0) return false;
            filter->providers.push_back(to_utf8(std::u16string(q.substr(0, quote))));
            q.remove_prefix(quote + 1);
            if (!take(&q, u")")) return false;
            if (take(&q, u"]")) break;
            if (!take(&q, u" or ")) return false;
        }
        if (!take(&q, u" and ")) return false;
    }
    if (!take(&q, u"System/Level<")) return false;
    filter->inclusive = take(&q, u"=");
    // Three digits at most keep the level at 999 or less, so the sum below cannot overflow.
    if (q.empty() || q.size() > 3) return false;
    for (char16_t c : q) {
        if (c < u'0' || c > u'9') return false;
        filter->level = filter->level * 10 + (c - u'0');
    }
    return true;
}

bool matches(const EventFilter& f, const EventRecord& r) {
    // With a level of 3, "<=" keeps records at 0 to 3 and "<" keeps those at 0 to 2; level 0 gets
    // no special treatment.
    if (f.inclusive ? r.level > f.level : r.level >= f.level) return false;
    if (f.providers.empty()) return true;
    for (const std::string& p : f.providers)
        if (nrvstore::names_equal(p, r.provider)) return true;
    return false;
}

// The log's file stem serves as its channel name, both here and in the Channel element that
// render_xml writes.
bool channel_log(std::u16string_view path, EventLogName* log) {
    for (EventLogName l : {EventLogName::system, EventLogName::application}) {
        if (nrvstore::names_equal(to_utf8(std::u16string(path)), nrvstore::event_log_file_stem(l))) {
            *log = l;
            return true;
        }
    }
    return false;
}

// Both kinds of quote are escaped because the result also goes into attributes, which render_xml
// puts in single quotes. Working byte by byte is sound for UTF-8: the bytes of a multi-byte
// character are never equal to one of these ASCII characters.
void append_escaped(std::string* out, const std::string& text) {
    for (char c : text) {
        switch (c) {
        case '&': out->append("&amp;"); break;
        case '<': out->append("&lt;"); break;
        case '>': out->append("&gt;"); break;
        case '\'': out->append("&apos;"); break;
        case '"': out->append("&quot;"); break;
        default: out->push_back(c);
        }
    }
}

// Only the text is escaped; `name` goes in as it is and must already be a valid element name.
void element(std::string* out, const char* name, const std::string& text) {
    out->append("<").append(name).append(">");
    append_escaped(out, text);
    out->append("</").append(name).append(">");
}

// YYYY-MM-DDTHH:MM:SS.fffffffZ from 100 ns units since 1601.
std::string system_time(uint64_t time_created) {
    // The subtraction is signed so that a time before 1970 becomes negative seconds instead of a
    // huge number. The ticks left over fill the seven decimals: 116444736000000005 gives
    // 1970-01-01T00:00:00.0000005Z.
    const time_t seconds =
        static_cast<time_t>(static_cast<int64_t>(time_created / ticks_per_second) - seconds_1601_to_1970);
    struct tm tm {};
    gmtime_r(&seconds, &tm);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07" PRIu64 "Z", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, time_created % ticks_per_second);
    return text;
}

std::string binary_text(const std::vector<uint8_t>& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : data) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// An error-log record shows its code as the event id and its qualifiers; a tracing event its own id.
std::string render_xml(const EventRecord& r, EventLogName log) {
    // The kind decides three things below: whether zero qualifiers are still written, whether the
    // event id is cut to its low 16 bits (0xC004000D shows as 13), and whether the first string is
    // named EventString.
    const bool errorlog = r.kind == EventKind::errorlog;
    std::string x = "<Event><System><Provider Name='";
    append_escaped(&x, r.provider);
    x.append("'");
    if (!r.provider_guid.empty()) {
        x.append(" Guid='");
        append_escaped(&x, r.provider_guid);
        x.append("'");
    }
    x.append("/><EventID");
    if (errorlog || r.qualifiers != 0) x.append(" Qualifiers='").append(std::to_string(r.qualifiers)).append("'");
    x.append(">").append(std::to_string(errorlog ? r.event_id & event_id_bits : r.event_id)).append("</EventID>");
    element(&x, "Version", "0");
    element(&x, "Level", std::to_string(r.level));
    element(&x, "Task", std::to_string(r.task));
    element(&x, "Opcode", std::to_string(r.opcode));
    char keywords[24];
    snprintf(keywords, sizeof keywords, "0x%" PRIx64, r.keywords);
    element(&x, "Keywords", keywords);
    x.append("<TimeCreated SystemTime='").append(system_time(r.time_created)).append("'/>");
    element(&x, "EventRecordID", std::to_string(r.record_number));
    element(&x, "Channel", nrvstore::event_log_file_stem(log));
    element(&x, "Computer", r.computer);
    x.append("</System><EventData>");
    for (size_t i = 0; i < r.strings.size(); ++i) {
        x.append(!errorlog && i == 0 ? "<Data Name='EventString'>" : "<Data>");
        append_escaped(&x, r.strings[i]);
        x.append("</Data>");
    }
    if (!r.data.empty()) element(&x, "Binary", binary_text(r.data));
    x.append("</EventData></Event>");
    return x;
}

// The static cast is unchecked, so the kind test before it is what makes it valid, and each caller
// must pass the kind that belongs to T. The returned pointer keeps the object alive even if
// another thread closes the handle meanwhile.
template <typename T>
std::shared_ptr<T> object_of(HANDLE h, HandleKind kind) {
    std::shared_ptr<HandleObject> object = handle_get(h);
    if (!object || object->kind != kind) return nullptr;
    return std::static_pointer_cast<T>(object);
}

}  // namespace

}  // namespace nrvwin32

extern "C" EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags) {
    using namespace nrvwin32;
    // A channel path is required and the forward direction optional. The latter changes nothing
    // here: events stay in the order the store returned them.
    if (session != nullptr || path == nullptr || query == nullptr || (flags & EvtQueryChannelPath) == 0 ||
        (flags & ~known_query_flags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    nrvstore::EventLogName log;
    if (!channel_log(path, &log)) {
        SetLastError(ERROR_EVT_CHANNEL_NOT_FOUND);
        return nullptr;
    }
    EventFilter filter;
    if (!parse_query(query, &filter)) {
        SetLastError(ERROR_EVT_INVALID_QUERY);
        return nullptr;
    }
    std::string root;
    std::vector<nrvstore::EventRecord> all, kept;
    if (DWORD error = read_event_log(log, &root, &all)) {
        SetLastError(error);
        return nullptr;
    }
    // The matching events are fixed at this point. EvtNext walks this list and does not go back to
    // the store, so events logged later need a new query.
    for (nrvstore::EventRecord& r : all)
        if (matches(filter, r)) kept.push_back(std::move(r));
    HANDLE h = handle_insert(std::make_shared<EventQueryObject>(std::move(kept), log));
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// The store answers at once, so the time-out is never reached.
extern "C" BOOL EvtNext(EVT_HANDLE result_set, DWORD events_size, EVT_HANDLE* events, DWORD timeout, DWORD flags,
                        PDWORD returned) {
    using namespace nrvwin32;
    (void)timeout;
    std::shared_ptr<EventQueryObject> q = object_of<EventQueryObject>(result_set, HandleKind::event_query);
    if (!q) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (events_size == 0 || events == nullptr || flags != 0 || returned == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(q->lock);
    *returned = 0;
    // Five events fetched two at a time come back as 2, 2 and 1; the call after that fails with
    // ERROR_NO_MORE_ITEMS.
    while (*returned < events_size && q->next < q->records.size()) {
        HANDLE h = handle_insert(std::make_shared<EventObject>(q->records[q->next], q->log));
        if (h == INVALID_HANDLE_VALUE) break;
        // The position moves only once the event has a handle, so one that could not get a handle
        // is offered again by the next call.
        ++q->next;
        events[(*returned)++] = h;
    }
    if (*returned > 0) return TRUE;
    // Reached with events still left only when the first handle could not be made, which is how a
    // full handle table is told apart from the end of the results.
    SetLastError(q->next < q->records.size() ? ERROR_NO_SYSTEM_RESOURCES : ERROR_NO_MORE_ITEMS);
    return FALSE;
}

extern "C" BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD buffer_size, PVOID buffer,
                          PDWORD buffer_used, PDWORD property_count) {
    using namespace nrvwin32;
    if (context != nullptr || flags != EvtRenderEventXml || buffer_used == nullptr || property_count == nullptr ||
        (buffer == nullptr && buffer_size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<EventObject> event = object_of<EventObject>(fragment, HandleKind::event);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const std::u16string xml = to_utf16(render_xml(event->record, event->log));
    // Sizes are in bytes and include the terminator, so 400 UTF-16 units need 802. The size is
    // stored before the check below, which lets a caller pass a null buffer of size 0 to learn it
    // and then call again.
    const size_t bytes = (xml.size() + 1) * sizeof(WCHAR);
    *buffer_used = static_cast<DWORD>(bytes);
    *property_count = 0;
    if (buffer_size < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    memcpy(buffer, xml.c_str(), bytes);
    return TRUE;
}

extern "C" BOOL EvtClose(EVT_HANDLE object) {
    using namespace nrvwin32;
    // Result sets and single events are closed through the same function, so both kinds are
    // accepted. Each handle EvtNext gave out is an entry of its own and needs its own close.
    return handle_close_kind(object, {HandleKind::event_query, HandleKind::event});
}

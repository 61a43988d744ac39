// The message table and event manifest, built at compile time from the driver's own constants and
// placed in the sections the event-log readers look for; and the reader of the table layout.
#include "nrv-port/knrv_msgtable.h"

#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_etw.h"
#include "nrv-port/knrv_log.h"

namespace {

// One row of the table before it is laid out as bytes. Rows may stand in any order, because
// knrv_build_msgtbl sorts them by id.
struct knrv_message_source {
    ULONG id;
    const char16_t* text;
};

// The error-log codes read as their one insert string, like the events 4 to 6.
constexpr knrv_message_source knrv_messages[] = {
    {NRV_EVENT_INFORMATION.Id, u"%1\r\n"},
    {NRV_EVENT_WARNING.Id, u"%1\r\n"},
    {NRV_EVENT_ERROR.Id, u"%1\r\n"},
    {KNRV_MSG_LEVEL_ERROR, u"Error\r\n"},
    {KNRV_MSG_LEVEL_WARNING, u"Warning\r\n"},
    {KNRV_MSG_LEVEL_INFORMATIONAL, u"Information\r\n"},
    {KNRV_MSG_CHANNEL_SYSTEM, u"System\r\n"},
    {KNRV_MSG_CHANNEL_DEBUG, u"Norvan_Debug_Channel\r\n"},
    {KNRV_MSG_DEBUG_TRACE, u"%1(): '%2', %3, %4, %5, %6, %7, %8\r\n"},
    {KNRV_ELOG_INFORMATION, u"%1\r\n"},
    {KNRV_ELOG_WARNING, u"%1\r\n"},
    {KNRV_ELOG_ERROR, u"%1\r\n"},
};
// Goes into the section size, the header's count field and the start of the texts, so a row added
// above needs no other change here.
constexpr ULONG knrv_message_count = sizeof(knrv_messages) / sizeof(knrv_messages[0]);

// Wraps a plain array so that constexpr functions can return it by value; N becomes the exact byte
// count of a section.
template <SIZE_T N>
struct knrv_bytes {
    UCHAR b[N];
};

// Counts UTF-16 units including the terminating zero: the text of a percent sign, a 1, CR and LF
// gives 5 units, stored as 10 bytes.
constexpr SIZE_T knrv_text_units(const char16_t* text) {
    SIZE_T n = 0;
    while (text[n] != 0) {
        n++;
    }
    return n + 1;
}

// Must add up the same parts that knrv_build_msgtbl writes. With 12 rows the header and entries
// take 16 + 16 * 12 = 208 bytes, and the texts follow at two bytes per unit.
constexpr SIZE_T knrv_msgtbl_size() {
    SIZE_T size = KNRV_MSGTBL_HEADER_BYTES + KNRV_MSGTBL_ENTRY_BYTES * knrv_message_count;
    for (const knrv_message_source& m : knrv_messages) {
        size += knrv_text_units(m.text) * 2;
    }
    return size;
}

// Stores the low byte first whatever the build machine's byte order: 1033 (0x0409) becomes 09 04.
// Bits above the low 16 are dropped by the casts.
template <SIZE_T N>
constexpr void knrv_put16(knrv_bytes<N>& out, SIZE_T at, ULONG v) {
    out.b[at] = (UCHAR)v;
    out.b[at + 1] = (UCHAR)(v >> 8);
}

// Low half first, then high half, so the value 208 is stored as D0 00 00 00.
template <SIZE_T N>
constexpr void knrv_put32(knrv_bytes<N>& out, SIZE_T at, ULONG v) {
    knrv_put16(out, at, v & 0xFFFF);
    knrv_put16(out, at + 2, v >> 16);
}

// Lays out header, entries and texts in one pass over the sorted rows. It is evaluated at compile
// time, so a write beyond the size from knrv_msgtbl_size stops the build instead of damaging
// memory.
constexpr knrv_bytes<knrv_msgtbl_size()> knrv_build_msgtbl() {
    knrv_bytes<knrv_msgtbl_size()> out = {};
    // Entries sorted by id (all share one language); insertion sort is enough for a dozen rows.
    knrv_message_source sorted[knrv_message_count] = {};
    for (ULONG i = 0; i < knrv_message_count; i++) {
        ULONG j = i;
        // Shifts larger ids up one place until the new row fits. The strict comparison leaves rows
        // with equal ids in their source order.
        while (j > 0 && sorted[j - 1].id > knrv_messages[i].id) {
            sorted[j] = sorted[j - 1];
            j--;
        }
        sorted[j] = knrv_messages[i];
    }
    // Copies the eight magic characters without the literal's terminating zero; the count field
    // starts right behind them at offset 8.
    for (ULONG i = 0; i < KNRV_MSGTBL_MAGIC_BYTES; i++) {
        out.b[i] = (UCHAR)KNRV_MSGTBL_MAGIC[i];
    }
    knrv_put32(out, KNRV_MSGTBL_HDR_COUNT, knrv_message_count);
    knrv_put32(out, KNRV_MSGTBL_HDR_RESERVED, 0);
    // The first text starts directly after the last entry, at 208 for 12 rows, and text_at then
    // moves on by the length of each text written.
    SIZE_T text_at = KNRV_MSGTBL_HEADER_BYTES + KNRV_MSGTBL_ENTRY_BYTES * knrv_message_count;
    for (ULONG i = 0; i < knrv_message_count; i++) {
        const SIZE_T e = KNRV_MSGTBL_HEADER_BYTES + KNRV_MSGTBL_ENTRY_BYTES * i;
        const SIZE_T units = knrv_text_units(sorted[i].text);
        knrv_put32(out, e + KNRV_MSGTBL_ENT_ID, sorted[i].id);
        knrv_put16(out, e + KNRV_MSGTBL_ENT_LANGUAGE, KNRV_MSGTBL_LANGUAGE_EN_US);
        knrv_put16(out, e + KNRV_MSGTBL_ENT_FLAGS, KNRV_MSGTBL_FLAG_UTF16LE);
        // Counted from the section start, not from the start of the text area, as
        // knrv_msgtable_entry_at expects.
        knrv_put32(out, e + KNRV_MSGTBL_ENT_OFFSET, (ULONG)text_at);
        knrv_put32(out, e + KNRV_MSGTBL_ENT_LENGTH, (ULONG)(units * 2));
        // The count includes the terminator, so the last turn writes the zero character that the
        // reader checks for.
        for (SIZE_T u = 0; u < units; u++) {
            knrv_put16(out, text_at + 2 * u, sorted[i].text[u]);
        }
        text_at += units * 2;
    }
    return out;
}

// A fixed-capacity text for building the manifest at compile time.
struct knrv_text {
    // Writers append at len without a bounds test of their own. While the text is built at compile
    // time, running past the capacity is a compile error, and the cure is a larger array.
    char c[8192] = {};
    SIZE_T len = 0;

    // Appends the characters as they are, without JSON escaping, so quotes and backslashes must
    // already be right in the argument. Returning the object lets calls be chained.
    constexpr knrv_text& put(const char* s) {
        while (*s != '\0') {
            c[len++] = *s++;
        }
        return *this;
    }
    // Collects digits from the lowest up and then writes them backwards: 1033 is gathered as 3, 3,
    // 0, 1. The do loop makes zero come out as one digit, and 20 places hold the largest 64-bit
    // value.
    constexpr knrv_text& dec(ULONGLONG v) {
        char digits[20] = {};
        int n = 0;
        do {
            digits[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) {
            c[len++] = digits[--n];
        }
        return *this;
    }
    // Writes exactly width digits from the highest down, padded with zeros: 0x1F at width 4 gives
    // 001F. Higher bits that do not fit the width are left out.
    constexpr knrv_text& hex(ULONGLONG v, int width) {
        for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) {
            c[len++] = "0123456789ABCDEF"[(v >> shift) & 0xF];
        }
        return *this;
    }
    // Usual braced form of 38 characters. The first two bytes of Data4 make the fourth group and
    // the other six the fifth.
    constexpr knrv_text& guid(const GUID& g) {
        put("{").hex(g.Data1, 8).put("-").hex(g.Data2, 4).put("-").hex(g.Data3, 4).put("-");
        hex(g.Data4[0], 2).hex(g.Data4[1], 2).put("-");
        for (int i = 2; i < 8; i++) {
            hex(g.Data4[i], 2);
        }
        return put("}");
    }
    // Writes one event object without a comma after it, so the caller places the separators. The
    // keyword mask is a hex string because many JSON readers keep numbers as doubles and would
    // lose low bits of a 64-bit value.
    constexpr knrv_text& event(const EVENT_DESCRIPTOR& e, const char* symbol, const char* tmpl, ULONG message) {
        put("{\"value\":").dec(e.Id).put(",\"symbol\":\"").put(symbol).put("\",\"version\":").dec(e.Version);
        put(",\"channel\":").dec(e.Channel).put(",\"level\":").dec(e.Level).put(",\"opcode\":").dec(e.Opcode);
        put(",\"task\":").dec(e.Task).put(",\"keywords\":\"0x").hex(e.Keyword, 16).put("\",\"template\":\"");
        return put(tmpl).put("\",\"message\":").dec(message).put("}");
    }
};

// Brackets and commas are placed by hand, so a new list element needs its own separator. Each
// message number must have a row in knrv_messages, or a reader cannot resolve the name or event to
// text.
constexpr knrv_text knrv_build_manifest_text() {
    knrv_text t;
    t.put("{\"provider\":{\"name\":\"" KNRV_PROVIDER_NAME "\",\"guid\":\"").guid(knrv_provider_guid).put("\"},");
    t.put("\"channels\":[");
    t.put("{\"name\":\"System\",\"value\":").dec(KNRV_CHANNEL_SYSTEM).put(",\"message\":").dec(KNRV_MSG_CHANNEL_SYSTEM);
    t.put("},{\"name\":\"Norvan_Event_Provider/Debug\",\"value\":").dec(KNRV_CHANNEL_DEBUG);
    t.put(",\"message\":").dec(KNRV_MSG_CHANNEL_DEBUG).put("}],");
    t.put("\"levels\":[");
    t.put("{\"name\":\"win:Error\",\"value\":").dec(KNRV_TRACE_LEVEL_ERROR).put(",\"message\":").dec(KNRV_MSG_LEVEL_ERROR);
    t.put("},{\"name\":\"win:Warning\",\"value\":").dec(KNRV_TRACE_LEVEL_WARNING);
    t.put(",\"message\":").dec(KNRV_MSG_LEVEL_WARNING);
    t.put("},{\"name\":\"win:Informational\",\"value\":").dec(KNRV_TRACE_LEVEL_INFORMATIONAL);
    t.put(",\"message\":").dec(KNRV_MSG_LEVEL_INFORMATIONAL).put("}],");
    t.put("\"tasks\":[{\"name\":\"WriteToLog\",\"value\":").dec(KNRV_TASK_WRITE_TO_LOG);
    t.put("},{\"name\":\"FunctionCall\",\"value\":").dec(KNRV_TASK_FUNCTION_CALL).put("}],");
    t.put("\"opcodes\":[{\"name\":\"WriteToSystemLog\",\"value\":").dec(KNRV_OPCODE_WRITE_TO_SYSTEM_LOG);
    t.put("},{\"name\":\"WriteToKtrDebugLog\",\"value\":").dec(KNRV_OPCODE_WRITE_TO_KTR_DEBUG_LOG);
    t.put("},{\"name\":\"FunctionBegin\",\"value\":").dec(KNRV_OPCODE_FUNCTION_BEGIN);
    t.put("},{\"name\":\"FunctionExit\",\"value\":").dec(KNRV_OPCODE_FUNCTION_EXIT);
    t.put("},{\"name\":\"ScsiRW\",\"value\":").dec(KNRV_OPCODE_SCSI_RW).put("}],");
    t.put("\"templates\":[");
    t.put("{\"id\":\"tid_event_string\",\"data\":[{\"name\":\"EventString\",\"type\":\"win:AnsiString\"}]},");
    t.put("{\"id\":\"tid_function\",\"data\":[{\"name\":\"FunctionName\",\"type\":\"win:AnsiString\"}]},");
    t.put("{\"id\":\"tid_scsi_rw\",\"data\":[{\"name\":\"OperationName\",\"type\":\"win:AnsiString\"},");
    t.put("{\"name\":\"Offset\",\"type\":\"win:UInt64\"},{\"name\":\"Length\",\"type\":\"win:UInt32\"}]},");
    // The eight fields stand in the order of the inserts %1 to %8 in the KNRV_MSG_DEBUG_TRACE
    // text; change both together.
    t.put("{\"id\":\"tid_debug_trace\",\"data\":[{\"name\":\"FunctionName\",\"type\":\"win:AnsiString\"},");
    t.put("{\"name\":\"FormatString\",\"type\":\"win:AnsiString\"},{\"name\":\"Seqnum\",\"type\":\"win:UInt32\"},");
    t.put("{\"name\":\"arg1\",\"type\":\"win:UInt64\"},{\"name\":\"arg2\",\"type\":\"win:UInt64\"},");
    t.put("{\"name\":\"arg3\",\"type\":\"win:UInt64\"},{\"name\":\"arg4\",\"type\":\"win:UInt64\"},");
    t.put("{\"name\":\"arg5\",\"type\":\"win:UInt64\"}]}],");
    t.put("\"events\":[");
    t.event(NRV_EVENT_INFORMATION, "NRV_EVENT_INFORMATION", "tid_event_string", NRV_EVENT_INFORMATION.Id).put(",");
    t.event(NRV_EVENT_WARNING, "NRV_EVENT_WARNING", "tid_event_string", NRV_EVENT_WARNING.Id).put(",");
    t.event(NRV_EVENT_ERROR, "NRV_EVENT_ERROR", "tid_event_string", NRV_EVENT_ERROR.Id).put(",");
    t.event(NRV_EVENT_DEBUG_TRACE, "NRV_EVENT_DEBUG_TRACE", "tid_debug_trace", KNRV_MSG_DEBUG_TRACE);
    t.put("]}");
    return t;
}

// The array type needs the length before the bytes can be made, so the text is built once here for
// its length and again in knrv_build_manifest for its content.
constexpr SIZE_T knrv_manifest_size = knrv_build_manifest_text().len;

// Trims the fixed-capacity text to its used length, so the unused rest of the 8192 characters does
// not reach the image.
constexpr knrv_bytes<knrv_manifest_size> knrv_build_manifest() {
    const knrv_text t = knrv_build_manifest_text();
    knrv_bytes<knrv_manifest_size> out = {};
    for (SIZE_T i = 0; i < knrv_manifest_size; i++) {
        out.b[i] = (UCHAR)t.c[i];
    }
    return out;
}

// Kept by "used" even when nothing in the image reads them: the event-log readers find them by name.
__attribute__((section(".nrv_msgtbl"), used, aligned(8))) constinit const knrv_bytes<knrv_msgtbl_size()>
    knrv_msgtbl_section = knrv_build_msgtbl();
// constinit makes the build fail if the bytes cannot be computed by the compiler, so a reader that
// opens the driver file without running it finds the finished data.
__attribute__((section(".nrv_manifest"), used, aligned(8))) constinit const knrv_bytes<knrv_manifest_size>
    knrv_manifest_section = knrv_build_manifest();

// Reads single bytes, so the address needs no alignment and the host's byte order does not matter:
// 09 04 gives 1033.
ULONG knrv_get16(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8; }
ULONG knrv_get32(const UCHAR* p) { return knrv_get16(p) | knrv_get16(p + 2) << 16; }

}  // namespace

// Hands out the static section itself; the caller must not free it.
const UCHAR* knrv_msgtable_image(SIZE_T* size) {
    *size = sizeof(knrv_msgtbl_section.b);
    return knrv_msgtbl_section.b;
}

const char* knrv_manifest_image(SIZE_T* size) {
    *size = sizeof(knrv_manifest_section.b);
    return (const char*)knrv_manifest_section.b;
}

// Checks size, magic and the room for the entry area, but not the entries themselves;
// knrv_msgtable_entry_at does that one at a time.
int knrv_msgtable_count(const UCHAR* section, SIZE_T size) {
    if (section == nullptr || size < KNRV_MSGTBL_HEADER_BYTES) {
        return -KNRV_EINVAL;
    }
    for (ULONG i = 0; i < KNRV_MSGTBL_MAGIC_BYTES; i++) {
        if (section[i] != (UCHAR)KNRV_MSGTBL_MAGIC[i]) {
            return -KNRV_EINVAL;
        }
    }
    const ULONG count = knrv_get32(section + KNRV_MSGTBL_HDR_COUNT);
    // Divide rather than multiply so a huge count cannot wrap the bound.
    if (count > (size - KNRV_MSGTBL_HEADER_BYTES) / KNRV_MSGTBL_ENTRY_BYTES || count > 0x7FFFFFFFu) {
        return -KNRV_EINVAL;
    }
    // The limit above keeps this cast from turning a large count negative, which callers would
    // take for an error code.
    return (int)count;
}

// Repeats the header check on each call, so it can be used without calling knrv_msgtable_count
// first. The entry is filled after the last check and stays untouched on failure; its text points
// into the section and lives no longer than that.
int knrv_msgtable_entry_at(const UCHAR* section, SIZE_T size, ULONG index, knrv_msgtable_entry* entry) {
    const int count = knrv_msgtable_count(section, size);
    // The sign is tested first, because a negative error cast to ULONG would look like a huge
    // count and let any index through.
    if (count < 0 || index >= (ULONG)count) {
        return -KNRV_EINVAL;
    }
    const UCHAR* e = section + KNRV_MSGTBL_HEADER_BYTES + (SIZE_T)KNRV_MSGTBL_ENTRY_BYTES * index;
    const ULONG offset = knrv_get32(e + KNRV_MSGTBL_ENT_OFFSET);
    const ULONG bytes = knrv_get32(e + KNRV_MSGTBL_ENT_LENGTH);
    // Testing offset first keeps size - offset from wrapping. With size 300 and offset 290, a
    // length of 12 is refused because 10 bytes remain.
    if (offset > size || bytes > size - offset || bytes < 2 || bytes % 2 != 0) {
        return -KNRV_EINVAL;
    }
    const UCHAR* text = section + offset;
    // The length is at least 2 here, so both indexes stay inside the text.
    if (text[bytes - 2] != 0 || text[bytes - 1] != 0) {
        return -KNRV_EINVAL;
    }
    entry->id = knrv_get32(e + KNRV_MSGTBL_ENT_ID);
    entry->language = (USHORT)knrv_get16(e + KNRV_MSGTBL_ENT_LANGUAGE);
    entry->flags = (USHORT)knrv_get16(e + KNRV_MSGTBL_ENT_FLAGS);
    entry->text = text;
    entry->text_bytes = bytes;
    return 0;
}

// Walks from the first entry and does not rely on the sorting. A malformed entry ahead of the
// match ends the search with its error, while entries after the match are not looked at.
int knrv_msgtable_find(const UCHAR* section, SIZE_T size, ULONG id, USHORT language, knrv_msgtable_entry* entry) {
    const int count = knrv_msgtable_count(section, size);
    if (count < 0) {
        return count;
    }
    for (ULONG i = 0; i < (ULONG)count; i++) {
        // A local copy keeps the caller's entry unchanged unless a match is found.
        knrv_msgtable_entry candidate;
        const int rc = knrv_msgtable_entry_at(section, size, i, &candidate);
        if (rc < 0) {
            return rc;
        }
        if (candidate.id == id && candidate.language == language) {
            *entry = candidate;
            return 0;
        }
    }
    return -KNRV_ENOENT;
}

// FormatMessageW over the message table a module carries (and a small system table of our own texts),
// with its insert and escape sequences; LocalFree for the buffers it allocates.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string_view>

#include "win32_internal.h"

namespace nrvwin32 {

namespace {

// The message-table section: a header {8-byte magic, u32 entry count, u32 0}, entries of 16 bytes
// {u32 id, u16 language, u16 flags, u32 text offset, u32 text bytes with the NUL} and the texts, all
// little-endian, offsets from the section's start.
constexpr char table_magic[] = "NRVMSG01";
constexpr size_t table_magic_bytes = 8;
constexpr size_t table_header_bytes = 16;
constexpr size_t table_count_at = 8;
constexpr size_t entry_bytes = 16;
constexpr size_t entry_id_at = 0;
constexpr size_t entry_language_at = 4;
constexpr size_t entry_flags_at = 6;
constexpr size_t entry_offset_at = 8;
constexpr size_t entry_length_at = 12;
constexpr uint32_t text_utf16le = 1;
constexpr uint32_t language_en_us = 1033;

constexpr DWORD known_flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                              FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                              FORMAT_MESSAGE_ARGUMENT_ARRAY;
constexpr int max_insert = 99;

struct SystemMessage {
    DWORD id;
    const char16_t* text;
};
// The system's own texts, for the errors the services answer.
constexpr SystemMessage system_messages[] = {
    {ERROR_SUCCESS, u"The operation completed.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"The file was not found.\r\n"},
    {ERROR_PATH_NOT_FOUND, u"The path was not found.\r\n"},
    {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, u"The handle is not valid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, u"There is not enough memory for this command.\r\n"},
    {ERROR_HANDLE_EOF, u"The end of the file was reached.\r\n"},
    {ERROR_NOT_SUPPORTED, u"The request is not supported.\r\n"},
    {ERROR_INVALID_PARAMETER, u"A parameter is not valid.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, u"The file name, folder name or volume label syntax is not valid.\r\n"},
    {ERROR_MOD_NOT_FOUND, u"The module was not found.\r\n"},
    {ERROR_BAD_EXE_FORMAT, u"The file is not a valid module.\r\n"},
    {ERROR_MORE_DATA, u"More data is available.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"No more data is available.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, u"No message exists for the number in the message file.\r\n"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, u"The module has no message table.\r\n"},
    {ERROR_EVT_INVALID_QUERY, u"The event query is not valid.\r\n"},
    {ERROR_EVT_CHANNEL_NOT_FOUND, u"The event channel was not found.\r\n"},
};

std::mutex local_lock;
std::set<void*>& local_blocks() {
    static std::set<void*>* blocks = new std::set<void*>;  // never destroyed: freed from static destructors
    return *blocks;
}

uint32_t get16(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}
uint32_t get32(const std::string& s, size_t at) { return get16(s, at) | get16(s, at + 2) << 16; }

enum class Lookup { found, absent, no_table };

// The text of an id in the table's language; a malformed table reads as none.
Lookup find_in_table(const std::string& table, DWORD id, std::u16string* text) {
    if (table.size() < table_header_bytes || table.compare(0, table_magic_bytes, table_magic) != 0)
        return Lookup::no_table;
    const uint64_t count = get32(table, table_count_at);
    if (count > (table.size() - table_header_bytes) / entry_bytes) return Lookup::no_table;
    for (uint64_t i = 0; i < count; ++i) {
        const size_t e = table_header_bytes + static_cast<size_t>(i) * entry_bytes;
        if (get32(table, e + entry_id_at) != id || get16(table, e + entry_language_at) != language_en_us) continue;
        const uint64_t offset = get32(table, e + entry_offset_at), bytes = get32(table, e + entry_length_at);
        if ((get16(table, e + entry_flags_at) & text_utf16le) == 0 || bytes < 2 || bytes % 2 != 0 ||
            offset > table.size() || bytes > table.size() - offset)
            return Lookup::absent;
        text->clear();
        for (size_t at = static_cast<size_t>(offset); at + 2 <= offset + bytes; at += 2) {
            const char16_t c = static_cast<char16_t>(get16(table, at));
            if (c == 0) break;
            text->push_back(c);
        }
        return Lookup::found;
    }
    return Lookup::absent;
}

bool find_in_system(DWORD id, std::u16string* text) {
    for (const SystemMessage& m : system_messages) {
        if (m.id != id) continue;
        *text = m.text;
        return true;
    }
    return false;
}

// The message's text, or the error: ERROR_MR_MID_NOT_FOUND, ERROR_RESOURCE_TYPE_NOT_FOUND when the
// module has no table and the system has no text either, ERROR_INVALID_HANDLE for a module not loaded.
DWORD message_text(DWORD flags, LPCVOID source, DWORD id, std::u16string* text) {
    bool module_without_table = false;
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
        std::shared_ptr<HandleObject> object = handle_get(const_cast<void*>(source));
        if (!object || object->kind != HandleKind::module) return ERROR_INVALID_HANDLE;
        const Lookup l = find_in_table(static_cast<const ModuleObject*>(object.get())->message_table, id, text);
        if (l == Lookup::found) return ERROR_SUCCESS;
        module_without_table = l == Lookup::no_table;
    }
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) && find_in_system(id, text)) return ERROR_SUCCESS;
    return module_without_table ? ERROR_RESOURCE_TYPE_NOT_FOUND : ERROR_MR_MID_NOT_FOUND;
}

// Expands the inserts and escapes; ERROR_INVALID_PARAMETER for an insert it cannot fill or read.
DWORD expand(const std::u16string& text, DWORD flags, const DWORD_PTR* arguments, std::u16string* out) {
    const bool ignore_inserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'%' || i + 1 == text.size()) {
            out->push_back(text[i]);
            continue;
        }
        const char16_t c = text[++i];
        if (c >= u'1' && c <= u'9') {
            const size_t start = i - 1;
            int number = c - u'0';
            if (i + 1 < text.size() && text[i + 1] >= u'0' && text[i + 1] <= u'9')
                number = number * 10 + (text[++i] - u'0');
            if (i + 1 < text.size() && text[i + 1] == u'!') {
                const size_t close = text.find(u'!', i + 2);
                if (close == std::u16string::npos || text.compare(i + 2, close - i - 2, u"s") != 0)
                    return ERROR_INVALID_PARAMETER;
                i = close;
            }
            if (ignore_inserts) {
                out->append(text, start, i + 1 - start);
                continue;
            }
            if (arguments == nullptr || number > max_insert) return ERROR_INVALID_PARAMETER;
            const auto* insert = reinterpret_cast<const WCHAR*>(arguments[number - 1]);
            if (insert == nullptr) return ERROR_INVALID_PARAMETER;
            out->append(insert);  // copied as it is, never scanned again
            continue;
        }
        switch (c) {
        case u'0': return ERROR_SUCCESS;  // the text ends here, without its line end
        case u'n': out->append(u"\r\n"); break;
        case u'r': out->push_back(u'\r'); break;
        case u't': out->push_back(u'\t'); break;
        default: out->push_back(c); break;  // %%, %. and %! stand for the character itself
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

}  // namespace nrvwin32

extern "C" DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer,
                                DWORD size, va_list* arguments) {
    using namespace nrvwin32;
    // Only an argument array is offered for the inserts, not a va_list of the caller's.
    if ((flags & ~known_flags) != 0 || (flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM)) == 0 ||
        (language_id != 0 && language_id != language_en_us) || buffer == nullptr ||
        (arguments != nullptr && (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text, out;
    DWORD error = message_text(flags, source, message_id, &text);
    if (error == ERROR_SUCCESS) error = expand(text, flags, reinterpret_cast<const DWORD_PTR*>(arguments), &out);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    const size_t units = out.size() + 1;
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0) {
        if (units > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        memcpy(buffer, out.c_str(), units * sizeof(WCHAR));
        return static_cast<DWORD>(out.size());
    }
    auto* block = static_cast<WCHAR*>(malloc((units > size ? units : size) * sizeof(WCHAR)));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    memcpy(block, out.c_str(), units * sizeof(WCHAR));
    {
        std::lock_guard<std::mutex> hold(local_lock);
        local_blocks().insert(block);
    }
    *reinterpret_cast<LPWSTR*>(buffer) = block;
    return static_cast<DWORD>(out.size());
}

namespace nrvwin32 {

void* local_alloc(size_t bytes) {
    void* block = malloc(bytes ? bytes : 1);
    if (block == nullptr) return nullptr;
    std::lock_guard<std::mutex> hold(local_lock);
    local_blocks().insert(block);
    return block;
}

}  // namespace nrvwin32

extern "C" HLOCAL LocalFree(HLOCAL memory) {
    using namespace nrvwin32;
    if (memory == nullptr) return nullptr;
    {
        std::lock_guard<std::mutex> hold(local_lock);
        if (local_blocks().erase(memory) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return memory;
        }
    }
    free(memory);
    return nullptr;
}

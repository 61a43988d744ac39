// The kernel's registry routines (Zw*) over the machine's registry store: \Registry\Machine is HKLM,
// key handles live in the kernel handle table, values cross as UTF-16 and little-endian bytes.
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "internal.h"
#include "memory_internal.h"
#include "nrvplat/services.h"
#include "nrvstore/reg_data.h"
#include "nrvstore/registry_store.h"
#include "nrvstore/text.h"
#include "nt/reg.h"

namespace nrvplat {

namespace {

using nrvstore::RegValue;

constexpr char16_t machine_prefix[] = u"\\Registry\\Machine";
constexpr uint64_t unix_epoch_in_1601_units = 116'444'736'000'000'000ull;

struct RegKey {
    std::string path;  // under HKLM, components as first written
    // The rights exactly as requested when the handle was opened; handle_with tests later calls
    // against them.
    ACCESS_MASK access = 0;
};

struct RegState {
    std::mutex mu;
    // Owns the keys and decides whether a pointer from the handle table may still be dereferenced:
    // one that is not in the set has already been deleted.
    std::set<RegKey*> live;
    // Null when the kernel was configured without a root; the routines then answer
    // STATUS_OBJECT_PATH_NOT_FOUND.
    std::unique_ptr<nrvstore::RegistryStore> store;
};
RegState& state() {
    static RegState s;
    return s;
}

// Called back when the handle goes away. Whoever removes the key from live deletes it, so it is
// freed once even if registry_stop got there first.
void close_key(void* object) {
    RegState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // A handle that outlived registry_stop points at a key already reclaimed there.
    if (s.live.erase((RegKey*)object)) delete (RegKey*)object;
}

// Reads the pointer without the lock, so it counts on registry_start and registry_stop not running
// alongside a Zw routine.
nrvstore::RegistryStore* store() { return state().store.get(); }

// The key of a live handle, copied so a concurrent ZwClose cannot pull it away.
bool key_of(HANDLE h, RegKey* out) {
    void* obj = detail::handle_lookup(h, detail::HandleKind::registry_key);
    if (!obj) return false;
    std::lock_guard<std::mutex> g(state().mu);
    // Another thread may close the handle between the lookup and the lock, so the pointer is
    // checked against live before it is read.
    if (!state().live.count((RegKey*)obj)) return false;
    *out = *(RegKey*)obj;
    return true;
}

bool unicode_text(const UNICODE_STRING* u, std::u16string* out) {
    out->clear();
    // A null or empty string is valid and gives empty text, even if its Buffer is null.
    if (!u || u->Length == 0) return true;
    // Length counts bytes, not characters: 6 bytes make 3 characters, and an odd length cannot be
    // UTF-16.
    if ((u->Length & 1) || !u->Buffer || u->Length > u->MaximumLength) return false;
    out->assign(u->Buffer, u->Length / 2);
    return true;
}

bool starts_with_folded(const std::u16string& s, const std::u16string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = s[i], b = prefix[i];
        // Folds ASCII letters only, which is enough because the prefix compared against is plain
        // ASCII.
        if (a >= 'a' && a <= 'z') a = (char16_t)(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z') b = (char16_t)(b - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

// The HKLM-relative path an object-attributes record names.
NTSTATUS key_path(const OBJECT_ATTRIBUTES* oa, std::string* path) {
    if (!oa) return STATUS_INVALID_PARAMETER;
    std::u16string name;
    if (!unicode_text(oa->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
    // A name relative to an open key must not start with a backslash, and an empty name means that
    // key itself.
    if (oa->RootDirectory) {
        RegKey root;
        if (!key_of(oa->RootDirectory, &root)) return STATUS_INVALID_HANDLE;
        if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_NAME_INVALID;
        *path = root.path;
        // An empty path is HKLM itself and takes no separator: root "" with name "System" gives
        // "System", root "System" with name "Setup" gives "System\Setup".
        if (!name.empty()) *path += (path->empty() ? "" : "\\") + nrvstore::utf8_from_utf16(name);
        return STATUS_SUCCESS;
    }
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    std::u16string_view prefix(machine_prefix);
    // The character after the prefix must be a backslash, so \Registry\Machine2 is not mistaken
    // for the machine hive. \Registry\Machine\System becomes "System", and the bare prefix becomes
    // the empty path.
    if (!starts_with_folded(name, prefix) || (name.size() > prefix.size() && name[prefix.size()] != u'\\'))
        return STATUS_OBJECT_PATH_NOT_FOUND;  // only the machine hive exists here
    *path = name.size() > prefix.size() ? nrvstore::utf8_from_utf16(name.substr(prefix.size() + 1)) : "";
    return STATUS_SUCCESS;
}

// A missing key means different things: reached through an open handle, it was deleted after the
// handle was opened; reached by name, it was not found. A missing value is -ENODATA and reads as
// name not found in both cases.
NTSTATUS status_of(int rc, bool through_handle) {
    switch (rc) {
    case 0: return STATUS_SUCCESS;
    case -ENOENT: return through_handle ? STATUS_KEY_DELETED : STATUS_OBJECT_NAME_NOT_FOUND;
    case -ENODATA: return STATUS_OBJECT_NAME_NOT_FOUND;
    case -EINVAL: return STATUS_OBJECT_NAME_INVALID;
    case -ENOTEMPTY: return STATUS_CANNOT_DELETE;
    default: return STATUS_REGISTRY_IO_FAILED;
    }
}

// The buffer must already reach at + 4 bytes; this writes over existing bytes and does not grow
// it.
void put_u32(std::vector<uint8_t>* b, size_t at, uint32_t v) { std::memcpy(b->data() + at, &v, 4); }

// An information record: fixed part, then the variable part. Copies what fits and says what happened.
NTSTATUS deliver(const std::vector<uint8_t>& record, size_t fixed, PVOID out, ULONG length, ULONG* result_length) {
    // A null buffer is accepted with length 0, which is how a caller asks for the size it needs.
    if (!result_length || (length && !out)) return STATUS_INVALID_PARAMETER;
    *result_length = (ULONG)record.size();
    // Too short even for the fixed part: nothing is copied, but result_length already tells the
    // size needed.
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    if (length < record.size()) {
        // Only the fixed part is copied, not a piece of the name or data. For a partial record
        // with 4 bytes of data, 12 + 4 = 16 in all, a buffer of 8 is too small, 12 gets the fixed
        // part with STATUS_BUFFER_OVERFLOW, and 16 gets everything.
        std::memcpy(out, record.data(), fixed);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(out, record.data(), record.size());
    return STATUS_SUCCESS;
}

NTSTATUS value_information(const RegValue& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG length,
                           ULONG* result_length) {
    std::vector<uint8_t> name;
    nrvstore::append_utf16le(&name, nrvstore::utf16_from_utf8(v.name));
    std::vector<uint8_t> data = nrvstore::reg_windows_data(v);
    std::vector<uint8_t> rec;
    size_t fixed;
    switch (cls) {
    case KeyValueBasicInformation:
        fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
        // Zeroing the fixed part first means fields not set below, such as TitleIndex, read as 0.
        rec.assign(fixed, 0);
        put_u32(&rec, offsetof(KEY_VALUE_BASIC_INFORMATION, Type), v.type);
        put_u32(&rec, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), (uint32_t)name.size());
        rec.insert(rec.end(), name.begin(), name.end());
        break;
    case KeyValueFullInformation: {
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts at the next multiple of 4 after the name: 20 fixed bytes and a 6-byte
        // name end at 26, so the data goes to 28.
        size_t data_offset = (fixed + name.size() + 3) & ~(size_t)3;
        rec.assign(fixed, 0);
        put_u32(&rec, offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.type);
        put_u32(&rec, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), (uint32_t)data_offset);
        put_u32(&rec, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), (uint32_t)data.size());
        put_u32(&rec, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), (uint32_t)name.size());
        rec.insert(rec.end(), name.begin(), name.end());
        // Pads with zeros up to data_offset, so the data really lands where the DataOffset field
        // says.
        rec.resize(data_offset, 0);
        rec.insert(rec.end(), data.begin(), data.end());
        break;
    }
    case KeyValuePartialInformation:
        fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
        rec.assign(fixed, 0);
        put_u32(&rec, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.type);
        put_u32(&rec, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), (uint32_t)data.size());
        rec.insert(rec.end(), data.begin(), data.end());
        break;
    // An unsupported class is refused before deliver runs, so result_length is left unset.
    default: return STATUS_INVALID_PARAMETER;
    }
    return deliver(rec, fixed, out, length, result_length);
}

// The start of every routine: a kernel thread at PASSIVE (a checked fault otherwise, then the call goes on).
bool enter(const char* routine) {
    if (!detail::current_thread(routine)) return false;
    detail::require_irql_at_most(PASSIVE_LEVEL, routine);
    return true;
}

// All bits in needed must have been requested at open. On success the caller has its own copy of
// the key and a store to work on, so the routines use store() without testing it again.
NTSTATUS handle_with(HANDLE h, ACCESS_MASK needed, RegKey* key) {
    if (!key_of(h, key)) return STATUS_INVALID_HANDLE;
    if ((key->access & needed) != needed) return STATUS_ACCESS_DENIED;
    if (!store()) return STATUS_OBJECT_PATH_NOT_FOUND;
    return STATUS_SUCCESS;
}

// A null or empty name becomes the empty string, the registry's way of naming a key's default
// value.
NTSTATUS value_name(const UNICODE_STRING* u, std::string* name) {
    std::u16string n;
    if (!unicode_text(u, &n)) return STATUS_INVALID_PARAMETER;
    *name = nrvstore::utf8_from_utf16(n);
    return STATUS_SUCCESS;
}

NTSTATUS open_handle(const std::string& path, ACCESS_MASK access, HANDLE* out) {
    auto* key = new RegKey{path, access};
    {
        std::lock_guard<std::mutex> g(state().mu);
        // The key joins live before its handle exists; in the other order, a handle used at once
        // could be refused by key_of as already closed.
        state().live.insert(key);
    }
    *out = detail::handle_insert(detail::HandleKind::registry_key, key, close_key);
    return STATUS_SUCCESS;
}

// "A\B\C" gives "A\B", and a single component gives the empty path, which is HKLM itself.
std::string parent_of(const std::string& path) {
    size_t cut = path.rfind('\\');
    return cut == std::string::npos ? "" : path.substr(0, cut);
}

}  // namespace

namespace detail {

void registry_start(const KernelConfig& config) {
    RegState& s = state();
    std::lock_guard<std::mutex> g(s.mu);
    // The set holds plain pointers, so clearing it deletes nothing; freeing keys is the work of
    // registry_stop.
    s.live.clear();
    s.store = config.root.empty() ? nullptr : std::make_unique<nrvstore::RegistryStore>(config.root);
}

void registry_stop() {
    RegState& s = state();
    // Paths are gathered under the lock and reported after it is released, so the fault path runs
    // without it.
    std::vector<std::string> leaked;
    {
        std::lock_guard<std::mutex> g(s.mu);
        for (RegKey* k : s.live) {
            // After a power cut the image's handles are simply let go.
            if (!halted()) leaked.push_back(k->path);
            // The handle table may still hold this pointer. Emptying live below is what makes a
            // later close or lookup of that handle harmless.
            delete k;
        }
        s.live.clear();
        s.store.reset();
    }
    for (const std::string& path : leaked)
        report_fault("DRIVER_VERIFIER_DETECTED_VIOLATION", stop_verifier_violation, FaultClass::checked, "kernel_stop",
                     verifier_leak, 0, 0, 0, "registry key handle left open: \\Registry\\Machine\\%s", path.c_str());
}

}  // namespace detail
}  // namespace nrvplat

using namespace nrvplat;

extern "C" {

NTSTATUS ZwOpenKey(HANDLE* KeyHandle, ACCESS_MASK DesiredAccess, OBJECT_ATTRIBUTES* ObjectAttributes) {
    if (!enter("ZwOpenKey")) return STATUS_UNSUCCESSFUL;
    if (!KeyHandle) return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    std::string path;
    if (NTSTATUS st = key_path(ObjectAttributes, &path); !NT_SUCCESS(st)) return st;
    if (!store()) return STATUS_OBJECT_PATH_NOT_FOUND;
    nrvstore::RegKeyInfo info;
    if (int rc = store()->open_key(path, &info)) return status_of(rc, false);
    // The handle keeps the path the store returned, not the caller's spelling.
    return open_handle(info.path, DesiredAccess, KeyHandle);
}

NTSTATUS ZwCreateKey(HANDLE* KeyHandle, ACCESS_MASK DesiredAccess, OBJECT_ATTRIBUTES* ObjectAttributes,
                     ULONG TitleIndex, UNICODE_STRING* Class, ULONG CreateOptions, ULONG* Disposition) {
    (void)TitleIndex;
    (void)Class;
    if (!enter("ZwCreateKey")) return STATUS_UNSUCCESSFUL;
    // REG_OPTION_VOLATILE is the only option accepted; any other bit fails the call.
    if (!KeyHandle || (CreateOptions & ~REG_OPTION_VOLATILE)) return STATUS_INVALID_PARAMETER;
    *KeyHandle = nullptr;
    std::string path;
    if (NTSTATUS st = key_path(ObjectAttributes, &path); !NT_SUCCESS(st)) return st;
    if (!store()) return STATUS_OBJECT_PATH_NOT_FOUND;
    bool is_volatile = CreateOptions & REG_OPTION_VOLATILE;
    nrvstore::RegKeyInfo info;
    // An existing key is simply opened, and whether the caller asked for a volatile one then makes
    // no difference.
    int rc = store()->open_key(path, &info);
    bool created = false;
    if (rc == -ENOENT) {
        // As on Windows, only the last component is created: the parent must exist.
        nrvstore::RegKeyInfo parent;
        if (int prc = store()->open_key(parent_of(path), &parent)) return status_of(prc, false);
        // A lasting key cannot sit below a volatile one, since its parent would be gone after a
        // restart.
        if (parent.is_volatile && !is_volatile) return STATUS_CHILD_MUST_BE_VOLATILE;
        // Disposition follows what create_key reports rather than the failed open above, because
        // another thread may create the key in between.
        rc = store()->create_key(path, is_volatile, &info, &created);
    }
    if (rc) return status_of(rc, false);
    if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return open_handle(info.path, DesiredAccess, KeyHandle);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, UNICODE_STRING* ValueName, KEY_VALUE_INFORMATION_CLASS Class,
                         PVOID KeyValueInformation, ULONG Length, ULONG* ResultLength) {
    if (!enter("ZwQueryValueKey")) return STATUS_UNSUCCESSFUL;
    RegKey key;
    if (NTSTATUS st = handle_with(KeyHandle, KEY_QUERY_VALUE, &key); !NT_SUCCESS(st)) return st;
    std::string name;
    if (NTSTATUS st = value_name(ValueName, &name); !NT_SUCCESS(st)) return st;
    RegValue v;
    // Passing true makes a key deleted since it was opened come back as STATUS_KEY_DELETED, apart
    // from a value that is merely missing.
    if (int rc = store()->query_value(key.path, name, &v)) return status_of(rc, true);
    return value_information(v, Class, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, UNICODE_STRING* ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
    (void)TitleIndex;
    if (!enter("ZwSetValueKey")) return STATUS_UNSUCCESSFUL;
    RegKey key;
    if (NTSTATUS st = handle_with(KeyHandle, KEY_SET_VALUE, &key); !NT_SUCCESS(st)) return st;
    std::string name;
    if (NTSTATUS st = value_name(ValueName, &name); !NT_SUCCESS(st)) return st;
    RegValue v;
    // Type and data are converted before the store is touched, so data that is refused changes
    // nothing.
    if (!nrvstore::reg_value_from_windows(name, Type, (const uint8_t*)Data, DataSize, &v))
        return STATUS_INVALID_PARAMETER;
    return status_of(store()->set_value(key.path, v), true);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS Class,
                             PVOID KeyValueInformation, ULONG Length, ULONG* ResultLength) {
    if (!enter("ZwEnumerateValueKey")) return STATUS_UNSUCCESSFUL;
    RegKey key;
    if (NTSTATUS st = handle_with(KeyHandle, KEY_QUERY_VALUE, &key); !NT_SUCCESS(st)) return st;
    std::vector<RegValue> values;
    // The list is read afresh on each call, so adding or deleting values during an enumeration can
    // shift what a later Index names.
    if (int rc = store()->list_values(key.path, &values)) return status_of(rc, true);
    // Callers count Index up from 0 until this status ends the loop.
    if (Index >= values.size()) return STATUS_NO_MORE_ENTRIES;
    return value_information(values[Index], Class, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS Class, PVOID KeyInformation,
                        ULONG Length, ULONG* ResultLength) {
    if (!enter("ZwEnumerateKey")) return STATUS_UNSUCCESSFUL;
    RegKey key;
    if (NTSTATUS st = handle_with(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key); !NT_SUCCESS(st)) return st;
    if (Class != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
    std::vector<std::string> names;
    if (int rc = store()->list_subkeys(key.path, &names)) return status_of(rc, true);
    if (Index >= names.size()) return STATUS_NO_MORE_ENTRIES;
    nrvstore::RegKeyInfo info;
    std::string sub = key.path.empty() ? names[Index] : key.path + "\\" + names[Index];
    // The list gives only names, so the subkey is opened for its write time. If it was deleted
    // since the listing, the call fails with STATUS_KEY_DELETED.
    if (int rc = store()->open_key(sub, &info)) return status_of(rc, true);
    std::vector<uint8_t> name;
    nrvstore::append_utf16le(&name, nrvstore::utf16_from_utf8(names[Index]));
    constexpr size_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    std::vector<uint8_t> rec(fixed, 0);
    // Turns nanoseconds since 1970 into the 100 ns units since 1601 that Windows uses: one second
    // after 1970 is 10,000,000 + 116,444,736,000,000,000 units.
    uint64_t written = info.last_write_unix_ns / 100 + unix_epoch_in_1601_units;
    std::memcpy(rec.data() + offsetof(KEY_BASIC_INFORMATION, LastWriteTime), &written, 8);
    put_u32(&rec, offsetof(KEY_BASIC_INFORMATION, NameLength), (uint32_t)name.size());
    rec.insert(rec.end(), name.begin(), name.end());
    return deliver(rec, fixed, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, UNICODE_STRING* ValueName) {
    if (!enter("ZwDeleteValueKey")) return STATUS_UNSUCCESSFUL;
    RegKey key;
    // Deleting a value needs the same right as writing one.
    if (NTSTATUS st = handle_with(KeyHandle, KEY_SET_VALUE, &key); !NT_SUCCESS(st)) return st;
    std::string name;
    if (NTSTATUS st = value_name(ValueName, &name); !NT_SUCCESS(st)) return st;
    return status_of(store()->delete_value(key.path, name), true);
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    if (!enter("ZwDeleteKey")) return STATUS_UNSUCCESSFUL;
    RegKey key;
    if (NTSTATUS st = handle_with(KeyHandle, DELETE, &key); !NT_SUCCESS(st)) return st;
    // An empty path is HKLM itself, which cannot be deleted.
    if (key.path.empty()) return STATUS_CANNOT_DELETE;
    // The handle stays open after the key is gone and must still be closed, or registry_stop
    // reports it. A -ENOTEMPTY from the store comes back as STATUS_CANNOT_DELETE.
    return status_of(store()->delete_key(key.path), true);
}

}  // extern "C"

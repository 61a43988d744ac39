// What the areas of platform/win32 call of each other: the process's handle table and its object kinds,
// the device half of CreateFile, the machine root, the administrator rule and the UTF-16 text of names.
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nrvproto/devsock.h"
#include "nrvstore/event_store.h"
#include "win32/windows.h"

namespace nrvwin32 {

enum class HandleKind {
    device,           // a connection to a device socket of the machine
    file,             // a plain file
    key,              // an open registry key
    service_manager,  // the service control manager, opened for its lock test
    service_lock,     // the service database's lock
    module,           // a file loaded as data
    event_query,      // the results of a structured event-log query
    event,            // one event of such a query
    event_log,        // a classic event log opened for reading
    semaphore,        // a semaphore, named or the process's own
    device_info_set,  // the PCI functions SetupDiGetClassDevsW found
    process,          // a child started by CreateProcessW
    system_module,    // a system module LoadLibraryW found present
};

// One object per open handle; CloseHandle drops the table's reference, so an object another thread is
// still using lives until that call returns.
struct HandleObject {
    explicit HandleObject(HandleKind k) : kind(k) {}
    virtual ~HandleObject() = default;
    const HandleKind kind;
};

// A connection to one of the machine's device sockets.
struct DeviceObject : HandleObject {
    DeviceObject() : HandleObject(HandleKind::device) {}
    // A synchronous handle serves one request at a time, as the protocol requires.
    std::mutex lock;
    nrvproto::ClientConnection connection;
    // Set when the stream broke mid-request: the host has dropped the handle, every later request fails.
    bool dead = false;
    // Where the next read or write of a disk handle goes; and its sector size once asked (0: not yet).
    uint64_t position = 0;
    uint32_t sector_size = 0;
};

struct FileObject : HandleObject {
    explicit FileObject(int f) : HandleObject(HandleKind::file), fd(f) {}
    ~FileObject() override { ::close(fd); }
    const int fd;
};

// A registry key: its path under HKLM in the store of one machine root, and what it was opened for.
struct KeyObject : HandleObject {
    KeyObject(std::string r, std::string p, REGSAM a)
        : HandleObject(HandleKind::key), root(std::move(r)), path(std::move(p)), access(a) {}
    const std::string root;
    const std::string path;  // components joined by backslashes, "" for HKLM itself
    const REGSAM access;
};

struct ServiceManagerObject : HandleObject {
    ServiceManagerObject(std::string r, DWORD a)
        : HandleObject(HandleKind::service_manager), root(std::move(r)), access(a) {}
    const std::string root;
    const DWORD access;
};

// Holds the flock on <root>/scm.lock; closing the descriptor releases it.
struct ServiceLockObject : HandleObject {
    explicit ServiceLockObject(int f) : HandleObject(HandleKind::service_lock), fd(f) {}
    ~ServiceLockObject() override { ::close(fd); }
    const int fd;
};

// A file loaded as data: its message-table section as found (empty when it has none).
struct ModuleObject : HandleObject {
    explicit ModuleObject(std::string t) : HandleObject(HandleKind::module), message_table(std::move(t)) {}
    const std::string message_table;
};

// The events a structured query matched, taken when the query ran, and how far EvtNext has come.
struct EventQueryObject : HandleObject {
    EventQueryObject(std::vector<nrvstore::EventRecord> r, nrvstore::EventLogName l)
        : HandleObject(HandleKind::event_query), records(std::move(r)), log(l) {}
    std::mutex lock;
    const std::vector<nrvstore::EventRecord> records;
    const nrvstore::EventLogName log;
    size_t next = 0;
};

struct EventObject : HandleObject {
    EventObject(nrvstore::EventRecord r, nrvstore::EventLogName l)
        : HandleObject(HandleKind::event), record(std::move(r)), log(l) {}
    const nrvstore::EventRecord record;
    const nrvstore::EventLogName log;
};

// A classic log read backwards: every record numbered below `below` is still to come.
struct EventLogObject : HandleObject {
    EventLogObject(std::string r, nrvstore::EventLogName l)
        : HandleObject(HandleKind::event_log), root(std::move(r)), log(l) {}
    std::mutex lock;
    const std::string root;
    const nrvstore::EventLogName log;
    uint64_t below = UINT64_MAX;
};

// INVALID_HANDLE_VALUE with ERROR_NO_SYSTEM_RESOURCES when the table is full.
HANDLE handle_insert(std::shared_ptr<HandleObject> object);
// Null for a handle that is not open.
std::shared_ptr<HandleObject> handle_get(HANDLE handle);
// The table's reference, or null for a handle that is not open.
std::shared_ptr<HandleObject> handle_remove(HANDLE handle);
// The close routine of some kinds of handle: TRUE when the handle was one of them, else FALSE with the
// error given (the handle then stays open).
BOOL handle_close_kind(HANDLE handle, std::initializer_list<HandleKind> kinds, DWORD error = ERROR_INVALID_HANDLE);

// Status bits: bit 31 marks every failure (warnings included), bits 30-31 both an error.
constexpr DWORD status_failure_bit = 0x80000000u;
constexpr DWORD status_error_bits = 0xC0000000u;

// The device half of CreateFile, for a `\\.\NAME[\rest]` name: the socket the translator found for NAME,
// and the rest of the path handed to the device's open.
HANDLE open_device(const std::string& socket_path, const std::u16string& rest, DWORD desired_access, DWORD share_mode,
                   DWORD disposition);

// The machine's root folder from NRV_SIM_ROOT. False when unset or empty: the caller fails with
// ERROR_FILE_NOT_FOUND, and the first such failure of the process has said so on standard error.
bool machine_root(std::string* root);
// The same root without the message: for services that answer without a machine as well.
bool machine_root_if_set(std::string* root);

// The administrator rule of the machine: uid 0, or the owner of the machine's root folder.
bool is_administrator(const std::string& root);

// Every record of one of the machine's event logs: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND without a machine
// root, or ERROR_ACCESS_DENIED (ERROR_GEN_FAILURE for an administrator) when the log cannot be read.
DWORD read_event_log(nrvstore::EventLogName log, std::string* root, std::vector<nrvstore::EventRecord>* records);
DWORD read_event_log_at(const std::string& root, nrvstore::EventLogName log,
                        std::vector<nrvstore::EventRecord>* records);

// A block LocalFree frees; null when memory is short.
void* local_alloc(size_t bytes);

// The owner-only descriptor ConvertStringSecurityDescriptorToSecurityDescriptorW makes.
bool is_owner_only_descriptor(const void* descriptor);

// The Linux path of a plain file name (not a device): ERROR_SUCCESS or the translator's error.
DWORD plain_path(const WCHAR* name, std::string* path);

// The Windows form of a Linux path: absolute ones on Z:, with backslashes.
std::u16string windows_path(const std::string& linux_path);

// The folder of the running program, as a Linux path ending in '/'.
std::string own_folder();

// Where a bare program or file name is looked for, in order: the program's own folder, then
// C:\Windows\System32 and C:\Windows; never the current directory or PATH.
std::vector<std::u16string> trusted_folders();

// WaitForSingleObject and CloseHandle of a child process.
bool is_process(HANDLE handle);
DWORD wait_process(HANDLE handle);

// The scenario of the machine (<root>/machine.json) as JSON text; false without a machine or scenario.
bool scenario_text(std::string* text);

// UTF-16 <-> UTF-8; invalid input becomes U+FFFD.
std::string to_utf8(const std::u16string& text);
std::u16string to_utf16(const std::string& text);

}  // namespace nrvwin32

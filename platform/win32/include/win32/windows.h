// The Windows user-mode routines, types and constants the programs call, declared by us with their system
// names and the values the programs depend on; platform/win32 realises them over Linux.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

using BOOL = int;
using DWORD = uint32_t;
using HANDLE = void*;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using LONG = int32_t;
using UINT = unsigned int;
using BYTE = uint8_t;
using LPBYTE = BYTE*;
using LPBOOL = BOOL*;
using REGSAM = DWORD;
using WORD = uint16_t;
using PDWORD = DWORD*;
using PVOID = void*;
using DWORD_PTR = uintptr_t;
using HLOCAL = void*;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    int64_t QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

// Registry keys and service-manager objects are handles of their own kinds.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using SC_LOCK = void*;
// A module loaded as a data file.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
// Objects of the structured event log: query results and events.
using EVT_HANDLE = HANDLE;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// Only synchronous handles are offered: every call that takes one refuses a non-null OVERLAPPED.
struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
static_assert(sizeof(OVERLAPPED) == 32 && offsetof(OVERLAPPED, hEvent) == 24);

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
// The programs fill nLength with 24.
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24 && offsetof(SECURITY_ATTRIBUTES, bInheritHandle) == 16);

// Access, sharing, disposition and attributes of CreateFile.
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// The predefined root key the programs use.
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

// Registry access rights, options, dispositions and value types.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Service control manager rights.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_LOCK = 0x0008;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

// Code pages of the text conversions; the ANSI code page is UTF-8 here.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// Control code methods (the low two bits of a control code).
constexpr DWORD METHOD_BUFFERED = 0;
constexpr DWORD METHOD_IN_DIRECT = 1;
constexpr DWORD METHOD_OUT_DIRECT = 2;
constexpr DWORD METHOD_NEITHER = 3;

// Modules: only a data file is loaded, for its message table; no code runs.
constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x2;

// FormatMessage: from the module's table and then the system's, into a buffer it allocates (freed with
// LocalFree) or the caller's; inserts from an array of DWORD_PTR passed as the va_list pointer.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;

// The structured event log: a query of one channel, events in order, each rendered as XML.
constexpr DWORD EvtQueryChannelPath = 0x1;
constexpr DWORD EvtQueryForwardDirection = 0x100;
constexpr DWORD EvtRenderEventXml = 1;

// The classic event log, read sequentially from the newest record backwards.
constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x1;
constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x8;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x1;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x2;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x4;

// The fixed part of a classic record. After it: the source and computer names (UTF-16, each ended by
// a NUL), the user SID, the insert strings (StringOffset, NumStrings of them, each ended by a NUL), the
// binary data (DataOffset, DataLength), padding to 4 bytes and Length once more. Offsets count from
// the record's start.
struct EVENTLOGRECORD {
    DWORD Length;
    DWORD Reserved;  // the signature 0x654C664C
    DWORD RecordNumber;
    DWORD TimeGenerated;  // seconds since 1970, UTC
    DWORD TimeWritten;
    DWORD EventID;
    WORD EventType;
    WORD NumStrings;
    WORD EventCategory;
    WORD ReservedFlags;
    DWORD ClosingRecordNumber;
    DWORD StringOffset;
    DWORD UserSidLength;
    DWORD UserSidOffset;
    DWORD DataLength;
    DWORD DataOffset;
};
static_assert(sizeof(EVENTLOGRECORD) == 56 && offsetof(EVENTLOGRECORD, EventType) == 24 &&
              offsetof(EVENTLOGRECORD, StringOffset) == 36 && offsetof(EVENTLOGRECORD, DataOffset) == 52);

// Win32 errors.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_NOACCESS = 998;
constexpr DWORD ERROR_SERVICE_DATABASE_LOCKED = 1055;
constexpr DWORD ERROR_INVALID_SERVICE_LOCK = 1071;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_INVALID_COMPUTERNAME = 1210;
constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
constexpr DWORD ERROR_UNKNOWN_PRODUCT = 1605;
constexpr DWORD RPC_S_INVALID_STRING_UUID = 1705;
constexpr DWORD ERROR_UNRECOGNIZED_MEDIA = 1785;
constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
constexpr DWORD ERROR_EVT_INVALID_QUERY = 15001;
constexpr DWORD ERROR_EVT_CHANNEL_NOT_FOUND = 15007;

extern "C" {

DWORD GetLastError(void);
void SetLastError(DWORD error);

// Any handle kind of the process's one handle table.
BOOL CloseHandle(HANDLE handle);

// `\\.\NAME[\rest]` opens a device of the machine; any other name a plain file, where the path translator
// (win32/paths.h) puts it.
HANDLE CreateFileW(LPCWSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);
HANDLE CreateFileA(LPCSTR name, DWORD desired_access, DWORD share_mode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags_and_attributes, HANDLE template_file);

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in_buffer, DWORD in_size, LPVOID out_buffer, DWORD out_size,
                     LPDWORD bytes_returned, LPOVERLAPPED overlapped);

// The geometry of a disk handle: 24 bytes {i64 cylinders, u32 media type, u32 tracks per cylinder, u32
// sectors per track, u32 bytes per sector}.
constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
struct DISK_GEOMETRY {
    LARGE_INTEGER Cylinders;
    DWORD MediaType;
    DWORD TracksPerCylinder;
    DWORD SectorsPerTrack;
    DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24 && offsetof(DISK_GEOMETRY, BytesPerSector) == 20);

// Reads and writes at the handle's position, which they move on: a plain file, or a disk handle
// (`\\.\PhysicalDriveN`), where the position and the length must be multiples of the sector size
// (else ERROR_INVALID_PARAMETER and nothing moves). Synchronous only: an OVERLAPPED is refused.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD bytes_read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD bytes_written, LPOVERLAPPED overlapped);
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;  // plain files only
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
// The new position's low 32 bits (the high ones in *distance_high when given); INVALID_SET_FILE_POINTER
// with the last error set on failure (ERROR_SUCCESS when that value is the position).
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);

// Registry over the machine's file-backed store; works with the machine down. Results are Win32 errors.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subkey, DWORD options, REGSAM desired, PHKEY result);
LONG RegCreateKeyExW(HKEY key, LPCWSTR subkey, DWORD reserved, LPWSTR class_name, DWORD options, REGSAM desired,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegCloseKey(HKEY key);

// The service manager's lock, the administrator test of the programs.
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD desired_access);
SC_LOCK LockServiceDatabase(SC_HANDLE manager);
BOOL UnlockServiceDatabase(SC_LOCK lock);
BOOL CloseServiceHandle(SC_HANDLE handle);
BOOL IsUserAnAdmin(void);

// Time: a monotonic counter and sleeps in milliseconds.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void Sleep(DWORD milliseconds);

// CP_ACP and CP_UTF8; an output size of 0 asks for the size needed. Lengths of -1 include the NUL.
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR out, int out_size);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int length, LPSTR out, int out_size,
                        LPCSTR default_char, LPBOOL used_default);

// The Win32 error a completion status becomes (0 for a status that is not a failure).
DWORD nrv_win32_error_from_status(DWORD status);

// The process environment first, then the machine's Windows variables (SystemRoot, ProgramFiles,
// COMMONPROGRAMW6432; a scenario's null removes one). The length without the NUL, or the size needed with
// it when the buffer is too small; 0 with ERROR_ENVVAR_NOT_FOUND when the name is set nowhere.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

// A file loaded as data: its message table is found, nothing of it runs. Missing 126, not a module 193.
HMODULE LoadLibraryExW(LPCWSTR file, HANDLE reserved, DWORD flags);
BOOL FreeLibrary(HMODULE module);

// The message of an id from a module's table (language 0 reads 1033), then from the system's. Answers
// the characters written without the NUL, or 0 with the error: not found 317, no table 1813, an insert
// without arguments 87.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer, DWORD size,
                     va_list* arguments);
// Frees what FormatMessageW allocated; null when freed, else the memory itself (ERROR_INVALID_HANDLE).
HLOCAL LocalFree(HLOCAL memory);

// The structured event log over the machine's event store, oldest event first. EvtQuery answers null
// on failure (unknown channel 15007, a query it cannot read 15001); EvtNext answers FALSE with 259 at
// the end; EvtRender answers FALSE with 122 and the size needed in bytes when the buffer is too small.
EVT_HANDLE EvtQuery(EVT_HANDLE session, LPCWSTR path, LPCWSTR query, DWORD flags);
BOOL EvtNext(EVT_HANDLE result_set, DWORD events_size, EVT_HANDLE* events, DWORD timeout, DWORD flags,
             PDWORD returned);
BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD buffer_size, PVOID buffer,
               PDWORD buffer_used, PDWORD property_count);
BOOL EvtClose(EVT_HANDLE object);

// The classic event log: a source registered under the System log opens it, any other the Application
// log. Records come newest first, as many whole ones as fit; FALSE with 122 and the next record's size
// when none fits, FALSE with 38 at the end.
HANDLE OpenEventLogW(LPCWSTR server, LPCWSTR source);
BOOL ReadEventLogW(HANDLE log, DWORD flags, DWORD offset, LPVOID buffer, DWORD size, DWORD* read, DWORD* needed);
BOOL CloseEventLog(HANDLE log);

// Files beside CreateFileW: a folder is created only when it did not exist (183 when it did); security
// attributes may carry the owner-only descriptor below, which makes the folder private to its creator.
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(LPCWSTR name);
BOOL DeleteFileW(LPCWSTR name);
DWORD GetFileAttributesW(LPCWSTR name);
BOOL FlushFileBuffers(HANDLE file);

// Security descriptors from their text form: only the owner-only, protected form "D:P(A;OICI;GA;;;OW)"
// is offered (others answer ERROR_NOT_SUPPORTED); the descriptor is freed with LocalFree.
constexpr DWORD SDDL_REVISION_1 = 1;
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision, PVOID* descriptor,
                                                          DWORD* size);

// %NAME% replaced by the variable's value (an unset one stays as written); the size with the NUL, also
// when the buffer is too small.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);

// The program's own path (module null only), shown on Z:; the characters without the NUL, or the size
// with the text cut and ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
// The temporary folder (TMP, TEMP, TMPDIR, else /tmp) on Z:, ending in a backslash.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

// A file by name: one with a folder part is looked up as given (relative to the current directory);
// a bare name in the calling program's folder, then C:\Windows\System32, then C:\Windows, never in the
// current directory or PATH; with a search path only in its folders (separated by ';'). The full
// Windows path: its length, or the size needed with the NUL; 0 with ERROR_FILE_NOT_FOUND.
DWORD SearchPathW(LPCWSTR path, LPCWSTR file, LPCWSTR extension, DWORD size, LPWSTR buffer, LPWSTR* file_part);

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
// Coordinated universal time.
void GetSystemTime(SYSTEMTIME* time);

// A system module's presence ("Wevtapi.dll"): the scenario's present modules; absent 126. No code is
// loaded: the handle only answers FreeLibrary.
HMODULE LoadLibraryW(LPCWSTR name);

// Children: the program is the command line's first token (no application name), resolved as a bare
// name in the calling program's folder, then C:\Windows\System32, then C:\Windows, or by absolute path;
// a .cmd or .bat runs through the batch interpreter. Started directly, never through a shell; in the
// given current directory (267 when it is not a folder), else the caller's.
constexpr DWORD STARTF_USESTDHANDLES = 0x100;
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};
static_assert(sizeof(STARTUPINFOW) == 104 && offsetof(STARTUPINFOW, hStdOutput) == 88);
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                    LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup,
                    PROCESS_INFORMATION* information);
// The exit code once it ended (the low 8 bits of the status; 3 after a death by signal), else 259.
constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);

// The installer's products over the scenario's table: the product code (38 characters and the NUL)
// related to an upgrade code, by index (259 past the last); a product's "InstalledProductName" (1605
// for an unknown product, 234 with the size needed when the buffer is too small).
UINT MsiEnumRelatedProductsW(LPCWSTR upgrade_code, DWORD reserved, DWORD index, LPWSTR product_buffer);
UINT MsiGetProductInfoW(LPCWSTR product, LPCWSTR property, LPWSTR buffer, LPDWORD size);

}  // extern "C"

// C-runtime files over Windows paths: a mode without "b" is text mode ("\n" written as "\r\n", "\r\n"
// read as "\n"); "r", "w", "a", with "+" and "x" (create only when new). Null with errno on failure.
FILE* _wfopen(const WCHAR* name, const WCHAR* mode);

// Console output over 16-bit formats, as the Windows C runtime reads them (%s and %ls wide text, %S
// narrow text, %c a wide character), written as UTF-8 to the same streams as the narrow output so the
// two keep their order. Answers the bytes written, or -1.
int wprintf(const WCHAR* format, ...);
int fwprintf(FILE* stream, const WCHAR* format, ...);

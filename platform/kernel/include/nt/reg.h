// Kernel registry routines over the machine's file-backed registry store.
#pragma once

#include "nt/base.h"

// Declares the registry calls, the records they fill and the attribute block that names a key. A
// caller fills the attributes, opens or creates the key to get a handle, passes that handle to the
// value and enumeration routines, and closes it at the end. Query and enumeration answers are
// variable-length: a fixed header followed by a name or data in the caller's buffer, with the
// information class choosing the record type.
struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    UNICODE_STRING* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
#define OBJ_CASE_INSENSITIVE 0x00000040u
#define OBJ_KERNEL_HANDLE 0x00000200u

// Stores the name pointer without copying the string, so n and its buffer must stay valid until
// the call that uses the attributes returns. The parameter order differs from the field order:
// attributes come before the root handle.
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* p, UNICODE_STRING* n, ULONG a, HANDLE r, PVOID s) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = r;
    p->Attributes = a;
    p->ObjectName = n;
    p->SecurityDescriptor = s;
    p->SecurityQualityOfService = nullptr;
}

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
// Contains the query and enumerate bits (0x1 and 0x8) but neither set, create nor DELETE.
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
// Includes the DELETE bit, 0x10000, which KEY_READ and KEY_WRITE both lack; a handle meant for
// ZwDeleteKey has to ask for it.
#define KEY_ALL_ACCESS 0xF003Fu
#define DELETE 0x00010000u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Statuses of the registry routines beyond the common ones.
#define STATUS_CANNOT_DELETE NTS(0xC0000121)
#define STATUS_REGISTRY_IO_FAILED NTS(0xC000014D)
#define STATUS_KEY_DELETED NTS(0xC000017C)
#define STATUS_CHILD_MUST_BE_VOLATILE NTS(0xC0000181)

#define REG_OPTION_NON_VOLATILE 0u
#define REG_OPTION_VOLATILE 1u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

enum KEY_INFORMATION_CLASS { KeyBasicInformation = 0 };

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
};

struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    // Counted from the start of the record. The data follow the name, so a name of 8 bytes,
    // starting at 20, puts them at 28 or later.
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    // First byte of DataLength bytes. A REG_DWORD answer needs 12 + 4 = 16 bytes of buffer, a
    // REG_QWORD 12 + 8 = 20.
    UCHAR Data[1];
};

struct KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    WCHAR Name[1];
};

// The fixed parts the routines fill before the name or data.
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
// Size buffers from this offset: sizeof is 24 here because of tail padding, not 20.
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);

extern "C" {
NTSTATUS ZwOpenKey(HANDLE* KeyHandle, ACCESS_MASK DesiredAccess, OBJECT_ATTRIBUTES* ObjectAttributes);
NTSTATUS ZwCreateKey(HANDLE* KeyHandle, ACCESS_MASK DesiredAccess, OBJECT_ATTRIBUTES* ObjectAttributes,
                     ULONG TitleIndex, UNICODE_STRING* Class, ULONG CreateOptions, ULONG* Disposition);
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, UNICODE_STRING* ValueName, KEY_VALUE_INFORMATION_CLASS Class,
                         PVOID KeyValueInformation, ULONG Length, ULONG* ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, UNICODE_STRING* ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS Class,
                             PVOID KeyValueInformation, ULONG Length, ULONG* ResultLength);
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS Class, PVOID KeyInformation,
                        ULONG Length, ULONG* ResultLength);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, UNICODE_STRING* ValueName);
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
// ZwClose (nt/ke.h) closes key handles too.
}

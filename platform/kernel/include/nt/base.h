// Base types of the kernel stand-in: integer types with their Windows widths, status codes, lists,
// counted strings and the interlocked operations. Our own declarations, shaped as driver code expects.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef int8_t CCHAR;
typedef char CHAR;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef char16_t WCHAR;  // UTF-16 everywhere; Linux wchar_t never crosses a platform interface
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint64_t ULONG64;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef int64_t LONGLONG;
typedef uint64_t ULONG_PTR;
typedef int64_t LONG_PTR;
typedef size_t SIZE_T;
typedef void* PVOID;
typedef void* HANDLE;
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;
typedef LONG KPRIORITY;
typedef ULONG_PTR KAFFINITY;
typedef UCHAR KIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef ULONG_PTR PFN_NUMBER;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);
typedef LARGE_INTEGER PHYSICAL_ADDRESS;

#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)

// Status codes the stand-in answers. Kept as unsigned literals cast once, so 0xC... values compare right.
#define NTS(v) ((NTSTATUS)(ULONG)(v))
#define STATUS_SUCCESS NTS(0x00000000)
#define STATUS_USER_APC NTS(0x000000C0)
#define STATUS_ALERTED NTS(0x00000101)
#define STATUS_TIMEOUT NTS(0x00000102)
#define STATUS_PENDING NTS(0x00000103)
#define STATUS_OBJECT_NAME_EXISTS NTS(0x40000035)
#define STATUS_BUFFER_OVERFLOW NTS(0x80000005)
#define STATUS_NO_MORE_ENTRIES NTS(0x8000001A)
#define STATUS_UNSUCCESSFUL NTS(0xC0000001)
#define STATUS_NOT_IMPLEMENTED NTS(0xC0000002)
#define STATUS_ACCESS_VIOLATION NTS(0xC0000005)
#define STATUS_INVALID_HANDLE NTS(0xC0000008)
#define STATUS_INVALID_PARAMETER NTS(0xC000000D)
#define STATUS_NO_SUCH_DEVICE NTS(0xC000000E)
#define STATUS_INVALID_DEVICE_REQUEST NTS(0xC0000010)
#define STATUS_ACCESS_DENIED NTS(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL NTS(0xC0000023)
#define STATUS_OBJECT_NAME_INVALID NTS(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND NTS(0xC0000034)
#define STATUS_OBJECT_PATH_NOT_FOUND NTS(0xC000003A)
#define STATUS_INSUFFICIENT_RESOURCES NTS(0xC000009A)
#define STATUS_NOT_SUPPORTED NTS(0xC00000BB)
#define STATUS_NOT_FOUND NTS(0xC0000225)

// Processor modes, wait reasons.
#define KernelMode ((KPROCESSOR_MODE)0)
#define UserMode ((KPROCESSOR_MODE)1)
enum KWAIT_REASON { Executive = 0 };

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};

struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    WCHAR* Buffer;
};

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
static_assert(sizeof(GUID) == 16);

struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};

// Objects the framework issue fills in; declared here so kernel routines can name them.
struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct IRP;

extern "C" {
void RtlInitUnicodeString(UNICODE_STRING* DestinationString, const WCHAR* SourceString);
}

// Interlocked operations are full barriers on x64; the compiler's sequentially consistent atomics give that.
inline LONG InterlockedIncrement(LONG volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* a, LONG v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* a, LONG v) { return __atomic_add_fetch(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* a, LONG v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* a, LONG v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* a, LONG v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* a, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* a, LONG64 v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* a, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* a, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(a, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline BOOLEAN InterlockedBitTestAndSet(LONG volatile* a, LONG bit) {
    return (BOOLEAN)((__atomic_fetch_or(a, (LONG)(1u << (bit & 31)), __ATOMIC_SEQ_CST) >> (bit & 31)) & 1);
}
inline BOOLEAN InterlockedBitTestAndReset(LONG volatile* a, LONG bit) {
    return (BOOLEAN)((__atomic_fetch_and(a, (LONG)~(1u << (bit & 31)), __ATOMIC_SEQ_CST) >> (bit & 31)) & 1);
}
// A locked read-modify-write is a full barrier on this machine and, unlike a bare fence, one the thread
// sanitizer understands.
inline void KeMemoryBarrier() {
    static volatile LONG fence_word;
    __atomic_fetch_add(&fence_word, 0, __ATOMIC_SEQ_CST);
}
#define MemoryBarrier KeMemoryBarrier

// Pool tags read as their four characters in memory order ("NrvC" shows as NrvC in a pool dump).
constexpr ULONG nt_pool_tag(const char (&s)[5]) {
    return (ULONG)(UCHAR)s[0] | (ULONG)(UCHAR)s[1] << 8 | (ULONG)(UCHAR)s[2] << 16 | (ULONG)(UCHAR)s[3] << 24;
}

// Kernel executive routines of the stand-in: interrupt levels, processors and groups, spin locks,
// events and waits, fast mutexes, resources, system threads, time, the system version and the
// routines the driver looks up by name.
#pragma once

#include "nt/base.h"

#define PASSIVE_LEVEL ((KIRQL)0)
#define APC_LEVEL ((KIRQL)1)
#define DISPATCH_LEVEL ((KIRQL)2)
#define HIGH_LEVEL ((KIRQL)15)

#define ALL_PROCESSOR_GROUPS ((USHORT)0xFFFF)
#define INVALID_PROCESSOR_INDEX 0xFFFFFFFFu

struct PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
};

struct GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
};

// A spin lock. Zero-filled storage is a free lock. The lock grants in ticket order (first come,
// first served) and any thread at DISPATCH may release it; the owner field only detects re-entry.
struct KSPIN_LOCK {
    ULONG NextTicket;
    ULONG ServingTicket;
    ULONG_PTR Owner;
};

struct KSPIN_LOCK_QUEUE {
    KSPIN_LOCK_QUEUE* Next;
    KSPIN_LOCK* Lock;
};

struct KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
};

// The executive shared/exclusive spin lock; its four routines are optional and found by name.
typedef LONG EX_SPIN_LOCK;
typedef void (*PEX_SPIN_LOCK_ROUTINE)(EX_SPIN_LOCK volatile* SpinLock);

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

// Dispatcher header shared by every waitable object; waiters queue on WaitList under the
// stand-in's dispatcher lock.
struct DISPATCHER_HEADER {
    LONG Type;
    LONG SignalState;
    LIST_ENTRY WaitList;
};

struct KEVENT {
    DISPATCHER_HEADER Header;
};

struct FAST_MUTEX {
    LONG Count;
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
};

struct ERESOURCE {
    LONG ActiveCount;
    PVOID Owner;
    ULONG Recursion;
    KEVENT Event;
    ULONG_PTR Reserved[4];
};

typedef void (*PKSTART_ROUTINE)(PVOID StartContext);

struct OBJECT_ATTRIBUTES;

#define THREAD_ALL_ACCESS 0x001FFFFFu

struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};

struct RTL_OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
};

// Processor-change notification.
enum KE_PROCESSOR_CHANGE_NOTIFY_STATE {
    KeProcessorAddStartNotify = 0,
    KeProcessorAddCompleteNotify = 1,
    KeProcessorAddFailureNotify = 2,
};

struct KE_PROCESSOR_CHANGE_NOTIFY_CONTEXT {
    KE_PROCESSOR_CHANGE_NOTIFY_STATE State;
    ULONG NtNumber;  // processor index
    NTSTATUS Status;
    PROCESSOR_NUMBER ProcNumber;
};

typedef void (*PPROCESSOR_CALLBACK_FUNCTION)(PVOID CallbackContext,
                                             KE_PROCESSOR_CHANGE_NOTIFY_CONTEXT* ChangeContext,
                                             NTSTATUS* OperationStatus);
#define KE_PROCESSOR_CHANGE_ADD_EXISTING 1u

// Signatures of the optional routines (MmGetSystemRoutineAddress).
typedef PVOID (*PKE_REGISTER_PROCESSOR_CHANGE_CALLBACK)(PPROCESSOR_CALLBACK_FUNCTION CallbackFunction,
                                                         PVOID CallbackContext, ULONG Flags);
typedef void (*PKE_DEREGISTER_PROCESSOR_CHANGE_CALLBACK)(PVOID CallbackHandle);
typedef USHORT (*PKE_QUERY_HIGHEST_NODE_NUMBER)(void);
typedef void (*PKE_QUERY_NODE_ACTIVE_AFFINITY)(USHORT NodeNumber, GROUP_AFFINITY* Affinity, USHORT* Count);
typedef NTSTATUS (*PIO_GET_DEVICE_NUMA_NODE)(DEVICE_OBJECT* Pdo, USHORT* NodeNumber);

extern "C" {

// Interrupt levels.
KIRQL KeGetCurrentIrql(void);
void KeRaiseIrql(KIRQL NewIrql, KIRQL* OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);

// Processors and groups.
ULONG KeGetCurrentProcessorNumberEx(PROCESSOR_NUMBER* ProcNumber);
ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber);
ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber);
USHORT KeQueryActiveGroupCount(void);
USHORT KeQueryMaximumGroupCount(void);
KAFFINITY KeQueryGroupAffinity(USHORT GroupNumber);
ULONG KeGetProcessorIndexFromNumber(const PROCESSOR_NUMBER* ProcNumber);
NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PROCESSOR_NUMBER* ProcNumber);
void KeSetSystemGroupAffinityThread(const GROUP_AFFINITY* Affinity, GROUP_AFFINITY* PreviousAffinity);
void KeRevertToUserGroupAffinityThread(GROUP_AFFINITY* PreviousAffinity);

// Spin locks.
void KeInitializeSpinLock(KSPIN_LOCK* SpinLock);
void KeAcquireSpinLock(KSPIN_LOCK* SpinLock, KIRQL* OldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* SpinLock, KIRQL NewIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* SpinLock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* SpinLock);
// TRUE when the lock was free and is now held; FALSE leaves it to its holder. DISPATCH only.
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(KSPIN_LOCK* SpinLock);
void KeAcquireInStackQueuedSpinLock(KSPIN_LOCK* SpinLock, KLOCK_QUEUE_HANDLE* LockHandle);
void KeReleaseInStackQueuedSpinLock(KLOCK_QUEUE_HANDLE* LockHandle);
void KeAcquireInStackQueuedSpinLockAtDpcLevel(KSPIN_LOCK* SpinLock, KLOCK_QUEUE_HANDLE* LockHandle);
void KeReleaseInStackQueuedSpinLockFromDpcLevel(KLOCK_QUEUE_HANDLE* LockHandle);

// Events and waits. Time-outs are relative (negative, 100 ns units) or none.
void KeInitializeEvent(KEVENT* Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(KEVENT* Event, KPRIORITY Increment, BOOLEAN Wait);
void KeClearEvent(KEVENT* Event);
LONG KeResetEvent(KEVENT* Event);
LONG KeReadStateEvent(KEVENT* Event);
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, LARGE_INTEGER* Timeout);

// Fast mutexes, resources, critical regions.
void ExInitializeFastMutex(FAST_MUTEX* FastMutex);
void ExAcquireFastMutex(FAST_MUTEX* FastMutex);
void ExReleaseFastMutex(FAST_MUTEX* FastMutex);
BOOLEAN ExTryToAcquireFastMutex(FAST_MUTEX* FastMutex);
NTSTATUS ExInitializeResourceLite(ERESOURCE* Resource);
BOOLEAN ExAcquireResourceExclusiveLite(ERESOURCE* Resource, BOOLEAN Wait);
void ExReleaseResourceLite(ERESOURCE* Resource);
NTSTATUS ExDeleteResourceLite(ERESOURCE* Resource);
void KeEnterCriticalRegion(void);
void KeLeaveCriticalRegion(void);

// System threads.
NTSTATUS PsCreateSystemThread(HANDLE* ThreadHandle, ULONG DesiredAccess, OBJECT_ATTRIBUTES* ObjectAttributes,
                              HANDLE ProcessHandle, CLIENT_ID* ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
HANDLE PsGetCurrentThreadId(void);
// The process the current thread runs in: a request's caller on its dispatch thread, else the System process.
HANDLE PsGetCurrentProcessId(void);
NTSTATUS ZwClose(HANDLE Handle);

// Time: one clock serves all of these.
void KeQueryTickCount(LARGE_INTEGER* CurrentCount);
ULONG KeQueryTimeIncrement(void);
void KeQuerySystemTime(LARGE_INTEGER* CurrentTime);
LARGE_INTEGER KeQueryPerformanceCounter(LARGE_INTEGER* PerformanceFrequency);
void KeStallExecutionProcessor(ULONG MicroSeconds);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, LARGE_INTEGER* Interval);

// Version and routines found by name.
NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* VersionInformation);
PVOID MmGetSystemRoutineAddress(UNICODE_STRING* SystemRoutineName);

}  // extern "C"

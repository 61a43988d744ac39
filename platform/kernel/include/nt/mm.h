// Memory routines of the stand-in: tagged pool, lookaside lists, contiguous memory, memory descriptor
// lists and address translation over the page-frame registry.
#pragma once

#include "nt/base.h"

// Declares the kernel memory interface and holds the inline arithmetic that reads a memory
// descriptor list. An MDL is allocated for a virtual range, then filled either by locking the
// pages or by building it for nonpaged pool, and only after that do its page frames and system
// mapping mean anything. Pool, lookaside and contiguous memory each have their own release
// routine, so a block must go back through the family it came from.
#define PAGE_SIZE 4096u
#define PAGE_SHIFT 12u

// The no-execute type is the same bit as POOL_NX_ALLOCATION: 512 is 0x200, so it can be tested as
// a flag.
enum POOL_TYPE { NonPagedPool = 0, NonPagedPoolNx = 512 };
#define POOL_NX_ALLOCATION 512u

enum EX_POOL_PRIORITY { LowPoolPriority = 0, NormalPoolPriority = 16, HighPoolPriority = 32 };

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };

// Mapping priorities of MmGetSystemAddressForMdlSafe, and the no-execute flag (6.2 and later only).
#define MdlMappingNoExecute 0x40000000u

typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Receives the buffer alone, without its tag or size, so a custom free routine must find anything
// else it needs from the pointer.
typedef void (*PFREE_FUNCTION)(PVOID Buffer);

struct NPAGED_LOOKASIDE_LIST {
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    POOL_TYPE Type;
    ULONG Tag;
    SIZE_T Size;
    USHORT Depth;
    PVOID Impl;  // the stand-in's cache of freed entries and accounting record
};

// An MDL is followed by its page-frame array.
struct MDL {
    MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned
    // Length in bytes from ByteOffset onward, not from StartVa. With ByteOffset 0x345, a count of
    // 4096 touches two pages and so needs two page-frame entries.
    ULONG ByteCount;
    ULONG ByteOffset;
};
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_PARTIAL 0x0010

// Relies on the frame array starting directly after the header: m + 1 steps over one whole MDL.
// Adding a field to MDL therefore moves the array, and code that allocates or copies an MDL must
// reserve room for both.
inline PFN_NUMBER* MmGetMdlPfnArray(MDL* m) { return (PFN_NUMBER*)(m + 1); }
inline ULONG MmGetMdlByteCount(const MDL* m) { return m->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* m) { return m->ByteOffset; }
// Rebuilds the original start address from its two parts: StartVa 0x12000 and ByteOffset 0x345
// give 0x12345. The cast to char* makes the offset count bytes.
inline PVOID MmGetMdlVirtualAddress(const MDL* m) { return (PVOID)((char*)m->StartVa + m->ByteOffset); }

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePoolWithTagPriority(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, EX_POOL_PRIORITY Priority);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* Lookaside, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                     ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* Lookaside);
PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* Lookaside);
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* Lookaside, PVOID Entry);

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType);
void MmFreeContiguousMemory(PVOID BaseAddress);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);

MDL* IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, IRP* Irp);
void IoFreeMdl(MDL* Mdl);
void MmBuildMdlForNonPagedPool(MDL* Mdl);
void MmProbeAndLockPages(MDL* Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
void MmUnlockPages(MDL* Mdl);
// TargetMdl describes a subrange of what SourceMdl already describes, so it must have been
// allocated with room for every page that subrange spans.
void IoBuildPartialMdl(MDL* SourceMdl, MDL* TargetMdl, PVOID VirtualAddress, ULONG Length);
PVOID MmGetSystemAddressForMdlSafe(MDL* Mdl, ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, MDL* Mdl);

}  // extern "C"

// Signature of the optional node variant (MmGetSystemRoutineAddress).
typedef PVOID (*PMM_ALLOCATE_CONTIGUOUS_MEMORY_SPECIFY_CACHE_NODE)(SIZE_T NumberOfBytes,
                                                                   PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                                   PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                                   PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                                   MEMORY_CACHING_TYPE CacheType, ULONG PreferredNode);

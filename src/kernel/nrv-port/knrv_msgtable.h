// The message table and the event manifest that the driver file carries as data, in the ELF sections
// ".nrv_msgtbl" and ".nrv_manifest", and a reader of the message table's layout.
#pragma once

#include <nt/ntddk.h>

// Layout of ".nrv_msgtbl" (little-endian): a header, the entries sorted by id and then language,
// then the texts. Offsets count from the section start; a length includes the terminating zero.
#define KNRV_MSGTBL_MAGIC "NRVMSG01"
#define KNRV_MSGTBL_MAGIC_BYTES 8u
#define KNRV_MSGTBL_HEADER_BYTES 16u
#define KNRV_MSGTBL_HDR_COUNT 8u      // u32 entry count
#define KNRV_MSGTBL_HDR_RESERVED 12u  // u32, 0
#define KNRV_MSGTBL_ENTRY_BYTES 16u
#define KNRV_MSGTBL_ENT_ID 0u         // u32 message id
#define KNRV_MSGTBL_ENT_LANGUAGE 4u   // u16
#define KNRV_MSGTBL_ENT_FLAGS 6u      // u16
#define KNRV_MSGTBL_ENT_OFFSET 8u     // u32 text offset
#define KNRV_MSGTBL_ENT_LENGTH 12u    // u32 text bytes with the zero
#define KNRV_MSGTBL_FLAG_UTF16LE 1u
#define KNRV_MSGTBL_LANGUAGE_EN_US 1033u

// Ids of the error-log codes' entries are the codes themselves (knrv_log.h); the manifest's names
// have theirs in knrv_etw.h; the events 4 to 6 use their own event ids.

struct knrv_msgtable_entry {
    ULONG id;
    USHORT language;
    USHORT flags;
    const UCHAR* text;  // UTF-16LE bytes inside the section, zero included; not necessarily aligned
    ULONG text_bytes;
};

// The driver's own sections as this image carries them.
const UCHAR* knrv_msgtable_image(SIZE_T* size);
const char* knrv_manifest_image(SIZE_T* size);  // JSON, no terminating zero

// Number of entries of a message-table section, or -22 when its header or entry area is malformed.
int knrv_msgtable_count(const UCHAR* section, SIZE_T size);
// Entry by position: 0, or -22 for a malformed entry or an index out of range. A text must lie in the
// section, have an even length of at least one character and end with a zero character.
int knrv_msgtable_entry_at(const UCHAR* section, SIZE_T size, ULONG index, knrv_msgtable_entry* entry);
// Entry by id and language: 0, -2 when absent, -22 when malformed.
int knrv_msgtable_find(const UCHAR* section, SIZE_T size, ULONG id, USHORT language, knrv_msgtable_entry* entry);

// The format job: one per channel on a thread of its own, it erases and checks every usable EB, writes
// a LEB record per EB and the EB openers of the new log, and ends the log with the format stamp; and
// the size limits a format may use (the format-geometry control).
#pragma once

#include <cstddef>
#include <cstdint>

struct tessela_channel;
struct nrv_leb_info;
struct nrv_log;

#define NRV_FORMAT_STATUS_MAGIC 0xF0A3A73Au
#define NRV_FORMAT_FIRST_JOB_ID 100u      // the counter's start; the first job is 101
#define NRV_FORMAT_KIND_CACHE 2u
#define NRV_FORMAT_SPARSE 2u
#define NRV_FORMAT_OWNER "format"
#define NRV_LOG_KIND_NONE 0u
#define NRV_LOG_KIND_DATA 1u
#define NRV_LOG_KIND_FORMAT 2u

// nrv_format_params: the 56-byte record of the format control (in and out, little-endian).
struct nrv_format_params {
    uint32_t sector_size;       // 0: the channel's default
    uint32_t kind;              // NRV_FORMAT_KIND_CACHE sets the cache format flag
    uint32_t extra_sectors;     // into the opener at +144
    uint32_t unused_12;
    uint64_t sector_count;
    uint8_t uuid[16];
    uint8_t quick;              // no read check after the erase
    uint8_t fast_rescan;        // 0 forbids atomic writes and persistent trim
    uint8_t force;              // go on when the old LEB records cannot be read back
    uint8_t unused_43[2];
    uint8_t sparse;             // NRV_FORMAT_SPARSE sets the sparse format flag
    uint8_t persistent_trim;
    uint8_t atomic_writes;
    uint8_t unused_48[4];
    uint32_t job_id;            // out
};
static_assert(sizeof(nrv_format_params) == 56);
static_assert(offsetof(nrv_format_params, sector_count) == 16);
static_assert(offsetof(nrv_format_params, uuid) == 24);
static_assert(offsetof(nrv_format_params, quick) == 40);
static_assert(offsetof(nrv_format_params, sparse) == 45);
static_assert(offsetof(nrv_format_params, atomic_writes) == 47);
static_assert(offsetof(nrv_format_params, job_id) == 52);

// nrv_format_geometry: the 56-byte record of the format-geometry control; bytes not listed are left.
struct nrv_format_geometry {
    uint32_t sector_size;       // in/out; 0: the channel's default
    uint8_t unused_4[5];
    uint8_t byte_limit_flag;    // in
    uint8_t unused_10[6];
    uint64_t byte_limit;
    uint64_t os_limit;          // largest formatted size in bytes
    uint64_t address_limit;     // sector size << 48
    uint64_t factory_size;      // bytes
    uint8_t zero;
    uint8_t unused_49[7];
};
static_assert(sizeof(nrv_format_geometry) == 56);
static_assert(offsetof(nrv_format_geometry, byte_limit_flag) == 9);
static_assert(offsetof(nrv_format_geometry, byte_limit) == 16);
static_assert(offsetof(nrv_format_geometry, factory_size) == 40);
static_assert(offsetof(nrv_format_geometry, zero) == 48);

#define NRV_FORMAT_BYTE_LIMIT_DEFAULT 524288ull
#define NRV_FORMAT_BYTE_LIMIT_MIN 65536ull
#define NRV_FORMAT_BYTE_LIMIT_SHIFT 17u
#define NRV_FORMAT_ADDRESS_SHIFT 48u
#define NRV_FORMAT_GB 1000000000ull
#define NRV_FORMAT_MB 1000000ull
#define NRV_BOARD_TYPE_DEFAULT 4u

#define NRV_MSG_UNKNOWN_CAPACITY "%s: Unknown device capacity.\n"
#define NRV_MSG_INVALID_LIMITS "%s: Invalid geometry limits!\n"
#define NRV_MSG_UNSUPPORTED_CAPACITY "%s: Unsupported physical capacity (%llu), OS max %llu bytes\n"
#define NRV_MSG_NO_ATOMIC "%s: Atomic writes are not supported at requested fast rescan support level.\n"
#define NRV_MSG_NO_PTRIM "%s: Persistent trim is not supported at requested fast rescan support level.\n"
#define NRV_MSG_UPGRADE_ATTACH "%s: Upgrade: Wrote new LEB map, attach enabled\n"
#define NRV_MSG_UPGRADE_WROTE "%s: Upgrade: Wrote new LEB map\n"
#define NRV_MSG_FORMAT_STARTING "%s: Format thread starting\n"
#define NRV_MSG_NO_QUICK                                                                                       \
    "%s: WARNING: Upgrade is pending, disallowing quick format, forcing scrub mode.\n"
#define NRV_MSG_FORCED_ON                                                                                      \
    "%s: WARNING: existing leb records could not be recovered, format proceeding anyway due to --force flag.\n"
#define NRV_MSG_NO_RECOVERY "%s: cannot recover existing LEB records.\n"
#define NRV_MSG_EBO_SAVE "%s: Format was unable to save the EBO to EB %d (error %d)\n"
#define NRV_MSG_RECORD_SAVE "%s: Format failed to save record for LEB %d\n"
#define NRV_MSG_NO_STAMP "%s: Unable to stamp format.\n"
#define NRV_MSG_FORMAT_COMPLETE "%s: Quarneta format complete.\n"
#define NRV_MSG_FORMAT_SIZE "%s:   %llu bytes, %llu sectors, %u bytes per sector\n"
#define NRV_MSG_UPGRADE_DONE "%s: Upgrade: successfully completed.\n"
#define NRV_MSG_BLANK_ATTACH_ENABLED "%s: Format of blank media complete.  Attach enabled.\n"
#define NRV_MSG_VC_DONE "%s: Virtual controller conversion successfully completed.  Attach enabled.\n"
#define NRV_MSG_FORMAT_EXITING "%s: Format thread exiting\n"
#define NRV_MSG_NO_GOOD_EBS "%s: Not enough good EBs to format.\n"

// What the channel's initialisation sets up for attach and the format (the store mutex).
void nrv_format_channel_init(tessela_channel* channel);

// Fills the geometry record: 0, or -22 after NRV_MSG_UNKNOWN_CAPACITY.
int nrv_format_fill_defaults(tessela_channel* channel, nrv_format_geometry* geometry);
// The formatted size the OS may see for a factory size f (bytes).
uint64_t nrv_format_capacity(tessela_channel* channel, uint64_t f);
// Starts a job: 0 or a negative error; params->job_id is written once the job exists.
int nrv_format_start(tessela_channel* channel, nrv_format_params* params);
// Channel stop: aborts the channel's job and waits until the channel is idle. 0.
int nrv_format_abort(tessela_channel* channel);
// Progress of the channel's job: 100 - EBs left x 100 / EB count; *percent untouched without a job. 0.
int nrv_format_progress(tessela_channel* channel, int32_t* percent);
// The LEB-record slot of the pre-format recovery: the record's erase count and write time into the
// EB's info when the EB is ERASED or CORRUPT in table. 0, or -22 for an LBA outside the LEB records'
// span or an EB beyond the channel.
int nrv_format_recover_leb_record(tessela_channel* channel, const nrv_leb_info* table, uint64_t lba,
                                  const uint8_t* record);

// Attach's test of a log the format alone wrote (every EB's sequence below one sequence step): such a
// log is complete only when its newest EB holds the stamp. 0, or -22 after "Possible incomplete format
// detected." (an aborted or cut format, also when a read fails before a stamp), or -12. The log is set
// up and relinked.
int nrv_format_check_complete(nrv_log* log);

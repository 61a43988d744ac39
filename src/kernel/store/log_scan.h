// The log scan: the engine that walks the log's entries with a reader and hands each to a table of
// handlers, the tail pass that finds an interrupted erase, the pre-scan and the scan driver with its
// power-cut detection. What the handlers do with the entries belongs to the replay, the checkpoint
// load and the erase-count recovery.
#pragma once

#include <cstdint>

#include "nand/eb_index.h"
#include "store/log.h"
#include "store/log_entry.h"
#include "store/log_file.h"

struct nrv_log_scan;

// A null slot skips its entries. Slots 2, 5 and 7 get the entry's 8-byte header with the reader at the
// entry and consume it themselves. Notes come as the bytes the engine copied from the media (P bytes
// for trim notes and LEB records, 64 for atomic-write notes, 40 for the checkpoint notes); the records
// of those notes are decoded by their owners.
struct nrv_log_scan_ops {
    int (*trim_note)(nrv_log_scan* scan, const uint8_t* note, nv_addr at);
    int (*ckpt_begin)(nrv_log_scan* scan, const uint8_t* note);
    int (*data)(nrv_log_scan* scan, const uint8_t* header);
    int (*leb_record)(nrv_log_scan* scan, const uint8_t* record, nv_addr at);
    int (*md_header)(nrv_log_scan* scan, const uint8_t* note, nv_addr at);
    int (*md_page)(nrv_log_scan* scan, const uint8_t* header);
    int (*atomic_note)(nrv_log_scan* scan, const uint8_t* note, nv_addr at);
    int (*vbm_page)(nrv_log_scan* scan, const uint8_t* header);
    int (*erase_note)(nrv_log_scan* scan, const nrv_erase_note* note);
};

// What an index-driven scan hands to the replay instead of reading packets: a run of count packets of
// opcode with consecutive LBAs from lba, the first at `at`; and the conversion of the rebuild map when
// reserving room for it failed (0, or the error that lost what it held). Installed by the replay; without
// it runs are refused with -22.
struct nrv_log_scan_run_ops {
    int (*add_run)(nrv_log_scan* scan, nv_addr at, uint8_t opcode, uint64_t lba, uint32_t count);
    int (*finish_rebuild_map)(nrv_log_scan* scan);
};

struct nrv_log_scan {
    uint16_t vbm_filter_row;        // NRV_EB_NONE without a filter
    uint16_t filter_eb;             // the EB whose persisted VBM is loaded
    uint8_t filter_active;
    nrv_log_file reader;
    const nrv_log_scan_ops* ops;
    const nrv_log_scan_run_ops* run_ops;
    void* context;                  // the table owner's
};

// Note and record sizes the engine copies.
#define NRV_ATOMIC_NOTE_BYTES 64u
#define NRV_SCAN_NOTE_SPAN 16u      // LBAs of one note kind
#define NRV_PPS_SPAN 0x20000ull

#define NRV_MSG_SCAN_INTERRUPTED "interrupted scan\n"
#define NRV_MSG_SCAN_OPENER_OFFSET "%s: Found EB opener at wrong offset: %d+%d\n"
#define NRV_MSG_SCAN_MD_HEADER "scan metadata header failed\n"
#define NRV_MSG_SCAN_SPACE "%s: Space opcode %d @ %d:%d returned by nrv_log_get_next_entry -- aborting\n"
#define NRV_MSG_SCAN_UNKNOWN "%s: Unknown opcode %d @ %d:%d\n"
#define NRV_MSG_SCAN_LAST_OPENER "%s: unable to read last EB opener during scan initialization (%d)\n"
#define NRV_MSG_SCAN_ADVANCE "%s: failed to advance offset: opcode: %d addr: %d+%d logf addr: %d+%d\n"
#define NRV_MSG_SCAN_TOO_MANY_CORRUPT "%s: too many corrupt ebs\n"
#define NRV_MSG_SCAN_NO_ATOMIC "%s: Drive does not support atomic writes\n"
#define NRV_MSG_SCAN_NO_PTRIM "%s: Drive does not support persistent trim\n"
#define NRV_MSG_SCAN_PRESCAN_FAILED "%s: pre-scan log failed with error %d\n"
#define NRV_MSG_SCAN_BEGIN_FAILED "%s: nrv_log_file_begin failed with result %d\n"
#define NRV_MSG_SCAN_POWERCUT "%s: Powercut detected\n"
#define NRV_MSG_SCAN_FAILED "%s: scan log failed with error %d\n"
#define NRV_MSG_MD_TRIM_NOTE "%s: found trim note in metadata\n"
#define NRV_MSG_MD_CKPT_NOTE "%s: found checkpoint note in metadata log\n"
#define NRV_MSG_MD_DATA "%s: found data packet in metadata log\n"
#define NRV_SCAN_NO_NAME "vrc??"

// A scan record with both EBs NRV_EB_NONE, the filter off and the reader set up for log.
int nrv_log_scan_init(nrv_log_scan* scan, nrv_log* log, const nrv_log_scan_ops* ops);
void nrv_log_scan_free(nrv_log_scan* scan);
const char* nrv_log_scan_name(const nrv_log_scan* scan);

// System-address classes of an 0xA0 packet's LBA.
bool nrv_slba_is_leb_record(uint64_t lba);
bool nrv_slba_is_pps_or_vsu(uint64_t lba);
bool nrv_slba_is_vbm(uint64_t lba);
bool nrv_slba_is_atomic_note(uint64_t lba);
bool nrv_slba_is_trim_note(uint64_t lba);
bool nrv_slba_is_erase_note(uint64_t lba);

// The engine from the reader's position up to end: 0 at end, -2 when the reader ran out first.
int nrv_log_scan_range(nrv_log_scan* scan, nv_addr end);
// The tail pass over one EB (the append EB for NRV_EB_NONE).
int nrv_log_scan_tail(nrv_log_file* reader, uint16_t start_eb);
int nrv_log_prescan(nrv_log_scan* scan, nv_addr start, nv_addr tail);
// The scan driver (named apart from the scan record it takes).
int nrv_log_scan_drive(nrv_log_scan* scan, nv_addr start, nv_addr end, bool use_index);

// The replay's VBM filter. Persistent trim keeps persisted VBMs; until it is built no EB has one, so
// the filter has no row and never turns on, as with persistent trim off.
uint16_t nrv_vbm_filter_init(nrv_log_scan* scan);
int nrv_vbm_filter_load(nrv_log_scan* scan, uint16_t eb);

// The three tables of the store (slots of handlers built by their owners stay null here).
extern const nrv_log_scan_ops nrv_metadata_log_scan_ops;

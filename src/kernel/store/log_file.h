// The log reader: a cursor over the log that reads whole pages ahead through four buffers and returns
// one entry at a time in log order, forward, or backward over the packet slots of the EBs.
#pragma once

#include <cstdint>

#include "nand/eb_addr.h"
#include "nrv-port/knrv_sync.h"
#include "store/log.h"

#define NRV_LOG_FILE_BUFFERS 4u
#define NRV_LOG_FILE_TEXT 128u
#define NRV_LOG_FILE_YIELD_US 2000000ull

#define NRV_MSG_COPY_OUT_FAILED "%s: log file copy out failed at %s with error %d\n"
#define NRV_MSG_CANNOT_REWIND "%s: cannot rewind %u bytes.\n"
#define NRV_MSG_TORN_END "%s: EB %d page %d was torn by a power cut; its entries end before it\n"
#define NRV_MSG_INVALID_OPEN "%s: Discovered invalid open for erase block %d\n"
#define NRV_MSG_SKIP_ZERO "skip == 0: pkt_skip: %d page_skip: %d addr: %d+%d paddr: %d,%d,%d size: %d\n"

struct nrv_log_file_buffer {
    uint8_t* base;                  // one channel page (pool tag NRVV)
    tessela_leb_pos paddr;          // EB 0xFFFF: past what may be read
    nv_addr naddr;                  // of the page's first byte
    uint32_t size;                  // data bytes of the page
    volatile int32_t result;
    volatile uint32_t ready;
    knrv_cv cv;
    knrv_spinlock lock;
    knrv_sgl* sgl;
};

struct nrv_log_file {
    nrv_log* log;
    int32_t dir;                    // 0 forward, 1 backward
    int32_t stop_count;             // EB links the reader may still follow; -1 without limit
    int32_t error_count;
    uint64_t last_yield_us;
    uint8_t last_opcode;            // class of the last entry before the first erased byte met forward
    char text[NRV_LOG_FILE_TEXT];
    uint32_t cur_offset;
    uint32_t cur_buffer;
    uint32_t page_capacity;         // bytes of each buffer
    uint16_t opener_seen_eb;        // backward: the EB whose opener was last found in place
    nrv_log_file_buffer buffers[NRV_LOG_FILE_BUFFERS];
};

int nrv_log_file_init(nrv_log_file* reader, nrv_log* log);
void nrv_log_file_free(nrv_log_file* reader);
// From start (or page 0 of the oldest EB when start is null) in direction dir; -2 for no EB.
int nrv_log_file_begin(nrv_log_file* reader, const nv_addr* start, int dir);
// Forward: the entry at or after the cursor, crossing erased tails and space into the next EB of the
// chain. Backward: the packet slot before the cursor that holds an entry, crossing into the previous
// EB of the chain at the start of an EB's data area. The cursor is left at the entry's header. -2 at
// the end of what may be read, -5 after a read failure, -22 for an EB without its opener.
int nrv_log_get_next_entry(nrv_log_file* reader, uint8_t* opcode);
// n bytes from the cursor without moving it; they may continue over any number of pages of the EB,
// never into another EB.
int nrv_log_file_copy_out(nrv_log_file* reader, void* buffer, uint32_t n);
int nrv_log_file_skip(nrv_log_file* reader, uint32_t n);
int nrv_log_file_rewind(nrv_log_file* reader, uint32_t n);
// The length of the entry of this opcode; -22 for one without a size.
int nrv_log_entry_size(nrv_log_file* reader, uint8_t opcode, uint32_t* length);
// Skips one entry by its size; -22 (logged) for an unknown opcode or one whose length runs past its EB.
int nrv_log_file_skip_entry(nrv_log_file* reader, uint8_t opcode);
uint64_t nrv_log_file_next_lba(nrv_log_file* reader);
nv_addr nrv_log_file_position(const nrv_log_file* reader);
bool nrv_log_file_page_erased(nrv_log_file* reader, uint32_t n);
const char* nrv_log_file_position_text(nrv_log_file* reader);
void nrv_log_file_dump(nrv_log_file* reader);

// The channel's completion ring: its words and records, the drain that turns them into completion counts
// and sequences, errors and board events, the re-arm and acknowledgements, the interrupt side's view of
// it, and the two ways of failing a channel.
#pragma once

#include <cstdint>

#include "common/channel.h"
#include "nrv-port/knrv_sync.h"

// One per channel; channel start-up creates it and the engine start programs its bus address.
struct tessela_completion_queue {
    volatile uint32_t* ring;        // TESSELA_CQ_WORDS words written by the card, wrapping
    uint32_t reader;                // next word to look at
    uint32_t rearm;                 // words from here to 64 behind the reader hold the empty marker again
    volatile LONG interrupts_enabled;
    volatile LONG interrupt_seen;
    knrv_spinlock lock;             // the drain's in-progress mark, its idle count and the acknowledgements
    volatile uint8_t in_progress;
    uint32_t idle_drains;
    uint32_t sequence;              // the last completion sequence seen
    uint32_t rber_sequence;
    uint32_t rber_expected;
    uint32_t rber_missed;
    uint32_t consumption;           // the card's command-queue consumption count
    uint32_t failure_queue;         // TESSELA_CQ_FAILURE_*
    uint32_t init_pad_failures[TESSELA_PAD_MASK_WORDS];
    volatile LONG upsets_single;
    volatile LONG upsets_fatal;
    volatile LONG upsets_multi;
    volatile uint64_t upset_reenable_us;  // 0: none
    uint32_t last_validated_tag;
    uint32_t brownout_seen;
    // A record whose framing was lost (no end marker, an unknown code): what follows cannot be read.
    volatile uint8_t broken;
    // Read-class requests issued with nothing to wait for: the next drain retires them.
    volatile LONG retire_reads;
};

// Ring words.
#define TESSELA_CQ_EMPTY 0xFFAA55FFu
#define TESSELA_CQ_END 0x00C0FFEEu
#define TESSELA_CQ_WORDS 0x40000u
#define TESSELA_CQ_MASK 0x3FFFFu
#define TESSELA_CQ_BYTES (TESSELA_CQ_WORDS * 4u)
#define TESSELA_CQ_REARM_LAG 64u
#define TESSELA_CQ_ACK_BATCH 0x20000u
#define TESSELA_CQ_ACK_MASKED 0x80000000u
#define TESSELA_CQ_POKE_EVERY 1000u
#define TESSELA_CQ_RECORD_WAIT_US 1000000ull
#define TESSELA_CQ_RECORD_POLL_US 50u

// Record codes (bits 0-7 of a word; the payload is bits 8-31).
#define TESSELA_CQ_CODE(w) ((w) & 0xFFu)
#define TESSELA_CQ_PAYLOAD(w) ((w) >> 8)
#define TESSELA_CQ_CHECKBYTES 0x0Fu
#define TESSELA_CQ_FAILURE 0x10u          // + bank
#define TESSELA_CQ_BANK_COUNT 0x20u       // + bank
#define TESSELA_CQ_CONSUMPTION 0x2Du      // '-'
#define TESSELA_CQ_SEQUENCE 0x5Bu         // '['
#define TESSELA_CQ_RBER 0x30u             // '0'
#define TESSELA_CQ_MISMATCH 0x2Cu         // ','
#define TESSELA_CQ_VALIDATOR 0x31u        // '1'
#define TESSELA_CQ_WRITE_PARITY 0x5Cu     // '\'
#define TESSELA_CQ_READ_PARITY 0x5Du      // ']'
#define TESSELA_CQ_ALARM 0x5Eu            // '^'
#define TESSELA_CQ_CLOCK_LOST 0x5Fu       // '_'
#define TESSELA_CQ_POISON 0x60u
#define TESSELA_CQ_BAR_LOST 0x61u         // 'a'
#define TESSELA_CQ_BROWNOUT 0x62u         // 'b'
#define TESSELA_CQ_PAGE_PARITY 0x63u      // 'c'
#define TESSELA_CQ_UPSET 0x64u            // 'd'
#define TESSELA_CQ_IGNORED 0x67u          // 'g'
#define TESSELA_CQ_TOLERATE 0x40000000u   // of a failure record's word
#define TESSELA_CQ_NOT_A_COUNT 0x80000000u  // of a consumption word
#define TESSELA_CQ_MISMATCH_BYTES 16u
#define TESSELA_CQ_PARITY_PAYLOAD 0x1000u  // 'c' below it: page-buffer parity, else a single upset
#define TESSELA_CQ_UPSET_FATAL 0x200u      // 'd' word bits
#define TESSELA_CQ_UPSET_MULTI 0x400u
#define TESSELA_CQ_NO_VALIDATED_TAG 0xFFFFFFFFu

// Failure-queue word.
#define TESSELA_CQ_FAILURE_INITIALISING 0x1u
#define TESSELA_CQ_FAILURE_QUEUED 0x2u
#define TESSELA_CQ_FAILURE_DUMPS 0x4u

// Registers of the completion block and the pipeline page used here.
#define TESSELA_REG_CMPL_ENABLE 0x10u
#define TESSELA_REG_CMPL_REARM 0x14u
#define TESSELA_REG_CMPL_ACK 0x28u
#define TESSELA_REG_CMPL_POKE 0x64u
#define TESSELA_REG_BUS_STATUS0 0x73Cu
#define TESSELA_REG_SEU_ACK 0x88u
#define TESSELA_REG_POWERCUT_ENABLE 0xC10u
#define TESSELA_BUS_STATUS_DCM_LOCK 0x80000000u
#define TESSELA_BUS_STATUS_BROWNOUT 0x4000u
#define TESSELA_INTR_CLOCK_LOST 0x2000000u
#define TESSELA_UPSET_REENABLE_US 10000000ull
#define TESSELA_PIPELINE_EVENT_PAUSE_US 10000u
#define TESSELA_FIRMWARE_KIND_UPSET_HOLD 2u

#define TESSELA_MSG_BITFLIP_RECORD "%s: Failed to read bitflip count record of %d bytes cr=0x%08x\n"
#define TESSELA_MSG_CHECKBYTES_RECORD "%s: Failed to read ECC checkbytes record of %d bytes cr=0x%08x\n"
#define TESSELA_MSG_FAILURE_RECORD "%s: Failed to read command failure record size = %d  cr=0x%08x\n"
#define TESSELA_MSG_MISMATCH_RECORD "%s Failed to read depacketizer failure record of %ld bytes cr=0x%08x\nKilling channel\n"
#define TESSELA_MSG_MISMATCH_SLIPPED \
    "%s: magic mismatch tag %u slipped by us -  magic expected: %x:%x received: %x:%x cycle: %u\n"
#define TESSELA_MSG_VALIDATION_FAILED "%s: ECC chunk %u failed validation.\n"
#define TESSELA_MSG_VALIDATOR_NOT_FOUND "%s: request not found for ECC validator interrupt tag %u.\n"
#define TESSELA_MSG_WRITE_PARITY "%s: Write Path Parity Error Detected-  interrupt: val[0]: %8.8x\n"
#define TESSELA_MSG_READ_PARITY "%s: Read Path Parity Error Detected-  interrupt: val[0]: %8.8x\n"
#define TESSELA_MSG_UNEXPECTED_PIPELINE "%s: Unexpected interrupt on pipeline: %08x\n"
#define TESSELA_MSG_UNKNOWN_INTERRUPT "%s: unknown interrupt: val[0]: %8.8x\n"
#define TESSELA_MSG_INTR_STATUS "%s: intr_status: pending: %d ovr: %d undr: %d full: %d empty: %d bytes: %d\n"
#define TESSELA_MSG_DCM_LOST "%s: Nand DCM lost lock....DCM Lock = %d\n"
#define TESSELA_MSG_NAME_TEXT "%s: %s\n"
#define TESSELA_TEXT_POISON "Poison Pkt detected from host...channel shutdown"
#define TESSELA_MSG_BAR_LOST "%s: Lost PCIE BAR mapping...channel shutdown\n"
#define TESSELA_MSG_EVENT "%s: %s - interrupt: val[0]: %8.8x\n"
#define TESSELA_TEXT_PAGE_PARITY "Write Path Page Buffer Parity Error Detected"
#define TESSELA_TEXT_SINGLE_UPSET "Single Bit Event Upset Error Detected"
#define TESSELA_TEXT_MULTI_UPSET "Multi Bit Event Upset Error Detected"
#define TESSELA_TEXT_FATAL_UPSET "SEU Fatal Error Detected"
#define TESSELA_MSG_RBER_SEQUENCE "%s: %s: RBER report out of sequence: expected %u, got %u.\n"
#define TESSELA_MSG_QUEUEING_FAILURE "%s: queueing channel failure.\n"
#define TESSELA_TEXT_FAILING "Failing channel."
#define TESSELA_MSG_FAILING "%s: Failing channel.\n"

// The queue and its ring (filled with the empty marker, the bus address kept for the engine start);
// the data path's completion and failure hooks of the command encoders are set. 0 or -12.
int tessela_cq_create(tessela_channel* channel);
void tessela_cq_destroy(tessela_channel* channel);
// Empties the ring for an engine restart: every word empty again, the reader at the start, the latch of a
// lost record framing cleared.
void tessela_cq_reset(tessela_channel* channel);
// Lets the card interrupt for the ring: the interrupt is armed and its delivery enabled.
void tessela_cq_enable_interrupts(tessela_channel* channel);

// True once the channel's interrupts are enabled and its ring is set up.
bool tessela_cq_interrupts_enabled(const tessela_channel* channel);
// The word at the reader index; TESSELA_CQ_EMPTY when nothing waits or there is no ring.
uint32_t tessela_cq_peek(const tessela_channel* channel);
// Sets the channel's interrupt-seen word (the caller issues the barrier).
void tessela_cq_note_interrupt(tessela_channel* channel);
// True when the ring holds a word or issued reads wait for a drain to retire them.
bool tessela_cq_pending(const tessela_channel* channel);

// Drains the ring: 1 when at least one word was consumed (or another drain runs), else 0.
int tessela_process_completions(tessela_channel* channel);
void tessela_rearm_completion_ring(tessela_channel* channel);
// Copies the bytes of the record after the code word once its end marker stands behind them: 0, -5 when
// another word stands there, -11 when it has not come within a second.
int tessela_read_completion_record(tessela_channel* channel, void* destination, uint32_t bytes);
void tessela_handle_intr_word(tessela_channel* channel, uint32_t word);
void tessela_command_failure_record(tessela_channel* channel, uint32_t bank, const uint32_t* record, bool tolerate);
void handle_pipeline_event(tessela_channel* channel, uint32_t word);
// words[0] is the report's sequence, words[1 + i] the counts of pad lane i.
void tessela_bitflip_intr_fast(tessela_channel* channel, const uint32_t* words);
// Words of an RBER record after its code word, end marker not counted.
uint32_t tessela_rber_record_words(const tessela_channel* channel);

// Holds off the drain (for taking requests out of the in-flight ring) until released.
void tessela_cq_claim(tessela_channel* channel);
void tessela_cq_release(tessela_channel* channel);

void tessela_fail_channel(tessela_channel* channel, int dumps);
int tessela_fail_channel_simple(tessela_channel* channel);

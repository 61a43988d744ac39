// The channel's completion ring as the interrupt path sees it: whether interrupts are on, the word
// waiting at the reader, the interrupt-seen mark, and the drain.
#pragma once

#include <cstdint>

struct tessela_channel;

// One per channel; channel start-up allocates the ring and programs its bus address.
struct tessela_completion_queue {
    volatile uint32_t* ring;        // TESSELA_CQ_WORDS words written by the card, wrapping
    uint32_t reader;                // next word to look at
    uint32_t rearm;                 // words from here to 64 behind the reader hold the empty marker
    volatile int32_t interrupts_enabled;
    volatile int32_t interrupt_seen;
};

#define TESSELA_CQ_EMPTY 0xFFAA55FFu
#define TESSELA_CQ_END 0x00C0FFEEu
#define TESSELA_CQ_WORDS 0x40000u

// True once the channel's interrupts are enabled and its ring is set up.
bool tessela_cq_interrupts_enabled(const tessela_channel* channel);
// The word at the reader index; TESSELA_CQ_EMPTY when nothing waits or there is no ring.
uint32_t tessela_cq_peek(const tessela_channel* channel);
// Sets the channel's interrupt-seen word (the caller issues the barrier).
void tessela_cq_note_interrupt(tessela_channel* channel);
// Drains the ring: 1 when at least one word was consumed (or another drain runs), else 0.
int tessela_process_completions(tessela_channel* channel);

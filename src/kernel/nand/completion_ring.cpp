// The completion ring's interrupt-side view. The drain itself is not built yet: it consumes nothing.
#include "nand/completion_ring.h"

#include "common/channel.h"
#include "nrv-port/knrv_atomic.h"

bool tessela_cq_interrupts_enabled(const tessela_channel* channel) {
    const tessela_completion_queue* cq = channel ? channel->completion_queue : nullptr;
    return cq && cq->ring && cq->interrupts_enabled;
}

uint32_t tessela_cq_peek(const tessela_channel* channel) {
    const tessela_completion_queue* cq = channel ? channel->completion_queue : nullptr;
    if (!cq || !cq->ring) return TESSELA_CQ_EMPTY;
    return cq->ring[cq->reader & (TESSELA_CQ_WORDS - 1)];
}

void tessela_cq_note_interrupt(tessela_channel* channel) {
    tessela_completion_queue* cq = channel ? channel->completion_queue : nullptr;
    if (cq) knrv_atomic_exchange(&cq->interrupt_seen, 1);
}

int tessela_process_completions(tessela_channel* channel) {
    (void)channel;
    return 0;
}

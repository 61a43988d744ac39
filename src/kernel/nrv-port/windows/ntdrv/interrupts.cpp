// The interrupt routine and its deferred call: which pipeline's completions an interrupt announces,
// and the drain of that pipeline's completion ring.
#include "nand/completion_ring.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrv-port/windows/ntdrv/interrupts.h"

// Works out which pipeline an interrupt announces and drains that pipeline's completions outside
// the interrupt routine. The routine asks nrv_isr_select for an index, and the deferred call reads
// it back from the interrupt's context: fixed with message signalling, rewritten before queuing on
// a shared line. The ready flag in the device context gates the selection; it is set and cleared
// with interlocked operations as channels come up and go down.
static tessela_channel* nrv_pipeline_channel(nand_dev* dev) { return dev ? &dev->channel : nullptr; }

int nrv_isr_select(fdo_context* fdo, int own_pipeline) {
    // Exchanging 0 for 0 changes nothing: it is an atomic read with a full barrier.
    if (!InterlockedCompareExchange(&fdo->interrupts_ready, 0, 0)) return NRV_ISR_NOT_OURS;
    if (fdo->msi) return own_pipeline;
    for (ULONG i = 0; i < fdo->pipeline_count && i < NRV_MAX_PIPELINES; ++i) {
        nrv_pipeline* p = &fdo->pipelines[i];
        // A pipeline is marked started only after its controller was allocated and started, so
        // past this check the channel pointer is not null.
        if (!InterlockedCompareExchange(&p->started, 0, 0)) continue;
        tessela_channel* channel = nrv_pipeline_channel(p->dev);
        if (!tessela_cq_interrupts_enabled(channel)) continue;
        if (tessela_cq_peek(channel) == TESSELA_CQ_EMPTY) continue;
        tessela_cq_note_interrupt(channel);
        KeMemoryBarrier();
        // The lowest index with a waiting completion wins: with both pending this returns 0 and
        // leaves pipeline 1's interrupt unmarked.
        return (int)i;
    }
    return NRV_ISR_NOT_OURS;
}

BOOLEAN EvtInterruptIsr(WDFINTERRUPT interrupt, ULONG message_id) {
    (void)message_id;
    fdo_context* fdo = nrv_fdo_get(WdfInterruptGetDevice(interrupt));
    nrv_interrupt_context* context = nrv_interrupt_get(interrupt);
    // FALSE tells the system that the interrupt was not ours, so other devices on a shared line
    // are asked.
    if (!fdo || !context) return FALSE;
    const int pipeline = nrv_isr_select(fdo, context->pipeline);
    if (pipeline == NRV_ISR_NOT_OURS) return FALSE;
    if (!fdo->msi) {
        context->pipeline = pipeline;
        return WdfInterruptQueueDpcForIsr(interrupt);
    }
    // A message names its pipeline: the deferred call may coalesce, the interrupt is ours either way.
    WdfInterruptQueueDpcForIsr(interrupt);
    return TRUE;
}

void nrv_dpc_drain(fdo_context* fdo, int pipeline) {
    if (pipeline < 0 || pipeline >= (int)NRV_MAX_PIPELINES) pipeline = 0;
    tessela_channel* channel = nrv_pipeline_channel(fdo->pipelines[pipeline].dev);
    if (channel) tessela_process_completions(channel);
}

void EvtInterruptDpc(WDFINTERRUPT interrupt, WDFOBJECT device) {
    (void)device;
    fdo_context* fdo = nrv_fdo_get(WdfInterruptGetDevice(interrupt));
    nrv_interrupt_context* context = nrv_interrupt_get(interrupt);
    if (!fdo) return;
    nrv_dpc_drain(fdo, context ? context->pipeline : 0);
}

void nrv_fdo_set_interrupts_ready(void* fdo, bool ready) {
    // The flag is device-wide, so this turns selection on or off for both pipelines at once.
    if (fdo) InterlockedExchange(&static_cast<fdo_context*>(fdo)->interrupts_ready, ready ? 1 : 0);
}

void nrv_pipeline_interrupts_ready(nand_dev* dev, bool ready) {
    fdo_context* fdo = dev ? static_cast<fdo_context*>(dev->fdo) : nullptr;
    if (!fdo) return;
    if (!ready) {
        for (ULONG i = 0; i < fdo->pipeline_count && i < NRV_MAX_PIPELINES; ++i) {
            const nand_dev* other = fdo->pipelines[i].dev;
            if (other && other != dev && other->pipeline_setup) return;
        }
    }
    nrv_fdo_set_interrupts_ready(fdo, ready);
}

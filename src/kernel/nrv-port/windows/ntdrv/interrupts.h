// The interrupt routine's decision, apart from the framework objects around it.
#pragma once

struct fdo_context;

#define NRV_ISR_NOT_OURS (-1)

// The pipeline whose completions the interrupt announces, or NRV_ISR_NOT_OURS. own_pipeline is the
// interrupt object's own pipeline (a message names it). With a shared line it marks the chosen
// channel's interrupt as seen.
int nrv_isr_select(fdo_context* fdo, int own_pipeline);
// Drains a pipeline's completion ring (an index out of range drains pipeline 0).
void nrv_dpc_drain(fdo_context* fdo, int pipeline);

// The channel's initialisation marks the device ready once it enabled the pipeline's interrupts, and
// a failed bring-up clears the mark; fdo is the controller's device context (nand_dev::fdo).
void nrv_fdo_set_interrupts_ready(void* fdo, bool ready);
// A pipeline's channel hands its interrupts to the device, or gives them back: the device stays ready
// while another of its pipelines has its interrupts set up.
struct nand_dev;
void nrv_pipeline_interrupts_ready(nand_dev* dev, bool ready);

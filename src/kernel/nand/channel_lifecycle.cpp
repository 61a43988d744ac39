// The channel's life cycle: initialisation with its undo, start (board worker, channel worker, LEB map),
// drain, stop, exit, the engines' restart of a channel reset, and the pipeline's hardware reset.
#include "nand/channel_lifecycle.h"

#include <cstring>

#include "board/board_services.h"
#include "common/nand_dev.h"
#include "media/media_services.h"
#include "nand/completion_ring.h"
#include "nand/dma_queue.h"
#include "nand/eb_addr.h"
#include "nand/eb_info_table.h"
#include "nand/flush_record.h"
#include "nand/hcq.h"
#include "nand/hw_init.h"
#include "nand/intr_config.h"
#include "nand/bch.h"
#include "nand/media_header.h"
#include "nand/read_retry.h"
#include "nand/request.h"
#include "nand/request_sched.h"
#include "nand/resource.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/knrv_time.h"

tessela_lifecycle_hooks tessela_lifecycle_hooks_table = {nullptr, nullptr, nullptr, nullptr};

namespace {

void page_write(tessela_channel* channel, uint32_t offset, uint32_t value) {
    knrv_reg_write32(channel->window->window_page + offset, value);
}

bool flag_set(tessela_channel* channel, uint32_t bit) { return (knrv_atomic_load(&channel->flags) & (LONG)bit) != 0; }

void free_pools(tessela_channel* channel) {
    for (ioc_pool*& pool : channel->ioc_pools) {
        if (!pool) continue;
        ioc_pool_free(pool);
        knrv_free(pool);
        pool = nullptr;
    }
}

int alloc_pools(tessela_channel* channel) {
    const uint32_t e = channel->geometry.ecc_chunk_size, h = channel->geometry.chunk_size;
    const uint32_t page = channel->geometry.page_size;
    if (!e || !h) return -KNRV_EINVAL;
    const struct {
        uint32_t count, size;
    } sizes[3] = {{TESSELA_POOL_A_BUFFERS, e * ((e + 16583u) / e + 1u)},
                  {TESSELA_POOL_B_BUFFERS, TESSELA_POOL_B_BYTES},
                  {TESSELA_POOL_C_BUFFERS, h * ((h + page * 15u / 100u + 8183u) / h)}};
    for (uint32_t i = 0; i < 3; ++i) {
        ioc_pool* pool = (ioc_pool*)knrv_malloc(sizeof(ioc_pool), KNRV_TAG_SMALL);
        if (!pool) return -KNRV_ENOMEM;
        memset(pool, 0, sizeof(*pool));
        channel->ioc_pools[i] = pool;
        const int rc = ioc_pool_alloc(pool, sizes[i].count, sizes[i].size, channel->name);
        if (rc < 0) return rc;
    }
    return 0;
}

void reset_fields(tessela_channel* channel) {
    knrv_atomic_store(&channel->flags, 0);
    channel->lebmap = nullptr;
    channel->last_state = -1;
    channel->redispatch = 0;
    memset(channel->flush_outstanding, 0, sizeof(channel->flush_outstanding));
    memset(&channel->stats, 0, sizeof(channel->stats));
    memset(&channel->interval_stats, 0, sizeof(channel->interval_stats));
    channel->flush_completed = channel->flush_requested = channel->flush_needed = 0;
    channel->flush_reserved = channel->flush_sequence = 0;
    channel->rber_completed = TESSELA_RBER_NONE;
    channel->ecc_chunk_tag = 1;  // the card numbers chunks from 1 after a pipeline reset as well
    knrv_spin_lock_init(&channel->eb_info_lock);
    knrv_spin_lock_init(&channel->footprint_lock);
    knrv_spin_lock_init(&channel->free_lock);
    knrv_spin_lock_init(&channel->alloc_memory_lock);
    knrv_spin_lock_init(&channel->queue_lock);
    knrv_spin_lock_init(&channel->read_retry_lock);
    knrv_spin_lock_init(&channel->hcq_lock);
    knrv_spin_lock_init(&channel->interrupt_lock);
    knrv_spin_lock_init(&channel->resource_lock);
    knrv_spin_lock_init(&channel->dispatch_lock);
    knrv_spin_lock_init(&channel->worker_lock);
    knrv_spin_lock_init(&channel->worker_exit_lock);
    knrv_spin_lock_init(&channel->wait_lock);
    knrv_spin_lock_init(&channel->append_point_lock);
    knrv_spin_lock_init(&channel->flush_lock);
    knrv_spin_lock_init(&channel->eq_lock);
    knrv_spin_lock_init(&channel->header_id_lock);
    knrv_cv_init(&channel->worker_wake);
    knrv_cv_init(&channel->worker_exit);
    knrv_cv_init(&channel->wait_queue);
    knrv_cv_init(&channel->alloc_waiters);
    knrv_state_init(&channel->state, TESSELA_CHANNEL_INITIALISING);
    channel->last_progress_us = knrv_uptime_us();
}

// Undo of the initialisation from the given step down.
void unwind(tessela_channel* channel, int from_step) {
    if (from_step >= 12) {
        lebmap_free(channel);
    }
    if (from_step >= 11 && channel->bch) {
        bch_codec_free(channel->bch);
        channel->bch = nullptr;
    }
    if (from_step >= 10) free_pools(channel);
    if (from_step >= 8 && channel->master == channel) lifetime_extender_exit(channel);
    if (from_step >= 9) tessela_rr_records_free(channel);
    if (from_step >= 7) {
        tessela_free_request_allocator(channel);
        tessela_eb_info_free(channel);
    }
    if (from_step >= 6) {
        dma_engine_reset(channel);
        if (channel->dev && channel->dev->pipeline_setup) {
            channel->dev->pipeline_setup = 0;
            if (tessela_lifecycle_hooks_table.interrupts_ready) tessela_lifecycle_hooks_table.interrupts_ready(channel->dev, false);
        }
        knrv_atomic_fetch_and(&channel->flags, ~(LONG)TESSELA_CHF_INTR_ARMED);
        tessela_channel_hw_free(channel);
    }
    if (from_step >= 5) tessela_free_request_queues(channel);
    dma_engine_reset(channel);
    tessela_cq_destroy(channel);
    tessela_hcq_destroy(channel);
}

// Step 13: the channel runs unless something failed it meanwhile. A failure the ring queued stays
// queued until the start looks at it.
int finish_start_up(tessela_channel* channel) {
    knrv_spin_lock(&channel->state.lock);
    const LONG was = channel->state.value;
    if (was == TESSELA_CHANNEL_INITIALISING) {
        channel->state.value = TESSELA_CHANNEL_RUNNING;
        knrv_cv_broadcast(&channel->state.cv);
    }
    knrv_spin_unlock(&channel->state.lock);
    if (was == TESSELA_CHANNEL_INITIALISING) return 0;
    if (was == TESSELA_CHANNEL_FAILED) {
        knrv_print(TESSELA_MSG_STARTUP_FAILED, KNRV_LEVEL_ERROR, channel->name);
        return -KNRV_EIO;
    }
    knrv_print(TESSELA_MSG_STARTUP_STATE, KNRV_LEVEL_ERROR, channel->name);
    return -KNRV_EINVAL;
}

void disable_attach(tessela_channel* channel) {
    if (channel->dev) channel->dev->attach_disabled = 1;
}

void wake_worker_if_idle(tessela_channel* channel) {
    if (!flag_set(channel, TESSELA_CHF_WORKER_RUNNING) && tessela_worker_has_work(channel)) tessela_wake_worker(channel);
}

}  // namespace

int tessela_channel_init(tessela_channel* channel, nand_dev* dev) {
    const char* name = channel->name;
    if (!channel->dev) channel->dev = dev;
    // 1-2.
    if (fpga_voltage_check(channel)) return -KNRV_EHW_CHECK;
    reset_fields(channel);
    if (tessela_lifecycle_hooks_table.store_init) tessela_lifecycle_hooks_table.store_init(channel);
    // 3.
    if (tessela_hcq_create(channel) < 0) {
        knrv_print(TESSELA_MSG_NO_HCQ, KNRV_LEVEL_ERROR, name);
        return -KNRV_ENOMEM;
    }
    if (tessela_cq_create(channel) < 0) {
        knrv_print(TESSELA_MSG_NO_CQ, KNRV_LEVEL_ERROR, name);
        tessela_hcq_destroy(channel);
        return -KNRV_ENOMEM;
    }
    // 4.
    alarm_thresholds_program(channel);
    dma_engine_start(channel);
    channel->md_memory_current = channel->md_memory_peak = 0;
    knrv_atomic_store(&channel->hold_count, 0);
    channel->bytes_written = channel->bytes_read = 0;
    knrv_atomic_store(&channel->queued_requests, 0);
    channel->append_point = tessela_leb_addr_make(TESSELA_LEB_NONE, 0);
    channel->last_completion_us = knrv_uptime_us();
    // 5.
    int rc = init_request_queues(channel);
    if (rc < 0) {
        unwind(channel, 4);
        return rc;
    }
    // 6.
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_WORKER1_EXITED);
    rc = tessela_channel_hw_init(channel);
    if (rc) {
        unwind(channel, 5);
        return rc;
    }
    if (dev) {
        dev->pipeline_setup = 1;
        if (tessela_lifecycle_hooks_table.interrupts_ready) tessela_lifecycle_hooks_table.interrupts_ready(dev, true);
    }
    tessela_cq_enable_interrupts(channel);
    // 7.
    // The EB info table frees itself on failure; the request pools are not set up yet.
    rc = tessela_eb_info_init(channel);
    if (rc < 0) {
        unwind(channel, 6);
        return rc;
    }
    rc = tessela_initialize_request_allocator(channel);
    if (rc < 0) {
        knrv_print(TESSELA_MSG_ALLOCATOR, KNRV_LEVEL_ERROR, name);
        unwind(channel, 7);
        return rc;
    }
    // 8.
    if (channel->master == channel) {
        throttle_bases_read(channel);
        pcie_power_monitor_init(channel);
        thermal_init(channel);
        lifetime_extender_init(channel);
        channel->pci_status_next = 0;
        // The dumps count from this baseline; the service routine fills the rotating slots.
        memset(channel->pci_status, 0, sizeof(channel->pci_status));
        pci_status_snapshot(channel->window, &channel->board.pci_baseline);
    }
    // 9-10.
    init_resource_limits(channel);
    if ((rc = tessela_rr_records_alloc(channel)) < 0 || (rc = alloc_pools(channel)) < 0) {
        unwind(channel, 10);
        return rc;
    }
    // 11.
    channel->bch = mac_engine_create(name, channel->geometry.data_pads);
    if (!channel->bch) {
        unwind(channel, 11);
        return -KNRV_ENOMEM;
    }
    // 12.
    if (lebmap_alloc(channel) < 0) {
        knrv_print(TESSELA_MSG_NO_LEB_MAP, KNRV_LEVEL_ERROR, name);
        if (dev) dev->minimal_mode_reason |= NRV_MMR_ACTIVE | NRV_MMR_LEB_MAP;
        knrv_state_set(&channel->state, TESSELA_CHANNEL_MINIMAL, 0);
        unwind(channel, 11);
        return -KNRV_ENOMEM;
    }
    // 13.
    rc = finish_start_up(channel);
    if (rc) unwind(channel, 12);
    return rc;
}

int tessela_channel_start(tessela_channel* channel) {
    const char* name = channel->name;
    smp_worker_start(channel);
    knrv_atomic_fetch_and(&channel->flags, ~(LONG)(TESSELA_CHF_WORKER1_EXITED | TESSELA_CHF_STOP));
    nand_dev* dev = channel->dev;
    if (knrv_kthread_create(tessela_channel_worker, channel, dev, "%s-worker", dev ? dev->short_name : name) < 0) {
        knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_WORKER1_EXITED);
        return -KNRV_ENOMEM;
    }
    channel->bus_check_enabled = 1;
    // A failure the ring reported while the channel initialised fails the start.
    knrv_spin_lock(&channel->interrupt_lock);
    tessela_completion_queue* cq = channel->completion_queue;
    const uint32_t queued = cq->failure_queue;
    cq->failure_queue = queued & ~(TESSELA_CQ_FAILURE_INITIALISING | TESSELA_CQ_FAILURE_QUEUED);
    knrv_spin_unlock(&channel->interrupt_lock);
    if (queued & TESSELA_CQ_FAILURE_QUEUED) {
        if (queued & TESSELA_CQ_FAILURE_DUMPS) {
            knrv_print(TESSELA_MSG_NAME_TEXT, KNRV_LEVEL_ERROR, name, TESSELA_TEXT_INIT_ERROR);
            board_failure_dumps(channel);
        }
        return -KNRV_ECHANNEL_FAILED;
    }
    if (!nrv_param_bypass_ecc) {
        const int rc = startup_write_exercise(channel);
        if (rc < 0) return rc;
    }
    if (nrv_param_bypass_ecc) {
        knrv_print(TESSELA_MSG_ECC_BYPASS, KNRV_LEVEL_VERBOSE, name);
        nrv_param_tessela_load_eb_map = 0;
        disable_attach(channel);
    }
    if (nrv_param_tessela_load_eb_map) {
        const int rc = tessela_channel_load_lebmap(channel);
        if (rc < 0) return rc;
    }
    if (channel->powercut_flush) {
        page_write(channel, TESSELA_REG_POWER_MONITOR_ENABLE, 0xFFFFFFFFu);
        page_write(channel, TESSELA_REG_POWER_CUT_ENABLE, 1);
    }
    return 0;
}

int tessela_channel_load_lebmap(tessela_channel* channel) {
    const char* name = channel->name;
    if (!channel->controller_mode) {
        const int rc = lebmap_check_vc_layout(channel);
        if (rc < 0) {
            disable_attach(channel);
            if (rc == -KNRV_ENEEDS_FORMAT) channel->please_format = 1;
            return rc;
        }
    }
    const int rc = lebmap_load(channel);
    if (channel->lebmap_upgrade) {
        knrv_print(TESSELA_MSG_UPGRADE, KNRV_LEVEL_VERBOSE, name);
        disable_attach(channel);
        return 0;
    }
    if (rc == 0) {
        const int loaded = tessela_lifecycle_hooks_table.load_eb_headers ? tessela_lifecycle_hooks_table.load_eb_headers(channel) : 0;
        if (loaded < 0) {
            knrv_print(TESSELA_MSG_ADAPTIVE, KNRV_LEVEL_ERROR, name);
            disable_attach(channel);
        }
        return 0;
    }
    if (rc == -KNRV_ECHANNEL_FAILED) {
        disable_attach(channel);
        return rc;
    }
    if (rc == -KNRV_EUNCORRECTABLEECC || rc == -KNRV_ENOENT) {
        knrv_print(TESSELA_MSG_NO_MAP_READ, KNRV_LEVEL_ERROR, name);
        disable_attach(channel);
        return 0;
    }
    return rc;
}

void drain_channel(tessela_channel* channel) {
    uint32_t tries = 0;
    for (; tries < TESSELA_DRAIN_TRIES; ++tries) {
        if (tessela_channel_failed(channel)) return;
        const tessela_queues* q = channel->queues;
        if (!knrv_atomic_load(&channel->queued_requests) && (!q || (!q->flush.count && !q->rr.count))) break;
        knrv_delay_us(TESSELA_DRAIN_SLEEP_US);
        tessela_channel_service(channel, false);
    }
    if (tries == TESSELA_DRAIN_TRIES) return;
    knrv_spin_lock(&channel->hcq_lock);
    if (channel->pending_flush_bytes) {
        emit_flush_pages_command(channel, channel->pending_flush_bytes);
        channel->pending_flush_bytes = 0;
    }
    if (tessela_page_open(channel)) tessela_sync_open_page(channel, nullptr);
    tessela_hcq_kick(channel);
    knrv_spin_unlock(&channel->hcq_lock);
    tessela_wait_flushes(channel);
}

void tessela_channel_stop(tessela_channel* channel, nand_dev* dev) {
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_STOP);
    if (tessela_lifecycle_hooks_table.format_abort) tessela_lifecycle_hooks_table.format_abort(channel);
    if (!channel->completion_queue) return;
    const bool minimal = dev && nand_dev_minimal(dev);
    if (!minimal && !tessela_channel_failed(channel)) drain_channel(channel);
    page_write(channel, TESSELA_REG_INT_MSK, 0xFFFFFFFFu);
    page_write(channel, TESSELA_REG_INT_MSK_MISC, 0xFFFFFFFFu);
    dma_engine_reset(channel);
    knrv_reg_write32(channel->window->region[2] + TESSELA_REG_CMPL_DISABLE, 1);
    knrv_atomic_store(&channel->completion_queue->interrupts_enabled, 0);
}

void tessela_channel_exit(tessela_channel* channel) {
    if (!channel->completion_queue) return;
    knrv_atomic_fetch_or(&channel->flags, (LONG)TESSELA_CHF_STOP);
    uint32_t steps = 0;
    bool reported = false;
    knrv_spin_lock(&channel->worker_exit_lock);
    // The worker still reads the channel: freeing under it is never an option, however long it takes.
    while (!flag_set(channel, TESSELA_CHF_WORKER1_EXITED)) {
        knrv_spin_unlock(&channel->worker_exit_lock);
        wake_worker_if_idle(channel);
        knrv_spin_lock(&channel->worker_lock);
        knrv_cv_broadcast(&channel->worker_wake);
        knrv_spin_unlock(&channel->worker_lock);
        knrv_spin_lock(&channel->worker_exit_lock);
        if (flag_set(channel, TESSELA_CHF_WORKER1_EXITED)) break;
        knrv_cv_wait(&channel->worker_exit, &channel->worker_exit_lock, TESSELA_EXIT_WAIT_STEP_US, FALSE);
        if (++steps == TESSELA_EXIT_WAIT_STEPS && !reported) {
            reported = true;
            knrv_spin_unlock(&channel->worker_exit_lock);
            knrv_print(TESSELA_MSG_WORKER_TIMEOUT, KNRV_LEVEL_ERROR, channel->name);
            knrv_spin_lock(&channel->worker_exit_lock);
        }
    }
    knrv_spin_unlock(&channel->worker_exit_lock);
    smp_worker_stop(channel);
    unwind(channel, 12);
}

void tessela_channel_restart_engines(tessela_channel* channel) {
    dma_engine_reset(channel);
    tessela_cq_reset(channel);
    if (channel->hcq) channel->hcq->write = channel->hcq->published = 0;
    dma_engine_start(channel);
    tessela_cq_enable_interrupts(channel);
}

static void hw_reset_write(nand_dev* dev, uint32_t offset, uint32_t value) {
    knrv_reg_write32(dev->window.window_page + offset, value);
}

static void hw_reset_wait(void) { knrv_reg_delay_us(TESSELA_RESET_WAIT_US); }

void tessela_hw_reset(nand_dev* dev) {
    if (!dev || !dev->window.window_page) {
        return;
    }
    pcie_clear_errors(dev->pci);
    if (bar_read32(bar_reg(&dev->window, TESSELA_REG_RESET_STATUS), &dev->window) & 1u) {
        knrv_print(TESSELA_MSG_INCOMPLETE_RESET, KNRV_LEVEL_VERBOSE, dev->name);
        hw_reset_write(dev, TESSELA_REG_RESET_FLUSH, 1);
        hw_reset_wait();
        hw_reset_write(dev, TESSELA_REG_RESET_FLUSH, 0);
    }
    hw_reset_write(dev, TESSELA_REG_BLOCK_RESET, 0xFFFFFFFFu);
    hw_reset_write(dev, TESSELA_REG_BLOCK_RESET, 0);
    hw_reset_wait();
    hw_reset_write(dev, TESSELA_REG_POWER_CUT_ENABLE, 0);
    hw_reset_write(dev, TESSELA_REG_BLOCK_RESET, 1);
    volatile UCHAR* dma = dev->window.region[0];
    if (dma) {
        knrv_reg_write32(dma + TESSELA_REG_DMA_RESET, TESSELA_DMA_RESET_PULSE);
        knrv_reg_write32(dma + TESSELA_REG_DMA_RESET, 0);
        knrv_reg_write32(dma + TESSELA_REG_DMA_OPTION, nrv_param_use_large_pcie_rx_buffer ? 0u : TESSELA_DMA_OPTION_DEFAULT);
        knrv_reg_write32(dma + TESSELA_REG_DMA_CONTROL, TESSELA_DMA_CONTROL_START);
    }
    hw_reset_write(dev, TESSELA_REG_BLOCK_RESET, 0);
    hw_reset_wait();
    if (dev->line_interrupts) hw_reset_write(dev, TESSELA_REG_LINE_INTERRUPTS, 0);
}

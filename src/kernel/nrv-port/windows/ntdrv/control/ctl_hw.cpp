// The control device's direct hardware controls: pipeline registers, the board's configuration space,
// the indicator, the hardware dumps, the NAND timing thresholds, the pad masks and lock mode.
#include "nrv-port/windows/ntdrv/control/ctl_hw.h"

#include "board/board.h"
#include "board/board_services.h"
#include "board/power_monitor.h"
#include "board/smp_worker.h"
#include "common/nand_dev.h"
#include "nand/channel_lifecycle.h"
#include "nand/intr_config.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_sync.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "nrv-port/windows/ntdrv/fdo.h"

// Channel 0 of the controller, which keeps the lock state and the interrupt configuration.
static tessela_channel* ctl_channel(nand_dev* dev) {
    return (dev->channels && dev->channels[0]) ? dev->channels[0] : &dev->channel;
}

static int copy_in(void* kernel, const void* user, SIZE_T length) {
    return knrv_copy_from_user(kernel, user, length) ? -KNRV_EFAULT : 0;
}

static int copy_out(void* user, const void* kernel, SIZE_T length) {
    return knrv_copy_to_user(user, kernel, length) ? -KNRV_EFAULT : 0;
}

static uint32_t page_read(const bar_window* window, uint32_t offset) {
    return bar_read32(bar_reg(window, offset), window);
}

static void page_write(const bar_window* window, uint32_t offset, uint32_t value) {
    knrv_reg_write32(window->window_page + offset, value);
}

// ---- Registers -------------------------------------------------------------------------------------

// The offset counts from the start of the mapped BAR, as the programs' register window sends it (the
// register page of pipeline 0 at 0x8000). The access must lie inside what the front end mapped, and be
// aligned to its width: an unaligned access would straddle two registers, one that ends past the mapping
// reaches no register.
static int reg_access_check(nand_dev* dev, const hw_access_record* r, uint32_t* bytes) {
    if (r->width == HW_ACCESS_REG_32) {
        *bytes = 4;
    } else if (r->width == HW_ACCESS_REG_64) {
        *bytes = 8;
    } else {
        return -KNRV_EINVAL;
    }
    const fdo_context* fdo = static_cast<const fdo_context*>(dev->fdo);
    if (!fdo || !dev->window.bar || r->offset % *bytes) return -KNRV_EINVAL;
    if ((uint64_t)r->offset + *bytes > (uint64_t)fdo->bar_length) return -KNRV_EINVAL;
    return 0;
}

static int reg_access(nand_dev* dev, void* buffer, bool write) {
    hw_access_record r;
    if (copy_in(&r, buffer, sizeof(r))) return -KNRV_EFAULT;
    uint32_t bytes = 0;
    const int rc = reg_access_check(dev, &r, &bytes);
    if (rc) return rc;
    volatile UCHAR* address = dev->window.bar + r.offset;
    if (bytes == 4) {
        if (write) {
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(address), (ULONG)r.value);
        } else {
            r.value = (r.value & ~0xFFFFFFFFull) | READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(address));
        }
    } else if (write) {
        WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(address), r.value);
    } else {
        r.value = READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(address));
    }
    if (write) KeMemoryBarrier();
    return copy_out(buffer, &r, sizeof(r));
}

int nrv_ioctl_reg_read(nand_dev* dev, void* buffer) { return reg_access(dev, buffer, false); }

int nrv_ioctl_reg_write(nand_dev* dev, void* buffer) { return reg_access(dev, buffer, true); }

// ---- Configuration space ---------------------------------------------------------------------------

// Width code to bytes, 0 when the width or the offset is not one the ports can serve: an access must
// stay inside the first 256 bytes and be aligned to its size.
static uint32_t cfg_access_bytes(const hw_access_record* r) {
    if (r->width > HW_ACCESS_CFG_32 || r->offset > KNRV_PCI_CFG_LAST_OFFSET) return 0;
    const uint32_t bytes = 1u << r->width;
    return r->offset % bytes ? 0 : bytes;
}

static int cfg_answer(void* buffer, hw_access_record* r, uint32_t status, int rc) {
    r->count = status;
    return copy_out(buffer, r, sizeof(*r)) ? -KNRV_EFAULT : rc;
}

int nrv_ioctl_pci_cfg_read(nand_dev* dev, void* buffer) {
    hw_access_record r;
    if (copy_in(&r, buffer, sizeof(r))) return -KNRV_EFAULT;
    if (r.count != HW_ACCESS_CFG_COUNT) return -KNRV_EINVAL;
    const pci_dev* pci = dev->pci;
    if (!pci || !cfg_access_bytes(&r)) return cfg_answer(buffer, &r, HW_ACCESS_FAILED, -KNRV_EINVAL);
    uint32_t value = 0;
    knrv_pci_cfg_read(pci->domain, pci->bus, pci->slot, pci->function, r.offset, (int)r.width, 0, &value);
    r.value = value;
    return cfg_answer(buffer, &r, HW_ACCESS_DONE, 0);
}

int nrv_ioctl_pci_cfg_write(nand_dev* dev, void* buffer) {
    hw_access_record r;
    if (copy_in(&r, buffer, sizeof(r))) return -KNRV_EFAULT;
    if (r.count != HW_ACCESS_CFG_COUNT) return -KNRV_EINVAL;
    const pci_dev* pci = dev->pci;
    const uint32_t bytes = cfg_access_bytes(&r);
    // Only the bytes of the width are written, and a write of zeros among them is refused like a zero.
    const uint32_t value = bytes == 4 ? (uint32_t)r.value : (uint32_t)(r.value & ((1ull << (bytes * 8)) - 1));
    if (!pci || !bytes || value == 0) return cfg_answer(buffer, &r, HW_ACCESS_FAILED, -KNRV_EINVAL);
    const int rc = knrv_pci_cfg_write(pci->domain, pci->bus, pci->slot, pci->function, r.offset, (int)r.width, 0,
                                      &value);
    return cfg_answer(buffer, &r, HW_ACCESS_DONE, rc);
}

// ---- Indicator and dumps ---------------------------------------------------------------------------

int nrv_ioctl_beacon(nand_dev* dev, void* buffer) {
    int32_t record[CTL_BEACON_RECORD_SIZE / 4];
    if (copy_in(record, buffer, sizeof(record))) return -KNRV_EFAULT;
    if (!dev->ops || !dev->ops->beacon) return -KNRV_ENOTTY;
    const int rc = dev->ops->beacon(dev, &record[0]);
    return copy_out(buffer, record, sizeof(record)) ? -KNRV_EFAULT : rc;
}

int nrv_ioctl_dump_hw_state(nand_dev* dev, void* buffer) {
    uint32_t word = 0;
    if (copy_in(&word, buffer, sizeof(word))) return -KNRV_EFAULT;
    if (word != 0 && !(word & CTL_DUMP_WORD_DUMP)) return (word & CTL_DUMP_WORD_NONE) ? 0 : -KNRV_EINVAL;
    tessela_channel* channel = ctl_channel(dev);
    // The command queue is kept still while its registers are read.
    knrv_spin_lock(&channel->hcq_lock);
    hardware_dump(channel);
    software_status_dump(channel);
    pci_status_counters_print(channel);
    pcie_config_dump(channel);
    knrv_spin_unlock(&channel->hcq_lock);
    return 0;
}

// ---- Thresholds and pad masks ----------------------------------------------------------------------

int nrv_ioctl_set_intr_threshold(nand_dev* dev, void* buffer) {
    uint32_t threshold = 0;
    if (copy_in(&threshold, buffer, sizeof(threshold))) return -KNRV_EFAULT;
    tessela_channel* channel = ctl_channel(dev);
    channel->intr_threshold = threshold;
    tessela_set_interrupt_config(channel);
    return 0;
}

int nrv_ioctl_set_hw_thresholds(nand_dev* dev, void* buffer) {
    uint32_t words[CTL_HW_THRESHOLD_WORDS];
    if (copy_in(words, buffer, sizeof(words))) return -KNRV_EFAULT;
    if (words[0]) page_write(&dev->window, CTL_HW_REG_TIMING_PROG, words[0]);
    if (words[1]) page_write(&dev->window, CTL_HW_REG_TIMING_ERASE, words[1]);
    return 0;
}

int nrv_ioctl_get_hw_thresholds(nand_dev* dev, void* buffer) {
    const tessela_channel* master = dev->master_channel ? dev->master_channel : &dev->channel;
    const bar_window* master_window = master->dev ? &master->dev->window : &dev->window;
    uint32_t words[CTL_HW_THRESHOLD_WORDS] = {};
    words[0] = page_read(&dev->window, CTL_HW_REG_TIMING_PROG);
    words[2] = page_read(master_window, CTL_HW_REG_TEMPERATURE) & CTL_HW_TEMPERATURE_MASK;
    return copy_out(buffer, words, sizeof(words));
}

// The pad-mask record is the pad enable register's mask, word for word.
static_assert(TESSELA_PAD_MASK_WORDS * 4 == NRV_IOCTL_SIZE(NRV_IOCTL_GET_PAD_MASK));
static_assert(TESSELA_PAD_MASK_WORDS * 4 == NRV_IOCTL_SIZE(NRV_IOCTL_SET_PAD_MASK));

int nrv_ioctl_get_pad_mask(nand_dev* dev, void* buffer) {
    uint32_t mask[TESSELA_PAD_MASK_WORDS];
    tessela_get_pad_mask(ctl_channel(dev), mask);
    return copy_out(buffer, mask, sizeof(mask));
}

int nrv_ioctl_set_pad_mask(nand_dev* dev, void* buffer) {
    uint32_t mask[TESSELA_PAD_MASK_WORDS];
    if (copy_in(mask, buffer, sizeof(mask))) return -KNRV_EFAULT;
    tessela_set_pad_mask(ctl_channel(dev), mask);
    return copy_out(buffer, mask, sizeof(mask));
}

// ---- Lock mode -------------------------------------------------------------------------------------

// Holds the program time of every pipeline of the board at the lock value; each pipeline's own value
// is kept for the resume. Only the master channel speaks for the board. The board's shared power level
// in its registry entry is the power budget's and stays as it is. The walk of the board's chain is
// bounded by the pipelines a board can have, so a damaged chain cannot hold the mutex forever.
static void lock_throttle(tessela_channel* channel) {
    if (channel->master != channel || !channel->dev) return;
    knrv_mutex* mutex = channel->board.twowire_mutex;
    if (mutex) knrv_mutex_lock(mutex);
    throttle_hold(channel, CTL_LOCK_THROTTLE);
    uint32_t steps = 0;
    for (tessela_channel* c = channel; c && c->dev && steps < NRV_MAX_PIPELINES; c = c->dev->next_channel, ++steps) {
        if (!c->lock_tprog_saved) {
            c->lock_tprog = page_read(&c->dev->window, CTL_HW_REG_TIMING_PROG);
            c->lock_tprog_saved = 1;
        }
        page_write(&c->dev->window, CTL_HW_REG_TIMING_PROG, CTL_LOCK_THROTTLE);
    }
    if (mutex) knrv_mutex_unlock(mutex);
}

// Leaving lock mode: the program times held by the lock go back at once (the board worker, seeing
// every controller's last value differ from the hold, then rewrites them from their bases), and board
// management resumes the power monitor: its strobes, power-cut flush and power-monitor enable are
// written again and the power interrupt masked by the lock is unmasked.
static void lock_power_monitor_resume(tessela_channel* channel) {
    if (channel->master == channel && channel->dev) {
        knrv_mutex* mutex = channel->board.twowire_mutex;
        if (mutex) knrv_mutex_lock(mutex);
        uint32_t steps = 0;
        for (tessela_channel* c = channel; c && c->dev && steps < NRV_MAX_PIPELINES;
             c = c->dev->next_channel, ++steps) {
            if (!c->lock_tprog_saved) continue;
            page_write(&c->dev->window, CTL_HW_REG_TIMING_PROG, c->lock_tprog);
            c->lock_tprog_saved = 0;
        }
        if (mutex) knrv_mutex_unlock(mutex);
    }
    channel->lock_mode = 0;
    if (channel->window) power_monitor_resume(channel);
}

// Earlier requests of the channel's log would be finished by a barrier request here; no channel has a
// log yet.
static void lock_log_barrier(tessela_channel*) {}

static void lock_enter(nand_dev* dev, tessela_channel* channel) {
    lock_throttle(channel);
    lock_log_barrier(channel);
    page_write(&dev->window, TESSELA_REG_BROWNOUT_ENABLE, CTL_LOCK_BROWNOUT_OFF);
    page_write(&dev->window, TESSELA_REG_POWER_CUT_ENABLE, CTL_LOCK_POWERCUT_OFF);
    if (!nand_dev_minimal(dev) && channel->window) {
        channel->lock_mode = 1;
        tessela_mask_interrupts(channel, TESSELA_INTR_POWER);
    }
}

int nrv_ioctl_lock(nand_dev* dev, void* buffer) {
    ctl_lock_request request;
    if (copy_in(&request, buffer, sizeof(request))) return -KNRV_EFAULT;
    tessela_channel* channel = ctl_channel(dev);
    board_channel* b = &channel->board;
    volatile LONG* count = &b->lock_mode_count;
    int rc = 0;
    switch (request.operation) {
    case CTL_LOCK_ENTER:
        if (InterlockedIncrement(count) > 1) {
            InterlockedDecrement(count);
            rc = -KNRV_EBUSY;
            break;
        }
        b->lock_mode_holder = request.holder;
        lock_enter(dev, channel);
        break;
    case CTL_LOCK_LEAVE: {
        const LONG left = InterlockedDecrement(count);
        if (left == 0) {
            lock_power_monitor_resume(channel);
            b->lock_mode_holder = BOARD_LOCK_MODE_NO_HOLDER;
        } else {
            if (left < 0) InterlockedIncrement(count);
            rc = -KNRV_EINVAL;
        }
        break;
    }
    case CTL_LOCK_QUERY:
        rc = InterlockedCompareExchange(count, 0, 0) != 0 ? -KNRV_EBUSY : 0;
        break;
    case CTL_LOCK_FORCE_LEAVE:
        lock_power_monitor_resume(channel);
        InterlockedExchange(count, 0);
        b->lock_mode_holder = BOARD_LOCK_MODE_NO_HOLDER;
        break;
    default:
        return -KNRV_EINVAL;
    }
    request.holder = b->lock_mode_holder;
    return copy_out(buffer, &request, sizeof(request)) ? -KNRV_EFAULT : rc;
}

// The register window of a pipeline and bar_read32, the one 32-bit register read that hides whether
// the card's firmware wants its registers read directly or through its indirect window.
#include "nrv-port/knrv_bar.h"

#include "nrv-port/knrv_sync.h"

// Every windowed read of every card goes through the one offset/data register pair of its window
// page; the lock keeps the offset write and the data read of one reader together. Zero-filled: free.
static knrv_spinlock bar_window_lock;

#define BAR_WINDOW_SETTLE_US 50u

static ULONG bar_mmio_read(volatile UCHAR* address) {
    return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(address));
}

static void bar_mmio_write(volatile UCHAR* address, ULONG value) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(address), value);
    KeMemoryBarrier();
}

void bar_window_init(bar_window* window, volatile void* bar, uint64_t spare, int pipeline) {
    volatile UCHAR* base = static_cast<volatile UCHAR*>(bar);
    const bool second = pipeline == 1;
    window->bar = base;
    window->region[0] = base + (second ? BAR_P1_REGION0 : BAR_P0_REGION0);
    window->region[1] = base + (second ? BAR_P1_REGION1 : BAR_P0_REGION1);
    window->region[2] = base + (second ? BAR_P1_REGION2 : BAR_P0_REGION2);
    window->window_page = base + (second ? BAR_P1_WINDOW_PAGE : BAR_P0_WINDOW_PAGE);
    window->spare = spare;
    window->windowed = 0;

    // Firmware that needs the window answers the magic at the probe register once the offset
    // register points at itself.
    bar_mmio_write(window->window_page + BAR_WINDOW_OFFSET_REG, BAR_WINDOW_OFFSET_REG);
    if (bar_read32(bar_reg(window, BAR_WINDOW_PROBE_REG), window) == BAR_WINDOW_MAGIC) {
        window->windowed = 1;
    }
}

uint32_t bar_read32(uint32_t address, const bar_window* window) {
    const uint32_t offset = address - (uint32_t)(uintptr_t)window->window_page;
    if (!window->windowed) {
        return bar_mmio_read(window->window_page + offset);
    }
    knrv_spin_lock(&bar_window_lock);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(window->window_page + BAR_WINDOW_OFFSET_REG), offset);
    KeMemoryBarrier();
    KeMemoryBarrier();
    KeStallExecutionProcessor(BAR_WINDOW_SETTLE_US);
    const uint32_t value = bar_mmio_read(window->window_page + BAR_WINDOW_DATA_REG);
    knrv_spin_unlock(&bar_window_lock);
    return value;
}

// The register window of one pipeline (direct or through the card's indirect window) and the one
// 32-bit register read that hides the difference.
#pragma once

#include <cstdint>

#include <nt/ntddk.h>

// Offsets into the BAR per pipeline.
#define BAR_P0_REGION0 0x0u
#define BAR_P0_REGION1 0x2000u
#define BAR_P0_REGION2 0x4000u
#define BAR_P0_WINDOW_PAGE 0x8000u
#define BAR_P1_REGION0 0x200u
#define BAR_P1_REGION1 0x2100u
#define BAR_P1_REGION2 0x4100u
#define BAR_P1_WINDOW_PAGE 0x10000u

// Registers of the window page.
#define BAR_WINDOW_OFFSET_REG 0xFFCu
#define BAR_WINDOW_DATA_REG 0x3Cu
#define BAR_WINDOW_PROBE_REG 0x1208u
#define BAR_PIPELINE_MODE_REG 0x1200u
#define BAR_PIPELINE_COUNT_REG 0x1240u
#define BAR_PIPELINE_CONFIGURED_REG 0x120Cu
#define BAR_WINDOW_MAGIC 0xCAFECAFEu

struct bar_window {
    volatile UCHAR* bar;          // BAR base (mapped)
    volatile UCHAR* window_page;
    volatile UCHAR* region[3];
    uint64_t spare;
    UCHAR windowed;
};

// Fills the addresses for pipeline 0 or 1 (any other index uses pipeline 0's layout), then probes.
void bar_window_init(bar_window* window, volatile void* bar, uint64_t spare, int pipeline);
// address = low 32 bits of (window page address + register offset).
uint32_t bar_read32(uint32_t address, const bar_window* window);
// The address bar_read32 takes for a register offset of the window page.
inline uint32_t bar_reg(const bar_window* window, uint32_t offset) {
    return (uint32_t)(uintptr_t)(window->window_page + offset);
}

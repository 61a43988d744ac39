// A channel wired for command encoding tests: geometry, LEB-map rows, EB info, the command ring and a
// register BAR mapped through the kernel stand-in (recording direct writes, or forwarding to a card),
// and a decoder of ring entries written from the card's wire contract.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "nrvplat/hardware.h"

#include "common/channel.h"
#include "nand/dma_queue.h"
#include "nand/eb_addr.h"
#include "nand/hcq.h"
#include "nand/lebmap_row.h"
#include "nand/request.h"
#include "nand/resource.h"
#include "nand/scrambler.h"
#include "nrv-port/knrv_bar.h"

namespace rig {

constexpr uint64_t kBarPhysical = 0xF0000000ull;
constexpr uint64_t kBarBytes = 0x20000ull;
constexpr uint32_t kPage0 = 0x8000;
constexpr uint32_t kEbs = 16;
constexpr uint32_t kChunk = 512, kRawChunk = 576, kChunksPerBankPage = 24;

// One ring entry as the card fetches it.
struct Entry {
    uint32_t value;
    uint32_t offset;
};

// A bank command word by its fields (card contract: bank | 0 | 0x3F (bit 21 clear for reset) | 0 |
// rebuild | 0x1F | rebuild | report | op).
struct Cmd {
    uint32_t bank, op, rebuild;
    bool report;
    bool well_formed;
};
inline Cmd decode_cmd(uint32_t w) {
    Cmd c{w >> 28, w & 0xF, (w >> 15) & 0x1F, ((w >> 4) & 1) != 0, true};
    const uint32_t high = (w >> 21) & 0x7F;   // bits 27-21
    c.well_formed = high == (c.op == 2 ? 0x3Eu : 0x3Fu) && !(w & (1u << 20)) && ((w >> 10) & 0x1F) == 0x1F &&
                    ((w >> 5) & 0x1F) == c.rebuild;
    return c;
}

// An address cycle: the byte, or -1 when the four lanes differ.
inline int decode_cycle(uint32_t v) {
    const uint32_t b = v & 0xFF;
    return v == b * 0x01010101u ? (int)b : -1;
}

// A NAND operation as the card sees it: the command and the cycles queued for its bank since that
// bank's previous command, with the latched registers.
struct NandOp {
    uint32_t reg;                   // 0x190 or 0xD00
    Cmd cmd;
    std::vector<int> cycles;        // bank_addr cycles (or flush_addr cycles for programs)
    uint32_t mask0 = 0, mask1 = 0, len0 = 0, len1 = 0;
};

struct Descriptor {
    bool c2h;
    uint32_t length;
    bool last;
    uint64_t address;
    bool operator==(const Descriptor&) const = default;
};
inline void PrintTo(const Descriptor& d, std::ostream* os) {
    *os << (d.c2h ? "c2h" : "h2c") << " 0x" << std::hex << d.address << "+0x" << d.length << (d.last ? " last" : "");
}

struct Decoded {
    std::vector<NandOp> ops;
    std::vector<Descriptor> descriptors;
    std::vector<std::pair<uint32_t, uint32_t>> regs;   // every register-page write (page offset, value)
    std::vector<uint32_t> seeds_read, seeds_program, eq_data;
    std::vector<std::string> errors;
};

inline Decoded decode(const std::vector<Entry>& entries, uint32_t page_base = kPage0) {
    Decoded d;
    std::map<uint32_t, std::vector<int>> bank_cycles, flush_cycles;
    uint32_t mask0 = 0, mask1 = 0, len0 = 0, len1 = 0, fmask0 = 0, fmask1 = 0, flen0 = 0, flen1 = 0;
    Descriptor pending{};
    int desc_words = 0;
    for (const Entry& e : entries) {
        const bool h2c = e.offset >= 0x18 && e.offset <= 0x24, c2h = e.offset >= 0x2018 && e.offset <= 0x2024;
        if (h2c || c2h) {
            const uint32_t r = e.offset & 0xFF;
            if (r == 0x18) {
                if (desc_words) d.errors.push_back("descriptor cut short");
                pending = Descriptor{c2h, e.value & 0x7FFFFFFF, (e.value >> 31) != 0, 0};
                desc_words = 1;
            } else if (r == 0x20 && desc_words == 1) {
                pending.address = e.value;
                desc_words = 2;
            } else if (r == 0x24 && desc_words == 2) {
                pending.address |= (uint64_t)e.value << 32;
                d.descriptors.push_back(pending);
                desc_words = 0;
            } else {
                d.errors.push_back("descriptor words out of order");
            }
            continue;
        }
        if (e.offset < page_base || e.offset >= page_base + 0x2000) {
            d.errors.push_back("entry outside the register page");
            continue;
        }
        const uint32_t off = e.offset - page_base;
        d.regs.push_back({off, e.value});
        if (off >= 0x91C && off < 0x91C + 32 * 8 && (off - 0x91C) % 32 == 0) {
            bank_cycles[(off - 0x91C) / 32].push_back(decode_cycle(e.value));
        } else if (off >= 0xDC0 && off < 0xDC0 + 24) {
            flush_cycles[0].push_back(decode_cycle(e.value));
        } else if (off == 0x18C) mask0 = e.value;
        else if (off == 0x194) mask1 = e.value;
        else if (off == 0x180) len0 = e.value;
        else if (off == 0x184) len1 = e.value;
        else if (off == 0xDBC) fmask0 = e.value;
        else if (off == 0xDB8) fmask1 = e.value;
        else if (off == 0xD04) flen0 = e.value;
        else if (off == 0xD08) flen1 = e.value;
        else if (off == 0x438) d.seeds_read.push_back(e.value);
        else if (off == 0x428) d.seeds_program.push_back(e.value);
        else if (off >= 0x1824 && off < 0x1824 + 4 * 8) d.eq_data.push_back(e.value);
        else if (off == 0x190) {
            NandOp op{off, decode_cmd(e.value), {}, mask0, mask1, len0, len1};
            op.cycles = bank_cycles[op.cmd.bank];
            bank_cycles[op.cmd.bank].clear();
            d.ops.push_back(op);
        } else if (off == 0xD00) {
            NandOp op{off, decode_cmd(e.value), flush_cycles[0], fmask0, fmask1, flen0, flen1};
            flush_cycles[0].clear();
            d.ops.push_back(op);
        }
    }
    if (desc_words) d.errors.push_back("descriptor cut short at the end");
    return d;
}

// One page read of data bytes at a LEB address of whole chunks, given to the page read as its raw
// position and length.
inline int read_page(tessela_channel* ch, tessela_request* rq, tessela_leb_addr address, uint32_t data_bytes) {
    tessela_leb_pos pos{tessela_leb_addr_leb(address), 0, 0};
    if (tessela_leb_addr_leb(address) != TESSELA_LEB_NONE && tessela_leb_offset_split(ch, address, &pos) < 0)
        pos = tessela_leb_pos{tessela_leb_addr_leb(address), 0, 0};
    pos.offset = pos.offset / kChunk * kRawChunk;
    return emit_nand_op(ch, rq, pos, data_bytes / kChunk * kRawChunk);
}

// Row bytes from three cycles, low byte first.
inline uint32_t row_of(const std::vector<int>& c, size_t i) {
    return (uint32_t)c[i] | (uint32_t)c[i + 1] << 8 | (uint32_t)c[i + 2] << 16;
}

// The geometry of the default card (four banks, 7 data pads and a parity pad, 24 raw chunks of 576
// bytes per bank page, 64 pages per block) with its LEB-map rows and EB info table, as the NAND-side
// initialisation and the LEB map would set them, for ebs EBs (a card with that many blocks past the
// range base). Replaces what the channel had.
inline void install_geometry(tessela_channel* ch, uint32_t planes = 1, uint32_t ebs = kEbs) {
    tessela_geometry& g = ch->geometry;
    g.num_erase_blocks = ebs;
    g.planes = planes;
    g.banks = 4;
    g.data_pads = 7;
    g.parity_pads = 1;
    g.total_pads = 8;
    g.block_num_pages = 64 * 4;
    g.chunk_size = g.ecc_chunk_size = kChunk;
    g.ecc_chunk_size_raw = kRawChunk;
    ch->log2_pages_per_block = 6;
    ch->block_address_bits = 10;
    ch->block_range_base = 2;
    ch->first_cs_banks = 4;
    ch->data_rate_factor = 1;
    std::free(ch->lebmap);
    const size_t bytes = sizeof(nrv_lebmap) + ebs * sizeof(lebmap_row);
    ch->lebmap = static_cast<nrv_lebmap*>(std::calloc(1, bytes));
    ch->lebmap->eb_count = ebs;
    ch->lebmap->banks = 4;
    ch->lebmap->planes = planes;
    ch->lebmap->total_pads = 8;
    ch->lebmap->copy[0].eb = ch->lebmap->copy[1].eb = LEBMAP_NO_COPY_EB;
    for (uint32_t eb = 0; eb < ebs; ++eb) {
        lebmap_row& r = ch->lebmap->rows[eb];
        for (uint32_t b = 0; b < 4; ++b) {
            r.plane_mask[b][0] = 0xFF;
            r.plane_mask[b][1] = planes == 2 ? 0xFF : 0;
            r.parity_pad[b] = 7;
            r.data_mask[b] = 0x7F;
            r.good_mask[b] = 0xFF;
            r.raw_page_bytes[b] = kChunksPerBankPage * kRawChunk;
            r.data_page_bytes[b] = kChunksPerBankPage * kChunk;
            r.plane_raw_bytes[b][0] = planes == 2 ? r.raw_page_bytes[b] / 2 : r.raw_page_bytes[b];
            r.plane_raw_bytes[b][1] = planes == 2 ? r.raw_page_bytes[b] / 2 : 0;
        }
    }
    delete[] ch->eb_info_table;
    ch->eb_info_table = new eb_info[ebs]{};
    // As the channel's start leaves them: no EB has a pad substituted, so reads rebuild nothing.
    for (uint32_t eb = 0; eb < ebs; ++eb)
        for (int32_t& pad : ch->eb_info_table[eb].substituted_pad) pad = EB_NO_SUBSTITUTED_PAD;
}

}  // namespace rig

// The channel and its BAR on the kernel fixture. Direct register writes are recorded; reads answer the
// register values set in regs (0 otherwise). forward, when set, sends BAR accesses elsewhere (a card).
class HcqTest : public KernelTest {
protected:
    std::function<uint32_t(uint64_t)> forward_read;
    std::function<void(uint64_t, uint32_t)> forward_write;

    void SetUp() override {
        KernelTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(nrvplat::mmio_register(
            rig::kBarPhysical, rig::kBarBytes,
            [this](uint64_t off) -> uint32_t {
                if (forward_read) return forward_read(off);
                auto it = regs.find((uint32_t)off);
                return it == regs.end() ? 0u : it->second;
            },
            [this](uint64_t off, uint32_t v) {
                if (forward_write) return forward_write(off, v);
                writes.push_back({v, (uint32_t)off});
                regs[(uint32_t)off] = v;
            }));
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)rig::kBarPhysical;
        bar_ = MmMapIoSpace(pa, rig::kBarBytes, MmNonCached);
        ASSERT_NE(bar_, nullptr);
        ch = new tessela_channel{};
        bar_window_init(&window_, bar_, 0, 0);
        ch->window = &window_;
        knrv_spin_lock_init(&ch->hcq_lock);
        ASSERT_EQ(tessela_hcq_create(ch), 0);
        init_resource_limits(ch);
        set_geometry();
        writes.clear();
    }

    void TearDown() override {
        if (ch) {
            tessela_hcq_destroy(ch);
            std::free(ch->lebmap);
            delete[] ch->eb_info_table;
            delete ch;
        }
        if (bar_) MmUnmapIoSpace(bar_, rig::kBarBytes);
        nrvplat::mmio_unregister(rig::kBarPhysical);
        KernelTest::TearDown();
    }

    // Four banks, one plane, 7 data pads and a parity pad, 24 raw chunks of 576 bytes per bank page.
    void set_geometry(uint32_t planes = 1) {
        rig::install_geometry(ch, planes);
        ch->cmd_hooks.read_layout = &HcqTest::simple_layout;
    }

    // A read layout as the read command layer would give it: the raw bytes of the read over the planes.
    static int simple_layout(tessela_channel* channel, tessela_request*, uint16_t, uint16_t, uint32_t offset,
                             uint32_t bytes, tessela_read_layout* layout) {
        const uint32_t raw = bytes, raw_offset = offset;
        const uint32_t t = (raw + 6) / 7 * tessela_padded_pads(channel);
        if (channel->geometry.planes == 2) {
            layout->transfer[0] = layout->transfer[1] = t / 2;
            layout->column_offset[0] = layout->column_offset[1] = raw_offset / 2;
        } else {
            layout->transfer[0] = t;
            layout->column_offset[0] = raw_offset;
        }
        return 0;
    }

    // A request with room for everything.
    std::unique_ptr<tessela_request> request(uint64_t flags = 0) {
        auto r = std::make_unique<tessela_request>();
        r->channel = ch;
        r->flags = flags;
        for (uint32_t k = 0; k < TESSELA_RESOURCE_KINDS; ++k) r->resource_needs[k] = 1000000;
        return r;
    }

    // Ring entries appended since the last take.
    std::vector<rig::Entry> take_entries() {
        std::vector<rig::Entry> out;
        for (uint32_t i = taken_; i != ch->hcq->write; i = (i + 1) & TESSELA_HCQ_MASK) {
            out.push_back({ch->hcq->ring[i].value, ch->hcq->ring[i].offset});
        }
        taken_ = ch->hcq->write;
        return out;
    }
    rig::Decoded take() { return rig::decode(take_entries()); }
    void skip_to(uint32_t index) { ch->hcq->write = ch->hcq->published = taken_ = index; }

    // Direct writes to an offset of the BAR, in order.
    std::vector<uint32_t> written(uint32_t bar_offset) const {
        std::vector<uint32_t> v;
        for (const rig::Entry& e : writes) {
            if (e.offset == bar_offset) v.push_back(e.value);
        }
        return v;
    }

    tessela_channel* ch = nullptr;
    std::vector<rig::Entry> writes;       // direct BAR writes (value, offset)
    std::map<uint32_t, uint32_t> regs;

private:
    void* bar_ = nullptr;
    bar_window window_{};
    uint32_t taken_ = 0;
};

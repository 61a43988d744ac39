// The LEB map on the channel rig: the card's default part with the driver's own rows, the map allocated
// as the channel's initialisation does it, and helpers that run the map's calls under its mutex,
// restart the map as a channel start would, and write a copy EB from bytes the test chooses.
#pragma once

#include <cstdio>
#include <cstring>
#include <vector>

#include "chan_rig.h"

#include "media/lebmap.h"
#include "nand/media_header.h"
#include "nand/request_issue.h"
#include "nand/soft_ecc.h"

class LebmapRigTest : public ChanTest {
protected:
    void SetUp() override {
        ChanTest::SetUp();
        if (HasFatalFailure()) return;
        install_map();
    }
    // The map and what it is computed from, on the channel as its initialisation leaves it.
    void install_map() {
        tessela_geometry& g = ch->geometry;
        g.pad_raw_bytes = 2112;       // 2048 + 64 bytes per pad page
        g.transfer_unit = 576 * 8;
        g.pad_floor = 5;              // max(1 + 55 % of 7 data pads, 8 / 2 + 1)
        ch->header_id_state[0] = 0x1234;
        ch->header_id_state[1] = 0x9876;
        // The card leaves chunks it cannot correct to the driver's decoder: a header read with another
        // EB's parity pad is one.
        const soft_ecc_registers registers{0, 0x11FB1000, 0x00140027, 0x201B};
        ASSERT_EQ(soft_ecc_init(&ecc_, &registers, 8), 0);
        ecc_.host = &kEccHost;
        ch->ecc = &ecc_;
        std::free(ch->lebmap);
        ch->lebmap = nullptr;
        ASSERT_EQ(lebmap_alloc(ch), 0);
        map = ch->lebmap;
    }
    void TearDown() override {
        if (HasFailure())
            for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) std::fprintf(stderr, "  | %s", line.text.c_str());
        lebmap_free(ch);
        if (ch) ch->ecc = nullptr;
        soft_ecc_free(&ecc_);
        ChanTest::TearDown();
    }
    // Failure attribution's part: a chunk the decoder cannot correct fails its read.
    static constexpr soft_ecc_host kEccHost = {
        [](tessela_channel* c) { return tessela_channel_name(c); },
        tessela_find_request_by_ecc_chunk,
        [](tessela_request* r) { return r->error; },
        [](tessela_channel* c) { tessela_fail_channel_simple(c); },
        [](tessela_channel*, tessela_request* r, uint32_t, uint32_t, const int32_t* positions, uint8_t*) {
            if (!positions) r->error = SOFT_ECC_UNCORRECTABLE;
            return true;
        },
        nullptr,
    };
    soft_ecc ecc_{};

    int sync(int force = 0) {
        knrv_mutex_lock(&map->mutex);
        const int rc = lebmap_sync(ch, force);
        knrv_mutex_unlock(&map->mutex);
        return rc;
    }
    int retire(uint32_t eb, uint32_t pad) {
        knrv_mutex_lock(&map->mutex);
        const int rc = lebmap_retire_pad(ch, eb, pad);
        knrv_mutex_unlock(&map->mutex);
        return rc;
    }
    // A channel start after the driver was loaded again: what the data path learnt of the EBs is gone.
    int reload() {
        for (uint32_t eb = 0; eb < ch->geometry.num_erase_blocks; ++eb) {
            eb_info& info = ch->eb_info_table[eb];
            std::memset(info.pad_status, 0, sizeof(info.pad_status));
            std::memset(info.failed_pads, 0, sizeof(info.failed_pads));
            info.flags = 0;
        }
        return lebmap_load(ch);
    }

    // What the load rebuilds: per EB the status and the good pads of each bank.
    struct RowState {
        uint8_t status;
        uint32_t good[TESSELA_MAX_BANKS];
        bool operator==(const RowState& o) const {
            return status == o.status && std::memcmp(good, o.good, sizeof(good)) == 0;
        }
    };
    std::vector<RowState> rows() const {
        std::vector<RowState> out;
        for (uint32_t eb = 0; eb < map->eb_count; ++eb) {
            RowState r{map->rows[eb].status, {}};
            std::memcpy(r.good, map->rows[eb].good_mask, sizeof(r.good));
            out.push_back(r);
        }
        return out;
    }
    // The RAM log's bytes, chunk after chunk.
    std::vector<uint8_t> mel_bytes() const {
        std::vector<uint8_t> out;
        for (const lebmap_mel_chunk* c = map->mel_first; c; c = c->next) out.insert(out.end(), c->payload, c->payload + c->used);
        return out;
    }

    // Lays a copy EB down from the test's bytes: the media header, the header image (patched by the
    // test) over the header pages, then stream over the pages after them, 0xFF behind it.
    void write_raw_copy(uint32_t copy, const std::vector<uint8_t>& header, const std::vector<uint8_t>& stream) {
        // After a load that found nothing the copies are forgotten: they were in EBs 0 and 1.
        const uint32_t eb = map->copy[copy].eb == LEBMAP_NO_COPY_EB ? copy : map->copy[copy].eb;
        ASSERT_EQ(tessela_sync_erase(ch, (uint16_t)eb, nullptr, 0), 0);
        engine_rig::Buffer page(map->buffer_bytes);
        std::memset(page.data(), 0, page.size());
        ASSERT_EQ(eb_mask_header_build(ch, page.data(), eb), 0);
        std::memcpy(page.data() + ch->geometry.ecc_chunk_size, header.data(), header.size());
        const uint32_t first = lebmap_mel_first_page(ch, eb);
        for (uint32_t p = 0; p < first; ++p)
            ASSERT_EQ(program(eb, p, page.data() + tessela_leb_page_offset(ch, eb, p)), 0);
        size_t at = 0;
        for (uint32_t p = first; at < stream.size(); ++p) {
            const uint32_t bytes = tessela_leb_bank_page_bytes(ch, eb, p);
            std::memset(page.data(), 0xFF, bytes);
            const size_t n = std::min<size_t>(bytes, stream.size() - at);
            std::memcpy(page.data(), stream.data() + at, n);
            at += n;
            ASSERT_EQ(program(eb, p, page.data()), 0);
        }
    }
    int program(uint32_t eb, uint32_t page, const uint8_t* data) {
        const uint32_t bytes = tessela_leb_bank_page_bytes(ch, eb, page);
        engine_rig::Buffer buffer(bytes);
        std::memcpy(buffer.data(), data, bytes);
        return tessela_sync_page_program(ch, tessela_leb_addr_make((uint16_t)eb, tessela_leb_page_offset(ch, eb, page)),
                                         buffer.data(), bytes);
    }
    std::vector<uint8_t> header_image(uint32_t copy) const {
        return std::vector<uint8_t>(map->header_images->copy[copy], map->header_images->copy[copy] + LEBMAP_HEADER_BYTES);
    }

    nrv_lebmap* map = nullptr;
};

// Entities as the media carry them.
namespace mel {
inline void put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
    put16(v, x);
    put16(v, x >> 16);
}
inline std::vector<uint8_t> retire_eb(uint32_t eb) {
    std::vector<uint8_t> v;
    put16(v, MEL_RETIRE_EB);
    put16(v, MEL_RETIRE_EB_BYTES);
    put16(v, eb);
    return v;
}
inline std::vector<uint8_t> retire_pads(uint32_t eb, std::vector<uint32_t> bits) {
    std::vector<uint8_t> v;
    put16(v, MEL_RETIRE_PADS);
    put16(v, MEL_RETIRE_PADS_BYTES);
    put16(v, eb);
    v.resize(MEL_RETIRE_PADS_BYTES, 0);
    for (uint32_t b : bits) v[6 + b / 8] |= (uint8_t)(1u << (b % 8));
    return v;
}
inline std::vector<uint8_t> end(uint32_t count) {
    std::vector<uint8_t> v;
    put16(v, MEL_END);
    put16(v, MEL_END_BYTES);
    put32(v, count);
    return v;
}
inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}
}  // namespace mel

// A data log on the simulated card: the channel's own commands (chan_rig), a LEB table and nrv_log_setup,
// so the channel's client operations are the log's. Helpers plant EB contents page by page (the bytes
// a test lays out: openers, entries, fills) and thread EBs into the chain as a replay would leave it.
#pragma once

#include <cstring>
#include <vector>

#include "chan_rig.h"

#include "nand/request_sync.h"
#include "store/eb_opener.h"
#include "store/log.h"
#include "store/log_entry.h"

// An EB image of whole pages, erased (0xFF) until written.
struct EbImage {
    std::vector<uint8_t> bytes;
    void put(uint32_t at, const std::vector<uint8_t>& v) {
        if (bytes.size() < at + v.size()) bytes.resize(at + v.size(), 0xFF);
        std::memcpy(bytes.data() + at, v.data(), v.size());
    }
    void fill(uint32_t at, uint32_t n, uint8_t value) { put(at, std::vector<uint8_t>(n, value)); }
};

class LogRigTest : public ChanTest {
protected:
    void SetUp() override {
        ChanTest::SetUp();
        if (HasFatalFailure()) return;
        // What the row recomputation of a new append EB derives the rig's bank pages from: seven data pads
        // of 1975 raw bytes make the 24 raw chunks of a bank page.
        ch->geometry.pad_raw_bytes = 1975;
        ch->geometry.transfer_unit = rig::kRawChunk;
        // Rows as a written media header leaves them, so opener reads go to the media.
        for (uint32_t eb = 0; eb < rig::kEbs; ++eb) ch->lebmap->rows[eb].header_id = (int16_t)(0x100 + eb);
        ASSERT_EQ(nrv_leb_table_alloc(ch, &table_), 0);
        desc_.sector_size = chan_rig::kPayload;
        desc_.capacity = 1000;
        desc_.log_id = NRV_LOG_ID_DATA;
        desc_.fast_rescan = fast_rescan_;
        int rc = -1;
        rig_.while_stopped([&] { rc = nrv_log_setup(&log, ch, table_, &desc_); });
        ASSERT_EQ(rc, 0);
        H = log.geometry.header_area;
        P = log.geometry.packet_bytes;
        page = engine_rig::kBankPage;
    }
    void TearDown() override {
        if (table_) {
            // With the worker running: teardown leaves the channel without an append point by a request.
            // The request's completion orders the worker's last look at the operations before the change.
            nrv_log_teardown(&log);
            rig_.while_stopped([&] { ch->client_ops = &chan_rig::kClientOps; });
            nrv_leb_table_free(table_);
            table_ = nullptr;
        }
        ChanTest::TearDown();
    }

    using Image = EbImage;
    // The header area of an EB as the log writes it: fill, a first unit, an opener for eb.
    void put_opener(Image& image, uint16_t eb, uint64_t sequence, uint8_t first_unit_byte = 0x11) {
        image.fill(0, H, NRV_OPENER_FILL);
        image.fill(0, ch->geometry.chunk_size, first_unit_byte);
        std::vector<uint8_t> record(NRV_OPENER_BYTES, 0);
        nrv_eb_opener o = opener(eb, sequence);
        nrv_eb_opener_encode(&o, record.data());
        image.put(ch->geometry.chunk_size, record);
    }
    nrv_eb_opener opener(uint16_t eb, uint64_t sequence) {
        nrv_eb_opener o{};
        o.opcode = NRV_OP_EB_OPENER;
        o.tag = NRV_SLBA_OPENER_TAG + eb;
        o.version = NRV_OPENER_VERSION;
        o.header_area = H;
        o.sector_size = chan_rig::kPayload;
        o.index_area = log.geometry.index_area;
        o.capacity = desc_.capacity;
        o.log_id = NRV_LOG_ID_DATA;
        o.sequence = sequence;
        return o;
    }
    // A packet of P bytes: its header, then payload bytes derived from the LBA.
    std::vector<uint8_t> packet(uint8_t opcode, uint64_t lba) {
        std::vector<uint8_t> v(P);
        nrv_packet_header_encode(v.data(), opcode, lba);
        for (uint32_t i = 8; i < P; ++i) v[i] = (uint8_t)(lba * 31 + i);
        return v;
    }
    // Packet slot k of an EB.
    uint32_t slot(uint32_t k) const { return H + k * P; }
    // Programs the image's pages into eb (the last page padded with 0xFF).
    void plant(uint16_t eb, const Image& image) {
        const uint32_t pages = (uint32_t)((image.bytes.size() + page - 1) / page);
        engine_rig::Buffer data(pages * page);
        std::memset(data.data(), 0xFF, data.size());
        std::memcpy(data.data(), image.bytes.data(), image.bytes.size());
        ASSERT_EQ(tessela_sync_page_program(ch, tessela_leb_addr_make(eb, 0), data.data(), (uint32_t)data.size()), 0);
    }
    // Threads the EBs into the chain in this order, the last as the append EB.
    void chain(std::initializer_list<uint16_t> ebs) {
        uint16_t prev = NRV_EB_NONE;
        uint64_t sequence = 1;
        for (uint16_t eb : ebs) {
            table_[eb].prev_eb = prev;
            table_[eb].next_eb = NRV_EB_NONE;
            table_[eb].sequence = sequence;
            sequence += NRV_LEB_SEQUENCE_STEP;
            if (prev == NRV_EB_NONE) log.oldest_eb = eb;
            else table_[prev].next_eb = eb;
            nrv_leb_set_func_state(eb, &log, NRV_LEB_FUNC_CLOSED);
            log.linked_ebs++;
            log.linked_packets += nrv_log_eb_packets(&log, eb);
            prev = eb;
        }
        log.append_eb = prev;
    }

    nrv_log log{};
    nrv_leb_info* table_ = nullptr;
    nrv_log_desc desc_{};
    // The log's fast-rescan level, which sets the channel's index mode: a rig whose EBs need an index
    // sets it before SetUp.
    uint32_t fast_rescan_ = 0;
    uint32_t H = 0, P = 0, page = 0;
};

// The request engine on the simulated card with the driver's own channel commands: the log geometry
// a data log writes into the channel, the IOC buffer pools, and a stand-in for the log's next-append-EB
// operation (the client operations' slot 1) that hands out EBs in order and writes a recognisable
// opener. Helpers build appends and reads of every data op.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "engine_rig.h"

#include "nand/chan_cmd.h"
#include "nand/dma_queue.h"
#include "nand/eb_index.h"

namespace chan_rig {

constexpr uint32_t kPayload = 512, kPacket = 520;
constexpr uint32_t kHeaderArea = 512 * 34;   // an opener of 16584 bytes after the first chunk
constexpr uint32_t kIndexArea = kPacket * 20;  // 10016 rounded up to whole packets
constexpr uint8_t kUserOpcode = 0x90;

inline const tessela_packet_format kFormat{kHeaderArea, kIndexArea, kPayload, kPacket};

// The opener the stand-in log writes: byte i of EB e's opener.
inline uint8_t opener_byte(uint16_t eb, uint32_t i) { return (uint8_t)(0x5A ^ eb ^ (i * 13) ^ (i >> 8)); }

// What the stand-in log hands out, and what it was asked.
struct Log {
    std::vector<uint16_t> next;     // EBs to hand out, in order
    std::vector<uint16_t> closed;   // the append EB at each call
    int result = 0;                 // answered instead when not 0
};

inline Log*& log_of() {
    static Log* log = nullptr;
    return log;
}

inline int next_append_eb(tessela_channel*, uint16_t* eb, void* buffer, uint32_t* length) {
    Log* log = log_of();
    log->closed.push_back(*eb);
    if (log->result) return log->result;
    if (log->next.empty()) return -28;
    *eb = log->next.front();
    log->next.erase(log->next.begin());
    for (uint32_t i = 0; i < kHeaderArea; ++i) ((uint8_t*)buffer)[i] = opener_byte(*eb, i);
    *length = kHeaderArea;
    return 0;
}

inline const tessela_client_ops kClientOps = [] {
    tessela_client_ops ops{};
    ops.next_append_eb = next_append_eb;
    return ops;
}();

// What a data log and the channel's start leave in the channel for its commands: the log geometry,
// the stand-in log's operations, index mode 1, and the three IOC pools (sized as the channel start
// sizes them) in pools. False when a pool could not be filled.
inline bool install(tessela_channel* ch, std::unique_ptr<ioc_pool> (&pools)[3]) {
    tessela_chan_cmd_init(ch);
    ch->cmd_hooks.read_layout = tessela_read_layout;
    ch->client_ops = &kClientOps;
    ch->log_header_area = kHeaderArea;
    ch->log_index_area = kIndexArea;
    ch->log_payload = kPayload;
    ch->log_packet_bytes = kPacket;
    ch->guaranteed_page_bytes = engine_rig::kBankPage;
    ch->eb_data_bytes = tessela_leb_size(ch, 0);
    ch->default_read_opcode = kUserOpcode;
    ch->index_mode = EB_INDEX_MODE_ALL;
    const uint32_t chunk = ch->geometry.chunk_size;
    const struct {
        uint32_t count, size;
    } sizes[3] = {{8, chunk * ((chunk + 16583) / chunk + 1)},
                  {10, 18200},
                  {32, chunk * ((chunk + 2048 * 15 / 100 + 8183) / chunk)}};
    for (uint32_t i = 0; i < 3; ++i) {
        pools[i] = std::make_unique<ioc_pool>();
        if (ioc_pool_alloc(pools[i].get(), sizes[i].count, sizes[i].size, "vrc0") < 0) return false;
        ch->ioc_pools[i] = pools[i].get();
    }
    return true;
}

inline void uninstall(tessela_channel* ch, std::unique_ptr<ioc_pool> (&pools)[3]) {
    for (uint32_t i = 0; i < 3; ++i) {
        if (pools[i]) ioc_pool_free(pools[i].get());
        if (ch) ch->ioc_pools[i] = nullptr;
    }
}

}  // namespace chan_rig

class ChanTest : public EngineTest {
protected:
    bool rig_slots() const override { return false; }

    void SetUp() override {
        EngineTest::SetUp();
        if (HasFatalFailure()) return;
        chan_rig::log_of() = &log_;
        ASSERT_TRUE(chan_rig::install(ch, pools_));
    }
    void TearDown() override {
        chan_rig::uninstall(ch, pools_);
        EngineTest::TearDown();
        chan_rig::log_of() = nullptr;
    }

    // The first EB of the log: the append point moved into from EB first - 1.
    void open_log(uint16_t first, std::vector<uint16_t> then = {}) {
        log_.next = {first};
        log_.next.insert(log_.next.end(), then.begin(), then.end());
        ASSERT_EQ(set_append_point((uint16_t)(first - 1), 0), 0);
        // Without a flush, so that the opener's page stays open for what follows.
        tessela_request* rq = request(TESSELA_REQ_ADVANCE_APPEND_POINT, (uint16_t)(first - 1));
        rq->packet_format = chan_rig::kFormat;
        ASSERT_EQ(run(rq), 0);
        ASSERT_EQ(append_eb(), first);
    }
    uint32_t append_offset() const { return tessela_leb_addr_offset(ch->append_point); }
    uint16_t append_eb() const { return tessela_leb_addr_leb(ch->append_point); }
    // Bytes left before the append EB's index, and the index room an append of packets would need now.
    uint32_t room() { return nrv_eb_index_offset(ch, append_eb()) - append_offset(); }
    uint32_t index_room() {
        tessela_request probe{};
        probe.data_op = TESSELA_DATA_PACKETS;
        return tessela_index_room(ch, &probe);
    }

    // An append or read kept by the test, with the log's packet format.
    tessela_request* data_request(int32_t type, uint32_t op, engine_rig::Buffer& buffer, uint32_t length = 0,
                                  uint64_t flags = 0) {
        tessela_request* rq = with_data(request(type, 0, 0, flags), buffer, length);
        rq->data_op = op;
        rq->packet_format = chan_rig::kFormat;
        return rq;
    }
    tessela_request* packets(engine_rig::Buffer& buffer, uint64_t lba, uint32_t length = 0, uint64_t flags = 0) {
        tessela_request* rq = data_request(TESSELA_REQ_APPEND, TESSELA_DATA_PACKETS, buffer, length, flags);
        rq->header_opcode = chan_rig::kUserOpcode;
        rq->log_header = lba;
        return rq;
    }
    // Submits and waits; the request's error.
    int run(tessela_request* rq) {
        tessela_submit_request(rq);
        return wait(rq);
    }
    int read_packets(uint16_t leb, uint32_t offset, uint64_t lba, engine_rig::Buffer& into, uint32_t length = 0) {
        tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_PACKETS, into, length);
        rq->leb = leb;
        rq->offset = offset;
        rq->header_opcode = chan_rig::kUserOpcode;
        rq->log_header = lba;
        return run(rq);
    }
    // A raw read at any unit-aligned offset.
    int read_raw(uint16_t leb, uint32_t offset, engine_rig::Buffer& into, uint32_t length = 0) {
        tessela_request* rq = data_request(TESSELA_REQ_READ, TESSELA_DATA_RAW, into, length);
        rq->leb = leb;
        rq->offset = offset;
        return run(rq);
    }
    // Makes the append point's page durable.
    void flush() { ASSERT_EQ(tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH), 0); }

    chan_rig::Log log_;
    std::unique_ptr<ioc_pool> pools_[3];
};

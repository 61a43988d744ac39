// A block device brought up again over the media it wrote. replay() drops the in-memory store (metadata
// map, validity map, valid counts, metadata blocks) and rebuilds it by a replay of the log on the same
// driver objects; bring_up() is what a new driver instance does after a power cut: only the NAND
// survives (the card is re-created from its saved image), the channel starts afresh and the store
// attaches through nrv_bdev_attach, which loads the checkpoint or replays the log as it finds them.
// detach_store() and attach_store() are the clean detach (checkpoint included) and the attach on the
// same channel. Used by the replay, groomer and crash tests.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bdev_rig.h"
#include "nand/bch.h"
#include "nand/dma_queue.h"
#include "nand/eb_index.h"
#include "nand/media_header.h"
#include "soft_ecc_rig.h"
#include "store/attach.h"
#include "store/eb_chain.h"
#include "store/eb_index_reader.h"
#include "store/eb_opener.h"
#include "store/format.h"
#include "store/log_scan.h"
#include "store/replay.h"

class CrashRigTest : public BdevRigTest {
protected:
    void TearDown() override {
        // An attached device that still has power stops as a clean detach stops it.
        if (attached_ && bdev && !power_lost()) {
            EXPECT_EQ(detach_store(NRV_DETACH_FORCE), 0);
        }
        // The store goes first, while the clock still moves for what the channel has in hand.
        drop_store();
        stop_clock();
        // The channel's map goes with the rig, which knows nothing of the codec.
        free_header_codec();
        BdevRigTest::TearDown();
    }

    // A fresh store's state, as attach leaves it before recovery: no map, no validity map, no valid
    // counts. 0 or the first failure.
    int restart_store() {
        const uint64_t capacity = bdev->mdtree ? bdev->mdtree->capacity : kCapacity;
        mdtree_destroy(bdev->mdtree);
        bdev->mdtree = nullptr;
        mblk_drop_all(log);
        nrv_validity_map_destroy(&log->vmap);
        // The chain, the sequences and the EB states stay as the log kept them (bring_up reads them back);
        // the newest LEB record of each EB is unknown, as in a new LEB table, or the replay would take
        // each record for one replacing itself.
        for (uint16_t eb = log->first_eb; eb < log->first_eb + log->eb_count; ++eb) {
            table_[eb].valid_count = 0;
            table_[eb].last_leb_record = NRV_GPKT_NONE;
        }
        nrv_state_assign(&log->state, NRV_LOG_LINKING_EBS);
        int rc = 0;
        rc = mdtree_create(&bdev->mdtree, log, capacity, capacity);
        if (rc) return rc;
        nrv_mdtree_set_invalidate(bdev->mdtree, nrv_bdev_invalidate, log);
        knrv_state_init(&ch->attach_state, NRV_ATTACH_STARTING);
        return 0;
    }
    // restart_store, then the replay with the rebuild method given; the log is running afterwards.
    int replay(int method = NRV_REBUILD_CHOOSE, uint32_t flags = 0) {
        const LONG attach_state = knrv_atomic_load(&ch->attach_state.value);
        int rc = restart_store();
        if (rc) return rc;
        rc = nrv_log_recover_with(bdev, flags, method);
        print_debug_if(rc);
        // The erased list was kept with the chain.
        if (rc == 0) nrv_state_assign(&log->state, NRV_LOG_RUNNING);
        // An attached device stays attached: its detach runs as after any attach.
        if (attached_) knrv_state_init(&ch->attach_state, attach_state);
        return rc;
    }
    void print_debug_if(int rc) {
        if (rc && getenv("CRASH_DEBUG"))
            for (auto& l : nrvplat::debug_capture()) printf("%s", l.text.c_str());
    }

    // ---- A new driver instance over the surviving media ----

    // The store brought up again as the next driver instance finds the card: what the cut (or a crash)
    // left in memory is dropped, the card keeps only its NAND, the channel starts afresh, then the store
    // attaches. 0 or the attach's failure.
    // image: a folder saved earlier to start from instead of what the card holds now.
    int bring_up(const std::string& image = "") {
        if (!restart_instance(image)) return -1;
        return attach_next();
    }
    // The same, with the power cut during media operation `cut` of the bring-up itself (the channel
    // start's and the attach's repairs of what an earlier cut left; 0: none); true in *fired when it came.
    int bring_up_cut(const std::string& image, uint64_t cut, nrvcard::PowerCutMode mode, bool* fired) {
        int id = -1;
        const bool started = restart_instance(image, [&] {
            if (cut) id = cut_after(cut - 1, mode);
        });
        const int rc = started ? attach_next() : -1;
        *fired = power_lost();
        if (!*fired && id >= 0) card().clear_fault(id);
        return rc;
    }

    // The real attach on the started channel; the rig's pointers then name the attached device.
    int attach_store() {
        nrvplat::clear_debug_capture();
        const int rc = nrv_bdev_attach(ch, 0, attach_flags());
        if (rc) return report("attach", rc);
        bdev = knrv_atomic_load(&ch->bdev);
        log = &bdev->log;
        table_ = bdev->leb_table;
        desc_ = log->desc;
        attached_ = true;
        return 0;
    }
    // The next instance's attach. Attach takes sector sizes that are powers of two; the rig's own device
    // has sectors of 1016 bytes (its packets then lie on the page grid), for which the attach's sequence
    // runs by hand: the openers read into a new LEB table and log description, the log set up and
    // relinked, the replay, the erased list; the device then runs.
    int attach_next() {
        const uint32_t s = sector_size();
        if ((s & (s - 1)) == 0) return attach_store();
        nrvplat::clear_debug_capture();
        bdev = nrv_bdev_alloc(0);
        if (!bdev) return -12;
        log = &bdev->log;
        if (nrv_leb_table_alloc(ch, &table_)) return -12;
        nrv_log_desc descs[NRV_LOG_DESC_SLOTS];
        int rc = nrv_log_read_eb_headers(ch, table_, descs, false);
        if (rc) {
            nrv_leb_table_free(table_);
            table_ = nullptr;
            return report("reading the openers", rc);
        }
        desc_ = descs[0];
        rc = -1;
        rig_.while_stopped([&] { rc = nrv_log_setup(log, ch, table_, &desc_); });
        if (rc) return report("log setup", rc);
        nrv_bdev_bind_log(bdev);
        rc = mdtree_create(&bdev->mdtree, log, desc_.capacity, desc_.capacity);
        if (rc) return report("map", rc);
        nrv_mdtree_set_invalidate(bdev->mdtree, nrv_bdev_invalidate, log);
        rc = nrv_log_relink(log);
        if (rc) return report("relink", rc);
        knrv_state_init(&ch->attach_state, NRV_ATTACH_STARTING);
        rc = nrv_log_recover(bdev, 0);
        if (rc) return report("replay", rc);
        nrv_log_link_erased(log);
        nrv_state_assign(&log->state, NRV_LOG_RUNNING);
        if (!knrv_state_set(&bdev->state, NRV_DEV_ATTACHING, 1, NRV_DEV_STARTING)) return report("device state", -22);
        nrv_bdev_set_running(bdev);
        return 0;
    }
    // The real detach of the attached device; the rig's pointers are cleared once it is gone.
    int detach_store(uint32_t flags = 0) {
        if (!bdev) return 0;
        const int rc = nrv_bdev_detach(bdev, flags);
        if (rc == 0) forget_device();
        return rc;
    }
    // The harness grooms by itself: the groomer's own timing would move the cuts from run to run.
    virtual uint32_t attach_flags() const { return NRV_ATTACH_EXPOSE | NRV_ATTACH_NO_GROOMER; }
    void forget_device() {
        bdev = nullptr;
        log = nullptr;
        table_ = nullptr;
        attached_ = false;
    }

    // Everything but the NAND goes: the store's objects, the channel, the card (re-created from its
    // image, as after a reboot). False when the new channel could not be started.
    // image: a folder saved earlier to start from instead of what the card holds now.
    // powered: called once the card holds the image, before the channel reads anything of it.
    bool restart_instance(const std::string& image = "", const std::function<void()>& powered = nullptr) {
        const std::string folder = image.empty() ? image_folder() : image;
        if (image.empty() && !save_image(folder)) return false;
        // What the card saw of the first instance: a protocol violation is a fault whatever came after.
        for (const std::string& v : rig_.violations()) ADD_FAILURE() << "card protocol violation " << v;
        drop_store();
        free_header_codec();
        chan_rig::uninstall(ch, pools_);
        const bool clock = clock_.joinable();
        stop_clock();
        forget_all();
        rig_.stop();
        engine_rig::Options o;
        options(o);
        bool ok = rig_.start(o);
        if (ok) ch = rig_.channel();
        if (ok && clock) start_clock();
        ok = ok && card().load(folder);
        if (image.empty()) std::filesystem::remove_all(folder);
        if (ok && powered) powered();
        ok = ok && chan_rig::install(ch, pools_);
        if (ok) started_channel();
        // The channel start's pass over the openers: media headers, pads and erase counts.
        return ok && nrv_log_load_eb_headers(ch) == 0;
    }
    std::string image_folder() {
        return std::filesystem::temp_directory_path() /
               ("nrv-crash-" + std::to_string(::getpid()) + "-" + std::to_string(instances_++));
    }
    bool save_image(const std::string& folder) {
        std::filesystem::remove_all(folder);
        return card().save(folder);
    }
    // The chunk buffers sized as the channel's start sizes them for this card's bank page: large enough
    // for chunks of the rig's sector size (the rig's own hold none, so every index would be incomplete).
    void size_index_chunk_buffers() {
        const uint32_t chunk = ch->geometry.chunk_size, page = rig::kChunksPerBankPage * rig::kChunk;
        ioc_pool* pool = ch->ioc_pools[IOC_POOL_CHUNKS];
        ioc_pool_free(pool);
        ASSERT_EQ(ioc_pool_alloc(pool, 32, chunk * ((chunk + page * 15 / 100 + 8183) / chunk), "vrc0"), 0);
        ASSERT_GT(tessela_index_chunk_packets(ch), 0u);
    }
    // What the rig's channel needs after a start, as BdevRigTest gives it the first time.
    // The channel start also readies the channel's store lock and its factory size, which attach
    // checks the format against (the rig's small geometry has no factory size of its own).
    void started_channel() {
        ch->geometry.pad_raw_bytes = 1975;
        ch->geometry.transfer_unit = rig::kRawChunk;
        nrv_format_channel_init(ch);
        ch->capacity_override_mb = 100;
        channel_started();
    }
    // Openers with a media header, as a channel with a LEB map writes them: the channel start then
    // tells written EBs from erased ones by their headers.
    // A header is read before its id (and so its parity pad) is known, which the card cannot correct:
    // the driver's own decoder takes those chunks.
    void install_header_codec() {
        ch->lebmap->mac_engine = mac_engine_create(tessela_channel_name(ch), ch->geometry.data_pads);
        ASSERT_NE(ch->lebmap->mac_engine, nullptr);
        ASSERT_EQ(soft_ecc_.attach(ch, &kEccHost), 0);
    }
    void free_header_codec() {
        soft_ecc_.detach();
        if (ch && ch->lebmap && ch->lebmap->mac_engine) bch_codec_free(ch->lebmap->mac_engine);
        if (ch && ch->lebmap) ch->lebmap->mac_engine = nullptr;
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
    ChannelSoftEcc soft_ecc_;

    // The driver objects of the store. An attached device goes by a detach without its checkpoint: the
    // image the next instance starts from is saved already, so nothing the detach sends reaches it.
    // The rig's own device is freed without a word to the channel.
    void drop_store() {
        if (!bdev) return;
        if (attached_) {
            nrv_bdev_detach(bdev, NRV_DETACH_FORCE | NRV_DETACH_SKIP_CHECKPOINT);
            forget_device();
            return;
        }
        if (log->vmap) nrv_validity_map_destroy(&log->vmap);
        if (bdev->mdtree) mdtree_destroy(bdev->mdtree);
        bdev->mdtree = nullptr;
        rig_.while_stopped([&] {
            ch->client_ops = &chan_rig::kClientOps;
            ch->client_context = nullptr;
        });
        if (table_) nrv_log_teardown(log);
        nrv_bdev_unbind_log(bdev);
        nrv_bdev_free(bdev);
        bdev = nullptr;
        log = nullptr;
        if (table_) nrv_leb_table_free(table_);
        table_ = nullptr;
    }

    int report(const char* step, int rc) {
        if (getenv("CRASH_DEBUG")) {
            printf("bring-up: %s failed (%d)\n", step, rc);
            for (auto& l : nrvplat::debug_capture()) printf("%s", l.text.c_str());
        }
        return rc;
    }

    // ---- Power cut ----

    // The fault's id.
    int cut_after(uint64_t media_ops, nrvcard::PowerCutMode mode) {
        nrvcard::Fault f;
        f.kind = nrvcard::FaultKind::power_cut;
        f.when.kind = nrvcard::FaultWhen::Kind::after_media_ops;
        f.when.media_ops = media_ops;
        f.power_cut = mode;
        return card().inject(f);
    }
    bool power_lost() { return card().power_lost(); }

    // The clock, moved on by a thread of its own: only while the channel makes no progress and a thread
    // sleeps on it (flush deadlines), by less than the watchdog would take for a stuck request; once the
    // power is gone, in large steps, so that the watchdog ends what will never complete.
    void start_clock() {
        if (clock_.joinable()) return;
        clock_stop_ = false;
        clock_ = std::thread([this] {
            constexpr uint64_t kStep = 100000, kForcedStep = 10000000;   // 10 ms, 1 s
            uint64_t seen = progress();
            auto quiet_since = std::chrono::steady_clock::now();
            while (!clock_stop_) {
                const auto now = std::chrono::steady_clock::now();
                if (progress() != seen) {
                    seen = progress();
                    quiet_since = now;
                }
                const bool lost = power_lost();
                if (nrvplat::blocked_waiters() > 0 && (lost || now - quiet_since > std::chrono::milliseconds(1)))
                    nrvplat::clock_advance(lost ? kForcedStep : kStep);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    void stop_clock() {
        if (!clock_.joinable()) return;
        clock_stop_ = true;
        clock_.join();
    }
    uint64_t progress() {
        tessela_channel* c = ch;
        uint64_t n = 0;
        for (uint32_t t = 0; t < TESSELA_STAT_TYPES; ++t) n += knrv_atomic_load(&c->stats.completed[t]);
        return n;
    }

    // ---- What the store holds ----

    // Valid counts of every EB of the log.
    std::vector<int32_t> valid_counts() const {
        std::vector<int32_t> v;
        for (uint16_t eb = log->first_eb; eb < log->first_eb + log->eb_count; ++eb) v.push_back((int32_t)table_[eb].valid_count);
        return v;
    }
    // Total valid packets that the map does not reference (LEB records, trim notes).
    int32_t extra_valid() {
        int64_t total = 0;
        for (int32_t n : valid_counts()) total += n;
        return (int32_t)(total - (int64_t)mapped().size());
    }

    // The validity map against the metadata map: a packet's bit is set exactly when the map references
    // it or it is one of the log's own valid records (a LEB record, a trim note), no packet is mapped
    // twice, and each EB's valid count is its set bits. Empty, or what is wrong.
    std::string check_validity() {
        std::map<uint64_t, uint64_t> referenced;   // gpkt -> lba
        for (auto [lba, g] : mapped()) {
            if (!referenced.emplace(g, lba).second)
                return "packet " + std::to_string(g) + " mapped by " + std::to_string(referenced[g]) + " and " +
                       std::to_string(lba);
        }
        const uint32_t H = log->geometry.header_area, P = log->geometry.packet_bytes;
        for (uint16_t eb = log->first_eb; eb < log->first_eb + log->eb_count; ++eb) {
            int32_t bits = 0;
            const uint32_t packets = nrv_log_eb_area_packets(log, eb);
            for (uint32_t k = 0; k < packets; ++k) {
                const bool set = valid_bit(eb, k), mapped = referenced.count(nrv_gpkt_make(log, eb, k)) != 0;
                bits += set;
                if (mapped && !set) return "EB " + std::to_string(eb) + " packet " + std::to_string(k) + " mapped, bit clear";
                if (!set || mapped) continue;
                uint8_t h[NRV_PACKET_HEADER_BYTES];
                if (nrv_log_read_bytes(log, eb, H + k * P, h, sizeof(h), 0))
                    return "EB " + std::to_string(eb) + " packet " + std::to_string(k) + " valid, unreadable";
                const nrv_packet_header d = nrv_packet_header_decode(h);
                if (nrv_log_opcode_class(d.opcode) != NRV_OP_SYSTEM ||
                    !(nrv_slba_is_leb_record(d.lba) || nrv_slba_is_trim_note(d.lba)))
                    return "EB " + std::to_string(eb) + " packet " + std::to_string(k) + " valid, not mapped";
            }
            if (bits != table_[eb].valid_count)
                return "EB " + std::to_string(eb) + " valid count " + std::to_string(table_[eb].valid_count) +
                       ", bits " + std::to_string(bits);
        }
        return "";
    }

private:
    bool attached_ = false;   // bdev came from nrv_bdev_attach
    std::thread clock_;
    std::atomic<bool> clock_stop_{false};
    int instances_ = 0;
};

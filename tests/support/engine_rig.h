// A channel of the request engine on the simulated card: the card behind a BAR mapping, its interrupt
// through the kernel stand-in's interrupt controller to a deferred call that drains the completion
// ring, the per-processor completion workers and the channel's worker thread. The prepare and issue
// slots of erase, append, read and set append point are written here from the card's contract, as
// the channel command layer will write them: raw data only, a read within one bank page.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hcq_rig.h"
#include "kernel_fixture.h"
#include "nrvcard/card.h"
#include "nrvplat/hardware.h"
#include "nrvplat/kernel.h"

#include "common/nand_dev.h"
#include "nand/completion_ring.h"
#include "nand/completion_workers.h"
#include "nand/flush_record.h"
#include "nand/intr_config.h"
#include "nrv-port/knrv_bar.h"
#include "nand/request_issue.h"
#include "nand/request_sched.h"
#include "nand/request_submit.h"
#include "nand/request_sync.h"
#include "nrv-port/cpu_workers.h"
#include "nrv-port/knrv_atomic.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_list.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_reg.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/knrv_time.h"

namespace engine_rig {

constexpr uint32_t kVector = 0x41;
constexpr KIRQL kDeviceIrql = 6;
constexpr uint32_t kPktzCmd = 0x300, kDpktCmd = 0x340;
constexpr uint32_t kDataWord = 0x10000000u;    // kind 0 with bit 28: data through the engine
constexpr uint32_t kUnitBytes = 4096;
constexpr uint32_t kBankPage = rig::kChunksPerBankPage * rig::kChunk;  // data bytes of a bank page

// Packetizer or depacketizer data words for n bytes: below 4 KiB one word, else 4 KiB units and the rest.
inline std::vector<uint32_t> data_words(uint32_t n) {
    auto word = [](uint32_t count, uint32_t unit_bytes) { return kDataWord | count << 3 | (unit_bytes / 8) << 18; };
    if (n < kUnitBytes) return {word(1, n)};
    std::vector<uint32_t> words{word(n / kUnitBytes, kUnitBytes)};
    if (n % kUnitBytes) words.push_back(word(1, n % kUnitBytes));
    return words;
}

inline uint32_t banks_of(tessela_channel* ch) { return ch->geometry.banks; }

// ---- Slots ----

inline int prepare_erase(tessela_channel* ch, tessela_request* rq) {
    if (rq->leb >= ch->geometry.num_erase_blocks) return -22;
    for (uint32_t b = 0; b < banks_of(ch); ++b) {
        rq->resource_needs[TESSELA_RES_BANK_CMD + b] = 1;
        rq->resource_needs[TESSELA_RES_BANK_PARAM + b] = 3;
    }
    return 0;
}
inline void issue_erase(tessela_channel* ch, tessela_request* rq) { emit_erase_op(ch, rq, rq->leb); }

// Every page the append may open reserves what its flush record takes from it.
inline int prepare_append(tessela_channel* ch, tessela_request* rq) {
    if (rq->data_op != TESSELA_DATA_RAW || rq->size == 0 || rq->size % ch->geometry.chunk_size) return -22;
    const uint32_t records = rq->size / kBankPage + 2;
    rq->resource_needs[TESSELA_RES_PACKETIZER] = (uint32_t)data_words(rq->size).size() + 2 * records;
    rq->resource_needs[TESSELA_RES_FLUSH_PAGES] = records;
    rq->resource_needs[TESSELA_RES_DMA_WRITE] = rq->sgl ? rq->sgl->num_entries : 0;
    for (uint32_t b = 0; b < banks_of(ch); ++b) {
        rq->resource_needs[TESSELA_RES_BANK_CMD + b] = 2 * records;
        rq->resource_needs[TESSELA_RES_BANK_PARAM + b] = 10 * records;
    }
    return 0;
}
inline void issue_append(tessela_channel* ch, tessela_request* rq) {
    rq->leb = tessela_leb_addr_leb(ch->append_point);
    rq->offset = tessela_leb_addr_offset(ch->append_point);
    for (uint32_t w : data_words(rq->size)) {
        tessela_request_charge(rq, TESSELA_RES_PACKETIZER, 1);
        tessela_hcq_reg(ch, kPktzCmd, w);
    }
    tessela_dma_request(rq, TESSELA_DMA_WRITE, 0);
    tessela_advance_append_point(ch, &ch->append_point, rq, rq->size);
    rq->append_point_after = ch->append_point;
}

inline int prepare_read(tessela_channel* ch, tessela_request* rq) {
    const uint32_t chunk = ch->geometry.chunk_size;
    if (rq->data_op != TESSELA_DATA_RAW || rq->size == 0 || rq->size % chunk || rq->offset % chunk) return -22;
    tessela_leb_pos pos{};
    if (tessela_leb_offset_split(ch, tessela_leb_addr_make(rq->leb, rq->offset), &pos) < 0) return -22;
    if (pos.offset + rq->size > tessela_leb_bank_page_bytes(ch, rq->leb, pos.page)) return -22;
    const uint32_t bank = pos.page % banks_of(ch);
    rq->read_class = TESSELA_READ_BANK;
    rq->read_bank = bank;
    rq->resource_needs[TESSELA_RES_BANK_CMD + bank] = 1;
    rq->resource_needs[TESSELA_RES_BANK_PARAM + bank] = 5;
    rq->resource_needs[TESSELA_RES_DEPACKETIZER] = (uint32_t)data_words(rq->size).size();
    rq->resource_needs[TESSELA_RES_DMA_READ] = rq->sgl ? rq->sgl->num_entries : 0;
    rq->resource_needs[TESSELA_RES_NAND_BUSY] = 1;
    return 0;
}
inline void issue_read(tessela_channel* ch, tessela_request* rq) {
    rig::read_page(ch, rq, tessela_leb_addr_make(rq->leb, rq->offset), rq->size);
    for (uint32_t w : data_words(rq->size)) {
        tessela_request_charge(rq, TESSELA_RES_DEPACKETIZER, 1);
        tessela_hcq_reg(ch, kDpktCmd, w);
        ch->depacketizer_tag++;
    }
    rq->depacketizer_tags[1] = ch->depacketizer_tag;
    tessela_dma_request(rq, TESSELA_DMA_READ, 0);
}

inline int prepare_set_append_point(tessela_channel*, tessela_request*) { return 0; }
// A page left open elsewhere is padded first: nothing may be written after the append point moves.
inline void issue_set_append_point(tessela_channel* ch, tessela_request* rq) {
    if (tessela_page_open(ch)) tessela_sync_open_page(ch, rq);
    ch->append_point = tessela_leb_addr_make(rq->leb, rq->offset);
    rq->append_point_after = ch->append_point;
}

// The single-plane depacketizer layout of a read (the read command layer's, for whole chunks).
inline int read_layout(tessela_channel* ch, tessela_request*, uint16_t leb, uint16_t page, uint32_t offset,
                       uint32_t bytes, tessela_read_layout* layout) {
    const lebmap_row* row = lebmap_get_row(ch, leb);
    const uint32_t bank = page % banks_of(ch);
    const uint32_t mask = row->data_mask[bank], n = (uint32_t)__builtin_popcount(mask);
    const uint32_t l = offset, m = bytes;
    const uint32_t d = l % n, e = (d + m + n - 1) / n, t = e * tessela_padded_pads(ch);
    tessela_hcq_reg(ch, 0x1558, m / 8 | (t / tessela_layout_divisor(ch)) << 16);
    tessela_hcq_reg(ch, 0x1588, mask);
    tessela_hcq_reg(ch, 0x158C, d);
    layout->transfer[0] = t;
    layout->column_offset[0] = l / n * n;
    return 0;
}

// What the NAND-side initialisation leaves in the card (page offset, value): counts cleared, banks and
// pads enabled, ECC on, the fill patterns latched.
inline std::vector<std::pair<uint32_t, uint32_t>> card_init_writes(uint32_t banks) {
    return {{0x1540, 0},          {0x124, (1u << banks) - 1}, {0x41C, 4},          {0x420, 1},
            {0x1038, 0xFFFFFFFF}, {0x320, 0xF7F7F7F7},        {0x324, 0xF7F7F7F7}, {0x328, 0xF3F3F3F3},
            {0x32C, 0xF3F3F3F3}};
}

// Fills the slots the channel command layer leaves empty, and puts back what was there.
class Slots {
public:
    Slots() : saved_(tessela_request_ops) {
        set(TESSELA_REQ_ERASE, prepare_erase, issue_erase);
        set(TESSELA_REQ_APPEND, prepare_append, issue_append);
        set(TESSELA_REQ_READ, prepare_read, issue_read);
        set(TESSELA_REQ_SET_APPEND_POINT, prepare_set_append_point, issue_set_append_point);
    }
    ~Slots() { tessela_request_ops = saved_; }

private:
    static void set(int type, tessela_prepare_fn prepare, tessela_issue_fn issue) {
        tessela_request_ops.prepare[type] = prepare;
        tessela_request_ops.issue[type] = issue;
    }
    tessela_request_ops_table saved_;
};

struct Options {
    nrvcard::RunMode mode = nrvcard::RunMode::inline_mode;
    bool worker = true;          // run the channel's worker thread; else the test calls the service routine
    uint32_t max_requests = 1024;
    std::function<void(nrvcard::CardConfig&)> card;
};

// The channel, its card and everything around it, for one kernel.
class Rig {
public:
    ~Rig() { stop(); }

    // False (with the reason in error) when something could not be set up.
    bool start(const Options& options) {
        options_ = options;
        knrv_read_system_version();
        knrv_store_system_version();
        knrv_lookup_optional_routines();
        knrv_rwlock_select();
        nrvcard::CardConfig config;
        config.run_mode = options.mode;
        if (options.card) options.card(config);
        card_ = std::make_unique<nrvcard::Card>(config);
        card_->set_violation_handler([this](const nrvcard::Violation& v) {
            std::lock_guard<std::mutex> l(mu_);
            violations_.push_back(v.check + ": " + v.detail);
        });
        if (!nrvplat::mmio_register(
                rig::kBarPhysical, rig::kBarBytes, [this](uint64_t off) { return card_->mmio_read32(off); },
                [this](uint64_t off, uint32_t v) {
                    if (record_writes) {
                        std::lock_guard<std::mutex> l(mu_);
                        writes_.push_back({v, (uint32_t)off});
                    }
                    card_->mmio_write32(off, v);
                }))
            return fail("BAR");
        mapped_ = true;
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)rig::kBarPhysical;
        bar_ = MmMapIoSpace(pa, rig::kBarBytes, MmNonCached);
        if (!bar_) return fail("mapping");
        dev_ = (nand_dev*)std::calloc(1, sizeof(nand_dev));
        ch_ = &dev_->channel;
        std::strcpy(dev_->name, "vrc0");
        std::strcpy(dev_->short_name, "vrc0");
        std::strcpy(ch_->name, "vrc0");
        dev_->self = dev_;
        ch_->dev = dev_;
        ch_->master = ch_;
        bar_window_init(&dev_->window, bar_, 0, 0);
        ch_->window = &dev_->window;
        knrv_state_init(&ch_->state, TESSELA_CHANNEL_RUNNING);
        knrv_state_init(&ch_->attach_state, 1);
        ch_->last_state = TESSELA_CHANNEL_RUNNING;
        ch_->firmware_kind = 2;
        ch_->ecc_chunk_tag = 1;  // the card counts chunks from 1 too
        ch_->last_progress_us = ch_->last_completion_us = knrv_uptime_us();
        rig::install_geometry(ch_);
        ch_->cmd_hooks.read_layout = read_layout;
        tessela_intr_init(ch_);
        if (tessela_create_request_caches() < 0) return fail("caches");
        caches_ = true;
        tessela_num_request_structures = (int32_t)options.max_requests;
        if (tessela_hcq_create(ch_) < 0 || tessela_cq_create(ch_) < 0) return fail("rings");
        init_resource_limits(ch_);
        if (tessela_initialize_request_allocator(ch_) < 0 || init_request_queues(ch_) < 0) return fail("pools");
        for (const auto& [off, value] : card_init_writes(banks_of(ch_))) page_write(off, value);
        // The scrambler support the NAND-side initialisation takes from the capabilities (0x1204): the
        // card scrambles whenever it reports a scrambler, so seed words must count whole chunks then.
        const uint32_t caps = bar_read32(bar_reg(ch_->window, 0x1204), ch_->window);
        ch_->scramble_fixed = caps > 0x3FFFFFFFu;
        ch_->scramble_seeded = (caps >> 31) & 1u;
        ch_->scramble_bypass_written = 0;
        dma_engine_start(ch_);
        KeInitializeDpc(&dpc_, [](KDPC*, PVOID ctx, PVOID, PVOID) { tessela_process_completions((tessela_channel*)ctx); },
                        ch_);
        connection_ = nrvplat::irq_connect(kVector, 0, 0, isr, this, kDeviceIrql);
        if (connection_ <= 0) return fail("interrupt");
        card_->set_interrupt_sink([](unsigned) { nrvplat::irq_raise(kVector); });
        tessela_cq_enable_interrupts(ch_);
        tessela_completion_workers_register();
        if (cpu_workers_start() < 0) return fail("completion workers");
        workers_ = true;
        ch_->bus_check_enabled = 1;
        if (options.worker) start_worker();
        return true;
    }

    void start_worker() {
        knrv_atomic_fetch_and(&ch_->flags, ~(LONG)(TESSELA_CHF_WORKER1_EXITED | TESSELA_CHF_STOP));
        knrv_kthread_create(tessela_channel_worker, ch_, dev_, "%s-worker", dev_->short_name);
        worker_ = true;
    }

    // Makes a change of what the worker reads unlocked (the client operations) while no worker runs.
    void while_stopped(const std::function<void()>& change) {
        const bool was = worker_;
        stop_worker();
        change();
        if (was) start_worker();
    }

    void stop_worker() {
        if (!worker_) return;
        knrv_atomic_fetch_or(&ch_->flags, (LONG)TESSELA_CHF_STOP);
        knrv_spin_lock(&ch_->worker_lock);
        knrv_cv_broadcast(&ch_->worker_wake);
        knrv_spin_unlock(&ch_->worker_lock);
        knrv_spin_lock(&ch_->worker_exit_lock);
        while (!(knrv_atomic_load(&ch_->flags) & (LONG)TESSELA_CHF_WORKER1_EXITED))
            knrv_cv_wait(&ch_->worker_exit, &ch_->worker_exit_lock, 1000, FALSE);
        knrv_spin_unlock(&ch_->worker_exit_lock);
        // The channel itself goes on: the test drives its service routine from here.
        knrv_atomic_fetch_and(&ch_->flags, ~(LONG)TESSELA_CHF_STOP);
        worker_ = false;
    }

    void stop() {
        if (card_) card_->set_interrupt_sink(nullptr);
        if (connection_ > 0) {
            nrvplat::irq_settle();
            nrvplat::irq_disconnect(connection_);
            connection_ = 0;
            KeFlushQueuedDpcs();
        }
        if (ch_) stop_worker();
        if (workers_) cpu_workers_stop();
        workers_ = false;
        cpu_workers_register_ops(nullptr);
        if (ch_) {
            dma_engine_reset(ch_);
            tessela_free_request_queues(ch_);
            tessela_free_request_allocator(ch_);
            tessela_cq_destroy(ch_);
            tessela_hcq_destroy(ch_);
            std::free(ch_->lebmap);
            delete[] ch_->eb_info_table;
            std::free(dev_);
            ch_ = nullptr;
            dev_ = nullptr;
        }
        if (caches_) {
            tessela_destroy_request_cache(&tessela_request_cache);
            tessela_destroy_request_cache(&norvan_ioctx_cache);
            caches_ = false;
        }
        if (bar_) MmUnmapIoSpace(bar_, rig::kBarBytes);
        bar_ = nullptr;
        if (mapped_) nrvplat::mmio_unregister(rig::kBarPhysical);
        mapped_ = false;
        card_.reset();
    }

    tessela_channel* channel() { return ch_; }
    nrvcard::Card& card() { return *card_; }
    const std::string& error() const { return error_; }

    void page_write(uint32_t off, uint32_t v) { knrv_reg_write32(ch_->window->window_page + off, v); }

    std::vector<std::string> violations() {
        std::lock_guard<std::mutex> l(mu_);
        return violations_;
    }
    // Direct writes to a BAR offset since recording began.
    std::vector<uint32_t> written(uint32_t bar_offset) {
        std::lock_guard<std::mutex> l(mu_);
        std::vector<uint32_t> v;
        for (const rig::Entry& e : writes_) {
            if (e.offset == bar_offset) v.push_back(e.value);
        }
        return v;
    }
    std::atomic<bool> record_writes{false};

private:
    static bool isr(void* context, uint32_t) {
        Rig* self = (Rig*)context;
        KeInsertQueueDpc(&self->dpc_, nullptr, nullptr);
        return true;
    }
    bool fail(const char* what) {
        error_ = what;
        return false;
    }

    Options options_;
    std::unique_ptr<nrvcard::Card> card_;
    void* bar_ = nullptr;
    bool mapped_ = false, caches_ = false, workers_ = false, worker_ = false;
    nand_dev* dev_ = nullptr;
    tessela_channel* ch_ = nullptr;
    KDPC dpc_{};
    int connection_ = 0;
    std::string error_;
    std::mutex mu_;
    std::vector<std::string> violations_;
    std::vector<rig::Entry> writes_;
};

// What a request's callback saw; the test keeps the request and frees it.
struct Outcome {
    std::atomic<int> completions{0};
    std::atomic<int> error{1};
    std::atomic<uint32_t> bytes{0};
};

// The block layer's area of the I/O context carries the test's record.
inline void attach_outcome(tessela_request* rq, Outcome* outcome) {
    std::memcpy(rq->ioctx->bio.body, &outcome, sizeof(outcome));
}
inline Outcome* outcome_of(tessela_request* rq) {
    Outcome* o = nullptr;
    std::memcpy(&o, rq->ioctx->bio.body, sizeof(o));
    return o;
}
inline void record_outcome(tessela_request* head, LIST_ENTRY*) {
    Outcome* o = outcome_of(head);
    o->error = head->chain_errno;
    o->bytes = head->bytes_done;
    o->completions++;
}

// Kernel pool memory the card may reach by DMA.
class Buffer {
public:
    explicit Buffer(size_t bytes) : bytes_(bytes), data_((uint8_t*)knrv_malloc(bytes, KNRV_TAG_LARGE)) {}
    ~Buffer() { knrv_free(data_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return bytes_; }
    void fill(uint8_t seed) {
        for (size_t i = 0; i < bytes_; ++i) data_[i] = (uint8_t)(seed + i * 7 + (i >> 9));
    }
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + bytes_); }

private:
    size_t bytes_;
    uint8_t* data_;
};

}  // namespace engine_rig

// The rig on the kernel fixture, with helpers that build, submit and wait for requests.
class EngineTest : public KernelTest {
protected:
    virtual void options(engine_rig::Options& o) { (void)o; }
    // The rig's own raw-data slots, for tests of the engine alone; false keeps the driver's.
    virtual bool rig_slots() const { return true; }

    void SetUp() override {
        KernelTest::SetUp();
        if (HasFatalFailure()) return;
        nrvplat::clear_debug_capture();
        if (rig_slots()) slots_ = std::make_unique<engine_rig::Slots>();
        engine_rig::Options o;
        options(o);
        ASSERT_TRUE(rig_.start(o)) << rig_.error();
        ch = rig_.channel();
    }
    void TearDown() override {
        for (tessela_request* rq : kept_) free_chain(rq);
        kept_.clear();
        if (!allow_violations_) {
            for (const std::string& v : rig_.violations()) ADD_FAILURE() << "card protocol violation " << v;
        }
        rig_.stop();
        slots_.reset();
        KernelTest::TearDown();
    }

    nrvcard::Card& card() { return rig_.card(); }
    // A media or engine fault of the card, where and how long the test says.
    int inject(nrvcard::FaultKind kind, int bank = nrvcard::any, int pad = nrvcard::any, bool sticky = false,
               int block = nrvcard::any) {
        nrvcard::Fault f;
        f.kind = kind;
        f.where.bank = bank;
        f.where.pad = pad;
        f.where.block = block;
        f.sticky = sticky;
        return card().inject(f);
    }

    // A request kept by the test, its outcome recorded by its callback.
    tessela_request* request(int32_t type, uint16_t leb = 0, uint32_t offset = 0, uint64_t flags = 0) {
        norvan_ioctx* ioctx = tessela_request_alloc(ch, TESSELA_ALLOC_WAIT);
        EXPECT_NE(ioctx, nullptr);
        if (!ioctx) return nullptr;
        tessela_request* rq = ioctx->request;
        rq->type = type;
        rq->leb = leb;
        rq->offset = offset;
        rq->flags |= flags | TESSELA_REQ_KEEP;
        rq->callback = engine_rig::record_outcome;
        outcomes_.push_back(std::make_unique<engine_rig::Outcome>());
        engine_rig::attach_outcome(rq, outcomes_.back().get());
        kept_.push_back(rq);
        return rq;
    }
    tessela_request* with_data(tessela_request* rq, engine_rig::Buffer& buffer, uint32_t length = 0) {
        rq->size = length ? length : (uint32_t)buffer.size();
        rq->data_op = TESSELA_DATA_RAW;
        rq->data = buffer.data();
        EXPECT_EQ(knrv_sgl_map_buffer(rq->sgl, buffer.data(), rq->size), 0);
        EXPECT_EQ(tessela_request_map_sgl(rq), 0);
        return rq;
    }
    engine_rig::Outcome& outcome(tessela_request* rq) { return *engine_rig::outcome_of(rq); }
    // What the owner of a kept request does before it uses the request again: the defaults of a new
    // request, with its I/O context, SG list (left as it is), callback and outcome kept.
    void reuse(tessela_request* rq) {
        norvan_ioctx* ioctx = rq->ioctx;
        knrv_sgl* sgl = rq->sgl;
        const tessela_request_callback callback = rq->callback;
        outcome(rq).completions = 0;
        tessela_request_init(rq);
        rq->pending = 1;
        rq->ioctx = ioctx;
        rq->sgl = sgl;
        rq->flags = TESSELA_REQ_KEEP;
        rq->callback = callback;
        ioctx->state = 0;
    }
    bool done(tessela_request* rq) { return outcome(rq).completions.load() > 0; }
    // Waits for the request's completion: 0 or its error, 1 when it never came.
    int wait(tessela_request* rq) {
        if (!eventually([&] { return done(rq); })) return 1;
        return outcome(rq).error.load();
    }
    void forget(tessela_request* rq) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (*it == rq) {
                kept_.erase(it);
                break;
            }
        }
        free_chain(rq);
    }
    // Before the rig stops and starts again: the kept requests belong to the channel that goes.
    void forget_all() {
        for (tessela_request* rq : kept_) free_chain(rq);
        kept_.clear();
    }
    // A kept chain goes back whole: its members, then its head.
    static void free_chain(tessela_request* head) {
        LIST_ENTRY* link;
        while ((link = knrv_list_pop_head(&head->chain_link)) != nullptr)
            tessela_request_free(KNRV_CONTAINER(link, tessela_request, chain_link));
        tessela_request_free(head);
    }

    // Synchronous helpers on the engine's own operations.
    int set_append_point(uint16_t leb, uint32_t offset = 0) {
        return tessela_sync_set_append_point(ch, tessela_leb_addr_make(leb, offset), nullptr);
    }
    int append(engine_rig::Buffer& data, uint64_t flags = 0, uint32_t priority = TESSELA_PRIORITY_NOW) {
        tessela_request* rq = with_data(request(TESSELA_REQ_APPEND, 0, 0, flags), data);
        rq->priority = priority;
        tessela_submit_request(rq);
        const int rc = wait(rq);
        forget(rq);
        return rc;
    }
    int read(uint16_t leb, uint32_t offset, engine_rig::Buffer& into) {
        return tessela_sync_read(ch, tessela_leb_addr_make(leb, offset), into.data(), (uint32_t)into.size(), 0);
    }

    // Moves the clock in steps until cond holds, giving the worker time to wait again between steps (a
    // wait begun after one advance would otherwise sleep through it): true once cond held.
    bool advance_until(const std::function<bool()>& cond, uint64_t step_units, int max_steps) {
        for (int i = 0; i < max_steps; ++i) {
            if (eventually_quick(cond)) return true;
            nrvplat::clock_advance(step_units);
        }
        return eventually_quick(cond);
    }
    static bool eventually_quick(const std::function<bool()>& cond) {
        for (int i = 0; i < 40; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return cond();
    }

    size_t logged(const std::string& text) {
        size_t n = 0;
        for (const nrvplat::DebugLine& line : nrvplat::debug_capture()) n += line.text.find(text) != std::string::npos;
        return n;
    }
    void allow_violations() {
        allow_violations_ = true;
        card().allow_violations(true);
    }

    engine_rig::Rig rig_;
    tessela_channel* ch = nullptr;

private:
    std::unique_ptr<engine_rig::Slots> slots_;
    std::vector<tessela_request*> kept_;
    std::vector<std::unique_ptr<engine_rig::Outcome>> outcomes_;
    bool allow_violations_ = false;
};

// The same tests against the inline and the threaded card.
class EngineModeTest : public EngineTest, public ::testing::WithParamInterface<nrvcard::RunMode> {
protected:
    void options(engine_rig::Options& o) override { o.mode = GetParam(); }
};

inline std::string run_mode_name(const ::testing::TestParamInfo<nrvcard::RunMode>& info) {
    return info.param == nrvcard::RunMode::threaded ? "threaded" : "inline";
}

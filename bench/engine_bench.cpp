// The request engine against the inline card: 4 KiB reads and appends through the engine at queue depth
// 1 and 32, and beside them the same command words, captured from the engine's ring, replayed straight
// into a second card with a completion ring drained by polling. The ratio says what the engine costs on
// top of the card it drives. Then the driver's channel commands in MB/s, beside the same card-only
// replay: sequential and random 4 KiB reads, and 128 KiB packet appends that cross EB transitions with
// their EB index.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "bench_kernel.h"
#include "chan_rig.h"
#include "engine_rig.h"

namespace {

using engine_rig::Buffer;
using Clock = std::chrono::steady_clock;

// Both benchmarks' small requests are 4 KiB, so a LEB or the filled log is addressed as slots of
// kIo bytes: slot 3 starts at byte 12288.
constexpr uint32_t kIo = 4096;
// prepare erases this range, both ends included. Reads stay in the first LEB, while appends walk
// upwards and stop at the last, because nothing beyond it has been erased for them.
constexpr uint16_t kFirstLeb = 1, kLastLeb = 15;
// The engine rig and its card are still alive while the words are replayed, so the second card's
// registers need an address range of their own.
constexpr uint64_t kBaselineBar = 0xE0000000ull;

// The words the engine published, in the order the card fetched them, cut where the requests of one
// batch had all completed.
struct Capture {
    // Batch 0 has to be the preparation, because the replay runs it without counting its time.
    // Take the capture once after preparing, and then after each measured batch.
    std::vector<std::vector<rig::Entry>> batches;
    uint32_t taken = 0;
    void take(tessela_channel* ch) {
        std::vector<rig::Entry> words;
        // The walk is modulo the ring: equal indices mean nothing new, and one take sees at most
        // TESSELA_HCQ_MASK entries. It must therefore run before the engine publishes a whole lap
        // past `taken`, or words are lost from the replay.
        for (uint32_t i = taken; i != ch->hcq->published; i = (i + 1) & TESSELA_HCQ_MASK)
            words.push_back({ch->hcq->ring[i].value, ch->hcq->ring[i].offset});
        taken = ch->hcq->published;
        batches.push_back(std::move(words));
    }
};

// Requests of one batch, reused from batch to batch.
struct Batch {
    std::vector<tessela_request*> requests;
    // Held by pointer so that a buffer stays where it is when the vector grows; the requests'
    // scatter lists and the captured words go on referring to its memory.
    std::vector<std::unique_ptr<Buffer>> buffers;
    std::atomic<int> done{0};
};

// The batch is found through the bytes of its pointer, which make and fresh copied into the bio
// body. A request set up any other way must store that pointer too before it uses this callback.
void count_done(tessela_request* head, LIST_ENTRY*) {
    Batch* batch;
    std::memcpy(&batch, head->ioctx->bio.body, sizeof(batch));
    batch->done.fetch_add(1, std::memory_order_release);
}

// Only what survives from one submission to the next is set here: the batch pointer and the mapped
// buffer. The request can't be submitted until refill has filled in the rest.
tessela_request* make(tessela_channel* ch, Batch* batch, Buffer* buffer) {
    tessela_request* rq = tessela_request_alloc(ch, TESSELA_ALLOC_WAIT)->request;
    std::memcpy(rq->ioctx->bio.body, &batch, sizeof(batch));
    knrv_sgl_map_buffer(rq->sgl, buffer->data(), kIo);
    return rq;
}

// Sets a kept request up again for its next submission.
void refill(tessela_request* rq, int32_t type, uint16_t leb, uint32_t offset) {
    norvan_ioctx* ioctx = rq->ioctx;
    knrv_sgl* sgl = rq->sgl;
    const knrv_sgl_map* map = rq->whole_map;
    (void)map;
    // The init resets the request, so the I/O context and scatter list are read out before it and
    // put back after it. Without them the request would lose its batch pointer and its buffer.
    tessela_request_init(rq);
    rq->pending = 1;
    rq->ioctx = ioctx;
    rq->sgl = sgl;
    rq->type = type;
    rq->leb = leb;
    rq->offset = offset;
    rq->size = kIo;
    rq->data_op = TESSELA_DATA_RAW;
    // The request is submitted again and again, so it must outlive its completion; whoever made it
    // frees it with tessela_request_free.
    rq->flags = TESSELA_REQ_KEEP | TESSELA_REQ_SIGNAL;
    rq->callback = count_done;
    ioctx->state = 0;
    tessela_request_map_sgl(rq);
}

// Submits the batch and sleeps on each request's completion, as a caller of the engine does.
void run_batch(tessela_channel* ch, Batch* batch) {
    (void)ch;
    batch->done.store(0, std::memory_order_relaxed);
    // All requests are submitted before the first wait, so the number of requests in the batch is
    // the queue depth. The waits go in submission order, but the call returns only when the
    // slowest is done, whatever order they finish in.
    for (tessela_request* rq : batch->requests) tessela_submit_request(rq);
    for (tessela_request* rq : batch->requests) tessela_request_wait(rq->ioctx);
}

// The card alone: a command ring, a completion ring polled after every doorbell.
class Baseline {
public:
    // Needs a started engine rig, whose channel supplies the bank geometry for the card's initial
    // writes. A failure may leave some of the resources taken; the destructor copes with that,
    // since the pointers it releases begin as null.
    bool start(engine_rig::Rig& engine) {
        nrvcard::CardConfig config;
        card_ = std::make_unique<nrvcard::Card>(config);
        if (!nrvplat::mmio_register(kBaselineBar, rig::kBarBytes, [this](uint64_t off) { return card_->mmio_read32(off); },
                                    [this](uint64_t off, uint32_t v) { card_->mmio_write32(off, v); }))
            return false;
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = (LONGLONG)kBaselineBar;
        bar_ = (volatile uint8_t*)MmMapIoSpace(pa, rig::kBarBytes, MmNonCached);
        ULONG64 cmd_bus = 0, cmpl_bus = 0;
        cmd_ = (rig::Entry*)knrv_alloc_dma_buffer(&cmd_bus);
        cmpl_ = (uint32_t*)knrv_alloc_dma_buffer(&cmpl_bus);
        if (!bar_ || !cmd_ || !cmpl_) return false;
        // Replay recognises a posted word by its not being TESSELA_CQ_EMPTY, so each slot has to
        // hold that value before the card learns where the ring is.
        for (uint32_t i = 0; i < TESSELA_CQ_WORDS; ++i) cmpl_[i] = TESSELA_CQ_EMPTY;
        // The second card gets the same initial writes as the engine's, for the same number of
        // banks, so that the captured words meet a card in a matching state.
        for (const auto& [off, value] : engine_rig::card_init_writes(engine.channel()->geometry.banks))
            write(rig::kPage0 + off, value);
        // The command ring is described by its bus address in two 32-bit halves, low then high,
        // and its size in bytes. The completion ring below is given in the same way.
        write(0x120, (uint32_t)cmd_bus);
        write(0x124, (uint32_t)(cmd_bus >> 32));
        write(0x128, TESSELA_HCQ_BYTES);
        write(0x4018, (uint32_t)cmpl_bus);
        write(0x401C, (uint32_t)(cmpl_bus >> 32));
        write(0x4020, TESSELA_CQ_BYTES);
        for (uint32_t control : {0x04u, 0x104u, 0x2004u}) write(control, 0xF903);
        write(0x4010, 1);
        return true;
    }
    ~Baseline() {
        // The card goes before the rings because it was handed their bus addresses. The null
        // checks cover a start that stopped halfway.
        card_.reset();
        if (bar_) MmUnmapIoSpace((void*)bar_, rig::kBarBytes);
        nrvplat::mmio_unregister(kBaselineBar);
        if (cmd_) knrv_free_dma_buffer(cmd_);
        if (cmpl_) knrv_free_dma_buffer(cmpl_);
    }
    // The words into the ring, one doorbell (two across the end), then every posted word taken.
    void replay(const std::vector<rig::Entry>& words) {
        const uint32_t start = write_;
        for (const rig::Entry& e : words) {
            cmd_[write_] = e;
            write_ = (write_ + 1) & TESSELA_HCQ_MASK;
        }
        // A doorbell carries a byte count, 8 per entry, and may not run across the ring's end.
        // Five words from two slots before the end leave write_ at 3 and ring 16 and then 24.
        // Ending exactly at the end leaves write_ at 0 and needs only the first; an empty batch
        // rings none.
        if (write_ < start) {
            write(0x118, (TESSELA_HCQ_ENTRIES - start) * 8);
            if (write_) write(0x118, write_ * 8);
        } else if (write_ != start) {
            write(0x118, (write_ - start) * 8);
        }
        uint32_t taken = 0;
        // Nothing waits here: only what the card has posted by the time the doorbell write returns
        // is taken. Each slot is set back to empty before moving on, or the next lap would take
        // the old word for a new one.
        while (cmpl_[reader_] != TESSELA_CQ_EMPTY) {
            cmpl_[reader_] = TESSELA_CQ_EMPTY;
            reader_ = (reader_ + 1) & TESSELA_CQ_MASK;
            ++taken;
        }
        // The slots are handed back with one write of their count instead of one write per word.
        if (taken) write(0x4028, taken);
    }
    size_t violations() const { return card_->violations().size(); }

private:
    void write(uint32_t off, uint32_t value) { knrv_reg_write32(bar_ + off, value); }
    std::unique_ptr<nrvcard::Card> card_;
    volatile uint8_t* bar_ = nullptr;
    rig::Entry* cmd_ = nullptr;
    uint32_t* cmpl_ = nullptr;
    uint32_t write_ = 0, reader_ = 0;
};

bool start_rig(benchmark::State& state, engine_rig::Rig& rig) {
    engine_rig::Options options;
    options.max_requests = 1024;
    if (rig.start(options)) return true;
    state.SkipWithError(rig.error().c_str());
    return false;
}

// Replays the captured batches into the card alone; the time of all but the first (the untimed
// preparation), whose batches alternate timed work and untimed LEB or EB changes.
bool replay(benchmark::State& state, engine_rig::Rig& rig, const Capture& capture, Baseline& baseline,
            uint64_t* card_ns) {
    if (!baseline.start(rig)) {
        state.SkipWithError("baseline");
        return false;
    }
    for (size_t b = 0; b < capture.batches.size(); ++b) {
        const auto start = Clock::now();
        baseline.replay(capture.batches[b]);
        // Batch 0 must still be replayed, as it erases and fills what the later words read or
        // append to, but its time is left out.
        if (b > 0) *card_ns += (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
    return true;
}

// Requests per second, kept under names such as "read qd32" for the closing table. A repeated run
// of the same benchmark overwrites its entry.
struct Figures {
    double engine_rps = 0, card_rps = 0;
};
std::map<std::string, Figures> figures;

enum class Kind { read, append };

// Erases the LEBs and, for reads, fills the first with data: the words of it replay untimed.
bool prepare(tessela_channel* ch, Kind kind, Batch* batch) {
    for (uint16_t leb = kFirstLeb; leb <= kLastLeb; ++leb) {
        if (tessela_sync_erase(ch, leb, nullptr, 0) != 0) return false;
    }
    if (tessela_sync_set_append_point(ch, tessela_leb_addr_make(kFirstLeb, 0), nullptr) != 0) return false;
    // Appends need only erased LEBs and an append point at the start of the first; the fill below
    // would use up the space they are measured on.
    if (kind == Kind::append) return true;
    const uint32_t leb_bytes = tessela_leb_size(ch, kFirstLeb);
    // The card alone replays these words later: their data must still be there then.
    batch->buffers.push_back(std::make_unique<Buffer>(kIo));
    Buffer& data = *batch->buffers.back();
    tessela_request* rq = make(ch, batch, &data);
    // Appends whole 4 KiB pages until the next would not fit, each filled with its page number's
    // low byte: offset 8192 gives 2.
    for (uint32_t offset = 0; offset + kIo <= leb_bytes; offset += kIo) {
        data.fill((uint8_t)(offset >> 12));
        refill(rq, TESSELA_REQ_APPEND, 0, 0);
        tessela_submit_request(rq);
        // The same buffer is refilled for the next page, so this append has to finish before the
        // loop goes round.
        tessela_request_wait(rq->ioctx);
    }
    tessela_request_free(rq);
    return tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH) == 0;
}

void engine_vs_card(benchmark::State& state, Kind kind) {
    const int depth = (int)state.range(0);
    BenchKernel kernel(true);
    engine_rig::Slots slots;
    engine_rig::Rig rig;
    if (!start_rig(state, rig)) return;
    tessela_channel* ch = rig.channel();
    Batch batch;
    for (int i = 0; i < depth; ++i) {
        batch.buffers.push_back(std::make_unique<Buffer>(kIo));
        batch.buffers.back()->fill((uint8_t)i);
        batch.requests.push_back(make(ch, &batch, batch.buffers.back().get()));
    }
    Capture capture;
    if (!prepare(ch, kind, &batch)) {
        state.SkipWithError("prepare");
        return;
    }
    // This makes batch 0, which holds everything up to here. Without it the preparation would be
    // captured together with the first measured requests.
    capture.take(ch);
    const uint32_t leb_bytes = tessela_leb_size(ch, kFirstLeb);
    const uint32_t reads_per_leb = leb_bytes / kIo;
    uint64_t done = 0, engine_ns = 0;
    for (auto _ : state) {
        if (kind == Kind::append) {
            const uint32_t offset = tessela_leb_addr_offset(ch->append_point);
            const uint16_t leb = tessela_leb_addr_leb(ch->append_point);
            // A batch has to fit whole into the current LEB. At depth 32 it takes 131072 bytes, so
            // with less than that left the append point moves to the next LEB first.
            if (offset + (uint32_t)depth * kIo > leb_bytes) {
                state.PauseTiming();
                if (leb == kLastLeb ||
                    tessela_sync_set_append_point(ch, tessela_leb_addr_make((uint16_t)(leb + 1), 0), nullptr) != 0) {
                    state.ResumeTiming();
                    state.SkipWithError("out of erased LEBs");
                    break;
                }
                // The words that moved the append point get a batch of their own, so the next one
                // holds just the requests' words.
                capture.take(ch);
                state.ResumeTiming();
            }
        }
        for (int i = 0; i < depth; ++i) {
            // Reads go through the first LEB in order and start again at its beginning. With 64
            // done, the fourth request of a batch takes slot 67, modulo the slots in the LEB.
            const uint32_t n = (uint32_t)((done + (uint64_t)i) % reads_per_leb);
            refill(batch.requests[i], kind == Kind::read ? TESSELA_REQ_READ : TESSELA_REQ_APPEND, kFirstLeb, n * kIo);
        }
        // This clock covers only submission to last completion. The benchmark's own time also
        // includes the refills, so the rates are computed from engine_ns.
        const auto start = Clock::now();
        run_batch(ch, &batch);
        engine_ns += (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        done += (uint64_t)depth;
        state.PauseTiming();
        capture.take(ch);
        state.ResumeTiming();
    }
    state.SetItemsProcessed((int64_t)done);

    // The same words into a card of its own, the untimed preparation first.
    Baseline baseline;
    uint64_t card_ns = 0;
    // The batch's buffers must still exist here, since the captured words refer to their memory.
    if (!replay(state, rig, capture, baseline, &card_ns)) return;
    Figures f;
    // For example, 4000 requests in 8 ms are 500000 per second. If the card alone reaches 2000000,
    // the ratio is 4. A time of zero gives a rate of 0 instead of a division by zero.
    f.engine_rps = engine_ns ? (double)done * 1e9 / (double)engine_ns : 0;
    f.card_rps = card_ns ? (double)done * 1e9 / (double)card_ns : 0;
    state.counters["engine_rps"] = f.engine_rps;
    state.counters["card_rps"] = f.card_rps;
    state.counters["ratio"] = f.card_rps > 0 ? f.card_rps / f.engine_rps : 0;
    state.counters["violations"] = (double)(baseline.violations() + rig.violations().size());
    figures[std::string(kind == Kind::read ? "read" : "append") + " qd" + std::to_string(depth)] = f;
    for (tessela_request* rq : batch.requests) tessela_request_free(rq);
}

void BM_EngineRead4k(benchmark::State& state) { engine_vs_card(state, Kind::read); }
void BM_EngineAppend4k(benchmark::State& state) { engine_vs_card(state, Kind::append); }
BENCHMARK(BM_EngineRead4k)->Arg(1)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineRead4k)->Arg(32)->Iterations(300)->Unit(benchmark::kMicrosecond);
// The iteration counts are fixed because appends use up erased space: 4000 at depth 1 write about
// 15.6 MiB, and 300 at depth 32 write 37.5 MiB, all of it within the LEBs that prepare erased.
BENCHMARK(BM_EngineAppend4k)->Arg(1)->Iterations(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineAppend4k)->Arg(32)->Iterations(300)->Unit(benchmark::kMicrosecond);

// ---- Channel commands ----

enum class Chan { sequential_read, random_read, append };
constexpr uint32_t kAppend = 128 * 1024;
// The EB before this one must exist as well, because the log is opened by advancing the append
// point from it.
constexpr uint16_t kFirstEb = 2;

struct Throughput {
    double engine_mbps = 0, card_mbps = 0;
};
std::map<std::string, Throughput> throughput;

// A fresh request of the channel commands over the buffer's first size bytes.
tessela_request* fresh(tessela_channel* ch, Batch* batch, Buffer* buffer, int32_t type, uint32_t op, uint16_t leb,
                       uint32_t offset, uint32_t size, uint64_t lba) {
    // Sets up a request for a single submission. The buffer must hold at least `size` bytes and
    // stay alive until the replay on the second card is over.
    tessela_request* rq = tessela_request_alloc(ch, TESSELA_ALLOC_WAIT)->request;
    std::memcpy(rq->ioctx->bio.body, &batch, sizeof(batch));
    rq->type = type;
    rq->data_op = op;
    rq->leb = leb;
    rq->offset = offset;
    rq->size = size;
    rq->data = buffer->data();
    rq->packet_format = chan_rig::kFormat;
    rq->header_opcode = chan_rig::kUserOpcode;
    rq->log_header = lba;
    rq->flags = TESSELA_REQ_KEEP | TESSELA_REQ_SIGNAL;
    rq->callback = count_done;
    knrv_sgl_map_buffer(rq->sgl, buffer->data(), size);
    tessela_request_map_sgl(rq);
    return rq;
}

void run_fresh(tessela_channel* ch, Batch* batch) {
    run_batch(ch, batch);
    // The requests carry the keep flag, so they are freed here, within the measured time; fresh
    // allocates them before the clock starts. The list is emptied for the next iteration to fill.
    for (tessela_request* rq : batch->requests) tessela_request_free(rq);
    batch->requests.clear();
}

void channel_vs_card(benchmark::State& state, Chan kind) {
    const int depth = (int)state.range(0);
    BenchKernel kernel(true);
    engine_rig::Rig rig;
    if (!start_rig(state, rig)) return;
    tessela_channel* ch = rig.channel();
    std::unique_ptr<ioc_pool> pools[3];
    chan_rig::Log log;
    for (uint16_t eb = kFirstEb; eb <= kLastLeb; ++eb) log.next.push_back(eb);
    chan_rig::log_of() = &log;
    // log_of() points at a local variable, so it has to be cleared before that goes away. Being
    // declared after the log, the pools and the rig, this runs before any of them is destroyed,
    // and on every early return too, including a failed install.
    struct Cleanup {
        tessela_channel* ch;
        std::unique_ptr<ioc_pool> (&pools)[3];
        ~Cleanup() {
            chan_rig::uninstall(ch, pools);
            chan_rig::log_of() = nullptr;
        }
    } cleanup{ch, pools};
    if (!chan_rig::install(ch, pools)) {
        state.SkipWithError("pools");
        return;
    }
    const uint32_t io = kind == Chan::append ? kAppend : kIo;
    Batch batch;
    for (int i = 0; i < depth; ++i) {
        batch.buffers.push_back(std::make_unique<Buffer>(io));
        batch.buffers.back()->fill((uint8_t)i);
    }
    // The log's first EB, from the one before it; reads have it filled first. The data of the fill
    // stays for the card alone to replay.
    Capture capture;
    uint16_t eb = 0;
    // The advance has to yield the first EB queued in the log. Reads address kFirstEb directly, so
    // any other result would send them to an EB that was not filled.
    if (tessela_sync_set_append_point(ch, tessela_leb_addr_make(kFirstEb - 1, 0), nullptr) != 0 ||
        tessela_sync_advance_append_point(ch, &chan_rig::kFormat, kFirstEb - 1, &eb) != 0 || eb != kFirstEb) {
        state.SkipWithError("open");
        return;
    }
    uint64_t lba = 0x100000;
    uint32_t filled = 0;
    Buffer fill(kAppend);
    fill.fill(3);
    if (kind != Chan::append) {
        // Read after the EB is opened, so that `filled` counts only the appended data and not what
        // lies before it.
        const uint32_t first = tessela_leb_addr_offset(ch->append_point);
        // Sixteen appends of 128 KiB, one at a time, make 2 MiB, which gives 512 slots of 4 KiB to
        // read.
        for (int i = 0; i < 16; ++i) {
            batch.requests.push_back(fresh(ch, &batch, &fill, TESSELA_REQ_APPEND, TESSELA_DATA_RAW, 0, 0, kAppend, 0));
            run_fresh(ch, &batch);
        }
        filled = tessela_leb_addr_offset(ch->append_point) - first;
        if (tessela_sync_barrier(ch, TESSELA_SYNC_FLUSH) != 0) {
            state.SkipWithError("flush");
            return;
        }
    }
    capture.take(ch);
    // Zero for appends, which is harmless because only the read branch divides by it.
    const uint32_t slots = filled / kIo;
    uint64_t done = 0, engine_ns = 0, seed = 12345;
    for (auto _ : state) {
        for (int i = 0; i < depth; ++i) {
            if (kind == Chan::append) {
                batch.requests.push_back(fresh(ch, &batch, batch.buffers[i].get(), TESSELA_REQ_APPEND,
                                               TESSELA_DATA_PACKETS, 0, 0, kAppend, lba));
                // Moves on by the number of kPayload units in one append, so that consecutive
                // appends carry consecutive log addresses.
                lba += kAppend / chan_rig::kPayload;
            } else {
                uint32_t n = (uint32_t)((done + (uint64_t)i) % slots);
                if (kind == Chan::random_read) {
                    // A linear congruential generator from a fixed seed, so each run reads the
                    // same slots. The slot comes from the upper bits, since the low bits of such a
                    // generator modulo 2^64 repeat after short periods.
                    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
                    n = (uint32_t)((seed >> 33) % slots);
                }
                batch.requests.push_back(fresh(ch, &batch, batch.buffers[i].get(), TESSELA_REQ_READ, TESSELA_DATA_RAW,
                                               kFirstEb, engine_rig::kBankPage * 2 + n * kIo, kIo, 0));
            }
        }
        const auto start = Clock::now();
        run_fresh(ch, &batch);
        engine_ns += (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        done += (uint64_t)depth;
        state.PauseTiming();
        capture.take(ch);
        // Stops while the log's list has just run dry, before another append could ask for an EB
        // that isn't there. A failed channel ends the run as well.
        if (log.next.empty() || tessela_channel_failed(ch)) {
            state.ResumeTiming();
            state.SkipWithError("out of EBs");
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed((int64_t)(done * io));
    Baseline baseline;
    uint64_t card_ns = 0;
    if (!replay(state, rig, capture, baseline, &card_ns)) return;
    Throughput t;
    // Decimal megabytes: 9600 reads of 4 KiB are 39.3 MB, and in 20 ms that makes about 1966 MB/s.
    const double mb = (double)(done * io) / 1e6;
    t.engine_mbps = engine_ns ? mb * 1e9 / (double)engine_ns : 0;
    t.card_mbps = card_ns ? mb * 1e9 / (double)card_ns : 0;
    state.counters["engine_MBps"] = t.engine_mbps;
    state.counters["card_MBps"] = t.card_mbps;
    state.counters["violations"] = (double)(baseline.violations() + rig.violations().size());
    const char* name = kind == Chan::append ? "append 128K" : kind == Chan::random_read ? "rand read 4K" : "seq read 4K";
    throughput[std::string(name) + " qd" + std::to_string(depth)] = t;
}

void BM_ChannelSequentialRead4k(benchmark::State& state) { channel_vs_card(state, Chan::sequential_read); }
void BM_ChannelRandomRead4k(benchmark::State& state) { channel_vs_card(state, Chan::random_read); }
void BM_ChannelAppend128k(benchmark::State& state) { channel_vs_card(state, Chan::append); }
BENCHMARK(BM_ChannelSequentialRead4k)->Arg(32)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChannelRandomRead4k)->Arg(32)->Iterations(300)->Unit(benchmark::kMicrosecond);
// Sixty batches of four append 30 MiB. The count is fixed because the log has only the EBs from
// kFirstEb to kLastLeb to give out.
BENCHMARK(BM_ChannelAppend128k)->Arg(4)->Iterations(60)->Unit(benchmark::kMicrosecond);

// The figures side by side once every run is done.
struct Report {
    // Prints as the program exits. The object is defined after both maps in the same file, so it
    // is destroyed before them and can still read them. A table with no entries, as after a
    // filtered run, is left out.
    ~Report() {
        if (!throughput.empty()) {
            std::printf("\n%-18s %14s %14s %8s\n", "channel commands", "engine+card MB/s", "card alone MB/s", "ratio");
            for (const auto& [name, t] : throughput)
                std::printf("%-18s %16.1f %15.1f %8.2f\n", name.c_str(), t.engine_mbps, t.card_mbps,
                            t.engine_mbps > 0 ? t.card_mbps / t.engine_mbps : 0.0);
        }
        if (figures.empty()) return;
        std::printf("\n%-12s %14s %14s %8s\n", "4 KiB", "engine+card/s", "card alone/s", "ratio");
        for (const auto& [name, f] : figures)
            std::printf("%-12s %14.0f %14.0f %8.2f\n", name.c_str(), f.engine_rps, f.card_rps,
                        f.engine_rps > 0 ? f.card_rps / f.engine_rps : 0.0);
    }
} report;

}  // namespace

// The fake companion cache driver. It knows the driver only as a peer does: a file on the control device,
// the raw controls sent with it, the entry point and the exchange table it answers, and the records those
// carry, laid out here from their offsets. It never includes the driver's headers.
#include "nrvstorage/companion.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "nrv/ioctl.h"
#include "nrvplat/kernel.h"
#include "nrvplat/objects.h"
#include "storage_internal.h"

namespace nrvstorage {
namespace {

// The entry point and its codes.
using ClientIoctl = int (*)(void* unused, uint32_t code, void* argument);
constexpr uint32_t kGetVersion = 0x40106850u;  // 16 bytes out: u64 version, a pointer
constexpr uint32_t kRegister = 0x41286851u;    // the 296-byte table, in and out
constexpr uint32_t kUnregister = 0x40086852u;  // 8 bytes, not read
constexpr uint64_t kInterfaceVersion = 10;

// The client-entry answer: block device +0, the disk's WDM device object +8, the entry point +16.
constexpr ULONG kEntryBytes = 24;
constexpr size_t kEntryBdevAt = 0, kEntryDiskAt = 8, kEntryIoctlAt = 16;

// The exchange table's slots of the driver's functions that the companion calls.
constexpr unsigned kOpenCountSlot = 14;    // (block device, flag): non-zero raises the open count
constexpr unsigned kBioSubmitSlot = 26;    // (bio) -> int: submits, or completes what it refused
constexpr unsigned kBioAllocSlot = 27;     // (block device) -> bio, waiting for a free one
using OpenCountFn = void (*)(void* bdev, int flag);
using BioSubmitFn = int (*)(void* bio);
using BioAllocFn = void* (*)(void* bdev);

// The block request's fields a submitter fills, by offset.
constexpr size_t kBioSizeAt = 40;         // u64 bytes
constexpr size_t kBioFirstSectorAt = 56;  // u64 LBA in device sectors
constexpr size_t kBioCommandAt = 64;      // u8
constexpr size_t kBioCallbackAt = 72;     // (bio, bytes done, status)
constexpr size_t kBioPrivateAt = 80;      // u64 for the callback's owner
constexpr uint8_t kBioDiscard = 3;
using BioCallback = void (*)(void* bio, uint64_t bytes_done, int32_t status);

// The internal discard record: u64 first sector +0, u64 sector count +8, 104 bytes in all.
constexpr ULONG kDiscardBytes = 104;

// Each round writes, reads back and discards one of these ranges of the binding's own span, so two
// bindings of one pipeline never share an LBA.
constexpr uint32_t kRoundBytes = 16384;  // at most, in whole sectors
constexpr unsigned kRanges = 16;
constexpr size_t kLogLimit = 4096;       // entries the completion log keeps; the counters go on

constexpr int kInstances = 4;
std::atomic<FakeCompanion*> g_instances[kInstances];

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

CompanionCall call_here(unsigned slot, uint64_t a, uint64_t b, uint64_t c) {
    CompanionCall call;
    call.slot = slot;
    call.processor = KeGetCurrentProcessorNumberEx(nullptr);
    call.irql = KeGetCurrentIrql();
    call.args[0] = a;
    call.args[1] = b;
    call.args[2] = c;
    return call;
}

uint64_t u(const void* p) { return (uint64_t)(uintptr_t)p; }

// Each instance has callbacks of its own, so a call reaching the wrong companion shows.
template <int I>
struct Callbacks {
    static FakeCompanion* self() { return g_instances[I].load(); }
    static void note(unsigned slot, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
        if (FakeCompanion* f = self()) f->on_call(call_here(slot, a, b, c));
    }
    // It submits no cache reads, so it has no buffer to lend a hole.
    static int read_mapping(void* bio, uint64_t run, uint64_t offset) {
        note(slot_read_mapping, u(bio), run, offset);
        return -6;
    }
    static int destage(void* item) {
        note(slot_destage, u(item));
        FakeCompanion* f = self();
        return f ? f->destage_answer() : INT_MAX;
    }
    static void kick(void* target) { note(slot_kick, u(target)); }
    static void release_target(void* target) { note(slot_release_target, u(target)); }
    static void departure(void* bdev) { note(slot_departure, u(bdev)); }
    static void write_done(void* bio, void* list) { note(slot_write_done, u(bio), u(list)); }
    static void destager_hook(void* target, uint64_t eb) { note(slot_destager_hook, u(target), eb); }
    static void read_done(void* bio) { note(slot_read_done, u(bio)); }

    static void fill(void** slots) {
        slots[slot_read_mapping] = reinterpret_cast<void*>(&read_mapping);
        slots[slot_destage] = reinterpret_cast<void*>(&destage);
        slots[slot_kick] = reinterpret_cast<void*>(&kick);
        slots[slot_release_target] = reinterpret_cast<void*>(&release_target);
        slots[slot_departure] = reinterpret_cast<void*>(&departure);
        slots[slot_write_done] = reinterpret_cast<void*>(&write_done);
        slots[slot_destager_hook] = reinterpret_cast<void*>(&destager_hook);
        slots[slot_read_done] = reinterpret_cast<void*>(&read_done);
    }
};

void fill_callbacks(int instance, void** slots) {
    switch (instance) {
    case 0: Callbacks<0>::fill(slots); break;
    case 1: Callbacks<1>::fill(slots); break;
    case 2: Callbacks<2>::fill(slots); break;
    default: Callbacks<3>::fill(slots); break;
    }
}

uint8_t pattern_byte(unsigned binding, uint64_t round, size_t i) {
    return (uint8_t)(binding * 71 + round * 13 + i * 7 + (i >> 9));
}

// Host memory the card reaches by DMA: whole pages, as the request-block senders want it.
uint8_t* dma_buffer(uint32_t bytes) { return static_cast<uint8_t*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096)); }

}  // namespace

struct FakeCompanion::Binding {
    FakeCompanion* owner = nullptr;
    unsigned index = 0;
    FILE_OBJECT* file = nullptr;
    void* bdev = nullptr;
    DEVICE_OBJECT* disk = nullptr;
    uint32_t sector_size = 0;
    uint64_t sectors = 0;
    uint32_t round_sectors = 0;
    bool holds = false;  // its open count and its reference on the disk
    std::atomic<bool> stop{false};
    std::mutex join_mu;
    std::thread thread;
    // Under the owner's lock.
    bool running = false;
    uint64_t in_flight = 0;
    uint64_t rounds = 0;
    uint32_t range_busy[kRanges] = {};
};

// A request of the companion's own that completes later.
struct FakeCompanion::Pending {
    Binding* binding = nullptr;
    unsigned range = 0;
    uint8_t record[kDiscardBytes] = {};
};

namespace {

void bio_done(void* bio, uint64_t bytes_done, int32_t status) {
    (void)bytes_done;
    auto* p = reinterpret_cast<FakeCompanion::Pending*>((uintptr_t)load<uint64_t>(static_cast<uint8_t*>(bio) + kBioPrivateAt));
    p->binding->owner->on_completion(p->binding, CompanionRequest::bio_discard, status, status != 0);
    // The bio is released by the driver once its callback returns.
    p->binding->owner->finish_pending(p);
}

NTSTATUS discard_done(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* p = static_cast<FakeCompanion::Pending*>(context);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    p->binding->owner->on_completion(p->binding, CompanionRequest::control_discard, status, !NT_SUCCESS(status));
    p->binding->owner->finish_pending(p);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// READ CAPACITY (16): the disk's block length and block count; false when it does not answer.
bool capacity(DEVICE_OBJECT* disk, uint32_t* block, uint64_t* blocks) {
    alignas(8) uint8_t answer[SCSI_READ_CAPACITY16_BYTES] = {};
    uint8_t cdb[16] = {SCSIOP_SERVICE_ACTION_IN16, SCSI_SERVICE_ACTION_READ_CAPACITY16};
    cdb[13] = SCSI_READ_CAPACITY16_BYTES;
    const SrbResult r = send_srb(disk, SRB_FUNCTION_EXECUTE_SCSI, cdb, 16, answer, sizeof answer, true);
    if (!NT_SUCCESS(r.status) || r.srb_status != SRB_STATUS_SUCCESS || r.information < sizeof answer) return false;
    *blocks = ((uint64_t)be32(answer) << 32 | be32(answer + 4)) + 1;
    *block = be32(answer + 8);
    return *block != 0 && *blocks != 0;
}

}  // namespace

FakeCompanion::FakeCompanion(CompanionOptions options) : options_(options) {
    for (int i = 0; i < kInstances; ++i) {
        FakeCompanion* none = nullptr;
        if (g_instances[i].compare_exchange_strong(none, this)) {
            instance_ = i;
            break;
        }
    }
}

FakeCompanion::~FakeCompanion() {
    // With the kernel gone there is no driver left to leave; only the threads are ours to end.
    if (nrvplat::kernel_running() && nrvplat::is_kernel_thread()) {
        leave();
    } else {
        for (auto& b : bindings_) {
            b->stop = true;
            if (b->thread.joinable()) b->thread.join();
        }
    }
    if (instance_ >= 0) g_instances[instance_] = nullptr;
}

CompanionBinding FakeCompanion::bind(const std::u16string& control_name) {
    CompanionBinding out;
    if (instance_ < 0) return out;  // every instance's callbacks are taken
    FILE_OBJECT* file = nullptr;
    out.create = nrvplat::io_create(control_name, &file);
    if (!NT_SUCCESS(out.create)) return out;
    auto fail = [&] {
        nrvplat::io_close(file);
        out.bdev = nullptr;
        out.disk = nullptr;
        return out;
    };
    // Method neither: the answer lands in the caller's buffer.
    uint8_t entry[kEntryBytes] = {};
    out.entry = nrvplat::io_device_control(file, NRV_INTERNAL_IOCTL_GET_CLIENT_ENTRY, nullptr, 0, entry, kEntryBytes,
                                           &out.entry_bytes);
    if (!NT_SUCCESS(out.entry) || out.entry_bytes < kEntryBytes) return fail();
    out.bdev = reinterpret_cast<void*>((uintptr_t)load<uint64_t>(entry + kEntryBdevAt));
    out.disk = reinterpret_cast<DEVICE_OBJECT*>((uintptr_t)load<uint64_t>(entry + kEntryDiskAt));
    auto entry_point = reinterpret_cast<ClientIoctl>((uintptr_t)load<uint64_t>(entry + kEntryIoctlAt));
    if (!out.bdev || !out.disk || !entry_point) return fail();

    std::lock_guard life(life_mu_);
    if (!registered()) {
        uint8_t version[16] = {};
        if (entry_point(nullptr, kGetVersion, version) != 0) return fail();
        out.version = load<uint64_t>(version);
        if (out.version != kInterfaceVersion) return fail();
        void* table[api_slots] = {};
        fill_callbacks(instance_, table);
        out.registration = entry_point(nullptr, kRegister, table);
        if (out.registration != 0) return fail();
        std::lock_guard lk(mu_);
        std::memcpy(api_, table, sizeof api_);
        client_ioctl_ = reinterpret_cast<void*>(entry_point);
        registered_ = true;
    } else {
        out.version = kInterfaceVersion;
        out.registration = 0;
    }
    auto b = std::make_unique<Binding>();
    b->owner = this;
    b->file = file;
    b->bdev = out.bdev;
    b->disk = out.disk;
    ObReferenceObject(b->disk);
    if (capacity(b->disk, &b->sector_size, &b->sectors))
        b->round_sectors = b->sector_size < kRoundBytes ? kRoundBytes / b->sector_size : 1;
    reinterpret_cast<OpenCountFn>(api_[kOpenCountSlot])(b->bdev, 1);
    b->holds = true;
    std::lock_guard lk(mu_);
    b->index = (unsigned)bindings_.size();
    bindings_.push_back(std::move(b));
    return out;
}

size_t FakeCompanion::bound() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& b : bindings_) n += b->holds ? 1 : 0;
    return n;
}

bool FakeCompanion::registered() const {
    std::lock_guard lk(mu_);
    return registered_;
}

std::vector<FakeCompanion::Binding*> FakeCompanion::all_bindings() const {
    std::lock_guard lk(mu_);
    std::vector<Binding*> all;
    for (const auto& b : bindings_) all.push_back(b.get());
    return all;
}

void FakeCompanion::start_io() {
    std::lock_guard life(life_mu_);
    const std::vector<Binding*> all = all_bindings();
    for (Binding* b : all) {
        std::lock_guard join(b->join_mu);
        {
            std::lock_guard lk(mu_);
            // A binding whose span does not fit its disk runs nothing.
            const uint64_t span = (uint64_t)kRanges * b->round_sectors;
            if (!b->holds || b->thread.joinable() || !b->round_sectors || (b->index + 1) * span > b->sectors) continue;
            b->stop = false;
            b->rounds = 0;
            b->running = true;
        }
        b->thread = std::thread([this, b] { submitter(b); });
    }
}

bool FakeCompanion::wait_rounds(uint64_t rounds, uint32_t timeout_ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        for (const auto& b : bindings_)
            if (b->running && b->rounds < rounds) return false;
        return true;
    });
}

void FakeCompanion::stop_io() {
    std::lock_guard life(life_mu_);
    const std::vector<Binding*> all = all_bindings();
    for (Binding* b : all) stop_binding(b);
}

int FakeCompanion::unregister() {
    ClientIoctl entry_point = nullptr;
    {
        std::lock_guard lk(mu_);
        if (!registered_) return 0;
        entry_point = reinterpret_cast<ClientIoctl>(client_ioctl_);
    }
    const int rc = entry_point(nullptr, kUnregister, nullptr);
    std::lock_guard lk(mu_);
    registered_ = false;
    return rc;
}

void FakeCompanion::quiesce() {
    std::lock_guard life(life_mu_);
    const std::vector<Binding*> all = all_bindings();
    const bool still_registered = registered();
    for (Binding* b : all) {
        stop_binding(b);
        if (!still_registered) let_go(b);
    }
}

void FakeCompanion::leave() {
    std::lock_guard life(life_mu_);
    const std::vector<Binding*> all = all_bindings();
    for (Binding* b : all) {
        stop_binding(b);
        let_go(b);
    }
    unregister();
    std::vector<std::unique_ptr<Binding>> gone;
    {
        std::lock_guard lk(mu_);
        gone.swap(bindings_);
    }
    for (auto& b : gone)
        if (b->file) nrvplat::io_close(b->file);
}

std::vector<CompanionCall> FakeCompanion::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

std::vector<CompanionCompletion> FakeCompanion::completions() const {
    std::lock_guard lk(mu_);
    return completions_;
}

CompanionIoStats FakeCompanion::io_stats() const {
    std::lock_guard lk(mu_);
    return stats_;
}

void FakeCompanion::on_call(const CompanionCall& call) {
    {
        std::lock_guard lk(mu_);
        calls_.push_back(call);
    }
    if (call.slot != slot_departure) return;
    // The device goes: no more requests to it, the ones out come back, then its counts are dropped, one
    // for each binding that holds it.
    std::vector<Binding*> going;
    {
        std::lock_guard lk(mu_);
        for (auto& x : bindings_)
            if (x->holds && u(x->bdev) == call.args[0]) going.push_back(x.get());
    }
    for (Binding* b : going) {
        stop_binding(b);
        let_go(b);
    }
}

void FakeCompanion::on_completion(Binding* b, CompanionRequest request, int32_t status, bool failed) {
    std::lock_guard lk(mu_);
    if (request == CompanionRequest::bio_discard) stats_.bio_discards++;
    if (request == CompanionRequest::control_discard) stats_.control_discards++;
    if (failed) {
        stats_.failures++;
        if (stats_.first_failure.empty())
            stats_.first_failure = std::string(request == CompanionRequest::bio_discard ? "bio discard" : "discard control") +
                                   " of binding " + std::to_string(b->index) + ": " + std::to_string(status);
    }
    if (completions_.size() >= kLogLimit) return;
    CompanionCompletion c;
    c.request = request;
    c.status = status;
    c.processor = KeGetCurrentProcessorNumberEx(nullptr);
    c.irql = KeGetCurrentIrql();
    completions_.push_back(c);
}

FakeCompanion::Pending* FakeCompanion::begin_pending(Binding* b, unsigned range) {
    auto* p = new Pending;
    p->binding = b;
    p->range = range;
    std::lock_guard lk(mu_);
    b->in_flight++;
    b->range_busy[range]++;
    return p;
}

void FakeCompanion::finish_pending(Pending* p) {
    Binding* b = p->binding;
    {
        // Told under the lock: once a waiter for the last request runs, the companion may go.
        std::lock_guard lk(mu_);
        b->range_busy[p->range]--;
        b->in_flight--;
        cv_.notify_all();
    }
    delete p;
}

void FakeCompanion::stop_binding(Binding* b) {
    {
        std::lock_guard lk(mu_);
        b->stop = true;
    }
    cv_.notify_all();
    {
        std::lock_guard join(b->join_mu);
        if (b->thread.joinable()) b->thread.join();
    }
    std::unique_lock lk(mu_);
    b->running = false;
    cv_.wait(lk, [&] { return b->in_flight == 0; });
}

void FakeCompanion::let_go(Binding* b) {
    OpenCountFn open_count = nullptr;
    {
        std::lock_guard lk(mu_);
        if (!b->holds) return;
        b->holds = false;
        open_count = reinterpret_cast<OpenCountFn>(api_[kOpenCountSlot]);
    }
    open_count(b->bdev, 0);
    ObDereferenceObject(b->disk);
}

void FakeCompanion::failed(Binding* b, const std::string& what) {
    std::lock_guard lk(mu_);
    stats_.failures++;
    if (stats_.first_failure.empty()) stats_.first_failure = what + " of binding " + std::to_string(b->index);
}

// One request block of the round's range; true when it moved every byte.
bool FakeCompanion::transfer(Binding* b, bool write, uint64_t lba, uint8_t* data) {
    const uint32_t bytes = b->round_sectors * b->sector_size;
    uint8_t cdb[16];
    uint8_t cdb_length = 0;
    detail::rw_cdb(write, lba, b->round_sectors, cdb, &cdb_length);
    const SrbResult r = send_srb(b->disk, SRB_FUNCTION_EXECUTE_SCSI, cdb, cdb_length, data, bytes, !write);
    const bool ok = detail::srb_errno(r.status, r.srb_status, r.information, bytes) == 0;
    std::lock_guard lk(mu_);
    (write ? stats_.writes : stats_.reads)++;
    if (!ok) {
        stats_.failures++;
        if (stats_.first_failure.empty()) {
            char text[96];
            std::snprintf(text, sizeof text, "%s at %llu: status 0x%08X, request-block status 0x%02X",
                          write ? "write" : "read", (unsigned long long)lba, (unsigned)r.status, r.srb_status);
            stats_.first_failure = text;
        }
    }
    return ok;
}

void FakeCompanion::discard_as_bio(Binding* b, unsigned range, uint64_t lba, uint64_t sectors) {
    void* bio = reinterpret_cast<BioAllocFn>(api_[kBioAllocSlot])(b->bdev);
    if (!bio) {
        failed(b, "bio allocation");
        return;
    }
    Pending* p = begin_pending(b, range);
    auto* raw = static_cast<uint8_t*>(bio);
    store<uint8_t>(raw + kBioCommandAt, kBioDiscard);
    store<uint64_t>(raw + kBioFirstSectorAt, lba);
    store<uint64_t>(raw + kBioSizeAt, sectors * b->sector_size);
    const BioCallback callback = &bio_done;
    store<uint64_t>(raw + kBioCallbackAt, (uint64_t)(uintptr_t)callback);
    store<uint64_t>(raw + kBioPrivateAt, (uint64_t)(uintptr_t)p);
    // Every answer has completed the bio by now or will: the callback accounts for it.
    reinterpret_cast<BioSubmitFn>(api_[kBioSubmitSlot])(bio);
}

void FakeCompanion::discard_as_control(Binding* b, unsigned range, uint64_t lba, uint64_t sectors) {
    DEVICE_OBJECT* device = b->file->DeviceObject;
    IRP* irp = IoAllocateIrp(device->StackSize, FALSE);
    if (!irp) {
        failed(b, "discard request allocation");
        return;
    }
    Pending* p = begin_pending(b, range);
    store<uint64_t>(p->record, lba);
    store<uint64_t>(p->record + 8, sectors);
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.OriginalFileObject = b->file;
    // In direct: the input travels buffered; there is no output.
    irp->AssociatedIrp.SystemBuffer = p->record;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    s->DeviceObject = device;
    s->FileObject = b->file;
    s->Parameters.DeviceIoControl.IoControlCode = NRV_INTERNAL_IOCTL_DISCARD;
    s->Parameters.DeviceIoControl.InputBufferLength = kDiscardBytes;
    s->Parameters.DeviceIoControl.OutputBufferLength = 0;
    IoSetCompletionRoutine(irp, discard_done, p, TRUE, TRUE, TRUE);
    IoCallDriver(device, irp);
}

void FakeCompanion::submitter(Binding* b) {
    nrvplat::attach_thread("companion");
    const uint64_t sectors = b->round_sectors;
    const uint32_t bytes = b->round_sectors * b->sector_size;
    uint8_t* out = dma_buffer(bytes);
    uint8_t* back = dma_buffer(bytes);
    const uint64_t base = (uint64_t)b->index * kRanges * sectors;
    for (uint64_t round = 0; !b->stop.load(); ++round) {
        const unsigned range = (unsigned)(round % kRanges);
        const uint64_t lba = base + range * sectors;
        // A discard of this range still out would race the write.
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return b->range_busy[range] == 0 || b->stop.load(); });
            if (b->stop.load()) break;
        }
        for (size_t i = 0; i < bytes; ++i) out[i] = pattern_byte(b->index, round, i);
        std::memset(back, 0, bytes);
        if (transfer(b, true, lba, out) && transfer(b, false, lba, back) && std::memcmp(out, back, bytes) != 0) {
            std::lock_guard lk(mu_);
            if (stats_.mismatches++ == 0 && stats_.first_failure.empty())
                stats_.first_failure = "read back differs at " + std::to_string(lba);
        }
        discard_as_bio(b, range, lba, sectors / 2);
        discard_as_control(b, range, lba + sectors / 2, sectors - sectors / 2);
        {
            std::lock_guard lk(mu_);
            b->rounds++;
        }
        cv_.notify_all();
    }
    std::free(out);
    std::free(back);
    nrvplat::detach_thread();
}

}  // namespace nrvstorage

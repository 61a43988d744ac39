// Request blocks and controls as the class driver sends them: synchronous senders for binding and tests,
// and the asynchronous data path of a disk, which splits each transfer by the adapter's limit and answers
// once every fragment is back.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nrvplat/kernel.h"
#include "nrvplat/objects.h"
#include "storage_internal.h"

namespace nrvstorage::detail {
namespace {

void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (24 - 8 * i));
}
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

CCHAR stack_for(DEVICE_OBJECT* target) { return (CCHAR)(target->StackSize < 1 ? 2 : target->StackSize + 1); }

// A request packet for the disk device, its next location filled for the major function.
IRP* new_irp(DEVICE_OBJECT* target, UCHAR major) {
    IRP* irp = IoAllocateIrp(stack_for(target), FALSE);
    if (!irp) return nullptr;
    irp->RequestorMode = KernelMode;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->DeviceObject = target;
    return irp;
}

void fill_srb(SCSI_REQUEST_BLOCK* srb, uint8_t function, const uint8_t* cdb, uint8_t cdb_length, MDL* mdl,
              uint32_t length, bool data_in, IRP* irp) {
    std::memset(srb, 0, sizeof *srb);
    srb->Length = sizeof *srb;
    srb->Function = function;
    srb->CdbLength = cdb_length;
    if (cdb && cdb_length) std::memcpy(srb->Cdb, cdb, cdb_length > SCSI_CDB_MAX_LENGTH ? SCSI_CDB_MAX_LENGTH : cdb_length);
    srb->DataTransferLength = length;
    srb->SrbFlags = length ? (data_in ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT) : 0;
    srb->DataBuffer = mdl ? MmGetMdlVirtualAddress(mdl) : nullptr;
    srb->OriginalRequest = irp;
}

NTSTATUS call_and_wait(DEVICE_OBJECT* target, IRP* irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->UserEvent = &done;
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// An MDL over host memory the card may reach: its pages are registered by the probe.
MDL* lock_buffer(void* data, uint32_t length, bool data_in) {
    MDL* mdl = IoAllocateMdl(data, length, FALSE, FALSE, nullptr);
    if (!mdl) return nullptr;
    MmProbeAndLockPages(mdl, KernelMode, data_in ? IoWriteAccess : IoReadAccess);
    return mdl;
}

void unlock_buffer(MDL* mdl) {
    if (!mdl) return;
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
}

struct Transfer;

struct Fragment {
    Transfer* transfer = nullptr;
    MDL* mdl = nullptr;  // partial, over the master; null when the master goes whole
    uint32_t length = 0;
    SCSI_REQUEST_BLOCK srb{};
};

// One transfer of the data path: its fragments, then (FUA) a flush, then the answer.
struct Transfer {
    Disk* disk = nullptr;
    BlockRequest request;
    std::function<void(int)> done;
    MDL* master = nullptr;        // over the piece in flight
    uint8_t* base = nullptr;      // the transfer's buffer as the requests see it
    uint32_t sent = 0;            // bytes of the pieces sent so far, the one in flight included
    uint32_t piece_at = 0;        // where the piece in flight starts
    std::atomic<uint32_t> pending{0};
    std::atomic<int> error{0};
    uint8_t* bounce = nullptr;  // the test switch's misaligned copy
    // The first fragment, and the flush that follows the last: most transfers are one fragment, and
    // theirs comes with the transfer instead of an allocation of its own.
    Fragment first;
};

void free_fragment(Fragment* f) {
    if (f != &f->transfer->first) delete f;
}

void finish(Transfer* t, int error) {
    if (t->bounce) {
        if (!error && t->request.op == BlockRequest::Op::read)
            std::memcpy(t->request.data, t->bounce + options().buffer_offset, t->request.length);
        std::free(t->bounce);
    }
    Disk* d = t->disk;
    auto done = std::move(t->done);
    delete t;
    done(error);
    d->leave();
}

void send_async(Disk* d, IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, bool data) {
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
    if (data && options().srb_at_dispatch) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        IoCallDriver(d->target, irp);
        KeLowerIrql(old);
        return;
    }
    IoCallDriver(d->target, irp);
}

NTSTATUS flush_done(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* f = static_cast<Fragment*>(context);
    const int e = srb_errno(irp->IoStatus.Status, f->srb.SrbStatus, 0, 0);
    Transfer* t = f->transfer;
    IoFreeIrp(irp);
    finish(t, t->error.load() ? t->error.load() : e);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// SYNCHRONIZE CACHE (10) for the transfer, answered by flush_done.
void send_flush(Transfer* t) {
    // Every data fragment is back (or there was none): the first one's record is free for the flush.
    Fragment* f = &t->first;
    f->transfer = t;
    f->mdl = nullptr;
    f->length = 0;
    IRP* irp = new_irp(t->disk->target, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    if (!irp) {
        finish(t, ENOMEM);
        return;
    }
    const uint8_t cdb[10] = {SCSIOP_SYNCHRONIZE_CACHE};
    fill_srb(&f->srb, SRB_FUNCTION_EXECUTE_SCSI, cdb, 10, nullptr, 0, false, irp);
    IoGetNextIrpStackLocation(irp)->Parameters.Scsi.Srb = &f->srb;
    send_async(t->disk, irp, flush_done, f, false);
}

// Request blocks reach the driver at PASSIVE: a flush that follows a completion at DISPATCH goes out from
// a system worker.
void send_flush_passive(Transfer* t) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        send_flush(t);
        return;
    }
    nrvplat::queue_system_work([t] { send_flush(t); });
}

void send_piece(Transfer* t);

void fragment_finished(Transfer* t, int e) {
    if (e) {
        int none = 0;
        t->error.compare_exchange_strong(none, e);
    }
    if (t->pending.fetch_sub(1) != 1) return;
    unlock_buffer(t->master);
    t->master = nullptr;
    if (!t->error.load() && t->sent < t->request.length) {
        // The next piece's requests go at PASSIVE, as every request block does.
        if (KeGetCurrentIrql() == PASSIVE_LEVEL) send_piece(t);
        else nrvplat::queue_system_work([t] { send_piece(t); });
        return;
    }
    if (!t->error.load() && t->request.fua) {
        send_flush_passive(t);
        return;
    }
    finish(t, t->error.load());
}

NTSTATUS fragment_done(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* f = static_cast<Fragment*>(context);
    const int e = srb_errno(irp->IoStatus.Status, f->srb.SrbStatus, irp->IoStatus.Information, f->length);
    Transfer* t = f->transfer;
    if (f->mdl) IoFreeMdl(f->mdl);
    free_fragment(f);
    IoFreeIrp(irp);
    fragment_finished(t, e);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct TrimPacket {
    Transfer* transfer;
    uint8_t input[DEVICE_DSM_ONE_RANGE_BYTES];
};

NTSTATUS trim_done(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* p = static_cast<TrimPacket*>(context);
    const int e = NT_SUCCESS(irp->IoStatus.Status) ? 0 : EIO;
    Transfer* t = p->transfer;
    delete p;
    IoFreeIrp(irp);
    if (!e && t->request.fua) {
        send_flush_passive(t);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    finish(t, e);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The data-set trim of one range (input 48 bytes: the header, then the range at +32).
void send_trim(Transfer* t) {
    auto* p = new TrimPacket{t, {}};
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES h{};
    h.Size = sizeof h;
    h.Action = DeviceDsmAction_Trim;
    h.DataSetRangesOffset = DEVICE_DSM_ONE_RANGE_OFFSET;
    h.DataSetRangesLength = sizeof(DEVICE_DATA_SET_RANGE);
    DEVICE_DATA_SET_RANGE r{(LONGLONG)t->request.offset, t->request.length};
    std::memcpy(p->input, &h, sizeof h);
    std::memcpy(p->input + DEVICE_DSM_ONE_RANGE_OFFSET, &r, sizeof r);
    IRP* irp = new_irp(t->disk->target, IRP_MJ_DEVICE_CONTROL);
    if (!irp) {
        delete p;
        finish(t, ENOMEM);
        return;
    }
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->Parameters.DeviceIoControl.IoControlCode = IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES;
    s->Parameters.DeviceIoControl.InputBufferLength = sizeof p->input;
    irp->AssociatedIrp.SystemBuffer = p->input;
    send_async(t->disk, irp, trim_done, p, false);
}

// The bytes one MDL describes at any page offset: its size field is a 16-bit count of bytes.
constexpr uint32_t kMdlBytes = (uint32_t)(((0x7FFF - sizeof(MDL)) / sizeof(PFN_NUMBER) - 1) * PAGE_SIZE);

void send_data(Transfer* t) {
    const BlockRequest& r = t->request;
    const bool write = r.op == BlockRequest::Op::write;
    t->base = r.data;
    if (options().buffer_offset) {
        t->bounce = static_cast<uint8_t*>(std::aligned_alloc(4096, (r.length + options().buffer_offset + 4095) / 4096 * 4096));
        t->base = t->bounce + options().buffer_offset;
        if (write) std::memcpy(t->base, r.data, r.length);
    }
    send_piece(t);
}

// A transfer larger than one MDL goes in pieces, one after the other as the storage stack sends them,
// each described by its own MDL and split by the adapter's limit.
void send_piece(Transfer* t) {
    Disk* d = t->disk;
    const BlockRequest& r = t->request;
    const bool write = r.op == BlockRequest::Op::write;
    const uint32_t step = std::min(d->info.max_transfer, kMdlBytes) / d->info.sector_size * d->info.sector_size;
    const uint32_t per_piece = kMdlBytes / step * step;
    t->piece_at = t->sent;
    const uint32_t piece = std::min(per_piece, r.length - t->piece_at);
    t->sent += piece;
    uint8_t* data = t->base + t->piece_at;
    t->master = lock_buffer(data, piece, !write);
    if (!t->master) {
        finish(t, ENOMEM);
        return;
    }
    const uint32_t count = (piece + step - 1) / step;
    // Held by the submitter until every fragment is out, so an early completion cannot finish it.
    t->pending = count + 1;
    // A piece that is one fragment goes with the master, as it describes exactly that fragment; only a
    // split one needs partial MDLs.
    const bool whole = count == 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = i * step;
        const uint32_t length = piece - at < step ? piece - at : step;
        Fragment* f = i == 0 ? &t->first : new Fragment;
        *f = Fragment{};
        f->transfer = t;
        f->length = length;
        f->mdl = whole ? nullptr : IoAllocateMdl(data + at, length, FALSE, FALSE, nullptr);
        MDL* mdl = whole ? t->master : f->mdl;
        IRP* irp = mdl ? new_irp(d->target, IRP_MJ_INTERNAL_DEVICE_CONTROL) : nullptr;
        if (!irp) {
            if (f->mdl) IoFreeMdl(f->mdl);
            free_fragment(f);
            for (uint32_t k = i; k < count; ++k) fragment_finished(t, ENOMEM);
            break;
        }
        if (!whole) IoBuildPartialMdl(t->master, f->mdl, data + at, length);
        irp->MdlAddress = mdl;
        uint8_t cdb[16];
        uint8_t cdb_length = 0;
        rw_cdb(write, (r.offset + t->piece_at + at) / d->info.sector_size, length / d->info.sector_size, cdb, &cdb_length);
        fill_srb(&f->srb, SRB_FUNCTION_EXECUTE_SCSI, cdb, cdb_length, mdl, length, !write, irp);
        IoGetNextIrpStackLocation(irp)->Parameters.Scsi.Srb = &f->srb;
        send_async(d, irp, fragment_done, f, true);
    }
    fragment_finished(t, 0);
}

}  // namespace

void rw_cdb(bool write, uint64_t block, uint32_t blocks, uint8_t* cdb, uint8_t* cdb_length) {
    std::memset(cdb, 0, 16);
    if (block <= 0xFFFFFFFFull && blocks <= 0xFFFF) {
        cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
        put_be32(cdb + 2, (uint32_t)block);
        put_be16(cdb + 7, (uint16_t)blocks);
        *cdb_length = 10;
    } else {
        cdb[0] = write ? SCSIOP_WRITE16 : SCSIOP_READ16;
        put_be64(cdb + 2, block);
        put_be32(cdb + 10, blocks);
        *cdb_length = 16;
    }
}

int srb_errno(NTSTATUS status, uint8_t srb_status, uint64_t information, uint32_t length) {
    if (NT_SUCCESS(status) && srb_status == SRB_STATUS_SUCCESS) return information < length ? EIO : 0;
    return srb_status == SRB_STATUS_BAD_BLOCK_LENGTH ? EINVAL : EIO;
}

bool Disk::enter() {
    std::lock_guard lk(mu);
    if (!accepting.load()) return false;
    in_flight++;
    return true;
}

void Disk::leave() {
    std::lock_guard lk(mu);
    if (--in_flight == 0) idle.notify_all();
}

void Disk::wait_idle() {
    std::unique_lock lk(mu);
    nrvplat::wait_on_driver(lk, idle, [&] { return in_flight == 0; });
}

void Disk::submit(const BlockRequest& request, std::function<void(int error)> done) {
    // A machine whose power went serves no request: its sender waits for good.
    nrvplat::park_if_halted();
    if (!enter()) {
        done(ENXIO);
        return;
    }
    auto* t = new Transfer;
    t->disk = this;
    t->request = request;
    t->done = std::move(done);
    switch (request.op) {
    case BlockRequest::Op::flush:
        send_flush(t);
        break;
    case BlockRequest::Op::trim:
        send_trim(t);
        break;
    default:
        send_data(t);
        break;
    }
}

}  // namespace nrvstorage::detail

namespace nrvstorage {

using namespace detail;

SrbResult send_srb(DEVICE_OBJECT* disk, uint8_t function, const uint8_t* cdb, uint8_t cdb_length, void* data,
                   uint32_t length, bool data_in) {
    SrbResult out;
    out.status = STATUS_INSUFFICIENT_RESOURCES;
    MDL* mdl = nullptr;
    if (data && length && !(mdl = lock_buffer(data, length, data_in))) return out;
    IRP* irp = new_irp(disk, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    if (!irp) {
        unlock_buffer(mdl);
        return out;
    }
    SCSI_REQUEST_BLOCK srb;
    fill_srb(&srb, function, cdb, cdb_length, mdl, data ? length : 0, data_in, irp);
    irp->MdlAddress = mdl;
    IoGetNextIrpStackLocation(irp)->Parameters.Scsi.Srb = &srb;
    out.status = call_and_wait(disk, irp);
    out.information = irp->IoStatus.Information;
    out.srb_status = srb.SrbStatus;
    out.data_buffer = srb.DataBuffer;
    IoFreeIrp(irp);
    unlock_buffer(mdl);
    return out;
}

NTSTATUS send_control(DEVICE_OBJECT* disk, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                      ULONG_PTR* information) {
    if (information) *information = 0;
    if ((code & 3) != METHOD_BUFFERED) return STATUS_NOT_SUPPORTED;
    IRP* irp = new_irp(disk, IRP_MJ_DEVICE_CONTROL);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    const size_t n = in_length > out_length ? in_length : out_length;
    void* system = n ? std::calloc(1, n) : nullptr;
    if (in && in_length) std::memcpy(system, in, in_length);
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->Parameters.DeviceIoControl.IoControlCode = code;
    s->Parameters.DeviceIoControl.InputBufferLength = in_length;
    s->Parameters.DeviceIoControl.OutputBufferLength = out_length;
    irp->AssociatedIrp.SystemBuffer = system;
    NTSTATUS status = call_and_wait(disk, irp);
    ULONG_PTR info = irp->IoStatus.Information;
    if (info > out_length) info = out_length;
    if (NT_SUCCESS(status) && out && info) std::memcpy(out, system, info);
    if (information) *information = info;
    std::free(system);
    IoFreeIrp(irp);
    return status;
}

}  // namespace nrvstorage

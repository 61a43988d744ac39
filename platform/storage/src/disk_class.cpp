// The class stand-in's disks: binding (property queries, claim, start-up commands), the DR0 device with its
// link and NBD socket, the disk handles' requests forwarded to the disk device, removal and power-down.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "nrvplat/kernel.h"
#include "nrvplat/objects.h"
#include "storage_internal.h"

namespace nrvstorage::detail {
namespace {

// Guards the disk table and the driver state below, and ties the paths through this code together.
// Binding probes a device without the lock, then numbers it, names it and puts it in the table in
// one locked step. Requests on a DR0 look their disk up under the lock and count themselves in
// flight before they use it. Unbinding and stopping take the disk out of the table under the lock,
// but wait for requests, send request blocks and tear down without it, because a DR0 request needs
// the lock to be refused.
std::mutex g_mu;
bool g_running = false;
StorageOptions g_options;
DRIVER_OBJECT* g_driver = nullptr;
std::map<unsigned, std::unique_ptr<Disk>> g_disks;  // by number

// Widens byte by byte, so it is right only for ASCII text; the names built here are ASCII.
std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The result borrows the string's buffer, so the string must outlive it. Lengths count bytes, not
// characters, without a terminator: "DR0" gives 6.
UNICODE_STRING counted(const std::u16string& s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<char16_t*>(s.data());
    u.Length = (USHORT)(s.size() * 2);
    u.MaximumLength = u.Length;
    return u;
}

// A snapshot for opens only: it does not count the caller in flight, so the disk may stop
// accepting right after.
bool dr0_accepting(DEVICE_OBJECT* dr0) {
    std::lock_guard lk(g_mu);
    for (auto& [n, d] : g_disks)
        if (d->dr0 == dr0) return d->accepting.load();
    return false;
}

// The disk of a DR0 device counted in flight, found under the table's lock: an unbind takes it out of
// the table first and then waits for what is in flight, so the record outlives the caller's use. Null
// when it is gone or stops accepting.
Disk* enter_dr0(DEVICE_OBJECT* dr0) {
    std::lock_guard lk(g_mu);
    for (auto& [n, d] : g_disks)
        if (d->dr0 == dr0) return d->enter() ? d.get() : nullptr;
    return nullptr;
}

// Gives the request back, so the caller must not touch it afterwards. The status is returned as
// well, so that a dispatch routine's return value agrees with the one in the request.
NTSTATUS complete(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dr0_open_close(DEVICE_OBJECT* dev, IRP* irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    // Only a create can be refused. Cleanup and close succeed even when the disk is gone, so
    // handles opened before a removal can still be closed.
    if (major == IRP_MJ_CREATE && !dr0_accepting(dev)) return complete(irp, STATUS_NO_SUCH_DEVICE);
    return complete(irp, STATUS_SUCCESS);
}

NTSTATUS forwarded_done(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    // The lower driver may have answered pending; the mark has to be carried up to this stack
    // location, since dr0_control returned that driver's status as its own.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    // Ends the count taken by enter_dr0. An unbind may be waiting for exactly this, so the disk
    // must not be used after it.
    static_cast<Disk*>(context)->leave();
    return STATUS_SUCCESS;
}

// A disk handle's control goes to the disk device unchanged (the I/O manager checked its access bits).
NTSTATUS dr0_control(DEVICE_OBJECT* dev, IRP* irp) {
    Disk* d = enter_dr0(dev);
    if (!d) return complete(irp, STATUS_NO_SUCH_DEVICE);
    // The copy comes before the completion routine is set, because copying resets the control
    // flags of the next stack location.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The routine is asked for on success, error and cancel alike: an outcome that skipped it
    // would leave the disk counted in flight, and quiesce would wait for ever.
    IoSetCompletionRoutine(irp, forwarded_done, d, TRUE, TRUE, TRUE);
    return IoCallDriver(d->target, irp);
}

NTSTATUS dr0_transfer(Disk* d, IRP* irp);

// A disk handle's read or write: whole sectors only, as SRBs through the data path.
NTSTATUS dr0_read_write(DEVICE_OBJECT* dev, IRP* irp) {
    Disk* d = enter_dr0(dev);
    if (!d) return complete(irp, STATUS_NO_SUCH_DEVICE);
    // dr0_transfer completes the request on every path, so from here on only the disk is touched,
    // and it is held by the count until leave.
    const NTSTATUS status = dr0_transfer(d, irp);
    d->leave();
    return status;
}

NTSTATUS dr0_transfer(Disk* d, IRP* irp) {
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    const bool write = s->MajorFunction == IRP_MJ_WRITE;
    const ULONG length = write ? s->Parameters.Write.Length : s->Parameters.Read.Length;
    const int64_t offset = write ? s->Parameters.Write.ByteOffset.QuadPart : s->Parameters.Read.ByteOffset.QuadPart;
    const uint32_t sector = d->info.sector_size;
    // The remainder is defined because probe refuses a disk with a block length of zero.
    if (offset < 0 || offset % sector || length % sector) return complete(irp, STATUS_INVALID_PARAMETER);
    const uint64_t size = d->size_bytes();
    // Compares against the space left instead of adding offset and length, which could wrap. With
    // a size of 1048576, an offset of 1044480 leaves 4096 bytes, so a length of 8192 is refused.
    // An offset equal to the size passes only with length zero.
    if ((uint64_t)offset > size || length > size - (uint64_t)offset) return complete(irp, STATUS_INVALID_PARAMETER);
    if (length == 0) return complete(irp, STATUS_SUCCESS);
    void* user = irp->AssociatedIrp.SystemBuffer;
    // The transfer goes through a page-aligned copy of its own, not the caller's system buffer.
    // The size is rounded up to whole pages, as aligned_alloc wants: 4608 bytes become 8192.
    uint8_t* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, (length + 4095) / 4096 * 4096));
    if (!buffer || !user) {
        std::free(buffer);
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    if (write) std::memcpy(buffer, user, length);
    BlockRequest r;
    r.op = write ? BlockRequest::Op::write : BlockRequest::Op::read;
    r.offset = (uint64_t)offset;
    r.length = length;
    r.data = buffer;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    int error = 0;
    // The callback writes to this frame's error and event, which is why the wait below has no
    // timeout: returning earlier would leave it writing to a dead stack frame.
    d->submit(r, [&](int e) {
        error = e;
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (!error && !write) std::memcpy(user, buffer, length);
    std::free(buffer);
    const NTSTATUS status = error == 0        ? STATUS_SUCCESS
                            : error == ENXIO  ? STATUS_NO_SUCH_DEVICE
                            : error == EINVAL ? STATUS_INVALID_PARAMETER
                                              : STATUS_IO_DEVICE_ERROR;
    // Information is all or nothing: a failed transfer reports zero bytes, and a failed read
    // leaves the caller's buffer unwritten.
    return complete(irp, status, error ? 0 : length);
}

NTSTATUS dr0_unsupported(DEVICE_OBJECT*, IRP* irp) { return complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

unsigned lowest_free_number() {
    // Call with g_mu held, and keep it until the disk is in the table, or two binds could pick the
    // same number. Starting at 1 with disks 1 and 3 bound, the answer is 2, so numbers freed by an
    // unbind are used again.
    unsigned n = g_options.first_number;
    while (g_disks.count(n)) ++n;
    return n;
}

// A text of the device descriptor at the offset its word names (0: absent), within the answer.
std::string descriptor_text(const uint8_t* d, size_t answered, size_t word) {
    uint32_t at = 0;
    // Both the offset word and the text must lie within what the driver answered. A text without a
    // terminator ends at the answer's end.
    if (word + 4 > answered) return {};
    std::memcpy(&at, d + word, 4);
    if (at == 0 || at >= answered) return {};
    size_t end = at;
    while (end < answered && d[end]) ++end;
    return std::string(reinterpret_cast<const char*>(d + at), end - at);
}

NTSTATUS query_property(DEVICE_OBJECT* disk, ULONG property, void* out, ULONG out_length, ULONG_PTR* information) {
    STORAGE_PROPERTY_QUERY q{};
    q.PropertyId = property;
    q.QueryType = PropertyStandardQuery;
    return send_control(disk, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, out, out_length, information);
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// SRB_STATUS of a command the disk must answer with success.
NTSTATUS command(DEVICE_OBJECT* disk, const uint8_t* cdb, uint8_t cdb_length, void* data, uint32_t length,
                 uint64_t* information) {
    // Two results have to be good: the request's own status, and then the request block's. The
    // byte count is handed out even on failure, so callers check the status first.
    SrbResult r = send_srb(disk, SRB_FUNCTION_EXECUTE_SCSI, cdb, cdb_length, data, length, true);
    if (information) *information = r.information;
    if (!NT_SUCCESS(r.status)) return r.status;
    return r.srb_status == SRB_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

// Property queries, claim and the start-up commands; what they answered in *info.
NTSTATUS probe(DEVICE_OBJECT* disk, DiskInfo* info) {
    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    ULONG_PTR got = 0;
    NTSTATUS st = query_property(disk, StorageAdapterProperty, &adapter, sizeof adapter, &got);
    if (!NT_SUCCESS(st)) return st;
    // The answer must reach through AlignmentMask, the last field used here. Fewer than two
    // physical pages would make the page limit below zero.
    if (got < offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask) + 4 || adapter.MaximumTransferLength == 0 ||
        adapter.MaximumPhysicalPages < 2)
        return STATUS_DEVICE_DATA_ERROR;
    // The lesser of the transfer limit and what the physical pages can describe at any page offset.
    uint64_t by_pages = (uint64_t)(adapter.MaximumPhysicalPages - 1) * 4096;
    // With 17 pages and a transfer limit of 1048576, the result is 16 * 4096 = 65536: a buffer of
    // that size starting inside a page touches 17 pages.
    info->max_transfer = (uint32_t)std::min<uint64_t>(adapter.MaximumTransferLength, by_pages);
    info->alignment_mask = adapter.AlignmentMask;
    uint8_t device[STORAGE_DEVICE_DESCRIPTOR_BYTES] = {};
    st = query_property(disk, StorageDeviceProperty, device, sizeof device, &got);
    if (!NT_SUCCESS(st)) return st;
    info->vendor = descriptor_text(device, got, offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset));
    info->product = descriptor_text(device, got, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset));
    info->revision = descriptor_text(device, got, offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset));
    uint8_t small[32];
    // The contents of these answers are not kept, but a driver that fails one of the queries is
    // not bound.
    for (ULONG p : {StorageAccessAlignmentProperty, StorageDeviceSeekPenaltyProperty, StorageDeviceTrimProperty}) {
        st = query_property(disk, p, small, sizeof small, &got);
        if (!NT_SUCCESS(st)) return st;
    }
    SrbResult claim = send_srb(disk, SRB_FUNCTION_CLAIM_DEVICE, nullptr, 0, nullptr, 0, false);
    if (!NT_SUCCESS(claim.status)) return claim.status;
    if (!claim.data_buffer) return STATUS_DEVICE_DATA_ERROR;
    const uint8_t tur[6] = {SCSIOP_TEST_UNIT_READY};
    const uint8_t inquiry[6] = {SCSIOP_INQUIRY};
    if (!NT_SUCCESS(st = command(disk, tur, 6, nullptr, 0, nullptr))) return st;
    // Identity came from the device descriptor: an inquiry without data is enough.
    if (!NT_SUCCESS(st = command(disk, inquiry, 6, nullptr, 0, nullptr))) return st;
    alignas(8) uint8_t capacity[16] = {};
    uint64_t answered = 0;
    const uint8_t rc10[10] = {SCSIOP_READ_CAPACITY};
    if (!NT_SUCCESS(st = command(disk, rc10, 10, capacity, SCSI_READ_CAPACITY10_BYTES, &answered))) return st;
    if (answered < SCSI_READ_CAPACITY10_BYTES) return STATUS_DEVICE_DATA_ERROR;
    // READ CAPACITY answers big-endian, with the address of the last block rather than a count.
    // All ones in the 10-byte form means the disk is too large for 32 bits, and the 16-byte form
    // is asked instead.
    uint64_t last = be32(capacity);
    uint32_t block = be32(capacity + 4);
    if (last == 0xFFFFFFFFu) {
        uint8_t rc16[16] = {SCSIOP_SERVICE_ACTION_IN16, SCSI_SERVICE_ACTION_READ_CAPACITY16};
        rc16[13] = SCSI_READ_CAPACITY16_BYTES;
        std::memset(capacity, 0, sizeof capacity);
        if (!NT_SUCCESS(st = command(disk, rc16, 16, capacity, SCSI_READ_CAPACITY16_BYTES, &answered))) return st;
        if (answered < SCSI_READ_CAPACITY16_BYTES) return STATUS_DEVICE_DATA_ERROR;
        last = (uint64_t)be32(capacity) << 32 | be32(capacity + 4);
        block = be32(capacity + 8);
    }
    // An all-ones last address would wrap the sector count to zero.
    if (block == 0 || last == ~0ull) return STATUS_DEVICE_DATA_ERROR;
    info->sector_size = block;
    info->sectors = last + 1;
    // One request block must carry at least one whole sector, or no transfer could be split to
    // fit.
    if (info->max_transfer < block) return STATUS_DEVICE_DATA_ERROR;
    alignas(8) uint8_t mode[192] = {};
    const uint8_t sense[6] = {SCSIOP_MODE_SENSE, 0, 0x3F, 0, sizeof mode, 0};
    return command(disk, sense, 6, mode, sizeof mode, nullptr);
}

// The disk stops taking requests, and what it took completes.
void quiesce(Disk* d) {
    // Refusal comes before waiting, otherwise new arrivals could keep the disk from ever becoming
    // idle. In shutdown_disks the disk stays in the table, so this flag is what turns requests
    // away.
    d->accepting = false;
    if (d->nbd) d->nbd->stop_accepting();
    d->wait_idle();
    if (d->nbd) d->nbd->drain();
}

void remove(std::unique_ptr<Disk> d) {
    // The server was built with a pointer to this disk, so it stops before anything of the disk
    // goes. The last step drops the reference bind_disk took on the target.
    if (d->nbd) d->nbd->stop();
    UNICODE_STRING link = counted(d->link);
    IoDeleteSymbolicLink(&link);
    if (d->dr0) IoDeleteDevice(d->dr0);
    ObDereferenceObject(d->target);
    // After a power cut a sender may still be on its way in, to block there for good: the disk's record
    // stays for it.
    if (nrvplat::halted()) {
        // Allocated and never freed, so that process exit does not destroy the records either.
        static auto* abandoned = new std::vector<std::unique_ptr<Disk>>;
        abandoned->push_back(std::move(d));
    }
}

}  // namespace

const StorageOptions& options() { return g_options; }

}  // namespace nrvstorage::detail

namespace nrvstorage {

using namespace detail;

void storage_start(const StorageOptions& options) {
    std::lock_guard lk(g_mu);
    // A second start while running changes nothing, and its options are ignored.
    if (g_running) return;
    g_options = options;
    g_driver = nrvplat::create_driver_object(u"disk");
    // Fills the whole table first; the handlers set below then replace single entries.
    for (auto& f : g_driver->MajorFunction) f = dr0_unsupported;
    g_driver->MajorFunction[IRP_MJ_CREATE] = dr0_open_close;
    g_driver->MajorFunction[IRP_MJ_CLEANUP] = dr0_open_close;
    g_driver->MajorFunction[IRP_MJ_CLOSE] = dr0_open_close;
    g_driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dr0_control;
    g_driver->MajorFunction[IRP_MJ_READ] = dr0_read_write;
    g_driver->MajorFunction[IRP_MJ_WRITE] = dr0_read_write;
    g_running = true;
}

void storage_stop() {
    std::map<unsigned, std::unique_ptr<Disk>> disks;
    {
        std::lock_guard lk(g_mu);
        if (!g_running) return;
        // Swapping the table out lets the waits below run without the lock, while DR0 requests
        // find no disk and are refused.
        disks.swap(g_disks);
    }
    for (auto& [n, d] : disks) {
        // After a power cut nothing in flight comes back: the disk only stops taking requests.
        if (nrvplat::halted()) {
            d->accepting = false;
            if (d->nbd) d->nbd->stop();
        } else {
            quiesce(d.get());
        }
    }
    // A flush sent from a system worker answers before the item has returned to the worker: the items
    // must be over before the disks go and the kernel can stop.
    if (!nrvplat::halted()) nrvplat::drain_system_work();
    for (auto& [n, d] : disks) remove(std::move(d));
    std::lock_guard lk(g_mu);
    // Comes after every remove, since the DR0 devices were created on this driver object.
    nrvplat::delete_driver_object(g_driver);
    g_driver = nullptr;
    g_running = false;
}

bool storage_running() {
    std::lock_guard lk(g_mu);
    return g_running;
}

NTSTATUS bind_disk(DEVICE_OBJECT* disk, DiskInfo* out) {
    if (!disk || !storage_running()) return STATUS_INVALID_PARAMETER;
    auto d = std::make_unique<Disk>();
    // Runs without the lock, as it sends many requests and waits for each. Nothing has been
    // created yet, so a failure simply returns.
    NTSTATUS st = probe(disk, &d->info);
    if (!NT_SUCCESS(st)) return st;
    // Held for as long as the disk is bound; the failure paths below give it back themselves.
    ObReferenceObject(disk);
    d->target = disk;
    std::lock_guard lk(g_mu);
    const unsigned n = lowest_free_number();
    d->info.number = n;
    const std::u16string name = u16("\\Device\\Harddisk" + std::to_string(n) + "\\DR0");
    UNICODE_STRING uname = counted(name);
    st = IoCreateDevice(g_driver, 0, &uname, FILE_DEVICE_DISK, 0, FALSE, &d->dr0);
    if (!NT_SUCCESS(st)) {
        ObDereferenceObject(disk);
        return st;
    }
    // One location more than the disk device needs, because dr0_control passes the same request
    // down: a target with 3 gives 4.
    d->dr0->StackSize = (CCHAR)(disk->StackSize + 1);
    // Reads and writes of disk handles arrive buffered, in the request's system buffer.
    d->dr0->Flags |= DO_BUFFERED_IO;
    d->dr0->Flags &= ~DO_DEVICE_INITIALIZING;
    d->link = u16("\\DosDevices\\PhysicalDrive" + std::to_string(n));
    UNICODE_STRING ulink = counted(d->link);
    if (!NT_SUCCESS(st = IoCreateSymbolicLink(&ulink, &uname))) {
        IoDeleteDevice(d->dr0);
        ObDereferenceObject(disk);
        return st;
    }
    if (!g_options.dev_dir.empty()) {
        NbdOptions o;
        o.export_name = "PhysicalDrive" + std::to_string(n);
        // The server's threads submit to the disk, so they are attached as kernel threads while
        // they run.
        o.thread_begin = [](const char* what) { nrvplat::attach_thread(what); };
        o.thread_end = [] { nrvplat::detach_thread(); };
        d->nbd = std::make_unique<NbdServer>(d.get(), o);
        std::string why;
        d->info.nbd_path = g_options.dev_dir + "/physicaldrive" + std::to_string(n) + ".nbd";
        // A socket that cannot be opened does not fail the bind: the disk stays usable through its
        // DR0, and the empty path tells the caller there is no NBD.
        if (!d->nbd->listen(d->info.nbd_path, &why)) {
            std::fprintf(stderr, "storage: PhysicalDrive%u: %s\n", n, why.c_str());
            d->nbd.reset();
            d->info.nbd_path.clear();
        }
    }
    // The copy comes before the move into the table, which empties d.
    if (out) *out = d->info;
    g_disks[n] = std::move(d);
    return STATUS_SUCCESS;
}

void unbind_disk(DEVICE_OBJECT* disk) {
    std::unique_ptr<Disk> d;
    {
        std::lock_guard lk(g_mu);
        for (auto it = g_disks.begin(); it != g_disks.end(); ++it) {
            if (it->second->target == disk) {
                d = std::move(it->second);
                g_disks.erase(it);
                break;
            }
        }
    }
    // A device that is not bound, or was already unbound, is left alone.
    if (!d) return;
    quiesce(d.get());
    // Sent after the last request has finished and before remove, which drops the reference that
    // keeps the target.
    send_srb(d->target, SRB_FUNCTION_RELEASE_DEVICE, nullptr, 0, nullptr, 0, false);
    remove(std::move(d));
}

void shutdown_disks() {
    std::vector<Disk*> list;
    {
        std::lock_guard lk(g_mu);
        for (auto& [n, d] : g_disks) list.push_back(d.get());
    }
    // All disks go quiet before the first flush is sent, so no disk still takes writes while
    // another is being shut down.
    for (Disk* d : list) quiesce(d);
    for (Disk* d : list) {
        send_srb(d->target, SRB_FUNCTION_FLUSH, nullptr, 0, nullptr, 0, false);
        send_srb(d->target, SRB_FUNCTION_SHUTDOWN, nullptr, 0, nullptr, 0, false);
    }
}

std::vector<DiskInfo> disks() {
    std::vector<DiskInfo> out;
    std::lock_guard lk(g_mu);
    for (auto& [n, d] : g_disks) out.push_back(d->info);
    return out;
}

BlockTarget* disk_target(unsigned number) {
    std::lock_guard lk(g_mu);
    auto it = g_disks.find(number);
    // The pointer is borrowed from the table and adds no count, so it is good only while the disk
    // stays bound.
    return it == g_disks.end() ? nullptr : it->second.get();
}

}  // namespace nrvstorage

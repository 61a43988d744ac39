// What the class stand-in's parts share: a bound disk and its transfers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <nt/scsi.h>

#include "nrvstorage/storage.h"

#ifndef STATUS_IO_DEVICE_ERROR
#define STATUS_IO_DEVICE_ERROR NTS(0xC0000185)
#endif
#ifndef STATUS_DEVICE_DATA_ERROR
#define STATUS_DEVICE_DATA_ERROR NTS(0xC000009C)
#endif

namespace nrvstorage::detail {

// A disk the class stand-in is bound to.
struct Disk : BlockTarget {
    DEVICE_OBJECT* target = nullptr;  // the driver's disk device
    DEVICE_OBJECT* dr0 = nullptr;     // ours: \Device\HarddiskN\DR0
    DiskInfo info;
    std::u16string link;
    std::unique_ptr<NbdServer> nbd;
    std::atomic<bool> accepting{true};
    std::mutex mu;
    std::condition_variable idle;
    size_t in_flight = 0;

    uint64_t size_bytes() const override { return info.sectors * info.sector_size; }
    uint32_t sector_size() const override { return info.sector_size; }
    void submit(const BlockRequest& request, std::function<void(int error)> done) override;

    // Counts a request that may go to the driver; false (nothing counted) once the disk stops accepting.
    bool enter();
    void leave();
    void wait_idle();
};

const StorageOptions& options();

// The request block a read or write of [offset, offset + length) sends: the 10-byte forms while the
// block fits in 32 bits and the count in 16, else the 16-byte forms.
void rw_cdb(bool write, uint64_t block, uint32_t blocks, uint8_t* cdb, uint8_t* cdb_length);
// Errno of a finished data request block: SRB status 0x15 is EINVAL, any other failure, and success
// with fewer bytes than asked, EIO.
int srb_errno(NTSTATUS status, uint8_t srb_status, uint64_t information, uint32_t length);

}  // namespace nrvstorage::detail

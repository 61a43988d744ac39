// The disk class driver stand-in: binds to each disk device the driver offers (property queries, claim,
// the start-up commands), makes \Device\HarddiskN\DR0 and \DosDevices\PhysicalDriveN, splits transfers
// into SCSI request blocks, and serves the disk over NBD on <dev>/physicaldriveN.nbd. Every call runs on a
// kernel thread at PASSIVE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nt/io.h>

#include "nrvstorage/nbd.h"

namespace nrvstorage {

struct StorageOptions {
    std::string dev_dir;        // where physicaldriveN.nbd goes; empty: no NBD sockets
    unsigned first_number = 1;  // disk numbers the machine's other disks hold come first
    // Test switches: read and write request blocks sent at DISPATCH (their waits are then faults the
    // test expects), and data buffers starting this many bytes into their page (4 = misaligned).
    bool srb_at_dispatch = false;
    uint32_t buffer_offset = 0;
};

// What binding learnt of a disk.
struct DiskInfo {
    unsigned number = 0;
    uint32_t sector_size = 0;
    uint64_t sectors = 0;
    uint32_t max_transfer = 0;  // bytes per request block: the adapter's limit
    uint32_t alignment_mask = 0;
    std::string vendor, product, revision;
    std::string nbd_path;  // empty without NBD
};

// The result of one request block as the class driver sees it.
struct SrbResult {
    NTSTATUS status = 0;
    uint8_t srb_status = 0;
    uint64_t information = 0;
    void* data_buffer = nullptr;  // as the driver left it (a claim answers the device object there)
};

void storage_start(const StorageOptions& options);
// Unbinds every disk still bound (no release request blocks: the devices are gone or going).
void storage_stop();
bool storage_running();

// Binds to a disk device; the disk's number and what was learnt in *info.
NTSTATUS bind_disk(DEVICE_OBJECT* disk, DiskInfo* info);
// Removal: stops accepting on NBD and disk handles (new requests answer ENXIO or 0xC000000E), waits for
// what is in flight, sends RELEASE, then deletes DR0, its link and the socket.
void unbind_disk(DEVICE_OBJECT* disk);
// Power-down: every disk stops accepting, what is in flight completes, then FLUSH and SHUTDOWN.
void shutdown_disks();
std::vector<DiskInfo> disks();

// The senders, as the class driver sends (tests reach any command block and control through them).
// data may be null for no data; a data buffer is described by an MDL starting at data.
SrbResult send_srb(DEVICE_OBJECT* disk, uint8_t function, const uint8_t* cdb, uint8_t cdb_length, void* data,
                   uint32_t length, bool data_in);
NTSTATUS send_control(DEVICE_OBJECT* disk, ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length,
                      ULONG_PTR* information);
// The block target of a bound disk (the NBD server's): reads and writes split by the adapter's limit.
BlockTarget* disk_target(unsigned number);

}  // namespace nrvstorage

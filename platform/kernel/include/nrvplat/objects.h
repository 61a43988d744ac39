// Control surface of the object manager and I/O manager: driver objects, name resolution, the list of
// symbolic links, the hook for \DosDevices names, creates and closes of file objects, and the system
// worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "nt/io.h"
#include "nrvplat/memory.h"

namespace nrvplat {

// The driver object of a loaded image: "\Driver\<service name>", with its extension and service key.
// Deleting it reports device objects still present (0xCE) and frees it.
DRIVER_OBJECT* create_driver_object(const std::u16string& service_name);
void delete_driver_object(DRIVER_OBJECT* driver);

// Resolution of a name: links replaced by their targets (the longest link prefix each step, at most 32
// steps), then the longest device name; what is left is the file name at create ("\1", or empty).
struct Resolved {
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    DEVICE_OBJECT* device = nullptr;  // referenced: the caller ObDereferenceObject's it
    std::u16string file_name;
};
Resolved resolve(const std::u16string& name);

// Names are shown with the prefix the namespace keeps: "\Device\..." and "\DosDevices\...".
struct SymbolicLink {
    std::u16string name;
    std::u16string target;
};
std::vector<SymbolicLink> symbolic_links();  // in creation order
std::vector<std::u16string> device_names();  // live named devices, in creation order
std::u16string device_name(const DEVICE_OBJECT* device);

// Called (outside the namespace lock, on the thread making or removing the link) for each link under
// \DosDevices; the name is the part after "\DosDevices\", in lower case ("vrc0").
using DosDeviceHook = std::function<void(const std::u16string& dos_name, bool created)>;
void set_dos_device_hook(DosDeviceHook hook);

// Device objects still allocated (deleted but referenced ones included).
uint32_t live_device_objects();

// A kernel-mode create on a name: the file object carries the remaining file name; IRP_MJ_CREATE goes to
// the device's driver (waiting when it answers pending). On success *file is the open file object.
NTSTATUS io_create(const std::u16string& name, FILE_OBJECT** file);
// IRP_MJ_CLEANUP then IRP_MJ_CLOSE, then the file object goes.
void io_close(FILE_OBJECT* file);
// A kernel-mode buffered device control on an open file: one system buffer of the larger length, the
// input copied in, *information bytes copied back to out.
NTSTATUS io_device_control(FILE_OBJECT* file, ULONG code, const void* in, ULONG in_length, void* out,
                           ULONG out_length, ULONG_PTR* information);

// User-mode requests, as the device sockets deliver them. Access bits of a handle: 1 read data, 2 write data
// (generic read 0x80000000 and generic write 0x40000000 map onto them).
constexpr uint32_t access_read = 1;
constexpr uint32_t access_write = 2;
constexpr uint32_t generic_read = 0x80000000u;
constexpr uint32_t generic_write = 0x40000000u;
uint32_t granted_access(uint32_t desired_access);

// A create for a user process: the name resolved as io_create does, the remaining file name given to the
// driver; *granted receives the handle's access bits. The process stands behind the calling kernel thread
// for the whole call.
NTSTATUS io_user_create(const std::u16string& name, uint32_t desired_access, UserProcess* process, FILE_OBJECT** file,
                        uint32_t* granted);
// A user-mode device control on a file io_user_create opened: the access check (a device that is not a disk
// takes only the portable form: type 0x68 or 0x77, method neither, function 0x800-0x8FF; the code's access
// bits within the granted ones; refusals STATUS_ACCESS_DENIED), then the request with user requestor mode.
// Neither: the caller's addresses as they are (the driver copies through the process). Buffered: input
// read from the process, information bytes written back to it (a fault answers STATUS_ACCESS_VIOLATION).
NTSTATUS io_user_device_control(FILE_OBJECT* file, uint32_t granted, ULONG code, uint64_t in_address, ULONG in_length,
                                uint64_t out_address, ULONG out_length, UserProcess* process, ULONG_PTR* information);

// A user-mode read or write on a disk handle io_user_create opened (any other device refuses it with
// STATUS_INVALID_DEVICE_REQUEST): a read needs read access, a write write access (STATUS_ACCESS_DENIED).
// Buffered: the data is in `buffer` (length bytes, the host's copy of the program's), the byte offset on
// the request's stack location. *information the bytes moved.
NTSTATUS io_user_read_write(FILE_OBJECT* file, uint32_t granted, bool write, uint64_t offset, void* buffer,
                            ULONG length, UserProcess* process, ULONG_PTR* information);

// System worker threads: run fn at PASSIVE on a worker of the System process. Work still queued at
// kernel stop is reported as pending work.
void queue_system_work(std::function<void()> fn);
// Returns once no work item is queued or running, or once the kernel halted (not from a worker thread).
void drain_system_work();
uint32_t pending_system_work();

}  // namespace nrvplat

// The driver file: the front end, the driver core and the kernel services in one image whose only
// export is DriverEntry (the linker's version script keeps everything else local).
#include "nrv-port/windows/ntdrv/driver_entry.h"

// The image's own reference, so the entry point is kept even by a linker that drops unused sections.
extern "C" __attribute__((used)) void* const nrv_driver_image_entry = reinterpret_cast<void*>(&DriverEntry);

// Control-device access: names, the device object, controls by portable number, Windows errors as
// error numbers. (Being built: only the error mapping so far.)
#include <errno.h>

#include "nrvtools/ctldev.h"

namespace nrvtools {

int map_windows_error(DWORD error) {
    int number;
    switch (error) {
    case 0: return 0;
    case 1: number = ENOTTY; break;
    case 2: number = ENXIO; break;
    case 5: number = EACCES; break;
    case 6:
    case 1785: number = EBADF; break;
    case 8:
    case 1450: number = ENOMEM; break;
    case 13:
    case 998: number = EFAULT; break;
    case 19: number = EROFS; break;
    case 22: number = EIO; break;
    case 38: number = EFBIG; break;
    case 87: number = EINVAL; break;
    case 121: number = EAGAIN; break;
    case 122: number = E2BIG; break;
    case 170: number = EBUSY; break;
    case 1117: number = EPERM; break;
    case 1168: number = ENOENT; break;
    default:
        number = (error >= 0x4000 && error < 0x4000 + 4096) ? static_cast<int>(error - 0x4000) : EIO;
        break;
    }
    errno = number;
    return -number;
}

}  // namespace nrvtools

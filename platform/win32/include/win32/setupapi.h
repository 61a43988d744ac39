// The device-installation routines the programs enumerate the machine's PCI functions with: the present
// devices of the "PCI" enumerator, visited in bus, device and function order, and three of their
// registry properties.
#pragma once

#include "win32/windows.h"

// A device information set is a handle of its own kind.
struct HDEVINFO__;
using HDEVINFO = HDEVINFO__*;

struct SP_DEVINFO_DATA {
    DWORD cbSize;  // the caller sets sizeof(SP_DEVINFO_DATA)
    uint8_t ClassGuid[16];
    DWORD DevInst;  // the element's place in its set
    uintptr_t Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32 && offsetof(SP_DEVINFO_DATA, DevInst) == 20);

constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_ALLCLASSES = 0x04;

// The properties offered: the description text, the bus number and the address (device << 16 | function).
constexpr DWORD SPDRP_DEVICEDESC = 0x00;
constexpr DWORD SPDRP_BUSNUMBER = 0x15;
constexpr DWORD SPDRP_ADDRESS = 0x1C;

constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

#define INVALID_HDEVINFO (reinterpret_cast<HDEVINFO>(static_cast<intptr_t>(-1)))

extern "C" {

// Only an enumerator of "PCI" with DIGCF_PRESENT | DIGCF_ALLCLASSES and no class or window is offered
// (else ERROR_INVALID_PARAMETER); without a machine, ERROR_FILE_NOT_FOUND. Answers INVALID_HDEVINFO on
// failure, with the last error set.
HDEVINFO SetupDiGetClassDevsW(const void* class_guid, LPCWSTR enumerator, void* parent, DWORD flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last element; ERROR_INVALID_USER_BUFFER for a wrong cbSize.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
// The property's type and bytes; FALSE with ERROR_INSUFFICIENT_BUFFER and the size needed when the
// buffer is too small, with ERROR_INVALID_DATA for a property the device does not have.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                       LPBYTE buffer, DWORD size, PDWORD required);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

}  // extern "C"

// The driver's entry point and its unload callback: what exists once per loaded driver.
#pragma once

#include <wdf/wdf.h>

#define NRV_MSG_DRIVER_UNLOADING "Tessela driver unloading...\n"
#define NRV_MSG_DRIVER_UNLOADED "Tessela driver unloaded...\n"
#define NRV_MSG_BOUND_THREADS_WAIT "Tessela driver unload still waiting for %d processor-bound threads\n"

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path);

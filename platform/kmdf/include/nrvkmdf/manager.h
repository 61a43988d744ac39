// The Plug and Play and power manager of the framework stand-in, as the machine drives it: load the
// driver, offer the PCI functions it binds to, power down, remove, unload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nt/ntddk.h>
#include <wdf/wdf.h>

namespace nrvkmdf {

using DriverEntryFn = NTSTATUS (*)(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path);

// One PCI function offered to the driver, as the machine's PCI model describes it.
struct PciDevice {
    uint8_t bus = 0, device = 0, function = 0;
    std::string hardware_id;             // "PCI\\VEN_xxxx&DEV_xxxx&SUBSYS_ddddvvvv&REV_xx" (a multi-string of one)
    std::string instance_id;             // names the Enum\PCI\<id>\<instance> key
    std::optional<uint32_t> ui_number;   // absent when the slot has none
    std::optional<uint16_t> numa_node;   // what IoGetDeviceNumaNode answers; absent = not found
    // Translated resources: the control BAR and the interrupt.
    uint64_t bar_physical = 0;
    uint64_t bar_length = 0;
    bool msi = true;
    unsigned messages = 2;               // message-signalled: one vector per message
    unsigned vector = 0;                 // first vector (messages use vector, vector + 1, ...)
};

// What a child's device init was given.
struct PdoIdentity {
    std::u16string device_id, instance_id;
    std::vector<std::u16string> hardware_ids, compatible_ids;
    std::u16string description, location;
    ULONG locale = 0, default_locale = 0;
    bool raw = false;
    GUID raw_class{};
};

// What the framework recorded about a device, for assertions.
struct DeviceRecord {
    std::string symbolic_links;          // not a feature: what tests look at
    DEVICE_TYPE device_type = 0;
    ULONG characteristics = 0;
    bool exclusive = false;
    WDF_DEVICE_IO_TYPE io_type = WdfDeviceIoUndefined;
    bool power_policy_owner = false;
    bool has_power_capabilities = false;
    WDF_DEVICE_POWER_CAPABILITIES power{};
    bool has_pnp_capabilities = false;
    WDF_DEVICE_PNP_CAPABILITIES pnp{};
    bool special_files[WdfSpecialFileMax] = {};
    bool has_bus_information = false;
    PNP_BUS_INFORMATION bus_information{};
    struct Interface {
        GUID guid;
        std::u16string reference;
        std::u16string link;
    };
    std::vector<Interface> interfaces;
    PdoIdentity identity;  // children only
    std::u16string name;   // the device object's name
};

// Loads the driver: makes the driver object and the service's registry path, calls DriverEntry on the
// PnP thread. The status of DriverEntry.
NTSTATUS load_driver(DriverEntryFn entry, const std::string& service_name);
// Device add and the start sequence on the PnP thread, then the child scan; the status of the first
// step that failed (the device is then not started), else 0.
NTSTATUS add_device(const PciDevice& device);
// D0 exit sequence of every started device, children before their parent.
void power_down();
// Release hardware and delete every device (after power_down).
void remove_devices();
// The driver's unload callback; the driver object is gone afterwards.
void unload_driver();
// Waits until the PnP thread has nothing queued (child creation, rescans).
void settle();
// Tears the manager's own state down (the machine's end); nothing of the driver is called.
void reset();

// Sleep and resume: children, then cards, leave D0 (their queues drained, nothing released); then each
// card and its children enter D0 again and the card is asked for its bus relations. False when a device
// failed its D0 entry (it stays out of D0, its requests held).
bool sleep_resume();
// Sends a bus-relations query to a card now, on the PnP thread, and applies the answer (tests: during
// D0 entry, after a failed one).
void query_bus_relations(WDFDEVICE device);

// The disk class's part in Plug and Play, called on the PnP thread: a child has started, or a child is
// about to be stopped for removal (while it can still serve requests).
struct ChildHooks {
    std::function<void(WDFDEVICE child)> started;
    std::function<void(WDFDEVICE child)> removing;
};
void set_child_hooks(ChildHooks hooks);

// For the host and tests: the function devices in order of device add, a device's children (in
// creation order), what was recorded about a device, and whether the caller runs on the PnP thread.
std::vector<WDFDEVICE> devices();
std::vector<WDFDEVICE> children(WDFDEVICE device);
DeviceRecord record(WDFDEVICE device);
bool on_pnp_thread();
// The driver object while a driver is loaded.
DRIVER_OBJECT* driver_object();
// Requests a queue holds behind a closed gate.
size_t held_requests(WDFQUEUE queue);
// References the standard bus interface still holds (0 once every user dereferenced it).
LONG bus_interface_references(WDFDEVICE device);

}  // namespace nrvkmdf

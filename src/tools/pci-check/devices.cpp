// The table of PCI functions: enumeration through the setup interface, each configuration space read
// through the driver's 'w' configuration control, 16-bit accesses for the changes, and the control
// device and firmware revision of a card.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "nrv/hw.h"
#include "nrv/ident.h"
#include "pci_check.h"
#include "win32/setupapi.h"

namespace pcicheck {

// Builds a table of the machine's PCI functions and gives access to their configuration space.
// pci_enumerate must run first: it fills the table through pci_read_device, which copies each
// function's configuration bytes into its record. The cfg readers, is_bridge and pcie_capability
// then work on that copy without touching the hardware, while pci_config_read16 and
// pci_config_write16 go to the device and leave the copy as it was. Slot 0 is kept for the root at
// 0000:00:00.0. For register access to a card, ctldev_open_for_bus finds its control device and
// sets up the window that pci_check_firmware_revision reads.
pci_device_record devices[device_table_max];
size_t device_count = 0;

namespace {

constexpr char root_location[] = "0000:00:00.0";
constexpr size_t description_wide_bytes = 256;
constexpr uint64_t pci_check_opener_word = 0x10000;
constexpr uint32_t firmware_revision_register = 0xD0;
constexpr uint32_t firmware_revision_low_register = 0x120C;
constexpr uint32_t firmware_revision_split = 105900;  // the revision is 100000 + the low register
constexpr uint32_t firmware_revision_base = 100000;
constexpr uint32_t firmware_revision_windowed = 0xCAFECAFEu;
constexpr size_t pci_location_record_size = NRV_IOCTL_SIZE(NRV_IOCTL_GET_PCI_LOCATION);

struct device_info {
    HDEVINFO set;
    SP_DEVINFO_DATA* data;
};

bool dword_property(const device_info* info, DWORD property, DWORD* value) {
    DWORD type = 0;
    return SetupDiGetDeviceRegistryPropertyW(info->set, info->data, property, &type, reinterpret_cast<BYTE*>(value),
                                             sizeof(*value), nullptr) != FALSE;
}

// The first control device that opens, or null.
nrvtools::ctldev_handle* open_first_ctldev() {
    for (int index = 0; index <= nrvtools::ctldev_index_max; ++index) {
        nrvtools::ctldev_handle* handle = nrvtools::ctldev_open_index(index);
        if (handle) return handle;
    }
    return nullptr;
}

// A description too long for the record keeps the whole characters that fit.
void utf8_description(const WCHAR* wide, char* out, size_t size) {
    // The 256 bytes hold 128 UTF-16 units, and a unit needs at most 3 bytes in UTF-8, so 384 bytes
    // plus the terminator fit any description.
    char text[description_wide_bytes * 3 / sizeof(WCHAR) + 1] = {};
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, (int)sizeof text, nullptr, nullptr) == 0) text[0] = '\0';
    size_t length = strlen(text);
    if (length >= size) {
        // text[length] is the first byte to be dropped. While it is a continuation byte, the cut
        // would split a character, so it moves back to that character's lead byte. With size 3,
        // the bytes 61 C3 A9 are cut at 2, then at 1, leaving "a".
        length = size - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    memcpy(out, text, length);
    out[length] = '\0';
}

void set_location(pci_device_record* record) {
    snprintf(record->location, sizeof record->location, "%04x:%02x:%02x.%x", record->segment, record->bus,
             record->device, function_of(*record));
}

// Names the target function by its location, so the request does not depend on which control
// device carries it. The value stays 0; a write fills it in afterwards.
hw_access_record cfg_request(const pci_device_record* record, uint16_t offset, uint32_t width) {
    hw_access_record r{};
    r.segment = record->segment;
    r.bus = record->bus;
    r.device = record->device;
    r.function = function_of(*record);
    r.offset = offset;
    r.width = width;
    r.count = HW_ACCESS_CFG_COUNT;
    return r;
}

}  // namespace

uint8_t function_of(const pci_device_record& record) { return (uint8_t)(record.function_word & 0xFF); }

// Packs the location so that comparing keys orders by segment, bus, device and function: bus 2,
// device 3, function 1 gives 0x00020301. Key 0 is the root's location.
uint32_t location_key(const pci_device_record& r) {
    return (uint32_t)r.segment << 24 | (uint32_t)r.bus << 16 | (uint32_t)r.device << 8 | function_of(r);
}

// An offset past the copy reads as 0. The wider readers are built on this one, so they need no
// bounds check of their own.
uint8_t cfg8(const pci_device_record& r, uint16_t offset) { return offset < config_bytes ? r.config[offset] : 0; }
uint16_t cfg16(const pci_device_record& r, uint16_t offset) {
    // Configuration space is little-endian: bytes 34 12 read as 0x1234.
    return (uint16_t)(cfg8(r, offset) | cfg8(r, (uint16_t)(offset + 1)) << 8);
}
uint32_t cfg32(const pci_device_record& r, uint16_t offset) {
    return (uint32_t)cfg16(r, offset) | (uint32_t)cfg16(r, (uint16_t)(offset + 2)) << 16;
}
// Changes the copy in the record, not the device. A value whose second byte would fall outside the
// copy is dropped whole.
void cfg_store16(pci_device_record* r, uint16_t offset, uint16_t value) {
    if (offset + 1 >= (int)config_bytes) return;
    r->config[offset] = (uint8_t)value;
    r->config[offset + 1] = (uint8_t)(value >> 8);
}

bool is_bridge(const pci_device_record& r) { return cfg16(r, cfg_class) == class_pci_bridge; }

// Needs the record's ID fields, which pci_enumerate fills in after the configuration bytes are
// read.
bool is_card(const pci_device_record& r) {
    return r.vendor_id == card_vendor_id && (r.device_id & excluded_device_mask) != excluded_device_value;
}

// Returns the offset of the PCI Express capability, or 0 if there is none. Each list entry holds
// its ID in the first byte and the offset of the next entry in the second.
uint16_t pcie_capability(const pci_device_record& r) {
    if (!(cfg8(r, cfg_status) & status_capability_list)) return 0;
    uint8_t at = cfg8(r, cfg_capabilities);
    // The step limit ends the walk even if a damaged list points back to itself.
    for (int steps = 0; at != 0 && at != capability_end && steps < capability_walk_max; ++steps) {
        if (cfg8(r, at) == capability_pcie) return at;
        at = cfg8(r, (uint16_t)(at + 1));
    }
    return 0;
}

// The low four bits give the speed code and the next six the lane count. 0x103 is speed 3 on 16
// lanes, so 16 * 1000 = 16000. A speed code outside the table gives 0.
int link_bandwidth(uint32_t link_register) {
    static const int lane_rate[] = {0, 250, 500, 1000};
    const uint32_t speed = link_register & 0xF, width = (link_register >> 4) & 0x3F;
    return speed < sizeof lane_rate / sizeof lane_rate[0] ? (int)(width * lane_rate[speed]) : 0;
}

// Finds the smallest key above the given one by scanning the whole table, which itself stays in
// enumeration order. Start with 0 and pass the last key back each time until null is returned. The
// scan begins at 1 to leave out the root, and of several records with the same key only the first
// is visited.
pci_device_record* next_in_location_order(uint32_t after) {
    pci_device_record* best = nullptr;
    for (size_t i = 1; i < device_count; ++i) {
        const uint32_t key = location_key(devices[i]);
        if (key > after && (!best || key < location_key(*best))) best = &devices[i];
    }
    return best;
}

// Returns -1 if the location can't be read or no control device opens. Configuration bytes that
// can't be read are no failure: config_read tells how many were obtained, and the rest stay 0.
int pci_read_device(const void* device_info_ptr, pci_device_record* record, uint32_t index) {
    const device_info* info = static_cast<const device_info*>(device_info_ptr);
    memset(record, 0, sizeof *record);
    record->index = index;
    record->segment = 0;
    DWORD bus = 0, address = 0;
    if (!dword_property(info, SPDRP_BUSNUMBER, &bus) || !dword_property(info, SPDRP_ADDRESS, &address)) return -1;
    record->bus = (uint8_t)bus;
    // The address property holds the device in its upper 16 bits and the function in its lower 16:
    // 0x001F0003 is device 0x1F, function 3.
    record->device = (uint8_t)(address >> 16);
    record->function_word = address & 0xFFFF;
    set_location(record);
    // The buffer starts zeroed and the call is offered one character less than its size, so the
    // text is terminated whatever the registry holds. A missing description just stays empty.
    WCHAR wide[description_wide_bytes / sizeof(WCHAR)] = {};
    DWORD type = 0;
    if (SetupDiGetDeviceRegistryPropertyW(info->set, info->data, SPDRP_DEVICEDESC, &type, reinterpret_cast<BYTE*>(wide),
                                          sizeof wide - sizeof(WCHAR), nullptr)) {
        utf8_description(wide, record->description, sizeof record->description);
    }
    nrvtools::ctldev_handle* handle = open_first_ctldev();
    if (!handle) return -1;
    for (uint16_t offset = 0; offset < config_bytes; offset += 4) {
        hw_access_record r = cfg_request(record, offset, HW_ACCESS_CFG_32);
        // The first failed read ends the copy, so the bytes counted in config_read are contiguous
        // from offset 0.
        if (nrvtools::ctl_pci_cfg_read(handle->os_handle, &r) != 0) break;
        const uint32_t value = (uint32_t)r.value;
        // Stores the low byte first, the order cfg16 and cfg32 expect.
        for (int i = 0; i < 4; ++i) record->config[offset + i] = (uint8_t)(value >> (8 * i));
        record->config_read += 4;
    }
    // Closing the handle may change errno, which perror prints below.
    const int saved = errno;
    nrvtools::ctldev_close(handle);
    errno = saved;
    if (record->config_read == 0) perror("fread error");
    return 0;
}

int pci_enumerate() {
    // The root entry is set up before anything can fail, so slot 0 is filled even when enumeration
    // returns -1.
    pci_device_record& root = devices[0];
    memset(&root, 0, sizeof root);
    snprintf(root.location, sizeof root.location, "%s", root_location);
    device_count = 1;
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, u"PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HDEVINFO) {
        printf("Error (%d) getting pci information\n", -1);
        return -1;
    }
    int rc = 0;
    SP_DEVINFO_DATA data{};
    // The setup interface requires the structure size to be set before the first call.
    data.cbSize = sizeof data;
    // i counts the system's devices and device_count the table's slots; they drift apart once a
    // device goes to the root slot. A full table ends the loop without an error.
    for (DWORD i = 0; device_count < device_table_max && SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        const device_info info{set, &data};
        pci_device_record* record = &devices[device_count];
        const int result = pci_read_device(&info, record, (uint32_t)device_count);
        // One unreadable device ends the enumeration. Its slot is not counted, and the records
        // before it stay usable.
        if (result != 0) {
            printf("Error (%d) getting pci information\n", result);
            rc = -1;
            break;
        }
        // A real function at the root's location replaces the placeholder in slot 0. device_count
        // is not advanced, so the next device reuses this slot.
        if (location_key(*record) == 0) {
            root = *record;
            root.index = 0;
            continue;
        }
        record->vendor_id = cfg16(*record, cfg_vendor);
        record->device_id = cfg16(*record, cfg_device);
        record->subsystem_vendor_id = cfg16(*record, cfg_subsystem_vendor);
        record->subsystem_id = cfg16(*record, cfg_subsystem);
        ++device_count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return rc;
}

// Returns 0, ENODEV if no control device opens, or the driver's negative result with its sign
// turned, so -5 becomes 5. On a read, *value is written only when the driver call returns 0.
static int cfg_access16(const pci_device_record* record, uint16_t offset, bool write, uint16_t* value) {
    nrvtools::ctldev_handle* handle = open_first_ctldev();
    if (!handle) return ENODEV;
    hw_access_record r = cfg_request(record, offset, HW_ACCESS_CFG_16);
    if (write) r.value = *value;
    const int rc = write ? nrvtools::ctl_pci_cfg_write(handle->os_handle, &r)
                         : nrvtools::ctl_pci_cfg_read(handle->os_handle, &r);
    if (rc == 0 && !write) *value = (uint16_t)r.value;
    const int saved = errno;
    nrvtools::ctldev_close(handle);
    errno = saved;
    return rc < 0 ? -rc : 0;
}

int pci_config_write16(const pci_device_record* record, uint16_t offset, uint16_t value) {
    return cfg_access16(record, offset, true, &value);
}

int pci_config_read16(const pci_device_record* record, uint16_t offset, uint16_t* value) {
    return cfg_access16(record, offset, false, value);
}

// On success the caller owns the returned handle, and the window is tied to it, so the handle must
// stay open while the window is used. Without a driver it returns null silently; when no device
// matches, it also prints a message.
nrvtools::ctldev_handle* ctldev_open_for_bus(uint8_t bus, nrvtools::register_window* window) {
    if (!nrvtools::ctldev_driver_present()) return nullptr;
    int last_error = 0;
    for (int index = 0; index <= nrvtools::ctldev_index_max; ++index) {
        nrvtools::ctldev_handle* handle = nrvtools::ctldev_open_index(index);
        if (!handle) {
            last_error = errno;
            continue;
        }
        uint8_t location[pci_location_record_size] = {};
        // The first byte of the location record is the bus number; a device on another bus is
        // closed and the search goes on.
        if (nrvtools::ctl_get_pci_location(handle->os_handle, location) == 0 && location[0] == bus) {
            window->opener_word = pci_check_opener_word;
            window->owner = handle;
            nrvtools::register_window_setup(window, handle->os_handle);
            return handle;
        }
        last_error = errno;
        nrvtools::ctldev_close(handle);
    }
    fprintf(stderr, "unable to open device for bus 0x%02x (errno = %d)\n", bus, last_error);
    return nullptr;
}

// Two values of the first register mean that the revision is in the low register: after 105900 the
// base is added, so 6000 there gives 106000, and after the other marker the low register is the
// revision as it stands. Any other value is itself the revision.
uint32_t pci_check_firmware_revision(const nrvtools::register_window* window) {
    const uint32_t value = nrvtools::register_window_get(window, firmware_revision_register);
    if (value == firmware_revision_split) {
        return nrvtools::register_window_get(window, firmware_revision_low_register) + firmware_revision_base;
    }
    if (value == firmware_revision_windowed) return nrvtools::register_window_get(window, firmware_revision_low_register);
    return value;
}

}  // namespace pcicheck

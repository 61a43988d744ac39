// Device add of a card's PCI function: the framework device with its callbacks, queues, links and
// interrupts; the card's identity; persistent board numbers; the registry's driver parameters; the
// interrupt affinity; and the control BAR at prepare hardware.
#include <cstring>

#include "nand/channel_lifecycle.h"
#include "nrv-port/knrv_chunk.h"
#include "nrv-port/knrv_globals.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/knrv_thread.h"
#include "nrv-port/windows/ntdrv/affinity.h"
#include "nrv-port/windows/ntdrv/control/control.h"
#include "nrv-port/windows/ntdrv/fdo.h"
#include "nrv-port/windows/ntdrv/unicode.h"

// Our own choices: the bus type of the children and the card's device interface class.
inline constexpr GUID nrv_bus_type_guid = {0x3B6F9A41, 0x52C7, 0x4E0D, {0x9A, 0x13, 0x6C, 0x2E, 0x85, 0x4B, 0xF0, 0x17}};
// Registered at prepare hardware once per pipeline, with a decimal reference string to tell the
// instances apart. Programs that look for the card by interface class need this same value.
inline constexpr GUID nrv_interface_class_guid = {
    0x8D21C5E6, 0x0F4A, 0x4B93, {0xB7, 0x5E, 0x21, 0x9C, 0x6A, 0x03, 0xD8, 0x4F}};

// Compared with a hardware ID already folded to upper case, so the marker must be upper case too.
// Eight hex digits are expected directly behind it.
#define NRV_SUBSYS_MARKER u"SUBSYS_"

static void nrv_board_label(char* out, SIZE_T size, int board) { knrv_snprintf(out, size, NRV_BOARD_NAME_FORMAT, board); }

// ---- Identity --------------------------------------------------------------------------------------

static int nrv_hex_digit(WCHAR c) {
    // Lower-case letters give -1: the caller has to fold its text to upper case first, as
    // nrv_parse_subsys does.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds the value from the highest digit down: "12AB" goes through 0x1, 0x12 and 0x12A to 0x12AB.
// The first character that is no digit ends the read, so a terminator among the four is not
// passed, and *value is written only after four good digits.
static bool nrv_parse_hex4(const WCHAR* text, USHORT* value) {
    USHORT v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = nrv_hex_digit(text[i]);
        if (d < 0) return false;
        v = (USHORT)(v << 4 | d);
    }
    *value = v;
    return true;
}

// Takes the subsystem IDs out of the hardware ID text, device first and vendor second:
// "SUBSYS_12345678" gives device 0x1234 and vendor 0x5678. When parsed comes back false, the
// fields of fdo->pci are untouched and GetNrvPciInfo supplies the substitutes.
static void nrv_parse_subsys(fdo_context* fdo, WDFDEVICE device, bool* parsed) {
    *parsed = false;
    // One character more than the query is told about: with the memset below, the text stays
    // terminated even when the property fills the whole size.
    WCHAR* id = static_cast<WCHAR*>(knrv_malloc(NRV_DEVICE_HARDWARE_ID_SIZE + sizeof(WCHAR), KNRV_TAG_SCRATCH));
    if (!id) {
        knrv_print(NRV_MSG_HWID_ALLOC_FAILED, KNRV_LEVEL_ERROR);
        return;
    }
    memset(id, 0, NRV_DEVICE_HARDWARE_ID_SIZE + sizeof(WCHAR));
    ULONG length = 0;
    if (NT_SUCCESS(WdfDeviceQueryProperty(device, DevicePropertyHardwareID, NRV_DEVICE_HARDWARE_ID_SIZE, id, &length))) {
        const SIZE_T chars = NRV_DEVICE_HARDWARE_ID_SIZE / sizeof(WCHAR);
        for (SIZE_T i = 0; i < chars; ++i) {
            if (id[i] >= 'a' && id[i] <= 'z') id[i] = (WCHAR)(id[i] - 'a' + 'A');
        }
        const SIZE_T marker = nrv_u16_length(NRV_SUBSYS_MARKER);
        // The bound keeps the marker and its eight digits inside the buffer. The property is a
        // list of zero-terminated strings, and stopping at the first zero means that only its
        // first string is searched.
        for (SIZE_T i = 0; i + marker + 8 <= chars && id[i]; ++i) {
            if (memcmp(id + i, NRV_SUBSYS_MARKER, marker * sizeof(WCHAR)) != 0) continue;
            USHORT device_id, vendor_id;
            // Both halves must parse before either is stored, so a half-read pair never mixes with
            // the defaults.
            if (nrv_parse_hex4(id + i + marker, &device_id) && nrv_parse_hex4(id + i + marker + 4, &vendor_id)) {
                fdo->pci.subsystem_device_id = device_id;
                fdo->pci.subsystem_vendor_id = vendor_id;
                *parsed = true;
            }
            // The first marker decides, whether its digits parsed or not.
            break;
        }
    }
    knrv_free(id);
}

// A failed query yields 0 even if the call left something in value, so callers that ignore found
// still get a defined number.
static ULONG nrv_query_ulong_property(WDFDEVICE device, DEVICE_REGISTRY_PROPERTY property, bool* found) {
    ULONG value = 0, length = 0;
    *found = NT_SUCCESS(WdfDeviceQueryProperty(device, property, sizeof(value), &value, &length));
    return *found ? value : 0;
}

// Fills fdo->pci from three sources: the hardware ID text, the PnP properties and the PCI
// configuration header. It expects a zeroed context, because IDs that cannot be read are left as
// they were. The board number and the affinity choice are derived from these fields, so this runs
// before both.
void GetNrvPciInfo(fdo_context* fdo, WDFDEVICE device) {
    pci_dev* pci = &fdo->pci;
    // Set before the parse, which overwrites it only on success.
    pci->subsystem_device_id = PCI_DEV_DEFAULT_SUBSYSTEM_ID;
    bool subsys_parsed = false;
    nrv_parse_subsys(fdo, device, &subsys_parsed);

    bool found = false;
    pci->bus = nrv_query_ulong_property(device, DevicePropertyBusNumber, &found);
    const ULONG ui = nrv_query_ulong_property(device, DevicePropertyUINumber, &found);
    pci->ui_number = found ? (UCHAR)ui : 0;
    const ULONG address = nrv_query_ulong_property(device, DevicePropertyAddress, &found);
    // For a PCI function the address property holds the device number in the high word and the
    // function in the low word: 0x00030001 is device 3, function 1. A failed query gives 0 for
    // both.
    pci->device_number = (USHORT)(address >> 16);
    pci->function_number = (USHORT)(address & 0xFFFF);
    pci->domain = 0;
    pci->slot = pci->device_number;
    pci->function = pci->function_number;

    BUS_INTERFACE_STANDARD bus;
    memset(&bus, 0, sizeof(bus));
    if (NT_SUCCESS(WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD, (PINTERFACE)&bus, sizeof(bus), 1,
                                            nullptr))) {
        UCHAR header[64];
        // A short read counts as a failure and leaves the IDs alone. In the standard PCI header
        // the vendor ID sits at offset 0 and the device ID at offset 2.
        if (bus.GetBusData(bus.Context, PCI_WHICHSPACE_CONFIG, header, 0, sizeof(header)) == sizeof(header)) {
            memcpy(&pci->vendor_id, header, 2);
            memcpy(&pci->device_id, header + 2, 2);
        }
        // Gives back the reference that the interface query took; bus must not be used after this.
        if (bus.InterfaceDereference) bus.InterfaceDereference(bus.Context);
    }
    // Has to follow the header read, since the card's own vendor ID stands in for the missing
    // subsystem vendor.
    if (!subsys_parsed) pci->subsystem_vendor_id = pci->vendor_id;
    // The pair is bus and UI number, not bus and slot: bus 3 without a UI number reads "(3,0)".
    knrv_snprintf(pci->location, sizeof(pci->location), "(%d,%d)", (int)pci->bus, (int)pci->ui_number);
}

// ---- Board numbers -----------------------------------------------------------------------------------

static NTSTATUS nrv_open_devmap(HANDLE* key) {
    const UNICODE_STRING* path = &nrv_frontend.registry_path;
    // Without the saved registry path there is no place for the map, and board_number_get then
    // answers -1.
    if (!path->Buffer) return STATUS_UNSUCCESSFUL;
    const SIZE_T sub = nrv_u16_length(NRV_DEVMAP_SUBKEY) * sizeof(WCHAR);
    // UNICODE_STRING lengths count bytes and leave out the terminator, so the path and the subkey
    // join without a gap; the extra WCHAR allocated next is for the final zero.
    const SIZE_T bytes = path->Length + sub;
    WCHAR* name = static_cast<WCHAR*>(knrv_malloc(bytes + sizeof(WCHAR), KNRV_TAG_SCRATCH));
    if (!name) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(name, path->Buffer, path->Length);
    memcpy(reinterpret_cast<char*>(name) + path->Length, NRV_DEVMAP_SUBKEY, sub + sizeof(WCHAR));
    UNICODE_STRING us;
    us.Buffer = name;
    us.Length = (USHORT)bytes;
    us.MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ULONG disposition = 0;
    // Opens the key or creates it when it is absent, so the first board on a machine finds an
    // empty map instead of an error. The key is non-volatile and survives a restart. On success
    // the caller owns the handle and must close it with ZwClose.
    const NTSTATUS status = ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    knrv_free(name);
    return status;
}

// 1 when some value of the key holds number, 0 when none does, -1 when the key cannot be read to the
// end: a failure to enumerate is never taken for the next entry, or a map that does not parse would
// be read again for every index there is.
static int nrv_devmap_holds(HANDLE key, ULONG number) {
    // The union gives the bytes the alignment of the structure; the 512 bytes behind it take the
    // value's name and data.
    union {
        KEY_VALUE_FULL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_FULL_INFORMATION) + 512];
    } buffer;
    for (ULONG index = 0;; ++index) {
        ULONG length = 0;
        const NTSTATUS status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, &buffer, sizeof(buffer), &length);
        if (status == STATUS_NO_MORE_ENTRIES) return 0;
        // A value too long for the buffer is not one of the map's numbers.
        if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) continue;
        if (!NT_SUCCESS(status)) return -1;
        // Foreign values in the key are passed over; they neither occupy a number nor end the
        // search.
        if (buffer.info.Type != REG_DWORD || buffer.info.DataLength != sizeof(ULONG)) continue;
        ULONG value;
        // DataOffset counts from the start of the structure, past the name. The copy avoids
        // relying on the alignment of the data there.
        memcpy(&value, buffer.bytes + buffer.info.DataOffset, sizeof(value));
        if (value == number) return 1;
    }
}

// Gives a PCI location and pipeline a number that lasts across restarts. A stored number wins;
// otherwise the search starts at the shared counter and skips numbers the map already holds. With
// the counter at 0 and 0 and 1 taken, 2 is stored and the counter becomes 3. The result is -1 when
// the map cannot be opened, searched to its end or written.
int board_number_get(const pci_dev* pci, ULONG pipeline) {
    char narrow[64];
    knrv_snprintf(narrow, sizeof(narrow), NRV_DEVMAP_VALUE_FORMAT, (int)pci->domain, (int)pci->bus, (int)pci->slot,
                  (int)pci->function, (int)pipeline);
    nrv_unicode_buffer name;
    nrv_unicode_from(&name, narrow);

    HANDLE key = nullptr;
    if (!NT_SUCCESS(nrv_open_devmap(&key))) return -1;
    int number = -1;
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    } buffer;
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name.string, KeyValuePartialInformation, &buffer, sizeof(buffer), &length);
    // A value of another type or size is treated like a missing one, and a new number is then
    // written over it.
    if (NT_SUCCESS(status) && buffer.info.Type == REG_DWORD && buffer.info.DataLength == sizeof(ULONG)) {
        ULONG value;
        memcpy(&value, buffer.info.Data, sizeof(value));
        number = (int)value;
    } else {
        ULONG candidate = (ULONG)nrv_frontend.board_counter;
        int held;
        while ((held = nrv_devmap_holds(key, candidate)) == 1) ++candidate;
        // Written only when the whole map was read and the candidate is free. After a failed
        // enumeration nothing is stored, since the number might belong to another board.
        if (held == 0) status = ZwSetValueKey(key, &name.string, 0, REG_DWORD, &candidate, sizeof(candidate));
        if (held == 0 && NT_SUCCESS(status)) {
            number = (int)candidate;
            // Moves on only after the number is safely stored, so a failed write does not use one
            // up.
            nrv_frontend.board_counter = (LONG)candidate + 1;
        }
    }
    ZwClose(key);
    return number;
}

// ---- Driver parameters from the registry ----------------------------------------------------------------

// One parameter's registry value, as a double word or as text; nothing when absent or of another type.
static void nrv_apply_registry_value(HANDLE key, const char* name, param_set_record* record, UCHAR* scratch,
                                     ULONG scratch_size) {
    nrv_unicode_buffer value_name;
    nrv_unicode_from(&value_name, name);
    ULONG length = 0;
    KEY_VALUE_PARTIAL_INFORMATION* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(scratch);
    // A value too long for scratch fails here as well, because STATUS_BUFFER_OVERFLOW is not a
    // success status; the parameter then keeps its present setting.
    if (!NT_SUCCESS(ZwQueryValueKey(key, &value_name.string, KeyValuePartialInformation, info, scratch_size, &length))) {
        return;
    }
    // The record is reused for one parameter after another, so text from the previous one must be
    // cleared. The zeros also terminate the name copied next, which is cut to leave room for one.
    memset(record, 0, sizeof(*record));
    memcpy(record->registry_name, name, strnlen(name, NRV_PARAM_NAME_SIZE - 1));
    record->source_flags = NRV_PARAM_SOURCE_REGISTRY;
    if (info->Type == REG_DWORD && info->DataLength >= sizeof(ULONG)) {
        record->form = NRV_PARAM_INT;
        memcpy(&record->value.integer, info->Data, sizeof(ULONG));
    } else if (info->Type == REG_SZ || info->Type == REG_EXPAND_SZ) {
        record->form = NRV_PARAM_TEXT;
        const WCHAR* text = reinterpret_cast<const WCHAR*>(info->Data);
        const ULONG chars = info->DataLength / sizeof(WCHAR);
        ULONG i = 0;
        // Stops at the end of the data, at the first terminator or one place short of the field,
        // whichever comes first. Registry text need not be terminated, so the data length has to
        // bound the loop too.
        for (; i < chars && i + 1 < NRV_PARAM_VALUE_SIZE && text[i]; ++i) record->value.text[i] = (char)text[i];
        record->value.text[i] = 0;
    } else {
        return;
    }
    param_set(record);
}

// The lower limit shuts out zero and negative sizes before the bit test. 4096 & 4095 is 0 and
// passes; 520 & 519 is 512 and fails.
static bool nrv_power_of_two_sector(LONG size) { return size >= 512 && (size & (size - 1)) == 0; }

// Loads the registry's parameters first, then applies the rules between parameters, then copies
// the results into the context; each stage relies on the one before. A registry failure does not
// stop it: the later stages run on the values in force, and the status only reports the failure.
// PCI location and board number must be set beforehand, as the affinity choice takes them.
NTSTATUS NrvGetConfigDefaults(WDFDEVICE device, fdo_context* fdo) {
    if (fdo->pci.subsystem_vendor_id == 0 && fdo->pci.subsystem_device_id == 0) {
        knrv_print(NRV_MSG_PCI_NOT_INITIALIZED, KNRV_LEVEL_ERROR, (ULONG)fdo->board_number);
    }
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDriverOpenParametersRegistryKey(WdfDeviceGetDriver(device), KEY_READ,
                                                         WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (NT_SUCCESS(status)) {
        // The names arrive as consecutive zero-terminated strings ended by an empty one; the byte
        // beyond the slots leaves room for that end mark.
        const SIZE_T names_size = (SIZE_T)NRV_PARAM_SLOTS * NRV_PARAM_NAME_SIZE + 1;
        const ULONG scratch_size = sizeof(KEY_VALUE_PARTIAL_INFORMATION) + NRV_PARAM_VALUE_SIZE * sizeof(WCHAR);
        char* names = static_cast<char*>(knrv_malloc(names_size, KNRV_TAG_PARAM_NAMES));
        param_set_record* record = static_cast<param_set_record*>(knrv_malloc(sizeof(param_set_record), KNRV_TAG_SCRATCH));
        UCHAR* scratch = static_cast<UCHAR*>(knrv_malloc(scratch_size, KNRV_TAG_SCRATCH));
        if (names && record && scratch) {
            memset(names, 0, names_size);
            uint32_t total = 0;
            param_list_names(&total, names);
            for (const char* name = names; name < names + names_size && *name; name += strlen(name) + 1) {
                nrv_apply_registry_value(WdfRegistryWdmGetHandle(key), name, record, scratch, scratch_size);
            }
        } else {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
        knrv_free(scratch);
        knrv_free(record);
        knrv_free(names);
        WdfRegistryClose(key);
    }

    // Any nonzero setting becomes exactly 1. Bypassing ECC also switches off both load parameters.
    // These are driver-wide variables, so the change holds for other boards as well.
    if (nrv_param_bypass_ecc) {
        nrv_param_bypass_ecc = 1;
        nrv_param_tessela_load_midprom = 0;
        nrv_param_tessela_load_eb_map = 0;
    }
    fdo->auto_attach = nrv_param_auto_attach;
    if (knrv_windows7_or_later()) nrv_affinity_setup(fdo);
    fdo->win_block_size = nrv_param_win_block_size;
    // Zero marks a block size that cannot serve as a sector size, while win_block_size keeps the
    // configured number.
    fdo->sector_size = nrv_power_of_two_sector(fdo->win_block_size) ? (ULONG)fdo->win_block_size : 0;
    // Must come after the copy of the auto-attach parameter above, which it overrides: without the
    // loaded map the board is not attached by itself.
    if (!nrv_param_tessela_load_eb_map || nrv_param_bypass_ecc) fdo->auto_attach = 0;
    return status;
}

// ---- Interrupt affinity -------------------------------------------------------------------------------

void nrv_affinity_setup(fdo_context* fdo) {
    // Only records a choice in the context; EvtDeviceFilterAddResourceRequirements later turns it
    // into an interrupt request to the system.
    nrv_affinity chosen;
    nrv_affinity_choose(nrv_param_nrv_affinity, fdo->pci.domain, fdo->pci.bus,
                        fdo->device ? WdfDeviceWdmGetDeviceObject(fdo->device) : nullptr, fdo->board_number,
                        nrv_param_win_disable_default_numa_affinity != 0, &chosen);
    fdo->affinity.mask = chosen.mask;
    fdo->affinity.node = chosen.node;
    fdo->affinity.group = chosen.group;
}

// Asks for the processors chosen at device add while the card's resources are still being
// negotiated. It handles the first interrupt descriptor it meets and returns. Success is returned
// in every case, so a missing affinity never keeps the card from starting.
NTSTATUS EvtDeviceFilterAddResourceRequirements(WDFDEVICE device, WDFIORESREQLIST requirements) {
    fdo_context* fdo = nrv_fdo_get(device);
    // Processor groups, and with them the Group field used below, came with Windows 7.
    if (!knrv_windows7_or_later()) return STATUS_SUCCESS;
    const ULONG lists = WdfIoResourceRequirementsListGetCount(requirements);
    for (ULONG l = 0; l < lists; ++l) {
        WDFIORESLIST list = WdfIoResourceRequirementsListGetIoResList(requirements, l);
        const ULONG count = WdfIoResourceListGetCount(list);
        for (ULONG d = 0; d < count; ++d) {
            IO_RESOURCE_DESCRIPTOR* descriptor = WdfIoResourceListGetDescriptor(list, d);
            if (!descriptor || descriptor->Type != CmResourceTypeInterrupt) continue;
            // A zero mask means that no processors were chosen; the descriptor then keeps the
            // policy it came with.
            if (nrv_param_win_disable_all_affinity == 0 && fdo->affinity.mask != 0) {
                // The flag tells the system that the descriptor carries an affinity policy; the
                // policy, group and mask fields go with it.
                descriptor->Flags |= CM_RESOURCE_INTERRUPT_POLICY_INCLUDED;
                descriptor->u.Interrupt.AffinityPolicy = IrqPolicySpecifiedProcessors;
                descriptor->u.Interrupt.Group = fdo->affinity.group;
                descriptor->u.Interrupt.TargetedProcessors = fdo->affinity.mask;
                knrv_print(NRV_MSG_AFFINITY_REQUESTED, KNRV_LEVEL_INFO, (ULONG)fdo->board_number,
                           (ULONG)fdo->affinity.group, (ULONG)fdo->affinity.node,
                           (unsigned long long)fdo->affinity.mask);
            } else {
                knrv_print(NRV_MSG_AFFINITY_NOT_SET, KNRV_LEVEL_INFO, (ULONG)fdo->board_number);
            }
            return STATUS_SUCCESS;
        }
    }
    return STATUS_SUCCESS;
}

// ---- Device add -----------------------------------------------------------------------------------------

static ULONG nrv_parallel_attach_setting(WDFDRIVER driver) {
    WDFKEY key = nullptr;
    ULONG value = 0;
    if (NT_SUCCESS(WdfDriverOpenParametersRegistryKey(driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key))) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, NRV_PARALLEL_ATTACH_VALUE);
        // A missing value means 0, the setting without parallel attach.
        if (!NT_SUCCESS(WdfRegistryQueryULong(key, &name, &value))) value = 0;
        WdfRegistryClose(key);
    }
    return value;
}

// The chunk manager runs on Windows 7 and later only when the registry asks for it.
static void nrv_decide_chunk_manager(void) {
    if (!nrv_param_nrv_chunk_enable) return;
    if (knrv_windows7_or_later()) {
        param_record* record = static_cast<param_record*>(knrv_malloc(sizeof(param_record), KNRV_TAG_SCRATCH));
        if (!record) return;
        memset(record, 0, sizeof(*record));
        strcpy(record->registry_name, "NRV_CHUNK_ENABLE");
        // A built-in default is not enough here: the lookup must succeed and the record must carry
        // the registry flag. On older systems this test is skipped and the parameter alone
        // decides.
        const bool from_registry = param_get(record) == 0 && (record->source_flags & NRV_PARAM_SOURCE_REGISTRY);
        knrv_free(record);
        if (!from_registry) return;
    }
    knrv_chunk_init((ULONG)nrv_param_nrv_chunk_size_mb);
}

// Paging files live on the card only when NRV_PREALLOCATE_MEMORY names its serial number.
static void nrv_special_files(WDFDEVICE device, fdo_context* fdo) {
    bool paging = false;
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        knrv_print(NRV_MSG_KEY_OPEN_FAILED, KNRV_LEVEL_WARNING, fdo->board_number, "device", (ULONG)status);
    } else {
        WCHAR serial[NRV_SERIAL_TEXT_SIZE] = {};
        // MaximumLength holds back one character of the zeroed array, so the serial stays
        // terminated at full length.
        UNICODE_STRING value = {0, (USHORT)(sizeof(serial) - sizeof(WCHAR)), serial};
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, NRV_SERIAL_NUMBER_VALUE);
        USHORT bytes = 0;
        // An empty serial leaves paging off instead of being searched for in the parameter.
        if (NT_SUCCESS(WdfRegistryQueryUnicodeString(key, &name, &bytes, &value)) && value.Length > 0) {
            char narrow[NRV_SERIAL_TEXT_SIZE];
            nrv_narrow_from(narrow, sizeof(narrow), &value);
            paging = nrv_contains_no_case(nrv_param_preallocate_memory, narrow);
        }
        WdfRegistryClose(key);
    }
    // Paging follows the serial match, while hibernation and dump files are refused in both cases.
    WdfDeviceSetSpecialFileSupport(device, WdfSpecialFilePaging, paging ? TRUE : FALSE);
    WdfDeviceSetSpecialFileSupport(device, WdfSpecialFileHibernation, FALSE);
    WdfDeviceSetSpecialFileSupport(device, WdfSpecialFileDump, FALSE);
}

// Builds the device in two halves. Whatever is set on init must come before WdfDeviceCreate, which
// consumes it; the context, queue, link and interrupts need the finished device. An error returned
// after creation makes the framework delete the device together with its child objects, so the
// early returns undo nothing themselves.
NTSTATUS EvtDriverDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init) {
    // The exchange returns the old value, so only the first card to arrive prints the banner, even
    // if two are added at once.
    if (InterlockedExchange(&nrv_frontend.banner_shown, 1) == 0) {
        knrv_print(NRV_MSG_BANNER, KNRV_LEVEL_INFO, NRV_DRIVER_VERSION_TEXT, __DATE__, __TIME__);
    }
    // Read ahead of the other parameters because it shapes init: the preprocess callback, the
    // child scan and, later, the first-scan state depend on it.
    nrv_param_parallel_attach = (int32_t)nrv_parallel_attach_setting(driver);
    const bool parallel = nrv_param_parallel_attach != 0;

    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_BUS_EXTENDER);
    WdfDeviceInitSetExclusive(init, FALSE);
    WdfDeviceInitSetIoType(init, WdfDeviceIoDirect);

    WDF_PNPPOWER_EVENT_CALLBACKS power;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&power);
    power.EvtDevicePrepareHardware = EvtDevicePrepareHardware;
    power.EvtDeviceReleaseHardware = EvtDeviceReleaseHardware;
    power.EvtDeviceD0Entry = NrvEvtDeviceD0Entry;
    power.EvtDeviceD0Exit = NrvEvtDeviceD0Exit;
    power.EvtDeviceD0EntryPostInterruptsEnabled = EvtDeviceD0EntryPostInterruptsEnabled;
    power.EvtDeviceD0ExitPreInterruptsDisabled = EvtDeviceD0ExitPreInterruptsDisabled;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &power);

    WDF_FDO_EVENT_CALLBACKS fdo_callbacks;
    WDF_FDO_EVENT_CALLBACKS_INIT(&fdo_callbacks);
    fdo_callbacks.EvtDeviceFilterAddResourceRequirements = EvtDeviceFilterAddResourceRequirements;
    WdfFdoInitSetEventCallbacks(init, &fdo_callbacks);

    // With parallel attach, the query for the device's children reaches parallel_attach_preprocess
    // before the framework handles it. A failure to register is logged and the add goes on.
    if (parallel) {
        UCHAR minor = IRP_MN_QUERY_DEVICE_RELATIONS;
        const NTSTATUS status =
            WdfDeviceInitAssignWdmIrpPreprocessCallback(init, parallel_attach_preprocess, IRP_MJ_PNP, &minor, 1);
        if (!NT_SUCCESS(status)) knrv_print(NRV_MSG_PREPROCESS_FAILED, KNRV_LEVEL_WARNING, (ULONG)status);
    }

    WDF_FILEOBJECT_CONFIG file_config;
    WDF_FILEOBJECT_CONFIG_INIT(&file_config, EvtDeviceFileCreate, nullptr, nullptr);
    file_config.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES file_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&file_attributes, nrv_file_context);
    WdfDeviceInitSetFileObjectConfig(init, &file_config, &file_attributes);
    WDF_OBJECT_ATTRIBUTES request_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, nrv_request_context);
    WdfDeviceInitSetRequestAttributes(init, &request_attributes);

    WDF_CHILD_LIST_CONFIG child_config;
    WDF_CHILD_LIST_CONFIG_INIT(&child_config, sizeof(nrv_child_description), EvtChildListCreateDevice);
    // The framework's scan callback is left out under parallel attach, where the preprocess
    // routine sees the query instead.
    if (!parallel) child_config.EvtChildListScanForChildren = bdev_child_scan;
    child_config.EvtChildListDeviceReenumerated = bdev_child_reenumerated;
    WdfFdoInitSetDefaultChildListConfig(init, &child_config, WDF_NO_OBJECT_ATTRIBUTES);
    WdfDeviceInitSetPowerPolicyOwnership(init, TRUE);

    WDF_OBJECT_ATTRIBUTES device_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&device_attributes, fdo_context);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &device_attributes, &device);
    if (!NT_SUCCESS(status)) return status;

    fdo_context* fdo = nrv_fdo_get(device);
    memset(fdo, 0, sizeof(*fdo));
    fdo->device = device;
    // The next steps form a chain: the PCI location names the board-number entry, and the
    // configuration step uses both for its messages and the affinity choice.
    GetNrvPciInfo(fdo, device);
    fdo->pci.fdo = fdo;
    fdo->board_number = board_number_get(&fdo->pci, 0);

    status = NrvGetConfigDefaults(device, fdo);
    // Not fatal: the parameters already in force have been applied, so the failure is only logged.
    if (!NT_SUCCESS(status)) {
        char label[NRV_BOARD_NAME_SIZE];
        nrv_board_label(label, sizeof(label), fdo->board_number);
        knrv_print(NRV_MSG_CONFIG_DEFAULTS_FAILED, KNRV_LEVEL_WARNING, label, (ULONG)status);
    }
    nrv_decide_chunk_manager();

    // Every slot is prepared, because the card's pipeline count is not read until prepare
    // hardware. A synchronization event releases one waiter per signal and then resets itself.
    for (ULONG i = 0; i < NRV_MAX_PIPELINES; ++i) {
        fdo->pipelines[i].index = i;
        KeInitializeEvent(&fdo->pipelines[i].child_created, SynchronizationEvent, FALSE);
    }
    if (parallel) {
        fdo->first_scan_pending = 1;
        // A notification event stays signalled, so those who wait after power-up has finished pass
        // as well. The status starts as a failure, so success has to be stored explicitly.
        KeInitializeEvent(&fdo->power_up_done, NotificationEvent, FALSE);
        fdo->power_up_status = NRV_STATUS_FAILED;
    }

    WDF_IO_QUEUE_CONFIG queue_config;
    WDF_IO_QUEUE_CONFIG_INIT(&queue_config, WdfIoQueueDispatchParallel);
    queue_config.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &fdo->control_queue);
    if (!NT_SUCCESS(status)) return status;
    // The queue was not configured as the default one, so without this routing no control request
    // would reach it. Its parallel dispatch lets several EvtIoDeviceControl calls run at the same
    // time.
    status = WdfDeviceConfigureRequestDispatching(device, fdo->control_queue, WdfRequestTypeDeviceControl);
    if (!NT_SUCCESS(status)) return status;
    nrv_unicode_buffer link;
    // The link name carries the board number, so the number must be settled by now.
    nrv_unicode_format(&link, NRV_LINK_FORMAT, fdo->board_number, 0);
    status = WdfDeviceCreateSymbolicLink(device, &link.string);
    if (!NT_SUCCESS(status)) return status;

    PNP_BUS_INFORMATION bus_info;
    bus_info.BusTypeGuid = nrv_bus_type_guid;
    bus_info.LegacyBusType = PNPBus;
    bus_info.BusNumber = 0;
    WdfDeviceSetBusInformationForChildren(device, &bus_info);

    // One interrupt object per possible pipeline, again before the real count is known. The index
    // stored in the context ties each interrupt to its pipeline.
    for (ULONG i = 0; i < NRV_MAX_PIPELINES; ++i) {
        WDF_INTERRUPT_CONFIG interrupt_config;
        WDF_INTERRUPT_CONFIG_INIT(&interrupt_config, EvtInterruptIsr, EvtInterruptDpc);
        WDF_OBJECT_ATTRIBUTES interrupt_attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&interrupt_attributes, nrv_interrupt_context);
        status = WdfInterruptCreate(device, &interrupt_config, &interrupt_attributes, &fdo->interrupts[i]);
        if (!NT_SUCCESS(status)) return status;
        nrv_interrupt_get(fdo->interrupts[i])->pipeline = (LONG)i;
    }

    WDF_DEVICE_POWER_CAPABILITIES caps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&caps);
    // Only D0 and D3 are offered: the working state maps to D0, every sleep state and shutdown map
    // to D3, and the card cannot wake the system.
    caps.DeviceD1 = WdfFalse;
    caps.DeviceD2 = WdfFalse;
    caps.WakeFromD0 = caps.WakeFromD1 = caps.WakeFromD2 = caps.WakeFromD3 = WdfFalse;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps.DeviceState[s] = PowerDeviceD3;
    caps.IdealDxStateForSx = PowerDeviceD3;
    WdfDeviceSetPowerCapabilities(device, &caps);

    nrv_special_files(device, fdo);
    return STATUS_SUCCESS;
}

// ---- Hardware ----------------------------------------------------------------------------------------

static void nrv_unmap_control_bar(fdo_context* fdo) {
    // The null test and the reset make a second call harmless, so the failed-prepare path and
    // release can share this. bar_length must still be the length that was mapped.
    if (!fdo->bar_va) return;
    MmUnmapIoSpace(const_cast<UCHAR*>(fdo->bar_va), fdo->bar_length);
    fdo->bar_va = nullptr;
}

// Maps the control BAR, resets the card through it, reads the pipeline count and publishes one
// interface per pipeline. The translated list is used because its memory addresses are those
// MmMapIoSpace needs.
NTSTATUS EvtDevicePrepareHardware(WDFDEVICE device, WDFCMRESLIST raw, WDFCMRESLIST translated) {
    (void)raw;
    fdo_context* fdo = nrv_fdo_get(device);
    const ULONG count = WdfCmResourceListGetCount(translated);
    for (ULONG i = 0; i < count; ++i) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR* d = WdfCmResourceListGetDescriptor(translated, i);
        if (!d) continue;
        // A message-type interrupt means MSI was granted; that decides line_interrupts further
        // down. Of the memory ranges, the first one above the minimum length is taken as the
        // control BAR, and bar_va being set keeps later ones out.
        if (d->Type == CmResourceTypeInterrupt && (d->Flags & CM_RESOURCE_INTERRUPT_MESSAGE)) {
            fdo->msi = TRUE;
        } else if (d->Type == CmResourceTypeMemory && d->u.Memory.Length > NRV_CONTROL_BAR_MIN_LENGTH && !fdo->bar_va) {
            // The descriptor is packed to 4 bytes: copy the 8-byte start out rather than bind to it.
            PHYSICAL_ADDRESS start;
            memcpy(&start, &d->u.Memory.Start, sizeof(start));
            fdo->bar_pa = start;
            fdo->bar_length = d->u.Memory.Length;
            fdo->bar_va = static_cast<volatile UCHAR*>(MmMapIoSpace(start, d->u.Memory.Length, MmNonCached));
            if (!fdo->bar_va) {
                knrv_print(NRV_MSG_BAR_MAP_FAILED, KNRV_LEVEL_ERROR, (void*)(ULONG_PTR)start.QuadPart,
                           (int)d->u.Memory.Length);
                return NRV_STATUS_NO_MAPPING;
            }
        }
    }
    if (!fdo->bar_va) {
        knrv_print(NRV_MSG_NO_CONTROL_BAR, KNRV_LEVEL_ERROR);
        return NRV_STATUS_FAILED;
    }

    nand_dev* board = &fdo->control;
    // The control board is rebuilt at each prepare. Its window must be set up before
    // tessela_hw_reset and the register reads, which take the board or its window.
    memset(board, 0, sizeof(*board));
    board->pci = &fdo->pci;
    board->fdo = fdo;
    fdo->control_msi = fdo->msi ? 1 : 0;
    fdo->control_reserved = 0;
    board->line_interrupts = !fdo->control_msi && !fdo->control_reserved ? 1u : 0u;
    bar_window_init(&board->window, fdo->bar_va, 0, 0);
    knrv_snprintf(board->name, sizeof(board->name), NRV_BOARD_NAME_FORMAT, (ULONG)fdo->board_number);
    fdo->pci.fdo = fdo;
    tessela_hw_reset(board);

    fdo->pipeline_count = 1;
    const uint32_t mode = bar_read32(bar_reg(&board->window, BAR_PIPELINE_MODE_REG), &board->window);
    // The count register is consulted only in multi mode; otherwise the 1 set above stands. A
    // reading of BAR_WINDOW_MAGIC or 0 is also taken as one pipeline.
    if ((mode & NRV_PIPELINE_MODE_MASK) == NRV_PIPELINE_MODE_MULTI) {
        const uint32_t pipelines = bar_read32(bar_reg(&board->window, BAR_PIPELINE_COUNT_REG), &board->window);
        // The context has room for two pipelines; a card reporting more is served as two.
        fdo->pipeline_count = pipelines == BAR_WINDOW_MAGIC || pipelines == 0 ? 1
                              : pipelines > NRV_MAX_PIPELINES               ? NRV_MAX_PIPELINES
                                                                            : pipelines;
    }

    for (ULONG i = 0; i < fdo->pipeline_count; ++i) {
        char reference[16];
        // The reference is the board number plus the pipeline index: board 2 with two pipelines
        // publishes "2" and "3".
        knrv_snprintf(reference, sizeof(reference), "%u", (ULONG)(fdo->board_number + (int)i));
        nrv_unicode_buffer ref;
        nrv_unicode_from(&ref, reference);
        const NTSTATUS status = WdfDeviceCreateDeviceInterface(device, &nrv_interface_class_guid, &ref.string);
        if (!NT_SUCCESS(status)) {
            // A failed prepare gets no release: the mapping goes here.
            nrv_unmap_control_bar(fdo);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// Undoes prepare and frees the boards that the pipeline slots own. The entries in devs do not own
// them and are only cleared. All slots are walked, not just pipeline_count of them, and each
// pointer is reset so that a later prepare starts with empty slots.
NTSTATUS EvtDeviceReleaseHardware(WDFDEVICE device, WDFCMRESLIST translated) {
    (void)translated;
    fdo_context* fdo = nrv_fdo_get(device);
    nrv_unmap_control_bar(fdo);
    for (nrv_pipeline& p : fdo->pipelines) {
        knrv_free(p.dev);
        p.dev = nullptr;
    }
    // No pointer to the freed boards stays behind for a later power-up to count or follow.
    for (nand_dev*& dev : fdo->devs) dev = nullptr;
    fdo->dev_count = 0;
    fdo->pci.master = nullptr;
    return STATUS_SUCCESS;
}

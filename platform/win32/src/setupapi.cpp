// Device enumeration over the Enum\PCI tree the machine writes at boot: an instance is present while its
// volatile Control subkey exists, which the running machine makes and every boot clears.
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "nrvstore/registry_store.h"
#include "win32/setupapi.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

constexpr char enum_pci_key[] = "System\\CurrentControlSet\\Enum\\PCI";
constexpr char presence_subkey[] = "Control";

// One present device, copied out of the registry so that later property calls need not read the
// store again.
struct PciInstance {
    DWORD bus = 0;
    DWORD address = 0;  // device << 16 | function
    std::string description;
};

// A snapshot taken when the set is made. The list is const, so the index stored in a caller's
// DevInst names the same device for as long as the set lives.
struct DeviceInfoSetObject : HandleObject {
    explicit DeviceInfoSetObject(std::vector<PciInstance> d)
        : HandleObject(HandleKind::device_info_set), devices(std::move(d)) {}
    const std::vector<PciInstance> devices;
};

// False means the instance is left out of the set: its presence subkey cannot be opened, or it
// lacks a bus number or address, without which it could not be placed.
bool read_instance(const nrvstore::RegistryStore& store, const std::string& key, PciInstance* out) {
    nrvstore::RegKeyInfo info;
    if (store.open_key(key + "\\" + presence_subkey, &info) != 0) return false;
    nrvstore::RegValue bus, address, description;
    if (store.query_value(key, "BusNumber", &bus) != 0 || store.query_value(key, "Address", &address) != 0) {
        return false;
    }
    out->bus = (DWORD)bus.number;
    out->address = (DWORD)address.number;
    // The description is optional; without one the device is still listed, and its text property
    // is an empty string with its NUL.
    if (store.query_value(key, "DeviceDesc", &description) == 0) out->description = description.text;
    return true;
}

// ERROR_SUCCESS with the instances (none before the first boot), or the error of a tree that cannot be
// read: kept from anyone but an administrator, as the registry routines answer.
DWORD present_pci_instances(const std::string& root, std::vector<PciInstance>* found) {
    nrvstore::RegistryStore store(root);
    std::vector<std::string> ids;
    const int rc = store.list_subkeys(enum_pci_key, &ids);
    // A missing tree is an empty set and not a failure, so the caller gets a valid handle whose
    // first enumeration reports no more items.
    if (rc == -ENOENT) return ERROR_SUCCESS;
    if (rc != 0) return is_administrator(root) ? ERROR_GEN_FAILURE : ERROR_ACCESS_DENIED;
    for (const std::string& id : ids) {
        const std::string id_key = std::string(enum_pci_key) + "\\" + id;
        std::vector<std::string> instances;
        // An id whose instances cannot be listed is skipped, so one bad key does not hide the
        // other devices.
        if (store.list_subkeys(id_key, &instances) != 0) continue;
        for (const std::string& instance : instances) {
            PciInstance p;
            if (read_instance(store, id_key + "\\" + instance, &p)) found->push_back(p);
        }
    }
    // Sorts by bus and then address, so indices do not depend on the store's listing order. With
    // the device in the high half of the address, device 1 function 2 (0x10002) comes before
    // device 2 function 0 (0x20000).
    std::sort(found->begin(), found->end(), [](const PciInstance& a, const PciInstance& b) {
        return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
    });
    return ERROR_SUCCESS;
}

// Checks the kind before the cast, as one table holds handles of every kind. The returned
// shared_ptr keeps the set alive for the caller even if the handle is closed meanwhile.
std::shared_ptr<DeviceInfoSetObject> info_set(HDEVINFO set) {
    std::shared_ptr<HandleObject> object = handle_get(reinterpret_cast<HANDLE>(set));
    if (!object || object->kind != HandleKind::device_info_set) return nullptr;
    return std::static_pointer_cast<DeviceInfoSetObject>(object);
}

// The element the caller's record names, or null with the last error set.
const PciInstance* element(const DeviceInfoSetObject* set, const SP_DEVINFO_DATA* data) {
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (data->DevInst >= set->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->devices[data->DevInst];
}

BOOL answer_property(DWORD type, const void* bytes, DWORD length, PDWORD type_out, LPBYTE buffer, DWORD size,
                     PDWORD required) {
    // Type and length are reported before the size is tested, so a first call with a null buffer
    // fails with ERROR_INSUFFICIENT_BUFFER but tells the caller how many bytes to bring.
    if (type_out) *type_out = type;
    if (required) *required = length;
    if (!buffer || size < length) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, bytes, length);
    return TRUE;
}

}  // namespace

}  // namespace nrvwin32

using namespace nrvwin32;

extern "C" HDEVINFO SetupDiGetClassDevsW(const void* class_guid, LPCWSTR enumerator, void* parent, DWORD flags) {
    // Just one form of the call is served: no class, no parent, the enumerator spelled exactly
    // "PCI", and both flags together with no others.
    if (class_guid || parent || !enumerator || to_utf8(enumerator) != "PCI" ||
        flags != (DIGCF_PRESENT | DIGCF_ALLCLASSES)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HDEVINFO;
    }
    std::string root;
    if (!machine_root(&root)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HDEVINFO;
    }
    std::vector<PciInstance> found;
    if (DWORD error = present_pci_instances(root, &found)) {
        SetLastError(error);
        return INVALID_HDEVINFO;
    }
    // The handle owns the list from here on; SetupDiDestroyDeviceInfoList gives it back.
    HANDLE handle = handle_insert(std::make_shared<DeviceInfoSetObject>(std::move(found)));
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HDEVINFO;
    }
    return reinterpret_cast<HDEVINFO>(handle);
}

extern "C" BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data) {
    std::shared_ptr<DeviceInfoSetObject> s = info_set(set);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The caller must fill in cbSize before each call; it is the check that the record has the
    // layout written below.
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // Callers count up from 0 until this error ends the loop: with two devices, 0 and 1 succeed
    // and 2 reports ERROR_NO_MORE_ITEMS.
    if (index >= s->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    std::memset(data->ClassGuid, 0, sizeof(data->ClassGuid));
    // This index is what element() later uses to find the device again.
    data->DevInst = index;
    data->Reserved = 0;
    return TRUE;
}

extern "C" BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                                  LPBYTE buffer, DWORD size, PDWORD required) {
    std::shared_ptr<DeviceInfoSetObject> s = info_set(set);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The raw pointer stays valid because s holds the set until the function returns.
    const PciInstance* p = element(s.get(), data);
    if (!p) return FALSE;
    switch (property) {
    case SPDRP_BUSNUMBER:
        return answer_property(REG_DWORD, &p->bus, sizeof(p->bus), type, buffer, size, required);
    case SPDRP_ADDRESS:
        return answer_property(REG_DWORD, &p->address, sizeof(p->address), type, buffer, size, required);
    case SPDRP_DEVICEDESC: {
        const std::u16string text = to_utf16(p->description);
        // The length is in bytes and counts the NUL: "Disk" takes (4 + 1) * 2 = 10. The text is
        // local, which is enough because answer_property() copies it before returning.
        return answer_property(REG_SZ, text.c_str(), (DWORD)((text.size() + 1) * sizeof(char16_t)), type, buffer,
                               size, required);
    }
    default:
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
}

extern "C" BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    // The kind goes along with the handle because the table is shared with keys, semaphores and
    // other objects.
    return handle_close_kind(reinterpret_cast<HANDLE>(set), {HandleKind::device_info_set});
}

// The machine's scenario as the user-mode services read it: the installer's products table, and the
// system modules whose presence LoadLibraryW answers.
#include <string.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "nrvstore/text.h"
#include "win32_internal.h"

namespace nrvwin32 {

namespace {

// Answers installer queries and module lookups from machine.json under the machine's root.
// scenario_text reads the file, scenario parses it, and products and module_present pick out their
// own sections. Nothing is cached, so each lookup reads the file again and sees its current
// contents. A missing or malformed file is not an error of its own: it reads as a machine with no
// products and the default module list.
constexpr size_t product_code_size = 39;  // a braced GUID and the NUL
constexpr char16_t product_name_property[] = u"InstalledProductName";
constexpr int first_version_with_wevtapi = 6;

// Holds nothing but its kind; it exists so that a loaded module can have a value in the common
// handle table.
struct SystemModuleObject : HandleObject {
    SystemModuleObject() : HandleObject(HandleKind::system_module) {}
};

// A null value stands for every failure: no file, text that does not parse, or a top level that is
// not an object. The false passed to parse turns exceptions off, and a bad text comes back as a
// discarded value instead.
nlohmann::json scenario() {
    std::string text;
    if (!scenario_text(&text)) return nlohmann::json();
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    return document.is_discarded() || !document.is_object() ? nlohmann::json() : document;
}

// The products of the scenario: {"upgrade_code", "product_code", "installed_product_name"} each.
std::vector<nlohmann::json> products() {
    std::vector<nlohmann::json> list;
    const nlohmann::json document = scenario();
    // The order of the tests matters: on a const document, operator[] must not be used with a key
    // that is absent.
    if (!document.is_object() || !document.contains("products") || !document["products"].is_array()) return list;
    for (const nlohmann::json& p : document["products"])
        if (p.is_object()) list.push_back(p);
    return list;
}

// A missing key and a value that is not a string both read as empty text, so callers need no
// checks of their own.
std::string text_of(const nlohmann::json& object, const char* key) {
    return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

// Takes a copy so that it can be cut: "wevtapi.dll" gives "wevtapi", while a bare ".dll" stays as
// it is.
std::string module_stem(std::string name) {
    if (name.size() > 4 && nrvstore::names_equal(name.substr(name.size() - 4), ".dll")) name.resize(name.size() - 4);
    return name;
}

// A "modules" array in the scenario replaces the default completely, so an empty array means no
// module is present. Without one, the Windows major version decides about wevtapi.dll.
bool module_present(const std::string& name) {
    const nlohmann::json document = scenario();
    std::vector<std::string> present;
    const nlohmann::json* windows = document.is_object() && document.contains("windows") ? &document["windows"]
                                                                                           : nullptr;
    if (windows != nullptr && windows->is_object() && windows->contains("modules") &&
        (*windows)["modules"].is_array()) {
        for (const nlohmann::json& m : (*windows)["modules"])
            if (m.is_string()) present.push_back(m.get<std::string>());
    } else {
        // With no usable version the default of 6 stands and the module is present; a major of 5
        // leaves the list empty.
        int major = first_version_with_wevtapi;
        if (windows != nullptr && windows->is_object() && windows->contains("version") &&
            (*windows)["version"].is_object() && (*windows)["version"].contains("major") &&
            (*windows)["version"]["major"].is_number_integer())
            major = (*windows)["version"]["major"].get<int>();
        if (major >= first_version_with_wevtapi) present.push_back("wevtapi.dll");
    }
    for (const std::string& m : present)
        if (nrvstore::names_equal(module_stem(m), module_stem(name))) return true;
    return false;
}

}  // namespace

// Answers false, with the text untouched, when no root is set or the file cannot be opened. An
// empty file still answers true, and scenario then rejects it.
bool scenario_text(std::string* text) {
    std::string root;
    if (!machine_root_if_set(&root)) return false;
    std::ifstream in(root + "/machine.json");
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

}  // namespace nrvwin32

extern "C" HMODULE LoadLibraryW(LPCWSTR name) {
    using namespace nrvwin32;
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string narrow = to_utf8(name);
    // Only system modules by name are known; no file is ever loaded as code.
    if (narrow.find_first_of("\\/:") != std::string::npos || !module_present(narrow)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Each call inserts a new object, so loading one name twice gives two different handles. A
    // full table is turned into nullptr, the failure value a caller of LoadLibraryW tests for.
    HANDLE handle = handle_insert(std::make_shared<SystemModuleObject>());
    return handle == INVALID_HANDLE_VALUE ? nullptr : static_cast<HMODULE>(handle);
}

extern "C" UINT MsiEnumRelatedProductsW(LPCWSTR upgrade_code, DWORD reserved, DWORD index, LPWSTR product_buffer) {
    using namespace nrvwin32;
    if (upgrade_code == nullptr || reserved != 0 || product_buffer == nullptr) return ERROR_INVALID_PARAMETER;
    const std::string code = to_utf8(upgrade_code);
    DWORD seen = 0;
    for (const nlohmann::json& p : products()) {
        if (!nrvstore::names_equal(text_of(p, "upgrade_code"), code)) continue;
        // Counts only the products that matched. With index 1, the first match compares 0 and is
        // skipped, and the second compares 1 and is returned. Callers go up from 0 until
        // ERROR_NO_MORE_ITEMS.
        if (seen++ != index) continue;
        const std::u16string product = to_utf16(text_of(p, "product_code"));
        // The caller passes no buffer size, so 39 characters with the NUL is the limit: a code of
        // 38 fits and one of 39 is refused before anything is copied.
        if (product.size() + 1 > product_code_size) return ERROR_INVALID_DATA;
        memcpy(product_buffer, product.c_str(), (product.size() + 1) * sizeof(WCHAR));
        return ERROR_SUCCESS;
    }
    return ERROR_NO_MORE_ITEMS;
}

extern "C" UINT MsiGetProductInfoW(LPCWSTR product, LPCWSTR property, LPWSTR buffer, LPDWORD size) {
    using namespace nrvwin32;
    if (product == nullptr || property == nullptr || (buffer != nullptr && size == nullptr))
        return ERROR_INVALID_PARAMETER;
    if (std::u16string_view(property) != product_name_property) return ERROR_NOT_SUPPORTED;
    const std::string code = to_utf8(product);
    for (const nlohmann::json& p : products()) {
        if (!nrvstore::names_equal(text_of(p, "product_code"), code)) continue;
        const std::u16string name = to_utf16(text_of(p, "installed_product_name"));
        // On input the size counts the NUL, on output it does not. A name of 10 characters needs a
        // size of 11 but reports 10, so a caller must add one before asking again. Size can be
        // null only when the buffer is too, and that test comes first.
        if (buffer == nullptr || name.size() + 1 > *size) {
            if (size != nullptr) *size = static_cast<DWORD>(name.size());
            // A null buffer is a question about the length alone and succeeds; a buffer that is
            // too small gets the length with ERROR_MORE_DATA and is not written to.
            return buffer == nullptr ? ERROR_SUCCESS : ERROR_MORE_DATA;
        }
        memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        *size = static_cast<DWORD>(name.size());
        return ERROR_SUCCESS;
    }
    return ERROR_UNKNOWN_PRODUCT;
}

// GetEnvironmentVariableW: the process environment, then the Windows variables of the machine's
// scenario, then the defaults every Windows machine has. Names are case-insensitive, as on Windows.
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include "nrvstore/text.h"
#include "win32_internal.h"

// Looks a name up in three places in a fixed order and stops at the first that has it: the live
// process environment, the scenario's JSON, then a small built-in table. GetEnvironmentVariableW
// chains the three lookups with short-circuit evaluation, so an earlier source hides a later one.
// The scenario step has a third outcome besides found and not found: it can mark the name as
// removed, which blocks the table but not a process variable, since that was tried first.
extern char** environ;

namespace nrvwin32 {

namespace {

struct DefaultVariable {
    const char* name;
    const char* value;
};
constexpr DefaultVariable default_variables[] = {
    {"SystemRoot", "C:\\Windows"},
    {"ProgramFiles", "C:\\Program Files"},
    {"COMMONPROGRAMW6432", "C:\\Program Files\\Common Files"},
};

bool from_process(const std::string& name, std::string* value) {
    if (const char* exact = getenv(name.c_str())) {
        *value = exact;
        return true;
    }
    // getenv matches case exactly, so this second pass finds "Path" when "PATH" is asked for. An
    // exact match wins over one that differs in case.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* eq = strchr(*e, '=');
        if (eq != nullptr && nrvstore::names_equal(std::string_view(*e, static_cast<size_t>(eq - *e)), name)) {
            *value = eq + 1;
            return true;
        }
    }
    return false;
}

// The scenario's "windows"/"environment" object of names and texts (null: removed), when the machine has one.
bool from_scenario(const std::string& name, std::string* value, bool* removed) {
    std::string text;
    if (!scenario_text(&text)) return false;
    // With exceptions turned off, malformed JSON comes back as a discarded value and counts as
    // having no scenario variables.
    const nlohmann::json scenario = nlohmann::json::parse(text, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object() || !scenario.contains("windows")) return false;
    const nlohmann::json& windows = scenario["windows"];
    if (!windows.is_object() || !windows.contains("environment") || !windows["environment"].is_object()) return false;
    for (const auto& [key, text] : windows["environment"].items()) {
        if (!nrvstore::names_equal(key, name)) continue;
        // Null removes the variable, default included: how a machine lacks one every Windows has.
        if (text.is_null()) {
            *removed = true;
            return false;
        }
        // A number or other non-text value is passed over, so the default can still apply.
        if (!text.is_string()) continue;
        *value = text.get<std::string>();
        return true;
    }
    return false;
}

bool from_defaults(const std::string& name, std::string* value) {
    for (const DefaultVariable& v : default_variables) {
        if (!nrvstore::names_equal(v.name, name)) continue;
        *value = v.value;
        return true;
    }
    return false;
}

}  // namespace

}  // namespace nrvwin32

extern "C" DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    using namespace nrvwin32;
    if (name == nullptr || (buffer == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string narrow_name = to_utf8(name);
    std::string value;
    bool removed = false;
    if (narrow_name.empty() || narrow_name.find('=') != std::string::npos ||
        !(from_process(narrow_name, &value) || from_scenario(narrow_name, &value, &removed) ||
          (!removed && from_defaults(narrow_name, &value)))) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    const std::u16string wide = to_utf16(value);
    // The two results count differently: "C:\Windows" has 10 characters, so a size of 10 returns
    // 11 (terminator included) and leaves the buffer untouched, while a size of 11 copies and
    // returns 10.
    if (wide.size() >= size) return static_cast<DWORD>(wide.size() + 1);
    memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(wide.size());
}

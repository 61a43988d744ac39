// Routines found by name (MmGetSystemRoutineAddress) and the system version (RtlGetVersion).
#include <cstdio>
#include <map>
#include <string>

#include "internal.h"

namespace nrvplat::detail {

namespace {

// Answers lookups of kernel routines by name and reports the configured system version. Startup
// clears the table and takes the switches from the configuration, the areas then register their
// addresses, and a lookup decides under the same mutex whether a registered address is handed out.
// Registration has to follow routines_start, which would otherwise wipe it. The version query
// reads the configuration directly and uses none of this state.
std::mutex g_routines_mu;
std::map<std::string, void*> g_addresses;     // registered by the areas at start
std::map<std::string, bool> g_switches;       // set_optional_routine, over the configuration
bool g_default_present = true;
std::map<std::string, bool> g_config_switches;

// Compares major first, so for a minimum of 6.1 version 6.0 fails, 6.1 passes and 10.0 passes
// although its minor is lower.
bool version_at_least(const OsVersion& v, uint32_t major, uint32_t minor) {
    return v.major > major || (v.major == major && v.minor >= minor);
}

}  // namespace

void routines_start(const KernelConfig& config) {
    std::lock_guard<std::mutex> l(g_routines_mu);
    g_addresses.clear();
    // Switches set before the start are dropped here, so set_optional_routine only has an effect
    // on lookups made after it.
    g_switches.clear();
    g_config_switches = config.optional_routines;
    g_default_present = version_at_least(config.version, 6, 1);
}

void routines_stop() {
    std::lock_guard<std::mutex> l(g_routines_mu);
    g_addresses.clear();
    g_switches.clear();
    g_config_switches.clear();
}

void register_optional_routine(const char* name, void* address) {
    std::lock_guard<std::mutex> l(g_routines_mu);
    g_addresses[name] = address;
}

}  // namespace nrvplat::detail

namespace nrvplat {

void set_optional_routine(const std::string& name, bool present) {
    std::lock_guard<std::mutex> l(detail::g_routines_mu);
    detail::g_switches[name] = present;
}

}  // namespace nrvplat

using namespace nrvplat;
using namespace nrvplat::detail;

extern "C" {

PVOID MmGetSystemRoutineAddress(UNICODE_STRING* SystemRoutineName) {
    static const char* R = "MmGetSystemRoutineAddress";
    if (!current_thread(R)) return nullptr;
    require_irql_at_most(PASSIVE_LEVEL, R);
    if (!SystemRoutineName || (!SystemRoutineName->Buffer && SystemRoutineName->Length)) return nullptr;
    std::string name;
    // Length counts bytes, so a Length of 8 yields four characters; no terminator is needed.
    for (USHORT i = 0; i < SystemRoutineName->Length / 2; ++i) {
        char16_t c = SystemRoutineName->Buffer[i];
        if (c == 0 || c > 0x7F) return nullptr;  // routine names are plain ASCII
        name += (char)c;
    }
    std::lock_guard<std::mutex> l(g_routines_mu);
    auto it = g_addresses.find(name);
    if (it == g_addresses.end()) return nullptr;
    // The last match wins: version default, then configuration, then run-time switch. On 6.0 a
    // routine is absent by default, a configuration entry of true reveals it, and a later switch
    // of false hides it again. No switch can produce a name that was never registered.
    bool present = g_default_present;
    if (auto c = g_config_switches.find(name); c != g_config_switches.end()) present = c->second;
    if (auto s = g_switches.find(name); s != g_switches.end()) present = s->second;
    return present ? it->second : nullptr;
}

NTSTATUS RtlGetVersion(RTL_OSVERSIONINFOW* VersionInformation) {
    if (!current_thread("RtlGetVersion")) return STATUS_UNSUCCESSFUL;
    if (!VersionInformation) return STATUS_INVALID_PARAMETER;
    // The caller states by size which structure it passed, and only the two exact sizes are
    // accepted, so the extended fields are written only when there is room for them.
    ULONG size = VersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) return STATUS_INVALID_PARAMETER;
    const OsVersion& v = kernel_config().version;
    VersionInformation->dwMajorVersion = v.major;
    VersionInformation->dwMinorVersion = v.minor;
    VersionInformation->dwBuildNumber = v.build;
    VersionInformation->dwPlatformId = 2;  // the NT platform
    WCHAR* csd = VersionInformation->szCSDVersion;
    for (int i = 0; i < 128; ++i) csd[i] = 0;
    if (v.service_pack_major != 0) {
        char text[32];
        snprintf(text, sizeof text, "Service Pack %u", v.service_pack_major);
        // The copy leaves out the terminator; the zero fill above supplies it.
        for (int i = 0; text[i]; ++i) csd[i] = (WCHAR)text[i];
    }
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<RTL_OSVERSIONINFOEXW*>(VersionInformation);
        ex->wServicePackMajor = v.service_pack_major;
        ex->wServicePackMinor = v.service_pack_minor;
        ex->wSuiteMask = 0;
        ex->wProductType = 1;  // workstation
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}

}  // extern "C"

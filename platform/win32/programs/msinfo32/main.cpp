// msinfo32: `msinfo32 /report FILE /categories +all` writes the system information report of the
// machine: computer name, Windows version, processors, memory, the PCI functions, the storage inventory
// and the installed driver file, as UTF-8 text, from the machine's scenario and root.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "program_support.h"

namespace {

using nlohmann::json;

// Collects the report in a string from two sources under the machine's root, the scenario file and
// the driver file's presence and size, and writes it out in one call at the end. Values are looked
// up through member and text, which turn anything absent into a null or a fallback, so an
// incomplete scenario still gives a full report.
constexpr char driver_file[] = "Windows/System32/drivers/quarneta_hxl.sys";

// Gives a shared null value when the key is absent or j is no object, so lookups can be nested
// without checks. Otherwise the result refers into j, which must outlive it.
const json& member(const json& j, const char* key) {
    static const json none;
    return j.is_object() && j.contains(key) ? j[key] : none;
}

std::string text(const json& j, const char* key, const std::string& fallback) {
    const json& v = member(j, key);
    // A number and a string both serve: 7601 and "7601" print alike. Other types yield the
    // fallback.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return fallback;
}

void section(std::ostringstream* out, const char* title) { *out << "\n[" << title << "]\n\n"; }

// Prints one line of JSON per item. A list that is absent, empty or not an array prints the given
// text instead.
void items(std::ostringstream* out, const json& list, const char* empty) {
    if (!list.is_array() || list.empty()) {
        *out << empty << "\n";
        return;
    }
    for (const json& item : list) *out << item.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string report;
    bool all = false;
    for (int i = 1; i < argc; ++i) {
        if (nrvprog::equal_folded(argv[i], "/report") && i + 1 < argc) report = argv[++i];
        else if (nrvprog::equal_folded(argv[i], "/categories") && i + 1 < argc) all = nrvprog::equal_folded(argv[++i], "+all");
        else {
            fprintf(stderr, "usage: msinfo32 /report FILE /categories +all\n");
            return 1;
        }
    }
    // Both options are needed. If /categories is repeated, the last one decides.
    if (report.empty() || !all) {
        fprintf(stderr, "usage: msinfo32 /report FILE /categories +all\n");
        return 1;
    }
    const char* root = getenv("NRV_SIM_ROOT");
    if (root == nullptr || root[0] == '\0') {
        fprintf(stderr, "msinfo32: NRV_SIM_ROOT is not set: the machine cannot be reached\n");
        return 1;
    }
    std::ifstream in(std::string(root) + "/machine.json");
    // With exceptions turned off, a file that is missing or malformed gives a discarded value. The
    // empty object that replaces it makes the report show the defaults.
    json scenario = json::parse(in, nullptr, false);
    if (scenario.is_discarded() || !scenario.is_object()) scenario = json::object();

    std::ostringstream out;
    out << "System Information report\n";
    section(&out, "System Summary");
    const json& machine = member(scenario, "machine");
    const json& windows = member(scenario, "windows");
    const json& version = member(windows, "version");
    out << "System Name\t" << text(machine, "computer_name", "NRVSIM") << "\n";
    out << "OS Version\t" << text(version, "major", "6") << "." << text(version, "minor", "1") << " Build "
        << text(version, "build", "7601") << "\n";
    // An absent member prints as null here, as there is no fallback text.
    out << "Processors\t" << member(scenario, "processors").dump() << "\n";
    out << "Memory\t" << member(scenario, "memory").dump() << "\n";
    section(&out, "PCI");
    items(&out, member(member(scenario, "pci"), "functions"), "default: one root port, one card");
    section(&out, "Storage");
    const json& storage = member(scenario, "storage");
    items(&out, member(storage, "disks"), "default: one system disk");
    items(&out, member(storage, "volumes"), "default: volume C:");
    section(&out, "System Drivers");
    struct stat st;
    // The file is looked up directly under the root, while the report shows its Windows path.
    const std::string driver = std::string(root) + "/" + driver_file;
    if (stat(driver.c_str(), &st) == 0)
        out << "quarneta_hxl\tC:\\Windows\\System32\\drivers\\quarneta_hxl.sys\t" << st.st_size << " bytes\n";
    else
        out << "quarneta_hxl\tnot installed\n";

    DWORD error = 0;
    if (!nrvprog::write_whole_file(report, out.str(), &error)) {
        fprintf(stderr, "msinfo32: cannot write %s (error %u)\n", report.c_str(), error);
        return 1;
    }
    return 0;
}

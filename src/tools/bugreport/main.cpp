// nrv-bugreport: collects a problem report into a new dated folder of the current directory (the tools'
// output, the event logs, the system information report, the installer logs, a registry dump) and packs
// it into one cabinet. Exit 0 once the steps have run, cabinet or not; -1 when it cannot begin.
#include <cstdio>
#include <string>
#include <vector>

#include "bugreport.h"
#include "nrvtools/getopt.h"
#include "nrvtools/support.h"

namespace {

using bugreport::wstring;

// One run of a program. The arguments go on its command line and also into the name of its output
// file. When optional is set, a program that is not found does not count as a failure.
struct ToolRow {
    const WCHAR* tool;
    const WCHAR* arguments;
    bool optional;
};

// The rows before and after the agent's.
constexpr ToolRow status_rows[] = {
    {u"nrv-status", u"-a", false},          {u"nrv-status", u"-fj -U", false},
    {u"nrv-pci-check", u"-y", false},       {u"nrv-pci-check", u"-y -v", false},
    {u"nrv-pci-check", u"-y -f", false},    {u"nrv-pci-check", u"-y -vvf", false},
};
constexpr ToolRow later_rows[] = {
    {u"murel-status", u"-v", true},
    {u"murel-status", u"-b -fj -U", true},
    {u"nrv-proctl", u"-a", false},
    {u"nrv-config", u"-e", false},
};
constexpr WCHAR agent_tool[] = u"nrv-agent";
constexpr WCHAR erase_count_tool[] = u"nrv-get-erase-count";
constexpr WCHAR lebmap_tool[] = u"nrv-read-lebmap";

// The last field is the matching short letter, so both spellings reach the same case in main. The
// row of nulls ends the table.
const nrvtools::long_option long_options[] = {
    {"no-agent", nrvtools::no_argument, nullptr, 'n'},
    {"version", nrvtools::no_argument, nullptr, 'v'},
    {"help", nrvtools::no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Runs each program in turn and goes on after failures. The result is true only if no run failed.
bool run_tools(bugreport::Collector* c, const std::vector<unsigned>& devices) {
    printf("Running nrv utilities...");
    bool ok = true;
    // The call stands to the left of && on purpose: the other way round, the first failure would
    // keep all later programs from running.
    for (const ToolRow& r : status_rows) ok = bugreport::run_tool(c, r.tool, r.arguments, r.optional) && ok;
    if (c->agent) {
        // The agent writes its own file at this path. run_tool recognises the leading -o and
        // records that file instead of the redirected output.
        wstring arguments = u"-o \"" + c->folder + u"\\" + bugreport::agent_output_stem + u".txt\"";
        if (arguments.size() >= bugreport::path_size) arguments.resize(bugreport::path_size - 1);
        ok = bugreport::run_tool(c, agent_tool, arguments, true) && ok;
    }
    for (const ToolRow& r : later_rows) ok = bugreport::run_tool(c, r.tool, r.arguments, r.optional) && ok;
    wstring script;
    // The order matters: the script must be written before run_tool looks for it in the private
    // folder, and is deleted once it has run.
    if (bugreport::write_registry_script(c, &script)) {
        ok = bugreport::run_tool(c, bugreport::registry_script_name, u"", false) && ok;
        bugreport::delete_registry_script(script);
    }
    for (unsigned n : devices) {
        // Index 3 becomes "/dev/vrc3". run_tool turns slashes and spaces into underscores, so the
        // first output is "nrv-get-erase-count__dev_vrc3.txt" and the second
        // "nrv-get-erase-count_-b__dev_vrc3.txt".
        const wstring device = u"/dev/vrc" + bugreport::widened(std::to_string(n));
        ok = bugreport::run_tool(c, erase_count_tool, device, false) && ok;
        ok = bugreport::run_tool(c, erase_count_tool, u"-b " + device, false) && ok;
        ok = bugreport::run_tool(c, lebmap_tool, device, false) && ok;
        ok = bugreport::run_tool(c, lebmap_tool, u"-m " + device, false) && ok;
    }
    if (ok) printf("DONE\n");
    else printf("\nAt lease one nrv utility failed\n");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    char* program = nrvtools::program_basename(argv[0]);
    bugreport::Collector c;
    // Options are handled before anything is created, so help, version and a bad option leave no
    // folder behind. They also come before the administrator check and work without those rights.
    for (int opt; (opt = nrvtools::getopt_long(argc, argv, "nvh", long_options)) != -1;) {
        switch (opt) {
        case 'n':
            c.agent = false;
            break;
        case 'v':
            printf("%s\n", NRV_TOOLS_VERSION_TEXT);
            return 0;
        case 'h':
            bugreport::print_usage(stdout, program);
            return 0;
        default:
            printf("Invalid option %c\n", opt);
            bugreport::print_usage(stderr, program);
            return 2;
        }
    }
    if (nrvtools::check_administrator(program) != 0) return -1;
    // Empty when no template is found. That does not stop the run here, but make_cab will then
    // fail.
    c.template_folder = bugreport::find_cab_template_folder();
    // Every later step writes into this folder or names its files after it, so nothing can go on
    // without it.
    if (!bugreport::make_output_folder(&c.folder)) {
        fprintf(stderr, "Failed to create output directory, exiting...\n");
        return -1;
    }
    wprintf(u"Report output: %s.cab\n", c.folder.c_str());
    printf("Generating bug report.  Please wait, this may take awhile...\n%s\n", std::string(60, '-').c_str());
    // The steps append to the same file list, and the cabinet directive names the files in that
    // order.
    bugreport::gather_event_logs(&c);
    bugreport::gather_system_info(&c);
    bugreport::gather_installer_logs(&c);
    std::vector<unsigned> devices;
    bugreport::list_devices(&devices);
    // Without a device that opens, the utilities and the registry dump are skipped and the report
    // holds the logs alone. A failed utility does not prevent the cabinet either, as the result is
    // not used.
    if (!devices.empty()) run_tools(&c, devices);
    const bool made = bugreport::make_cab(&c);
    // Only after make_cab, whose directive file lies in this folder, and whether or not the
    // cabinet was made.
    bugreport::remove_private_folder(&c);
    if (made) {
        wprintf(u"Bug report has successfully been created: %s.cab\n", c.folder.c_str());
        printf("  Please attach this file to your support case.\n");
        printf("  If you do not have an open support case for this issue, please open a support\n");
        printf("  case with a problem description and then attach this file to your new case.\n");
    } else {
        printf("Failed to create bug report.  Please contact customer support.\n");
    }
    return 0;
}

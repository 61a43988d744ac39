// nrv-pci-check: walks the machine's PCI bus tree, reads every function's configuration space through
// the driver and reports, for each card and the bridges above it, bandwidth, errors and link state;
// on request it enables error reporting, clears the error bits, raises the read-request size and
// disables, enables or retrains a card's link.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nrvtools/getopt.h"
#include "nrvtools/release.h"
#include "nrvtools/support.h"
#include "pci_check.h"
#include "win32/windows.h"

namespace pcicheck {

namespace {

constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr char short_options[] = "ehvfnryoO:d:";
constexpr char default_name[] = "nrv-pci-check";
constexpr int optimize_code_max = 5;
constexpr size_t answer_size = 128;

const nrvtools::long_option long_options[] = {
    {"ereport", nrvtools::no_argument, nullptr, 'e'},  {"help", nrvtools::no_argument, nullptr, 'h'},
    {"verbose", nrvtools::no_argument, nullptr, 'v'},  {"findall", nrvtools::no_argument, nullptr, 'f'},
    {"nowrite", nrvtools::no_argument, nullptr, 'n'},  {"retrain", nrvtools::no_argument, nullptr, 'r'},
    {"yes", nrvtools::no_argument, nullptr, 'y'},      {"opt", nrvtools::no_argument, nullptr, 'o'},
    {"optimize", nrvtools::required_argument, nullptr, 'O'},
    {"disable", nrvtools::required_argument, nullptr, 'd'},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number, or false for any other text.
bool whole_number(const char* text, long* value) {
    char* end = nullptr;
    errno = 0;
    *value = strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0;
}

// -O's code: a number, capped at the largest size code, or -1 for text that is none. A negative one
// becomes 0, so the field it is put into never spills into the neighbouring bits of the register.
int optimize_code(const char* text) {
    long value = 0;
    if (!whole_number(text, &value)) return -1;
    if (value < 0) return 0;
    return value > optimize_code_max ? optimize_code_max : (int)value;
}

// -d: 1 or 0; -1 for any other text, which is refused rather than taken as "leave the link".
int link_setting(const char* text) {
    long value = 0;
    if (!whole_number(text, &value) || (value != 0 && value != 1)) return -1;
    return (int)value;
}

}  // namespace

void print_pci_check_usage(const char* program, FILE* stream) {
    fprintf(stream, "Norvan %s utility (%s)\n", program, NRV_TOOLS_VERSION_TEXT);
    fprintf(stream, "Summary: %s checks for errors on the PCI bus tree, specifically for Tesselas.\n", program);
    fprintf(stream, "   It is perfectly normal to see a few correctable errors when %s is initially\n", program);
    fprintf(stream, "   run.  Subsequent runs should only reveal one or two errors for several hours of operation.\n");
    fprintf(stream, "\n");
    fprintf(stream, "   %s MUST be used while the driver is loaded.\n", program);
    fprintf(stream, "\n");
    fprintf(stream, "usage: %s -[hvfrnyod]\n", program);
    fprintf(stream, "        -h  Usage\n");
    fprintf(stream, "        -e  Enable PCI-e error reporting.\n");
    fprintf(stream, "        -v  Print extra data about the hardware\n");
    fprintf(stream, "        -f  Scan every device in the system\n");
    fprintf(stream, "        -r  Force link to retrain\n");
    fprintf(stream, "        -n  Perform no config space writes\n");
    fprintf(stream, "        -y  Yes is forced when asked to continue. (Windows)\n");
    fprintf(stream, "        -d  1 disable link, or 0 bring link up\n");
    fprintf(stream, "        -o  optimize link settings\n");
}

int confirm_config_probe(FILE* stream) {
    for (;;) {
        fprintf(stream,
                "This utility directly probes the pci configuration ports.\n"
                "There are possible system stability risks in doing this.\n"
                "Do you wish to continue [y/n]? ");
        fflush(stream);
        char answer[answer_size];
        if (!fgets(answer, sizeof answer, stdin) || answer[0] == 'n' || answer[0] == 'N') {
            fprintf(stream, "Aborted.\n");
            return 1;
        }
        if (answer[0] == 'y' || answer[0] == 'Y') return 0;
        // The answer is the line's beginning: the rest of a longer line is no second answer.
        if (!strchr(answer, '\n')) {
            int c;
            do c = getchar();
            while (c != '\n' && c != EOF);
        }
    }
}

}  // namespace pcicheck

int main(int argc, char** argv) {
    using namespace pcicheck;
    const char* program = argc > 0 && argv[0] ? nrvtools::program_basename(argv[0]) : default_name;
    for (;;) {
        const int option = nrvtools::getopt_long(argc, argv, short_options, long_options);
        if (option == -1) break;
        switch (option) {
        case 'e': options.ereport = true; break;
        case 'h':
            print_pci_check_usage(program, stdout);
            return exit_success;
        case 'v': ++options.verbosity; break;
        case 'f': ++options.findall; break;
        case 'n': options.nowrite = true; break;
        case 'r': options.retrain = true; break;
        case 'y': options.yes = true; break;
        case 'o': options.optimize = true; break;
        case 'O':
            options.optimize_code = optimize_code(nrvtools::optarg);
            if (options.optimize_code < 0) {
                print_pci_check_usage(program, stderr);
                return exit_failure;
            }
            options.optimize = true;
            break;
        case 'd':
            options.disable = link_setting(nrvtools::optarg);
            if (options.disable < 0) {
                fprintf(stderr, "Error: -d takes 1 (disable the link) or 0 (bring it up), not %s.\n", nrvtools::optarg);
                print_pci_check_usage(program, stderr);
                return exit_failure;
            }
            break;
        default:
            print_pci_check_usage(program, stderr);
            return exit_failure;
        }
    }
    if (nrvtools::optind < argc) {
        print_pci_check_usage(program, stderr);
        return exit_failure;
    }
    if (!nrvtools::machine_reachable(program)) return exit_failure;
    options.administrator = IsUserAnAdmin() != FALSE;
    if (!options.administrator) {
        fprintf(stderr, "\nTo get bus bandwidth and PCIe information you must run this utility as root.\n");
    }
    if (!options.yes && confirm_config_probe(stderr) != 0) return exit_failure;

    const bool enumerated = pci_enumerate() == 0;
    if (enumerated) {
        pci_build_bridge_tree();
        bridge_sum_needed(&root_bridge);
        bridge_count_cards(&root_bridge);
    }
    pci_walk(&root_bridge, 0, options.verbosity, pci_report_entry);
    const int cards = root_bridge.cards;
    bridge_tree_free(&root_bridge);
    printf("\n");
    // A report of part of the bus, or of a bus without a card, is no success.
    if (enumerated && cards == 0) fprintf(stderr, "Error: no Tessela was found on the PCI bus.\n");
    return enumerated && cards > 0 ? exit_success : exit_failure;
}

// nrv-config: lists, reads, sets and persists the driver's parameters through a card's control device,
// or, when forced with no driver loaded, in the registry.
#include <errno.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/getopt.h"
#include "nrvtools/params.h"
#include "nrvtools/pordin.h"
#include "nrvtools/release.h"
#include "nrvtools/support.h"

namespace {

using namespace nrvtools;
using nrvconfig::print_config_usage;

constexpr int exit_usage = 1;
constexpr int exit_incompatible = 2;
constexpr int exit_not_administrator = 4;
// Indexes tried when no device node is given: 254 is not.
constexpr int config_index_last = 253;

enum class Action { none, enumerate, get, set, persist };

// The last field is the letter getopt_long returns, so long and short forms meet in the same case
// of run. The all-null entry ends the table.
const long_option config_options[] = {
    {"set", optional_argument, nullptr, 's'},     {"persist", optional_argument, nullptr, 'p'},
    {"get", optional_argument, nullptr, 'g'},     {"enumerate", no_argument, nullptr, 'e'},
    {"force", no_argument, nullptr, 'f'},         {"verbose", no_argument, nullptr, 'V'},
    {"version", no_argument, nullptr, 'v'},       {"help", no_argument, nullptr, 'h'},
    {"internal", optional_argument, nullptr, 'i'}, {nullptr, 0, nullptr, 0},
};

// What the command line asked for, gathered before anything is opened. The name, value and node
// point into argv and are not owned. The actions field counts the action options, so that run can
// insist on exactly one.
struct Command {
    bool verbose = false;
    bool force = false;
    bool internal = false;
    int actions = 0;
    Action action = Action::none;
    char* name = nullptr;
    const char* value = nullptr;
    char* node = nullptr;
    int32_t type = NRV_PARAM_INT;
};

// The argument at optind, taken and stepped over; null when the arguments are used up.
char* take_argument(int argc, char** argv) {
    // An optind below 1 is raised so that the program's own name in argv[0] is never taken as an
    // argument.
    if (nrvtools::optind < 1) nrvtools::optind = 1;
    if (nrvtools::optind >= argc) return nullptr;
    return argv[nrvtools::optind++];
}

// A device node stands right after the name (get) or the value (set, persist); an option there is not
// one. The place decides, not the count of arguments, so that other options may come first.
char* take_node(int argc, char** argv) {
    if (nrvtools::optind < 1) nrvtools::optind = 1;
    // After "-g name -V" the next word starts with a dash, so the node stays null and -V is left
    // for getopt_long.
    if (nrvtools::optind >= argc || argv[nrvtools::optind] == nullptr || argv[nrvtools::optind][0] == '-') return nullptr;
    return argv[nrvtools::optind++];
}

// A whole base-10 number of 32 bits (leading blanks and a sign allowed); false for any other text.
bool parse_integer(const char* text, int32_t* value) {
    // Three kinds of bad text are caught: no digits at all (end has not moved), something after
    // the number as in "12x", and a number out of range. The parse is in 64 bits, so 2147483648 is
    // read correctly and then refused by the INT32_MAX test. errno is cleared first because
    // strtoll leaves it alone on success.
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || number > INT32_MAX || number < INT32_MIN) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

// False for an integer value that does not parse: it is refused, never sent as some other number.
bool fill_value(param_set_record* record, int32_t type, const char* value) {
    // The whole field is cleared, not just the part used, because compare_read_back compares text
    // over its full size. With no value given, the record goes out as 0 or as empty text.
    std::memset(&record->value, 0, sizeof(record->value));
    if (value == nullptr) return true;
    if (type == NRV_PARAM_TEXT) {
        const size_t length = std::strlen(value);
        if (length < NRV_PARAM_VALUE_SIZE) std::memcpy(record->value.text, value, length);
        return true;
    }
    return parse_integer(value, &record->value.integer);
}

void copy_name(char* out, const char* name) {
    std::memset(out, 0, NRV_PARAM_NAME_SIZE);
    // One byte less than the field is copied over the zeros, so the name always ends in a NUL; a
    // longer name is cut.
    std::strncpy(out, name, NRV_PARAM_NAME_SIZE - 1);
}

int run_enumerate(HANDLE handle, const Command& command) {
    // The records are handed over to this function, which must delete[] them. Starting from null
    // keeps that delete[] harmless when none come back.
    param_record* records = nullptr;
    const int count = config_param_enumerate(handle, &records);
    if (count > 0) {
        for (int i = 0; i < count; ++i) nrvconfig::print_param_chosen(&records[i], command.verbose, command.internal);
    } else {
        std::printf("Enumerate failed. Error code:%d \n", count);
    }
    delete[] records;
    return 0;
}

int run_get(HANDLE handle, const Command& command) {
    std::unique_ptr<param_record> record(new param_record{});
    copy_name(record->registry_name, command.name);
    // With force and no open device the handle is INVALID_HANDLE_VALUE, and the record then comes
    // from the registry. The code returned here becomes the program's exit status.
    const int rc = config_param_get(handle, record.get(), command.force ? param_flag_force : 0);
    if (rc == -ENOTTY) {
        std::printf("Get failed - Invalid configuration parameter:%s \n", command.name);
    } else if (rc != 0) {
        std::printf("Get failed. Error code:%d \n", rc);
    } else {
        // A record from the registry has no description, bounds or default to show in detail.
        const bool detailed = command.verbose && handle != INVALID_HANDLE_VALUE;
        nrvconfig::print_param_chosen(record.get(), detailed, command.internal);
    }
    return rc;
}

// Shows what the parameter holds after a set and reports a difference from what was sent. A
// difference is only printed; it does not change the exit status.
void compare_read_back(const param_set_record& set, const param_record& got) {
    constexpr int name_width = static_cast<int>(NRV_PARAM_NAME_SIZE);
    constexpr int text_width = static_cast<int>(NRV_PARAM_VALUE_SIZE);
    // The type of the record read back decides the comparison, not the form that was sent, which
    // was derived from the name alone.
    switch (got.type) {
    case NRV_PARAM_INT:
    case NRV_PARAM_INT_ALT:
        // The widths stop printing at the end of each field, so a name or text that fills its
        // field without a NUL is not read past.
        std::printf("%.*s = %d\n", name_width, got.registry_name, got.current_value.integer);
        if (got.current_value.integer != set.value.integer)
            std::printf("ERROR: set value %d not equal to get value %d\n", set.value.integer,
                        got.current_value.integer);
        break;
    case NRV_PARAM_TEXT:
        std::printf("%.*s = %.*s\n", name_width, got.registry_name, text_width, got.current_value.text);
        if (std::memcmp(got.current_value.text, set.value.text, NRV_PARAM_VALUE_SIZE) != 0)
            std::printf("ERROR: set value %.*s not equal to get value %.*s\n", text_width, set.value.text, text_width,
                        got.current_value.text);
        break;
    case NRV_PARAM_INT_LIST: {
        const int_array_value& a = set.value.list;
        const int_array_value& b = got.current_value.list;
        bool differ = a.count != b.count;
        // Lists of different length, say 2 and 3, already differ and no value is looked at. For
        // equal lengths the count is capped, so an oversized one cannot lead past the end of the
        // array.
        const uint32_t count = a.count < NRV_PARAM_LIST_MAX ? a.count : NRV_PARAM_LIST_MAX;
        for (uint32_t i = 0; !differ && i < count; ++i) differ = a.values[i] != b.values[i];
        if (differ) std::printf("ERROR: set int array value not equal to get int array value\n");
        break;
    }
    default:
        break;
    }
}

// Sets the parameter and then reads it back in any case, even after a failed set, because the
// record read back holds the bounds that explain a refusal.
int run_set(HANDLE handle, const Command& command) {
    std::unique_ptr<param_set_record> record(new param_set_record{});
    copy_name(record->registry_name, command.name);
    record->form = command.type;
    if (!fill_value(record.get(), command.type, command.value)) {
        std::printf("Error: the value %s of %s is not a decimal number from %d to %d.\n", command.value, command.name,
                    INT32_MIN, INT32_MAX);
        return exit_usage;
    }
    if (record->form < NRV_PARAM_INT || record->form > NRV_PARAM_INT_LIST)
        std::printf("Error: parameter %s has invalid type\n", command.name);

    uint32_t flags = 0;
    // A plain set carries no flags even when force was given; force reaches the driver call only
    // together with persist. The read-back below passes it for either action.
    if (command.action == Action::persist) flags = param_flag_persist | (command.force ? param_flag_force : 0);
    const int set_rc = config_param_set(handle, record.get(), flags);

    std::unique_ptr<param_record> got(new param_record{});
    copy_name(got->registry_name, command.name);
    const int get_rc = config_param_get(handle, got.get(), command.force ? param_flag_force : 0);
    // The driver answers a refusal for a read-only parameter and for a value outside the bounds alike;
    // the record read back tells the two apart.
    const bool is_integer = got->type == NRV_PARAM_INT || got->type == NRV_PARAM_INT_ALT;
    // With bounds 0 to 7, a refused 9 on a writable integer is reported as out of range. A refused
    // 5, or any refusal for a read-only parameter, falls through to the access message, as does
    // one whose read-back failed and so gives no bounds to trust.
    if (set_rc == -EACCES && get_rc == 0 && !got->read_only && is_integer && record->form == NRV_PARAM_INT &&
        (record->value.integer < got->minimum || record->value.integer > got->maximum))
        std::printf("Set failed - %d is out of range for %s: from %d to %d.\n", record->value.integer, command.name,
                    got->minimum, got->maximum);
    else if (set_rc == -EACCES)
        std::printf("Set failed - Invalid access rights.\n");
    else if (set_rc == -ENOTTY)
        std::printf("Set failed - Invalid configuration parameter:%s \n", command.name);
    else if (set_rc != 0)
        std::printf("Set failed\n");
    if (get_rc == 0) compare_read_back(*record, *got);
    // A failed set is the answer even when the read-back works.
    return set_rc != 0 ? set_rc : get_rc;
}

// Opens the descriptor by the node or by the first index that opens; failures are reported and the
// program goes on (the compatibility check decides).
void open_device(pordin_handle* descriptor, char* node) {
    if (node != nullptr) {
        descriptor->kind = pordin_kind_path;
        descriptor->path = node;
        if (open_pordin_handle(descriptor) != pordin_ok) {
            if (errno == EACCES)
                std::printf("Error: could not open %s: %s.\n", node, std::strerror(errno));
            else
                std::printf("Error: %s is not a valid tessela device.\n", node);
        }
        return;
    }
    descriptor->kind = pordin_kind_index;
    // The first index that opens wins and ends the search. Most failures are passed over in
    // silence, since an index without a card is normal; a refusal is printed because a card may be
    // there.
    for (int index = 0; index <= config_index_last; ++index) {
        descriptor->index = static_cast<uint32_t>(index);
        if (open_pordin_handle(descriptor) == pordin_ok) return;
        if (errno == EACCES) std::printf("Error: could not open device index %d: %s.\n", index, std::strerror(errno));
    }
}

int run(int argc, char** argv) {
    // The bare name is written back into argv[0] itself, so the folder part is gone from there
    // afterwards.
    char* program = program_basename(argv[0]);
    pordin_handle descriptor{};
    descriptor.type = pordin_default_descriptor_type;

    Command command;
    int c;
    // No letter is declared with an argument; the cases take their own words through optind. For
    // "-s name -5 vrc0" the set case takes all three words, and the next call finds nothing left.
    while ((c = getopt_long(argc, argv, "sgpefVvhi", config_options)) != -1) {
        switch (c) {
        case 'V': command.verbose = true; break;
        case 'f': command.force = true; break;
        case 'i': command.internal = true; break;
        case 'e':
            ++command.actions;
            command.action = Action::enumerate;
            break;
        case 'g':
            // The shortest valid form has three words: program, option and parameter name.
            if (argc < 3) {
                print_config_usage(program);
                return exit_usage;
            }
            command.name = take_argument(argc, argv);
            if (command.name == nullptr) {
                print_config_usage(program);
                return exit_usage;
            }
            ++command.actions;
            command.action = Action::get;
            command.node = take_node(argc, argv);
            break;
        case 'p':
        case 's':
            if (argc < 3) {
                print_config_usage(program);
                return exit_usage;
            }
            ++command.actions;
            command.name = take_argument(argc, argv);
            if (command.name == nullptr) {
                std::printf("Error: parameter %s has invalid type.\n", "(null)");
                print_config_usage(program);
                return exit_usage;
            }
            command.type = nrvconfig::param_type_from_name(command.name);
            // Stepped over, so that a negative value is not read as options.
            command.value = take_argument(argc, argv);
            command.node = take_node(argc, argv);
            command.action = c == 'p' ? Action::persist : Action::set;
            break;
        case 'v':
            std::printf("%s\n", NRV_TOOLS_VERSION_TEXT);
            return 0;
        case 'h':
            print_config_usage(program);
            return 0;
        case '?':
            print_config_usage(program);
            return exit_usage;
        default:
            break;
        }
    }

    if (argc < 2) {
        print_config_usage(program);
        return exit_usage;
    }
    // This test comes before the administrator one, because check_administrator prints its
    // permission text whenever the service manager does not open, whatever the cause. The version
    // and help options have returned earlier and need neither.
    if (!machine_reachable(program)) return exit_usage;
    if (check_administrator(program) != 0) return exit_not_administrator;
    // Two actions, as in "-g a -s b 1", are refused just as none is, since the command has room
    // for one name and one action only.
    if (command.actions != 1) {
        std::printf("Error: Specify one of set, get, persist, or enumerate.\n");
        print_config_usage(program);
        return exit_usage;
    }
    if (!command.force && !ctldev_driver_present()) {
        std::printf("Error: the driver is not loaded\n");
        std::printf("Please use the -f option to force Windows Registry operations.\n");
        return exit_usage;
    }

    open_device(&descriptor, command.node);
    int compatible = 0;
    const int checked = check_driver_compatible(&descriptor, &compatible);
    const bool open = descriptor.device != nullptr;
    // A check that ran and found a mismatch ends the program even with force. A check that could
    // not run, as with no device open, is let through only with force, which leaves the way to the
    // registry open.
    if ((checked == 0 && compatible == 0) || (checked != 0 && !command.force)) {
        if (open) close_pordin_handle(&descriptor);
        return exit_incompatible;
    }
    const HANDLE handle = open ? descriptor.device->os_handle : INVALID_HANDLE_VALUE;

    int status = 0;
    // Exactly one action was counted above, and each counted option also sets the action, so none
    // does not occur here.
    switch (command.action) {
    case Action::enumerate: status = run_enumerate(handle, command); break;
    case Action::get: status = run_get(handle, command); break;
    case Action::set:
    case Action::persist: status = run_set(handle, command); break;
    case Action::none: break;
    }
    // The handle belongs to the open device, so the close has to wait until the action is done.
    if (open) close_pordin_handle(&descriptor);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A failed get or set passes its own code through, such as -ENOTTY, so the exit status is not
    // limited to the exit constants above.
    const int status = run(argc, argv);
    std::fflush(stdout);
    return status;
}

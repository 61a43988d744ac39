// nrv-config's output: the usage text and the brief and detailed forms of a parameter record. Texts from
// a record are printed within their fields, whether or not the driver ended them.
#include <cstdio>
#include <cstring>

#include "config.h"
#include "nrvtools/release.h"

namespace nrvconfig {

namespace {

// Prints parameter records to standard output in a brief or a detailed form, and guesses a
// parameter's type from its name. print_param_chosen picks the form; both forms first apply the
// same visibility test and then print the current value through print_current, so the detailed
// form is the brief line followed by indented details. The type field of the record decides which
// member of a value is read. The widths below are passed as printf precisions, which must be int,
// and they stop printf from reading past a field that has no terminator.
constexpr int name_width = static_cast<int>(NRV_PARAM_NAME_SIZE);
constexpr int text_width = static_cast<int>(NRV_PARAM_VALUE_SIZE);
constexpr int description_width = static_cast<int>(NRV_PARAM_HELP_SIZE);

// Indexed directly by the record's type number, so the order matters and there must be an entry
// for each number up to NRV_PARAM_INT_LIST, the upper bound tested in print_param_verbose.
const char* const declared_type_words[] = {"Integer", "Boolean", "Debug", "Instance"};
constexpr char unknown_type_word[] = "Unknown";

bool is_integer(int32_t type) { return type == NRV_PARAM_INT || type == NRV_PARAM_INT_ALT; }

// The count comes from the record, so it is capped at NRV_PARAM_LIST_MAX before it indexes the
// array. Values 4, 5 and 6 print as "4,5,6"; a count of 0 prints just the line end.
void print_values(const int_array_value& array) {
    const uint32_t count = array.count < NRV_PARAM_LIST_MAX ? array.count : NRV_PARAM_LIST_MAX;
    for (uint32_t i = 0; i < count; ++i) std::printf(i == 0 ? "%d" : ",%d", array.values[i]);
    std::printf("\n");
}

bool text_empty(const param_value& value) { return value.text[0] == '\0'; }

void print_current(const param_record* record) {
    switch (record->type) {
    case NRV_PARAM_INT:
    case NRV_PARAM_INT_ALT:
        std::printf("%.*s = %d\n", name_width, record->registry_name, record->current_value.integer);
        break;
    case NRV_PARAM_TEXT:
        // An empty text gets a marker of its own, so that it can't be mistaken for a line cut
        // short after the equals sign.
        if (text_empty(record->current_value))
            std::printf("%.*s = <not set>\n", name_width, record->registry_name);
        else
            std::printf("%.*s = %.*s\n", name_width, record->registry_name, text_width, record->current_value.text);
        break;
    case NRV_PARAM_INT_LIST:
        std::printf("%.*s = ", name_width, record->registry_name);
        print_values(record->current_value.list);
        break;
    default:
        std::printf("unknown type\n");
        break;
    }
}

// A hidden record is skipped silently by both printing forms unless the caller asks for internal
// ones.
bool shown(const param_record* record, bool internal) { return record->visible != 0 || internal; }

}  // namespace

void print_config_usage(const char* program) {
    std::printf("Norvan %s utility (%s)\n", program, NRV_TOOLS_VERSION_TEXT);
    std::printf("usage: %s [option] [parameter [value]] [<device-node> (for instance parameters only)]\n", program);
    std::printf("  Options:\n");
    std::printf("   -s, --set            Set configuration parameter in memory only.\n");
    std::printf("   -p, --persist        Set and persist configuration parameter\n");
    std::printf("   -g, --get            Get configuration parameter\n");
    std::printf("   -e, --enumerate      Enumerate configuration parameter names and values\n");
    std::printf("   -f, --force          If the driver is not loaded, operate directly on the\n");
    std::printf("                        Windows Registry\n");
    std::printf("   -V, --verbose        Print detailed information\n");
    std::printf("   -v, --version        Print version information\n");
    std::printf("   -h, --help           Print the help menu\n");
}

// Works from the name alone, without asking the driver. Every name outside the short list counts
// as an integer, even a misspelt one, and a list type is not returned from here; a null name gives
// param_type_none.
int32_t param_type_from_name(const char* name) {
    if (name == nullptr) return param_type_none;
    static const char* const string_names[] = {"NRV_PREALLOCATE_MEMORY", "NRV_AFFINITY",
                                               "NRV_EXTERNAL_POWER_OVERRIDE"};
    // The comparison is exact and case-sensitive, so "nrv_affinity" falls through to the integer
    // type.
    for (const char* s : string_names)
        if (std::strcmp(name, s) == 0) return NRV_PARAM_TEXT;
    return NRV_PARAM_INT;
}

void print_param(const param_record* record, bool internal) {
    if (!shown(record, internal)) return;
    print_current(record);
}

void print_param_verbose(const param_record* record, bool internal) {
    if (!shown(record, internal)) return;
    print_current(record);
    switch (record->type) {
    case NRV_PARAM_INT:
    case NRV_PARAM_INT_ALT:
        std::printf("\tDefault Value = %d\n", record->default_value.integer);
        break;
    case NRV_PARAM_TEXT:
        if (text_empty(record->default_value))
            std::printf("\tDefault Value = <not set>\n");
        else
            std::printf("\tDefault Value = %.*s\n", text_width, record->default_value.text);
        break;
    case NRV_PARAM_INT_LIST:
        std::printf("\tDefault Value = ");
        print_values(record->default_value.list);
        break;
    default:
        std::printf("Default Value = unknown type\n");
        break;
    }
    std::printf("\tAccess Type   = %s\n", record->read_only != 0 ? "Read only" : "Read / write");
    // Both ends are checked because the type is signed and comes from the record; a negative or
    // larger number prints the unknown word instead of indexing the table.
    const bool known = record->type >= 0 && record->type <= NRV_PARAM_INT_LIST;
    std::printf("\tDeclared Type = %s\n", known ? declared_type_words[record->type] : unknown_type_word);
    // The limits are printed for the two integer types only.
    if (is_integer(record->type)) {
        std::printf("\tMinimum = %d\n", record->minimum);
        std::printf("\tMaximum = %d\n", record->maximum);
    }
    if (record->help[0] != '\0') std::printf("\t%.*s\n", description_width, record->help);
}

void print_param_chosen(const param_record* record, bool verbose, bool internal) {
    if (verbose)
        print_param_verbose(record, internal);
    else
        print_param(record, internal);
}

}  // namespace nrvconfig

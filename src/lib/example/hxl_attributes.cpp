// hxl-attributes: starts the management library, finds every card and prints each card attribute with
// its value, or the library's message when the attribute is not available.
//
//   hxl-attributes [ACCESS_CODE]
//
// The access code (decimal or 0x hexadecimal) unlocks the internal attributes when it is the one the
// library expects; without it they answer as not available.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hxl/hxl.h"

namespace {

// Prints a table of attributes for each card the library iterates over. The catalogue is expanded
// into rows of a name and a print function, and overloads of print_value choose the format from
// each getter's return type. The main function parses the optional code, starts the library, walks
// the cards and shuts the library down.
void print_value(uint8_t value) { printf("%u", value); }
void print_value(uint16_t value) { printf("%u", value); }
void print_value(uint32_t value) { printf("%" PRIu32, value); }
void print_value(uint64_t value) { printf("%" PRIu64, value); }
void print_value(int64_t value) { printf("%" PRId64, value); }
void print_value(float value) { printf("%g", static_cast<double>(value)); }
// A null string prints as empty quotes, since passing null to %s is undefined.
void print_value(const char* value) { printf("\"%s\"", value != nullptr ? value : ""); }

struct card_attribute {
    // Null marks a row that main skips.
    const char* name;
    void (*print)(hxl_handle* card);
};

// Pastes the name into the hxl_has_ and hxl_ calls. The lambda captures nothing, so it converts to
// the plain function pointer in the row. The value is fetched only once the has call succeeds.
#define HXL_SHOW(name)                                                       \
    [](hxl_handle* card) {                                                   \
        hxl_error error{};                                                   \
        if (!hxl_has_##name(card, &error)) {                                 \
            printf("  %-40s (%s)\n", #name, error.message);                  \
            return;                                                          \
        }                                                                    \
        printf("  %-40s ", #name);                                           \
        print_value(hxl_##name(card, &error));                               \
        printf("\n");                                                        \
    }
// A row with card_group 0 stays in the table without a name; its printer is still compiled, so its
// getters must accept a card handle.
#define HXL_PAIR(id, name, type, internal, shape, setter, card_group, vsu_group, disk_group) \
    {card_group != 0 ? #name : nullptr, HXL_SHOW(name)},
// Expands to nothing, so these catalogue entries add no row.
#define HXL_ROW(id, name, type, internal)
const card_attribute attributes[] = {
#include "hxl/catalogue.def"
};
#undef HXL_PAIR
#undef HXL_ROW
#undef HXL_SHOW

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))) {
        fprintf(stderr, "usage: %s [ACCESS_CODE]\n", argv[0]);
        return argc > 2 ? 2 : 0;
    }
    uintptr_t code = 0;
    if (argc == 2) {
        char* end = nullptr;
        code = static_cast<uintptr_t>(strtoull(argv[1], &end, 0));
        // The first test catches input with no digits, the second trailing text such as 12x.
        if (end == argv[1] || *end != '\0') {
            fprintf(stderr, "%s: not a number: %s\n", argv[0], argv[1]);
            return 2;
        }
    }
    hxl_error error{};
    if (hxl_init(code, &error) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], error.message);
        return 1;
    }
    int cards = 0;
    hxl_handle* card = nullptr;
    while (hxl_qrn_iterate(&card, 1, &error)) {
        ++cards;
        // Kept apart from error, which belongs to the iteration.
        hxl_error path_error{};
        printf("%s\n", hxl_has_ctrl_dev_path(card, &path_error) ? hxl_ctrl_dev_path(card, &path_error) : "card");
        for (const card_attribute& a : attributes)
            if (a.name != nullptr) a.print(card);
    }
    // The handle is given up before the library shuts down.
    hxl_destroy(&card, nullptr);
    hxl_fini();
    if (cards == 0) {
        fprintf(stderr, "%s: no card answers\n", argv[0]);
        return 1;
    }
    return 0;
}

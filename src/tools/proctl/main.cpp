// nrv-proctl: reads one of the driver's named values, writes a numeric one, lists the names or dumps
// every name with its value, through INFO_PROC on the first control device that opens.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "nrv/info_proc.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/getopt.h"
#include "nrvtools/release.h"
#include "nrvtools/support.h"

namespace {

// Flags passed down to the key access and the printing.
constexpr uint32_t proc_flag_verbose = 1u << 0;
constexpr uint32_t proc_flag_all = 1u << 1;

constexpr size_t proc_key_max = KINFO_KEY_NAME_SIZE - 1;
constexpr size_t proc_header_bytes = sizeof(proc_key_header);

constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

constexpr const char proctl_options[] = "abVvxh";
constexpr const char proctl_default_name[] = "nrv-proctl";

constexpr const char msg_banner[] = "Norvan proctl utility (v%s)\n";
constexpr const char msg_usage[] =
    "usage: %s [<proc key>] [<proc value>]\n"
    "  Options:\n"
    "   -a, --all           Print all key names and key values.\n"
    "   -b, --binary        Print data as a binary blob.\n"
    "   -V, --verbose       Print name, type, and read/write properties.\n"
    "   -v, --version       Print version information.\n"
    "   -x, --hex           Print numeric values in hex.\n"
    "   -h, --help          Print the help menu.\n\n"
    "If no key is provided, the entire key space is dumped.\n\n";
constexpr const char msg_no_device[] = "Error: could not open control device\n";
constexpr const char msg_open_failed[] = "Error: '%s' device could not be opened.\n";
constexpr const char msg_key_too_long[] = "Error: proc key exceeds limit of %u characters.\n";
constexpr const char msg_ioctl_error[] = "Error: '%s' the device returned ioctl error %d.\n";
constexpr const char msg_no_writes[] = "Error: the key %s does not allow writes.\n";
constexpr const char msg_bad_value[] = "Error: the value %s is not a number.\n";
constexpr const char msg_text_value[] = "Error: the key %s holds text: only numeric keys take a value.\n";
constexpr const char msg_size_mismatch[] = "Error: ioctl claims size of %d but type %d.\n";
constexpr const char msg_out_of_memory[] = "Error: Out of memory trying to allocate %llu bytes.\n";
constexpr const char msg_unknown_type[] = "Error: Unknown type %d returned by ioctl.\n";
constexpr const char msg_write_failed[] = "write failed\n";
constexpr const char msg_dash_line[] =
    "-------------------------------------------------------------------------------\n";

const nrvtools::long_option proctl_long_options[] = {
    {"all", nrvtools::no_argument, nullptr, 'a'},     {"binary", nrvtools::no_argument, nullptr, 'b'},
    {"verbose", nrvtools::no_argument, nullptr, 'V'}, {"version", nrvtools::no_argument, nullptr, 'v'},
    {"hex", nrvtools::no_argument, nullptr, 'x'},     {"help", nrvtools::no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Process-wide choices of the command line that the printers read.
bool print_binary = false;
bool print_hex = false;
// The control device every key access opens: "\\.\vrc" and the index found at start.
char device_name[nrvtools::ctldev_path_max];

char* header_data(proc_key_header* header) { return reinterpret_cast<char*>(header) + proc_header_bytes; }

const char* type_word(uint32_t type) {
    switch (type) {
    case KINFO_INT32: return " INT32\n";
    case KINFO_UINT32: return " UINT32\n";
    case KINFO_UINT64: return " UINT64\n";
    case KINFO_STRING: return " STRING\n";
    case KINFO_TEXT: return " TEXT\n";
    case KINFO_SEQFILE: return " SEQFILE\n";
    default: return " UNKNOWN TYPE\n";
    }
}

void print_proctl_usage(FILE* stream, const char* program) {
    fprintf(stream, msg_banner, NRV_TOOLS_VERSION_TEXT);
    fprintf(stream, msg_usage, program);
}

void proc_key_to_dots(char* key) {
    for (; *key != '\0'; key++) {
        if (*key == '/') *key = '.';
    }
}

// A whole number of base 16 (after 0x or 0X) or 10; false for any other text, which is refused rather
// than dropped. A number past 32 bits reads as the largest 32-bit one, never as its low bits.
bool parse_value(const char* text, uint32_t* value) {
    if (!isdigit(static_cast<unsigned char>(text[0]))) return false;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex && !isxdigit(static_cast<unsigned char>(text[2]))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long number = strtoull(text, &end, hex ? 16 : 10);
    if (end == text || *end != '\0') return false;
    if (errno == ERANGE || number > UINT32_MAX) number = UINT32_MAX;
    *value = static_cast<uint32_t>(number);
    return true;
}

void print_proc_raw(const char* text, size_t count) {
    if (print_binary) {
        if (fwrite(text, 1, count, stdout) != count || fflush(stdout) != 0) {
            fputs(msg_write_failed, stderr);
            exit(exit_failure);
        }
        return;
    }
    for (size_t i = 0; i < count; i++) {
        const char c = text[i];
        if (c == '\0') {
            putchar('\n');
        } else if (c == '/' && (i == 0 || text[i - 1] == '\0')) {
            continue;  // the leading separator of a name
        } else {
            putchar(c);
        }
    }
}

int proc_key_access(const char* key, const uint32_t* value, uint32_t flags, proc_key_header* header);

// Every name of a NUL-separated list (in '/' form), each read on its own; answers the first failure
// after trying them all.
int dump_proc_keys(const char* list, size_t size, uint32_t flags) {
    flags &= ~proc_flag_all;
    int first_failure = 0;
    size_t at = 0;
    while (at < size) {
        const size_t length = strnlen(list + at, size - at);
        std::string name(list + at, length);
        at += length + 1;
        if (length == 0) continue;
        fputs(msg_dash_line, stdout);
        print_proc_raw(name.c_str(), length + 1);
        for (char& c : name) {
            if (c == '/') c = '.';
        }
        proc_key_header* header = static_cast<proc_key_header*>(malloc(proc_header_bytes));
        if (header == nullptr) {
            if (first_failure == 0) first_failure = -ENOMEM;
            continue;
        }
        const int rc = proc_key_access(name.c_str(), nullptr, flags, header);
        free(header);
        if (rc < 0 && first_failure == 0) first_failure = rc;
    }
    return first_failure;
}

// Prints one answered key; the data of a text-like value follows the header, header->size bytes.
int print_proc_key(proc_key_header* header, uint32_t flags) {
    const bool listing = header->name[0] == '\0' && (flags & proc_flag_all) != 0;
    if (flags & proc_flag_verbose) {
        char slashed[KINFO_KEY_NAME_SIZE];
        memcpy(slashed, header->name, sizeof(slashed));
        for (char& c : slashed) {
            if (c == '.') c = '/';
        }
        printf("%s ", slashed);
        if (header->mode & KINFO_PERM_READ) putchar('R');
        if (header->mode & KINFO_PERM_WRITE) putchar('W');
        fputs(type_word(header->type), stdout);
        printf("size=%d\n", static_cast<int>(header->size));
        printf("mode=%d\n", static_cast<int>(header->mode));
    }
    char* data = header_data(header);
    switch (header->type) {
    case KINFO_INT32: {
        const uint32_t bits = static_cast<uint32_t>(header->value);
        if (print_hex)
            printf("0x%x", bits);
        else
            printf("%d", static_cast<int32_t>(bits));
        break;
    }
    case KINFO_UINT32: printf(print_hex ? "0x%x" : "%u", static_cast<uint32_t>(header->value)); break;
    case KINFO_UINT64:
        printf(print_hex ? "0x%llx" : "%llu", static_cast<unsigned long long>(header->value));
        break;
    case KINFO_STRING:
        if (header->name[0] == '\0') {
            for (uint32_t i = 0; i < header->size; i++) {
                if (data[i] == '.') data[i] = '/';
            }
            if (listing) return dump_proc_keys(data, header->size, flags);
        }
        print_proc_raw(data, header->size);
        break;
    case KINFO_TEXT:
    case KINFO_SEQFILE: print_proc_raw(data, header->size); break;
    default: break;
    }
    if (!print_binary) putchar('\n');
    return 0;
}

// One INFO_PROC request; the failed control's error number is what the message shows, whatever the
// follow-up probe does to errno.
int proc_send(nrvtools::ctldev_handle* device, proc_key_header* header) {
    errno = 0;
    int rc = nrvtools::ctldev_ioctl(device->os_handle, NRV_IOCTL_INFO_PROC, header);
    rc = nrvtools::ctldev_check_enotty(device->os_handle, rc);
    // The name is printed from the answer: it ends inside its field whatever the device wrote.
    header->name[proc_key_max] = '\0';
    if (rc < 0) {
        fprintf(stderr, msg_ioctl_error, device_name, -rc);
        errno = -rc;
        return rc;
    }
    return 0;
}

int proc_key_access(const char* key, const uint32_t* value, uint32_t flags, proc_key_header* header) {
    memset(header, 0, proc_header_bytes);
    int error = 0;
    nrvtools::ctldev_handle* device = nrvtools::ctldev_open_name(device_name, &error);
    if (device == nullptr) {
        errno = error;
        fprintf(stderr, msg_open_failed, device_name);
        return -ENOENT;
    }
    proc_key_header* block = header;
    uint32_t capacity = 0;  // data bytes behind the header
    uint32_t answered_mode = 0, answered_type = 0;
    int rc = 0;
    if (key != nullptr) {
        const size_t length = strlen(key);
        if (length > proc_key_max) {
            fprintf(stderr, msg_key_too_long, static_cast<unsigned>(proc_key_max));
            rc = -E2BIG;
            goto out_close;
        }
        memcpy(header->name, key, length + 1);
    }
    rc = proc_send(device, header);
    if (rc < 0) goto out_close;
    answered_mode = header->mode;
    answered_type = header->type;
    if (value != nullptr && (answered_mode & KINFO_PERM_WRITE) == 0) {
        fprintf(stderr, msg_no_writes, key);
        rc = -EPERM;
        goto out_close;
    }
    header->mode = KINFO_OP_READ;
    switch (answered_type) {
    case KINFO_INT32:
    case KINFO_UINT32:
    case KINFO_UINT64: {
        const uint32_t expected = answered_type == KINFO_UINT64 ? 8 : 4;
        if (header->size != expected) {
            fprintf(stderr, msg_size_mismatch, static_cast<int>(header->size), static_cast<int>(answered_type));
            rc = -EINVAL;
            goto out_close;
        }
        if (value != nullptr) {
            header->value = *value;
            header->mode = KINFO_OP_WRITE;
        }
        break;
    }
    case KINFO_STRING:
    case KINFO_TEXT:
    case KINFO_SEQFILE: {
        // Only numbers are written: a value for text is refused, not dropped while the key is read.
        if (value != nullptr) {
            fprintf(stderr, msg_text_value, key);
            rc = -EINVAL;
            goto out_close;
        }
        // Sized in 64 bits: a claimed size near 4 GiB must not wrap into a small block.
        const unsigned long long bytes = proc_header_bytes + static_cast<unsigned long long>(header->size);
        block = static_cast<proc_key_header*>(calloc(1, bytes));
        if (block == nullptr) {
            fprintf(stderr, msg_out_of_memory, bytes);
            block = header;
            rc = -ENOMEM;
            goto out_close;
        }
        memcpy(block, header, proc_header_bytes);
        capacity = header->size;
        break;
    }
    default:
        fprintf(stderr, msg_unknown_type, static_cast<int>(answered_type));
        rc = -EINVAL;
        goto out_close;
    }
    rc = proc_send(device, block);
    if (rc < 0) goto out_free;
    // Printed as the request was sized: the answer may not claim more data than the block holds, nor
    // turn a number into text.
    block->mode = answered_mode;
    block->type = answered_type;
    if (block != header && block->size > capacity) block->size = capacity;
    rc = print_proc_key(block, flags);
out_free:
    if (block != header) free(block);
out_close:
    nrvtools::ctldev_close(device);
    return rc;
}

// The first control device that opens; false when none does.
bool find_control_device() {
    for (int index = 0; index <= nrvtools::ctldev_index_max; index++) {
        char name[nrvtools::ctldev_name_buffer];
        nrvtools::ctldev_index_name(index, name);
        int error = 0;
        nrvtools::ctldev_handle* device = nrvtools::ctldev_open_name(name, &error);
        if (device == nullptr) continue;
        nrvtools::ctldev_close(device);
        snprintf(device_name, sizeof(device_name), "%s", name);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? nrvtools::program_basename(argv[0]) : proctl_default_name;
    uint32_t flags = 0;
    for (;;) {
        const int option = nrvtools::getopt_long(argc, argv, proctl_options, proctl_long_options);
        if (option == -1) break;
        switch (option) {
        case 'a': flags |= proc_flag_all; break;
        case 'b': print_binary = true; break;
        case 'V': flags |= proc_flag_verbose; break;
        case 'v': printf("%s\n", NRV_TOOLS_VERSION_TEXT); return exit_success;
        case 'x': print_hex = true; break;
        case 'h': print_proctl_usage(stdout, program); return exit_success;
        default: print_proctl_usage(stderr, program); return exit_usage;
        }
    }

    std::string key;
    const bool have_key = nrvtools::optind < argc;
    if (have_key) {
        key = argv[nrvtools::optind++];
        proc_key_to_dots(key.data());
        if (key.empty() || key[0] != '.') key.insert(0, 1, '.');
    }
    uint32_t value = 0;
    const bool have_value = nrvtools::optind < argc;
    if (have_value && !parse_value(argv[nrvtools::optind], &value)) {
        fprintf(stderr, msg_bad_value, argv[nrvtools::optind]);
        return exit_failure;
    }

    if (!find_control_device()) {
        fputs(msg_no_device, stderr);
        return exit_failure;
    }
    proc_key_header* header = static_cast<proc_key_header*>(malloc(proc_header_bytes));
    if (header == nullptr) return exit_failure;
    const int rc = proc_key_access(have_key ? key.c_str() : nullptr, have_value ? &value : nullptr, flags, header);
    free(header);
    // Output that never reached its destination is a failure, not a success.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs(msg_write_failed, stderr);
        return exit_failure;
    }
    return rc == 0 ? exit_success : exit_failure;
}

// The small services every console program shares: the administrator test, the program's name from its
// path, the conversions and number parsers, the microsecond delay and the yes/no prompt.
#include "nrvtools/support.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "win32/windows.h"

namespace nrvtools {

namespace {

constexpr const char* administrator_refusal =
    "Access Denied. Administrator permissions are needed to run %s.\n"
    "Use an administrator command prompt to run this application.\n";
constexpr const char* no_machine =
    "Error: %s finds no machine: NRV_SIM_ROOT must name the root folder of a machine that nrv-machine "
    "has booted.\n";
constexpr const char16_t system_drive[] = u"C:\\";
constexpr const char* default_question = "Do you wish to continue [y/n]? ";
constexpr size_t prompt_line_size = 128;
constexpr size_t path_part_size = 256;  // each of drive, folder, name and extension, with its NUL
constexpr int64_t sleep_threshold_us = 1000;

bool is_folder_separator(char c) { return c == '\\' || c == '/'; }

// Up to what the part's buffer holds, as the splitting into fixed parts does.
size_t bounded_part(size_t length) { return length < path_part_size ? length : path_part_size - 1; }

}  // namespace

int check_administrator(const char* program) {
    bool administrator = false;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_LOCK);
    if (manager != nullptr) {
        SC_LOCK lock = LockServiceDatabase(manager);
        if (lock != nullptr) {
            UnlockServiceDatabase(lock);
            administrator = true;
        } else {
            // Someone else holding the lock could only have taken it as an administrator too.
            administrator = GetLastError() == ERROR_SERVICE_DATABASE_LOCKED;
        }
        CloseServiceHandle(manager);
    }
    if (administrator) return 0;
    std::fprintf(stderr, administrator_refusal, program ? program : "");
    return -1;
}

bool machine_reachable(const char* program) {
    // A folder does not open as a file: a drive that is there answers "access denied", as does one the
    // caller may not look at (a refusal the program reports itself); only a missing one is not found.
    HANDLE drive = CreateFileW(system_drive, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (drive != INVALID_HANDLE_VALUE) {
        CloseHandle(drive);
        return true;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return true;
    std::fprintf(stderr, no_machine, program ? program : "");
    return false;
}

char* program_basename(char* path) {
    if (path == nullptr) return path;
    const char* rest = path;
    if (rest[0] != '\0' && rest[1] == ':') rest += 2;  // the drive
    const char* name = rest;
    for (const char* p = rest; *p != '\0'; ++p)
        if (is_folder_separator(*p)) name = p + 1;
    const char* dot = std::strrchr(name, '.');
    const size_t total = std::strlen(name);
    const size_t name_length = bounded_part(dot ? static_cast<size_t>(dot - name) : total);
    const size_t extension_length = dot ? bounded_part(total - static_cast<size_t>(dot - name)) : 0;

    // Name and extension never reach past where they stood, so they are joined back into the path.
    char work[2 * path_part_size];
    std::memcpy(work, name, name_length);
    if (extension_length) std::memcpy(work + name_length, dot, extension_length);
    std::memcpy(path, work, name_length + extension_length);
    path[name_length + extension_length] = '\0';
    return path;
}

int adc_to_celsius_int(uint16_t raw) { return static_cast<int>((static_cast<uint32_t>(raw) * 504u) >> 16) - 273; }

float adc_to_celsius(uint32_t raw) {
    const uint32_t value = (raw >> 6) & 0x3FF;
    return static_cast<float>(value * 503.975 / 1024.0 - 273.15);
}

float adc_to_volts(uint32_t raw) {
    const uint32_t value = (raw >> 6) & 0x3FF;
    return static_cast<float>(value / 1024.0 * 3.0);
}

double fraction_of_65535(uint16_t raw) { return raw / 65535.0; }

// Saturates instead of wrapping: a long digit run reads as the largest value, never as a small one.
uint32_t parse_decimal(const char* text, int* digits) {
    uint32_t value = 0;
    int count = 0;
    for (const char* p = text; p != nullptr && *p >= '0' && *p <= '9'; ++p, ++count) {
        const uint32_t digit = static_cast<uint32_t>(*p - '0');
        value = value > (UINT32_MAX - digit) / 10 ? UINT32_MAX : value * 10 + digit;
    }
    if (digits != nullptr) *digits = count;
    return value;
}

// Fraction digits past the third are below a thousandth and are dropped.
uint32_t parse_thousandths(const char* text, int* digits) {
    if (digits == nullptr || text == nullptr) return 0;
    const uint32_t whole = parse_decimal(text, digits);
    const uint32_t whole_part = whole > UINT32_MAX / 1000 ? UINT32_MAX : whole * 1000;
    const char* dot = text + *digits;
    if (*dot != '.') return whole_part;
    uint32_t fraction = 0;
    uint32_t scale = 100;
    for (const char* p = dot + 1; *p >= '0' && *p <= '9' && scale > 0; ++p, scale /= 10)
        fraction += static_cast<uint32_t>(*p - '0') * scale;
    return whole_part > UINT32_MAX - fraction ? UINT32_MAX : whole_part + fraction;
}

float minus_five(float value) { return value - 5.0f; }

double percent_remaining(uint64_t used, uint32_t rating, int* valid) {
    // In floating point: a rating of more than about 18 million would overflow the 64-bit product.
    const double capacity = static_cast<double>(rating) * 1e12;
    if (capacity > 0) {
        if (valid != nullptr) *valid = 1;
        return (1.0 - static_cast<double>(used) / capacity) * 100.0;
    }
    if (valid != nullptr) *valid = 0;
    return 0;
}

uint32_t regulation_level(uint32_t thousandths) {
    if (thousandths == 0) return 0;
    const uint32_t v = thousandths / 1000;
    if (v >= 10) return 30;
    if (v < 2) return 10;
    return 20;
}

void delay_microseconds(int64_t count) {
    LARGE_INTEGER start{}, frequency{}, now{};
    QueryPerformanceCounter(&start);
    QueryPerformanceFrequency(&frequency);
    if (count <= 0) return;
    if (count > sleep_threshold_us) {
        // Whole milliseconds; a count too large for Sleep stops short of 0xFFFFFFFF, which means for ever.
        const int64_t ms = count / 1000;
        Sleep(ms >= 0xFFFFFFFFll ? 0xFFFFFFFEu : static_cast<DWORD>(ms));
        return;
    }
    if (frequency.QuadPart <= 0) return;
    do {
        QueryPerformanceCounter(&now);
    } while ((now.QuadPart - start.QuadPart) * 1000000 / frequency.QuadPart < count);
}

void delay_microseconds_fwd(int64_t count) { delay_microseconds(count); }

bool ask_yes_no(const char* preface, const char* question) {
    if (preface != nullptr) std::fputs(preface, stdout);
    char line[prompt_line_size];
    for (;;) {
        std::fputs(question != nullptr ? question : default_question, stdout);
        std::fflush(stdout);
        if (std::fgets(line, sizeof(line), stdin) == nullptr) return false;
        // The rest of an over-long line is not a second answer.
        if (std::strchr(line, '\n') == nullptr) {
            int c;
            while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            }
        }
        if (line[0] == 'n' || line[0] == 'N') return false;
        if (line[0] == 'y' || line[0] == 'Y') return true;
    }
}

}  // namespace nrvtools

// The driver's interface level and version as the programs check them: the state test, the version
// queries and report, the mismatch and incompatibility messages, and the compatibility check of a module
// descriptor.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "nrvtools/ctldev.h"
#include "nrvtools/pordin.h"
#include "nrvtools/release.h"

namespace nrvtools {

namespace {

// Sets errno to 0, sends, probes after ENOTTY; the control's result.
int send_checked(HANDLE handle, uint32_t portable, void* record) {
    // ctldev_ioctl does not clear errno on success, and the check that follows looks at errno
    // rather than the result. Without this line an old ENOTTY would set off a probe after a
    // control that worked.
    errno = 0;
    return ctldev_check_enotty(handle, ctldev_ioctl(handle, portable, record));
}

// The text cut to what fits, always terminated.
void copy_text(char* out, size_t size, const char* text) {
    // size must be at least 1, since size - 1 would wrap round at 0. With size 8 and a text of 10
    // characters, 7 are copied and the NUL takes the last byte.
    const size_t length = strnlen(text, size - 1);
    memcpy(out, text, length);
    out[length] = '\0';
}

void put_no_version(char* text) { snprintf(text, version_string_size, "%s", no_version_text); }

bool descriptor_type_valid(const pordin_handle* descriptor) {
    return descriptor != nullptr && descriptor->type >= pordin_type_min && descriptor->type <= pordin_type_max;
}

// open_pordin_handle, and a device object to send on. A descriptor whose words already say "open" (set so
// by its caller) but that holds no device object is counted back down and refused.
int open_descriptor_device(pordin_handle* descriptor) {
    // Each pordin_ok answer leaves one open counted on the descriptor, which the caller must give
    // back with close_pordin_handle. The other answers leave nothing for the caller to close.
    const int opened = open_pordin_handle(descriptor);
    if (opened != pordin_ok) return opened;
    if (descriptor->device != nullptr) return pordin_ok;
    close_pordin_handle(descriptor);
    // Set after the close, so that nothing done there can replace the error the caller reads.
    errno = EINVAL;
    return pordin_invalid;
}

}  // namespace

int ctldev_compare_state(const char* name, uint32_t expected_state) {
    HANDLE handle = ctldev_open_raw(name);
    if (handle == INVALID_HANDLE_VALUE) return ctldev_state_failed;
    int result = ctldev_state_failed;
    // The device is opened before this test, so a name that cannot be opened reports the open's
    // error even when the expected state is unacceptable as well.
    if (expected_state != ctldev_state_expected_a && expected_state != ctldev_state_expected_b) {
        errno = EINVAL;
    } else {
        ctldev_info_record record{};
        if (send_checked(handle, NRV_IOCTL_GET_DEVICE_IDENT, &record) >= 0)
            result = record.state == expected_state ? ctldev_state_same : ctldev_state_other;
    }
    ctldev_close_raw(handle);
    return result;
}

// Each output may be null. The result is negative on failure and otherwise the byte count from
// ctldev_ioctl, so test it with < 0 rather than against 0.
int get_api_version(HANDLE handle, uint32_t* major, uint32_t* minor, int* compatible) {
    ctl_api_version record{};
    const int result = send_checked(handle, NRV_IOCTL_GET_API_VERSION, &record);
    // A failed control may have left something in the record; clearing it makes the version read
    // as 0.0.
    if (result < 0) record = {};
    if (major != nullptr) *major = record.major;
    if (minor != nullptr) *minor = record.minor;
    if (compatible != nullptr) *compatible = result >= 0 && record.major == NRV_API_VERSION_MAJOR;
    return result;
}

int get_version_string(HANDLE handle, char* text) {
    char buffer[NRV_IOCTL_SIZE(NRV_IOCTL_GET_VERSION_STRING)] = {};
    if (send_checked(handle, NRV_IOCTL_GET_VERSION_STRING, buffer) < 0) {
        put_no_version(text);
        return -1;
    }
    // The driver's text may fill the whole buffer, so it is terminated here before it is cut to
    // the version_string_size bytes the caller must provide.
    buffer[sizeof(buffer) - 1] = '\0';
    copy_text(text, version_string_size, buffer);
    return 0;
}

// Answers 0 with a terminated text, 1 when memory ran out, or -1 with the placeholder text. The
// record is also the control's input, so callers in this file pass it zeroed.
int get_version_info(HANDLE handle, version_info* record) {
    const int result = send_checked(handle, NRV_IOCTL_GET_VERSION_INFO, record);
    if (result >= 0) {
        record->version_text[NRV_VERSION_TEXT_FIELD - 1] = '\0';
        return 0;
    }
    // The text is left as it was in this case; a caller that gets 1 must not print it as a
    // version.
    if (result == -ENOMEM) return 1;
    snprintf(record->version_text, NRV_VERSION_TEXT_FIELD, "%s", no_version_text);
    return -1;
}

// A device that cannot be opened answers -1 with the record untouched, while a failed query
// answers -1 with the placeholder text in it.
int get_version_info_by_name(const char* name, version_info* record) {
    HANDLE handle = ctldev_open_raw(name);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    const int result = get_version_info(handle, record);
    ctldev_close_raw(handle);
    return result;
}

int get_driver_version_report(const char* name, driver_version_report* report) {
    // Filled before anything can fail, so that each way out leaves a report whose text can be
    // printed.
    if (report != nullptr) {
        *report = {};
        snprintf(report->version_text, version_report_text_size, "%s", no_version_text);
    }
    HANDLE handle = ctldev_open_raw(name);
    if (handle == INVALID_HANDLE_VALUE) return version_report_no_device;
    uint32_t major = 0, minor = 0;
    int result;
    if (get_api_version(handle, &major, &minor, nullptr) < 0) {
        result = version_report_unknown;
    } else {
        result = major == NRV_API_VERSION_MAJOR ? version_report_compatible : version_report_other_level;
        // With a null report the answer rests on the interface level alone, and the version
        // controls below are not sent.
        if (report != nullptr) {
            version_info info{};
            if (get_version_info(handle, &info) == 0) {
                report->numbers_valid = 1;
                report->record_read = 1;
                report->compatible = result == version_report_compatible;
                report->driver_major = info.driver_major;
                report->driver_minor = info.driver_minor;
                report->driver_micro = info.driver_micro;
                report->driver_build = info.driver_build;
                report->api_major = info.api_major;
                report->api_minor = info.api_minor;
                report->reserved[0] = info.reserved12[0];
                report->reserved[1] = info.reserved12[1];
                memcpy(report->version_text, info.version_text, version_report_text_size);
            } else {
                // The full record could not be read, so the numbers come from the first control
                // and the text from a separate one. numbers_valid and record_read stay 0, which
                // makes report_api_mismatch print the text instead of the release numbers.
                report->api_major = major;
                report->api_minor = minor;
                // The control writes straight into the report, so its size must equal that of the
                // text field or it would run into whatever follows.
                static_assert(NRV_IOCTL_SIZE(NRV_IOCTL_GET_VERSION_STRING) == version_report_text_size);
                if (send_checked(handle, NRV_IOCTL_GET_VERSION_STRING, report->version_text) < 0) {
                    snprintf(report->version_text, version_report_text_size, "%s", no_version_text);
                    // This replaces even a compatible result: a driver that gives neither its
                    // record nor its text counts as unknown.
                    result = version_report_unknown;
                }
                report->version_text[version_report_text_size - 1] = '\0';
            }
        }
    }
    ctldev_close_raw(handle);
    return result;
}

int get_driver_version_report_index(int index, driver_version_report* report) {
    char name[ctldev_name_buffer];
    ctldev_index_name(index, name);
    return get_driver_version_report(name, report);
}

int report_api_mismatch(const char* name, const char* program, driver_version_report* report) {
    driver_version_report own;
    // The messages need the report's fields even if the caller does not want them. The local one
    // needs no initialiser, because get_driver_version_report resets the report it is given first.
    if (report == nullptr) report = &own;
    const int result = get_driver_version_report(name, report);
    switch (result) {
    case version_report_compatible:
        return 0;
    case version_report_no_device:
        // Nothing is printed for a missing device; telling the user is left to the caller.
        return version_report_no_device;
    case version_report_other_level:
        fprintf(stderr, api_mismatch_message, program);
        fprintf(stderr, api_mismatch_interface_message, program, static_cast<int>(NRV_API_VERSION_MAJOR),
                static_cast<int>(NRV_API_VERSION_MINOR), static_cast<int>(report->api_major),
                static_cast<int>(report->api_minor));
        if (report->numbers_valid) {
            fprintf(stderr, api_mismatch_numbers_message, NRV_TOOLS_RELEASE_MAJOR, NRV_TOOLS_RELEASE_MINOR,
                    NRV_TOOLS_RELEASE_MICRO, static_cast<int>(report->driver_major),
                    static_cast<int>(report->driver_minor), static_cast<int>(report->driver_micro));
        } else {
            fprintf(stderr, api_mismatch_text_message, NRV_TOOLS_RELEASE_MAJOR, NRV_TOOLS_RELEASE_MINOR,
                    NRV_TOOLS_RELEASE_MICRO, report->version_text);
        }
        return -1;
    default:
        if (report->record_read) {
            fprintf(stderr, version_unexpected_message, result);
        } else {
            fprintf(stderr, version_unavailable_message);
        }
        return -1;
    }
}

int report_api_mismatch_index(int index, const char* program, driver_version_report* report) {
    char name[ctldev_name_buffer];
    ctldev_index_name(index, name);
    return report_api_mismatch(name, program, report);
}

int driver_version_text(char* text) {
    // Returning at once keeps the errno that ctldev_driver_present left, so the caller can still
    // see EACCES when access was refused.
    if (!ctldev_driver_present()) return driver_version_none;
    for (int index = 0; index <= ctldev_index_max; ++index) {
        ctldev_handle* handle = ctldev_open_index(index);
        if (handle == nullptr) continue;
        const int result = get_version_string(handle->os_handle, text);
        ctldev_close(handle);
        // A device that opens but cannot give its version does not end the search. If none can,
        // text may hold the placeholder or, when no device opened, still be unset, so it counts
        // only with a 0 answer.
        if (result == 0) return 0;
    }
    return driver_version_none;
}

// Cuts the text in place at its third dot and answers a pointer to the new NUL: "3.2.6.1234"
// becomes "3.2.6", with the result pointing at index 5. With fewer than three dots the text stays
// whole and the answer is null.
char* truncate_version_text(char* text) {
    if (text == nullptr) return nullptr;
    int dots = 0;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '.' && ++dots == 3) {
            *p = '\0';
            return p;
        }
    }
    return nullptr;
}

void report_incompatible_version(const char* program) {
    fprintf(stderr, incompatible_message, program);
    fprintf(stderr, incompatible_install_message, program);
    fprintf(stderr, incompatible_program_message, program, NRV_TOOLS_RELEASE_MAJOR, NRV_TOOLS_RELEASE_MINOR,
            NRV_TOOLS_RELEASE_MICRO);
    char text[version_string_size];
    // The local text has no initial value, so it is printed only after a 0 answer. The cut's own
    // answer can be ignored, since a text with fewer dots prints whole.
    if (driver_version_text(text) == 0) {
        truncate_version_text(text);
        fprintf(stderr, incompatible_driver_message, text);
    } else {
        fprintf(stderr, incompatible_driver_message, version_not_available_text);
    }
}

int pordin_get_driver_version(pordin_handle* descriptor, pordin_driver_version* record) {
    // The caller's record_version decides which fields may be written, so it is checked before the
    // descriptor is opened or the record changed.
    if (record == nullptr || record->record_version < pordin_record_version_min ||
        record->record_version > pordin_record_version_max)
        return pordin_bad_argument;
    if (!descriptor_type_valid(descriptor)) return pordin_bad_argument;
    if (pordin_handle_unsupported(descriptor)) return pordin_unsupported;
    const int opened = open_descriptor_device(descriptor);
    if (opened != pordin_ok) return opened;
    HANDLE handle = descriptor->device->os_handle;
    // Older record versions get the text alone; the number fields are left untouched for them, on
    // success and on failure.
    const bool numbers = record->record_version >= pordin_driver_version_numbers;
    version_info info{};
    int result = pordin_ok;
    if (get_version_info(handle, &info) == 0) {
        // The build number is left out of the text: 3, 2 and 6 give "3.2.6".
        snprintf(record->text, pordin_version_text_size, "%u.%u.%u", info.driver_major, info.driver_minor,
                 info.driver_micro);
        if (numbers) {
            record->driver_major = info.driver_major;
            record->driver_minor = info.driver_minor;
            record->driver_micro = info.driver_micro;
            record->driver_build = info.driver_build;
        }
    } else {
        if (numbers) {
            record->driver_major = record->driver_minor = record->driver_micro = record->driver_build = 0;
        }
        // get_version_string takes no size and may write version_string_size bytes, so the
        // record's text must be exactly that large.
        static_assert(pordin_version_text_size == version_string_size);
        // On failure the text holds the placeholder. pordin_no_version has the same value, 2, as
        // pordin_invalid, so the code alone does not tell the two apart.
        if (get_version_string(handle, record->text) != 0) result = pordin_no_version;
    }
    close_pordin_handle(descriptor);
    return result;
}

// The result says whether the question could be answered and *compatible holds the answer, so
// pordin_ok with 0 means a driver that was reached but does not match.
int check_driver_compatible(pordin_handle* descriptor, int* compatible) {
    int scratch;
    if (compatible == nullptr) compatible = &scratch;
    // Refusals too leave an answer a caller that ignores the result cannot mistake for compatible.
    *compatible = 0;
    if (!descriptor_type_valid(descriptor)) return pordin_bad_argument;
    if (pordin_handle_unsupported(descriptor)) return pordin_unsupported;
    const int opened = open_descriptor_device(descriptor);
    if (opened != pordin_ok) return opened;
    int result = pordin_ok;
    ctl_api_version api{};
    if (send_checked(descriptor->device->os_handle, NRV_IOCTL_GET_API_VERSION, &api) >= 0) {
        *compatible = api.major == NRV_API_VERSION_MAJOR;
    } else {
        pordin_driver_version version{};
        version.record_version = pordin_driver_version_record;
        // This opens and closes the same descriptor again inside the open made above. The pairs
        // balance, and this function's own open is given back at the end.
        result = pordin_get_driver_version(descriptor, &version);
        if (result == pordin_ok)
            *compatible = memcmp(version.text, NRV_TOOLS_VERSION_TEXT, sizeof(NRV_TOOLS_VERSION_TEXT)) == 0;
    }
    close_pordin_handle(descriptor);
    return result;
}

}  // namespace nrvtools

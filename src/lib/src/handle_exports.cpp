// The exports that act on any handle, and those that create, copy, iterate and compare card handles.
#include <cstring>

#include "attribute_map.h"
#include "error.h"
#include "handle.h"
#include "nrvtools/ctldev.h"
#include "qrn_handle.h"

using namespace hxl;

extern "C" int64_t hxl_open(hxl_handle* handle, hxl_error* error) {
    clear_error(error);
    if (handle == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    return handle->open(error);
}

extern "C" int64_t hxl_close(hxl_handle* handle, hxl_error* error) {
    clear_error(error);
    if (handle == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    return handle->close(error);
}

extern "C" bool hxl_is_handle_open(hxl_handle* handle, hxl_error* error) {
    if (handle == nullptr) return false;
    return handle->is_open(error);
}

extern "C" int64_t hxl_destroy(hxl_handle** handle, hxl_error* error) {
    clear_error(error);
    if (handle == nullptr || *handle == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    delete *handle;
    *handle = nullptr;
    return HXL_SUCCESS;
}

extern "C" int64_t hxl_clear_cache(hxl_handle* handle, hxl_error* error) {
    clear_error(error);
    cachable_handle* cachable = as_cachable_handle(handle);
    if (cachable == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    cachable->clear_cache();
    return HXL_SUCCESS;
}

extern "C" int64_t hxl_persistent_paths(hxl_handle* handle, char*** paths, uint16_t* count, hxl_error* error) {
    clear_error(error);
    access_handle* access = as_access_handle(handle);
    if (access == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    if (paths == nullptr || count == nullptr) return set_error_code(HXL_ERR_INVALID_INPUT, error);
    return access->persistent_paths(paths, count, error);
}

// ---- Card handles ------------------------------------------------------------------------------------

namespace {

// Zeroes the record and makes sure of the card maps; 6 when they cannot be built.
int64_t prepare_card_export(hxl_error* error) {
    clear_error(error);
    return ensure_qrn_attribute_maps() ? HXL_SUCCESS : set_error_code(HXL_ERR_OUT_OF_MEMORY, error);
}

// The start of every creation export: the caller's variable holds null until a handle is made.
int64_t begin_creation(hxl_handle** out, hxl_error* error) {
    if (out != nullptr) *out = nullptr;
    const int64_t code = prepare_card_export(error);
    if (code != 0) return code;
    return out == nullptr ? set_error_code(HXL_ERR_INVALID_INPUT, error) : HXL_SUCCESS;
}

}  // namespace

extern "C" int64_t hxl_qrn_create_by_name(const char* name, hxl_handle** out, hxl_error* error) {
    int64_t code = begin_creation(out, error);
    if (code != 0) return code;
    qrn_handle* card = nullptr;
    code = qrn_handle::create_by_path(&card, error, name);
    *out = card;
    return code;
}

extern "C" int64_t hxl_qrn_create_by_index(uint32_t index, hxl_handle** out, hxl_error* error) {
    int64_t code = begin_creation(out, error);
    if (code != 0) return code;
    qrn_handle* card = nullptr;
    code = qrn_handle::create_by_index(&card, error, index);
    *out = card;
    return code;
}

extern "C" int64_t hxl_qrn_create_by_copy(hxl_handle* source, hxl_handle** out, hxl_error* error) {
    int64_t code = begin_creation(out, error);
    if (code != 0) return code;
    if (as_qrn_handle(source) == nullptr) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    qrn_handle* card = nullptr;
    code = qrn_handle::create_by_copy(&card, error, source);
    *out = card;
    return code;
}

// A storage unit reaches its card through its own card copy, which comes with the storage-unit handle;
// no handle of this build is one, so every argument is refused as any other handle would be.
extern "C" int64_t hxl_qrn_create_by_vsu(hxl_handle*, hxl_handle** out, hxl_error* error) {
    const int64_t code = begin_creation(out, error);
    if (code != 0) return code;
    return set_error_code(HXL_ERR_INVALID_HANDLE, error);
}

extern "C" bool hxl_qrn_iterate(hxl_handle** handle, uint8_t destroy_previous, hxl_error* error) {
    if (handle == nullptr) {
        set_error_code(HXL_ERR_INVALID_INPUT, error);
        return false;
    }
    if (prepare_card_export(error) != 0) return false;
    uint32_t next = 0;
    if (qrn_handle* previous = as_qrn_handle(*handle)) {
        next = previous->iteration_index() + 1;
        if (destroy_previous != 0) {
            delete previous;
            *handle = nullptr;
        }
    }
    for (uint32_t index = next; index <= static_cast<uint32_t>(nrvtools::ctldev_index_max); ++index) {
        qrn_handle* card = nullptr;
        if (qrn_handle::create_by_index(&card, nullptr, index) != 0) continue;
        card->set_iteration_index(index);
        *handle = card;
        return true;
    }
    *handle = nullptr;
    return false;
}

extern "C" int64_t hxl_qrn_get_raw_handle(hxl_handle* handle, uint32_t* os_handle, hxl_error* error) {
    const int64_t code = prepare_card_export(error);
    if (code != 0) return code;
    qrn_handle* card = as_qrn_handle(handle);
    if (card == nullptr || card->open_count() == 0) return set_error_code(HXL_ERR_INVALID_HANDLE, error);
    if (os_handle == nullptr) return set_error_code(HXL_ERR_INVALID_INPUT, error);
    // Handle values are small numbers of the process's table, as on Windows.
    *os_handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(card->os_handle()));
    return HXL_SUCCESS;
}

extern "C" int32_t hxl_compare_qrn(hxl_handle* first, hxl_handle* second) {
    const char* a = hxl_serial_number(first, nullptr);
    const char* b = hxl_serial_number(second, nullptr);
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    const int order = strcmp(a, b);  // unsigned bytes, as strcmp compares them
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

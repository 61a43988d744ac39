// What the card's fetch-group routines share: attribute ids by their catalogue names, stores that put a
// value into the cache map of the attribute's own type, and the standard request of a group.
#pragma once

#include <cstdint>

#include "catalogue.h"
#include "qrn_handle.h"

namespace hxl {

// Every attribute with an accessor pair, by name: attr::board_kind is 5.
namespace attr {
enum id : uint32_t {
#define HXL_PAIR(id, name, type, internal, shape, setter, card_group, vsu_group, disk_group) name = id,
#define HXL_ROW(id, name, type, internal)
#include "hxl/catalogue.def"
#undef HXL_PAIR
#undef HXL_ROW
};
}  // namespace attr

// A number into the map of the attribute's type (cut to its width); a float attribute takes it as a float.
void put_number(qrn_handle& card, uint32_t id, uint64_t value);
void put_float(qrn_handle& card, uint32_t id, double value);
void put_text(qrn_handle& card, uint32_t id, const char* text, uint32_t capacity);
// A text field of a record that may lack its terminating zero: at most size bytes of it.
void put_field_text(qrn_handle& card, uint32_t id, const void* field, size_t size, uint32_t capacity);

// Sends the control (probe after ENOTTY), records the mapped code for the group and answers it.
int64_t standard_request(qrn_handle& card, uint16_t group, uint32_t portable, void* record, hxl_error* error);

// Little-endian fields of a control record.
uint16_t record_u16(const uint8_t* record, size_t offset);
uint32_t record_u32(const uint8_t* record, size_t offset);
uint64_t record_u64(const uint8_t* record, size_t offset);

// The sensor conversions of raw 16-bit readings.
float sensor_celsius(uint16_t raw);
float sensor_volts(uint16_t raw);

// Board information and option ROM.
void barrier_versions(qrn_handle& card, const uint32_t current[4]);
int64_t read_option_rom(qrn_handle& card, hxl_error* error);
int64_t read_mid_attributes(qrn_handle& card, hxl_error* error);
// False when the code names no location (nothing is stored then).
bool location_text(int32_t adapter_code, uint16_t port, char* text, size_t size);
void pci_address_text(uint8_t bus, uint8_t device, uint8_t function, char* text, size_t size);
// The good LEBs of the range, or a negative error number.
int64_t count_good_lebs(HANDLE handle, uint16_t first, uint32_t count);

// The derived groups.
int64_t fetch_current_errors(qrn_handle& card, uint16_t group, hxl_error* error);
int64_t fetch_reserve(qrn_handle& card, uint16_t group, hxl_error* error);
int64_t fetch_current_info(qrn_handle& card, uint16_t group, hxl_error* error);
int64_t fetch_leb_mapping(qrn_handle& card, uint16_t group, hxl_error* error);
int64_t fetch_pcie_link(qrn_handle& card, uint16_t group, hxl_error* error);
int64_t fetch_current_warnings(qrn_handle& card, uint16_t group, hxl_error* error);

}  // namespace hxl

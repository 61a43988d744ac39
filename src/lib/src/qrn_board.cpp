// The board description that needs more than one record: the manufacturing data (group 26) over the
// image walk the driver's parser uses too, the option ROM in the card's serial EEPROM (group 28), the
// barrier versions of group 14, and the small texts and counts of groups 5, 8 and 30.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "error.h"
#include "nrv/mid_walk.h"
#include "nrvtools/ctldev.h"
#include "nrvtools/regwin.h"
#include "qrn_groups.h"

namespace hxl {

namespace {

// ---- Barrier versions --------------------------------------------------------------------------------

constexpr uint32_t barrier_revision = 17350;
// Masked off before the comparison with barrier_revision: 0xC00043C6 becomes 0x43C6, which is
// 17350 and so not below the barrier.
constexpr uint32_t release_bits = 0xC0000000u;

// ---- Option ROM --------------------------------------------------------------------------------------

constexpr uint32_t optrom_interface_register = 0x1200;
constexpr uint32_t optrom_interface_mask = 0x7F;
constexpr uint32_t optrom_interface_present = 3;
constexpr uint32_t optrom_base_register = 0x1248;
// A base register with this value holds no address; read_option_rom puts optrom_base_default in
// its place.
constexpr uint32_t optrom_base_windowed = 0xCAFECAFEu;
constexpr uint32_t optrom_base_default = 0x1E00000u;
constexpr uint32_t eeprom_address_register = 0x1400;
constexpr uint32_t eeprom_data_register = 0x1404;
constexpr uint32_t eeprom_control_register = 0x1408;
constexpr uint32_t eeprom_control_select = 1;
constexpr uint32_t eeprom_control_shift_in = 3;
constexpr uint32_t eeprom_control_shift_out = 5;
constexpr int eeprom_strobes = 9;
constexpr uint32_t eeprom_data_idle = 0xFF;

// Either signature marks a valid header; which of the two it is decides the optrom_enabled
// attribute. They are the same two bytes in opposite order.
constexpr uint16_t optrom_enabled_signature = 0xAA55;
constexpr uint16_t optrom_disabled_signature = 0x55AA;
constexpr uint32_t optrom_header_word = 0x0EF1;
// The block count must be below this, so the version block lies at most 2047 * 512 = 1,048,064
// bytes past the base.
constexpr uint16_t optrom_max_blocks = 2048;
constexpr uint32_t optrom_block_bytes = 512;
constexpr uint32_t optrom_version_magic = 0xEF10B001u;
constexpr size_t optrom_header_bytes = 28;
constexpr size_t optrom_version_bytes = 24;

// A register of the card through its window: reads as the window reads, writes at the window's offset
// less its base, as the direct write does in both modes.
uint32_t window_read(const nrvtools::register_window* window, uint32_t r) {
    return nrvtools::register_window_get(window, r);
}
void window_write(const nrvtools::register_window* window, uint32_t r, uint32_t value) {
    const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(window->os_handle));
    // The difference is cut to 32 bits before the register offset is added; with a window offset
    // equal to the base, the write goes to r itself.
    nrvtools::register_window_write(value, static_cast<uint32_t>(window->window_offset - window->base) + r, handle);
}

// Byte addresses are 64-bit: a base near the top of 32 bits, plus the image size, runs past 4 GiB, while
// every word address still fits the 32-bit register.
void eeprom_read(const nrvtools::register_window* window, uint64_t address, uint8_t* out, size_t n) {
    // Works in steps of two bytes and stores both each time, so n must be even; the callers pass
    // 28 and 24.
    for (uint64_t i = address; i < address + n; i += 2) {
        // The device is addressed in 16-bit words: byte address 0x1E00000 is word 0xF00000.
        window_write(window, eeprom_address_register, static_cast<uint32_t>(i / 2));
        window_write(window, eeprom_data_register, eeprom_data_idle);
        // The order matters: the address and the idle data are set, the shift-in strobes follow,
        // then select, then the shift-out strobes, and only after these does the data register
        // hold the word.
        for (int k = 0; k < eeprom_strobes; ++k) window_write(window, eeprom_control_register, eeprom_control_shift_in);
        window_write(window, eeprom_control_register, eeprom_control_select);
        for (int k = 0; k < eeprom_strobes; ++k) window_write(window, eeprom_control_register, eeprom_control_shift_out);
        const uint32_t word = window_read(window, eeprom_data_register);
        const auto at = static_cast<size_t>(i - address);
        // The low byte of the word comes first, as record_u16 and record_u32 expect of the buffer.
        out[at] = static_cast<uint8_t>(word);
        out[at + 1] = static_cast<uint8_t>(word >> 8);
        // Goes back to plain select after the word, the state in which read_option_rom also begins
        // the first one.
        window_write(window, eeprom_control_register, eeprom_control_select);
    }
}

// Reads the header at the base, then the version block that follows the image. If either is not
// recognised it returns quietly, and the version attributes and optrom_enabled are not set here.
void read_optrom_version(qrn_handle& card, const nrvtools::register_window* window, uint32_t base) {
    uint8_t header[optrom_header_bytes + 1] = {};
    eeprom_read(window, base, header, optrom_header_bytes);
    const uint16_t signature = record_u16(header, 0), blocks = record_u16(header, 2);
    if ((signature != optrom_enabled_signature && signature != optrom_disabled_signature) ||
        record_u32(header, 4) != optrom_header_word || blocks >= optrom_max_blocks)
        return;
    uint8_t block[optrom_version_bytes + 1] = {};
    // The header's block count gives the image length: 128 blocks put the version block 65,536
    // bytes past the base. Both operands are widened first so that the sum cannot wrap at 32 bits.
    eeprom_read(window, uint64_t{base} + uint64_t{blocks} * optrom_block_bytes, block, optrom_version_bytes);
    if (record_u32(block, 0) != optrom_version_magic) return;
    const uint32_t major = record_u32(block, 4), minor = record_u32(block, 8), micro = record_u32(block, 12);
    put_number(card, attr::optrom_current_major_ver, major);
    put_number(card, attr::optrom_current_minor_ver, minor);
    put_number(card, attr::optrom_current_micro_ver, micro);
    put_number(card, attr::optrom_current_revision, record_u32(block, 16));
    char text[16];
    // Three 32-bit numbers can need more room than this buffer has; snprintf then cuts the text
    // and still ends it with a NUL.
    snprintf(text, sizeof(text), "%u.%u.%u", major, minor, micro);
    put_text(card, attr::optrom_current_version, text, sizeof(text));
    put_number(card, attr::optrom_enabled, signature == optrom_enabled_signature ? 1 : 0);
}

// ---- Manufacturing data ------------------------------------------------------------------------------

constexpr size_t mid_descriptor_bytes = 16;
// The first 32 bytes are the request's head, which starts with the 16-byte descriptor; the
// remaining 1,024 are for the image.
constexpr size_t mid_request_bytes = 1056;
constexpr size_t mid_image_at = 32;
// One less than mid_text_capacity, which leaves room for the NUL.
constexpr size_t mid_text_keep = 127;
constexpr uint32_t mid_text_capacity = 128;
// The maker's own PCI vendor id (the card's) and enterprise number, both oem 0.
constexpr uint16_t own_vendor_id = 0x1AED;
constexpr uint32_t own_enterprise_number = 50349;
// Capacities are stored in millions of bytes: 480,000 stands for 480,000,000,000. The unit is 64
// bits wide so that the product is too.
constexpr uint64_t mid_capacity_unit = 1000000;

using skip_set = std::set<uint32_t>;

// The one way from parsed fields to the card's attributes for the three group parsers. An id in
// the skip set is dropped here, so the parsers need not check for it, except where they call
// put_number or put_text directly.
struct mid_reader {
    qrn_handle& card;
    const skip_set& skip;

    bool skipped(uint32_t id) const { return skip.count(id) != 0; }
    void number(uint32_t id, uint64_t value) {
        if (!skipped(id)) put_number(card, id, value);
    }
    void text(uint32_t id, const mid_walk* walk) {
        if (skipped(id)) return;
        char out[mid_text_keep + 1];
        mid_field_text(walk, out, mid_text_keep);
        put_text(card, id, out, mid_text_capacity);
    }
    // The type of the attribute is not known here, so each getter is tried until one finds a
    // value; the value itself is thrown away.
    bool cached(uint32_t id) const {
        const char* text;
        uint8_t b;
        uint16_t h;
        uint32_t w;
        uint64_t q;
        return card.cache_get_string(id, &text) || card.cache_get_u8(id, &b) || card.cache_get_u16(id, &h) ||
               card.cache_get_u32(id, &w) || card.cache_get_u64(id, &q);
    }
};

// An empty field gives false and leaves the value as it was, so callers keep their default.
bool field_byte(const mid_walk* walk, uint8_t* value) {
    if (mid_field_size(walk) == 0) return false;
    *value = mid_field_value(walk)[0];
    return true;
}

// "AB-123_X" gives "AB123": the first "-" removed, then cut before the first "_".
std::string legacy_part_number(const char* pa) {
    std::string text(pa);
    const size_t dash = text.find('-');
    // Only the first dash goes, so "A-B-C" gives "AB-C".
    if (dash != std::string::npos) text.erase(dash, 1);
    const size_t underscore = text.find('_');
    if (underscore != std::string::npos) text.erase(underscore);
    return text;
}

// Turns an enterprise number into the library's own oem code, for example 674 into 7. An unknown
// number gives -1, because 0 is a real code.
int oem_of_enterprise(uint16_t number) {
    static const struct {
        uint16_t number;
        int oem;
    } table[] = {{2, 2}, {9, 8}, {11, 1}, {42, 3}, {111, 4}, {119, 5}, {674, 7}, {10876, 6},
                 {static_cast<uint16_t>(own_enterprise_number), 0}};
    for (const auto& e : table)
        if (e.number == number) return e.oem;
    return -1;
}

void parse_product(mid_reader& reader, mid_walk* walk) {
    bool oem_refused = false;
    // Indexed by field id. A 0 means that the field is not a plain text copy: 4 and 8 have their
    // own branches below, and 0 is ignored, as are ids past the end of the table.
    static const uint32_t texts[] = {0, attr::product_name, attr::product_name_short, attr::part_number_sku, 0,
                                     attr::part_number_ma, attr::oem_sku, attr::oem_serial_number, 0,
                                     attr::oem_part_number_replacement, attr::nrv_serial_number,
                                     attr::min_driver_version};
    for (bool more = mid_field_first(walk); more; more = mid_field_next(walk)) {
        const uint8_t id = mid_field_id(walk);
        if (id == 4) {
            reader.text(attr::part_number_pa, walk);
            // The legacy number is derived from this field only while none is cached, so one
            // already taken from field 5 of a board group stands.
            if (!reader.cached(attr::part_number_legacy) && !reader.skipped(attr::part_number_legacy)) {
                char pa[mid_text_keep + 1];
                mid_field_text(walk, pa, mid_text_keep);
                const std::string legacy = legacy_part_number(pa);
                put_text(reader.card, attr::part_number_legacy, legacy.c_str(),
                         static_cast<uint32_t>(legacy.size() + 1));
            }
        } else if (id == 8) {
            // After one unknown number the group's later oem fields are ignored as well. If no oem
            // was set, parse_mid_image tries the PCI subsystem vendor instead.
            if (oem_refused) continue;
            char digits[mid_text_keep + 1];
            mid_field_text(walk, digits, mid_text_keep);
            const int oem = oem_of_enterprise(static_cast<uint16_t>(strtoul(digits, nullptr, 10)));
            if (oem < 0)
                oem_refused = true;
            else
                reader.number(attr::oem, static_cast<uint64_t>(oem));
        } else if (id < sizeof(texts) / sizeof(texts[0]) && texts[id] != 0) {
            reader.text(texts[id], walk);
        }
    }
}

void parse_board(mid_reader& reader, mid_walk* walk) {
    for (bool more = mid_field_first(walk); more; more = mid_field_next(walk)) {
        uint16_t value16 = 0;
        uint32_t number = 0;
        uint8_t byte = 0;
        switch (mid_field_id(walk)) {
        case 1: reader.text(attr::serial_number, walk); break;
        case 2: reader.text(attr::board_name, walk); break;
        case 3:
            // Stored from 1 to 16 and published from 0 to 15; anything outside that range is
            // dropped.
            if (mid_field_u16(walk, &value16) && value16 >= 1 && value16 <= 16) reader.number(attr::board_kind, value16 - 1u);
            break;
        case 4: reader.text(attr::part_number_ea, walk); break;
        case 5: reader.text(attr::part_number_legacy, walk); break;
        case 6:
            if (mid_field_number(walk, &number)) reader.number(attr::required_pcie_bandwidth_mbps, number);
            break;
        case 7:
            // 0 stays 0, while 1 and 2 change places: 3 - 1 = 2 and 3 - 2 = 1. Larger values are
            // dropped.
            if (field_byte(walk, &byte) && byte <= 2) reader.number(attr::powercut_holdup_type, byte == 0 ? 0 : 3 - byte);
            break;
        case 8:
            if (field_byte(walk, &byte) && byte <= 2) reader.number(attr::external_power_requirement, byte);
            break;
        case 9:
            // Any value but 0 is published as 1.
            if (field_byte(walk, &byte)) reader.number(attr::has_adapter, byte != 0 ? 1 : 0);
            break;
        default: break;
        }
    }
}

// The yes-or-no fields 4 to 9 go through the table and the others through the switch. Some
// attributes get a value after the loop even when the group lacks their field.
void parse_controller(mid_reader& reader, mid_walk* walk) {
    uint8_t mask = 0;
    static const struct {
        uint8_t field;
        uint32_t id;
    } flags[] = {{4, attr::dual_plane_enabled},         {5, attr::smlc_mode_enabled},
                 {6, attr::lifetime_ext_capable},       {7, attr::lifetime_ext_allow_disable},
                 {8, attr::lifetime_ext_allow_enable},  {9, attr::lifetime_ext_allow_config}};
    for (bool more = mid_field_first(walk); more; more = mid_field_next(walk)) {
        const uint8_t id = mid_field_id(walk);
        uint32_t number = 0;
        uint16_t value16 = 0;
        uint8_t byte = 0;
        for (const auto& f : flags)
            if (f.field == id && field_byte(walk, &byte)) reader.number(f.id, byte != 0 ? 1 : 0);
        switch (id) {
        case 1:
            // The product is computed in 64 bits, as a 32-bit one would overflow from 4,295 units
            // on.
            if (mid_field_number(walk, &number)) reader.number(attr::shipped_capacity_bytes, number * mid_capacity_unit);
            break;
        case 2:
            if (mid_field_number(walk, &number)) reader.number(attr::shipped_sector_size_bytes, number);
            break;
        case 3:
            if (mid_field_number(walk, &number)) reader.number(attr::rated_endurance_tbytes, number);
            break;
        case 11:
            if (mid_field_u16(walk, &value16)) reader.number(attr::leb_range_base, value16);
            break;
        case 12:
            if (mid_field_u16(walk, &value16)) reader.number(attr::leb_range_extent, value16);
            break;
        case 13:
            if (mid_field_u16(walk, &value16)) reader.number(attr::thermal_threshold_deg_c, value16);
            break;
        // Only kept here and published after the loop, so a missing or empty field leaves the mask
        // at 0.
        case 15: field_byte(walk, &mask); break;
        case 23:
            if (mid_field_number(walk, &number)) reader.number(attr::max_overformat_size_bytes, number * mid_capacity_unit);
            break;
        case 24:
            if (field_byte(walk, &byte)) reader.number(attr::virtual_controller_configured_count, byte);
            break;
        default: break;
        }
    }
    // A default for a group without field 4; a value that is already cached is left alone.
    if (!reader.cached(attr::dual_plane_enabled)) reader.number(attr::dual_plane_enabled, 0);
    reader.number(attr::nand_module_mask, mask);
    // The count is the number of bits set in the mask: 0x05 gives 2, and a mask of 0 gives 0.
    reader.number(attr::nand_module_count, static_cast<uint64_t>(__builtin_popcount(mask)));
}

// Walks the image's groups; true when a controller group was handled.
bool walk_mid(qrn_handle& card, const uint8_t* image, const skip_set& skip, bool controller_only) {
    mid_reader reader{card, skip};
    bool controller = false;
    for (uint32_t o = 0; mid_group_valid(image, o); o = mid_group_next(image, o)) {
        mid_walk walk{image, o, 0};
        const uint8_t id = mid_group_id(image, o);
        if (id == MID_GROUP_CONTROLLER) {
            parse_controller(reader, &walk);
            controller = true;
        } else if (!controller_only && id == MID_GROUP_PRODUCT) {
            parse_product(reader, &walk);
        } else if (!controller_only && id == MID_GROUP_BOARD) {
            parse_board(reader, &walk);
        }
    }
    return controller;
}

bool parse_mid_image(qrn_handle& card, const uint8_t* buffer, const skip_set& skip) {
    // The image starts after the request's head, so the buffer passed in is the whole request and
    // not the image alone.
    const bool controller = walk_mid(card, buffer + mid_image_at, skip, false);
    mid_reader reader{card, skip};
    // A fallback for an image that gave no known oem. It must come after the walk, because the
    // enterprise number has precedence. The null error record keeps a failed lookup from being
    // reported; the oem is then just left unset.
    if (!reader.cached(attr::oem) && !reader.skipped(attr::oem) &&
        card.require_attribute(attr::pci_subsys_vendor_id, nullptr) == 0) {
        uint16_t vendor = 0;
        card.cache_get_u16(attr::pci_subsys_vendor_id, &vendor);
        static const struct {
            uint16_t vendor;
            // The codes are the same as in oem_of_enterprise: vendor 0x1028 and enterprise number
            // 674 both give 7. An unlisted vendor sets nothing.
            int oem;
        } vendors[] = {{0x1014, 2}, {0x1028, 7}, {0x103C, 1}, {own_vendor_id, 0}};
        for (const auto& v : vendors)
            if (v.vendor == vendor) put_number(card, attr::oem, static_cast<uint64_t>(v.oem));
    }
    return controller;
}

}  // namespace

void barrier_versions(qrn_handle& card, const uint32_t current[4]) {
    // Element 3 of the current version is the revision. At or above the barrier nothing is
    // published, so the barrier attributes are set only for older firmware.
    if ((current[3] & ~release_bits) >= barrier_revision) return;
    put_number(card, attr::fw_barrier_major_ver, 1);
    put_number(card, attr::fw_barrier_minor_ver, 2);
    put_number(card, attr::fw_barrier_micro_ver, 2);
    put_number(card, attr::fw_barrier_revision, barrier_revision);
    put_number(card, attr::driver_barrier_major_ver, 1);
    put_number(card, attr::driver_barrier_minor_ver, 2);
    put_number(card, attr::driver_barrier_micro_ver, 4);
    put_number(card, attr::driver_barrier_build_ver, 0);
    put_text(card, attr::driver_barrier_version, "1.2.4.0", 32);
}

int64_t read_option_rom(qrn_handle& card, hxl_error* error) {
    // A window that was already open is used and left open for its owner; only one opened here is
    // closed at the end.
    const bool opened = card.register_window_get() == nullptr;
    if (opened) {
        const int64_t code = card.register_window_open(error);
        if (code != 0) return code;
    }
    const nrvtools::register_window* window = card.register_window_get();
    uint32_t base = 0;
    // The base register is read only when the low seven bits of the interface register are 3;
    // otherwise the base stays 0, which means no option ROM below.
    if ((window_read(window, optrom_interface_register) & optrom_interface_mask) == optrom_interface_present)
        base = window_read(window, optrom_base_register);
    if (base == 0) {
        put_number(card, attr::optrom_enabled, 0);
        put_number(card, attr::optrom_base_supported, 0);
    } else {
        // Replaced before it is published, so that optrom_base_addr holds the address that is
        // really read.
        if (base == optrom_base_windowed) base = optrom_base_default;
        put_number(card, attr::optrom_base_supported, 1);
        put_number(card, attr::optrom_base_addr, base);
        // Selects the device before the first word. After the read, the address and then the
        // control register are set to 0, also when no version was recognised.
        window_write(window, eeprom_control_register, eeprom_control_select);
        read_optrom_version(card, window, base);
        window_write(window, eeprom_address_register, 0);
        window_write(window, eeprom_control_register, 0);
    }
    // An unrecognised option ROM is not an error; after a successful opening only the closing of
    // the window can fail.
    return opened ? card.register_window_close() : HXL_SUCCESS;
}

// Asks for the descriptors, then reads the image of descriptor 3. If that image has no controller
// group, the image of descriptor 1 is read for the controller group alone, and the product and
// board values of the first stay as they are.
int64_t read_mid_attributes(qrn_handle& card, hxl_error* error) {
    constexpr uint16_t group = 26;
    uint8_t descriptors[NRV_IOCTL_SIZE(NRV_IOCTL_GET_MID_DESCRIPTORS)] = {};
    const int64_t code = standard_request(card, group, NRV_IOCTL_GET_MID_DESCRIPTORS, descriptors, error);
    if (code != 0) return code;
    // Does not throw when memory is short, so the failure can be returned as a code.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[mid_request_bytes]);
    if (!buffer) return set_error_code(HXL_ERR_OUT_OF_MEMORY, error);
    // The serial number in the image's board group is not published by this read.
    const skip_set skip = {attr::serial_number};
    memset(buffer.get(), 0, mid_request_bytes);
    // Descriptors are 16 bytes each, so number 3 starts at byte 48 and number 1, used below, at
    // byte 16.
    memcpy(buffer.get(), descriptors + 3 * mid_descriptor_bytes, mid_descriptor_bytes);
    int error_number = card.send_control(NRV_IOCTL_MID_IMAGE, buffer.get());
    bool controller = false;
    if (error_number == 0) {
        controller = parse_mid_image(card, buffer.get(), skip);
        if (!controller) {
            // Cleared again so that nothing of the first image is left to be parsed as part of the
            // second.
            memset(buffer.get(), 0, mid_request_bytes);
            memcpy(buffer.get(), descriptors + 1 * mid_descriptor_bytes, mid_descriptor_bytes);
            errno = 0;
            const int result = nrvtools::read_mid_image(card.os_handle(), buffer.get());
            // The reader answers with a negative error number, while the conversion below takes a
            // positive one.
            error_number = result < 0 ? -result : 0;
            if (error_number == 0) controller = walk_mid(card, buffer.get() + mid_image_at, skip, true);
        }
    }
    // A controller group makes the read a success. Without one, the error number of the last
    // request made decides the code, and record_group_status is the call that gets the caller's
    // error record.
    const int64_t result = controller ? HXL_SUCCESS : errno_to_error_code(error_number, nullptr);
    return card.record_group_status(group, result, error);
}

// Writes the port's place on the adapter. True means that the text was set, possibly to an empty
// one; false means that the code has no text and the buffer was left untouched.
bool location_text(int32_t adapter_code, uint16_t port, char* text, size_t size) {
    // As an unsigned number a negative code becomes very large and takes the same way as the codes
    // above 16.
    const auto t = static_cast<uint32_t>(adapter_code);
    switch (t) {
    case 1:
    case 11:
    case 12:
    case 15: snprintf(text, size, "%u Center", port); return true;
    case 2:
    case 3:
    case 14:
        if (port == 0)
            snprintf(text, size, "0 Upper");
        else if (port == 1)
            snprintf(text, size, "1 Lower");
        else
            snprintf(text, size, "Unknown");
        return true;
    case 4:
    case 5:
        // Ports 0 to 3 are the lower ones and the count starts again above them: port 2 gives "2
        // Lower" and port 5 gives "1 Upper".
        if (port > 3)
            snprintf(text, size, "%u Upper", port - 4u);
        else
            snprintf(text, size, "%u Lower", port);
        return true;
    default:
        // Codes above 16 give an empty text and true. What is left, 0, 6 to 10, 13 and 16, gives
        // false.
        if (t > 16) {
            if (size > 0) text[0] = '\0';
            return true;
        }
        return false;
    }
}

void pci_address_text(uint8_t bus, uint8_t device, uint8_t function, char* text, size_t size) {
    // Lower-case hexadecimal in the usual PCI form: bus 0x3B, device 0, function 1 gives
    // "3b:00.1".
    snprintf(text, size, "%02x:%02x.%x", bus, device, function);
}

// Returns the count, or a negative number on failure. The 32-bit count is widened to 64 bits, so
// even the largest one stays positive and cannot be taken for an error.
int64_t count_good_lebs(HANDLE handle, uint16_t first, uint32_t count) {
    uint8_t record[NRV_IOCTL_SIZE(NRV_IOCTL_COUNT_GOOD_LEBS)] = {};
    // The first block goes in as 16 bits at byte 4 and the number of blocks as 32 bits at byte 8;
    // the rest of the record stays 0. The answer is read from byte 12.
    memcpy(record + 4, &first, sizeof(first));
    memcpy(record + 8, &count, sizeof(count));
    // Cleared so that a value left by an earlier call is not mistaken for this one's.
    errno = 0;
    const int result = nrvtools::ctldev_check_enotty(handle, nrvtools::ctldev_ioctl(handle, NRV_IOCTL_COUNT_GOOD_LEBS, record));
    if (result < 0) return result;
    return record_u32(record, 12);
}

}  // namespace hxl

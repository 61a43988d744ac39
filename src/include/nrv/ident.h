// The records of the identity, version and PCI controls, as the driver fills them and the programs read
// them (little-endian, byte offsets within the caller's buffer), with the values their fields carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nrv/ioctl.h"

// Counts the NUL, so a name holds at most 32 characters. The size is odd, and two such fields in a
// row end at an offset that needs filler before the next 32-bit word.
#define NRV_CTL_NAME_SIZE 33u          // a short name ("vrc%d") or a client name field
#define NRV_DEVICE_NAME_SIZE 256u      // a pipeline's full name
// Leaves room for 128 characters and a NUL. The same size serves board_identity's serial text and
// both identity texts of ctl_board_info, so a change here moves fields in both records.
#define NRV_IDENTITY_TEXT_SIZE 129u    // an identity or serial text from the manufacturing data
// Shared by version_info's last field and by the plain version string control; both sizes are
// asserted below, so this value can't change for one of them alone.
#define NRV_VERSION_TEXT_FIELD 1024u   // a version text field: at most 1023 characters and a NUL
#define NRV_BOARD_IDENTITY_SIZE 160u
#define NRV_NAND_ID_AREA 8u            // the five NAND ID bytes and the three after them
// Bytes of the block embedded in GET_CHANNEL_INFO. With the 8 bytes in front of it, the block ends
// at 8 + 208 = 216, where plane_mode starts.
#define NRV_GEOMETRY_BLOCK_SIZE 208u
#define NRV_GEOMETRY_NAME_SIZE 32u
#define NRV_ZERO16_SIZE 16u

// GET_DEVICE_IDENT's state word, whatever the board does.
#define NRV_DEVICE_STATE_WORD 2u
// GET_VERSION_INFO's mode: minimal also when the channel could not start for lack of memory.
#define NRV_VERSION_MODE_NORMAL 1u
#define NRV_VERSION_MODE_MINIMAL 2u
// GET_CHANNEL_STATE: the state word of a failed channel, the progress when no client reports one, the
// kinds of log, and the reason bit added when the channel could not start for lack of memory.
#define NRV_CHANNEL_STATE_FAILED_CODE 10u
// Negative so that it can't be confused with a progress of 0. The field is an int32_t for this
// reason: read as unsigned, the value would appear as 4294967295.
#define NRV_CHANNEL_PROGRESS_NONE (-1)
#define NRV_LOG_KIND_NONE 0u
#define NRV_LOG_KIND_DATA 1u
#define NRV_LOG_KIND_FORMAT 2u
// Bit 7 of a mask, so test it with & and not with ==, because other reasons can be set beside it.
#define NRV_CHANNEL_INIT_NOMEM_REASON 0x80u
// GET_BOARD_INFO's hardware kind: whether the pipeline-mode register names kind 2.
#define NRV_HARDWARE_KIND_MATCH 1u
#define NRV_HARDWARE_KIND_OTHER 2u

#pragma pack(push, 1)

// This record and those after it are packed to 1 byte, so the compiler inserts no padding and gaps
// have to be spelled out as filler fields. Where a filler's name ends in a number, that number is
// its byte offset in the control's record.
struct ctl_api_version {
    uint32_t major;
    uint32_t minor;
};
// Ties the struct to the size carried by the control code. Growing the record without changing the
// code stops the build here, instead of letting driver and programs disagree about the buffer.
static_assert(sizeof(ctl_api_version) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_API_VERSION));
// The size check alone would miss two swapped fields of equal width, since the total stays the
// same; the offset checks catch that.
static_assert(offsetof(ctl_api_version, minor) == 4);

// Total is 40 bytes of words and flags plus the 1024-byte text, 1064 in all. The version parts are
// separate words here, unlike ctl_firmware_version, which packs three parts into one.
struct version_info {
    uint32_t mode;                      // NRV_VERSION_MODE_*
    uint32_t api_major;
    uint32_t api_minor;
    uint32_t reserved12[2];
    uint32_t driver_major;
    uint32_t driver_minor;
    uint32_t driver_micro;
    uint32_t driver_build;
    // The two flags have opposite senses: 1 here means nothing is waiting to be rewritten, while 1
    // in lebmap_upgrade means work is still to come.
    uint8_t lebmap_clean;               // no LEB-map rewrite pending
    uint8_t lebmap_upgrade;             // a LEB-map upgrade pending
    uint8_t reserved38[2];
    // Last in the record, so the fixed fields stay at their offsets if the text size ever changes.
    char version_text[NRV_VERSION_TEXT_FIELD];
};
static_assert(sizeof(version_info) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_VERSION_INFO));
static_assert(offsetof(version_info, api_major) == 4);
static_assert(offsetof(version_info, api_minor) == 8);
static_assert(offsetof(version_info, reserved12) == 12);
static_assert(offsetof(version_info, driver_major) == 20);
static_assert(offsetof(version_info, driver_minor) == 24);
static_assert(offsetof(version_info, driver_micro) == 28);
static_assert(offsetof(version_info, driver_build) == 32);
static_assert(offsetof(version_info, lebmap_clean) == 36);
static_assert(offsetof(version_info, lebmap_upgrade) == 37);
static_assert(offsetof(version_info, reserved38) == 38);
static_assert(offsetof(version_info, version_text) == 40);

// Mixes answers with bytes of the caller's own, so code that fills it has to start from the buffer
// as sent; clearing the whole record first would lose caller0 and caller74.
struct ctldev_info_record {
    uint32_t caller0;                   // kept as sent
    uint32_t state;                     // NRV_DEVICE_STATE_WORD
    char client_name[NRV_CTL_NAME_SIZE];
    char short_name[NRV_CTL_NAME_SIZE];
    // The two names end at 8 + 33 + 33 = 74; six more bytes bring api_major to 80, a multiple of
    // 4.
    uint8_t caller74[6];                // kept as sent
    uint32_t api_major;
    uint32_t api_minor;
};
static_assert(sizeof(ctldev_info_record) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_DEVICE_IDENT));
static_assert(offsetof(ctldev_info_record, state) == 4);
static_assert(offsetof(ctldev_info_record, client_name) == 8);
static_assert(offsetof(ctldev_info_record, short_name) == 41);
static_assert(offsetof(ctldev_info_record, caller74) == 74);
static_assert(offsetof(ctldev_info_record, api_major) == 80);
static_assert(offsetof(ctldev_info_record, api_minor) == 84);

struct ctl_firmware_version {
    // With the major part in the highest bits, packed versions compare correctly as plain
    // integers. Version 7.1.13 is 7 << 20 | 1 << 10 | 13 = 0x70040D. A part above 1023 would spill
    // into its neighbour.
    uint32_t version;                   // major bits 20-29, minor 10-19, micro 0-9
    uint32_t revision;
    uint32_t version_min;
    // An exclusive bound: a version is in range when version_min <= version < version_limit, so a
    // version equal to this one is already out.
    uint32_t version_limit;             // first unsupported
    uint32_t revision_min;
    uint32_t reserved;
};
static_assert(sizeof(ctl_firmware_version) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_FIRMWARE_VERSION));
static_assert(offsetof(ctl_firmware_version, revision) == 4);
static_assert(offsetof(ctl_firmware_version, version_min) == 8);
static_assert(offsetof(ctl_firmware_version, version_limit) == 12);
static_assert(offsetof(ctl_firmware_version, revision_min) == 16);
static_assert(offsetof(ctl_firmware_version, reserved) == 20);

// What the board's management controller answered, kept by board management and reported as it is.
struct smp_versions {
    uint8_t controller_present;
    uint8_t adapter_present;
    // Loaded as a little-endian u32, the four bytes put the major number in the top byte, so such
    // words order by major number first. Printing them in the usual order means going from index 3
    // down to 0.
    uint8_t controller_app[4];          // byte 3 major .. byte 0 build
    uint8_t controller_boot[4];
    uint8_t adapter_app[4];
    uint8_t adapter_boot[4];
};
// A literal 18, because this struct is not a control's record itself; ctl_smp_versions wraps it
// and adds 6 bytes to reach its control's size of 24.
static_assert(sizeof(smp_versions) == 18);
static_assert(offsetof(smp_versions, adapter_present) == 1);
static_assert(offsetof(smp_versions, controller_app) == 2);
static_assert(offsetof(smp_versions, controller_boot) == 6);
static_assert(offsetof(smp_versions, adapter_app) == 10);
static_assert(offsetof(smp_versions, adapter_boot) == 14);

struct ctl_smp_versions {
    smp_versions versions;
    uint8_t reserved[6];
};
static_assert(sizeof(ctl_smp_versions) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_SMP_VERSIONS));
static_assert(offsetof(ctl_smp_versions, reserved) == 18);

// The vendor and device IDs take 32-bit words although PCI IDs are 16 bits wide, while the
// subsystem pair is stored in 16 bits. Code that copies or compares them must mind the different
// widths.
struct ctl_pci_location {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
    uint8_t slot;                       // the slot's UI number
    uint32_t vendor_id;
    uint32_t device_id;
    uint16_t subsystem_vendor_id;
    uint16_t subsystem_id;
};
static_assert(sizeof(ctl_pci_location) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_PCI_LOCATION));
static_assert(offsetof(ctl_pci_location, device) == 1);
static_assert(offsetof(ctl_pci_location, function) == 2);
static_assert(offsetof(ctl_pci_location, slot) == 3);
static_assert(offsetof(ctl_pci_location, vendor_id) == 4);
static_assert(offsetof(ctl_pci_location, device_id) == 8);
static_assert(offsetof(ctl_pci_location, subsystem_vendor_id) == 12);
static_assert(offsetof(ctl_pci_location, subsystem_id) == 14);

struct ctl_nand_id {
    uint32_t maker_code;
    uint8_t device_byte;                // the second NAND ID byte
    // Starts at the odd offset 5, right after device_byte. Just the first five bytes are NAND ID;
    // a comparison of chips over all eight would take in the three that follow.
    uint8_t id_area[NRV_NAND_ID_AREA];
    uint8_t reserved[3];
};
static_assert(sizeof(ctl_nand_id) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_NAND_ID));
static_assert(offsetof(ctl_nand_id, device_byte) == 4);
static_assert(offsetof(ctl_nand_id, id_area) == 5);
static_assert(offsetof(ctl_nand_id, reserved) == 13);

// The channel's geometry block inside GET_CHANNEL_INFO; bytes not named here stay 0.
struct ctl_geometry_block {
    uint32_t num_erase_blocks;          // +8 of the record
    uint32_t planes;
    // The number is the offset in the whole record, not in this block: these bytes are at 8 here
    // and at 8 + 8 = 16 there. The other reserved fields of this block are named the same way.
    uint8_t reserved16[8];
    uint32_t banks;
    uint32_t data_pads;
    uint32_t parity_pads;
    uint32_t total_pads;
    uint8_t reserved40[20];
    uint32_t block_num_pages;
    uint8_t reserved64[32];
    uint32_t page_size;
    uint8_t reserved100[48];
    uint32_t ecc_correctable;
    uint32_t ecc_hw_correction;
    uint8_t reserved156[4];
    uint32_t ecc_chunk_size;
    uint32_t ecc_chunk_size_raw;
    uint8_t reserved168[4];
    uint32_t ecc_expected_bits;
    // A value of 250 stands for 2.50 percent; divide by 100 to get percent.
    uint32_t reserve_reduced_write;     // hundredths of a percent
    uint32_t reserve_warning;
    uint32_t reserve_read_only;
    uint32_t reserve_manufacturer;
    uint8_t reserved192[24];
};
// Checked against the constant because the block has no control of its own. Its filler must keep
// the sum at 208, or the fields after it in ctl_channel_info move.
static_assert(sizeof(ctl_geometry_block) == NRV_GEOMETRY_BLOCK_SIZE);

// The channel number comes in through the same buffer that carries the answer, as it does in
// ctl_channel_state and ctl_leb_map_clean, so it has to be read before the record is overwritten.
struct ctl_channel_info {
    uint32_t channel;                   // in
    uint8_t caller4[4];
    ctl_geometry_block geometry;
    // A mode outside the range leaves this word as it was in the buffer, so its content alone
    // doesn't prove that the driver reported a mode. The same holds for multi_plane with its
    // narrower range.
    uint32_t plane_mode;                // written only when 0 to 3
    uint32_t multi_plane;               // written only when 0 to 2
    uint32_t mid_default;
    uint32_t leb_range_base;
    uint32_t leb_range_count;
    uint32_t mid_flag;
};
static_assert(sizeof(ctl_channel_info) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_CHANNEL_INFO));
// Turns an offset inside the block into one inside the record by adding the block's own offset, 8.
// For page_size that gives 88 + 8 = 96. It is undefined again after the checks, so including files
// don't inherit it.
#define NRV_CI_AT(field) (offsetof(ctl_channel_info, geometry) + offsetof(ctl_geometry_block, field))
static_assert(NRV_CI_AT(num_erase_blocks) == 8);
static_assert(NRV_CI_AT(planes) == 12);
static_assert(NRV_CI_AT(banks) == 24);
static_assert(NRV_CI_AT(data_pads) == 28);
static_assert(NRV_CI_AT(parity_pads) == 32);
static_assert(NRV_CI_AT(total_pads) == 36);
static_assert(NRV_CI_AT(block_num_pages) == 60);
static_assert(NRV_CI_AT(page_size) == 96);
static_assert(NRV_CI_AT(ecc_correctable) == 148);
static_assert(NRV_CI_AT(ecc_hw_correction) == 152);
static_assert(NRV_CI_AT(ecc_chunk_size) == 160);
static_assert(NRV_CI_AT(ecc_chunk_size_raw) == 164);
static_assert(NRV_CI_AT(ecc_expected_bits) == 172);
static_assert(NRV_CI_AT(reserve_reduced_write) == 176);
static_assert(NRV_CI_AT(reserve_warning) == 180);
static_assert(NRV_CI_AT(reserve_read_only) == 184);
static_assert(NRV_CI_AT(reserve_manufacturer) == 188);
#undef NRV_CI_AT
// First field after the block, and so also a check that the block kept its 208 bytes.
static_assert(offsetof(ctl_channel_info, plane_mode) == 216);
static_assert(offsetof(ctl_channel_info, multi_plane) == 220);
static_assert(offsetof(ctl_channel_info, mid_default) == 224);
static_assert(offsetof(ctl_channel_info, leb_range_base) == 228);
static_assert(offsetof(ctl_channel_info, leb_range_count) == 232);
static_assert(offsetof(ctl_channel_info, mid_flag) == 236);

// The failed-channel code shares the state word with the attach states, so test for it before
// reading the word as an attach state.
struct ctl_channel_state {
    uint32_t channel;                   // in
    uint32_t state;                     // attach state, or NRV_CHANNEL_STATE_FAILED_CODE
    int32_t progress;                   // or NRV_CHANNEL_PROGRESS_NONE
    uint32_t format_magic;
    uint32_t format_job;
    int32_t format_result;
    uint32_t log_kind;                  // NRV_LOG_KIND_*
    uint32_t minimal_reasons;           // the control's own bit order
    uint8_t minimal;
    // Fills bytes 33 to 39 and rounds the record up to 40.
    uint8_t caller33[7];
};
static_assert(sizeof(ctl_channel_state) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_CHANNEL_STATE));
static_assert(offsetof(ctl_channel_state, state) == 4);
static_assert(offsetof(ctl_channel_state, progress) == 8);
static_assert(offsetof(ctl_channel_state, format_magic) == 12);
static_assert(offsetof(ctl_channel_state, format_job) == 16);
static_assert(offsetof(ctl_channel_state, format_result) == 20);
static_assert(offsetof(ctl_channel_state, log_kind) == 24);
static_assert(offsetof(ctl_channel_state, minimal_reasons) == 28);
static_assert(offsetof(ctl_channel_state, minimal) == 32);

// Some words depend on whether the channel is attached. Detached with 2048 erase blocks, word52 is
// 2047 and word56 is 1; attached, both are 0.
struct ctl_geometry {
    uint64_t capacity;                  // bytes
    char client_name[NRV_GEOMETRY_NAME_SIZE];
    uint32_t eb_count;
    uint32_t first_leb;
    uint32_t leb_count;
    uint32_t word52;                    // detached: EB count - 1; attached: 0
    uint32_t word56;                    // detached: 1; attached: 0
    uint32_t usable_lebs;
    // The sum stands ahead of its parts, and reserved72 separates those: 300 used and 200 free
    // LEBs give 500 here, 300 at offset 68 and 200 at offset 76.
    uint32_t log_lebs;                  // used + free
    uint32_t used_lebs;
    uint32_t reserved72;
    uint32_t free_lebs;
};
static_assert(sizeof(ctl_geometry) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_GEOMETRY));
static_assert(offsetof(ctl_geometry, client_name) == 8);
static_assert(offsetof(ctl_geometry, eb_count) == 40);
static_assert(offsetof(ctl_geometry, first_leb) == 44);
static_assert(offsetof(ctl_geometry, leb_count) == 48);
static_assert(offsetof(ctl_geometry, word52) == 52);
static_assert(offsetof(ctl_geometry, word56) == 56);
static_assert(offsetof(ctl_geometry, usable_lebs) == 60);
static_assert(offsetof(ctl_geometry, log_lebs) == 64);
static_assert(offsetof(ctl_geometry, used_lebs) == 68);
static_assert(offsetof(ctl_geometry, reserved72) == 72);
static_assert(offsetof(ctl_geometry, free_lebs) == 76);

// A board description block: board management fills it, GET_BOARD_INFO reports it verbatim.
struct board_identity {
    // Zero is the answer for no type, so it must not be taken as a type of its own.
    uint32_t board_type;                // from the MID board group; 0 = none
    uint32_t adapter_position;
    uint64_t adapter_serial;
    uint8_t board_type_known;
    uint8_t external_power_override;
    uint8_t external_power_connected;
    uint8_t power_monitor_present;
    uint32_t power_limit_mw;
    uint8_t power_limit_enforced;
    uint8_t thermal_monitoring;
    // Begins at offset 26 and ends at 155; the five reserved bytes after it complete the 160.
    char adapter_serial_text[NRV_IDENTITY_TEXT_SIZE];
    uint8_t reserved[5];
};
static_assert(sizeof(board_identity) == NRV_BOARD_IDENTITY_SIZE);
static_assert(offsetof(board_identity, adapter_position) == 4);
static_assert(offsetof(board_identity, adapter_serial) == 8);
static_assert(offsetof(board_identity, board_type_known) == 16);
static_assert(offsetof(board_identity, external_power_override) == 17);
static_assert(offsetof(board_identity, external_power_connected) == 18);
static_assert(offsetof(board_identity, power_monitor_present) == 19);
static_assert(offsetof(board_identity, power_limit_mw) == 20);
static_assert(offsetof(board_identity, power_limit_enforced) == 24);
static_assert(offsetof(board_identity, thermal_monitoring) == 25);
static_assert(offsetof(board_identity, adapter_serial_text) == 26);
static_assert(offsetof(board_identity, reserved) == 155);

// The short name's 33 bytes and the two 129-byte texts end at 295, and the single hardware_kind
// byte brings name to 296. The 64-bit sizes thus land on multiples of 8, at 552 and 560.
struct ctl_board_info {
    uint32_t reserved0;
    char short_name[NRV_CTL_NAME_SIZE];
    char identity_text1[NRV_IDENTITY_TEXT_SIZE];
    char identity_text2[NRV_IDENTITY_TEXT_SIZE];
    uint8_t hardware_kind;              // NRV_HARDWARE_KIND_*
    char name[NRV_DEVICE_NAME_SIZE];
    uint64_t bdev_size1;
    uint64_t bdev_size2;
    // Two blocks of 160 bytes run from 568 to 728 and from 728 to 888; board_flag follows
    // directly.
    board_identity board;               // of the master pipeline
    board_identity mezzanine;
    uint8_t board_flag;
    uint8_t powercut_flush;
    uint8_t reserved890[6];
    uint8_t master;
    uint8_t pipeline;
    uint8_t board_revision;
    uint8_t reserved899[5];
};
static_assert(sizeof(ctl_board_info) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_BOARD_INFO));
static_assert(offsetof(ctl_board_info, short_name) == 4);
static_assert(offsetof(ctl_board_info, identity_text1) == 37);
static_assert(offsetof(ctl_board_info, identity_text2) == 166);
static_assert(offsetof(ctl_board_info, hardware_kind) == 295);
static_assert(offsetof(ctl_board_info, name) == 296);
static_assert(offsetof(ctl_board_info, bdev_size1) == 552);
static_assert(offsetof(ctl_board_info, bdev_size2) == 560);
static_assert(offsetof(ctl_board_info, board) == 568);
static_assert(offsetof(ctl_board_info, mezzanine) == 728);
static_assert(offsetof(ctl_board_info, board_flag) == 888);
static_assert(offsetof(ctl_board_info, powercut_flush) == 889);
static_assert(offsetof(ctl_board_info, reserved890) == 890);
static_assert(offsetof(ctl_board_info, master) == 896);
static_assert(offsetof(ctl_board_info, pipeline) == 897);
static_assert(offsetof(ctl_board_info, board_revision) == 898);
static_assert(offsetof(ctl_board_info, reserved899) == 899);

// Three bytes with no padding. Both PCIe records start with it and follow it with 13 bytes, which
// puts device_status at 16 in each.
struct ctl_pci_address {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
};
static_assert(sizeof(ctl_pci_address) == 3);

struct ctl_pcie_link {
    ctl_pci_address address;
    uint8_t reserved3[13];
    // In the PCI Express Device Status register these bits flag correctable, non-fatal, fatal and
    // unsupported-request errors; several can be set at once.
    uint32_t device_status;             // bits 0-3
    uint32_t max_speed;
    uint32_t max_width;
    uint32_t speed;
    uint32_t width;
    // In milliwatts, so a 25 W slot reads 25000.
    uint32_t slot_power_mw;
    uint8_t reserved40[48];
};
static_assert(sizeof(ctl_pcie_link) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_PCIE_LINK));
static_assert(offsetof(ctl_pcie_link, reserved3) == 3);
static_assert(offsetof(ctl_pcie_link, device_status) == 16);
static_assert(offsetof(ctl_pcie_link, max_speed) == 20);
static_assert(offsetof(ctl_pcie_link, max_width) == 24);
static_assert(offsetof(ctl_pcie_link, speed) == 28);
static_assert(offsetof(ctl_pcie_link, width) == 32);
static_assert(offsetof(ctl_pcie_link, slot_power_mw) == 36);
static_assert(offsetof(ctl_pcie_link, reserved40) == 40);

// GET_PCIE_ERRORS writes the address and the error flags only; the rest stays as the caller sent it.
struct ctl_pcie_errors {
    ctl_pci_address address;
    uint8_t caller3[13];
    uint32_t device_status;             // bits 0-3
    uint8_t caller20[20];
};
static_assert(sizeof(ctl_pcie_errors) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_PCIE_ERRORS));
static_assert(offsetof(ctl_pcie_errors, device_status) == 16);
static_assert(offsetof(ctl_pcie_errors, caller20) == 20);

// The first word is the question and the second the answer, so a caller sets channel before each
// request.
struct ctl_leb_map_clean {
    uint32_t channel;                   // in
    uint32_t clean;
};
static_assert(sizeof(ctl_leb_map_clean) == NRV_IOCTL_SIZE(NRV_IOCTL_GET_LEB_MAP_CLEAN));
static_assert(offsetof(ctl_leb_map_clean, clean) == 4);

#pragma pack(pop)

// These two controls have no struct above: their records are a plain run of bytes, so the size
// constants are checked directly against the control codes.
static_assert(NRV_ZERO16_SIZE == NRV_IOCTL_SIZE(NRV_IOCTL_GET_ZERO16));
static_assert(NRV_VERSION_TEXT_FIELD == NRV_IOCTL_SIZE(NRV_IOCTL_GET_VERSION_STRING));

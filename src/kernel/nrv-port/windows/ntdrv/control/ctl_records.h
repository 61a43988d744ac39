// The records of the identity, version, PCI and parameter controls as programs see them (little-endian,
// offsets within the caller's buffer), and the constants their handlers answer with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/nand_dev.h"
#include "nrv-port/knrv_params.h"

#define NRV_CTL_NAME_SIZE 33u              // short name and client name fields
#define NRV_VERSION_TEXT_FIELD 1024u       // version text fields: at most 1023 characters and a NUL
#define NRV_DEVICE_STATE_WORD 2u           // GET_DEVICE_IDENT's state word, whatever the board does
#define NRV_CHANNEL_STATE_FAILED_CODE 10u  // GET_CHANNEL_STATE's state of a failed channel
#define NRV_CHANNEL_PROGRESS_NONE (-1)     // no client operation reports progress
#define NRV_CHANNEL_INIT_NOMEM_REASON 0x80u
#define NRV_VERSION_MODE_NORMAL 1u
#define NRV_VERSION_MODE_MINIMAL 2u
#define NRV_LOG_KIND_NONE 0u
#define NRV_LOG_KIND_DATA 1u
#define NRV_LOG_KIND_FORMAT 2u
#define NRV_GEOMETRY_FIRST_LEB 1u          // of a channel without an attached data log
#define NRV_CHANNEL_INFO_MID_DEFAULT 256u  // the manufacturing data's default word of a channel
#define NRV_HARDWARE_KIND_MATCH 1u         // GET_BOARD_INFO +295: register 0x1200 kind 2
#define NRV_HARDWARE_KIND_OTHER 2u
#define NRV_BOARD_REVISION_DEFAULT 1u

#define NRV_MSG_CHANNEL_TOO_HIGH "%s: Channel number too high\n"

// PCI Express capability of the board's own function.
#define NRV_PCI_CAP_POINTER 0x34u
#define NRV_PCI_CAP_END 0xFFu              // like 0, ends a walk
#define NRV_PCI_CAP_ID_PCIE 0x10u
#define NRV_PCIE_CAP_FLAGS 0x02u           // bit 8: slot implemented
#define NRV_PCIE_CAP_SLOT_IMPLEMENTED 0x100u
#define NRV_PCIE_DEVICE_CAPS 0x04u         // captured slot power: value bits 18-25, scale 26-27
#define NRV_PCIE_DEVICE_STATUS 0x0Au       // bits 0-3 error flags
#define NRV_PCIE_LINK_CAPS 0x0Cu           // bits 0-3 speed, 4-9 width
#define NRV_PCIE_LINK_STATUS 0x12u         // bits 0-3 speed, 4-9 width
#define NRV_PCIE_SLOT_CAPS 0x14u           // slot power: value bits 7-14, scale 15-16

#pragma pack(push, 1)

struct ctl_api_version {
    uint32_t major;
    uint32_t minor;
};
static_assert(sizeof(ctl_api_version) == 8);

struct ctl_version_info {
    uint32_t mode;                      // NRV_VERSION_MODE_*
    uint32_t api_major;
    uint32_t api_minor;
    uint8_t reserved12[8];
    uint32_t driver_major;
    uint32_t driver_minor;
    uint32_t driver_micro;
    uint32_t driver_build;
    uint8_t lebmap_clean;
    uint8_t lebmap_upgrade;
    uint8_t reserved38[2];
    char version_text[NRV_VERSION_TEXT_FIELD];
};
static_assert(sizeof(ctl_version_info) == 1064);
static_assert(offsetof(ctl_version_info, api_major) == 4);
static_assert(offsetof(ctl_version_info, api_minor) == 8);
static_assert(offsetof(ctl_version_info, driver_major) == 20);
static_assert(offsetof(ctl_version_info, driver_build) == 32);
static_assert(offsetof(ctl_version_info, lebmap_clean) == 36);
static_assert(offsetof(ctl_version_info, lebmap_upgrade) == 37);
static_assert(offsetof(ctl_version_info, version_text) == 40);

struct ctldev_info_record {
    uint32_t caller0;                   // kept as sent
    uint32_t state;                     // NRV_DEVICE_STATE_WORD
    char client_name[NRV_CTL_NAME_SIZE];
    char short_name[NRV_CTL_NAME_SIZE];
    uint8_t caller74[6];                // kept as sent
    uint32_t api_major;
    uint32_t api_minor;
};
static_assert(sizeof(ctldev_info_record) == 88);
static_assert(offsetof(ctldev_info_record, state) == 4);
static_assert(offsetof(ctldev_info_record, client_name) == 8);
static_assert(offsetof(ctldev_info_record, short_name) == 41);
static_assert(offsetof(ctldev_info_record, caller74) == 74);
static_assert(offsetof(ctldev_info_record, api_major) == 80);
static_assert(offsetof(ctldev_info_record, api_minor) == 84);

struct ctl_firmware_version {
    uint32_t version;                   // major bits 20-29, minor 10-19, micro 0-9
    uint32_t revision;
    uint32_t version_min;
    uint32_t version_limit;             // first unsupported
    uint32_t revision_min;
    uint32_t reserved;
};
static_assert(sizeof(ctl_firmware_version) == 24);
static_assert(offsetof(ctl_firmware_version, revision_min) == 16);

struct ctl_smp_versions {
    smp_versions versions;              // presence bytes, then build, micro, minor, major of each
    uint8_t reserved[6];
};
static_assert(sizeof(ctl_smp_versions) == 24);
static_assert(offsetof(smp_versions, controller_app) == 2);
static_assert(offsetof(smp_versions, controller_boot) == 6);
static_assert(offsetof(smp_versions, adapter_app) == 10);
static_assert(offsetof(smp_versions, adapter_boot) == 14);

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
static_assert(sizeof(ctl_pci_location) == 16);
static_assert(offsetof(ctl_pci_location, vendor_id) == 4);
static_assert(offsetof(ctl_pci_location, device_id) == 8);
static_assert(offsetof(ctl_pci_location, subsystem_vendor_id) == 12);
static_assert(offsetof(ctl_pci_location, subsystem_id) == 14);

#define NRV_NAND_ID_AREA 8u                 // the five ID bytes and the three after them
struct ctl_nand_id {
    uint32_t maker_code;
    uint8_t device_byte;
    uint8_t id_area[NRV_NAND_ID_AREA];
    uint8_t reserved[3];
};
static_assert(sizeof(ctl_nand_id) == 16);
static_assert(offsetof(ctl_nand_id, device_byte) == 4);
static_assert(offsetof(ctl_nand_id, id_area) == 5);

// The 208-byte geometry block as programs read it; bytes not named here stay 0.
struct ctl_geometry_block {
    uint32_t num_erase_blocks;          // +8 of the record
    uint32_t planes;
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
    uint32_t reserve_reduced_write;     // hundredths of a percent
    uint32_t reserve_warning;
    uint32_t reserve_read_only;
    uint32_t reserve_manufacturer;
    uint8_t reserved192[24];
};
static_assert(sizeof(ctl_geometry_block) == 208);

struct ctl_channel_info {
    uint32_t channel;                   // in
    uint8_t caller4[4];
    ctl_geometry_block geometry;
    uint32_t plane_mode;                // written only when 0 to 3
    uint32_t multi_plane;               // written only when 0 to 2
    uint32_t mid_default;
    uint32_t leb_range_base;
    uint32_t leb_range_count;
    uint32_t mid_flag;
};
static_assert(sizeof(ctl_channel_info) == 240);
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
static_assert(NRV_CI_AT(reserve_read_only) == 184);
static_assert(NRV_CI_AT(reserve_manufacturer) == 188);
#undef NRV_CI_AT
static_assert(offsetof(ctl_channel_info, plane_mode) == 216);
static_assert(offsetof(ctl_channel_info, multi_plane) == 220);
static_assert(offsetof(ctl_channel_info, mid_default) == 224);
static_assert(offsetof(ctl_channel_info, leb_range_base) == 228);
static_assert(offsetof(ctl_channel_info, leb_range_count) == 232);
static_assert(offsetof(ctl_channel_info, mid_flag) == 236);

struct ctl_channel_state {
    uint32_t channel;                   // in
    uint32_t state;                     // attach state, or NRV_CHANNEL_STATE_FAILED_CODE
    int32_t progress;
    uint32_t format_magic;
    uint32_t format_job;
    int32_t format_result;
    uint32_t log_kind;                  // NRV_LOG_KIND_*
    uint32_t minimal_reasons;           // the control's own bit order
    uint8_t minimal;
    uint8_t caller33[7];
};
static_assert(sizeof(ctl_channel_state) == 40);
static_assert(offsetof(ctl_channel_state, progress) == 8);
static_assert(offsetof(ctl_channel_state, format_magic) == 12);
static_assert(offsetof(ctl_channel_state, log_kind) == 24);
static_assert(offsetof(ctl_channel_state, minimal_reasons) == 28);
static_assert(offsetof(ctl_channel_state, minimal) == 32);

#define NRV_GEOMETRY_NAME_SIZE 32u
struct ctl_geometry {
    uint64_t capacity;                  // bytes
    char client_name[NRV_GEOMETRY_NAME_SIZE];
    uint32_t eb_count;
    uint32_t first_leb;
    uint32_t leb_count;
    uint32_t word52;                    // detached: EB count - 1; attached: 0
    uint32_t word56;                    // detached: 1; attached: 0
    uint32_t usable_lebs;
    uint32_t log_lebs;                  // used + free
    uint32_t used_lebs;
    uint32_t reserved72;
    uint32_t free_lebs;
};
static_assert(sizeof(ctl_geometry) == 80);
static_assert(offsetof(ctl_geometry, client_name) == 8);
static_assert(offsetof(ctl_geometry, eb_count) == 40);
static_assert(offsetof(ctl_geometry, first_leb) == 44);
static_assert(offsetof(ctl_geometry, leb_count) == 48);
static_assert(offsetof(ctl_geometry, word52) == 52);
static_assert(offsetof(ctl_geometry, word56) == 56);
static_assert(offsetof(ctl_geometry, usable_lebs) == 60);
static_assert(offsetof(ctl_geometry, free_lebs) == 76);

struct ctl_board_info {
    uint32_t reserved0;
    char short_name[NRV_CTL_NAME_SIZE];
    char identity_text1[NAND_DEV_SERIAL_SIZE];
    char identity_text2[NAND_DEV_SERIAL_SIZE];
    uint8_t hardware_kind;              // NRV_HARDWARE_KIND_*
    char name[NAND_DEV_NAME_SIZE];
    uint64_t bdev_size1;
    uint64_t bdev_size2;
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
static_assert(sizeof(ctl_board_info) == 904);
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
static_assert(offsetof(ctl_board_info, master) == 896);
static_assert(offsetof(ctl_board_info, pipeline) == 897);
static_assert(offsetof(ctl_board_info, board_revision) == 898);

struct ctl_pci_address {
    uint8_t bus;
    uint8_t device;
    uint8_t function;
};
static_assert(sizeof(ctl_pci_address) == 3);

struct ctl_pcie_link {
    ctl_pci_address address;
    uint8_t reserved3[13];
    uint32_t device_status;             // bits 0-3
    uint32_t max_speed;
    uint32_t max_width;
    uint32_t speed;
    uint32_t width;
    uint32_t slot_power_mw;
    uint8_t reserved40[48];
};
static_assert(sizeof(ctl_pcie_link) == 88);
static_assert(offsetof(ctl_pcie_link, device_status) == 16);
static_assert(offsetof(ctl_pcie_link, max_speed) == 20);
static_assert(offsetof(ctl_pcie_link, max_width) == 24);
static_assert(offsetof(ctl_pcie_link, speed) == 28);
static_assert(offsetof(ctl_pcie_link, width) == 32);
static_assert(offsetof(ctl_pcie_link, slot_power_mw) == 36);

// GET_PCIE_ERRORS writes its address bytes at +0 and the error flags at +16 only.
#define NRV_PCIE_ERRORS_FLAGS_OFFSET 16u

struct ctl_leb_map_clean {
    uint32_t channel;                   // in
    uint32_t clean;
};
static_assert(sizeof(ctl_leb_map_clean) == 8);

struct ctl_param_count {
    uint32_t count;
    uint32_t names_size;                // count x 81: what GET_PARAM_NAMES must be offered
};
static_assert(sizeof(ctl_param_count) == 8);

// GET_PARAM_NAMES: the names follow this header in the caller's buffer; the header is not written back.
struct ctl_param_names {
    uint32_t size;
    uint32_t reserved;
};
static_assert(sizeof(ctl_param_names) == 8);

#pragma pack(pop)

#define NRV_ZERO16_SIZE 16u

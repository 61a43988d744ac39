// The identity, version and PCI controls: what a program learns first about the pipeline it opened.
// Each reads driver state, fills its record and copies it to the caller; none changes anything.
#include "nrv-port/windows/ntdrv/control/ctl_ident.h"

#include <cstddef>
#include <cstring>

#include "board/board.h"
#include "common/nand_dev.h"
#include "nand/soft_ecc.h"
#include "nrv-port/knrv_bar.h"
#include "nrv-port/knrv_errno.h"
#include "nrv-port/knrv_log.h"
#include "nrv-port/knrv_mem.h"
#include "nrv-port/knrv_pci.h"
#include "nrv-port/knrv_ratelimit.h"
#include "nrv-port/windows/ntdrv/control/control_handlers.h"
#include "nrv/ioctl.h"
#include "nrv/version.h"

// Turns state the driver already holds, a few live card registers and PCI configuration space into
// fixed-layout answers for control requests. A handler whose record has input fields or bytes to
// return as sent copies it in first, and one that builds a record with spare bytes zeroes it
// first, so no stray kernel memory goes out. The small helpers pick the channel, read the hardware
// and turn copy failures into error codes. A handler returns 0 or a negative KNRV code. The text's
// size is part of what callers receive, so a version text of another length stops the build here.
static_assert(sizeof(NRV_DRIVER_VERSION_TEXT) == 34, "the version string control copies 34 bytes");

namespace {

// Never returns null: if the channel array or its first entry is missing, the channel embedded in
// the device stands in. The handlers rely on this and use the result without a check.
tessela_channel* ctl_channel(nand_dev* dev) {
    return dev->channels && dev->channels[0] ? dev->channels[0] : &dev->channel;
}

uint32_t ctl_reg(const nand_dev* dev, uint32_t offset) { return bar_read32(bar_reg(&dev->window, offset), &dev->window); }

// The copy helper reports failure as a non-zero result, which becomes -KNRV_EFAULT here, so a
// handler can return this value directly.
int ctl_copy_out(void* buffer, const void* record, SIZE_T length) {
    return knrv_copy_to_user(buffer, record, length) ? -KNRV_EFAULT : 0;
}

int ctl_copy_in(void* record, const void* buffer, SIZE_T length) {
    return knrv_copy_from_user(record, buffer, length) ? -KNRV_EFAULT : 0;
}

// A channel that ran out of memory during initialisation is reported as minimal too, even when
// nand_dev_minimal says otherwise. The version and channel state controls both ask here, so their
// answers agree.
bool ctl_channel_init_nomem(const nand_dev* dev) { return dev->channel_init_result == -KNRV_ENOMEM; }

// The LEB map flag is the channel's: set while the map loads, is reset or waits to be rewritten.
bool ctl_lebmap_clean(const tessela_channel* channel) { return channel->lebmap_pending == 0; }

// Cuts the text to field_size - 1 characters and always terminates it; field_size must be at least
// 1, or the subtraction wraps. Bytes after the terminator are not touched, so callers clear the
// field beforehand.
void ctl_copy_text(char* field, SIZE_T field_size, const char* text) {
    const SIZE_T length = strnlen(text, field_size - 1);
    memcpy(field, text, length);
    field[length] = '\0';
}

// Configuration space of the board's own function; a read that would pass offset 255 is not made.
uint32_t ctl_cfg_read(const pci_dev* pci, ULONG offset, int size_code) {
    // The size code is the power of two of the byte count: 0 reads one byte, 1 two and 2 four.
    const ULONG width = 1u << size_code;
    uint32_t value = 0;
    // The last byte read is what counts: four bytes at 252 end at 255 and are read, while four at
    // 253 would end at 256 and give 0.
    if (offset + width - 1 > KNRV_PCI_CFG_LAST_OFFSET) return 0;
    knrv_pci_cfg_read(pci->domain, pci->bus, pci->slot, pci->function, offset, size_code, 0, &value);
    return value;
}

// Offset of the PCI Express capability; 0 when the list has none. Bounded, since a broken or cyclic
// list must not hang the caller.
ULONG ctl_pcie_capability(const pci_dev* pci) {
    ULONG at = ctl_cfg_read(pci, NRV_PCI_CAP_POINTER, KNRV_PCI_SIZE_8);
    for (int step = 0; step < KNRV_PCI_CAP_WALK_MAX; ++step) {
        // Both values end the list. 0xFF is also what configuration reads of a device that no
        // longer answers give, so the walk stops there too.
        if (at == 0 || at == NRV_PCI_CAP_END) return 0;
        if (ctl_cfg_read(pci, at, KNRV_PCI_SIZE_8) == NRV_PCI_CAP_ID_PCIE) return at;
        // The byte after a capability's ID holds the offset of the next entry.
        at = ctl_cfg_read(pci, at + 1, KNRV_PCI_SIZE_8);
    }
    // Reached when the step limit runs out; callers see the same 0 as for a list without the
    // capability.
    return 0;
}

// Converts a PCI Express power value to milliwatts, where each scale step divides the unit by ten:
// 75 at scale 0 is 75000 mW and 250 at scale 1 is 25000 mW. The mask keeps the index inside the
// table, and the 8-bit values passed here reach at most 255000, far from overflow.
uint32_t ctl_slot_power_mw(uint32_t value, uint32_t scale) {
    static const uint32_t factor[4] = {1000, 100, 10, 1};
    return value * factor[scale & 3u];
}

void ctl_pci_address_of(const pci_dev* pci, ctl_pci_address* address) {
    address->bus = (uint8_t)pci->bus;
    address->device = (uint8_t)pci->slot;
    address->function = (uint8_t)pci->function;
}

// The two PCI Express controls are answered only while the channel checks bus enumeration.
const pci_dev* ctl_pcie_device(nand_dev* dev) {
    // Both callers turn the null into -KNRV_ENOTTY, so a program sees the control as unsupported
    // rather than failed.
    if (!ctl_channel(dev)->bus_check_enabled || !dev->pci) return nullptr;
    return dev->pci;
}

}  // namespace

int nrv_ioctl_get_channel_count(nand_dev* dev, void* buffer) {
    const uint32_t count = dev->channel_count;
    return ctl_copy_out(buffer, &count, sizeof(count));
}

int nrv_ioctl_get_api_version(nand_dev*, void* buffer) {
    const ctl_api_version record = {NRV_API_VERSION_MAJOR, NRV_API_VERSION_MINOR};
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_version_string(nand_dev*, void* buffer) {
    // The size counts the terminating NUL, so the caller receives a complete string and needs room
    // for all 34 bytes.
    return ctl_copy_out(buffer, NRV_DRIVER_VERSION_TEXT, sizeof(NRV_DRIVER_VERSION_TEXT));
}

int nrv_ioctl_get_zero16(nand_dev*, void* buffer) {
    const uint8_t zeros[NRV_ZERO16_SIZE] = {};
    return ctl_copy_out(buffer, zeros, sizeof(zeros));
}

int nrv_ioctl_get_version_info(nand_dev* dev, void* buffer) {
    version_info record;
    memset(&record, 0, sizeof(record));
    const tessela_channel* channel = ctl_channel(dev);
    // The conditional applies to the whole "or": either condition alone gives minimal mode.
    record.mode = nand_dev_minimal(dev) || ctl_channel_init_nomem(dev) ? NRV_VERSION_MODE_MINIMAL
                                                                        : NRV_VERSION_MODE_NORMAL;
    record.api_major = NRV_API_VERSION_MAJOR;
    record.api_minor = NRV_API_VERSION_MINOR;
    // The order must match the order of the numbers in the version text, since the loop fills them
    // from left to right.
    uint32_t* numbers[4] = {&record.driver_major, &record.driver_minor, &record.driver_micro, &record.driver_build};
    const char* at = NRV_DRIVER_VERSION_TEXT;
    for (uint32_t* number : numbers) {
        const char* end = at;
        *number = knrv_strtoul(at, &end, 10);
        // Steps over one dot, so a text starting 3.2.16 gives 3, 2 and 16 in turn. At any other
        // character the next pass starts right where this number ended.
        at = *end == '.' ? end + 1 : end;
    }
    record.lebmap_clean = ctl_lebmap_clean(channel) ? 1 : 0;
    record.lebmap_upgrade = channel->lebmap_upgrade ? 1 : 0;
    // Blank media show as both: the two bytes are how a tool tells a channel that found no map.
    if (channel->blank_media) record.lebmap_clean = record.lebmap_upgrade = 1;
    ctl_copy_text(record.version_text, sizeof(record.version_text), NRV_DRIVER_VERSION_TEXT);
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_device_ident(nand_dev* dev, void* buffer) {
    ctldev_info_record record;
    // Copied in first because the record has bytes that go back to the caller as they were sent;
    // only the fields set below change.
    int rc = ctl_copy_in(&record, buffer, sizeof(record));
    if (rc < 0) return rc;
    record.state = NRV_DEVICE_STATE_WORD;
    // No client is bound to a channel yet: the client name stays all zeros.
    memset(record.client_name, 0, sizeof(record.client_name));
    // The field still holds the caller's bytes, and the text copy writes nothing past its
    // terminator, so without this the old bytes would follow a short name.
    memset(record.short_name, 0, sizeof(record.short_name));
    ctl_copy_text(record.short_name, sizeof(record.short_name), dev->short_name);
    record.api_major = NRV_API_VERSION_MAJOR;
    record.api_minor = NRV_API_VERSION_MINOR;
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_firmware_version(nand_dev* dev, void* buffer) {
    ctl_firmware_version record;
    memset(&record, 0, sizeof(record));
    record.version = ctl_reg(dev, BOARD_REG_FIRMWARE_VERSION);
    record.revision = read_firmware_revision(&dev->window);
    // The supported range goes out beside the values read; nothing is compared here, so the
    // verdict is left to the program. The version limit is itself the first unsupported version.
    record.version_min = BOARD_VERSION_MIN;
    record.version_limit = BOARD_VERSION_LIMIT;
    record.revision_min = BOARD_REVISION_MIN;
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_smp_versions(nand_dev* dev, void* buffer) {
    ctl_smp_versions record;
    memset(&record, 0, sizeof(record));
    // The management controller is the board's: the master channel keeps its record.
    const tessela_channel* master = dev->master_channel ? dev->master_channel : ctl_channel(dev);
    record.versions = master->board.versions;
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_pci_location(nand_dev* dev, void* buffer) {
    ctl_pci_location record;
    memset(&record, 0, sizeof(record));
    // Without a PCI device the record stays all zeros and the control still succeeds.
    if (const pci_dev* pci = dev->pci) {
        record.bus = (uint8_t)pci->bus;
        // Two different numbers: the PCI device number goes into the device field, while the
        // record's slot field takes the UI number.
        record.device = (uint8_t)pci->slot;
        record.function = (uint8_t)pci->function;
        record.slot = pci->ui_number;
        record.vendor_id = pci->vendor_id;
        record.device_id = pci->device_id;
        record.subsystem_vendor_id = pci->subsystem_vendor_id;
        record.subsystem_id = pci->subsystem_device_id;
    }
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_nand_id(nand_dev* dev, void* buffer) {
    // Zeros until the NAND-side bring-up has read the ID (never in minimal mode).
    const tessela_nand_part* nand = &ctl_channel(dev)->nand;
    ctl_nand_id record;
    memset(&record, 0, sizeof(record));
    static_assert(sizeof record.id_area == sizeof nand->id_area, "the record carries the whole ID area");
    record.maker_code = nand->maker;
    // The same byte also goes out as the second byte of id_area.
    record.device_byte = nand->id_area[1];
    memcpy(record.id_area, nand->id_area, sizeof record.id_area);
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_channel_info(nand_dev* dev, void* buffer) {
    // From here on each exit passes through out_free, or the block would leak.
    ctl_channel_info* record = (ctl_channel_info*)knrv_malloc(sizeof(ctl_channel_info), KNRV_TAG_SMALL);
    if (!record) return -KNRV_ENOMEM;
    int rc = ctl_copy_in(record, buffer, sizeof(*record));
    if (rc < 0) goto out_free;
    // Channels count from 0, so with a count of 1 only number 0 passes, and with a count of 0 none
    // does.
    if (record->channel >= dev->channel_count) {
        rc = -KNRV_EINVAL;
        goto out_free;
    }
    {
        // The inner braces end these variables' scope before out_free; C++ does not allow the
        // gotos above to jump past initialised variables still in scope at the label.
        const tessela_channel* channel = ctl_channel(dev);
        const tessela_geometry* g = &channel->geometry;
        ctl_geometry_block* block = &record->geometry;
        // Only the geometry block is cleared: its unnamed bytes go back as 0, while bytes outside
        // it that are not set below go back as the caller sent them.
        memset(block, 0, sizeof(*block));
        block->num_erase_blocks = g->num_erase_blocks;
        block->planes = g->planes;
        block->banks = g->banks;
        block->data_pads = g->data_pads;
        block->parity_pads = g->parity_pads;
        block->total_pads = g->total_pads;
        block->block_num_pages = g->block_num_pages;
        block->page_size = g->page_size;
        block->ecc_correctable = g->ecc_correctable;
        block->ecc_hw_correction = g->ecc_hw_correction;
        block->ecc_chunk_size = g->ecc_chunk_size;
        block->ecc_chunk_size_raw = g->ecc_chunk_size_raw;
        block->ecc_expected_bits = g->ecc_expected_bits;
        // Three of the reserve thresholds come from the board's data and the fourth from the
        // channel; the unit is hundredths of a percent, so 1000 means 10%.
        block->reserve_reduced_write = channel->board.reserve[0];
        block->reserve_warning = channel->board.reserve[1];
        block->reserve_read_only = channel->board.reserve[2];
        block->reserve_manufacturer = channel->reserve;
        if (nand_dev_minimal(dev)) {
            // No NAND-side bring-up ran: the card's own ECC strength stands in.
            const uint32_t strength = ctl_reg(dev, SOFT_ECC_REG_STRENGTH);
            // The register packs two halves: 0x00280027 gives 39 correctable and 40 for hardware
            // correction. This must follow the geometry copies above, which would otherwise
            // overwrite it.
            block->ecc_correctable = strength & 0xFFFFu;
            block->ecc_hw_correction = strength >> 16;
        }
        // For a mode above 3 the caller's own value stays in the field.
        if (channel->two_plane_mode <= 3) record->plane_mode = channel->two_plane_mode;
        // The manufacturing data's multi-plane capability, LEB range and flag are not loaded yet.
        record->mid_default = NRV_CHANNEL_INFO_MID_DEFAULT;
        record->leb_range_base = 0;
        record->leb_range_count = 0;
        record->mid_flag = 0;
    }
    rc = ctl_copy_out(buffer, record, sizeof(*record));
out_free:
    knrv_free(record);
    return rc;
}

int nrv_ioctl_get_channel_state(nand_dev* dev, void* buffer) {
    ctl_channel_state record;
    int rc = ctl_copy_in(&record, buffer, sizeof(record));
    if (rc < 0) return rc;
    if (record.channel >= dev->channel_count) return -KNRV_EINVAL;
    const tessela_channel* channel = ctl_channel(dev);
    // Failure takes precedence: the attach state is reported only for a channel that has not
    // failed.
    record.state = tessela_channel_failed(channel) ? NRV_CHANNEL_STATE_FAILED_CODE : (uint32_t)channel->attach_state.value;
    // No store binds a client to the channel yet: no progress operation, no format status, no log.
    record.progress = NRV_CHANNEL_PROGRESS_NONE;
    record.format_magic = 0;
    record.format_job = 0;
    record.format_result = 0;
    record.log_kind = NRV_LOG_KIND_NONE;
    const uint32_t reasons = dev->minimal_mode_reason;
    const bool nomem = ctl_channel_init_nomem(dev);
    // Rearranges the reasons into the control's bit order: bits 1-7 move down by one, bits 8-13
    // stay and bit 0 is dropped. That leaves bit 7 free for the out-of-memory reason. For example,
    // 0x0106 becomes 0x0103, or 0x0183 when initialisation also ran out of memory.
    record.minimal_reasons = ((reasons & 0xFEu) >> 1) | (reasons & 0x3F00u) | (nomem ? NRV_CHANNEL_INIT_NOMEM_REASON : 0u);
    record.minimal = nand_dev_minimal(dev) || nomem ? 1 : 0;
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_geometry(nand_dev* dev, void* buffer) {
    // Without an attached data log (none can be attached yet) the channel answers its detached form.
    const tessela_channel* channel = ctl_channel(dev);
    ctl_geometry record;
    // Capacity, client name and the LEB usage counts are not set below, so they go out as 0.
    memset(&record, 0, sizeof(record));
    record.eb_count = channel->geometry.num_erase_blocks;
    record.first_leb = NRV_GEOMETRY_FIRST_LEB;
    // LEB numbers start at 1 here, so 2048 erase blocks give 2047 LEBs, numbered 1 to 2047.
    record.leb_count = record.eb_count - 1;
    record.word52 = record.eb_count - 1;
    record.word56 = 1;
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_board_info(nand_dev* dev, void* buffer) {
    ctl_board_info* record = (ctl_board_info*)knrv_malloc(sizeof(ctl_board_info), KNRV_TAG_SMALL);
    if (!record) return -KNRV_ENOMEM;
    memset(record, 0, sizeof(*record));
    const tessela_channel* channel = ctl_channel(dev);
    ctl_copy_text(record->short_name, sizeof(record->short_name), dev->short_name);
    ctl_copy_text(record->identity_text1, sizeof(record->identity_text1), channel->board.mid.product_text2);
    ctl_copy_text(record->identity_text2, sizeof(record->identity_text2), channel->board.serial_text);
    const uint32_t kind = ctl_reg(dev, BOARD_REG_PIPELINE_MODE) & BOARD_PIPELINE_MODE_MASK;
    record->hardware_kind = kind == BOARD_PIPELINE_MODE_KIND2 ? NRV_HARDWARE_KIND_MATCH : NRV_HARDWARE_KIND_OTHER;
    ctl_copy_text(record->name, sizeof(record->name), dev->name);
    // The board and mezzanine identities are taken from the master pipeline's device; without a
    // master, or a device behind it, both stay zero.
    if (const tessela_channel* master = dev->master_channel) {
        if (const nand_dev* m = master->dev) {
            record->board = m->identity;
            record->mezzanine = m->mezz_identity;
        }
    }
    // In minimal mode the flag stays 0 whatever the channel holds.
    if (!nand_dev_minimal(dev)) record->powercut_flush = channel->powercut_flush ? 1 : 0;
    // A master channel is one whose master pointer refers to itself.
    record->master = channel->master == channel ? 1 : 0;
    record->pipeline = (uint8_t)dev->pipeline;
    record->board_revision = NRV_BOARD_REVISION_DEFAULT;
    if (kind == BOARD_PIPELINE_MODE_MULTI) {
        const uint32_t count = ctl_reg(dev, BOARD_REG_PIPELINE_COUNT);
        // A register that answers with the window magic holds no usable count, so the default
        // revision stays; otherwise its low byte is reported as the revision.
        if (count != BOARD_WINDOW_MAGIC) record->board_revision = (uint8_t)count;
    }
    const int rc = ctl_copy_out(buffer, record, sizeof(*record));
    knrv_free(record);
    return rc;
}

int nrv_ioctl_get_pcie_link(nand_dev* dev, void* buffer) {
    const pci_dev* pci = ctl_pcie_device(dev);
    if (!pci) return -KNRV_ENOTTY;
    ctl_pcie_link record;
    int rc = ctl_copy_in(&record, buffer, sizeof(record));
    if (rc < 0) return rc;
    // Nothing the caller sent survives this; the copy above only makes an unreadable buffer fail
    // before configuration space is read.
    memset(&record, 0, sizeof(record));
    ctl_pci_address_of(pci, &record.address);
    const ULONG cap = ctl_pcie_capability(pci);
    if (!cap) return -KNRV_ENOTTY;
    record.device_status = ctl_cfg_read(pci, cap + NRV_PCIE_DEVICE_STATUS, KNRV_PCI_SIZE_16) & 0xFu;
    const uint32_t link_caps = ctl_cfg_read(pci, cap + NRV_PCIE_LINK_CAPS, KNRV_PCI_SIZE_32);
    record.max_speed = link_caps & 0xFu;
    // Speed and width share one register: low bits 0x83 mean speed code 3 and width 8.
    record.max_width = (link_caps >> 4) & 0x3Fu;
    const uint32_t link_status = ctl_cfg_read(pci, cap + NRV_PCIE_LINK_STATUS, KNRV_PCI_SIZE_16);
    record.speed = link_status & 0xFu;
    record.width = (link_status >> 4) & 0x3Fu;
    // With a slot behind the port its own power limit is used, otherwise the limit the device
    // captured. The two registers keep value and scale at different bit positions: 0x2580 in the
    // slot register is value 75 at scale 0, or 75000 mW.
    if (ctl_cfg_read(pci, cap + NRV_PCIE_CAP_FLAGS, KNRV_PCI_SIZE_16) & NRV_PCIE_CAP_SLOT_IMPLEMENTED) {
        const uint32_t slot = ctl_cfg_read(pci, cap + NRV_PCIE_SLOT_CAPS, KNRV_PCI_SIZE_32);
        record.slot_power_mw = ctl_slot_power_mw((slot >> 7) & 0xFFu, (slot >> 15) & 3u);
    } else {
        const uint32_t device = ctl_cfg_read(pci, cap + NRV_PCIE_DEVICE_CAPS, KNRV_PCI_SIZE_32);
        record.slot_power_mw = ctl_slot_power_mw((device >> 18) & 0xFFu, (device >> 26) & 3u);
    }
    return ctl_copy_out(buffer, &record, sizeof(record));
}

int nrv_ioctl_get_pcie_errors(nand_dev* dev, void* buffer) {
    const pci_dev* pci = ctl_pcie_device(dev);
    if (!pci) return -KNRV_ENOTTY;
    const ULONG cap = ctl_pcie_capability(pci);
    if (!cap) return -KNRV_ENOTTY;
    // Only the address bytes and the flags are written; the rest of the caller's record stays.
    ctl_pci_address address;
    ctl_pci_address_of(pci, &address);
    const uint32_t flags = ctl_cfg_read(pci, cap + NRV_PCIE_DEVICE_STATUS, KNRV_PCI_SIZE_16) & 0xFu;
    // Two separate copies, so if the second fails the caller gets an error although the address
    // bytes are already in its buffer.
    int rc = ctl_copy_out(buffer, &address, sizeof(address));
    if (rc < 0) return rc;
    return ctl_copy_out((uint8_t*)buffer + offsetof(ctl_pcie_errors, device_status), &flags, sizeof(flags));
}

int nrv_ioctl_get_leb_map_clean(nand_dev* dev, void* buffer) {
    ctl_leb_map_clean record;
    int rc = ctl_copy_in(&record, buffer, sizeof(record));
    if (rc < 0) return rc;
    if (record.channel >= dev->channel_count) {
        // An event each time, for a number any program can send at will.
        knrv_print_limited(NRV_MSG_CHANNEL_TOO_HIGH, KNRV_LEVEL_ERROR, dev->name);
        return -KNRV_EINVAL;
    }
    // Reports 1 when no map load, reset or rewrite is pending on the channel; the channel number
    // goes back as sent.
    record.clean = ctl_lebmap_clean(ctl_channel(dev)) ? 1 : 0;
    return ctl_copy_out(buffer, &record, sizeof(record));
}

// The handlers of the 'h' controls, one per portable number: each takes the pipeline's controller and
// the caller's buffer (a user address, reached only through the user copies) and answers 0 or a count, or
// a negative error number.
#pragma once

#include <cstdint>

struct nand_dev;

typedef int (*nrv_ioctl_handler)(nand_dev* dev, void* buffer);

// Identity, version and PCI (ctl_ident.cpp).
int nrv_ioctl_get_channel_count(nand_dev* dev, void* buffer);
int nrv_ioctl_get_channel_info(nand_dev* dev, void* buffer);
int nrv_ioctl_get_pci_location(nand_dev* dev, void* buffer);
int nrv_ioctl_get_channel_state(nand_dev* dev, void* buffer);
int nrv_ioctl_get_version_string(nand_dev* dev, void* buffer);
int nrv_ioctl_get_api_version(nand_dev* dev, void* buffer);
int nrv_ioctl_get_board_info(nand_dev* dev, void* buffer);
int nrv_ioctl_get_geometry(nand_dev* dev, void* buffer);
int nrv_ioctl_get_nand_id(nand_dev* dev, void* buffer);
int nrv_ioctl_get_zero16(nand_dev* dev, void* buffer);
int nrv_ioctl_get_device_ident(nand_dev* dev, void* buffer);
int nrv_ioctl_get_firmware_version(nand_dev* dev, void* buffer);
int nrv_ioctl_get_leb_map_clean(nand_dev* dev, void* buffer);
int nrv_ioctl_get_version_info(nand_dev* dev, void* buffer);
int nrv_ioctl_get_pcie_link(nand_dev* dev, void* buffer);
int nrv_ioctl_get_pcie_errors(nand_dev* dev, void* buffer);
int nrv_ioctl_get_smp_versions(nand_dev* dev, void* buffer);

// Driver parameters (ctl_params.cpp).
int nrv_ioctl_get_param_count(nand_dev* dev, void* buffer);
int nrv_ioctl_get_param(nand_dev* dev, void* buffer);
int nrv_ioctl_set_param(nand_dev* dev, void* buffer);
int nrv_ioctl_get_param_names(nand_dev* dev, void* buffer);

// Sensors, power, alert setpoints and write regulation (ctl_sensors.cpp).
int nrv_ioctl_get_sensors(nand_dev* dev, void* buffer);
int nrv_ioctl_get_sensor_values(nand_dev* dev, void* buffer);
int nrv_ioctl_get_board_power(nand_dev* dev, void* buffer);
int nrv_ioctl_reset_power_peaks(nand_dev* dev, void* buffer);
int nrv_ioctl_alert_setpoint(nand_dev* dev, void* buffer);
int nrv_ioctl_get_write_regulation(nand_dev* dev, void* buffer);

// History and lifetime governor (ctl_history.cpp).
int nrv_ioctl_query_history(nand_dev* dev, void* buffer);
int nrv_ioctl_get_history(nand_dev* dev, void* buffer);
int nrv_ioctl_set_history(nand_dev* dev, void* buffer);
int nrv_ioctl_get_usage_stats(nand_dev* dev, void* buffer);
int nrv_ioctl_get_nv_data_flags(nand_dev* dev, void* buffer);
int nrv_ioctl_get_nv_data_dates(nand_dev* dev, void* buffer);
int nrv_ioctl_get_lifetime_info(nand_dev* dev, void* buffer);
int nrv_ioctl_set_lifetime(nand_dev* dev, void* buffer);

// The groomer's status (ctl_groomer.cpp).
int nrv_ioctl_get_groomer_status(nand_dev* dev, void* buffer);

// Named values (ctl_info.cpp).
int nrv_ioctl_info_proc(nand_dev* dev, void* buffer);

// Registers, configuration space, indicator, dumps, thresholds, pad masks and lock mode (ctl_hw.cpp).
int nrv_ioctl_dump_hw_state(nand_dev* dev, void* buffer);
int nrv_ioctl_set_intr_threshold(nand_dev* dev, void* buffer);
int nrv_ioctl_beacon(nand_dev* dev, void* buffer);
int nrv_ioctl_pci_cfg_read(nand_dev* dev, void* buffer);
int nrv_ioctl_pci_cfg_write(nand_dev* dev, void* buffer);
int nrv_ioctl_reg_read(nand_dev* dev, void* buffer);
int nrv_ioctl_reg_write(nand_dev* dev, void* buffer);
int nrv_ioctl_lock(nand_dev* dev, void* buffer);
int nrv_ioctl_set_hw_thresholds(nand_dev* dev, void* buffer);
int nrv_ioctl_get_hw_thresholds(nand_dev* dev, void* buffer);
int nrv_ioctl_get_pad_mask(nand_dev* dev, void* buffer);
int nrv_ioctl_set_pad_mask(nand_dev* dev, void* buffer);

// Block device and format (ctl_bdev.cpp).
int nrv_ioctl_attach(nand_dev* dev, void* buffer);
int nrv_ioctl_detach(nand_dev* dev, void* buffer);
int nrv_ioctl_query_detachable(nand_dev* dev, void* buffer);
int nrv_ioctl_set_write_mode(nand_dev* dev, void* buffer);
int nrv_ioctl_get_write_throttling(nand_dev* dev, void* buffer);
int nrv_ioctl_trim(nand_dev* dev, void* buffer);
int nrv_ioctl_get_reserve_status(nand_dev* dev, void* buffer);
int nrv_ioctl_get_format_info(nand_dev* dev, void* buffer);
int nrv_ioctl_format_geometry(nand_dev* dev, void* buffer);
int nrv_ioctl_format(nand_dev* dev, void* buffer);
int nrv_ioctl_list_extents(nand_dev* dev, void* buffer);

// The LEB map as a whole (ctl_lebmap.cpp).
int nrv_ioctl_reset_leb_map(nand_dev* dev, void* buffer);
int nrv_ioctl_rewrite_leb_map(nand_dev* dev, void* buffer);
int nrv_ioctl_clear_reserved_lebs(nand_dev* dev, void* buffer);

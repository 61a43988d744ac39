// The programs keep their own view of the control records; this pins it to the driver's, field by field,
// so neither side can move a field without the other seeing it at compile time.
#include <gtest/gtest.h>

#include <cstddef>

#include "nrv-port/kinfo.h"
#include "nrv-port/knrv_params.h"
#include "nrv-port/windows/ntdrv/control/ctl_hw.h"
#include "nrv-port/windows/ntdrv/control/ctl_records.h"
#include "nrvtools/records.h"

// Compares the two sets of structs with static_assert alone, so a mismatch stops the build and the
// test case at the end has nothing left to do at run time. SAME_FIELD checks the offset and size
// of one pair of fields, and SAME_SIZE checks whole records. Neither looks at a field's type or
// meaning, so a signed and an unsigned field of equal width pass, and pairing the right names is
// up to whoever edits the lists. The constants need assertions of their own, because equal layouts
// say nothing about the values stored in them.
#define SAME_FIELD(tool, tool_field, driver, driver_field)                                 \
    static_assert(offsetof(nrvtools::tool, tool_field) == offsetof(driver, driver_field) && \
                  sizeof(nrvtools::tool::tool_field) == sizeof(driver::driver_field))
// Catches what the field checks cannot, such as a field or padding added after the last one
// listed.
#define SAME_SIZE(tool, driver) static_assert(sizeof(nrvtools::tool) == sizeof(driver))

SAME_SIZE(api_version_record, ctl_api_version);
SAME_FIELD(api_version_record, major, ctl_api_version, major);
SAME_FIELD(api_version_record, minor, ctl_api_version, minor);

// Both sides use this name. The macro puts nrvtools:: before the first argument, and the leading
// :: on the second picks the driver's global struct.
SAME_SIZE(ctldev_info_record, ::ctldev_info_record);
SAME_FIELD(ctldev_info_record, state, ::ctldev_info_record, state);
SAME_FIELD(ctldev_info_record, api_major, ::ctldev_info_record, api_major);
SAME_FIELD(ctldev_info_record, api_minor, ::ctldev_info_record, api_minor);

SAME_SIZE(version_info, ctl_version_info);
SAME_FIELD(version_info, mode, ctl_version_info, mode);
SAME_FIELD(version_info, api_major, ctl_version_info, api_major);
SAME_FIELD(version_info, api_minor, ctl_version_info, api_minor);
SAME_FIELD(version_info, driver_major, ctl_version_info, driver_major);
SAME_FIELD(version_info, driver_micro, ctl_version_info, driver_micro);
SAME_FIELD(version_info, driver_build, ctl_version_info, driver_build);
// This pair and the next have different names on the two sides; only their position and size are
// compared.
SAME_FIELD(version_info, lebmap_present, ctl_version_info, lebmap_clean);
SAME_FIELD(version_info, upgrade_in_progress, ctl_version_info, lebmap_upgrade);
SAME_FIELD(version_info, version_text, ctl_version_info, version_text);

// Compared by size only, with no field lines.
SAME_SIZE(int_array_value, nrv_param_int_list);
SAME_SIZE(param_record, ::param_record);
// The word name crosses over here: the programs' name is the driver's registry_name, and the
// driver's name is the programs' lower_name. Pairing equal names would compare different fields.
SAME_FIELD(param_record, name, ::param_record, registry_name);
SAME_FIELD(param_record, lower_name, ::param_record, name);
SAME_FIELD(param_record, read_only, ::param_record, read_only);
SAME_FIELD(param_record, default_value, ::param_record, default_value);
SAME_FIELD(param_record, visible, ::param_record, visible);
SAME_FIELD(param_record, type, ::param_record, type);
SAME_FIELD(param_record, description, ::param_record, help);
SAME_FIELD(param_record, minimum, ::param_record, minimum);
SAME_FIELD(param_record, maximum, ::param_record, maximum);
SAME_FIELD(param_record, current, ::param_record, current_value);
SAME_FIELD(param_record, source_flags, ::param_record, source_flags);

SAME_SIZE(param_set_record, ::param_set_record);
SAME_FIELD(param_set_record, name, ::param_set_record, registry_name);
// The driver calls this field form, although in param_record both sides call it type.
SAME_FIELD(param_set_record, type, ::param_set_record, form);
SAME_FIELD(param_set_record, value, ::param_set_record, value);
SAME_FIELD(param_set_record, source_flags, ::param_set_record, source_flags);

SAME_SIZE(param_count_record, ctl_param_count);
SAME_FIELD(param_count_record, count, ctl_param_count, count);
SAME_FIELD(param_count_record, name_bytes, ctl_param_count, names_size);
SAME_SIZE(param_names_header, ctl_param_names);
SAME_FIELD(param_names_header, length, ctl_param_names, size);

SAME_SIZE(hw_access_record, ::hw_access_record);
SAME_FIELD(hw_access_record, offset, ::hw_access_record, offset);
SAME_FIELD(hw_access_record, width, ::hw_access_record, width);
SAME_FIELD(hw_access_record, count, ::hw_access_record, count);
SAME_FIELD(hw_access_record, value, ::hw_access_record, value);

SAME_SIZE(proc_key_header, ::proc_key_header);
SAME_FIELD(proc_key_header, name, ::proc_key_header, name);
SAME_FIELD(proc_key_header, size, ::proc_key_header, size);
SAME_FIELD(proc_key_header, type, ::proc_key_header, type);
SAME_FIELD(proc_key_header, mode, ::proc_key_header, mode);
SAME_FIELD(proc_key_header, value, ::proc_key_header, value);

// The constants both sides name.
static_assert(nrvtools::param_name_size == NRV_PARAM_NAME_SIZE && nrvtools::param_text_size == NRV_PARAM_VALUE_SIZE &&
              nrvtools::param_description_size == NRV_PARAM_HELP_SIZE && nrvtools::int_array_max == NRV_PARAM_LIST_MAX);
// These tags say how a parameter's value is to be read, so a differing number would misread the
// value even with matching layouts.
static_assert(nrvtools::param_type_int == NRV_PARAM_INT && nrvtools::param_type_bool == NRV_PARAM_INT_ALT &&
              nrvtools::param_type_string == NRV_PARAM_TEXT && nrvtools::param_type_int_array == NRV_PARAM_INT_LIST);
static_assert(nrvtools::hw_width_reg32 == HW_ACCESS_REG_32 && nrvtools::hw_width_reg64 == HW_ACCESS_REG_64);
// One unequal pair fails the whole assertion, so a new mode or type should be added as another
// pair on both sides.
static_assert(nrvtools::proc_mode_read == KINFO_OP_READ && nrvtools::proc_mode_write == KINFO_OP_WRITE);
static_assert(nrvtools::proc_type_dir == KINFO_DIR && nrvtools::proc_type_int32 == KINFO_INT32 &&
              nrvtools::proc_type_uint32 == KINFO_UINT32 && nrvtools::proc_type_uint64 == KINFO_UINT64 &&
              nrvtools::proc_type_string == KINFO_STRING && nrvtools::proc_type_text == KINFO_TEXT &&
              nrvtools::proc_type_seqfile == KINFO_SEQFILE);

// The checks above are the test; this only gives ctest a case to run.
TEST(Records, TheProgramsViewMatchesTheDriversLayout) { SUCCEED(); }

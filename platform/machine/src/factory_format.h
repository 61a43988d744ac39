// The factory format of blank cards, and what the machine says of the disks it serves.
#pragma once

#include <string>
#include <vector>

#include "nrvmachine/scenario.h"

namespace nrvmachine::detail {

// Formats and attaches every pipeline whose channel is idle and either holds no LEB map, or is on a first
// boot, or has a format of an earlier boot that never ended (noted under root); false with the reasons
// of the pipelines that could not be formatted or attached.
bool factory_format(const FactoryFormat& settings, const std::string& root, bool first_boot, std::string* error);
// The pipelines that serve no disk, each with its name and why.
std::vector<std::string> channels_without_disk();
// The pipelines the driver made a control device for.
size_t control_devices();

}  // namespace nrvmachine::detail

// The factory format of blank cards at first boot.
#pragma once

#include <string>

#include "nrvmachine/scenario.h"

namespace nrvmachine::detail {

// Formats and attaches every pipeline whose channel is idle, through its control device; false with the
// reasons of the pipelines that could not be formatted or attached.
bool factory_format(const FactoryFormat& settings, std::string* error);

}  // namespace nrvmachine::detail

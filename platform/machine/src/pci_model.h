// The machine's PCI model: configuration spaces of the functions that are not cards and of the bridges,
// and the scenario's capability settings applied to any space.
#pragma once

#include <memory>

#include "nrvmachine/scenario.h"
#include "nrvplat/services.h"

namespace nrvmachine::detail {

std::shared_ptr<nrvplat::PlainConfigSpace> make_function_space(const PciFunctionEntry& function);
std::shared_ptr<nrvplat::PlainConfigSpace> make_bridge_space(const PciBridgeEntry& bridge);
// The bridge as the bus lists it among its functions: identity, class and description.
PciFunctionEntry bridge_function(const PciBridgeEntry& bridge);
// Unlinks the capabilities the scenario removes and writes the PCI Express registers and slot it gives.
void apply_capabilities(nrvplat::PlainConfigSpace& space, const PciFunctionEntry& function);

}  // namespace nrvmachine::detail

// The board part of a scenario's card entry: two-wire devices, manufacturing-data images, the management
// controller's nodes, the sensors' readings.
#pragma once

#include <string>

#include "nrvcard/card.h"
#include "nrvmachine/scenario.h"

namespace nrvmachine {

// Reads the card's "board" object into config.board (throws ScenarioError).
void parse_card_board(const Json& j, const std::string& path, nrvcard::CardConfig* config);
// A manufacturing-data image's controller group gives a NAND clock override (field 20 non-zero).
bool mid_has_clock_override(const std::vector<uint8_t>& image);

}  // namespace nrvmachine

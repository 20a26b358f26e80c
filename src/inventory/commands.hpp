#pragma once
// The inventory module's commands: `scan_system` and `estimate_earnings`.

#include "dispatch/command_table.hpp"

namespace velotrix::inventory {

void register_commands(dispatch::CommandTable& table);

}  // namespace velotrix::inventory

#pragma once
// The inventory module's commands: `scan_system` and `estimate_earnings`.

#include "shell/command_table.hpp"

namespace velotrix::inventory {

void register_commands(shell::CommandTable& table);

}  // namespace velotrix::inventory

// The product's command table: every module's commands, put together where the program starts.
#pragma once

#include "dispatch/command_table.hpp"

namespace velotrix::shell {

// Filled once, on first use, by every module's registrar (see command_list.cpp, generated at build time).
const dispatch::CommandTable& command_table();
void register_all_commands(dispatch::CommandTable& table);

}  // namespace velotrix::shell

#pragma once
// The seller module's commands, registered into the program's command table.

namespace velotrix::shell {
class CommandTable;
}

namespace velotrix::seller {

void register_commands(shell::CommandTable& table);

}  // namespace velotrix::seller

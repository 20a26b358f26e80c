#pragma once
// The seller module's commands, registered into the program's command table.

namespace velotrix::dispatch {
class CommandTable;
}

namespace velotrix::seller {

void register_commands(dispatch::CommandTable& table);

}  // namespace velotrix::seller

#include "inventory/commands.hpp"

#include "inventory/estimate.hpp"
#include "inventory/scan.hpp"

namespace velotrix::inventory {

void register_commands(shell::CommandTable& table) {
    table.add<&scan_system>("scan_system", shell::Kind::Sync, {});
    table.add<&estimate_earnings>("estimate_earnings", shell::Kind::Sync,
                                  {"vendor", "name", "idleHours", "demand", "earlyBird"});
}

}  // namespace velotrix::inventory

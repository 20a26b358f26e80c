/*
 * Binds each command name to its function; the key list follows the parameter order of
 * estimate_earnings, so change the two together.
 */
#include "inventory/commands.hpp"

#include "inventory/estimate.hpp"
#include "inventory/scan.hpp"

namespace velotrix::inventory {

void register_commands(dispatch::CommandTable& table) {
    table.add<&scan_system>("scan_system", dispatch::Kind::Sync, {});
    table.add<&estimate_earnings>("estimate_earnings", dispatch::Kind::Sync,
                                  {"vendor", "name", "idleHours", "demand", "earlyBird"});
}

}  // namespace velotrix::inventory

/*
 * Fills the command table with the seller's commands, each as a handler function, a kind and a
 * list of argument names; the hosting commands are added by their own registering function.
 */
#include "seller/commands.hpp"

#include "seller/chunk.hpp"
#include "seller/hosting_commands.hpp"
#include "seller/kernel_agent.hpp"
#include "seller/registration.hpp"
#include "seller/render.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::seller {
namespace {

// Wraps the heartbeat's result in Json to give the table a handler that returns Json.
Json heartbeat_command(std::string apiBase, std::string token, bool paused) {
    return Json(seller_heartbeat(std::move(apiBase), std::move(token), paused));
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Kind;
    // The names stand in the order of the handler's parameters, as heartbeat_command shows:
    // apiBase, token, paused.
    table.add<&register_seller>("register_seller", Kind::Sync, {"apiBase", "token"});
    table.add<&heartbeat_command>("seller_heartbeat", Kind::Sync, {"apiBase", "token", "paused"});
    table.add<&process_chunk_cmd>("process_chunk_cmd", Kind::Sync,
                                  {"apiBase", "token", "assignment", "workDir", "sceneName"});
    table.add<&render_chunk_local>("render_chunk_local", Kind::Sync, {"scenePath", "outDir", "frameStart", "frameEnd"});
    table.add<&render_chunk_sandbox>("render_chunk_sandbox", Kind::Sync,
                                     {"sceneDir", "outDir", "frameStart", "frameEnd"});
    table.add<&launch_kernel_cmd>("launch_kernel_cmd", Kind::Sync, {"sessionId", "wsUrl", "token"});
    register_hosting_commands(table);
}

}  // namespace velotrix::seller

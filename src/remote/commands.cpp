// The remote-session commands as the pages call them.
#include "remote/editor_attach.hpp"
#include "remote/launchers.hpp"
#include "remote/snapshot.hpp"
#include "remote/tools.hpp"
#include "remote/virtual_cuda.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::remote {

namespace {
// Parameterless wrappers in front of the calls that do the work, for the three commands registered
// with an empty argument list.
PrerequisiteReport prerequisites_command() { return virtual_cuda_prerequisites(); }
json::Json detect_editors_command() { return detect_editors(); }
json::Json pick_workspace_command() { return pick_virtual_cuda_workspace(); }
}  // namespace

// Ties each page-facing name to a handler and its argument names. The names follow the handler's
// parameter order, as the six of open_in_editor do; a reordered parameter needs the same change
// here.
void register_commands(dispatch::CommandTable& table) {
    using dispatch::Kind;
    table.add<&prerequisites_command>("virtual_cuda_prerequisites", Kind::Sync, {});
    table.add<&detect_editors_command>("detect_editors", Kind::Sync, {});
    table.add<&pick_workspace_command>("pick_virtual_cuda_workspace", Kind::Async, {});
    // The one registration that also passes a lifetime.
    table.add<&start_virtual_cuda>(
        "start_virtual_cuda", Kind::Sync,
        {"sessionId", "sshHostname", "sshUser", "privateKey", "serverPort", "clientImage", "workspace", "editor"},
        dispatch::Lifetime::Program);
    table.add<&stop_virtual_cuda>("stop_virtual_cuda", Kind::Sync, {"sessionId"});
    // Async because the handler blocks: it tries an SSH login up to five times, with pauses
    // between, before it answers.
    table.add<&open_in_editor>("open_in_editor", Kind::Async,
                               {"sessionId", "sshHostname", "sshUser", "privateKey", "editor", "remotePath"});
    table.add<&prepare_capsule_snapshot>("prepare_capsule_snapshot", Kind::Async,
                                         {"sessionId", "sshHostname", "sshUser", "privateKey", "maxBytes"});
    table.add<&upload_capsule_snapshot>(
        "upload_capsule_snapshot", Kind::Async,
        {"sessionId", "sshHostname", "sshUser", "privateKey", "parts", "partSizeBytes", "maxBytes"});
    table.add<&launch_buyer_notebook>("launch_buyer_notebook", Kind::Sync, {"tunnelUrl", "gwToken"});
    table.add<&open_workstation_stream>("open_workstation_stream", Kind::Sync, {"streamUrl", "user", "password"});
    // Registered next to the commands that open these sessions, so whoever sets up the table also
    // gets their cleanup.
    table.add_teardown(close_virtual_cuda_sessions);
}

}  // namespace velotrix::remote

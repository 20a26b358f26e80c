#pragma once
// The render job client's commands: read_scene, submit_render_job_cmd, poll_render_job_cmd,
// finalize_render_job_cmd.

namespace velotrix::dispatch {
class CommandTable;
}

namespace velotrix::render_live {

void register_commands(dispatch::CommandTable& table);

}  // namespace velotrix::render_live

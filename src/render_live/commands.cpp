/*
 * Puts the render job functions into the command table under the names callers use, with a call
 * kind and argument names for each.
 */
#include "render_live/commands.hpp"

#include "render_live/jobs.hpp"
#include "render_live/packing.hpp"
#include "render_live/scene.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::render_live {

namespace {

// A failed read passes its error on unchanged; a success is returned as JSON.
dispatch::CommandResult read_scene_cmd(std::string path) {
    auto info = read_scene(std::move(path));
    if (!info) return std::unexpected(info.error());
    return info->to_json();
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Kind;
    table.add<&read_scene_cmd>("read_scene", Kind::Sync, {"path"});
    // Blender takes seconds on a large scene: off the command thread, so planning goes on meanwhile.
    table.add<&list_scene_files>("list_scene_files", Kind::Async, {"path"});
    table.add<&submit_render_job_cmd>("submit_render_job_cmd", Kind::Sync, {"input"});
    table.add<&poll_render_job_cmd>("poll_render_job_cmd", Kind::Sync, {"apiBase", "token", "jobId"});
    // Registered without the _cmd ending its neighbours carry, so callers must use this exact
    // string. The argument names follow the order of the function's parameters.
    table.add<&fetch_ready_frames_cmd>("fetch_ready_frames", Kind::Sync,
                                       {"apiBase", "token", "jobId", "frameStart", "frameEnd", "outDir", "home"});
    // A failed finalize still returns a report, with the error and the missing frames inside it.
    table.add<&finalize_render_job_cmd>("finalize_render_job_cmd", Kind::Sync,
                                        {"apiBase", "token", "jobId", "frameStart", "frameEnd", "outDir"});
}

}  // namespace velotrix::render_live

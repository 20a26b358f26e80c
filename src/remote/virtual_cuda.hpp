#pragma once
// Virtual CUDA: a local container whose CUDA calls travel through an SSH tunnel to a rented GPU.
// Running sessions live in one process-wide registry until stopped or the window goes away.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace velotrix::remote {

struct StartOutcome {
    bool ok = false;
    std::optional<std::string> containerName;
    std::optional<std::string> shellCommand;
    std::optional<std::string> gpu;
    std::optional<std::uint16_t> localPort;
    std::optional<std::string> error;
    std::optional<std::string> warning;
    json::Json to_json() const;
};

struct StopOutcome {
    bool ok = true;
    std::optional<std::string> error;
    json::Json to_json() const;
};

StartOutcome start_virtual_cuda(std::string sessionId, std::string sshHostname, std::string sshUser,
                                std::string privateKey, std::uint16_t serverPort, std::string clientImage,
                                std::string workspace, std::string editor);
StopOutcome stop_virtual_cuda(std::string sessionId);

// Empties the registry, then stops every session it held, ignoring errors. Meant for the moment
// the main window is destroyed.
void stop_all_virtual_cuda_sessions();
// The program's teardown: stops every session, and from then on stops any session whose start
// finishes later instead of registering it, so none outlives the program.
void close_virtual_cuda_sessions();
// How many sessions the registry holds now.
std::size_t running_virtual_cuda_sessions();

// The native folder dialog; answers nothing when the user cancels. Without a picker installed
// (the headless runner) the workspace command answers null.
using FolderPicker = std::function<std::optional<std::string>()>;
void set_folder_picker(FolderPicker picker);
json::Json pick_virtual_cuda_workspace();

// Checks shared with the editor attach, which puts the same values into the SSH configuration.
bool valid_ssh_hostname(std::string_view host);
bool valid_client_image(std::string_view image);
std::string sanitized_session_id(std::string_view session_id);
std::string container_name_for(std::string_view session_id);
// The folder URI that opens /workspace of a running container in VS Code or Cursor.
std::string attached_container_uri(const std::string& container_name);

}  // namespace velotrix::remote

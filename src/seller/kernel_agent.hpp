#pragma once
// Starting the notebook kernel agent (tunnel/seller_agent.py) that shares this machine's GPU with
// a buyer's notebook session. Fire and forget: the agent outlives the call and is never watched.

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace velotrix::seller {

using Json = json::Json;

struct LaunchOutcome {
    bool ok = false;
    std::optional<int> pid;
    std::optional<std::string> error;

    Json to_json() const;
};

// The first interpreter of "py -3", "python", "python3" that runs `print('ok')`, as its command text.
std::optional<std::string> find_python3();

// Where the agent script may lie, in search order: below each resource directory (the folder of
// the executable, then its installed share folder), then relative to the working directory.
std::vector<std::string> agent_script_candidates();

// The `launch_kernel_cmd` command.
LaunchOutcome launch_kernel_cmd(std::string sessionId, std::string wsUrl, std::string token);

}  // namespace velotrix::seller

#pragma once
// Finding the external programs remote sessions drive. Nothing is cached: a tool installed while
// the program runs is found at the next command.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace velotrix::remote {

// Each finder answers the candidate exactly as it was tried (a bare name stays a bare name).
std::optional<std::string> find_docker();
std::expected<void, std::string> check_docker_engine(const std::string& docker);
std::optional<std::string> find_ssh();
std::optional<std::string> find_cloudflared();
std::expected<std::string, std::string> find_cloudflared_for_ssh_config();
bool is_cli_installed(const std::vector<std::string>& names);
std::optional<std::string> find_python_with_module(const std::string& module);

// Candidate lists, in search order.
std::vector<std::string> docker_candidates();
std::vector<std::string> ssh_candidates();
std::vector<std::string> cloudflared_candidates();
std::vector<std::string> cloudflared_for_ssh_config_candidates();

struct CommandLine {
    std::string program;
    std::vector<std::string> args;
};
// Words split at runs of Unicode white space; no word at all means "python".
CommandLine split_command_line(const std::string& text);

struct PrerequisiteReport {
    bool supported = true;
    bool docker = false;
    bool ssh = false;
    bool cloudflared = false;
    std::string architecture = "x86_64";
    std::optional<std::string> warning;
    json::Json to_json() const;
};

PrerequisiteReport virtual_cuda_prerequisites();

}  // namespace velotrix::remote

#pragma once
// Reaching a rented machine under a short SSH host alias, and opening it in a local editor.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace velotrix::remote {

// ok / error / sshAlias, the answer of the commands that open something for a session.
struct SessionOutcome {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> sshAlias;
    json::Json to_json() const;
};

struct EditorEntry {
    std::string id;
    std::string name;
    bool installed = false;
    json::Json to_json() const;
};

json::Json detect_editors();

SessionOutcome open_in_editor(std::string sessionId, std::string sshHostname, std::string sshUser,
                              std::string privateKey, std::string editor, std::optional<std::string> remotePath);

// "velotrix-" + the last 12 ASCII letters and digits of the session id; nothing when it has none.
std::optional<std::string> host_alias_for(std::string_view session_id);
// ASCII letters, digits, ".", "_" and "-", not starting with "-": nothing that could add an SSH
// option or a configuration line.
bool valid_ssh_user(std::string_view user);

// Stores the key in the user's SSH folder and (re)writes the alias's marked configuration entry.
std::expected<std::string, std::string> write_ssh_config_entry(const std::string& sessionId,
                                                               const std::string& sshHostname,
                                                               const std::string& sshUser,
                                                               const std::string& privateKey);
// The configuration text with the alias's previous entry dropped and `entry` appended.
std::string replace_config_entry(std::string_view config, std::string_view alias, std::string_view entry);

// Waits until a non-interactive login through the alias works (five attempts).
std::expected<void, std::string> wait_for_ssh(const std::string& alias,
                                              std::chrono::milliseconds pause = std::chrono::seconds(2));

// The OpenSSH client reads ~/.ssh/config from the account's home in the password database, which
// can differ from $HOME (where the entries are written). When set, every SSH command of this
// module names that configuration file explicitly.
void set_ssh_config_override(std::optional<std::filesystem::path> config_file);
// "ssh", plus "-F" and the override when one is set.
std::vector<std::string> ssh_program_args();

}  // namespace velotrix::remote

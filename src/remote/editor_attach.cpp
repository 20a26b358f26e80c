/*
 * Makes a rented machine reachable as a short SSH host alias and opens a local editor on it.
 * open_in_editor drives the whole path: write_ssh_config_entry checks the values, stores the key
 * and swaps the alias's marked block in the SSH configuration; wait_for_ssh then logs in through
 * the alias until that works; last, the editor is started detached. The order matters, because ssh
 * and the editor are given just the alias and take host, key and proxy from the written entry. The
 * shared state is an optional configuration path behind a mutex, which ssh_program_args turns into
 * a -F option.
 */
#include "remote/editor_attach.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/files.hpp"
#include "platform/sysinfo.hpp"
#include "remote/text.hpp"
#include "remote/tools.hpp"
#include "remote/virtual_cuda.hpp"

namespace velotrix::remote {
namespace {

namespace fs = std::filesystem;
using platform::ProcessOptions;
using platform::Stream;

// Function-local statics are built on first use, so the mutex and the path it guards are ready
// whenever a caller arrives. Hold this lock around any use of override_slot().
std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}
std::optional<fs::path>& override_slot() {
    static std::optional<fs::path> config;
    return config;
}

// Range checks instead of std::isalnum keep the locale out of it, and the bytes of a non-ASCII
// character come out false.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A missing file counts as empty text, so a first attach can create it. When the existence check
// itself fails, ec is set and the code goes on to the open, which turns an unreachable file into
// an error instead of an empty configuration.
std::expected<std::string, std::string> read_config(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::string{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("read ssh config: could not open " + path.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("read ssh config: could not read " + path.string());
    // Rewriting text we could not decode would mangle it; the user's file stays as it is.
    if (!valid_utf8(text))
        return std::unexpected("read ssh config: " + path.string() + " is not valid UTF-8; it was left unchanged");
    return text;
}

}  // namespace

// Both optional fields keep their keys and become null when unset, so the page sees the same three
// keys in every answer.
json::Json SessionOutcome::to_json() const {
    return json::Json{{"ok", ok}, {"error", json::string_or_null(error)}, {"sshAlias", json::string_or_null(sshAlias)}};
}

json::Json EditorEntry::to_json() const { return json::Json{{"id", id}, {"name", name}, {"installed", installed}}; }

json::Json detect_editors() {
    bool code = is_cli_installed({"code"});
    bool cursor = is_cli_installed({"cursor"});
    bool windsurf = is_cli_installed({"windsurf"});
    bool zed = is_cli_installed({"zed"});
    bool antigravity = is_cli_installed({"antigravity"});
    // Either command is enough: with just pycharm on PATH the JetBrains entry reads as installed.
    bool jetbrains = is_cli_installed({"gateway", "pycharm"});
    // JupyterLab is looked up as a Python module, not as a command of its own.
    bool jupyter = find_python_with_module("jupyterlab").has_value();
    // The page gets the entries in this order. The terminal entry needs no lookup and is listed as
    // installed in every case.
    std::vector<EditorEntry> entries = {
        {"vscode", "VS Code", code},
        {"cursor", "Cursor", cursor},
        {"zed", "Zed", zed},
        {"antigravity", "Antigravity", antigravity},
        {"windsurf", "Windsurf", windsurf},
        {"jetbrains", "JetBrains", jetbrains},
        {"jupyter", "JupyterLab", jupyter},
        {"ssh", "Terminal (SSH)", true},
    };
    json::Json out = json::Json::array();
    for (const auto& e : entries) out.push_back(e.to_json());
    return out;
}

// "nb-1700000000000" leaves the 15 characters "nb1700000000000", and their last 12 give
// "velotrix-700000000000". The alias names the markers, the Host line and the key file, so ids
// with the same last 12 characters share one entry.
std::optional<std::string> host_alias_for(std::string_view session_id) {
    std::string alnum;
    for (char c : session_id) {
        if (is_ascii_alnum(c)) alnum.push_back(c);
    }
    if (alnum.empty()) return std::nullopt;
    if (alnum.size() > 12) alnum = alnum.substr(alnum.size() - 12);
    return "velotrix-" + alnum;
}

bool valid_ssh_user(std::string_view user) {
    if (user.empty() || user.front() == '-') return false;
    for (char c : user) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

namespace {

// The first word of a configuration line, lower-cased ("host", "hostname", "match").
std::string keyword_of(std::string_view line) {
    std::string bare = trim(line);
    std::string word;
    for (char c : bare) {
        // SSH accepts "Host=x" as well as "Host x", so "=" ends the word too. Its keywords ignore
        // case, hence the lower-casing.
        if (c == ' ' || c == '\t' || c == '=') break;
        word.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return word;
}

// The views point into config, which must outlive them. A final line break adds no empty line:
// "a\r\nb\n" gives "a" and "b". Dropping the "\r" here is what leaves a rewritten file with plain
// "\n" endings.
std::vector<std::string_view> split_lines(std::string_view config) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < config.size()) {
        std::size_t nl = config.find('\n', pos);
        std::string_view line = config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? config.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// One pass copies the lines to keep and jumps over the alias's own block. Markers are compared
// after trimming, so an indented one still counts, and they hold the full alias, so blocks of
// other aliases are copied like any user line.
std::string replace_config_entry(std::string_view config, std::string_view alias, std::string_view entry) {
    const std::string begin = "# >>> velotrix " + std::string(alias) + " >>>";
    const std::string end = "# <<< velotrix " + std::string(alias) + " <<<";
    const auto lines = split_lines(config);
    std::string kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string bare = trim(lines[i]);
        // An end marker met here closes no open block, so it is dropped as a leftover.
        if (bare == end) continue;
        if (bare != begin) {
            kept.append(lines[i]);
            kept.push_back('\n');
            continue;
        }
        // The search also stops at a second begin marker. Otherwise a block that lost its end
        // would run on to the end marker of a later block and take the user's lines between them
        // along.
        std::size_t close = i + 1;
        while (close < lines.size() && trim(lines[close]) != end && trim(lines[close]) != begin) ++close;
        if (close < lines.size() && trim(lines[close]) == end) {
            i = close;
            continue;
        }
        // No end marker: drop our own entry only, its Host line and the option lines under it,
        // never a blank line, a comment or the next Host or Match block the user wrote.
        std::size_t next = i + 1;
        // keyword_of returned "host", so the trimmed line has at least the four characters that
        // substr skips. If the line names another host, only the marker is dropped.
        if (next < lines.size() && keyword_of(lines[next]) == "host" && trim(trim(lines[next]).substr(4)) == alias) {
            ++next;
            while (next < lines.size()) {
                const std::string b = trim(lines[next]);
                const std::string word = keyword_of(lines[next]);
                if (b.empty() || b.front() == '#' || word == "host" || word == "match") break;
                ++next;
            }
        }
        i = next - 1;
    }
    if (trim(kept).empty()) return std::string(entry);
    // Trailing blank lines shrink to a single line break, so repeated attaches don't widen the gap
    // above the entry.
    std::size_t last = kept.find_last_not_of(" \t\r\n\v\f");
    kept.erase(last + 1);
    kept.push_back('\n');
    kept.append(entry);
    return kept;
}

// Returns the alias for wait_for_ssh to use. The cloudflared lookup, HOME, the session id, the
// host and the user are all checked before the first file is written, so a refused value changes
// neither the key nor the configuration.
std::expected<std::string, std::string> write_ssh_config_entry(const std::string& sessionId,
                                                               const std::string& sshHostname,
                                                               const std::string& sshUser,
                                                               const std::string& privateKey) {
    auto cloudflared = find_cloudflared_for_ssh_config();
    if (!cloudflared) return std::unexpected(cloudflared.error());
    auto home = platform::env_var("HOME");
    if (!home || home->empty()) return std::unexpected(std::string("no HOME dir"));
    const fs::path ssh_dir = platform::path_from_text(*home) / ".ssh";
    std::error_code ec;
    fs::create_directories(ssh_dir, ec);
    if (ec) return std::unexpected("create ~/.ssh: " + ec.message());
    auto alias = host_alias_for(sessionId);
    if (!alias) return std::unexpected(std::string("invalid session id"));
    // Both values land in a configuration line and on SSH command lines.
    if (!valid_ssh_hostname(sshHostname))
        return std::unexpected(std::string("the server returned an invalid SSH hostname"));
    if (!valid_ssh_user(sshUser)) return std::unexpected(std::string("the server returned an invalid SSH user"));

    // The configuration is read before the key is written, and the key goes again when the
    // configuration cannot be replaced: an attach either completes or leaves nothing behind.
    const fs::path config_file = ssh_dir / "config";
    auto config = read_config(config_file);
    if (!config) return std::unexpected(config.error());

    const fs::path key_file = ssh_dir / (*alias + ".key");
    if (auto written = platform::write_private_file(key_file, privateKey); !written)
        return std::unexpected("write key: " + written.error());

    std::string entry;
    entry += "# >>> velotrix " + *alias + " >>>\n";
    entry += "Host " + *alias + "\n";
    entry += "  HostName " + sshHostname + "\n";
    entry += "  User " + sshUser + "\n";
    entry += "  IdentityFile " + key_file.string() + "\n";
    // Offers the server just the key named above, not whatever else an SSH agent holds.
    entry += "  IdentitiesOnly yes\n";
    // Stores the key of an unknown host without asking, which a login without prompts depends on,
    // but still refuses a host whose key has changed.
    entry += "  StrictHostKeyChecking accept-new\n";
    // A file of its own keeps these host keys out of the user's known_hosts.
    entry += "  UserKnownHostsFile " + *home + "/.ssh/velotrix_known_hosts\n";
    // ssh replaces %h with the HostName above and talks through this command's input and output
    // instead of opening a connection itself.
    entry += "  ProxyCommand " + *cloudflared + " access tcp --hostname %h\n";
    entry += "# <<< velotrix " + *alias + " <<<\n";

    if (auto replaced = platform::replace_file_atomically(config_file, replace_config_entry(*config, *alias, entry));
        !replaced) {
        fs::remove(key_file, ec);
        return std::unexpected("write ssh config: " + replaced.error());
    }
    return *alias;
}

// Passing nullopt clears the override and leaves the choice of file to ssh again.
void set_ssh_config_override(std::optional<fs::path> config_file) {
    std::lock_guard lock(override_mutex());
    override_slot() = std::move(config_file);
}

std::vector<std::string> ssh_program_args() {
    std::lock_guard lock(override_mutex());
    std::vector<std::string> args{"ssh"};
    // -F makes ssh read this file in place of the user's, and skip the system-wide one too.
    // Callers append further options and then the host.
    if (override_slot()) {
        args.push_back("-F");
        args.push_back(override_slot()->string());
    }
    return args;
}

std::expected<void, std::string> wait_for_ssh(const std::string& alias, std::chrono::milliseconds pause) {
    std::string reason = "SSH did not become ready";
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ProcessOptions options;
        options.argv = ssh_program_args();
        // BatchMode makes ssh fail where it would otherwise ask for a password, so an attempt
        // can't hang on a prompt nobody sees.
        for (const char* a : {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=15"}) options.argv.push_back(a);
        options.argv.push_back(alias);
        // The remote command does nothing and exits with 0, so a zero status from ssh proves that
        // connection, login and command all worked.
        options.argv.push_back("true");
        options.in = platform::Stdin::Null;
        options.out = Stream::Discard;
        options.err = Stream::Capture;
        auto result = platform::run(options);
        if (result && result->status.success()) return {};
        if (!result) {
            reason = "could not run ssh: " + result.error();
        } else {
            // ssh puts its final complaint last, for example "Permission denied", so that line
            // becomes the reason. Each failed attempt overwrites the one before it.
            reason = last_nonblank_line(utf8_lossy(result->err));
            if (reason.empty()) reason = "SSH authentication failed";
        }
        // No pause follows the fifth attempt: four pauses make 8 seconds at the default, on top of
        // the attempts themselves.
        if (attempt < 5) std::this_thread::sleep_for(pause);
    }
    return std::unexpected("GPU SSH access was not ready: " + reason);
}

SessionOutcome open_in_editor(std::string sessionId, std::string sshHostname, std::string sshUser,
                              std::string privateKey, std::string editor, std::optional<std::string> /*remotePath*/) {
    // The blocking part runs on a worker; anything that escapes it still answers the page.
    try {
        auto alias = write_ssh_config_entry(sessionId, sshHostname, sshUser, privateKey);
        if (!alias) return SessionOutcome{false, alias.error(), std::nullopt};
        // The alias goes back even on failure, because its key and entry are already in place.
        if (auto ready = wait_for_ssh(*alias); !ready) return SessionOutcome{false, ready.error(), *alias};

        std::vector<std::string> argv;
        const std::string remote = "ssh-remote+" + *alias;
        if (editor == "vscode")
            argv = {"code", "--remote", remote, "/workspace"};
        else if (editor == "cursor")
            argv = {"cursor", "--remote", remote, "/workspace"};
        else if (editor == "windsurf")
            argv = {"windsurf", "--remote", remote, "/workspace"};
        else if (editor == "antigravity")
            argv = {"antigravity", "--remote", remote, "/workspace"};
        else if (editor == "zed")
            argv = {"zed", "ssh://" + sshUser + "@" + *alias + "/workspace"};
        else if (editor == "jetbrains")
            argv = {"gateway", "--remote", remote, "/workspace"};
        // Any other id, such as "ssh", has nothing to launch, so a working alias is already the
        // full answer.
        if (argv.empty()) return SessionOutcome{true, std::nullopt, *alias};

        ProcessOptions options;
        options.argv = argv;
        options.out = Stream::Discard;
        options.err = Stream::Discard;
        auto started = platform::spawn_detached(options);
        if (started) return SessionOutcome{true, std::nullopt, *alias};
        // ok stays true when the launch fails, since the alias works and can be used by hand.
        // JetBrains passes on the system's own error; the other editors get one fixed text.
        std::string why = editor == "jetbrains" ? started.error() : "editor CLI not found and URL scheme launch failed";
        return SessionOutcome{true, "SSH host ready as `" + *alias + "` (couldn't auto-launch: " + why + ")", *alias};
    } catch (const std::exception& e) {
        return SessionOutcome{false, std::string("editor SSH task failed: ") + e.what(), std::nullopt};
    }
}

}  // namespace velotrix::remote

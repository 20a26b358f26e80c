#include "remote/virtual_cuda.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "platform/sysinfo.hpp"
#include "platform/files.hpp"
#include "platform/net.hpp"
#include "remote/text.hpp"
#include "remote/tools.hpp"

namespace velotrix::remote {
namespace {

namespace fs = std::filesystem;
using platform::Process;
using platform::ProcessOptions;
using platform::Stream;

constexpr std::uint16_t cuda_rpc_port = 14833;

struct VirtualCudaSession {
    Process tunnel;
    std::string container_name;
    fs::path key_file;
    std::string docker;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, VirtualCudaSession> sessions;
    bool closed = false;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::optional<VirtualCudaSession> take_session(const std::string& id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sessions.find(id);
    if (it == r.sessions.end()) return std::nullopt;
    auto session = std::move(it->second);
    r.sessions.erase(it);
    return session;
}

std::expected<void, std::string> stop_session(VirtualCudaSession& session);

// Answers false when the registry is closed: the session was stopped instead.
bool insert_session(const std::string& id, VirtualCudaSession session) {
    std::optional<VirtualCudaSession> replaced;
    {
        auto& r = registry();
        std::unique_lock lock(r.mutex);
        if (r.closed) {
            lock.unlock();
            (void)stop_session(session);
            return false;
        }
        auto it = r.sessions.find(id);
        if (it != r.sessions.end()) {
            replaced = std::move(it->second);
            r.sessions.erase(it);
        }
        r.sessions.emplace(id, std::move(session));
    }
    // `replaced` goes out of scope here, outside the lock: its handle ends the old tunnel.
    return true;
}

std::mutex& picker_mutex() {
    static std::mutex m;
    return m;
}
FolderPicker& picker_slot() {
    static FolderPicker picker;
    return picker;
}

void end_tunnel(Process& tunnel) {
    tunnel.kill();
    (void)tunnel.wait();
}

void remove_key(const fs::path& key) {
    std::error_code ec;
    fs::remove(key, ec);
}

std::expected<void, std::string> stop_session(VirtualCudaSession& session) {
    end_tunnel(session.tunnel);
    ProcessOptions rm;
    rm.argv = {session.docker, "rm", "-f", session.container_name};
    rm.out = Stream::Discard;
    rm.err = Stream::Discard;
    auto removed = platform::run(rm);
    remove_key(session.key_file);
    if (!removed) return std::unexpected("could not stop the experimental client container: " + removed.error());
    if (!removed->status.success())
        return std::unexpected(std::string("Docker could not remove the experimental client container"));
    return {};
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

StartOutcome failed(std::string message) {
    StartOutcome out;
    out.error = std::move(message);
    return out;
}

std::expected<void, std::string> attach_editor(const std::string& editor, const std::string& container_name) {
    auto uri = attached_container_uri(container_name);
    std::vector<std::string> candidates;
    if (editor == "vscode") {
        candidates = {"code", "/Applications/Visual Studio Code.app/Contents/Resources/app/bin/code"};
    } else if (editor == "cursor") {
        candidates = {"cursor", "/Applications/Cursor.app/Contents/Resources/app/bin/cursor"};
    } else {
        return std::unexpected(
            std::string("automatic container attachment currently supports VS Code and Cursor only"));
    }
    std::string reason = "editor command not found";
    for (const auto& launcher : candidates) {
        ProcessOptions options;
        options.argv = {launcher, "--folder-uri", uri};
        options.out = Stream::Discard;
        options.err = Stream::Discard;
        auto started = platform::spawn_detached(options);
        if (started) return {};
        reason = started.error();
    }
    return std::unexpected(reason);
}

}  // namespace

json::Json StartOutcome::to_json() const {
    return json::Json{{"ok", ok},
                      {"containerName", json::string_or_null(containerName)},
                      {"shellCommand", json::string_or_null(shellCommand)},
                      {"gpu", json::string_or_null(gpu)},
                      {"localPort", localPort ? json::Json(*localPort) : json::Json(nullptr)},
                      {"error", json::string_or_null(error)},
                      {"warning", json::string_or_null(warning)}};
}

json::Json StopOutcome::to_json() const { return json::Json{{"ok", ok}, {"error", json::string_or_null(error)}}; }

bool valid_ssh_hostname(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '-') return false;
    for (char c : host) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
    }
    return true;
}

bool valid_client_image(std::string_view image) {
    if (image.empty() || image.size() > 512 || image.front() == '-') return false;
    for (char c : image) {
        if (!is_ascii_alnum(c) && std::string_view("._-/:@").find(c) == std::string_view::npos) return false;
    }
    return true;
}

std::string sanitized_session_id(std::string_view session_id) {
    std::string out;
    for (char c : session_id) {
        if (out.size() == 48) break;
        if (is_ascii_alnum(c) || c == '_' || c == '-') out.push_back(c);
    }
    return out.empty() ? "session" : out;
}

std::string container_name_for(std::string_view session_id) {
    return "velotrix-vcuda-" + sanitized_session_id(session_id);
}

std::string attached_container_uri(const std::string& container_name) {
    static const char digits[] = "0123456789abcdef";
    std::string compact = json::compact(json::Json{{"containerName", container_name}});
    std::string hex;
    for (unsigned char c : compact) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0F]);
    }
    return "vscode-remote://attached-container+" + hex + "/workspace";
}

StartOutcome start_virtual_cuda(std::string sessionId, std::string sshHostname, std::string sshUser,
                                std::string privateKey, std::uint16_t serverPort, std::string clientImage,
                                std::string workspace, std::string editor) {
    if (serverPort != cuda_rpc_port) return failed("the server returned an unsupported CUDA RPC port");
    if (!valid_ssh_hostname(sshHostname)) return failed("the server returned an invalid SSH hostname");
    if (!valid_client_image(clientImage)) return failed("the server returned an invalid client image");
    if (sshUser != "root") return failed("the experimental image currently supports only its isolated root user");

    std::error_code ec;
    fs::path workspace_path = fs::canonical(platform::path_from_text(workspace), ec);
    if (ec || !fs::is_directory(workspace_path, ec))
        return failed("Choose an existing local workspace folder before starting Virtual CUDA");

    auto docker = find_docker();
    if (!docker) return failed("Docker is required for Virtual CUDA");
    auto ssh = find_ssh();
    if (!ssh) return failed("OpenSSH is required for Virtual CUDA");
    auto cloudflared = find_cloudflared();
    if (!cloudflared) return failed("cloudflared is required for the secure CUDA tunnel");
    if (auto engine = check_docker_engine(*docker); !engine) return failed(engine.error());

    if (auto previous = take_session(sessionId)) (void)stop_session(*previous);

    fs::path app_data = platform::app_data_dir();
    if (app_data.empty()) return failed("could not resolve Velotrix app-data: no application data folder");
    fs::path state_dir = app_data / "virtual-cuda";
    fs::create_directories(state_dir, ec);
    if (ec) return failed("could not create Virtual CUDA state directory: " + ec.message());
    const std::string sanitized = sanitized_session_id(sessionId);
    const fs::path key_file = state_dir / (sanitized + ".key");
    const fs::path known_hosts = state_dir / "known_hosts";
    if (auto written = platform::write_private_file(key_file, privateKey); !written)
        return failed("could not write the ephemeral SSH key: " + written.error());

    auto port = platform::reserve_loopback_port();
    if (!port) {
        remove_key(key_file);
        return failed("could not reserve a local port: " + port.error());
    }
    const std::string local_port = std::to_string(*port);

    ProcessOptions tunnel_options;
    tunnel_options.argv = {*ssh,
                           "-N",
                           "-T",
                           "-i",
                           key_file.string(),
                           "-L",
                           "127.0.0.1:" + local_port + ":127.0.0.1:" + std::to_string(serverPort),
                           "-o",
                           "ExitOnForwardFailure=yes",
                           "-o",
                           "ServerAliveInterval=15",
                           "-o",
                           "ServerAliveCountMax=3",
                           "-o",
                           "IdentitiesOnly=yes",
                           "-o",
                           "StrictHostKeyChecking=accept-new",
                           "-o",
                           "UserKnownHostsFile=" + known_hosts.string(),
                           "-o",
                           "ProxyCommand=" + *cloudflared + " access tcp --hostname " + sshHostname,
                           sshUser + "@" + sshHostname};
    tunnel_options.in = platform::Stdin::Null;
    tunnel_options.out = Stream::Discard;
    tunnel_options.err = Stream::Discard;
    auto tunnel = Process::start(tunnel_options);
    if (!tunnel) {
        remove_key(key_file);
        return failed("could not start the secure CUDA tunnel: " + tunnel.error());
    }
    auto abandon_tunnel = [&](std::string message) {
        end_tunnel(*tunnel);
        remove_key(key_file);
        return failed(std::move(message));
    };

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return abandon_tunnel("timed out establishing the secure CUDA tunnel");
        if (platform::loopback_port_accepts(*port)) break;
        if (auto status = tunnel->try_wait()) {
            remove_key(key_file);
            return failed("the secure CUDA tunnel exited early (" + status->describe() + ")");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }

    auto docker_run = [&](std::vector<std::string> args, Stream streams) {
        ProcessOptions options;
        options.argv.push_back(*docker);
        for (auto& a : args) options.argv.push_back(std::move(a));
        options.out = streams;
        options.err = streams;
        return platform::run(options);
    };

    auto inspected = docker_run({"image", "inspect", clientImage}, Stream::Discard);
    if (!inspected || !inspected->status.success()) {
        auto pulled = docker_run({"pull", clientImage}, Stream::Discard);
        if (!pulled) return abandon_tunnel("could not pull the Virtual CUDA client image: " + pulled.error());
        if (!pulled->status.success())
            return abandon_tunnel("Docker could not pull the configured Virtual CUDA client image");
    }

    const std::string container = "velotrix-vcuda-" + sanitized;
    (void)docker_run({"rm", "-f", container}, Stream::Discard);

    auto run = docker_run({"run",
                           "-d",
                           "--rm",
                           "--name",
                           container,
                           "--label",
                           "app.velotrix.experimental=virtual-cuda",
                           "--add-host",
                           "host.docker.internal:host-gateway",
                           "-e",
                           "MORVEX_SERVER=host.docker.internal:" + local_port,
                           "-e",
                           "MORVEX_SESSION=" + sanitized,
                           "-v",
                           workspace_path.string() + ":/workspace",
                           "-w",
                           "/workspace",
                           clientImage,
                           "sleep",
                           "infinity"},
                          Stream::Capture);
    if (!run) return abandon_tunnel("could not run the local CUDA container: " + run.error());
    if (!run->status.success())
        return abandon_tunnel("could not start the local CUDA container: " + trim(utf8_lossy(run->err)));

    VirtualCudaSession session{std::move(*tunnel), container, key_file, *docker};
    auto probe = docker_run({"exec", container, "python3", "-c",
                             "import torch; assert torch.cuda.is_available(); print(torch.cuda.get_device_name(0))"},
                            Stream::Capture);
    if (!probe || !probe->status.success()) {
        std::string message = probe ? "the remote CUDA probe failed: " + trim(utf8_lossy(probe->err))
                                    : "could not verify the remote CUDA device: " + probe.error();
        (void)stop_session(session);
        return failed(std::move(message));
    }

    StartOutcome out;
    out.ok = true;
    out.containerName = container;
    out.shellCommand = "docker exec -it " + container + " bash";
    out.gpu = trim(utf8_lossy(probe->out));
    out.localPort = *port;
    if (auto attached = attach_editor(editor, container); !attached) {
        out.warning = "GPU connected. Automatic editor attachment was unavailable (" + attached.error() + "); use `" +
                      *out.shellCommand + "`.";
    }
    if (!insert_session(sessionId, std::move(session))) return failed("Velotrix is closing: the session was stopped");
    return out;
}

StopOutcome stop_virtual_cuda(std::string sessionId) {
    auto session = take_session(sessionId);
    if (!session) return {};
    auto stopped = stop_session(*session);
    if (stopped) return {};
    return StopOutcome{false, stopped.error()};
}

namespace {
void stop_all(bool close) {
    std::map<std::string, VirtualCudaSession> taken;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        taken.swap(r.sessions);
        if (close) r.closed = true;
    }
    for (auto& [id, session] : taken) (void)stop_session(session);
}
}  // namespace

void stop_all_virtual_cuda_sessions() { stop_all(false); }
void close_virtual_cuda_sessions() { stop_all(true); }

std::size_t running_virtual_cuda_sessions() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.sessions.size();
}

void set_folder_picker(FolderPicker picker) {
    std::lock_guard lock(picker_mutex());
    picker_slot() = std::move(picker);
}

json::Json pick_virtual_cuda_workspace() {
    FolderPicker picker;
    {
        std::lock_guard lock(picker_mutex());
        picker = picker_slot();
    }
    if (!picker) return nullptr;
    auto chosen = picker();
    if (!chosen) return nullptr;
    return *chosen;
}

}  // namespace velotrix::remote

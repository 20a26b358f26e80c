/*
 * Runs local Docker containers whose CUDA calls leave through an ssh tunnel to a remote machine. A
 * start checks its arguments and the local tools, stops an earlier session of the same id, writes
 * the key, reserves a port, raises the tunnel, runs the container and asks it for the GPU's name;
 * the session enters the registry last. A stop takes the session out of the registry and undoes
 * tunnel, container and key file. The registry is shared by all threads, so sessions are moved out
 * under its mutex and stopped after it is released, because stopping waits for Docker.
 */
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

// A start is refused unless the server names exactly this port, so it is also the remote end of
// the forward in start_tunnel.
constexpr std::uint16_t cuda_rpc_port = 14833;

// All that stop_session needs to undo a start. The Docker command found at the start is kept, so a
// stop needs no new search for it.
struct VirtualCudaSession {
    Process tunnel;
    std::string container_name;
    fs::path key_file;
    std::string docker;
};

// The one mutex guards both the map and the flag, because insert_session must see them change
// together.
struct Registry {
    std::mutex mutex;
    // Keyed by the id as the caller gave it, not by the sanitized form used in container names and
    // key files.
    std::map<std::string, VirtualCudaSession> sessions;
    // Set by stop_all(true) and never reset: a closed registry stays closed for the rest of the
    // process.
    bool closed = false;
};

// Built on first use, which the language makes thread-safe for a local static.
Registry& registry() {
    static Registry r;
    return r;
}

// Moves the session out while the lock is held, so of two stops racing for one id only the first
// gets it and the other sees nullopt. The caller then owns the session and must stop it.
std::optional<VirtualCudaSession> take_session(const std::string& id) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.sessions.find(id);
    if (it == r.sessions.end()) return std::nullopt;
    auto session = std::move(it->second);
    r.sessions.erase(it);
    return session;
}

// Declared ahead because insert_session needs it, while its definition uses helpers that come
// further down.
std::expected<void, std::string> stop_session(VirtualCudaSession& session);

// Answers false when the registry is closed: the session was stopped instead.
bool insert_session(const std::string& id, VirtualCudaSession session) {
    std::optional<VirtualCudaSession> replaced;
    {
        auto& r = registry();
        std::unique_lock lock(r.mutex);
        if (r.closed) {
            // Released first, because stopping waits for ssh and Docker, and every other user of
            // the registry would wait along.
            lock.unlock();
            (void)stop_session(session);
            return false;
        }
        // Two overlapping starts of one id can both pass take_session before either registers, so
        // an entry may be here again. The later one wins. Only the old tunnel is ended: the
        // container name and key file derive from the same id, so removing them would hit the new
        // session.
        auto it = r.sessions.find(id);
        if (it != r.sessions.end()) {
            replaced = std::move(it->second);
            r.sessions.erase(it);
        }
        // The old entry had to be erased before this, as emplace leaves an existing key untouched.
        r.sessions.emplace(id, std::move(session));
    }
    // `replaced` goes out of scope here, outside the lock: its handle ends the old tunnel.
    return true;
}

std::mutex& picker_mutex() {
    static std::mutex m;
    return m;
}
// Empty until set_folder_picker fills it. Read and write it only with picker_mutex held.
FolderPicker& picker_slot() {
    static FolderPicker picker;
    return picker;
}

// Waits after the kill, so the caller goes on only when the process has ended and no longer holds
// its local port.
void end_tunnel(Process& tunnel) {
    tunnel.kill();
    (void)tunnel.wait();
}

// The error_code overload does not throw, and a file that is already gone counts as no error, so
// cleanup paths can call this freely.
void remove_key(const fs::path& key) {
    std::error_code ec;
    fs::remove(key, ec);
}

// Carries on past a Docker failure: the result is kept, the key file is removed, and only then is
// the error returned. An early return after the Docker call would leave the private key on disk.
std::expected<void, std::string> stop_session(VirtualCudaSession& session) {
    end_tunnel(session.tunnel);
    ProcessOptions rm;
    rm.argv = {session.docker, "rm", "-f", session.container_name};
    rm.out = Stream::Discard;
    rm.err = Stream::Discard;
    auto removed = platform::run(rm);
    remove_key(session.key_file);
    // No result means Docker could not be run at all; a result with a bad status means it ran and
    // reported a failure.
    if (!removed) return std::unexpected("could not stop the experimental client container: " + removed.error());
    if (!removed->status.success())
        return std::unexpected(std::string("Docker could not remove the experimental client container"));
    return {};
}

// Spelled out as ranges because std::isalnum follows the locale and is undefined for negative char
// values. Bytes of non-ASCII text fail here.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Leaves ok at its default of false and the other fields empty, so they reach JSON as null.
StartOutcome failed(std::string message) {
    StartOutcome out;
    out.error = std::move(message);
    return out;
}

// Tries the command on PATH first, then the path inside the macOS application. Success means that
// the editor was launched, not that it has attached, since the process is detached and nobody
// waits for it.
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
        // Overwritten on each round, so the caller learns only the last failure. With no "code"
        // command on Linux, the message is the one for the /Applications path.
        reason = started.error();
    }
    return std::unexpected(reason);
}

}  // namespace

// Values that are absent are written as null instead of being left out, so a reader finds the same
// seven keys after success and failure.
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

// The name ends up inside ssh's ProxyCommand, which a shell runs and in which ssh expands '%'.
// Letters, digits, '-' and '.' have no special meaning there. A leading '-' is refused because
// cloudflared could read the name as an option. A name of 253 characters passes, one of 254 does
// not.
bool valid_ssh_hostname(std::string_view host) {
    if (host.empty() || host.size() > 253 || host.front() == '-') return false;
    for (char c : host) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
    }
    return true;
}

// Checks characters and length, not the full image grammar. The test for a leading '-' is needed
// on its own: "--privileged" consists of allowed characters only, yet Docker would take it as an
// option instead of an image.
bool valid_client_image(std::string_view image) {
    if (image.empty() || image.size() > 512 || image.front() == '-') return false;
    for (char c : image) {
        if (!is_ascii_alnum(c) && std::string_view("._-/:@").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Drops other characters instead of replacing them, so "ab/c d_e-f" becomes "abcd_e-f". The limit
// of 48 counts kept characters. The result becomes a file name and part of a container name;
// without '/' and '.' it cannot lead out of the state directory, and the fallback keeps it from
// being empty.
std::string sanitized_session_id(std::string_view session_id) {
    std::string out;
    for (char c : session_id) {
        if (out.size() == 48) break;
        if (is_ascii_alnum(c) || c == '_' || c == '-') out.push_back(c);
    }
    return out.empty() ? "session" : out;
}

// start_virtual_cuda builds the same string from an id it has already sanitized. Change both
// prefixes together, or this no longer names the container a start creates.
std::string container_name_for(std::string_view session_id) {
    return "velotrix-vcuda-" + sanitized_session_id(session_id);
}

// The container is named by a small JSON object, written as lower-case hex. Its first byte '{' is
// 0x7b: the high half 7 gives '7', the low half 11 gives 'b'.
std::string attached_container_uri(const std::string& container_name) {
    static const char digits[] = "0123456789abcdef";
    std::string compact = json::compact(json::Json{{"containerName", container_name}});
    std::string hex;
    // Must be unsigned: a negative char shifted right would index before the digits table.
    for (unsigned char c : compact) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 0x0F]);
    }
    return "vscode-remote://attached-container+" + hex + "/workspace";
}

namespace {

// Why the server's answer cannot be used, or nullopt when it can.
std::optional<std::string> refused_server_answer(std::uint16_t serverPort, const std::string& sshHostname,
                                                 const std::string& sshUser, const std::string& clientImage) {
    // The first failed check decides the message, in the order port, hostname, image, user.
    if (serverPort != cuda_rpc_port) return "the server returned an unsupported CUDA RPC port";
    if (!valid_ssh_hostname(sshHostname)) return "the server returned an invalid SSH hostname";
    if (!valid_client_image(clientImage)) return "the server returned an invalid client image";
    // Comparing with one fixed name also means the user needs no character check before it goes
    // into ssh's arguments.
    if (sshUser != "root") return "the experimental image currently supports only its isolated root user";
    return std::nullopt;
}

struct LocalTools {
    std::string docker;
    std::string ssh;
    std::string cloudflared;
};

// The three programs are looked up before the engine is asked, so a missing program is reported
// ahead of a stopped engine. The engine's own message is passed on unchanged.
std::expected<LocalTools, std::string> find_local_tools() {
    auto docker = find_docker();
    if (!docker) return std::unexpected("Docker is required for Virtual CUDA");
    auto ssh = find_ssh();
    if (!ssh) return std::unexpected("OpenSSH is required for Virtual CUDA");
    auto cloudflared = find_cloudflared();
    if (!cloudflared) return std::unexpected("cloudflared is required for the secure CUDA tunnel");
    if (auto engine = check_docker_engine(*docker); !engine) return std::unexpected(engine.error());
    return LocalTools{*docker, *ssh, *cloudflared};
}

struct KeyFiles {
    fs::path key;
    fs::path known_hosts;
};

// The session's private key, owner-only, beside the known hosts of every session.
std::expected<KeyFiles, std::string> write_session_key(const std::string& sanitized, const std::string& privateKey) {
    fs::path app_data = platform::app_data_dir();
    if (app_data.empty()) return std::unexpected("could not resolve Velotrix app-data: no application data folder");
    fs::path state_dir = app_data / "virtual-cuda";
    std::error_code ec;
    // A directory that already exists is no error here, so every start can call this.
    fs::create_directories(state_dir, ec);
    if (ec) return std::unexpected("could not create Virtual CUDA state directory: " + ec.message());
    KeyFiles files{state_dir / (sanitized + ".key"), state_dir / "known_hosts"};
    // ssh refuses a private key that other users can read, so the file's mode matters as much as
    // its content.
    if (auto written = platform::write_private_file(files.key, privateKey); !written)
        return std::unexpected("could not write the ephemeral SSH key: " + written.error());
    return files;
}

// ssh forwarding the local port to the server's CUDA RPC port, through cloudflared.
std::expected<Process, std::string> start_tunnel(const LocalTools& tools, const KeyFiles& keys,
                                                 const std::string& local_port, std::uint16_t serverPort,
                                                 const std::string& sshUser, const std::string& sshHostname) {
    ProcessOptions tunnel_options;
    tunnel_options.argv = {tools.ssh,
                           "-N",
                           "-T",
                           "-i",
                           keys.key.string(),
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
                           "UserKnownHostsFile=" + keys.known_hosts.string(),
                           "-o",
                           "ProxyCommand=" + tools.cloudflared + " access tcp --hostname " + sshHostname,
                           sshUser + "@" + sshHostname};
    // Nothing reads ssh's output, so its exit status is the only account of a failure.
    tunnel_options.in = platform::Stdin::Null;
    tunnel_options.out = Stream::Discard;
    tunnel_options.err = Stream::Discard;
    return Process::start(tunnel_options);
}

// Why the tunnel did not come up. One that exited has nothing left to end.
struct TunnelFailure {
    std::string message;
    bool exited = false;
};

// Tries every 250 ms for up to 30 seconds. ssh opens its local port only after logging in, so a
// port that accepts shows that the login worked, not that the remote service answers;
// probe_remote_gpu finds that out. The steady clock keeps the deadline right when the system time
// is changed.
std::expected<void, TunnelFailure> wait_for_tunnel(Process& tunnel, std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(TunnelFailure{"timed out establishing the secure CUDA tunnel", false});
        if (platform::loopback_port_accepts(port)) return {};
        if (auto status = tunnel.try_wait())
            return std::unexpected(
                TunnelFailure{"the secure CUDA tunnel exited early (" + status->describe() + ")", true});
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// Callers have to tell two failures apart: no result when Docker could not be run, and a result
// whose status is not success. Both output streams are treated alike.
auto docker_run(const std::string& docker, std::vector<std::string> args, Stream streams) {
    ProcessOptions options;
    options.argv.push_back(docker);
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.out = streams;
    options.err = streams;
    return platform::run(options);
}

// The client image (pulled when missing) running as the session's container, the workspace
// mounted and the tunnel's local port as its CUDA server.
std::expected<void, std::string> start_container(const std::string& docker, const std::string& clientImage,
                                                 const std::string& container, const std::string& sanitized,
                                                 const std::string& local_port, const fs::path& workspace_path) {
    // Exits with a failure when the image is not present locally. If Docker could not be run at
    // all, the pull is tried too and supplies the error message.
    auto inspected = docker_run(docker, {"image", "inspect", clientImage}, Stream::Discard);
    if (!inspected || !inspected->status.success()) {
        auto pulled = docker_run(docker, {"pull", clientImage}, Stream::Discard);
        if (!pulled) return std::unexpected("could not pull the Virtual CUDA client image: " + pulled.error());
        if (!pulled->status.success())
            return std::unexpected("Docker could not pull the configured Virtual CUDA client image");
    }

    (void)docker_run(docker, {"rm", "-f", container}, Stream::Discard);

    // The name has just been freed, as a container left over from an earlier run would make --name
    // fail. "sleep infinity" keeps the container alive for later exec calls, and --rm has Docker
    // delete it once it stops. Output is captured for the error message.
    auto run = docker_run(docker,
                          {"run",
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
    if (!run) return std::unexpected("could not run the local CUDA container: " + run.error());
    if (!run->status.success())
        return std::unexpected("could not start the local CUDA container: " + trim(utf8_lossy(run->err)));
    return {};
}

// The remote GPU's name as the container's CUDA sees it.
std::expected<std::string, std::string> probe_remote_gpu(const std::string& docker, const std::string& container) {
    // The assert turns a missing CUDA device into a failing exit status, with the traceback on the
    // error stream as the reason. A name on the output shows that container, tunnel and remote
    // service work together.
    auto probe = docker_run(docker,
                            {"exec", container, "python3", "-c",
                             "import torch; assert torch.cuda.is_available(); print(torch.cuda.get_device_name(0))"},
                            Stream::Capture);
    if (!probe) return std::unexpected("could not verify the remote CUDA device: " + probe.error());
    if (!probe->status.success())
        return std::unexpected("the remote CUDA probe failed: " + trim(utf8_lossy(probe->err)));
    return trim(utf8_lossy(probe->out));
}

}  // namespace

// The checks up to the tool search change nothing and can simply return. Once the key file exists,
// each failure has to undo what is there: the key alone, then tunnel and key through
// abandon_tunnel, and after the session is built all of it through stop_session. A new step needs
// the cleanup that fits its place.
StartOutcome start_virtual_cuda(std::string sessionId, std::string sshHostname, std::string sshUser,
                                std::string privateKey, std::uint16_t serverPort, std::string clientImage,
                                std::string workspace, std::string editor) {
    if (auto refused = refused_server_answer(serverPort, sshHostname, sshUser, clientImage)) return failed(*refused);

    std::error_code ec;
    // Gives an absolute path without symbolic links and fails when the folder is missing. Docker
    // needs it absolute, since -v takes a bare name for a named volume.
    fs::path workspace_path = fs::canonical(platform::path_from_text(workspace), ec);
    if (ec || !fs::is_directory(workspace_path, ec))
        return failed("Choose an existing local workspace folder before starting Virtual CUDA");

    auto tools = find_local_tools();
    if (!tools) return failed(tools.error());

    // Has to come before the new key is written: both sessions use the same key path and container
    // name, so a later stop would remove the new session's. A failure is ignored, because
    // start_container removes the container name once more.
    if (auto previous = take_session(sessionId)) (void)stop_session(*previous);

    const std::string sanitized = sanitized_session_id(sessionId);
    auto keys = write_session_key(sanitized, privateKey);
    if (!keys) return failed(keys.error());

    // Chosen here instead of by ssh, because both the forward and the container's environment need
    // the number.
    auto port = platform::reserve_loopback_port();
    if (!port) {
        remove_key(keys->key);
        return failed("could not reserve a local port: " + port.error());
    }
    const std::string local_port = std::to_string(*port);

    auto tunnel = start_tunnel(*tools, *keys, local_port, serverPort, sshUser, sshHostname);
    if (!tunnel) {
        remove_key(keys->key);
        return failed("could not start the secure CUDA tunnel: " + tunnel.error());
    }
    // For the stretch in which the tunnel runs but no session owns it yet.
    auto abandon_tunnel = [&](std::string message) {
        end_tunnel(*tunnel);
        remove_key(keys->key);
        return failed(std::move(message));
    };
    if (auto up = wait_for_tunnel(*tunnel, *port); !up) {
        // A tunnel that exited by itself has already been collected by try_wait, so only the key
        // file is left to remove.
        if (!up.error().exited) return abandon_tunnel(std::move(up.error().message));
        remove_key(keys->key);
        return failed(std::move(up.error().message));
    }

    const std::string container = "velotrix-vcuda-" + sanitized;
    if (auto started = start_container(tools->docker, clientImage, container, sanitized, local_port, workspace_path);
        !started)
        return abandon_tunnel(std::move(started.error()));

    // Takes the tunnel over; from here on abandon_tunnel would act on a moved-from handle, so
    // failures go through stop_session.
    VirtualCudaSession session{std::move(*tunnel), container, keys->key, tools->docker};
    auto gpu = probe_remote_gpu(tools->docker, container);
    if (!gpu) {
        (void)stop_session(session);
        return failed(std::move(gpu.error()));
    }

    StartOutcome out;
    out.ok = true;
    out.containerName = container;
    out.shellCommand = "docker exec -it " + container + " bash";
    out.gpu = std::move(*gpu);
    out.localPort = *port;
    // An editor that cannot be opened does not fail the start. The session keeps running and the
    // warning names the shell command to use instead.
    if (auto attached = attach_editor(editor, container); !attached) {
        out.warning = "GPU connected. Automatic editor attachment was unavailable (" + attached.error() + "); use `" +
                      *out.shellCommand + "`.";
    }
    // False means the registry was closed while this start was under way. insert_session has then
    // already stopped the session, and the finished outcome is dropped.
    if (!insert_session(sessionId, std::move(session))) return failed("Velotrix is closing: the session was stopped");
    return out;
}

// An id without a session counts as success, so stopping twice is harmless. The session leaves the
// registry before Docker is asked, so an error is reported once and a second call answers ok.
StopOutcome stop_virtual_cuda(std::string sessionId) {
    auto session = take_session(sessionId);
    if (!session) return {};
    auto stopped = stop_session(*session);
    if (stopped) return {};
    return StopOutcome{false, stopped.error()};
}

namespace {
// Emptying the map and setting the flag under one lock leaves no gap: a session finishing its
// start is either in the map already and stopped below, or finds the registry closed and is
// stopped by insert_session.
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

// Sessions still starting, or already taken out to be stopped, are not counted.
std::size_t running_virtual_cuda_sessions() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.sessions.size();
}

void set_folder_picker(FolderPicker picker) {
    std::lock_guard lock(picker_mutex());
    picker_slot() = std::move(picker);
}

// Copies the picker under the lock and calls it outside, since a dialog can stay open for long and
// would block set_folder_picker meanwhile. Null stands both for no picker and for a cancelled
// dialog.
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

#pragma once
// Child processes: always an explicit argument list, never a shell.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velotrix::platform {

enum class Stream { Capture, Discard, Inherit };
enum class Stdin { Null, Pipe, Inherit };

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program: a path, or a name looked up on PATH
    Stream out = Stream::Capture;
    Stream err = Stream::Capture;
    Stdin in = Stdin::Null;
    std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the inherited environment
    std::optional<std::filesystem::path> cwd;
    bool new_session = false;  // Linux: start in a session of its own (detached launchers)
    bool no_window = true;     // Windows: CREATE_NO_WINDOW for console tools
    // Each captured stream keeps at most its last `capture_limit` bytes; what came before is
    // dropped (Output::out_cut / err_cut), so a chatty child cannot fill memory.
    std::size_t capture_limit = kCaptureLimit;
    static constexpr std::size_t kCaptureLimit = std::size_t{16} << 20;
};

struct ExitStatus {
    bool exited = false;  // ended by exit(); otherwise by a signal
    int code = -1;        // exit code when exited
    int signal = 0;       // signal number when killed
    bool success() const { return exited && code == 0; }
    std::string describe() const;  // "exit status: 3" or "signal: 9 (SIGKILL)"
};

struct Output {
    ExitStatus status;
    std::string out;       // captured standard output (empty unless captured)
    std::string err;       // captured standard error
    bool out_cut = false;  // the start of standard output was dropped at the capture limit
    bool err_cut = false;
};

// A running child. Destroying a handle that was never waited kills and reaps the child.
class Process {
public:
    // Fails only when the program could not be started; the text is the operating system's
    // description ("No such file or directory (os error 2)").
    static std::expected<Process, std::string> start(const ProcessOptions& options);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    int pid() const;
    // Writes all of data to the child's standard input (Stdin::Pipe only).
    std::expected<void, std::string> write_stdin(std::string_view data);
    void close_stdin();
    // Waits for exit while draining both captured streams concurrently.
    std::expected<Output, std::string> wait();
    // Non-blocking: the status once the child has exited. Captured output is kept until wait().
    std::optional<ExitStatus> try_wait();
    void kill();
    // Lets the child run on after this handle is gone; it is reaped in the background. Answers its pid.
    int detach();

    struct Impl;

private:
    explicit Process(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts, waits, returns the captured output. Start failure is kept apart from a non-zero exit.
std::expected<Output, std::string> run(const ProcessOptions& options);

// Starts a child that outlives the call and is never waited for; answers its process id.
std::expected<int, std::string> spawn_detached(const ProcessOptions& options);
// The same, with `input` written to its standard input, which is then closed: a secret handed
// this way never shows on a command line.
std::expected<int, std::string> spawn_detached_with_input(const ProcessOptions& options, std::string_view input);

// Ends every child that a Process handle still owns (detached children are not owned), for the
// program's end while commands are still waiting on theirs.
void end_running_children();

// Children that one piece of work starts (a seller's chunk and its render) can be ended together
// while every other child of the program runs on. A group is a number from new_child_group();
// children started on a thread belong to the group its ChildGroupScope set (0: none).
std::uint64_t new_child_group();
std::uint64_t current_child_group();
class ChildGroupScope {
public:
    explicit ChildGroupScope(std::uint64_t group);
    ~ChildGroupScope();
    ChildGroupScope(const ChildGroupScope&) = delete;
    ChildGroupScope& operator=(const ChildGroupScope&) = delete;

private:
    std::uint64_t previous_;
};
// Ends the owned children of the group (not those of other groups, nor detached ones).
void end_children_of(std::uint64_t group);

// Full path of an executable name found on PATH (on Windows also with PATHEXT).
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The system's program that opens a URL in the user's browser ("xdg-open"; Windows: "explorer").
const char* url_opener();

// Starts the program afresh with `argv` (argv[0] its path). Linux replaces this process (execv);
// Windows starts a new copy and ends this one. Returns only when that failed, with the reason.
std::string restart_process(const std::vector<std::string>& argv);

// The value of an environment variable, if set.
std::optional<std::string> env_var(const char* name);

}  // namespace velotrix::platform

// What child processes do the same way on every system, on top of Process.
#include <atomic>
#include <cstdlib>

#include "platform/process.hpp"

#ifdef _WIN32
#include "platform/wide_text_windows.hpp"
#endif

namespace velotrix::platform {
namespace {

thread_local std::uint64_t thread_child_group = 0;

}  // namespace

std::uint64_t new_child_group() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

std::uint64_t current_child_group() { return thread_child_group; }

ChildGroupScope::ChildGroupScope(std::uint64_t group) : previous_(thread_child_group) { thread_child_group = group; }
ChildGroupScope::~ChildGroupScope() { thread_child_group = previous_; }

std::expected<Output, std::string> run(const ProcessOptions& options) {
    auto p = Process::start(options);
    if (!p) return std::unexpected(p.error());
    return p->wait();
}

std::expected<int, std::string> spawn_detached(const ProcessOptions& options) {
    ProcessOptions opts = options;
    if (opts.out == Stream::Capture) opts.out = Stream::Discard;
    if (opts.err == Stream::Capture) opts.err = Stream::Discard;
    if (opts.in == Stdin::Pipe) opts.in = Stdin::Null;
    opts.new_session = true;
    auto child = Process::start(opts);
    if (!child) return std::unexpected(child.error());
    return child->detach();
}

std::expected<int, std::string> spawn_detached_with_input(const ProcessOptions& options, std::string_view input) {
    ProcessOptions opts = options;
    if (opts.out == Stream::Capture) opts.out = Stream::Discard;
    if (opts.err == Stream::Capture) opts.err = Stream::Discard;
    opts.in = Stdin::Pipe;
    opts.new_session = true;
    auto child = Process::start(opts);
    if (!child) return std::unexpected(child.error());
    // A child that ends before reading leaves its input unread; it is started all the same.
    (void)child->write_stdin(input);
    child->close_stdin();
    return child->detach();
}

std::optional<std::string> env_var(const char* name) {
#ifdef _WIN32
    // The narrow environment is in the ANSI code page; values are handed on as UTF-8.
    const wchar_t* v = _wgetenv(widen(name).c_str());
    if (!v) return std::nullopt;
    return narrow(v);
#else
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
#endif
}

}  // namespace velotrix::platform

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "build_config.hpp"
#include "common/utf8.hpp"
#include "platform/autostart.hpp"
#include "platform/fd_linux.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::platform {

namespace fs = std::filesystem;

namespace {

// An entry is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t entry_limit = 64 * 1024;

fs::path entry_file() {
    // A relative XDG_CONFIG_HOME does not count: the entry then goes under ~/.config.
    fs::path base;
    if (auto value = env_var("XDG_CONFIG_HOME"); value && fs::path(*value).is_absolute())
        base = *value;
    else
        base = home_dir() / ".config";
    return base / "autostart" / (std::string(config::identifier) + ".desktop");
}

// A value of type string: a backslash is the escape character.
std::string string_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The program as the first word of Exec: always quoted, so no path character is read as a shell's,
// with the characters the quoting reserves escaped, then written as a string value. A % would be
// read as a field code.
std::string exec_value(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    return string_value(quoted) + " " + login_start_argument;
}

// A path a desktop entry can name: absolute, UTF-8, no control characters (a line break would end
// the value).
std::expected<std::string, std::string> entry_path(const fs::path& program) {
    const std::string text = program.string();
    if (!program.is_absolute()) return std::unexpected("a relative path cannot start the program at login: " + text);
    if (!valid_utf8(text))
        return std::unexpected(std::string("a path that is not UTF-8 cannot start the program at login"));
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return std::unexpected(std::string("a path with a control character cannot start the program at login"));
    return text;
}

std::string entry_text(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           std::string(config::product_name) +
           "\n"
           "Exec=" +
           exec_value(program) +
           "\n"
           "TryExec=" +
           string_value(program) +
           "\n"
           "X-GNOME-Autostart-enabled=true\n"
           "NoDisplay=true\n";
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Whether the session would start `program` from this entry: its Exec is the one written for it,
// and neither Hidden nor the desktop's own switch turned it off.
bool starts(std::string_view text, const std::string& program) {
    const std::string exec = exec_value(program);
    bool in_entry = false, named = false, disabled = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (!in_entry || eq == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, eq)), value = trimmed(line.substr(eq + 1));
        if (key == "Exec") named = value == exec;
        if (key == "Hidden" && value == "true") disabled = true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") disabled = true;
    }
    return named && !disabled;
}

// The entry in one rename of a sibling: the rename replaces whatever has the name (a link too)
// instead of writing through it.
std::expected<void, std::string> write_entry(const fs::path& file, std::string_view content) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(file.parent_path().string() + ": " + error_code_text(ec));
    remove_replace_leftovers(file);
    std::string temp = file.string() + replace_temp_infix + "XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) return std::unexpected(file.parent_path().string() + ": " + errno_text(errno));
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(file.string() + ": " + why);
    };
    if (::fchmod(fd.get(), 0644) != 0) return fail(errno_text(errno));
    if (auto written = write_all(fd.get(), content); !written) return fail(written.error());
    if (::fsync(fd.get()) != 0) return fail(errno_text(errno));
    if (::close(fd.release()) != 0) return fail(errno_text(errno));
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno_text(errno));
    Fd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::fsync(folder.get()) != 0) return std::unexpected(file.string() + ": " + errno_text(errno));
    return {};
}

}  // namespace

std::expected<StartAtLogin, std::string> start_at_login(const fs::path& program) {
    auto path = entry_path(program);
    if (!path) return std::unexpected(path.error());
    const fs::path file = entry_file();
    // A link or anything but a regular file in the entry's place is not an entry this program wrote.
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return StartAtLogin::Off;
        return std::unexpected(file.string() + ": " + errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(file.string() + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > entry_limit) return StartAtLogin::Off;
    std::string text(entry_limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(file.string() + ": " + errno_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > entry_limit) return StartAtLogin::Off;
    text.resize(got);
    return starts(text, *path) ? StartAtLogin::On : StartAtLogin::Off;
}

std::expected<void, std::string> set_start_at_login(StartAtLogin state, const fs::path& program) {
    const fs::path file = entry_file();
    if (state == StartAtLogin::Off) {
        // unlink removes a link itself, never what it points to.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
            return std::unexpected(file.string() + ": " + errno_text(errno));
        return {};
    }
    auto path = entry_path(program);
    if (!path) return std::unexpected(path.error());
    return write_entry(file, entry_text(*path));
}

}  // namespace velotrix::platform

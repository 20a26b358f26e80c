#pragma once
// The desktop around a window whose pages a browser shows: native file choosers and questions,
// the default handler for a link, the file manager, bringing a process's window forward, the
// program's link scheme and the browser that hosts the app window.
//
// On Linux the WebKitGTK window brings its own toolkit for the dialogs, the opener and the file
// manager; there only `register_link_scheme` (the desktop entry declares the scheme) and
// `app_browser` are defined.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velotrix::platform {

struct FileChoice {
    std::string title;
    bool folder = false;
    bool multiple = false;
    // (name, extensions without the dot)
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    std::optional<std::filesystem::path> start;  // a folder to open in, or a file to preselect
};

// Blocks until the user answers: the chosen paths, none when cancelled. The dialog belongs to the
// window of process `owner_pid` when it has one. Any thread.
std::expected<std::vector<std::string>, std::string> choose_files(const FileChoice& choice, int owner_pid);

// OK or Cancel; blocks until answered. Any thread.
std::expected<bool, std::string> ask_ok_cancel(const std::string& title, const std::string& message, int owner_pid);

// An error the user must see before the program ends (there may be no console); blocks until read.
void tell_user(const std::string& title, const std::string& message);

// The user's default handler for a link the caller has already checked.
std::expected<void, std::string> open_with_default(const std::string& uri);

// The file manager on the file's folder, with the file selected.
std::expected<void, std::string> reveal_in_folder(const std::filesystem::path& path);

// Restores and raises the top-level window of process `pid`, if it shows one.
void bring_forward(int pid);

// Makes `scheme:` links start `executable` with the link as its one argument, for this user only.
// Answers whether anything had to be written (false when the registration was already this one).
std::expected<bool, std::string> register_link_scheme(const std::string& scheme, const std::string& description,
                                                      const std::filesystem::path& executable);

// The browser that shows the pages in an app window: Microsoft Edge on Windows, Chromium on Linux.
std::optional<std::filesystem::path> app_browser();

}  // namespace velotrix::platform

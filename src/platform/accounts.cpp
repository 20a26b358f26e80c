/*
 * Maps an account id to its folder and files under the application data folder. account_file takes
 * the folder from account_dir, so an id that plain_name turns down stops it before the disk is
 * touched; after that it may move an old shared file into the account's folder.
 */
#include "platform/accounts.hpp"

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"

namespace velotrix::platform {

namespace fs = std::filesystem;

namespace {

bool plain_name(std::string_view account) {
    if (account.empty() || account.size() > 128) return false;
    // Spelled-out ASCII ranges do not vary with the locale, and they refuse dots, slashes and the
    // bytes of a non-ASCII letter.
    return std::ranges::all_of(account, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace

std::expected<fs::path, std::string> account_dir(const fs::path& app_data, std::string_view account) {
    if (!plain_name(account)) return std::unexpected(std::string("not a signed-in account"));
    return app_data / "accounts" / fs::path(std::string(account));
}

std::expected<fs::path, std::string> account_file(const fs::path& app_data, std::string_view account,
                                                  std::string_view name) {
    auto dir = account_dir(app_data, account);
    if (!dir) return std::unexpected(dir.error());
    const fs::path file = *dir / fs::path(std::string(name));
    const fs::path legacy = app_data / fs::path(std::string(name));
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as the account's own
    // file and the rename does not replace it.
    if (fs::exists(fs::symlink_status(file, ec)) || !is_regular_no_follow(legacy)) return file;
    fs::create_directories(*dir, ec);
    // A rename, not a copy: the old file must not be offered to the next account as well.
    fs::rename(legacy, file, ec);
    return file;
}

}  // namespace velotrix::platform

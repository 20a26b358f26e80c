#pragma once
// What the program keeps for one signed-in account (its render jobs, its hosting switch and
// finished chunks) lives in a folder of that account's own under the application data folder, so
// that signing out and in as someone else on the same machine shows them nothing of the last user.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velotrix::platform {

// The account's folder: app data / "accounts" / the sign-in service's user id. The id comes from
// the pages, so it is refused unless it is a plain name (letters, digits, '-', '_', at most 128).
std::expected<std::filesystem::path, std::string> account_dir(const std::filesystem::path& app_data,
                                                              std::string_view account);

// The account's file `name`. Files kept before there were accounts (directly in the application
// data folder) are taken over by the first account that asks for that name: on a machine that
// had one user, that is the user who kept them.
std::expected<std::filesystem::path, std::string> account_file(const std::filesystem::path& app_data,
                                                               std::string_view account, std::string_view name);

}  // namespace velotrix::platform

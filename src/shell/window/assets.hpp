#pragma once
// The UI's production build, linked into the executable as Brotli-compressed files.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velotrix::window {

struct EmbeddedFile {
    std::string_view path;  // relative to the build folder, '/' separated, sorted
    std::size_t offset = 0;
    std::size_t compressed = 0;
    std::size_t size = 0;
};

struct AssetTable {
    std::span<const EmbeddedFile> files;
    const unsigned char* blob = nullptr;
    const EmbeddedFile* find(std::string_view path) const;
};

// The table generated at build time from ui/dist (or the fallback page).
const AssetTable& embedded_assets();

// The file a request path is served from: the path unchanged (empty meaning "index.html"), then
// with ".html", then with "/index.html", and finally "index.html".
std::string resolve_asset_path(std::string_view request_path, const std::function<bool(std::string_view)>& exists);

std::string_view mime_type(std::string_view path);

struct ServedAsset {
    std::string path;
    std::string mime;
    std::string body;  // decompressed
};

// Decodes the URL path of a request (leading '/', percent escapes) and serves it by the rule above.
std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view url_path);

}  // namespace velotrix::window

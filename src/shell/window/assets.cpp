/*
 * Serves UI files from a Brotli blob inside the executable. A request URL loses its query and
 * fragment, is percent-decoded and is then matched to a table entry, with index.html as the last
 * resort. The entry gives the offset and sizes used to decompress the body, and the matched path,
 * not the requested one, decides the MIME type. Lookup is a binary search, so the table must be
 * sorted by path.
 */
#include "shell/window/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace velotrix::window {
namespace {

// Returns -1 for a character that is not a hex digit, which percent_decode uses to spot a
// malformed escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// In "a%20b" the digits 2 and 0 give 32, a space, and both are skipped. An incomplete or malformed
// escape, such as the "%" in "100%" or "%zz", is kept as it stands, and "+" is not turned into a
// space.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

// lower_bound gives the first path not less than the one sought, so equality still has to be
// checked. The returned pointer refers into files and lives as long as that storage.
const EmbeddedFile* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

std::string resolve_asset_path(std::string_view request_path, const std::function<bool(std::string_view)>& exists) {
    std::string path(request_path);
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) return "index.html";
    // "/system/" is trimmed to "system", then tried as "system", "system.html" and
    // "system/index.html".
    for (const auto& candidate : {path, path + ".html", path + "/index.html"})
        if (exists(candidate)) return candidate;
    // Returned without asking exists, so a caller must still handle a missing index.html.
    return "index.html";
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> types{{
        {".html", "text/html"},        {".htm", "text/html"},
        {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"},
        {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},     {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},
        {".avif", "image/avif"},       {".ico", "image/x-icon"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},
        {".mp4", "video/mp4"},         {".webm", "video/webm"},
    }};
    // The directory part is cut off first, so a dot in a folder name, as in "dir.v2/noext", is not
    // taken for an extension.
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [suffix, type] : types)
        if (ext == suffix) return type;
    return "application/octet-stream";
}

std::expected<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view url_path) {
    // The cut comes before decoding, so an escaped %3F or %23 stays part of the file name. Without
    // either mark, find_first_of gives npos and substr keeps the whole path.
    auto query = url_path.find_first_of("?#");
    auto decoded = percent_decode(url_path.substr(0, query));
    auto resolved = resolve_asset_path(decoded, [&](std::string_view p) { return table.find(p) != nullptr; });
    const EmbeddedFile* file = table.find(resolved);
    if (!file) return std::unexpected("not found: " + resolved);

    ServedAsset asset;
    asset.path = resolved;
    asset.mime = std::string(mime_type(resolved));
    asset.body.resize(file->size);
    // Holds the room in the body on entry and the number of bytes written on return. A result that
    // differs from the recorded size is an error, so a partial body is not served. Empty files
    // skip decompression.
    std::size_t out_size = file->size;
    if (file->size > 0 &&
        (BrotliDecoderDecompress(file->compressed, table.blob + file->offset, &out_size,
                                 reinterpret_cast<std::uint8_t*>(asset.body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
         out_size != file->size))
        return std::unexpected("corrupt embedded file: " + resolved);
    return asset;
}

}  // namespace velotrix::window

/*
 * Checks path lookup, MIME types and decompression of embedded files. The lookup rule runs against
 * a plain set of names, while serving runs against a small table compressed in memory, which lets
 * a test damage its bytes. The last test opens the table really built into the program.
 */
#include "shell/window/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace velotrix::window {
namespace {

// The set holds both "render" and "render.html", so the "/render" case shows which candidate wins.
// A missing script also gets index.html, just like an unknown route.
TEST(Assets, LookupRule) {
    // std::less<> lets contains take a string_view without building a std::string.
    const std::set<std::string, std::less<>> files{"index.html",  "system/index.html", "billing/success/index.html",
                                                   "render.html", "assets/app.js",     "render"};
    auto exists = [&](std::string_view p) { return files.contains(p); };
    struct Case {
        const char* request;
        const char* served;
    };
    const Case cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"/assets/app.js", "assets/app.js"},
        {"/system", "system/index.html"},
        {"/system/", "system/index.html"},
        {"/billing/success", "billing/success/index.html"},
        {"/render", "render"},  // the path unchanged comes first
        {"/nowhere/at/all", "index.html"},
        {"/assets/missing.js", "index.html"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_asset_path(c.request, exists), c.served) << c.request;
}

// Covers an extension in capitals and a dot that belongs to a folder rather than the file name.
TEST(Assets, MimeTypes) {
    EXPECT_EQ(mime_type("index.html"), "text/html");
    EXPECT_EQ(mime_type("assets/index-4f2a.js"), "text/javascript");
    EXPECT_EQ(mime_type("assets/INDEX.CSS"), "text/css");
    EXPECT_EQ(mime_type("favicon.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type("fonts/a.woff2"), "font/woff2");
    EXPECT_EQ(mime_type("x.wasm"), "application/wasm");
    EXPECT_EQ(mime_type("dir.v2/noext"), "application/octet-stream");
}

// A table built here the way the build tool builds the real one.
class SmallTable {
public:
    // Files must be given in path order, because AssetTable::find searches by halves and nothing
    // here sorts them.
    explicit SmallTable(std::vector<std::pair<std::string, std::string>> files) {
        for (auto& [name, data] : files) {
            // The buffer starts at the largest size the encoder may need; size then drops to the
            // bytes really written, and just those are appended to the blob.
            std::string packed(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
            std::size_t size = packed.size();
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                  reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(packed.data()));
            names_.push_back(name);
            // The offset is the blob's length before this file is appended, so the entry has to be
            // added first. Its path stays empty until names_ has stopped growing.
            entries_.push_back({"", blob_.size(), size, data.size()});
            blob_.append(packed.data(), size);
        }
        // Growing names_ can move its strings, and short ones keep their characters inside the
        // string object, so views taken earlier could dangle.
        for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].path = names_[i];
    }
    // The result only points into this object, so it must not outlive it.
    AssetTable table() const { return {entries_, reinterpret_cast<const unsigned char*>(blob_.data())}; }
    // Gives write access for damaging bytes in place; changing the length could move the storage
    // under a table already handed out.
    std::string& blob() { return blob_; }

private:
    std::vector<std::string> names_;
    std::vector<EmbeddedFile> entries_;
    std::string blob_;
};

// The names are listed in sorted order, and index.html comes last so that its data ends the blob.
TEST(Assets, ServesDecompressedFilesByTheRule) {
    SmallTable small({{"a b.js", "console.log('a b')"},
                      {"billing/success/index.html", "<p>paid</p>"},
                      {"index.html", "<!doctype html><title>Velotrix</title>"}});
    auto table = small.table();

    // The query is dropped before lookup, and the folder name then leads to its index.html.
    auto page = serve_asset(table, "/billing/success?session=1");
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->path, "billing/success/index.html");
    EXPECT_EQ(page->mime, "text/html");
    EXPECT_EQ(page->body, "<p>paid</p>");

    auto escaped = serve_asset(table, "/a%20b.js");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->body, "console.log('a b')");

    auto unknown = serve_asset(table, "/no/such/route");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->path, "index.html");

    // A damaged blob is an error, never a truncated page.
    small.blob()[small.blob().size() - 3] ^= 0x5a;
    // The changed byte lies near the end of the blob, inside the data of index.html, so
    // decompressing that file has to fail.
    EXPECT_FALSE(serve_asset(small.table(), "/index.html"));
}

// Finding "<title>" in the body shows that the entry page was decompressed to readable HTML, not
// merely found in the table.
TEST(Assets, EmbeddedBuildHasAnEntryPage) {
    const auto& table = embedded_assets();
    auto entry = serve_asset(table, "/");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->mime, "text/html");
    EXPECT_NE(entry->body.find("<title>"), std::string::npos);
}

}  // namespace
}  // namespace velotrix::window

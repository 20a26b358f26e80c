#pragma once
// Moving bytes between a local file and a pre-signed storage URL: one plain request per
// transfer, streamed between the file and the socket so memory does not grow with the file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "marketplace/failure.hpp"

namespace velotrix::transfer {

using Json = json::Json;

struct TransferOutcome {
    bool ok = false;
    std::uint64_t bytes = 0;  // the file size; 0 when not ok
    std::optional<std::string> error;
    // Why it failed, by kind (another try worth it, a full disk), with `error` as its text.
    std::optional<marketplace::Failure> failure;

    Json to_json() const;  // {"ok", "bytes", "error"} in that order
};

// Whether a transfer failed with a passing fault (marketplace::with_retries asks).
bool passing_fault(const TransferOutcome& outcome);

// Whole-exchange limit of one transfer (connection, request and the complete body).
inline constexpr std::chrono::milliseconds default_transfer_timeout{300000};

struct TransferOptions {
    std::chrono::milliseconds timeout = default_transfer_timeout;
    // Called as the body travels: (bytes so far, total or 0 when unknown). An upload's last call
    // has the whole file.
    std::function<void(std::uint64_t, std::uint64_t)> on_progress;
    // A download stops before its file would pass this many bytes. (It also stops at the
    // Content-Length the storage states.)
    std::optional<std::uint64_t> max_bytes;
    // A download stops before it would leave less than this much free space on the destination's disk.
    std::uint64_t keep_free_bytes = 0;
};

// "2 GiB", "512 MiB", "1500 bytes": sizes in failure texts.
std::string size_text(std::uint64_t bytes);

// GET url into dest (parent folders created). The body lands in a temporary file beside dest
// and replaces it only once complete, so a failure leaves no partial file and keeps an
// existing dest intact. Refusal: error "GET 403 Forbidden". The file holds the bytes as sent (a
// compressed answer stays compressed).
TransferOutcome download(std::string_view url, const std::filesystem::path& dest, const TransferOptions& options = {});

// Where the file of an upload lies. A folder others write into (a render worker's output) may hold
// a link to the user's own files or a FIFO that never ends: from there only a regular file, looked
// at and opened without following links, is sent ("not a regular file" otherwise).
enum class Source { Chosen, Untrusted };

// PUT the raw bytes of src to url (no authorization, no content type). Refusal: "PUT 403 Forbidden".
TransferOutcome upload(const std::filesystem::path& src, std::string_view url, const TransferOptions& options = {},
                       Source source = Source::Chosen);

}  // namespace velotrix::transfer

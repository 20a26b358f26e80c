#pragma once
// Whether a frame file already in the output folder counts as brought home, so that it is kept
// rather than fetched again. A download cut off by a crash or a power failure leaves a file of the
// right name but not the whole image; it must never pass for one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velotrix::render_live {

// A regular file (never a link) that has exactly the size storage states for the frame, or, where
// storage states none, holds a whole PNG: the signature first and the IEND chunk last.
bool frame_is_home(const std::filesystem::path& file, std::optional<std::uint64_t> stated_size);

// The bytes of a whole PNG file, as far as its first and last bytes tell.
bool whole_png(std::string_view head, std::string_view tail);

}  // namespace velotrix::render_live

#pragma once
// The one Blender search, shared by scene reading and the seller's local renders.

#include <optional>
#include <string>

namespace velotrix::render_live {

// A program string to start: a bare name resolved through the executable search ("blender")
// or a path. Order: $VELOTRIX_BLENDER when it names an existing path; "blender" when
// `blender --version` exits 0; the usual install places of this operating system.
// May start Blender once; shares nothing, callable from any thread.
std::optional<std::string> find_blender();

}  // namespace velotrix::render_live

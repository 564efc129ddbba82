// Shader programs for the GL passes that paint callbacks run themselves (the
// bloom intro's halo, the sky). A GL context must be current.
#pragma once
#include <cstdint>
#include <optional>

#include "base/result.h"

namespace brinvel::gui {

// One triangle over the whole viewport from the vertex index alone (draw 3
// vertices with an empty vertex array); passes `uv`, 0 to 1 across the viewport.
extern const char* const FULL_VIEWPORT_VERTEX_SHADER;

// Compiles both stages and links them; the error is the driver's log. Nothing
// is left behind on failure.
Result<uint32_t> link_program(const char* vertex_source, const char* fragment_source);

// A uniform's location, none when the program has no such (active) uniform.
std::optional<int> uniform_location(uint32_t program, const char* name);

}  // namespace brinvel::gui

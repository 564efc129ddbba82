// Image files for the toolkit: screenshots written as PNG.
#pragma once
#include <string>

#include "base/result.h"
#include "gui/context.h"

namespace brinvel::gui {

// Writes premultiplied top-down pixels as a straight-alpha RGBA PNG.
Result<void> write_png(const std::string& path, const ImageRgba& premultiplied);
// Decodes a PNG file's bytes into straight-alpha RGBA.
Result<ImageRgba> decode_png(const std::string& bytes);

}  // namespace brinvel::gui

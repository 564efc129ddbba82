// Pictures from outside (dropped or picked files, the clipboard): decoding of
// PNG, JPEG, GIF and WebP by their first bytes, Lanczos3 scaling, and PNG and
// JPEG encoding. The decoders are the system's security-maintained libraries;
// a picture's declared size is checked before any pixel is decoded.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brinvel::platform {

// Straight (not premultiplied) RGBA rows, top-down.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Borrowed pixels in the same layout, for pictures that live elsewhere (a
// pasted bitmap).
struct PictureView {
  int width = 0, height = 0;
  std::span<const uint8_t> rgba;
  PictureView(int w, int h, std::span<const uint8_t> pixels) : width(w), height(h), rgba(pixels) {}
  PictureView(const Picture& p) : width(p.width), height(p.height), rgba(p.rgba) {}  // NOLINT: implicit on purpose
};

// More pixels than this in a header are refused before decoding.
inline constexpr uint64_t MAX_PICTURE_PIXELS = 100'000'000;

// Decodes a PNG, JPEG, GIF or WebP picture chosen by its first bytes; an
// animated GIF or WebP gives its first frame. The error text is meant to
// follow "Couldn't open {}: ".
Result<Picture> decode_picture(std::string_view bytes);

// Scales to width x height (each at least 1) with a separable Lanczos3
// filter, in premultiplied colour so transparent edges do not darken.
Picture resize_lanczos3(PictureView in, int width, int height);

// PNG at zlib's default level, keeping alpha.
Result<std::string> encode_png(PictureView picture);
// Baseline 8-bit RGB JPEG (4:2:0); alpha is dropped.
Result<std::string> encode_jpeg(PictureView picture, int quality);

// The clipboard's picture when it offers an image type and no plain text,
// read as image/png through xclip; none without one (or without xclip). A
// picture offered that does not decode gives an empty Picture.
std::optional<Picture> read_clipboard_picture();

}  // namespace brinvel::platform

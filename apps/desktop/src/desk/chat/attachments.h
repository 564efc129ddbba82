// Attachments: files picked, dropped or pasted become entries of the desk's
// attachment list, shared by both composers. Pictures are scaled to fit
// 1568 x 1568 and carried as data URLs built once, here; text files are kept
// whole for the message's file blocks. Every refusal is a desk notice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/picture.h"

namespace brinvel {

struct Desk;

inline constexpr int MAX_PICTURE_SIDE = 1568;               // pixels, the longer side
inline constexpr size_t MAX_PNG_BYTES = 3'145'728;          // beyond it, JPEG
inline constexpr int JPEG_QUALITY = 75;
inline constexpr size_t MAX_TEXT_FILE_BYTES = 524'288;
inline constexpr size_t MAX_PICTURE_FILE_BYTES = size_t{64} << 20;

// One attachment per usable path, in order; each unusable one is a notice
// (the last one shows) and does not stop the rest. Only regular files are
// read, and never more than their limit.
void attach_file(Desk& desk, const std::vector<std::string>& paths);
// Scales, encodes and appends a picture named `name`.
void prepare_image_attachment(Desk& desk, const std::string& name, platform::PictureView image);
void prepare_image_attachment(Desk& desk, const std::string& name, int width, int height,
                              const std::vector<uint8_t>& rgba);
// A picture pasted from the clipboard, named "pasted-{n}.png" after the list's
// length; a bitmap shorter than width x height x 4 bytes is refused.
void attach_pasted_image(Desk& desk, int width, int height, const std::vector<uint8_t>& rgba);

// The size a picture of width x height is scaled to.
struct PictureSize {
  int width, height;
};
PictureSize attachment_size(int width, int height);

}  // namespace brinvel

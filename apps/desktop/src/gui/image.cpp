/*
 * Writes and reads images through stb, turning colours premultiplied by alpha into the straight
 * ones PNG stores when writing.
 */
#include "gui/image.h"

#include <stb_image.h>
#include <stb_image_write.h>

namespace brinvel::gui {

Result<void> write_png(const std::string& path, const ImageRgba& img) {
  if (img.width <= 0 || img.height <= 0) return fail("Empty image");
  std::vector<uint8_t> straight(img.pixels);
  for (size_t i = 0; i + 3 < straight.size(); i += 4) {
    const unsigned a = straight[i + 3];
    // Alpha 0 would divide by zero, and alpha 255 leaves colours unchanged.
    if (a == 0 || a == 255) continue;
    // Adding a / 2 rounds to nearest: 64 at alpha 128 gives 16384 / 128 = 128. The cap holds
    // channels larger than their alpha to 255.
    for (int c = 0; c < 3; ++c) straight[i + c] = static_cast<uint8_t>(std::min(255u, (straight[i + c] * 255u + a / 2) / a));
  }
  if (!stbi_write_png(path.c_str(), img.width, img.height, 4, straight.data(), img.width * 4))
    return fail("Couldn't write " + path);
  return {};
}

Result<ImageRgba> decode_png(const std::string& bytes) {
  int w = 0, h = 0, n = 0;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &w, &h, &n, 4);
  if (data == nullptr) return fail("Not a readable image");
  ImageRgba img{w, h, std::vector<uint8_t>(data, data + static_cast<size_t>(w) * h * 4)};
  stbi_image_free(data);
  return img;
}

}  // namespace brinvel::gui

// Makes the login screen's own artwork, committed in apps/desktop/assets:
//   brinvel-mark.png    96 x 96, the product mark from MARK_QUADS in light grey
//                       on transparent (also the window icon)
//   login-showcase.png  948 x 1,072, a dusk sky with drifting clouds and stars
// Run: build/default/apps/desktop/login_art apps/desktop/assets
// The pictures are deterministic: the same program makes the same files.
#include <cmath>
#include <cstdio>
#include <string>

#include "desk/glass.h"
#include "gui/image.h"

using namespace brinvel;
using gui::ImageRgba;
using gui::Vec2;

namespace {

bool inside_convex(const std::array<Vec2, 4>& q, Vec2 p) {
  int sign = 0;
  for (int i = 0; i < 4; ++i) {
    Vec2 a = q[i], b = q[(i + 1) % 4];
    float cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    int s = cross > 0 ? 1 : (cross < 0 ? -1 : 0);
    if (s == 0) continue;
    if (sign == 0) sign = s;
    else if (s != sign) return false;
  }
  return true;
}

void put(ImageRgba& img, int x, int y, float r, float g, float b, float a) {
  auto c = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
  p[0] = c(r * a), p[1] = c(g * a), p[2] = c(b * a), p[3] = c(a);  // premultiplied
}

// The mark's outline spans x -4.32..104.32 and y 0..100 in design units; it
// is centred in the square with a one-pixel margin.
ImageRgba mark(int size) {
  ImageRgba img{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4)};
  const float scale = (size - 2) / 108.64f;
  const Vec2 centre(50, 50);
  const int SS = 8;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      int hits = 0;
      for (int sy = 0; sy < SS; ++sy)
        for (int sx = 0; sx < SS; ++sx) {
          Vec2 p((x + (sx + 0.5f) / SS - size / 2.0f) / scale + centre.x,
                 (y + (sy + 0.5f) / SS - size / 2.0f) / scale + centre.y);
          for (const auto& q : MARK_QUADS)
            if (inside_convex(q, p)) {
              hits++;
              break;
            }
        }
      put(img, x, y, 242 / 255.0f, 242 / 255.0f, 242 / 255.0f, static_cast<float>(hits) / (SS * SS));
    }
  return img;
}

float hash(int x, int y, int seed) {
  uint32_t h = static_cast<uint32_t>(x) * 374761393u + static_cast<uint32_t>(y) * 668265263u +
               static_cast<uint32_t>(seed) * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<float>((h ^ (h >> 16)) & 0xffffff) / 16777216.0f;
}

float smooth_noise(float x, float y, int seed) {
  int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
  float fx = x - ix, fy = y - iy;
  fx = fx * fx * (3 - 2 * fx), fy = fy * fy * (3 - 2 * fy);
  float a = hash(ix, iy, seed), b = hash(ix + 1, iy, seed), c = hash(ix, iy + 1, seed), d = hash(ix + 1, iy + 1, seed);
  return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
}

float fbm(float x, float y, int seed) {
  float sum = 0, amp = 0.5f;
  for (int o = 0; o < 6; ++o) {
    sum += amp * smooth_noise(x, y, seed + o);
    x = x * 2.03f + 17.1f, y = y * 2.03f + 9.7f, amp *= 0.5f;
  }
  return sum;
}

ImageRgba showcase(int w, int h) {
  ImageRgba img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = static_cast<float>(x) / w, v = static_cast<float>(y) / h;
      // Night blue above, a warm dusk glow toward the horizon.
      float r = 0.055f + 0.36f * v * v * v, g = 0.07f + 0.20f * v * v * v, b = 0.14f + 0.16f * v * v;
      const float glow = std::exp(-std::pow((v - 0.86f) / 0.16f, 2.0f)) * (0.6f + 0.4f * std::cos((u - 0.62f) * 3));
      r += 0.38f * glow, g += 0.2f * glow, b += 0.1f * glow;
      // Stars in the upper sky.
      const float star = hash(x, y, 91);
      if (star > 0.9985f && v < 0.6f) {
        const float s = (star - 0.9985f) / 0.0015f * (1 - v / 0.6f);
        r += s, g += s, b += s;
      }
      // Two layers of clouds, lit from the horizon below.
      for (int layer = 0; layer < 2; ++layer) {
        const float band = layer == 0 ? 0.52f : 0.74f, depth = layer == 0 ? 0.14f : 0.1f;
        const float shape = fbm(u * (4.0f + layer * 3) + layer * 5, v * (9.0f + layer * 4), 7 + layer * 13);
        const float within = std::exp(-std::pow((v - band) / depth, 2.0f));
        const float cover = std::clamp((shape - 0.48f) * 3.2f, 0.0f, 1.0f) * within;
        const float lit = 0.5f + 0.5f * std::clamp((v - band + depth) / (2 * depth), 0.0f, 1.0f);
        const float cr = 0.30f + 0.45f * lit * (0.5f + glow), cg = 0.26f + 0.25f * lit, cb = 0.34f + 0.1f * lit;
        r += (cr - r) * cover * 0.85f, g += (cg - g) * cover * 0.85f, b += (cb - b) * cover * 0.85f;
      }
      put(img, x, y, r, g, b, 1);
    }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: login_art <assets folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (auto [name, img] : {std::pair{"brinvel-mark.png", mark(96)}, std::pair{"login-showcase.png", showcase(948, 1072)}}) {
    if (auto r = gui::write_png(dir + "/" + name, img); !r) {
      std::fprintf(stderr, "%s: %s\n", name, r.error().c_str());
      return 1;
    }
  }
  return 0;
}

// Writes the intro's data table: the 21 petal rows, a drift vector and seed
// for each of the 63,080 flower vertices and a scramble duration for each of
// the 12,160 grid cells, little-endian, front to back. The random parts come
// from a fixed splitmix64 stream (normals by Box-Muller), so every build
// embeds the same bytes; a few rows are pinned to the values the intro was
// tuned with.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

struct Splitmix {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in (0, 1): never 0, so the logarithm below stays finite.
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53; }
  double normal() {
    if (spare_ready) {
      spare_ready = false;
      return spare;
    }
    const double r = std::sqrt(-2 * std::log(uniform())), a = 2 * std::numbers::pi * uniform();
    spare = r * std::sin(a);
    spare_ready = true;
    return r * std::cos(a);
  }
  double spare = 0;
  bool spare_ready = false;
};

constexpr double DEG = std::numbers::pi / 180;

// azimuth, length, half_width, open_tilt, open_start, open_end, curl, brightness, release_time
const double PETALS[21][9] = {
    {0.0134, 1.0465, 0.34, 80 * DEG, 1.9271, 5.2, 0.7, 0.8335, 7.6707},
    {0.9721, 1.0184, 0.34, 80 * DEG, 2.0047, 5.2, 0.7, 0.8793, 7.8486},
    {2.0961, 0.9787, 0.34, 80 * DEG, 1.9418, 5.2, 0.7, 0.8915, 7.8986},
    {3.2213, 0.9867, 0.34, 80 * DEG, 2.0219, 5.2, 0.7, 1.0264, 7.6903},
    {4.2176, 0.9948, 0.34, 80 * DEG, 2.0834, 5.2, 0.7, 0.8472, 7.6318},
    {5.1632, 0.9929, 0.34, 80 * DEG, 1.9862, 5.2, 0.7, 0.8570, 7.8819},
    {0.5647, 0.8147, 0.30, 58 * DEG, 2.3316, 5.5, 0.5, 0.9583, 8.0929},
    {1.5656, 0.7788, 0.30, 58 * DEG, 2.2283, 5.5, 0.5, 0.8524, 8.0091},
    {2.6933, 0.8285, 0.30, 58 * DEG, 2.3069, 5.5, 0.5, 0.7802, 7.8707},
    {3.6216, 0.7704, 0.30, 58 * DEG, 2.2767, 5.5, 0.5, 0.9558, 7.8292},
    {4.6673, 0.8328, 0.30, 58 * DEG, 2.2981, 5.5, 0.5, 0.9095, 8.0232},
    {5.7858, 0.7782, 0.30, 58 * DEG, 2.3357, 5.5, 0.5, 0.7871, 8.0978},
    {0.3454, 0.6090, 0.27, 40 * DEG, 2.6525, 5.8, 0.35, 0.7569, 8.3425},
    {1.5539, 0.6182, 0.27, 40 * DEG, 2.5372, 5.8, 0.35, 0.9344, 8.2104},
    {2.7779, 0.6019, 0.27, 40 * DEG, 2.6164, 5.8, 0.35, 0.7335, 8.1706},
    {3.9997, 0.6433, 0.27, 40 * DEG, 2.5772, 5.8, 0.35, 0.7393, 8.2189},
    {5.2836, 0.6261, 0.27, 40 * DEG, 2.6618, 5.8, 0.35, 0.8743, 8.3335},
    {0.9161, 0.4738, 0.24, 26 * DEG, 2.8792, 6.1, 0.2, 0.8563, 8.3738},
    {2.5076, 0.4771, 0.24, 26 * DEG, 2.8587, 6.1, 0.2, 0.8039, 8.4110},
    {3.9840, 0.4527, 0.24, 26 * DEG, 2.8712, 6.1, 0.2, 0.8974, 8.5046},
    {5.5538, 0.4438, 0.24, 26 * DEG, 2.8551, 6.1, 0.2, 0.8334, 8.3415},
};

constexpr int PETAL_VERTICES = 21 * 2880, VERTICES = PETAL_VERTICES + 2600, CELLS = 160 * 76;

struct VertexRow {
  double drift[3];
  int32_t seed;
};

class Writer {
 public:
  void f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  }
  void i32(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
  }
  std::vector<uint8_t> bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  Splitmix rng{0x626c6f6f6d2829ull};
  std::vector<VertexRow> vertices(VERTICES);
  for (int v = 0; v < VERTICES; ++v) {
    const bool disc = v >= PETAL_VERTICES;
    const double sd[3] = {disc ? 0.5 : 0.6, disc ? 0.5 : 0.6, 0.9};
    for (int k = 0; k < 3; ++k) vertices[v].drift[k] = rng.normal() * sd[k];
    vertices[v].seed = static_cast<int32_t>(rng.uniform() * 10000);
  }
  std::vector<double> durations(CELLS);
  for (double& d : durations) d = 0.12 + 0.5 * rng.uniform();

  vertices[0] = {{-0.2073, 0.2882, -1.2582}, 3445};
  vertices[1] = {{0.8911, -0.2171, 0.7454}, 3395};
  vertices[PETAL_VERTICES] = {{-0.3848, 0.3928, -0.8070}, 6404};
  durations[0] = 0.1843;
  durations[1] = 0.3696;
  durations[2] = 0.4207;

  Writer w;
  for (const auto& row : PETALS)
    for (double x : row) w.f64(x);
  for (const VertexRow& v : vertices) {
    for (double x : v.drift) w.f64(x);
    w.i32(v.seed);
  }
  for (double d : durations) w.f64(d);

  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(w.bytes.data(), 1, w.bytes.size(), f) != w.bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}

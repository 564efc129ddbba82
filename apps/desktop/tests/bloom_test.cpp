// The start-up intro: its data table, the glyph grid over the timeline, the
// glyph blit and the box averages, the GPU halo against the CPU one, the
// software fallback, and pictures of three moments saved as PNG.
#include "bloom.h"

#include <epoxy/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>
#include <string>

#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"

extern "C" const uint8_t brinvel_bloom_data[];
extern "C" const uint8_t brinvel_bloom_data_end[];

// Counts every allocation of the process while `g_counting` is on. Under
// AddressSanitizer the sanitizer owns operator new (and libraries bound to it
// would free our blocks), so there the count is not taken.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool COUNTS_ALLOCATIONS = false;
#else
constexpr bool COUNTS_ALLOCATIONS = true;
// Our operator new is malloc, so free is its match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

double read_f64(size_t offset) {
  double v;
  std::memcpy(&v, BLOOM_DATA.data() + offset, 8);
  return v;
}
int32_t read_i32(size_t offset) {
  int32_t v;
  std::memcpy(&v, BLOOM_DATA.data() + offset, 4);
  return v;
}

constexpr size_t VERTEX_OFFSET = 1512, VERTEX_ROW = 28, SCRAMBLE_OFFSET = 1'767'752;

struct Drift {
  double x, y, z;
  int32_t seed;
};
Drift vertex_row(size_t v) {
  const size_t at = VERTEX_OFFSET + v * VERTEX_ROW;
  return {read_f64(at), read_f64(at + 8), read_f64(at + 16), read_i32(at + 24)};
}

// An atlas whose every glyph fills its cell, except the top-left pixel, whose
// coverage is the character's code: under a tint with full blue that pixel's
// blue byte names the glyph.
std::vector<uint8_t> marked_atlas() {
  std::vector<uint8_t> atlas(128 * BLOOM_GLYPH_HEIGHT * BLOOM_GLYPH_WIDTH, 255);
  for (int ch = 0; ch < 128; ++ch) atlas[ch * BLOOM_GLYPH_HEIGHT * BLOOM_GLYPH_WIDTH] = static_cast<uint8_t>(ch);
  return atlas;
}

uint32_t pixel_at(const BloomIntro& s, int x, int y) { return s.pixels[static_cast<size_t>(y) * BLOOM_WIDTH + x]; }

// What the prompt row shows from `from` to `to`: the glyph named by each
// cell's marked pixel, a blank where the cell is dark.
std::string prompt_row(const BloomIntro& s, int from, int to) {
  std::string out;
  for (int c = from; c <= to; ++c) {
    const uint32_t px = pixel_at(s, c * BLOOM_GLYPH_WIDTH, BLOOM_PROMPT_ROW * BLOOM_GLYPH_HEIGHT);
    out.push_back((px & 0xffffff) == 0 ? ' ' : static_cast<char>((px >> 16) & 0xff));
  }
  return out;
}

// Lit pixels of the buffer outside the prompt row.
int lit_outside_prompt_row(const BloomIntro& s) {
  int n = 0;
  for (int y = 0; y < BLOOM_HEIGHT; ++y) {
    if (y / BLOOM_GLYPH_HEIGHT == BLOOM_PROMPT_ROW) continue;
    for (int x = 0; x < BLOOM_WIDTH; ++x) n += (pixel_at(s, x, y) & 0xffffff) != 0;
  }
  return n;
}

bool lit(const BloomCell& c) { return c.coverage > 0.03; }

class BloomFrameTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    intro_ = new BloomIntro(bloom_new(false));
    intro_->glyph_atlas = marked_atlas();
    intro_->atlas_ready = true;
  }
  static void TearDownTestSuite() { delete intro_; }
  BloomIntro& s() { return *intro_; }
  static BloomIntro* intro_;
};
BloomIntro* BloomFrameTest::intro_ = nullptr;

}  // namespace

TEST(BloomData, HasTheSizeAndPetalRowsAndPinnedSamples) {
  EXPECT_EQ(BLOOM_DATA.size(), 1'865'032u);
  EXPECT_EQ(static_cast<size_t>(brinvel_bloom_data_end - brinvel_bloom_data), 1'865'032u);

  constexpr double D = std::numbers::pi / 180;
  const double petals[21][9] = {
      {0.0134, 1.0465, 0.34, 80 * D, 1.9271, 5.2, 0.7, 0.8335, 7.6707},
      {0.9721, 1.0184, 0.34, 80 * D, 2.0047, 5.2, 0.7, 0.8793, 7.8486},
      {2.0961, 0.9787, 0.34, 80 * D, 1.9418, 5.2, 0.7, 0.8915, 7.8986},
      {3.2213, 0.9867, 0.34, 80 * D, 2.0219, 5.2, 0.7, 1.0264, 7.6903},
      {4.2176, 0.9948, 0.34, 80 * D, 2.0834, 5.2, 0.7, 0.8472, 7.6318},
      {5.1632, 0.9929, 0.34, 80 * D, 1.9862, 5.2, 0.7, 0.8570, 7.8819},
      {0.5647, 0.8147, 0.30, 58 * D, 2.3316, 5.5, 0.5, 0.9583, 8.0929},
      {1.5656, 0.7788, 0.30, 58 * D, 2.2283, 5.5, 0.5, 0.8524, 8.0091},
      {2.6933, 0.8285, 0.30, 58 * D, 2.3069, 5.5, 0.5, 0.7802, 7.8707},
      {3.6216, 0.7704, 0.30, 58 * D, 2.2767, 5.5, 0.5, 0.9558, 7.8292},
      {4.6673, 0.8328, 0.30, 58 * D, 2.2981, 5.5, 0.5, 0.9095, 8.0232},
      {5.7858, 0.7782, 0.30, 58 * D, 2.3357, 5.5, 0.5, 0.7871, 8.0978},
      {0.3454, 0.6090, 0.27, 40 * D, 2.6525, 5.8, 0.35, 0.7569, 8.3425},
      {1.5539, 0.6182, 0.27, 40 * D, 2.5372, 5.8, 0.35, 0.9344, 8.2104},
      {2.7779, 0.6019, 0.27, 40 * D, 2.6164, 5.8, 0.35, 0.7335, 8.1706},
      {3.9997, 0.6433, 0.27, 40 * D, 2.5772, 5.8, 0.35, 0.7393, 8.2189},
      {5.2836, 0.6261, 0.27, 40 * D, 2.6618, 5.8, 0.35, 0.8743, 8.3335},
      {0.9161, 0.4738, 0.24, 26 * D, 2.8792, 6.1, 0.2, 0.8563, 8.3738},
      {2.5076, 0.4771, 0.24, 26 * D, 2.8587, 6.1, 0.2, 0.8039, 8.4110},
      {3.9840, 0.4527, 0.24, 26 * D, 2.8712, 6.1, 0.2, 0.8974, 8.5046},
      {5.5538, 0.4438, 0.24, 26 * D, 2.8551, 6.1, 0.2, 0.8334, 8.3415},
  };
  for (int p = 0; p < 21; ++p)
    for (int k = 0; k < 9; ++k) EXPECT_EQ(read_f64((p * 9 + k) * 8), petals[p][k]) << "petal " << p << " field " << k;

  struct Pinned {
    size_t row;
    Drift want;
  };
  const Pinned pinned[] = {
      {0, {-0.2073, 0.2882, -1.2582, 3445}},
      {1, {0.8911, -0.2171, 0.7454, 3395}},
      {60'480, {-0.3848, 0.3928, -0.8070, 6404}},
  };
  for (const Pinned& p : pinned) {
    SCOPED_TRACE(p.row);
    const Drift got = vertex_row(p.row);
    EXPECT_EQ(got.x, p.want.x);
    EXPECT_EQ(got.y, p.want.y);
    EXPECT_EQ(got.z, p.want.z);
    EXPECT_EQ(got.seed, p.want.seed);
  }
  EXPECT_EQ(read_f64(SCRAMBLE_OFFSET), 0.1843);
  EXPECT_EQ(read_f64(SCRAMBLE_OFFSET + 8), 0.3696);
  EXPECT_EQ(read_f64(SCRAMBLE_OFFSET + 16), 0.4207);
}

TEST(BloomData, RandomPartsHaveTheirSpread) {
  struct Group {
    const char* name;
    size_t first, count;
    double sd[3];
  };
  const Group groups[] = {{"petals", 0, 60'480, {0.6, 0.6, 0.9}}, {"disc", 60'480, 2'600, {0.5, 0.5, 0.9}}};
  int tenths[10] = {};
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    double sum[3] = {}, sq[3] = {};
    for (size_t v = g.first; v < g.first + g.count; ++v) {
      const Drift d = vertex_row(v);
      const double xyz[3] = {d.x, d.y, d.z};
      for (int k = 0; k < 3; ++k) sum[k] += xyz[k], sq[k] += xyz[k] * xyz[k];
      ASSERT_GE(d.seed, 0);
      ASSERT_LE(d.seed, 9999);
      ++tenths[d.seed / 1000];
    }
    for (int k = 0; k < 3; ++k) {
      const double mean = sum[k] / g.count, sd = std::sqrt(sq[k] / g.count - mean * mean);
      EXPECT_NEAR(mean, 0, 0.05) << "axis " << k;
      EXPECT_NEAR(sd, g.sd[k], 0.05) << "axis " << k;
    }
  }
  for (int i = 0; i < 10; ++i) {
    const double share = tenths[i] / 63'080.0;
    EXPECT_GE(share, 0.08) << "tenth " << i;
    EXPECT_LE(share, 0.12) << "tenth " << i;
  }
  double lo = INF, hi = -INF;
  for (int i = 0; i < BLOOM_CELLS; ++i) {
    const double d = read_f64(SCRAMBLE_OFFSET + i * 8);
    lo = std::min(lo, d), hi = std::max(hi, d);
  }
  EXPECT_GE(lo, 0.12);
  EXPECT_LE(hi, 0.62);
  EXPECT_GT(hi - lo, 0.45);  // spread over the range, not bunched
}

TEST(BloomArithmetic, ConversionsSaturateAndHashesWrap) {
  struct Case {
    double x;
    int32_t i32;
    uint32_t u32;
  };
  const Case cases[] = {
      {std::nan(""), 0, 0}, {1e300, INT32_MAX, UINT32_MAX}, {-1e300, INT32_MIN, 0}, {-INF, INT32_MIN, 0},
      {INF, INT32_MAX, UINT32_MAX}, {-0.9, 0, 0}, {159.99, 159, 159}, {-1.5, -1, 0}, {4294967296.0, INT32_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(saturate_i32(c.x), c.i32);
    EXPECT_EQ(saturate_u32(c.x), c.u32);
  }
  // The published lowbias32 values.
  EXPECT_EQ(lowbias32(0), 0u);
  EXPECT_EQ(lowbias32(1), 0x688990c0u);
  EXPECT_EQ(lowbias32(0x12345678u), 0xf5e71c96u);
}

TEST_F(BloomFrameTest, TimelineOfThePromptRow) {
  struct Case {
    double t;
    const char* row;  // columns 76 to 85
    bool flower_dark;
  };
  const Case cases[] = {
      {0.1, "    _     ", true},   // the cursor blinks at the centre
      {0.28, "          ", true},  // ... and is off in the other part of its period
      {0.5, " blo_     ", true},   // typing, the cursor after the typed part
      {0.84, " bloom()_ ", true},
      {9.6, "    _     ", false},  // the cursor again at the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    bloom_frame(s(), c.t);
    if (c.flower_dark) {
      EXPECT_EQ(prompt_row(s(), 76, 85), c.row);
      EXPECT_EQ(lit_outside_prompt_row(s()), 0);
      EXPECT_TRUE(std::none_of(s().cells.begin(), s().cells.end(), lit));
    } else {
      EXPECT_EQ(prompt_row(s(), 80, 80), "_");
    }
  }
  // The dissolve draws in the fading pink, never in the prompt's blue-white.
  bloom_frame(s(), 1.0);
  const uint32_t mapped_prompt = 0xff000000u | 212u | 226u << 8 | 255u << 16;
  for (int c = 77; c <= 83; ++c)
    for (int y = 0; y < BLOOM_GLYPH_HEIGHT; ++y)
      EXPECT_NE(pixel_at(s(), c * BLOOM_GLYPH_WIDTH + 1, BLOOM_PROMPT_ROW * BLOOM_GLYPH_HEIGHT + y), mapped_prompt);
}

TEST_F(BloomFrameTest, GridGlyphsAndTintsOverTheWholeIntro) {
  int lit_frames = 0, drifting_seen = 0;
  for (double t = 1.0; t <= 9.0; t += 0.125) {
    SCOPED_TRACE(t);
    bloom_frame(s(), t);
    int lit_cells = 0;
    for (int i = 0; i < BLOOM_CELLS; ++i) {
      const BloomCell& cell = s().cells[i];
      const BloomGlyph& g = s().glyphs[i];
      if (!lit(cell)) {
        ASSERT_EQ(g.ch, ' ');
        continue;
      }
      ++lit_cells;
      ASSERT_LE(cell.coverage, 1.0);
      // The ramp's top two never show (the scramble set has its own "&").
      const bool scrambling = t < 5.5 && s().scramble_durations[i] > t - s().first_lit[i];
      if (!scrambling) {
        ASSERT_NE(g.ch, '&');
      }
      ASSERT_NE(g.ch, '@');
      for (int c = 0; c < 3; ++c) {
        const uint32_t v = (g.tint >> (8 * c)) & 0xff;
        ASSERT_EQ(v % 10, 0u) << "cell " << i;
        ASSERT_LE(v, 250u);
      }
      if (cell.drifting) {
        ++drifting_seen;
        ASSERT_NE(BLOOM_DRIFT_LETTERS.find(static_cast<char>(g.ch)), std::string_view::npos) << "cell " << i;
      }
    }
    lit_frames += lit_cells > 0;
  }
  EXPECT_GT(lit_frames, 50);
  EXPECT_GT(drifting_seen, 0);
}

TEST_F(BloomFrameTest, FirstLitTimesAndScrambling) {
  auto scrambled = [](const BloomGlyph& g) { return BLOOM_SCRAMBLE.find(static_cast<char>(g.ch)) != std::string_view::npos; };
  // Cells that lit up a while ago have stopped flickering...
  for (double t = 2.0; t <= 3.0; t += 1.0 / 60) bloom_frame(s(), t);
  int settled = 0;
  for (int i = 0; i < BLOOM_CELLS; ++i) settled += lit(s().cells[i]) && !scrambled(s().glyphs[i]);
  EXPECT_GT(settled, 50);
  // ... and time running backward forgets when they lit: all flicker again.
  bloom_frame(s(), 2.9);
  for (int i = 0; i < BLOOM_CELLS; ++i) {
    if (!lit(s().cells[i])) {
      EXPECT_TRUE(std::isinf(s().first_lit[i]));
      continue;
    }
    EXPECT_EQ(s().first_lit[i], 2.9);
    EXPECT_TRUE(scrambled(s().glyphs[i])) << "cell " << i;
  }
  // A cell that goes dark and lights again before 5.5 s flickers again.
  std::vector<double> last_first_lit(s().first_lit);
  std::vector<bool> was_lit(BLOOM_CELLS), was_dark_before(BLOOM_CELLS);
  int relit = 0;
  for (double t = 3.0; t < 5.4; t += 1.0 / 60) {
    bloom_frame(s(), t);
    for (int i = 0; i < BLOOM_CELLS; ++i) {
      const bool now_lit = lit(s().cells[i]);
      if (now_lit && !was_lit[i] && was_dark_before[i]) {
        ++relit;
        EXPECT_EQ(s().first_lit[i], t);
        EXPECT_TRUE(scrambled(s().glyphs[i])) << "cell " << i << " at " << t;
      }
      if (was_lit[i] && !now_lit) was_dark_before[i] = true;
      was_lit[i] = now_lit;
    }
  }
  EXPECT_GT(relit, 0);
  // From 5.5 s on nothing flickers.
  bloom_frame(s(), 5.6);
  for (int i = 0; i < BLOOM_CELLS; ++i)
    if (lit(s().cells[i]) && !s().cells[i].drifting) {
      EXPECT_TRUE(std::isinf(s().first_lit[i]) || s().first_lit[i] < 5.5);
    }
}

TEST(BloomGeometry, BuiltOnceForLateStartsAndPerTimeBefore) {
  BloomIntro s = bloom_new(false);
  // A first call late in the intro builds the open flower once ...
  bloom_frame(s, 7.0);
  ASSERT_TRUE(s.geometry_time);
  EXPECT_EQ(*s.geometry_time, 6.1);
  const double built = s.positions[0];
  s.positions[0] = 1234;  // a rebuild would overwrite this
  for (double t : {7.5, 8.2, 9.9}) bloom_frame(s, t);
  EXPECT_EQ(s.positions[0], 1234);
  // ... while before 6.1 s every new time rebuilds it, opened by t itself.
  bloom_frame(s, 3.0);
  EXPECT_EQ(*s.geometry_time, 3.0);
  EXPECT_NE(s.positions[0], 1234);
  bloom_frame(s, 6.5);
  EXPECT_EQ(*s.geometry_time, 6.1);
  EXPECT_EQ(s.positions[0], built);
}

TEST(BloomFrameAllocations, NoneAfterConstruction) {
  if (!COUNTS_ALLOCATIONS) GTEST_SKIP() << "AddressSanitizer owns operator new";
  BloomIntro s = bloom_new(false);
  g_allocations = 0;
  g_counting = true;
  for (double t : {0.2, 0.6, 1.0, 1.5, 3.0, 5.0, 7.0, 8.2, 2.0, 9.7}) bloom_frame(s, t);
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
}

TEST(BloomPutGlyph, MapsTheTintAndKeepsUncoveredPixels) {
  BloomIntro s = bloom_new(false);
  // Glyph 'A' covers its top-left pixel fully and the next at 128; the rest is empty.
  s.glyph_atlas['A' * 60 + 0] = 255;
  s.glyph_atlas['A' * 60 + 1] = 128;
  struct Case {
    uint32_t tint;
    uint32_t full, half;  // mapped pixels at coverage 255 and 128 (R low)
  };
  const Case cases[] = {
      // R' = 0.2 B + 0.7 G, G' = 0.35 R + 0.65 G, B' = max: pink reaches the screen as pale blue.
      {250u | 30u << 8 | 120u << 16, 45u | 107u << 8 | 250u << 16, 22u | 53u << 8 | 125u << 16},
      {100u | 200u << 8 | 50u << 16, 150u | 165u << 8 | 200u << 16, 75u | 82u << 8 | 100u << 16},
      {220u | 230u << 8 | 255u << 16, 212u | 226u << 8 | 255u << 16, 106u | 113u << 8 | 128u << 16},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tint);
    std::fill(s.pixels.begin(), s.pixels.end(), 0xff0a0b0cu);
    bloom_put_glyph(s, 'A', 3, 2, c.tint);
    EXPECT_EQ(pixel_at(s, 18, 20), 0xff000000u | c.full);
    EXPECT_EQ(pixel_at(s, 19, 20), 0xff000000u | c.half);
    EXPECT_EQ(pixel_at(s, 20, 20), 0xff0a0b0cu);  // coverage 0 keeps the pixel
  }
  // Outside the grid, and the blank, draw nothing.
  std::fill(s.pixels.begin(), s.pixels.end(), 0xff000000u);
  std::fill(s.glyph_atlas.begin(), s.glyph_atlas.end(), 255);
  bloom_put_glyph(s, 'A', 160, 0, 0xffffff);
  bloom_put_glyph(s, 'A', 0, 76, 0xffffff);
  bloom_put_glyph(s, ' ', 5, 5, 0xffffff);
  EXPECT_TRUE(std::all_of(s.pixels.begin(), s.pixels.end(), [](uint32_t p) { return p == 0xff000000u; }));
}

TEST(BloomBoxDownsample, ExactBoxesAndFractionalOverlaps) {
  std::vector<uint32_t> pixels(static_cast<size_t>(BLOOM_WIDTH) * BLOOM_HEIGHT);
  auto fill = [&](auto white) {
    for (int y = 0; y < BLOOM_HEIGHT; ++y)
      for (int x = 0; x < BLOOM_WIDTH; ++x) pixels[y * BLOOM_WIDTH + x] = white(x, y) ? 0xffffffffu : 0xff000000u;
  };
  std::vector<uint32_t> small(192 * 152), tiny(53 * 42);
  auto grey = [](uint32_t px) { return static_cast<int>(px & 0xff); };

  // 192 x 152: exact 5 x 5 boxes. A checkerboard gives 13 or 12 of 25 white.
  fill([](int x, int y) { return (x + y) % 2 == 0; });
  box_downsample(pixels, small, 192, 152);
  EXPECT_EQ(grey(small[0]), 132);            // 13 x 255 / 25 = 132.6
  EXPECT_EQ(grey(small[1]), 122);            // 12 x 255 / 25 = 122.4
  EXPECT_EQ(small[0] >> 24, 255u);
  // One white pixel lands in one box only.
  fill([](int x, int y) { return x == 7 && y == 3; });
  box_downsample(pixels, small, 192, 152);
  EXPECT_EQ(grey(small[1]), 10);  // 255 / 25
  EXPECT_EQ(grey(small[0]), 0);
  EXPECT_EQ(grey(small[192 + 1]), 0);

  // 53 x 42: boxes of about 18.11 x 18.10 pixels, edge pixels counted by overlap.
  fill([](int x, int) { return x < 18; });
  box_downsample(pixels, tiny, 53, 42);
  EXPECT_EQ(grey(tiny[0]), 253);  // 18 of 18.113 columns
  EXPECT_EQ(grey(tiny[1]), 0);
  fill([](int x, int) { return x == 18; });
  box_downsample(pixels, tiny, 53, 42);
  EXPECT_EQ(grey(tiny[0]), 1);    // 0.113 of column 18 in the first box
  EXPECT_EQ(grey(tiny[1]), 12);   // the other 0.887 in the second
  fill([](int, int y) { return y < 18; });
  box_downsample(pixels, tiny, 53, 42);
  EXPECT_EQ(grey(tiny[0]), 253);  // 18 of 18.095 rows
  EXPECT_EQ(grey(tiny[53]), 0);

  // A flat field averages to itself at both sizes, every value.
  for (uint32_t v = 0; v < 256; ++v) {
    std::fill(pixels.begin(), pixels.end(), 0xff000000u | v | v << 8 | v << 16);
    box_downsample(pixels, small, 192, 152);
    box_downsample(pixels, tiny, 53, 42);
    ASSERT_TRUE(std::all_of(small.begin(), small.end(), [&](uint32_t p) { return p == pixels[0]; })) << v;
    ASSERT_TRUE(std::all_of(tiny.begin(), tiny.end(), [&](uint32_t p) { return p == pixels[0]; })) << v;
  }
}

TEST(BloomPicture, FadeAndPlacement) {
  struct FadeCase {
    float t, opacity, want;
  };
  const FadeCase fades[] = {{0, 1, 1}, {9.35f, 1, 1}, {9.675f, 1, 0.5f}, {10, 1, 0}, {12, 1, 0}, {5, 0.5f, 0.5f}};
  for (const FadeCase& c : fades) EXPECT_NEAR(bloom_fade(c.t, c.opacity), c.want, 1e-4) << c.t;
  // A fade that is not a number is a programming error, never drawn.
  EXPECT_DEATH(bloom_fade(std::nanf(""), 1), "fade is not finite");

  struct RectCase {
    Rect window, picture;
  };
  const RectCase rects[] = {
      {Rect(0, 0, 960, 760), Rect(0, 0, 960, 760)},
      {Rect(0, 0, 1920, 760), Rect(0, -380, 1920, 1140)},  // wider: top and bottom cut
      {Rect(0, 0, 960, 1520), Rect(-480, 0, 1440, 1520)},  // taller: sides cut
      {Rect(10, 20, 490, 400), Rect(10, 20, 490, 400)},
  };
  for (const RectCase& c : rects) {
    const Rect got = bloom_picture_rect(c.window);
    EXPECT_NEAR(got.min.x, c.picture.min.x, 1e-3);
    EXPECT_NEAR(got.min.y, c.picture.min.y, 1e-3);
    EXPECT_NEAR(got.max.x, c.picture.max.x, 1e-3);
    EXPECT_NEAR(got.max.y, c.picture.max.y, 1e-3);
  }
}

namespace {

class BloomScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Headless::create({.size = Vec2(BLOOM_WIDTH, BLOOM_HEIGHT)});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  void TearDown() override { bloom_break_shader_for_test(false); }
  void draw(BloomIntro& s, float t, float opacity = 1) {
    h->frame([&](Ui& ui) { bloom_draw(s, ui, ui.max_rect(), t, opacity); });
  }
  // The GL composite and wide halo, read back from their targets; rows from the top.
  std::vector<uint32_t> read_target(const BloomTarget& target, int w, int hgt) {
    std::vector<uint32_t> out(static_cast<size_t>(w) * hgt);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, w, hgt, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return out;
  }
  void save(const std::string& name) {
    auto ok = write_png(name, h->screenshot());
    EXPECT_TRUE(ok) << ok.error();
  }
  std::unique_ptr<Headless> h;
};

int max_channel_difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int c = 0; c < 3; ++c)
      worst = std::max(worst, std::abs(static_cast<int>((a[i] >> (8 * c)) & 0xff) - static_cast<int>((b[i] >> (8 * c)) & 0xff)));
  return worst;
}

}  // namespace

TEST_F(BloomScreenTest, GpuHaloMatchesTheCpuArithmetic) {
  BloomIntro s = bloom_new(true);
  ASSERT_TRUE(s.gl);
  for (float t : {3.0f, 5.0f, 8.0f}) {
    SCOPED_TRACE(t);
    draw(s, t);
    ASSERT_TRUE(s.atlas_ready);
    std::vector<uint32_t> cpu(s.pixels), small(192 * 152), tiny(53 * 42);
    box_downsample(cpu, small, 192, 152);
    bloom_composite(cpu, small);
    box_downsample(cpu, tiny, 53, 42);
    const auto gpu_composite = read_target(s.gl->gl.composite, BLOOM_WIDTH, BLOOM_HEIGHT);
    const auto gpu_tiny = read_target(s.gl->gl.halo_tiny, 53, 42);
    EXPECT_LE(max_channel_difference(gpu_composite, cpu), 1);
    EXPECT_LE(max_channel_difference(gpu_tiny, tiny), 1);
    EXPECT_GT(std::count_if(tiny.begin(), tiny.end(), [](uint32_t p) { return (p & 0xffffff) != 0; }), 20);
  }
  EXPECT_EQ(s.gl->gl.staging.capacity(), 2'918'400u);
  bloom_release_gl(s);
  EXPECT_EQ(s.gl->gl.program, 0u);
}

TEST_F(BloomScreenTest, BrokenShaderFallsBackToSoftwareOnce) {
  bloom_break_shader_for_test(true);
  ::testing::internal::CaptureStderr();
  BloomIntro s = bloom_new(true);
  draw(s, 5);
  draw(s, 5.1f);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "GPU bloom unavailable; using software fallback: ";
  const size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << "a prefix before it: " << err;  // the line as it is
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said more than once: " << err;
  const size_t end = err.find('\n', at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_GT(end, at + line.size()) << "the shader's log follows";
  EXPECT_FALSE(s.gl);
  ASSERT_TRUE(s.reference_texture);
  ASSERT_TRUE(s.halo_texture);
  EXPECT_EQ(s.reference_texture->name(), "bloom-reference");
  EXPECT_EQ(s.halo_texture->name(), "bloom-halo");
  // The wide halo is added, not blended over: its alpha is 0.
  EXPECT_TRUE(std::all_of(s.halo_tiny.begin(), s.halo_tiny.end(), [](uint32_t p) { return p >> 24 == 0; }));
  // The flower is on screen, over an opaque black field.
  const Color32 centre = h->pixel({480, 380});
  EXPECT_EQ(centre.a, 255);
  EXPECT_GT(std::max({centre.r, centre.g, centre.b}), 40);
  expect_color(h->pixel({5, 5}), Color32::black(), 0);
  save("bloom-software-5.png");
}

TEST_F(BloomScreenTest, PicturesOfThreeMoments) {
  BloomIntro s = bloom_new(true);
  ASSERT_TRUE(s.gl);

  // 0.5 s: "blo" and the cursor, nothing else in the buffer.
  draw(s, 0.5f);
  save("bloom-0.5.png");
  for (int y = 0; y < BLOOM_HEIGHT; ++y)
    for (int x = 0; x < BLOOM_WIDTH; ++x) {
      const bool is_lit = (pixel_at(s, x, y) & 0xffffff) != 0;
      const int column = x / BLOOM_GLYPH_WIDTH, row = y / BLOOM_GLYPH_HEIGHT;
      if (is_lit) {
        ASSERT_TRUE(row == BLOOM_PROMPT_ROW && column >= 77 && column <= 80) << x << "," << y;
      }
    }
  for (int column = 77; column <= 80; ++column) {
    int lit_pixels = 0;
    for (int y = 0; y < BLOOM_GLYPH_HEIGHT; ++y)
      for (int x = 0; x < BLOOM_GLYPH_WIDTH; ++x)
        lit_pixels += (pixel_at(s, column * 6 + x, BLOOM_PROMPT_ROW * 10 + y) & 0xffffff) != 0;
    EXPECT_GT(lit_pixels, 2) << "column " << column;
  }
  expect_color(h->pixel({5, 5}), Color32::grey(33), 1);  // the field shows through the dark picture

  // 5 s: the flower around the centre, in blues: blue at least red everywhere.
  for (double t = 4; t < 5; t += 1.0 / 30) bloom_frame(s, t);  // lit cells settle as they would on screen
  draw(s, 5);
  save("bloom-5.png");
  const ImageRgba shot = h->screenshot();
  int lit_near_centre = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const Color32 c = shot.at(x, y);
      ASSERT_GE(c.b, c.r) << x << "," << y;
      if (std::abs(x - 480) < 200 && std::abs(y - 380) < 200 && c.b > 80) ++lit_near_centre;
    }
  EXPECT_GT(lit_near_centre, 5000);

  // 9.7 s: fading out; the field is at the fade's share.
  draw(s, 9.7f);
  save("bloom-9.7.png");
  const float f = bloom_fade(9.7f, 1);
  EXPECT_LT(f, 0.6f);
  EXPECT_GT(f, 0.3f);
  const Color32 corner = h->pixel({5, 5});
  EXPECT_NEAR(corner.a, std::lround(255 * f), 2);
  EXPECT_NEAR(corner.r, std::lround(33 * f), 2);

  // From 10 s, and at opacity 0, nothing at all.
  for (auto [t, opacity] : {std::pair{10.0f, 1.0f}, std::pair{5.0f, 0.0f}}) {
    const double before = s.last_time;
    draw(s, t, opacity);
    const ImageRgba empty = h->screenshot();
    EXPECT_TRUE(std::all_of(empty.pixels.begin(), empty.pixels.end(), [](uint8_t b) { return b == 0; })) << t;
    if (opacity == 0) {
      EXPECT_EQ(s.last_time, before);  // not even a frame computed
    }
  }
  bloom_release_gl(s);
}

TEST_F(BloomScreenTest, GlyphAtlasHasEveryCharacterInItsOwnCell) {
  auto atlas = bloom_glyph_atlas(h->ctx());
  ASSERT_TRUE(atlas) << atlas.error();
  auto coverage = [&](char ch, int x, int y) { return (*atlas)[(ch * 10 + y) * 6 + x]; };
  auto ink = [&](char ch, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < 6; ++x) n += coverage(ch, x, y) > 0;
    return n;
  };
  // Placed by its own offset, every visible character has ink in its cell
  // (at its pen position along the row, all but the first would fall outside).
  for (char ch = 33; ch < 127; ++ch) EXPECT_GT(ink(ch, 0, 10), 0) << ch;
  EXPECT_EQ(ink(' ', 0, 10), 0);
  EXPECT_EQ(ink(0, 0, 10), 0);  // outside 32-126 stays empty
  // The cell keeps the line's layout: a full stop sits low, a cursor at the bottom.
  EXPECT_EQ(ink('.', 0, 4), 0);
  EXPECT_GT(ink('.', 4, 10), 0);
  EXPECT_EQ(ink('_', 0, 5), 0);
}

TEST_F(BloomScreenTest, StaysInsideTheClipAndLeavesGlStateAsFound) {
  BloomIntro s = bloom_new(true);
  ASSERT_TRUE(s.gl);
  for (double t = 4; t < 5; t += 1.0 / 30) bloom_frame(s, t);
  // The intro drawn into the left half only: the paint callback's scissor holds.
  h->frame([&](Ui& ui) { bloom_draw(s, ui.child(Rect(0, 0, 480, 760)), ui.max_rect(), 5, 1); });
  const ImageRgba shot = h->screenshot();
  int right_half = 0, left_half = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) (x < 480 ? left_half : right_half) += shot.at(x, y).a != 0;
  EXPECT_EQ(right_half, 0);
  EXPECT_EQ(left_half, 480 * 760);
  // Later shapes of the same frame still land on the screen.
  h->frame([&](Ui& ui) {
    bloom_draw(s, ui, ui.max_rect(), 5, 1);
    ui.painter().rect_filled(Rect(0, 0, 20, 20), 0, Color32::rgb(255, 0, 0));
  });
  expect_color(h->pixel({10, 10}), Color32::rgb(255, 0, 0), 0);
  bloom_release_gl(s);
}

TEST_F(BloomScreenTest, IncompleteTargetIsReported) {
  auto target = bloom_render_target(0, 0);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error(), "ASCII bloom framebuffer is incomplete");
  auto fine = bloom_render_target(53, 42);
  ASSERT_TRUE(fine) << fine.error();
  glDeleteFramebuffers(1, &fine->framebuffer);
  glDeleteTextures(1, &fine->texture);
}

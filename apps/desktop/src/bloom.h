// The start-up intro: a prompt types "bloom()", dissolves, and a flower of
// 21 petals and a seed disc opens, turns, breathes and blows apart. Each frame
// the flower is splatted into a 160 x 76 grid of ASCII glyphs, blitted into a
// 960 x 760 pixel buffer, and put on screen with a two-level halo: by a small
// GL 3.3 shader run from a paint callback, or by the same arithmetic on the
// CPU when there is no GL (or its set-up failed).
//
//   BloomIntro intro = bloom_new(ctx.has_gl());   // once, at start-up
//   bloom_draw(intro, ui, window_rect, t, 1);     // every intro frame, t in s
//   bloom_release_gl(intro);                      // in the exit hook, GL current
//
// Everything runs on the UI thread.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "gui/context.h"

namespace brinvel {

inline constexpr int BLOOM_COLUMNS = 160, BLOOM_ROWS = 76, BLOOM_CELLS = BLOOM_COLUMNS * BLOOM_ROWS;
inline constexpr int BLOOM_GLYPH_WIDTH = 6, BLOOM_GLYPH_HEIGHT = 10;
inline constexpr int BLOOM_WIDTH = BLOOM_COLUMNS * BLOOM_GLYPH_WIDTH;   // 960
inline constexpr int BLOOM_HEIGHT = BLOOM_ROWS * BLOOM_GLYPH_HEIGHT;    // 760
inline constexpr int BLOOM_SMALL_WIDTH = 192, BLOOM_SMALL_HEIGHT = 152;  // the first halo
inline constexpr int BLOOM_TINY_WIDTH = 53, BLOOM_TINY_HEIGHT = 42;      // the wide halo
inline constexpr int BLOOM_PETALS = 21, BLOOM_PETAL_VERTICES = 2880;     // a 64 x 45 lattice each
inline constexpr int BLOOM_PETAL_ROWS = 64, BLOOM_PETAL_COLUMNS = 45, BLOOM_DISC_VERTICES = 2600;
inline constexpr int BLOOM_VERTICES = BLOOM_PETALS * BLOOM_PETAL_VERTICES + BLOOM_DISC_VERTICES;  // 63,080
inline constexpr int BLOOM_PROMPT_ROW = 42;

inline constexpr std::string_view BLOOM_RAMP = ".:;=+*xo%#&@";  // darkest first
inline constexpr std::string_view BLOOM_MESSAGE = "let it bloom ";
inline constexpr std::string_view BLOOM_DRIFT_LETTERS = "letitbloom";
inline constexpr std::string_view BLOOM_SCRAMBLE = "01<>{}[]#$%&*+=?!ABXZ";
inline constexpr std::string_view BLOOM_PROMPT = "bloom()";
inline constexpr std::string_view BLOOM_CURSOR = "_";
inline constexpr uint32_t BLOOM_PROMPT_TINT = 220u | 230u << 8 | 255u << 16;

// The data table built into the program: 21 petal rows, then a drift vector
// and seed per vertex (28 bytes, packed), then a scramble duration per cell;
// little-endian.
inline constexpr size_t BLOOM_DATA_SIZE = 1'865'032;
extern const std::span<const uint8_t> BLOOM_DATA;

struct PetalRow {
  double azimuth = 0;     // rad, around the vertical axis
  double length = 0;
  double half_width = 0;
  double open_tilt = 0;   // rad from the vertical, when open
  double open_start = 0;  // s
  double open_end = 0;    // s
  double curl = 0;        // rad of extra bending at the tip
  double brightness = 0;  // colour factor
  double release_time = 0;  // s, when it starts to blow away
};

struct BloomVertex {
  double drift[3] = {};
  double colour[3] = {};  // RGB, 0..1
  double shade = 0;
  double release_time = 0;
  int32_t seed = 0;
};

struct BloomCell {
  double coverage = 0;  // 0..1; lit above 0.03
  double colour[3] = {};
  double depth = -3.0;  // -3 is empty; larger is nearer
  uint32_t seed = 0;    // of the vertex that last won the cell
  bool drifting = false;
};

// What a grid cell shows this frame: a glyph (space when dark) and its tint.
struct BloomGlyph {
  uint8_t ch = ' ';
  uint32_t tint = 0;  // R in the low byte, then G, B
};

struct BloomTarget {
  uint32_t texture = 0, framebuffer = 0;
};

// The halo's GPU objects. Names are OpenGL object names.
struct BloomGl {
  std::vector<uint8_t> staging;  // the pixel buffer as RGBA bytes, reused
  std::optional<int> mode_location, output_size_location, opacity_location;
  BloomTarget halo_small;  // 192 x 152
  BloomTarget composite;   // 960 x 760
  BloomTarget halo_tiny;   // 53 x 42
  uint32_t program = 0, vertex_array = 0, source_texture = 0;
};

// The paint callback needs shared ownership; the lock is never contended.
struct SharedBloomGl {
  std::mutex mutex;
  BloomGl gl;
};

struct BloomIntro {
  std::optional<double> geometry_time;  // the clamped time positions were built for
  std::vector<PetalRow> petals;
  std::vector<BloomVertex> vertices;
  std::vector<double> positions, normals;  // 3 per vertex
  std::vector<BloomCell> cells;
  std::vector<double> scramble_durations;
  std::vector<double> first_lit;  // +infinity: not lit
  std::vector<BloomGlyph> glyphs;  // the grid as drawn by the last frame, before the prompt overlays
  double last_time = -1.0;
  gui::TextureHandle reference_texture, halo_texture;  // the software path's
  gui::ImageRgba reference_upload, halo_upload;        // their texels, reused every frame
  // R in the low byte, then G, B, A; rows from the top.
  std::vector<uint32_t> pixels, halo_small, halo_tiny;
  std::shared_ptr<SharedBloomGl> gl;
  std::vector<uint8_t> glyph_atlas;  // 128 glyphs x 10 rows x 6 coverage bytes, by ASCII code
  bool atlas_ready = false;
};

// Builds the intro; with `gl` (a current OpenGL 3.3 context) it also sets up
// the GPU halo, and on failure says so once on stderr and draws in software.
BloomIntro bloom_new(bool gl);
// Renders the grid for intro time `t` (s) into `pixels`. Allocates nothing.
void bloom_frame(BloomIntro& state, double t);
// Blits glyph `ch` at a grid cell with a tint (R low byte, then G, B).
void bloom_put_glyph(BloomIntro& state, uint8_t ch, int column, int row, uint32_t tint);
// Puts the intro on screen over `rect` (points), faded by `opacity` and by
// the intro's own end fade. Builds the glyph atlas on the first call.
void bloom_draw(BloomIntro& state, const gui::Ui& ui, const gui::Rect& rect, float t, float opacity);
// Deletes the GPU objects; needs the GL context current.
void bloom_release_gl(BloomIntro& state);

// The pieces below are the halo's steps, shared by the two paths.

// Exact box averages of the 960 x 760 `pixels` into a `width` x `height` target.
void box_downsample(std::span<const uint32_t> pixels, std::span<uint32_t> target, int width, int height);
// Adds the 192 x 152 halo, sampled bilinearly, onto `pixels` in place.
void bloom_composite(std::span<uint32_t> pixels, std::span<const uint32_t> halo_small);
// Where the picture goes: it covers `rect` at the buffer's aspect, centred,
// cut at the longer sides.
gui::Rect bloom_picture_rect(const gui::Rect& rect);
// The end fade: 1 until 9.35 s, then down to 0 at 10 s, times `opacity`.
float bloom_fade(float t, float opacity);
// The glyph atlas from the toolkit's monospace family at 10 pixels.
Result<std::vector<uint8_t>> bloom_glyph_atlas(gui::Context& ctx);

Result<BloomGl> bloom_gl_new();
// A texture and a framebuffer drawing into it; a target GL cannot complete
// is deleted again and reported.
Result<BloomTarget> bloom_render_target(int width, int height);
void bloom_gl_render(BloomGl& gl, const gui::PaintCallbackInfo& info, float opacity);
void bloom_gl_delete(BloomGl& gl);

// Small arithmetic the intro relies on.
uint32_t lowbias32(uint32_t x);
double bloom_smoothstep(double x);
// Float to integer as the intro wants it: saturating, NaN to 0.
int32_t saturate_i32(double x);
uint32_t saturate_u32(double x);

// Tests only: makes the halo shader fail to compile from now on.
void bloom_break_shader_for_test(bool broken);

}  // namespace brinvel

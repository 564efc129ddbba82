// Putting the intro on screen: the glyph atlas, the two-level halo by a GL
// 3.3 shader run from a paint callback or by the same arithmetic on the CPU,
// and the end fade.
#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bloom.h"
#include "gui/gl_program.h"

namespace brinvel {

namespace {

using gui::Color32;
using gui::Rect;
using gui::Vec2;

// Read once per bloom_gl_new call, so setting it changes nothing for a program that is already
// linked.
std::atomic<bool> g_break_shader{false};

constexpr size_t STAGING_BYTES = static_cast<size_t>(BLOOM_WIDTH) * BLOOM_HEIGHT * 4;  // 2,918,400

// mode 0: exact box average of source_tex into output_size;
// mode 1: source_tex plus the filtered halo in bloom_tex;
// mode 2: the final picture, alpha following brightness, premultiplied.
const char* const FRAGMENT_SHADER = R"(#version 330 core
in vec2 uv;
out vec4 color;
uniform sampler2D source_tex;
uniform sampler2D bloom_tex;
uniform vec2 output_size;
uniform int mode;
uniform float opacity;
void main() {
  if (mode == 0) {
    ivec2 src_size = textureSize(source_tex, 0);
    vec2 ratio = vec2(src_size) / output_size;
    vec2 lo = floor(gl_FragCoord.xy) * ratio;
    vec2 hi = lo + ratio;
    ivec2 first = ivec2(floor(lo));
    ivec2 last = ivec2(ceil(hi)) - 1;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 20; ++j) {
      int y = first.y + j;
      if (y > last.y) break;
      float oy = min(float(y + 1), hi.y) - max(float(y), lo.y);
      for (int i = 0; i < 20; ++i) {
        int x = first.x + i;
        if (x > last.x) break;
        float ox = min(float(x + 1), hi.x) - max(float(x), lo.x);
        sum += texelFetch(source_tex, min(ivec2(x, y), src_size - 1), 0).rgb * (ox * oy);
      }
    }
    color = vec4(floor(sum / (ratio.x * ratio.y) * 255.0 + 0.0001) / 255.0, 1.0);
  } else if (mode == 1) {
    vec3 base = texelFetch(source_tex, ivec2(gl_FragCoord.xy), 0).rgb;
    vec3 halo = floor(texture(bloom_tex, uv).rgb * 255.0) / 255.0;
    color = vec4(min(base + halo, vec3(1.0)), 1.0);
  } else {
    vec2 st = vec2(uv.x, 1.0 - uv.y);
    vec3 rgb = min(texture(source_tex, st).rgb + texture(bloom_tex, st).rgb, vec3(1.0));
    color = vec4(rgb * opacity, max(rgb.r, max(rgb.g, rgb.b)) * opacity);
  }
}
)";

// Makes an RGBA8 texture whose contents are undefined until an upload or a pass fills it. The
// caller owns the returned name, and the texture is still bound to the active unit on return.
// Eight bits a channel means every pass that renders into one rounds its result, which is why the
// shader floors to whole 1/255 steps itself.
Result<uint32_t> bloom_gl_texture(int width, int height) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return fail("The texture could not be created");
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Clamping makes a sample past the border repeat the edge texel, which is what the min and max
  // in bloom_composite do on the CPU.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Level 0 is the only one that exists; naming it as base and maximum keeps the texture complete
  // without mipmaps.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  return texture;
}

// Runs one shader mode over a whole framebuffer with three vertices and no vertex buffer. The
// caller must already have the program in use, the vertex array bound, and scissor, depth test,
// culling and blending off. unit0 feeds source_tex and unit1 feeds bloom_tex. The framebuffer, the
// viewport and active unit 1 are left as set here, so the caller restores what it needs.
void bloom_gl_pass(const BloomGl& gl, uint32_t framebuffer, int width, int height, int mode, uint32_t unit0,
                   uint32_t unit1) {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glViewport(0, 0, width, height);
  if (gl.output_size_location) glUniform2f(*gl.output_size_location, static_cast<float>(width), static_cast<float>(height));
  if (gl.mode_location) glUniform1i(*gl.mode_location, mode);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, unit0);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, unit1);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

// How much of the pixel [i, i + 1) lies inside [lo, hi).
double overlap(int i, double lo, double hi) {
  // There is no clamp at zero, so callers pass only pixels that touch the range. For i = 3 and the
  // range 2.5 to 3.25 the result is 3.25 - 3 = 0.25.
  return std::min(static_cast<double>(i + 1), hi) - std::max(static_cast<double>(i), lo);
}

// c counts bytes from the low end: 0 is red, 1 green, 2 blue. For 0xff102030, channel 0 is 0x30
// and channel 1 is 0x20.
uint32_t channel(uint32_t px, int c) { return (px >> (8 * c)) & 0xffu; }

// Copies the pixels into a buffer kept by the caller, so frames of the same size reuse its
// storage. The first call, with an empty handle, creates the texture; later calls replace its
// contents under the same handle.
void upload(gui::Context& ctx, gui::TextureHandle& texture, gui::ImageRgba& image, const char* name,
            std::span<const uint32_t> pixels, int width, int height) {
  static_assert(std::endian::native == std::endian::little, "pixels are stored R first in memory");
  image.width = width;
  image.height = height;
  image.pixels.resize(pixels.size() * 4);
  std::memcpy(image.pixels.data(), pixels.data(), image.pixels.size());
  if (!texture) texture = ctx.load_texture(name, image, {.linear = true});
  else ctx.update_texture(texture, image);
}

}  // namespace

// Scales the picture by the larger of the two ratios, so it covers the rect without distortion and
// hangs over evenly on the longer axis. A rect 2 x BLOOM_WIDTH wide and BLOOM_HEIGHT high gives s
// = 2: the picture is twice as high as the rect, with half of BLOOM_HEIGHT outside it above and
// below.
Rect bloom_picture_rect(const Rect& rect) {
  float s = rect.width() / BLOOM_WIDTH;
  const float sy = rect.height() / BLOOM_HEIGHT;
  if (!std::isnan(sy)) s = std::max(s, sy);
  const Vec2 half(BLOOM_WIDTH * s / 2, BLOOM_HEIGHT * s / 2);
  return Rect(rect.center() - half, rect.center() + half);
}

void bloom_break_shader_for_test(bool broken) { g_break_shader = broken; }

float bloom_fade(float t, float opacity) {
  const float f = opacity * static_cast<float>(1 - bloom_smoothstep((t - 9.35) / 0.65));
  // A NaN must not get past here: bloom_draw puts the result through lround and a cast to a byte,
  // which give no defined value for it.
  if (!std::isfinite(f)) {
    std::fprintf(stderr, "bloom: fade is not finite\n");
    std::abort();
  }
  return f;
}

// The CPU form of shader mode 0: each target pixel is the average of the source area it covers,
// with partly covered pixels weighted by their share. pixels must hold BLOOM_WIDTH x BLOOM_HEIGHT
// values and target width x height.
void box_downsample(std::span<const uint32_t> pixels, std::span<uint32_t> target, int width, int height) {
  // Sums in double: in float a flat field can fall a hair short of its own
  // value and truncate to one less.
  const double a = static_cast<double>(BLOOM_WIDTH) / width, b = static_cast<double>(BLOOM_HEIGHT) / height;
  const double area = a * b;
  for (int y = 0; y < height; ++y) {
    // The edges may be fractional. With b = 2.5, target row 1 covers 2.5 to 5, so source rows 2, 3
    // and 4 are read with weights 0.5, 1 and 1.
    const double y0 = y * b, y1 = (y + 1) * b;
    const int first_row = static_cast<int>(std::floor(y0));
    // Rounding can put the last y1 a hair above BLOOM_HEIGHT, and ceil would then add a row beyond
    // the end of the pixels. The columns are bounded for the same reason.
    const int end_row = std::min(static_cast<int>(std::ceil(y1)), BLOOM_HEIGHT);
    for (int x = 0; x < width; ++x) {
      const double x0 = x * a, x1 = (x + 1) * a;
      const int first_col = static_cast<int>(std::floor(x0));
      const int end_col = std::min(static_cast<int>(std::ceil(x1)), BLOOM_WIDTH);
      double sum[3] = {0, 0, 0};
      for (int sy = first_row; sy < end_row; ++sy) {
        const double oy = overlap(sy, y0, y1);
        const uint32_t* row = &pixels[static_cast<size_t>(sy) * BLOOM_WIDTH];
        for (int sx = first_col; sx < end_col; ++sx) {
          const double w = overlap(sx, x0, x1) * oy;
          const uint32_t px = row[sx];
          sum[0] += channel(px, 0) * w;
          sum[1] += channel(px, 1) * w;
          sum[2] += channel(px, 2) * w;
        }
      }
      // The shader's bias too, so the two paths agree on exact averages.
      uint32_t out = 0xff000000u;
      // An average of 77 summed as 76.9999999 is lifted over 77 and truncates to 77, while 76.9
      // still gives 76. The clamp keeps the value within one byte, since a larger one would spill
      // into the next channel when shifted.
      for (int c = 0; c < 3; ++c)
        out |= static_cast<uint32_t>(std::clamp(sum[c] / area + 0.0001, 0.0, 255.0)) << (8 * c);
      target[static_cast<size_t>(y) * width + x] = out;
    }
  }
}

// The CPU form of shader mode 1: enlarges the small halo with bilinear filtering and adds it to
// the picture in place. The bilinear weights are split by axis, so the work across a row reuses
// one blended halo row.
void bloom_composite(std::span<uint32_t> pixels, std::span<const uint32_t> halo) {
  constexpr float SX = static_cast<float>(BLOOM_SMALL_WIDTH) / BLOOM_WIDTH;
  constexpr float SY = static_cast<float>(BLOOM_SMALL_HEIGHT) / BLOOM_HEIGHT;
  struct Tap {
    int c0, c1;
    float f;
  };
  // Where each output column samples the halo; the same for every row.
  static const std::array<Tap, BLOOM_WIDTH> COLUMNS = [] {
    std::array<Tap, BLOOM_WIDTH> taps{};
    for (int x = 0; x < BLOOM_WIDTH; ++x) {
      // Maps pixel centres to texel centres, as GL linear filtering does. With SX = 0.25, x = 5
      // gives 5.5 * 0.25 - 0.5 = 0.875: column 0 weighted 0.125 and column 1 weighted 0.875. x = 0
      // would give -0.375 and is held at 0, the clamp to the edge.
      const float u = std::max((x + 0.5f) * SX - 0.5f, 0.0f);
      const int c0 = static_cast<int>(u);
      // At the right edge both taps fall on the last column, so the fraction no longer matters and
      // nothing past the row is read.
      taps[x] = {c0, std::min(c0 + 1, BLOOM_SMALL_WIDTH - 1), u - static_cast<float>(c0)};
    }
    return taps;
  }();
  // The two halo rows blended for this output row first, then across.
  float row[BLOOM_SMALL_WIDTH][3];
  for (int y = 0; y < BLOOM_HEIGHT; ++y) {
    const float v = std::max((y + 0.5f) * SY - 0.5f, 0.0f);
    const int r0 = static_cast<int>(v), r1 = std::min(r0 + 1, BLOOM_SMALL_HEIGHT - 1);
    const float fy = v - static_cast<float>(r0);
    const uint32_t* top = &halo[static_cast<size_t>(r0) * BLOOM_SMALL_WIDTH];
    const uint32_t* bottom = &halo[static_cast<size_t>(r1) * BLOOM_SMALL_WIDTH];
    for (int x = 0; x < BLOOM_SMALL_WIDTH; ++x)
      for (int c = 0; c < 3; ++c)
        row[x][c] = static_cast<float>(channel(top[x], c)) * (1 - fy) + static_cast<float>(channel(bottom[x], c)) * fy;
    uint32_t* out = &pixels[static_cast<size_t>(y) * BLOOM_WIDTH];
    for (int x = 0; x < BLOOM_WIDTH; ++x) {
      const Tap& tap = COLUMNS[x];
      uint32_t px = 0xff000000u;
      for (int c = 0; c < 3; ++c) {
        const float sample = row[tap.c0][c] * (1 - tap.f) + row[tap.c1][c] * tap.f;
        // The halo is cut to a whole number before the addition, like the floor in the shader. The
        // sum is then limited to 255, so 200 + 80 gives 255 and does not carry into the next
        // channel.
        const uint32_t sum = channel(out[x], c) + static_cast<uint32_t>(std::clamp(sample, 0.0f, 255.0f));
        px |= std::min(sum, 255u) << (8 * c);
      }
      out[x] = px;
    }
  }
}

// Builds one coverage byte per pixel in 128 cells indexed by character code; pixel (x, y) of code
// n is at (n * BLOOM_GLYPH_HEIGHT + y) * BLOOM_GLYPH_WIDTH + x. Cells for codes outside 32 to 126
// stay zero.
Result<std::vector<uint8_t>> bloom_glyph_atlas(gui::Context& ctx) {
  std::string chars;
  for (int c = 32; c <= 126; ++c) chars.push_back(static_cast<char>(c));
  auto sheet = ctx.glyph_sheet(gui::FontId::monospace(10), chars);
  if (!sheet) return fail(sheet.error());
  std::vector<uint8_t> atlas(128 * BLOOM_GLYPH_HEIGHT * BLOOM_GLYPH_WIDTH, 0);
  for (size_t j = 0; j < sheet->glyphs.size(); ++j) {
    const gui::GlyphPlacement& g = sheet->glyphs[j];
    // A glyph without area keeps its blank cell; its size is also a divisor below.
    if (g.size.x <= 0 || g.size.y <= 0) continue;
    // The sheet was asked for characters from code 32 up, so entry j belongs to code 32 + j: 'A',
    // code 65, is entry 33.
    uint8_t* out = &atlas[(32 + j) * BLOOM_GLYPH_HEIGHT * BLOOM_GLYPH_WIDTH];
    for (int y = 0; y < BLOOM_GLYPH_HEIGHT; ++y) {
      for (int x = 0; x < BLOOM_GLYPH_WIDTH; ++x) {
        // Each glyph at its own offset, not its pen position: one per 6-pixel cell.
        const float u = (x + 0.5f - g.offset.x) / g.size.x, v = (y + 0.5f - g.offset.y) / g.size.y;
        // u and v place the pixel centre within the glyph's box, and pixels outside it stay blank.
        // With offset 1 and size 4, x = 2 gives u = 1.5 / 4 = 0.375; over atlas columns 10 to 18
        // that picks column 10 + 3 = 13, without filtering.
        if (u < 0 || u >= 1 || v < 0 || v >= 1) continue;
        const int tx = static_cast<int>(g.atlas_min.x + std::floor(u * (g.atlas_max.x - g.atlas_min.x)));
        const int ty = static_cast<int>(g.atlas_min.y + std::floor(v * (g.atlas_max.y - g.atlas_min.y)));
        if (tx < 0 || ty < 0 || tx >= sheet->width || ty >= sheet->height) continue;
        out[y * BLOOM_GLYPH_WIDTH + x] = sheet->alpha[static_cast<size_t>(ty) * sheet->width + tx];
      }
    }
  }
  return atlas;
}

// Pairs a new texture with a framebuffer that draws into it. On success the caller owns both names
// and the framebuffer is still bound; on failure both are deleted.
Result<BloomTarget> bloom_render_target(int width, int height) {
  auto texture = bloom_gl_texture(width, height);
  if (!texture) return fail(texture.error());
  BloomTarget target{.texture = *texture};
  glGenFramebuffers(1, &target.framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &target.framebuffer);
    glDeleteTextures(1, &target.texture);
    return fail("ASCII bloom framebuffer is incomplete");
  }
  return target;
}

// Needs a current GL context. Creates the program, vertex array, source texture and three render
// targets that bloom_gl_render uses, to be released with bloom_gl_delete.
Result<BloomGl> bloom_gl_new() {
  BloomGl gl;
  std::string fragment = FRAGMENT_SHADER;
  // The extra line makes compilation fail, so a test sees the same error return as with a driver
  // that rejects the shader.
  if (g_break_shader) fragment += "this does not compile\n";
  auto program = gui::link_program(gui::FULL_VIEWPORT_VERTEX_SHADER, fragment.c_str());
  if (!program) return fail(program.error());
  gl.program = *program;
  glGenVertexArrays(1, &gl.vertex_array);
  if (gl.vertex_array == 0) {
    bloom_gl_delete(gl);
    return fail("The vertex array could not be created");
  }
  // What was made so far goes again when a later step fails.
  auto source = bloom_gl_texture(BLOOM_WIDTH, BLOOM_HEIGHT);
  if (!source) {
    bloom_gl_delete(gl);
    return fail(source.error());
  }
  gl.source_texture = *source;
  const std::pair<BloomTarget*, std::array<int, 2>> targets[] = {
      {&gl.halo_small, {BLOOM_SMALL_WIDTH, BLOOM_SMALL_HEIGHT}},
      {&gl.composite, {BLOOM_WIDTH, BLOOM_HEIGHT}},
      {&gl.halo_tiny, {BLOOM_TINY_WIDTH, BLOOM_TINY_HEIGHT}},
  };
  for (const auto& [target, size] : targets) {
    auto made = bloom_render_target(size[0], size[1]);
    if (!made) {
      bloom_gl_delete(gl);
      return fail(made.error());
    }
    *target = *made;
  }
  gl.mode_location = gui::uniform_location(gl.program, "mode");
  gl.output_size_location = gui::uniform_location(gl.program, "output_size");
  gl.opacity_location = gui::uniform_location(gl.program, "opacity");
  // glUniform1i acts on the program in use. The sampler units are stored in the program, so
  // setting them once is enough and the passes only bind textures to units 0 and 1.
  glUseProgram(gl.program);
  if (auto at = gui::uniform_location(gl.program, "source_tex")) glUniform1i(*at, 0);
  if (auto at = gui::uniform_location(gl.program, "bloom_tex")) glUniform1i(*at, 1);
  glUseProgram(0);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  gl.staging.reserve(STAGING_BYTES);
  return gl;
}

// Uploads the staged picture, runs three off-screen passes, then draws the result into the
// framebuffer that was bound on entry. staging must already hold STAGING_BYTES, and the caller
// holds the mutex that guards it. The first uploaded row sits at the bottom in GL terms through
// the off-screen passes; the flip in mode 2 brings it to the top.
void bloom_gl_render(BloomGl& gl, const gui::PaintCallbackInfo& info, float opacity) {
  GLint draw_fb = 0, read_fb = 0, box[4] = {};
  // Draw and read bindings are saved apart because binding GL_FRAMEBUFFER in the passes replaces
  // both.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb);
  glGetIntegerv(GL_SCISSOR_BOX, box);
  const bool scissor = glIsEnabled(GL_SCISSOR_TEST);
  // A scissor box meant for the screen would cut the off-screen passes, and blending would mix
  // them with what their targets held before.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);

  glBindVertexArray(gl.vertex_array);
  glUseProgram(gl.program);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, gl.source_texture);
  // The staged rows are packed without gaps. A row length left over from another upload would
  // shear the picture.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, BLOOM_WIDTH, BLOOM_HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, gl.staging.data());

  // The order matters: the small halo comes from the source, the composite from both, and the tiny
  // halo from the composite, so the wide glow includes the narrow one. Mode 0 does not read unit
  // 1; giving it the source again keeps the target being drawn off both units.
  bloom_gl_pass(gl, gl.halo_small.framebuffer, BLOOM_SMALL_WIDTH, BLOOM_SMALL_HEIGHT, 0, gl.source_texture,
                gl.source_texture);
  bloom_gl_pass(gl, gl.composite.framebuffer, BLOOM_WIDTH, BLOOM_HEIGHT, 1, gl.source_texture, gl.halo_small.texture);
  bloom_gl_pass(gl, gl.halo_tiny.framebuffer, BLOOM_TINY_WIDTH, BLOOM_TINY_HEIGHT, 0, gl.composite.texture,
                gl.composite.texture);

  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fb));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb));
  glViewport(info.viewport_px[0], info.viewport_px[1], info.viewport_px[2], info.viewport_px[3]);
  // The scissor returns before the final draw, so the part of the picture that hangs over is cut
  // to the caller's clip.
  if (scissor) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(box[0], box[1], box[2], box[3]);
  }
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // Mode 2 already multiplies colour by opacity, hence a source factor of one. Colour (0.5, 0.2,
  // 0) at opacity 0.5 is written as (0.25, 0.1, 0) with alpha 0.25, keeping 75% of what lies
  // below; black pixels leave it unchanged.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  if (gl.mode_location) glUniform1i(*gl.mode_location, 2);
  if (gl.opacity_location) glUniform1f(*gl.opacity_location, opacity);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, gl.composite.texture);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, gl.halo_tiny.texture);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glActiveTexture(GL_TEXTURE0);
}

// Skips names that are zero and zeroes the rest after deletion, so it also serves a half-built set
// and a second call does nothing. The GL context must be current.
void bloom_gl_delete(BloomGl& gl) {
  if (gl.program) glDeleteProgram(gl.program);
  if (gl.vertex_array) glDeleteVertexArrays(1, &gl.vertex_array);
  if (gl.source_texture) glDeleteTextures(1, &gl.source_texture);
  for (BloomTarget* t : {&gl.halo_small, &gl.composite, &gl.halo_tiny}) {
    if (t->texture) glDeleteTextures(1, &t->texture);
    if (t->framebuffer) glDeleteFramebuffers(1, &t->framebuffer);
    *t = {};
  }
  gl.program = gl.vertex_array = gl.source_texture = 0;
}

void bloom_release_gl(BloomIntro& state) {
  if (!state.gl) return;
  // Keeps the deletion from overlapping a paint callback that is drawing with the same objects.
  std::lock_guard lock(state.gl->mutex);
  bloom_gl_delete(state.gl->gl);
}

// Draws one frame at time t: by GL when s.gl is set, otherwise with the same steps on the CPU and
// two uploaded images. Both ways first fill the whole rect with the faded grey field.
void bloom_draw(BloomIntro& s, const gui::Ui& ui, const Rect& rect, float t, float opacity) {
  // Written as a negation so that a NaN opacity also returns here, before bloom_fade would abort
  // on it.
  if (!(opacity > 0)) return;
  if (!s.atlas_ready) {
    // Without a font the glyphs stay blank; the halo still runs.
    if (auto atlas = bloom_glyph_atlas(ui.ctx())) s.glyph_atlas = std::move(*atlas);
    // Set after a failure too, so a missing font is tried once and not on every frame.
    s.atlas_ready = true;
  }
  const float f = bloom_fade(t, opacity);
  const Rect picture = bloom_picture_rect(rect);
  const gui::Painter painter = ui.painter();
  // The field colour is premultiplied, so grey fades along with alpha: f = 1 gives 33 and 255, f =
  // 0.5 gives 17 and 128.
  const auto grey = static_cast<uint8_t>(std::lround(33 * f)), alpha = static_cast<uint8_t>(std::lround(255 * f));
  const Color32 field(grey, grey, grey, alpha);

  if (s.gl) {
    bloom_frame(s, t);
    {
      // The frame is built before the lock is taken, so a callback waits for no more than this
      // copy. Once copied, s.pixels can change without touching what the callback uploads.
      std::lock_guard lock(s.gl->mutex);
      std::vector<uint8_t>& staging = s.gl->gl.staging;
      staging.resize(STAGING_BYTES);  // within the reserved capacity
      std::memcpy(staging.data(), s.pixels.data(), STAGING_BYTES);
    }
    painter.rect_filled(rect, 0, field);
    // The callback holds its own copies of the pointer and the fade, not a reference to s, and
    // takes the mutex again when it runs.
    painter.callback(picture, [gl = s.gl, f](const gui::PaintCallbackInfo& info) {
      std::lock_guard lock(gl->mutex);
      bloom_gl_render(gl->gl, info, f);
    });
    return;
  }

  bloom_frame(s, t);
  // bloom_composite changes s.pixels in place, so these calls must stay in order: the tiny halo
  // has to average the picture with its narrow halo already added.
  box_downsample(s.pixels, s.halo_small, BLOOM_SMALL_WIDTH, BLOOM_SMALL_HEIGHT);
  bloom_composite(s.pixels, s.halo_small);
  box_downsample(s.pixels, s.halo_tiny, BLOOM_TINY_WIDTH, BLOOM_TINY_HEIGHT);
  // Alpha 0: premultiplied blending adds the wide halo onto what lies below.
  for (uint32_t& px : s.halo_tiny) px &= 0x00ffffffu;
  upload(ui.ctx(), s.reference_texture, s.reference_upload, "bloom-reference", s.pixels, BLOOM_WIDTH, BLOOM_HEIGHT);
  upload(ui.ctx(), s.halo_texture, s.halo_upload, "bloom-halo", s.halo_tiny, BLOOM_TINY_WIDTH, BLOOM_TINY_HEIGHT);
  painter.rect_filled(rect, 0, field);
  const Color32 tint = Color32::white_alpha(alpha);
  // The composited picture is opaque and covers the field, so it goes first; the tiny halo,
  // stretched to the same rect, then adds its light on top. The tint fades both alike.
  painter.image(s.reference_texture->id(), picture, Rect(0, 0, 1, 1), tint);
  painter.image(s.halo_texture->id(), picture, Rect(0, 0, 1, 1), tint);
}

}  // namespace brinvel

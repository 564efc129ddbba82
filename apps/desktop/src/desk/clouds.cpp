/*
 * Paints a drifting, clouded sky in a rounded rectangle with a single fragment shader, using no
 * textures or vertex buffers. paint_sky packs the frame's values and hands the painter a callback,
 * and that callback builds the GL objects the first time it runs, then draws. The slot's mutex is
 * held throughout, since the slot carries the GL state from one call to the next. The clock, time
 * and fade functions at the end are plain arithmetic and need no GL context.
 */
#include "desk/clouds.h"

#include <epoxy/gl.h>

#include <algorithm>

#include "gui/gl_program.h"

namespace brinvel {

namespace {

// uv.y runs from 0 at the bottom to 1 at the top. density is above zero inside a cloud; its noise
// adds at most about 0.22, so returning early below -0.35 cuts nothing visible. shade samples it
// again higher up and darkens where more cloud lies above. Passes go from far to near, with k as
// haze, so their order matters. Each cloud wraps around 0.25 beyond its own radius: for the
// widest, 0.56, the envelope at the view's edge is then about -0.45, so the jump is unseen. The
// output colour is premultiplied by alpha.
const char* const FRAGMENT_SHADER = R"(#version 330 core
in vec2 uv;
out vec4 color;
uniform vec2 u_res;
uniform float u_time;
uniform float u_fade;
uniform float u_radius;

const vec3 u_cloud = vec3(0.984, 0.973, 0.949);
const vec3 u_skyTop = vec3(0.220, 0.463, 0.729);
const vec3 u_skyBottom = vec3(0.549, 0.749, 0.910);
const vec3 SUN = vec3(1.0, 0.95, 0.82);
const vec3 PAGE = vec3(0.16, 0.16, 0.16);

// Hermite smoothstep that also runs downhill: GLSL's own is undefined when
// the first edge is not below the second.
float s(float a, float b, float x) {
  float y = clamp((x - a) / (b - a), 0.0, 1.0);
  return y * y * (3.0 - 2.0 * y);
}

vec2 rot(vec2 p) { return vec2(0.8 * p.x - 0.6 * p.y, 0.6 * p.x + 0.8 * p.y); }

float hash(vec2 p) { return fract(sin(p.x * 41.31 + p.y * 289.17) * 26737.367); }

float vn(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  vec2 w = f * f * (3.0 - 2.0 * f);
  float a = hash(i), b = hash(i + vec2(1.0, 0.0)), c = hash(i + vec2(0.0, 1.0)), d = hash(i + vec2(1.0, 1.0));
  return mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
}

float fbm(vec2 p) {
  float v = 0.0, amp = 0.5;
  for (int i = 0; i < 4; ++i) {
    v += amp * vn(p);
    amp *= 0.5;
    p = rot(p) * 2.03 + 19.19;
  }
  return v;
}

float billow(vec2 p) {
  float v = 0.0, amp = 0.5;
  for (int i = 0; i < 5; ++i) {
    v += amp * (1.0 - abs(2.0 * vn(p) - 1.0));
    amp *= 0.5;
    p = rot(p) * 2.11 + 13.37;
  }
  return v;
}

float density(vec2 p, vec2 c, vec2 r, float seed, float t) {
  vec2 q = p - c;
  float ry = q.y >= 0.0 ? r.y : 0.42 * r.y;  // flat bottoms
  float env = 1.0 - length(vec2(q.x / r.x, q.y / ry));
  if (env < -0.35) return 0.0;
  vec2 d = q * (2.4 / r.x) + seed;
  d += 0.6 * vec2(fbm(1.4 * d + 0.04 * t), fbm(1.4 * d + 7.7 - 0.03 * t));
  return env + (billow(1.6 * d) - 0.62) * 0.62;
}

vec3 shade(vec3 col, vec3 sky, vec2 p, vec2 c, vec2 r, float seed, float k, float t) {
  float D = density(p, c, r, seed, t);
  if (D < 0.02) return col;
  float U = density(p + vec2(0.0, 0.55 * r.y), c, r, seed, t);
  float o = clamp((U - D) * 1.1 + D * 0.55, 0.0, 1.0);
  vec3 cc = mix(u_cloud * 1.04, mix(u_cloud * 0.60, sky, 0.38), 0.85 * o);
  float alpha = s(0.02, 0.38, D);
  cc += s(0.02, 0.14, D) * (1.0 - s(0.14, 0.40, D)) * 0.10;
  cc = mix(cc, sky, 0.35 * k);
  alpha *= mix(1.0, 0.8, k);
  return mix(col, cc, alpha);
}

vec3 cloud_pass(vec3 col, vec3 sky, vec2 p, float aspect, float t, float speed, float phase, float y, vec2 r,
                float seed, float k) {
  float cx = mix(-r.x - 0.25, aspect + r.x + 0.25, fract(t * speed + phase));
  float cy = y + 0.012 * sin(0.05 * t + 6.2831 * phase);
  return shade(col, sky, p, vec2(cx, cy), r, seed, k, t);
}

void main() {
  float aspect = u_res.x / u_res.y;
  vec2 p = vec2(uv.x * aspect, uv.y);
  float t = u_time;
  vec3 sky = mix(u_skyBottom, u_skyTop, uv.y);
  vec3 col = sky;
  col = mix(col, u_skyBottom * 1.06, 0.5 * s(0.35, 0.0, uv.y));
  float sun = length(p - vec2(0.78 * aspect, 0.92));
  col += SUN * exp(-5.0 * sun * sun) * 0.28;
  float band = s(0.55, 0.8, uv.y) * (1.0 - s(0.9, 1.0, uv.y));
  if (band > 0.01) {
    float w = s(0.52, 0.78, fbm(vec2(1.6 * p.x - 0.006 * t, 12.0 * p.y))) * band;
    col = mix(col, u_cloud * 0.98, 0.35 * w);
  }
  vec3 clear = col;
  col = cloud_pass(col, sky, p, aspect, t, 0.006, 0.10, 0.84, vec2(0.20, 0.10), 43.7, 1.0);
  col = cloud_pass(col, sky, p, aspect, t, 0.008, 0.62, 0.73, vec2(0.24, 0.12), 71.3, 0.85);
  col = cloud_pass(col, sky, p, aspect, t, 0.011, 0.33, 0.60, vec2(0.34, 0.16), 17.3, 0.55);
  col = cloud_pass(col, sky, p, aspect, t, 0.013, 0.80, 0.47, vec2(0.30, 0.15), 29.9, 0.45);
  col = cloud_pass(col, sky, p, aspect, t, 0.016, 0.05, 0.35, vec2(0.46, 0.20), 91.1, 0.15);
  col = cloud_pass(col, sky, p, aspect, t, 0.020, 0.48, 0.20, vec2(0.56, 0.24), 57.2, 0.0);
  // Clouds only along the top and bottom: the middle keeps the heading clear.
  float m = s(0.18, 0.34, uv.y) * (1.0 - s(0.62, 0.76, uv.y));
  col = mix(col, clear, m);

  vec2 px = uv * u_res;
  vec2 h = u_res * 0.5;
  vec2 q = abs(px - h) - (h - u_radius);
  float e = length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - u_radius;
  // Fading drains the colour toward the page's grey rather than to see-through.
  col = mix(PAGE, col, s(0.0, 0.85, u_fade));
  float a = clamp(0.5 - e, 0.0, 1.0) * s(0.0, 1.0, 1.25 * u_fade);
  color = vec4(col * a, a);
}
)";

}  // namespace

// Needs a current GL context. The caller receives the raw handles in SkyGl.
Result<SkyGl> sky_gl_new() {
  SkyGl sky;
  auto program = gui::link_program(gui::FULL_VIEWPORT_VERTEX_SHADER, FRAGMENT_SHADER);
  if (!program) return fail(program.error());
  sky.program = *program;
  sky.res_location = gui::uniform_location(sky.program, "u_res");
  sky.time_location = gui::uniform_location(sky.program, "u_time");
  sky.fade_location = gui::uniform_location(sky.program, "u_fade");
  sky.radius_location = gui::uniform_location(sky.program, "u_radius");
  // The core profile refuses to draw without a bound vertex array, even though this one has no
  // attributes.
  glGenVertexArrays(1, &sky.vertex_array);
  if (sky.vertex_array == 0) {
    // The program already exists at this point and would leak if only the error were returned.
    glDeleteProgram(sky.program);
    return fail("The vertex array could not be created");
  }
  return sky;
}

void sky_paint_callback(SkySlot& slot, const SkyPaint& paint, const gui::PaintCallbackInfo& info) {
  std::lock_guard lock(slot.mutex);
  // The empty state means not tried yet. Success or error replaces it, so a failed build is kept
  // and not repeated every frame; later calls find no SkyGl and draw nothing.
  if (std::holds_alternative<std::monostate>(slot.state)) {
    auto made = sky_gl_new();
    if (made) slot.state = std::move(*made);
    else slot.state = std::move(made.error());
  }
  const SkyGl* sky = std::get_if<SkyGl>(&slot.state);
  if (sky == nullptr) return;
  glUseProgram(sky->program);
  glBindVertexArray(sky->vertex_array);
  // The viewport size is in pixels, and the shader measures its rounded corners in the same unit.
  // That is why the radius is scaled below: 12 points at 2 pixels per point become 24. A uniform
  // without a location is skipped.
  if (sky->res_location)
    glUniform2f(*sky->res_location, static_cast<float>(info.viewport_px[2]), static_cast<float>(info.viewport_px[3]));
  if (sky->time_location) glUniform1f(*sky->time_location, paint.time);
  if (sky->fade_location) glUniform1f(*sky->fade_location, paint.fade);
  if (sky->radius_location) glUniform1f(*sky->radius_location, paint.radius * paint.pixels_per_point);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // The source factor is GL_ONE because the shader has already multiplied the colour by alpha;
  // GL_SRC_ALPHA would apply it twice and darken the rounded edges.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  // No attributes are supplied, so the vertex shader has to produce the three corners itself.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glBindVertexArray(0);
  glUseProgram(0);
}

void paint_sky(const SkyGlSlot& slot, const gui::Painter& painter, const gui::Rect& rect, float time, float fade,
               float radius) {
  // An empty slot paints nothing. The lambda below captures the slot and the values by copy, so it
  // does not depend on the caller's references.
  if (!slot) return;
  const SkyPaint paint{.time = time, .fade = fade, .radius = radius, .pixels_per_point = painter.pixels_per_point()};
  painter.callback(rect, [slot, paint](const gui::PaintCallbackInfo& info) { sky_paint_callback(*slot, paint, info); });
}

// A clock that runs backwards counts as no time passed. last_frame_at is updated even with reduced
// motion, so turning motion back on does not count the time spent still. The cap applies to the
// elapsed time before the speed factor: at energy 0.5 a 0.016 second frame adds 2.1 * 0.016, about
// 0.034.
void sky_clock_step(float& clock, double& last_frame_at, double now, float energy, bool reduce_motion) {
  const double dt = std::max(now - last_frame_at, 0.0);
  last_frame_at = now;
  // A long pause moves the clouds on by at most a tenth of a second.
  if (!reduce_motion) clock += (1 + 2.2f * energy) * static_cast<float>(std::min(dt, static_cast<double>(SKY_CLOCK_MAX_STEP)));
}

// Both cases start from the same picture at 40. With motion, a clock of 10 gives 100; the nearest
// cloud, at speed 0.020, needs 50 of these units for one crossing.
float sky_time(float clock, bool reduce_motion) { return reduce_motion ? 40.0f : 40 + 6 * clock; }

// Eases in and out: 0.25 gives about 0.16, 0.5 gives 0.5 and 1 gives 1. The input is not clamped
// and must lie between 0 and 1, as 1.5 would give 0.
float sky_fade(float shown) { return shown * shown * (3 - 2 * shown); }

}  // namespace brinvel

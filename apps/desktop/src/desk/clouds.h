// The sky behind the chat and code home screens: a blue gradient, a soft
// sun, a band of high cloud and six layers of cumulus drifting left to right,
// all in one fragment shader drawn by a paint callback into the panel,
// clipped to its rounded corners and blended premultiplied over it.
//
// The desk frame drives it each frame:
//
//   sky_clock_step(desk.sky_clock, desk.last_frame_at, ui.time(), energy, reduce_motion);
//   if (v > 0.001f)
//     paint_sky(desk.sky_gl, ui.painter(), panel.shrink(1), sky_time(desk.sky_clock, reduce_motion),
//               sky_fade(v), SKY_RADIUS);
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "gui/painter.h"

namespace brinvel {

inline constexpr float SKY_RADIUS = 13;          // points: the panel's corner radius
inline constexpr float SKY_CLOCK_MAX_STEP = 0.1f;  // seconds a frame may advance the clock, before energy

// The sky's GPU objects; names are OpenGL object names.
struct SkyGl {
  std::optional<int> res_location, time_location, fade_location, radius_location;
  uint32_t program = 0, vertex_array = 0;
};

// Built on the first paint; a failure is kept and never retried, and the
// sky stays blank from then on. The lock only satisfies the paint callback's
// shared ownership: everything runs on the UI thread.
struct SkySlot {
  std::mutex mutex;
  std::variant<std::monostate, SkyGl, std::string> state;
};
using SkyGlSlot = std::shared_ptr<SkySlot>;

// What one paint of the sky captures.
struct SkyPaint {
  float time = 0;    // shader seconds
  float fade = 0;    // 0..1
  float radius = 0;  // points
  float pixels_per_point = 1;
};

// Adds the sky over `rect` (points) as a paint callback of `painter`.
void paint_sky(const SkyGlSlot& slot, const gui::Painter& painter, const gui::Rect& rect, float time, float fade,
               float radius);
// The callback's body; runs while the frame renders, with GL current.
void sky_paint_callback(SkySlot& slot, const SkyPaint& paint, const gui::PaintCallbackInfo& info);
Result<SkyGl> sky_gl_new();

// Advances the desk's sky clock by this frame: at most 0.1 s of wall time,
// up to 3.2 times as fast while the agent is busy (`energy` 0..1), not at
// all with reduce motion. `last_frame_at` becomes `now`.
void sky_clock_step(float& clock, double& last_frame_at, double now, float energy, bool reduce_motion);
// The shader time for a clock value: still at 40 with reduce motion.
float sky_time(float clock, bool reduce_motion);
// Eases the shown amount (0..1) into the fade handed to the shader.
float sky_fade(float shown);

}  // namespace brinvel

// The effort popup: the level with its animated icon and name, the model it
// applies to (a click opens the model picker), and the four-stop slider whose
// fill `effort_bar` paints as one shining, colour-graded mesh. Saves the
// settings in any frame where the effort changed.
#include <algorithm>
#include <cmath>

#include "desk/chat/entry_cards.h"
#include "desk/glass.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "desk/system/models.h"
#include "desk/system/settings.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

// Both ends are inclusive and compared with the raw model index from the settings, so reordering
// MODELS means moving these too.
constexpr uint64_t FIRST_OWN_KEY_CLAUDE = 5, LAST_OWN_KEY_CLAUDE = 9;
// A missing stamp reads as time -10, so with desk.now at 0 or later the pulse is at most exp(-90)
// and the 0.45 s ring is long over.
constexpr double NEVER_CHANGED = -10, PULSE_SECONDS = 0.45;

// Clamps before the cast, because converting a double outside the range of uint8_t is undefined.
uint8_t channel(double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }
// Keeps the sign of its input: -2.3 gives -0.3, which is why the sparkle hashes wrap it in abs.
double frac(double x) { return x - std::trunc(x); }

// Runs from (120, 150, 200) at t = 0 to (150, 215, 255) at t = 1.
Color32 accent(float t) { return Color32::rgb(channel(120 + 30 * t), channel(150 + 65 * t), channel(200 + 55 * t)); }

}  // namespace

// Effort 3 with model row 4 gives true, with row 7 false; any lower effort gives false.
bool max_runs_as_high(uint64_t effort, uint64_t model_row) {
  return effort == 3 && (model_row < FIRST_OWN_KEY_CLAUDE || model_row > LAST_OWN_KEY_CLAUDE);
}

// Builds the fill as a strip of vertical columns, a top and a bottom vertex each, with T the
// track, k the knob's x and f the popup's fade. The mesh stays empty when the fill would be at
// most one unit wide, and effort_bar relies on that to stop early.
EffortBarMesh effort_bar_mesh(const Rect& T, float k, float level, float time, float f) {
  EffortBarMesh mesh;
  const double e = T.left(), R = T.right(), rho = T.height() / 2.0, cy = T.center().y;
  // The fill ends one radius past the knob, so its round cap is centred under the knob, but it
  // never leaves the track.
  const double g = std::min(static_cast<double>(k) + rho, R);
  if (g <= e + 1) return mesh;
  const double t = std::clamp(level / 3.0, 0.0, 1.0);
  // Columns lie at most 2 units apart: a fill 100 wide gets n = 50, hence 51 columns, 102 vertices
  // and 300 indices.
  const int n = std::max(static_cast<int>(std::ceil((g - e) / 2)), 2);
  // The gradient's end colours depend on the level: the left end goes from (44, 64, 104) at level
  // 0 to (30, 92, 220) at level 3.
  const double left[3] = {std::round(44 - 14 * t), std::round(64 + 28 * t), std::round(104 + 116 * t)};
  const double right[3] = {std::round(78 + 32 * t), std::round(108 + 97 * t), std::round(156 + 99 * t)};
  // The shine's centre sweeps from -0.3 to 1.3 track widths, so it enters and leaves outside the
  // track and its wrap is hardly seen. At level 3 it moves 0.6 widths a second, one pass in about
  // 2.7 s.
  const double xs = e + (std::fmod((0.25 * level / 3 + 0.35) * time, 1.6) - 0.3) * (R - e);
  // No shine up to level 1.5, then a linear rise: 0.15 at level 2, 0.45 at level 3.
  const double shine_strength = std::clamp(level - 1.5, 0.0, 1.5) / 1.5 * 0.45;
  mesh.vertices.reserve(2 * static_cast<size_t>(n + 1));
  mesh.indices.reserve(6 * static_cast<size_t>(n));
  for (int j = 0; j <= n; ++j) {
    const double x = e + j * (g - e) / n;
    // How far x lies beyond the centre of either cap, 0 between them. W then follows the circle:
    // full radius in the middle, 0 at both tips. The max under the root keeps rounding from making
    // it negative.
    const double d = std::max({e + rho - x, x - (g - rho), 0.0});
    const double W = std::sqrt(std::max(rho * rho - d * d, 0.0));
    // Measured over the whole track, not the fill, so moving the knob uncovers more of the
    // gradient instead of stretching it.
    const double H = std::clamp((x - e) / (R - e), 0.0, 1.0);
    const double sigma = std::clamp(std::exp(-std::pow((x - xs) / 40, 2)) * shine_strength, 0.0, 1.0);
    uint8_t c[3];
    for (int i = 0; i < 3; ++i) {
      const double base = std::round(left[i] + H * (right[i] - left[i]));
      c[i] = channel(base + (255 - base) * sigma);
    }
    const Color32 colour = Color32::rgb(c[0], c[1], c[2]) * f;
    mesh.vertices.push_back({Vec2(static_cast<float>(x), static_cast<float>(cy - W)), {}, colour});
    mesh.vertices.push_back({Vec2(static_cast<float>(x), static_cast<float>(cy + W)), {}, colour});
    if (j >= 1) {
      // Vertex a is this column's top and a + 1 its bottom; a - 2 and a - 1 are the previous
      // column's. Column 1 adds the triangles 0, 1, 2 and 1, 3, 2.
      const uint32_t a = 2 * static_cast<uint32_t>(j);
      mesh.indices.insert(mesh.indices.end(), {a - 2, a - 1, a, a - 1, a + 1, a});
    }
  }
  return mesh;
}

// Keeps no particle state: each sparkle's place, size and brightness follow from its index j and
// the time, so successive frames agree without storage.
std::vector<EffortSparkle> effort_sparkles(const Rect& T, float k, float level, float time, float f) {
  std::vector<EffortSparkle> out;
  const double e = T.left(), R = T.right(), rho = T.height() / 2.0, cy = T.center().y;
  const double g = std::min(static_cast<double>(k) + rho, R);
  if (g <= e + 1) return out;
  // Level 1.1 gives 6.6, so 7 sparkles, the last at 0.6 strength through the clamp in alpha. New
  // ones therefore fade in while the level animates.
  const int N = static_cast<int>(std::ceil(6.0 * level));
  for (int j = 0; j < N; ++j) {
    // Sine hashes give each index two fixed pseudo-random numbers in [0, 1).
    const double a1 = std::abs(frac(std::sin(12.9898 * j) * 43758.547));
    const double a2 = std::abs(frac(std::sin(78.233 * j) * 12543.123));
    const double ph = (0.05 * a2 + 0.03 + 0.05 * level / 3) * time + a1;
    const double phi = ph - std::floor(ph);
    // The first factor fades a sparkle in over the first sixth of its run and out over the last,
    // hiding the jump when phi wraps from 1 to 0. The sine makes it twinkle.
    const double alpha = std::min({6 * phi, 6 * (1 - phi), 1.0}) * (0.5 + 0.5 * std::sin(1.7 * j + (3 * a2 + 2) * time)) *
                         std::clamp(6.0 * level - j, 0.0, 1.0) * f;
    if (alpha < 0.02) continue;
    // The run ends at g - rho, the centre of the right cap. On a very short fill the max keeps the
    // span from turning negative, and the sparkles stay at its start.
    const double x = e + 0.6 * rho + phi * std::max(g - e - 1.6 * rho, 0.0);
    const double y = cy + (a2 - 0.5) * 1.2 * rho;
    const double z = 0.8 + 1.6 * a1 * (0.6 + 0.4 * level / 3);
    out.push_back({Vec2(static_cast<float>(x), static_cast<float>(y)), static_cast<float>(z), static_cast<float>(alpha)});
  }
  return out;
}

// Paints back to front: track, fill, sparkles. Sparkles above size 1.6 also get a cross of two
// thin lines.
void effort_bar(const gui::Painter& p, const Rect& T, float k, float level, float time, float f) {
  p.rect_filled(T, std::round(T.height() / 2), Color32::black_alpha(80) * f);
  const EffortBarMesh mesh = effort_bar_mesh(T, k, level, time, f);
  if (mesh.vertices.empty()) return;
  p.mesh(mesh.vertices, mesh.indices);
  for (const EffortSparkle& s : effort_sparkles(T, k, level, time, f)) {
    p.circle_filled(s.pos, 0.6f * s.size, Color32::white() * s.alpha);
    if (s.size > 1.6f) {
      const float arm = 1.8f * s.size;
      const gui::Stroke stroke{0.8f, Color32::white() * (0.7f * s.alpha)};
      p.line_segment(s.pos - Vec2(arm, 0), s.pos + Vec2(arm, 0), stroke);
      p.line_segment(s.pos - Vec2(0, arm), s.pos + Vec2(0, arm), stroke);
    }
  }
}

void effort_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const gui::Painter p = ui.painter();
  const float x0 = C.left(), y0 = C.top(), x1 = C.right(), y1 = C.bottom(), cx = C.center().x;
  const float now = static_cast<float>(desk.now);
  // Both exits compare with this value, so a reset and a slider move in one frame lead to at most
  // one save.
  const uint64_t effort_at_start = desk.settings.effort;
  const Id changed_id = Id::of("effort_changed");
  auto stamp_change = [&] { ui.set_memory_double(changed_id, desk.now); };
  auto save_if_changed = [&] {
    if (desk.settings.effort != effort_at_start) save_settings(desk.settings);
  };

  // Trails the stored effort over 0.3 s and drives colours, glow and sparkles; the cap at 3 keeps
  // an out-of-range setting on the last stop.
  const float level = ui.animate_value(Id::of("effort_lv"), static_cast<float>(std::min<uint64_t>(desk.settings.effort, 3)), 0.3f);
  const float t = std::clamp(level / 3, 0.0f, 1.0f);
  const double last_change = ui.memory_double(changed_id).value_or(NEVER_CHANGED);
  // Is 1 at the moment of a change and about 0.01 half a second later; it briefly enlarges the
  // bolt and the name.
  const float pulse = static_cast<float>(std::exp(-9 * (desk.now - last_change)));
  const Color32 A = accent(t);
  const uint64_t m = desk.code_mode ? desk.settings.code_model : desk.settings.model;

  // Head row.
  const Vec2 icon_at(x0 + 14, y0 + 20);
  if (level > 2) p.circle_filled(icon_at, 9 + std::sin(4 * now), A * ((level - 2) * 0.14f * f));
  const Color32 bolt = Color32::rgb(channel(150 + t * (A.r - 150.0)), channel(150 + t * (A.g - 150.0)),
                                    channel(150 + t * (A.b - 150.0)));
  paint_icon(p, Icon::Bolt, icon_at.x, icon_at.y, 6 * (1 + 0.25f * pulse), bolt * f);
  p.text({cx, y0 + 20}, gui::Align2::CENTER_CENTER, effort_label(desk.settings.effort),
         gui::FontId::named(15 * (1 + 0.18f * pulse), INTERFACE_FONT_STRONG), A * f);
  // Stamps even if the effort is already 2, so the click still shows a pulse; saving depends on a
  // real difference.
  if (icon_button(ui, p, {x1 - 14, y0 + 20}, 12, Icon::Retry, "effort_reset", false).clicked) {
    desk.settings.effort = 2;
    stamp_change();
  }

  // The model it applies to; a click swaps this popup for the picker.
  const ModelInfo& model = MODELS[std::min<uint64_t>(m, MODELS.size() - 1)];
  const Rect label = p.text({cx - 6, y0 + 44}, gui::Align2::CENTER_CENTER, model.label,
                            gui::FontId::named(13, INTERFACE_FONT), TEXT_NORMAL * f);
  paint_icon(p, Icon::ChevronRight, label.right() + 8, y0 + 44, 3.4f, TEXT_MUTED * f);
  const gui::Response model_click = ui.interact(label.expand(4), Id::of("effort_model"), gui::Sense::click());
  ui.describe(model_click, gui::Role::Button, model.label);
  if (model_click.clicked) {
    // This path returns before the save at the end, so an effort changed earlier in the frame has
    // to be written here.
    save_if_changed();
    desk.popup.kind = PopupKind::None;
    toggle_popup(desk, {desk.code_mode ? PopupKind::CodeModel : PopupKind::ChatModel, 0, 0}, label);
    return;
  }

  // The slider.
  const Rect T(x0 + 8, y1 - 34, x1 - 8, y1 - 8);
  const float cy = T.center().y;
  const SteppedTrack track{T, 4};
  const float s0 = track_stop_x(track, 0), s3 = track_stop_x(track, 3);
  const gui::Response r = ui.interact(T.expand(4), Id::of("effort_track"), gui::Sense::click_and_drag());
  ui.describe(r, gui::Role::Slider, "Effort");
  const std::optional<Vec2> pointer = ui.input().pointer;
  // Held between the first and last stop, so a drag beyond the track leaves the knob on an end
  // stop.
  const std::optional<float> px =
      pointer ? std::optional<float>(std::clamp(pointer->x, s0, s3)) : std::nullopt;
  if ((r.clicked || r.dragged) && px) {
    desk.settings.effort = static_cast<uint64_t>(segment_hit_test(track, *px));
    // The comparison is with this frame's starting effort, so holding the knob within one stop
    // does not restart the pulse.
    if (desk.settings.effort != effort_at_start) stamp_change();
  }
  const bool held = r.dragged || r.pointer_down_on;
  const float stop = track_stop_x(track, static_cast<int>(std::min<uint64_t>(desk.settings.effort, 3)));
  // While held, the knob follows the pointer without delay; otherwise it glides to the chosen
  // stop. Both calls use one id and so share one animated value.
  const float k = held && px ? ui.animate_value(Id::of("effort_knob"), *px, 0)
                             : ui.animate_value(Id::of("effort_knob"), stop, 0.22f);
  // A second, slower follower of the knob: its distance from k grows with the knob's speed and
  // sets the squash below.
  const float v = ui.animate_value(Id::of("effort_vel"), k, 0.08f);
  const float lag = v - k;

  effort_bar(p, T, k, level, now, f);
  for (int i = 0; i < 4; ++i) {
    const float si = track_stop_x(track, i);
    // Stops within 12 units are left out, as the knob covers about that much.
    if (std::abs(si - k) > 12)
      p.circle_filled({si, cy}, 2.2f, (si <= k + 1 ? Color32::white_alpha(150) : Color32::white_alpha(55)) * f);
  }
  const float h = ui.animate_bool(Id::of("effort_knob_h"), r.hovered || held, 0.12f);
  // Read again because the reset button or the slider may have stamped a change since the first
  // read.
  const double since = desk.now - ui.memory_double(changed_id).value_or(NEVER_CHANGED);
  const float pulse_now = static_cast<float>(std::exp(-9 * since));
  const float radius = 11 + 1.5f * h + 2 * pulse_now;
  if (since < PULSE_SECONDS) {
    // The ring grows by 16 while thinning and fading: halfway through it is 8 beyond the knob and
    // 1 wide.
    const float q = static_cast<float>(since / PULSE_SECONDS);
    p.circle_stroke({k, cy}, radius + 16 * q, {2 * (1 - q), A * ((1 - q) * f)});
  }
  if (level > 2) {
    const float g = (level - 2) * 0.06f * (1 + 0.4f * std::sin(3 * now)) * f;
    // The discs overlap, so the glow is strongest next to the knob and weaker outwards.
    for (float grow : {3.5f, 7.0f, 10.5f}) p.circle_filled({k, cy}, radius + grow, A * g);
  }
  p.circle_filled({k, cy + 1.5f}, radius, Color32::black_alpha(60) * f);
  // A lag of 5 gives 0.2, and from 6.25 on it stays at 0.25: the knob is then 25% wider and 15%
  // flatter.
  const float squash = std::min(std::abs(lag) * 0.04f, 0.25f);
  p.ellipse_filled({k, cy}, {radius * (1 + squash), radius * (1 - 0.6f * squash)}, Color32::white() * f);
  // Shine and sparkles depend on the time, so frames must keep coming even without input.
  ui.request_repaint();

  if (max_runs_as_high(desk.settings.effort, m))
    p.text({cx, T.top() - 8}, gui::Align2::CENTER_CENTER, "Max runs as High on this model",
           gui::FontId::named(11, INTERFACE_FONT), palette::FAINT_TEXT);
  save_if_changed();
}

}  // namespace brinvel

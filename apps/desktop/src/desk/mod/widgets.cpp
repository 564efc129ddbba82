/*
 * Paints the desk's small controls in immediate mode and supplies the text, counting and track
 * arithmetic that goes with them. A clickable control registers its rectangle with the toolkit
 * under an id, turns hover or on/off into an animated amount under a related id, and paints from
 * that amount. Ids must therefore stay the same from frame to frame and differ between controls.
 * The bullet counter keeps its result in a cache owned by the caller.
 */
#include "desk/mod/widgets.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/home_file.h"
#include "base/text.h"
#include "desk/glass.h"
#include "gui/rich_text.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Painter;
using gui::Rect;
using gui::Sense;
using gui::Ui;
using gui::Vec2;

namespace {
// Clamped before the cast, because converting a float outside 0 to 255 to a byte is undefined.
uint8_t round_channel(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }
}  // namespace

gui::Response icon_button(const Ui& ui, const Painter& p, Vec2 centre, float h, Icon icon, std::string_view key,
                          bool active) {
  // The click area is the square around the circle, so its corners respond too. `key` serves both
  // as the id's salt and as the described label.
  const Rect rect = Rect::from_center_size(centre, Vec2::splat(2 * h));
  gui::Response r = ui.interact(rect, Id::of("icon_btn", key), Sense::click());
  ui.describe(r, gui::Role::Button, key);
  const float t = ui.animate_bool(Id::of("icon_btn_h", key), r.hovered, HOVER_SECONDS);
  // The hover disc is a faint white, alpha 14 at full hover, and is skipped while too weak to see.
  if (t > 0.01f)
    p.circle_filled(centre, h, Color32::white_alpha(static_cast<uint8_t>(std::floor(std::min(255.0f, 14 * t)))));
  paint_icon(p, icon, centre.x, centre.y, 0.45f * h, active || r.hovered ? TEXT_BRIGHT : TEXT_NORMAL);
  return r;
}

gui::Response pill_button(const Ui& ui, const Painter& p, const Rect& rect, std::optional<Icon> icon,
                          std::string_view label, Id id, bool primary, Color32 fill) {
  gui::Response r = ui.interact(rect, id, Sense::click());
  ui.describe(r, gui::Role::Button, label);
  const float t = ui.animate_bool(r.id.with("h"), r.hovered, HOVER_SECONDS);

  Color32 background = ACCENT_BLUE;
  if (!primary) {
    // Hover goes 70% of the way to the target: a channel of 32 heads for 62 and stops at 53. Alpha
    // heads for 255, so a see-through fill becomes more solid.
    const float k = std::clamp(0.7f * t, 0.0f, 1.0f);
    auto toward = [k](uint8_t c, float target) { return round_channel(c + (target - c) * k); };
    background = Color32(toward(fill.r, 62), toward(fill.g, 62), toward(fill.b, 62), toward(fill.a, 255));
  }
  // About a third of the height, at most 12: a pill 30 high gets 10.
  const float radius = std::round(std::min(0.34f * rect.height(), 12.0f));
  p.rect(rect, radius, background, gui::Stroke{1, BORDER_GREY});

  const float c = std::clamp(t, 0.0f, 1.0f);
  // Runs from the values of TEXT_NORMAL to those of TEXT_BRIGHT, 237 in each channel, as the hover
  // amount rises.
  const Color32 text = primary ? Color32::white()
                               : Color32::rgb(round_channel(205 + 32 * c), round_channel(205 + 32 * c),
                                              round_channel(212 + 25 * c));
  const gui::FontId font = gui::FontId::named(13.5f, INTERFACE_FONT);
  const float w = text_width(p, label, font);
  const Vec2 mid = rect.center();
  // Label and icon are placed around the centred label: with the middle at 100 and a label 60
  // wide, text alone starts at 70; with an icon, the icon is centred at 64 and the text starts at
  // 80. An icon without a label takes the middle and is slightly larger.
  float x = mid.x - w / 2;
  if (icon) {
    if (label.empty()) {
      paint_icon(p, *icon, mid.x, mid.y, 0.22f * rect.height(), text);
      return r;
    }
    paint_icon(p, *icon, mid.x - w / 2 - 6, mid.y, 0.2f * rect.height(), text);
    x += 10;
  }
  p.text({x, mid.y}, gui::Align2::LEFT_CENTER, label, font, text);
  return r;
}

// Registers no interaction: the caller passes the hover state, and `id` only keeps the fade, so
// each row needs its own.
void hover_highlight(const Ui& ui, const Painter& p, const Rect& rect, bool hovered, Id id) {
  const float t = ui.animate_bool(id, hovered, HOVER_SECONDS);
  if (t > 0.01f)
    p.rect_filled(rect, 10, Color32::white_alpha(static_cast<uint8_t>(std::floor(std::min(255.0f, 10 * t)))));
}

// A cubic through 0 at v = 0 and 1 at v = 1 that peaks at 1.08 when v = 0.6, then settles back.
float switch_knob_travel(float v) {
  const float u = v - 1;
  return 1 + 1.5f * u * u + 2.5f * u * u * u;
}

bool toggle_switch(const Ui& ui, const Painter& p, Vec2 centre, bool on, std::string_view salt) {
  const Rect track = Rect::from_center_size(centre, SWITCH_SIZE);
  gui::Response r = ui.interact(track, Id::of("switch", salt), Sense::click());
  ui.describe(r, gui::Role::CheckBox, salt);
  const float v = std::clamp(ui.animate_bool(r.id.with("k"), on, SWITCH_SECONDS), 0.0f, 1.0f);
  p.rect_filled(track, 11, Color32::rgb(round_channel(70 - 36 * v), round_channel(70 + 90 * v), round_channel(70 + 20 * v)));
  // The knob's centre travels from 9 points left of the middle to 9 right. At the overshoot's peak
  // it reaches 10.44, and with its 8.5 radius still stays inside the track's half width of 20.
  p.circle_filled({centre.x - 9 + switch_knob_travel(v) * 18, centre.y}, 8.5f, Color32::white());
  return r.clicked;
}

void separator_line(const Painter& p, const Rect& rect, float y) {
  p.line_segment({rect.left() + 4, y}, {rect.right() - 4, y}, gui::Stroke{1, BORDER_GREY});
}

std::string elide_to_width(const Painter& p, std::string_view text, const gui::FontId& font, float max_width) {
  // Whatever fits lies within the characters that start before the edge, so a
  // megabyte of text is cut to a line's worth before anything is measured.
  const size_t reach = gui::text_prefix_reaching(p, text, font, std::max(0.0f, max_width));
  // Only when the prefix is the whole text can it be returned uncut; the real width is measured
  // then, since the last character may start before the edge and end after it.
  if (reach == text.size() && text_width(p, text, font) <= max_width) return std::string(text);
  constexpr std::string_view DOTS = "...";
  std::string s(text.substr(0, reach));
  // Drops one whole character at a time, backing up to a UTF-8 boundary. If even the dots are too
  // wide, the text ends up empty and "..." is returned anyway.
  while (!s.empty() && text_width(p, s + std::string(DOTS), font) > max_width)
    s.resize(floor_char_boundary(s, s.size() - 1));
  // Trailing blanks go, so a cut after a word gives "word..." and not "word ...".
  return std::string(trim_end(s)) + std::string(DOTS);
}

std::string format_token_count(uint64_t count) {
  // There is no larger unit: 999,999 reads 1000.0K.
  if (count < 1000) return std::to_string(count);
  // Single precision, as the figures have always been shown: 1,050 reads 1.0K.
  return fmt::format("{:.1f}K", static_cast<float>(count) / 1000.0f);
}

unsigned count_bullet_lines(const std::filesystem::path& path) {
  auto bytes = read_home_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return 0;
  unsigned count = 0;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Looks at the line's first byte only: an indented bullet isn't counted, while a "---" line
    // is.
    if (line.starts_with('-')) ++count;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return count;
}

unsigned count_bullet_lines_cached(BulletCount& cache, const std::filesystem::path& path,
                                   std::optional<int64_t> now_ns) {
  // The stamp is taken before the file is read. If the file changes in between, the stored stamp
  // is the older one, so the next call sees a difference and reads again.
  BulletCount seen{.path = path, .stamp = file_stamp(path)};
  const FileStamp& stamp = seen.stamp;
  // File times move in clock ticks: a file changed within the last two
  // seconds may change again without its times moving, so it is read again.
  if (!now_ns) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }
  constexpr int64_t RECENT_NS = 2'000'000'000;
  // A file modified 1.5 s ago is read again, one untouched for 2.5 s may come from the cache. A
  // time in the future counts as recent; a missing file is settled at once.
  const bool settled = !stamp.present || *now_ns - std::max(stamp.modified_ns, stamp.changed_ns) > RECENT_NS;
  if (cache.path == path && cache.stamp == stamp && settled) return cache.count;
  seen.count = stamp.present ? count_bullet_lines(path) : 0;
  // `stamp` refers into `seen`, so it must not be used after this move.
  cache = std::move(seen);
  return cache.count;
}

float track_stop_x(const SteppedTrack& track, int i) {
  // A single stop sits at the left margin; this also avoids dividing by zero below.
  if (track.stops < 2) return track.rect.left() + 14;
  // On a track 328 wide with 4 stops, they lie 14, 114, 214 and 314 points from the left edge.
  return track.rect.left() + 14 +
         (track.rect.width() - 28) * static_cast<float>(i) / static_cast<float>(track.stops - 1);
}

int segment_hit_test(const SteppedTrack& track, float x) {
  int best = 0;
  float best_distance = std::abs(track_stop_x(track, 0) - x);
  for (int i = 1; i < 4; ++i) {
    const float d = std::abs(track_stop_x(track, i) - x);
    // Strictly less, so the earlier stop keeps a tie: on that track, 164 is 50 from both stops 1
    // and 2 and gives 1.
    if (d < best_distance) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

std::optional<float> clamp_drag_to_track(std::optional<float> drag_x, const SteppedTrack& track, int allowed_stops) {
  // No drag stays no drag. On a 328-wide track with 3 of 4 stops allowed, a drag 400 points from
  // the left edge is held at 214.
  if (!drag_x) return std::nullopt;
  // min/max rather than std::clamp: a track narrower than its margins has its
  // stops in reverse order.
  return std::min(std::max(*drag_x, track_stop_x(track, 0)), track_stop_x(track, allowed_stops - 1));
}

}  // namespace brinvel

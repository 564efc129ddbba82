// The small widgets every desk view is built from: the round icon button, the
// pill button, the row hover fill, the on/off switch, a menu separator, text
// elision, the token-count text, the bullet-line counter and the geometry of
// the stepped track. None keeps state of its own: hover and switch amounts
// live in the toolkit's per-id animation memory. Widgets that interact return
// the toolkit's response (or the click) for the caller to act on.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "desk/icons.h"
#include "gui/context.h"

namespace brinvel {

inline constexpr gui::Color32 TEXT_BRIGHT = gui::Color32::grey(237);
inline constexpr gui::Color32 TEXT_NORMAL = gui::Color32::rgb(205, 205, 212);
inline constexpr gui::Color32 TEXT_MUTED = gui::Color32::grey(150);
inline constexpr gui::Color32 BORDER_GREY = gui::Color32::grey(52);
inline constexpr gui::Color32 ACCENT_BLUE = gui::Color32::rgb(43, 89, 255);
inline constexpr float HOVER_SECONDS = 0.14f, SWITCH_SECONDS = 0.2f;
inline constexpr gui::Vec2 SWITCH_SIZE{40, 22};
inline const char* const INTERFACE_FONT = "Brinvel Interface";
inline const char* const INTERFACE_FONT_STRONG = "Brinvel Interface Strong";

// A round button 2h wide around `centre` with the icon inside; `active`
// keeps the icon bright. Id ("icon_btn", key).
gui::Response icon_button(const gui::Ui& ui, const gui::Painter& p, gui::Vec2 centre, float h, Icon icon,
                          std::string_view key, bool active);

// The id of a pill button from its salt: a text, a text and an index, two
// texts.
template <class... Salt>
gui::Id pill_id(const Salt&... salt) {
  return gui::Id::of("pill", salt...);
}
// A rounded button over `rect` with an optional icon and a label. A primary
// pill is accent blue with white text whatever the hover; others take `fill`,
// lightened on hover.
gui::Response pill_button(const gui::Ui& ui, const gui::Painter& p, const gui::Rect& rect, std::optional<Icon> icon,
                          std::string_view label, gui::Id id, bool primary, gui::Color32 fill);

// The rounded fill behind a hovered menu or list row, fading over 0.14 s.
void hover_highlight(const gui::Ui& ui, const gui::Painter& p, const gui::Rect& rect, bool hovered, gui::Id id);

// A 40 x 22 switch centred on `centre`; true in the frame it was clicked (the
// caller flips its setting). Id ("switch", salt).
bool toggle_switch(const gui::Ui& ui, const gui::Painter& p, gui::Vec2 centre, bool on, std::string_view salt);
// The knob's travel, 0 to 1, for an animation amount v (ease-out with a slight
// overshoot).
float switch_knob_travel(float v);

// The thin divider between groups of menu rows.
void separator_line(const gui::Painter& p, const gui::Rect& rect, float y);

// `text` cut to fit `max_width` with "..." after it; whole characters only.
std::string elide_to_width(const gui::Painter& p, std::string_view text, const gui::FontId& font, float max_width);

// "999", "1.5K", "200.0K".
std::string format_token_count(uint64_t count);

// Lines of a UTF-8 text file that start with "-"; 0 when the file can't be read
// as UTF-8 text.
unsigned count_bullet_lines(const std::filesystem::path& path);

// The last count of one file and what the file looked like then. A file whose
// inode, size and change times are the same is not read again, unless it
// changed so lately that a second write in the same clock tick could hide.
struct BulletCount {
  std::filesystem::path path;
  FileStamp stamp;
  unsigned count = 0;
};
// `now_ns` (wall clock, ns since the epoch) is the present unless a test gives one.
unsigned count_bullet_lines_cached(BulletCount& cache, const std::filesystem::path& path,
                                   std::optional<int64_t> now_ns = std::nullopt);

// A track of `stops` evenly spaced stops over a rectangle, 14 points in from
// each end.
struct SteppedTrack {
  gui::Rect rect;
  int stops = 4;
};
float track_stop_x(const SteppedTrack& track, int i);
// The nearest of stops 0 to 3; a tie goes to the lower.
int segment_hit_test(const SteppedTrack& track, float x);
// A drag x kept between stop 0 and stop `allowed_stops` - 1.
std::optional<float> clamp_drag_to_track(std::optional<float> drag_x, const SteppedTrack& track, int allowed_stops);

}  // namespace brinvel

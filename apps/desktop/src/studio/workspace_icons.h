// The workspace's own icons and buttons, shared by the dashboard and the
// studio: twelve thin stroke icons drawn anew every frame (nothing is
// rasterised or cached), an icon-only button with a tooltip, a row button
// with an icon and a label, and one-line text cut to a rectangle with "…".
//
//   if (workspace_icon_button(ui, r, "rail", 1, "Search", WorkspaceIcon::Search, false).clicked) ...
//   paint_clipped_text(ui.painter(), row, name, 12.5f, Color32::grey(157), false);
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gui/context.h"

namespace brinvel {

enum class WorkspaceIcon : uint8_t {
  Sidebar = 0,
  ContextPanel = 1,
  Plus = 2,
  Search = 3,
  Chat = 4,
  Folder = 5,
  Document = 6,
  Sparkle = 7,
  Send = 8,
  Back = 9,
  Gear = 10,
  Canvas = 11,
};
inline constexpr int WORKSPACE_ICON_COUNT = 12;
inline constexpr float WORKSPACE_ICON_STROKE = 1.25f;

// The text, rule and accent colours the dashboard and the studio share.
inline constexpr gui::Color32 WORKSPACE_BRIGHT = gui::Color32::grey(232);
inline constexpr gui::Color32 WORKSPACE_MIDDLE = gui::Color32::grey(157);
inline constexpr gui::Color32 WORKSPACE_DIM = gui::Color32::grey(104);
inline constexpr gui::Color32 WORKSPACE_LINE = gui::Color32::grey(48);
inline constexpr gui::Color32 WORKSPACE_ACCENT = gui::Color32::rgb(119, 159, 244);
// Primary buttons and the selected segment of a switch.
inline constexpr gui::Color32 WORKSPACE_ACCENT_FILL = gui::Color32::rgb(43, 61, 89);

inline constexpr std::string_view INTERFACE_FAMILY = "Brinvel Interface";
inline constexpr std::string_view INTERFACE_STRONG_FAMILY = "Brinvel Interface Strong";
inline constexpr std::string_view CODE_FAMILY = "Brinvel Code";
gui::FontId interface_font(float size, bool strong = false);
gui::FontId code_font(float size);

// Strokes `kind` centred on (x, y) in `color`; nothing is filled.
void paint_workspace_icon(const gui::Painter& painter, float x, float y, WorkspaceIcon kind, gui::Color32 color);

// An icon-only button: hand cursor while hovered, `tooltip` after a rest and
// as its accessible name. The caller tests the response for a click.
gui::Response workspace_icon_button(const gui::Ui& ui, const gui::Rect& rect, std::string_view id,
                                    std::string_view tooltip, WorkspaceIcon icon, bool selected);
gui::Response workspace_icon_button(const gui::Ui& ui, const gui::Rect& rect, std::string_view id, size_t index,
                                    std::string_view tooltip, WorkspaceIcon icon, bool selected);

// A button with an optional icon at the left and a label (its accessible
// name). Without either it only shows its hover and selected fills.
gui::Response workspace_row_button(const gui::Ui& ui, const gui::Rect& rect, std::string_view id,
                                   std::string_view label, std::optional<WorkspaceIcon> icon, bool selected);
gui::Response workspace_row_button(const gui::Ui& ui, const gui::Rect& rect, std::string_view id, size_t index,
                                   std::string_view label, std::optional<WorkspaceIcon> icon, bool selected);

// `text` as one line that fits `max_width` in `font`: the text itself, or
// its longest start (cut between characters, never inside a UTF-8 sequence)
// followed by "…". Invalid UTF-8 is replaced; only the first line is kept.
std::string clip_text_line(const gui::Painter& painter, std::string_view text, const gui::FontId& font,
                           float max_width);
// One line of text cut to `rect`'s width, left-aligned and centred
// vertically; nothing when the rectangle has no width.
void paint_clipped_text(const gui::Painter& painter, const gui::Rect& rect, std::string_view text, float size,
                        gui::Color32 color, bool strong);

}  // namespace brinvel

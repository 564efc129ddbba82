// Inside the toolkit: the context's state, shared by context.cpp, painter.cpp
// and text_field.cpp. Nothing outside src/gui includes this.
#pragma once
#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <variant>

#include "gui/context.h"
#include "gui/glyph_cache.h"
#include "gui/renderer.h"

namespace brinvel::gui {

// A font as the painter draws it: the family at a whole pixel size, scaled
// to the fractional size asked for.
struct FontPick {
  SizedFont* font = nullptr;
  float px = 0;     // the size asked for, in pixels
  float scale = 1;  // px / font->px
};

struct WidgetRecord {
  Id id;
  Rect rect, clip;
  Sense sense;
  Layer layer = Layer::Middle;
  bool text_field = false;
  bool takes_tab = false;  // a code editor: Tab types into it instead of moving focus
  Role role = Role::Unknown;
  std::string label;
  bool enabled = true;
};

struct PressState {
  bool active = false;
  Id id;             // the widget pressed on; empty when none
  Vec2 origin;
  double time = 0;
  bool dragging = false;
};

struct Animation {
  float from = 0, to = 0;
  double start = 0;
  float seconds = 0;
  bool whole_way = false;  // bools: `seconds` is the time from 0 to 1
};

// A run of our own shapes, or a Dear ImGui window (a text field) drawn
// between them in the same layer.
struct Segment {
  ImDrawList* list = nullptr;
  ImGuiWindow* window = nullptr;
};

struct TextureFreeQueue {
  std::mutex mutex;
  std::vector<uint32_t> names;
};

struct Context::Impl {
  Context* self = nullptr;
  ImFontAtlas atlas;
  ImGuiContext* imgui = nullptr;
  GlyphCache glyphs;
  std::optional<FontDefinitions> pending_fonts;  // applied between frames
  std::unique_ptr<GlRenderer> renderer;
  uint32_t atlas_texture = 0;
  uint64_t atlas_resets = 0;
  // Moves whenever glyph metrics or positions may differ: new fonts, an
  // emptied atlas, a new pixel scale. Cached text layouts are keyed by it.
  uint64_t font_generation = 0;
  std::shared_ptr<void> text_layouts;  // gui/rich_text.cpp's cache
  std::shared_ptr<void> controls;      // gui/controls.cpp's style and open popups
  float zoom = 1, ppp = 1;
  uint64_t frame = 0;
  Theme theme;
  bool in_frame = false;
  double prev_time = -1;

  InputState input;
  ViewportInfo viewport;
  Rect screen;

  std::vector<WidgetRecord> widgets, prev_widgets;
  std::unordered_map<Id, int, IdHash> prev_z;  // id -> position in z order of the last frame
  std::vector<int> z_order;                    // prev_widgets indices, bottom to top
  int top_z = -1;                              // topmost interactive widget under the pointer

  std::array<PressState, POINTER_BUTTONS> press;
  std::array<std::vector<Id>, POINTER_BUTTONS> clicked;
  std::vector<Id> drag_started, drag_stopped;
  Id double_clicked, activated;
  Vec2 pointer_delta;
  double last_click_time = -1e9;
  Vec2 last_click_pos;
  Id last_click_id;
  std::optional<Id> focus;
  uint64_t focus_requested_in = 0;  // the frame of the last request_focus

  std::unordered_map<Id, Animation, IdHash> animations;
  std::unordered_map<Id, std::variant<bool, double>, IdHash> memory;

  FrameOutput out;
  std::vector<WidgetInfo> last_widgets;

  std::array<std::vector<Segment>, LAYER_COUNT> layers;
  std::vector<std::unique_ptr<ImDrawList>> list_pool;
  size_t lists_used = 0;
  std::deque<PaintCallbackRecord> callbacks;
  std::vector<ImDrawList*> frame_lists;

  mutable std::mutex repaint_mutex;
  std::optional<double> deadline;
  std::function<void()> wake;
  std::function<double()> clock;

  std::shared_ptr<TextureFreeQueue> free_queue = std::make_shared<TextureFreeQueue>();
  std::function<std::string()> clipboard_reader;
  std::string clipboard_text;  // keeps the text alive for Dear ImGui
  bool pasting_into_single_line = false;  // while a single-line field runs
  std::function<std::optional<PastedImage>()> picture_reader;
  std::string field_insert;    // typed text for the focused field to insert itself
  std::string field_text_next;  // typed text held back for a field given the keyboard last frame
  std::vector<Event> carried;  // input held back for the next frame
  bool had_input = false;      // the frame saw presses, keys, text, scrolling, drops or pastes

  // The draw list that shapes of `layer` go to, clipped to `clip` (points).
  ImDrawList* list_for(Layer layer, const Rect& clip);
  void add_window(Layer layer, ImGuiWindow* window);
  int topmost_at(Vec2 pos) const;  // z position, or -1
  void process_events(const RawInput& raw);
  void feed_imgui(const RawInput& raw);
  // The family at `id`'s size in pixels of this frame.
  FontPick pick(const FontId& id);
  void upload_atlas();
  void request_repaint_at(double t);
};

// Straight-alpha ImGui colour from our premultiplied one.
inline ImU32 to_imgui(Color32 c) {
  if (c.a == 0) return 0;
  if (c.a == 255) return IM_COL32(c.r, c.g, c.b, 255);
  auto u = [&](uint8_t v) { return static_cast<ImU32>(std::min(255, (v * 255 + c.a / 2) / c.a)); };
  return IM_COL32(u(c.r), u(c.g), u(c.b), c.a);
}
inline ImVec4 to_imgui_vec4(Color32 c) { return ImGui::ColorConvertU32ToFloat4(to_imgui(c)); }

}  // namespace brinvel::gui

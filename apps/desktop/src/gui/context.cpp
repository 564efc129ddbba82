/*
 * Runs an immediate-mode GUI layer that uses Dear ImGui for text fields and drawing while doing
 * its own hit-testing, focus, clicks and drags. A frame goes from begin_frame, which turns raw
 * events into input state, through calls on the returned Ui, which record widgets and answer from
 * that state, to end_frame, which gathers the draw lists and output; render then draws those
 * lists. Widgets are matched against the list recorded in the previous frame, because the current
 * one is still being built when events arrive. Everything shared lives in Context::Impl, and each
 * Ui is a small copyable view onto it. Sizes and positions seen by widgets are in points, while
 * Dear ImGui and the renderer work in pixels, with ppp as the factor between them.
 */
#include "gui/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include <epoxy/gl.h>

#include "base/text.h"
#include "base/web_link.h"
#include "gui/context_impl.h"

namespace brinvel::gui {

namespace {

// Compared with distances already divided by ppp. It also limits how far apart the two clicks of a
// double click may be.
constexpr float CLICK_SLOP = 6;          // points a press may move and still click
// In seconds, and handed to Dear ImGui as well, so double clicks inside text fields keep the same
// pace as those on other widgets.
constexpr double DOUBLE_CLICK_TIME = 0.3;

// A key that Dear ImGui's text field acts on when it has the keyboard.
bool edits_field(const event::KeyInput& e, const WidgetRecord* focused) {
  switch (e.key) {
    case Key::ArrowLeft: case Key::ArrowRight: case Key::ArrowUp: case Key::ArrowDown:
    case Key::PageUp: case Key::PageDown: case Key::Home: case Key::End:
    case Key::Insert: case Key::Delete: case Key::Backspace: case Key::Enter:
      return true;
    // For other widgets Tab moves the focus in process_events, so it is no editing key there.
    case Key::Tab:
      return focused && focused->takes_tab;
    // Without ctrl these letters are plain typing, which arrives as a separate event::Text.
    case Key::A: case Key::C: case Key::V: case Key::X: case Key::Y: case Key::Z:
      return e.modifiers.ctrl;
    default:
      return false;
  }
}

// Text fields copy and paste through stand-ins for characters beyond 16 bits.
const char* clipboard_get(void* user) {
  // The pointer is the Impl that the Context constructor stored as ClipboardUserData.
  auto* impl = static_cast<Context::Impl*>(user);
  // Bytes that are not UTF-8 are pasted as U+FFFD.
  std::string text = sanitize_utf8(impl->clipboard_reader ? impl->clipboard_reader() : std::string());
  // Dear ImGui drops control characters from a single line, which would
  // silently join "abc\ndef" into "abcdef"; a blank keeps the break visible.
  if (impl->pasting_into_single_line) {
    // A "\r\n" pair loses its '\n' first, so "a\r\nb" becomes "a b" with one blank and not two.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') text.erase(i + 1, 1);
      if (text[i] == '\n' || text[i] == '\r' || text[i] == '\t' || text[i] == '\v' || text[i] == '\f') text[i] = ' ';
    }
  }
  // Dear ImGui gets a bare pointer, so the text has to be kept in the Impl after this function
  // returns; the next paste overwrites it.
  impl->clipboard_text = impl->glyphs.to_field_text(text);
  return impl->clipboard_text.c_str();
}

void clipboard_set(void* user, const char* text) {
  auto* impl = static_cast<Context::Impl*>(user);
  impl->out.copied_text = impl->glyphs.from_field_text(text ? text : "");
}

// Counts from its first call, so the values start near zero and do not jump when the wall clock is
// changed. It is the default for Impl::clock, against which repaint deadlines are measured.
double steady_seconds() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// ---------------------------------------------------------------- fonts

FontPick Context::Impl::pick(const FontId& id) {
  // Turns points into pixels and picks a whole raster size. Size 13 at ppp 1.5 is 19.5 px, so the
  // font is rasterised at 20 and drawn at a scale of 0.975. The 0.01 absorbs rounding noise:
  // 16.005 px still uses raster 16 and not 17.
  const float px = std::max(id.size * ppp, 1.0f);
  // A fractional size is drawn from the next whole one, scaled down, so its
  // metrics stay exact.
  const int raster = std::max(1, static_cast<int>(std::ceil(px - 0.01f)));
  SizedFont& f = glyphs.font(id.family.index(), raster);
  return {&f, px, px / static_cast<float>(raster)};
}

void Context::Impl::upload_atlas() {
  if (!renderer) return;
  // The first upload sends the whole sheet, so the dirty rectangle gathered so far is taken and
  // dropped; otherwise the next call would send the same pixels again.
  if (atlas_texture == 0) {
    atlas_texture = renderer->create_texture(glyphs.pixels().data(), GlyphCache::ATLAS_SIZE, GlyphCache::ATLAS_SIZE, true);
    int x, y, w, h;
    (void)glyphs.take_dirty(x, y, w, h);
    // list_for pushes this id onto each draw list it starts, so it has to be set before widgets
    // draw.
    atlas.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(atlas_texture)));
    return;
  }
  int x, y, w, h;
  // Sends only the changed rectangle. The source pointer skips y full rows and x pixels at four
  // bytes each, and the last argument gives the row length of the full sheet, since the rectangle
  // is narrower than its source rows.
  if (glyphs.take_dirty(x, y, w, h))
    renderer->update_texture_region(atlas_texture, x, y, w, h,
                                    glyphs.pixels().data() + (static_cast<size_t>(y) * GlyphCache::ATLAS_SIZE + x) * 4,
                                    GlyphCache::ATLAS_SIZE);
}

// ---------------------------------------------------------------- textures

Texture::Texture(Private, std::shared_ptr<void> owner, uint32_t gl_name, int w, int h, std::string name)
    : owner_(std::move(owner)), gl_name_(gl_name), width_(w), height_(h), name_(std::move(name)) {}

// Only queues the GL name; begin_frame or the Context destructor deletes it through the renderer.
// That lets the last handle be dropped on a thread without a GL context. The shared owner keeps
// the queue alive even if the Context is destroyed first, and a name of 0 has nothing to free.
Texture::~Texture() {
  if (gl_name_ == 0 || !owner_) return;
  auto* queue = static_cast<TextureFreeQueue*>(owner_.get());
  std::lock_guard lock(queue->mutex);
  queue->names.push_back(gl_name_);
}

// ---------------------------------------------------------------- context

namespace {
// The atomic increment gives contexts created on different threads different serials, starting
// from 1.
std::atomic<uint64_t> next_context_serial{1};
}  // namespace

Context::Context() : impl_(std::make_unique<Impl>()), serial_(next_context_serial++) {
  Impl& m = *impl_;
  m.self = this;
  m.clock = steady_seconds;
  // The current Dear ImGui context is global state, so whichever one was active is put back once
  // the setup is done.
  ImGuiContext* previous = ImGui::GetCurrentContext();
  // Given an atlas from outside, Dear ImGui uses it without owning it, so m.atlas has to outlive
  // this context.
  m.imgui = ImGui::CreateContext(&m.atlas);
  ImGui::SetCurrentContext(m.imgui);
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep Dear ImGui from writing its settings and log files.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // Tells Dear ImGui that the renderer honours vertex offsets, so one draw list may hold more than
  // 65536 vertices with 16-bit indices.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  io.ConfigInputTextCursorBlink = false;  // a blinking caret would need frames forever
  io.ConfigWindowsMoveFromTitleBarOnly = true;
  io.MouseDoubleClickTime = static_cast<float>(DOUBLE_CLICK_TIME);
  io.SetClipboardTextFn = clipboard_set;
  io.GetClipboardTextFn = clipboard_get;
  io.ClipboardUserData = &m;
  const std::pair<ImGuiKey, Key> KEYMAP[] = {
      {ImGuiKey_Tab, Key::Tab},           {ImGuiKey_LeftArrow, Key::ArrowLeft}, {ImGuiKey_RightArrow, Key::ArrowRight},
      {ImGuiKey_UpArrow, Key::ArrowUp},   {ImGuiKey_DownArrow, Key::ArrowDown}, {ImGuiKey_PageUp, Key::PageUp},
      {ImGuiKey_PageDown, Key::PageDown}, {ImGuiKey_Home, Key::Home},           {ImGuiKey_End, Key::End},
      {ImGuiKey_Insert, Key::Insert},     {ImGuiKey_Delete, Key::Delete},       {ImGuiKey_Backspace, Key::Backspace},
      {ImGuiKey_Space, Key::Space},       {ImGuiKey_Enter, Key::Enter},         {ImGuiKey_Escape, Key::Escape},
      {ImGuiKey_KeyPadEnter, Key::Enter}, {ImGuiKey_A, Key::A},                 {ImGuiKey_C, Key::C},
      {ImGuiKey_V, Key::V},               {ImGuiKey_X, Key::X},                 {ImGuiKey_Y, Key::Y},
      {ImGuiKey_Z, Key::Z},
  };
  // KeyMap holds positions in KeysDown, and feed_imgui fills KeysDown by the numeric value of Key,
  // so both have to use the same numbering. Both Enter keys share one entry.
  for (auto [ik, k] : KEYMAP) io.KeyMap[ik] = static_cast<int>(k);
  ImGui::StyleColorsDark();
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowPadding = ImVec2(0, 0);
  style.WindowBorderSize = 0;
  // Dear ImGui's larger default minimum would widen the windows of small fields.
  style.WindowMinSize = ImVec2(1, 1);
  style.ChildBorderSize = 0;
  style.FrameBorderSize = 0;
  style.ScrollbarSize = 8;
  style.DisabledAlpha = 1;  // a disabled view fades through its own opacity
  ImGui::SetCurrentContext(previous);
  set_theme(m.theme);
}

// Only the selection and text colours go to Dear ImGui. The context is switched for the two writes
// and then restored, so this can be called while another Dear ImGui context is current.
void Context::set_theme(const Theme& theme) {
  impl_->theme = theme;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(impl_->imgui);
  ImGuiStyle& style = ImGui::GetStyle();
  style.Colors[ImGuiCol_TextSelectedBg] = to_imgui_vec4(theme.selection_background);
  style.Colors[ImGuiCol_Text] = to_imgui_vec4(theme.widget_text);
  ImGui::SetCurrentContext(previous);
}

const Theme& Context::theme() const { return impl_->theme; }

Context::~Context() {
  Impl& m = *impl_;
  ImGuiContext* previous = ImGui::GetCurrentContext();
  // Deleting textures needs the GL context to be still current. Names queued by dropped handles
  // are freed here, as no further begin_frame will do it.
  if (m.renderer) {
    if (m.atlas_texture) m.renderer->delete_texture(m.atlas_texture);
    std::lock_guard lock(m.free_queue->mutex);
    for (uint32_t n : m.free_queue->names) m.renderer->delete_texture(n);
    m.free_queue->names.clear();
  }
  // Drops just this reference; textures that are still held keep the queue alive through their
  // owner pointer.
  m.free_queue.reset();
  ImGui::DestroyContext(m.imgui);
  // If this context was the current one it has just been destroyed, and setting it again would
  // leave a dangling pointer.
  if (previous != m.imgui) ImGui::SetCurrentContext(previous);
}

// On failure the renderer stays empty and the Context still handles input and layout, with render
// doing nothing. On success the atlas is uploaded at once, so its texture id exists before the
// first frame is drawn.
Result<void> Context::init_gl() {
  auto r = GlRenderer::create();
  if (!r) return fail(r.error());
  impl_->renderer = std::move(*r);
  impl_->upload_atlas();
  return {};
}

bool Context::has_gl() const { return impl_->renderer != nullptr; }

// The definitions wait for the next begin_frame, because glyphs already placed in the current
// frame's draw lists must keep their place in the atlas.
void Context::set_fonts(FontDefinitions defs) {
  impl_->pending_fonts = std::move(defs);
  request_repaint();
}
// Takes effect at the next begin_frame, which recomputes ppp; until then pixels_per_point keeps
// its old value. A factor of 10 is stored as 5.
void Context::set_zoom_factor(float zoom) { impl_->zoom = std::clamp(zoom, 0.2f, 5.0f); }
float Context::zoom_factor() const { return impl_->zoom; }
float Context::pixels_per_point() const { return impl_->ppp; }

void Context::request_repaint() { impl_->request_repaint_at(now()); }
// A negative delay counts as zero.
void Context::request_repaint_after(double seconds) { impl_->request_repaint_at(now() + std::max(0.0, seconds)); }

// Keeps the earliest wish: with a deadline of 5.0, a request for 3.0 moves it to 3.0 and a later
// one for 8.0 changes nothing. The wake callback runs for each request, even when the deadline
// stays.
void Context::Impl::request_repaint_at(double t) {
  std::function<void()> w;
  {
    std::lock_guard lock(repaint_mutex);
    if (!deadline || t < *deadline) deadline = t;
    // Copied under the lock and called after it is released, so a callback that asks for a repaint
    // or reads the deadline does not deadlock.
    w = wake;
  }
  if (w) w();
}

std::optional<double> Context::repaint_deadline() const {
  std::lock_guard lock(impl_->repaint_mutex);
  return impl_->deadline;
}

void Context::set_clock(std::function<double()> now) { impl_->clock = std::move(now); }
// Takes the repaint lock because request_repaint_at copies the callback under it, possibly on
// another thread.
void Context::set_wake(std::function<void()> wake) {
  std::lock_guard lock(impl_->repaint_mutex);
  impl_->wake = std::move(wake);
}
double Context::now() const { return impl_->clock(); }
void Context::set_clipboard_reader(std::function<std::string()> read) { impl_->clipboard_reader = std::move(read); }
void Context::set_picture_reader(std::function<std::optional<PastedImage>()> read) {
  impl_->picture_reader = std::move(read);
}
const std::vector<WidgetInfo>& Context::last_widgets() const { return impl_->last_widgets; }
Context::FontStats Context::font_stats() const {
  return {impl_->glyphs.glyph_count(), impl_->atlas_texture, impl_->atlas_resets};
}
// Counts the lists gathered by the latest end_frame, not those of a frame in progress.
size_t Context::vertex_count() const {
  size_t n = 0;
  for (const ImDrawList* l : impl_->frame_lists) n += static_cast<size_t>(l->VtxBuffer.Size);
  return n;
}

// Without a renderer the handle is still made, with its size and GL name 0, so layout code works
// and there is nothing to free. Passing the free queue as owner is what lets the Texture
// destructor hand its name back.
TextureHandle Context::load_texture(std::string name, const ImageRgba& image, TextureOptions options) {
  uint32_t gl = 0;
  if (impl_->renderer) gl = impl_->renderer->create_texture(image.pixels.data(), image.width, image.height, options.linear);
  return std::make_shared<Texture>(Texture::Private{}, impl_->free_queue, gl, image.width, image.height, std::move(name));
}

// Keeps the GL name and changes the contents and size in place, so handles already given out show
// the new picture. A null handle, or one made without a renderer, is left alone.
void Context::update_texture(const TextureHandle& texture, const ImageRgba& image) {
  if (!impl_->renderer || !texture || texture->gl_name_ == 0) return;
  impl_->renderer->update_texture(texture->gl_name_, image.pixels.data(), image.width, image.height);
  texture->width_ = image.width;
  texture->height_ = image.height;
}

Result<GlyphSheet> Context::glyph_sheet(const FontId& font, std::string_view chars) const {
  // A cache of its own: the sheet must not change with the frame's atlas.
  GlyphCache cache;
  // Pending definitions win, so the sheet shows the fonts that the next frame will use.
  cache.set_definitions(impl_->pending_fonts ? *impl_->pending_fonts : impl_->glyphs.definitions());
  // The size is used as whole pixels, with no zoom or ppp applied: 13.4 is rasterised at 13, and
  // anything below 1 at 1.
  SizedFont& f = cache.font(font.family.index(), std::max(1, static_cast<int>(std::lround(font.size))));
  constexpr int W = GlyphCache::ATLAS_SIZE;
  GlyphSheet sheet;
  sheet.width = W;
  // Each byte is taken as one code point from 0 to 255; UTF-8 sequences are not decoded.
  for (unsigned char c : chars) {
    const GlyphInfo g = cache.glyph(f, c);
    GlyphPlacement p;
    p.codepoint = c;
    p.advance = g.advance;
    // A glyph with nothing to draw, such as a blank, gets its code point and advance but no
    // rectangle.
    if (g.visible) {
      p.offset = Vec2(g.x0, g.y0);
      p.size = Vec2(g.x1 - g.x0, g.y1 - g.y0);
      p.atlas_min = Vec2(g.u0 * W, g.v0 * W);
      p.atlas_max = Vec2(g.u1 * W, g.v1 * W);
      // The sheet is only as tall as the lowest glyph needs: a bottom edge at 40.2 makes it 41
      // rows.
      sheet.height = std::max(sheet.height, static_cast<int>(std::ceil(p.atlas_max.y)));
    }
    sheet.glyphs.push_back(p);
  }
  // Checked after the loop, since the cache fills up as glyphs are asked for.
  if (cache.full()) return fail("The font could not be rasterised");
  sheet.alpha.resize(static_cast<size_t>(W) * sheet.height);
  // Copies the fourth byte of each RGBA pixel. The sheet is as wide as the atlas and starts at its
  // first row, so pixel i is the same pixel in both.
  for (size_t i = 0; i < sheet.alpha.size(); ++i) sheet.alpha[i] = cache.pixels()[i * 4 + 3];
  return sheet;
}

// Searches from the top down and returns a place in z_order, not an index into prev_widgets; -1
// means no interactive widget is there. Only the part inside the clip counts. Disabled widgets are
// found too, which is how they shield what lies beneath them.
int Context::Impl::topmost_at(Vec2 pos) const {
  for (int z = static_cast<int>(z_order.size()) - 1; z >= 0; --z) {
    const WidgetRecord& w = prev_widgets[z_order[z]];
    if (w.sense.interactive() && w.rect.intersect(w.clip).contains(pos)) return z;
  }
  return -1;
}

// Replays the events in order against the previous frame's widgets. Results that belong to one
// frame, such as clicks and typed text, are cleared first, while presses, focus, held keys and the
// pointer carry over from frame to frame.
void Context::Impl::process_events(const RawInput& raw) {
  InputState& in = input;
  in.events.clear();
  in.text.clear();
  in.scroll_delta = {};
  in.dropped_files = raw.dropped_files;
  in.pasted_images = raw.pasted_images;
  for (auto& c : clicked) c.clear();
  drag_started.clear();
  drag_stopped.clear();
  double_clicked = Id();
  activated = Id();
  pointer_delta = {};

  // Gives null for an id that was not in the last frame, so callers have to check before using the
  // record.
  auto widget_of = [&](Id id) -> const WidgetRecord* {
    auto it = prev_z.find(id);
    return it == prev_z.end() ? nullptr : &prev_widgets[z_order[it->second]];
  };
  // Runs after each pointer move and concerns the main button only. The distance must exceed the
  // slop: a press at (10, 10) moved to (16, 10) can still click, and at (17, 10) it becomes a
  // drag.
  auto check_drag_start = [&]() {
    PressState& p = press[0];
    if (!p.active || !p.id || p.dragging || !in.pointer) return;
    const WidgetRecord* w = widget_of(p.id);
    if (w && w->enabled && w->sense.drags && (*in.pointer - p.origin).length() > CLICK_SLOP) {
      p.dragging = true;
      drag_started.push_back(p.id);
    }
  };

  // Dear ImGui's text fields apply a frame's typed text first and then at
  // most one editing key, with the modifiers held at the frame's end,
  // whatever order they came in. While a field has the keyboard, a frame's
  // input stops after an editing key at another one, at typed text or at a
  // change of modifiers; the rest waits for the next frame, which comes at once.
  std::vector<Event> events = std::move(carried);
  // A moved-from vector has unspecified contents, and the loop below may fill this one again.
  carried.clear();
  // Held-back events go before the new ones, so the user's order is kept.
  events.insert(events.end(), raw.events.begin(), raw.events.end());
  std::optional<Modifiers> field_key_mods;  // of the frame's editing key
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& ev = events[i];
    const auto* key = std::get_if<event::KeyInput>(&ev);
    const auto* typed = std::get_if<event::Text>(&ev);
    const WidgetRecord* focused = focus ? widget_of(*focus) : nullptr;
    const bool field_key = key && key->pressed && edits_field(*key, focused);
    // For Backspace down, Backspace up, then text "a", the first event sets field_key_mods, the
    // release passes because its modifiers are equal, and the text stops the loop. The next frame
    // then starts with "a". Without a focused, enabled text field nothing is held back.
    if (field_key_mods && focused && focused->enabled && focused->text_field &&
        (field_key || (typed && !typed->text.empty()) || (key && key->modifiers != *field_key_mods))) {
      carried.assign(events.begin() + static_cast<ptrdiff_t>(i), events.end());
      break;
    }
    if (field_key) field_key_mods = key->modifiers;
    // Works on a copy, because events put into carried must stay in pixels: the next frame divides
    // them by ppp itself.
    Event scaled = ev;
    if (auto* e = std::get_if<event::PointerMoved>(&scaled)) {
      e->pos = e->pos / ppp;
      // Sums the moves of the whole frame. The first move after the pointer was gone adds nothing,
      // as there is no earlier position to measure from.
      if (in.pointer) pointer_delta += e->pos - *in.pointer;
      in.pointer = e->pos;
      check_drag_start();
    } else if (std::get_if<event::PointerGone>(&scaled)) {
      in.pointer.reset();
    } else if (auto* e = std::get_if<event::Button>(&scaled)) {
      e->pos = e->pos / ppp;
      in.pointer = e->pos;
      in.modifiers = e->modifiers;
      const int b = static_cast<int>(e->button);
      PressState& p = press[b];
      if (e->pressed) {
        in.buttons_down_[b] = true;
        const int z = topmost_at(e->pos);
        // Remembers the widget under the press, so the release can be matched with it. A press
        // over nothing is stored with an empty id and yields neither a click nor a drag.
        p = PressState{true, z >= 0 ? prev_widgets[z_order[z]].id : Id(), e->pos, raw.time, false};
        if (b == 0) {
          const WidgetRecord* w = z >= 0 ? &prev_widgets[z_order[z]] : nullptr;
          // Keyboard focus comes from Tab and explicit requests; a press only
          // takes it away from other widgets. A text field pressed on starts
          // editing, which is its focus.
          if (w && w->enabled && w->text_field) focus = w->id;
          else if (!(w && focus && *focus == w->id)) focus.reset();
          // A widget that drags but does not click has nothing to tell apart, so its drag starts
          // at the press without waiting for the slop.
          if (w && w->enabled && w->sense.drags && !w->sense.clicks) {
            p.dragging = true;
            drag_started.push_back(w->id);
          }
        }
      } else {
        in.buttons_down_[b] = false;
        if (p.active && p.id) {
          const WidgetRecord* w = widget_of(p.id);
          const int z = topmost_at(e->pos);
          const bool over = z >= 0 && prev_widgets[z_order[z]].id == p.id;
          // A click needs the release over the same widget that was pressed, still enabled and
          // topmost. Once a drag has begun, the release ends the drag and does not count as a
          // click.
          if (w && w->enabled && w->sense.clicks && over && !(p.dragging && w->sense.drags)) {
            clicked[b].push_back(p.id);
            if (b == 0) {
              if (raw.time - last_click_time <= DOUBLE_CLICK_TIME && last_click_id == p.id &&
                  (e->pos - last_click_pos).length() <= CLICK_SLOP) {
                double_clicked = p.id;
                // Forgets the pair, so clicks at 1.0, 1.2 and 1.4 s give one double click at 1.2,
                // and the third click starts a new pair.
                last_click_time = -1e9;
              } else {
                last_click_time = raw.time;
                last_click_pos = e->pos;
                last_click_id = p.id;
              }
            }
          }
          // Reported wherever the pointer is, even if the widget is no longer listed.
          if (p.dragging) drag_stopped.push_back(p.id);
        }
        p.active = false;
        p.dragging = false;
      }
    } else if (auto* e = std::get_if<event::KeyInput>(&scaled)) {
      in.keys_down_[static_cast<size_t>(e->key)] = e->pressed;
      in.modifiers = e->modifiers;
      const WidgetRecord* focused = focus ? widget_of(*focus) : nullptr;
      const bool field_takes_tab = focused && focused->enabled && focused->takes_tab;
      if (e->pressed && e->key == Key::Tab && !e->modifiers.ctrl && !e->modifiers.alt && !field_takes_tab) {
        // Keyboard focus walks the clickable widgets of the last frame in drawing order.
        std::vector<Id> order;
        for (const WidgetRecord& w : prev_widgets)
          if (w.sense.clicks && w.enabled) order.push_back(w.id);
        if (!order.empty()) {
          // Steps with wrap-around: among three widgets, shift+Tab from the first gives (0 - 1 +
          // 3) % 3 = 2, the last. If nothing in the list has focus, Tab takes the first and
          // shift+Tab the last.
          auto it = focus ? std::find(order.begin(), order.end(), *focus) : order.end();
          int i;
          if (it == order.end()) i = e->modifiers.shift ? static_cast<int>(order.size()) - 1 : 0;
          else i = (static_cast<int>(it - order.begin()) + (e->modifiers.shift ? -1 : 1) + static_cast<int>(order.size())) %
                   static_cast<int>(order.size());
          focus = order[i];
        }
      } else if (e->pressed && !e->repeat && (e->key == Key::Enter || e->key == Key::Space) && focus) {
        const WidgetRecord* w = widget_of(*focus);
        // Inside a text field Enter and Space belong to the text, so they do not activate it. Key
        // repeats are filtered out above, so holding the key activates once.
        if (w && w->enabled && !w->text_field) activated = *focus;
      }
    } else if (auto* e = std::get_if<event::Text>(&scaled)) {
      in.text += e->text;
    } else if (auto* e = std::get_if<event::Scroll>(&scaled)) {
      e->delta = e->delta / ppp;
      in.scroll_delta += e->delta;
    } else if (auto* e = std::get_if<event::WindowFocus>(&scaled)) {
      in.window_focused = e->focused;
    }
    // Stored after scaling, so the queries of InputState report positions in points.
    in.events.push_back(std::move(scaled));
  }
  // Found once all events are in, for the pointer's final position; interact and feed_imgui rely
  // on it.
  top_z = in.pointer ? topmost_at(*in.pointer) : -1;
  // Pointer moves are left out, since end_frame asks for one more frame after input and plain
  // hovering would otherwise double the frames drawn.
  had_input = !in.dropped_files.empty() || !in.pasted_images.empty() ||
              std::any_of(in.events.begin(), in.events.end(), [](const Event& ev) {
                return std::holds_alternative<event::Button>(ev) || std::holds_alternative<event::KeyInput>(ev) ||
                       std::holds_alternative<event::Text>(ev) || std::holds_alternative<event::Scroll>(ev);
                     });
}

void Context::Impl::feed_imgui(const RawInput& raw) {
  ImGuiIO& io = ImGui::GetIO();
  // Dear ImGui is given pixels as its unit, with a framebuffer scale of 1, so points are
  // multiplied by ppp on the way in.
  io.DisplaySize = ImVec2(raw.screen_size_px.x, raw.screen_size_px.y);
  io.DisplayFramebufferScale = ImVec2(1, 1);
  // Dear ImGui requires a positive time step, while two frames with equal timestamps give a dt of
  // 0.
  io.DeltaTime = std::max(input.dt, 1e-4f);
  // Text fields see the pointer only where our hit-test puts them on top,
  // or while one of them holds a press (selecting by dragging).
  const WidgetRecord* pointer_field = nullptr;
  // A held press wins over the hit-test, so a selection goes on when the pointer leaves the field.
  if (press[0].active && press[0].id) {
    auto it = prev_z.find(press[0].id);
    if (it != prev_z.end() && prev_widgets[z_order[it->second]].text_field) pointer_field = &prev_widgets[z_order[it->second]];
  }
  if (!pointer_field && top_z >= 0 && prev_widgets[z_order[top_z]].text_field) pointer_field = &prev_widgets[z_order[top_z]];
  Vec2 pos = input.pointer.value_or(Vec2());
  bool pressed_now[POINTER_BUTTONS] = {};
  for (const Event& ev : input.events)
    if (auto* e = std::get_if<event::Button>(&ev); e && e->pressed) {
      pressed_now[static_cast<int>(e->button)] = true;
      pos = e->pos;  // Dear ImGui sees one position a frame: make it the press
    }
  // Dear ImGui reads -FLT_MAX as having no mouse, so its fields do not react when another widget
  // is on top.
  if (pointer_field && input.pointer) io.MousePos = ImVec2(pos.x * ppp, pos.y * ppp);
  else io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  // Dear ImGui reads button states, not events: a press released within the
  // same frame is shown as down for this frame.
  for (int b = 0; b < POINTER_BUTTONS; ++b) {
    io.MouseDown[b] = input.buttons_down_[b] || pressed_now[b];
    // NewFrame counts a negative duration as newly pressed. Without this, a button released and
    // pressed again between two frames would look like one long press.
    if (pressed_now[b]) io.MouseDownDuration[b] = -1;  // a new press even if it looked held last frame
  }
  // Fifty points of scrolling make one wheel step, so a delta of 100 is passed on as 2.
  io.MouseWheel = pointer_field ? input.scroll_delta.y / 50.0f : 0;
  io.MouseWheelH = pointer_field ? input.scroll_delta.x / 50.0f : 0;
  // A focused code editor types Tab itself.
  bool tab_to_field = false;
  if (focus)
    if (auto it = prev_z.find(*focus); it != prev_z.end()) tab_to_field = prev_widgets[z_order[it->second]].takes_tab;
  bool key_pressed_now[static_cast<size_t>(Key::Count)] = {};
  for (const Event& ev : input.events)
    if (auto* e = std::get_if<event::KeyInput>(&ev); e && e->pressed) key_pressed_now[static_cast<size_t>(e->key)] = true;
  for (size_t k = 0; k < static_cast<size_t>(Key::Count); ++k) {
    // Escape and Tab are the layer's: a field never reverts on Escape and
    // focus moves by our own order.
    const bool ours = k == static_cast<size_t>(Key::Escape) || (k == static_cast<size_t>(Key::Tab) && !tab_to_field);
    // A key pressed and released within one frame is shown as down for that frame, as with the
    // buttons above.
    io.KeysDown[k] = !ours && (input.keys_down_[k] || key_pressed_now[k]);
    if (key_pressed_now[k]) io.KeysDownDuration[k] = -1;
  }
  io.KeyCtrl = input.modifiers.ctrl;
  io.KeyShift = input.modifiers.shift;
  io.KeyAlt = input.modifiers.alt;
  io.KeySuper = input.modifiers.super;
  // Dear ImGui drops typed private-use characters, so typed text holding
  // stand-ins goes to the focused field as an insertion instead.
  field_insert.clear();
  // Text left over in field_text_next is taken once and goes ahead of what was typed in this
  // frame.
  if (const std::string for_fields = std::exchange(field_text_next, {}) + input.text; !for_fields.empty()) {
    std::string typed = glyphs.to_field_text(for_fields);
    bool private_use = false;
    for (size_t i = 0; i < typed.size() && !private_use;) {
      const char32_t c = decode_utf8(typed, i);
      private_use = c >= 0xE000 && c <= 0xF8FF;
    }
    // Without focus there is no field to insert into, so the text takes the ordinary way.
    if (!private_use || !focus) io.AddInputCharactersUTF8(typed.c_str());
    else field_insert = std::move(typed);
  }
  (void)raw;
}

// Starts a frame; the steps depend on their order. The scale has to be known before events are
// converted, the events processed before Dear ImGui is fed, and the feeding done before NewFrame
// reads it. The Dear ImGui context stays current afterwards for the widgets to use.
Ui Context::begin_frame(const RawInput& raw) {
  Impl& m = *impl_;
  m.frame++;
  m.in_frame = true;
  ImGui::SetCurrentContext(m.imgui);
  if (m.renderer) {
    std::vector<uint32_t> names;
    {
      std::lock_guard lock(m.free_queue->mutex);
      // The names are swapped out so that the lock is not held during the GL calls.
      names.swap(m.free_queue->names);
    }
    for (uint32_t n : names) m.renderer->delete_texture(n);
  }
  // The lower bound keeps the many divisions by ppp away from zero. A native scale of 2 with a
  // zoom of 1.5 gives 3 pixels per point.
  const float ppp = std::max(0.05f, raw.native_pixels_per_point * m.zoom);
  // The generation goes up whenever glyph sizes or atlas positions may have changed: here, for new
  // definitions and for an emptied atlas.
  if (ppp != m.ppp) m.font_generation++;
  m.ppp = ppp;
  // Glyphs are made as text asks for them; only new definitions or a full
  // atlas start it again, and never mid-frame.
  if (m.pending_fonts) {
    m.glyphs.set_definitions(std::move(*m.pending_fonts));
    m.pending_fonts.reset();
    m.font_generation++;
  } else if (m.glyphs.full()) {
    m.glyphs.reset();
    m.atlas_resets++;
    m.font_generation++;
  }
  // Stand-ins for characters beyond 16 bits last the run; when they ran
  // out, the table starts again while no field holds an edit copy.
  if (m.glyphs.stand_ins_ran_out() && m.imgui->ActiveId == 0) {
    const auto it = m.focus ? m.prev_z.find(*m.focus) : m.prev_z.end();
    if (it == m.prev_z.end() || !m.prev_widgets[m.z_order[it->second]].text_field) {
      m.glyphs.recycle_stand_ins();
      m.imgui->InputTextState.ID = 0;  // its undo history may hold old stand-ins
    }
  }
  m.glyphs.describe_atlas(&m.atlas);
  if (m.atlas.Fonts.empty()) m.glyphs.imfont(*m.pick(FontId::proportional(14)).font, &m.atlas);  // Dear ImGui's default

  InputState& in = m.input;
  in.time = raw.time;
  // A negative prev_time marks the first frame, which gets a sixtieth of a second. Later steps are
  // held between 0 and 1, so a pause of five seconds counts as one.
  in.dt = m.prev_time < 0 ? 1.0f / 60 : static_cast<float>(std::clamp(raw.time - m.prev_time, 0.0, 1.0));
  m.prev_time = raw.time;
  // A window 1920 pixels wide at ppp 1.5 is 1280 points wide.
  m.screen = Rect(0, 0, raw.screen_size_px.x / m.ppp, raw.screen_size_px.y / m.ppp);
  m.viewport.inner_rect = m.screen;
  m.viewport.monitor_size = raw.window.monitor_size ? std::optional(*raw.window.monitor_size / m.ppp) : std::nullopt;
  m.viewport.outer_position =
      raw.window.outer_position ? std::optional(*raw.window.outer_position / m.ppp) : std::nullopt;
  m.viewport.fullscreen = raw.window.fullscreen;
  m.viewport.maximized = raw.window.maximized;
  m.viewport.minimized = raw.window.minimized;
  m.viewport.focused = raw.window.focused;
  in.window_focused = raw.window.focused;
  m.process_events(raw);
  // A paste key may bring a picture that the clipboard holds instead of text.
  if (m.picture_reader && (m.input.shortcut(Modifiers{.ctrl = true}, Key::V) ||
                           m.input.shortcut(Modifiers{.shift = true}, Key::Insert)))
    if (std::optional<PastedImage> picture = m.picture_reader()) m.input.pasted_images.push_back(std::move(*picture));

  m.feed_imgui(raw);
  ImGui::NewFrame();
  // Point Dear ImGui's hover at the field our hit-test chose, never at
  // whichever of its windows happens to be in front.
  ImGuiContext& g = *m.imgui;
  if (g.IO.MousePos.x > -FLT_MAX / 2) {
    ImGuiWindow* target = nullptr;
    const Id field = m.press[0].active && m.press[0].id ? m.press[0].id
                                                         : (m.top_z >= 0 ? m.prev_widgets[m.z_order[m.top_z]].id : Id());
    char name[40];
    // This has to match the name under which a field's window is opened: the id 0x2a gives
    // "##field000000000000002a". The id is that of the held press or else of the topmost widget,
    // and if no window has that name nothing is hovered.
    snprintf(name, sizeof name, "##field%016llx", static_cast<unsigned long long>(field.value()));
    if (ImGuiWindow* w = ImGui::FindWindowByName(name)) {
      target = w;
      // Goes down one child at a time until none of them contains the pointer, so the innermost
      // window receives the hover and the wheel.
      for (bool descended = true; descended;) {
        descended = false;
        // NewFrame has just marked every window inactive: last frame's
        // state tells which children (a multi-line field's scrolled text) show.
        for (ImGuiWindow* c : target->DC.ChildWindows)
          if (c->WasActive && c->Rect().Contains(g.IO.MousePos)) {
            target = c;
            descended = true;
            break;
          }
      }
    }
    // Set after NewFrame, which makes its own choice of hovered window that this replaces.
    g.HoveredWindow = target;
    g.HoveredWindowUnderMovingWindow = target;
  }

  for (auto& layer : m.layers) layer.clear();
  // Pooled lists are reused from the start. The lists of the last end_frame are overwritten as
  // drawing begins, so render has to come before the next frame draws.
  m.lists_used = 0;
  m.callbacks.clear();
  m.widgets.clear();
  m.out = FrameOutput{};
  {
    std::lock_guard lock(m.repaint_mutex);
    // A deadline that is due is met by this very frame. One at 9.0 stays when the clock shows 4.0,
    // and requests made during the frame can set a new one.
    if (m.deadline && *m.deadline <= m.clock()) m.deadline.reset();
  }
  Ui ui;
  ui.ctx_ = this;
  ui.rect_ = m.screen;
  ui.clip_ = m.screen;
  return ui;
}

// Gives the list to draw into for a layer. Segments keep the drawing order between our own shapes
// and Dear ImGui windows: once a window has been added, the next shape needs a new list, or it
// would end up beneath that window.
ImDrawList* Context::Impl::list_for(Layer layer, const Rect& clip) {
  auto& segs = layers[static_cast<size_t>(layer)];
  if (segs.empty() || segs.back().list == nullptr) {
    if (lists_used == list_pool.size()) list_pool.push_back(std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData()));
    ImDrawList* l = list_pool[lists_used++].get();
    // A reset list has no texture or clip rectangle, so both are pushed before anything is drawn
    // into it.
    l->_ResetForNewFrame();
    l->PushTextureID(atlas.TexID);
    l->PushClipRect(ImVec2(clip.min.x * ppp, clip.min.y * ppp), ImVec2(clip.max.x * ppp, clip.max.y * ppp));
    segs.push_back(Segment{l, nullptr});
    return l;
  }
  ImDrawList* l = segs.back().list;
  const ImVec4 want(clip.min.x * ppp, clip.min.y * ppp, clip.max.x * ppp, clip.max.y * ppp);
  const ImVec4& have = l->_ClipRectStack.back();
  // The old rectangle is replaced and not nested, so the stack stays one deep. Comparing first
  // avoids touching the draw commands when consecutive shapes share a clip.
  if (have.x != want.x || have.y != want.y || have.z != want.z || have.w != want.w) {
    l->PopClipRect();
    l->PushClipRect(ImVec2(want.x, want.y), ImVec2(want.z, want.w));
  }
  return l;
}

// Only notes the window's place in the order; its draw lists are collected in end_frame, after
// Dear ImGui has finished them.
void Context::Impl::add_window(Layer layer, ImGuiWindow* window) {
  layers[static_cast<size_t>(layer)].push_back(Segment{nullptr, window});
}

namespace {
void collect_window_lists(ImGuiWindow* w, std::vector<ImDrawList*>& out) {
  // A window that is not shown hides its children as well. Parents are added before their
  // children, so the children are drawn on top.
  if (!w->Active || w->Hidden) return;
  if (w->DrawList->CmdBuffer.Size > 0 && w->DrawList->IdxBuffer.Size > 0) out.push_back(w->DrawList);
  for (ImGuiWindow* c : w->DC.ChildWindows) collect_window_lists(c, out);
}
}  // namespace

FrameOutput Context::end_frame() {
  Impl& m = *impl_;
  ImGui::SetCurrentContext(m.imgui);
  // Has to run before the lists are gathered, as it closes the Dear ImGui frame and finishes its
  // windows.
  ImGui::Render();
  // A cursor set by a widget wins over the text cursor that Dear ImGui suggests.
  if (m.out.cursor == CursorIcon::Default && ImGui::GetMouseCursor() == ImGuiMouseCursor_TextInput)
    m.out.cursor = CursorIcon::Text;

  m.frame_lists.clear();
  for (auto& layer : m.layers)
    for (const Segment& s : layer) {
      if (s.list) {
        // Drops a trailing command without any elements, so a list that drew nothing can be left
        // out.
        s.list->_PopUnusedDrawCmd();
        if (s.list->CmdBuffer.Size > 0) m.frame_lists.push_back(s.list);
      } else if (s.window) {
        collect_window_lists(s.window, m.frame_lists);
      }
    }

  // Focus does not outlive its widget; one asked for in this frame may go to
  // a widget that shows from the next frame on.
  if (m.focus && m.focus_requested_in != m.frame) {
    bool seen = std::any_of(m.widgets.begin(), m.widgets.end(), [&](const WidgetRecord& w) { return w.id == *m.focus; });
    if (!seen) m.focus.reset();
  }

  m.out.widgets.clear();
  m.out.widgets.reserve(m.widgets.size());
  // The reported rectangles are cut to the clip, so they cover the visible part only.
  for (const WidgetRecord& w : m.widgets)
    m.out.widgets.push_back(WidgetInfo{w.id, w.role, w.label, w.rect.intersect(w.clip), w.enabled});
  m.last_widgets = m.out.widgets;

  m.prev_widgets = std::move(m.widgets);
  m.widgets = {};
  m.z_order.resize(m.prev_widgets.size());
  for (size_t i = 0; i < m.z_order.size(); ++i) m.z_order[i] = static_cast<int>(i);
  // Within a layer, later widgets stay above earlier ones. For widgets 0, 1 and 2 in layers 0, 1
  // and 0 the order becomes 0, 2, 1, so widget 1 is topmost.
  std::stable_sort(m.z_order.begin(), m.z_order.end(),
                   [&](int a, int b) { return m.prev_widgets[a].layer < m.prev_widgets[b].layer; });
  m.prev_z.clear();
  // emplace keeps the first entry, so an id used twice is found at its lowest place.
  for (size_t z = 0; z < m.z_order.size(); ++z) m.prev_z.emplace(m.prev_widgets[m.z_order[z]].id, static_cast<int>(z));
  m.top_z = m.input.pointer ? m.topmost_at(*m.input.pointer) : -1;

  if (m.glyphs.full()) m.request_repaint_at(m.clock());  // glyphs that did not fit: again on an emptied atlas
  if (!m.carried.empty()) m.request_repaint_at(m.clock());  // input held back for the next frame
  // What a frame's input changed late in the frame (a field opened by a
  // click, a row removed by a key) shows only in the frame after it.
  if (m.had_input) m.request_repaint_at(m.clock());
  {
    std::lock_guard lock(m.repaint_mutex);
    // Worked out after all the requests above, so the caller learns the time left until the
    // earliest one, with 0 meaning at once.
    if (m.deadline) m.out.repaint_after = std::max(0.0, *m.deadline - m.clock());
  }
  m.in_frame = false;
  return std::move(m.out);
}

// Draws what the latest end_frame gathered. The atlas goes first, because glyphs made during the
// frame are so far only in memory.
void Context::render(int width_px, int height_px, Color32 clear) {
  Impl& m = *impl_;
  if (!m.renderer) return;
  m.upload_atlas();
  m.renderer->render(m.frame_lists, width_px, height_px, m.ppp, clear);
}

ImageRgba Context::read_pixels(int w, int h) const {
  ImageRgba img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  std::vector<uint8_t> rows(img.pixels.size());
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  const size_t stride = static_cast<size_t>(w) * 4;
  // GL returns the bottom row first and the image wants the top one first: with h = 3, row 0 is
  // copied from source row 2.
  for (int y = 0; y < h; ++y)
    std::copy_n(rows.data() + (h - 1 - y) * stride, stride, img.pixels.data() + y * stride);
  return img;
}

// ---------------------------------------------------------------- input

bool InputState::key_pressed(Key k) const {
  // Goes by events and not by held keys, so a key pressed and released within one frame is still
  // seen. Key repeats count as presses.
  for (const Event& ev : events)
    if (auto* e = std::get_if<event::KeyInput>(&ev); e && e->pressed && e->key == k) return true;
  return false;
}
bool InputState::key_released(Key k) const {
  for (const Event& ev : events)
    if (auto* e = std::get_if<event::KeyInput>(&ev); e && !e->pressed && e->key == k) return true;
  return false;
}
bool InputState::shortcut(Modifiers mods, Key k) const {
  for (const Event& ev : events)
    if (auto* e = std::get_if<event::KeyInput>(&ev); e && e->pressed && e->key == k) {
      Modifiers have = e->modifiers;
      // An extra shift is ignored unless it was asked for: ctrl+shift+V satisfies ctrl+V, while
      // ctrl+alt+V does not.
      if (!mods.shift) have.shift = false;
      if (have == mods) return true;
    }
  return false;
}
bool InputState::any_key_pressed() const {
  for (const Event& ev : events)
    if (auto* e = std::get_if<event::KeyInput>(&ev); e && e->pressed) return true;
  return false;
}
bool InputState::pointer_pressed(PointerButton b) const { return !press_positions(b).empty(); }
bool InputState::pointer_released(PointerButton b) const { return !release_positions(b).empty(); }
bool InputState::any_pointer_pressed() const {
  for (const Event& ev : events)
    if (auto* e = std::get_if<event::Button>(&ev); e && e->pressed) return true;
  return false;
}
// Holds one entry for each press in the frame, in points, so two quick clicks between frames are
// both seen.
std::vector<Vec2> InputState::press_positions(PointerButton b) const {
  std::vector<Vec2> out;
  for (const Event& ev : events)
    if (auto* e = std::get_if<event::Button>(&ev); e && e->pressed && e->button == b) out.push_back(e->pos);
  return out;
}
std::vector<Vec2> InputState::release_positions(PointerButton b) const {
  std::vector<Vec2> out;
  for (const Event& ev : events)
    if (auto* e = std::get_if<event::Button>(&ev); e && !e->pressed && e->button == b) out.push_back(e->pos);
  return out;
}

// ---------------------------------------------------------------- ui

const InputState& Ui::input() const { return ctx_->impl().input; }
double Ui::time() const { return ctx_->impl().input.time; }
Rect Ui::screen_rect() const { return ctx_->impl().screen; }
const ViewportInfo& Ui::viewport() const { return ctx_->impl().viewport; }
float Ui::pixels_per_point() const { return ctx_->impl().ppp; }
float Ui::zoom_factor() const { return ctx_->impl().zoom; }
void Ui::set_zoom_factor(float zoom) const {
  // Setting the factor that is already in use costs no repaint, so this may be called in each
  // frame.
  if (std::abs(zoom - ctx_->impl().zoom) > 1e-6f) {
    ctx_->set_zoom_factor(zoom);
    ctx_->request_repaint();
  }
}

Ui Ui::child(const Rect& rect) const {
  Ui u = *this;
  u.rect_ = rect;
  // Clips can shrink but not grow on the way down; a rect that reaches beyond its parent is cut to
  // it.
  u.clip_ = clip_.intersect(rect);
  return u;
}
Ui Ui::with_layer(Layer layer) const {
  Ui u = *this;
  u.layer_ = layer;
  return u;
}
Ui Ui::with_opacity(float factor) const {
  Ui u = *this;
  // Factors multiply: 0.5 inside 0.5 gives 0.25.
  u.opacity_ = opacity_ * std::clamp(factor, 0.0f, 1.0f);
  return u;
}
Ui Ui::with_enabled(bool enabled) const {
  Ui u = *this;
  // A view inside a disabled one stays disabled, whatever is passed here.
  u.enabled_ = enabled_ && enabled;
  return u;
}
Ui Ui::with_clip_rect(const Rect& clip) const {
  Ui u = *this;
  u.clip_ = clip_.intersect(clip);
  return u;
}

Ui Ui::unclipped() const {
  Ui u = *this;
  // The one way here to leave a parent's clip, as the other views intersect with it.
  u.rect_ = u.clip_ = ctx_->impl().screen;
  return u;
}

// Records the widget for the next frame's hit-test and answers from what process_events found in
// the last frame's list. A widget shown for the first time can therefore be clicked from the next
// frame on. The id has to stay the same between frames for the two to match.
Response Ui::interact(const Rect& rect, Id id, Sense sense) const {
  Context::Impl& m = ctx_->impl();
  Response r;
  r.id = id;
  r.rect = rect;
  r.widget_index = static_cast<int>(m.widgets.size());
  m.widgets.push_back(
      WidgetRecord{id, rect, clip_, sense, layer_, false, false, sense.clicks ? Role::Button : Role::Unknown, {}, enabled_});
  // A disabled widget is listed and takes the pointer, so a click on it never
  // reaches what lies beneath; it answers nothing itself.
  if (!enabled_) return r;

  const InputState& in = m.input;
  const bool inside = in.pointer && rect.intersect(clip_).contains(*in.pointer);
  auto zit = m.prev_z.find(id);
  const int z = zit == m.prev_z.end() ? -1 : zit->second;
  const PressState& p = m.press[0];
  // While something is being dragged, no other widget shows as hovered.
  if (p.active && p.dragging) {
    r.hovered = p.id == id && inside;
  } else if (inside) {
    // An interactive widget must itself be topmost. A passive one is hovered if no interactive
    // widget lies above it: at place 3 it is hovered with top_z 1 but not with 5. A widget missing
    // from the last frame is hovered only if no interactive one is under the pointer.
    if (z >= 0 && sense.interactive()) r.hovered = m.top_z == z;
    else if (z >= 0) r.hovered = m.top_z < z;
    else r.hovered = m.top_z < 0;
  }
  auto has = [](const std::vector<Id>& v, Id x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  if (sense.clicks) {
    r.key_activated = m.activated == id;
    // Activation by Enter or Space counts as a click, so callers need to look at one flag only.
    r.clicked = has(m.clicked[0], id) || r.key_activated;
    r.secondary_clicked = has(m.clicked[1], id);
    r.middle_clicked = has(m.clicked[2], id);
    r.double_clicked = m.double_clicked == id;
  }
  if (sense.drags) {
    r.drag_started = has(m.drag_started, id);
    // False in the frame of the release, where drag_stopped reports the end.
    r.dragged = p.active && p.id == id && p.dragging;
    r.drag_stopped = has(m.drag_stopped, id);
    if (r.dragged) r.drag_delta = m.pointer_delta;
  }
  r.pointer_down_on = p.active && p.id == id;
  r.has_focus = m.focus && *m.focus == id;
  // During a drag the position is given even when it lies outside the widget.
  if (r.hovered || r.dragged) r.pointer = in.pointer;
  return r;
}

void Ui::describe(const Response& r, Role role, std::string_view label) const {
  Context::Impl& m = ctx_->impl();
  // The index is good only for the frame in which interact made the response. The checks on range
  // and id keep an old response from relabelling another widget.
  if (r.widget_index < 0 || r.widget_index >= static_cast<int>(m.widgets.size())) return;
  WidgetRecord& w = m.widgets[r.widget_index];
  if (w.id != r.id) return;
  w.role = role;
  w.label = label;
}

bool Ui::is_pointer_over(const Rect& rect) const {
  const Context::Impl& m = ctx_->impl();
  // True only where no interactive widget is under the pointer, which suits bare areas that are
  // not recorded as widgets.
  return m.input.pointer && rect.intersect(clip_).contains(*m.input.pointer) && m.top_z < 0;
}

bool Ui::has_focus(Id id) const { return ctx_->impl().focus && *ctx_->impl().focus == id; }
void Ui::request_focus(Id id) const {
  ctx_->impl().focus = id;
  // Noting the frame keeps end_frame from dropping the focus when the widget has not been drawn
  // yet.
  ctx_->impl().focus_requested_in = ctx_->impl().frame;
}
void Ui::surrender_focus(Id id) const {
  // Another widget may have taken the focus meanwhile, and it keeps it.
  if (has_focus(id)) ctx_->impl().focus.reset();
}
bool Ui::text_field_has_focus() const {
  const Context::Impl& m = ctx_->impl();
  if (!m.focus) return false;
  // A field drawn earlier in this frame decides; else the last frame's list.
  for (const WidgetRecord& w : m.widgets)
    if (w.id == *m.focus) return w.text_field && w.enabled;
  auto it = m.prev_z.find(*m.focus);
  if (it == m.prev_z.end()) return false;
  const WidgetRecord& w = m.prev_widgets[m.z_order[it->second]];
  return w.text_field && w.enabled;
}

float Ui::animate_value(Id id, float target, float seconds) const {
  Context::Impl& m = ctx_->impl();
  const double now = m.input.time;
  // On first use the start and the end are both the target, so a new widget appears at its value
  // without moving.
  auto [it, fresh] = m.animations.try_emplace(id, Animation{target, target, now, seconds, false});
  Animation& a = it->second;
  auto value_at = [&](double t) {
    if (a.seconds <= 0) return a.to;
    float span = a.seconds;
    // Here seconds is the time for the whole way from 0 to 1: with 0.2 s, turning back at 0.5
    // takes 0.1 s, so the speed stays the same.
    if (a.whole_way) span = a.seconds * std::abs(a.to - a.from);
    if (span <= 0) return a.to;
    float f = static_cast<float>(std::clamp((t - a.start) / span, 0.0, 1.0));
    return a.from + (a.to - a.from) * f;
  };
  // A new target starts from the value shown now, so there is no jump: going from 0 to 10 in 1 s
  // and sent back to 0 after 0.3 s, it moves from 3 to 0.
  if (!fresh && a.to != target) {
    a.from = value_at(now);
    a.to = target;
    a.start = now;
    a.seconds = seconds;
  }
  float v = value_at(now);
  if (v != a.to) ctx_->request_repaint();
  return v;
}

float Ui::animate_bool(Id id, bool on, float seconds) const {
  Context::Impl& m = ctx_->impl();
  auto it = m.animations.find(id);
  if (it == m.animations.end()) {
    m.animations.emplace(id, Animation{on ? 1.0f : 0.0f, on ? 1.0f : 0.0f, m.input.time, seconds, true});
    return on ? 1.0f : 0.0f;
  }
  // Marks the entry before animate_value computes with it, in case it was created there without
  // the flag.
  it->second.whole_way = true;
  return animate_value(id, on ? 1.0f : 0.0f, seconds);
}

std::optional<bool> Ui::memory_bool(Id id) const {
  auto& mem = ctx_->impl().memory;
  auto it = mem.find(id);
  if (it == mem.end()) return std::nullopt;
  // Booleans and numbers share one map, so an id that holds the other kind reads as unset, and
  // storing either kind replaces what was there.
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}
void Ui::set_memory_bool(Id id, bool value) const { ctx_->impl().memory[id] = value; }
std::optional<double> Ui::memory_double(Id id) const {
  auto& mem = ctx_->impl().memory;
  auto it = mem.find(id);
  if (it == mem.end()) return std::nullopt;
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nullopt;
}
void Ui::set_memory_double(Id id, double value) const { ctx_->impl().memory[id] = value; }
// Clears the stored value only; a running animation under the same id goes on.
void Ui::forget(Id id) const { ctx_->impl().memory.erase(id); }

void Ui::request_repaint() const { ctx_->request_repaint(); }
void Ui::request_repaint_after(double seconds) const { ctx_->request_repaint_after(seconds); }
void Ui::send(ViewportCommand command) const { ctx_->impl().out.commands.push_back(std::move(command)); }
// The last call in a frame wins.
void Ui::set_cursor(CursorIcon icon) const { ctx_->impl().out.cursor = icon; }
void Ui::open_url(std::string url, bool new_tab) const {
  // Anything that is not a web link is dropped without a message, so the output carries only
  // addresses that passed this check.
  if (!is_web_link(url)) return;
  ctx_->impl().out.open_urls.push_back(OpenUrl{std::move(url), new_tab});
}
void Ui::copy_text(std::string text) const { ctx_->impl().out.copied_text = std::move(text); }

}  // namespace brinvel::gui

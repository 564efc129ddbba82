#include "gui/text_field.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/text.h"
#include "gui/context_impl.h"
// After imgui.h, which it needs.
#include <imgui_stdlib.h>

namespace brinvel::gui {

namespace {

// Puts `text` into an active field's edit copy when the two differ, with the
// cursor at the end and the undo history dropped (it spoke of the old text).
void reload_if_changed(ImGuiInputTextState& st, const std::string& text) {
  std::string held(static_cast<size_t>(st.CurLenA) + 1, '\0');
  if (st.CurLenW > 0) {
    held.resize(static_cast<size_t>(st.CurLenW) * 4 + 1);
    held.resize(static_cast<size_t>(ImTextStrToUtf8(held.data(), static_cast<int>(held.size()), st.TextW.Data,
                                                    st.TextW.Data + st.CurLenW)));
  } else {
    held.clear();
  }
  if (held == text) return;
  st.TextW.resize(static_cast<int>(text.size()) + 1);
  const char* rest = nullptr;
  st.CurLenW = ImTextStrFromUtf8(st.TextW.Data, st.TextW.Size, text.c_str(), text.c_str() + text.size(), &rest);
  st.CurLenA = static_cast<int>(rest - text.c_str());
  st.TextAIsValid = false;
  st.Stb.cursor = st.Stb.select_start = st.Stb.select_end = st.CurLenW;
  st.Stb.has_preferred_x = 0;
  st.Stb.undostate.undo_point = 0;
  st.Stb.undostate.undo_char_point = 0;
  st.Stb.undostate.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  st.Stb.undostate.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
  st.CursorFollow = true;
}

// A font changed for the length of one field's call: rows spread to
// `line_height` font sizes with the glyphs centred in them, and, for a field
// that draws its own coloured text, glyphs that Dear ImGui places but does
// not draw (the cursor and selection it still draws).
class FontTweak {
 public:
  FontTweak(ImFont* font, float line_height, bool hide_glyphs) : font_(font), size_(font->FontSize) {
    shift_ = (line_height - 1) * size_ / 2;
    if (line_height != 1) font->FontSize = size_ * line_height;
    if (shift_ == 0 && !hide_glyphs) return;
    visible_.reserve(font->Glyphs.Size);
    for (ImFontGlyph& g : font->Glyphs) {
      visible_.push_back(g.Visible);
      g.Y0 += shift_;
      g.Y1 += shift_;
      if (hide_glyphs) g.Visible = 0;
    }
  }
  ~FontTweak() { restore(); }
  void restore() {
    if (!font_) return;
    font_->FontSize = size_;
    if (!visible_.empty())
      for (int i = 0; i < font_->Glyphs.Size; ++i) {
        ImFontGlyph& g = font_->Glyphs[i];
        g.Y0 -= shift_;
        g.Y1 -= shift_;
        g.Visible = visible_[i];
      }
    font_ = nullptr;
  }
  float base_size() const { return size_; }
  // Glyphs drawn again, rows still spread: for drawing the coloured text.
  void reveal() {
    if (font_ && !visible_.empty())
      for (int i = 0; i < font_->Glyphs.Size; ++i) font_->Glyphs[i].Visible = visible_[i];
  }

 private:
  ImFont* font_;
  float size_;
  float shift_ = 0;
  std::vector<unsigned> visible_;
};

// Where each line of `text` starts, from `from_line` on, for `count` lines:
// {begin byte of from_line, end byte of the last one, lines found}.
struct LineBytes {
  size_t begin = 0, end = 0, lines = 0;
};
LineBytes find_lines(std::string_view text, size_t from_line, size_t count) {
  LineBytes out;
  size_t pos = 0;
  for (size_t line = 0; line < from_line; ++line) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return {text.size(), text.size(), 0};
    pos = nl + 1;
  }
  out.begin = pos;
  out.lines = 0;
  while (out.lines < count) {
    ++out.lines;
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      pos = text.size();
      break;
    }
    if (out.lines == count) {
      pos = nl;
      break;
    }
    pos = nl + 1;
  }
  out.end = pos;
  return out;
}

// Draws text[span] line by line from `origin` (the field's first line, in
// pixels) in the colours of `job`'s sections, placing each glyph as Dear
// ImGui's own text drawing would.
void draw_coloured_lines(ImDrawList* dl, ImFont* font, float size, float line_h, ImVec2 origin, const ImVec4& clip,
                         std::string_view text, const TextSpan& span, const TextJob& job, ImU32 default_col,
                         float opacity) {
  // Runs of one colour, merged, as byte ranges of the text.
  struct Run {
    size_t end;
    ImU32 col;
  };
  std::vector<Run> runs;
  size_t at = span.begin;
  for (const TextSection& sec : job.sections) {
    if (at >= span.end) break;
    const size_t end = std::min(span.end, at + sec.text.size());
    const ImU32 col = to_imgui(sec.format.color * opacity);
    if (!runs.empty() && runs.back().col == col) runs.back().end = end;
    else runs.push_back({end, col});
    at = end;
  }
  if (at < span.end) {
    if (!runs.empty() && runs.back().col == default_col) runs.back().end = span.end;
    else runs.push_back({span.end, default_col});
  }

  const float scale = size / font->FontSize;
  const float x0 = IM_FLOOR(origin.x);
  float y = IM_FLOOR(origin.y) + line_h * static_cast<float>(span.first_line);
  float x = x0;
  dl->PushTextureID(font->ContainerAtlas->TexID);
  dl->PushClipRect(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w), false);
  size_t run = 0;
  const char* base = text.data();
  const char* s = base + span.begin;
  const char* end = base + span.end;
  while (s < end) {
    while (run + 1 < runs.size() && static_cast<size_t>(s - base) >= runs[run].end) ++run;
    const ImU32 col = runs.empty() ? default_col : runs[run].col;
    unsigned int c = static_cast<unsigned char>(*s);
    if (c < 0x80) s += 1;
    else s += std::max(1, ImTextCharFromUtf8(&c, s, end));
    if (c < 32) {
      if (c == '\n') {
        x = x0;
        y += line_h;
        continue;
      }
      if (c == '\r') continue;
    }
    const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
    if (!glyph) continue;
    const float advance = glyph->AdvanceX * scale;
    if (glyph->Visible && (col & IM_COL32_A_MASK) != 0) {
      const float gx1 = x + glyph->X0 * scale, gx2 = x + glyph->X1 * scale;
      const float gy1 = y + glyph->Y0 * scale, gy2 = y + glyph->Y1 * scale;
      if (gx1 <= clip.z && gx2 >= clip.x && gy1 <= clip.w && gy2 >= clip.y) {
        const ImU32 glyph_col = glyph->Colored ? (col | ~IM_COL32_A_MASK) : col;
        dl->PrimReserve(6, 4);
        dl->PrimRectUV(ImVec2(gx1, gy1), ImVec2(gx2, gy2), ImVec2(glyph->U0, glyph->V0), ImVec2(glyph->U1, glyph->V1),
                       glyph_col);
      }
    }
    x += advance;
  }
  dl->PopClipRect();
  dl->PopTextureID();
}

}  // namespace

TextFieldResponse text_field(const Ui& ui, const Rect& rect, Id id, std::string& text, const TextFieldOptions& o) {
  Context::Impl& m = ui.ctx().impl();
  TextFieldResponse r;
  static_cast<Response&>(r) = ui.interact(rect, id, Sense::click());
  if (r.widget_index >= 0) {
    WidgetRecord& w = m.widgets[r.widget_index];
    w.text_field = true;
    w.role = Role::TextInput;
    w.label = o.hint;
    w.takes_tab = o.multiline && o.tab_inserts;
  }
  if (r.hovered) ui.set_cursor(CursorIcon::Text);
  const Rect visible = rect.intersect(ui.clip_rect());
  if (!visible.is_positive()) return r;

  const float ppp = m.ppp;
  const FontPick font_pick = m.pick(o.font);
  ImFont* font = m.glyphs.imfont(*font_pick.font, &m.atlas);
  // The field edits a copy with stand-ins for characters beyond 16 bits.
  bool mapped = true;
  std::string shown = m.glyphs.to_field_text(text, &mapped);
  const std::string hint = m.glyphs.to_field_text(o.hint);
  m.glyphs.add_imfont_glyphs(*font_pick.font, shown);
  m.glyphs.add_imfont_glyphs(*font_pick.font, hint);
  struct {
    ImFont* font;
    float px;
  } pick{font, font_pick.px};
  const float opacity = ui.opacity();
  const Vec2 size_px = rect.size() * ppp;

  char name[40];
  snprintf(name, sizeof name, "##field%016llx", static_cast<unsigned long long>(id.value()));
  ImGui::SetNextWindowPos(ImVec2(rect.min.x * ppp, rect.min.y * ppp));
  ImGui::SetNextWindowSize(ImVec2(size_px.x, size_px.y));
  Vec2 pad = o.margin * ppp;
  if (!o.multiline) pad.y = std::max(pad.y, (size_px.y - pick.px) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(pad.x, pad.y));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, o.corner_radius * ppp);
  const ImVec4 fill = to_imgui_vec4(o.fill * opacity);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, fill);
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, fill);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec4(o.text_color * opacity));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_imgui_vec4(o.hint_color * opacity));
  const ImGuiWindowFlags window_flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                        ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNav |
                                        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin(name, nullptr, window_flags);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const bool appearing = window->Appearing || window->HiddenFramesCannotSkipItems > 0;
  ImGui::PushClipRect(ImVec2(visible.min.x * ppp, visible.min.y * ppp), ImVec2(visible.max.x * ppp, visible.max.y * ppp), true);
  // A password field never draws its real text.
  const bool coloured = o.multiline && !o.password && static_cast<bool>(o.layouter);
  const float line_height = o.multiline && std::isfinite(o.line_height) ? std::clamp(o.line_height, 0.5f, 4.0f) : 1.0f;
  FontTweak tweak(pick.font, line_height, coloured);
  ImGui::PushFont(pick.font);
  ImGui::SetWindowFontScale(pick.px / tweak.base_size());

  ImGuiContext& g = *GImGui;
  const ImGuiID iid = ImGui::GetID("##text");
  const bool want = ui.enabled() && m.focus && *m.focus == id;
  if (want && g.ActiveId != iid) {
    g.NavActivateInputId = iid;
    // Dear ImGui drops the typed text of the frame in which it hands a field
    // the keyboard; that text reaches the field at the start of the next one.
    if (!m.input.text.empty()) {
      m.field_text_next += m.input.text;
      ImGui::GetIO().InputQueueCharacters.resize(0);
      m.field_insert.clear();
      ui.request_repaint();
    }
  }
  if (!want && g.ActiveId == iid) ImGui::ClearActiveID();

  // Dear ImGui edits its own copy of a focused field's text: when the caller
  // changed the text (a send emptied it, a command replaced it), the copy is
  // reloaded before this frame's keys reach it.
  if (ImGuiInputTextState* st = ImGui::GetInputTextState(iid); st && want && g.ActiveId == iid) reload_if_changed(*st, shown);

  // A plain Enter must not reach a field that breaks lines on Shift+Enter.
  ImGuiIO& io = ImGui::GetIO();
  const int enter = static_cast<int>(Key::Enter);
  const bool hide_enter = o.multiline && o.newline_on_shift_enter && !io.KeyShift;
  const bool enter_down = io.KeysDown[enter];
  const float enter_duration = io.KeysDownDuration[enter];
  if (hide_enter) {
    io.KeysDown[enter] = false;
    io.KeysDownDuration[enter] = -1;
  }
  // Keys withheld from Dear ImGui for this call, put back after it.
  std::vector<std::pair<int, std::pair<bool, float>>> withheld;
  auto withhold = [&](Key k) {
    const int i = static_cast<int>(k);
    withheld.push_back({i, {io.KeysDown[i], io.KeysDownDuration[i]}});
    io.KeysDown[i] = false;
    io.KeysDownDuration[i] = -1;
  };
  if (o.hold_up_down) {
    withhold(Key::ArrowUp);
    withhold(Key::ArrowDown);
  }
  const InputState& in = ui.input();
  const bool paste = want && !o.read_only && o.paste_limit > 0 &&
                     (in.shortcut(Modifiers{.ctrl = true}, Key::V) || in.shortcut(Modifiers{.shift = true}, Key::Insert));
  if (paste && m.clipboard_reader && text.size() + m.clipboard_reader().size() > o.paste_limit) {
    withhold(Key::V);
    withhold(Key::Insert);
    r.paste_refused = true;
  }

  ImGuiInputTextFlags flags = 0;
  if (o.password) flags |= ImGuiInputTextFlags_Password;
  if (o.multiline && o.tab_inserts) flags |= ImGuiInputTextFlags_AllowTabInput;
  // Characters that found no stand-in show as U+FFFD: an edit would write
  // that into the text, so the field stays read-only until they find one.
  if (o.read_only || !ui.enabled() || !mapped) flags |= ImGuiInputTextFlags_ReadOnly;
  // Dear ImGui drops typed private-use characters, so typed text holding
  // stand-ins goes through the edit copy's own key path here, as typing
  // does: it replaces a selection and the undo history records it.
  if (ImGuiInputTextState* st = ImGui::GetInputTextState(iid);
      st && want && g.ActiveId == iid && !(flags & ImGuiInputTextFlags_ReadOnly) && !m.field_insert.empty()) {
    st->Flags = ImGuiInputTextFlags_CallbackResize;  // the copy may grow; the call sets the flags anew
    for (size_t i = 0; i < m.field_insert.size();) {
      const char32_t c = decode_utf8(m.field_insert, i);
      const bool control = c < 0x20 && !(c == '\n' && o.multiline) && !(c == '\t' && (flags & ImGuiInputTextFlags_AllowTabInput));
      if (c > 0xFFFF || c == 0x7F || control) continue;
      st->OnKeyPressed(static_cast<int>(c));
    }
    st->Flags = ImGuiInputTextFlags_None;
    m.field_insert.clear();
  }
  bool changed;
  ImGui::BeginDisabled(!ui.enabled());
  if (o.multiline) {
    changed = ImGui::InputTextMultiline("##text", &shown, ImVec2(size_px.x, size_px.y), flags);
    if (!window->DC.ChildWindows.empty()) {
      // The text sits where Dear ImGui placed its glyphs: the frame's padding
      // inside the scrolled child, minus the horizontal scroll while the
      // cursor or a selection is drawn.
      ImGuiWindow* child = window->DC.ChildWindows.back();
      ImVec2 origin(child->Pos.x + pad.x - child->Scroll.x, child->Pos.y + pad.y - child->Scroll.y);
      const ImGuiInputTextState* st = ImGui::GetInputTextState(iid);
      if (st && (g.ActiveId == iid || st->HasSelection())) origin.x -= st->ScrollX;
      const float line_h = g.FontSize;
      r.text_origin = Vec2(IM_FLOOR(origin.x), IM_FLOOR(origin.y)) / ppp;
      r.row_height = line_h / ppp;
      if (coloured) {
        const ImVec4 clip(child->InnerClipRect.Min.x, child->InnerClipRect.Min.y, child->InnerClipRect.Max.x,
                          child->InnerClipRect.Max.y);
        const float first = std::floor((clip.y - origin.y) / line_h);
        const float last = std::ceil((clip.w - origin.y) / line_h);
        const size_t from = first > LAYOUT_MARGIN_LINES ? static_cast<size_t>(first) - LAYOUT_MARGIN_LINES : 0;
        const size_t to = static_cast<size_t>(std::max(0.0f, last)) + LAYOUT_MARGIN_LINES;
        const LineBytes lines = find_lines(shown, from, to > from ? to - from : 0);
        TextSpan span{from, lines.lines, lines.begin, lines.end};
        TextJob job;
        if (span.line_count > 0) o.layouter(shown, span, job);
        tweak.reveal();
        draw_coloured_lines(child->DrawList, pick.font, g.FontSize, line_h, origin, clip, shown, span, job,
                            to_imgui(o.text_color * opacity), opacity);
        r.coloured = span;
      }
    }
  } else {
    ImGui::SetNextItemWidth(size_px.x);
    m.pasting_into_single_line = true;
    changed = ImGui::InputTextWithHint("##text", hint.c_str(), &shown, flags);
    m.pasting_into_single_line = false;
  }
  tweak.restore();
  if (changed) text = m.glyphs.from_field_text(shown);
  ImGui::EndDisabled();
  // Characters typed this frame that the font did not have yet show next frame.
  if (changed && m.glyphs.add_imfont_glyphs(*font_pick.font, shown)) ui.request_repaint();
  const bool active = ImGui::IsItemActive();
  r.gained_focus = ImGui::IsItemActivated();
  r.lost_focus = ImGui::IsItemDeactivated();

  if (hide_enter) {
    io.KeysDown[enter] = enter_down;
    io.KeysDownDuration[enter] = enter_duration;
  }
  for (auto it = withheld.rbegin(); it != withheld.rend(); ++it) {
    io.KeysDown[it->first] = it->second.first;
    io.KeysDownDuration[it->first] = it->second.second;
  }
  if (g.NavActivateInputId == iid) g.NavActivateInputId = 0;
  ImGui::SetWindowFontScale(1);
  ImGui::PopFont();
  ImGui::PopClipRect();
  ImGui::End();
  ImGui::PopStyleColor(7);
  ImGui::PopStyleVar(3);
  m.add_window(ui.layer(), window);

  if (active) m.focus = id;
  // Dear ImGui let go (Enter on a single line). A field whose window appears
  // this frame cannot be activated yet: it keeps the focus for the next one.
  else if (want && !appearing) m.focus.reset();
  r.has_focus = m.focus && *m.focus == id;
  r.changed = changed;

  // Dear ImGui's multi-line field has no hint of its own.
  if (o.multiline && text.empty() && !o.hint.empty()) {
    ui.painter().with_clip_rect(rect).text(rect.min + o.margin, Align2::LEFT_TOP, o.hint, o.font, o.hint_color);
  }
  return r;
}

}  // namespace brinvel::gui

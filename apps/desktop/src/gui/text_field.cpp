#include "gui/text_field.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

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
  }
  if (r.hovered) ui.set_cursor(CursorIcon::Text);
  const Rect visible = rect.intersect(ui.clip_rect());
  if (!visible.is_positive()) return r;

  const float ppp = m.ppp;
  const FontPick font_pick = m.pick(o.font);
  ImFont* font = m.glyphs.imfont(*font_pick.font, &m.atlas);
  // The field edits a copy with stand-ins for characters beyond 16 bits.
  std::string shown = m.glyphs.to_field_text(text);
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
  ImGui::PushFont(pick.font);
  ImGui::SetWindowFontScale(pick.px / pick.font->FontSize);

  ImGuiContext& g = *GImGui;
  const ImGuiID iid = ImGui::GetID("##text");
  const bool want = ui.enabled() && m.focus && *m.focus == id;
  if (want && g.ActiveId != iid) g.NavActivateInputId = iid;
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
  if (o.read_only || !ui.enabled()) flags |= ImGuiInputTextFlags_ReadOnly;
  ImGuiInputTextCallback insert = nullptr;
  if (want && !m.field_insert.empty()) {
    flags |= ImGuiInputTextFlags_CallbackAlways;
    insert = [](ImGuiInputTextCallbackData* data) {
      auto* typed = static_cast<std::string*>(data->UserData);
      if (typed->empty()) return 0;
      if (data->HasSelection()) {
        const int from = std::min(data->SelectionStart, data->SelectionEnd);
        data->DeleteChars(from, std::abs(data->SelectionEnd - data->SelectionStart));
        data->CursorPos = from;
      }
      data->InsertChars(data->CursorPos, typed->c_str());
      typed->clear();
      return 0;
    };
  }
  bool changed;
  ImGui::BeginDisabled(!ui.enabled());
  if (o.multiline) {
    changed = ImGui::InputTextMultiline("##text", &shown, ImVec2(size_px.x, size_px.y), flags, insert, &m.field_insert);
  } else {
    ImGui::SetNextItemWidth(size_px.x);
    changed = ImGui::InputTextWithHint("##text", hint.c_str(), &shown, flags, insert, &m.field_insert);
  }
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

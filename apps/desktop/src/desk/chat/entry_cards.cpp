/*
 * Measures and paints one transcript entry at a time, and turns a click on it into a CardResult
 * for the caller to apply. `entry_height` and `transcript_entry_card` handle the same variant
 * alternatives and repeat each other's fonts, wrap widths and padding, so a change in one needs
 * its match in the other or rows overlap. Both go through `user_geometry` for bubbles and
 * `render_markdown` for replies. State that must outlive a frame, such as when an approval was
 * first shown, sits in the gui context under ids built from the EntryKey.
 */
#include "desk/chat/entry_cards.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "desk/chat/markdown.h"
#include "desk/glass.h"
#include "desk/icons.h"
#include "desk/mod/widgets.h"
#include "gui/rich_text.h"

namespace brinvel {

namespace {

using gui::Color32;
using gui::FontId;
using gui::Rect;
using gui::Vec2;

const Color32 ERROR_TEXT = Color32::rgb(235, 175, 175);
const Color32 CARD_FILL = Color32::grey(38);
const Color32 BUBBLE_FILL = Color32::grey(46);
const Color32 ALLOW_TEXT = Color32::rgb(14, 14, 16);
constexpr float HOVER = 0.14f;

// Gathers the call operators of several lambdas in one object, so std::visit picks one by the
// alternative's type. An alternative that no lambda accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

FontId regular(float size) { return FontId::named(size, "Brinvel Interface"); }
FontId strong(float size) { return FontId::named(size, "Brinvel Interface Strong"); }

// The whole key goes into the id, so equal names in two entries stay apart, as do sessions at the
// same position in the two kinds of list.
gui::Id element_id(const EntryKey& key, std::string_view name) {
  return gui::Id::of("entry", key.session, key.is_code ? 1 : 0, key.entry, name);
}

// Height of `text` wrapped at `wrap` in `font`, from the rich-text layout.
float wrapped_height(const gui::Painter& p, std::string_view text, const FontId& font, float wrap) {
  gui::TextJob job;
  job.append(text, {.font = font});
  return gui::layout_text(p, job, wrap)->size.y;
}
// Lays out the same job as `wrapped_height` apart from the colour, so the height it returns is the
// one measured.
float paint_wrapped(const gui::Painter& p, Vec2 top_left, std::string_view text, const FontId& font, Color32 color,
                    float wrap) {
  gui::TextJob job;
  job.append(text, {.font = font, .color = color});
  auto block = gui::layout_text(p, job, wrap);
  p.laid_out_text(top_left, *block);
  return block->size.y;
}

struct UserGeometry {
  float bw, th;
};
UserGeometry user_geometry(const gui::Painter& p, std::string_view text, float width) {
  // The 36 is 18 of padding on each side. At a width of 600 the bubble is capped at 468: text 100
  // wide gets a bubble of 136, and longer text wraps at 432.
  const float tw = text_width(p, text, regular(15)) + 36;
  const float bw = std::min(0.78f * width, tw);
  return {bw, wrapped_height(p, text, regular(15), bw - 36)};
}

std::string no_newlines(std::string s) {
  // Approval details are painted on one row, so line breaks become spaces.
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}
// Strips a repeated scheme as well, so the shown detail starts with what follows it.
std::string without_scheme(std::string s) {
  while (s.starts_with("https://")) s.erase(0, 8);
  while (s.starts_with("http://")) s.erase(0, 7);
  return s;
}

// A 26 x 26 copy button with its hover circle; true when clicked.
bool copy_button(const gui::Ui& ui, const gui::Painter& p, Vec2 centre, const gui::Rect& clip, gui::Id id,
                 float icon_half, Color32 idle) {
  const Rect area = Rect::from_center_size(centre, Vec2(26, 26));
  // The hit area is cut to the clip, so a part of the button scrolled out of view takes no clicks.
  const gui::Response r = ui.interact(area.intersect(clip), id, gui::Sense::click());
  ui.describe(r, gui::Role::Button, "Copy");
  if (r.hovered) p.circle_filled(centre, 13, Color32::white_alpha(16));
  paint_icon(p, Icon::Copy, centre.x, centre.y, icon_half, r.hovered ? palette::MAIN_TEXT : idle);
  return r.clicked;
}

}  // namespace

std::string effort_label(uint64_t index) {
  static const char* const NAMES[] = {"low", "medium", "high", "max"};
  // Clamped before it is used as a subscript: an index of 7 reads entry 3.
  std::string s = NAMES[std::min<uint64_t>(index, 3)];
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

Color32 usage_color(float f) {
  auto channel = [](float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); };
  if (!(f >= 0.5f)) return Color32::rgb(150, 172, 255);  // NaN reads as empty
  if (f < 0.8f) {
    const float u = std::clamp((f - 0.5f) / 0.3f, 0.0f, 1.0f);
    // At 0.8 this reaches (251, 191, 36), exactly where the next ramp starts, so the colour has no
    // jump there.
    return Color32::rgb(channel(150 + 101 * u), channel(172 + 19 * u), channel(255 - 219 * u));
  }
  // u reaches 1 at 0.95 and stays there, so a fraction above 1 keeps the final (248, 113, 113).
  const float u = std::clamp((f - 0.8f) / 0.15f, 0.0f, 1.0f);
  return Color32::rgb(channel(251 - 3 * u), channel(191 - 78 * u), channel(36 + 77 * u));
}

std::pair<std::string, std::string> approval_title(std::string_view tool, const json& input) {
  auto member = [&](const char* key) { return no_newlines(json_str(input, key)); };
  if (tool == "shell") return {"Run a command", member("command")};
  if (tool == "patch") return {"Change files", no_newlines(tool_call_title(tool, input).second)};
  if (tool == "edit_file") return {"Edit a file", member("path")};
  if (tool == "write_file") return {"Create a file", member("path")};
  if (tool == "web_fetch") return {"Open a web page", without_scheme(member("url"))};
  if (tool == "browser_open") return {"Open a page in the browser", without_scheme(member("url"))};
  if (tool == "browser_type") return {"Type on the page", "\"" + member("text") + "\""};
  if (tool == "browser_click") {
    // The input may be something other than an object or lack the key, so both are checked before
    // indexing; JSON null stands in for the id then.
    const json id = input.is_object() && input.contains("id") ? input["id"] : json(nullptr);
    return {"Click on the page", no_newlines(fmt::format("Element {}", dump_compact(id)))};
  }
  // A tool not listed above still gets a card, titled with its own name.
  return {fmt::format("Use {}", tool), no_newlines(tool_call_title(tool, input).second)};
}

float entry_height(const gui::Painter& p, const TranscriptEntry& entry, float width, bool streaming, bool final) {
  // Each sum mirrors the painting code. A user row adds 28 of bubble padding and 18 of gap to its
  // text; a pending approval is a card of 60 with 14 below; an error wraps at `width - 30` because
  // its text is indented past the icon.
  return std::visit(
      Overloaded{
          [&](const entry::User& u) { return user_geometry(p, u.text, width).th + 46; },
          [&](const entry::Assistant& a) {
            // With no text yet, the row is 40 high for the "Thinking" line, whose centre is
            // painted at y + 20. Otherwise it takes no space.
            if (a.text.empty()) return streaming && !a.thinking.empty() ? 40.0f : 0.0f;
            const float h = render_markdown(p, 0, 0, a.text, width, false);
            // The 6 is the gap above the Markdown, which is painted at y + 6. The rest makes room
            // for what follows it: the copy button, whose circle ends 31 below the text, the
            // pulsing dot, or plain spacing.
            return h + 6 + (final ? 42.0f : streaming ? 26.0f : 14.0f);
          },
          [&](const entry::Approval& a) { return a.answer == 2 ? 74.0f : 34.0f; },
          [&](const entry::Notice& n) { return wrapped_height(p, n.text, regular(12.5f), width) + 16; },
          [&](const entry::Error& e) { return wrapped_height(p, e.text, regular(13.5f), width - 30) + 16; },
          [&](const entry::Tool&) { return 0.0f; },
      },
      entry);
}

CardResult transcript_entry_card(const gui::Ui& ui, const gui::Painter& p, TranscriptEntry& entry, float x, float y,
                                 float width, const gui::Rect& clip, const EntryKey& key, bool streaming, bool final,
                                 double time) {
  // A Tool entry matches none of the branches below, so it paints nothing and returns Nothing, in
  // step with its height of 0.
  CardResult result = card::Nothing{};
  if (auto* u = std::get_if<entry::User>(&entry)) {
    const UserGeometry g = user_geometry(p, u->text, width);
    // The bubble is aligned to the right edge, so its left edge moves with the text's width.
    const float left = x + width - g.bw;
    p.rect(Rect(left, y, x + width, y + g.th + 28), 18, BUBBLE_FILL, {1, palette::BORDER});
    paint_wrapped(p, Vec2(left + 18, y + 14), u->text, regular(15), palette::MAIN_TEXT, g.bw - 36);
    // The row's own copy button lies over the row, so ask where the pointer is, not what it is over.
    const std::optional<Vec2> pointer = ui.input().pointer;
    // The test covers the gap below the bubble too, cut to the clip. `copy_button` comes last in
    // the condition, so the button is painted and takes clicks only while the pointer is in the
    // row.
    if (pointer && Rect(x, y, x + width, y + g.th + 46).intersect(clip).contains(*pointer) &&
        copy_button(ui, p, Vec2(left - 18, y + 18), clip, element_id(key, "ucopy"), 6, palette::MUTED_TEXT))
      result = card::CopyText{u->text};
  } else if (auto* a = std::get_if<entry::Assistant>(&entry)) {
    if (!a->text.empty()) {
      const float h = render_markdown(p, x, y + 6, a->text, width, true);
      if (final) {
        if (copy_button(ui, p, Vec2(x + 10, y + 6 + h + 18), clip, element_id(key, "acopy"), 5.6f, palette::FAINT_TEXT))
          result = card::CopyText{a->text};
      } else if (streaming) {
        // Pulses between half and full strength.
        const float alpha = std::abs(std::sin(6 * static_cast<float>(time))) * 0.5f + 0.5f;
        p.circle_filled(Vec2(x + 6, y + 6 + h + 12), 3.5f, palette::ACCENT * alpha);
        // The pulse depends on `time`, so it would freeze without another frame.
        ui.request_repaint();
      }
    } else if (streaming && !a->thinking.empty()) {
      const float t = static_cast<float>(time);
      // Runs from 0 to 1.6 and starts over, about every 1.14 seconds.
      const float phase = std::fmod(1.4f * t, 1.6f);
      float lx = x + 22;
      const std::string word = "Thinking";
      for (size_t i = 0; i < word.size(); ++i) {
        // A bright spot moves along the word. Letter i is brightest when the phase is 0.3 + 0.125
        // * i and fades out within 0.25 either side. Letter 4 peaks at 0.8; the last, letter 7, is
        // dark again by 1.425, which leaves a short rest before the next sweep.
        const float s = std::clamp(1 - 4 * std::abs(0.125f * static_cast<float>(i) - (phase - 0.3f)), 0.0f, 1.0f);
        const auto g = static_cast<uint8_t>(std::lround(150 + 87 * s));
        const std::string letter(1, word[i]);
        // Letters are painted one by one for their separate greys, so each starts where the one
        // before ended.
        lx += p.text(Vec2(lx, y + 20), gui::Align2::LEFT_CENTER, letter, regular(14), Color32::grey(g)).width();
      }
      paint_busy_mark(p, Vec2(x + 8, y + 20), 5.5f, t, palette::ACCENT);
      ui.request_repaint();
    }
  } else if (auto* ap = std::get_if<entry::Approval>(&entry)) {
    auto [title, detail] = approval_title(ap->name, ap->input);
    // An answer of 2 means still pending. In the one-line record below, 1 reads as allowed and any
    // other value as denied.
    if (ap->answer == 2) {
      p.rect(Rect(x, y, x + width, y + 60), 14, CARD_FILL, {1, palette::BORDER});
      const float cy = y + 30;
      paint_icon(p, Icon::Shield, x + 22, cy - 9, 6, palette::SECONDARY_TEXT);
      p.text(Vec2(x + 38, cy - 9), gui::Align2::LEFT_CENTER, title, strong(14), palette::MAIN_TEXT);
      // The detail starts at 38 and the Deny button at `width - 160`, so a limit of `width - 214`
      // leaves 16 between them.
      p.text(Vec2(x + 38, cy + 10), gui::Align2::LEFT_CENTER, elide_to_width(p, detail, regular(13), width - 214),
             regular(13), palette::MUTED_TEXT);
      struct Button {
        const char* name;
        Rect rect;
      };
      const Button buttons[] = {{"Deny", Rect::from_min_size(Vec2(x + width - 160, cy - 15), Vec2(66, 30))},
                                {"Allow", Rect::from_min_size(Vec2(x + width - 86, cy - 15), Vec2(72, 30))}};
      // A new card's buttons answer only after a moment. The card of the
      // reply's next call takes the place of the one just answered, so the
      // second click of a double click on Allow would otherwise allow a call
      // the user never saw.
      const gui::Id shown_id = element_id(key, "shown");
      const std::optional<double> shown = ui.memory_double(shown_id);
      // Stored once, on the first frame, so later frames measure from it. The id includes the
      // entry's position, so the next approval starts a wait of its own.
      if (!shown) ui.set_memory_double(shown_id, ui.time());
      const double waited = shown ? ui.time() - *shown : 0;
      const bool armed = waited >= APPROVAL_ARM_SECONDS;
      // Asks only for the time left: a card shown 0.2 seconds ago wants a frame in 0.3.
      if (!armed) ui.request_repaint_after(APPROVAL_ARM_SECONDS - waited);
      for (const Button& b : buttons) {
        const gui::Id id = element_id(key, b.name);
        const gui::Response r = ui.interact(b.rect.intersect(clip), id, gui::Sense::click());
        ui.describe(r, gui::Role::Button, b.name);
        const float h = ui.animate_bool(id.with("h"), r.hovered, HOVER);
        const bool allow = std::string_view(b.name) == "Allow";
        if (allow) {
          // Full hover brings the grey to 228 + 27 = 255, the top of its range.
          p.rect_filled(b.rect, 9, Color32::grey(static_cast<uint8_t>(std::lround(228 + 27 * h))));
          p.text(b.rect.center(), gui::Align2::CENTER_CENTER, b.name, strong(13.5f), ALLOW_TEXT);
        } else {
          if (h > 0.01f) p.rect_filled(b.rect, 9, Color32::white_alpha(static_cast<uint8_t>(std::floor(14 * h))));
          p.text(b.rect.center(), gui::Align2::CENTER_CENTER, b.name, regular(13.5f), palette::SECONDARY_TEXT);
        }
        // A click during the wait is dropped, not kept for later.
        if (r.clicked && armed) result = card::ApprovalAnswer{allow};
      }
    } else {
      const bool allowed = ap->answer == 1;
      paint_icon(p, allowed ? Icon::Check : Icon::Close, x + 8, y + 15, 5, allowed ? palette::MUTED_TEXT : palette::FAILURE);
      const Rect label = p.text(Vec2(x + 24, y + 15), gui::Align2::LEFT_CENTER, allowed ? "Allowed" : "Denied",
                                regular(13.5f), palette::MUTED_TEXT);
      const std::string line = fmt::format("{} {}", to_lower(title), detail);
      // The line starts 6 after the painted label, whichever word that was. Taking 20 off the
      // remaining width leaves 14 free at the right.
      p.text(Vec2(label.max.x + 6, y + 15), gui::Align2::LEFT_CENTER,
             elide_to_width(p, line, regular(13.5f), width - (label.max.x - x) - 20), regular(13.5f), palette::FAINT_TEXT);
    }
  } else if (auto* n = std::get_if<entry::Notice>(&entry)) {
    paint_wrapped(p, Vec2(x, y + 4), n->text, regular(12.5f), palette::MUTED_TEXT, width);
  } else if (auto* e = std::get_if<entry::Error>(&entry)) {
    paint_icon(p, Icon::Close, x + 8, y + 13, 4.5f, palette::FAILURE);
    // The wrap width must stay equal to the one in `entry_height`, or a long error would run into
    // the next row.
    paint_wrapped(p, Vec2(x + 24, y + 3), e->text, regular(13.5f), ERROR_TEXT, width - 30);
  }
  return result;
}

}  // namespace brinvel

/*
 * Lays out, hit-tests, paints and applies clicks in one pass per frame; what lasts between frames
 * sits in the ui's hover animations and on the desk. The footer row grows leftwards from the
 * context ring, each chip starting where the last one ended, and for code the folder and branch
 * chips then grow from the left edge towards it. Before a folder or branch popup opens, the record
 * on display is copied to desk.code_folder, which branches_popup reads. The microphone part works
 * from one dictation state shared by both composers, whose target_code tells which of them is
 * recording.
 */
#include "desk/mod/footer.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "desk/chat/entry_cards.h"
#include "desk/dictation/dictation.h"
#include "desk/glass.h"
#include "desk/mod/notices.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "desk/system/models.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

namespace {

constexpr float CHIP_HOVER_SECONDS = 0.12f, RING_HOVER_SECONDS = 0.14f;
constexpr float CHIP_FONT = 12.5f, CHIP_GAP = 6;
constexpr Color32 CHIP_GREY = Color32::rgb(150, 150, 150), CHIP_MODEL = Color32::rgb(205, 205, 212);
// CHIP_ON_SKY replaces a chip's own colour over the sky; CHIP_HOT is what labels and icons move
// towards under the pointer.
constexpr Color32 CHIP_ON_SKY = Color32::rgb(232, 232, 232), CHIP_HOT = Color32::rgb(237, 237, 237);
constexpr Color32 METER_BLUE = Color32::rgb(150, 172, 255);
constexpr Color32 MIC_HALO = Color32(11, 22, 64, 64);
constexpr Vec2 PILL_SIZE{196, 30};

uint8_t channel(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// Mixes all four channels: k = 0 gives a, k = 1 gives b. The byte differences are computed as int,
// so a darker b works too: 150 towards 237 at 0.5 is 193.5, rounded to 194.
Color32 blend(Color32 a, Color32 b, float k) {
  return Color32(channel(a.r + (b.r - a.r) * k), channel(a.g + (b.g - a.g) * k), channel(a.b + (b.b - a.b) * k),
                 channel(a.a + (b.a - a.a) * k));
}

// True only on the two home views with the sky setting on; chips and ring then need a dark ground
// of their own.
bool sky_home(const Desk& desk) {
  return desk.settings.sky && (desk.view.kind == view_kind::CHAT_HOME || desk.view.kind == view_kind::CODE_HOME);
}

gui::FontId chip_font() { return gui::FontId::named(CHIP_FONT, INTERFACE_FONT); }

// A stored index past the end selects the last row; MODELS must not be empty, or the subtraction
// wraps.
const ModelInfo& model_row(uint64_t index) { return MODELS[std::min<uint64_t>(index, MODELS.size() - 1)]; }

}  // namespace

// Zero and negative times read 0:00. There is no hour field: 67.9 gives 1:07 and 3700 gives 61:40.
std::string dictation_timer_text(double elapsed) {
  const uint64_t s = elapsed > 0 ? static_cast<uint64_t>(std::floor(elapsed)) : 0;
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::array<float, METER_BARS> meter_levels(const std::deque<float>& history) {
  std::array<float, METER_BARS> out{};
  const size_t n = history.size();
  // Aligns the newest sample with the last bar: 3 samples fill bars 21 to 23, and of 30 samples
  // the first 6 are skipped. Adding i to n before subtracting keeps the unsigned index from
  // wrapping.
  for (size_t i = 0; i < METER_BARS; ++i)
    if (n + i >= METER_BARS) out[i] = std::clamp(history[n + i - METER_BARS], 0.0f, 1.0f);
  return out;
}

// The bounds checks make a view index without a matching session count as 0 tokens.
uint64_t shown_context_tokens(const Desk& desk) {
  if (desk.view.kind == view_kind::CHAT && desk.view.index < desk.chats.size())
    return desk.chats[desk.view.index].context_tokens;
  if (desk.view.kind == view_kind::CODE && desk.view.index < desk.code_sessions.size())
    return desk.code_sessions[desk.view.index].context_tokens;
  return 0;
}

// Click handling comes after the button is painted, and `live` is taken once at the top, so button
// and pill show the state from before the click for the rest of this frame.
void mic_button(Desk& desk, const gui::Ui& ui, const gui::Painter& p, Vec2 c, const Rect& composer, bool code) {
  // A local copy that must stay alive to the end, since `downloading` points into it.
  const DictationStatus status = desk.dictation.status->get();
  const bool live = dictation_capturing(desk.dictation) && desk.dictation.target_code == code;
  // Unlike recording and transcribing, a download is not tied to target_code, so both composers
  // show it.
  const auto* downloading = std::get_if<dictation_status::Downloading>(&status);
  const bool transcribing_here =
      std::holds_alternative<dictation_status::Transcribing>(status) && desk.dictation.target_code == code;

  const gui::Response r = ui.interact(Rect::from_center_size(c, Vec2(30, 30)), Id::of("mic", uint64_t{code}),
                                     gui::Sense::click());
  ui.describe(r, gui::Role::Button, live ? "Stop dictation" : "Dictate");
  const float t = ui.animate_bool(r.id.with("h"), r.hovered, CHIP_HOVER_SECONDS);
  if (!live) {
    if (t > 0.01f) p.circle_filled(c, 15, Color32::white_alpha(static_cast<uint8_t>(std::floor(std::min(255.0f, 16 * t)))));
    if (downloading || transcribing_here) paint_busy_mark(p, c, 6, static_cast<float>(desk.now), METER_BLUE);
    else paint_icon(p, Icon::Mic, c.x, c.y, 5.8f, Color32::grey(channel(150 + 87 * std::clamp(t, 0.0f, 1.0f))));
  } else {
    // The halo's radius swings between 15 and 18.
    p.circle_filled(c, 15 + 3 * (0.5f + 0.5f * std::sin(4 * static_cast<float>(desk.now))), MIC_HALO);
    p.circle_filled(c, 15, ACCENT_BLUE);
    p.rect_filled(Rect::from_center_size(c, Vec2(9, 9)), 2, Color32::white());
    // Halo, timer and meter all change with time, so recording needs new frames even without
    // input.
    ui.request_repaint();
  }
  // A click stops a recording only in the composer that owns it. Elsewhere it starts one unless
  // dictation is busy, and any text dictation_start returns is shown as a notice.
  if (r.clicked) {
    if (live) dictation_stop(desk.dictation, desk.settings);
    else if (!dictation_busy(desk.dictation)) {
      if (auto text = dictation_start(desk.dictation, desk.settings, code, desk.now))
        show_notice_owned(desk, std::move(*text));
    }
  }

  // When nothing is recorded, downloaded or transcribed here, the function ends without a pill.
  std::string text;
  if (live) text = dictation_timer_text(desk.now - desk.dictation.started_at);
  else if (downloading) text = fmt::format("Voice model {:.0f}%", 100 * downloading->progress);
  else if (transcribing_here) text = "Transcribing";
  else return;

  const Rect pill = Rect::from_center_size({composer.center().x, c.y}, PILL_SIZE);
  p.rect_filled(pill, 15, Color32::black_alpha(90));
  const gui::FontId font = chip_font();
  // The text is drawn first because its measured left edge limits the room for the meter, which
  // only a live recording has.
  const Rect label = p.text({pill.right() - 14, c.y}, gui::Align2::RIGHT_CENTER, text, font, TEXT_NORMAL);
  if (!live) return;
  // Read in place: a copy of the history would allocate every frame.
  const std::array<float, METER_BARS> levels =
      desk.dictation.levels->with([](const std::deque<float>& history) { return meter_levels(history); });
  const float x0 = pill.left() + 14, x1 = label.left() - 12;
  for (size_t i = 0; i < METER_BARS; ++i) {
    const float L = levels[i];
    // Each bar is centred in its own 1/24 of the space, so half a slot stays free at either end.
    const float x = x0 + (x1 - x0) * (static_cast<float>(i) + 0.5f) / METER_BARS;
    // Silence still leaves a bar 3 high at half brightness; level 1 gives 19 at full brightness.
    p.rect_filled(Rect::from_center_size({x, c.y}, Vec2(2.4f, 3 + 16 * L)), 1, METER_BLUE * (0.5f + 0.5f * L));
  }
}

// The 12 is 6 of padding on each side, and the 18 moves the text from 6 to 24 behind an icon.
// footer_chip places its contents by the same numbers, so they must change together.
float footer_chip_width(const gui::Painter& p, std::string_view label, bool icon) {
  return text_width(p, label, chip_font()) + 12 + (icon ? 18 : 0);
}

// Grows leftwards from `right`; callers use the returned rectangle to place the next chip and to
// anchor the popup. The id includes `salt`, so the same chip in two composers keeps separate hover
// and click state.
std::pair<bool, Rect> footer_chip(Desk& desk, const gui::Ui& ui, const gui::Painter& p, float right, float cy,
                                  std::string_view label, std::optional<Icon> icon, Color32 base,
                                  std::string_view name, std::string_view salt) {
  const gui::FontId font = chip_font();
  const float w = footer_chip_width(p, label, icon.has_value());
  const Rect rect(right - w, cy - 12, right, cy + 12);
  const gui::Response r = ui.interact(rect, Id::of("foot", name, salt), gui::Sense::click());
  ui.describe(r, gui::Role::Button, label);
  const float t = ui.animate_bool(r.id.with("h"), r.hovered, CHIP_HOVER_SECONDS);
  const float k = std::clamp(t, 0.0f, 1.0f);
  if (sky_home(desk)) {
    // Over the sky a chip always has a ground to stay legible.
    p.rect_filled(rect, 8, Color32::grey(channel(38 + 14 * k)));
    // Overrides the colour passed in, AMBER included.
    base = CHIP_ON_SKY;
  } else if (t > 0.01f) {
    p.rect_filled(rect, 8, Color32::white_alpha(static_cast<uint8_t>(std::floor(std::min(255.0f, 12 * t)))));
  }
  float x = rect.left() + 6;
  if (icon) {
    // Even fully hovered, the icon goes only half of the way to CHIP_HOT and the label 0.6 of it.
    paint_icon(p, *icon, rect.left() + 12, cy, 4.6f, blend(base, CHIP_HOT, std::clamp(0.5f * t, 0.0f, 1.0f)));
    x = rect.left() + 24;
  }
  p.text({x, cy}, gui::Align2::LEFT_CENTER, label, font, blend(base, CHIP_HOT, std::clamp(0.6f * t, 0.0f, 1.0f)));
  return {r.clicked, rect};
}

void composer_footer(Desk& desk, const gui::Ui& ui, const gui::Painter& p, const Rect& composer, bool code,
                     std::string_view salt) {
  const float y = composer.bottom() + 16;
  float x = composer.right() - 14;
  if (sky_home(desk)) p.circle_filled({x, y}, 12, Color32::grey(38));

  // The context ring.
  const Rect ring = Rect::from_center_size({x, y}, Vec2(26, 26));
  const gui::Response rr = ui.interact(ring, Id::of("ctx_ring", salt), gui::Sense::click());
  ui.describe(rr, gui::Role::Button, "Context");
  const float th = ui.animate_bool(rr.id.with("h"), rr.hovered, RING_HOVER_SECONDS);
  if (th > 0.01f)
    p.circle_filled({x, y}, 13, Color32::white_alpha(static_cast<uint8_t>(std::floor(std::min(255.0f, 14 * th)))));
  // 50,000 tokens fill a quarter of the ring; from CONTEXT_BUDGET on it stays full.
  const float u = std::min(static_cast<float>(shown_context_tokens(desk)) / CONTEXT_BUDGET, 1.0f);
  paint_ring(p, {x, y}, 7, 2.4f, u, usage_color(u));
  if (rr.clicked) toggle_popup(desk, {PopupKind::ContextUsage, 0, 0}, ring);

  x = composer.right() - 32;
  // In a narrow card the chips that would pass its left edge (or, for the
  // folder chips, run into those on the right) are left out, never overlapped.
  bool room = true;
  // Reads the current x, so it must be called just before the chip is placed. Once one label
  // fails, `room` stays false and the chips after it are dropped as well, even shorter ones; the
  // effort chip thus outlasts the model chip.
  auto fits = [&](std::string_view label) {
    room = room && x - footer_chip_width(p, label, false) >= composer.left();
    return room;
  };
  if (code) {
    // Clamped, so a stored mode past the end shows the last one.
    const uint64_t perm = std::min<uint64_t>(desk.settings.perm, PERMISSION_MODES.size() - 1);
    if (fits(PERMISSION_MODES[perm].name)) {
      const auto [clicked, chip] = footer_chip(desk, ui, p, x, y, PERMISSION_MODES[perm].name, std::nullopt,
                                               perm == 3 ? AMBER : CHIP_GREY, "perm", salt);
      if (clicked) toggle_popup(desk, {PopupKind::Permission, 0, 0}, chip);
      x = chip.left() - CHIP_GAP;
    }
  }
  if (fits(effort_label(desk.settings.effort))) {
    const auto [clicked, chip] =
        footer_chip(desk, ui, p, x, y, effort_label(desk.settings.effort), std::nullopt, CHIP_GREY, "effort", salt);
    if (clicked) toggle_popup(desk, {PopupKind::Effort, 0, 0}, chip);
    x = chip.left() - CHIP_GAP;
  }
  const ModelInfo& model = model_row(code ? desk.settings.code_model : desk.settings.model);
  if (fits(model.label)) {
    const auto [clicked, chip] = footer_chip(desk, ui, p, x, y, model.label, std::nullopt, CHIP_MODEL, "model", salt);
    if (clicked) toggle_popup(desk, {code ? PopupKind::CodeModel : PopupKind::ChatModel, 0, 0}, chip);
    x = chip.left() - CHIP_GAP;
  }
  if (!code) return;
  // x already includes the gap after the last chip, so folder and branch chips may reach it
  // exactly and still keep their distance.
  const float left_chips_end = x;

  std::optional<fs::path> folder;
  // An open code session shows its own folder; other views show the one chosen for the composer.
  if (desk.view.kind == view_kind::CODE && desk.view.index < desk.code_sessions.size())
    folder = desk.code_sessions[desk.view.index].folder;
  else if (desk.code_folder) folder = desk.code_folder->path;

  std::string folder_label = "Choose a folder", branch_label;
  std::optional<RepoInfo> record;
  if (folder) {
    auto it = desk.branch_info_cache.find(*folder);
    // Branch information is fetched only the first time a folder appears; later frames reuse the
    // entry, which this function never refreshes. A branch changed elsewhere shows once the entry
    // is replaced.
    if (it == desk.branch_info_cache.end()) it = desk.branch_info_cache.emplace(*folder, git_branch_info(*folder)).first;
    folder_label = folder->filename().string();
    branch_label = it->second.is_repo ? it->second.branch : "no git";
    record = it->second;
    // branches_popup runs git in the record's path, so it is set to the folder on display.
    record->path = *folder;
  }
  const gui::FontId font = chip_font();
  // The 30 is footer_chip_width's 12 plus 18 for an icon, which puts the chip's left edge exactly
  // on the composer's: a label 60 wide ends at left + 90.
  const float folder_right = composer.left() + text_width(p, folder_label, font) + 30;
  if (folder_right > left_chips_end) return;
  const auto [folder_clicked, folder_chip] =
      footer_chip(desk, ui, p, folder_right, y, folder_label, Icon::Folder, CHIP_GREY, "repo", salt);
  if (folder_clicked) {
    // With no folder yet there is no record, and the popup opens with desk.code_folder as it was.
    if (record) desk.code_folder = record;
    toggle_popup(desk, {PopupKind::Folders, 0, 0}, folder_chip);
  }
  // Empty when no folder is chosen or the repository's record names no branch; a folder outside
  // git still gets a "no git" chip.
  if (branch_label.empty()) return;
  const float branch_right = folder_chip.right() + CHIP_GAP + text_width(p, branch_label, font) + 30;
  if (branch_right > left_chips_end) return;
  const auto [branch_clicked, branch_chip] =
      footer_chip(desk, ui, p, branch_right, y, branch_label, Icon::Branch, CHIP_GREY, "branch", salt);
  if (branch_clicked) {
    // Without this, the popup opened from a session's chip would list and switch branches of
    // whatever folder the composer last held.
    if (record) desk.code_folder = record;
    toggle_popup(desk, {PopupKind::Branches, 0, 0}, branch_chip);
  }
}

}  // namespace brinvel

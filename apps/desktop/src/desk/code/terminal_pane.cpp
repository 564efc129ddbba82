// The Terminal and Preview tabs of the code session pane. Terminal shows the
// session folder's log (shared by every session on that folder), follows its
// end except while the wheel turns over it, and runs a command when Enter
// leaves the field (after the running one, listed as waiting until then). Preview holds the dev server's address and asks the
// toolkit to open it in the system browser.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/terminal_text.h"
#include "base/text.h"
#include "desk/code/code_panes.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/mod/widgets.h"
#include "desk/system/terminal.h"
#include "gui/text_field.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;
using namespace code_pane;

namespace {

constexpr Color32 TERMINAL_BOX = Color32::black_alpha(110);
constexpr Color32 ADDRESS_BOX = Color32::black_alpha(80);
constexpr float LOG_INSET = 26, LOG_TOP = 68, LOG_BOTTOM = 60;  // the log area within the pane
const char* const TERM_INPUT = "term_input";
const char* const WAITING_NOTE = "(waits for the running command)";
const char* const PREVIEW_INPUT = "preview_url";
const char* const PREVIEW_HELP =
    "Start your dev server from the Terminal tab (for example `npm run dev`), then open it here. It opens in your "
    "browser.";

// The log of `folder`, made empty the first time a pane shows the folder.
std::shared_ptr<TerminalLog> folder_log(Desk& desk, const fs::path& folder) {
  std::shared_ptr<TerminalLog>& log = desk.terminal_logs[folder];
  if (!log) log = std::make_shared<TerminalLog>();
  return log;
}

}  // namespace

std::vector<std::string_view> log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

void terminal_pane(Desk& desk, const gui::Ui& ui, const Rect& rect, size_t session, float t) {
  const fs::path folder = desk.code_sessions[session].folder;
  const std::shared_ptr<TerminalLog> log = folder_log(desk, folder);
  const float L = rect.left(), T = rect.top(), R = rect.right(), B = rect.bottom();
  const gui::Painter p = ui.painter().with_clip_rect(rect);
  p.rect_filled(Rect(L + 14, T + BODY_TOP, R - 14, B - 14), 12, TERMINAL_BOX);

  // One copy a frame; command threads append under the same lock.
  std::string text;
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(log->mutex);
    text = log->text;
    waiting.assign(log->waiting.begin(), log->waiting.end());
  }
  std::vector<std::string_view> lines = log_lines(text);
  // Commands typed while another runs are listed after the log, saying they wait.
  const size_t logged = lines.size();
  std::vector<std::string> waiting_lines;
  for (const std::string& command : waiting) waiting_lines.push_back(fmt::format("$ {}  {}", command, WAITING_NOTE));
  for (const std::string& line : waiting_lines) lines.push_back(line);

  const Rect area(L + LOG_INSET, T + LOG_TOP, R - LOG_INSET, B - LOG_BOTTOM);
  const float content = LINE_HEIGHT * static_cast<float>(lines.size()) + 8;
  const float max = std::max(0.0f, content - area.height());
  const float wheel = ui.input().scroll_delta.y;
  // The view stays on the newest line; the wheel pulls it back only while it turns.
  float offset = max;
  if (wheel != 0 && ui.is_pointer_over(area)) offset = wheel_scroll(desk.terminal_scroll, wheel, max);
  desk.terminal_scroll = offset;

  const gui::Painter lp = p.with_clip_rect(area);
  const FontId font = FontId::named(12.5f, CODE_FONT);
  const float narrowest = text_width(lp, "0", font);
  const size_t first = static_cast<size_t>(std::max(0.0f, std::floor(offset / LINE_HEIGHT) - 1));
  for (size_t k = first; k < lines.size(); ++k) {
    const float top = T + LOG_TOP - offset + LINE_HEIGHT * static_cast<float>(k);
    if (top > B - LOG_BOTTOM) break;
    if (top < T + LOG_TOP - LINE_HEIGHT) continue;
    const bool echo = lines[k].starts_with("$ ");
    // As a terminal shows it: no escape sequences, a progress line's last state.
    const std::string shown = terminal_text(lines[k]);
    const Color32 colour = k >= logged ? TEXT_MUTED : echo ? palette::ACCENT : palette::SECONDARY_TEXT;
    lp.text({L + LOG_INSET, top + LINE_HEIGHT / 2}, Align2::LEFT_CENTER, cut_line(shown, area.width(), narrowest),
            font, colour * t);
  }
  if (lines.empty())
    p.text({L + LOG_INSET, T + 78}, Align2::LEFT_CENTER, fmt::format("Runs in {}", folder.string()),
           FontId::named(12.5f, INTERFACE_FONT), TEXT_MUTED * t);

  // The 1-point separator as the row of pixels below y = B - 58, so it stays sharp.
  p.rect_filled(Rect(L + LOG_INSET, B - 58, R - LOG_INSET, B - 57), 0, palette::BORDER);
  p.text({L + LOG_INSET, B - 39}, Align2::LEFT_CENTER, "$", FontId::named(13, CODE_FONT), palette::ACCENT);

  const Id field = Id::of(TERM_INPUT);
  const gui::TextFieldResponse r =
      gui::text_field(ui, Rect(L + 42, B - 50, R - LOG_INSET, B - 24), field, desk.terminal_input,
                      {.font = FontId::named(13, CODE_FONT), .text_color = TEXT_BRIGHT, .hint = "Run a command"});
  if (r.lost_focus && ui.input().key_pressed(gui::Key::Enter) && !trim(desk.terminal_input).empty()) {
    spawn_terminal_command(folder, std::exchange(desk.terminal_input, {}), log);
    ui.request_focus(field);
  }
}

void preview_pane(Desk& desk, const gui::Ui& ui, const Rect& rect, float t) {
  const float L = rect.left(), T = rect.top(), R = rect.right();
  const gui::Painter p = ui.painter().with_clip_rect(rect);
  p.text({L + 18, T + 72}, Align2::LEFT_CENTER, "Preview a running dev server", FontId::named(14, INTERFACE_FONT_STRONG),
         TEXT_BRIGHT * t);
  p.rect(Rect(L + 14, T + 94, R - 124, T + 128), 10, ADDRESS_BOX, {1, palette::BORDER});
  (void)gui::text_field(ui, Rect(L + 26, T + 102, R - 136, T + 120), Id::of(PREVIEW_INPUT), desk.preview_url,
                        {.font = FontId::named(13, CODE_FONT), .text_color = TEXT_BRIGHT});
  // The toolkit opens only http and https addresses; anything else is dropped.
  if (pill_button(ui, p, Rect(R - 116, T + 96, R - 14, T + 126), Icon::Share, "Open", pill_id("preview_open"), false,
                  Color32::grey(46))
          .clicked)
    ui.open_url(desk.preview_url, true);
  p.text_wrapped({L + 18, T + 142}, PREVIEW_HELP, FontId::named(12.5f, INTERFACE_FONT), TEXT_MUTED * t, R - L - 36);
}

}  // namespace brinvel

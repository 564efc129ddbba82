// The context popup: how full the shown conversation's context window is,
// split into messages, tools, system prompt, memory files, skills and free
// space. Every part but the measured context is re-estimated each frame.
#include <fmt/format.h>

#include "agent/prompt.h"
#include "base/json.h"
#include "desk/browser/browser.h"
#include "desk/chat/entry_cards.h"
#include "desk/mod/footer.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "desk/system/models.h"
#include "store.h"
#include "tools/registry.h"

namespace brinvel {

using gui::Color32;
using gui::Rect;

namespace {

// Here it only picks the footer text of the popup. The footer spells the figure out as 120.0, so
// the two have to change together.
constexpr uint64_t AUTO_COMPACT_AT = 120'000;

// Estimates one token per four bytes, rounded up: 0 bytes give 0, 1 byte gives 1 and 5 bytes give
// 2.
uint64_t tokens_of_bytes(uint64_t bytes) { return (bytes + 3) / 4; }

}  // namespace

// Only c is a measured count. The fixed parts are estimated from their byte sizes, and the
// messages are whatever remains of c after them.
ContextEstimate estimate_context(const fs::path& home, const fs::path& folder, std::string_view model_id,
                                 uint64_t c) {
  ContextEstimate e;
  e.context = c;
  e.memory = tokens_of_bytes(read_memory_file(home, "memory").size() + read_memory_file(home, "user").size());
  uint64_t skill_bytes = 0;
  for (const SkillInfo& s : list_skills(home)) skill_bytes += s.name.size() + s.description.size() + 8;
  e.skills = tokens_of_bytes(skill_bytes);
  const uint64_t prompt = tokens_of_bytes(build_system_prompt(home, folder, model_id).size());
  // Memory and skills have rows of their own, so they are taken out of the prompt's total. The
  // comparison keeps the unsigned subtraction from wrapping when the estimates exceed the prompt.
  e.system = prompt > e.memory + e.skills ? prompt - e.memory - e.skills : 0;
  uint64_t tool_bytes = 0;
  for (const ToolDef& def : build_tool_registry()) tool_bytes += dump_compact(tool_def_json(def)).size();
  for (const ToolDef& def : browser_tools()) tool_bytes += dump_compact(tool_def_json(def)).size();
  e.tools = tokens_of_bytes(tool_bytes);
  const uint64_t fixed = e.system + e.tools + e.memory + e.skills;
  // With c = 50,000 and fixed = 12,000 the messages get 38,000. Before the first message c is 0,
  // so they get 0 instead of a wrapped number.
  e.messages = c > fixed ? c - fixed : 0;
  // Taking the larger value makes the fixed parts reduce the free space even while c is still 0 or
  // below them.
  const uint64_t used = std::max(c, fixed);
  e.free = used > CONTEXT_BUDGET ? 0 : CONTEXT_BUDGET - used;
  return e;
}

ContextEstimate desk_context_estimate(const Desk& desk) {
  const fs::path home = home_dir();
  fs::path folder = home / "chats";
  // The view's index may point past the end after a session is removed, so it is checked before
  // use. Otherwise, or when the session has no folder, the chats folder stands.
  if (desk.view.kind == view_kind::CODE && desk.view.index < desk.code_sessions.size() &&
      !desk.code_sessions[desk.view.index].folder.empty())
    folder = desk.code_sessions[desk.view.index].folder;
  const uint64_t m = desk.code_mode ? desk.settings.code_model : desk.settings.model;
  // A stored model index beyond the table falls back to the last model. This relies on MODELS not
  // being empty, as size() - 1 would wrap.
  return estimate_context(home, folder, MODELS[std::min<uint64_t>(m, MODELS.size() - 1)].id,
                          shown_context_tokens(desk));
}

void context_usage_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const gui::Painter p = ui.painter();
  const float x0 = C.left(), y0 = C.top(), x1 = C.right();
  const ContextEstimate e = desk_context_estimate(desk);
  const gui::FontId strong = gui::FontId::named(13.5f, INTERFACE_FONT_STRONG);
  const gui::FontId row_font = gui::FontId::named(13, INTERFACE_FONT);

  p.text({x0 + 10, y0 + 16}, gui::Align2::LEFT_CENTER, "Context", gui::FontId::named(14, INTERFACE_FONT_STRONG),
         TEXT_BRIGHT * f);
  // Capped at 1 so that the bar stays inside its track and the heading stops at 100%; the token
  // count beside it is not capped.
  const float u = std::min(static_cast<float>(e.context) / CONTEXT_BUDGET, 1.0f);
  p.text({x0 + 10, y0 + 40}, gui::Align2::LEFT_CENTER, fmt::format("{:.0f}% used", 100 * u), strong, TEXT_BRIGHT * f);
  p.text({x1 - 10, y0 + 40}, gui::Align2::RIGHT_CENTER,
         fmt::format("{} / {:.1f}K", format_token_count(e.context), 200.0), row_font, TEXT_MUTED * f);
  // The bar is not faded: it reads at once while the rest fades in.
  const Rect bar(x0 + 10, y0 + 54, x1 - 10, y0 + 58);
  p.rect_filled(bar, 2, Color32::white_alpha(24));
  if (u > 0) p.rect_filled(Rect(bar.left(), bar.top(), bar.left() + u * bar.width(), bar.bottom()), 2, usage_color(u));

  struct Row {
    const char* name;
    uint64_t tokens;
    Color32 colour;
  };
  const Row rows[] = {
      {"Messages", e.messages, Color32::rgb(150, 172, 255)}, {"Tools", e.tools, AMBER},
      {"System prompt", e.system, Color32::rgb(74, 222, 128)}, {"Memory files", e.memory, Color32::grey(150)},
      {"Skills", e.skills, Color32::grey(110)},               {"Free space", e.free, Color32::grey(70)},
  };
  float y = y0 + 80;
  // Each share is measured against the whole budget, not against the tokens used, so the rows
  // include free space. Six rows of 28 points end with y at y0 + 248, which places the line at y0
  // + 240 and the footer at y0 + 260.
  for (const Row& row : rows) {
    p.rect_filled(gui::Rect::from_center_size({x0 + 16, y}, {9, 9}), 2, row.colour * f);
    p.text({x0 + 30, y}, gui::Align2::LEFT_CENTER, row.name, row_font, TEXT_NORMAL * f);
    p.text({x1 - 62, y}, gui::Align2::RIGHT_CENTER, format_token_count(row.tokens), row_font, TEXT_NORMAL * f);
    p.text({x1 - 10, y}, gui::Align2::RIGHT_CENTER,
           fmt::format("{:.1f}%", 100.0 * static_cast<double>(row.tokens) / CONTEXT_BUDGET),
           gui::FontId::named(13, INTERFACE_FONT_STRONG), TEXT_BRIGHT * f);
    y += 28;
  }
  p.line_segment({x0 + 6, y - 8}, {x1 - 6, y - 8}, {1, BORDER_GREY});
  // The order matters: 0 is also below the threshold and must be caught first. At exactly 120,000
  // the last text already applies.
  const std::string footer = e.context == 0                 ? "Starts filling with the first message"
                             : e.context < AUTO_COMPACT_AT ? fmt::format("Auto-compacts at {:.1f}K", 120.0)
                                                           : "Compacting older turns on the next message";
  p.text({x0 + 10, y + 12}, gui::Align2::LEFT_CENTER, footer, gui::FontId::named(12.5f, INTERFACE_FONT),
         TEXT_MUTED * f);
}

}  // namespace brinvel

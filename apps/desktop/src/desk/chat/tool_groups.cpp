/*
 * Folds a transcript into display rows and draws the tool groups among them. group_transcript_rows
 * decides which entries a group holds and whether it is live; thinking_indicator, activity_summary
 * and elapsed_text make the header's words, and tool_group_row draws them. For an unfolded group,
 * group_member_height must measure the members first, since tool_group_body places them by those
 * heights. Nothing is kept here between calls: rows refer to entries by index, so they hold only
 * for the entries they were made from.
 */
#include "desk/chat/tool_groups.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "desk/chat/tool_steps.h"
#include "desk/glass.h"
#include "desk/icons.h"
#include "desk/mod/widgets.h"
#include "gui/rich_text.h"

namespace brinvel {

namespace {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Rect;
using gui::Vec2;

FontId regular(float size) { return FontId::named(size, "Brinvel Interface"); }

bool is_user(const TranscriptEntry& e) { return std::holds_alternative<entry::User>(e); }
const entry::Assistant* assistant(const TranscriptEntry& e) { return std::get_if<entry::Assistant>(&e); }
bool is_reply_with_text(const TranscriptEntry& e) {
  const entry::Assistant* a = assistant(e);
  return a != nullptr && !a->text.empty();
}

// `one` is the whole phrase for a single item, while `many` gets the number put before it: "1
// file", but "3 files".
std::string counted(size_t c, std::string_view one, std::string_view many) {
  return c == 1 ? std::string(one) : fmt::format("{} {}", c, many);
}

// A remark inside a group: its text without surrounding white space.
std::string_view remark_text(const entry::Assistant& a) { return trim(a.text); }

gui::TextJob remark_job(std::string_view text, Color32 color) {
  gui::TextJob job;
  job.append(text, {.font = regular(13.5f), .color = color});
  return job;
}

}  // namespace

// Works turn by turn, a turn being the run of entries up to the next user entry. User, reply,
// tool, remark, tool, reply become entry 0, entry 1, a group of 2, 3 and 4, then entry 5.
std::vector<TranscriptRow> group_transcript_rows(std::span<const TranscriptEntry> entries, bool busy,
                                                 bool todo_wanted) {
  std::vector<TranscriptRow> rows;
  const size_t n = entries.size();
  for (size_t i = 0; i < n;) {
    if (is_user(entries[i])) {
      rows.push_back(row::Entry{i++});
      continue;
    }
    size_t end = i;
    // The first and last tool bound the group, so they must be known before any entry of the turn
    // is sorted.
    std::optional<size_t> first_tool, last_tool;
    for (; end < n && !is_user(entries[end]); ++end)
      if (std::holds_alternative<entry::Tool>(entries[end])) {
        if (!first_tool) first_tool = end;
        last_tool = end;
      }
    if (!first_tool) {
      for (; i < end; ++i) rows.push_back(row::Entry{i});
      continue;
    }
    const bool reaches_end = end == n;
    // Only the turn at the end of the transcript can still be running.
    const bool live_candidate = reaches_end && busy;
    row::ToolGroup group;
    std::vector<size_t> trailing;
    bool lead_seen = false;
    for (size_t k = i; k < end; ++k) {
      const TranscriptEntry& e = entries[k];
      bool member = false;
      if (std::holds_alternative<entry::Tool>(e)) {
        member = true;
      } else if (const entry::Assistant* a = assistant(e)) {
        // The first reply with text before any tool stays out of the group. Other replies up to
        // the last tool are members. After that tool, only a still empty reply of a running turn
        // joins, so that the group's last member gives the label "Thinking"; once it has text it
        // becomes a row of its own.
        if (k < *first_tool && !a->text.empty() && !lead_seen) lead_seen = true;
        else if (k <= *last_tool) member = true;
        else member = live_candidate && a->text.empty();
      }
      // What stays out goes above the group while it has no member and below it afterwards, so a
      // notice between two tools shows under the group.
      if (member) group.members.push_back(k);
      else if (group.members.empty()) rows.push_back(row::Entry{k});
      else trailing.push_back(k);
    }
    // Once a reply with text follows the tools, the group counts as finished even though the turn
    // is still busy.
    group.live = live_candidate && std::none_of(trailing.begin(), trailing.end(),
                                                [&](size_t k) { return is_reply_with_text(entries[k]); });
    if (reaches_end && todo_wanted) rows.push_back(row::TodoPanel{});
    rows.push_back(std::move(group));
    for (size_t k : trailing) rows.push_back(row::Entry{k});
    i = end;
  }
  return rows;
}

std::string thinking_indicator(const TranscriptEntry& entry) {
  const auto* tool = std::get_if<entry::Tool>(&entry);
  // A tool that already has its output is no longer running, so the label falls back to "Thinking"
  // until another one starts.
  if (tool == nullptr || tool->output || tool->name == "todo_list") return "Thinking";
  const std::string_view verb = tool_verbs(tool->name).second;
  const std::string detail = tool_step_detail(tool->name, tool->input);
  return detail.empty() ? std::string(verb) : fmt::format("{} {}", verb, detail);
}

std::string activity_summary(std::span<const size_t> members, std::span<const TranscriptEntry> entries) {
  size_t n = 0, read = 0, created = 0, edited = 0, ran = 0, searched = 0, browsed = 0;
  for (size_t m : members) {
    // An index past the end of the entries is passed over, as are remarks.
    const auto* tool = m < entries.size() ? std::get_if<entry::Tool>(&entries[m]) : nullptr;
    if (tool == nullptr || tool->name == "todo_list") continue;
    ++n;
    const std::string_view name = tool->name;
    // Calls are counted, not distinct files: two reads of one file say "read 2 files".
    if (name == "read_file") ++read;
    else if (name == "write_file") ++created;
    else if (name == "patch" || name == "edit_file") ++edited;
    else if (name == "shell") ++ran;
    else if (name == "grep" || name == "glob" || name == "web_search" || name == "session_search") ++searched;
    else if (name.starts_with("browser_") || name == "web_fetch") ++browsed;
  }
  std::vector<std::string> parts;
  if (read) parts.push_back("read " + counted(read, "1 file", "files"));
  if (created) parts.push_back("created " + counted(created, "1 file", "files"));
  if (edited) parts.push_back("edited " + counted(edited, "1 file", "files"));
  if (ran) parts.push_back("ran " + counted(ran, "1 command", "commands"));
  if (searched) parts.push_back("searched " + counted(searched, "once", "times"));
  if (browsed) parts.push_back("browsed " + counted(browsed, "1 page", "pages"));
  // Each tool raises n and at most one other counter, so the difference cannot go below zero.
  // Three reads, one shell call and one unknown tool give "Read 3 files, ran 1 command, 1 other
  // step".
  if (const size_t rest = n - read - created - edited - ran - searched - browsed)
    parts.push_back(counted(rest, "1 other step", "other steps"));
  if (parts.empty()) return "Planned the work";
  std::string label = fmt::format("{}", fmt::join(parts, ", "));
  // A label that begins with a number, such as "1 other step", stays as it is.
  if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

std::string elapsed_text(double seconds) {
  // Not-a-number and negative spans (a turn start in the future) count 0.
  const double whole = seconds > 0 ? std::floor(std::min(seconds, 1e15)) : 0;
  // The cap above keeps the value within range of this cast. 65.9 seconds become 65 and read "1m
  // 5s".
  const auto s = static_cast<uint64_t>(whole);
  return s < 60 ? fmt::format("{}s", s) : fmt::format("{}m {}s", s / 60, s % 60);
}

float group_member_height(const gui::Painter& p, const TranscriptEntry& entry, float inner_width) {
  if (const auto* tool = std::get_if<entry::Tool>(&entry)) {
    if (tool->name == "todo_list") return 0;
    // 18 is the line pitch of the output panel: three lines of output give 18 * 3 + 82 = 136.
    if (tool->expanded && tool->output) return 18 * static_cast<float>(output_row_count(*tool->output)) + 82;
    return 36;
  }
  if (const entry::Assistant* a = assistant(entry)) {
    const std::string_view text = remark_text(*a);
    if (text.empty()) return 0;
    // The wrap width has to be the one tool_group_body lays the remark out with, or the line count
    // could differ; the 18 is 9 above and 9 below the text.
    return gui::layout_text(p, remark_job(text, palette::MUTED_TEXT), inner_width - 28)->size.y + 18;
  }
  return 0;
}

bool tool_group_row(const gui::Ui& ui, const gui::Painter& p, float x, float y, float column_width,
                    const gui::Rect& clip, std::string_view label, const std::optional<std::string>& secondary,
                    bool live, bool expanded, const EntryKey& key, double time) {
  const FontId font = regular(14);
  const std::string shown = elide_to_width(p, label, font, column_width - 120);
  const float lw = text_width(p, shown, font);
  const float sw = secondary ? text_width(p, *secondary, font) + 10 : 0;
  const Rect hit(x - 6, y + 3, x - 6 + lw + sw + 58, y + 33);
  const gui::Id id = gui::Id::of("block", key.session, key.is_code ? 1 : 0, key.entry);
  // Cut to the clip so that a header scrolled out of view takes no clicks. It comes before the
  // painting, as the hover fill lies under the text.
  const gui::Response r = ui.interact(hit.intersect(clip), id, gui::Sense::click());
  ui.describe(r, gui::Role::Button, shown);
  if (r.hovered) p.rect_filled(hit, 8, Color32::white_alpha(9));
  const float cy = y + 18;
  if (live) paint_busy_mark(p, Vec2(x + 9, cy), 5.5f, static_cast<float>(time), palette::ACCENT);
  else paint_icon(p, Icon::Check, x + 9, cy, 5, palette::MUTED_TEXT);
  float right = p.text(Vec2(x + 26, cy), Align2::LEFT_CENTER, shown, font,
                       live || r.hovered ? palette::MAIN_TEXT : palette::SECONDARY_TEXT)
                    .max.x;
  if (secondary) right = p.text(Vec2(right + 8, cy), Align2::LEFT_CENTER, *secondary, font, palette::MUTED_TEXT).max.x;
  paint_icon(p, expanded ? Icon::ChevronDown : Icon::ChevronRight, right + 10, cy, 3.6f, palette::MUTED_TEXT);
  return r.clicked;
}

void tool_group_body(const gui::Ui& ui, const gui::Painter& p, std::span<TranscriptEntry> entries,
                     std::span<const size_t> members, std::span<const float> heights, float x0, float y,
                     float column_width, const gui::Rect& clip, EntryKey key, double time) {
  const float w2 = column_width - GROUP_INSET;
  float total = 0;
  // The last member with a height, which may not be the last member; it gets no dividing line
  // under it.
  size_t last_shown = members.size();
  for (size_t k = 0; k < members.size(); ++k) {
    total += heights[k];
    if (heights[k] > 0) last_shown = k;
  }
  const float top = y + GROUP_BODY_TOP;
  if (total > 0) p.rect_stroke(Rect(x0 + GROUP_INSET, top, x0 + column_width, top + total), 10, {1, palette::BORDER});
  const Rect band = p.clip_rect().intersect(clip);
  float yy = top;
  for (size_t k = 0; k < members.size(); ++k) {
    const float h = heights[k];
    if (h <= 0) continue;
    // A long group draws only the members that reach the visible band.
    if (yy < band.max.y && yy + h > band.min.y) {
      TranscriptEntry& e = entries[members[k]];
      if (const entry::Assistant* a = assistant(e)) {
        auto block = gui::layout_text(p, remark_job(remark_text(*a), palette::MUTED_TEXT), w2 - 28);
        p.laid_out_text(Vec2(x0 + 38, yy + 9), *block);
      } else {
        // Each step needs its own entry index here, as tool_output_lines builds its click id from
        // it.
        key.entry = members[k];
        // The offsets cancel out: x0 + 14 plus w2 + 10 is x0 + column_width, the right edge of the
        // frame. A click here may unfold the step, but the heights were measured before, so the
        // layout follows only when they are measured again.
        tool_output_lines(ui, p, e, x0 + 14, yy + 3, w2 + 10, clip, key, time);
      }
      if (k != last_shown)
        p.line_segment(Vec2(x0 + 25, yy + h), Vec2(x0 + column_width - 1, yy + h), {1, palette::BORDER});
    }
    // Members outside the band still move the position on, or the ones after them would be drawn
    // too high.
    yy += h;
  }
}

}  // namespace brinvel

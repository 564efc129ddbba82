/*
 * Changes the dashboard's in-memory state in response to what the user does. Projects are known by
 * their index, and conversations refer to them by that number, so both lists may only grow.
 * Picking, starting or creating something ends by setting the selected conversation and switching
 * to the conversation view; sending a draft then acts on that selection.
 */
#include "dashboard/dashboard.h"

#include "assets.h"
#include "base/text.h"
#include "login.h"

namespace brinvel {

Dashboard dashboard_new(gui::Context& ctx) {
  Dashboard d;
  d.mark_texture = load_bundled_texture(ctx, "workspace-mark", embedded_asset("login/brinvel-mark.png"));
  d.studio = studio_new();
  return d;
}

void dashboard_select_conversation(Dashboard& d, uint64_t project) {
  d.selected_project = project;
  // Searches from the end, where the newest are. With project ids 0, 1, 0, asking for project 0
  // selects index 2; asking for project 2 runs i down to 0 and appends.
  size_t i = d.conversations.size();
  while (i > 0 && d.conversations[i - 1].id != project) --i;
  if (i > 0) {
    d.selected_conversation = i - 1;
  } else {
    d.conversations.push_back({.id = project});
    d.selected_conversation = d.conversations.size() - 1;
  }
  d.view = DashboardView::Conversation;
}

void dashboard_new_conversation(Dashboard& d) {
  const DashboardConversation& c = d.conversations[d.selected_conversation];
  // The draft is not trimmed here: a draft of spaces is still the user's.
  const bool blank = c.id == d.selected_project && c.messages.empty() && c.draft.empty();
  if (!blank) {
    d.conversations.push_back({.id = d.selected_project});
    d.selected_conversation = d.conversations.size() - 1;
  }
  d.view = DashboardView::Conversation;
}

void dashboard_pick_conversation(Dashboard& d, size_t index, bool from_search) {
  if (index >= d.conversations.size()) return;
  d.selected_conversation = index;
  // A search covers all projects, so its result brings its own project along.
  if (from_search) d.selected_project = d.conversations[index].id;
  d.view = DashboardView::Conversation;
}

std::string conversation_title(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(take_chars(line, CONVERSATION_TITLE_CHARS));
}

bool dashboard_send_draft(Dashboard& d) {
  DashboardConversation& c = d.conversations[d.selected_conversation];
  // A copy of its own, because the draft it comes from is cleared below.
  const std::string m(trim(c.draft));
  if (m.empty()) return false;
  if (c.messages.empty()) c.title = conversation_title(m);
  c.messages.push_back(m);
  c.draft.clear();
  return true;
}

std::string dropped_file_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "/home/me/notes/" gives "notes", while "/" keeps its slash, has nothing after it and becomes
  // "Attachment".
  if (last.empty() || last == "." || last == "..") return "Attachment";
  return sanitize_utf8(last);
}

void dashboard_attach_dropped(Dashboard& d, std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    std::string name = dropped_file_name(path);
    if (std::find(d.attachments.begin(), d.attachments.end(), name) == d.attachments.end())
      d.attachments.push_back(std::move(name));
  }
}

bool dashboard_create_project(Dashboard& d) {
  const std::string name(trim(d.project_name_input));
  if (name.empty()) return false;
  d.projects.push_back(name);
  // The new project's index is its id. No conversation carries it yet, so this appends a blank
  // one.
  dashboard_select_conversation(d, d.projects.size() - 1);
  d.project_name_input.clear();
  d.project_dialog_open = false;
  return true;
}

}  // namespace brinvel

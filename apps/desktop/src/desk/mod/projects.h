// The projects view: the recently opened project folders, each with its count
// of code sessions, and the button that picks a new one. Opening a folder
// makes it the code folder and goes to code home.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "desk/mod/desk.h"
#include "gui/context.h"

namespace brinvel {

inline constexpr float PROJECT_ROW_HEIGHT = 64;

// A folder's last path component as text; empty for a root.
std::string last_component(const std::filesystem::path& folder);
// "1 session", "3 sessions".
std::string session_count_text(size_t count);

struct ProjectRow {
  std::filesystem::path folder;
  std::string name;
  std::string sessions;  // session_count_text of the folder's code sessions
};
// One row per recent folder, in recent order.
std::vector<ProjectRow> project_rows(const Desk& desk);

// Draws the view in the card's inner rectangle (slide offset applied) at
// appear level `appear`.
void projects_view(const gui::Ui& ui, Desk& desk, const gui::Rect& inner, float appear);

}  // namespace brinvel

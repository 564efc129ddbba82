// The dashboard's four dialogs: conversation search, new project, workspace
// settings and keyboard shortcuts. `dashboard_ui` draws them at the end of
// its frame; each applies its own outcome to the dashboard.
#pragma once
#include <string_view>
#include <vector>

#include "dashboard/dashboard.h"

namespace brinvel {

// Conversations with messages whose title contains `query`, ignoring case
// (code point by code point), in list order over every project.
std::vector<size_t> dashboard_search_rows(const std::vector<DashboardConversation>& conversations,
                                          std::string_view query);

// Draws the open dialogs in the order search, new project, settings,
// shortcuts, and applies what was done in them.
void dashboard_dialogs(Dashboard& d, const gui::Ui& ui, const gui::Rect& screen);

inline constexpr gui::Id SEARCH_FIELD_ID = gui::Id::of("workspace_search_dialog", "query");

}  // namespace brinvel

// The workspace dashboard screen: search across projects, the dialogs, the
// panels by window width, shortcuts, drops and the composer, through frames
// of the headless driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard/dashboard.h"
#include "dashboard/dialogs.h"

using namespace brinvel;

namespace {

DashboardConversation conversation(std::string title, uint64_t project, bool with_message = true) {
  DashboardConversation c;
  c.title = std::move(title);
  c.id = project;
  if (with_message) c.messages.push_back("hello");
  return c;
}

TEST(DashboardSearch, MatchesTitlesIgnoringCaseAcrossProjects) {
  const std::vector<DashboardConversation> cs = {
      conversation("New conversation", 0, false),
      conversation("Plan the Launch", 0),
      conversation("launch checklist", 1),
      conversation("ÉTÉ notes", 1),
      conversation("Blank launch", 1, false),
      conversation(" spaced ", 0),
      conversation("İstanbul trip", 2),
  };
  struct Case {
    std::string query;
    std::vector<size_t> rows;
  };
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 5, 6}},
      {"launch", {1, 2}},
      {"LAUNCH", {1, 2}},
      {"été", {3}},
      {" spaced ", {5}},
      {" launch ", {}},
      {"istanbul", {6}},
      {"nothing", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dashboard_search_rows(cs, c.query), c.rows) << c.query;
  EXPECT_TRUE(dashboard_search_rows({conversation("a", 0, false)}, "").empty());
}

}  // namespace

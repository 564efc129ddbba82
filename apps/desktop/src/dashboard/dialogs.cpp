#include "dashboard/dialogs.h"

#include "studio/dialogs.h"

namespace brinvel {

std::vector<size_t> dashboard_search_rows(const std::vector<DashboardConversation>& conversations,
                                          std::string_view query) {
  std::vector<size_t> rows;
  const std::string q = lower_by_code_point(query);
  for (size_t i = 0; i < conversations.size(); ++i) {
    const DashboardConversation& c = conversations[i];
    if (c.messages.empty()) continue;
    if (lower_by_code_point(c.title).find(q) != std::string::npos) rows.push_back(i);
  }
  return rows;
}

}  // namespace brinvel

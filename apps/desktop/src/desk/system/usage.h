// Usage and plan figures: one background task gathers the account's (or the
// OpenRouter key's) figures into one UsageCard for the desk's usage slot.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel {

struct UsageCard {
  std::string title;
  std::vector<std::pair<std::string, std::string>> rows;
  std::string manage_url;
  std::string user_name;
  std::string email;
  std::optional<float> used;  // fraction of the allowance used, not clamped
  bool signed_out = false;
  bool operator==(const UsageCard&) const = default;
};

using UsageSlot = std::shared_ptr<Shared<std::optional<UsageCard>>>;

void spawn_usage_refresh(const UsageSlot& slot);
void refresh_usage_task(const UsageSlot& slot);
UsageCard account_usage_card();
Result<UsageCard> openrouter_usage_card(const std::string& key);
Result<json> openrouter_get(const std::string& url, const std::string& key);
// "$3.10" for a number, "—" otherwise.
std::string format_usd(const json& v);
double highest_usage_percent(double start, const json& profile);

}  // namespace brinvel

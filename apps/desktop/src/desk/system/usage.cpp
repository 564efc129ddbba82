/*
 * Turns whichever credential is present into one finished UsageCard and publishes it in the slot.
 * The background thread runs refresh_usage_task, which tries the account token first, then
 * api_key(7), then api_key(2), and asks for live figures only in the first two cases. Failures
 * become cards as well, with the error text in a row, so the slot gets a card whatever the
 * requests return. Figures that are not numbers count as 0 or show as a dash instead of failing
 * the card.
 */
#include "desk/system/usage.h"

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "account.h"
#include "base/http.h"
#include "config.h"
#include "desk/system/models.h"

namespace brinvel {

namespace {

// A JSON number as a float; anything else counts as 0.
double number_or_zero(const json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Adding 0.0 turns a rounded -0 into 0.
std::string whole(double v) { return fmt::format("{:.0f}", std::round(v) + 0.0); }

std::string usd(double v) { return fmt::format("${:.2f}", v); }

// Cards with a single row and no `used` fraction, for errors and for cases that have no figures to
// show.
UsageCard fixed_card(std::string title, std::string label, std::string value, std::string manage_url) {
  return {.title = std::move(title), .rows = {{std::move(label), std::move(value)}}, .manage_url = std::move(manage_url)};
}

}  // namespace

std::string format_usd(const json& v) { return v.is_number() ? usd(v.get<double>()) : "—"; }

// The limit nearest to running out decides: start 0, daily 30 and weekly 80 give 80. A start of 0
// also keeps negative figures from coming through.
double highest_usage_percent(double start, const json& profile) {
  const json& usage = json_member(profile, "usage");
  double daily = number_or_zero(json_member(json_member(usage, "daily"), "percent"));
  double weekly = number_or_zero(json_member(json_member(usage, "weekly"), "percent"));
  return std::max({start, daily, weekly});
}

UsageCard account_usage_card() {
  std::string default_manage = fmt::format("{}/app", account_base_url());
  auto profile = fetch_profile();
  if (!profile) {
    // Being signed out gets its own card with `signed_out` set; any other error is shown as a
    // failed load with its text.
    if (profile.error() == "signed_out")
      return {.title = "Signed out", .manage_url = default_manage, .signed_out = true};
    return fixed_card("Brinvel account", "Couldn't load usage", profile.error(), default_manage);
  }
  const json& p = *profile;
  const json& usage = json_member(p, "usage");
  double daily = number_or_zero(json_member(json_member(usage, "daily"), "percent"));
  double weekly = number_or_zero(json_member(json_member(usage, "weekly"), "percent"));
  UsageCard card;
  // The profile holds percent used and the rows show percent left: 37.4 used leaves 62.6, shown as
  // "63% left". Usage past 100 stays at "0% left" here, while `used` below can exceed 1.
  card.rows = {{"Daily limit", whole(std::max(100 - daily, 0.0)) + "% left"},
               {"Weekly limit", whole(std::max(100 - weekly, 0.0)) + "% left"},
               {"Credits", whole(number_or_zero(json_member(usage, "extra"))) + " credits"}};
  card.used = static_cast<float>(highest_usage_percent(0, p) / 100);
  const json& plan = json_member(json_member(p, "plan"), "name");
  card.title = fmt::format("Your {} plan", plan.is_string() ? plan.get<std::string>() : "Brinvel");
  const json& manage = json_member(p, "manageUrl");
  // The account site's own page stands in when the profile names no manage address.
  card.manage_url = manage.is_string() ? manage.get<std::string>() : default_manage;
  const json& user = json_member(p, "user");
  card.user_name = json_str(user, "name");
  card.email = json_str(user, "email");
  return card;
}

// The key travels as a bearer token in the header, not in the URL; a failed request passes its
// error on unchanged.
Result<json> openrouter_get(const std::string& url, const std::string& key) {
  HttpOptions options = service_http_options();
  options.fail_on_error_status = true;
  HttpClient client(options);
  auto resp = client.get(url, {{"Authorization", fmt::format("Bearer {}", key)}});
  if (!resp) return fail(resp.error());
  return parse_json_text(resp->body);
}

Result<UsageCard> openrouter_usage_card(const std::string& key) {
  const std::string& site = service_origins().openrouter_site;
  auto info = openrouter_get(site + "/api/v1/key", key);
  // Without the key's own figures there is no card at all, unlike the credits request further
  // down.
  if (!info) return fail(info.error());
  const json& d = json_member(*info, "data");
  UsageCard card;
  card.rows = {{"Today", format_usd(json_member(d, "usage_daily"))},
               {"This week", format_usd(json_member(d, "usage_weekly"))},
               {"This month", format_usd(json_member(d, "usage_monthly"))}};
  const json& limit = json_member(d, "limit");
  // `used` stays unset without a positive limit, which also rules out a division by zero. Usage 5
  // against a limit of 20 gives 0.25.
  if (limit.is_number() && limit.get<double>() > 0)
    card.used = static_cast<float>(number_or_zero(json_member(d, "usage")) / limit.get<double>());
  const json& remaining = json_member(d, "limit_remaining");
  if (remaining.is_number()) card.rows.emplace_back("Key limit left", usd(remaining.get<double>()));
  // The credits row is optional: if this second request fails, the card still goes out with the
  // key's figures. The balance is a difference, so 25 in total_credits and 7.5 in total_usage show
  // as "$17.50".
  if (auto credits = openrouter_get(site + "/api/v1/credits", key)) {
    const json& c = json_member(*credits, "data");
    card.rows.emplace_back("Credits", usd(number_or_zero(json_member(c, "total_credits")) -
                                          number_or_zero(json_member(c, "total_usage"))));
  }
  const json& label = json_member(d, "label");
  card.title = fmt::format("OpenRouter · {}", label.is_string() ? label.get<std::string>() : "key");
  card.manage_url = site + "/settings/credits";
  return card;
}

void refresh_usage_task(const UsageSlot& slot) {
  UsageCard card;
  if (account_token()) {
    card = account_usage_card();
  } else if (auto key = api_key(7)) {
    // The only branch whose fetch returns a Result, so its error is turned into a card here;
    // account_usage_card does that itself.
    auto c = openrouter_usage_card(*key);
    card = c ? *c
             : fixed_card("OpenRouter key", "Couldn't load usage", c.error(),
                          service_origins().openrouter_site + "/settings/credits");
  } else if (api_key(2)) {
    card = fixed_card("Anthropic API key", "Spend and limits", "In the Console",
                      std::string(BRINVEL_ANTHROPIC_CONSOLE) + "/settings/usage");
  } else {
    card = fixed_card("No API key", "Set OPENROUTER_API_KEY", "or ANTHROPIC_API_KEY",
                      service_origins().openrouter_site + "/settings/keys");
  }
  // Set once, after the card is complete, so a reader of the slot does not meet a half-filled one.
  slot->set(std::move(card));
}

// The lambda holds its own copy of the shared pointer, which keeps the slot alive until the
// detached thread is done.
void spawn_usage_refresh(const UsageSlot& slot) {
  std::thread([slot] { refresh_usage_task(slot); }).detach();
}

}  // namespace brinvel

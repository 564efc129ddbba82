// The Plan & Usage page: the plan with a link to adjust it, the allowance
// figures of the shared usage card with a bar under each "% left" row and a
// Refresh, and the billing link.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "account.h"
#include "base/web_link.h"
#include "desk/mod/desk.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"

namespace brinvel {

using gui::Color32;
using gui::Rect;
using namespace setting_control;

namespace {

// The text a value must end with to get a bar; what stands before it has to be a plain decimal
// number.
constexpr std::string_view LEFT_SUFFIX = "% left";
constexpr Color32 BAR_TRACK = Color32::white_alpha(18);
constexpr Color32 BAR_LOW = Color32::rgb(251, 191, 36), BAR_OK = Color32::rgb(74, 222, 128);
// The comparison is strict: 19.9 gets the low colour, 20 the normal one.
constexpr float LOW_PERCENT = 20;

// [+-] digits [. digits] [e [+-] digits], with digits on at least one side
// of the point; nothing before or after.
bool is_decimal(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and an
  // empty string fail.
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

}  // namespace

// Yields the number in front of the suffix, "37.5% left" giving 37.5, and nothing for other text.
// The result is not limited to 0..100: "-5% left" gives -5, and allowance_bars does the clamping.
std::optional<float> percent_left(std::string_view value) {
  if (value.size() < LEFT_SUFFIX.size() || !value.ends_with(LEFT_SUFFIX)) return std::nullopt;
  std::string_view number = value.substr(0, value.size() - LEFT_SUFFIX.size());
  if (!is_decimal(number)) return std::nullopt;
  // front() needs a non-empty number, which is_decimal has just ensured.
  if (number.front() == '+') number.remove_prefix(1);  // from_chars takes no plus sign
  float p = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), p);
  // A number too large for a float, such as 1e99, is reported in ec and gets no bar.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(p)) return std::nullopt;
  return p;
}

std::vector<AllowanceBar> allowance_bars(const UsageCard& card, float x, float width, float card_y) {
  std::vector<AllowanceBar> bars;
  for (size_t i = 0; i < card.rows.size(); ++i) {
    const std::optional<float> p = percent_left(card.rows[i].second);
    if (!p) continue;
    // The row index i also counts rows without a bar, so a bar stays under its own row when
    // earlier ones were skipped.
    const float t = card_y + CARD_TITLE_BAND + ROW_HEIGHT_PLAIN * static_cast<float>(i);
    const Rect track(x + 16, t + 40, x + width - 16, t + 43);
    // With a width of 400 the track is 368 wide, and 25 percent fills 92 of it. Values above 100
    // fill the track and negative ones leave it empty.
    const float share = std::clamp(*p / 100, 0.0f, 1.0f);
    bars.push_back({track, Rect(track.left(), track.top(), track.left() + track.width() * share, track.bottom()),
                    *p < LOW_PERCENT ? BAR_LOW : BAR_OK});
  }
  return bars;
}

std::string usage_manage_url(const std::optional<UsageCard>& card) {
  // Only a web page of the service's choosing is opened; anything else falls
  // back to the account's own page.
  if (card && is_web_link(card->manage_url)) return card->manage_url;
  return fmt::format("{}/app", account_base_url());
}

float usage_page(Desk& desk, const PageColumn& c) {
  const std::optional<UsageCard> card = usage_snapshot(desk);
  const std::string manage = usage_manage_url(card);

  std::vector<SettingRow> plan;
  // Without a snapshot the page is still drawn, with a placeholder title and the fallback link.
  plan.push_back(settings_row(card ? std::string_view(card->title) : std::string_view("Loading..."),
                              "Included AI, metered against your daily and weekly allowance",
                              Button{"Adjust plan"}));
  // Each settings_card call returns the y where the next card starts. The callback holds manage by
  // reference, so it is valid only while usage_page runs.
  float y = settings_card(desk, c.ui, c.p, c.x, c.top, c.width, "Plan", std::move(plan), "plan", c.opacity,
                          [&manage](Desk& d, size_t) { d.pending_link = fmt::format("{}#usage", manage); });

  // Kept because y moves on below, while the bars are placed from the top of this card.
  const float allowance_y = y;
  std::vector<SettingRow> rows;
  if (card)
    for (const auto& [label, value] : card->rows) rows.push_back(settings_row(label, "", Text{value}));
  rows.push_back(settings_row("Refresh", "Fetch the latest usage from Brinvel", Button{"Refresh"}));
  // Taken before rows is moved away. Refresh is added last, so this is its index; with no snapshot
  // it is 0.
  const size_t last = rows.size() - 1;
  y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "Allowance", std::move(rows), "usage", c.opacity,
                    [last](Desk& d, size_t row) {
                      if (row == last) refresh_usage(d);
                    });
  // Painted after the card so the bars lie over its rows. They depend on the card's rows having
  // the same order as card->rows.
  if (card)
    for (const AllowanceBar& bar : allowance_bars(*card, c.x, c.width, allowance_y)) {
      c.p.rect_filled(bar.track, 2, BAR_TRACK);
      if (bar.fill.width() > 0) c.p.rect_filled(bar.fill, 2, bar.colour);
    }

  std::string shown = manage;
  // Only the shown label loses the scheme, which is 8 characters long; the click below opens the
  // full address.
  for (size_t at; (at = shown.find("https://")) != std::string::npos;) shown.erase(at, 8);
  std::vector<SettingRow> bill;
  bill.push_back(settings_row("Billing and invoices", shown, Link{}));
  return settings_card(desk, c.ui, c.p, c.x, y, c.width, "Billing", std::move(bill), "bill", c.opacity,
                       [&manage](Desk& d, size_t) { d.pending_link = manage; });
}

}  // namespace brinvel

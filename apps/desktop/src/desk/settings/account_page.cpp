// The Account page: Profile, Devices (this computer), Phone (pairing a phone
// for remote control) and Session (sign out).
#include <fmt/format.h>

#include "account.h"
#include "base/text.h"
#include "desk/mod/desk.h"
#include "desk/remote/link.h"
#include "desk/remote/memory_sync.h"
#include "desk/remote/pairing.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"

namespace brinvel {

using namespace setting_control;

// Cuts the code into two groups joined by a dash, so "ABCD1234" reads "ABCD-1234". The second
// group starts at the byte length of the first, which keeps the two halves complementary even if a
// character takes several bytes.
std::string pairing_code_text(std::string_view code) {
  // Cut after the fourth character, never inside one.
  const std::string_view head = take_chars(code, 4);
  return fmt::format("{}-{}", head, code.substr(head.size()));
}

// Builds the rows from the copied link state alone. The pairing row is row 0 in both forms and the
// removal row can only be row 1, and account_page's click handler relies on those positions. A
// code on show wins over an error; the error otherwise replaces the description, with the Pair
// button still there for another try.
std::vector<SettingRow> phone_rows(const RemoteShared& link) {
  std::vector<SettingRow> rows;
  if (link.pair_code)
    rows.push_back(settings_row("Pair a phone",
                                "Type this code in the Brinvel app on your phone. It works once, for 10 minutes",
                                Text{pairing_code_text(*link.pair_code)}));
  else
    rows.push_back(settings_row(
        "Pair a phone",
        link.pair_error ? std::string_view(*link.pair_error)
                        : std::string_view("Follow and steer this computer's chats and sessions from your phone"),
        Button{"Pair"}));
  // Without paired phones this row is left out, so row 1 cannot be clicked then. One phone reads
  // "1 phone paired", two read "2 phones paired".
  if (link.phones != 0)
    rows.push_back(settings_row(fmt::format("{} phone{} paired", link.phones, link.phones == 1 ? "" : "s"),
                                "They can follow runs, send prompts, approve tools and stop runs here",
                                DangerButton{"Remove"}));
  return rows;
}

// Stacks the four cards from c.top downwards: each settings_card call returns the y at which the
// next one starts, and the last of these values is the page's result.
float account_page(Desk& desk, const PageColumn& c) {
  const std::optional<UsageCard> card = usage_snapshot(desk);
  // An empty name on the card counts as missing and falls back to the desk's own user name. The
  // email has no such fallback and shows a placeholder instead.
  const std::string name = card && !card->user_name.empty() ? card->user_name : desk.user_name;
  const std::string email = card && !card->email.empty() ? card->email : std::string("Loading...");

  std::vector<SettingRow> profile;
  profile.push_back(settings_row("Name", "", Text{name}));
  profile.push_back(settings_row("Email", "", Text{email}));
  profile.push_back(settings_row("Manage your account", "Change your name, email and password on the website", Link{}));
  float y = settings_card(desk, c.ui, c.p, c.x, c.top, c.width, "Profile", std::move(profile), "prof", c.opacity,
                          [](Desk& d, size_t row) {
                            // Rows 0 and 1 are plain text and never report a click, so this test
                            // only names the link row. The address is left in pending_link rather
                            // than opened from inside the drawing code.
                            if (row == 2) d.pending_link = fmt::format("{}/app#settings", account_base_url());
                          });

  std::vector<SettingRow> devices;
  devices.push_back(settings_row(fmt::format("{}  \u00b7  This device", this_computer_name().value_or("This computer")),
                                 "Linux  \u00b7  Brinvel desktop 0.1.0", Blank{}));
  y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "Devices", std::move(devices), "dev", c.opacity, {});

  // Copied under the lock; the rows are built after it is released.
  const RemoteShared link = desk.remote.shared->with([](const RemoteShared& s) {
    // Takes just the three fields phone_rows reads; the others keep their defaults and must not be
    // relied on below.
    RemoteShared copy;
    copy.pair_code = s.pair_code;
    copy.pair_error = s.pair_error;
    copy.phones = s.phones;
    return copy;
  });
  // Taken from the same copy the rows are built from, so the handler judges a click by what was
  // drawn: with a code on show, row 0 is text and must not start another pairing.
  const bool code_shown = link.pair_code.has_value();
  y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "Phone", phone_rows(link), "phone", c.opacity,
                    [code_shown](Desk& d, size_t row) {
                      if (row == 0 && !code_shown) spawn_pair_host(d.remote);
                      else if (row == 1) spawn_unpair_host(d.remote);
                    });

  std::vector<SettingRow> session;
  session.push_back(settings_row("Sign out", "Disconnect this computer from your Brinvel account", Button{"Sign out"}));
  return settings_card(desk, c.ui, c.p, c.x, y, c.width, "Session", std::move(session), "acct", c.opacity,
                       [](Desk& d, size_t) {
                         // Forgets the token and the memory sync base at once; the service
                         // hears of it on a task thread.
                         sign_out_and_forget_memory_sync();
                         d.signed_out = true;
                       });
}

}  // namespace brinvel

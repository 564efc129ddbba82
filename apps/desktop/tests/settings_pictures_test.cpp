// Pictures of the settings view (General, Agents, Plan & Usage with one
// amber and one green bar, Account with a pairing code, Connectors with its
// logos and every status colour) at 1,280 x 800, saved on every run, with the
// colours and places the design fixes.
#include <gtest/gtest.h>

#include "desk/glass.h"
#include "desk/logos.h"
#include "desk/mcp/servers.h"
#include "desk/mod/desk.h"
#include "desk/settings/pages.h"
#include "desk/settings/settings_page.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"
#include "support/program_fonts.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;

namespace {

constexpr Vec2 WINDOW{1280, 800};

class SettingsPicturesTest : public brinvel::testing::TempHomeTest {};

TEST_F(SettingsPicturesTest, GeneralAgentsAndUsage) {
  ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
  auto created = brinvel::testing::headless_with_program_fonts({.size = WINDOW});
  ASSERT_TRUE(created) << created.error();
  std::unique_ptr<Headless> h = std::move(*created);
  Desk desk;
  desk.user_name = "Robin";
  desk.usage->set(UsageCard{.title = "Your Pro plan",
                            .rows = {{"Daily limit", "12% left"}, {"Weekly limit", "64% left"}, {"Credits", "40 credits"}},
                            .manage_url = "https://brinvel.example/app",
                            .user_name = "robin",
                            .email = "robin@example.com"});
  desk.remote.shared->with([](RemoteShared& s) {
    s.pair_code = "ABCD1234";
    s.phones = 1;
  });
  uint64_t page = 0;
  auto app = [&](Ui& ui) {
    desk.now = ui.time();
    ui.painter().rect_filled(Rect(Vec2(), WINDOW), 0, Color32::grey(24));
    settings_page(desk, ui, Rect(Vec2(), WINDOW), page, 1);
  };
  const SettingsColumn column = settings_column(SETTINGS_NAV_WIDTH + SETTINGS_CONTENT_GAP, WINDOW.x);
  const float title_y = 56, first_card = 100;

  for (auto [p, name] : {std::pair{settings_page_index::GENERAL, "settings-general.png"},
                         std::pair{settings_page_index::AGENTS, "settings-agents.png"},
                         std::pair{settings_page_index::USAGE, "settings-usage.png"},
                         std::pair{settings_page_index::ACCOUNT, "settings-account.png"}}) {
    SCOPED_TRACE(name);
    page = p;
    for (int i = 0; i < 3; ++i) {
      h->advance(0.05);
      h->frame(app);
    }
    ASSERT_TRUE(write_png(name, h->screenshot()));
    // The first panel (the account header on General) is grey 38 in the
    // middle of its top band, clear of labels and controls.
    const float panel_y = p == settings_page_index::GENERAL ? first_card + 4 : first_card + 22 + 4;
    expect_color(h->pixel({column.left + column.width / 2, panel_y}), Color32::grey(38));
    // The title's light strokes on its line, and nothing of it above.
    int light = 0;
    for (float x = column.left; x < column.left + 120; x += 1)
      for (float y = title_y - 8; y <= title_y + 8; y += 1) light += h->pixel({x, y}).r > 200;
    EXPECT_GT(light, 20);
    for (float x = column.left; x < column.left + 120; x += 1) EXPECT_LT(h->pixel({x, title_y - 22}).r, 60);
  }
  // The usage bars: one amber, one green (Plan & Usage drew them above).
  page = settings_page_index::USAGE;
  h->advance(0.05);
  h->frame(app);
  const auto bars = allowance_bars(*usage_snapshot(desk), column.left, column.width, first_card + 22 + 58 + 26);
  ASSERT_EQ(bars.size(), 2u);
  expect_color(h->pixel({bars[0].fill.left() + 4, bars[0].fill.center().y}), Color32::rgb(251, 191, 36), 8);
  expect_color(h->pixel({bars[1].fill.right() - 4, bars[1].fill.center().y}), Color32::rgb(74, 222, 128), 8);
  ::unsetenv("BRINVEL_URL");
}

TEST_F(SettingsPicturesTest, Connectors) {
  ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
  auto created = brinvel::testing::headless_with_program_fonts({.size = WINDOW});
  ASSERT_TRUE(created) << created.error();
  std::unique_ptr<Headless> h = std::move(*created);
  Desk desk;
  desk.connector_logos = load_connector_logos(h->ctx());
  using Tag = ConnectorStatus::Tag;
  // A Google account name far longer than the row: cut with an ellipsis.
  const ConnectorStatus google{Tag::Connected, "robin.keeps.a.very.long.address.at.work.for.every.project.and."
                                               "team.and.client.and.so.on@departments.example.com"};
  desk.connectors->set({google, google, google, ConnectorStatus{Tag::Waiting, ""},
                        ConnectorStatus{Tag::NotConnected, ""}});
  ASSERT_TRUE(save_mcp_config(home(), {{.config = {.name = "files", .command = "fs-mcp", .args = {"/srv"}}},
                                       {.config = {.name = "search", .url = "https://search.example/mcp"},
                                        .enabled = false}}));
  set_mcp_status("files", {.kind = McpStatus::Kind::Connected, .tools = 4});
  auto app = [&](Ui& ui) {
    desk.now = ui.time();
    ui.painter().rect_filled(Rect(Vec2(), WINDOW), 0, Color32::grey(24));
    settings_page(desk, ui, Rect(Vec2(), WINDOW), settings_page_index::CONNECTORS, 1);
  };
  for (int i = 0; i < 3; ++i) {
    h->advance(0.05);
    h->frame(app);
  }
  ASSERT_TRUE(write_png("settings-connectors.png", h->screenshot()));
  set_mcp_status("files", {});

  const SettingsColumn column = settings_column(SETTINGS_NAV_WIDTH + SETTINGS_CONTENT_GAP, WINDOW.x);
  const float top = 100 + 22;
  expect_color(h->pixel({column.left + column.width / 2, top + 4}), Color32::grey(38));
  // Status lines in their colours: green when connected, amber while signing
  // in, grey otherwise. Thin strokes blend with the card, so hues are counted.
  auto count = [&](size_t row, auto hue, float from = 66, float to = 260) {
    const float mid = top + CONNECTOR_ROW_HEIGHT * static_cast<float>(row) + CONNECTOR_ROW_HEIGHT / 2;
    int n = 0;
    for (float x = column.left + from; x < column.left + to; x += 1)
      for (float y = mid + 4; y <= mid + 18; y += 1) n += hue(h->pixel({x, y}));
    return n;
  };
  auto green = [](Color32 c) { return c.g > c.r + 60 && c.g > c.b + 40; };
  auto amber = [](Color32 c) { return c.r > c.b + 80 && c.g > c.b + 60 && c.r > c.g; };
  EXPECT_GT(count(0, green), 20);
  EXPECT_GT(count(3, amber), 20);
  EXPECT_EQ(count(4, green) + count(4, amber), 0);
  // The long name stops 220 short of the row's width, counted from its start.
  const float cut = 66 + column.width - 220;
  EXPECT_GT(count(0, green, cut - 40, cut), 0);
  EXPECT_EQ(count(0, green, cut, column.width - 16), 0);
  // The pill's grey fill just inside its left edge, clear of its label.
  std::optional<WidgetInfo> pill;
  for (const WidgetInfo& w : h->widgets())
    if (w.id == connector_button_id(4)) pill = w;
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->label, "Connect");
  expect_color(h->pixel({pill->rect.left() + 5, pill->rect.center().y}), Color32::grey(46), 4);
  ::unsetenv("BRINVEL_URL");
}

}  // namespace

TEST_F(SettingsPicturesTest, LongNamesAndAddressesStayInTheirCards) {
  // At the smallest window: a long address as the Email value and in the
  // General header, a long computer name as the Devices label.
  ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
  ::setenv("COMPUTERNAME",
           "WORKSTATION-OF-THE-DESIGN-AND-RESEARCH-DEPARTMENT-ON-THE-THIRD-FLOOR-OF-THE-NORTH-BUILDING-BY-THE-WINDOW", 1);
  const Vec2 window{884, 552};
  auto created = brinvel::testing::headless_with_program_fonts({.size = window});
  ASSERT_TRUE(created) << created.error();
  std::unique_ptr<Headless> h = std::move(*created);
  Desk desk;
  desk.user_name = "Robin";
  const std::string email =
      "robin.keeps.a.very.long.address.for.every.project.and.team.and.client.and.so.on.and.on@departments.of.the."
      "example.com";
  desk.usage->set(UsageCard{.title = "Your Pro plan", .rows = {}, .manage_url = "", .user_name = "robin", .email = email});
  uint64_t page = settings_page_index::ACCOUNT;
  auto app = [&](Ui& ui) {
    desk.now = ui.time();
    ui.painter().rect_filled(Rect(Vec2(), window), 0, Color32::grey(24));
    settings_page(desk, ui, Rect(Vec2(), window), page, 1);
  };
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      h->advance(0.05);
      h->frame(app);
    }
  };
  settle();
  ASSERT_TRUE(write_png("settings-account-long.png", h->screenshot()));
  const SettingsColumn column = settings_column(SETTINGS_NAV_WIDTH + SETTINGS_CONTENT_GAP, window.x);
  const float first_card = 100, right = column.left + column.width;
  // Text ink (light or muted strokes) in a band of the screen.
  auto ink = [&](float x0, float x1, float y0, float y1) {
    int n = 0;
    for (float y = y0 + 0.5f; y < y1; y += 1)
      for (float x = x0 + 0.5f; x < x1; x += 1) n += h->pixel({x, y}).r > 110;
    return n;
  };
  float email_w = 0;
  h->frame([&](Ui& ui) {
    app(ui);
    email_w = text_width(ui.painter(), "Email", FontId::named(14, "Brinvel Interface Strong"));
  });
  // Email: the value keeps a gap after its label and stays inside the card.
  const float email_c = first_card + 22 + 46 + 23;
  const float label_end = column.left + 16 + email_w;
  EXPECT_EQ(ink(label_end + 4, label_end + 20, email_c - 8, email_c + 8), 0) << "the address runs into its label";
  EXPECT_GT(ink(label_end + 30, right - 16, email_c - 8, email_c + 8), 50);
  // Devices: the computer's name ends inside the card.
  const float devices_label = first_card + 22 + 150 + 26 + 22 + 29 - 9;
  EXPECT_GT(ink(column.left + 16, right - 40, devices_label - 7, devices_label + 7), 50);
  EXPECT_EQ(ink(right - 14, window.x, devices_label - 7, devices_label + 7), 0) << "the name runs off the card";

  // General: the header's address line stops short of "Sign out".
  page = settings_page_index::GENERAL;
  settle();
  ASSERT_TRUE(write_png("settings-general-long.png", h->screenshot()));
  const float m = first_card + 31;
  const float out_left = right - 96;
  EXPECT_GT(ink(column.left + 58, out_left - 40, m + 4, m + 16), 30);
  EXPECT_EQ(ink(out_left - 10, out_left - 1, m + 2, m + 18), 0) << "the address runs under Sign out";
  ::unsetenv("COMPUTERNAME");
  ::unsetenv("BRINVEL_URL");
}

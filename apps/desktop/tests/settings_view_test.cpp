// The settings view on the headless driver with a fake clock and a temporary
// home: the card's layout and click rules, the frame's navigation, scrolling
// and save rule, the pages' rows and actions as settings.json sees them, the
// local files the pages open, and the Plan & Usage page.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "account.h"
#include "base/json.h"
#include "desk/dictation/models.h"
#include "desk/glass.h"
#include "desk/mod/desk.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"
#include "desk/settings/settings_page.h"
#include "desk/system/links.h"
#include "desk/system/models.h"
#include "desk/mod/account_popups.h"
#include "desk/mod/popup.h"
#include "desk/mod/run.h"
#include "desk/mod/worker.h"
#include "desk/remote/memory_sync.h"
#include "gui/headless.h"
#include "support/fake_account_service.h"
#include "support/fake_http.h"
#include "support/fake_provider.h"
#include "support/fake_web_view.h"
#include "support/pixels.h"
#include "support/program_fonts.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using namespace brinvel::setting_control;
using brinvel::testing::expect_color;
using brinvel::testing::TempHomeTest;

namespace {

constexpr Vec2 WINDOW{1280, 800};
constexpr Color32 GROUND = Color32::grey(24);

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SettingsViewTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
    auto created = brinvel::testing::headless_with_program_fonts({.size = WINDOW});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
    desk.user_name = "there";
  }
  void TearDown() override {
    ::unsetenv("BRINVEL_URL");
    h.reset();
    TempHomeTest::TearDown();
  }

  // One frame of the view over the whole window, the clock 50 ms on.
  const FrameOutput& frame() {
    h->advance(0.05);
    return h->frame(app);
  }
  bool click(std::string_view label, PointerButton b = PointerButton::Primary) {
    h->advance(0.05);
    return h->click_label(label, app, b);
  }
  void click_at(Vec2 pos, PointerButton b = PointerButton::Primary) {
    h->move(pos);
    frame();
    h->press(b);
    frame();
    h->release(b);
    frame();
  }
  json saved() {
    auto v = parse_json(slurp(desk_home_dir() / "settings.json"));
    return v ? *v : json();
  }

  std::unique_ptr<Headless> h;
  Desk desk;
  uint64_t page = 0;
  Headless::App app = [this](Ui& ui) {
    desk.now = ui.time();
    ui.painter().rect_filled(Rect(Vec2(), WINDOW), 0, GROUND);
    settings_page(desk, ui, Rect(Vec2(), WINDOW), page, 1);
  };
};

// Where the content column and the first card sit for the whole window.
struct Layout {
  SettingsColumn column = settings_column(SETTINGS_NAV_WIDTH + SETTINGS_CONTENT_GAP, WINDOW.x);
  float title_y = 56;
  float first_card = 100;
};

// ---------------------------------------------------------------- pure parts

TEST(FileUrl, AbsolutePathPercentEncodedWithSlashesKept) {
  struct Case {
    fs::path path;
    std::string want;
  };
  const Case cases[] = {
      {"/home/u/.brinvel/skills", "file:///home/u/.brinvel/skills"},
      {"/tmp/my home/#1?x=5%/MEMORY.md", "file:///tmp/my%20home/%231%3Fx%3D5%25/MEMORY.md"},
      {"/tmp/caf\xc3\xa9", "file:///tmp/caf%C3%A9"},
      {"/", "file:///"},
  };
  for (const Case& c : cases) EXPECT_EQ(file_url(c.path), c.want) << c.path;
  // A relative path is made absolute first.
  EXPECT_EQ(file_url("rel dir"), file_url(fs::current_path() / "rel dir"));
}

TEST(SettingsColumn, ClampedBetweenMinimumAndMaximumCentredAndInsideItsArea) {
  struct Case {
    float left, right, want_width;
  };
  const Case cases[] = {
      {240, 640, 400 - 2 * SETTINGS_COLUMN_INSET},  // 400 wide: narrower than the minimum, inside the area
      {240, 470, 230 - 2 * SETTINGS_COLUMN_INSET},
      {240, 250, 0},                                 // no room: no column
      {240, 1000, 700},                   // 760 - 60, capped next
      {240, 2240, SETTINGS_COLUMN_MAX},
      {240, 800, 500},
  };
  for (const Case& c : cases) {
    const SettingsColumn col = settings_column(c.left, c.right);
    EXPECT_FLOAT_EQ(col.width, std::min(c.want_width, SETTINGS_COLUMN_MAX)) << c.right;
    EXPECT_FLOAT_EQ(col.left + col.width / 2, (c.left + c.right) / 2) << c.right;
  }
}

TEST_F(SettingsViewTest, HelpLinksFollowTheAccountBaseUrl) {
  ::setenv("BRINVEL_URL", "http://127.0.0.1:4321//", 1);
  const auto links = settings_links();
  EXPECT_TRUE(links[0].target.starts_with("mailto:")) << links[0].target;
  EXPECT_EQ(links[1].target, "http://127.0.0.1:4321/research/how-it-evolves");
  EXPECT_EQ(links[2].target, "http://127.0.0.1:4321");
  // A click hands the web target to the toolkit's opener.
  frame();
  ASSERT_TRUE(click("Website"));
  bool opened = false;
  for (const auto& out : {h->output()})
    for (const OpenUrl& u : out.open_urls) opened |= u.url == "http://127.0.0.1:4321" && u.new_tab;
  EXPECT_TRUE(opened);
}

// ---------------------------------------------------------------- the card

struct CardCase {
  std::string name;
  std::vector<SettingRow> rows;
  Rect clip = Rect::everything();
  float opacity = 1;
  // What the user does: a label to click, a point to click, or Tab + Enter.
  std::string label;
  std::optional<Vec2> point;
  bool keyboard = false;
  std::optional<size_t> want_row;
  std::optional<float> want_bottom;
  std::vector<std::string> absent;  // labels no widget may carry
};

class SettingsCardTest : public SettingsViewTest {};

TEST_F(SettingsCardTest, LayoutClipsAndClicks) {
  constexpr float X = 100, Y = 50, W = 600;
  constexpr float ROW0 = Y + CARD_TITLE_BAND;  // top of the first row
  std::vector<CardCase> cases;
  cases.push_back({.name = "empty card", .label = "", .want_bottom = Y + 48});
  cases.push_back({.name = "row heights",
                   .rows = {settings_row("A", "described", Button{"Go"}), settings_row("B", "", Button{"Go"})},
                   .label = "B",
                   .want_row = 1,
                   .want_bottom = Y + 22 + 58 + 46 + 26});
  cases.push_back({.name = "row scrolled out keeps later indices",
                   .rows = {settings_row("A", "d", Button{"Go"}), settings_row("B", "d", Button{"Go"})},
                   .clip = Rect(0, ROW0 + 58, 1280, 800),
                   .label = "B",
                   .want_row = 1,
                   .absent = {"A"}});
  cases.push_back({.name = "text row does not react",
                   .rows = {settings_row("T", "", Text{"value"}), settings_row("N", "", Blank{})},
                   .point = Vec2(X + W - 30, ROW0 + 23),
                   .absent = {"T", "N"}});
  cases.push_back({.name = "blank row does not react",
                   .rows = {settings_row("T", "", Text{"value"}), settings_row("N", "", Blank{})},
                   .point = Vec2(X + W - 30, ROW0 + 46 + 23)});
  cases.push_back({.name = "the whole link row is the target",
                   .rows = {settings_row("A", "d", Button{"Go"}), settings_row("L", "d", Link{})},
                   .point = Vec2(X + 30, ROW0 + 58 + 29),
                   .want_row = 1});
  cases.push_back({.name = "opacity 0 still reacts",
                   .rows = {settings_row("S", "d", Switch{true}), settings_row("C", "d", Choice{"v"})},
                   .opacity = 0,
                   .label = settings_switch_salt("t", 0),
                   .want_row = 0});
  cases.push_back({.name = "keyboard activation is a click",
                   .rows = {settings_row("C", "d", Choice{"value"})},
                   .keyboard = true,
                   .want_row = 0});

  for (CardCase& c : cases) {
    SCOPED_TRACE(c.name);
    h->leave();
    std::optional<size_t> got;
    int calls = 0;
    float bottom = 0;
    app = [&](Ui& ui) {
      std::vector<SettingRow> rows = c.rows;
      bottom = settings_card(desk, ui, ui.painter().with_clip_rect(c.clip), X, Y, W, "Title", std::move(rows), "t",
                             c.opacity, [&](Desk&, size_t row) {
                               got = row;
                               ++calls;
                             });
    };
    frame();
    if (!c.label.empty()) {
      ASSERT_TRUE(click(c.label));
    } else if (c.point) {
      click_at(*c.point);
    } else if (c.keyboard) {
      h->key(Key::Tab);
      frame();
      h->key(Key::Enter);
      frame();
    }
    frame();
    EXPECT_EQ(got, c.want_row);
    EXPECT_LE(calls, 1);
    if (c.want_bottom) EXPECT_FLOAT_EQ(bottom, *c.want_bottom);
    for (const std::string& a : c.absent) EXPECT_FALSE(h->find(a)) << a;
  }
}

TEST_F(SettingsCardTest, LongDescriptionStopsShortOfTheControls) {
  constexpr float X = 100, Y = 50, W = 600;
  std::string longer;
  for (int i = 0; i < 60; ++i) longer += "wide words ";
  app = [&](Ui& ui) {
    ui.painter().rect_filled(Rect(Vec2(), WINDOW), 0, GROUND);
    settings_card(desk, ui, ui.painter(), X, Y, W, "Title", {settings_row("Label", longer, Blank{})}, "t", 1, {});
  };
  frame();
  frame();
  const float c = Y + CARD_TITLE_BAND + ROW_HEIGHT / 2;
  // The description's line ends within width - 200 of its start at x + 16.
  int inked_before = 0, inked_after = 0;
  for (float x = X + 20; x < X + W - 14; x += 1)
    for (float y = c + 5; y <= c + 15; y += 1) {
      const bool ink = h->pixel({x, y}).r > 80;
      (x < X + 16 + W - 200 ? inked_before : inked_after) += ink;
    }
  EXPECT_GT(inked_before, 100);
  EXPECT_EQ(inked_after, 0);
}

// ---------------------------------------------------------------- the frame

TEST_F(SettingsViewTest, PageBeyondTheLastShowsKeyboardShortcuts) {
  for (uint64_t p : {uint64_t{12}, uint64_t{4'000'000'000}}) {
    page = p;
    frame();
    frame();
    // Navigation items: groups at 10..32 (Personal), five items, 12 + 22 for
    // Agent, four items, 12 + 22 for Features, then the item.
    const float keyboard_top = 8 + 2 + 22 + 5 * 32 + 12 + 22 + 4 * 32 + 12 + 22;
    const float general_top = 8 + 2 + 22;
    expect_color(h->pixel({4, keyboard_top + 15}), Color32::grey(46));
    expect_color(h->pixel({4, general_top + 15}), GROUND);
    // Ten plain rows: the card's panel runs 460 points below its title band.
    const Layout l;
    expect_color(h->pixel({l.column.left + l.column.width / 2, l.first_card + 22 + 455}), Color32::grey(38));
  }
}

TEST_F(SettingsViewTest, NavigationClickResetsScrollAndNavigates) {
  desk.tabs.push_back({});
  desk.view = {view_kind::SETTINGS, 0};
  desk.settings_scroll = 40;
  desk.settings_height = 2000;
  frame();
  ASSERT_TRUE(click("General"));  // the page already shown
  EXPECT_EQ(desk.settings_scroll, 0);
  desk.settings_scroll = 40;
  ASSERT_TRUE(click("Agents"));
  EXPECT_EQ(desk.settings_scroll, 0);
  EXPECT_EQ(desk.view, (DeskView{view_kind::SETTINGS, settings_page_index::AGENTS}));
}

TEST_F(SettingsViewTest, WheelScrollsOnlyTheContentAndSnapsToTheBottom) {
  // Keyboard shortcuts: title band 100, card 22 + 460 + 26, 300 of tail:
  // 908 high in an 800 view, so 108 of scroll.
  page = settings_page_index::KEYBOARD;
  const float M = 108;
  struct Case {
    std::string name;
    Vec2 pointer;
    float start, dy, want;
  };
  const Case cases[] = {
      {"over the navigation", {100, 300}, 0, -50, 0},
      {"over the content", {700, 300}, 0, -50, 50},
      {"within 2 of the bottom snaps", {700, 300}, 0, -106.5f, M},
      {"not within 2 stays", {700, 300}, 0, -105, 105},
      {"past the bottom", {700, 300}, 0, -500, M},
      {"up past the top", {700, 300}, 30, 80, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk.settings_scroll = c.start;
    h->move(c.pointer);
    frame();
    frame();
    EXPECT_FLOAT_EQ(desk.settings_height, 800 + M);
    h->scroll({0, c.dy});
    frame();
    EXPECT_FLOAT_EQ(desk.settings_scroll, c.want);
  }
}

TEST_F(SettingsViewTest, AnyButtonReleasedSavesExceptOnMemoryAndKeyboard) {
  struct Case {
    uint64_t page;
    PointerButton button;
    bool saves;
  };
  const Case cases[] = {
      {settings_page_index::GENERAL, PointerButton::Secondary, true},
      {settings_page_index::APPEARANCE, PointerButton::Primary, true},
      {settings_page_index::ACCOUNT, PointerButton::Middle, true},
      {settings_page_index::MEMORY, PointerButton::Secondary, false},
      {settings_page_index::KEYBOARD, PointerButton::Primary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    fs::remove(desk_home_dir() / "settings.json");
    page = c.page;
    frame();
    click_at({1000, 760}, c.button);  // empty space at the foot of the content
    EXPECT_EQ(fs::exists(desk_home_dir() / "settings.json"), c.saves);
    if (c.saves) EXPECT_EQ(slurp(desk_home_dir() / "settings.json"), settings_json_text(desk.settings));
  }
}

TEST_F(SettingsViewTest, FailedSaveShowsItsReasonOnceAndKeepsTheValues) {
  // A home below a regular file cannot be made, for root too.
  std::ofstream(home() / "plain") << "x";
  ::setenv("BRINVEL_HOME", (home() / "plain" / "home").c_str(), 1);
  frame();
  ASSERT_TRUE(click(settings_switch_salt("gen", 0)));
  EXPECT_FALSE(desk.settings.send_enter);
  ASSERT_TRUE(desk.notice);
  EXPECT_TRUE(desk.notice->starts_with("Couldn't save your settings: ")) << *desk.notice;
  const double shown_at = desk.notice_at;
  ASSERT_TRUE(click(settings_switch_salt("notif", 0)));
  EXPECT_FALSE(desk.settings.notify);
  EXPECT_EQ(desk.notice_at, shown_at);  // the same reason is not shown again
  EXPECT_FALSE(desk.settings.send_enter);
}

// ---------------------------------------------------------------- the pages

TEST_F(SettingsViewTest, EachClickChangesTheSavedSettings) {
  struct Step {
    std::string label;
    std::string key;
    json want;
  };
  struct Case {
    std::string name;
    uint64_t page;
    std::function<void(Desk&)> setup;
    std::vector<Step> steps;
  };
  const std::string gen0 = settings_switch_salt("gen", 0), notif0 = settings_switch_salt("notif", 0);
  const std::string app0 = settings_switch_salt("app", 0), app1 = settings_switch_salt("app", 1);
  const std::string side0 = settings_switch_salt("side", 0), learn0 = settings_switch_salt("learn", 0);
  auto busy = [](DictationStatus s) { return [s](Desk& d) { d.settings.voice_on_device = true; d.dictation.status->set(s); }; };
  const Case cases[] = {
      {"preferences", settings_page_index::GENERAL, {},
       {{gen0, "send_enter", false}, {gen0, "send_enter", true},
        {"New tab mode", "new_tab_code", true}, {"New tab mode", "new_tab_code", false},
        {"Default search engine", "engine", 1}, {"Default search engine", "engine", 2},
        {"Default search engine", "engine", 0}, {notif0, "notify", false}}},
      {"dictation", settings_page_index::GENERAL, {},
       {{"Transcribe", "voice_on_device", true}, {"Voice model", "voice_model", 1},
        {"Voice model", "voice_model", 0}, {"Transcribe", "voice_on_device", false}}},
      {"dictation while downloading", settings_page_index::GENERAL, busy(dictation_status::Downloading{0.3f}),
       {{"Transcribe", "voice_on_device", true}, {"Voice model", "voice_model", 0}}},
      {"dictation while transcribing", settings_page_index::GENERAL, busy(dictation_status::Transcribing{}),
       {{"Transcribe", "voice_on_device", true}}},
      {"dictation while recording", settings_page_index::GENERAL, busy(dictation_status::Listening{}),
       {{"Voice model", "voice_model", 0}, {"Transcribe", "voice_on_device", true}}},
      {"look and feel", settings_page_index::APPEARANCE, {},
       {{app0, "sky", false}, {app1, "reduce_motion", true}, {"Zoom level", "zoom", 2},
        {"Zoom level", "zoom", 3}, {"Zoom level", "zoom", 0}, {"Zoom level", "zoom", 1}}},
      {"sidebar", settings_page_index::APPEARANCE, {},
       {{side0, "sidebar_open", false}, {side0, "sidebar_open", true},
        {"Recent chats in sidebar", "recent", 2}, {"Recent chats in sidebar", "recent", 3},
        {"Recent chats in sidebar", "recent", 0}, {"Recent chats in sidebar", "recent", 1}}},
      {"agents", settings_page_index::AGENTS, {},
       {{"Default access", "perm", 1}, {"Default access", "perm", 2}, {"Default access", "perm", 3},
        {"Default access", "perm", 0}, {"Max steps per task", "steps", 2}, {"Max steps per task", "steps", 0},
        {"Max steps per task", "steps", 1}, {learn0, "reflect", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk.settings = Settings{};
    desk.dictation.status->set(dictation_status::Idle{});
    if (c.setup) c.setup(desk);
    page = c.page;
    frame();
    frame();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.label);
      ASSERT_TRUE(click(s.label));
      EXPECT_EQ(saved()[s.key], s.want);
      frame();  // rows that a click adds appear in the next frame
    }
  }
}

TEST_F(SettingsViewTest, CollapsedSidebarSwitchShowsTheInverse) {
  page = settings_page_index::APPEARANCE;
  // The switch's knob sits right when on: collapsed is on when the sidebar is closed.
  for (bool open : {true, false}) {
    desk.settings.sidebar_open = open;
    for (int i = 0; i < 10; ++i) frame();
    auto w = h->find(settings_switch_salt("side", 0));
    ASSERT_TRUE(w);
    const Color32 track = h->pixel({w->rect.center().x, w->rect.center().y - 9});
    EXPECT_EQ(track.g > 120, !open) << "open " << open;
  }
}

TEST_F(SettingsViewTest, DictationRowsFollowTheModeStatusAndFiles) {
  auto put_model = [](uint64_t m) {
    fs::create_directories(voice_model_dir(m));
    for (auto f : VOICE_MODEL_FILES) std::ofstream(voice_model_dir(m) / std::string(f)) << "x";
  };
  struct Case {
    std::string name;
    bool on_device;
    uint64_t model;
    DictationStatus status;
    bool files;
    std::vector<std::string> labels;
    std::string model_description;
  };
  const Case cases[] = {
      {"cloud", false, 0, dictation_status::Idle{}, false, {"Transcribe", "Hold to talk"}, ""},
      {"fast, not yet", true, 0, dictation_status::Idle{}, false, {"Transcribe", "Voice model", "Hold to talk"},
       "117 MB download on first use"},
      {"downloading", true, 1, dictation_status::Downloading{0.424f}, false,
       {"Transcribe", "Voice model", "Hold to talk"}, "Downloading 42%"},
      {"accurate, downloaded", true, 1, dictation_status::Idle{}, true,
       {"Transcribe", "Voice model", "Downloaded voice model", "Hold to talk"}, "Downloaded \u00b7 272 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(desk_home_dir() / "voice");
    if (c.files) put_model(c.model);
    desk.settings.voice_on_device = c.on_device;
    desk.settings.voice_model = c.model;
    desk.dictation.status->set(c.status);
    DictationShown shown;
    const std::vector<SettingRow> rows = dictation_rows(desk, shown);
    std::vector<std::string> labels;
    for (const SettingRow& r : rows) labels.push_back(r.label);
    EXPECT_EQ(labels, c.labels);
    if (!c.model_description.empty()) EXPECT_EQ(rows[1].description, c.model_description);
    EXPECT_EQ(std::get<Text>(rows.back().control).value, "Ctrl+Space");
  }
}

TEST_F(SettingsViewTest, DeletingTheVoiceModelTakesASecondClickWithinFourSeconds) {
  desk.settings.voice_on_device = true;
  const fs::path dir = voice_model_dir(0);
  fs::create_directories(dir);
  for (auto f : VOICE_MODEL_FILES) std::ofstream(dir / std::string(f)) << "x";
  frame();
  const std::string row = "Downloaded voice model";
  ASSERT_TRUE(click(row));
  EXPECT_TRUE(fs::exists(dir));  // armed only
  h->advance(4.0);               // too late: arms again
  ASSERT_TRUE(click(row));
  EXPECT_TRUE(fs::exists(dir));
  desk.dictation.status->set(dictation_status::Transcribing{});
  ASSERT_TRUE(click(row));  // refused while busy
  EXPECT_TRUE(fs::exists(dir));
  desk.dictation.status->set(dictation_status::Idle{});
  h->advance(1.0);
  ASSERT_TRUE(click(row));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(voice_model_ready(0));
  ASSERT_TRUE(desk.notice);
  frame();
  EXPECT_FALSE(h->find(row));  // nothing left to delete
}

TEST_F(SettingsViewTest, SendMessageKeysFollowSendWithEnter) {
  for (bool enter : {true, false}) {
    desk.settings.send_enter = enter;
    const std::vector<SettingRow> rows = keyboard_rows(desk);
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[8].label, "Send message");
    EXPECT_EQ(std::get<Text>(rows[8].control).value, enter ? "Enter" : "Ctrl+Enter");
    EXPECT_EQ(std::get<Text>(rows[9].control).value, "Shift+Enter");
  }
  // The card binds nothing: a click on a row changes no setting.
  page = settings_page_index::KEYBOARD;
  frame();
  const Settings before = desk.settings;
  const Layout l;
  click_at({l.column.left + l.column.width - 30, l.first_card + 22 + 8 * 46 + 23});
  EXPECT_EQ(desk.settings, before);
}

// ---------------------------------------------------------------- local files

TEST_F(SettingsViewTest, SkillsFolderAndMemoryFilesOpenAsEncodedFileUrls) {
  const fs::path odd = home() / "my home #1";
  ::setenv("BRINVEL_HOME", odd.c_str(), 1);
  const std::string base = "file://" + home().string() + "/my%20home%20%231";

  page = settings_page_index::AGENTS;
  frame();
  ASSERT_TRUE(click("Skills folder"));
  // The desk frame opens it; the view only leaves it waiting.
  EXPECT_EQ(desk.pending_link, base + "/skills");
  EXPECT_FALSE(fs::exists(odd / "skills"));

  page = settings_page_index::MEMORY;
  frame();
  ASSERT_TRUE(click("About you"));
  EXPECT_EQ(desk.pending_link, base + "/USER.md");
  EXPECT_TRUE(fs::is_regular_file(odd / "USER.md"));
  EXPECT_EQ(fs::file_size(odd / "USER.md"), 0u);

  // An existing file is opened as it is.
  { std::ofstream(odd / "MEMORY.md") << "- kept\n"; }
  struct stat before {};
  ::stat((odd / "MEMORY.md").c_str(), &before);
  ASSERT_TRUE(click("Facts"));
  EXPECT_EQ(desk.pending_link, base + "/MEMORY.md");
  EXPECT_EQ(slurp(odd / "MEMORY.md"), "- kept\n");
  struct stat after {};
  ::stat((odd / "MEMORY.md").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
}

TEST_F(SettingsViewTest, MemoryOpenThatCannotCreateSaysWhy) {
  std::ofstream(home() / "plain") << "x";
  ::setenv("BRINVEL_HOME", (home() / "plain" / "home").c_str(), 1);
  page = settings_page_index::MEMORY;
  frame();
  ASSERT_TRUE(click("Facts"));
  EXPECT_FALSE(desk.pending_link);
  ASSERT_TRUE(desk.notice);
  EXPECT_TRUE(desk.notice->starts_with("Couldn't create ")) << *desk.notice;
}

TEST(BulletCountCache, CountsLikeAFreshReadAndRereadsOnlyChangedFiles) {
  brinvel::testing::TempDir dir;
  struct Case {
    std::string content;
    unsigned want;
  };
  const Case cases[] = {
      {"- one\n-two\n  - indented\n---\nplain\n", 3},
      {"- a\r\n- b\r\nc\r\n", 2},
      {"- last line without a break", 1},
      {"- bad \xff byte\n", 0},
  };
  for (const Case& c : cases) {
    const fs::path p = dir.write("MEMORY.md", c.content);
    BulletCount cache;
    EXPECT_EQ(count_bullet_lines_cached(cache, p), c.want) << c.content;
    EXPECT_EQ(count_bullet_lines_cached(cache, p), count_bullet_lines(p));
  }
  BulletCount missing;
  EXPECT_EQ(count_bullet_lines_cached(missing, dir.path() / "none.md"), 0u);

  // Settled files come from the cache while their identity holds.
  const fs::path p = dir.write("USER.md", "- a\n- b\n");
  BulletCount cache;
  ASSERT_EQ(count_bullet_lines_cached(cache, p), 2u);
  const int64_t later = std::max(cache.stamp.modified_ns, cache.stamp.changed_ns) + 10'000'000'000LL;
  cache.count = 99;  // what no read of the file gives
  EXPECT_EQ(count_bullet_lines_cached(cache, p, later), 99u);
  // Changed within the last two seconds: read again, as a write in the same
  // clock tick would not move the times.
  EXPECT_EQ(count_bullet_lines_cached(cache, p, cache.stamp.changed_ns + 1), 2u);
  // A rewrite of the same size right now: the fresh count.
  { std::ofstream(p, std::ios::trunc) << "abcdefg\n"; }
  EXPECT_EQ(count_bullet_lines_cached(cache, p), 0u);
  // A change of size: the fresh count even with a settled clock.
  { std::ofstream(p, std::ios::app) << "- c\n"; }
  EXPECT_EQ(count_bullet_lines_cached(cache, p, later + 20'000'000'000LL), 1u);
}

// ---------------------------------------------------------------- plan & usage

TEST(PercentLeft, OnlyFiniteDecimalNumbersMakeABar) {
  struct Case {
    std::string value;
    std::optional<float> want;
  };
  const Case cases[] = {
      {"37.5% left", 37.5f}, {"19.99% left", 19.99f}, {"+1e1% left", 10.0f}, {"150% left", 150.0f},
      {"-5% left", -5.0f},   {"0% left", 0.0f},       {".5% left", 0.5f},    {"5.% left", 5.0f},
      {"nan% left", {}},     {"inf% left", {}},       {"0x10% left", {}},    {" 5% left", {}},
      {"% left", {}},        {"5%left", {}},          {"1e% left", {}},      {"1e99% left", {}},
      {"5% used", {}},       {"5 % left", {}},        {"--5% left", {}},     {".% left", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_left(c.value), c.want) << c.value;
}

TEST(AllowanceBars, WidthAndColourFromThePercentage) {
  UsageCard card{.title = "Your Pro plan",
                 .rows = {{"Daily limit", "19.5% left"}, {"Weekly limit", "20% left"}, {"Credits", "12 credits"},
                          {"Other", "150% left"}, {"Low", "-5% left"}}};
  const float X = 100, W = 532, Y = 300;  // track 500 wide
  const std::vector<AllowanceBar> bars = allowance_bars(card, X, W, Y);
  ASSERT_EQ(bars.size(), 4u);  // not the credits row
  struct Want {
    size_t row;
    float fill_width;
    Color32 colour;
  };
  const Want want[] = {{0, 97.5f, Color32::rgb(251, 191, 36)},
                       {1, 100, Color32::rgb(74, 222, 128)},
                       {3, 500, Color32::rgb(74, 222, 128)},
                       {4, 0, Color32::rgb(251, 191, 36)}};
  for (size_t i = 0; i < bars.size(); ++i) {
    const float t = Y + 22 + 46 * static_cast<float>(want[i].row);
    EXPECT_EQ(bars[i].track, Rect(X + 16, t + 40, X + W - 16, t + 43)) << i;
    EXPECT_FLOAT_EQ(bars[i].fill.width(), want[i].fill_width) << i;
    EXPECT_EQ(bars[i].colour, want[i].colour) << i;
  }
}

TEST_F(SettingsViewTest, UsagePageLinksBarsAndRefresh) {
  page = settings_page_index::USAGE;
  struct LinkCase {
    std::optional<std::string> manage;  // nothing: no card yet
    std::string want;
  };
  const LinkCase links[] = {
      {std::nullopt, "http://127.0.0.1:9/app"},
      {"https://brinvel.example/app?acct=1", "https://brinvel.example/app?acct=1"},
      {"javascript:alert(1)", "http://127.0.0.1:9/app"},
      {"file:///etc/passwd", "http://127.0.0.1:9/app"},
  };
  for (const LinkCase& c : links) {
    SCOPED_TRACE(c.manage.value_or("none"));
    std::optional<UsageCard> card;
    if (c.manage) card = UsageCard{.title = "Your Pro plan", .manage_url = *c.manage};
    desk.usage->set(card);
    frame();
    ASSERT_TRUE(click(card ? "Your Pro plan" : "Loading..."));
    EXPECT_EQ(desk.pending_link, c.want + "#usage");
    ASSERT_TRUE(click("Billing and invoices"));
    EXPECT_EQ(desk.pending_link, c.want);
  }

  desk.usage->set(UsageCard{.title = "Your Pro plan",
                            .rows = {{"Daily limit", "12% left"}, {"Weekly limit", "64% left"}},
                            .manage_url = "https://brinvel.example/app"});
  frame();
  frame();
  // Plan card: 22 + 58 + 26 from the first card; the Allowance rows follow.
  const Layout l;
  const float allowance_y = l.first_card + 22 + 58 + 26;
  const auto bars = allowance_bars(*usage_snapshot(desk), l.column.left, l.column.width, allowance_y);
  ASSERT_EQ(bars.size(), 2u);
  expect_color(h->pixel({bars[0].fill.left() + 4, bars[0].fill.center().y}), Color32::rgb(251, 191, 36), 8);
  expect_color(h->pixel({bars[1].fill.right() - 4, bars[1].fill.center().y}), Color32::rgb(74, 222, 128), 8);
  // Past the amber fill lies the faint track, not the fill colour.
  EXPECT_LT(h->pixel({bars[0].fill.right() + 20, bars[0].fill.center().y}).r, 120);

  // Refresh empties the card and fetches it again.
  ASSERT_TRUE(click("Refresh"));
  const std::optional<UsageCard> after = usage_snapshot(desk);
  EXPECT_TRUE(!after || after->title != "Your Pro plan");
}

// ---------------------------------------------------------------- account

TEST(PairingCode, SplitAfterTheFourthCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABCD1234", "ABCD-1234"},
      {"ABCD", "ABCD-"},
      {"AB", "AB-"},
      {"\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F" "12", "\xC3\x84\xC3\x96\xC3\x9C\xC3\x9F-12"},  // two bytes each
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAEX", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE-X"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(pairing_code_text(code), want) << code;
}

TEST(PhoneRows, FollowCodeErrorAndPhoneCount) {
  struct Case {
    std::optional<std::string> code, error;
    uint64_t phones;
    std::vector<std::string> labels;
    std::string description;
    bool pair_button;
  };
  const std::string invite = "Follow and steer this computer's chats and sessions from your phone";
  const std::string type_code = "Type this code in the Brinvel app on your phone. It works once, for 10 minutes";
  const Case cases[] = {
      {{}, {}, 0, {"Pair a phone"}, invite, true},
      {{}, "Sign in to Brinvel first.", 1, {"Pair a phone", "1 phone paired"}, "Sign in to Brinvel first.", true},
      {"ABCD1234", {}, 2, {"Pair a phone", "2 phones paired"}, type_code, false},
      {"ABCD1234", "Couldn't get a code: HTTP 500", 0, {"Pair a phone"}, type_code, false},
  };
  for (const Case& c : cases) {
    RemoteShared link;
    link.pair_code = c.code;
    link.pair_error = c.error;
    link.phones = c.phones;
    const std::vector<SettingRow> rows = phone_rows(link);
    std::vector<std::string> labels;
    for (const SettingRow& r : rows) labels.push_back(r.label);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(rows[0].description, c.description);
    EXPECT_EQ(std::holds_alternative<Button>(rows[0].control), c.pair_button);
    if (c.code) EXPECT_EQ(std::get<Text>(rows[0].control).value, "ABCD-1234");
    if (rows.size() > 1) EXPECT_TRUE(std::holds_alternative<DangerButton>(rows[1].control));
  }
}

TEST_F(SettingsViewTest, AccountPageManagePairAndSignOut) {
  ::setenv("BRINVEL_URL", "http://127.0.0.1:9/", 1);
  page = settings_page_index::ACCOUNT;
  frame();
  ASSERT_TRUE(click("Manage your account"));
  EXPECT_EQ(desk.pending_link, "http://127.0.0.1:9/app#settings");

  // Pair runs the pairing worker, which finds no account here.
  ASSERT_TRUE(click("Pair a phone"));
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    answered = desk.remote.shared->with([](RemoteShared& s) { return s.pair_error.has_value(); });
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(answered);

  // Signing out forgets the token file within the frame.
  ASSERT_TRUE(write_account("bv_settings_test_token"));
  reset_account_token_for_tests();
  ASSERT_TRUE(account_token());
  frame();
  ASSERT_TRUE(click("Sign out"));
  EXPECT_TRUE(desk.signed_out);
  EXPECT_FALSE(fs::exists(account_file_path()));
  EXPECT_FALSE(account_token());
}

// The Phone card against the relay's replies: a code replaces the button, a
// click on its row then sends nothing, Remove unpairs; Sign out forgets the
// token in its frame and tells the service afterwards.
TEST_F(SettingsViewTest, PhoneCardFollowsTheRelayAndSignOutTellsTheServiceLater) {
  brinvel::testing::FakeHttpServer relay;
  ::setenv("BRINVEL_URL", relay.url().c_str(), 1);
  ASSERT_TRUE(write_account("bv_phone_card"));
  reset_account_token_for_tests();
  relay.script("/api/desktop/remote/host/pair", {{.body = R"({"code":"ABCD1234"})"}});
  relay.script("/api/desktop/remote/host/unpair", {{.body = "{}"}});
  page = settings_page_index::ACCOUNT;
  auto requests_to = [&](std::string_view path) {
    size_t n = 0;
    for (const auto& r : relay.requests()) n += r.path == path;
    return n;
  };
  frame();
  ASSERT_TRUE(click("Pair a phone"));
  std::optional<std::string> code;
  for (int i = 0; i < 500 && !code; ++i) {
    code = desk.remote.shared->with([](RemoteShared& s) { return s.pair_code; });
    if (!code) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(code, "ABCD1234");
  frame();
  // The code shows as text: the row has no button left to click.
  EXPECT_FALSE(h->find("Pair a phone"));
  const Layout l;
  // Profile (two plain rows and a described one), Devices (one row), then the Phone card's first row.
  const float phone_card = l.first_card + CARD_TITLE_BAND + 2 * ROW_HEIGHT_PLAIN + ROW_HEIGHT + CARD_GAP +
                           CARD_TITLE_BAND + ROW_HEIGHT + CARD_GAP;
  click_at({l.column.left + 40, phone_card + CARD_TITLE_BAND + ROW_HEIGHT / 2});
  EXPECT_EQ(requests_to("/api/desktop/remote/host/pair"), 1u);

  desk.remote.shared->with([](RemoteShared& s) { s.phones = 2; });
  frame();
  ASSERT_TRUE(click("2 phones paired"));
  uint64_t phones = 2;
  for (int i = 0; i < 500 && phones != 0; ++i) {
    phones = desk.remote.shared->with([](RemoteShared& s) { return s.phones; });
    if (phones) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(phones, 0u);
  EXPECT_EQ(requests_to("/api/desktop/remote/host/unpair"), 1u);
  frame();
  EXPECT_FALSE(h->find("2 phones paired"));

  relay.script("/api/desktop/logout", {{.body = "{}"}});
  const size_t before = relay.requests().size();
  ASSERT_TRUE(click("Sign out"));
  EXPECT_TRUE(desk.signed_out);
  EXPECT_FALSE(fs::exists(account_file_path()));
  ASSERT_TRUE(relay.wait_for_requests(before + 1));
  const auto last = relay.requests().back();
  EXPECT_EQ(last.path, "/api/desktop/logout");
  EXPECT_EQ(last.header("authorization"), "Bearer bv_phone_card");
}

// Every Sign out button forgets the memory sync's agreed state with the
// account: otherwise the next account's copy, compared against the old base,
// reads as "only the service changed" and replaces the local notes.
TEST_F(SettingsViewTest, SignOutForgetsTheMemoryBaseSoTheNextAccountMerges) {
  struct Case {
    std::string name;
    std::function<void()> sign_out;
  };
  const Case cases[] = {
      {"account page", [&] {
         page = settings_page_index::ACCOUNT;
         frame();
         ASSERT_TRUE(click("Sign out"));
       }},
      {"general page", [&] {
         page = settings_page_index::GENERAL;
         frame();
         ASSERT_TRUE(click("Sign out"));
       }},
      {"user menu", [&] { run_user_menu_action(desk, 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brinvel::testing::FakeAccountService service;
    service.accept_tokens({"bv_first", "bv_second"});
    fs::remove(desk_home_dir() / "memory-sync.json");
    std::ofstream(desk_home_dir() / "MEMORY.md", std::ios::binary) << "my notes\n";
    desk.signed_out = false;

    // The first account agrees with the local notes at stamp 5.
    ASSERT_TRUE(write_account("bv_first"));
    service.set_memory("memory", "my notes\n", 5);
    run_memory_sync(desk.remote.setup);
    ASSERT_TRUE(fs::exists(desk_home_dir() / "memory-sync.json"));

    c.sign_out();
    EXPECT_TRUE(desk.signed_out);
    EXPECT_FALSE(fs::exists(account_file_path()));
    EXPECT_FALSE(fs::exists(desk_home_dir() / "memory-sync.json"));

    // Another account with its own copy: the notes are merged in and sent, not replaced.
    ASSERT_TRUE(write_account("bv_second"));
    service.set_memory("memory", "B\n", 1);
    run_memory_sync(desk.remote.setup);
    EXPECT_EQ(slurp(desk_home_dir() / "MEMORY.md"), "B\nmy notes\n");
    EXPECT_EQ(json_str(service.memory()["memory"], "text"), "B\nmy notes\n");
    bool put = false;
    for (const auto& r : service.requests("/api/desktop/memory"))
      put = put || (r.method == "PUT" && r.header("authorization") == "Bearer bv_second");
    EXPECT_TRUE(put);
  }
}

// ---------------------------------------------------------------- security & privacy

TEST_F(SettingsViewTest, DeleteAllTakesASecondClickWithinFourSeconds) {
  page = settings_page_index::SECURITY;
  const std::string row = "Delete all chats and sessions";
  struct Case {
    std::string name;
    double gap;
    bool deletes;
  };
  const Case cases[] = {{"3.9 s later deletes", 3.9, true}, {"4.0 s later arms again", 4.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk.delete_all_armed_at.reset();
    desk.chats.clear();
    DeskSession chat;
    chat.title = "kept?";
    desk.chats.push_back(std::move(chat));
    frame();
    h->advance(5);  // keeps the subtractions below exact
    ASSERT_TRUE(click(row));
    ASSERT_TRUE(desk.delete_all_armed_at);
    // Arming as if it happened `gap` before the next click's release (a click
    // moves the clock 0.05 s).
    desk.delete_all_armed_at = (h->time() + 0.05) - c.gap;
    ASSERT_TRUE(click(row));
    EXPECT_EQ(desk.chats.empty(), c.deletes);
    EXPECT_EQ(desk.delete_all_armed_at.has_value(), !c.deletes);
  }
}

TEST_F(SettingsViewTest, DeleteAllRemovesFilesSendsTabsHomeAndCountsWhatStayed) {
  const fs::path sessions = home() / "sessions";
  fs::create_directories(sessions);
  auto session = [&](std::string id, bool code) {
    DeskSession s;
    s.id = id;
    s.code = code;
    s.title = id;
    return s;
  };
  std::ofstream(sessions / "1700000000-0001.jsonl") << "{}\n";
  desk.chats.push_back(session("1700000000-0001", false));
  desk.chats.push_back(DeskSession{});  // no id: no file to touch
  // A folder with something in it where the session file should be cannot
  // be removed, for root too.
  fs::create_directories(sessions / "1700000000-0002.jsonl" / "inner");
  desk.code_sessions.push_back(session("1700000000-0002", true));
  desk.tabs = {Tab{.view = {view_kind::CODE, 0}, .back = {{view_kind::CHAT_HOME, 0}}, .forward = {{view_kind::CHAT, 0}}},
               Tab{.view = {view_kind::SETTINGS, 4}, .back = {{view_kind::CHAT, 0}}}};
  desk.active_tab = 1;
  desk.view = desk.tabs[1].view;

  delete_all_chats(desk);
  EXPECT_TRUE(desk.chats.empty());
  EXPECT_TRUE(desk.code_sessions.empty());
  EXPECT_FALSE(fs::exists(sessions / "1700000000-0001.jsonl"));
  EXPECT_EQ(parse_json(slurp(home() / "desk.json")).value_or(json()), json::array());
  EXPECT_EQ(desk.tabs[0].view, (DeskView{view_kind::CHAT_HOME, 0}));
  EXPECT_TRUE(desk.tabs[0].back.empty() && desk.tabs[0].forward.empty());
  EXPECT_EQ(desk.tabs[1].view, (DeskView{view_kind::SETTINGS, 4}));
  EXPECT_EQ(desk.tabs[1].back.size(), 1u);
  ASSERT_TRUE(desk.notice);
  EXPECT_EQ(*desk.notice, "Chats and sessions deleted; 1 could not be removed from this computer");

  fs::remove_all(sessions / "1700000000-0002.jsonl");
  delete_all_chats(desk);
  EXPECT_EQ(desk.notice, "All chats and sessions deleted");
}

// Deleting everything while one chat's turn is inside its model call and
// another waits for an approval: no turn writes its file back, no tool runs,
// and each file goes once its worker has ended.
TEST_F(SettingsViewTest, DeleteAllDuringARunningTurnAndAPendingApproval) {
  using namespace brinvel::testing;
  auto provider = std::make_shared<FakeProvider>();
  set_provider_factory_for_tests([provider](uint64_t, std::string_view) -> Result<ProviderHandle> { return provider; });
  TempDir folder;
  auto started = std::make_shared<Signal>(), release = std::make_shared<Signal>();
  auto write_call = [](const std::string& file) {
    return tool_reply({tool_use_block("c-" + file, "write_file", {{"path", file}, {"content", "x"}})});
  };
  FakeReply running = write_call("running.txt");
  running.started = started;
  running.release = release;
  provider->push(running);
  provider->push(write_call("approved.txt"));

  desk.chats.resize(2);
  for (DeskSession& s : desk.chats) s.folder = folder.path();
  send_message(desk.chats[0], "go", {}, 11, "medium", 2, 1.0);
  ASSERT_TRUE(started->wait());
  send_message(desk.chats[1], "ask first", {}, 11, "medium", 0, 1.0);
  auto waiting_approval = [&] {
    for (const auto& e : desk.chats[1].transcript)
      if (auto* a = std::get_if<entry::Approval>(&e); a && a->answer == 2) return true;
    return false;
  };
  for (int i = 0; i < 5000 && !waiting_approval(); ++i) {
    pump_agent_events(desk.chats[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(waiting_approval());
  std::vector<fs::path> files;
  std::vector<std::shared_ptr<WorkerLife>> lives;
  for (DeskSession& s : desk.chats) {
    ASSERT_TRUE(s.id && s.worker);
    files.push_back(*session_file_path(home(), *s.id));
    lives.push_back(s.worker->life);
  }

  delete_all_chats(desk);
  EXPECT_TRUE(desk.chats.empty());
  EXPECT_EQ(parse_json(slurp(home() / "desk.json")).value_or(json()), json::array());
  EXPECT_EQ(desk.notice, "All chats and sessions deleted");
  EXPECT_TRUE(fs::exists(files[0]));  // its turn is still inside the model call
  release->fire();
  for (auto& life : lives) ASSERT_TRUE(life->wait_ended(10000));
  for (const fs::path& f : files) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(provider->calls(), 2u);
  EXPECT_FALSE(fs::exists(folder.path() / "running.txt"));
  EXPECT_FALSE(fs::exists(folder.path() / "approved.txt"));
  EXPECT_EQ(parse_json(slurp(home() / "desk.json")).value_or(json()), json::array());
  set_provider_factory_for_tests({});
}

TEST_F(SettingsViewTest, ClearBrowsingDataAndFreeBrowsing) {
  page = settings_page_index::SECURITY;
  frame();
  ASSERT_TRUE(click("Clear browsing data"));
  EXPECT_EQ(desk.notice, "Open the browser once before clearing its data");
  // With a browser whose clear fails, the row tells why, not "open it once".
  auto view = std::make_shared<brinvel::testing::FakeWebView>();
  view->refuse = true;
  desk.browser.web_view = view;
  ASSERT_TRUE(click("Clear browsing data"));
  EXPECT_EQ(desk.notice, "refused");
  view->refuse = false;
  ASSERT_TRUE(click("Clear browsing data"));
  EXPECT_EQ(desk.notice, "Browsing data cleared");
  EXPECT_EQ(view->cleared, 1);
  ASSERT_TRUE(click(settings_switch_salt("perm", 0)));
  EXPECT_EQ(saved()["chat_free_browse"], false);
}

// ---------------------------------------------------------------- models

class SettingsModelsTest : public SettingsViewTest {
 protected:
  void SetUp() override {
    SettingsViewTest::SetUp();
    for (const ApiProvider& p : API_PROVIDERS) ::unsetenv(std::string(p.env_var).c_str());
    reset_account_token_for_tests();
  }
  void TearDown() override {
    ::unsetenv("OPENAI_API_KEY");
    SettingsViewTest::TearDown();
  }
};

TEST_F(SettingsModelsTest, OwnAccountRowsFollowSignInAndKeys) {
  using State = ChatgptSignIn::State;
  struct Case {
    ChatgptSignIn sign_in;
    bool ready;
    std::optional<std::string> label;
    std::string description;
    std::string control;  // the button's text or the choice's value
  };
  const Case cases[] = {
      {{State::Idle, ""}, false, {}, "Use your ChatGPT Plus or Pro plan", "Sign in"},
      {{State::InProgress, ""}, false, {}, "Finish signing in, in your browser", "Waiting..."},
      {{State::Failed, "The browser closed"}, false, {}, "The browser closed", "Sign in"},
      {{State::Done, ""}, true, "me@example.com", "Signed in as me@example.com", "Sign out"},
  };
  auto control_text = [](const SettingControl& c) {
    if (auto* b = std::get_if<Button>(&c)) return std::string(b->label);
    if (auto* v = std::get_if<Choice>(&c)) return v->value;
    return std::string("?");
  };
  for (const Case& c : cases) {
    const auto rows = own_account_rows(c.sign_in, c.ready, c.label);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].description, c.description);
    EXPECT_EQ(control_text(rows[0].control), c.control);
  }
  // Key rows: none, from the environment, saved (which hides the environment).
  auto openai = [&] { return own_account_rows({}, false, {})[2]; };
  EXPECT_EQ(openai().label, "OpenAI");
  EXPECT_EQ(openai().description, "Not set");
  ::setenv("OPENAI_API_KEY", "sk-from-the-environment", 1);
  EXPECT_EQ(openai().description, "Using OPENAI_API_KEY");
  EXPECT_EQ(control_text(openai().control), "Add key");
  ASSERT_TRUE(set_api_key(3, "sk-saved-on-disk-123"));
  EXPECT_EQ(openai().description, "Key saved on this computer");
  EXPECT_EQ(control_text(openai().control), "Remove");

  const auto models = model_rows(3);
  ASSERT_EQ(models.size(), MODELS.size());
  for (size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(control_text(models[i].control), i == 3 ? "Default" : "Use") << i;
    if (MODELS[i].provider == 0) EXPECT_EQ(models[i].description, "Sign in to Brinvel to use") << i;
    if (MODELS[i].provider == 1) EXPECT_EQ(models[i].description, "Sign in with ChatGPT above") << i;
  }
}

TEST_F(SettingsModelsTest, AddKeyTogglesTheKeyPopupAtItsRow) {
  page = settings_page_index::MODELS;
  desk.api_key_input = "half typed";
  frame();
  ASSERT_TRUE(click("OpenAI"));  // row 2 of the card
  EXPECT_EQ(desk.popup.kind, PopupKind::ApiKey);
  EXPECT_EQ(desk.popup.arg, 1u);
  const Layout l;
  const float left = l.column.left + l.column.width - 160, top = l.first_card + 22 + 58 * 2;
  EXPECT_EQ(desk.popup.anchor, Rect(left, top, left + 150, top + 58));
  EXPECT_TRUE(desk.api_key_input.empty());
  ASSERT_TRUE(click("OpenAI"));
  EXPECT_EQ(desk.popup.kind, PopupKind::None);
  ASSERT_TRUE(click("xAI (Grok)"));
  EXPECT_EQ(desk.popup.kind, PopupKind::ApiKey);
  EXPECT_EQ(desk.popup.arg, 2u);
}

TEST_F(SettingsModelsTest, RemoveSignOutModelsAndEffort) {
  page = settings_page_index::MODELS;
  ASSERT_TRUE(set_api_key(3, "sk-saved-on-disk-123"));
  frame();
  ASSERT_TRUE(click("OpenAI"));
  EXPECT_FALSE(key_saved(3));
  EXPECT_EQ(desk.notice, "Key removed");

  // Signing out of ChatGPT: a record that cannot be removed says so.
  fs::create_directories(home() / "chatgpt.json" / "inner");
  frame();
  ASSERT_TRUE(click("ChatGPT plan"));
  ASSERT_TRUE(desk.notice);
  EXPECT_TRUE(desk.notice->starts_with("Couldn't sign out of ChatGPT: ")) << *desk.notice;
  fs::remove_all(home() / "chatgpt.json");
  std::ofstream(home() / "chatgpt.json") << "{}";
  frame();
  ASSERT_TRUE(click("ChatGPT plan"));
  EXPECT_FALSE(fs::exists(home() / "chatgpt.json"));
  EXPECT_EQ(desk.notice, "Signed out of ChatGPT");

  ASSERT_TRUE(click(std::string(MODELS[2].label)));
  EXPECT_EQ(saved()["model"], 2);
  EXPECT_EQ(saved()["code_model"], 2);

  desk.settings_scroll = 1e6;  // to the Thinking card at the end
  frame();
  frame();
  for (int want : {3, 0, 1, 2}) {
    ASSERT_TRUE(click("Effort"));
    EXPECT_EQ(saved()["effort"], want);
  }
}

// A key whose removal could not be written stays, and the page says so rather
// than "Key removed". A file-size limit fails the write even for root.
TEST_F(SettingsModelsTest, KeyRemovalThatCannotBeWrittenSaysWhy) {
  page = settings_page_index::MODELS;
  ASSERT_TRUE(set_api_key(3, "sk-saved-on-disk-123"));
  ASSERT_TRUE(set_api_key(4, "xai-saved-on-disk-456"));
  frame();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The frame's own save of settings.json fails the same way; its notice was
  // shown already, so only the key's can appear.
  const auto settings_saved = save_settings(desk.settings);
  if (!settings_saved) desk.settings_save_error = settings_saved.error();
  const bool clicked = click("OpenAI");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(settings_saved);
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(key_saved(3));
  ASSERT_TRUE(desk.notice);
  EXPECT_TRUE(desk.notice->starts_with("Couldn't remove the key: ")) << *desk.notice;
}

TEST_F(SettingsModelsTest, SignInInProgressAsksForAFrameWithinAShortWhile) {
  page = settings_page_index::MODELS;
  desk.chatgpt_sign_in_state->set(ChatgptSignIn{ChatgptSignIn::State::InProgress, ""});
  const FrameOutput& out = frame();
  ASSERT_TRUE(out.repaint_after);
  EXPECT_LE(*out.repaint_after, 0.4);
}

}  // namespace

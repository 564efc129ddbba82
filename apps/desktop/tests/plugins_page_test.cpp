// The plugins page: its row builders and scroll rule as tables, then whole
// desk frames on the headless driver with a fake GitHub on 127.0.0.1:
// installing, searching, the tabs, the connector rows, Remove and scrolling.
// Leaves plugins-all.png, plugins-connectors.png and plugins-skills.png in
// the working folder.
#include "desk/plugins/plugins_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "config.h"
#include "desk/chat/slash_popup.h"
#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/mod/tabs.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "store.h"
#include "support/fake_github.h"
#include "support/program_fonts.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::FakeGitHubRepo;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

// These rules are plain functions called directly, so this test needs neither the window nor the
// fake server. Each table pairs an input with the exact result, so a changed order fails as well
// as a missing row.
TEST(PluginsRowsTest, FiltersAndScrollRule) {
  // A query maps to the indices of the connector rows it keeps, in row order. An empty query keeps
  // all five, and one that matches nothing gives an empty list.
  const std::vector<std::pair<std::string, std::vector<size_t>>> connectors = {
      {"", {0, 1, 2, 3, 4}},      {"mail", {1}},   {"google", {0}},  // "Google Drive"
      {"pull", {3}},              {"zzz", {}},     {"a", {0, 1, 2, 3, 4}},
      {"schedule", {2}},          {"notes", {4}},
  };
  for (const auto& [query, want] : connectors) EXPECT_EQ(filter_connector_rows(query), want) << query;

  const std::vector<SkillInfo> skills = {{"alpha", "First of all"}, {"mailer", "Sorts the inbox"}};
  // Built-in rows get a star in front of their name, so one list of strings checks both the order
  // and where each row came from.
  auto names = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const SlashRow& r : plugin_skill_rows(skills, query)) out.push_back((r.built_in ? "*" : "") + r.name);
    return out;
  };
  // On this page installed skills come before the built-in ones. An empty query keeps both groups.
  EXPECT_EQ(names(""), (std::vector<std::string>{"alpha", "mailer", "*plan", "*grill-me", "*goal", "*review",
                                                 "*explain"}));
  EXPECT_EQ(names("mail"), std::vector<std::string>{"mailer"});
  EXPECT_EQ(names("inbox"), std::vector<std::string>{"mailer"});
  EXPECT_EQ(names("first"), std::vector<std::string>{"alpha"});  // descriptions are lower-cased
  EXPECT_EQ(names("bugs"), std::vector<std::string>{"*review"});
  EXPECT_EQ(names("nothing here"), std::vector<std::string>{});

  struct Scroll {
    float offset, content, visible, d, want;
  };
  // A negative d moves down the page. The new offset is offset - d, held between 0 and content -
  // visible, or at 0 when the content is shorter than the view. With 1000 and 700 the end is 300:
  // 298.5 lies within 2 points of it and becomes 300, while 297 is 3 points short and stays.
  for (Scroll s : {Scroll{0, 500, 700, -50, 0},      // a short page does not scroll
                   Scroll{100, 500, 700, 0, 0},      // nor keeps an old offset
                   Scroll{0, 1000, 700, -120, 120},  // down
                   Scroll{120, 1000, 700, 500, 0},   // up past the top
                   Scroll{0, 1000, 700, -5000, 300}, // down past the end
                   Scroll{0, 1000, 700, -298.5f, 300},  // within 2 points of the end snaps
                   Scroll{0, 1000, 700, -297, 297},
                   Scroll{400, 1000, 700, 0, 300}}) {  // the content shrank
    EXPECT_FLOAT_EQ(plugins_scroll_after(s.offset, s.content, s.visible, s.d), s.want)
        << s.offset << " " << s.content << " " << s.d;
  }

  // Hyphens, letters and digits pass. Names holding a dot or either kind of slash are refused,
  // because the name becomes part of a folder path that Remove deletes.
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"alpha", true}, {"a-b-9", true}, {"..", false}, {"a/b", false}, {"a\\b", false}, {"x.y", false}})
    EXPECT_EQ(removable_skill_name(name), ok) << name;
}

using Tag = ConnectorStatus::Tag;

// Each test gets its own desk, home folder and fake server, while the window is shared by the
// suite. Tests change desk fields directly or send input through the driver, then build a frame,
// because the page reacts only while a frame is built.
class PluginsPageTest : public TempHomeTest {
 protected:
  // One window for the whole program: the icon textures are cached for the
  // process, so they must stay with the context that made them.
  static std::unique_ptr<Headless>& driver() {
    // Starts empty. SetUpTestSuite fills it and TearDownTestSuite resets it, so the window goes
    // when the suite ends and not during static destruction.
    static std::unique_ptr<Headless> h;
    return h;
  }
  static void SetUpTestSuite() {
    auto created = brinvel::testing::headless_with_program_fonts({.size = {1280, 800}});
    // If the window cannot be made, the pointer stays null and the check in SetUp fails each test.
    if (created) driver() = std::move(*created);
  }
  static void TearDownTestSuite() { driver().reset(); }

  void SetUp() override {
    // The base set-up runs first and its tear-down last, so the desk exists only while the base
    // fixture is set up.
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
    // The origins are global to the process. They are saved before being pointed at the fake
    // server, and TearDown puts them back.
    saved_origins = service_origins();
    service_origins().github_api = github.url();
    service_origins().github_raw = github.url();
    // A borrowed pointer: the suite owns the window, so a test must not delete it.
    h = driver().get();
    ASSERT_TRUE(h);
    desk = std::make_unique<Desk>(new_desk());
    desk->settings.sky = false;
    frame();
    // The start-up status refresh must be over before a test sets the rows.
    ASSERT_TRUE(wait_for([&] {
      auto rows = desk->connectors->get();
      return std::none_of(rows.begin(), rows.end(), [](const ConnectorStatus& s) { return s.tag == Tag::Checking; });
    }));
    // Overwrites whatever the refresh found, so each test starts from the same five rows.
    set_connectors({Tag::NotConnected, Tag::NotConnected, Tag::NotConnected, Tag::NotConnected, Tag::NotConnected});
    desk_navigate(*desk, view_kind::PLUGINS, 0);
    for (int i = 0; i < 10; ++i) frame();  // past the view's fade-in
  }
  void TearDown() override {
    // Answers held back by a test are let go first. Otherwise an install thread could still be
    // waiting for one, and the wait below would run to its ten-second limit. A use count of 1
    // means that only the desk still holds the slot.
    github.release();
    // The install thread is never joined: wait until it lets go of its slot,
    // so it writes nothing into the next test's home.
    if (desk) wait_for([&] { return desk->skill_install.use_count() == 1; });
    desk.reset();
    if (h) {
      // The window outlives the test, so a wake callback that refers to the test's local variables
      // must not stay in it for the next one.
      h->ctx().set_wake({});
      h->leave();
    }
    service_origins() = saved_origins;
    ::unsetenv("BRINVEL_URL");
    TempHomeTest::TearDown();
  }

  // Moves the driver's clock on by dt seconds, then builds one whole desk frame. Ten default
  // frames therefore make half a second of page time, however long they really take.
  const FrameOutput& frame(double dt = 0.05) {
    h->advance(dt);
    return h->frame([this](Ui& ui) {
      desk->window_buttons_width = 112;
      desk_ui(*desk, ui);
    });
  }
  template <class F>
  static bool wait_for(F pred) {
    // Unlike frame(), this waits in real time, because the work it watches runs on other threads.
    // It builds no frames, so the condition must be one that can come true without them. After ten
    // seconds it gives up and returns false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void set_connectors(const std::vector<Tag>& tags, const std::vector<std::string>& texts = {}) {
    // There must be a tag for each row, while texts may be shorter: rows past its end get an empty
    // text.
    ConnectorRows rows;
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = {tags[i], i < texts.size() ? texts[i] : ""};
    desk->connectors->set(rows);
  }
  std::optional<WidgetInfo> widget(Id id) const {
    // Looks through the widgets the driver reports. An empty result is how the tests tell that a
    // button was not laid out.
    for (const WidgetInfo& w : h->widgets())
      if (w.id == id) return w;
    return std::nullopt;
  }
  // These ids repeat the way the page builds its own. If the page changes its scheme, widget()
  // finds nothing, so checks that a button is absent would pass without testing anything.
  static Id remove_id(const std::string& name) { return Id::of("ghost").with(Id::of("plug_rm", name)); }
  static Id connect_id(size_t i) { return Id::of("pill", "plug_conn", i); }
  void click(const Rect& r) {
    // Press and release fall in separate frames, so a click takes two frames and 0.1 s of page
    // time. Tests that count seconds must add this.
    h->move(r.center());
    h->press();
    frame();
    h->release();
    frame();
  }
  void click(Id id) {
    // A failed ASSERT leaves only this helper. The test that called it is marked as failed but
    // carries on.
    auto w = widget(id);
    ASSERT_TRUE(w);
    click(w->rect);
  }
  // The page's column and title centre, read off the Install button.
  struct Column {
    float left, right, T;
  };
  Column column() const {
    auto install = h->find("Install");
    EXPECT_TRUE(install);
    const float right = install->rect.right() + 8;
    auto link = h->find("Paste a GitHub link to install a skill");
    EXPECT_TRUE(link);
    // The offsets undo the page's own layout: the column begins 38 left of the link field, and T
    // lies 48 above the top of the Install button. Moving either widget shifts each area measured
    // from this column.
    return {link->rect.left() - 38, right, install->rect.top() - 48};
  }
  // Whether some pixel of `r` passes `test`.
  template <class F>
  bool any_pixel(const Rect& r, F test) const {
    // Takes a new screenshot on each call and cuts the rectangle to the picture, so an area wholly
    // outside it gives false. The right and bottom edges are not included.
    ImageRgba shot = h->screenshot();
    for (int y = std::max(0, int(r.top())); y < std::min(shot.height, int(r.bottom())); ++y)
      for (int x = std::max(0, int(r.left())); x < std::min(shot.width, int(r.right())); ++x)
        if (test(shot.at(x, y))) return true;
    return false;
  }
  // The limits are loose so that blended text edges still count. Red must be below 140 here and
  // above 190 in the next two, so no pixel passes as green and also as red or amber.
  static bool greenish(Color32 c) { return c.g > 170 && c.r < 140 && c.b < 170; }
  static bool reddish(Color32 c) { return c.r > 190 && c.g < 150 && c.b < 150; }
  static bool amberish(Color32 c) { return c.r > 190 && c.g > 130 && c.g < 215 && c.b < 90; }
  // The busy mark's pieces light in turn, so some are dim.
  static bool bluish(Color32 c) { return c.b > 90 && c.b > c.r + 25 && c.b > c.g + 15; }
  bool status_line(bool (*test)(Color32)) const {
    Column col = column();
    // The install message is looked for in a band 16 points high, starting 90 below T.
    return any_pixel(Rect(col.left, col.T + 90, col.left + 400, col.T + 106), test);
  }
  SkillInstallState::Tag slot_tag() const { return desk->skill_install->get().tag; }
  bool install_finished() const {
    // Waits only until the state is no longer Installing. A failure ends the wait too, so callers
    // check the result themselves.
    return wait_for([&] { return slot_tag() != SkillInstallState::Tag::Installing; });
  }

  ServiceOrigins saved_origins;
  FakeHttpServer github;
  Headless* h = nullptr;
  std::unique_ptr<Desk> desk;
};

// A link made only of spaces and tabs counts as blank, just like an empty one.
TEST_F(PluginsPageTest, BlankLinkIgnoresClicksAndEnter) {
  for (std::string link : {"", "   \t  "}) {
    desk->install_link = link;
    frame();
    auto install = h->find("Install");
    ASSERT_TRUE(install);
    EXPECT_FALSE(install->enabled);
    // Sampled 3 points in from the left edge, to read the button's fill and not its label.
    EXPECT_EQ(h->pixel({install->rect.left() + 3, install->rect.center().y}), Color32::grey(46));
    click(install->rect);
    auto field = h->find("Paste a GitHub link to install a skill");
    ASSERT_TRUE(field);
    click(field->rect);
    h->key(Key::Enter);
    frame();
    frame();
    EXPECT_EQ(slot_tag(), SkillInstallState::Tag::Idle) << "'" << link << "'";
  }
  // The idle state alone would not rule out a request, so the server's own count is checked too.
  EXPECT_EQ(github.request_count(), 0u);

  // Enter in the field with a link starts the install.
  desk->install_link = "https://gitlab.com/o/r";
  frame();
  // The click gives the field the keyboard, which the Enter that follows needs.
  click(h->find("Paste a GitHub link to install a skill")->rect);
  h->key(Key::Enter);
  frame();
  ASSERT_TRUE(install_finished());
  EXPECT_EQ(desk->skill_install->get(),
            (SkillInstallState{SkillInstallState::Tag::Failed, "Paste a github.com link"}));
  // The result arrived between frames, so one more frame is needed before the message can be seen
  // in a screenshot.
  frame();
  EXPECT_TRUE(status_line(reddish));
  EXPECT_FALSE(status_line(greenish));
}

TEST_F(PluginsPageTest, InstallsOnceAndListsTheSkillsInTheFrameItIsDone) {
  FakeGitHubRepo repo{.files = {{"skills/a/SKILL.md", "---\nname: a\ndescription: Skill A\n---\n"},
                                {"skills/b/SKILL.md", "---\nname: b\ndescription: Skill B\n---\n"}}};
  // The root listing waits, so the second press lands while installing.
  repo.failing[""] = FakeResponse{.body = R"([{"name":"skills","path":"skills","type":"dir"}])",
                                  .stall_before_head = true};
  repo.publish(github);
  // The callback may run on the install thread as well as this one, so the counter is atomic. The
  // comparison adds 1 for a wake from another thread and 0 for one from this thread.
  std::atomic<int> off_thread_wakes = 0;
  const auto ui_thread = std::this_thread::get_id();
  h->ctx().set_wake([&] { off_thread_wakes += std::this_thread::get_id() != ui_thread; });

  // The spaces around the link check that it is trimmed for the install while the field's own text
  // is left as typed.
  desk->install_link = "  https://github.com/o/r  ";
  desk->plugins_tab = 2;  // the rows fit the window
  frame();
  auto install = h->find("Install");
  ASSERT_TRUE(install && install->enabled);
  click(install->rect);
  EXPECT_EQ(slot_tag(), SkillInstallState::Tag::Installing);
  // Waits until the first request has reached the server, so the second press surely falls during
  // a running install.
  ASSERT_TRUE(github.wait_for_requests(1));
  click(install->rect);
  EXPECT_FALSE(h->find("Install")->enabled);
  EXPECT_EQ(desk->install_link, "  https://github.com/o/r  ");  // the field keeps its text
  EXPECT_FALSE(widget(remove_id("a")));

  github.release();
  ASSERT_TRUE(install_finished());
  EXPECT_TRUE(wait_for([&] { return off_thread_wakes > 0; }));  // the thread woke the window
  // A single frame has to be enough for the page to show both the message and the new rows.
  frame();
  EXPECT_EQ(desk->skill_install->get(),
            (SkillInstallState{SkillInstallState::Tag::Done, "Installed a, b. Type /a in a chat to use it."}));
  EXPECT_TRUE(status_line(greenish));
  EXPECT_TRUE(widget(remove_id("a")));
  EXPECT_TRUE(widget(remove_id("b")));
  // A second install would have asked for the root listing again, so exactly one listing shows
  // that the second press did nothing.
  size_t root_listings = 0;
  for (const auto& r : github.requests()) root_listings += r.path == repo.contents_prefix();
  EXPECT_EQ(root_listings, 1u);
  // The slash popup lists them too.
  std::vector<std::string> popup;
  for (const SlashRow& r : slash_rows(*desk, "/")) popup.push_back(r.name);
  // The popup puts the built-in commands first and the installed skills after them, the reverse of
  // the plugins page.
  EXPECT_EQ(popup, (std::vector<std::string>{"plan", "grill-me", "goal", "review", "explain", "a", "b"}));
  std::vector<SkillInfo> want = {{"a", "Skill A"}, {"b", "Skill B"}};
  EXPECT_EQ(cached_skills(*desk), want);

  // Read once: a folder made by hand shows only after the next install or removal.
  ASSERT_TRUE(save_skill(home_dir(), "handmade", "By hand", "x"));
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(widget(remove_id("handmade")));
  EXPECT_EQ(cached_skills(*desk), want);
}

// One tab and query with the rows they should leave. pills holds the indices of the connector rows
// shown, and removable the saved skills that have a Remove button. skill_rows counts built-in
// skills too, so two saved ones make 7. An empty picture means no screenshot is written.
struct ViewCase {
  size_t tab;
  std::string query;
  std::vector<size_t> pills;
  std::vector<std::string> removable;
  size_t skill_rows;  // SIZE_MAX: no skills section
  std::string picture;
};

TEST_F(PluginsPageTest, SearchAndTabsChooseTheRows) {
  ASSERT_TRUE(save_skill(home_dir(), "alpha", "First of all", "x"));
  ASSERT_TRUE(save_skill(home_dir(), "mailer", "Sorts the inbox", "x"));
  // SetUp has already drawn the page, so the skill list was read before these two were saved.
  // Dropping it makes the next frame read the folder again.
  desk->skill_list.reset();
  const std::vector<ViewCase> cases = {
      {0, "", {0, 1, 2, 3, 4}, {"alpha", "mailer"}, 7, "plugins-all.png"},
      {0, "mail", {1}, {"mailer"}, 1, ""},
      {0, " MAIL ", {1}, {"mailer"}, 1, ""},
      {0, "zzz", {}, {}, 0, ""},
      {1, "", {0, 1, 2, 3, 4}, {}, SIZE_MAX, "plugins-connectors.png"},
      {1, "zzz", {}, {}, SIZE_MAX, ""},
      {2, "", {}, {"alpha", "mailer"}, 7, "plugins-skills.png"},
      {2, "plan", {}, {}, 1, ""},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.tab);
    SCOPED_TRACE(c.query);
    // The tab is changed by a real click, while the query is set directly. The cases run on the
    // same desk, so each must set both.
    click(Id::of("plug_tab", c.tab));
    desk->plugins_query = c.query;
    for (int i = 0; i < 6; ++i) frame();  // the tab highlight's slide
    EXPECT_EQ(desk->plugins_tab, c.tab);
    std::vector<size_t> pills;
    for (size_t i = 0; i < 5; ++i)
      if (widget(connect_id(i))) pills.push_back(i);
    EXPECT_EQ(pills, c.pills);
    std::vector<std::string> removable;
    for (const std::string name : {"alpha", "mailer"})
      if (widget(remove_id(name))) removable.push_back(name);
    EXPECT_EQ(removable, c.removable);

    // The content height tells which sections were laid out.
    const float head = 104;
    // With all rows on tab 0 the sum is 104 + 90 + 350 + 26 = 570, then 22 + 64 x 7 = 470 for the
    // skills, and 120 below makes 1160. Without connector rows that part counts 68, on the skills
    // tab too.
    float bottom = head + (c.pills.empty() ? 68 : 90 + 70 * c.pills.size() + 26);
    if (c.skill_rows != SIZE_MAX) bottom += c.skill_rows == 0 ? 66 : 22 + 64 * c.skill_rows;
    EXPECT_FLOAT_EQ(desk->plugins_height, bottom + 120);

    if (!c.picture.empty()) {
      ASSERT_TRUE(write_png(c.picture, h->screenshot()));
    }
  }
}

TEST_F(PluginsPageTest, ConnectorRowsFollowTheirStatus) {
  set_connectors({Tag::Checking, Tag::Connected, Tag::NotConnected, Tag::Unavailable, Tag::Waiting},
                 {"", "ann@example.com", "", "Sign in to Brinvel to connect", ""});
  desk->plugins_tab = 1;
  for (int i = 0; i < 6; ++i) frame();
  // No label means the row has no button at all, as while checking or waiting. An unavailable
  // connector still reads Connect.
  const std::vector<std::optional<std::string>> labels = {std::nullopt, "Disconnect", "Connect", "Connect",
                                                          std::nullopt};
  for (size_t i = 0; i < 5; ++i) {
    auto w = widget(connect_id(i));
    EXPECT_EQ(w ? std::optional(w->label) : std::nullopt, labels[i]) << i;
  }
  Column col = column();
  // Uses the same 104 and 90 as the height check above, then 70 per row and half a row. Row 0 is
  // centred at T + 229 and row 4 at T + 509.
  auto row_centre = [&](size_t k) { return col.T + 104 + 90 + 70 * k + 35; };
  auto status = [&](size_t k) { return Rect(col.left + 42, row_centre(k) + 4, col.left + 400, row_centre(k) + 18); };
  EXPECT_TRUE(any_pixel(status(1), greenish));
  EXPECT_TRUE(any_pixel(status(4), amberish));
  // A row that is not waiting must show no amber, which proves the colour found in row 4 comes
  // from its status.
  EXPECT_FALSE(any_pixel(status(2), amberish));
  // The two rows without a button show the busy mark instead, looked for in a 20-point square near
  // the right end.
  for (size_t k : {0, 4}) {
    const float c = row_centre(k);
    EXPECT_TRUE(any_pixel(Rect(col.right - 40, c - 10, col.right - 20, c + 10), bluish)) << k;
  }
}

TEST_F(PluginsPageTest, RemoveNeedsAConfirmWithinThreeSeconds) {
  for (const char* name : {"alpha", "beta"}) ASSERT_TRUE(save_skill(home_dir(), name, "d", "x"));
  fs::create_directories(home_dir() / "skills" / "x.y");
  {
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // page reads it.
    std::ofstream(home_dir() / "skills" / "x.y" / "SKILL.md") << "---\nname: x.y\ndescription: dotted\n---\n";
  }
  desk->skill_list.reset();
  desk->plugins_tab = 2;
  frame();

  // Remove, then Confirm 2.5 s later: the folder goes.
  click(remove_id("alpha"));
  frame();
  EXPECT_EQ(widget(remove_id("alpha"))->label, "Confirm");
  // The frame before and the one after add 0.05 s each, which makes 2.5 s since the first click.
  // The second click's own frames bring its release to 2.6 s, still under 3.
  h->advance(2.4);
  frame();
  EXPECT_EQ(widget(remove_id("alpha"))->label, "Confirm");
  click(remove_id("alpha"));
  EXPECT_FALSE(fs::exists(home_dir() / "skills" / "alpha"));
  EXPECT_EQ(desk->notice, "Removed /alpha");
  frame();
  EXPECT_FALSE(widget(remove_id("alpha")));

  // Armed, then left alone for 3 s: it reads Remove again and a press only re-arms.
  click(remove_id("beta"));
  frame();
  EXPECT_EQ(widget(remove_id("beta"))->label, "Confirm");
  // With the frames around it this comes to 3.15 s, just past the limit.
  h->advance(3.05);
  frame();
  EXPECT_EQ(widget(remove_id("beta"))->label, "Remove");
  click(remove_id("beta"));
  frame();
  EXPECT_EQ(widget(remove_id("beta"))->label, "Confirm");
  EXPECT_TRUE(fs::exists(home_dir() / "skills" / "beta"));

  // A name that would reach outside its folder is left alone.
  desk->notice.reset();
  // The row does have a button, or click() would fail. Two quick clicks would delete a skill with
  // an ordinary name, so the folder survives only because the name is refused.
  click(remove_id("x.y"));
  click(remove_id("x.y"));
  EXPECT_TRUE(fs::exists(home_dir() / "skills" / "x.y" / "SKILL.md"));
  EXPECT_FALSE(desk->notice);
}

TEST_F(PluginsPageTest, ScrollingStopsAtBothEnds) {
  // Two digits keep the order by name the same as the order by number.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_skill(home_dir(), fmt::format("skill-{:02}", i), "d", "x"));
  desk->skill_list.reset();
  frame();
  frame();
  // The wheel acts where the pointer is, so it is first put over the page, 200 points below the
  // Install button.
  const Vec2 inside = h->find("Install")->rect.center() + Vec2(0, 200);
  h->move(inside);
  h->scroll({0, -100000});
  frame();
  // The end is read from the desk and not worked out here. The next scroll must leave it exactly
  // as it is.
  const float bottom = desk->plugins_scroll;
  EXPECT_GT(bottom, 0);
  h->scroll({0, -500});
  frame();
  EXPECT_FLOAT_EQ(desk->plugins_scroll, bottom);
  // The content below the page ends 120 points past the last row, so the
  // last row sits inside the view.
  EXPECT_TRUE(widget(remove_id("skill-19")));
  h->scroll({0, 100000});
  frame();
  EXPECT_FLOAT_EQ(desk->plugins_scroll, 0);

  // A page shorter than the view stays put.
  desk->plugins_query = "mail";
  // One connector row makes the page 104 + 90 + 70 + 26 + 120 = 410 points high, well short of the
  // 800-point window.
  desk->plugins_tab = 1;
  frame();
  h->scroll({0, -500});
  frame();
  EXPECT_FLOAT_EQ(desk->plugins_scroll, 0);
}

}  // namespace

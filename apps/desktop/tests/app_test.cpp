// The application object on the headless driver with a fake clock: the
// intro's skip rule and its 10 s decision, login completion, sign-out, the
// first desk frame's window size, zoom and F11, the two diagnostics, and
// leaving while a skill install waits on a fake GitHub on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "account.h"
#include "app.h"
#include "base/files.h"
#include "config.h"
#include "desk/browser/bridge.h"
#include "desk/mod/desk.h"
#include "desk/plugins/plugins_page.h"
#include "desk/system/settings.h"
#include "desk/system/wake.h"
#include "gui/headless.h"
#include "support/fake_github.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::FakeGitHubRepo;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

const char* const APP_ENV[] = {"BRINVEL_START", "BRINVEL_PERF", "BRINVEL_SNAP", "BRINVEL_URL", "ANTHROPIC_API_KEY",
                               "OPENAI_API_KEY", "XAI_API_KEY", "GEMINI_API_KEY", "DEEPSEEK_API_KEY",
                               "OPENROUTER_API_KEY", "ANTHROPIC_AUTH_TOKEN"};

class AppTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    for (const char* name : APP_ENV) ::unsetenv(name);
    // Nothing in these tests may reach beyond the machine.
    ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
    reset_account_token_for_tests();
    reset_snapshot_slot_for_tests();
    auto created = Headless::create();
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
  }
  void TearDown() override {
    h.reset();
    for (const char* name : APP_ENV) ::unsetenv(name);
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }
  void make_app() { app = std::make_unique<AppState>(new_app(h->ctx())); }
  const FrameOutput& frame_at(double t) {
    h->advance(t - h->time());
    return h->frame([this](Ui& ui) { app_update(*app, ui); });
  }
  template <class T>
  std::vector<T> sent() const {
    std::vector<T> out;
    for (const ViewportCommand& c : h->output().commands)
      if (auto* v = std::get_if<T>(&c)) out.push_back(*v);
    return out;
  }

  std::unique_ptr<Headless> h;
  std::unique_ptr<AppState> app;
};

}  // namespace

TEST_F(AppTest, WindowOptionsAndTheBundledIcon) {
  auto o = brinvel_window_options();
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->title, "Brinvel");
  EXPECT_EQ(o->app_id, "Brinvel");
  EXPECT_EQ(o->inner_size, Vec2(884, 552));
  EXPECT_EQ(o->min_inner_size, Vec2(884, 552));
  EXPECT_FALSE(o->decorated);
  EXPECT_TRUE(o->transparent);
  EXPECT_EQ(o->samples, 4);
  EXPECT_TRUE(o->centered);
  EXPECT_TRUE(o->clear.is_transparent());
  ASSERT_TRUE(o->icon);
  EXPECT_EQ(o->icon->width, 96);
  EXPECT_EQ(o->icon->height, 96);
}

// Input during the intro: a press below the 42-point title band or any key
// before 7.6 s moves the intro to 7.6 s; nothing else does.
TEST_F(AppTest, IntroSkipRule) {
  struct Case {
    const char* name;
    double at;
    std::optional<Vec2> press;
    bool key;
    bool skips;
  };
  const Case cases[] = {
      {"press in the title band", 2.0, Vec2(300, 20), false, false},
      {"press just inside the band", 2.0, Vec2(300, 42), false, false},
      {"press below the band", 2.0, Vec2(300, 43), false, true},
      {"key", 2.0, std::nullopt, true, true},
      {"press after 7.6 s", 9.0, Vec2(300, 200), false, false},
      {"key after 7.6 s", 9.0, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    make_app();
    ASSERT_EQ(app->screen, Screen::Intro);
    frame_at(1.0);
    EXPECT_EQ(app->intro_started_at, 1.0);
    h->advance(c.at - 1.0);
    if (c.press) {
      h->move(*c.press);
      h->press();
      h->release();
    }
    if (c.key) h->key(Key::A);
    frame_at(c.at);
    EXPECT_NEAR(app->intro_started_at, c.skips ? c.at - 7.6 : 1.0, 1e-9);
    EXPECT_EQ(h->output().repaint_after, std::optional<double>(0.0)) << "the intro runs without input";
    TearDown();
  }
}

// At 10 s: the desk with a stored token or a ready provider, else the login page.
TEST_F(AppTest, TenSecondDecision) {
  struct Case {
    const char* name;
    bool token;
    bool provider;
    Screen want;
  };
  const Case cases[] = {
      {"nothing set up", false, false, Screen::Login},
      {"account token", true, false, Screen::Desk},
      {"provider key", false, true, Screen::Desk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.token) ASSERT_TRUE(write_account("bv_token"));
    if (c.provider) ::setenv("ANTHROPIC_API_KEY", "sk-ant-test-key", 1);
    make_app();
    frame_at(0.5);
    frame_at(9.5);
    EXPECT_EQ(app->screen, Screen::Intro);
    frame_at(10.6);
    EXPECT_EQ(app->screen, c.want);
    TearDown();
  }
}

TEST_F(AppTest, LoginCompletionStoresTheCappedModel) {
  make_app();
  app->screen = Screen::Login;
  app->login.chosen_model = 25;
  complete_login(*app);
  EXPECT_EQ(app->desk->settings.model, 21u);
  EXPECT_EQ(app->desk->settings.code_model, 21u);
  EXPECT_FALSE(app->login.chosen_model);
  Settings stored;
  load_settings(stored);
  EXPECT_EQ(stored.model, 21u);
  EXPECT_EQ(stored.code_model, 21u);

  // Without a chosen model nothing is written.
  fs::remove(home() / "settings.json");
  app->desk->settings.model = 3;
  complete_login(*app);
  EXPECT_EQ(app->desk->settings.model, 3u);
  EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

TEST_F(AppTest, SignOutReturnsToTheLoginPageAtTheStartSize) {
  ::setenv("BRINVEL_START", "desk", 1);
  make_app();
  h->set_window({.monitor_size = Vec2(1920, 1080)});
  frame_at(0.1);
  ASSERT_EQ(app->screen, Screen::Desk);
  ASSERT_TRUE(app->desk_window_sized);
  app->login.link->set(LinkSignIn{.state = LinkSignIn::State::SignedIn});
  app->desk->browser.open = true;
  app->desk->signed_out = true;
  frame_at(0.2);
  EXPECT_EQ(app->screen, Screen::Login);
  EXPECT_FALSE(app->desk->signed_out);
  EXPECT_FALSE(app->desk->browser.open);
  EXPECT_FALSE(app->desk_window_sized);
  EXPECT_EQ(app->login.link->get().state, LinkSignIn::State::Idle) << "the login page starts over";
  auto sizes = sent<viewport::InnerSize>();
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes[0].size, Vec2(884, 552));
  EXPECT_TRUE(sent<viewport::OuterPosition>().empty()) << "not re-centred";
}

TEST_F(AppTest, FirstDeskFrameSizesTheWindowOnceTheMonitorIsKnown) {
  ::setenv("BRINVEL_START", "desk", 1);
  make_app();
  frame_at(0.1);
  EXPECT_TRUE(sent<viewport::InnerSize>().empty()) << "an unknown monitor postpones the sizing";
  EXPECT_FALSE(app->desk_window_sized);
  h->set_window({.monitor_size = Vec2(1920, 1080)});
  frame_at(0.2);
  auto sizes = sent<viewport::InnerSize>();
  auto positions = sent<viewport::OuterPosition>();
  ASSERT_EQ(sizes.size(), 1u);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_NEAR(sizes[0].size.x, 1766.4f, 0.01f);
  EXPECT_NEAR(sizes[0].size.y, 949.44f, 0.01f);
  EXPECT_NEAR(positions[0].pos.x, 76.8f, 0.01f);
  EXPECT_NEAR(positions[0].pos.y, 41.28f, 0.01f);
  frame_at(0.3);
  EXPECT_TRUE(sent<viewport::InnerSize>().empty()) << "once per stay on the desk";
}

TEST_F(AppTest, ZoomAndFullScreenOnTheDesk) {
  ::setenv("BRINVEL_START", "desk", 1);
  make_app();
  app->desk->settings.zoom = 3;
  frame_at(0.1);
  frame_at(0.2);
  EXPECT_FLOAT_EQ(h->ctx().zoom_factor(), 1.25f);
  // Within 0.001 of the setting the toolkit's zoom is left alone.
  app->desk->settings.zoom = 1;
  h->ctx().set_zoom_factor(1.0005f);
  frame_at(0.3);
  frame_at(0.4);
  EXPECT_FLOAT_EQ(h->ctx().zoom_factor(), 1.0005f);

  for (bool fullscreen : {false, true}) {
    h->set_window({.fullscreen = fullscreen});
    h->key(Key::F11);
    frame_at(h->time() + 0.1);
    auto f = sent<viewport::Fullscreen>();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].on, !fullscreen);
  }
}

TEST_F(AppTest, StartVariableDecidesTheFirstScreen) {
  struct Case {
    const char* value;  // nullptr: unset
    Screen screen;
    size_t chats_view_kind;
  };
  const Case cases[] = {
      {nullptr, Screen::Intro, view_kind::CHAT_HOME},
      {"desk", Screen::Desk, view_kind::CHAT_HOME},
      {"", Screen::Desk, view_kind::CHAT_HOME},
      {"code", Screen::Desk, view_kind::CODE_HOME},
      {"\xff\xfe", Screen::Intro, view_kind::CHAT_HOME},  // not valid text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) ::setenv("BRINVEL_START", c.value, 1);
    else ::unsetenv("BRINVEL_START");
    make_app();
    EXPECT_EQ(app->screen, c.screen);
    EXPECT_EQ(app->desk->view.kind, c.chats_view_kind);
  }
}

TEST_F(AppTest, PerfLinesDuringTheFirstThirteenSeconds) {
  EXPECT_EQ(perf_line(0.016, 16.666), "0.016 16.67\n");
  const fs::path log = home() / "perf.txt";
  ::setenv("BRINVEL_PERF", log.c_str(), 1);
  ::setenv("BRINVEL_START", "desk", 1);
  make_app();
  for (double t : {0.0, 0.016, 0.5, 12.999, 13.0, 14.0}) frame_at(t);
  auto text = read_file_bytes(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "0.000 0.00\n0.016 16.00\n0.500 484.00\n12.999 12499.00\n");

  // An unwritable path (a folder) is ignored.
  ::setenv("BRINVEL_PERF", home().c_str(), 1);
  make_app();
  frame_at(15.0);
}

TEST_F(AppTest, SnapshotsNamedBySlotWithGapsAndAHeader) {
  const fs::path snaps = home() / "snaps";
  fs::create_directories(snaps);
  ::setenv("BRINVEL_SNAP", snaps.c_str(), 1);
  ::setenv("BRINVEL_START", "desk", 1);
  make_app();
  for (double t : {0.0, 0.1, 0.75, 2.2, 2.3, 12.95, 13.2}) {
    frame_at(t);
    EXPECT_EQ(h->output().repaint_after, std::optional<double>(0.0)) << "frames keep coming at " << t;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(snaps)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f000.ppm", "f001.ppm", "f003.ppm", "f018.ppm"}));
  auto bytes = read_file_bytes(snaps / "f003.ppm");
  ASSERT_TRUE(bytes);
  const std::string header = "P6 884 552 255\n";
  ASSERT_TRUE(bytes->starts_with(header));
  EXPECT_EQ(bytes->size(), header.size() + 884u * 552u * 3u);
  // The app's background (grey 33) shows in the middle of the bottom edge.
  const size_t at = header.size() + (550u * 884u + 442u) * 3u;
  EXPECT_EQ(static_cast<unsigned char>((*bytes)[at]), 28u);

  // A folder that cannot be written is ignored.
  ::setenv("BRINVEL_SNAP", (home() / "missing" / "deeper").c_str(), 1);
  reset_snapshot_slot_for_tests();
  make_app();
  frame_at(14.0);
  frame_at(0.0);
}

// The window closes while an install waits on GitHub, which answers only
// after the test lets it. Leaving must not wait for the install, and the
// install ending later must not ask the gone (or going) window for a frame.
TEST_F(AppTest, LeavingDuringASkillInstallNeitherWaitsForItNorWakesTheWindow) {
  const ServiceOrigins saved = service_origins();
  for (const bool window_goes : {false, true}) {
    SCOPED_TRACE(window_goes);
    if (!h) h = std::move(Headless::create().value());
    FakeHttpServer github;
    service_origins().github_api = github.url();
    service_origins().github_raw = github.url();
    FakeGitHubRepo repo{.files = {{"SKILL.md", "---\nname: a\n---\n"}}};
    repo.failing[""] = FakeResponse{.body = "[]", .stall_before_head = true};
    repo.publish(github);

    make_app();
    app->desk->install_link = "https://github.com/o/r";
    h->frame([this](Ui& ui) { EXPECT_TRUE(start_skill_install(*app->desk, ui)); });
    const SkillInstallSlot slot = app->desk->skill_install;
    ASSERT_TRUE(github.wait_for_requests(1));
    std::atomic<int> wakes = 0;
    h->ctx().set_wake([&] { ++wakes; });

    // What the window's loop does when it closes; the fake answers only after
    // the desk is gone, or after 20 s when the desk waits for the install.
    app_on_exit(*app, true);
    if (window_goes) {
      std::promise<void> desk_gone;
      std::atomic<bool> released_first = false;
      auto watchdog = std::async(std::launch::async, [&, gone = desk_gone.get_future()] {
        if (gone.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
        released_first = true;
        github.release();
      });
      app.reset();
      desk_gone.set_value();
      watchdog.wait();
      EXPECT_FALSE(released_first) << "the desk waited for the install";
      h.reset();
    }
    github.release();
    // The thread has ended once it let go of its arguments: the slot is held
    // only here and by the desk, if it is left.
    const long held = app ? 2 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slot.use_count() > held && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(slot.use_count(), held);
    EXPECT_NE(slot->get().tag, SkillInstallState::Tag::Installing);
    if (!window_goes) {
      EXPECT_EQ(wakes, 0);
      h->ctx().set_wake({});
    }
    app.reset();
  }
  service_origins() = saved;
}

// Other threads wake the loop through the app's hooks (the browser bridge and
// desk notices here; MCP tasks alike). The window goes before _Exit, so once
// the app has left, a late wake must not reach it.
TEST_F(AppTest, WakesAfterLeavingReachNoWindow) {
  make_app();
  std::atomic<int> wakes = 0;
  h->ctx().set_wake([&] { ++wakes; });
  connect_wakes(*app, h->ctx());
  wake_desk();
  browser_bridge().wake();
  EXPECT_EQ(wakes, 2);
  app_on_exit(*app, true);
  wake_desk();
  browser_bridge().wake();
  EXPECT_EQ(wakes, 2);
  h->ctx().set_wake({});
}

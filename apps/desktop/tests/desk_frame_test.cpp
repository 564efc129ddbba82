// One desk frame at a time on the headless driver with a fake clock:
// shortcuts, Escape, notices, the attention request, the signed-out path,
// dictation results, pasted images, the step limit and the repaint policy.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config.h"
#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/mod/notices.h"
#include "desk/mod/run.h"
#include "desk/mod/tabs.h"
#include "desk/mod/worker.h"
#include "desk/remote/memory_sync.h"
#include "gui/headless.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::FakeProvider;
using brinvel::testing::Signal;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

class DeskFrameTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
    provider = std::make_shared<FakeProvider>();
    set_provider_factory_for_tests([this](uint64_t, std::string_view) -> Result<ProviderHandle> { return provider; });
    auto created = Headless::create({.size = {1280, 800}});
    ASSERT_TRUE(created) << created.error();
    h = std::move(*created);
    desk = std::make_unique<Desk>(new_desk());
    desk->settings.sky = false;
    frame();  // the first desk frame
  }
  void TearDown() override {
    for (auto* list : {&desk->chats, &desk->code_sessions})
      for (DeskSession& s : *list) retire_session(s);
    desk.reset();
    h.reset();
    set_provider_factory_for_tests({});
    ::unsetenv("BRINVEL_URL");
    TempHomeTest::TearDown();
  }
  const FrameOutput& frame(double dt = 0.05) {
    h->advance(dt);
    return h->frame([this](Ui& ui) {
      desk->window_buttons_width = 112;
      desk_ui(*desk, ui);
    });
  }
  size_t attention_requests() const {
    size_t n = 0;
    for (const ViewportCommand& c : h->output().commands) n += std::holds_alternative<viewport::RequestAttention>(c);
    return n;
  }
  DeskSession& add_chat(const std::string& title) {
    DeskSession s;
    s.title = title;
    s.folder = home() / "chats";
    desk->chats.push_back(std::move(s));
    return desk->chats.back();
  }
  // Frames until `pred` holds or 10 s of real time pass.
  template <class F>
  bool frames_until(F pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      frame();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<FakeProvider> provider;
  std::unique_ptr<Headless> h;
  std::unique_ptr<Desk> desk;
};

const Modifiers CTRL{.ctrl = true};

}  // namespace

TEST_F(DeskFrameTest, FirstFrameLoadsTheLogosOnce) {
  EXPECT_EQ(desk->connector_logos.size(), 5u);
  auto first = desk->connector_logos;
  frame();
  EXPECT_EQ(desk->connector_logos, first);
}

TEST_F(DeskFrameTest, Shortcuts) {
  // Ctrl+K opens the overlay; again while open empties the query and restarts it.
  h->key(Key::K, CTRL);
  frame();
  ASSERT_TRUE(desk->search_opened_at);
  const double opened = *desk->search_opened_at;
  desk->search_query = "abc";
  h->key(Key::K, CTRL);
  frame();
  EXPECT_EQ(desk->search_query, "");
  EXPECT_GT(*desk->search_opened_at, opened);
  desk->search_opened_at.reset();

  // Ctrl+N empties the current mode's input and goes to its home.
  struct Mode {
    uint64_t from_kind;
    uint64_t home;
  };
  for (Mode m : {Mode{view_kind::CODE_HOME, view_kind::CODE_HOME}, Mode{view_kind::PROJECTS, view_kind::CHAT_HOME}}) {
    desk_navigate(*desk, m.from_kind, 0);
    desk->chat_input = "chat text";
    desk->code_input = "code text";
    h->key(Key::N, CTRL);
    frame();
    const bool code = m.home == view_kind::CODE_HOME;
    EXPECT_EQ(desk->code_input, code ? "" : "code text");
    EXPECT_EQ(desk->chat_input, code ? "chat text" : "");
    EXPECT_EQ(desk->view.kind, m.home);
  }

  h->key(Key::Comma, CTRL);
  frame();
  EXPECT_EQ(desk->view, (DeskView{view_kind::SETTINGS, 0}));

  const bool open = desk->settings.sidebar_open;
  h->key(Key::B, CTRL);
  frame();
  EXPECT_EQ(desk->settings.sidebar_open, !open);
  EXPECT_FALSE(fs::exists(home() / "settings.json")) << "Ctrl+B writes nothing";

  h->key(Key::T, CTRL);
  frame();
  EXPECT_EQ(desk->tabs.size(), 2u);
  EXPECT_EQ(desk->active_tab, 1u);
  h->key(Key::Tab, CTRL);
  frame();
  EXPECT_EQ(desk->active_tab, 0u) << "Ctrl+Tab wraps around";
  h->key(Key::W, CTRL);
  frame();
  EXPECT_EQ(desk->tabs.size(), 1u);
}

TEST_F(DeskFrameTest, EscapeClosesPopupThenOverlayThenRename) {
  desk->popup = Popup{.kind = PopupKind::UserMenu};
  desk->search_opened_at = 1.0;
  desk->rename_text = "new title";
  h->key(Key::Escape);
  frame();
  EXPECT_EQ(desk->popup.kind, PopupKind::None);
  EXPECT_TRUE(desk->search_opened_at);
  EXPECT_TRUE(desk->rename_text);
  h->key(Key::Escape);
  frame();
  EXPECT_FALSE(desk->search_opened_at);
  EXPECT_TRUE(desk->rename_text);
  h->key(Key::Escape);
  frame();
  EXPECT_FALSE(desk->rename_text);
}

// The permission popup's keys 1 to 3 are its own only while no text field has
// the keyboard: a digit typed into the search overlay is text, and the mode,
// the file and the popup stay as they were. A rename under the open popup
// does not have the keyboard: the popup owns it.
TEST_F(DeskFrameTest, PermissionDigitsTypedIntoAFieldStayText) {
  DeskSession s;
  s.title = "Old";
  s.id = "c1";
  s.code = true;
  s.folder = home();
  s.transcript_loaded = true;
  desk->code_sessions.push_back(std::move(s));
  struct Case {
    const char* field;
    bool search, rename;
  };
  for (Case c : {Case{"none", false, false}, Case{"search", true, false}, Case{"rename", false, true}}) {
    SCOPED_TRACE(c.field);
    desk->settings.perm = 0;
    fs::remove(home() / "settings.json");
    desk_navigate(*desk, view_kind::CODE, 0);
    frame();
    if (c.rename) desk->rename_text = "";
    desk->popup = Popup{.kind = PopupKind::Permission, .anchor = Rect(600, 600, 700, 620), .opened_at = desk->now};
    for (int i = 0; i < 10; ++i) frame();
    if (c.search) {
      h->key(Key::K, CTRL);
      for (int i = 0; i < 10; ++i) frame();  // the field has the keyboard by now
    }
    if (c.rename) {
      h->type("v");
      frame();
    }
    h->key(Key::Num2);
    h->type("2");
    frame();
    const bool typed = c.search;
    EXPECT_EQ(desk->settings.perm, typed ? 0u : 1u);
    EXPECT_EQ(fs::exists(home() / "settings.json"), !typed);
    EXPECT_EQ(desk->popup.kind, typed ? PopupKind::Permission : PopupKind::None);
    if (c.search) EXPECT_EQ(desk->search_query, "2");
    if (c.rename) EXPECT_EQ(desk->rename_text, "");
    desk->popup.kind = PopupKind::None;
    desk->search_opened_at.reset();
    desk->rename_text.reset();
    frame();
  }
}

TEST_F(DeskFrameTest, NoticeLivesByLength) {
  struct Case {
    size_t bytes;
    double life;
  };
  for (Case c : {Case{20, 3.0}, Case{200, 6.6}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_NEAR(notice_life(c.bytes), c.life, 1e-9);
    show_notice(*desk, std::string(c.bytes, 'x'));
    frame();  // the first frame that draws it starts its clock
    const double at = desk->notice_at;
    EXPECT_EQ(at, h->time());
    frame(c.life - 0.06);
    EXPECT_TRUE(desk->notice) << "still showing just before its end";
    frame(0.1);
    EXPECT_FALSE(desk->notice) << "cleared after " << h->time() - at;
  }
}

// A notice raised inside a slow frame keeps its whole display time: it is
// timed from the first frame that shows it, not from the start of the frame
// that raised it.
TEST_F(DeskFrameTest, NoticeRaisedInASlowFrameKeepsItsTime) {
  h->drop_file((home() / "gone.txt").string());
  frame();
  ASSERT_TRUE(desk->notice);
  EXPECT_EQ(*desk->notice, "Couldn't read gone.txt: No such file or directory");
  const double life = notice_life(desk->notice->size());
  // The frame that raised it took longer than the notice's whole life.
  frame(life + 1);
  EXPECT_TRUE(desk->notice) << "timed from the start of the frame that raised it";
  frame(life - 0.1);
  EXPECT_TRUE(desk->notice);
  frame(0.2);
  EXPECT_FALSE(desk->notice);
}

TEST_F(DeskFrameTest, OfSeveralTaskNoticesOnlyTheLastShows) {
  desk->task_notices->with([](std::vector<std::string>& l) { l = {"Pull request: one", "Pull request: two"}; });
  frame();
  EXPECT_EQ(desk->notice, "Pull request: two");
  EXPECT_TRUE(desk->task_notices->get().empty());
}

// The attention request: once per finished run, only while the window is in
// the background with notify on, and not for a busy session that was deleted.
TEST_F(DeskFrameTest, AttentionWhenARunFinishesInTheBackground) {
  auto release_a = std::make_shared<Signal>(), release_b = std::make_shared<Signal>();
  // Each message gets its own reply, whichever worker asks first.
  provider->set_responder([&](const ModelRequest& req) {
    const std::string last = req.messages.back().dump();
    auto r = brinvel::testing::text_reply("done");
    if (last.find("one") != std::string::npos) r.release = release_a;
    if (last.find("two") != std::string::npos) r.release = release_b;
    if (last.find("stalls") != std::string::npos) r.stall = true;
    return r;
  });
  add_chat("a");
  add_chat("b");
  send_message(desk->chats[0], "one", {}, 0, "high", 0, 0);
  send_message(desk->chats[1], "two", {}, 0, "high", 0, 0);
  h->set_window({.focused = false});
  frame();
  EXPECT_EQ(attention_requests(), 0u);
  release_a->fire();
  ASSERT_TRUE(frames_until([&] { return !desk->chats[0].busy; }));
  EXPECT_EQ(attention_requests(), 1u);
  frame();
  EXPECT_EQ(attention_requests(), 0u) << "sent once";
  release_b->fire();
  ASSERT_TRUE(frames_until([&] { return !desk->chats[1].busy; }));
  EXPECT_EQ(attention_requests(), 1u);

  // Focused, or with notify off: nothing.
  for (auto [focused, notify] : {std::pair{true, true}, std::pair{false, false}}) {
    desk->settings.notify = notify;
    h->set_window({.focused = focused});
    send_message(desk->chats[0], "again", {}, 0, "high", 0, h->time());
    bool any = false;
    ASSERT_TRUE(frames_until([&] {
      any |= attention_requests() > 0;
      return !desk->chats[0].busy;
    }));
    EXPECT_FALSE(any);
  }

  // A busy session deleted in the background does not flash the taskbar.
  desk->settings.notify = true;
  h->set_window({.focused = false});
  send_message(desk->chats[1], "stalls", {}, 0, "high", 0, h->time());
  frame();
  ASSERT_TRUE(desk->chats[1].busy);
  delete_session(*desk, false, 1);
  for (int i = 0; i < 5; ++i) {
    frame();
    EXPECT_EQ(attention_requests(), 0u);
  }
}

TEST_F(DeskFrameTest, SignedOutCardSignsOutAndEmptiesTheSlot) {
  std::ofstream(memory_sync_base_path()) << R"({"memory":{"at":5,"text":"my notes\n"}})";
  desk->usage->set(UsageCard{.title = "Signed out", .signed_out = true});
  frame();
  EXPECT_TRUE(desk->signed_out);
  EXPECT_FALSE(desk->usage->get());
  EXPECT_FALSE(std::filesystem::exists(memory_sync_base_path())) << "the next account would merge against this base";
  // A card that is not signed out stays.
  desk->signed_out = false;
  desk->usage->set(UsageCard{.title = "Your Plus plan"});
  frame();
  EXPECT_FALSE(desk->signed_out);
  EXPECT_TRUE(desk->usage->get());
}

TEST_F(DeskFrameTest, DictationTextLandsInItsComposerInEveryView) {
  struct Case {
    bool code;
    std::string before, after;
  };
  const Case cases[] = {
      {false, "", "hello there"},
      {false, "note:", "note: hello there"},
      {true, "fix it ", "fix it hello there"},
  };
  desk_navigate(*desk, view_kind::SETTINGS, 4);
  for (const Case& c : cases) {
    desk->dictation.target_code = c.code;
    (c.code ? desk->code_input : desk->chat_input) = c.before;
    desk->dictation.result->set(std::string("hello there"));
    frame();
    EXPECT_EQ(c.code ? desk->code_input : desk->chat_input, c.after);
    EXPECT_FALSE(desk->dictation.result->get());
  }
}

TEST_F(DeskFrameTest, ADictationErrorIsSaidOnceThenIdle) {
  desk->dictation.status->set(dictation_status::Error{"Didn't catch any speech"});
  frame();
  EXPECT_EQ(desk->notice, "Didn't catch any speech");
  EXPECT_TRUE(std::holds_alternative<dictation_status::Idle>(desk->dictation.status->get()));
}

TEST_F(DeskFrameTest, PastedImagesCountOnlyInComposerViews) {
  PastedImage shortened{.width = 4, .height = 4, .rgba = std::vector<uint8_t>(4 * 4 * 4 - 1)};
  h->paste_image(shortened);
  frame();
  EXPECT_EQ(desk->notice, "Couldn't read the pasted image");
  desk->notice.reset();
  desk_navigate(*desk, view_kind::SETTINGS, 0);
  h->paste_image(shortened);
  frame();
  EXPECT_FALSE(desk->notice) << "ignored outside the composer views";
}

TEST_F(DeskFrameTest, StepLimitFollowsTheSetting) {
  for (auto [steps, limit] : {std::pair{0, 20}, std::pair{1, 60}, std::pair{2, 120}}) {
    desk->settings.steps = steps;
    desk->settings.reflect = steps != 1;
    frame();
    EXPECT_EQ(MAX_MODEL_CALLS.load(), static_cast<uint64_t>(limit));
    EXPECT_EQ(REFLECT.load(), steps != 1);
  }
}

TEST_F(DeskFrameTest, RepaintPolicy) {
  struct Case {
    const char* name;
    bool sky, reduce_motion, notice;
    double want;
  };
  const Case cases[] = {
      {"idle", false, false, false, 0.25},
      {"sky moving", true, false, false, 0.0},
      {"sky still", true, true, false, 0.25},
      {"notice", false, false, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk->settings.sky = c.sky;
    desk->settings.reduce_motion = c.reduce_motion;
    if (c.notice) show_notice(*desk, "Deleted");
    else desk->notice.reset();
    for (int i = 0; i < 8; ++i) frame(0.1);  // animations settle
    frame(0.3);  // past any earlier request, so the frame's own shows
    ASSERT_TRUE(h->output().repaint_after);
    EXPECT_NEAR(*h->output().repaint_after, c.want, 1e-6);
  }
}

// The settings' "Help & feedback" is a mailto: link: a click reaches the
// system opener (a stand-in xdg-open here) instead of the web-only one.
TEST_F(DeskFrameTest, HelpAndFeedbackClickOpensTheMailbox) {
  brinvel::testing::TempDir bin;
  bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);

  desk_navigate(*desk, 6, 0);
  frame();
  frame();
  h->advance(0.05);
  ASSERT_TRUE(h->click_label("Help & feedback", [this](Ui& ui) {
    desk->window_buttons_width = 112;
    desk_ui(*desk, ui);
  }));
  EXPECT_TRUE(h->output().open_urls.empty());
  frame();
  for (int i = 0; i < 1000 && bin.read("calls").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(bin.read("calls"), std::string("mailto:") + BRINVEL_HELP_MAILBOX + "\n");
}

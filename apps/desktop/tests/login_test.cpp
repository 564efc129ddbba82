// The login page on the headless driver: its layout on the design canvas and
// stretched, its colours, and the three ways in against a fake account
// service on 127.0.0.1 and a fake xdg-open. Leaves login.png and
// login-wide.png in the working folder.
#include "login.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "model/chatgpt/auth.h"
#include "desk/system/models.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "support/fake_http.h"
#include "support/loopback_client.h"
#include "support/pixels.h"
#include "support/ports.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::TempDir;

namespace {

constexpr Color32 BACKGROUND = Color32::grey(16);
const std::string GOOD_KEY = "sk-ant-api03-abcdefghijkl";

size_t model_row(std::string_view id) {
  for (size_t i = 0; i < MODELS.size(); ++i)
    if (MODELS[i].id == id) return i;
  ADD_FAILURE() << id;
  return 0;
}

class LoginTest : public brinvel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", server.url().c_str(), 1);
    reset_account_token_for_tests();
    // Browsers opened by the ChatGPT sign-in land in a fake xdg-open.
    bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin.path().string() + ":" + saved_path_).c_str(), 1);
    saved_chatgpt_ = chatgpt_settings();
    ChatGptSettings c = saved_chatgpt_;
    c.auth_base = server.url();
    c.callback_port = brinvel::testing::free_port();
    c.client_id = "app_Test0123456789abcdefABCD";  // builds carry none unless configured
    set_chatgpt_settings(c);
    make_driver({884, 552});
  }
  void TearDown() override {
    state.link->set({});  // a poll still running ends at its next turn
    set_chatgpt_settings(saved_chatgpt_);
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("BRINVEL_URL");
    reset_account_token_for_tests();
    TempHomeTest::TearDown();
  }
  void make_driver(Vec2 size) {
    h.reset();  // its teardown leaves no GL context current; the new driver makes its own
    h = Headless::create({.size = size, .pixels_per_point = 1, .system_fonts = false}).value();
    state = install_fonts(h->ctx());
    app = [this](Ui& ui) {
      ui.painter().rect_filled(ui.screen_rect(), 0, BACKGROUND);
      // Sticky: a test sees a close that happened a frame or two earlier.
      if (login_page(state, ui, ui.screen_rect(), opacity, interactive)) closed = true;
    };
    h->frame(app);
    h->frame(app);
  }
  // Frames until the page closes or `seconds` pass.
  bool frames_until_closed(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      h->frame(app);
      if (closed) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string primary_label() const {
    for (const char* label : {"Continue", "Open the browser again", "Save Claude key"})
      if (h->find(label)) return label;
    return "";
  }
  std::optional<WidgetInfo> key_field() const { return h->find(LOGIN_KEY_HINT); }
  std::optional<LoginStatus> status() const { return login_status(state.link->get(), state.chatgpt->get()); }
  void script_link(const std::string& code) {
    server.script("/api/desktop/link/start",
                  {{.body = json{{"code", code}, {"secret", "s-" + code}, {"url", server.url() + "/link/" + code}}.dump()}});
  }
  // Ends the ChatGPT sign-in that the option started, as a browser denied
  // access would, and waits for its thread to report: that thread reads the
  // environment, which the next test's set-up changes.
  void end_chatgpt_sign_in() {
    std::string calls;
    for (int i = 0; i < 2000 && (calls = bin.read("calls")).find("state=") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t at = calls.find("state=");
    ASSERT_NE(at, std::string::npos) << "the sign-in opened no page";
    const std::string key = calls.substr(at, calls.find_first_of("&\n", at) - at);
    brinvel::testing::raw_exchange(chatgpt_settings().callback_port,
                                   "GET /auth/callback?error=access_denied&" + key + " HTTP/1.1\r\n\r\n");
    for (int i = 0; i < 2000 && state.chatgpt->get().state == ChatgptSignIn::State::InProgress; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(state.chatgpt->get().state, ChatgptSignIn::State::Failed);
  }
  void enter_key(const std::string& key) {
    h->type(key);
    h->frame(app);
    h->key(Key::Enter);
    h->frame(app);
    h->frame(app);
  }

  FakeHttpServer server;
  TempDir bin;
  std::string saved_path_;
  ChatGptSettings saved_chatgpt_;
  std::unique_ptr<Headless> h;
  LoginState state;
  Headless::App app;
  bool closed = false;
  float opacity = 1;
  bool interactive = true;
};

}  // namespace

TEST(LoginStatusTest, StatusLineFromTheTwoSignIns) {
  using L = LinkSignIn::State;
  using C = ChatgptSignIn::State;
  struct Case {
    LinkSignIn link;
    ChatgptSignIn chatgpt;
    std::optional<LoginStatus> status;
  };
  const Case cases[] = {
      {{}, {}, LoginStatus{"Sign in with your Brinvel account, or use your ChatGPT plan or a Claude key.", LOGIN_NEUTRAL}},
      {{L::Waiting, "K7Q2", ""}, {}, LoginStatus{"Approve code K7Q2 in your browser", LOGIN_LIGHT}},
      {{L::SignedIn, "", ""}, {}, LoginStatus{"Signed in", LOGIN_LIGHT}},
      {{L::Failed, "", "Sign-in expired. Try again."}, {}, LoginStatus{"Sign-in expired. Try again.", LOGIN_ERROR}},
      {{}, {C::InProgress, ""}, LoginStatus{"Finish signing in with ChatGPT in your browser.", LOGIN_LIGHT}},
      // The ChatGPT sign-in speaks first, a failure included, while a link waits.
      {{L::Waiting, "K7Q2", ""}, {C::Failed, "Port 1455 is busy"}, LoginStatus{"Port 1455 is busy", LOGIN_ERROR}},
      {{L::Waiting, "K7Q2", ""}, {C::Done, ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.link.state) * 10 + static_cast<int>(c.chatgpt.state));
    EXPECT_EQ(login_status(c.link, c.chatgpt), c.status);
  }
}

TEST_F(LoginTest, LayoutOnTheCanvasAndStretched) {
  struct Case {
    Vec2 size;
    const char* picture;
  };
  for (const Case& c : {Case{{884, 552}, "login.png"}, Case{{1768, 552}, "login-wide.png"}}) {
    SCOPED_TRACE(c.picture);
    make_driver(c.size);
    const float sx = c.size.x / LOGIN_CANVAS.x;
    struct Widget {
      std::string_view label;
      Rect design;
    };
    const Widget widgets[] = {
        {sign_in_option_label(0), LOGIN_OPTIONS[0]},
        {sign_in_option_label(1), LOGIN_OPTIONS[1]},
        {sign_in_option_label(2), LOGIN_OPTIONS[2]},
        {"Continue", LOGIN_PRIMARY},
    };
    for (const Widget& w : widgets) {
      auto found = h->find(w.label);
      ASSERT_TRUE(found) << w.label;
      EXPECT_EQ(found->role, Role::Button);
      // x positions and widths stretch; y positions and heights stay.
      EXPECT_EQ(found->rect, Rect(w.design.left() * sx, w.design.top(), w.design.right() * sx, w.design.bottom()))
          << w.label;
    }
    ASSERT_TRUE(write_png(c.picture, h->screenshot()));

    // Pixel facts, at points clear of text and corners.
    const Rect box = login_place(Rect(Vec2(0, 0), c.size), LOGIN_STATUS_BOX);
    expect_color(h->pixel({box.right() - 3, box.center().y}), LOGIN_STATUS_FILL);
    expect_color(h->pixel({(LOGIN_PRIMARY.left() + 12) * sx, LOGIN_PRIMARY.center().y}), LOGIN_PRIMARY_FILL);
    for (const Rect& option : LOGIN_OPTIONS)
      expect_color(h->pixel({(option.left() + 6) * sx, option.center().y}), LOGIN_OPTION_FILL);
    const float gap = (LOGIN_OPTIONS[1].right() + LOGIN_OPTIONS[2].left()) / 2 * sx;
    expect_color(h->pixel({gap, LOGIN_OPTIONS[1].center().y}), BACKGROUND);
    EXPECT_NE(h->pixel({LOGIN_PICTURE.center().x * sx, LOGIN_PICTURE.center().y}), BACKGROUND);
    int light = 0;
    for (float y = LOGIN_HEADLINE[0].y; y < LOGIN_HEADLINE[2].y + 33; y += 1)
      for (float x = LOGIN_HEADLINE[0].x * sx; x < 300 * sx; x += 1) light += h->pixel({x, y}).r >= 200;
    EXPECT_GT(light, 200);

    // The key field keeps its insets in points.
    ASSERT_TRUE(h->click_label(sign_in_option_label(2), app));
    h->frame(app);
    auto field = key_field();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->role, Role::TextInput);
    EXPECT_EQ(field->rect, Rect(LOGIN_STATUS_BOX.left() * sx + 11, LOGIN_STATUS_BOX.top() + 8,
                                LOGIN_STATUS_BOX.right() * sx - 11, LOGIN_STATUS_BOX.bottom() - 8));
  }
}

TEST_F(LoginTest, ContinueRunsTheLinkSignInUntilApproved) {
  script_link("K7Q2");
  server.script("/api/desktop/link/poll", {{.body = R"({"status":"approved","token":"bv_new"})"}});
  ASSERT_TRUE(h->click_label("Continue", app));
  EXPECT_EQ(state.link->get().code, "K7Q2");
  ASSERT_EQ(h->output().open_urls.size(), 1u);
  EXPECT_EQ(h->output().open_urls[0].url, server.url() + "/link/K7Q2");
  EXPECT_TRUE(h->output().open_urls[0].new_tab);
  h->frame(app);
  if (state.link->get().state == LinkSignIn::State::Waiting) {
    EXPECT_EQ(status()->text, "Approve code K7Q2 in your browser");
    EXPECT_EQ(primary_label(), "Open the browser again");
    ASSERT_TRUE(h->output().repaint_after);
    EXPECT_NEAR(*h->output().repaint_after, 0.4, 1e-9);
  }
  ASSERT_TRUE(frames_until_closed(15));
  EXPECT_EQ(state.chosen_model, std::nullopt);
  EXPECT_EQ(account_token(), "bv_new");
}

TEST_F(LoginTest, OpenTheBrowserAgainStartsANewFlow) {
  script_link("AAAA");
  server.script("/api/desktop/link/poll", {{.body = R"({"status":"pending"})"}});
  ASSERT_TRUE(h->click_label("Continue", app));
  h->frame(app);
  script_link("BBBB");
  ASSERT_TRUE(h->click_label("Open the browser again", app));
  EXPECT_EQ(state.link->get(), (LinkSignIn{.state = LinkSignIn::State::Waiting, .code = "BBBB"}));
  ASSERT_EQ(h->output().open_urls.size(), 1u);
  EXPECT_EQ(h->output().open_urls[0].url, server.url() + "/link/BBBB");
}

TEST_F(LoginTest, ClaudeKeyEntry) {
  struct Case {
    const char* what;
    std::string key;
    bool by_button;
    bool closes;
  };
  const Case cases[] = {
      {"a short key with Enter", "short", false, false},
      {"an empty key by the button", "", true, false},
      {"a good key with Enter", GOOD_KEY, false, true},
      {"a good key by the button", GOOD_KEY + "x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    state.link->set({});
    closed = false;
    ASSERT_TRUE(h->click_label(sign_in_option_label(2), app));
    h->frame(app);
    h->frame(app);  // the empty field takes the focus by itself
    ASSERT_TRUE(key_field());
    EXPECT_EQ(primary_label(), "Save Claude key");
    if (c.by_button) {
      h->type(c.key);
      h->frame(app);
      h->click_label("Save Claude key", app);
    } else {
      enter_key(c.key);
    }
    EXPECT_EQ(state.key_entry, std::nullopt);
    if (c.closes) {
      EXPECT_TRUE(closed);
      EXPECT_EQ(state.chosen_model, model_row("claude-sonnet-5-5"));
      EXPECT_EQ(api_key(2), c.key);
      EXPECT_EQ(load_keys().dump().find(c.key) != std::string::npos, true);
      state.chosen_model.reset();
      ASSERT_TRUE(set_api_key(2, std::nullopt));
    } else {
      h->frame(app);
      EXPECT_FALSE(closed);
      EXPECT_EQ(status(), (LoginStatus{"That doesn't look like an API key", LOGIN_ERROR}));
      EXPECT_FALSE(key_field());
      EXPECT_EQ(primary_label(), "Continue");
    }
  }
}

// A key pasted with a line break inside is refused, not joined; a break
// after it is trimmed.
TEST_F(LoginTest, APastedKeyWithABreakInsideIsRefused) {
  std::string clipboard;
  h->ctx().set_clipboard_reader([&] { return clipboard; });
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "break inside" : "break after");
    state.link->set({});
    closed = false;
    ASSERT_TRUE(h->click_label(sign_in_option_label(2), app));
    h->frame(app);
    h->frame(app);
    clipboard = inside ? "sk-ant-api03-AAAA1111\nBBBB2222" : GOOD_KEY + "\n";
    h->key(Key::V, Modifiers{.ctrl = true});
    h->frame(app);
    h->key_up(Key::V);
    h->frame(app);
    h->key(Key::Enter);
    h->frame(app);
    h->frame(app);
    EXPECT_EQ(closed, !inside);
    EXPECT_EQ(api_key(2), inside ? std::nullopt : std::optional<std::string>(GOOD_KEY));
    if (inside) EXPECT_EQ(status(), (LoginStatus{"That doesn't look like an API key", LOGIN_ERROR}));
  }
}

TEST_F(LoginTest, KeyFieldNeverShowsTheKey) {
  // Two keys of one length look the same on the screen.
  std::vector<ImageRgba> shots;
  for (const std::string key : {"sk-ant-AAAAAAAA", "sk-ant-zqxjkwvm"}) {
    state.key_entry = key;
    h->frame(app);
    h->frame(app);
    shots.push_back(h->screenshot());
  }
  EXPECT_EQ(shots[0].pixels, shots[1].pixels);
}

TEST_F(LoginTest, ClaudeThenChatgptDropsTheKey) {
  ASSERT_TRUE(h->click_label(sign_in_option_label(2), app));
  h->frame(app);
  h->frame(app);
  h->type("sk-ant-partial");
  h->frame(app);
  ASSERT_EQ(state.key_entry, "sk-ant-partial");
  ASSERT_TRUE(h->click_label(sign_in_option_label(1), app));
  EXPECT_EQ(state.key_entry, std::nullopt);
  EXPECT_EQ(state.chatgpt->get().state, ChatgptSignIn::State::InProgress);
  h->frame(app);
  EXPECT_EQ(status()->text, "Finish signing in with ChatGPT in your browser.");
  ASSERT_TRUE(h->output().repaint_after);
  // The Claude option again opens an empty entry.
  ASSERT_TRUE(h->click_label(sign_in_option_label(2), app));
  EXPECT_EQ(state.key_entry, "");
  end_chatgpt_sign_in();
}

TEST_F(LoginTest, ChatgptDoneChoosesItsModel) {
  state.chatgpt->set({.state = ChatgptSignIn::State::Done});
  h->frame(app);
  EXPECT_TRUE(closed);
  EXPECT_EQ(state.chosen_model, model_row("gpt-6.2-astra"));
}

TEST_F(LoginTest, ChatgptFailureStaysWhileALinkWaitsAndTheLinkStillCloses) {
  state.chatgpt->set({.state = ChatgptSignIn::State::Failed, .message = "Port 1455 is busy"});
  script_link("C3PO");
  std::atomic<bool> approve = false;
  server.on("/api/desktop/link/poll", [&approve](const brinvel::testing::CapturedRequest&) {
    return brinvel::testing::FakeResponse{
        .body = approve ? R"({"status":"approved","token":"bv_c"})" : R"({"status":"pending"})"};
  });
  ASSERT_TRUE(h->click_label("Continue", app));
  h->frame(app);
  EXPECT_EQ(state.link->get().state, LinkSignIn::State::Waiting);
  EXPECT_EQ(status(), (LoginStatus{"Port 1455 is busy", LOGIN_ERROR}));
  EXPECT_EQ(primary_label(), "Open the browser again");
  approve = true;
  ASSERT_TRUE(frames_until_closed(15));
  EXPECT_EQ(state.chosen_model, std::nullopt);
}

TEST_F(LoginTest, FadingPageTakesNoInput) {
  opacity = 0.5f;
  interactive = false;
  h->frame(app);
  const Vec2 primary = LOGIN_PRIMARY.center();
  const Vec2 claude = LOGIN_OPTIONS[2].center();
  for (Vec2 at : {primary, claude}) {
    h->move(at);
    h->frame(app);
    h->press();
    h->frame(app);
    h->release();
    h->frame(app);
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(state.link->get(), LinkSignIn{});
  EXPECT_EQ(state.key_entry, std::nullopt);
  EXPECT_FALSE(closed);
  // Faded: the primary button is half its fill over the background.
  h->move({5, 5});
  h->frame(app);
  expect_color(h->pixel({LOGIN_PRIMARY.left() + 12, LOGIN_PRIMARY.center().y}),
               Color32::grey(static_cast<uint8_t>((237 + 16) / 2)), 3);
}

TEST_F(LoginTest, ResetAfterSignOutKeepsThePageOpen) {
  struct Case {
    ChatgptSignIn::State chatgpt, after;
  };
  const Case cases[] = {
      {ChatgptSignIn::State::Done, ChatgptSignIn::State::Idle},
      {ChatgptSignIn::State::Failed, ChatgptSignIn::State::Idle},
      {ChatgptSignIn::State::InProgress, ChatgptSignIn::State::InProgress},  // still running: left to finish
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.chatgpt));
    state.link->set({.state = LinkSignIn::State::SignedIn});
    state.chatgpt->set({.state = c.chatgpt, .message = "m"});
    state.key_entry = "sk-ant-left";
    login_reset(state);
    EXPECT_EQ(state.link->get(), LinkSignIn{});
    EXPECT_EQ(state.chatgpt->get().state, c.after);
    EXPECT_EQ(state.key_entry, std::nullopt);
    if (c.after == ChatgptSignIn::State::Idle) {
      closed = false;
      h->frame(app);
      EXPECT_FALSE(closed);
      EXPECT_EQ(primary_label(), "Continue");
    }
  }
}

// The chat and code composers through desk frames on the headless driver:
// the send keys, the send and Stop button, chips, the set-up strip, the paste
// limit, the slash popup, the attach button's picker, and the pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "desk/chat/attachments.h"
#include "desk/chat/chat_composer.h"
#include "desk/chat/slash_popup.h"
#include "desk/mod/desk.h"
#include "desk/mod/frame.h"
#include "desk/mod/run.h"
#include "desk/mod/tabs.h"
#include "desk/mod/worker.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "platform/picture.h"
#include "support/fake_provider.h"
#include "support/pixels.h"
#include "support/program_fonts.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::expect_color;
using brinvel::testing::FakeProvider;
using brinvel::testing::TempHomeTest;
namespace fs = std::filesystem;

namespace {

// The hints double as widget labels: find and click_label look the text area up by them, and focus
// compares against the chat hint to pick the field. They have to match the text that the composers
// show.
constexpr std::string_view CHAT_HINT = "Give Brinvel a task or ask anything";
constexpr std::string_view CODE_HINT = "Describe a change, or @ to mention a file";
const Modifiers CTRL{.ctrl = true};
const Modifiers SHIFT{.shift = true};

// Builds the attachment through prepare_image_attachment, so it has the form the desk itself would
// hold. The 64 bytes are 4 x 4 pixels of four bytes each. The result is copied out before the
// scratch desk is destroyed, and at(0) throws if nothing was attached.
ImageAttachment picture_attachment(const std::string& name) {
  const platform::Picture p{4, 4, std::vector<uint8_t>(64, 200)};
  Desk scratch;
  prepare_image_attachment(scratch, name, p);
  return scratch.attachments.at(0);
}

// Writes a skill folder in the layout the slash popup lists. A failed ASSERT here leaves only this
// helper, so the calling test runs on with the failure recorded.
void write_skill(const fs::path& home, const std::string& name, const std::string& description) {
  const fs::path dir = home / "skills" / name;
  fs::create_directories(dir);
  ASSERT_TRUE(write_file_atomic(dir / "SKILL.md", "---\nname: " + name + "\ndescription: " + description +
                                                      "\n---\nBody\n"));
}

// One window for the whole program: the icon textures are cached process-wide
// and belong to the context that made them.
Headless* shared_headless() {
  // The static initialiser runs once, at the first call. It uses EXPECT because ASSERT can't
  // return from a lambda that yields a value. A failed creation stays cached as null, and every
  // later SetUp then stops at its null check.
  static std::unique_ptr<Headless> h = [] {
    auto created = brinvel::testing::headless_with_program_fonts({.size = {1280, 800}, .clear = Color32::grey(20)});
    EXPECT_TRUE(created) << created.error();
    return created ? std::move(*created) : nullptr;
  }();
  return h.get();
}

// Each test gets a new desk, provider and home, but the window is shared. Whatever the interface
// context remembers between frames therefore outlives a test and has to be reset by hand in SetUp.
class ComposerTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
    // Copied into a string because a later setenv may invalidate the pointer from getenv. TearDown
    // restores this value and fake_picker builds on it.
    saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    provider = std::make_shared<FakeProvider>();
    // By default each request is answered at once with a short text, so runs end by themselves. A
    // test that needs a run to stay busy replaces this responder before it sends.
    provider->set_responder([](const ModelRequest&) { return brinvel::testing::text_reply("ok"); });
    // The factory captures the fixture, so TearDown has to clear it before the fixture is gone.
    set_provider_factory_for_tests([this](uint64_t, std::string_view) -> Result<ProviderHandle> { return provider; });
    h = shared_headless();
    ASSERT_NE(h, nullptr);
    // The paste test installs a reader that captures one of its local strings by reference.
    // Clearing the reader here keeps the shared context from calling it in a later test.
    h->ctx().set_clipboard_reader({});
    // The popup's selected row lives in the context's memory under one id per composer, false for
    // chat and true for code. Without this, a test would start on the row an earlier test had
    // selected.
    h->frame([](Ui& ui) {
      ui.forget(Id::of("slash_sel", false));
      ui.forget(Id::of("slash_sel", true));
    });
    desk = std::make_unique<Desk>(new_desk());
    desk->settings.sky = false;
    settle();
  }
  void TearDown() override {
    // Sessions are retired while the desk still owns them and the provider factory is still in
    // place; only then are both taken down.
    for (auto* list : {&desk->chats, &desk->code_sessions})
      for (DeskSession& s : *list) retire_session(s);
    desk.reset();
    set_provider_factory_for_tests({});
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("BRINVEL_URL");
    TempHomeTest::TearDown();
  }
  // Moves the headless clock on by dt seconds and draws one desk frame. Input queued with type,
  // key or move is seen by the frame that follows it, which is why the tests call this after each
  // step.
  const FrameOutput& frame(double dt = 0.05) {
    h->advance(dt);
    return h->frame(app());
  }
  Headless::App app() {
    return [this](Ui& ui) {
      desk->window_buttons_width = 112;
      desk_ui(*desk, ui);
    };
  }
  // Frames until view transitions are over.
  void settle() {
    // Twelve frames of 0.05 seconds make 0.6 seconds on the headless clock, with no real waiting.
    for (int i = 0; i < 12; ++i) frame();
  }
  template <class F>
  bool frames_until(F pred) {
    // A run takes real time, so the limit is on the steady clock and not the headless one. Frames
    // keep being drawn so the desk can take in results, and the short sleep leaves other threads
    // room. The condition is first tested after one frame.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      frame();
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::optional<WidgetInfo> find(std::string_view label) { return h->find(label); }
  // Pixels within 6 points of `c` that pass `pred` (a glyph's strokes).
  template <class P>
  int count_pixels(Vec2 c, P pred) {
    // Samples a 13 by 13 grid, 169 points in all. Callers ask for more than 3 hits, which shows
    // that a glyph is there without fixing its exact shape.
    int n = 0;
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx) n += pred(h->pixel(c + Vec2(static_cast<float>(dx), static_cast<float>(dy))));
    return n;
  }
  // Clicks the composer's text area so it has the keyboard focus.
  void focus(std::string_view hint = CHAT_HINT) {
    bool focused = false;
    // Rebuilds the id of the text area from the composer and the current view; it has to follow
    // the ids used by the composer, or the focus check never matches. The extra frame below is
    // needed because focus can only be asked for inside a frame.
    const Id field = Id::of(hint == CHAT_HINT ? "chat_text" : "code_text",
                            desk->view.kind == view_kind::CHAT       ? "conv"
                            : desk->view.kind == view_kind::CODE_HOME ? "code_home"
                                                                      : "home")
                         .with("ta");
    h->frame([&](Ui& ui) {
      desk_ui(*desk, ui);
      focused = ui.has_focus(field);
    });
    // A field that already has the focus is left alone, so no press reaches it and the click is
    // saved for views where it is needed.
    if (focused) return;
    ASSERT_TRUE(h->click_label(hint, app())) << hint;
    frame();
  }
  // A folder on PATH holding a fake picker program that prints `out` and exits with `status`.
  void fake_picker(const std::string& name, const std::string& out, int status) {
    // The script stores its arguments one per line in picker-args, where a test can read them.
    // `out` is used as the format of the shell's printf, so a backslash and n in it becomes a line
    // break and a percent sign would be taken as a directive.
    const fs::path dir = home() / "bin";
    fs::create_directories(dir);
    const fs::path prog = dir / name;
    ASSERT_TRUE(write_file_atomic(prog, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (home() / "picker-args").string() +
                                            "\"\nprintf '" + out + "'\nexit " + std::to_string(status) + "\n"));
    // The execute bit is what lets the script be started by name. Its folder goes first on PATH,
    // ahead of any real picker, and is joined to the saved PATH so that repeated calls don't pile
    // up.
    fs::permissions(prog, fs::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  }

  std::string saved_path;
  std::shared_ptr<FakeProvider> provider;
  // Borrowed from shared_headless and never deleted here.
  Headless* h = nullptr;
  std::unique_ptr<Desk> desk;
};

}  // namespace

TEST_F(ComposerTest, SendKeys) {
  struct KeyCase {
    const char* label;
    bool send_enter;
    Modifiers mods;
    bool sends;
    std::string text_after;  // when nothing is sent
  };
  const KeyCase table[] = {
      {"Enter with send_enter on", true, {}, true, ""},
      {"Shift+Enter breaks the line", true, SHIFT, false, "hello\n"},
      {"Ctrl+Enter with send_enter on", true, CTRL, true, ""},
      {"Enter with send_enter off", false, {}, false, "hello"},
      {"Ctrl+Enter with send_enter off", false, CTRL, true, ""},
  };
  for (const KeyCase& c : table) {
    SCOPED_TRACE(c.label);
    // The chats of the previous row are retired before they are dropped, and the view goes back to
    // the home page, so that a send in this row has to create chat 0 again.
    for (DeskSession& s : desk->chats) retire_session(s);
    desk->chats.clear();
    desk_navigate(*desk, view_kind::CHAT_HOME, 0);
    desk->settings.send_enter = c.send_enter;
    desk->chat_input.clear();
    settle();
    focus();
    h->type("hello");
    frame();
    // Makes sure the letters reached the field; without it, a lost focus would look like a key
    // that doesn't send.
    ASSERT_EQ(desk->chat_input, "hello");
    h->key(Key::Enter, c.mods);
    frame();
    h->key_up(Key::Enter);  // Ctrl and Shift let go
    frame();
    if (!c.sends) {
      EXPECT_TRUE(desk->chats.empty());
      EXPECT_EQ(desk->chat_input, c.text_after);
      continue;
    }
    ASSERT_EQ(desk->chats.size(), 1u);
    EXPECT_EQ(desk->chats[0].title, "hello");
    EXPECT_EQ(desk->view, (DeskView{view_kind::CHAT, 0}));
    // Sending has already saved the desk to disk by this point, before the reply is complete.
    EXPECT_TRUE(fs::exists(home() / "desk.json"));
    EXPECT_EQ(desk->chat_input, "");
    ASSERT_TRUE(frames_until([&] { return !desk->chats[0].busy; }));
    settle();
    // The field kept the focus and shows the emptied text: the next letters
    // start a new text instead of bringing the old one back. A press in the
    // focused field keeps that focus.
    ASSERT_TRUE(h->click_label(CHAT_HINT, app()));
    frame();
    h->type("next");
    frame();
    EXPECT_EQ(desk->chat_input, "next");
    desk->chat_input.clear();
  }
}

TEST_F(ComposerTest, NothingToSendAndTheSendButton) {
  // Looks the button up afresh on each call, so it follows the latest frame. value() throws if
  // there is no Send button.
  const auto send_centre = [&] { return find("Send").value().rect.center(); };
  desk->chat_input = "   ";
  frame();
  ASSERT_TRUE(find("Send"));
  // Ten points to the right of the centre lies on the button's disc but beside the arrow, so this
  // reads the fill: 46 when there is nothing to send, 225 when there is. Text of spaces alone
  // counts as nothing.
  expect_color(h->pixel(send_centre() + Vec2(10, 0)), Color32::grey(46), 2);
  EXPECT_GT(count_pixels(send_centre(), [](Color32 c) { return c.r > 120 && c.r < 180; }), 3) << "the grey arrow";
  focus();
  h->key(Key::Enter);
  frame();
  // The click finds the button even while it is disabled, so both ways of sending are tried before
  // the check that no chat was made.
  ASSERT_TRUE(h->click_label("Send", app()));
  frame();
  EXPECT_TRUE(desk->chats.empty());

  // A picture alone is enough, and names the new chat.
  desk->attachments.push_back(picture_attachment("shot.png"));
  frame();
  // The pointer still rests on the button after the click. It is moved away and 0.3 seconds pass,
  // so that neither hover nor a fade colours the sample.
  h->move(Vec2(5, 5));
  for (int i = 0; i < 6; ++i) frame();
  expect_color(h->pixel(send_centre() + Vec2(10, 0)), Color32::grey(225), 2);
  ASSERT_TRUE(h->click_label("Send", app()));
  frame();
  ASSERT_EQ(desk->chats.size(), 1u);
  EXPECT_EQ(desk->chats[0].title, "Image");
  EXPECT_TRUE(desk->attachments.empty());
  ASSERT_TRUE(frames_until([&] { return !desk->chats[0].busy; }));
  const auto& user = std::get<entry::User>(desk->chats[0].transcript.at(0));
  // The picture's name in brackets stands in the transcript where typed text would be.
  EXPECT_EQ(user.text, "[shot.png]");
}

TEST_F(ComposerTest, StopWhileBusy) {
  // A stalled reply doesn't finish by itself, so the chat stays busy until Stop is pressed and the
  // checks in between can't race with the end of the run.
  provider->set_responder([](const ModelRequest&) {
    brinvel::testing::FakeReply r;
    r.stall = true;
    return r;
  });
  desk->chat_input = "work";
  frame();
  ASSERT_TRUE(h->click_label("Send", app()));
  settle();
  ASSERT_EQ(desk->chats.size(), 1u);
  ASSERT_TRUE(desk->chats[0].busy);
  ASSERT_TRUE(find("Stop"));
  // One button place serves both: while the chat is busy it is labelled Stop, and Send is gone.
  EXPECT_FALSE(find("Send"));
  // Enter neither stops nor sends while the chat runs.
  focus();
  h->type("more");
  frame();
  h->key(Key::Enter);
  frame();
  EXPECT_TRUE(desk->chats[0].busy);
  EXPECT_EQ(desk->chat_input, "more");
  // Only the user's first message is there; the second Enter added nothing.
  EXPECT_EQ(desk->chats[0].transcript.size(), 1u);
  // Stop is enabled with an empty text and stops the run.
  desk->chat_input.clear();
  frame();
  // The tolerance of 31 accepts greys from 194 upwards, which still tells a lit button from the
  // disabled grey of 46.
  expect_color(h->pixel(find("Stop")->rect.center() + Vec2(10, 0)), Color32::grey(225), 31);
  ASSERT_TRUE(h->click_label("Stop", app()));
  EXPECT_TRUE(frames_until([&] { return !desk->chats[0].busy; }));
}

TEST_F(ComposerTest, ChipsAndTheCardGrowingUpwards) {
  // Measured with no chips, this is the reference for the whole test: the card may only grow
  // upwards, so the text area must keep this exact rectangle.
  const Rect area = find(CHAT_HINT).value().rect;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) desk->attachments.push_back({name, "x"});
  frame();
  frame();
  EXPECT_EQ(find(CHAT_HINT).value().rect, area) << "the text area stays";
  const Rect first = find("Remove a.txt").value().rect;
  // The chips' row starts 44 points above the old top: card top - 44 + 10 + 16.
  EXPECT_NEAR(first.center().y, area.top() - 14 - CHIP_BAND + 10 + 16, 0.5f);
  // Removing the middle chip shows that the right one goes and the other two keep their order.
  ASSERT_TRUE(h->click_label("Remove b.txt", app()));
  frame();
  ASSERT_EQ(desk->attachments.size(), 2u);
  EXPECT_EQ(desk->attachments[0].name, "a.txt");
  EXPECT_EQ(desk->attachments[1].name, "c.txt");

  // Many chips wrap inside the card, three rows in view: the card grows by
  // two more rows and the headline rises with it.
  for (int i = 0; i < 12; ++i) desk->attachments.push_back({"a-rather-long-file-name-" + std::to_string(i) + ".md", "x"});
  // A name of 300 letters is too wide for any row, so this chip tests that a single long name is
  // held inside the card.
  desk->attachments.push_back({std::string(300, 'n') + ".md", "x"});
  frame();
  frame();
  EXPECT_EQ(find(CHAT_HINT).value().rect, area) << "the text area stays";
  // Three rows are one band plus two steps of 32 + 8 points. With a band of 44 that is 44 + 80 =
  // 124 points above the card's old top.
  const float band = CHIP_BAND + 2 * (32 + 8);
  const float card_top = area.top() - 14 - band, card_left = area.left() - 20, card_right = area.right() + 20;
  // Chips in one row share the same centre height, so the size of the set is the number of rows in
  // view and its first element is the topmost row.
  std::set<float> rows;
  for (const WidgetInfo& w : h->widgets()) {
    if (!w.label.starts_with("Remove ")) continue;
    EXPECT_GE(w.rect.left(), card_left) << w.label;
    EXPECT_LE(w.rect.right(), card_right) << w.label;
    rows.insert(w.rect.center().y);
  }
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NEAR(*rows.begin(), card_top + 10 + 16, 0.5f);
  // The headline's light ink stands whole above the card.
  float ink_top = 1e9f, ink_bottom = -1;
  // Scans a strip 500 points wide and about 120 high above the card. If no light pixel is found,
  // the start values make the height hugely negative and the first check below fails, so a missing
  // headline can't pass.
  for (float y = card_top - 120.5f; y < card_top; y += 1)
    for (float x = area.center().x - 250; x < area.center().x + 250; x += 2)
      if (h->pixel({x, y}).r > 200) ink_top = std::min(ink_top, y), ink_bottom = std::max(ink_bottom, y);
  EXPECT_GT(ink_bottom - ink_top, 20) << "the headline is hidden";
  EXPECT_LT(ink_bottom, card_top - 4) << "the headline runs under the card";
  (void)write_png("composer-chips-wrapped.png", h->screenshot());

  // The wheel over the chips turns the later rows into view, where a chip closes.
  const std::string last = "Remove " + std::string(300, 'n') + ".md";
  EXPECT_FALSE(find(last));
  // Fourteen points above the centre of the top row is 12 points below the card's top edge, which
  // is inside the chip area, so the wheel acts on the chips.
  h->move(Vec2(area.center().x, *rows.begin() - 14));
  // Each wheel step of 40 points is one row, 32 + 8. The loop stops as soon as the last chip is
  // listed, and gives up after ten steps.
  for (int i = 0; i < 10 && !find(last); ++i) {
    h->scroll({0, -40});
    frame();
  }
  ASSERT_TRUE(find(last));
  EXPECT_LE(find(last)->rect.right(), card_right);
  ASSERT_TRUE(h->click_label(last, app()));
  frame();
  // Two chips were left, 12 + 1 were added and one was closed: 14.
  EXPECT_EQ(desk->attachments.size(), 14u);
  EXPECT_EQ(desk->attachments.back().name, "a-rather-long-file-name-11.md");
}

TEST_F(ComposerTest, SetUpStripForAModelThatIsNotReady) {
  desk->settings.model = 0;  // the included AI: no account here
  settle();
  const Rect area = find(CHAT_HINT).value().rect;
  const auto pill = find("Set up");
  ASSERT_TRUE(pill);
  // The card ends 48 points below the text area, so a pill beyond that is in the strip and not in
  // the card.
  EXPECT_GT(pill->rect.top(), area.bottom() + 48);  // below the card
  ASSERT_TRUE(h->click_label("Set up", app()));
  frame();
  EXPECT_EQ(desk->view, (DeskView{view_kind::SETTINGS, 6}));
}

TEST_F(ComposerTest, PasteLimitAndBadBytes) {
  std::string clipboard;
  // The reader captures the string by reference, so each row only has to assign a new clipboard
  // text.
  h->ctx().set_clipboard_reader([&] { return clipboard; });
  focus();
  struct PasteCase {
    const char* label;
    std::string before, clip;
    std::string after;
    bool refused;
  };
  // The limit counts the whole text after the paste. From 10 bytes below it, a paste of 10 lands
  // exactly on the limit and is taken, while 11 is refused whole and not cut short. The stray byte
  // e9 becomes ef bf bd, the UTF-8 replacement character.
  const PasteCase table[] = {
      {"a short paste", "ab", "cd", "abcd", false},
      {"bytes that are not UTF-8", "", "caf\xe9!", "caf\xef\xbf\xbd!", false},
      {"up to the limit", std::string(COMPOSER_PASTE_LIMIT - 10, 'a'), std::string(10, 'b'), "", false},
      {"past the limit", std::string(COMPOSER_PASTE_LIMIT - 10, 'a'), std::string(11, 'b'), "", true},
  };
  for (const PasteCase& c : table) {
    SCOPED_TRACE(c.label);
    desk->chat_input = c.before;
    desk->notice.reset();
    frame();
    clipboard = c.clip;
    h->key(Key::V, CTRL);
    frame();
    // An empty `after` in an accepted row means plain joining, which spares the table a text of
    // the full limit.
    const std::string want = c.refused ? c.before : c.after.empty() ? c.before + c.clip : c.after;
    EXPECT_EQ(desk->chat_input.size(), want.size());
    // Compared as a bool so that a failure doesn't print two texts as long as the limit; the sizes
    // above give the useful hint.
    EXPECT_TRUE(desk->chat_input == want);
    if (c.refused) {
      ASSERT_TRUE(desk->notice);
      EXPECT_EQ(*desk->notice, PASTE_TOO_LONG);
    } else {
      EXPECT_FALSE(desk->notice);
    }
  }
}

TEST_F(ComposerTest, CodeComposerSharesTheChips) {
  // Both composers draw from this one list, so a chip added on the chat page has to show, and be
  // sent, on the code page.
  desk->attachments.push_back({"notes.md", "remember"});
  frame();
  ASSERT_TRUE(find("Remove notes.md"));
  desk_navigate(*desk, view_kind::CODE_HOME, 0);
  settle();
  ASSERT_TRUE(find("Remove notes.md")) << "the chip shows in the code composer too";
  EXPECT_TRUE(find(CODE_HINT));
  EXPECT_FALSE(find("Set up")) << "no set-up strip here";

  // No folder yet: a cancelled picker keeps the text and the chips.
  fake_picker("zenity", "", 1);
  desk->code_input = "fix the login";
  frame();
  ASSERT_TRUE(h->click_label("Send", app()));
  frame();
  EXPECT_EQ(desk->notice.value_or(""), "Choose a folder for the session first");
  EXPECT_EQ(desk->code_input, "fix the login");
  EXPECT_EQ(desk->attachments.size(), 1u);
  EXPECT_TRUE(desk->code_sessions.empty());

  // A chosen folder; Plan mode prefixes the request; the chip goes with it.
  const fs::path project = home() / "project";
  fs::create_directories(project);
  // Overwrites the script of the same name, so the next Send gets a folder and goes through.
  fake_picker("zenity", project.string(), 0);
  desk->settings.perm = 2;
  ASSERT_TRUE(h->click_label("Send", app()));
  frame();
  ASSERT_EQ(desk->code_sessions.size(), 1u);
  EXPECT_TRUE(desk->attachments.empty());
  ASSERT_TRUE(frames_until([&] { return !desk->code_sessions[0].busy; }));
  ASSERT_FALSE(provider->requests().empty());
  // dump gives JSON text, in which quotes are escaped. That is why the file tag is searched for
  // with backslashes before its quotes.
  const std::string sent = provider->requests()[0].messages.back().dump();
  EXPECT_NE(sent.find("Before changing anything"), std::string::npos) << sent;
  EXPECT_NE(sent.find("fix the login"), std::string::npos);
  EXPECT_NE(sent.find("<file name=\\\"notes.md\\\">"), std::string::npos) << sent;
}

TEST_F(ComposerTest, AttachButtonRunsThePicker) {
  const fs::path a = home() / "a.txt", b = home() / "b.txt";
  ASSERT_TRUE(write_file_atomic(a, "first"));
  ASSERT_TRUE(write_file_atomic(b, "second"));
  // b comes before a on purpose: the chips must keep the picker's order and not be sorted by name.
  fake_picker("zenity", b.string() + "\\n" + a.string(), 0);
  ASSERT_TRUE(h->click_label("Attach files", app()));
  frame();
  ASSERT_EQ(desk->attachments.size(), 2u);
  EXPECT_EQ(desk->attachments[0].name, "b.txt");
  EXPECT_EQ(desk->attachments[1].name, "a.txt");
  const std::string args = read_file_bytes(home() / "picker-args").value_or("");
  // The separator passed to the picker is itself a line break, so its argument ends in an empty
  // line in the record.
  EXPECT_EQ(args, "--file-selection\n--multiple\n--separator=\n\n--title=Attach files\n");

  fake_picker("zenity", "", 1);  // cancelled
  ASSERT_TRUE(h->click_label("Attach files", app()));
  frame();
  EXPECT_EQ(desk->attachments.size(), 2u);
  // Cancelling here is silent, unlike in the code composer, where a send can't go on without a
  // folder.
  EXPECT_FALSE(desk->notice);
}

TEST_F(ComposerTest, AThousandDroppedFiles) {
  // Every tenth file is good text; the rest are missing, binary, Latin-1 or
  // folders. Each bad one is a notice (the last one shows), the good ones are
  // attached in order, and the frame returns.
  std::vector<std::string> good;
  for (int i = 0; i < 1000; ++i) {
    const fs::path p = home() / "drop" / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    // The last digit picks the kind of file: 0 is good text, 1 binary, 2 Latin-1, 3 a folder, and
    // 4 to 9 are never created. That leaves 100 good files out of 1000.
    switch (i % 10) {
      case 0:
        ASSERT_TRUE(write_file_atomic(p, "text " + std::to_string(i)));
        good.push_back(p.filename().string());
        break;
      // The length is given because the bytes start with a zero; without it the string would end
      // there and the file would be empty.
      case 1: ASSERT_TRUE(write_file_atomic(p, std::string("\x00\x01\xff\xfe", 4))); break;
      case 2: ASSERT_TRUE(write_file_atomic(p, "caf\xe9")); break;
      case 3: fs::create_directories(p); break;
      default: break;  // missing
    }
    h->drop_file(p.string());
  }
  const auto started = std::chrono::steady_clock::now();
  // All thousand drops are queued before this and are handled in this single frame.
  frame();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::vector<std::string> names;
  for (const ImageAttachment& a : desk->attachments) names.push_back(a.name);
  EXPECT_EQ(names, good);
  // 999 ends in 9, so the last file dropped is a missing one and its notice is the one left
  // standing.
  EXPECT_EQ(desk->notice.value_or(""), "Couldn't read f999.txt: No such file or directory");
}

TEST_F(ComposerTest, SlashRows) {
  for (const char* skill : {"deploy", "review-pr", "zeta"}) write_skill(home(), skill, "A skill");
  struct RowCase {
    const char* text;
    std::vector<std::string> names;
  };
  // A bare slash lists the five built-in commands and then the skills. Case is ignored, so "/RE"
  // finds "review". A space or a tab after the slash, or no slash at all, gives no rows.
  const RowCase table[] = {
      {"/", {"plan", "grill-me", "goal", "review", "explain", "deploy", "review-pr", "zeta"}},
      {"/RE", {"review", "review-pr"}},
      {"/re view", {}},
      {"/re\tview", {}},
      {"/nothing", {}},
      {"plan", {}},
      {"", {}},
  };
  for (const RowCase& c : table) {
    std::vector<std::string> names;
    for (const SlashRow& r : slash_rows(*desk, c.text)) names.push_back(r.name);
    EXPECT_EQ(names, c.names) << c.text;
  }
  // The cache: a removed skill is still listed until the cache is emptied.
  fs::remove_all(home() / "skills" / "zeta");
  // The rows above filled skill_list, so zeta still matches although its folder is gone. Code that
  // adds or removes skills has to reset that list to see the change.
  EXPECT_EQ(slash_rows(*desk, "/z").size(), 1u);
  desk->skill_list.reset();
  EXPECT_TRUE(slash_rows(*desk, "/z").empty());
}

TEST_F(ComposerTest, SlashPopupKeysPointerAndChoosing) {
  write_skill(home(), "gamma", "A skill");
  focus();
  h->type("/g");  // grill-me, goal, gamma
  frame();
  frame();
  ASSERT_TRUE(find("/grill-me"));
  ASSERT_TRUE(find("/gamma"));
  const Id sel = Id::of("slash_sel", false);
  struct KeyStep {
    Key key;
    int want;
  };
  int current = 0;
  // Three rows are shown and the selection wraps: up from 0 gives 2, down from 2 gives 0, and down
  // again gives 1.
  for (KeyStep s : {KeyStep{Key::ArrowUp, 2}, KeyStep{Key::ArrowDown, 0}, KeyStep{Key::ArrowDown, 1}}) {
    h->key(s.key);
    // Memory can only be read inside a frame, and the desk is drawn first so that the key has
    // already been handled when the selection is read. A value of -1 means nothing is stored.
    h->frame([&](Ui& ui) {
      desk_ui(*desk, ui);
      current = static_cast<int>(ui.memory_double(sel).value_or(-1));
    });
    EXPECT_EQ(current, s.want);
  }
  EXPECT_EQ(desk->chat_input, "/g") << "arrows move the selection, not the cursor";

  // The code composer keeps its own selection.
  desk_navigate(*desk, view_kind::CODE_HOME, 0);
  settle();
  focus(CODE_HINT);
  h->type("/g");
  frame();
  h->key(Key::ArrowUp);
  frame();
  int code_sel = -1;
  h->frame([&](Ui& ui) {
    desk_ui(*desk, ui);
    current = static_cast<int>(ui.memory_double(sel).value_or(-1));
    code_sel = static_cast<int>(ui.memory_double(Id::of("slash_sel", true)).value_or(-1));
  });
  // The chat's selection is still the 1 from the arrow steps, while one ArrowUp in the code
  // composer wrapped its own from 0 to 2.
  EXPECT_EQ(current, 1);
  EXPECT_EQ(code_sel, 2);

  // Hover selects, a click chooses.
  desk->code_input.clear();
  // The chat text is still "/g", so its popup opens again on return.
  desk_navigate(*desk, view_kind::CHAT_HOME, 0);
  settle();
  frame();
  h->move(find("/gamma")->rect.center());
  h->frame([&](Ui& ui) {
    desk_ui(*desk, ui);
    current = static_cast<int>(ui.memory_double(sel).value_or(-1));
  });
  EXPECT_EQ(current, 2);
  ASSERT_TRUE(h->click_label("/gamma", app()));
  frame();
  EXPECT_EQ(desk->chat_input, "/gamma ");
  EXPECT_FALSE(find("/gamma")) << "a space hides the popup";

  // Enter on a lone slash chooses the first row and sends nothing.
  desk->settings.send_enter = true;
  desk->chat_input.clear();
  frame();
  focus();
  h->type("/");
  frame();
  // The pointer has to leave the popup, or its hover would select a row again and compete with the
  // arrow keys.
  h->move(Vec2(5, 5));
  frame();
  // Hovering "/gamma" left the selection on the third row.
  h->key(Key::ArrowUp);
  frame();
  // The selection outlives a change of text: from row 2, two presses of ArrowUp reach row 0, which
  // is "/plan".
  h->key(Key::ArrowUp);
  frame();
  h->key(Key::Enter);
  frame();
  EXPECT_EQ(desk->chat_input, "/plan ");
  EXPECT_TRUE(desk->chats.empty());
  // The text now ends in a space: Enter sends it as typed.
  h->type("this");
  frame();
  h->key(Key::Enter);
  frame();
  ASSERT_EQ(desk->chats.size(), 1u);

  // A word that matches nothing shows no popup; Enter sends it as typed.
  desk_navigate(*desk, view_kind::CHAT_HOME, 0);
  settle();
  focus();
  h->type("/zzz");
  frame();
  EXPECT_FALSE(find("/plan"));
  h->key(Key::Enter);
  frame();
  ASSERT_EQ(desk->chats.size(), 2u);
  // New chats go to the front of the list, so the latest one is at index 0.
  EXPECT_EQ(desk->chats[0].title, "/zzz");
}

TEST_F(ComposerTest, SlashPopupStaysInsideTheSmallestWindow) {
  // The window at its smallest (and starting) size; put back afterwards.
  auto resize = [&](Vec2 size) {
    // The size is requested from within a frame, and the settling frames after it let the new size
    // take effect.
    h->frame([&](Ui& ui) { ui.send(viewport::InnerSize{size}); });
    settle();
  };
  // Restores the size in a destructor because a failed ASSERT returns early, and the other tests
  // share this window.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] { resize({1280, 800}); }};
  resize({884, 552});
  ASSERT_EQ(h->size(), Vec2(884, 552));
  for (const char* skill : {"one", "two", "three"}) write_skill(home(), skill, "Does the work of a skill named so");
  // The frames drawn so far may have cached the skill list, so it is emptied for the new skills to
  // show.
  desk->skill_list.reset();
  frame();
  focus();
  h->type("/");
  frame();
  h->move(Vec2(5, 5));
  settle();
  (void)write_png("composer-slash-small.png", h->screenshot());
  size_t rows = 0;
  for (const WidgetInfo& w : h->widgets()) {
    if (!w.label.starts_with("/")) continue;
    ++rows;
    // Rows must keep 8 points clear of the window's edges, which puts the lowest allowed bottom at
    // 544.
    EXPECT_GE(w.rect.top(), 8) << w.label;
    EXPECT_LE(w.rect.bottom(), 552 - 8) << w.label;
  }
  // Five built-in commands and three skills make eight rows, enough to fill the popup.
  EXPECT_EQ(rows, SLASH_MAX_ROWS);
  const auto first = find("/plan");
  ASSERT_TRUE(first);
  // A row cut off at the popup's edge would report less than the full height.
  EXPECT_EQ(first->rect.height(), SLASH_ROW) << "the first row whole, reachable by the pointer";
}

TEST_F(ComposerTest, Pictures) {
  // The chat composer with two chips and the set-up strip, its send button disabled.
  desk->settings.model = 0;
  desk->attachments.push_back({"report.md", "x"});
  desk->attachments.push_back(picture_attachment("pasted-1.png"));
  settle();
  h->move(Vec2(5, 5));
  settle();
  (void)write_png("composer-chat.png", h->screenshot());
  const Rect area = find(CHAT_HINT).value().rect;
  // Works the card out from the text area: 20 points at each side, 48 below, and 14 plus the chip
  // band above. The samples that follow are placed by this rectangle.
  const Rect card(area.left() - 20, area.top() - 14 - CHIP_BAND, area.right() + 20, area.bottom() + 48);
  expect_color(h->pixel(Vec2(card.center().x, area.bottom() + 10)), Color32::grey(38), 2);
  const Rect chip = find("Remove report.md").value().rect;
  // Twenty-four points left of the close button's centre is on the chip's own body.
  expect_color(h->pixel(chip.center() - Vec2(24, 0)), Color32::grey(46), 2);
  expect_color(h->pixel(Vec2(card.center().x, card.bottom() + 30)), Color32::grey(33), 2);
  // Attachments alone make the message sendable: the button is lit.
  const Vec2 send = find("Send").value().rect.center();
  expect_color(h->pixel(send + Vec2(12, 0)), Color32::grey(225), 2);
  EXPECT_GT(count_pixels(send, [](Color32 c) { return c.r < 60; }), 3) << "the dark arrow";

  desk->attachments.clear();
  desk->chat_input = "ready";
  desk->settings.model = 0;
  settle();
  (void)write_png("composer-send.png", h->screenshot());
  // The chips are gone and only text remains, so this checks the other condition that lights the
  // button.
  const Vec2 send2 = find("Send").value().rect.center();
  expect_color(h->pixel(send2 + Vec2(12, 0)), Color32::grey(225), 2);
  EXPECT_GT(count_pixels(send2, [](Color32 c) { return c.r < 60; }), 3) << "the dark arrow";

  // Eight rows with the second selected.
  for (const char* skill : {"one", "two", "three"}) write_skill(home(), skill, "Does the work of a skill named so");
  desk->skill_list.reset();
  desk->chat_input.clear();
  frame();
  focus();
  h->type("/");
  frame();
  h->move(Vec2(5, 5));
  h->key(Key::ArrowDown);
  settle();
  (void)write_png("composer-slash.png", h->screenshot());
  const Rect row0 = find("/plan").value().rect, row1 = find("/grill-me").value().rect;
  ASSERT_TRUE(find("/three"));
  // The popup has 6 points of padding around its rows, hence 12 plus eight rows for its height.
  const Rect popup(row0.left() - 6, row0.top() - 6, row0.right() + 6, row0.top() - 6 + 12 + 8 * SLASH_ROW);
  // Three points in from the left edge is within that padding, so no row's highlight can reach the
  // sample.
  expect_color(h->pixel(Vec2(popup.left() + 3, popup.center().y)), Color32::grey(40), 2);
  // Near the right end a row has no text, so the samples read its background: 52 for the selected
  // row and the popup's own 40 for the other.
  expect_color(h->pixel(Vec2(row1.right() - 8, row1.center().y)), Color32::grey(52), 2);
  expect_color(h->pixel(Vec2(row0.right() - 8, row0.center().y)), Color32::grey(40), 2);
  // Both points are at the same height, one just below the popup and one 20 points to its left, so
  // the comparison needs no fixed shadow colour.
  const Color32 shadow = h->pixel(Vec2(popup.center().x, popup.bottom() + 2));
  const Color32 ground = h->pixel(Vec2(popup.left() - 20, popup.bottom() + 2));
  EXPECT_LT(shadow.r, ground.r) << "the shadow under the card";
}

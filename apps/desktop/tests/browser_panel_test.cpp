// The browser panel on a headless desk with the real engine: the page drawn
// inside the panel's page area, the pointer and keys forwarded to the page,
// and Escape handing the keyboard back to the desk.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desk/browser/browser.h"
#include "desk/mod/frame.h"
#include "platform/webview/chromium.h"
#include "support/desk_fixture.h"
#include "support/fake_http.h"

namespace brinvel {
namespace {

using namespace std::chrono_literals;
using gui::Color32;
using gui::Key;
using gui::Rect;
using gui::Vec2;

testing::FakeResponse html(std::string body) {
  testing::FakeResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  return r;
}

bool near(Color32 a, Color32 b, int tolerance = 12) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// One browser for the program: every test's desk gets the same web view.
Result<std::shared_ptr<WebView>> shared_web_view(const WebViewStart& start) {
  static testing::TempDir profile;
  static Result<std::shared_ptr<WebView>> view = start_chromium({.profile = profile.path() / "browser"}, start);
  if (view && *view) (void)(*view)->navigate(start.url);
  return view;
}

class BrowserPanel : public testing::DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    if (chromium_binary().empty()) GTEST_FAIL() << "Chromium is not installed (scripts/install-deps)";
    // The whole program's frame: the desk, then the pane serving and placing the page.
    app = [this](gui::Ui& ui) { desk_frame_for_app(*desk, ui, 112); };
    desk->browser.start_page = "about:blank";
    desk->browser.make_web_view = shared_web_view;
    headless({1280, 800});
  }

  // Draws frames (real time passing, as the engine works on its own) until
  // `done` holds or half a minute went by (a busy machine starts the browser slowly).
  template <class F>
  bool frames_until(F&& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A script's value in the page, through the web view as the pane holds it.
  std::string page_value(const std::string& script) {
    std::optional<std::string> value;
    if (!desk->browser.web_view) return "no web view";
    (void)desk->browser.web_view->evaluate(script, [&](std::string v) { value = std::move(v); });
    if (!frames_until([&] { return value.has_value(); })) return "no answer";
    return *value;
  }

  // Input reaches the page on the browser's own schedule, not in order with
  // scripts: wait for the value the input should give.
  std::string page_value_becomes(const std::string& script, const std::string& expected) {
    std::string last;
    frames_until([&] { return (last = page_value(script)) == expected; });
    return last;
  }

  void open(const std::string& url) {
    browser_go(desk->browser, url);
    desk->browser.open = true;
  }

  testing::FakeHttpServer server;
};

TEST_F(BrowserPanel, DrawsThePageInsideItsBounds) {
  const Color32 page_colour(200, 30, 40, 255);
  server.script("/red", {html("<title>R</title><body style='margin:0;background:rgb(200,30,40)'></body>")});
  open(server.url() + "/red");
  Rect b;
  auto inside = [&] {
    b = desk->browser.bounds;
    return desk->browser.visible && near(h->pixel(b.center()), page_colour);
  };
  ASSERT_TRUE(frames_until(inside)) << "page area pixel " << h->pixel(desk->browser.bounds.center()).r;
  // The page fills the whole area and nothing beyond it.
  for (Vec2 in : {b.min + Vec2(3, 3), Vec2(b.max.x - 3, b.min.y + 3), b.max - Vec2(3, 3), Vec2(b.min.x + 3, b.max.y - 3)})
    EXPECT_TRUE(near(h->pixel(in), page_colour)) << in.x << "," << in.y;
  for (Vec2 out : {Vec2(b.center().x, b.min.y - 4), Vec2(b.min.x - 4, b.center().y), Vec2(b.max.x + 4, b.center().y)})
    EXPECT_FALSE(near(h->pixel(out), page_colour, 40)) << out.x << "," << out.y;
}

TEST_F(BrowserPanel, ForwardsPointerAndKeysUntilEscape) {
  server.script("/field", {html(
      "<title>F</title><body style='margin:0'>"
      "<input id='f' style='position:fixed;left:0;top:0;width:100%;height:120px;font-size:40px'>"
      "<div id='clicks'>0</div>"
      "<script>document.getElementById('f').addEventListener('mousedown', () => {"
      "  const c = document.getElementById('clicks'); c.textContent = String(+c.textContent + 1); });"
      "window.__keys = []; addEventListener('keydown', e => __keys.push(e.key));"
      "document.getElementById('f').addEventListener('keydown', e => { if (e.key === 'Enter') document.title = 'entered'; });"
      "</script></body>")});
  open(server.url() + "/field");
  ASSERT_TRUE(frames_until([&] { return desk->browser.visible && desk->browser.url.ends_with("/field"); }));
  ASSERT_TRUE(frames_until([&] { return page_value("document.readyState") == "\"complete\""; }));
  ASSERT_TRUE(frames_until([&] { return desk->browser.texture != nullptr; }));

  const Rect b = desk->browser.bounds;
  click_at(b.min + Vec2(60, 60));
  EXPECT_EQ(page_value_becomes("document.getElementById('clicks').textContent", "\"1\""), "\"1\"");
  h->type("hellox");
  h->key(Key::Backspace);
  h->key(Key::Enter);
  frame();
  EXPECT_EQ(page_value_becomes("document.getElementById('f').value", "\"hello\""), "\"hello\"");
  EXPECT_EQ(page_value_becomes("document.title", "\"entered\""), "\"entered\"");
  EXPECT_EQ(page_value("document.activeElement.id"), "\"f\"");

  // Escape gives the keyboard back to the desk: the page hears neither it nor
  // what is typed after it.
  h->key(Key::Escape);
  frame();
  h->type("zz");
  frame();
  EXPECT_EQ(page_value("document.getElementById('f').value"), "\"hello\"");
  EXPECT_EQ(page_value("__keys.includes('Escape')"), "false");

  // A press on the page takes the keys again (right of the text, so the caret
  // lands at its end); a press elsewhere on the desk gives them back.
  click_at(Vec2(b.max.x - 60, b.min.y + 60));
  h->type("!");
  frame();
  EXPECT_EQ(page_value_becomes("document.getElementById('f').value", "\"hello!\""), "\"hello!\"");
  click_at(Vec2(b.min.x - 200, b.center().y));
  h->type("?");
  frame();
  EXPECT_EQ(page_value("document.getElementById('f').value"), "\"hello!\"");
}

TEST_F(BrowserPanel, TheWheelScrollsThePageUnderThePointer) {
  server.script("/tall", {html("<title>T</title><body style='margin:0'><div style='height:5000px'></div></body>")});
  open(server.url() + "/tall");
  ASSERT_TRUE(frames_until([&] { return desk->browser.visible && desk->browser.url.ends_with("/tall"); }));
  ASSERT_TRUE(frames_until([&] { return page_value("document.readyState") == "\"complete\""; }));
  h->move(desk->browser.bounds.center());
  frame();
  h->scroll(Vec2(0, -300));  // the toolkit's negative is down
  EXPECT_TRUE(frames_until([&] { return page_value("scrollY > 0") == "true"; }));
}

}  // namespace
}  // namespace brinvel

// A picture on the real X clipboard pasted into the desk with Ctrl+V, through
// the program's own window under an Xvfb of the test's own and xclip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "app.h"
#include "base/files.h"
#include "base/process.h"
#include "desk/chat/chat_composer.h"
#include "desk/mod/desk.h"
#include "gui/window.h"
#include "platform/picture.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::TempHomeTest;
using brinvel::testing::Xvfb;

namespace {

// Runs the real program window on a private X server. `input` is a second connection to that
// server, used to send synthetic mouse and key events as a user's devices would, while `win` and
// `app` are the program's side.
class ClipboardPictureTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    const char* path = std::getenv("PATH");
    BRINVEL_REQUIRE_TOOL(find_program("xclip", path ? path : ""), "xclip");
    BRINVEL_REQUIRE_TOOL(xvfb.start(), "Xvfb");
    // The tool checks above may record a failure without leaving SetUp, so this stops before a
    // display that did not start is used.
    ASSERT_FALSE(HasFailure());
    ::setenv("DISPLAY", xvfb.name().c_str(), 1);
    ::setenv("BRINVEL_START", "desk", 1);
    ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
    input = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(input, nullptr);
    auto w = NativeWindow::open({.inner_size = {1100, 700}, .decorated = false});
    ASSERT_TRUE(w) << w.error();
    // The window comes before the application state, which is built from the window's context.
    // TearDown releases them in the opposite order.
    win = std::move(*w);
    use_clipboard_pictures(win->ctx());
    app = std::make_unique<AppState>(new_app(win->ctx()));
    app->desk->settings.sky = false;
    pump(0.5);
  }
  void TearDown() override {
    // A test that stopped early has started no xclip, hence the check of the pid.
    if (clipboard_owner.pid() > 0) clipboard_owner.kill_tree();
    app.reset();
    win.reset();
    if (input) XCloseDisplay(input);
    ::unsetenv("BRINVEL_START");
    ::unsetenv("BRINVEL_URL");
    TempHomeTest::TearDown();
  }
  // Runs the window's loop for a stretch of real time. A frame is drawn only when the wait of up
  // to 20 ms reports something to do.
  void pump(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (win->wait(0.02)) win->run_frame([this](Ui& ui) { app_update(*app, ui); });
    }
  }
  bool pump_until(const std::function<bool()>& done, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      pump(0.05);
    }
    // Asks once more after the deadline, so a result that arrived during the last pump still
    // counts.
    return done();
  }
  // xclip stays in the foreground (-quiet) as the clipboard's owner.
  void put_on_clipboard(const fs::path& png) {
    auto p = Process::spawn({.argv = {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png.string()},
                             .stdout_mode = ChildOutput::Null,
                             .stderr_mode = ChildOutput::Null});
    ASSERT_TRUE(p) << p.error();
    // X selection data is handed over by its owner on request, so the process has to stay alive
    // for as long as the tests paste.
    clipboard_owner = std::move(*p);
    // Gives xclip time to claim the selection before the first paste asks for it.
    pump(0.3);
  }
  void ctrl_v() {
    // The middle of the 1100 x 700 window, in the coordinates of the whole screen, which the fake
    // motion event takes.
    const Vec2 centre = win->position() + Vec2(550, 350);
    XTestFakeMotionEvent(input, -1, static_cast<int>(centre.x), static_cast<int>(centre.y), 0);
    // Fake key events go to whichever window has the focus, so the focus is set explicitly.
    XSetInputFocus(input, reinterpret_cast<Window>(win->x11_window()), RevertToParent, CurrentTime);
    // XTest takes key codes, which depend on the server's keyboard map, so they are looked up from
    // the key symbols.
    const KeyCode ctrl = XKeysymToKeycode(input, XK_Control_L), v = XKeysymToKeycode(input, XK_v);
    XTestFakeKeyEvent(input, ctrl, True, 0);
    XTestFakeKeyEvent(input, v, True, 0);
    XTestFakeKeyEvent(input, v, False, 0);
    XTestFakeKeyEvent(input, ctrl, False, 0);
    // Xlib buffers requests. Without the flush the events could stay in this process while the
    // test waits for the paste.
    XFlush(input);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const ImageAttachment& a : app->desk->attachments) out.push_back(a.name);
    return out;
  }

  Xvfb xvfb;
  Display* input = nullptr;
  std::unique_ptr<NativeWindow> win;
  std::unique_ptr<AppState> app;
  Process clipboard_owner;
};

}  // namespace

TEST_F(ClipboardPictureTest, CtrlVPastesThePictureAndNumbersRestartAfterASend) {
  // Three by two pixels of four RGBA bytes each: 24 bytes of opaque red.
  const platform::Picture red{3, 2, std::vector<uint8_t>{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
                                                         255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}};
  const fs::path png = home() / "red.png";
  ASSERT_TRUE(write_file_atomic(png, platform::encode_png(red).value()));
  put_on_clipboard(png);

  ctrl_v();
  // The picture arrives some frames after the keystroke, because another process supplies it, so
  // the test waits rather than checking at once.
  ASSERT_TRUE(pump_until([&] { return names().size() == 1; })) << "no picture pasted";
  EXPECT_EQ(names(), std::vector<std::string>{"pasted-1.png"});
  EXPECT_TRUE(app->desk->attachments[0].content.starts_with("data:image/png;base64,"));
  EXPECT_EQ(app->desk->chat_input, "") << "a picture is not pasted as text";
  ctrl_v();
  ASSERT_TRUE(pump_until([&] { return names().size() == 2; }));
  EXPECT_EQ(names()[1], "pasted-2.png");

  // A send takes the list; the numbering starts again.
  (void)message_text_with_files(*app->desk, false);
  ctrl_v();
  // Two pictures were attached before, so a size of 1 shows that the send emptied the list. A
  // counter that ran on would name this one "pasted-3.png".
  ASSERT_TRUE(pump_until([&] { return names().size() == 1; }));
  EXPECT_EQ(names(), std::vector<std::string>{"pasted-1.png"});
}

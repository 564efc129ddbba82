// The native window under Xvfb, started by the test itself on a free
// display: a real undecorated 884 x 552 window, its window buttons clicked by
// their accessibility labels with real X input, dragging and resizing by the
// fallback (Xvfb has no window manager), a screenshot written as PNG, and
// the login page's Claude key typed with real keys right after its click.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app.h"
#include "base/files.h"
#include "base/process.h"
#include "desk/system/models.h"
#include "login.h"
#include "gui/image.h"
#include "gui/window.h"
#include "support/temp_home.h"
#include "support/xvfb.h"
// Last: Xlib's macros (None, Bool, Status) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::Xvfb;
namespace fs = std::filesystem;

namespace {

// A window manager just big enough for moves: it announces _NET_WM_MOVERESIZE
// and, asked to move a window, takes the pointer until the button goes up,
// as a real manager does (so the window never sees that release).
class FakeManager {
 public:
  explicit FakeManager(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    root_ = DefaultRootWindow(dpy_);
    check_ = XCreateSimpleWindow(dpy_, root_, 0, 0, 1, 1, 0, 0, 0);
    check_atom_ = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    supported_atom_ = XInternAtom(dpy_, "_NET_SUPPORTED", False);
    moveresize_ = XInternAtom(dpy_, "_NET_WM_MOVERESIZE", False);
    XChangeProperty(dpy_, root_, check_atom_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&check_), 1);
    XChangeProperty(dpy_, root_, supported_atom_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&moveresize_), 1);
    XSelectInput(dpy_, root_, SubstructureNotifyMask);
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~FakeManager() {
    if (dpy_ == nullptr) return;
    thread_.request_stop();
    thread_.join();
    XUngrabPointer(dpy_, CurrentTime);
    XDeleteProperty(dpy_, root_, check_atom_);
    XDeleteProperty(dpy_, root_, supported_atom_);
    XDestroyWindow(dpy_, check_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  std::atomic<bool> grabbed{false}, released{false};

 private:
  void loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == ClientMessage && ev.xclient.message_type == moveresize_) {
          grabbed = XGrabPointer(dpy_, root_, False, ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None, None,
                                 CurrentTime) == GrabSuccess;
          XFlush(dpy_);
        } else if (ev.type == ButtonRelease && grabbed) {
          XUngrabPointer(dpy_, CurrentTime);
          XFlush(dpy_);
          released = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  Display* dpy_ = nullptr;
  ::Window root_ = 0, check_ = 0;
  Atom check_atom_ = 0, supported_atom_ = 0, moveresize_ = 0;
  std::jthread thread_;
};

struct TestApp {
  int closes = 0;
  std::string screenshot_to;
  void operator()(Ui& ui) {
    ui.painter().rect_filled(ui.screen_rect(), 8, Color32::grey(33));
    if (window_chrome(ui, ui.screen_rect(), false, std::nullopt)) {
      closes++;
      ui.send(viewport::Close{});
    }
    if (!screenshot_to.empty()) {
      ui.send(viewport::Screenshot{[path = screenshot_to](const ImageRgba& img) { (void)write_png(path, img); }});
      screenshot_to.clear();
    }
  }
};

class NativeWindowTest : public ::testing::Test {
 protected:
  // One server for the whole program: GLFW keeps its connection once made.
  static Xvfb* server() {
    static std::unique_ptr<Xvfb> x = [] {
      auto s = std::make_unique<Xvfb>();
      if (!s->start()) s.reset();
      return s;
    }();  // stopped at exit
    return x.get();
  }
  void SetUp() override {
    Xvfb* xvfb = server();
    BRINVEL_REQUIRE_TOOL(xvfb != nullptr, "Xvfb");
    ASSERT_FALSE(HasFailure());
    setenv("DISPLAY", xvfb->name().c_str(), 1);
    input = XOpenDisplay(xvfb->name().c_str());
    ASSERT_NE(input, nullptr);
    int ev, err, major, minor;
    ASSERT_TRUE(XTestQueryExtension(input, &ev, &err, &major, &minor));
    WindowOptions o{.inner_size = {884, 552},
                    .min_inner_size = Vec2(884, 552),
                    .decorated = false,
                    .transparent = true,
                    .samples = 4,
                    .centered = true,
                    .icon = ImageRgba{2, 2, std::vector<uint8_t>(16, 200)}};
    auto w = NativeWindow::open(o);
    ASSERT_TRUE(w) << w.error();
    win = std::move(*w);
    update = [this](Ui& ui) { app(ui); };
    pump(0.3);
  }
  void TearDown() override {
    win.reset();
    if (input) XCloseDisplay(input);
  }

  // Runs the loop for a while so that X events arrive and frames draw.
  void pump(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end && !win->should_close()) {
      if (win->wait(0.02)) win->run_frame(update);
    }
  }
  bool pump_until(const std::function<bool()>& done, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      pump(0.02);
    }
    return done();
  }
  void pointer_to(Vec2 local) {
    const Vec2 p = win->position() + local;
    XTestFakeMotionEvent(input, -1, static_cast<int>(p.x), static_cast<int>(p.y), 0);
    XFlush(input);
    pump(0.1);
  }
  void button(bool down) {
    XTestFakeButtonEvent(input, 1, down ? True : False, 0);
    XFlush(input);
    pump(0.1);
  }
  void click_label(const std::string& label) {
    std::optional<WidgetInfo> w;
    // After a resize the last frame's widgets may still be laid out for the
    // old size: wait for a frame drawn at the window's size.
    auto laid_out = [&] {
      w.reset();
      for (const WidgetInfo& i : win->ctx().last_widgets())
        if (i.label == label) w = i;
      return w && w->rect.right() <= win->size().x && w->rect.bottom() <= win->size().y;
    };
    pump_until(laid_out);
    ASSERT_TRUE(w) << label;
    pointer_to(w->rect.center());
    button(true);
    button(false);
  }

  Display* input = nullptr;
  std::unique_ptr<NativeWindow> win;
  TestApp app;
  std::function<void(Ui&)> update;
};

}  // namespace

TEST_F(NativeWindowTest, UndecoratedCentredWindowWithItsButtons) {
  EXPECT_FALSE(win->has_window_manager());
  EXPECT_EQ(win->size(), Vec2(884, 552));
  EXPECT_EQ(win->position(), Vec2((1280 - 884) / 2, (1024 - 552) / 2));
  // No system decorations: the Motif hints ask for none.
  Atom hints = XInternAtom(input, "_MOTIF_WM_HINTS", True);
  ASSERT_NE(hints, static_cast<Atom>(None));
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(input, reinterpret_cast<::Window>(win->x11_window()), hints, 0, 5, False, AnyPropertyType,
                               &type, &format, &count, &after, &data),
            Success);
  ASSERT_GE(count, 3u);
  EXPECT_EQ(reinterpret_cast<long*>(data)[2], 0);  // decorations
  XFree(data);

  // Maximise without a window manager fills the screen; restore brings it back.
  click_label("Maximize or restore");
  EXPECT_TRUE(pump_until([&] { return win->size() == Vec2(1280, 1024); })) << win->size().x;
  EXPECT_TRUE(pump_until([&] { return win->last_output().widgets.size() == 4; }));  // no resize zones
  click_label("Maximize or restore");
  EXPECT_TRUE(pump_until([&] { return win->size() == Vec2(884, 552); }));

  click_label("Close");
  EXPECT_TRUE(pump_until([&] { return win->should_close(); }));
  EXPECT_EQ(app.closes, 1);
}

TEST_F(NativeWindowTest, DragAndResizeByTheFallback) {
  const Vec2 start = win->position();
  pointer_to({300, 20});
  button(true);
  pointer_to({312, 20});  // far enough to start the drag
  const Vec2 grabbed = win->position();
  pointer_to({362, 60});
  EXPECT_TRUE(pump_until([&] { return win->position() == grabbed + Vec2(50, 40); })) << win->position().x;
  button(false);
  pump(0.2);
  const Vec2 moved = win->position();
  EXPECT_NE(moved, start);
  pointer_to({400, 100});
  pump(0.2);
  EXPECT_EQ(win->position(), moved);  // released: the window stays

  // South-east corner: grows with the pointer.
  pointer_to({884 - 5, 552 - 5});
  button(true);
  pointer_to({884 + 35, 552 + 25});
  EXPECT_TRUE(pump_until([&] { return win->size() == Vec2(924, 582); })) << win->size().x << " " << win->size().y;
  button(false);
  // West edge pulled right: the minimum size holds.
  pointer_to({2, 300});
  button(true);
  pointer_to({200, 300});
  pump(0.3);
  button(false);
  EXPECT_EQ(win->size().x, 884);
}

TEST_F(NativeWindowTest, PressEndsWhenTheWindowManagerFinishesAMove) {
  FakeManager wm(server()->name());
  ASSERT_TRUE(wm.ok());
  ASSERT_TRUE(win->has_window_manager());
  Response other;
  bool other_clicked = false;  // sticky: the frame after the click answers no click
  update = [&](Ui& ui) {
    Response bar = ui.interact(Rect(0, 0, 884, 40), Id::of("bar"), Sense::click_and_drag());
    if (bar.drag_started) ui.send(viewport::StartDrag{});
    other = ui.interact(Rect(100, 100, 200, 200), Id::of("other"), Sense::click());
    other_clicked |= other.clicked;
  };
  pump(0.1);
  pointer_to({300, 20});
  button(true);
  pointer_to({312, 20});  // starts the drag; the manager takes over
  ASSERT_TRUE(pump_until([&] { return wm.grabbed.load(); }));
  button(false);          // goes to the manager
  ASSERT_TRUE(pump_until([&] { return wm.released.load(); }));
  pump(0.2);
  pointer_to({150, 150});
  EXPECT_TRUE(pump_until([&] { return other.hovered; }, 3));  // no press left hanging
  button(true);
  button(false);
  EXPECT_TRUE(pump_until([&] { return other_clicked; }, 3));
}

TEST_F(NativeWindowTest, IdleUntilARepaintRequestFromAnotherThread) {
  pump(0.3);
  win->run_frame(update);
  // Nothing asks for a frame: the loop sleeps.
  EXPECT_FALSE(win->wait(0.2));
  std::thread([&] { win->ctx().request_repaint_after(0.05); }).join();
  bool due = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!due && std::chrono::steady_clock::now() < end) due = win->wait(1.0);
  EXPECT_TRUE(due);
}

TEST_F(NativeWindowTest, ScreenshotWrittenAsPng) {
  brinvel::testing::TempDir dir;
  const std::string path = (dir.path() / "shot.png").string();
  app.screenshot_to = path;
  win->ctx().request_repaint();
  EXPECT_TRUE(pump_until([&] { return fs::exists(path) && fs::file_size(path) > 100; }));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto img = decode_png(bytes);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 884);
  EXPECT_EQ(img->height, 552);
  const Color32 mid = img->at(442, 300);
  EXPECT_EQ(mid, Color32::grey(33));
}

// The window's own loop: after the click on "Claude" it draws the key field
// by itself (the loop then idles), and a key typed into the idle window at
// once keeps its first character.
TEST_F(NativeWindowTest, AClaudeKeyTypedIntoTheIdleWindowKeepsItsFirstCharacter) {
  brinvel::testing::TempDir home;
  ::setenv("BRINVEL_HOME", home.path().c_str(), 1);
  ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
  LoginState state = install_fonts(win->ctx());
  bool closed = false;
  update = [&](Ui& ui) {
    ui.painter().rect_filled(ui.screen_rect(), 0, Color32::grey(16));
    closed = login_page(state, ui, ui.screen_rect(), 1, true) || closed;
  };
  auto listed = [&](std::string_view label) {
    for (const WidgetInfo& w : win->last_output().widgets)
      if (w.label == label) return true;
    return false;
  };
  // Runs frames while any is due; true once the loop has nothing to do.
  auto until_idle = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
      if (win->wait(0.2)) win->run_frame(update);
      else return true;
    return false;
  };
  win->ctx().request_repaint();
  ASSERT_TRUE(pump_until([&] { return listed(sign_in_option_label(2)); }));
  click_label(std::string(sign_in_option_label(2)));
  ASSERT_TRUE(pump_until([&] { return state.key_entry.has_value(); }));
  ASSERT_TRUE(until_idle());
  EXPECT_TRUE(listed(LOGIN_KEY_HINT)) << "the field was not drawn after the click";

  const std::string key = "sk-ant-api03-TYPEDKEY000";
  const KeyCode shift = XKeysymToKeycode(input, XK_Shift_L);
  for (size_t typed = 0; typed < key.size(); ++typed) {
    const char c = key[typed];
    const std::string name = c == '-' ? "minus" : std::string(1, static_cast<char>(std::tolower(c)));
    const KeyCode code = XKeysymToKeycode(input, XStringToKeysym(name.c_str()));
    ASSERT_NE(code, 0) << c;
    const bool upper = std::isupper(static_cast<unsigned char>(c));
    if (upper) XTestFakeKeyEvent(input, shift, True, 0);
    XTestFakeKeyEvent(input, code, True, 0);
    XTestFakeKeyEvent(input, code, False, 0);
    if (upper) XTestFakeKeyEvent(input, shift, False, 0);
    XFlush(input);
    ASSERT_TRUE(pump_until([&] { return state.key_entry && state.key_entry->size() == typed + 1; }, 5))
        << "after '" << c << "' the field holds '" << state.key_entry.value_or("(closed)") << "'";
    ASSERT_TRUE(until_idle());
  }
  XTestFakeKeyEvent(input, XKeysymToKeycode(input, XK_Return), True, 0);
  XTestFakeKeyEvent(input, XKeysymToKeycode(input, XK_Return), False, 0);
  XFlush(input);
  EXPECT_TRUE(pump_until([&] { return closed; }));
  EXPECT_EQ(api_key(2), key);
  EXPECT_EQ(read_file_bytes(home.path() / "keys.json").value_or(""), R"({"anthropic":")" + key + R"("})");
  ::unsetenv("BRINVEL_URL");
  ::unsetenv("BRINVEL_HOME");
}

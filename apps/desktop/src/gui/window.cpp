/*
 * Runs one desktop window on GLFW, with X11 calls for what GLFW does not offer here: handing moves
 * and resizes to the window manager, root-window pointer state and cursor shapes. GLFW callbacks
 * only queue events and dropped paths or ask for a repaint. wait() sleeps until a frame is due,
 * then run_frame() hands the queue to the Context, runs the caller's update, renders, swaps, and
 * carries out the commands the frame produced. Sizes and pointer positions are pixels at this
 * level and points inside the commands. run_native() ties these together, calling run_frame() only
 * when wait() says so.
 */
#include "gui/window.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

// GLFW's X11 handles (glfw3native.h would pull in the XRandR headers for them).
extern "C" Display* glfwGetX11Display(void);
extern "C" ::Window glfwGetX11Window(GLFWwindow* window);

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

namespace brinvel::gui {

namespace {

// Seconds between frame starts at the fastest, about 16.7 ms. wait() enforces it, because the swap
// interval is set to 0 and the swap does not hold frames back.
constexpr double FRAME_INTERVAL = 1.0 / 60;

// Seconds since the first call, which therefore returns about 0. The Context gets this same
// function as its clock, so its repaint deadlines can be compared directly with the times in
// wait().
double steady_now() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The three ranges are mapped by offset, so A to Z, Num0 to Num9 and F1 to F12 must stay
// contiguous and in order in Key: GLFW_KEY_C is 2 past GLFW_KEY_A and becomes Key::A + 2. Both
// Enter keys give the same Key. A key not listed gives Key{}, which the key callback drops; the
// characters it types still arrive through the character callback.
Key map_key(int k) {
  if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return static_cast<Key>(static_cast<int>(Key::A) + (k - GLFW_KEY_A));
  if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return static_cast<Key>(static_cast<int>(Key::Num0) + (k - GLFW_KEY_0));
  if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F12) return static_cast<Key>(static_cast<int>(Key::F1) + (k - GLFW_KEY_F1));
  switch (k) {
    case GLFW_KEY_SPACE: return Key::Space;
    case GLFW_KEY_ENTER: case GLFW_KEY_KP_ENTER: return Key::Enter;
    case GLFW_KEY_ESCAPE: return Key::Escape;
    case GLFW_KEY_TAB: return Key::Tab;
    case GLFW_KEY_BACKSPACE: return Key::Backspace;
    case GLFW_KEY_DELETE: return Key::Delete;
    case GLFW_KEY_INSERT: return Key::Insert;
    case GLFW_KEY_HOME: return Key::Home;
    case GLFW_KEY_END: return Key::End;
    case GLFW_KEY_PAGE_UP: return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
    case GLFW_KEY_LEFT: return Key::ArrowLeft;
    case GLFW_KEY_RIGHT: return Key::ArrowRight;
    case GLFW_KEY_UP: return Key::ArrowUp;
    case GLFW_KEY_DOWN: return Key::ArrowDown;
    case GLFW_KEY_COMMA: return Key::Comma;
    case GLFW_KEY_PERIOD: return Key::Period;
    case GLFW_KEY_MINUS: return Key::Minus;
    case GLFW_KEY_EQUAL: return Key::Equals;
    case GLFW_KEY_SLASH: return Key::Slash;
    case GLFW_KEY_SEMICOLON: return Key::Semicolon;
    case GLFW_KEY_APOSTROPHE: return Key::Quote;
    case GLFW_KEY_GRAVE_ACCENT: return Key::Backtick;
    case GLFW_KEY_LEFT_BRACKET: return Key::BracketLeft;
    case GLFW_KEY_RIGHT_BRACKET: return Key::BracketRight;
    case GLFW_KEY_BACKSLASH: return Key::Backslash;
    default: return Key{};  // X11 defines None
  }
}

Modifiers map_mods(int m) {
  return Modifiers{.ctrl = (m & GLFW_MOD_CONTROL) != 0, .shift = (m & GLFW_MOD_SHIFT) != 0,
                   .alt = (m & GLFW_MOD_ALT) != 0, .super = (m & GLFW_MOD_SUPER) != 0};
}

// Encodes one code point as one to four bytes, the lead byte carrying the top bits and each later
// byte six more. U+00E9 takes the second branch: 0xC0 | 3 gives 0xC3, and 0x80 | 0x29 gives 0xA9.
std::string utf8(unsigned cp) {
  std::string s;
  if (cp < 0x80) s += static_cast<char>(cp);
  else if (cp < 0x800) s += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
  else if (cp < 0x10000)
    s += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
          static_cast<char>(0x80 | (cp & 0x3F))};
  else
    s += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
          static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  return s;
}

// _NET_WM_MOVERESIZE directions.
long wm_direction(std::optional<ResizeDirection> d) {
  // The protocol numbers the edges clockwise from the top left, 0 to 7, and uses 8 for a move by
  // pointer. These values go out on the wire, so they must not follow the order of the enum.
  if (!d) return 8;  // move
  switch (*d) {
    case ResizeDirection::NorthWest: return 0;
    case ResizeDirection::North: return 1;
    case ResizeDirection::NorthEast: return 2;
    case ResizeDirection::East: return 3;
    case ResizeDirection::SouthEast: return 4;
    case ResizeDirection::South: return 5;
    case ResizeDirection::SouthWest: return 6;
    case ResizeDirection::West: return 7;
  }
  return 8;
}

// Shapes from the X cursor font, not GLFW cursors. Grab and Grabbing share a shape, and so share
// one entry in x_cursors; an icon without a case of its own falls back to the arrow.
unsigned x_cursor_shape(CursorIcon c) {
  switch (c) {
    case CursorIcon::PointingHand: return XC_hand2;
    case CursorIcon::Text: return XC_xterm;
    case CursorIcon::ResizeHorizontal: return XC_sb_h_double_arrow;
    case CursorIcon::ResizeVertical: return XC_sb_v_double_arrow;
    case CursorIcon::ResizeNwSe: return XC_bottom_right_corner;
    case CursorIcon::ResizeNeSw: return XC_bottom_left_corner;
    case CursorIcon::Move: return XC_fleur;
    case CursorIcon::Grab: case CursorIcon::Grabbing: return XC_hand1;
    case CursorIcon::NotAllowed: return XC_X_cursor;
    case CursorIcon::Default: break;
  }
  return XC_left_ptr;
}

}  // namespace

// The state behind a NativeWindow. It lives on the heap and its address is the GLFW user pointer,
// so callbacks still find it when the owning pointer moves; it must not be copied or reallocated
// while the window exists.
struct NativeWindow::Impl {
  GLFWwindow* window = nullptr;
  std::unique_ptr<Context> ctx;
  WindowOptions options;
  // Filled by the callbacks and by release_at(), and emptied by run_frame(). Anything waiting here
  // makes a frame due at once.
  std::vector<Event> events;
  std::vector<std::string> dropped;
  // The last frame's result, kept until the next run_frame() replaces it; last_output() returns a
  // reference to it.
  FrameOutput output;
  // In steady_now() seconds. The start value lies before any time the clock gives, so the first
  // frame is not held back by FRAME_INTERVAL.
  double last_frame = -1;
  bool first_frame = true;
  bool focused = true;
  // Pixels per point of the screen alone, refreshed each frame. The Context's own
  // pixels_per_point() is used for commands instead, as those are in points of the current zoom.
  float ppp = 1;
  CursorIcon cursor = CursorIcon::Default;
  // X cursors by font shape, created on first use and owned here; the destructor frees them.
  std::map<unsigned, Cursor> x_cursors;

  // A drag or resize we carry out ourselves when no window manager does.
  struct Manual {
    std::optional<ResizeDirection> resize;  // none: move
    int start_x = 0, start_y = 0;           // pointer on the root window
    int win_x = 0, win_y = 0, win_w = 0, win_h = 0;
  };
  std::optional<Manual> manual;
  // The window manager has the pointer for a move or resize: its button
  // release goes to the manager, so we watch for the end ourselves.
  bool manager_moving = false;
  // Maximised by ourselves (no window manager): the geometry to go back to.
  std::optional<std::array<int, 4>> restore_geometry;
  // The x, y, width and height to return to. While it is set, fullscreen() reports true.
  std::optional<std::array<int, 4>> fullscreen_restore;

  Display* display() const { return glfwGetX11Display(); }
  ::Window xwindow() const { return glfwGetX11Window(window); }

  // Asks the root window whether a manager is running and lists _NET_WM_MOVERESIZE among its
  // supported hints. The answer is looked up on every call, so a manager that starts or quits
  // later is noticed.
  bool wm_supports_moveresize() const {
    Display* dpy = display();
    if (dpy == nullptr) return false;
    // True means "only if it exists": an atom nobody has interned comes back as None, which
    // already shows that no manager supports it.
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", True);
    Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", True);
    Atom moveresize = XInternAtom(dpy, "_NET_WM_MOVERESIZE", True);
    if (check == None || supported == None || moveresize == None) return false;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The check property holds the id of one window, so exactly one item must come back; a
    // successful call with a count of 0 means the property is not set.
    bool has_wm = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                                     &after, &data) == Success &&
                  count == 1;
    if (data) XFree(data);
    if (!has_wm) return false;
    data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), supported, 0, 4096, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success && data) {
      // Xlib returns 32-bit format properties as an array of longs, whatever the width of long, so
      // the data can be read as Atoms. The request covers the first 4096 entries.
      Atom* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < count; ++i) found |= atoms[i] == moveresize;
    }
    if (data) XFree(data);
    return found;
  }

  // Reads the pointer straight from the server, which works even while another client holds it and
  // this window gets no events. The coordinates are relative to the root window, so they do not
  // shift as the window moves under the pointer.
  bool pointer_on_root(int& x, int& y, bool& primary_down) const {
    Display* dpy = display();
    ::Window root, child;
    int wx, wy;
    unsigned mask = 0;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &x, &y, &wx, &wy, &mask)) return false;
    primary_down = (mask & Button1Mask) != 0;
    return true;
  }

  // Starts a move (no direction) or a resize. With a capable manager it sends the request and
  // leaves the rest to it; otherwise it records the starting pointer and geometry, and
  // pump_manual() does the work step by step.
  void begin_move_resize(std::optional<ResizeDirection> dir) {
    int px = 0, py = 0;
    bool down = false;
    if (!pointer_on_root(px, py, down)) return;
    if (wm_supports_moveresize()) {
      Display* dpy = display();
      XUngrabPointer(dpy, CurrentTime);  // the manager takes the pointer from here
      XEvent ev{};
      // The message is about our window but is sent to the root, with the substructure masks,
      // because that is where a window manager listens for requests. Format 32 means that data.l
      // is the part that is read.
      ev.xclient.type = ClientMessage;
      ev.xclient.window = xwindow();
      ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_MOVERESIZE", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = px;
      ev.xclient.data.l[1] = py;
      ev.xclient.data.l[2] = wm_direction(dir);
      ev.xclient.data.l[3] = Button1;
      ev.xclient.data.l[4] = 1;  // a normal application
      XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      XFlush(dpy);
      manager_moving = true;
      return;
    }
    // Without a held button there is nothing to follow, and the first pump would end the drag at
    // once.
    if (!down) return;
    Manual m;
    m.resize = dir;
    m.start_x = px;
    m.start_y = py;
    glfwGetWindowPos(window, &m.win_x, &m.win_y);
    glfwGetWindowSize(window, &m.win_w, &m.win_h);
    manual = m;
  }

  // A release where none will arrive, so the press state ends with the move.
  void release_at(int root_x, int root_y) {
    // Button events are in window pixels, so the window's corner is subtracted: a pointer at 500
    // on the root over a window at 420 gives 80.
    events.push_back(event::Button{Vec2(static_cast<float>(root_x - manual_x()), static_cast<float>(root_y - manual_y())),
                                   PointerButton::Primary, false, {}});
  }

  // Advances or ends a move or resize; it must be called often while one runs, which wait() sees
  // to. For a manager's move it only watches for the button to come up; for our own it also sets
  // the geometry.
  void pump_manual() {
    if (manager_moving) {
      int px = 0, py = 0;
      bool down = false;
      if (!pointer_on_root(px, py, down) || !down) {
        manager_moving = false;
        release_at(px, py);
      }
    }
    if (!manual) return;
    int px = 0, py = 0;
    bool down = false;
    if (!pointer_on_root(px, py, down) || !down) {
      manual.reset();
      release_at(px, py);
      return;
    }
    // Measured from the start of the drag and not from the last step, so rounding and clamping do
    // not add up, and the window returns to its first geometry when the pointer does.
    const int dx = px - manual->start_x, dy = py - manual->start_y;
    if (!manual->resize) {
      glfwSetWindowPos(window, manual->win_x + dx, manual->win_y + dy);
      return;
    }
    // The minimum is given in points and turned into pixels here: 320 points at a scale of 1.5 is
    // 480. Without one, a side still stays at least 1 pixel long.
    int min_w = 1, min_h = 1;
    if (options.min_inner_size) {
      min_w = static_cast<int>(std::lround(options.min_inner_size->x * ppp));
      min_h = static_cast<int>(std::lround(options.min_inner_size->y * ppp));
    }
    int x = manual->win_x, y = manual->win_y, w = manual->win_w, h = manual->win_h;
    const ResizeDirection d = *manual->resize;
    const bool west = d == ResizeDirection::West || d == ResizeDirection::NorthWest || d == ResizeDirection::SouthWest;
    const bool east = d == ResizeDirection::East || d == ResizeDirection::NorthEast || d == ResizeDirection::SouthEast;
    const bool north = d == ResizeDirection::North || d == ResizeDirection::NorthWest || d == ResizeDirection::NorthEast;
    const bool south = d == ResizeDirection::South || d == ResizeDirection::SouthWest || d == ResizeDirection::SouthEast;
    if (east) w = std::max(min_w, manual->win_w + dx);
    if (south) h = std::max(min_h, manual->win_h + dy);
    // Dragging the left side must leave the right edge in place, so x is derived from the clamped
    // width. A window at 100, 400 wide, dragged by 50 becomes 350 wide at 150; with a minimum of
    // 380 it stops at 120, and the right edge is 500 in both cases. The top side works the same
    // way.
    if (west) {
      w = std::max(min_w, manual->win_w - dx);
      x = manual->win_x + manual->win_w - w;
    }
    if (north) {
      h = std::max(min_h, manual->win_h - dy);
      y = manual->win_y + manual->win_h - h;
    }
    glfwSetWindowPos(window, x, y);
    glfwSetWindowSize(window, w, h);
  }
  int manual_x() const {
    int x = 0, y = 0;
    glfwGetWindowPos(window, &x, &y);
    return x;
  }
  int manual_y() const {
    int x = 0, y = 0;
    glfwGetWindowPos(window, &x, &y);
    return y;
  }

  // Does nothing while the icon is unchanged, which spares the server a request every frame.
  // XFlush sends the change now, as no later X call may follow before the loop sleeps.
  void set_cursor(CursorIcon c) {
    if (c == cursor || display() == nullptr) return;
    cursor = c;
    const unsigned shape = x_cursor_shape(c);
    auto it = x_cursors.find(shape);
    if (it == x_cursors.end()) it = x_cursors.emplace(shape, XCreateFontCursor(display(), shape)).first;
    XDefineCursor(display(), xwindow(), it->second);
    XFlush(display());
  }

  // Either we filled the work area ourselves, which GLFW knows nothing of, or the manager
  // maximised the window and GLFW reports it.
  bool maximized() const { return restore_geometry.has_value() || glfwGetWindowAttrib(window, GLFW_MAXIMIZED); }
  bool fullscreen() const { return glfwGetWindowMonitor(window) != nullptr || fullscreen_restore.has_value(); }

  void set_maximized(bool on) {
    if (wm_supports_moveresize()) {
      if (on) glfwMaximizeWindow(window);
      else glfwRestoreWindow(window);
      return;
    }
    // No manager to ask: fill the monitor's work area ourselves.
    if (on && !restore_geometry) {
      // Saved only when nothing is saved yet, so a second request to maximise does not overwrite
      // the normal geometry with the maximised one.
      std::array<int, 4> g{};
      glfwGetWindowPos(window, &g[0], &g[1]);
      glfwGetWindowSize(window, &g[2], &g[3]);
      int x, y, w, h;
      glfwGetMonitorWorkarea(glfwGetPrimaryMonitor(), &x, &y, &w, &h);
      restore_geometry = g;
      glfwSetWindowPos(window, x, y);
      glfwSetWindowSize(window, w, h);
    } else if (!on && restore_geometry) {
      auto g = *restore_geometry;
      restore_geometry.reset();
      glfwSetWindowPos(window, g[0], g[1]);
      glfwSetWindowSize(window, g[2], g[3]);
    }
  }

  void set_fullscreen(bool on) {
    GLFWmonitor* mon = glfwGetPrimaryMonitor();
    if (on && !fullscreen()) {
      // Read before the switch, as afterwards the window reports the monitor's geometry. Leaving
      // fullscreen works only from this saved copy.
      std::array<int, 4> g{};
      glfwGetWindowPos(window, &g[0], &g[1]);
      glfwGetWindowSize(window, &g[2], &g[3]);
      fullscreen_restore = g;
      const GLFWvidmode* mode = glfwGetVideoMode(mon);
      if (mode) glfwSetWindowMonitor(window, mon, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else if (!on && fullscreen_restore) {
      auto g = *fullscreen_restore;
      fullscreen_restore.reset();
      glfwSetWindowMonitor(window, nullptr, g[0], g[1], g[2], g[3], 0);
    }
  }

  // Carries out what a frame asked for, in the order of its commands, then the clipboard text,
  // links and cursor. Sizes and positions are scaled to pixels: 800 points at 1.5 become 1200.
  // Links are dropped when the options give no handler.
  void apply(FrameOutput& out) {
    for (ViewportCommand& c : out.commands) {
      std::visit(
          [&](auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            const float zoomed = ctx->pixels_per_point();  // points of this zoom
            if constexpr (std::is_same_v<T, viewport::InnerSize>) {
              glfwSetWindowSize(window, static_cast<int>(std::lround(cmd.size.x * zoomed)),
                                static_cast<int>(std::lround(cmd.size.y * zoomed)));
            } else if constexpr (std::is_same_v<T, viewport::OuterPosition>) {
              glfwSetWindowPos(window, static_cast<int>(std::lround(cmd.pos.x * zoomed)),
                               static_cast<int>(std::lround(cmd.pos.y * zoomed)));
            } else if constexpr (std::is_same_v<T, viewport::Close>) {
              glfwSetWindowShouldClose(window, GLFW_TRUE);
            } else if constexpr (std::is_same_v<T, viewport::Minimized>) {
              if (cmd.on) glfwIconifyWindow(window);
              else glfwRestoreWindow(window);
            } else if constexpr (std::is_same_v<T, viewport::Maximized>) {
              set_maximized(cmd.on);
            } else if constexpr (std::is_same_v<T, viewport::Fullscreen>) {
              set_fullscreen(cmd.on);
            } else if constexpr (std::is_same_v<T, viewport::StartDrag>) {
              begin_move_resize(std::nullopt);
            } else if constexpr (std::is_same_v<T, viewport::BeginResize>) {
              begin_move_resize(cmd.direction);
            } else if constexpr (std::is_same_v<T, viewport::RequestAttention>) {
              glfwRequestWindowAttention(window);
            } else if constexpr (std::is_same_v<T, viewport::Title>) {
              glfwSetWindowTitle(window, cmd.title.c_str());
            } else if constexpr (std::is_same_v<T, viewport::Screenshot>) {
              // Taken after rendering, in run_frame.
            }
          },
          c);
    }
    if (out.copied_text) glfwSetClipboardString(window, out.copied_text->c_str());
    if (options.open_url)
      for (const OpenUrl& u : out.open_urls) options.open_url(u);
    set_cursor(out.cursor);
  }

  static Impl* of(GLFWwindow* w) { return static_cast<Impl*>(glfwGetWindowUserPointer(w)); }
};

// The steps depend on each other: hints before the window, the window before its GL context, the
// context before init_gl(), and showing the window last. On a failure the destructor of `self`
// cleans up whatever exists by then.
Result<std::unique_ptr<NativeWindow>> NativeWindow::open(const WindowOptions& o) {
  if (!glfwInit()) {
    const char* why = nullptr;
    glfwGetError(&why);
    return fail(std::string("The window system is not available: ") + (why ? why : "unknown error"));
  }
  std::unique_ptr<NativeWindow> self(new NativeWindow());
  self->impl_ = std::make_unique<Impl>();
  Impl& m = *self->impl_;
  m.options = o;

  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_DECORATED, o.decorated ? GLFW_TRUE : GLFW_FALSE);
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, o.transparent ? GLFW_TRUE : GLFW_FALSE);
  // Created hidden, so that the icon, position and fonts are set before the window appears.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, o.app_id.c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, o.app_id.c_str());
  GLFWmonitor* monitor = glfwGetPrimaryMonitor();
  float sx = 1, sy = 1;
  if (monitor) glfwGetMonitorContentScale(monitor, &sx, &sy);
  // The window does not exist yet, so the primary monitor's scale stands in for its own;
  // run_frame() reads the real one later. An inner size of 800 points at 1.25 asks for 1000
  // pixels.
  m.ppp = sx > 0 ? sx : 1;
  const int w = static_cast<int>(std::lround(o.inner_size.x * m.ppp));
  const int h = static_cast<int>(std::lround(o.inner_size.y * m.ppp));
  glfwWindowHint(GLFW_SAMPLES, o.samples);
  m.window = glfwCreateWindow(w, h, o.title.c_str(), nullptr, nullptr);
  if (!m.window && o.samples > 0) {  // no multisampled configuration here
    glfwWindowHint(GLFW_SAMPLES, 0);
    m.window = glfwCreateWindow(w, h, o.title.c_str(), nullptr, nullptr);
  }
  if (!m.window) {
    const char* why = nullptr;
    glfwGetError(&why);
    return fail(std::string("The window could not be created: ") + (why ? why : "unknown error"));
  }
  // Must come before any callback is installed, since each of them reaches its Impl through this
  // pointer.
  glfwSetWindowUserPointer(m.window, &m);
  if (o.min_inner_size)
    glfwSetWindowSizeLimits(m.window, static_cast<int>(std::lround(o.min_inner_size->x * m.ppp)),
                            static_cast<int>(std::lround(o.min_inner_size->y * m.ppp)), GLFW_DONT_CARE, GLFW_DONT_CARE);
  if (o.icon && o.icon->width > 0) {
    GLFWimage img{o.icon->width, o.icon->height, const_cast<unsigned char*>(o.icon->pixels.data())};
    glfwSetWindowIcon(m.window, 1, &img);
  }
  if (o.centered && monitor) {
    int x, y, ww, wh;
    glfwGetMonitorWorkarea(monitor, &x, &y, &ww, &wh);
    glfwSetWindowPos(m.window, x + (ww - w) / 2, y + (wh - h) / 2);
  }

  glfwSetCursorPosCallback(m.window, [](GLFWwindow* w, double x, double y) {
    Impl::of(w)->events.push_back(event::PointerMoved{Vec2(static_cast<float>(x), static_cast<float>(y))});
  });
  glfwSetCursorEnterCallback(m.window, [](GLFWwindow* w, int entered) {
    if (!entered) Impl::of(w)->events.emplace_back(std::in_place_type<event::PointerGone>);
  });
  glfwSetMouseButtonCallback(m.window, [](GLFWwindow* w, int button, int action, int mods) {
    // Only the first three buttons have a PointerButton; returning here also keeps the index
    // inside BUTTONS.
    if (button > 2) return;
    static constexpr PointerButton BUTTONS[3] = {PointerButton::Primary, PointerButton::Secondary, PointerButton::Middle};
    double x, y;
    glfwGetCursorPos(w, &x, &y);
    Impl::of(w)->events.push_back(event::Button{Vec2(static_cast<float>(x), static_cast<float>(y)), BUTTONS[button],
                                                action == GLFW_PRESS, map_mods(mods)});
  });
  glfwSetScrollCallback(m.window, [](GLFWwindow* w, double dx, double dy) {
    Impl* m = Impl::of(w);
    // Scroll events are in pixels like the pointer's, so the 50 points are scaled: at 2 pixels per
    // point, one notch is 100.
    const float line = 50 * m->ppp;  // one wheel notch scrolls 50 points
    m->events.push_back(event::Scroll{Vec2(static_cast<float>(dx) * line, static_cast<float>(dy) * line)});
  });
  glfwSetKeyCallback(m.window, [](GLFWwindow* w, int key, int, int action, int mods) {
    const Key k = map_key(key);
    if (k == Key{}) return;
    // A repeat counts as pressed and is marked as a repeat, so only a release gives false.
    Impl::of(w)->events.push_back(event::KeyInput{k, action != GLFW_RELEASE, action == GLFW_REPEAT, map_mods(mods)});
  });
  glfwSetCharCallback(m.window, [](GLFWwindow* w, unsigned cp) { Impl::of(w)->events.push_back(event::Text{utf8(cp)}); });
  glfwSetWindowFocusCallback(m.window, [](GLFWwindow* w, int focused) {
    Impl::of(w)->focused = focused != 0;
    Impl::of(w)->events.push_back(event::WindowFocus{focused != 0});
  });
  glfwSetDropCallback(m.window, [](GLFWwindow* w, int count, const char** paths) {
    // The path strings belong to GLFW and last only for this callback, so they are copied.
    for (int i = 0; i < count; ++i) Impl::of(w)->dropped.emplace_back(paths[i]);
  });
  // This callback and the next use ctx without a check, so no events may be processed until the
  // Context is created below.
  glfwSetWindowRefreshCallback(m.window, [](GLFWwindow* w) { Impl::of(w)->ctx->request_repaint(); });
  glfwSetFramebufferSizeCallback(m.window, [](GLFWwindow* w, int, int) { Impl::of(w)->ctx->request_repaint(); });

  glfwMakeContextCurrent(m.window);
  glfwSwapInterval(0);  // we pace frames ourselves
  m.ctx = std::make_unique<Context>();
  m.ctx->set_clock(steady_now);
  // An empty event ends glfwWaitEventsTimeout() early, so wait() looks at the repaint deadline
  // again. GLFW allows this call from any thread.
  m.ctx->set_wake([] { glfwPostEmptyEvent(); });
  m.ctx->set_clipboard_reader([win = m.window] {
    const char* s = glfwGetClipboardString(win);
    return std::string(s ? s : "");
  });
  if (auto gl = m.ctx->init_gl(); !gl) return fail(gl.error());
  // Without system fonts the window still opens; the Context then keeps the fonts it has.
  if (auto fonts = system_font_definitions()) m.ctx->set_fonts(std::move(*fonts));
  glfwShowWindow(m.window);
  return self;
}

NativeWindow::~NativeWindow() {
  if (!impl_ || !impl_->window) return;
  // The Context goes first, with its GL context current, so that it can release its GL objects. An
  // open() that failed before the window existed leaves nothing to undo here.
  glfwMakeContextCurrent(impl_->window);
  impl_->ctx.reset();
  for (auto& [shape, cursor] : impl_->x_cursors) XFreeCursor(impl_->display(), cursor);
  glfwDestroyWindow(impl_->window);
}

Context& NativeWindow::ctx() { return *impl_->ctx; }
const FrameOutput& NativeWindow::last_output() const { return impl_->output; }
bool NativeWindow::should_close() const { return glfwWindowShouldClose(impl_->window); }
// True only for a manager that supports _NET_WM_MOVERESIZE; any other counts as none, as it does
// for moving and maximising.
bool NativeWindow::has_window_manager() const { return impl_->wm_supports_moveresize(); }
void* NativeWindow::x11_window() const { return reinterpret_cast<void*>(impl_->xwindow()); }

Vec2 NativeWindow::position() const {
  int x = 0, y = 0;
  glfwGetWindowPos(impl_->window, &x, &y);
  return Vec2(static_cast<float>(x), static_cast<float>(y));
}

Vec2 NativeWindow::size() const {
  int w = 0, h = 0;
  glfwGetWindowSize(impl_->window, &w, &h);
  return Vec2(static_cast<float>(w), static_cast<float>(h));
}

// Handles events and one step of a move or resize without drawing a frame.
void NativeWindow::pump_manual_move() {
  glfwPollEvents();
  impl_->pump_manual();
}

// Sleeps for up to max_seconds and returns whether to run a frame now. False is normal: an event
// may come too soon after the last frame, and it then stays queued for a later call.
bool NativeWindow::wait(double max_seconds) {
  Impl& m = *impl_;
  const double now = steady_now();
  auto due_at = [&]() -> std::optional<double> {
    // Queued input is due now; otherwise the Context decides, and no deadline means nothing to
    // draw.
    if (m.first_frame || !m.events.empty() || !m.dropped.empty()) return now;
    return m.ctx->repaint_deadline();
  };
  std::optional<double> due = due_at();
  double until = now + max_seconds;
  // A due frame still waits for its slot. With the last frame at 10.000 and a repaint due at
  // 10.005, the sleep ends at about 10.017, or earlier if an event arrives.
  if (due) until = std::min(until, std::max(*due, m.last_frame + FRAME_INTERVAL));
  // During a move or resize the pointer is polled, since its events may not reach this window.
  // Waking 120 times a second keeps our own moves smooth and notices the release soon.
  if (m.manual || m.manager_moving) until = std::min(until, now + 1.0 / 120);
  if (until > now) glfwWaitEventsTimeout(until - now);
  else glfwPollEvents();
  m.pump_manual();
  const double after = steady_now();
  // Worked out again, because events, a wake or the end of a move may have changed it during the
  // sleep.
  due = m.first_frame || !m.events.empty() || !m.dropped.empty() ? std::optional(after) : m.ctx->repaint_deadline();
  return due && *due <= after && after >= m.last_frame + FRAME_INTERVAL;
}

// Draws one frame: input in, update, render, swap, then commands. The GL context is made current
// first, as another window may have been used since.
void NativeWindow::run_frame(const std::function<void(Ui&)>& update) {
  Impl& m = *impl_;
  glfwMakeContextCurrent(m.window);
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(m.window, &fw, &fh);
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(m.window, &sx, &sy);
  m.ppp = sx > 0 ? sx : 1;

  RawInput raw;
  raw.time = steady_now();
  raw.screen_size_px = Vec2(static_cast<float>(fw), static_cast<float>(fh));
  raw.native_pixels_per_point = m.ppp;
  raw.events = std::move(m.events);
  // A moved-from vector has no promised content, so it is cleared before callbacks add to it
  // again.
  m.events.clear();
  raw.dropped_files = std::move(m.dropped);
  m.dropped.clear();
  int x = 0, y = 0;
  glfwGetWindowPos(m.window, &x, &y);
  raw.window.outer_position = Vec2(static_cast<float>(x), static_cast<float>(y));
  if (GLFWmonitor* mon = glfwGetPrimaryMonitor())
    if (const GLFWvidmode* mode = glfwGetVideoMode(mon))
      raw.window.monitor_size = Vec2(static_cast<float>(mode->width), static_cast<float>(mode->height));
  raw.window.fullscreen = m.fullscreen();
  raw.window.maximized = m.maximized();
  raw.window.minimized = glfwGetWindowAttrib(m.window, GLFW_ICONIFIED);
  raw.window.focused = m.focused;

  m.first_frame = false;
  m.last_frame = raw.time;
  Ui ui = m.ctx->begin_frame(raw);
  if (update) update(ui);
  m.output = m.ctx->end_frame();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  m.ctx->render(fw, fh, m.options.clear);
  // Screenshots are read after rendering but before the swap, as the back buffer's content is
  // undefined once it has been swapped.
  for (ViewportCommand& c : m.output.commands)
    if (auto* shot = std::get_if<viewport::Screenshot>(&c); shot && shot->done) {
      glReadBuffer(GL_BACK);
      shot->done(m.ctx->read_pixels(fw, fh));
    }
  glfwSwapBuffers(m.window);
  // Comes last, so the commands change the window only after this frame has been shown at the size
  // it was drawn for.
  m.apply(m.output);
}

Result<void> run_native(const WindowOptions& options, const AppCreator& create) {
  auto win = NativeWindow::open(options);
  if (!win) return fail(win.error());
  std::unique_ptr<App> app = create((*win)->ctx());
  if (!app) return fail("No application to run");
  auto update = [&](Ui& ui) { app->update(ui); };
  // Waits of at most a second mean a close request is noticed even when nothing needs drawing. A
  // Close command takes effect here, after its frame has ended.
  while (!(*win)->should_close()) {
    if ((*win)->wait(1.0)) (*win)->run_frame(update);
  }
  app->on_exit(true);
  // The app was created from the window's Context, so it is destroyed while the window and its
  // Context still exist.
  app.reset();
  return {};
}

}  // namespace brinvel::gui

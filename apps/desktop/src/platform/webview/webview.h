// The embedded web view behind the desk's browser pane: one narrow interface
// over the engine (Chromium over its DevTools pipe on this system; a fake in
// tests). Everything here is called on the UI thread; completion callbacks run
// there too, from `pump`.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gui/geometry.h"

namespace brinvel {

// One decoded page frame, RGBA rows top to bottom.
struct WebFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  uint64_t serial = 0;  // grows with every new frame
};

// Pointer, wheel and key input forwarded to the page, in points of the page area.
struct WebInput {
  enum class Kind : uint8_t { MouseMove, MouseDown, MouseUp, Wheel, KeyDown, KeyUp, Text };
  Kind kind = Kind::MouseMove;
  gui::Vec2 pos;
  gui::Vec2 wheel;        // points; positive scrolls down/right
  int button = 0;         // 0 left, 1 right, 2 middle
  std::string key;        // DOM key value ("Enter", "a")
  std::string code;       // DOM code ("Enter", "KeyA")
  int key_code = 0;       // Windows virtual key code, which the engine expects
  int modifiers = 0;      // MOD_* bits held
  std::string text;       // Text: the characters typed; KeyDown: what the key types ("\r" for Enter)

  static constexpr int MOD_ALT = 1, MOD_CTRL = 2, MOD_META = 4, MOD_SHIFT = 8;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Runs what finished since the last call (script completions, URL reports).
  virtual void pump() {}
  virtual Result<void> navigate(const std::string& url) = 0;
  // `done` gets the script's value as JSON text, or the empty text when the
  // script threw; it runs on the UI thread inside `pump`, at most once.
  virtual Result<void> evaluate(const std::string& script, std::function<void(std::string)> done) = 0;
  virtual Result<void> execute(const std::string& script) = 0;  // result ignored
  virtual Result<void> reload() = 0;
  virtual Result<std::string> current_url() = 0;
  virtual Result<void> set_visible(bool shown) = 0;
  virtual Result<void> set_bounds(gui::Rect bounds) = 0;  // points
  // Device pixels per point of the window: the page renders that much finer.
  virtual Result<void> set_scale(float) { return {}; }
  virtual Result<void> focus() = 0;
  // Removes every cookie, cache and store of the view's own profile.
  virtual Result<void> clear_data() = 0;
  // The newest frame while shown (none before the first); cheap to call every frame.
  virtual std::shared_ptr<const WebFrame> frame() { return nullptr; }
  virtual void send_input(const WebInput&) {}
  // The engine crashed or ended: the pane drops this view and makes a new one when next needed.
  virtual bool gone() const { return false; }
  // Once gone: why the engine ended before its page was ready (its exit
  // status); none for a view that ended after it had started.
  virtual std::optional<std::string> start_failure() const { return std::nullopt; }
};

struct WebViewStart {
  std::string url;
  std::string init_script;  // runs first in every document
  gui::Rect bounds;
};

using WebViewFactory = std::function<Result<std::shared_ptr<WebView>>(const WebViewStart&)>;

}  // namespace brinvel

// The hand-off between agent workers and the browser pane: a worker sends one
// command and waits for its own answer; the pane serves the queue on the UI
// thread once a frame. On top sit the page operations every browser tool uses.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel {

// The script installed in every page and put in front of every evaluation;
// it defines window.__bv once per document.
extern const char* const PAGE_HELPER_SCRIPT;

struct BrowserCommand {
  enum class Tag : uint8_t { Show = 0, Navigate = 1, Eval = 2, Back = 3 };
  Tag tag = Tag::Show;
  std::string text;  // the URL of Navigate, the script of Eval
};

using BrowserAnswer = Result<std::string>;

// How every answer of a pane without a running browser begins.
inline constexpr std::string_view BROWSER_NOT_STARTED = "The browser couldn't start";

struct BrowserRequest {
  BrowserCommand command;
  ReplySender<BrowserAnswer> reply;
};

using BrowserRequests = Channel<BrowserRequest>;

class BrowserBridge {
 public:
  static constexpr int64_t REPLY_LIMIT_MS = 30'000;
  static constexpr int64_t READY_LIMIT_MS = 15'000;

  explicit BrowserBridge(std::shared_ptr<Clock> clock = system_clock());

  // The receiving end for the first pane; null for every later one.
  std::shared_ptr<BrowserRequests> claim();
  // Called after every send so an idle desk draws a frame and serves it.
  void set_wake(std::function<void()> wake);
  void wake() const;
  Clock& clock() { return *clock_; }

  // Worker side; never call these on the UI thread, which answers them.
  BrowserAnswer send(BrowserCommand command) { return send(std::move(command), REPLY_LIMIT_MS); }
  Result<json> run_page_script(const std::string& expression) { return run_page_script(expression, REPLY_LIMIT_MS); }
  void wait_page_ready();
  Result<std::string> point_then_act(int64_t n, const std::string& action);
  Result<std::string> read_page();

 private:
  BrowserAnswer send(BrowserCommand command, int64_t limit_ms);
  Result<json> run_page_script(const std::string& expression, int64_t limit_ms);

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  bool claimed_ = false;
  std::shared_ptr<BrowserRequests> requests_;
  std::function<void()> wake_;
};

// The process-wide bridge the desk's pane and the browser tools share.
BrowserBridge& browser_bridge();

}  // namespace brinvel

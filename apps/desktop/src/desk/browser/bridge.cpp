/*
 * Carries browser commands from worker threads to the pane on the UI thread, and blocks each
 * worker until its own answer arrives or a time limit passes. The page operations wrap a script
 * expression, send it as an Eval command and parse the returned text as JSON. One mutex guards the
 * claim flag, the queue and the wake callback; it is released before a worker waits and before the
 * callback runs. Until a pane has claimed the queue, a send fails at once.
 */
#include "desk/browser/bridge.h"

#include <algorithm>
#include <fmt/format.h>

namespace brinvel {

BrowserBridge::BrowserBridge(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<BrowserRequests> BrowserBridge::claim() {
  std::lock_guard g(mutex_);
  // The flag is never cleared, so closing the first pane does not free the queue for another one.
  if (claimed_) return nullptr;
  claimed_ = true;
  requests_ = std::make_shared<BrowserRequests>();
  return requests_;
}

void BrowserBridge::set_wake(std::function<void()> wake) {
  std::lock_guard g(mutex_);
  wake_ = std::move(wake);
}

void BrowserBridge::wake() const {
  std::function<void()> wake;
  {
    // The callback is copied out and run after the lock is gone; one that called back into the
    // bridge would otherwise deadlock on this mutex.
    std::lock_guard g(mutex_);
    wake = wake_;
  }
  if (wake) wake();
}

BrowserAnswer BrowserBridge::send(BrowserCommand command, int64_t limit_ms) {
  auto reply = make_reply<BrowserAnswer>();
  {
    std::lock_guard g(mutex_);
    if (!requests_ || !requests_->send(BrowserRequest{std::move(command), ReplySender<BrowserAnswer>(reply)}))
      return fail("The browser isn't available.");
  }
  // An idle desk draws no frames; without this the request waits its whole limit.
  wake();
  const int64_t start = clock_->steady_ms();
  for (;;) {
    const int64_t left = limit_ms - (clock_->steady_ms() - start);
    if (left <= 0) break;
    // Waiting in slices of at most 50 ms lets clock_ decide when the limit is over. With 120 ms
    // left and no answer, the waits are about 50, 50 and 20 ms.
    if (auto answer = reply->recv_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)))) return *answer;
    if (reply->closed()) break;  // dropped unanswered
  }
  return fail("The browser didn't respond.");
}

Result<json> BrowserBridge::run_page_script(const std::string& expression, int64_t limit_ms) {
  // The expression lands after `return`, so it must be a single expression, not statements. The
  // helper goes first so that window.__bv exists even in a new document. Doubled braces are fmt's
  // escape for literal ones.
  auto answer = send({BrowserCommand::Tag::Eval, fmt::format("(() => {{ {}; return {}; }})()", PAGE_HELPER_SCRIPT, expression)},
                     limit_ms);
  if (!answer) return fail(answer.error());
  auto value = parse_json(*answer);
  if (!value) return fail(fmt::format("Unexpected page result: {}", *answer));
  return std::move(*value);
}

void BrowserBridge::wait_page_ready() {
  // Bounded in all, not per poll: a page that never answers would otherwise
  // hold the worker for forty reply limits.
  const int64_t start = clock_->steady_ms();
  auto left = [&] { return READY_LIMIT_MS - (clock_->steady_ms() - start); };
  // A navigation or click needs a moment to take effect; polled at once, the old document could
  // still report itself complete.
  clock_->sleep_ms(400);
  for (int i = 0; i < 40 && left() > 0; ++i) {
    clock_->sleep_ms(250);
    if (left() <= 0) break;
    auto value = run_page_script(
        "document.readyState === 'complete' && document.body && document.body.innerText.length > 0",
        std::min(left(), REPLY_LIMIT_MS));
    if (value && value->is_boolean() && value->get<bool>()) return;
    // No browser runs, and none starts on a poll: nothing will become ready.
    if (!value && value.error().starts_with(BROWSER_NOT_STARTED)) return;
  }
}

Result<std::string> BrowserBridge::point_then_act(int64_t n, const std::string& action) {
  auto pointed = run_page_script(fmt::format("window.__bv.point({})", n));
  if (!pointed) return fail(pointed.error());
  if (pointed->is_string() && pointed->get<std::string>() == "missing")
    return fail(fmt::format("No element [{}] on the page. Call browser_read again.", n));
  // The helper's point() starts the cursor after 250 ms and moves it for 600 ms, so the action
  // runs about 100 ms after the cursor arrives.
  clock_->sleep_ms(950);
  auto acted = run_page_script(action);
  if (!acted) return fail(acted.error());
  clock_->sleep_ms(700);
  return acted->is_string() ? acted->get<std::string>() : std::string();
}

Result<std::string> BrowserBridge::read_page() {
  auto value = run_page_script("window.__bv.read()");
  if (!value) return fail(value.error());
  // The page's read() returns JSON.stringify text, so the first parse yields a string that holds
  // JSON and needs this second one. A result that isn't a string is treated as an empty object.
  auto parsed = parse_json_text(value->is_string() ? value->get<std::string>() : std::string("{}"));
  if (!parsed) return fail(parsed.error());
  json page = std::move(*parsed);
  auto text_of = [&](const char* key) { return json_str(page, key); };
  std::string elements;
  if (page.is_object())
    if (auto it = page.find("elements"); it != page.end() && it->is_array())
      for (const auto& line : *it)
        if (line.is_string()) {
          if (!elements.empty()) elements += '\n';
          elements += line.get<std::string>();
        }
  return fmt::format(
      "URL: {}\nTitle: {}\n\nInteractive elements (use the number with browser_click / browser_type):\n{}\n\nPage "
      "text:\n{}",
      text_of("url"), text_of("title"), elements, text_of("text"));
}

BrowserBridge& browser_bridge() {
  static BrowserBridge bridge;
  return bridge;
}

}  // namespace brinvel

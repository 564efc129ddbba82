// A web view that records what the pane asks of it and answers scripts from a
// table the test gives, on the next pump (as the real one answers on a later frame).
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webview/webview.h"

namespace brinvel::testing {

class FakeWebView : public WebView {
 public:
  // Answers a script with its JSON text; none leaves it unanswered for ever.
  std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string&) {
    return std::optional<std::string>("null");
  };
  std::vector<std::string> loads, executed, scripts;
  std::optional<bool> shown;
  gui::Rect bounds;
  int focused = 0, cleared = 0;
  float scale = 0;
  std::string url;
  bool refuse = false;  // every call fails with "refused"
  std::shared_ptr<const WebFrame> latest;  // what frame() hands the panel

  void pump() override {
    auto due = std::move(pending_);
    pending_.clear();
    for (auto& [script, done] : due)
      if (auto value = answer(script)) done(*value);
      else stuck_.emplace_back(script, std::move(done));
  }
  Result<void> navigate(const std::string& u) override {
    if (refuse) return fail("refused");
    loads.push_back(u);
    return {};
  }
  Result<void> evaluate(const std::string& s, std::function<void(std::string)> done) override {
    if (refuse) return fail("refused");
    scripts.push_back(s);
    pending_.emplace_back(s, std::move(done));
    return {};
  }
  Result<void> execute(const std::string& s) override {
    if (refuse) return fail("refused");
    executed.push_back(s);
    return {};
  }
  Result<void> reload() override { return {}; }
  Result<std::string> current_url() override { return url; }
  Result<void> set_visible(bool v) override {
    shown = v;
    return {};
  }
  Result<void> set_bounds(gui::Rect b) override {
    bounds = b;
    return {};
  }
  Result<void> set_scale(float s) override {
    scale = s;
    return {};
  }
  Result<void> focus() override {
    ++focused;
    return {};
  }
  Result<void> clear_data() override {
    if (refuse) return fail("refused");
    ++cleared;
    return {};
  }
  std::shared_ptr<const WebFrame> frame() override { return latest; }

 private:
  std::vector<std::pair<std::string, std::function<void(std::string)>>> pending_, stuck_;
};

}  // namespace brinvel::testing

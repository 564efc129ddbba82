// The built-in browser pane as the desk holds it, and the tools it gives the
// agent. Until the web view lands the pane never opens a page and offers no
// tools; the address rule is already the real one.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/geometry.h"
#include "tools/tool.h"

namespace brinvel {

// The embedded web view behind the pane; a fake in tests.
class WebView {
 public:
  virtual ~WebView() = default;
};

struct BrowserPane {
  bool open = false;                 // the panel is shown while true
  std::string address;               // bound to the address field
  std::shared_ptr<WebView> web_view;  // none until the pane first shows a page
  std::optional<std::string> start_error;
  std::string search_prefix;         // set every frame from the engine setting
  bool visible = false;              // set every frame
  gui::Rect bounds;                  // points; set every frame
  bool focus_return = false;         // set on every pointer press
  std::string target;                // the address to load now or once the view exists
};

// A closed pane without a web view.
BrowserPane new_browser_pane();
// Turns what the user typed into an address and makes it the pane's target.
void browser_go(BrowserPane& pane, std::string_view text);
// Serves queued browser requests and places the web view; called after each
// desk frame.
void update_browser_pane(BrowserPane& pane);
// The browser tools offered to every agent.
std::vector<ToolDef> browser_tools();

}  // namespace brinvel

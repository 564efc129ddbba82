// The built-in browser pane as the desk holds it, and the tools it gives the
// agent. The pane serves the agents' requests from the bridge once a frame on
// the UI thread and owns the web view from the first time it opens.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/browser/bridge.h"
#include "gui/geometry.h"
#include "platform/webview/webview.h"
#include "tools/tool.h"

namespace brinvel {

namespace gui {
class Texture;
}  // namespace gui

struct BrowserPane {
  std::shared_ptr<BrowserRequests> requests;  // null for every pane but the first
  std::string url;                            // the last URL the web view reported
  std::string target_url;                     // the address field; opened when the view is created
  std::shared_ptr<WebView> web_view;          // none until the pane first opens
  std::optional<std::string> start_error;
  std::string search_prefix;  // set every frame from the engine setting
  bool visible = false;       // set every frame
  gui::Rect bounds;           // points; set every frame
  float content_scale = 1;    // device pixels per point; set every frame
  bool open = false;          // the panel is shown while true
  bool focus_requested = false;  // one-shot: give the page the keyboard focus
  bool focus_return = false;     // set on every pointer press
  WebViewFactory make_web_view;  // Chromium unless a test gives its own
  std::string start_page;        // opened when target_url is empty
  // The page as the panel draws it: the texture holding the newest frame, the
  // frame it holds and the GUI context it belongs to.
  std::shared_ptr<gui::Texture> texture;
  uint64_t texture_frame = 0, texture_context = 0;

  BrowserPane() = default;
  BrowserPane(BrowserPane&&) = default;
  BrowserPane& operator=(BrowserPane&&);
  ~BrowserPane();  // closes the request queue: later senders fail at once
};

// The start page and the web search of the build (a test points them at loopback).
extern const char* const BROWSER_START_PAGE;
extern const char* const BROWSER_SEARCH_PREFIX;

// A closed pane without a web view; the first pane made in the process (per
// bridge) receives the agents' requests.
BrowserPane new_browser_pane(BrowserBridge& bridge = browser_bridge(), WebViewFactory make_web_view = {});
// Turns what the user typed into an address and makes it the pane's target.
void browser_go(BrowserPane& pane, std::string_view text);
// Serves queued browser requests and places the web view; called after each
// desk frame.
void update_browser_pane(BrowserPane& pane);
// The settings row: clears the web view's own browsing data; the notice text
// (the failure's own text when the clear fails).
std::string clear_browsing_data(BrowserPane& pane);

// The browser tools offered to every agent, over the process-wide bridge.
std::vector<ToolDef> browser_tools();
// The same handlers over a given bridge (tests build their own).
ToolOutput run_browser_tool(BrowserBridge& bridge, std::string_view name, const json& input);

}  // namespace brinvel

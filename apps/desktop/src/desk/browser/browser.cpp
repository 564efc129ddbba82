/*
 * Runs the browser pane on the UI thread and implements the agent's browser tools for worker
 * threads, with the bridge's queue between the two. Each update pumps the web view, drops one that
 * has ended, serves the waiting requests and then places the view, creating it when an open pane
 * has none. A tool sends its commands, gives the page time to settle and returns the page's text.
 * The tools block until update_browser_pane answers them, so running one on the UI thread would
 * stall until its limit.
 */
#include "desk/browser/browser.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "base/http.h"
#include "base/text.h"
#include "platform/webview/chromium.h"
#include "tools/registry.h"

namespace brinvel {

const char* const BROWSER_START_PAGE = "https://duckduckgo.com/";
const char* const BROWSER_SEARCH_PREFIX = "https://duckduckgo.com/search?q=";

BrowserPane& BrowserPane::operator=(BrowserPane&& other) {
  if (this != &other) {
    // The queue held so far is about to be overwritten; closing it first makes later sends fail
    // instead of waiting for a pane that no longer serves them.
    if (requests && requests != other.requests) requests->close();
    // The fields are moved one by one, so a field added to BrowserPane must be added here too. The
    // defaulted move constructor picks it up by itself.
    url = std::move(other.url);
    target_url = std::move(other.target_url);
    web_view = std::move(other.web_view);
    start_error = std::move(other.start_error);
    search_prefix = std::move(other.search_prefix);
    visible = other.visible;
    bounds = other.bounds;
    content_scale = other.content_scale;
    open = other.open;
    focus_requested = other.focus_requested;
    focus_return = other.focus_return;
    make_web_view = std::move(other.make_web_view);
    start_page = std::move(other.start_page);
    texture = std::move(other.texture);
    texture_frame = other.texture_frame;
    texture_context = other.texture_context;
    requests = std::move(other.requests);
  }
  return *this;
}

// A moved-from pane holds null requests, so destroying it leaves the queue open for the pane that
// took it over.
BrowserPane::~BrowserPane() {
  // Waiting workers learn at once that nobody will answer.
  if (requests) requests->close_and_take();
}

BrowserPane new_browser_pane(BrowserBridge& bridge, WebViewFactory make_web_view) {
  BrowserPane pane;
  pane.requests = bridge.claim();
  pane.search_prefix = BROWSER_SEARCH_PREFIX;
  pane.start_page = BROWSER_START_PAGE;
  // The default factory's callback keeps a reference to the bridge, so the bridge must outlive the
  // pane and its web view.
  pane.make_web_view = make_web_view ? std::move(make_web_view) : default_web_view_factory([&bridge] { bridge.wake(); });
  return pane;
}

namespace {

// Tests whole code points rather than bytes. The loop has no step of its own: decode_utf8 moves
// pos forward.
bool has_blank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();)
    if (is_space(decode_utf8(text, pos))) return true;
  return false;
}

// Only web pages load: a model-written file:// or browser-internal address
// would otherwise open and be read back out by browser_read.
bool loadable(std::string_view text) {
  std::string lower = to_lower(text);
  return lower.starts_with("http://") || lower.starts_with("https://") || lower == "about:blank";
}

// Makes the view or records why it couldn't. Failure also closes the pane, which keeps
// update_browser_pane from trying again every frame. The messages must begin with
// BROWSER_NOT_STARTED, because wait_page_ready looks for that text to stop polling.
void create_web_view(BrowserPane& pane) {
  if (!pane.make_web_view) {
    pane.start_error = "The browser couldn't start.";
    pane.open = false;
    return;
  }
  // The 1 by 1 rectangle is a placeholder; update_browser_pane sets the real bounds once the pane
  // is shown.
  WebViewStart start{pane.target_url.empty() ? pane.start_page : pane.target_url, PAGE_HELPER_SCRIPT,
                     gui::Rect(0, 0, 1, 1)};
  auto made = pane.make_web_view(start);
  // A factory can also succeed with a null pointer, which counts as a failure and is reported as
  // "no web view".
  if (made && *made) {
    pane.web_view = std::move(*made);
    pane.start_error.reset();
  } else {
    pane.start_error = fmt::format("The browser couldn't start (Chromium): {}", made ? "no web view" : made.error());
    pane.open = false;
  }
}

void serve(BrowserPane& pane, BrowserRequest& request) {
  using Tag = BrowserCommand::Tag;
  const BrowserCommand& command = request.command;
  // Only Show and Navigate open the pane. Eval and Back use a view that already exists, so a
  // script poll never starts a browser in a closed pane.
  if (command.tag == Tag::Show || command.tag == Tag::Navigate) pane.open = true;
  if (!pane.web_view && pane.open) create_web_view(pane);
  if (!pane.web_view) {
    // A pane that was never opened has no start error yet, hence the fallback text.
    request.reply.send(fail(pane.start_error.value_or("The browser couldn't start.")));
    return;
  }
  WebView& view = *pane.web_view;
  switch (command.tag) {
    case Tag::Show:
      request.reply.send(std::string());
      break;
    case Tag::Navigate: {
      pane.target_url = command.text;
      // The reply goes out as soon as navigate returns; browser_open then polls wait_page_ready
      // for the load itself.
      auto done = view.navigate(command.text);
      request.reply.send(done ? BrowserAnswer(std::string()) : BrowserAnswer(fail(done.error())));
      break;
    }
    case Tag::Eval: {
      // The callback may run after this function has returned, when the request is gone. Sharing
      // the sender lets both the callback and the failure path below reach it.
      auto sender = std::make_shared<ReplySender<BrowserAnswer>>(std::move(request.reply));
      auto done = view.evaluate(command.text, [sender](std::string value) { sender->send(std::move(value)); });
      if (!done) sender->send(fail(done.error()));
      break;
    }
    case Tag::Back: {
      auto done = view.execute("history.back()");
      request.reply.send(done ? BrowserAnswer(std::string()) : BrowserAnswer(fail(done.error())));
      break;
    }
  }
}

}  // namespace

void browser_go(BrowserPane& pane, std::string_view text) {
  std::string_view t = trim(text);
  std::string url;
  if (t.empty())
    url = pane.search_prefix;
  else if (t.find("://") != std::string_view::npos ? loadable(t) : to_lower(t) == "about:blank")
    url = std::string(t);
  else if (t.find("://") == std::string_view::npos && t.find('.') != std::string_view::npos && !has_blank(t))
    url = "https://" + std::string(t);
  else
    url = pane.search_prefix + form_encode_value(t);
  pane.target_url = url;
  // Without a view the address waits in target_url, which create_web_view opens.
  if (pane.web_view) (void)pane.web_view->navigate(url);
}

void update_browser_pane(BrowserPane& pane) {
  // Completions and URL reports that arrived since the last frame run here, on the UI thread.
  if (pane.web_view) pane.web_view->pump();
  if (pane.web_view && pane.web_view->gone()) {
    // A browser that ended while starting would end the same way again: a
    // start error, and no new one until the pane is opened anew.
    if (auto why = pane.web_view->start_failure()) {
      pane.start_error = fmt::format("The browser couldn't start (Chromium): {}", *why);
      pane.open = false;
    }
    pane.web_view.reset();  // otherwise a new one on the next need
  }
  // Served after the check for an ended view, so a request that opens the pane can get a new view
  // in the same frame rather than go to the dead one.
  if (pane.requests)
    while (auto request = pane.requests->try_recv()) serve(pane, *request);
  // Covers a pane opened without an agent request, for which serve had no chance to create the
  // view.
  if (!pane.web_view && pane.open) create_web_view(pane);
  if (!pane.web_view) return;
  WebView& view = *pane.web_view;
  // The flag is cleared only once a view exists, so a focus request made before the view is
  // created isn't lost.
  if (pane.focus_requested) {
    pane.focus_requested = false;
    (void)view.focus();
  }
  const bool shown = pane.visible && pane.open;
  (void)view.set_visible(shown);
  // A hidden view keeps its last scale and bounds; only a shown one follows the layout.
  if (shown) {
    (void)view.set_scale(pane.content_scale);
    // Width and height are kept to at least 1 point: an empty rectangle at (10, 20) is passed on
    // as 10, 20, 11, 21.
    const gui::Rect& b = pane.bounds;
    (void)view.set_bounds(gui::Rect(b.left(), b.top(), b.left() + std::max(b.right() - b.left(), 1.0f),
                                    b.top() + std::max(b.bottom() - b.top(), 1.0f)));
  }
  // The comparison is with the last reported URL, not with target_url. An address just typed
  // therefore stays in the field until the view reports a different URL.
  if (auto now = view.current_url(); now && *now != pane.url) {
    pane.url = *now;
    pane.target_url = *now;
  }
}

std::string clear_browsing_data(BrowserPane& pane) {
  if (!pane.web_view) return "Open the browser once before clearing its data";
  // A clear that fails says why: the browser was open, so "open it once" would mislead.
  if (auto cleared = pane.web_view->clear_data(); !cleared) return cleared.error();
  return "Browsing data cleared";
}

// ---- The tools ----

namespace {

// Accepts JSON integers only: 3 passes, while 3.0, "3" and a missing key give nullopt.
std::optional<int64_t> element_number(const json& input, const char* key) {
  auto it = input.is_object() ? input.find(key) : input.end();
  if (it == input.end()) return std::nullopt;
  // Must come before the signed test, since is_number_integer is also true for unsigned values.
  // Anything above the int64_t maximum is refused, as it would turn negative when converted.
  if (it->is_number_unsigned())
    return it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()) ? std::optional<int64_t>(it->get<int64_t>())
                                                                                 : std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

ToolOutput page_or_error(Result<std::string> page) {
  return page ? ToolOutput::ok(std::move(*page)) : ToolOutput::error(page.error());
}

// Points, acts and reads the page again. `wait` is for actions that may load a new page; typing
// without submit skips it. The new read renumbers the elements, so ids from an earlier read no
// longer hold.
ToolOutput act_then_read(BrowserBridge& bridge, int64_t n, const std::string& action, bool wait) {
  auto acted = bridge.point_then_act(n, action);
  if (!acted) return ToolOutput::error(acted.error());
  if (wait) bridge.wait_page_ready();
  auto page = bridge.read_page();
  if (!page) return ToolOutput::error(page.error());
  return ToolOutput::ok(*acted + "\n\n" + *page);
}

template <size_t I>
ToolOutput handler(const json& input, const ToolContext&);

}  // namespace

ToolOutput run_browser_tool(BrowserBridge& bridge, std::string_view name, const json& input) {
  using Tag = BrowserCommand::Tag;
  if (name == "browser_open") {
    std::string url = json_str(input, "url");
    // Checked before the send, so a refused address neither opens the pane nor starts a browser.
    if (!url.starts_with("http://") && !url.starts_with("https://"))
      return ToolOutput::error("url must start with http:// or https://");
    if (auto sent = bridge.send({Tag::Navigate, url}); !sent) return ToolOutput::error(sent.error());
    bridge.wait_page_ready();
    (void)bridge.run_page_script("window.__bv.show()");
    return page_or_error(bridge.read_page());
  }
  if (name == "browser_read") {
    // Show also opens the pane and creates the view, so reading works as the first browser tool
    // called.
    if (auto sent = bridge.send({Tag::Show, {}}); !sent) return ToolOutput::error(sent.error());
    bridge.wait_page_ready();
    return page_or_error(bridge.read_page());
  }
  if (name == "browser_click") {
    auto n = element_number(input, "id");
    if (!n) return ToolOutput::error("id is required");
    return act_then_read(bridge, *n, fmt::format("window.__bv.click({})", *n), true);
  }
  if (name == "browser_type") {
    auto n = element_number(input, "id");
    if (!n) return ToolOutput::error("id is required");
    // Only the JSON value true submits; "true" and 1 do not.
    bool submit = input.is_object() && input.value("submit", json()) == json(true);
    // dump() turns the text into a quoted and escaped literal, so quotes or line breaks in it
    // can't end the script's string argument: say "hi" is passed as "say \"hi\"".
    std::string action =
        fmt::format("window.__bv.type({}, {}, {})", *n, json(json_str(input, "text")).dump(), submit ? "true" : "false");
    return act_then_read(bridge, *n, action, submit);
  }
  if (name == "browser_scroll") {
    // A missing or non-integer value scrolls down by 600 pixels.
    int64_t pixels = element_number(input, "pixels").value_or(600);
    if (auto done = bridge.run_page_script(fmt::format("window.__bv.scroll({})", pixels)); !done)
      return ToolOutput::error(done.error());
    // The helper begins scrolling after 350 ms, which leaves about 750 ms for the smooth scroll
    // before the page is read.
    bridge.clock().sleep_ms(1100);
    return page_or_error(bridge.read_page());
  }
  if (name == "browser_back") {
    if (auto sent = bridge.send({Tag::Back, {}}); !sent) return ToolOutput::error(sent.error());
    bridge.wait_page_ready();
    return page_or_error(bridge.read_page());
  }
  return ToolOutput::error(fmt::format("Unknown tool: {}", name));
}

namespace {

struct BrowserToolRow {
  const char* name;
  ToolKind kind;
  const char* description;
};

// The row order is a contract: browser_tools pairs each row by index with a schema and a handler.
// The names must also match those run_browser_tool compares, or the call ends in "Unknown tool".
constexpr BrowserToolRow TOOLS[] = {
    {"browser_open", ToolKind::Edit,
     "Open a URL in the built-in browser beside the chat, where the user watches you work, then return the page's "
     "numbered interactive elements and text. Prefer this over web_fetch whenever a task involves a live website: "
     "looking at, recreating, testing or researching a site, or anything that needs clicking, scrolling or forms. "
     "Then browse like a person: scroll through the page with browser_scroll, click links with browser_click."},
    {"browser_read", ToolKind::ReadOnly,
     "Read the current page in the built-in browser: URL, title, numbered interactive elements and visible text. "
     "Call after the page changes before clicking or typing."},
    {"browser_click", ToolKind::Edit,
     "Click element [id] (from browser_read) in the built-in browser. A cursor visibly moves there first. Returns "
     "the updated page."},
    {"browser_type", ToolKind::Edit,
     "Type text into input element [id] in the built-in browser (replacing its value). Set submit to press Enter / "
     "submit its form. Never type passwords, payment or ID numbers: ask the user to enter those themselves."},
    {"browser_scroll", ToolKind::ReadOnly,
     "Scroll the built-in browser page by pixels (negative scrolls up), then read what is now in view. Use it to work "
     "down a page section by section, e.g. to study a site's layout."},
    {"browser_back", ToolKind::ReadOnly, "Go back one page in the built-in browser, then read it."},
};

// The row index is a template parameter, so each instance knows its tool's name although the call
// passes only the input and context.
template <size_t I>
ToolOutput handler(const json& input, const ToolContext&) {
  return run_browser_tool(browser_bridge(), TOOLS[I].name, input);
}

json type_prop(const char* type) { return json{{"type", type}}; }

}  // namespace

std::vector<ToolDef> browser_tools() {
  // One schema per row of TOOLS, in the same order.
  const json schemas[] = {
      object_schema({{"url", type_prop("string")}}, {"url"}),
      object_schema(json::object(), {}),
      object_schema({{"id", type_prop("integer")}}, {"id"}),
      object_schema({{"id", type_prop("integer")}, {"text", type_prop("string")}, {"submit", type_prop("boolean")}},
                    {"id", "text"}),
      object_schema({{"pixels", type_prop("integer")}}, {}),
      object_schema(json::object(), {}),
  };
  const ToolHandler handlers[] = {handler<0>, handler<1>, handler<2>, handler<3>, handler<4>, handler<5>};
  std::vector<ToolDef> tools;
  // The loop is bounded by TOOLS alone, so a new row without its schema and handler would read
  // past the end of those arrays.
  for (size_t i = 0; i < std::size(TOOLS); ++i)
    tools.push_back(ToolDef{schemas[i], TOOLS[i].name, TOOLS[i].description, handlers[i], nullptr, TOOLS[i].kind});
  return tools;
}

}  // namespace brinvel

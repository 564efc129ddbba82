// The pane's rules, the bridge and the six tools, over a fake web view.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "desk/browser/browser.h"
#include "support/fake_clock.h"
#include "support/fake_web_view.h"

namespace brinvel {
namespace {

using testing::FakeClock;
using testing::FakeWebView;
using namespace std::chrono_literals;
using Tag = BrowserCommand::Tag;

// One bridge and one pane of our own, the pane's web view a fake (or a start failure).
struct Desk {
  // The bridge measures its time limits on this clock, so a timeout comes when a test advances it,
  // not when real seconds pass.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  BrowserBridge bridge{clock};
  std::shared_ptr<FakeWebView> view = std::make_shared<FakeWebView>();
  std::optional<std::string> start_failure;
  std::vector<std::string> started_at;
  // The callback captures this, so a Desk must stay where it was built and never be copied or
  // moved. The pane is declared last and therefore destroyed first, while the members its callback
  // uses still exist.
  BrowserPane pane = new_browser_pane(bridge, [this](const WebViewStart& s) -> Result<std::shared_ptr<WebView>> {
    // Recorded before the failure check, so started_at counts attempts, including the ones that
    // fail.
    started_at.push_back(s.url);
    if (start_failure) return fail(*start_failure);
    return std::shared_ptr<WebView>(view);
  });

  Desk() { pane.start_page = "http://127.0.0.1:9/start"; }

  // Sends from a worker and draws frames until it is answered.
  BrowserAnswer request(Tag tag, std::string text = {}) {
    // send blocks until the pane answers, and the pane answers during its update, so calling send
    // on this thread would leave nobody to serve it. The reference captures hold because get()
    // returns before the parameters go away.
    auto answer = std::async(std::launch::async, [&] { return bridge.send({tag, text}); });
    while (answer.wait_for(1ms) != std::future_status::ready) update_browser_pane(pane);
    return answer.get();
  }
};

// Folding outcome and text into one string lets a single comparison check both.
std::string answer_text(const BrowserAnswer& a) { return a ? "ok:" + *a : "error:" + a.error(); }

TEST(BrowserPane, Rules) {
  struct Case {
    const char* name;
    std::function<void(Desk&)> run;
  };
  const Case cases[] = {
      {"created lazily at the start page by Show, which opens the pane",
       [](Desk& d) {
         // The pane is still closed here, so drawing a frame must not start a view.
         update_browser_pane(d.pane);
         EXPECT_TRUE(d.started_at.empty());
         EXPECT_EQ(answer_text(d.request(Tag::Show)), "ok:");
         EXPECT_TRUE(d.pane.open);
         EXPECT_EQ(d.started_at, std::vector<std::string>{"http://127.0.0.1:9/start"});
       }},
      {"a link clicked before the view exists opens at that link in the same frame",
       [](Desk& d) {
         d.pane.open = true;
         browser_go(d.pane, "http://127.0.0.1:9/link");
         update_browser_pane(d.pane);
         EXPECT_EQ(d.started_at, std::vector<std::string>{"http://127.0.0.1:9/link"});
         // The link went in as the start address; a load here would mean the page was fetched a
         // second time.
         EXPECT_TRUE(d.view->loads.empty());
       }},
      {"Eval or Back before any open fails and leaves the pane closed",
       [](Desk& d) {
         // No start was attempted, so the message carries no reason, unlike the failed start in
         // the next case.
         EXPECT_EQ(answer_text(d.request(Tag::Eval, "1")), "error:The browser couldn't start.");
         EXPECT_EQ(answer_text(d.request(Tag::Back)), "error:The browser couldn't start.");
         EXPECT_FALSE(d.pane.open);
         EXPECT_TRUE(d.started_at.empty());
       }},
      {"a failed start closes the pane and answers its text until reopened",
       [](Desk& d) {
         d.start_failure = "no binary";
         const std::string text = "error:The browser couldn't start (Chromium): no binary";
         EXPECT_EQ(answer_text(d.request(Tag::Navigate, "http://127.0.0.1:9/")), text);
         EXPECT_FALSE(d.pane.open);
         // The failure is remembered: a later Eval gets the same text without another attempt to
         // start.
         EXPECT_EQ(answer_text(d.request(Tag::Eval, "1")), text);
         EXPECT_EQ(d.started_at.size(), 1u);  // not retried while closed
         // Removing the cause starts nothing by itself. Show reopens the pane, and that makes the
         // second attempt.
         d.start_failure.reset();
         EXPECT_EQ(answer_text(d.request(Tag::Show)), "ok:");
         EXPECT_EQ(d.started_at.size(), 2u);
       }},
      {"shown exactly while visible and open, sizes at least 1",
       [](Desk& d) {
         d.request(Tag::Show);
         // The pane stays open here, so this checks that being invisible is enough to hide the
         // view.
         d.pane.visible = false;
         update_browser_pane(d.pane);
         EXPECT_EQ(d.view->shown, false);
         d.pane.visible = true;
         // Left 10 and right 5 give a width of -5, and top and bottom are both 20. The left edge
         // is kept and each size is raised to 1, so the view spans 10 to 11 across.
         d.pane.bounds = gui::Rect(10, 20, 5, 20);  // negative width, zero height
         d.pane.content_scale = 2;
         update_browser_pane(d.pane);
         EXPECT_EQ(d.view->shown, true);
         EXPECT_EQ(d.view->scale, 2);  // the page renders at the window's density
         EXPECT_EQ(d.view->bounds.left(), 10);
         EXPECT_EQ(d.view->bounds.right() - d.view->bounds.left(), 1);
         EXPECT_EQ(d.view->bounds.bottom() - d.view->bounds.top(), 1);
         // Sign-out: the second update of the frame, with the pane closed, hides it.
         d.pane.open = false;
         update_browser_pane(d.pane);
         EXPECT_EQ(d.view->shown, false);
       }},
      {"a closed pane's page still takes Eval and Back",
       [](Desk& d) {
         d.request(Tag::Show);
         d.pane.open = false;
         // The fake answers with JSON text, quotes included, and Eval passes it on undecoded.
         d.view->answer = [](const std::string&) { return std::optional<std::string>("\"x\""); };
         EXPECT_EQ(answer_text(d.request(Tag::Eval, "1")), "ok:\"x\"");
         EXPECT_EQ(answer_text(d.request(Tag::Back)), "ok:");
         // Back runs as a script recorded in executed. The Eval before it leaves no entry there,
         // so the list holds one item.
         EXPECT_EQ(d.view->executed, std::vector<std::string>{"history.back()"});
         EXPECT_FALSE(d.pane.open);
       }},
      {"a new URL from the view updates url and the address",
       [](Desk& d) {
         d.request(Tag::Navigate, "http://127.0.0.1:9/a");
         // Navigate reaches the view as a load even when the same request causes its creation,
         // whereas browser_go before creation leaves loads empty.
         EXPECT_EQ(d.view->loads, std::vector<std::string>{"http://127.0.0.1:9/a"});
         // Stands in for the page moving by itself; the next update must copy the address to both
         // pane fields.
         d.view->url = "http://127.0.0.1:9/redirected";
         update_browser_pane(d.pane);
         EXPECT_EQ(d.pane.url, "http://127.0.0.1:9/redirected");
         EXPECT_EQ(d.pane.target_url, "http://127.0.0.1:9/redirected");
       }},
      {"refusals pass their text through; focus is one-shot",
       [](Desk& d) {
         d.request(Tag::Show);
         d.pane.focus_requested = true;
         update_browser_pane(d.pane);
         // The first update uses up the request, so this second one must not focus the view again.
         update_browser_pane(d.pane);
         EXPECT_EQ(d.view->focused, 1);
         d.view->refuse = true;
         EXPECT_EQ(answer_text(d.request(Tag::Navigate, "http://127.0.0.1:9/")), "error:refused");
         EXPECT_EQ(answer_text(d.request(Tag::Eval, "1")), "error:refused");
         EXPECT_EQ(answer_text(d.request(Tag::Back)), "error:refused");
       }},
      {"clearing data needs a view and reports its own failure",
       [](Desk& d) {
         // Success and failure both come back as plain text to display, so the wording is the only
         // thing to compare.
         EXPECT_EQ(clear_browsing_data(d.pane), "Open the browser once before clearing its data");
         d.request(Tag::Show);
         EXPECT_EQ(clear_browsing_data(d.pane), "Browsing data cleared");
         EXPECT_EQ(d.view->cleared, 1);
         d.view->refuse = true;
         EXPECT_EQ(clear_browsing_data(d.pane), "refused");
       }},
      {"a second pane on the same bridge is never served",
       [](Desk& d) {
         // The first pane already holds the bridge's receiving end, so this one gets null
         // requests. An empty start callback will do because this pane is never updated.
         BrowserPane second = new_browser_pane(d.bridge, {});
         EXPECT_EQ(second.requests, nullptr);
         EXPECT_EQ(answer_text(d.request(Tag::Show)), "ok:");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d;
    c.run(d);
  }
}

TEST(BrowserPane, GoLoadsOnlyWebPagesAndSearchesTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://Example.com/x ", "HTTPS://Example.com/x"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
      {"about:blank", "about:blank"},
      {"file:///home/u/.ssh/id_rsa", "S?q=file%3A%2F%2F%2Fhome%2Fu%2F.ssh%2Fid_rsa"},
      {"chrome://settings", "S?q=chrome%3A%2F%2Fsettings"},
      {"view-source://x.org", "S?q=view-source%3A%2F%2Fx.org"},
      {"example.org", "https://example.org"},
      {"example.org second", "S?q=example.org+second"},
      {"two words", "S?q=two+words"},
      {"1+1 = 2", "S?q=1%2B1+%3D+2"},
      {"   ", "S?q="},
      {"a~b*", "S?q=a%7Eb*"},
  };
  for (const auto& [typed, url] : cases) {
    Desk d;
    d.pane.search_prefix = "S?q=";
    // browser_go sets target_url straight away, so no frame has to be drawn and no view is
    // started.
    browser_go(d.pane, typed);
    EXPECT_EQ(d.pane.target_url, url) << typed;
  }
}

TEST(BrowserBridge, FailsAtOnceOrAfterItsLimits) {
  {  // no pane
    BrowserBridge bridge(std::make_shared<FakeClock>());
    // Called on this thread with a clock nobody advances: if send waited instead of failing at
    // once, the test would hang.
    EXPECT_EQ(answer_text(bridge.send({Tag::Show, {}})), "error:The browser isn't available.");
  }
  {  // the pane is gone
    Desk d;
    // Replacing the pane destroys its receiving end, which is how the bridge learns that nobody
    // will answer.
    d.pane = BrowserPane{};
    EXPECT_EQ(answer_text(d.bridge.send({Tag::Show, {}})), "error:The browser isn't available.");
  }
  {  // a pane never served: 30 s on the clock
    Desk d;
    auto answer = std::async(std::launch::async, [&] { return d.bridge.send({Tag::Show, {}}); });
    // Besides showing that send is waiting, this real pause lets the worker begin its wait before
    // the clock jumps. A limit counted from after the jump would never run out, as nothing
    // advances the clock again.
    EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);
    d.clock->advance_ms(30'000);
    EXPECT_EQ(answer_text(answer.get()), "error:The browser didn't respond.");
  }
  {  // a request dropped unanswered fails at once
    Desk d;
    auto answer = std::async(std::launch::async, [&] { return d.bridge.send({Tag::Show, {}}); });
    // The test takes the request off the queue itself, as a pane would, then destroys it
    // unanswered. The clock stands still, so the release can't come from the 30 s limit.
    std::optional<BrowserRequest> request;
    while (!(request = d.pane.requests->try_recv())) std::this_thread::sleep_for(1ms);
    request.reset();
    EXPECT_EQ(answer.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(answer_text(answer.get()), "error:The browser didn't respond.");
  }
  {  // the ready wait stops after 15 s in all, not 40 reply limits
    Desk d;
    auto done = std::async(std::launch::async, [&] { d.bridge.wait_page_ready(); });
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    // One reply may take 30 s, so 40 of them would come to 1,200 s. A jump of 15 s must be enough,
    // which means the overall limit also cuts short a reply still being waited for.
    d.clock->advance_ms(15'000);
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  }
  {  // every send asks for a frame
    Desk d;
    // Atomic because sends happen on worker threads while this thread reads the count.
    std::atomic<int> wakes = 0;
    d.bridge.set_wake([&] { ++wakes; });
    d.request(Tag::Show);
    d.request(Tag::Eval, "1");
    // One wake for each of the two sends, however many frames were drawn while waiting.
    EXPECT_EQ(wakes, 2);
  }
}

TEST(BrowserBridge, ConcurrentWorkersGetTheirOwnAnswers) {
  Desk d;
  d.view->answer = [](const std::string& s) {
    // Searches from the end because the text around the expression may contain earlier returns.
    auto at = s.rfind("return ");
    // Skips the 7 characters of "return " and drops the 6 of "; })()". For "return 3; })()" that
    // is 14 - 0 - 7 - 6 = 1 character, the "3".
    return std::optional<std::string>(s.substr(at + 7, s.size() - at - 7 - 6));  // "return N; })()"
  };
  // Creates the view first; scripts sent without one would fail.
  d.request(Tag::Show);
  std::vector<std::future<Result<json>>> results;
  // Each worker captures its own copy of i and sends it as the script, so the expected answer
  // identifies the sender.
  for (int i = 0; i < 8; ++i)
    results.push_back(std::async(std::launch::async, [&, i] { return d.bridge.run_page_script(std::to_string(i)); }));
  for (int i = 0; i < 8; ++i) {
    while (results[i].wait_for(1ms) != std::future_status::ready) update_browser_pane(d.pane);
    // Futures are collected in order, but the frames drawn for one may also serve others.
    // Comparing with i catches answers delivered to the wrong worker.
    auto value = results[i].get();
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, json(i));
  }
}

// A page as the fake answers it: the script's last expression decides.
std::optional<std::string> fake_page(const std::string& script) {
  // The call must come after the last "return ", so a mention in earlier helper code doesn't
  // count. With no "return " at all, rfind gives npos, the largest value, and the test is false.
  auto has = [&](const char* call) { return script.find(call) != std::string::npos && script.rfind(call) > script.rfind("return "); };
  if (has("document.readyState")) return "true";
  // Encoded twice: the page returns a string that itself holds JSON. The 7 among the elements is
  // there to show that entries which aren't strings are left out of the listing.
  if (has("window.__bv.read()"))
    return json(json{{"url", "http://127.0.0.1:9/p"}, {"title", "P"}, {"elements", {"[1] button Go", 7}}, {"text", "hello"}}
                    .dump())
        .dump();
  // Must precede the general point( check, which would match id 1 too. Any other id, such as -3,
  // falls through to "missing".
  if (has("window.__bv.point(1)")) return "\"ok\"";
  if (has("window.__bv.point(")) return "\"missing\"";
  if (has("window.__bv.click(")) return "\"clicked Go\"";
  if (has("window.__bv.type(")) return "\"typed into Go\"";
  if (has("window.__bv.scroll(")) return "\"scrolled\"";
  if (has("throws")) return "";
  return "null";
}

TEST(BrowserTools, RecordsAndInputs) {
  auto tools = browser_tools();
  // Compared by index, so the rows must follow the order in which browser_tools returns its
  // records.
  const std::tuple<const char*, ToolKind, json> rows[] = {
      {"browser_open", ToolKind::Edit, {"url"}},
      {"browser_read", ToolKind::ReadOnly, json::array()},
      {"browser_click", ToolKind::Edit, {"id"}},
      {"browser_type", ToolKind::Edit, {"id", "text"}},
      {"browser_scroll", ToolKind::ReadOnly, json::array()},
      {"browser_back", ToolKind::ReadOnly, json::array()},
  };
  // Stops the test on a mismatch, since the loop would otherwise index past the end of rows.
  ASSERT_EQ(tools.size(), std::size(rows));
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, std::get<0>(rows[i]));
    EXPECT_EQ(tools[i].kind, std::get<1>(rows[i]));
    EXPECT_EQ(tools[i].input_schema["required"], std::get<2>(rows[i]));
    EXPECT_EQ(tools[i].input_schema["additionalProperties"], false);
    EXPECT_EQ(tools[i].mcp, nullptr);
  }
  EXPECT_EQ(tools[3].input_schema["properties"]["submit"], json({{"type", "boolean"}}));

  // The text expected from fake_page's read answer; click and type put their own result and a
  // blank line before it.
  const std::string page =
      "URL: http://127.0.0.1:9/p\nTitle: P\n\nInteractive elements (use the number with browser_click / "
      "browser_type):\n[1] button Go\n\nPage text:\nhello";
  struct Case {
    const char* tool;
    json input;
    std::string result;      // "ok:..." or "error:..."
    std::string last_action;  // the action expression sent, when it matters
  };
  // The tool's URL check is case-sensitive, unlike the address bar's. An id must be a whole number
  // that fits a signed 64-bit integer: 1.5 and 18446744073709551615 are rejected, while -3 passes
  // and is refused by the page as missing. Typed text travels as a quoted JSON string, so quotes,
  // backslashes and newlines arrive escaped; absent text becomes an empty string and absent submit
  // becomes false. A scroll distance that isn't whole falls back to 600.
  const Case cases[] = {
      {"browser_open", {{"url", "HTTP://127.0.0.1:9/"}}, "error:url must start with http:// or https://", ""},
      {"browser_open", {{"url", "file:///etc/passwd"}}, "error:url must start with http:// or https://", ""},
      {"browser_open", json::object(), "error:url must start with http:// or https://", ""},
      {"browser_open", {{"url", "http://127.0.0.1:9/p"}}, "ok:" + page, "window.__bv.show()"},
      {"browser_read", json::object(), "ok:" + page, ""},
      {"browser_click", {{"id", "1"}}, "error:id is required", ""},
      {"browser_click", {{"id", 1.5}}, "error:id is required", ""},
      {"browser_click", {{"id", 18446744073709551615ull}}, "error:id is required", ""},
      {"browser_click", {{"id", -3}}, "error:No element [-3] on the page. Call browser_read again.", ""},
      {"browser_click", {{"id", 1}}, "ok:clicked Go\n\n" + page, "window.__bv.click(1)"},
      {"browser_type",
       {{"id", 1}, {"text", "a \"q\" \\ \nb"}},
       "ok:typed into Go\n\n" + page,
       "window.__bv.type(1, \"a \\\"q\\\" \\\\ \\nb\", false)"},
      {"browser_type", {{"id", 1}, {"submit", true}}, "ok:typed into Go\n\n" + page, "window.__bv.type(1, \"\", true)"},
      {"browser_scroll", {{"pixels", 2.5}}, "ok:" + page, "window.__bv.scroll(600)"},
      {"browser_scroll", {{"pixels", -300}}, "ok:" + page, "window.__bv.scroll(-300)"},
      {"browser_back", json::object(), "ok:" + page, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input.dump());
    Desk d;
    d.view->answer = fake_page;
    // Show starts the view through its start address, which adds nothing to loads, so the
    // untouched check below stays meaningful.
    d.request(Tag::Show);
    // One tool call can need several exchanges with the page, so frames are drawn until the whole
    // call returns.
    auto out = std::async(std::launch::async, [&] { return run_browser_tool(d.bridge, c.tool, c.input); });
    while (out.wait_for(1ms) != std::future_status::ready) update_browser_pane(d.pane);
    ToolOutput o = out.get();
    EXPECT_EQ((o.is_error ? "error:" : "ok:") + o.text, c.result);
    // These errors come from checking the input alone. "No element" is excluded because finding
    // that out takes a script in the page.
    if (c.result.starts_with("error:url") || c.result.starts_with("error:id")) {
      EXPECT_TRUE(d.view->loads.empty() && d.view->scripts.empty());  // the browser is left untouched
    }
    if (!c.last_action.empty()) {
      bool sent = false;
      // Searches all scripts, since reading the page afterwards means the action isn't the last
      // one sent.
      for (const auto& s : d.view->scripts) sent |= s.ends_with(std::string("return ") + c.last_action + "; })()");
      EXPECT_TRUE(sent);
    }
  }
}

TEST(BrowserTools, PageResultsThatAreNotJson) {
  Desk d;
  d.view->answer = [](const std::string&) { return std::optional<std::string>(""); };
  d.request(Tag::Show);
  auto out = std::async(std::launch::async, [&] { return d.bridge.run_page_script("throws()"); });
  while (out.wait_for(1ms) != std::future_status::ready) update_browser_pane(d.pane);
  auto r = out.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unexpected page result: ");

  // 42 is valid JSON but not the string a read should give, so the result is the usual layout with
  // blank fields, not an error.
  d.view->answer = [](const std::string&) { return std::optional<std::string>("42"); };  // read gave no string
  auto page = std::async(std::launch::async, [&] { return d.bridge.read_page(); });
  while (page.wait_for(1ms) != std::future_status::ready) update_browser_pane(d.pane);
  // value_or turns an unexpected error into a plain mismatch instead of reading a value that isn't
  // there.
  EXPECT_EQ(page.get().value_or("?"),
            "URL: \nTitle: \n\nInteractive elements (use the number with browser_click / browser_type):\n\n\nPage text:\n");
}

}  // namespace
}  // namespace brinvel

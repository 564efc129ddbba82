// The browser tools against the real engine: one headless Chromium for the
// whole program, pages served from 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "desk/browser/browser.h"
#include "desk/mod/run.h"
#include "desk/mod/session.h"
#include "desk/mod/worker.h"
#include "platform/webview/chromium.h"
#include "store.h"
#include "support/fake_http.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TempDir;

FakeResponse html(std::string body, HttpHeaders headers = {}) {
  FakeResponse r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The process-wide bridge, so the tools as an agent holds them reach this
// program's one browser too.
struct Engine {
  TempDir dir;
  FakeHttpServer server;
  BrowserBridge& bridge = browser_bridge();
  BrowserPane pane;

  Engine()
      : pane(new_browser_pane(bridge, [this](const WebViewStart& s) {
          return start_chromium({.profile = dir.path() / "browser"}, s);
        })) {
    pane.start_page = "about:blank";
    pane.visible = true;
    pane.bounds = gui::Rect(0, 0, 1000, 700);
  }

  // Runs a worker call while this thread draws frames as the desk does.
  template <class F>
  auto run(F&& f) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    while (done.wait_for(5ms) != std::future_status::ready) frame();
    return done.get();
  }
  // One desk frame's share of the browser; remembers the longest.
  void frame() {
    const auto start = std::chrono::steady_clock::now();
    update_browser_pane(pane);
    longest_frame = std::max(longest_frame, std::chrono::steady_clock::now() - start);
  }
  std::chrono::steady_clock::duration longest_frame{};
  ToolOutput tool(const char* name, json input = json::object()) {
    return run([&] { return run_browser_tool(bridge, name, input); });
  }
  std::string url(const std::string& path) { return server.url() + path; }
  json eval(const std::string& expression) {
    auto r = run([&] { return bridge.run_page_script(expression); });
    return r ? *r : json(r.error());
  }
};

// One browser for the program, ended when the tests are done rather than at
// exit, where it would outlive the statics its page server's library keeps.
std::unique_ptr<Engine>& engine_slot() {
  static std::unique_ptr<Engine> e;
  return e;
}
struct EndEngine : ::testing::Environment {
  void TearDown() override { engine_slot().reset(); }
};
[[maybe_unused]] ::testing::Environment* const end_engine = ::testing::AddGlobalTestEnvironment(new EndEngine);

Engine& engine() {
  std::unique_ptr<Engine>& e = engine_slot();
  if (!e) e = std::make_unique<Engine>();
  return *e;
}

size_t count_lines_starting(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; ++at) ++n;
  return n;
}

class BrowserEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (chromium_binary().empty()) GTEST_FAIL() << "Chromium is not installed (scripts/install-deps)";
  }
};

TEST_F(BrowserEngine, ReadsNumbersAndActs) {
  Engine& e = engine();
  std::string buttons;
  for (int i = 1; i <= 200; ++i) buttons += "<button style='display:inline-block;width:18px;height:6px;padding:0;border:0;font-size:2px'>b" + std::to_string(i) + "</button>";
  std::string long_label(120, 'x');
  std::string text(13'000, 'y');
  e.server.script("/buttons", {html("<title>B</title><body style='margin:0'>" + buttons + "</body>")});
  e.server.script("/form", {html("<title>F</title><h1>Form</h1>"
                                 "<form action='/done' method='get'><input name='q' placeholder='Query'>"
                                 "<select name='s'><option value='a'>A</option><option value='b'>B</option></select>"
                                 "<textarea name='t'></textarea></form>"
                                 "<div contenteditable='true' aria-label='Editor'>old</div>"
                                 "<input id='loose' placeholder='Loose'>"
                                 "<a href='/long'>" + long_label + "</a>"
                                 "<div style='height:3000px'></div><button>Far</button>")});
  e.server.script("/done", {html("<title>Done</title><p>submitted</p>")});
  e.server.script("/long", {html("<title>L</title><p>a</p><p>\n\n\n\n\nb</p><pre>" + text + "</pre>")});
  e.server.script("/throws", {html("<title>T</title><p>t</p>")});
  e.server.script("/alert", {html("<title>A</title><p>a</p><script>alert('hi')</script>")});
  e.server.script("/blank", {html("<title>Opener</title><a href='/done' target='_blank'>new</a>")});
  e.server.script("/csp", {html("<title>C</title><p>c</p>", {{"Content-Security-Policy", "default-src 'none'; style-src 'none'"}})});

  // 200 visible buttons: exactly 150 numbered in document order.
  ToolOutput page = e.tool("browser_open", {{"url", e.url("/buttons")}});
  ASSERT_FALSE(page.is_error) << page.text;
  EXPECT_EQ(count_lines_starting(page.text, "["), 150u) << page.text.substr(0, 400);
  EXPECT_NE(page.text.find("\n[1] button[submit] b1\n"), std::string::npos);
  EXPECT_NE(page.text.find("\n[150] button[submit] b150\n"), std::string::npos);

  page = e.tool("browser_open", {{"url", e.url("/form")}});
  ASSERT_FALSE(page.is_error) << page.text;
  EXPECT_NE(page.text.find("[1] input[text] Query"), std::string::npos) << page.text;
  EXPECT_NE(page.text.find("[2] select[select-one] A"), std::string::npos) << page.text;
  EXPECT_EQ(page.text.find("button[submit] Far"), std::string::npos);  // out of view
  EXPECT_NE(page.text.find("] a " + std::string(80, 'x') + "\n"), std::string::npos);  // label cut at 80

  const std::string tricky = "a \"quoted\" \\ back\nslash";
  ToolOutput typed = e.tool("browser_type", {{"id", 3}, {"text", tricky}});
  EXPECT_TRUE(typed.text.starts_with("typed into ")) << typed.text;
  EXPECT_EQ(e.eval("document.querySelector('textarea').value"), json(tricky));
  e.tool("browser_type", {{"id", 2}, {"text", "b"}});
  EXPECT_EQ(e.eval("document.querySelector('select').value"), json("b"));
  e.tool("browser_type", {{"id", 4}, {"text", "new"}});
  EXPECT_EQ(e.eval("document.querySelector('[contenteditable]').textContent"), json("new"));
  // Submit without a form only sends Enter; with a form it submits.
  ToolOutput loose = e.tool("browser_type", {{"id", 5}, {"text", "z"}, {"submit", true}});
  EXPECT_NE(loose.text.find("Title: F"), std::string::npos) << loose.text;
  ToolOutput sent = e.tool("browser_type", {{"id", 1}, {"text", "hello"}, {"submit", true}});
  EXPECT_NE(sent.text.find("Title: Done"), std::string::npos) << sent.text;
  EXPECT_NE(e.pane.url.find("/done?q=hello"), std::string::npos) << e.pane.url;

  ToolOutput back = e.tool("browser_back");
  EXPECT_NE(back.text.find("Title: F"), std::string::npos) << back.text;

  // Scroll: the far button comes into view; the cursor sits at 62 % / 38 %.
  ToolOutput down = e.tool("browser_scroll", {{"pixels", 3000}});
  EXPECT_NE(down.text.find("button[submit] Far"), std::string::npos) << down.text;
  EXPECT_NEAR(e.eval("(window.__bv.scroll(1), window.__bv_at[1] / innerHeight)").get<double>(), 0.62, 0.01);
  EXPECT_NEAR(e.eval("(window.__bv.scroll(-1), window.__bv_at[1] / innerHeight)").get<double>(), 0.38, 0.01);

  // A second read renumbers: old numbers no longer resolve.
  e.tool("browser_scroll", {{"pixels", -5000}});
  ToolOutput clicked = e.tool("browser_click", {{"id", 99}});
  EXPECT_EQ(clicked.text, "No element [99] on the page. Call browser_read again.");

  // Clicking a link; text cut at 12,000 with blank-line runs made one.
  page = e.tool("browser_read");
  size_t link = page.text.find("] a xxx");
  ASSERT_NE(link, std::string::npos) << page.text;
  std::string id = page.text.substr(page.text.rfind('[', link) + 1, link - page.text.rfind('[', link) - 1);
  clicked = e.tool("browser_click", {{"id", std::stoi(id)}});
  EXPECT_TRUE(clicked.text.starts_with("clicked " + std::string(80, 'x') + "\n\n")) << clicked.text.substr(0, 200);
  json long_text = e.eval("JSON.parse(window.__bv.read()).text");
  EXPECT_EQ(long_text.get<std::string>().size(), 12'000u);
  EXPECT_TRUE(long_text.get<std::string>().starts_with("a\n\nb")) << long_text.get<std::string>().substr(0, 20);

  // A throwing script; the page script run twice keeps its object.
  e.tool("browser_open", {{"url", e.url("/throws")}});
  EXPECT_EQ(e.eval("(() => { throw new Error('x'); })()"), json("Unexpected page result: "));
  EXPECT_EQ(e.eval("(window.__bv.mark = 7, 0)"), json(0));
  EXPECT_EQ(e.eval("window.__bv.mark"), json(7));

  // An alert is dismissed, so later scripts still run.
  page = e.tool("browser_open", {{"url", e.url("/alert")}});
  EXPECT_NE(page.text.find("Title: A"), std::string::npos) << page.text;

  // A strict content-security policy still shows the cursor.
  e.tool("browser_open", {{"url", e.url("/csp")}});
  EXPECT_EQ(e.eval("!!document.getElementById('__bv_cursor') && getComputedStyle(document.getElementById('__bv_cursor')).position"),
            json("fixed"));

  // target=_blank opens in the same page.
  e.tool("browser_open", {{"url", e.url("/blank")}});
  clicked = e.tool("browser_click", {{"id", 1}});
  EXPECT_NE(clicked.text.find("Title: Done"), std::string::npos) << clicked.text;
}

TEST_F(BrowserEngine, ClearingDataRemovesCookiesAndTheProfileIsPrivate) {
  Engine& e = engine();
  e.server.script("/cookie", {html("<title>K</title><p>k</p>", {{"Set-Cookie", "kept=1; Max-Age=3600"}})});
  e.tool("browser_open", {{"url", e.url("/cookie")}});
  EXPECT_EQ(e.eval("document.cookie"), json("kept=1"));
  struct stat st {};
  ASSERT_EQ(::stat((e.dir.path() / "browser").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(clear_browsing_data(e.pane), "Browsing data cleared");
  e.server.script("/cookie", {html("<title>K</title><p>k</p>")});
  e.tool("browser_open", {{"url", e.url("/cookie")}});
  EXPECT_EQ(e.eval("document.cookie"), json(""));
}

// Our own child browser processes (the engine is started by this program).
std::vector<pid_t> our_browsers() {
  std::vector<pid_t> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && ppid == ::getpid() && line.find("(chromium)") != std::string::npos)
      pids.push_back(std::stoi(entry.path().filename().string()));
  }
  return pids;
}

TEST_F(BrowserEngine, AHungPageAndAKilledBrowserFailTheCallNotTheDesk) {
  Engine& e = engine();
  e.server.script("/again", {html("<title>Again</title><p>back</p>")});
  ASSERT_FALSE(e.tool("browser_open", {{"url", e.url("/again")}}).is_error);
  auto hung = std::async(std::launch::async, [&] { return e.bridge.run_page_script("(() => { for (;;) {} })()"); });
  auto frame_start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) update_browser_pane(e.pane);  // frames go on while the page hangs
  EXPECT_LT(std::chrono::steady_clock::now() - frame_start, 2s);
  auto pids = our_browsers();
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  auto killed_at = std::chrono::steady_clock::now();
  while (hung.wait_for(5ms) != std::future_status::ready) update_browser_pane(e.pane);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 10s);  // not the 30 s limit
  auto answer = hung.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The browser didn't respond.");
  // The next open starts a new browser.
  ToolOutput page = e.tool("browser_open", {{"url", e.url("/again")}});
  EXPECT_NE(page.text.find("Title: Again"), std::string::npos) << page.text;
}

// A page that closes itself takes the engine's one page with it; the view
// counts as ended, so the next call gets a new one instead of silence.
TEST_F(BrowserEngine, APageThatClosesItselfLeavesTheBrowserWorking) {
  Engine& e = engine();
  e.server.script("/closes", {html("<title>Closer</title><p>bye</p><script>setTimeout(() => window.close(), 300)</script>")});
  e.server.script("/after", {html("<title>After</title><p>still here</p>")});
  // A page may close itself only while it is its window's first: start a new
  // view at it, as a link clicked in the transcript before the browser runs.
  e.pane.web_view.reset();
  e.pane.open = true;
  browser_go(e.pane, e.url("/closes"));
  e.frame();
  ASSERT_TRUE(e.pane.web_view) << e.pane.start_error.value_or("");
  std::weak_ptr<WebView> closing = e.pane.web_view;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!closing.expired() && std::chrono::steady_clock::now() < end) {
    e.frame();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(closing.expired()) << "the closed page's view was kept";
  ToolOutput page = e.tool("browser_open", {{"url", e.url("/after")}});
  EXPECT_FALSE(page.is_error) << page.text;
  EXPECT_NE(page.text.find("still here"), std::string::npos) << page.text;

  // Going to another site moves the page to another renderer; the view stays.
  std::weak_ptr<WebView> staying = e.pane.web_view;
  std::string other_site = e.url("/after");
  other_site.replace(other_site.find("127.0.0.1"), 9, "localhost");
  page = e.tool("browser_open", {{"url", other_site}});
  EXPECT_NE(page.text.find("URL: " + other_site), std::string::npos) << page.text;
  EXPECT_FALSE(staying.expired());
}

// The page's renderer processes: below our browser, started with --type=renderer.
std::vector<pid_t> our_renderers() {
  std::map<pid_t, pid_t> parent;
  std::vector<pid_t> renderers;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state;
    pid_t ppid;
    if (!(rest >> state >> ppid)) continue;
    const pid_t pid = std::stoi(name);
    parent[pid] = ppid;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find("--type=renderer") != std::string::npos) renderers.push_back(pid);
  }
  std::vector<pid_t> ours;
  for (pid_t r : renderers)
    for (pid_t p = r; p > 1 && parent.count(p); p = parent[p])
      if (parent[p] == ::getpid()) {
        ours.push_back(r);
        break;
      }
  return ours;
}

// Pages and engines that misbehave: each call ends with a clear result, no
// frame waits on the page, and the next open works.
TEST_F(BrowserEngine, BadInputFailsTheCallNotTheSession) {
  Engine& e = engine();
  std::string flood = "<title>Flood</title><pre>";
  const std::string line = std::string(99, 'f') + "\n";
  while (flood.size() < 50'000'000) flood += line;
  e.server.script("/flood", {html(flood + "</pre>")});
  std::string many = "<title>Many</title><ul>";
  for (int i = 0; i < 100'000; ++i) many += "<li><a href='#'>link</a></li>";
  e.server.script("/many", {html(many)});
  e.server.script("/three", {html("<title>Three</title><button>a</button><button>b</button><button>c</button>")});
  e.server.script("/none", {html("<title>None</title><p>no buttons here</p>")});
  e.server.script("/fine", {html("<title>Fine</title><p>all well</p>")});

  struct Case {
    const char* name;
    std::function<ToolOutput()> call;
    std::function<void(const ToolOutput&)> check;
  };
  const Case cases[] = {
      {"50 MB of text",
       [&] { return e.tool("browser_open", {{"url", e.url("/flood")}}); },
       [](const ToolOutput& o) {
         ASSERT_FALSE(o.is_error) << o.text.substr(0, 300);
         EXPECT_NE(o.text.find("Title: Flood"), std::string::npos);
         EXPECT_LT(o.text.size(), 20'000u);  // the page text is cut, not handed on whole
       }},
      {"100,000 elements",
       [&] { return e.tool("browser_open", {{"url", e.url("/many")}}); },
       [](const ToolOutput& o) {
         ASSERT_FALSE(o.is_error) << o.text.substr(0, 300);
         // Only what is in view is numbered, however many there are.
         const size_t listed = count_lines_starting(o.text, "[");
         EXPECT_GT(listed, 10u);
         EXPECT_LE(listed, 150u);
         EXPECT_LT(o.text.size(), 20'000u);
       }},
      {"the page navigates away between read and click",
       [&] {
         e.tool("browser_open", {{"url", e.url("/three")}});
         e.run([&] { return e.bridge.send({BrowserCommand::Tag::Navigate, e.url("/none")}); });
         e.run([&] { e.bridge.wait_page_ready(); return 0; });
         return e.tool("browser_click", {{"id", 2}});
       },
       [](const ToolOutput& o) {
         EXPECT_TRUE(o.is_error);
         EXPECT_EQ(o.text, "No element [2] on the page. Call browser_read again.");
       }},
      {"the renderer crashes mid-call",
       [&] {
         e.tool("browser_open", {{"url", e.url("/fine")}});
         auto hung = std::async(std::launch::async, [&] { return e.bridge.run_page_script("(() => { for (;;) {} })()"); });
         for (int i = 0; i < 50; ++i) {
           e.frame();
           std::this_thread::sleep_for(5ms);
         }
         for (pid_t pid : our_renderers()) ::kill(pid, SIGKILL);
         while (hung.wait_for(5ms) != std::future_status::ready) e.frame();
         auto answer = hung.get();
         return answer ? ToolOutput::ok(answer->dump()) : ToolOutput::error(answer.error());
       },
       [](const ToolOutput& o) {
         EXPECT_TRUE(o.is_error);
         EXPECT_EQ(o.text, "The browser didn't respond.");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e.longest_frame = {};
    const auto start = std::chrono::steady_clock::now();
    c.check(c.call());
    // Within the ready wait's bound and one reply limit, not the sum of all polls' limits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_LT(e.longest_frame, 1s);
    ToolOutput after = e.tool("browser_open", {{"url", e.url("/fine")}});
    EXPECT_NE(after.text.find("all well"), std::string::npos) << after.text;
  }
}

// The tools as a session's agent holds them: the scripted model opens a page
// and clicks its link; the session file keeps the page texts it was sent.
class BrowserSession : public testing::TempHomeTest {};

TEST_F(BrowserSession, TheModelOpensAndClicksThroughASession) {
  if (chromium_binary().empty()) GTEST_FAIL() << "Chromium is not installed (scripts/install-deps)";
  Engine& e = engine();
  e.server.script("/shop", {html("<title>Shop</title><p>Welcome to the shop</p><a href='/cart'>Cart</a>")});
  e.server.script("/cart", {html("<title>Cart</title><p>Your cart is empty</p>")});
  auto provider = std::make_shared<testing::FakeProvider>();
  set_provider_factory_for_tests([&](uint64_t, std::string_view) -> Result<ProviderHandle> { return provider; });
  provider->push(testing::tool_reply({testing::tool_use_block("c1", "browser_open", {{"url", e.url("/shop")}})}));
  provider->push(testing::tool_reply({testing::tool_use_block("c2", "browser_click", {{"id", 1}})}));
  provider->push(testing::text_reply("The cart is empty."));

  TempDir folder;
  DeskSession s;
  s.folder = folder.path();
  s.title = "shop";
  send_message(s, "look at the shop", {}, 11, "medium", 3, 1.0);  // mode 3 runs every tool without asking
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (s.busy && std::chrono::steady_clock::now() < end) {
    pump_agent_events(s);
    update_browser_pane(e.pane);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(s.busy);
  ASSERT_TRUE(s.id);
  auto stored = load_session(home(), *s.id);
  ASSERT_TRUE(stored) << stored.error();
  std::vector<std::string> results;
  for (const json& line : *stored) {
    const std::string text = line.dump();
    if (text.find("tool_result") != std::string::npos) results.push_back(text);
  }
  ASSERT_EQ(results.size(), 2u) << json(*stored).dump();
  EXPECT_NE(results[0].find("Title: Shop"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("Welcome to the shop"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("[1] a Cart"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("clicked Cart"), std::string::npos) << results[1];
  EXPECT_NE(results[1].find("Your cart is empty"), std::string::npos) << results[1];
  auto life = s.worker ? s.worker->life : nullptr;
  retire_session(s);
  if (life) EXPECT_TRUE(life->wait_ended(10000));
  set_provider_factory_for_tests({});
}

// The address as the engine reports it: the first page of a fresh browser
// (after its redirect), and a failed load, which keeps the address that
// failed for the field and the agent, not the error page's own.
TEST_F(BrowserEngine, TheAddressFollowsTheFirstPageAndSurvivesAFailedLoad) {
  Engine& e = engine();
  FakeResponse moved = html("");
  moved.status = 302;
  moved.headers = {{"Location", "/landed"}};
  e.server.script("/moved", {moved});
  e.server.script("/landed", {html("<title>Landed</title><p>here</p>")});
  auto frames_until = [&](auto pred) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < end) {
      e.frame();
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  };

  // A fresh browser whose first page redirects: opened at its start page
  // (the browser button) and at an address (a link clicked).
  for (bool start_page : {true, false, true, false}) {
    SCOPED_TRACE(start_page ? "start page" : "address");
    e.pane.web_view.reset();
    e.pane.url.clear();
    e.pane.target_url.clear();
    e.pane.start_page = start_page ? e.url("/moved") : "about:blank";
    e.pane.open = true;
    if (!start_page) browser_go(e.pane, e.url("/moved"));
    e.frame();
    ASSERT_TRUE(e.pane.web_view) << e.pane.start_error.value_or("");
    EXPECT_TRUE(frames_until([&] { return e.pane.url == e.url("/landed"); })) << "reported: " << e.pane.url;
    EXPECT_EQ(e.pane.target_url, e.url("/landed"));
  }
  e.pane.start_page = "about:blank";

  // Nothing listens on port 9 of the loopback: the load fails.
  const std::string dead = "http://127.0.0.1:9/typed";
  browser_go(e.pane, dead);
  EXPECT_TRUE(frames_until([&] { return e.pane.url != e.url("/landed"); })) << "reported: " << e.pane.url;
  EXPECT_EQ(e.pane.url, dead);
  EXPECT_EQ(e.pane.target_url, dead);

  ToolOutput page = e.tool("browser_open", {{"url", dead}});
  ASSERT_FALSE(page.is_error) << page.text;
  EXPECT_TRUE(page.text.starts_with("URL: " + dead + "\n")) << page.text.substr(0, 300);
  EXPECT_EQ(page.text.find("chrome-error"), std::string::npos) << page.text.substr(0, 300);
  EXPECT_EQ(e.pane.target_url, dead);
}

// A browser that ends while starting: a start error with its exit status,
// and no other browser started until a tool or the user asks anew.
TEST(BrowserEngineStart, ABrowserThatEndsWhileStartingIsAStartError) {
  struct Case {
    const char* name;
    const char* script;
    const char* why;
  };
  const Case cases[] = {
      {"exits", "exit 3", "it exited during start-up with status 3"},
      {"killed", "kill -9 $$", "it was ended by signal 9 during start-up"},
      {"ends a moment later", "sleep 0.3; exit 1", "it exited during start-up with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path fake = dir.path() / "chromium";
    std::ofstream(fake) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    BrowserBridge bridge;
    int starts = 0;
    BrowserPane pane = new_browser_pane(bridge, [&](const WebViewStart& s) {
      ++starts;
      return start_chromium({.binary = fake, .profile = dir.path() / "browser"}, s);
    });
    auto call = [&](const char* tool, json input) {
      auto out = std::async(std::launch::async, [&] { return run_browser_tool(bridge, tool, input); });
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (out.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < end)
        update_browser_pane(pane);
      EXPECT_EQ(out.wait_for(0s), std::future_status::ready);
      return out.get();
    };
    const std::string want = std::string("The browser couldn't start (Chromium): ") + c.why;
    ToolOutput o = call("browser_open", {{"url", "http://127.0.0.1:9/"}});
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.text, want);
    EXPECT_EQ(pane.start_error, want);
    EXPECT_FALSE(pane.open);
    EXPECT_EQ(starts, 1);
    for (int i = 0; i < 20; ++i) update_browser_pane(pane);
    EXPECT_EQ(starts, 1) << "started again without being asked";
    // A tool that asks anew starts it again.
    o = call("browser_read", json::object());
    EXPECT_EQ(o.text, want);
    EXPECT_EQ(starts, 2);
  }
}

TEST(BrowserEngineStart, AMissingBinaryIsTheStartErrorEverywhere) {
  TempDir dir;
  BrowserBridge bridge;
  BrowserPane pane = new_browser_pane(bridge, [&](const WebViewStart& s) {
    return start_chromium({.binary = dir.path() / "no-such-chromium", .profile = dir.path() / "browser"}, s);
  });
  auto out = std::async(std::launch::async, [&] { return run_browser_tool(bridge, "browser_read", json::object()); });
  while (out.wait_for(5ms) != std::future_status::ready) update_browser_pane(pane);
  ToolOutput o = out.get();
  EXPECT_TRUE(o.is_error);
  EXPECT_TRUE(o.text.starts_with("The browser couldn't start (Chromium): ")) << o.text;
  EXPECT_EQ(pane.start_error, o.text);
}

}  // namespace
}  // namespace brinvel

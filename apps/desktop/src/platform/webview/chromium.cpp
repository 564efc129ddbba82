#include "platform/webview/chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <cstdio>
#include <jpeglib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <csetjmp>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/encoding.h"
#include "base/home.h"
#include "base/json.h"
#include "base/process.h"

namespace brinvel {

namespace fs = std::filesystem;

fs::path chromium_binary() {
  // The binary itself: the wrapper script on PATH prints noise on every start.
  const fs::path p = "/usr/lib/chromium/chromium";
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? p : fs::path();
}

namespace {

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// libjpeg-turbo; runs on the reader thread, never on the UI thread.
std::shared_ptr<WebFrame> decode_jpeg(const std::string& bytes) {
  auto frame = std::make_shared<WebFrame>();
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&cinfo);
  frame->width = int(cinfo.output_width);
  frame->height = int(cinfo.output_height);
  frame->rgba.resize(size_t(frame->width) * frame->height * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* row = frame->rgba.data() + size_t(cinfo.output_scanline) * frame->width * 4;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return frame;
}

std::string exit_text(const Result<std::optional<ExitStatus>>& status) {
  if (!status || !*status) return "it closed its connection during start-up";
  if ((*status)->signal) return fmt::format("it was ended by signal {} during start-up", (*status)->signal);
  return fmt::format("it exited during start-up with status {}", (*status)->code);
}

class ChromiumWebView : public WebView, public std::enable_shared_from_this<ChromiumWebView> {
 public:
  explicit ChromiumWebView(ChromiumOptions options) : options_(std::move(options)) {}
  ~ChromiumWebView() override { stop(); }

  Result<void> start(const WebViewStart& start) {
    init_script_ = start.init_script;
    fs::path binary = options_.binary.empty() ? chromium_binary() : options_.binary;
    if (binary.empty()) return fail("Chromium is not installed");
    std::error_code ec;
    fs::create_directories(options_.profile, ec);
    if (ec) return fail(ec.message());
    fs::permissions(options_.profile, fs::perms::owner_all, fs::perm_options::replace, ec);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return fail("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return fail("pipe failed");
    }
    SpawnOptions opts;
    opts.argv = {binary.string(), "--headless", "--remote-debugging-pipe", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-gpu",
                 "--user-data-dir=" + options_.profile.string(), "about:blank"};
    if (::geteuid() == 0) opts.argv.insert(opts.argv.begin() + 1, "--no-sandbox");
    opts.stdout_mode = ChildOutput::Null;
    opts.stderr_mode = ChildOutput::Null;
    opts.inherit = {{in[0], 3}, {out[1], 4}};
    auto proc = Process::spawn(opts);
    ::close(in[0]);
    ::close(out[1]);
    if (!proc) {
      ::close(in[1]);
      ::close(out[0]);
      return fail(proc.error());
    }
    process_ = std::move(*proc);
    write_fd_ = in[1];
    read_fd_ = out[0];
    gone_ = false;
    start_failure_.reset();
    session_.clear();
    url_.clear();
    // The reader's own handle on the child's end, to learn its exit status
    // once the pipe closes (the UI thread may meanwhile reap it).
    UniqueFd exited(process_.exit_fd() >= 0 ? ::fcntl(process_.exit_fd(), F_DUPFD_CLOEXEC, 0) : -1);
    reader_ = std::thread([this, fd = read_fd_, exited = std::move(exited)] { read_loop(fd, exited.get()); });
    setup(start.url);
    return {};
  }

  void pump() override {
    while (auto message = events_.try_recv()) handle(*message);
  }

  Result<void> navigate(const std::string& url) override {
    if (gone_) return fail("The browser stopped.");
    page("Page.navigate", {{"url", url}});
    return {};
  }
  Result<void> evaluate(const std::string& script, std::function<void(std::string)> done) override {
    if (gone_) return fail("The browser stopped.");
    // On the browser's own error page the page object reports this address
    // instead of the error page's (a web page cannot claim another).
    const std::string expression = url_.empty() ? script : "window.__bv_address = " + json(url_).dump() + ";\n" + script;
    page("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", false}, {"userGesture", true}},
         [done = std::move(done)](const json& reply) {
           if (!reply.contains("result")) return;  // dropped: the waiter hears at once
           const json& r = reply["result"];
           if (r.contains("exceptionDetails")) return done("");
           const json& v = r.value("result", json::object());
           if (!v.contains("value")) return done("null");
           done(v["value"].dump());
         });
    return {};
  }
  Result<void> execute(const std::string& script) override {
    if (gone_) return fail("The browser stopped.");
    page("Runtime.evaluate", {{"expression", script}});
    return {};
  }
  Result<void> reload() override {
    if (gone_) return fail("The browser stopped.");
    page("Page.reload", json::object());
    return {};
  }
  Result<std::string> current_url() override {
    if (url_.empty()) return fail("no page yet");
    return url_;
  }
  Result<void> set_visible(bool shown) override {
    if (shown == shown_ || gone_) return {};
    shown_ = shown;
    if (shown)
      page("Page.startScreencast", {{"format", "jpeg"}, {"quality", 80}});
    else
      page("Page.stopScreencast", json::object());
    return {};
  }
  Result<void> set_bounds(gui::Rect b) override {
    int w = std::max(1, int(b.right() - b.left())), h = std::max(1, int(b.bottom() - b.top()));
    if (w == width_ && h == height_) return {};
    width_ = w;
    height_ = h;
    page("Emulation.setDeviceMetricsOverride",
         {{"width", w}, {"height", h}, {"deviceScaleFactor", options_.content_scale}, {"mobile", false}});
    return {};
  }
  Result<void> set_scale(float scale) override {
    if (!(scale > 0) || scale == options_.content_scale) return {};
    options_.content_scale = scale;
    width_ = height_ = 0;  // the next bounds go out again with the new scale
    return {};
  }
  Result<void> focus() override {
    page("Page.bringToFront", json::object());
    return {};
  }
  Result<void> clear_data() override {
    // End the browser, remove its profile, and start afresh where it was.
    std::string at = url_.empty() ? "about:blank" : url_;
    stop();
    std::error_code ec;
    fs::remove_all(options_.profile, ec);
    if (ec || fs::exists(options_.profile)) return fail("The browsing data could not be removed.");
    // Cleared once the folder is gone; a browser that fails to start again
    // leaves this view gone, and the pane makes a new one when next needed.
    (void)start({at, init_script_, {}});
    return {};
  }
  std::shared_ptr<const WebFrame> frame() override { return frame_.get(); }
  void send_input(const WebInput& in) override {
    using K = WebInput::Kind;
    static const char* const BUTTONS[] = {"left", "right", "middle"};
    switch (in.kind) {
      case K::MouseMove:
      case K::MouseDown:
      case K::MouseUp:
        page("Input.dispatchMouseEvent",
             {{"type", in.kind == K::MouseMove ? "mouseMoved" : in.kind == K::MouseDown ? "mousePressed" : "mouseReleased"},
              {"x", in.pos.x},
              {"y", in.pos.y},
              {"modifiers", in.modifiers},
              {"button", in.kind == K::MouseMove ? "none" : BUTTONS[std::clamp(in.button, 0, 2)]},
              {"clickCount", in.kind == K::MouseMove ? 0 : 1}});
        break;
      case K::Wheel:
        page("Input.dispatchMouseEvent", {{"type", "mouseWheel"},
                                          {"x", in.pos.x},
                                          {"y", in.pos.y},
                                          {"modifiers", in.modifiers},
                                          {"deltaX", in.wheel.x},
                                          {"deltaY", in.wheel.y}});
        break;
      case K::KeyDown:
      case K::KeyUp: {
        // A key that types (Enter) goes as a full key press so the page sees
        // its keypress and a form submits; the rest as raw key downs, whose
        // characters arrive separately as inserted text.
        json params = {{"type", in.kind == K::KeyUp ? "keyUp" : in.text.empty() ? "rawKeyDown" : "keyDown"},
                       {"key", in.key},
                       {"code", in.code},
                       {"modifiers", in.modifiers},
                       {"windowsVirtualKeyCode", in.key_code}};
        if (in.kind == K::KeyDown && !in.text.empty()) params["text"] = in.text;
        page("Input.dispatchKeyEvent", std::move(params));
        break;
      }
      case K::Text:
        page("Input.insertText", {{"text", in.text}});
        break;
    }
  }
  bool gone() const override { return gone_; }
  std::optional<std::string> start_failure() const override { return start_failure_; }

  Result<void> command(const std::string& method, json params, std::function<void(json)> done) {
    if (gone_) return fail("The browser stopped.");
    page(method, std::move(params), [done = std::move(done)](const json& reply) {
      if (reply.contains("result")) done(reply["result"]);
    });
    return {};
  }

 private:
  using Callback = std::function<void(const json&)>;

  void setup(const std::string& url) {
    browser("Browser.setDownloadBehavior", {{"behavior", "deny"}});
    browser("Target.setDiscoverTargets", {{"discover", true}});
    browser("Target.createTarget", {{"url", "about:blank"}}, [this, url](const json& reply) {
      if (!reply.contains("result")) return;
      target_ = reply["result"].value("targetId", "");
      browser("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}}, [this, url](const json& r) {
        if (!r.contains("result")) return;
        session_ = r["result"].value("sessionId", "");
        for (const char* domain : {"Page.enable", "Runtime.enable"}) page(domain, json::object());
        page("Page.addScriptToEvaluateOnNewDocument", {{"source", init_script_}});
        page("Page.navigate", {{"url", url}});
        auto waiting = std::move(queued_);
        queued_.clear();
        for (auto& [method, params, cb] : waiting) page(method, std::move(params), std::move(cb));
      });
    });
  }

  void browser(const std::string& method, json params, Callback cb = {}) { send(method, std::move(params), "", std::move(cb)); }
  // Commands for the page wait until it is attached (start takes about a second).
  void page(const std::string& method, json params, Callback cb = {}) {
    if (session_.empty())
      queued_.emplace_back(method, std::move(params), std::move(cb));
    else
      send(method, std::move(params), session_, std::move(cb));
  }
  void send(const std::string& method, json params, const std::string& session, Callback cb) {
    int64_t id = ++next_id_;
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) message["sessionId"] = session;
    if (cb) callbacks_[id] = std::move(cb);
    write_raw(message.dump());
  }
  void write_raw(std::string text) {
    text.push_back('\0');
    std::lock_guard g(write_mutex_);
    if (write_fd_ < 0) return;
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(write_fd_, text.data() + done, text.size() - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      done += size_t(n);
    }
  }

  // Reader thread: split on NUL, decode frames here (off the UI thread), and
  // hand everything else to the UI thread.
  void read_loop(int fd, int exited) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, size_t(n));
      size_t start = 0;
      for (size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1) {
        auto parsed = parse_json(std::string_view(buffer).substr(start, end - start));
        if (!parsed) continue;
        json& message = *parsed;
        if (message.value("method", "") == "Page.screencastFrame") {
          const json& p = message["params"];
          json ack = {{"id", 0}, {"method", "Page.screencastFrameAck"}, {"params", {{"sessionId", p.value("sessionId", 0)}}}};
          if (message.contains("sessionId")) ack["sessionId"] = message["sessionId"];
          write_raw(ack.dump());
          std::string data = p.value("data", "");
          std::erase(data, '=');
          for (char& c : data) c = c == '+' ? '-' : c == '/' ? '_' : c;
          if (auto bytes = base64url_decode(data))
            if (auto frame = decode_jpeg(*bytes)) {
              frame->serial = ++frames_;
              frame_.set(std::move(frame));
            }
        } else {
          events_.send(std::move(message));
        }
        if (options_.wake) options_.wake();
      }
      buffer.erase(0, start);
    }
    // The pipe closes as the browser ends; its exit status follows at once.
    if (exited >= 0) {
      pollfd p{exited, POLLIN, 0};
      while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
      }
    }
    events_.send(json{{"method", "__closed"}});
    if (options_.wake) options_.wake();
  }

  void handle(const json& m) {
    if (m.contains("id")) {
      auto it = callbacks_.find(m["id"].get<int64_t>());
      if (it == callbacks_.end()) return;
      Callback cb = std::move(it->second);
      callbacks_.erase(it);
      cb(m);
      return;
    }
    const std::string method = m.value("method", "");
    const json params = m.value("params", json::object());
    if (method == "Page.frameNavigated") {
      const json& f = params.value("frame", json::object());
      // A failed load commits Chrome's error page (chrome-error://...); the
      // address stays the one that failed.
      if (!f.contains("parentId")) url_ = json_str(f, "unreachableUrl", json_str(f, "url"));
    } else if (method == "Page.navigatedWithinDocument") {
      if (params.value("frameId", "") == target_) url_ = params.value("url", "");
    } else if (method == "Page.javascriptDialogOpening") {
      // A dialog would block every later script until the caller's limit.
      page("Page.handleJavaScriptDialog", {{"accept", params.value("type", "") == "beforeunload"}});
    } else if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
      // A new window (target=_blank, window.open) loads in our one page instead,
      // once it knows its address.
      const json& info = params.value("targetInfo", json::object());
      const std::string id = info.value("targetId", ""), url = info.value("url", "");
      // Our page's address as the browser shows it. Unlike the frame events it
      // comes for the first page of a fresh browser too, whose navigation
      // moves it to a new renderer; for a failed load it is the address that
      // failed. The blank page it is created on is not an address.
      if (!target_.empty() && id == target_ && !url.empty() && !(url_.empty() && url == "about:blank")) url_ = url;
      if (info.value("type", "") == "page" && id != target_ && !url.empty() &&
          url != "about:blank" && closed_targets_.insert(id).second) {
        browser("Target.closeTarget", {{"targetId", id}});
        page("Page.navigate", {{"url", url}});
      }
    } else if (method == "Inspector.targetCrashed" || method == "__closed" ||
               (method == "Target.targetDestroyed" && !target_.empty() && params.value("targetId", "") == target_) ||
               (method == "Target.detachedFromTarget" && !session_.empty() &&
                params.value("sessionId", "") == session_)) {
      // Ended before our page was attached: the browser cannot start here,
      // and starting it again would end the same way.
      if (method == "__closed" && session_.empty()) start_failure_ = exit_text(process_.peek());
      // Our one page is gone, whether crashed, closed by its own script or
      // detached: nothing will answer on it again.
      gone_ = true;
      callbacks_.clear();  // every waiter hears at once
    }
  }

  void stop() {
    {
      std::lock_guard g(write_mutex_);
      if (write_fd_ >= 0) ::close(write_fd_);
      write_fd_ = -1;
    }
    process_.kill_tree();
    if (reader_.joinable()) reader_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
    read_fd_ = -1;
    while (events_.try_recv()) {
    }
    callbacks_.clear();
    queued_.clear();
    session_.clear();
    shown_ = false;
    width_ = height_ = 0;
    gone_ = true;
  }

  ChromiumOptions options_;
  std::string init_script_;
  Process process_;
  std::mutex write_mutex_;
  int write_fd_ = -1, read_fd_ = -1;
  std::thread reader_;
  Channel<json> events_;
  Shared<std::shared_ptr<const WebFrame>> frame_;
  std::atomic<uint64_t> frames_ = 0;
  std::map<int64_t, Callback> callbacks_;
  std::set<std::string> closed_targets_;
  std::vector<std::tuple<std::string, json, Callback>> queued_;
  int64_t next_id_ = 0;
  std::string target_, session_, url_;
  bool shown_ = false, gone_ = false;
  std::optional<std::string> start_failure_;
  int width_ = 0, height_ = 0;
};

}  // namespace

Result<std::shared_ptr<WebView>> start_chromium(const ChromiumOptions& options, const WebViewStart& start) {
  auto view = std::make_shared<ChromiumWebView>(options);
  if (auto started = view->start(start); !started) return fail(started.error());
  return std::shared_ptr<WebView>(std::move(view));
}

Result<void> chromium_page_command(WebView& view, const std::string& method, json params,
                                   std::function<void(json)> done) {
  auto* chromium = dynamic_cast<ChromiumWebView*>(&view);
  if (!chromium) return fail("not a Chromium view");
  return chromium->command(method, std::move(params), std::move(done));
}

std::shared_ptr<WebFrame> decode_jpeg_frame(const std::string& bytes) { return decode_jpeg(bytes); }

WebViewFactory default_web_view_factory(std::function<void()> wake) {
  return [wake](const WebViewStart& start) {
    return start_chromium({.profile = brinvel_home_path() / "browser", .wake = wake}, start);
  };
}

}  // namespace brinvel

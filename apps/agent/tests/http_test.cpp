/*
 * Runs an HTTP client against loopback servers and checks what callers get back: responses,
 * streamed pieces, or an error text. Each test scripts a server first, then makes calls through a
 * client and, where it matters, inspects the requests the server recorded. Two helpers cover what
 * scripted replies do not: a tunnelling proxy and a reader that drains uploads at a chosen pace.
 * Both run their socket work on a thread of their own, which their destructors stop and join.
 * Another helper swaps the process-wide proxy variables for the length of one scope.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_http.h"
#include "support/ports.h"

using namespace brinvel;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;

namespace {

// Bounds only the connect phase, to five seconds. The other options keep their defaults, so a test
// that needs a stall limit, a body cap or redirects sets that field on its own copy.
HttpOptions quick() {
  HttpOptions o;
  o.connect_timeout_ms = 5'000;
  return o;
}

Result<HttpResponse> get(HttpClient& client, const std::string& url, HttpOptions o = quick()) {
  return client.send(HttpRequest{.method = "GET", .url = url, .headers = {}, .body = {}}, o);
}

// A CONNECT proxy on 127.0.0.1, as an HTTPS proxy works: each CONNECT is
// answered "200 Connection established" with a header of its own, then bytes
// are relayed both ways until either side closes.
class ConnectProxy {
 public:
  // The thread starts in the constructor body, after all members are initialised and the socket is
  // listening. A client can therefore connect as soon as the constructor returns, even if the
  // thread has not reached accept yet.
  ConnectProxy() {
    listen_fd_ = brinvel::testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    // The flag is set first so that a running relay leaves its loop, then the shutdown wakes a
    // blocked accept. The descriptor is closed only after the join, because its number could
    // otherwise be reused while the thread still holds it.
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> request_lines() const {
    std::lock_guard g(mutex_);
    return lines_;
  }

 private:
  // Tunnels are served one at a time, since the relay runs on the accepting thread. A second
  // client waits in the listen backlog until the first tunnel ends. A failed accept, as after the
  // destructor's shutdown, ends the thread.
  void serve() {
    for (;;) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      relay(client);
      ::close(client);
    }
  }
  void relay(int client) {
    // The head is read byte by byte so that nothing past the blank line is consumed. Whatever
    // follows belongs to the tunnel and has to stay in the socket for the relay loop.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(client, &c, 1) == 1) head += c;
    std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before the line is checked or answered, so a client that has seen the proxy's
      // reply can count on finding its line in the list.
      std::lock_guard g(mutex_);
      lines_.push_back(line);
    }
    size_t colon = line.rfind(':'), space = line.rfind(' ');
    if (!line.starts_with("CONNECT ") || colon == std::string::npos || space <= colon) return;
    int target_port = std::atoi(line.substr(colon + 1, space - colon - 1).c_str());
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port));
    // The target is contacted before the 200 is sent, so success is reported only for a tunnel
    // that exists. The host in the request line is ignored and loopback is used instead.
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: loopback-test\r\n\r\n";
    (void)!::write(client, ok.data(), ok.size());
    // The two entries are peers: bytes read from entry i are written to entry 1 - i.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[16384];
    while (!stop_) {
      // The 100 ms timeout lets the loop look at the stop flag while both sides are quiet. On a
      // timeout no events are set, so both entries are skipped.
      if (::poll(fds, 2, 100) < 0) break;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of file, a read error and a short write all count as closed. One side finishing
        // therefore ends both directions.
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) closed = true;
      }
      if (closed) break;
    }
    ::close(server);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards the recorded lines, which the proxy thread appends to while the test thread takes
  // copies of them.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sets the proxy variables for one test (and clears no_proxy), then puts them back.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::string& proxy) {
    for (const char* name : NAMES) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty string, so the
      // destructor can restore either state exactly. Entries are stored in the order of NAMES, and
      // restoring relies on the matching index.
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    ::setenv("https_proxy", proxy.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (size_t i = 0; i < std::size(NAMES); ++i) {
      if (saved_[i]) ::setenv(NAMES[i], saved_[i]->c_str(), 1);
      else ::unsetenv(NAMES[i]);
    }
  }

 private:
  static constexpr const char* NAMES[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
  std::vector<std::optional<std::string>> saved_;
};

// A server that takes a request's body at a set pace, as a slow link does:
// `bytes_per_second` read in sixteen slices a second, then "200 OK"; at 0 it
// reads the head and then nothing more until it is dropped. A small receive
// buffer keeps the kernel from taking the body on its behalf.
class SlowReader {
 public:
  explicit SlowReader(size_t bytes_per_second) : rate_(bytes_per_second) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen, because accepted sockets inherit the size from the listening one and the
    // TCP window is negotiated during the handshake.
    int small = 16 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowReader() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  size_t body_bytes_read() const { return read_.load(); }

 private:
  // Serves a single connection and then returns, so each instance is good for one request.
  void serve() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && ::read(c, &ch, 1) == 1) head += ch;
    size_t length = 0;
    // Header names are case-insensitive, so the whole head is lowered before the search. The 15
    // added below is the length of "content-length:", and strtoull skips the space after it.
    // Without that header the length stays 0 and a reader with a positive rate answers at once.
    for (char& x : head) x = static_cast<char>(std::tolower(static_cast<unsigned char>(x)));
    if (size_t at = head.find("content-length:"); at != std::string::npos)
      length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    // One slice is a sixteenth of a second's bytes: at 65,536 a second the buffer holds 4,097. The
    // added byte keeps the buffer from being empty at rates below 16.
    std::vector<char> buf(rate_ / 16 + 1);
    while (!stop_ && rate_ > 0 && read_ < length) {
      // Capped at what is left of the body, so the count cannot pass the length and the
      // subtraction cannot wrap.
      ssize_t n = ::recv(c, buf.data(), std::min(buf.size(), length - read_), 0);
      if (n <= 0) break;
      read_ += static_cast<size_t>(n);
      // The pause follows the bytes actually received, so short reads do not lower the pace. A
      // full slice of 4,097 bytes at 65,536 a second sleeps about 62.5 ms.
      std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 * n / rate_));
    }
    if (rate_ > 0 && read_ == length) {
      std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(c, ok.data(), ok.size());
    }
    // Held open until the client gives up or the test ends.
    pollfd p{c, POLLRDHUP, 0};
    // Only a hang-up or an error ends the wait early. Asking for readable data as well would end
    // it at once, because at rate 0 the unread body is still queued. The 50 ms timeout is there to
    // notice the stop flag.
    while (!stop_ && ::poll(&p, 1, 50) == 0) {
    }
    ::close(c);
  }

  size_t rate_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Atomic because the test thread reads the count while the server thread may still be adding to
  // it.
  std::atomic<size_t> read_{0};
  std::thread thread_;
};

}  // namespace

TEST(Http, AnHttpsProxysTunnelHeadIsNoResponse) {
  FakeHttpServer tls(FakeHttpServer::Tls{});
  // If the certificate were accepted, the call would succeed with this 429 and the assertion on
  // failure would catch it.
  tls.script("/", {{.status = 429, .body = "slow down"}});
  ConnectProxy proxy;
  // Locals go in reverse order: the client first, then the variables are restored, and the proxy
  // is joined last, so the client does not outlive the proxy it was pointed at.
  ProxyEnvironment env(proxy.url());
  HttpClient client(quick());
  // The tunnel opens; the server behind it has a certificate nobody trusts,
  // so the call must fail there, not stop at the proxy's "200" with status 0.
  auto s = client.open(HttpRequest{.method = "GET", .url = tls.url() + "/", .headers = {}, .body = {}}, quick());
  ASSERT_FALSE(s) << "took a head with status " << s->status();
  EXPECT_NE(s.error().find("certificate"), std::string::npos) << s.error();
  // Exactly one line also shows that the failed handshake was not retried through a second tunnel.
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], "CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1");
}

TEST(Http, GetReturnsStatusHeadersAndBodyAndSendsTheCallersHeaders) {
  FakeHttpServer server;
  // The script is keyed by the path alone, while the request below adds "?a=1". The header names
  // are scripted in one case and looked up in another, to show that lookup ignores case.
  server.script("/hello", {{.status = 200, .headers = {{"X-Thing", "one"}, {"retry-after", "7"}}, .body = "hi there"}});
  HttpClient client(quick());
  auto r = client.send(HttpRequest{.method = "GET", .url = server.url() + "/hello?a=1", .headers = {{"authorization", "Bearer k"}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi there");
  EXPECT_EQ(r->header("x-thing"), "one");
  EXPECT_EQ(r->header("RETRY-AFTER"), "7");
  EXPECT_FALSE(r->header("x-missing"));
  EXPECT_EQ(r->url, server.url() + "/hello?a=1");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/hello");
  EXPECT_EQ(reqs[0].target, "/hello?a=1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_FALSE(reqs[0].header("expect"));
}

TEST(Http, ErrorStatusesAreOrdinaryResponsesUnlessAskedOtherwise) {
  FakeHttpServer server;
  server.script("/e", {{.status = 503, .headers = {{"x-should-retry", "false"}}, .body = "{\"error\":\"busy\"}"}});
  HttpClient client(quick());
  auto r = get(client, server.url() + "/e");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\":\"busy\"}");
  EXPECT_EQ(r->header("x-should-retry"), "false");

  HttpOptions strict = quick();
  strict.fail_on_error_status = true;
  auto f = get(client, server.url() + "/e", strict);
  ASSERT_FALSE(f);
  // The strict error names the code, its reason phrase and the URL. The body is not part of it.
  EXPECT_EQ(f.error(), "HTTP 503 Service Unavailable from " + server.url() + "/e");
  // An unscripted path is answered 404. Getting it as an ordinary response also shows that the
  // strict option of the previous call did not stick to the client.
  auto ok = get(client, server.url() + "/missing", quick());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 404);
}

TEST(Http, PostsBodiesAndFormFields) {
  FakeHttpServer server;
  server.script("/p", {{.status = 201, .body = "made"}});
  HttpClient client(quick());
  std::string big(2 * 1024 * 1024, 'x');  // large enough that libcurl would otherwise wait for 100-continue
  auto r = client.send(HttpRequest{.method = "POST", .url = server.url() + "/p", .headers = {{"content-type", "application/json"}}, .body = big});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  auto f = client.post_form(server.url() + "/p", {{"grant_type", "refresh_token"}, {"scope", "openid profile"}, {"q", "a&b=c/é~"}});
  ASSERT_TRUE(f) << f.error();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body.size(), big.size());
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Fields keep the order given. The space becomes "+", and "é" is escaped byte by byte from its
  // UTF-8 form, giving %C3%A9.
  EXPECT_EQ(reqs[1].body, "grant_type=refresh_token&scope=openid+profile&q=a%26b%3Dc%2F%C3%A9%7E");
  EXPECT_EQ(reqs[1].header("content-type"), "application/x-www-form-urlencoded");
}

// Letters, digits and "*-._" pass unchanged, a space turns into "+", and the other bytes tried
// here become "%" with two upper-case hex digits. Names are encoded like values, an empty value
// keeps its "=", and no fields give an empty string.
TEST(Http, FormEncoding) {
  struct Case {
    HttpHeaders fields;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"a", ""}}, "a="},
      {{{"k y", "v w"}}, "k+y=v+w"},
      {{{"safe", "AZaz09*-._"}}, "safe=AZaz09*-._"},
      {{{"x", "+%:/?#[]@!$'()~,;"}}, "x=%2B%25%3A%2F%3F%23%5B%5D%40%21%24%27%28%29%7E%2C%3B"},
      {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.fields), c.want);
}

TEST(Http, RedirectsFollowedOnlyWhenAskedAndOnlyToHttp) {
  FakeHttpServer server;
  server.script("/from", {{.status = 302, .headers = {{"location", "/to"}}, .body = "moved"}});
  server.script("/to", {{.status = 200, .body = "arrived"}});
  server.script("/ftp", {{.status = 301, .headers = {{"location", "ftp://127.0.0.1/x"}}}});
  server.script("/loop", {{.status = 302, .headers = {{"location", "/loop"}}}});
  HttpClient client(quick());

  auto plain = get(client, server.url() + "/from");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("location"), "/to");

  HttpOptions follow = quick();
  follow.follow_redirects = true;
  follow.max_redirects = 3;
  auto r = get(client, server.url() + "/from", follow);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");
  // The response reports the address it finally came from, with the relative "/to" resolved
  // against the server.
  EXPECT_EQ(r->url, server.url() + "/to");
  EXPECT_FALSE(r->header("location")) << "headers are those of the final response";

  EXPECT_FALSE(get(client, server.url() + "/ftp", follow));
  auto loop = get(client, server.url() + "/loop", follow);
  ASSERT_FALSE(loop);
  // The leading letter is left out so that the match holds for either capitalisation.
  EXPECT_NE(loop.error().find("edirect"), std::string::npos) << loop.error();
  // Other schemes are refused for the caller's own URL too, not just as redirect targets. The ftp
  // address names a port that is listening, so a refused connection cannot explain the failure.
  EXPECT_FALSE(get(client, "ftp://127.0.0.1:" + std::to_string(server.port()) + "/x"));
  EXPECT_FALSE(get(client, "file:///etc/passwd"));
}

TEST(Http, BodyCaps) {
  FakeHttpServer server;
  server.script("/big", {{.body = std::string(100'000, 'b')}});
  // Each piece fits under the cap, but together they make 120,000 bytes, so the limit has to count
  // the running total.
  server.script("/streamed", {{.chunks = {std::string(60'000, 'c'), std::string(60'000, 'c')}}});
  HttpClient client(quick());
  HttpOptions capped = quick();
  capped.max_body_bytes = 99'999;
  for (std::string path : {"/big", "/streamed"}) {
    auto r = get(client, server.url() + path, capped);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "response body is larger than 99999 bytes");
  }
  // The cap is inclusive: 100,000 bytes pass at a limit of 100,000 and fail at 99,999.
  capped.max_body_bytes = 100'000;
  auto exact = get(client, server.url() + "/big", capped);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 100'000u);

  auto s = client.open(HttpRequest{.url = server.url() + "/big"}, quick());
  ASSERT_TRUE(s) << s.error();
  // The limit given to read_all applies on its own, as this stream was opened without setting a
  // cap in its options.
  auto all = s->read_all(10);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "response body is larger than 10 bytes");
}

TEST(Http, StreamPullsPiecesAsTheyArrive) {
  FakeHttpServer server;
  // The server holds back its last piece until released, so the first one
  // must reach the reader on its own.
  server.script("/sse", {{.content_type = "text/event-stream", .chunks = {"data: one\n", "data: two\n"}, .stall_at = 1}});
  HttpClient client(quick());
  auto s = client.open(HttpRequest{.url = server.url() + "/sse"}, quick());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->status(), 200);
  EXPECT_EQ(s->header("content-type"), "text/event-stream");
  std::string got;
  char buf[4];
  // The loop stops at the ten bytes of the first piece, since one more read would wait on a server
  // that is holding back. With a four-byte buffer the last read has at most two bytes to take
  // after two full ones, so a read must return what it has rather than wait to fill the buffer.
  while (got.size() < 10) {
    auto n = s->read(buf);
    ASSERT_TRUE(n) << n.error();
    // Zero means the end of the body, and accepting it here would make the loop spin.
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "data: one\n");
  // Has to come before read_all, which waits for the end of the body. The result then holds only
  // what earlier reads left.
  server.release();
  auto rest = s->read_all();
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(rest.value(), "data: two\n");
  // Reading past the end is not an error and yields zero again.
  auto end = s->read(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
}

TEST(Http, LostConnectionMidBodyIsAnError) {
  FakeHttpServer server;
  server.script("/cut", {{.chunks = {"partial"}, .cut = true}});
  HttpClient client(quick());
  auto s = client.open(HttpRequest{.url = server.url() + "/cut"}, quick());
  ASSERT_TRUE(s) << s.error();
  // The head arrived whole, so open succeeds and the loss shows only while reading. It must
  // surface as an error, as the caller could otherwise take "partial" for the full body.
  auto all = s->read_all();
  ASSERT_FALSE(all);
  EXPECT_FALSE(all.error().empty());
}

TEST(Http, StallLimitEndsAWaitWithoutBytes) {
  struct Case {
    const char* name;
    FakeResponse response;
    // Tells which call has to report the stall: open waits for the head, read_all for the rest of
    // the body.
    bool fails_at_open;
  } cases[] = {
      {"before the head", {.chunks = {"x"}, .stall_before_head = true}, true},
      {"inside the body", {.chunks = {"data: a\n"}, .stall_at = 1}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.script("/s", {c.response});
    HttpClient client;
    HttpOptions o = quick();
    o.stall_timeout_ms = 200;
    auto s = client.open(HttpRequest{.url = server.url() + "/s"}, o);
    if (c.fails_at_open) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "no data received for 200 ms");
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    auto all = s->read_all();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "no data received for 200 ms");
  }
}

// The no-byte limit counts bytes going out as well as coming in: a body
// taken slowly keeps the call alive however long nothing comes back, and
// only a peer that takes nothing more ends it.
TEST(Http, StallLimitCountsTheRequestBodyGoingOut) {
  constexpr size_t RATE = 64 << 10;
  HttpOptions o = quick();
  o.stall_timeout_ms = 1'000;
  {
    SlowReader server(RATE);
    // The body is 196,608 bytes, so sending it outlasts the one-second limit about three times
    // over. The call can succeed only if outgoing bytes restart the clock.
    std::string body(3 * RATE, 'b');  // three seconds' worth, each of them without an answer byte
    HttpClient client;
    auto r = client.send(HttpRequest{.method = "POST", .url = server.url(), .headers = {}, .body = body}, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(server.body_bytes_read(), body.size());
  }
  {
    SlowReader server(0);
    std::string body(8 << 20, 'b');  // more than the kernel's buffers hold
    HttpClient client;
    auto r = client.send(HttpRequest{.method = "POST", .url = server.url(), .headers = {}, .body = body}, o);
    ASSERT_FALSE(r);
    // A limit of whole seconds is worded in seconds, whereas the 200 ms limit above is worded in
    // milliseconds.
    EXPECT_EQ(r.error(), "no data received for 1 seconds");
  }
}

TEST(Http, CancelFlagAbortsAWaitingCall) {
  for (bool at_head : {true, false}) {
    SCOPED_TRACE(at_head ? "waiting for the head" : "waiting for the body");
    FakeHttpServer server;
    server.script("/s", {{.chunks = {"data: a\n"}, .stall_at = at_head ? -1 : 1, .stall_before_head = at_head}});
    HttpClient client;
    std::atomic<bool> cancel{false};
    HttpOptions o = quick();
    o.cancel = &cancel;
    // Waiting for the request to arrive makes the flag change during the call, not before it. The
    // thread is declared after the flag and the server, so it is joined before either is
    // destroyed.
    std::jthread stopper([&] {
      server.wait_for_requests(1);
      cancel = true;
    });
    auto s = client.open(HttpRequest{.url = server.url() + "/s"}, o);
    // In the body case the flag may be seen while open is still running or later in read_all.
    // Folding both into one result makes the check independent of that timing.
    Result<std::string> all = s ? s->read_all() : fail(s.error());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error(), "cancelled");
  }
}

TEST(Http, TransportFailuresCarryTheClientsText) {
  HttpClient client(quick());
  // Taken from a server that is destroyed at the end of the block, which gives a port that was
  // just in use and now has no listener.
  int closed_port;
  {
    FakeHttpServer gone;
    closed_port = gone.port();
  }
  auto refused = get(client, "http://127.0.0.1:" + std::to_string(closed_port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  FakeHttpServer tls(FakeHttpServer::Tls{});
  tls.script("/", {{.body = "secret"}});
  auto untrusted = get(client, tls.url() + "/");
  ASSERT_FALSE(untrusted) << "a self-signed certificate must be refused";
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  // The certificate is rejected during the handshake, so the request itself is not sent.
  EXPECT_EQ(tls.request_count(), 0u);
}

TEST(Http, ReusesConnectionsAndServesConcurrentCalls) {
  FakeHttpServer server;
  // Echoing the target lets each caller recognise its own answer, so a response delivered to the
  // wrong thread would be noticed.
  server.on("/n", [](const brinvel::testing::CapturedRequest& r) { return FakeResponse{.body = r.target}; });
  HttpClient client(quick());
  ASSERT_TRUE(get(client, server.url() + "/n?1"));
  ASSERT_TRUE(get(client, server.url() + "/n?2"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The client's port identifies the TCP connection, so equal ports mean that both requests
  // travelled over the same one.
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port) << "the second call should reuse the first connection";

  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // run. Everything else is shared, including the one client under test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        std::string target = "/n?" + std::to_string(t) + "-" + std::to_string(i);
        auto r = get(client, server.url() + target);
        if (r && r->body == target) good++;
      }
    });
  }
  // Destroying a jthread joins it, so all 8 × 10 calls are finished before the total is read.
  threads.clear();
  EXPECT_EQ(good.load(), 80);
}

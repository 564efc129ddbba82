/*
 * Connects to an MCP server, either a child process spoken to over pipes or a remote HTTP
 * endpoint, and carries one request at a time to its answer. For a local server, mcp_connect
 * spawns the program and starts a reader thread that splits its output into lines and queues them.
 * A request takes an id, holds the transport lock, writes its line and then works through the
 * queue until a line carries that id. The reader and the requests share nothing but the queue,
 * guarded by its own mutex. The handshake has to finish before callers get the client, and the
 * destructor has to stop the reader before the descriptors close.
 */
#include "mcp/client.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "base/home_file.h"
#include "base/text.h"
#include "mcp/lines.h"
#include "mcp/wire.h"

namespace brinvel {

using namespace mcp_wire;

namespace {

// Doesn't limit the length of a line: longer ones are put together across reads in stdout_reader.
constexpr size_t READ_BUFFER_BYTES = 8 * 1024;
// The longest single sleep while waiting for pipe room or an answer. Setting the cancel flag wakes
// nobody, so this bounds how late Stop is noticed. With 30 ms left before a deadline the sleep is
// 30, not 50.
constexpr int64_t WAIT_SLICE_MS = 50;

// ASCII whatever the locale. It also decides where an unbraced $NAME ends.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// getenv needs a terminated string, which a view into a longer text is not, hence the copy. A
// variable set to nothing comes back as an empty string, distinct from an unset one, so its
// placeholder is replaced by nothing.
std::optional<std::string> env_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

// Sends `message` as one line, waiting for room in the pipe in short slices so
// that a server which stops reading can't hold the caller past `deadline_ms`
// or past Stop. Bytes of a line that didn't fit stay in `unsent` and go out
// first next time, keeping the lines whole; a line of which nothing went out
// is dropped.
StdioWrite McpClient::write_stdio(McpStdio& t, const json& message, int64_t deadline_ms,
                                  const std::atomic<bool>* cancel, std::string* error) {
  if (!t.stdin_fd) return StdioWrite::Failed;
  std::string line = dump_compact(message) + "\n";
  t.unsent += line;
  // Compares sizes to tell whether any of the new line went out. With 10 old bytes waiting and a
  // new line of 100, 110 unsent bytes mean it is untouched, and it is cut back to the 10. With 60
  // left, 40 are already in the pipe, so the 60 must stay or the next message would be glued onto
  // a broken line.
  auto give_up = [&](StdioWrite why) {
    if (t.unsent.size() >= line.size()) t.unsent.resize(t.unsent.size() - line.size());
    return why;
  };
  // The write comes before the checks of cancel and deadline, so even a deadline of now sends
  // whatever fits at once. The cancellation note in request_stdio relies on that.
  while (!t.unsent.empty()) {
    ssize_t n = ::write(t.stdin_fd.get(), t.unsent.data(), t.unsent.size());
    if (n > 0) {
      t.unsent.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the pipe is full, which is worth waiting for; other errors are final.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (error) *error = errno_text(errno);
      return give_up(StdioWrite::Failed);
    }
    if (cancel && cancel->load()) return give_up(StdioWrite::Cancelled);
    int64_t left = deadline_ms - clock_->steady_ms();
    if (left <= 0) return give_up(StdioWrite::TimedOut);
    pollfd p{t.stdin_fd.get(), POLLOUT, 0};
    // A timeout and a ready pipe are handled alike: the next write finds out which it was, and
    // also reports the error if the pipe has broken.
    if (::poll(&p, 1, static_cast<int>(std::min(left, WAIT_SLICE_MS))) < 0 && errno != EINTR) {
      if (error) *error = errno_text(errno);
      return give_up(StdioWrite::Failed);
    }
  }
  // Everything, older leftovers included, is in the pipe. It doesn't mean that the server has read
  // it.
  return StdioWrite::Sent;
}

namespace {

// Reads the server's output until it ends, fails, sends a line that is not
// UTF-8 or one longer than the cap, or `wake` is written.
void stdout_reader(UniqueFd out, int wake, std::shared_ptr<McpLineQueue> q) {
  LineSplitter pending;
  char buf[READ_BUFFER_BYTES];
  bool overflow = false;
  for (;;) {
    // There is no timeout, so a silent server costs nothing; the second descriptor is how
    // ~McpClient ends the wait.
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at first, so a stop request wins over output that is still waiting to be read.
    if (fds[1].revents) break;
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(std::string_view(buf, static_cast<size_t>(n)));
    bool stop = false;
    while (auto piece = pending.next()) {
      std::string line(*piece);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Ends the reader, not just this line. Lines queued earlier are still delivered, because
      // request_stdio empties the queue before it looks at `ended`.
      if (!is_valid_utf8(line)) {
        stop = true;
        break;
      }
      std::lock_guard g(q->m);
      q->bytes += line.size();
      q->lines.push_back(std::move(line));
      // Drops the oldest lines but keeps the newest, which may be the awaited answer. Two lines of
      // 40,000,000 bytes pass the 67,108,864 limit, so the first goes and 40,000,000 remain. The
      // peak is taken after this trimming.
      while (q->bytes > MCP_MAX_QUEUED_BYTES && q->lines.size() > 1) {
        q->bytes -= q->lines.front().size();
        q->lines.pop_front();
      }
      q->peak_bytes = std::max(q->peak_bytes, q->bytes);
      q->cv.notify_all();
    }
    if (stop) break;
    // Measured after the complete lines were taken out, so it sees just the tail still waiting for
    // its line break.
    if (pending.unfinished() > MCP_MAX_LINE_BYTES) {
      overflow = true;
      break;
    }
  }
  // Every way out of the loop comes here. Setting the flags under the mutex keeps a waiter from
  // missing them between its check and its sleep.
  std::lock_guard g(q->m);
  q->ended = true;
  q->overflow = overflow;
  q->cv.notify_all();
}

}  // namespace

// A placeholder that can't be resolved costs one character: it is copied and the scan goes on
// right behind it. In "%A B%HOME%" the name "A B" is refused for its space, the text up to the
// second % is copied, and that % then pairs with the third to give HOME.
std::string expand_env_placeholders(std::string_view text) {
  std::string out;
  size_t i = 0;
  // Substitutes the name found between [name_begin, name_end) when the
  // environment has it, and moves past the whole placeholder.
  auto try_name = [&](size_t name_begin, size_t name_end, size_t after) {
    std::string_view name = text.substr(name_begin, name_end - name_begin);
    // An empty name is refused, so "%%", "${}" and a lone "$" stay as they are.
    bool ok = !name.empty();
    for (char c : name) ok = ok && is_name_char(c);
    auto value = ok ? env_value(name) : std::nullopt;
    if (!value) return false;
    out += *value;
    i = after;
    return true;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '%') {
      size_t close = text.find('%', i + 1);
      if (close != std::string_view::npos && try_name(i + 1, close, close + 1)) continue;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      // Without a closing brace, or with an unknown name, "${NAME" is not retried as $NAME; the
      // "$" is copied literally.
      size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos && try_name(i + 2, close, close + 1)) continue;
    } else if (c == '$') {
      // Takes the longest run of name characters: "$HOME_DIR" looks up HOME_DIR and doesn't fall
      // back to HOME.
      size_t end = i + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      if (try_name(i + 1, end, end)) continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

bool mcp_token_allowed(std::string_view url) {
  if (starts_with_ci(url, "https://")) return true;
  if (!starts_with_ci(url, "http://")) return false;
  std::string_view rest = url.substr(7);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info or a backslash could make curl connect to another host than the one checked here.
  if (authority.find_first_of("@\\") != std::string_view::npos) return false;
  std::string_view host;
  if (authority.starts_with('[')) {
    // An IPv6 address contains colons itself, so the host ends at the bracket, and nothing but a
    // port may follow it.
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return false;
    host = authority.substr(0, end + 1);
    if (end + 1 < authority.size() && authority[end + 1] != ':') return false;
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host == "[::1]" || to_lower(host) == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  // Digits and exactly three dots are required, so a name that merely begins with "127." is
  // refused, and so is the short form "127.1".
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

fs::path mcp_token_path(const fs::path& signin_dir, std::string_view server_name) {
  return signin_dir / fmt::format("{}.json", sanitize_name(server_name));
}

std::optional<json> read_json_file(const fs::path& path) {
  auto bytes = read_home_file(path);
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_json(*bytes);
}

McpClient::McpClient(std::string name_, McpTransport transport, std::shared_ptr<Clock> clock)
    : name(std::move(name_)),
      http_client_(HttpOptions{.connect_timeout_ms = 30'000}),
      transport_(std::move(transport)),
      clock_(std::move(clock)) {}

// The order matters: the child is ended and its input closed, then the reader is woken and joined.
// The wake descriptor and the queue are released after the join, since the reader polls the first
// by its number, and destroying a joinable std::thread would terminate the program.
McpClient::~McpClient() {
  if (auto* t = std::get_if<McpStdio>(&transport_)) {
    t->child.kill_tree();
    t->stdin_fd.reset();
    if (t->wake) {
      // An eventfd takes exactly eight bytes. Waking the reader this way means the join doesn't
      // depend on the output reaching its end.
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(t->wake.get(), &one, sizeof one);
    }
    if (t->reader.joinable()) t->reader.join();
  }
}

// Takes the queue's mutex and not the transport lock, so it doesn't wait for a running request. A
// remote server gives 0.
size_t McpClient::queued_peak_bytes() {
  auto* t = std::get_if<McpStdio>(&transport_);
  if (!t) return 0;
  std::lock_guard g(t->lines->m);
  return t->lines->peak_bytes;
}

Result<json> McpClient::request(const std::string& method, const json& params, int timeout_secs,
                                const std::atomic<bool>* cancel) {
  // Taken before the lock, so two overlapping calls may send their ids out of order; answers are
  // matched by id, not by sequence. The time limit starts once the lock is held.
  uint64_t id = next_id_.fetch_add(1);
  json message = request_message(id, method, params);
  std::lock_guard lock(transport_lock_);
  if (auto* t = std::get_if<McpStdio>(&transport_)) return request_stdio(*t, id, message, timeout_secs, cancel);
  return request_http(std::get<McpHttp>(transport_), id, message, timeout_secs, cancel);
}

Result<json> McpClient::request_stdio(McpStdio& t, uint64_t id, const json& message, int timeout_secs,
                                      const std::atomic<bool>* cancel) {
  // Writing counts against the limit too: a server that stops reading must not
  // hold the call (and the lock) for longer.
  int64_t deadline = clock_->steady_ms() + int64_t{timeout_secs} * 1000;
  auto no_answer = [&] { return std::unexpected(fmt::format("{} didn't answer", name)); };
  // Tells the server to drop the request, then reports the cancellation without waiting for a
  // response.
  auto cancelled = [&]() -> Result<json> {
    json note = {{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"reason", "cancelled"}, {"requestId", id}}}};
    // Only what fits now: Stop doesn't wait for the server.
    (void)write_stdio(t, note, clock_->steady_ms(), nullptr);
    return std::unexpected(std::string(HTTP_CANCELLED));
  };
  switch (write_stdio(t, message, deadline, cancel)) {
    case StdioWrite::Sent: break;
    case StdioWrite::Failed: return std::unexpected(fmt::format("{} stopped", name));
    case StdioWrite::TimedOut: return no_answer();
    case StdioWrite::Cancelled: return cancelled();
  }
  McpLineQueue& q = *t.lines;
  for (;;) {
    // Checked on every pass, not only when nothing came: a server that keeps
    // sending notifications must not outlast the limit or Stop.
    if (cancel && cancel->load()) return cancelled();
    int64_t left = deadline - clock_->steady_ms();
    if (left <= 0) return no_answer();
    std::optional<std::string> line;
    {
      // Held just for taking one line. Parsing and writing happen without it, so the reader can go
      // on queueing meanwhile.
      std::unique_lock g(q.m);
      q.cv.wait_for(g, std::chrono::milliseconds(std::min(left, WAIT_SLICE_MS)),
                    [&] { return !q.lines.empty() || q.ended; });
      // Checked before `ended`, so an answer written just before the server exited still counts.
      if (!q.lines.empty()) {
        line = std::move(q.lines.front());
        q.bytes -= line->size();
        q.lines.pop_front();
      } else if (q.ended) {
        // The overflow is reported once and cleared; later requests on the ended queue get the
        // plain "didn't answer", at once and not after the full limit.
        if (std::exchange(q.overflow, false)) return std::unexpected(fmt::format("{} sent an unreadable reply", name));
        return no_answer();
      }
    }
    if (!line) continue;
    auto parsed = parse_json(*line);
    if (!parsed || !parsed->is_object()) continue;  // banners and other noise
    const json& m = *parsed;
    // The server numbers its own requests independently and may use the same id, so a message with
    // a method is not taken for the answer.
    if (has_id(m, id) && !m.contains("method")) return answer_result(m);
    // A request from the server. It is answered here, in the middle of the wait, because the
    // server may hold back its own answer until it has this one.
    if (json_member(m, "method").is_string() && m.contains("id")) {
      std::string method = m["method"].get<std::string>();
      // The id is echoed as it came, whether number or text.
      json answer = {{"id", m["id"]}, {"jsonrpc", "2.0"}};
      if (method == "roots/list") {
        answer["result"] = {{"roots", json::array()}};
      } else if (method == "ping") {
        answer["result"] = json::object();
      } else {
        answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
      }
      // A failed write means the server is gone; its closed output ends the wait.
      switch (write_stdio(t, answer, deadline, cancel)) {
        case StdioWrite::Sent:
        case StdioWrite::Failed: break;
        case StdioWrite::TimedOut: return no_answer();
        case StdioWrite::Cancelled: return cancelled();
      }
    }
    // Anything else (notifications, late answers to requests that gave up) is skipped.
  }
}

Result<std::shared_ptr<McpClient>> mcp_connect(const McpServerConfig& config, const fs::path& signin_dir,
                                               std::shared_ptr<Clock> clock) {
  std::shared_ptr<McpClient> client;
  // A URL wins when both a URL and a command are set.
  if (config.url) {
    client = std::make_shared<McpClient>(
        config.name,
        McpHttp{.url = *config.url, .headers = config.headers, .token_path = mcp_token_path(signin_dir, config.name)},
        std::move(clock));
  } else if (config.command) {
    // Each piece is expanded on its own after the arguments were separated, so a value containing
    // spaces stays one argument.
    std::string program = expand_env_placeholders(*config.command);
    SpawnOptions opts{.argv = {program}, .pipe_stdin = true, .stdout_mode = ChildOutput::Pipe,
                      .stderr_mode = ChildOutput::Null};
    for (const std::string& a : config.args) opts.argv.push_back(expand_env_placeholders(a));
    for (const auto& [k, v] : config.env) opts.env.emplace_back(k, expand_env_placeholders(v));
    auto child = Process::spawn(opts);
    if (!child) return std::unexpected(fmt::format("Couldn't start {}: {}", program, child.error()));
    McpStdio t;
    // Both pipe ends are taken out before the Process is moved into the transport.
    t.stdin_fd = child->take_stdin();
    UniqueFd out = child->take_stdout();
    t.child = std::move(*child);
    if (!t.stdin_fd) return std::unexpected(std::string("no stdin"));
    // Writes wait for room with a deadline (write_stdio), never in write().
    if (int fl = ::fcntl(t.stdin_fd.get(), F_GETFL); fl < 0 || ::fcntl(t.stdin_fd.get(), F_SETFL, fl | O_NONBLOCK) < 0) {
      return std::unexpected(errno_text(errno));
    }
    if (!out) return std::unexpected(std::string("no stdout"));
    t.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!t.wake) return std::unexpected(errno_text(errno));
    t.lines = std::make_shared<McpLineQueue>();
    try {
      // The reader gets the bare number of the wake descriptor, while the transport keeps
      // ownership. Moving the transport into the client below keeps that number valid.
      t.reader = std::thread(stdout_reader, std::move(out), t.wake.get(), t.lines);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("Couldn't start {}: {}", program, e.what()));
    }
    client = std::make_shared<McpClient>(config.name, std::move(t), std::move(clock));
  } else {
    return std::unexpected(std::string("No command or URL"));
  }
  // A failure below releases the client, which ends a started server.
  if (auto r = client->request("initialize", initialize_params(), MCP_INITIALIZE_TIMEOUT_SECS); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = client->notify_initialized(); !r) return std::unexpected(r.error());
  return client;
}

// A notification has no answer, so over a pipe the work is done once the line is written. Over
// HTTP a lost session is an ordinary error here, because no session_lost pointer is passed and no
// new handshake is tried.
Result<void> McpClient::notify_initialized() {
  std::lock_guard lock(transport_lock_);
  if (auto* t = std::get_if<McpStdio>(&transport_)) {
    std::string error;
    switch (write_stdio(*t, INITIALIZED, clock_->steady_ms() + MCP_INITIALIZE_TIMEOUT_SECS * 1000, nullptr, &error)) {
      case StdioWrite::Sent: return {};
      case StdioWrite::Failed: return std::unexpected(error);
      case StdioWrite::TimedOut:
      case StdioWrite::Cancelled: break;
    }
    return std::unexpected(fmt::format("{} didn't answer", name));
  }
  auto posted = http_post_once(std::get<McpHttp>(transport_), INITIALIZED, MCP_INITIALIZE_TIMEOUT_SECS, nullptr,
                               nullptr);
  if (!posted) return std::unexpected(posted.error());
  return {};
}

}  // namespace brinvel

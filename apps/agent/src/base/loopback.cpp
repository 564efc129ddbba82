/*
 * Listens on the loopback address and turns one connection at a time into a LoopbackRequest for
 * its holder to answer. The listening socket is non-blocking, so accept returns at once when
 * nobody waits, while an accepted one blocks up to a receive timeout. The connection moves into
 * the request and is closed by answering it, so a request takes one answer.
 */
#include "base/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"

namespace brinvel {

namespace {

constexpr size_t REQUEST_READ_LIMIT = 8 * 1024;

// The second white-space separated word of a request.
std::string request_target(std::string_view text) {
  // For "GET /cb HTTP/1.1" the blank after "/cb" brings words to 2 and returns it. Repeated blanks
  // are not counted, since word is empty then.
  size_t pos = 0, words = 0;
  std::string word;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    if (is_space(c)) {
      if (!word.empty() && ++words == 2) return word;
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  // Text that ends inside the second word gives the part read so far; a lone first word gives an
  // empty string.
  return words == 1 ? word : std::string();
}

}  // namespace

void LoopbackRequest::answer(std::string_view response) {
  while (!response.empty()) {
    ssize_t n = ::send(conn.get(), response.data(), response.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    response.remove_prefix(static_cast<size_t>(n));
  }
  conn.reset();
}

void LoopbackRequest::answer_text(std::string_view body) {
  answer(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     body.size(), body));
}

void LoopbackRequest::answer_not_found() { answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); }

Result<LoopbackListener> LoopbackListener::open(uint16_t port) {
  LoopbackListener l;
  l.fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.fd_) return std::unexpected(errno_text(errno));
  int one = 1;
  ::setsockopt(l.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd_.get(), 16) != 0) {
    return std::unexpected(errno_text(errno));
  }
  socklen_t len = sizeof addr;
  // With port 0 the number is known only after bind, so it is read back from the socket.
  if (::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(errno_text(errno));
  }
  l.port_ = ntohs(addr.sin_port);
  return l;
}

std::optional<LoopbackRequest> LoopbackListener::accept(int64_t read_limit_ms) {
  UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return std::nullopt;
  // The receive timeout works only on a blocking socket, and some systems let an accepted socket
  // inherit O_NONBLOCK.
  int flags = ::fcntl(conn.get(), F_GETFL);
  if (flags >= 0) ::fcntl(conn.get(), F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{.tv_sec = read_limit_ms / 1000, .tv_usec = static_cast<suseconds_t>(read_limit_ms % 1000 * 1000)};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string buf(REQUEST_READ_LIMIT, '\0');
  ssize_t n;
  do n = ::recv(conn.get(), buf.data(), buf.size(), 0);
  while (n < 0 && errno == EINTR);
  // A timeout or error leaves an empty target, but the caller still gets the connection.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return LoopbackRequest{std::move(conn), request_target(sanitize_utf8(buf))};
}

}  // namespace brinvel

// A listener on 127.0.0.1 that catches a browser's redirect at the end of a
// sign-in: one request a connection, read once with a time limit so that a
// local process that connects and says nothing cannot hold the wait.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

namespace brinvel {

// One accepted connection and the target of the request read from it.
struct LoopbackRequest {
  UniqueFd conn;
  std::string target;  // the request line's second word; empty when unreadable
  // Writes `response` whole (failures ignored) and closes the connection.
  void answer(std::string_view response);
  // A 200 plain-text page.
  void answer_text(std::string_view body);
  void answer_not_found();
};

class LoopbackListener {
 public:
  // Port 0 lets the system choose. An address still in TIME_WAIT from an
  // earlier sign-in can be bound again.
  static Result<LoopbackListener> open(uint16_t port);
  uint16_t port() const { return port_; }
  // A waiting connection with its request (one read of at most 8 KiB within
  // `read_limit_ms`), or none when nobody is waiting.
  std::optional<LoopbackRequest> accept(int64_t read_limit_ms = 5'000);

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

}  // namespace brinvel

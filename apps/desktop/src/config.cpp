/*
 * Hands out one process-wide set of service addresses, built on first use, and fresh HTTP limits
 * per call.
 */
#include "config.h"

#include "base/http.h"

namespace brinvel {

ServiceOrigins& service_origins() {
  static ServiceOrigins origins;
  return origins;
}

HttpOptions service_http_options() {
  return {.connect_timeout_ms = 10'000, .timeout_ms = 30'000, .follow_redirects = true, .max_body_bytes = 16 << 20};
}

}  // namespace brinvel

/*
 * Reads wall time and monotonic time from std::chrono as whole milliseconds and puts the calling
 * thread to sleep; one shared instance, built on first use, serves every caller of system_clock().
 */
#include "base/clock.h"

#include <thread>

namespace brinvel {

int64_t SystemClock::now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::steady_ms() { return steady_now_ms(); }

void SystemClock::sleep_ms(int64_t ms) {
  // Zero or a negative wait returns at once.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace brinvel

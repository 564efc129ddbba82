// Time, behind a seam so tests can drive waits and time-outs.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

namespace brinvel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in milliseconds since the Unix epoch.
  virtual int64_t now_ms() = 0;
  // Monotonic time in milliseconds, for measuring waits.
  virtual int64_t steady_ms() = 0;
  virtual void sleep_ms(int64_t ms) = 0;
  int64_t now_secs() { return now_ms() / 1000; }
};

class SystemClock : public Clock {
 public:
  int64_t now_ms() override;
  int64_t steady_ms() override;
  void sleep_ms(int64_t ms) override;
};

// Monotonic milliseconds of the real clock, for code that waits without a Clock seam.
int64_t steady_now_ms();

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

}  // namespace brinvel

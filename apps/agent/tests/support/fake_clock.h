// A clock that tests move by hand; sleep advances it at once.
#pragma once
#include <atomic>

#include "base/clock.h"

namespace brinvel::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  int64_t now_ms() override { return now_.load(); }
  int64_t steady_ms() override { return now_.load(); }
  void sleep_ms(int64_t ms) override {
    if (ms > 0) {
      now_ += ms;
      slept_ += ms;
    }
  }
  void advance_ms(int64_t ms) { now_ += ms; }
  int64_t slept_ms() const { return slept_.load(); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> slept_{0};
};

}  // namespace brinvel::testing

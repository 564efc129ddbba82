// Hand-offs between threads: Shared<T> is a value behind a mutex that a
// background task publishes into and the UI reads once a frame; Channel<T> is
// a small multi-producer queue; Reply<T> a one-shot answer.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace brinvel {

template <class T>
class Shared {
 public:
  Shared() = default;
  explicit Shared(T v) : value_(std::move(v)) {}
  void set(T v) {
    std::lock_guard g(m_);
    value_ = std::move(v);
  }
  T get() const {
    std::lock_guard g(m_);
    return value_;
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard g(m_);
    return f(value_);
  }

 private:
  mutable std::mutex m_;
  T value_{};
};

template <class T>
class Channel {
 public:
  void send(T v) {
    {
      std::lock_guard g(m_);
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
  }
  std::optional<T> try_recv() {
    std::lock_guard g(m_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  // Waits until a value arrives or the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::optional<T> recv_for(std::chrono::milliseconds d) {
    std::unique_lock g(m_);
    cv_.wait_for(g, d, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard g(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard g(m_);
    return closed_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

template <class T>
using Reply = std::shared_ptr<Channel<T>>;

template <class T>
Reply<T> make_reply() {
  return std::make_shared<Channel<T>>();
}

}  // namespace brinvel

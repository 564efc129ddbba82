// Hand-offs between threads: Shared<T> is a value behind a mutex that a
// background task publishes into and the UI reads once a frame; Channel<T> is
// a small multi-producer queue; Reply<T> a one-shot answer. Either end may
// close a channel: sends then fail, and receivers wake once it is empty.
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
  // False (and `v` dropped) once the channel is closed.
  bool send(T v) {
    {
      std::lock_guard g(m_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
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
  // Closes the channel and hands back what was still queued, so that the
  // caller can answer or drop items whose senders wait on them.
  std::deque<T> close_and_take() {
    std::deque<T> rest;
    {
      std::lock_guard g(m_);
      closed_ = true;
      rest.swap(q_);
    }
    cv_.notify_all();
    return rest;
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

// The answering end of a one-shot reply. Move-only; dropping it unanswered
// closes the channel, so the waiter wakes with no answer instead of waiting
// for ever.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(Reply<T> ch) : ch_(std::move(ch)) {}
  ReplySender(ReplySender&& o) noexcept : ch_(std::move(o.ch_)) {}
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      drop();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { drop(); }

  explicit operator bool() const { return ch_ != nullptr; }
  // Answers once; false when the waiter has gone or this was answered before.
  bool send(T v) {
    if (!ch_) return false;
    bool ok = ch_->send(std::move(v));
    drop();
    return ok;
  }
  void drop() {
    if (ch_) ch_->close();
    ch_.reset();
  }

 private:
  Reply<T> ch_;
};

}  // namespace brinvel

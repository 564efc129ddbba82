/*
 * Keeps one wake hook for the whole process behind a mutex.
 */
#include "desk/system/wake.h"

#include <mutex>

namespace brinvel {

namespace {
std::mutex wake_mutex;
std::function<void()> wake_hook;
}  // namespace

void set_desk_wake(std::function<void()> wake) {
  std::lock_guard lock(wake_mutex);
  wake_hook = std::move(wake);
}

void wake_desk() {
  std::function<void()> wake;
  {
    std::lock_guard lock(wake_mutex);
    wake = wake_hook;
  }
  // Runs after the lock is released, so a hook may call set_desk_wake without deadlocking.
  if (wake) wake();
}

}  // namespace brinvel

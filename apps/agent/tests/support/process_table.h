// The system's process table, for tests that must prove a process is gone.
#pragma once
#include <sys/types.h>

#include <functional>

namespace brinvel::testing {

// Running, sleeping or stopped: present and not a zombie.
bool is_live(pid_t pid);
// Whether any live process has `pgid` as its process group.
bool group_has_live_members(pid_t pgid);
// Polls `cond` every 10 ms until it holds or `timeout_ms` passes.
bool wait_until(const std::function<bool()>& cond, int timeout_ms = 10'000);

}  // namespace brinvel::testing

// Asking the window for a frame from a background thread: what a task has
// just published (terminal output, a task notice) shows at once instead of at
// the next input. The program sets the hook at start; tests set their own.
#pragma once
#include <functional>

namespace brinvel {

void set_desk_wake(std::function<void()> wake);
// Calls the hook, if any; safe from any thread.
void wake_desk();

}  // namespace brinvel

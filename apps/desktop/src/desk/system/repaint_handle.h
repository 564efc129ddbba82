// A repaint request that a detached task may keep past its owner: the task
// holds a wake that goes through a shared, locked pointer to the GUI context,
// and the owner clears that pointer when it goes (before the context does),
// so a task that ends late finds nothing to wake.
//
//   RepaintHandle handle;                      // a member of the desk
//   std::thread(task, handle.wake(ui.ctx())).detach();
//
// A wake runs under the handle's lock, so clear() also waits for one that
// is on its way.
#pragma once
#include <functional>
#include <memory>

#include "base/channel.h"
#include "gui/context.h"

namespace brinvel {

class RepaintHandle {
 public:
  RepaintHandle() = default;
  RepaintHandle(const RepaintHandle&) = delete;
  RepaintHandle& operator=(const RepaintHandle&) = delete;
  RepaintHandle(RepaintHandle&& o) noexcept : ctx_(std::move(o.ctx_)) {}
  RepaintHandle& operator=(RepaintHandle&& o) noexcept {
    if (this != &o) {
      clear();
      ctx_ = std::move(o.ctx_);
    }
    return *this;
  }
  ~RepaintHandle() { clear(); }

  // Points the handle at `ctx` and returns a wake for another thread; it asks
  // `ctx` for a frame until the handle is cleared, and does nothing after.
  std::function<void()> wake(gui::Context& ctx) {
    if (!ctx_) ctx_ = std::make_shared<Shared<gui::Context*>>();
    ctx_->set(&ctx);
    return [slot = ctx_] {
      // Under the lock, so clear() cannot return while a request is on its way.
      slot->with([](gui::Context* c) {
        if (c) c->request_repaint();
      });
    };
  }
  // Every wake handed out so far does nothing from now on; waits for one in flight.
  void clear() {
    if (ctx_) ctx_->set(nullptr);
  }

 private:
  std::shared_ptr<Shared<gui::Context*>> ctx_;
};

}  // namespace brinvel

#include "desk/remote/remote.h"

#include "account.h"
#include "desk/mod/desk.h"
#include "desk/remote/commands.h"
#include "desk/remote/feed.h"
#include "gui/context.h"

namespace brinvel {

void remote_sync(Desk& desk, const gui::Ui& ui) {
  // The link starts in the first frame that finds a token; until then
  // nothing is applied or published.
  if (!desk.remote.link) {
    if (!account_token()) return;
    start_remote(desk.remote);
  }
  if (apply_remote_commands(desk)) ui.request_repaint();
  remote_feed(desk);
}

void forget_remote_account(DeskRemote& remote) {
  // Under the record's lock, which the poll thread holds while it checks the
  // token and forwards a reply's commands.
  remote.shared->with([&](RemoteShared& s) {
    if (remote.link && remote.link->commands)
      while (remote.link->commands->try_recv()) {
      }
    s.pair_code.reset();
    s.pair_expires.reset();
    s.pair_error.reset();
    s.phones = 0;
    s.watch.clear();
    s.fresh.clear();
  });
}

}  // namespace brinvel

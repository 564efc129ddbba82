#include "desk/remote/remote.h"

#include "account.h"
#include "desk/mod/desk.h"
#include "desk/remote/commands.h"
#include "desk/remote/feed.h"
#include "gui/context.h"

namespace brinvel {

void remote_sync(Desk& desk, const gui::Ui&) {
  // The link starts in the first frame that finds a token; until then
  // nothing is applied or published.
  if (!desk.remote.link) {
    if (!account_token()) return;
    start_remote(desk.remote);
  }
  apply_remote_commands(desk);
  remote_feed(desk);
}

}  // namespace brinvel

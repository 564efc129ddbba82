#include "desk/remote/remote.h"

namespace brinvel {

// The desk side of the link (starting it, applying commands, publishing the
// feed) is not wired yet; the link itself starts through start_remote.
void remote_sync(Desk&, const gui::Ui&) {}

}  // namespace brinvel

#include "desk/remote/remote.h"

namespace brinvel {

void remote_sync(Desk&, const gui::Ui&) {}

}  // namespace brinvel

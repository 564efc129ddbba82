// Remote control as the desk holds it: the state shared with the remote
// threads and the link that appears once remote control starts. The
// protocol lands with the remote work; until then the per-frame call does
// nothing.
#pragma once
#include <memory>
#include <optional>

#include "base/channel.h"

namespace brinvel {

struct Desk;
namespace gui {
class Ui;
}

// Shared by the desk and the remote threads under one lock.
struct RemoteShared {};

// The desk's end of a running remote-control link.
struct RemoteDesk {};

struct DeskRemote {
  std::optional<RemoteDesk> link;  // absent until remote control starts
  std::shared_ptr<Shared<RemoteShared>> shared = std::make_shared<Shared<RemoteShared>>();
};

// Runs once per desk frame, after the sessions' events are drained.
void remote_sync(Desk& desk, const gui::Ui& ui);

}  // namespace brinvel

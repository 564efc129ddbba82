// Phone pairing: a worker asks the service for a pairing code (shown for ten
// minutes) or drops this computer's phones, and leaves its result in the
// shared record, which the Phone card reads every frame.
#pragma once
#include <cstdint>

#include "desk/remote/remote.h"

namespace brinvel {

// Start the worker on a thread of its own and return at once.
void spawn_pair_host(const DeskRemote& remote);
void spawn_unpair_host(const DeskRemote& remote);

// Thread bodies.
void pair_host_task(const RemoteSharedHandle& shared, const RemoteLinkSetup& setup);
void unpair_host_task(const RemoteSharedHandle& shared, const RemoteLinkSetup& setup);

// Drops a pairing code whose expiry has passed (a code is still valid at its
// expiry instant exactly). True when one was dropped.
bool drop_expired_pair_code(RemoteShared& shared, int64_t now_steady_ms);

}  // namespace brinvel

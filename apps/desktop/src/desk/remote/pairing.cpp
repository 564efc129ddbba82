#include "desk/remote/pairing.h"

#include <fmt/format.h>

#include <thread>

#include "account.h"
#include "desk/remote/request.h"

namespace brinvel {

namespace {

template <class Task>
void spawn_worker(const DeskRemote& remote, Task task) {
  ++*remote.setup.running;
  std::thread([shared = remote.shared, setup = remote.setup, task] {
    task(shared, setup);
    --*setup.running;
  }).detach();
}

}  // namespace

void pair_host_task(const RemoteSharedHandle& shared, const RemoteLinkSetup& setup) {
  const auto token = account_token();
  auto reply = remote_request(token, "POST", "/api/desktop/remote/host/pair", std::nullopt,
                              setup.timings.call_timeout_ms, setup.stop.get());
  int64_t now = setup.clock->steady_ms();
  shared->with([&](RemoteShared& s) {
    // Signed out (or in as someone else) meanwhile: the code belongs to the
    // account that asked, and the next one must not see it.
    if (account_token() != token) return;
    if (!reply) {
      // The old code and its expiry stay.
      s.pair_error = reply.error() == "signed_out" ? std::string("Sign in to Brinvel first.")
                                                  : fmt::format("Couldn't get a code: {}", reply.error());
      return;
    }
    const json& code = json_member(*reply, "code");
    if (code.is_string()) {
      s.pair_code = code.get<std::string>();
      s.pair_expires = now + setup.timings.pair_valid_ms;
      s.pair_error.reset();
    } else {
      // Without a word the click would seem to do nothing.
      s.pair_code.reset();
      s.pair_expires.reset();
      s.pair_error = "Couldn't get a code: no code in the reply";
    }
  });
}

void unpair_host_task(const RemoteSharedHandle& shared, const RemoteLinkSetup& setup) {
  const auto token = account_token();
  auto reply = remote_request(token, "POST", "/api/desktop/remote/host/unpair", std::nullopt,
                              setup.timings.call_timeout_ms, setup.stop.get());
  if (reply)
    shared->with([&](RemoteShared& s) {
      if (account_token() == token) s.phones = 0;  // another account's count is the next poll's to tell
    });
}

void spawn_pair_host(const DeskRemote& remote) { spawn_worker(remote, pair_host_task); }
void spawn_unpair_host(const DeskRemote& remote) { spawn_worker(remote, unpair_host_task); }

bool drop_expired_pair_code(RemoteShared& shared, int64_t now_steady_ms) {
  if (!shared.pair_expires || now_steady_ms <= *shared.pair_expires) return false;
  shared.pair_code.reset();
  shared.pair_expires.reset();
  return true;
}

}  // namespace brinvel

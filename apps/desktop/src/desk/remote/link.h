// The two threads of the remote link: the poll thread long-polls the relay
// with this host's state and hands the clients' commands to the desk; the
// push thread sends what the desk publishes, coalesced into batches.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desk/remote/remote.h"

namespace brinvel {

// The poll thread's command counters: the service's epoch and the id of the
// last command forwarded in it.
struct PollCounters {
  json epoch;  // null until the service sends one
  uint64_t ack = 0;
};

// JSON values of the same type and value, all the way down: the integer 1
// never equals the float 1.0.
bool json_strictly_equal(const json& a, const json& b);
// A JSON integer that is not negative; floats and texts are not.
std::optional<uint64_t> strict_uint(const json& v);

// Applies the reply's epoch (a change, or a missing one after a non-null one,
// resets ack) and returns, in order, the commands to forward: those whose
// "id" is an unsigned integer above ack, which then follows them.
std::vector<json> take_commands(PollCounters& counters, const json& reply);
// The reply's phone count: an unsigned integer, else 0.
uint64_t reply_phones(const json& reply);
// Stores what a successful poll reports: watch replaced, fresh added, phones;
// a rising phone count drops a shown pairing code.
void store_poll_reply(RemoteShared& shared, const json& reply, uint64_t phones);
// The poll request body.
json poll_body(const std::string& host, const PollCounters& counters, const json& sessions, const json& composer,
               const std::vector<std::string>& folders);
// COMPUTERNAME when set and valid UTF-8 (an empty value stays empty), else the
// system's host name; nothing when neither gives one.
std::optional<std::string> this_computer_name();
// this_computer_name, else "Computer".
std::string remote_host_name();

// Thread bodies. The poll loop runs until setup.stop; the push loop until the
// outbox is closed (or setup.stop).
void remote_poll_loop(RemoteSharedHandle shared, std::shared_ptr<Channel<json>> commands, RemoteLinkSetup setup);
void remote_push_loop(RemoteSharedHandle shared, std::shared_ptr<Channel<json>> outbox, RemoteLinkSetup setup);

// Sleeps `ms` on the setup's clock in short steps, ending early on stop.
// False when stopped.
bool remote_pause(const RemoteLinkSetup& setup, int64_t ms);

}  // namespace brinvel

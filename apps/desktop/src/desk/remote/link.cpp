/*
 * Runs the two background threads between the desk and the relay. The poll thread sends a copy of
 * the shared record, forwards new commands to the desk's channel and stores the watch list, fresh
 * ids and phone count that remote_feed reads. The push thread sends what the feed put in the
 * outbox and, when a push fails, marks the watched sessions fresh so that full patches follow. The
 * shared record is touched only under its lock, and no request is made while holding it. Both
 * threads look at setup.stop between rounds.
 */
#include "desk/remote/link.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "account.h"
#include "base/text.h"
#include "desk/remote/memory_sync.h"
#include "desk/remote/request.h"

namespace brinvel {

namespace {

constexpr const char* POLL_PATH = "/api/desktop/remote/host/poll";
constexpr const char* PUSH_PATH = "/api/desktop/remote/host/push";

// Anything but an array gives an empty list, and elements that aren't text are skipped.
std::vector<std::string> string_elements(const json& reply, std::string_view key) {
  std::vector<std::string> out;
  const json& arr = json_member(reply, key);
  if (!arr.is_array()) return out;
  for (const auto& v : arr)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

bool json_strictly_equal(const json& a, const json& b) {
  // Numbers are handled before the type check because the library stores signed and unsigned
  // integers as different types: a signed 5 and an unsigned 5 are equal here, while 5 and 5.0 are
  // not, though the library's own == says they are.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!json_strictly_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b proves that b has no others.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_strictly_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::optional<uint64_t> strict_uint(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Covers integers held as signed, such as those built from a C++ int; -1 falls through to
  // nothing.
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

std::vector<json> take_commands(PollCounters& counters, const json& reply) {
  const json& epoch = json_member(reply, "epoch");
  if (!json_strictly_equal(epoch, counters.epoch)) {
    counters.epoch = epoch;
    counters.ack = 0;
  }
  std::vector<json> out;
  const json& commands = json_member(reply, "commands");
  if (!commands.is_array()) return out;
  for (const auto& cmd : commands) {
    auto id = strict_uint(json_member(cmd, "id"));
    // With ack 5, the ids 4, 6, 6, 8 forward 6 and 8 and leave ack at 8. Ids have to rise: a lower
    // one after a higher one is dropped, and id 0 is never forwarded because ack starts at 0.
    if (!id || *id <= counters.ack) continue;
    counters.ack = *id;
    out.push_back(cmd);
  }
  return out;
}

uint64_t reply_phones(const json& reply) { return strict_uint(json_member(reply, "phones")).value_or(0); }

// Call with the record's lock held. Fresh ids are added, not replaced, because the desk may not
// have taken the earlier ones yet. The phone count is compared before it is overwritten.
void store_poll_reply(RemoteShared& shared, const json& reply, uint64_t phones) {
  shared.watch = string_elements(reply, "watch");
  for (auto& id : string_elements(reply, "fresh")) shared.fresh.insert(std::move(id));
  if (phones > shared.phones) {
    // A newly paired phone has used the code.
    shared.pair_code.reset();
    shared.pair_expires.reset();
  }
  shared.phones = phones;
}

json poll_body(const std::string& host, const PollCounters& counters, const json& sessions, const json& composer,
               const std::vector<std::string>& folders) {
  return json{{"name", host},         {"sessions", sessions}, {"ack", counters.ack}, {"epoch", counters.epoch},
              {"caps", {"new"}},      {"os", "linux"},        {"folders", folders},  {"composer", composer}};
}

std::optional<std::string> this_computer_name() {
  if (const char* env = std::getenv("COMPUTERNAME"); env && is_valid_utf8(env)) return env;
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname may leave a cut-off name without its end mark; the last byte of the zeroed buffer
  // is never handed over, so the text always ends.
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] && is_valid_utf8(buf)) return buf;
  return std::nullopt;
}

std::string remote_host_name() { return this_computer_name().value_or("Computer"); }

// A pause of 120 ms sleeps 50, 50 and 20, so a stop is noticed after one step at most. Zero or
// less returns at once.
bool remote_pause(const RemoteLinkSetup& setup, int64_t ms) {
  while (ms > 0 && !*setup.stop) {
    int64_t step = std::min<int64_t>(ms, 50);
    setup.clock->sleep_ms(step);
    ms -= step;
  }
  return !*setup.stop;
}

void remote_poll_loop(RemoteSharedHandle shared, std::shared_ptr<Channel<json>> commands, RemoteLinkSetup setup) {
  const RemoteTimings& t = setup.timings;
  const std::string host = remote_host_name();
  PollCounters counters;
  std::optional<std::string> counted_for;  // the token the counters belong to
  std::optional<int64_t> last_memory_sync;
  std::optional<int64_t> last_poll_start;
  bool repoll_at_once = false;

  while (!*setup.stop) {
    auto token = account_token();
    if (!token) {
      remote_pause(setup, t.token_check_ms);
      continue;
    }
    // Another account's epoch and ids mean nothing to this one.
    if (counted_for != token) {
      counters = {};
      counted_for = token;
    }
    if (last_poll_start && !repoll_at_once) {
      // Paced from the start of the last poll, not its end: with a pace of 1000 ms, a poll that
      // took 300 is followed by a wait of 700, and one held longer than 1000 by none.
      int64_t wait = *last_poll_start + t.poll_pace_ms - setup.clock->steady_ms();
      if (wait > 0 && !remote_pause(setup, wait)) break;
    }
    // Copied out under the lock, so the UI thread isn't kept waiting while the request is held
    // open.
    auto [sessions, composer, folders] =
        shared->with([](RemoteShared& s) { return std::tuple(s.sessions, s.composer, s.folders); });
    json body = poll_body(host, counters, sessions, composer, folders);
    last_poll_start = setup.clock->steady_ms();
    auto reply = remote_request(token, "POST", POLL_PATH, body, t.poll_timeout_ms, setup.stop.get());
    if (!reply) {
      // The counters stay as they were, so the next poll repeats the same ack.
      repoll_at_once = false;
      remote_pause(setup, reply.error() == "signed_out" ? t.signed_out_pause_ms : t.failure_pause_ms);
      continue;
    }
    // A poll held across a sign-out answers for the account that sent it: its
    // commands and phones must never reach the next sign-in. The check shares
    // the record's lock with the desk's sign-out cleanup (forget_remote_account),
    // so nothing is forwarded after that cleanup has run.
    bool current = false;
    uint64_t phones = 0;
    shared->with([&](RemoteShared& s) {
      if (account_token() != token) return;
      current = true;
      std::vector<json> forward = take_commands(counters, *reply);
      // After commands were forwarded the next poll skips the pacing and carries the new ack
      // straight away.
      repoll_at_once = !forward.empty();
      for (auto& cmd : forward) (void)commands->send(std::move(cmd));  // the desk may be gone
      phones = reply_phones(*reply);
      store_poll_reply(s, *reply, phones);
    });
    // take_commands didn't run for this reply, so ack hasn't moved.
    if (!current) {
      repoll_at_once = false;
      continue;
    }
    // Commands are applied and the feed runs in a frame, so one is asked for now.
    if (setup.repaint) setup.repaint();

    int64_t now = setup.clock->steady_ms();
    if (phones > 0 && (!last_memory_sync || now - *last_memory_sync > t.memory_gap_ms)) {
      // Noted before the sync runs, so a failed one also waits out the gap. The sync runs on this
      // thread, and the next poll waits for it.
      last_memory_sync = now;
      run_memory_sync(setup);
    }
  }
}

void remote_push_loop(RemoteSharedHandle shared, std::shared_ptr<Channel<json>> outbox, RemoteLinkSetup setup) {
  while (!*setup.stop) {
    // Blocks until there is a message or the channel is closed; setup.stop alone doesn't wake it.
    auto first = outbox->recv();
    if (!first) return;  // the desk has dropped its end
    json batch = {{"patches", json::array()}};
    // A later session list replaces an earlier one in the batch, but patches are all kept in
    // order, since an incremental patch builds on the one before it.
    auto add = [&](const json& msg) {
      if (!msg.is_object()) return;
      if (auto it = msg.find("sessions"); it != msg.end()) batch["sessions"] = *it;
      if (auto it = msg.find("patch"); it != msg.end()) batch["patches"].push_back(*it);
    };
    add(*first);
    while (auto more = outbox->try_recv()) add(*more);
    auto reply =
        remote_request(account_token(), "POST", PUSH_PATH, batch, setup.timings.push_timeout_ms, setup.stop.get());
    if (!reply) {
      // The lost patches are made up by full ones at the desk's next publication.
      shared->with([](RemoteShared& s) { s.fresh.insert(s.watch.begin(), s.watch.end()); });
    }
  }
}

// Each channel is shared by the desk's end and one thread. The threads are detached and hold their
// own copies of the handles and the setup, so they don't depend on `remote` staying alive; as they
// can't be joined, the running count is what shows that they have ended.
void start_remote(DeskRemote& remote) {
  auto commands = std::make_shared<Channel<json>>();
  auto outbox = std::make_shared<Channel<json>>();
  remote.link = RemoteDesk{.commands = ChannelEnd<json>(commands), .outbox = ChannelEnd<json>(outbox),
                           .shared = remote.shared};
  // Counted before the threads start, so a test waiting for them to end
  // cannot see zero too early.
  *remote.setup.running += 2;
  std::thread([shared = remote.shared, commands, setup = remote.setup] {
    remote_poll_loop(shared, commands, setup);
    --*setup.running;
  }).detach();
  std::thread([shared = remote.shared, outbox, setup = remote.setup] {
    remote_push_loop(shared, outbox, setup);
    --*setup.running;
  }).detach();
}

}  // namespace brinvel

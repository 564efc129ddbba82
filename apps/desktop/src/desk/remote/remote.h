// Remote control as the desk holds it: the record shared with the remote
// threads, the desk's end of a running link, and the knobs every remote wait
// goes through. The link's parts live beside this file: request (the one
// authenticated call), link (poll and push threads), pairing and memory_sync.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "transcript.h"

namespace brinvel {

struct Desk;
namespace gui {
class Ui;
}

// Shared by the desk, the poll and push threads and the pairing workers under
// one lock, held only to copy or store fields.
struct RemoteShared {
  std::vector<std::string> watch;
  std::vector<std::string> folders;
  std::optional<std::string> pair_code;
  std::optional<int64_t> pair_expires;  // steady ms of the link's clock; set exactly when pair_code is
  std::optional<std::string> pair_error;
  json sessions;  // null until the desk publishes
  json composer;
  std::set<std::string> fresh;
  uint64_t phones = 0;
};
using RemoteSharedHandle = std::shared_ptr<Shared<RemoteShared>>;

// Every wait of the link, in milliseconds; tests shorten them.
struct RemoteTimings {
  int64_t token_check_ms = 5'000;        // no token: ask again after this
  int64_t signed_out_pause_ms = 30'000;  // after "signed_out"
  int64_t failure_pause_ms = 5'000;      // after any other failure
  // A poll answered without commands is followed by the next no sooner than
  // this after it started, so a service that answers at once cannot make the
  // thread spin.
  int64_t poll_pace_ms = 1'000;
  int64_t memory_gap_ms = 30'000;  // the sync runs only when strictly more has passed
  int64_t pair_valid_ms = 600'000;
  int64_t poll_timeout_ms = 40'000;
  int64_t push_timeout_ms = 30'000;
  int64_t call_timeout_ms = 15'000;  // pair, unpair and memory
};

// What the threads of one link share besides the record: timings, clock, the
// repaint request and a stop flag (the program never sets it; tests end the
// detached threads with it and wait for `running` to fall to 0).
struct RemoteLinkSetup {
  RemoteTimings timings;
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  // Thread-safe repaint request of the GUI toolkit; may be empty.
  std::function<void()> repaint;
  // Tests only: called by the memory sync just before it writes a memory file.
  std::function<void(std::string_view name)> before_memory_write;
};

// One end of a channel that closes the channel when dropped, so the thread at
// the other end learns that its peer is gone.
template <class T>
class ChannelEnd {
 public:
  ChannelEnd() = default;
  explicit ChannelEnd(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  ChannelEnd(ChannelEnd&& o) noexcept : ch_(std::move(o.ch_)) {}
  ChannelEnd& operator=(ChannelEnd&& o) noexcept {
    if (this != &o) {
      reset();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  ChannelEnd(const ChannelEnd&) = delete;
  ChannelEnd& operator=(const ChannelEnd&) = delete;
  ~ChannelEnd() { reset(); }
  Channel<T>* operator->() const { return ch_.get(); }
  explicit operator bool() const { return ch_ != nullptr; }
  void reset() {
    if (ch_) ch_->close();
    ch_.reset();
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// What was last published for one watched session: the entries' JSON and
// the meta object. `seen` mirrors the transcript entries `entries` was made
// from, so the next feed serialises only what changed since.
struct SentPatch {
  std::vector<json> entries;
  json meta;
  std::vector<TranscriptEntry> seen;
};

// The desk's end of a running remote-control link.
struct RemoteDesk {
  ChannelEnd<json> commands;  // RemoteCommand objects as the service sent them
  ChannelEnd<json> outbox;    // {"sessions": [...]} or {"patch": {...}}
  RemoteSharedHandle shared;
  // Desk-side feed and command state. Times are desk frame times (seconds).
  double last_feed_at = 0;
  double last_composer_at = 0;
  json sent_sessions;                                   // the last "sessions" message sent; null before
  std::map<std::string, SentPatch> sent_patches;        // by watched session id
  std::map<std::string, std::string> remote_requests;  // desk session id -> the id its client asked under
};

struct DeskRemote {
  std::optional<RemoteDesk> link;  // absent until remote control starts
  RemoteSharedHandle shared = std::make_shared<Shared<RemoteShared>>();
  RemoteLinkSetup setup;
};

// Creates the two channels, keeps their desk ends in `remote.link` and starts
// the poll and push threads (detached, never restarted).
void start_remote(DeskRemote& remote);

// Drops what the link holds for an account that has signed out: the commands
// waiting for the desk, the pairing code and error, the phone count, the watch
// list and the sessions marked fresh. Call after sign-out, before the next
// sign-in can show the desk.
void forget_remote_account(DeskRemote& remote);

// Runs once per desk frame, after the sessions' events are drained.
void remote_sync(Desk& desk, const gui::Ui& ui);

}  // namespace brinvel

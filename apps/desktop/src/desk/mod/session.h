// A chat or code session as the desk holds it: the record, its live link to
// the session's agent worker, and desk.json, where what only the desk knows
// about a session (title, folder, kind, star, remote flag, parent) is kept.
// The conversation itself lives in the agent library's sessions/<id>.jsonl.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"
#include "transcript.h"

namespace brinvel {

namespace fs = std::filesystem;

// A flag that Stop sets; each request carries its own, so a Stop applies to
// every turn sent before it and no later send can clear it.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// One user turn, UI to worker.
struct RunRequest {
  std::string effort;  // "low", "medium", "high", "max" or a remote client's value
  json content;        // a JSON string, or an array of content blocks
  uint64_t model_index = 0;
  uint8_t mode = 0;  // an ApprovalMode
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

namespace run_event {
// A tool call waiting for the user; sending true on `reply` refuses it.
struct Approval {
  ReplySender<bool> reply;
  std::string name;
  json input;
};
// The turn's end: the final text, or an error text.
struct Done {
  Result<std::string> result;
};
}  // namespace run_event

// Worker to UI. Tags 0 to 8 are the AgentEvent tags unchanged, 9 Approval, 10 Done.
using RunEvent = std::variant<event::Text, event::Thinking, event::ToolStart, event::ToolCall, event::ToolResult,
                              event::Usage, event::Notice, event::Stopped, event::Error, run_event::Approval,
                              run_event::Done>;

// Both ends learn when the worker thread has ended; a retired session's file
// is removed by whichever side sees both, so it never goes while a turn may
// still append to it.
class WorkerLife {
 public:
  // Called by the worker as its last act.
  void end();
  bool ended() const;
  // True once ended, false after `timeout_ms` (tests).
  bool wait_ended(int timeout_ms) const;
  // Removes `file` now when the worker has ended, else when it ends.
  void remove_file_when_ended(fs::path file);

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
  std::optional<fs::path> doomed_;
};

// A turn sent to the worker whose Done has not arrived yet.
struct OpenTurn {
  CancelFlag cancel;
  uint64_t model_index = 0;  // decides how its errors are worded
};

// The desk's end of a session's worker. Dropping it closes both channels
// and answers every approval still waiting with a refusal, so the worker
// ends after its current turn.
struct WorkerLink {
  WorkerLink() = default;
  WorkerLink(WorkerLink&&) noexcept = default;
  WorkerLink& operator=(WorkerLink&& o) noexcept;
  WorkerLink(const WorkerLink&) = delete;
  WorkerLink& operator=(const WorkerLink&) = delete;
  ~WorkerLink();
  void close();

  std::shared_ptr<Channel<RunRequest>> requests;
  std::shared_ptr<Channel<RunEvent>> events;
  std::deque<OpenTurn> turns;  // oldest first
  std::shared_ptr<WorkerLife> life;
};

// A new session identity, unique for the run.
uint64_t next_session_uid();

struct DeskSession {
  uint64_t uid = next_session_uid();  // kept for the run; positions move when sessions come and go
  uint64_t transcript_generation = 0;  // raised whenever the transcript is replaced as a whole
  std::optional<ReplySender<bool>> pending_reply;  // the approval the worker waits for
  std::optional<WorkerLink> worker;                // absent until the first send in this run
  std::string title;
  fs::path folder;
  std::vector<TranscriptEntry> transcript;
  std::vector<SessionTodo> todos;
  std::optional<std::string> id;      // names sessions/<id>.jsonl
  std::optional<std::string> parent;  // the session this one was branched from
  uint64_t context_tokens = 0;
  double turn_start = 0;
  bool code = false;
  bool starred = false;
  bool remote = false;
  bool transcript_loaded = true;  // sessions read from desk.json start false
  bool busy = false;
  uint8_t open_pane = 255;  // none
};

// desk.json -----------------------------------------------------------------

fs::path desk_json_path();
// Writes every chat then every code session that has an id, atomically. A
// desk.json that could not be read as a list is first copied aside to
// desk.json.bad. Failures are silent; the next save tries again.
void save_desk(const std::vector<DeskSession>& chats, const std::vector<DeskSession>& code_sessions);
// The exact text save_desk writes.
std::string desk_json_text(const std::vector<DeskSession>& chats, const std::vector<DeskSession>& code_sessions);
// The stored sessions in file order; anything unreadable gives none.
std::vector<DeskSession> load_desk();
std::optional<DeskSession> read_session_entry(const json& value);
ordered_json desk_entry_json(const DeskSession& session);

// Collapsed white space, at most 48 characters and "...", or "Untitled".
std::string session_title(std::string_view text);

// Removes sessions/<id>.jsonl; ids that are not plain names are left alone.
void delete_session_file(const DeskSession& session);
// Fills the transcript from the session file the first time it is needed.
void ensure_transcript_loaded(DeskSession& session);
// What deleting a session does to it: stops its turn, refuses a waiting
// approval, drops the worker link and removes the session file once the
// worker has ended. The record can be dropped right after.
void retire_session(DeskSession& session);

}  // namespace brinvel

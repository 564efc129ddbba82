/*
 * Keeps the desk's sessions across runs and takes them apart in an order the worker thread can
 * cope with. The list goes to desk.json and comes back without transcripts, which are read from
 * the session files when first needed. WorkerLife lets the desk and a worker agree on when the
 * worker has ended, so a retired session's file is removed after its last possible write. Dropping
 * a WorkerLink closes both channels, which is how the desk lets go of a worker without waiting for
 * it.
 */
#include "desk/mod/session.h"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "base/files.h"
#include "base/home_file.h"
#include "base/text.h"
#include "desk/system/settings.h"
#include "store.h"

namespace brinvel {

// Worker life ----------------------------------------------------------------

void WorkerLife::end() {
  {
    // The file goes before anyone can see the worker ended.
    std::lock_guard g(m_);
    // Done under the lock, so remove_file_when_ended either stored its path before this point or
    // will find ended_ set and remove the file itself.
    if (doomed_) {
      std::error_code ec;
      fs::remove(*doomed_, ec);
    }
    ended_ = true;
  }
  cv_.notify_all();
}

bool WorkerLife::ended() const {
  std::lock_guard g(m_);
  return ended_;
}

// Returns true once the worker has ended and false when the time runs out first. The predicate
// covers an end that came before the call as well as spurious wakeups, and a timeout of 0 simply
// polls.
bool WorkerLife::wait_ended(int timeout_ms) const {
  std::unique_lock g(m_);
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return ended_; });
}

// Whichever comes second, this call or end(), removes the file. A second call before the end
// replaces the path stored by the first.
void WorkerLife::remove_file_when_ended(fs::path file) {
  {
    std::lock_guard g(m_);
    if (!ended_) {
      doomed_ = std::move(file);
      return;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
}

// Worker link -------------------------------------------------------------------

WorkerLink& WorkerLink::operator=(WorkerLink&& o) noexcept {
  // Without this test a self-move would close the link's own channels. The old link is closed
  // before the new pointers arrive, so its worker is let go and not left waiting on a forgotten
  // channel.
  if (this != &o) {
    close();
    requests = std::move(o.requests);
    events = std::move(o.events);
    turns = std::move(o.turns);
    life = std::move(o.life);
  }
  return *this;
}

WorkerLink::~WorkerLink() { close(); }

// Can be called again, and on a moved-from link, because the pointers are then null. It does not
// set the turns' cancel flags: a caller who wants the running turn stopped does that first, as
// retire_session does.
void WorkerLink::close() {
  // Queued requests are dropped unrun; queued approvals are refused as their
  // reply senders go.
  if (requests) requests->close_and_take();
  if (events) events->close_and_take();
  requests.reset();
  events.reset();
}

// desk.json ---------------------------------------------------------------------

fs::path desk_json_path() { return desk_home_dir() / "desk.json"; }

ordered_json desk_entry_json(const DeskSession& s) {
  ordered_json o = ordered_json::object();
  // A path may hold bytes that are not UTF-8, which JSON text cannot carry.
  o["cwd"] = sanitize_utf8(s.folder.string());
  o["id"] = s.id.value_or("");
  o["kind"] = s.code ? "code" : "chat";
  o["parent"] = s.parent ? ordered_json(*s.parent) : ordered_json(nullptr);
  o["remote"] = s.remote;
  o["starred"] = s.starred;
  o["title"] = s.title;
  return o;
}

// Chats come first, then code sessions, each in list order. Sessions without an id are left out,
// as there is no stored conversation to find again.
std::string desk_json_text(const std::vector<DeskSession>& chats, const std::vector<DeskSession>& code_sessions) {
  ordered_json list = ordered_json::array();
  for (const auto* group : {&chats, &code_sessions})
    for (const DeskSession& s : *group)
      if (s.id) list.push_back(desk_entry_json(s));
  return dump_pretty(list);
}

namespace {

// Whether `text` is a desk.json this program can read back.
bool readable_desk_text(std::string_view text) {
  auto doc = parse_json(text);
  return doc && doc->is_array();
}

// Before the first save over a desk.json in this run, a file that does not
// read back as a list is kept as desk.json.bad rather than silently lost.
void keep_unreadable_desk_file(const fs::path& path) {
  // Remembers the paths looked at in this run, so later saves skip the check.
  static std::mutex m;
  static std::set<fs::path> checked;
  {
    std::lock_guard g(m);
    if (!checked.insert(path).second) return;
  }
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink counts as present; with nothing there, there
  // is nothing to keep.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  auto text = read_home_file(path);
  if (text && readable_desk_text(*text)) return;
  fs::path bad = path;
  bad += ".bad";
  // What cannot be read (a FIFO, a folder, a file too large) is moved aside
  // unopened: copying it could block or take all memory.
  if (text)
    (void)write_file_atomic(bad, *text, {.mode = 0600});
  else
    fs::rename(path, bad, ec);
}

}  // namespace

void save_desk(const std::vector<DeskSession>& chats, const std::vector<DeskSession>& code_sessions) {
  fs::path path = desk_json_path();
  (void)create_dirs(path.parent_path(), 0700);
  // Must come before the write below, which replaces the old contents.
  keep_unreadable_desk_file(path);
  (void)write_file_atomic(path, desk_json_text(chats, code_sessions));
}

// Only a missing or non-string id rejects the entry. Other fields fall back: an unknown kind
// becomes a chat, a missing title "Untitled".
std::optional<DeskSession> read_session_entry(const json& value) {
  const json& id = json_member(value, "id");
  if (!id.is_string()) return std::nullopt;
  DeskSession s;
  s.id = id.get<std::string>();
  const json& kind = json_member(value, "kind");
  s.code = kind.is_string() && kind.get<std::string>() == "code";
  const json& cwd = json_member(value, "cwd");
  if (cwd.is_string()) s.folder = fs::path(cwd.get<std::string>());
  const json& title = json_member(value, "title");
  s.title = title.is_string() ? title.get<std::string>() : "Untitled";
  s.starred = json_bool(value, "starred");
  s.remote = json_bool(value, "remote");
  const json& parent = json_member(value, "parent");
  if (parent.is_string()) s.parent = parent.get<std::string>();
  // Makes ensure_transcript_loaded read the stored history when the session is first needed.
  s.transcript_loaded = false;
  return s;
}

// A file that is absent, unreadable or not a list gives an empty desk, and a bad element is
// skipped without losing its neighbours.
std::vector<DeskSession> load_desk() {
  std::vector<DeskSession> out;
  auto text = read_home_file(desk_json_path());
  if (!text) return out;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_array()) return out;
  for (const json& element : *doc)
    if (auto s = read_session_entry(element)) out.push_back(std::move(*s));
  return out;
}

// Collapses runs of whitespace into one space and trims both ends: "  fix\n\n the  bug " becomes
// "fix the bug". A gap is written only when another character follows it, which is why trailing
// space disappears.
std::string session_title(std::string_view text) {
  std::string joined;
  bool gap = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    if (is_space(c)) {
      gap = !joined.empty();
      continue;
    }
    if (gap) joined += ' ';
    gap = false;
    joined.append(text.substr(start, pos - start));
  }
  if (joined.empty()) return "Untitled";
  // Counts characters, not bytes, so no UTF-8 sequence is cut in half. A title of 48 stays whole;
  // one of 49 becomes its first 48 plus "...".
  if (char_count(joined) > 48) return std::string(take_chars(joined, 48)) + "...";
  return joined;
}

// Removes the file at once, without regard to a worker; retire_session is the one that waits for
// the worker's end.
void delete_session_file(const DeskSession& session) {
  if (!session.id) return;
  auto path = session_file_path(home_dir(), *session.id);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

uint64_t next_session_uid() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough, since callers need distinct numbers and nothing else is published
  // through the counter. The first is 1.
  return next.fetch_add(1, std::memory_order_relaxed);
}

void ensure_transcript_loaded(DeskSession& session) {
  if (session.transcript_loaded) return;
  // Set before the load, so a failed one is not tried again on later calls; its error is added to
  // the transcript once.
  session.transcript_loaded = true;
  ++session.transcript_generation;
  if (!session.id) return;
  auto messages = load_session(home_dir(), *session.id);
  if (messages) {
    // Entries that arrived before the load (a send to an unshown session)
    // follow the stored history instead of being replaced by it.
    std::vector<TranscriptEntry> entries = entries_from_messages(*messages);
    for (auto& e : session.transcript) entries.push_back(std::move(e));
    session.transcript = std::move(entries);
  } else {
    session.transcript.push_back(entry::Error{messages.error()});
  }
}

void retire_session(DeskSession& session) {
  std::shared_ptr<WorkerLife> life;
  if (session.worker) {
    for (OpenTurn& turn : session.worker->turns) turn.cancel->store(true);
    // Copied before the link is destroyed below, because the file's removal still depends on it.
    life = session.worker->life;
  }
  if (session.pending_reply) session.pending_reply->send(true);
  session.pending_reply.reset();
  session.worker.reset();
  session.busy = false;
  if (!session.id) return;
  auto path = session_file_path(home_dir(), *session.id);
  if (!path) return;
  // A worker may still be finishing its turn and could write the file again after a removal here,
  // so its own end does the removing. With no worker the file can go now.
  if (life)
    life->remove_file_when_ended(*path);
  else {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

}  // namespace brinvel

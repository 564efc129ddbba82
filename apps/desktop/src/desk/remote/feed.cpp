/*
 * Turns the desk's state into the JSON that remote clients see and sends on only what changed.
 * remote_feed drives it: past a time gate it refreshes the composer record, rebuilds the session
 * list and asks session_patch for the changes of each watched session it finds. Composer, folders
 * and list are swapped into the shared record, which the poll thread reads for its request body;
 * patches and a changed list go to the outbox for the push thread. The link remembers what was
 * last sent, and a session without such a record gets a full patch.
 */
#include "desk/remote/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "base/text.h"
#include "desk/mod/desk.h"
#include "desk/mod/session.h"
#include "desk/remote/commands.h"
#include "desk/remote/pairing.h"
#include "desk/system/settings.h"

namespace brinvel {

namespace {

// The sessions folder, opened once per list so each file's time is looked
// up by its name alone rather than by walking the whole path again.
class SessionsFolder {
 public:
  // O_PATH gives a handle that only serves to resolve names, so no read permission on the folder
  // is needed. When the open fails fd_ is negative and updated() uses the full path instead.
  explicit SessionsFolder(const fs::path& home)
      : home_(home), fd_(::open((home / "sessions").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~SessionsFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  SessionsFolder(const SessionsFolder&) = delete;
  SessionsFolder& operator=(const SessionsFolder&) = delete;

  // Whole seconds since 1970 of the history file's last write; null when
  // the file can't be examined or the time lies before 1970.
  json updated(const std::string& id) const {
    auto path = session_file_path(home_, id);  // refuses ids that are not plain names
    if (!path) return nullptr;
    struct stat st {};
    // Flag 0 follows symbolic links just as stat does, so both branches report the same file's
    // time.
    const int r = fd_ >= 0 ? ::fstatat(fd_, path->filename().c_str(), &st, 0) : ::stat(path->c_str(), &st);
    if (r != 0 || st.st_mtim.tv_sec < 0) return nullptr;
    return static_cast<int64_t>(st.st_mtim.tv_sec);
  }

 private:
  fs::path home_;
  int fd_;
};

json summary_of(const DeskSession& s, const std::map<std::string, std::string>& remote_requests,
                const SessionsFolder& folder) {
  // session_list passes only sessions that have an id; one without, coming through
  // session_summary, is listed as "".
  const std::string id = s.id.value_or("");
  auto req = remote_requests.find(id);
  return {
      {"id", id},
      {"title", s.title},
      {"kind", s.code ? "code" : "chat"},
      {"folder", s.code ? json(folder_display_name(s.folder)) : json(nullptr)},
      {"busy", s.busy},
      {"waiting", s.pending_reply.has_value()},
      {"starred", s.starred},
      {"remote", s.remote},
      {"updated", folder.updated(id)},
      {"parent", s.parent ? json(*s.parent) : json(nullptr)},
      {"req", req == remote_requests.end() ? json(nullptr) : json(req->second)},
  };
}

}  // namespace

const RemoteMode& remote_mode_for_perm(uint64_t perm) {
  // Perm 7 gives row 3, "auto". The bound follows the table's size, so a row added at the end
  // would also become the one for larger values.
  return REMOTE_MODES[std::min<uint64_t>(perm, REMOTE_MODES.size() - 1)];
}

std::string folder_display_name(const fs::path& folder) {
  std::string_view s = folder.native();
  // Trailing separators and "." components name the same folder.
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    // "/home/u/proj/./" loses its slash, then "/.", and the loop ends with "/home/u/proj", shown
    // as "proj". A bare "/." would become empty, so it is put back to "/", which gives "".
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
      if (s.empty()) s = "/";
      continue;
    }
    break;
  }
  const size_t slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "";
  // File names on Linux may hold any bytes, while JSON text has to be valid UTF-8.
  return sanitize_utf8(last);
}

json session_summary(const DeskSession& s, const std::map<std::string, std::string>& remote_requests,
                     const fs::path& home) {
  return summary_of(s, remote_requests, SessionsFolder(home));
}

json session_list(const Desk& desk, const std::map<std::string, std::string>& remote_requests) {
  const SessionsFolder folder(home_dir());
  json list = json::array();
  for (const auto* sessions : {&desk.chats, &desk.code_sessions})
    for (const DeskSession& s : *sessions) {
      // Sessions without an id don't count towards the limit. With 280 listed chats, only the
      // first 20 code sessions that have ids still fit.
      if (list.size() >= FEED_SESSION_LIMIT) return list;
      if (s.id) list.push_back(summary_of(s, remote_requests, folder));
    }
  return list;
}

// The id is the row's position as decimal text, the form remote_model_index reads back, so
// reordering the rows changes what an id means.
json model_entries_json(std::span<const ModelInfo> rows) {
  json out = json::array();
  for (size_t i = 0; i < rows.size(); ++i)
    out.push_back({{"id", std::to_string(i)},
                   {"label", rows[i].label},
                   {"sub", rows[i].note},
                   {"ready", provider_ready(rows[i].provider)}});
  return out;
}

json id_label_sub_json(std::span<const RemoteMode> rows) {
  json out = json::array();
  for (const RemoteMode& m : rows) out.push_back({{"id", m.id}, {"label", m.label}, {"sub", m.sub}});
  return out;
}

// Built-in actions come first and use up the limit first: with 200 places and 10 actions, at most
// 190 skills are listed.
json command_entries_json(std::span<const QuickAction> actions, const std::vector<SkillInfo>& skills, size_t limit) {
  json out = json::array();
  for (const QuickAction& a : actions) {
    if (out.size() >= limit) return out;
    out.push_back({{"name", a.name}, {"sub", a.description}, {"builtin", true}});
  }
  for (const SkillInfo& s : skills) {
    if (out.size() >= limit) return out;
    out.push_back({{"name", s.name}, {"sub", take_chars(s.description, COMMAND_SUB_CHARS)}, {"builtin", false}});
  }
  return out;
}

json composer_state(Desk& desk) {
  const Settings& st = desk.settings;
  // "model" and "codeModel" are written like the ids in "models", so they can be matched as text.
  // An effort beyond the table counts as its last name.
  return {
      {"models", model_entries_json(MODELS)},
      {"model", std::to_string(st.model)},
      {"codeModel", std::to_string(st.code_model)},
      {"efforts", EFFORT_NAMES},
      {"effort", EFFORT_NAMES[std::min<uint64_t>(st.effort, EFFORT_NAMES.size() - 1)]},
      {"modes", id_label_sub_json(REMOTE_MODES)},
      {"mode", remote_mode_for_perm(st.perm).id},
      {"commands", command_entries_json(QUICK_ACTIONS, cached_skills(desk))},
  };
}

std::vector<std::string> existing_recent_folders(const Desk& desk) {
  std::vector<std::string> out;
  for (const fs::path& f : desk.recent_folders) {
    std::error_code ec;
    // The error_code overload doesn't throw; a folder that can't be examined is left out like a
    // missing one.
    if (fs::is_directory(f, ec)) out.push_back(f.string());
  }
  return out;
}

std::optional<json> session_patch(const std::string& id, const DeskSession& session, SentPatch& record,
                                  bool compare) {
  const std::vector<TranscriptEntry>& t = session.transcript;
  const size_t n = t.size();
  const size_t old_n = record.entries.size();
  // Entries before the first one that changed since the last feed keep their
  // JSON; only the rest is compared, and serialised where it changed.
  size_t k = 0;
  const size_t common = std::min(old_n, n);
  while (k < common && record.seen[k] == t[k]) ++k;

  // The tail is moved out, which leaves hollow values in record.entries from k on; they must be
  // replaced before any return.
  std::vector<json> old_tail(std::make_move_iterator(record.entries.begin() + static_cast<ptrdiff_t>(k)),
                             std::make_move_iterator(record.entries.end()));
  std::vector<json> new_tail;
  new_tail.reserve(n - k);
  // Copies from old_tail, so this has to run before old_tail is moved into prev.
  for (size_t i = k; i < n; ++i)
    new_tail.push_back(i < old_n && record.seen[i] == t[i] ? old_tail[i - k] : transcript_entry_json(t[i]));
  json meta = session_summary_json(session.title, session.code, session.busy, session.pending_reply.has_value(),
                                   session.todos, session.context_tokens);

  std::optional<PreviousPublish> prev;
  if (compare) prev = PreviousPublish{std::move(old_tail), record.meta};
  const auto [same, status] = common_prefix_len(prev, new_tail, meta);
  // common_prefix_len saw only the tails, so its count starts at k.
  const size_t p = k + same;

  // Both lists are cut to k and refilled together, which keeps entries[i] the JSON of seen[i].
  record.entries.resize(k);
  record.entries.insert(record.entries.end(), new_tail.begin(), new_tail.end());
  record.seen.resize(k);
  record.seen.insert(record.seen.end(), t.begin() + static_cast<ptrdiff_t>(k), t.end());
  if (status == 2) return std::nullopt;  // unchanged
  record.meta = meta;

  const size_t start = n > PATCH_ENTRY_LIMIT ? n - PATCH_ENTRY_LIMIT : 0;
  // With 450 entries start is 50. A change at 449 sends one entry; a change at 30 would need 420,
  // over the limit, so a full patch with the last 400 goes out instead.
  const bool full = status == 1 || p < start;
  const size_t first = full ? start : p;
  json entries = json::array();
  for (size_t i = first; i < n; ++i) entries.push_back(record.entries[i]);
  if (full)
    return json{{"session", id}, {"full", true}, {"offset", start}, {"entries", std::move(entries)},
                {"meta", std::move(meta)}};
  return json{{"session", id}, {"from", p}, {"entries", std::move(entries)}, {"meta", std::move(meta)}};
}

void remote_feed(Desk& desk) {
  if (!desk.remote.link) return;
  RemoteDesk& link = *desk.remote.link;
  const int64_t steady = desk.remote.setup.clock->steady_ms();
  // Runs ahead of the gate, so an expired code is dropped in the current frame rather than at the
  // next publication.
  link.shared->with([&](RemoteShared& s) { drop_expired_pair_code(s, steady); });

  const double t = desk.now;
  if (t - link.last_feed_at < FEED_GAP) return;
  link.last_feed_at = t;
  // Reached only past the gate: with publications 0.6 s apart, the ninth after a refresh, at 5.4
  // s, is the first beyond 5 s. The folder checks touch the disk and are done before the lock is
  // taken.
  if (t - link.last_composer_at > COMPOSER_GAP) {
    link.last_composer_at = t;
    json composer = composer_state(desk);
    std::vector<std::string> folders = existing_recent_folders(desk);
    // Swapped in, so the old values are freed after the lock is let go.
    link.shared->with([&](RemoteShared& s) {
      std::swap(s.composer, composer);
      std::swap(s.folders, folders);
    });
  }

  // The list goes to the shared record every feed; a copy is made only when
  // it differs from the one last sent, which then needs it too.
  json list = session_list(desk, link.remote_requests);
  std::optional<json> changed_list;
  if (list != link.sent_sessions) {
    link.sent_sessions = list;
    changed_list = list;
  }
  std::vector<std::string> watch;
  std::set<std::string> fresh;
  // Swapping with an empty set takes the fresh ids and clears them in one step, so each request
  // for a full patch is used once and ids added later wait for the next feed.
  link.shared->with([&](RemoteShared& s) {
    std::swap(s.sessions, list);
    watch = s.watch;
    std::swap(fresh, s.fresh);
  });

  // Forgetting unwatched sessions makes a session that is watched again start with a full patch.
  std::erase_if(link.sent_patches, [&](const auto& record) {
    return std::find(watch.begin(), watch.end(), record.first) == watch.end();
  });

  std::vector<json> queue;
  for (const std::string& id : watch) {
    DeskSession* s = remote_session(desk, id);
    if (!s) continue;
    ensure_transcript_loaded(*s);
    auto [record, added] = link.sent_patches.try_emplace(id);
    const bool compare = !added && !fresh.contains(id);
    if (auto patch = session_patch(id, *s, record->second, compare))
      queue.push_back(json{{"patch", std::move(*patch)}});
  }
  if (changed_list) queue.push_back(json{{"sessions", std::move(*changed_list)}});
  if (!link.outbox) return;
  for (json& message : queue) (void)link.outbox->send(std::move(message));
}

}  // namespace brinvel

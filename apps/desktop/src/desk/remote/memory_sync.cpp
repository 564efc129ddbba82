#include "desk/remote/memory_sync.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "account.h"
#include "base/files.h"
#include "base/home.h"
#include "base/home_file.h"
#include "base/text.h"
#include "desk/remote/link.h"
#include "desk/remote/request.h"
#include "store.h"
#include "transcript.h"

namespace brinvel {

namespace {

constexpr const char* MEMORY_PATH = "/api/desktop/memory";
constexpr std::string_view MEMORY_FILE_NAMES[] = {"memory", "user"};
// memory-sync.json holds memory text, so it is as private as the files.
constexpr AtomicWriteOptions PRIVATE_FILE{.mode = 0600, .force_mode = true};

struct Entry {
  std::string text;
  uint64_t at = 0;
};

Entry entry_of(const json& obj, std::string_view name) {
  const json& e = json_member(obj, name);
  return {.text = json_str(e, "text"), .at = strict_uint(json_member(e, "at")).value_or(0)};
}

json entry_json(const Entry& e) { return json{{"at", e.at}, {"text", e.text}}; }

// Held while memory-sync.json is forgotten, and while a sync checks that its
// account is still the signed-in one and writes the file: a sync that ends
// after a sign-out never writes back a base that was forgotten.
std::mutex& base_mutex() {
  static std::mutex m;
  return m;
}

// The file's text: "" when it is missing; a failure when it exists but cannot
// be read as UTF-8 text, so that the merge never takes it for an empty file.
Result<std::string> read_local(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return fail(errno_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  auto bytes = read_home_file(path);
  if (!bytes) return fail(bytes.error());
  if (!is_valid_utf8(*bytes)) return fail("not UTF-8 text");
  return bytes;
}

enum class Written { Yes, Skipped, Failed };

// Writes `text` over the file unless another writer (the agent's memory tool)
// changed it since the sync read `seen`; that change wins until the next run.
Written write_unless_changed(const RemoteLinkSetup& setup, const std::optional<std::string>& account,
                             std::string_view name, const fs::path& path, const std::string& seen,
                             const std::string& text) {
  if (setup.before_memory_write) setup.before_memory_write(name);
  // Signed out (or in as someone else) since the run began: what it fetched
  // is the old account's, so the run ends here.
  if (account_token() != account) return Written::Failed;
  FileLock lock(path);
  auto now = read_local(path);
  if (!now || *now != seen) return Written::Skipped;
  return write_file_atomic(path, text, PRIVATE_FILE) ? Written::Yes : Written::Failed;
}

}  // namespace

fs::path memory_sync_base_path() { return brinvel_home_path() / "memory-sync.json"; }

void run_memory_sync(const RemoteLinkSetup& setup) {
  const std::optional<std::string> account = account_token();
  const fs::path home = home_dir();
  const int64_t timeout = setup.timings.call_timeout_ms;
  // Every call of the run goes with the token it began with, so nothing of
  // one account reaches another.
  auto service = remote_request(account, "GET", MEMORY_PATH, std::nullopt, timeout, setup.stop.get());
  // A reply that is not an object says nothing about either file; reading it
  // as two empty copies would empty them here.
  if (!service || !service->is_object()) return;

  json base = json::object();
  if (auto text = read_home_file(memory_sync_base_path()))
    if (auto v = parse_json(*text); v && v->is_object()) base = std::move(*v);

  for (std::string_view name : MEMORY_FILE_NAMES) {
    auto path = memory_file_path(home, name);
    if (!path) return;
    auto local = read_local(*path);
    if (!local) return;
    Entry remote = entry_of(*service, name);
    Entry agreed = entry_of(base, name);
    // Stamps alone cannot tell: a first run has stamp 0 on both sides, and so
    // has a reply without one.
    bool service_changed = remote.at != agreed.at || remote.text != agreed.text;

    if (*local == remote.text) {
      base[std::string(name)] = entry_json(remote);
    } else if (*local == agreed.text && service_changed) {
      Written w = write_unless_changed(setup, account, name, *path, *local, remote.text);
      if (w == Written::Failed) return;
      if (w == Written::Yes) base[std::string(name)] = entry_json(remote);
    } else {
      std::string merged = service_changed ? merge_three_way(agreed.text, *local, remote.text) : *local;
      if (merged != *local) {
        Written w = write_unless_changed(setup, account, name, *path, *local, merged);
        if (w == Written::Failed) return;
        if (w == Written::Skipped) continue;
      }
      if (account_token() != account) return;
      json update = {{"file", name}, {"text", merged}, {"base", remote.at}};
      auto reply = remote_request(account, "PUT", MEMORY_PATH, update, timeout, setup.stop.get());
      if (!reply) return;
      base[std::string(name)] = entry_json({.text = merged, .at = strict_uint(json_member(*reply, "at")).value_or(0)});
    }
  }
  std::lock_guard lock(base_mutex());
  // Signed out (or in as someone else) since the sync began: the base was
  // forgotten, and must stay so for the next account's first merge.
  if (account_token() != account) return;
  (void)write_file_atomic(memory_sync_base_path(), dump_compact(base), PRIVATE_FILE);
}

void forget_memory_sync() {
  std::lock_guard lock(base_mutex());
  std::error_code ec;
  fs::remove(memory_sync_base_path(), ec);
}

void sign_out_and_forget_memory_sync() {
  sign_out();
  forget_memory_sync();
}

}  // namespace brinvel

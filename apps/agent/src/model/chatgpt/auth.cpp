/*
 * Keeps one stored sign-in usable. A record goes from file text through parse_auth into an Auth,
 * and usable_auth hands it straight back while it is fresh. Otherwise a detached thread posts the
 * refresh token, merges the reply over the old record and saves it before a waiter sees the
 * result. Three kinds of lock share the work: the file's lock covers read-renew-save, the table
 * mutex covers the list of running renewals, and each Renewal's mutex covers its result. No code
 * here holds two of these at once, so they need no order among themselves.
 */
#include "model/chatgpt/auth.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/home_file.h"
#include "base/text.h"

namespace brinvel {

namespace {

// Built on first use, so the settings exist even for a caller that runs during static
// initialization.
Shared<ChatGptSettings>& settings_slot() {
  static Shared<ChatGptSettings> s;
  return s;
}

constexpr uint64_t MAX_REPLY_BYTES = 10'485'760;
// A renewal holds the record's lock, so a silent token service must not hold
// every session's next request for ever.
constexpr int64_t TOKEN_STALL_MS = 60'000;
constexpr std::string_view EXPIRED = "Your ChatGPT sign-in expired. Sign in again.";

// A clock before 1970 reads as 0. A plain cast would turn -1000 into a number near 2^64, against
// which an ordinary expiry looks long past.
uint64_t unix_now(Clock& clock) {
  int64_t s = clock.now_secs();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Shared by the object and array forms. A null `model` pointer means the key was absent, and a
// JSON null means the same; another non-string value there rejects the whole record, as does a
// wrong type in the first five.
std::optional<Auth> auth_from_values(const json& access, const json& refresh, const json& account, const json& email,
                                     const json& expires, const json* model) {
  if (!access.is_string() || !refresh.is_string() || !account.is_string() || !email.is_string()) return std::nullopt;
  auto exp = json_whole(expires);
  if (!exp) return std::nullopt;
  Auth a{access.get<std::string>(), refresh.get<std::string>(), account.get<std::string>(), email.get<std::string>(),
         *exp, std::nullopt};
  if (model && !model->is_null()) {
    if (!model->is_string()) return std::nullopt;
    a.model = model->get<std::string>();
  }
  return a;
}

}  // namespace

ChatGptSettings chatgpt_settings() { return settings_slot().get(); }

void set_chatgpt_settings(ChatGptSettings settings) { settings_slot().set(std::move(settings)); }

std::string auth_json(const Auth& auth) {
  // ordered_json keeps insertion order, where plain json would sort the keys by name.
  ordered_json o;
  o["access_token"] = auth.access_token;
  o["refresh_token"] = auth.refresh_token;
  o["account_id"] = auth.account_id;
  o["email"] = auth.email;
  o["expires_at"] = auth.expires_at;
  o["model"] = auth.model ? ordered_json(*auth.model) : ordered_json(nullptr);
  return dump_compact(o);
}

std::optional<Auth> parse_auth(std::string_view text) {
  static const std::set<std::string, std::less<>> KNOWN = {"access_token", "refresh_token", "account_id",
                                                           "email",        "expires_at",    "model"};
  // The parser keeps the last of two equal keys; the record must not have any.
  bool duplicate = false, too_deep = false;
  std::set<std::string, std::less<>> seen;
  json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    // Returning false only discards the value while the parser reads on, so the flag is what makes
    // the record fail afterwards.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= static_cast<int>(JSON_MAX_DEPTH)) {
      too_deep = true;
      return false;
    }
    // Depth 1 is the outermost object alone: {"email":"a","x":{"email":"b"}} passes, while
    // {"email":"a","email":"b"} is refused. A repeated unknown key is let through.
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (KNOWN.contains(k) && !seen.insert(k).second) duplicate = true;
    }
    return true;
  };
  json v;
  try {
    v = json::parse(text.begin(), text.end(), note_keys);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (duplicate || too_deep) return std::nullopt;
  // The array form has no names to go by, so all six values must be there in the order of Auth's
  // fields; a missing model is written as null.
  if (v.is_array()) {
    if (v.size() != 6) return std::nullopt;
    return auth_from_values(v[0], v[1], v[2], v[3], v[4], &v[5]);
  }
  if (!v.is_object()) return std::nullopt;
  // Checked before the lookups below, because operator[] on a mutable object would insert a key
  // that is missing.
  for (std::string_view k : {"access_token", "refresh_token", "account_id", "email", "expires_at"}) {
    if (!v.contains(k)) return std::nullopt;
  }
  auto model = v.find("model");
  return auth_from_values(v["access_token"], v["refresh_token"], v["account_id"], v["email"], v["expires_at"],
                          model == v.end() ? nullptr : &*model);
}

std::optional<Auth> load_auth(const fs::path& auth_path) {
  auto bytes = read_home_file(auth_path);
  // Missing, unreadable and malformed files all come out as none, so callers have one case to
  // handle: sign in again.
  if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  return parse_auth(*bytes);
}

// Takes no lock itself; renew_locked and remember_model call it with the record's lock already
// held.
Result<void> save_auth(const fs::path& auth_path, const Auth& auth) {
  if (auto r = create_dirs(auth_path.parent_path(), 0700); !r) return r;
  return write_file_atomic(auth_path, auth_json(auth), {.mode = 0600, .force_mode = true});
}

// The HTTP status is not looked at here. A refusal that carries JSON comes back as a value, and
// parse_token_response tells it from success by the missing access_token.
Result<json> token_request(const HttpHeaders& fields) {
  // An empty client id is refused by the service anyway, after it took the
  // refresh token with it.
  for (const auto& [name, value] : fields)
    if (name == "client_id" && value.empty()) return fail(std::string(NO_CLIENT_ID));
  HttpOptions options{
      .connect_timeout_ms = 30'000, .stall_timeout_ms = TOKEN_STALL_MS, .max_body_bytes = MAX_REPLY_BYTES};
  HttpClient client(options);
  HttpRequest request{.method = "POST",
                      .url = chatgpt_settings().auth_base + "/oauth/token",
                      .headers = {{"content-type", "application/x-www-form-urlencoded"}},
                      .body = form_encode(fields)};
  auto stream = client.open(request);
  if (!stream) return fail(fmt::format("Couldn't reach OpenAI: {}", stream.error()));
  auto body = stream->read_all(MAX_REPLY_BYTES);
  if (!body) return fail(body.error());
  return parse_json_text(*body);
}

// Takes what lies between the first and second dots: "a.b.c" gives "b", and "a.b" gives "b" too,
// since a search that finds no second dot keeps the rest. A token without a dot, such as the empty
// string used for an absent id_token, gives null.
json jwt_claims(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string_view payload = token.substr(dot + 1);
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return nullptr;
  return parse_json(*bytes).value_or(nullptr);
}

// Each member has its own order of sources. The account id comes from the id token, then the
// access token, then `previous`, and is empty if none has it.
Result<Auth> parse_token_response(const json& reply, const Auth* previous, Clock& clock) {
  auto access = json_optional_str(reply, "access_token");
  if (!access) {
    std::string why = json_optional_str(reply, "error_description")
                          .or_else([&] { return json_optional_str(reply, "error"); })
                          .value_or("no access token");
    return fail(fmt::format("OpenAI sign-in failed: {}", why));
  }
  json id_claims = jwt_claims(json_optional_str(reply, "id_token").value_or(""));
  json access_claims = jwt_claims(*access);
  auto account_of = [](const json& claims) -> std::optional<std::string> {
    if (!claims.is_object()) return std::nullopt;
    auto it = claims.find(CHATGPT_AUTH_CLAIM);
    if (it == claims.end()) return std::nullopt;
    return json_optional_str(*it, "chatgpt_account_id");
  };

  Auth a;
  a.access_token = *access;
  // A reply need not bring a new refresh token; the old one is then kept, or the next renewal
  // would have nothing to send.
  a.refresh_token =
      json_optional_str(reply, "refresh_token").value_or(previous ? previous->refresh_token : std::string());
  a.account_id = account_of(id_claims)
                     .or_else([&] { return account_of(access_claims); })
                     .value_or(previous ? previous->account_id : std::string());
  a.email = json_optional_str(id_claims, "email").value_or(previous ? previous->email : std::string());
  // The token's own exp claim is absolute and wins. Without it the expiry is counted from the
  // local clock: at 1000 an expires_in of 600 gives 1600, and a missing or unusable one gives
  // 4600.
  std::optional<uint64_t> exp;
  if (access_claims.is_object() && access_claims.contains("exp")) exp = json_whole(access_claims["exp"]);
  if (exp) {
    a.expires_at = *exp;
  } else {
    uint64_t lifetime = 3600;
    if (reply.is_object() && reply.contains("expires_in")) lifetime = json_whole(reply["expires_in"]).value_or(3600);
    uint64_t now = unix_now(clock);
    // A lifetime past the end of time is held at the largest value.
    a.expires_at = lifetime > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max()
                                                                         : now + lifetime;
  }
  // The service knows nothing of this field, so without the copy each renewal would wipe what
  // remember_model stored.
  if (previous) a.model = previous->model;
  return a;
}

namespace {

// How often a caller waiting on a renewal looks at its cancel flag.
constexpr auto CANCEL_POLL = std::chrono::milliseconds(50);

// One renewal under way: its result, once it has one.
struct Renewal {
  // Guards `result`. The thread and its waiters share ownership, so the Renewal outlives its entry
  // in the table.
  std::mutex mutex;
  std::condition_variable done;
  // Empty means still running. A failure is stored as a value too, so waiters wake for it as they
  // do for success.
  std::optional<Result<Auth>> result;
};

// The renewals under way, by the sign-in file's absolute path.
std::mutex& renewals_mutex() {
  static std::mutex m;
  return m;
}
// Touched only with renewals_mutex held.
std::map<std::string, std::shared_ptr<Renewal>>& renewals() {
  static std::map<std::string, std::shared_ptr<Renewal>> table;
  return table;
}

// Different spellings of one path share a key: "/h/x/../chatgpt.json" and "/h/chatgpt.json" match.
// Symbolic links are not resolved; two such names get two renewals, which the file's lock then
// puts in turn.
std::string renewal_key(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return (ec ? path : abs).lexically_normal().string();
}

// Reads the record under its lock and renews it unless it is fresh and not
// the refused token: another session may have renewed it already.
Result<Auth> renew_locked(const fs::path& auth_path, Clock& clock, const std::optional<std::string>& rejected_token) {
  // Held until return, across the request and the save. The record must be read after this line,
  // or the refresh token sent could be one that another process has already spent.
  FileLock lock(auth_path);
  auto record = load_auth(auth_path);
  if (!record) return fail("Sign in with ChatGPT again.");
  bool refused = rejected_token && record->access_token == *rejected_token;
  // With the margin of 120 and the time at 1000, an expiry of 1121 is returned as it is and 1120
  // is renewed.
  if (!refused && record->expires_at > unix_now(clock) + REFRESH_MARGIN) return *record;

  std::string client_id = chatgpt_settings().client_id;
  // Both checks come before the request, so neither failure costs a refresh token.
  if (client_id.empty()) return fail(std::string(NO_CLIENT_ID));
  if (record->refresh_token.empty()) return fail(std::string(EXPIRED));
  auto reply = token_request({{"grant_type", "refresh_token"},
                              {"refresh_token", record->refresh_token},
                              {"client_id", client_id},
                              {"scope", "openid profile email"}});
  if (!reply) return fail(reply.error());
  auto renewed = parse_token_response(*reply, &*record, clock);
  if (!renewed) return fail(std::string(EXPIRED));
  if (auto saved = save_auth(auth_path, *renewed); !saved) return fail(saved.error());
  return *renewed;
}

// The renewal under way for the file, or a new one started on its own task.
Result<std::shared_ptr<Renewal>> join_renewal(const fs::path& auth_path, std::shared_ptr<Clock> clock,
                                              std::optional<std::string> rejected_token) {
  std::string key = renewal_key(auth_path);
  std::lock_guard g(renewals_mutex());
  // Creates a null entry when there is none. The mutex stays held until the entry is filled or
  // erased, so the new thread cannot look for it too early.
  auto& slot = renewals()[key];
  // The joiner's rejected token is not passed on to the running renewal; usable_auth makes up for
  // that with its second round.
  if (slot) return slot;
  auto renewal = std::make_shared<Renewal>();
  try {
    // Detached: it owns what it uses, and a caller that stopped waiting must
    // not hold the turn until the token service answers.
    std::thread([renewal, key, path = auth_path, clock, rejected = std::move(rejected_token)] {
      Result<Auth> result = renew_locked(path, *clock, rejected);
      {
        // The entry goes before the result is published. In the other order a woken caller going
        // round again could join this finished renewal and get the same refused token back.
        std::lock_guard t(renewals_mutex());
        auto it = renewals().find(key);
        if (it != renewals().end() && it->second == renewal) renewals().erase(it);
      }
      {
        // Set under the mutex, so a waiter cannot check, miss the result and then sleep through
        // the notification.
        std::lock_guard r(renewal->mutex);
        renewal->result = std::move(result);
      }
      renewal->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    renewals().erase(key);
    return fail(fmt::format("Couldn't start the ChatGPT sign-in renewal: {}", e.what()));
  }
  slot = renewal;
  return renewal;
}

Result<Auth> wait_for_renewal(Renewal& renewal, const std::atomic<bool>* cancel) {
  std::unique_lock g(renewal.mutex);
  // The result is looked at before the cancel flag, so a renewal that has finished is returned
  // even to a cancelled caller. Nothing signals the flag, hence the timed wait.
  while (!renewal.result) {
    if (cancel && cancel->load()) return fail(std::string(HTTP_CANCELLED));
    renewal.done.wait_for(g, CANCEL_POLL);
  }
  return *renewal.result;
}

}  // namespace

Result<Auth> usable_auth(const fs::path& auth_path, std::shared_ptr<Clock> clock, const std::string* rejected_token,
                         const std::atomic<bool>* cancel) {
  // Read without the lock (every write replaces the file whole), so a renewal
  // holding it keeps no caller whose token is fresh.
  auto record = load_auth(auth_path);
  if (!record) return fail("Sign in with ChatGPT again.");
  bool refused = rejected_token && record->access_token == *rejected_token;
  if (!refused && record->expires_at > unix_now(*clock) + REFRESH_MARGIN) return *record;

  // A fresh record was returned above regardless of the flag; this keeps a stopped caller from
  // starting a renewal.
  if (cancel && cancel->load()) return fail(std::string(HTTP_CANCELLED));
  // Copied because the renewal's thread may outlive the caller's string.
  std::optional<std::string> rejected;
  if (rejected_token) rejected = *rejected_token;
  // A renewal joined under way may have been started for expiry alone and
  // bring back the very token the service refused: then one of our own.
  for (int round = 0;; ++round) {
    auto renewal = join_renewal(auth_path, clock, rejected);
    if (!renewal) return fail(renewal.error());
    auto renewed = wait_for_renewal(**renewal, cancel);
    // If T1 was refused and the joined renewal found T1 still fresh, it answers T1 and a second
    // round begins. That round's answer is returned whatever it is, which bounds the loop.
    if (renewed && rejected && renewed->access_token == *rejected && round == 0) continue;
    return renewed;
  }
}

void remember_model(const fs::path& auth_path, const std::string& model) {
  // The record is read again under the lock, so tokens renewed in the meantime are not overwritten
  // with older ones.
  FileLock lock(auth_path);
  auto record = load_auth(auth_path);
  if (!record) return;
  record->model = model;
  (void)save_auth(auth_path, *record);
}

}  // namespace brinvel

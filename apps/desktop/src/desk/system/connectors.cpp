/*
 * Keeps the connector rows in step with the token files on disk. A sign-in asks the account
 * service for a link, marks the provider's rows as waiting and polls on a detached thread until a
 * token is saved or the attempt ends. A refresh rebuilds the rows from the files, and
 * disconnecting removes a file. Threads and views meet only in the shared slot.
 */
#include "desk/system/connectors.h"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "account.h"
#include "base/files.h"
#include "base/home_file.h"
#include "base/http.h"
#include "base/process.h"
#include "base/text.h"
#include "config.h"
#include "desk/system/settings.h"

namespace brinvel {

namespace {

using Tag = ConnectorStatus::Tag;

// One account can serve several rows, so status changes go to the whole list.
struct Provider {
  std::string id;
  std::vector<size_t> rows;
};

// Any index other than 3 or 4 counts as Google, whose single account covers rows 0 to 2.
Provider provider_of_row(size_t index) {
  if (index == 3) return {"github", {3}};
  if (index == 4) return {"notion", {4}};
  return {"google", {0, 1, 2}};
}

std::string default_label(const std::string& id) {
  if (id == "google") return "Google account";
  if (id == "github") return "GitHub account";
  return "Notion workspace";
}

void set_rows(const ConnectorSlot& slot, const std::vector<size_t>& rows, const ConnectorStatus& status) {
  slot->with([&](ConnectorRows& r) {
    for (size_t i : rows) r[i] = status;
  });
}

}  // namespace

std::filesystem::path connector_file_path(const std::string& id) {
  return desk_home_dir() / "connectors" / fmt::format("{}.json", id);
}

// A file that can't be read or parsed, or that holds neither name, gives nothing; callers then put
// a general label in its place.
std::optional<std::string> connector_account_name(const std::string& id) {
  auto text = read_home_file(connector_file_path(id));
  if (!text) return std::nullopt;
  auto v = parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  for (const char* key : {"account", "workspace_name"})
    if (const std::string* name = json_text(*v, key)) return *name;
  return std::nullopt;
}

// The file's existence alone decides Connected, even when signed out of Brinvel or when no name
// can be read from it.
ConnectorStatus connector_status(bool signed_in, const std::string& id, const std::string& label) {
  struct stat st{};
  if (::stat(connector_file_path(id).c_str(), &st) == 0)
    return {Tag::Connected, connector_account_name(id).value_or(label)};
  if (signed_in) return {Tag::NotConnected, ""};
  return {Tag::Unavailable, "Sign in to Brinvel to connect"};
}

// Looks for the account name in the output of the gh tool, waiting at most 20 seconds for it.
std::optional<std::string> gh_cli_account() {
  auto out = run_process({.argv = {"gh", "auth", "status", "--hostname", BRINVEL_GITHUB_HOST}}, {.timeout_ms = 20'000});
  if (!out) return std::nullopt;
  std::string text = sanitize_utf8(out->out) + sanitize_utf8(out->err);
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    size_t at = line.find(" account ");
    // The length of " account "; the other wording, " as ", has 4 characters.
    size_t skip = 9;
    if (at == std::string_view::npos) {
      at = line.find(" as ");
      skip = 4;
    }
    if (at == std::string_view::npos) continue;
    std::string_view after = trim_start(line.substr(at + skip));
    // A line ending in "account octo (keyring)" gives "octo"; brackets around the word itself are
    // stripped next.
    std::string_view word = after.substr(0, after.find_first_of(" \t\r"));
    while (!word.empty() && (word.front() == '(' || word.front() == ')')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '(' || word.back() == ')')) word.remove_suffix(1);
    // The first line with either wording settles the answer, and a name counts only if gh exited
    // with success.
    if (word.empty() || !out->status.success()) return std::nullopt;
    return std::string(word);
  }
  return std::nullopt;
}

void refresh_connector_status_task(const ConnectorSlot& slot) {
  bool signed_in = account_token().has_value();
  ConnectorStatus google = connector_status(signed_in, "google", "Google account");
  ConnectorStatus github = connector_status(signed_in, "github", "GitHub account");
  // gh is started only when there is no GitHub token file, so its account can show as connected
  // without one.
  if (github.tag != Tag::Connected)
    if (auto name = gh_cli_account()) github = {Tag::Connected, *name};
  ConnectorStatus notion = connector_status(signed_in, "notion", "Notion workspace");
  slot->set({google, google, google, github, notion});
}

void spawn_connector_status_refresh(const ConnectorSlot& slot) {
  // The lambda copies the slot, which keeps the shared rows alive for the detached thread.
  std::thread([slot] { refresh_connector_status_task(slot); }).detach();
}

Result<std::string> start_connector_sign_in(size_t index, const ConnectorSlot& slot, std::shared_ptr<Clock> clock) {
  Provider p = provider_of_row(index);
  auto reply = account_post("/api/desktop/connect/start", json{{"provider", p.id}});
  if (!reply) {
    if (reply.error() == "signed_out") return fail("Sign in to Brinvel first");
    if (reply.error().find("503") != std::string::npos) return fail("This connector isn't available yet");
    return fail(reply.error());
  }
  std::string state = json_str(*reply, "state"), url = json_str(*reply, "url");
  // Checked before any row changes, so a refused reply leaves the rows as they were.
  if (state.empty() || !url.starts_with("https://")) return fail("Brinvel returned an invalid sign-in link");
  // Set before the thread starts; the other way round, Waiting could overwrite the poll's final
  // status.
  set_rows(slot, p.rows, {Tag::Waiting, ""});
  std::thread([state, p, slot, clock] { poll_connector_sign_in(state, p.id, p.rows, slot, clock); }).detach();
  return url;
}

void poll_connector_sign_in(const std::string& state, const std::string& id, const std::vector<size_t>& rows,
                            const ConnectorSlot& slot, const std::shared_ptr<Clock>& clock) {
  // This outcome stands both when the attempts run out and when the service answers "expired".
  Result<std::string> outcome = fail("Sign-in timed out. Try again.");
  // 300 waits of 2 seconds make ten minutes, plus the time the requests take.
  for (int i = 0; i < 300; ++i) {
    clock->sleep_ms(2000);
    auto reply = account_post("/api/desktop/connect/poll", json{{"state", state}});
    // A failed request only uses up one attempt, so a short network loss doesn't end the sign-in.
    if (!reply) continue;
    std::string status = json_str(*reply, "status");
    if (status == "connected") {
      // A missing token becomes a null value, which save_connector_token refuses.
      auto token = reply->is_object() && reply->contains("token") ? (*reply)["token"] : json();
      outcome = save_connector_token(id, std::move(token));
      break;
    }
    if (status == "failed") {
      outcome = fail(json_str(*reply, "error", "Sign-in failed"));
      break;
    }
    if (status == "expired") break;
  }
  set_rows(slot, rows, outcome ? ConnectorStatus{Tag::Connected, *outcome} : ConnectorStatus{Tag::Unavailable, outcome.error()});
}

Result<std::string> save_connector_token(const std::string& id, json token) {
  // A "connected" answer must carry the provider's token object; storing
  // anything else would show a connection that does not work.
  if (!token.is_object()) return fail("Sign-in failed");
  // The login is fetched so the row can show a name. If the lookup fails, the token is still saved
  // and the general label is used.
  if (id == "github") {
    HttpOptions options = service_http_options();
    options.fail_on_error_status = true;
    options.max_body_bytes = 4 << 20;
    HttpClient client(options);
    auto resp = client.get(service_origins().github_api + "/user",
                           {{"Authorization", fmt::format("Bearer {}", json_str(token, "access_token"))},
                            {"User-Agent", "Brinvel"}});
    if (resp) {
      if (auto user = parse_json(resp->body)) token["account"] = user->is_object() && user->contains("login") ? (*user)["login"] : json();
    }
  }
  auto path = connector_file_path(id);
  (void)create_dirs(path.parent_path(), 0700);
  // The file holds an access token, so only its owner may read or write it. The result of
  // create_dirs is ignored because a missing directory makes this write fail and report.
  if (auto r = write_file_atomic(path, dump_compact(token), {.mode = 0600, .force_mode = true}); !r) return fail(r.error());
  // The name is read back from the saved file, as a later refresh does.
  return connector_account_name(id).value_or(default_label(id));
}

void disconnect_connector(size_t index, const ConnectorSlot& slot) {
  Provider p = provider_of_row(index);
  std::error_code ec;
  // The error_code form doesn't throw, and a file that was already gone counts as disconnected.
  std::filesystem::remove(connector_file_path(p.id), ec);
  // A file that is still there keeps the account connected: say why.
  ConnectorStatus status{Tag::NotConnected, ""};
  if (ec && ec != std::errc::no_such_file_or_directory)
    status = {Tag::Connected, fmt::format("{} (couldn't disconnect: {})",
                                          connector_account_name(p.id).value_or(default_label(p.id)), ec.message())};
  set_rows(slot, p.rows, status);
}

}  // namespace brinvel

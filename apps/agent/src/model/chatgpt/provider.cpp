/*
 * Answers one model request by trying candidates until the backend opens a stream. The outer loop
 * of ChatGptProvider::stream walks the models and the inner one walks the tokens, with at most one
 * forced renewal per model. Only an error that reads as a model refusal moves on to the next
 * candidate; other errors end the call. The model that worked is written to the sign-in record,
 * where the next call finds it as an early candidate.
 */
#include "model/chatgpt/provider.h"

#include <algorithm>

#include "base/encoding.h"
#include "model/chatgpt/responses.h"

namespace brinvel {

namespace {

constexpr std::string_view USAGE_LIMIT = "Your ChatGPT plan's usage limit is reached for now. Try later or switch model.";

// The backend's ways of saying it does not serve a model.
bool is_model_refusal(std::string_view error) {
  // A case-sensitive match on the error text, and the sole test for going on to another model.
  return error.contains("not supported") || error.contains("model_not_found") || error.contains("does not exist");
}

}  // namespace

std::string chatgpt_responses_url() { return chatgpt_settings().backend_base + "/backend-api/codex/responses"; }

// With "auto" and a stored "gpt-5.6" the result is "gpt-5.6" followed by the other four fallbacks,
// since its second appearance is dropped. The fallbacks keep the list from ever being empty.
std::vector<std::string> chatgpt_candidates(const std::string& model, const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  auto add = [&](std::string_view m) {
    if (std::find(out.begin(), out.end(), m) == out.end()) out.emplace_back(m);
  };
  if (model != "auto") add(model);
  if (stored) add(*stored);
  for (auto m : CHATGPT_FALLBACK_MODELS) add(m);
  return out;
}

HttpHeaders chatgpt_request_headers(const Auth& auth, const std::string& session_id) {
  return {{"authorization", "Bearer " + auth.access_token},
          {"chatgpt-account-id", auth.account_id},
          {"openai-beta", "responses=experimental"},
          {"originator", "brinvel"},
          {"session_id", session_id},
          {"accept", "text/event-stream"}};
}

Result<std::shared_ptr<ChatGptProvider>> chatgpt_provider_new(std::string model, fs::path auth_path) {
  // Only the presence of a readable record is tested; expiry is left to usable_auth at each call.
  if (!load_auth(auth_path)) return fail("Sign in with ChatGPT first (Settings > Models).");
  auto p = std::make_shared<ChatGptProvider>();
  p->model = std::move(model);
  p->auth_path = std::move(auth_path);
  p->http_client = std::make_unique<HttpClient>(provider_http_options());
  return p;
}

json ChatGptProvider::request_body(const ModelRequest& request) const {
  json tools = json::array();
  for (const auto& t : request.tools) tools.push_back(responses_tool_def(t));
  json body = {{"model", model},
               {"instructions", request.system},
               {"input", to_responses_input(request.messages)},
               {"tools", std::move(tools)},
               {"tool_choice", "auto"},
               {"parallel_tool_calls", false},
               {"store", false},
               {"stream", true}};
  if (effort) body["reasoning"] = {{"effort", *effort}, {"summary", "auto"}};
  return body;
}

Result<ModelReply> ChatGptProvider::stream(const ModelRequest& request, const DeltaCallback& on_delta) {
  json body = request_body(request);
  // Twelve bytes encode to 16 characters without padding. The id is drawn once, so retries and
  // later candidates of this call share it.
  auto id_bytes = random_bytes(12);
  if (!id_bytes) return fail(id_bytes.error());
  std::string session_id = base64url_encode(*id_bytes);

  std::optional<std::string> stored;
  if (auto a = load_auth(auth_path)) stored = a->model;
  const std::string url = chatgpt_responses_url();
  const PostOptions post{.clock = clock, .cancel = request.cancel, .stall_timeout_ms = stall_timeout_ms};

  std::string last_error;
  for (const auto& candidate : chatgpt_candidates(model, stored)) {
    // Replaces the name request_body put in, which may be "auto".
    body["model"] = candidate;
    std::optional<std::string> refused_token;  // set once: one forced renewal per candidate
    std::string error;
    for (;;) {
      // A Stop pressed during a renewal ends the call at once; the renewal
      // still saves the tokens it brings.
      auto auth = usable_auth(auth_path, clock, refused_token ? &*refused_token : nullptr, request.cancel);
      if (!auth) {
        error = auth.error();
        break;
      }
      auto opened = post_json_with_retry(*http_client, url, chatgpt_request_headers(*auth, session_id), body, post);
      if (opened) {
        // An unset `stored` differs from any candidate, so the first success is saved; after that
        // the file is written only when the model changes.
        if (candidate != stored) remember_model(auth_path, candidate);
        BufferedReader reader(*opened, BufferedReader::DEFAULT_CAPACITY);
        // Once a stream is open its result is final: deltas may have reached the caller, so no
        // other candidate is tried.
        return read_responses_events(reader, on_delta);
      }
      error = opened.error();
      // A 401 on T1 sends T1 back as refused, which makes usable_auth renew it. A second 401 finds
      // refused_token set and falls through to end the call.
      if (!refused_token && error.starts_with("API 401")) {
        refused_token = auth->access_token;
        continue;
      }
      // The replacement text does not match a model refusal, so a spent limit stops the loop
      // instead of trying each model in turn.
      if (error.starts_with("API 429")) error = USAGE_LIMIT;
      break;
    }
    if (!is_model_refusal(error)) return fail(error);
    last_error = std::move(error);
  }
  return fail(last_error);
}

}  // namespace brinvel

// The model provider that answers with the user's ChatGPT plan, through the
// ChatGPT backend's Responses endpoint and the stored sign-in record. The
// user's model is only the first candidate: a model the backend refuses gives
// way to the one that answered last time and then to a fixed list.
#pragma once
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "model/chatgpt/auth.h"
#include "model/post.h"
#include "model/provider.h"

namespace brinvel {

inline constexpr std::array<std::string_view, 5> CHATGPT_FALLBACK_MODELS = {
    "gpt-6.2-astra", "gpt-6.2-sol", "gpt-6.1-sol", "gpt-6-luna", "gpt-5.6"};

class ChatGptProvider : public ModelProvider {
 public:
  std::string model;  // "auto": the user named none
  fs::path auth_path;
  std::optional<std::string> effort;
  std::unique_ptr<HttpClient> http_client;
  // Seams for tests: the clock of token expiry and retry waits, the no-byte limit.
  std::shared_ptr<Clock> clock = system_clock();
  int64_t stall_timeout_ms = MODEL_STALL_MS;

  Result<ModelReply> stream(const ModelRequest& request, const DeltaCallback& on_delta) override;
  std::string model_name() const override { return model; }
  bool compacts_server_side() const override { return false; }

  // The request body of one call, "model" set to `model`.
  json request_body(const ModelRequest& request) const;
};

// Fails with "Sign in with ChatGPT first (Settings > Models)." when no record
// is stored; `effort` is unset until the caller sets it.
Result<std::shared_ptr<ChatGptProvider>> chatgpt_provider_new(std::string model, fs::path auth_path);

// The Responses endpoint under the configured backend host.
std::string chatgpt_responses_url();
// The models to try in order: the user's (unless "auto"), the stored one,
// then the fallback list, each once.
std::vector<std::string> chatgpt_candidates(const std::string& model, const std::optional<std::string>& stored);
// The request headers, in the order they are sent.
HttpHeaders chatgpt_request_headers(const Auth& auth, const std::string& session_id);

}  // namespace brinvel

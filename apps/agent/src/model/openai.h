// The provider for every service that speaks the OpenAI chat-completions
// protocol (the account's included AI, OpenAI, xAI, Gemini, DeepSeek,
// OpenRouter): history conversion, the streamed request, and the reader that
// turns the chunk stream back into a Messages-shaped reply.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "model/post.h"
#include "model/provider.h"

namespace brinvel {

class OpenAiCompatProvider : public ModelProvider {
 public:
  std::string model;
  std::string base_url;  // without trailing '/'
  std::string key;       // sent as a bearer token
  std::optional<std::string> effort;
  std::unique_ptr<HttpClient> http_client;
  // true: "usage": {"include": true} and "reasoning": {"effort"}; false:
  // "stream_options": {"include_usage": true} and "reasoning_effort".
  bool router_dialect = true;
  // Seams for tests: the clock of the retry waits and the no-byte limit.
  std::shared_ptr<Clock> clock = system_clock();
  int64_t stall_timeout_ms = MODEL_STALL_MS;

  Result<ModelReply> stream(const ModelRequest& request, const DeltaCallback& on_delta) override;
  std::string model_name() const override { return model; }
  bool compacts_server_side() const override { return false; }

  // The request body of one call.
  json request_body(const ModelRequest& request) const;
};

// Never fails; `effort` unset and `router_dialect` true until the caller sets them.
std::shared_ptr<OpenAiCompatProvider> openai_compat_new(std::string model, std::string base_url, std::string key);

// The "text" strings of the {"type": "text"} blocks, joined with nothing between.
std::string text_of_blocks(const json& blocks);
std::vector<json> to_chat_messages(std::string_view system, const std::vector<json>& messages);
json chat_tool_def(const json& tool);

Result<ModelReply> read_chat_completions_events(BufferedReader& reader, const DeltaCallback& on_delta);

}  // namespace brinvel

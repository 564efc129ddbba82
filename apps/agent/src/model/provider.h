// The interface through which the agent reaches a language model. One call of
// `stream` is one streamed request; fragments reach `on_delta` as they arrive
// and the whole assistant turn comes back in the Messages shape.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel {

struct ModelRequest {
  std::string system;
  std::vector<json> tools;     // tool definitions as the agent built them
  std::vector<json> messages;  // the conversation history
  // Set by the turn's Stop: a provider aborts its running request soon after.
  const std::atomic<bool>* cancel = nullptr;
};

struct ModelReply {
  std::vector<json> content;  // content blocks in the Messages shape
  std::string stop_reason;
  json usage = json::object();
};

// A piece of the reply's text or reasoning, valid during the callback only.
struct StreamText {
  std::string_view text;
};
struct StreamThinking {
  std::string_view text;
};
struct StreamToolStart {
  std::string id;
  std::string name;
};
using StreamEvent = std::variant<StreamText, StreamThinking, StreamToolStart>;

// An event lives for the call only: a callback that keeps its text copies it,
// so a reader can hand out each piece in place, without copying it.
using DeltaCallback = std::function<void(const StreamEvent&)>;

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // Blocks until the stream ends or fails; may be called from several threads
  // at once (subagents share their parent's provider).
  virtual Result<ModelReply> stream(const ModelRequest& request, const DeltaCallback& on_delta) = 0;
  virtual std::string model_name() const = 0;
  virtual bool compacts_server_side() const = 0;
};

using ProviderHandle = std::shared_ptr<ModelProvider>;

}  // namespace brinvel

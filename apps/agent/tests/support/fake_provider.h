// A scripted ModelProvider for tests: it replays a list of replies (text,
// thinking, tool calls, stop reasons, usage), records every request it gets,
// and can fail, stall until the request is cancelled, or wait for a signal.
// Safe to call from several threads at once.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/provider.h"

namespace brinvel::testing {

// A one-shot signal: wait() blocks until fire(). Waits give up after a
// generous deadline so a broken test fails instead of hanging.
class Signal {
 public:
  void fire();
  bool fired() const;
  // True when fired before the deadline.
  bool wait(int timeout_ms = 10000) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

struct FakeReply {
  std::vector<json> content;  // content blocks in the Messages shape
  std::string stop_reason = "end_turn";
  json usage = json::object();
  // Fragments handed to on_delta; when absent they are made from `content`
  // (text, thinking and tool_use blocks become Text, Thinking, ToolStart).
  std::optional<std::vector<StreamEvent>> deltas;
  // Fail with this text after the fragments.
  std::optional<std::string> error;
  // Fired when the call has begun (after recording the request).
  std::shared_ptr<Signal> started;
  // The call waits for this before streaming anything.
  std::shared_ptr<Signal> release;
  // The call blocks until the request's cancel flag is set, then fails with
  // "network: request cancelled", as a real provider aborting its request.
  bool stall = false;
};

// Reply builders.
json text_block(const std::string& text);
json thinking_block(const std::string& thinking);
json tool_use_block(const std::string& id, const std::string& name, json input);
json usage_of(uint64_t input_tokens, uint64_t output_tokens = 0);
FakeReply text_reply(const std::string& text, std::string stop_reason = "end_turn");
FakeReply tool_reply(std::vector<json> tool_uses, std::string stop_reason = "tool_use");
FakeReply error_reply(const std::string& error);

class FakeProvider : public ModelProvider {
 public:
  explicit FakeProvider(std::string model = "fake-model", bool server_side = false)
      : model_(std::move(model)), server_side_(server_side) {}

  // Replies are taken in order; calls beyond the script fail with
  // "fake provider: no scripted reply left".
  void push(FakeReply reply);
  void push_all(std::vector<FakeReply> replies);
  // Answers every call instead of the script (for replies that depend on the
  // request, e.g. parallel subagents).
  void set_responder(std::function<FakeReply(const ModelRequest&)> responder);

  Result<ModelReply> stream(const ModelRequest& request, const DeltaCallback& on_delta) override;
  std::string model_name() const override { return model_; }
  bool compacts_server_side() const override { return server_side_; }

  // Copies of every request, in call order (the cancel pointer is kept as given).
  std::vector<ModelRequest> requests() const;
  size_t calls() const;
  size_t remaining() const;

 private:
  std::string model_;
  bool server_side_;
  mutable std::mutex m_;
  std::deque<FakeReply> script_;
  std::function<FakeReply(const ModelRequest&)> responder_;
  std::vector<ModelRequest> requests_;
};

}  // namespace brinvel::testing

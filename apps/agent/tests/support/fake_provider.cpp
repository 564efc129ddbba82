/*
 * Plays prepared replies back to the code under test and keeps a copy of each request it receives.
 * A test queues replies or installs a responder first. stream() then records the request and picks
 * the reply under the mutex, and works through the reply's signals, stall, fragments and error
 * with the mutex released. Signals shared between a reply and the test let another thread act at a
 * known point of a running call.
 */
#include "support/fake_provider.h"

#include <chrono>
#include <thread>

namespace brinvel::testing {

void Signal::fire() {
  {
    std::lock_guard g(m_);
    fired_ = true;
  }
  // The flag was set under the lock, so a waiter cannot check it and then miss this wake-up.
  // Notifying after the unlock spares woken threads from blocking on m_ again.
  cv_.notify_all();
}

bool Signal::fired() const {
  std::lock_guard g(m_);
  return fired_;
}

bool Signal::wait(int timeout_ms) const {
  std::unique_lock g(m_);
  // The predicate is checked before sleeping, so a wait that starts after fire() returns true at
  // once, and a spurious wake-up does not count as a signal.
  return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return fired_; });
}

json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

json thinking_block(const std::string& thinking) {
  return {{"type", "thinking"}, {"thinking", thinking}, {"signature", "sig"}};
}

json tool_use_block(const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

json usage_of(uint64_t input_tokens, uint64_t output_tokens) {
  return {{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
}

FakeReply text_reply(const std::string& text, std::string stop_reason) {
  FakeReply r;
  r.content = {text_block(text)};
  r.stop_reason = std::move(stop_reason);
  return r;
}

FakeReply tool_reply(std::vector<json> tool_uses, std::string stop_reason) {
  FakeReply r;
  r.content = std::move(tool_uses);
  r.stop_reason = std::move(stop_reason);
  return r;
}

FakeReply error_reply(const std::string& error) {
  FakeReply r;
  r.error = error;
  return r;
}

void FakeProvider::push(FakeReply reply) {
  std::lock_guard g(m_);
  script_.push_back(std::move(reply));
}

void FakeProvider::push_all(std::vector<FakeReply> replies) {
  std::lock_guard g(m_);
  for (auto& r : replies) script_.push_back(std::move(r));
}

void FakeProvider::set_responder(std::function<FakeReply(const ModelRequest&)> responder) {
  std::lock_guard g(m_);
  responder_ = std::move(responder);
}

std::vector<ModelRequest> FakeProvider::requests() const {
  std::lock_guard g(m_);
  return requests_;
}

size_t FakeProvider::calls() const {
  std::lock_guard g(m_);
  return requests_.size();
}

size_t FakeProvider::remaining() const {
  std::lock_guard g(m_);
  return script_.size();
}

namespace {

// A string member of a block, as a view into the block.
std::string_view str_in(const json& b, const char* key) {
  auto it = b.find(key);
  // A missing key or a value that is not a string gives an empty view. get_ref matters here: a
  // copied string would die on return and leave the view dangling.
  return it != b.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view{};
}

// The events of the reply's blocks; their texts point into `content`.
std::vector<StreamEvent> deltas_of(const std::vector<json>& content) {
  std::vector<StreamEvent> out;
  for (const auto& b : content) {
    std::string type = json_str(b, "type");
    // A block of another type adds no event.
    if (type == "text") out.push_back(StreamText{str_in(b, "text")});
    else if (type == "thinking") out.push_back(StreamThinking{str_in(b, "thinking")});
    else if (type == "tool_use") out.push_back(StreamToolStart{json_str(b, "id"), json_str(b, "name")});
  }
  return out;
}

}  // namespace

Result<ModelReply> FakeProvider::stream(const ModelRequest& request, const DeltaCallback& on_delta) {
  FakeReply reply;
  std::function<FakeReply(const ModelRequest&)> responder;
  bool scripted = false;
  {
    std::lock_guard g(m_);
    requests_.push_back(request);
    // Copied so that it can run without the mutex: a responder may then call requests() or calls()
    // without deadlock, and parallel calls do not wait for one another.
    responder = responder_;
    // While a responder is set the script is left alone, so remaining() does not go down.
    if (!responder && !script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
      scripted = true;
    }
  }
  if (responder) reply = responder(request);
  else if (!scripted) return fail("fake provider: no scripted reply left");

  // Fired before the wait on `release`, so a test can wait for `started`, act while the call is
  // held, and then let it go on.
  if (reply.started) reply.started->fire();
  if (reply.release && !reply.release->wait()) return fail("fake provider: never released");
  if (reply.stall) {
    // Poll the flag as a real transfer loop would between reads.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A request without a cancel flag cannot end this loop early and runs into the 10 s deadline.
    while (!(request.cancel && request.cancel->load())) {
      if (std::chrono::steady_clock::now() > deadline) return fail("fake provider: stalled call never cancelled");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return fail("network: request cancelled");
  }
  // Deltas that are present but empty send nothing; only absent ones are made from the content.
  // Those made here hold views into reply.content, so it may be moved out only after this loop.
  for (auto& d : reply.deltas ? *reply.deltas : deltas_of(reply.content)) on_delta(d);
  if (reply.error) return fail(*reply.error);
  return ModelReply{std::move(reply.content), std::move(reply.stop_reason), std::move(reply.usage)};
}

}  // namespace brinvel::testing

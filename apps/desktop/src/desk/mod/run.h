// The UI-thread operations that drive a session's agent: sending a message
// (the first send builds the provider, the agent and the worker), Stop, the
// answer to a tool approval, and the provider choice for a catalogue row.
// None of them waits for the worker.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "desk/mod/session.h"
#include "model/provider.h"

namespace brinvel {

// One composer attachment: a name and its content, a "data:<type>;base64,<data>"
// URL for a picture or the whole text of a text file.
struct ImageAttachment {
  std::string name;
  std::string content;
};

void send_message(DeskSession& session, std::string text, std::vector<ImageAttachment> images,
                  uint64_t model_index, std::string effort, uint8_t mode, double now);
void stop_run(DeskSession& session);
void answer_approval(DeskSession& session, bool allow);

// "max" becomes "high"; anything else is passed on.
std::string effort_param(std::string_view effort);
// The provider for MODELS[min(index, 21)], or the text telling the user what
// to set up.
Result<ProviderHandle> provider_for_model(uint64_t index, std::string_view effort);

// Tests build providers through this instead of the catalogue; empty restores it.
using ProviderFactory = std::function<Result<ProviderHandle>(uint64_t index, std::string_view effort)>;
void set_provider_factory_for_tests(ProviderFactory factory);

// Tests start worker threads through this; false means the thread could not
// be started. Empty restores real threads.
using WorkerSpawner = std::function<bool(std::function<void()> body)>;
void set_worker_spawner_for_tests(WorkerSpawner spawner);

// The user entry's text: the message, then "[name]" per image on its own line.
std::string message_display_text(std::string_view text, const std::vector<ImageAttachment>& images);
// The content of the run request: the text as a JSON string, or with images
// an array of image blocks (well-formed data URLs only) and a text block.
json message_content(const std::string& expanded, const std::vector<ImageAttachment>& images);

// The desk's tool approver, on the worker thread: posts an Approval event and
// waits for the user's answer. Refuses at once when the turn was stopped,
// when the desk no longer listens, or when the answer never comes.
class DeskApprover : public ToolApprover {
 public:
  explicit DeskApprover(std::shared_ptr<Channel<RunEvent>> events) : events_(std::move(events)) {}
  // The running request's flag; set before each turn.
  void set_cancel(CancelFlag cancel) { cancel_ = std::move(cancel); }
  bool decide(const std::string& name, const json& input) override;

 private:
  std::shared_ptr<Channel<RunEvent>> events_;
  CancelFlag cancel_;
};

// true refuses the call.
bool request_approval(Channel<RunEvent>& events, const std::atomic<bool>* cancel, const std::string& name,
                      const json& input);

}  // namespace brinvel

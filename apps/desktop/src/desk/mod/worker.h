// A session's agent worker: the thread that owns the session's agent, runs
// each requested turn and reports back over the event channel, and the
// per-frame draining of that channel into the session's transcript.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "desk/mod/session.h"

namespace brinvel {

// Written by the desk frame every frame from the settings; read by workers
// once per turn.
extern std::atomic<uint64_t> MAX_MODEL_CALLS;
extern std::atomic<bool> REFLECT;

inline constexpr std::string_view WORKER_GONE_TEXT = "The agent stopped unexpectedly.";

// What send_message hands the worker thread.
struct WorkerStart {
  std::shared_ptr<Channel<RunEvent>> events;
  std::shared_ptr<Channel<RunRequest>> requests;
  std::string effort;
  fs::path folder;
  Agent agent;
  std::optional<std::string> session_id;
  uint64_t model_index = 0;
  std::shared_ptr<WorkerLife> life;
};

// The worker thread's body; returns when the request channel closes or the
// desk stops listening. Never throws.
void agent_worker(WorkerStart start);
// The turn's event sink: forwards the event; a failed send is ignored.
void forward_run_event(Channel<RunEvent>& events, AgentEvent event);

// Drains the session's events into its transcript; true when any was taken.
bool pump_agent_events(DeskSession& session);
// The input-token sum of a usage object, or none when it counts nothing.
std::optional<uint64_t> usage_context_tokens(const json& usage);

}  // namespace brinvel

/*
 * Runs an agent on its own thread and carries its results back to a session. The worker side
 * blocks on the request channel, rebuilds the agent when its model, effort or tools no longer
 * match, runs one turn and ends it with a Done event. The desk side drains the event channel
 * without blocking and updates the session's transcript, busy flag and pending approval. The two
 * sides meet only through the channels, the cancel flags and a few atomics.
 */
#include "desk/mod/worker.h"

#include <exception>

#include <fmt/format.h>

#include "desk/browser/browser.h"
#include "desk/mcp/servers.h"
#include "desk/mod/run.h"
#include "desk/system/models.h"
#include "store.h"
#include "transcript.h"

namespace brinvel {

std::atomic<uint64_t> MAX_MODEL_CALLS{60};
std::atomic<bool> REFLECT{true};

void forward_run_event(Channel<RunEvent>& events, AgentEvent event) {
  // Each alternative is moved out and wrapped as a RunEvent of the same type, so an event type
  // added to AgentEvent must be added to RunEvent too.
  std::visit([&](auto&& e) { (void)events.send(RunEvent(std::move(e))); }, std::move(event));
}

namespace {

// What the current agent was built with. A request that differs in any of the three makes
// run_worker build a new agent.
struct WorkerBuild {
  uint64_t model_index;
  std::string effort;
  uint64_t generation;
};

void run_worker(WorkerStart& w) {
  WorkerBuild built{w.model_index, w.effort, TOOLS_GENERATION.load()};
  DeskApprover approver(w.events);
  while (auto request = w.requests->recv()) {
    // Read before the rebuild and stored only after the turn, so tools that change while the agent
    // is being built or run still cause a rebuild at the next request.
    uint64_t generation = TOOLS_GENERATION.load();
    if (request->model_index != built.model_index || request->effort != built.effort ||
        generation != built.generation) {
      auto provider = provider_for_model(request->model_index, request->effort);
      Result<Agent> agent = provider ? resume_agent(*provider, home_dir(), w.folder, default_agent_config(),
                                                    w.session_id.value_or(""))
                                     : Result<Agent>(fail(provider.error()));
      if (!agent) {
        // A failed build still answers the turn with Done. The old agent and its build record stay
        // as they were, so a later request with the same values tries again.
        if (!w.events->send(run_event::Done{fail(agent.error())})) return;
        continue;
      }
      add_tools(*agent, browser_tools());
      add_tools(*agent, mcp_tools());
      w.agent = std::move(*agent);
      built.model_index = request->model_index;
      built.effort = request->effort;
    }
    // Set after any rebuild, because a new agent starts from the default configuration.
    w.agent.config.mode = request->mode;
    w.agent.config.max_model_calls = MAX_MODEL_CALLS.load();
    w.agent.config.reflect = REFLECT.load();
    approver.set_cancel(request->cancel);
    auto events = w.events;
    EventSink sink = [events](AgentEvent e) { forward_run_event(*events, std::move(e)); };
    TurnResult result = run_with_reflection(w.agent, request->content, approver, *request->cancel, sink);
    Result<std::string> done = result ? Result<std::string>(result->text) : Result<std::string>(fail(result.error()));
    if (!w.events->send(run_event::Done{std::move(done)})) return;
    built.generation = generation;
  }
}

}  // namespace

void agent_worker(WorkerStart start) {
  try {
    run_worker(start);
  } catch (const std::exception& e) {
    (void)start.events->send(run_event::Done{fail(fmt::format("The agent failed: {}", e.what()))});
  } catch (...) {
    (void)start.events->send(run_event::Done{fail("The agent failed.")});
  }
  // The desk sees the closed channel and lets go of this worker.
  start.events->close();
  start.requests->close_and_take();
  // Held apart from start so that end() runs after the agent and its tools are destroyed.
  auto life = std::move(start.life);
  { WorkerStart gone = std::move(start); }  // the agent and its tools go before the file may
  if (life) life->end();
}

std::optional<uint64_t> usage_context_tokens(const json& usage) {
  // 1200 input_tokens with 8000 cache_read_input_tokens gives 9200. A missing key adds nothing.
  uint64_t sum = 0;
  for (std::string_view key : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens",
                               "prompt_tokens"})
    sum += json_uint(usage, key).value_or(0);
  if (sum == 0) return std::nullopt;
  return sum;
}

namespace {

ErrorSource error_source(uint64_t model_index) {
  // An index past the end of MODELS counts as its last entry.
  return MODELS[std::min<uint64_t>(model_index, MODELS.size() - 1)].provider == 0 ? ErrorSource::AccountService
                                                                                  : ErrorSource::OtherService;
}

void append_error_once(DeskSession& session, std::string text) {
  // Only the last entry is compared, so the same error can appear again once something else has
  // been added.
  if (!session.transcript.empty())
    if (auto* last = std::get_if<entry::Error>(&session.transcript.back()); last && last->text == text) return;
  session.transcript.push_back(entry::Error{std::move(text)});
}

// The last Approval entry still waiting, if any.
entry::Approval* last_pending_approval(DeskSession& session) {
  for (auto it = session.transcript.rbegin(); it != session.transcript.rend(); ++it)
    if (auto* a = std::get_if<entry::Approval>(&*it); a && a->answer == 2) return a;
  return nullptr;
}

}  // namespace

bool pump_agent_events(DeskSession& session) {
  if (!session.worker) return false;
  ensure_transcript_loaded(session);
  WorkerLink& link = *session.worker;
  // Read before draining: everything sent before the close is then taken.
  bool worker_gone = link.events->closed();
  bool took = false;
  while (auto item = link.events->try_recv()) {
    took = true;
    const OpenTurn* turn = link.turns.empty() ? nullptr : &link.turns.front();
    ErrorSource source = error_source(turn ? turn->model_index : 0);
    std::visit(
        [&](auto&& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, event::Usage>) {
            // Usage that counts nothing leaves the earlier figure in place.
            if (auto tokens = usage_context_tokens(e.usage)) session.context_tokens = *tokens;
          } else if constexpr (std::is_same_v<T, run_event::Approval>) {
            // A newer question replaces the old one, whose approver has refused.
            if (session.pending_reply) {
              session.pending_reply.reset();
              if (auto* old = last_pending_approval(session)) old->answer = 0;
            }
            bool stopped = turn && turn->cancel->load();
            session.transcript.push_back(entry::Approval{e.name, e.input, uint8_t(stopped ? 0 : 2)});
            if (stopped)
              e.reply.send(true);
            else
              session.pending_reply = std::move(e.reply);
          } else if constexpr (std::is_same_v<T, run_event::Done>) {
            session.busy = false;
            // Done ends the oldest turn. Later events then take their model and cancel flag from
            // the next one in the queue.
            if (!link.turns.empty()) link.turns.pop_front();
            if (!e.result) append_error_once(session, friendly_error_text(e.result.error(), source));
          } else {
            apply_agent_event(session.transcript, session.todos, AgentEvent(std::move(e)), source);
          }
        },
        std::move(*item));
  }
  if (worker_gone) {
    // The worker has ended: whatever it was doing will never finish.
    bool was_busy = session.busy;
    session.busy = false;
    session.pending_reply.reset();
    session.worker.reset();
    // A Done taken in the loop above clears busy, so a worker that already reported its failure
    // adds no second error here.
    if (was_busy) session.transcript.push_back(entry::Error{std::string(WORKER_GONE_TEXT)});
  }
  return took;
}

}  // namespace brinvel

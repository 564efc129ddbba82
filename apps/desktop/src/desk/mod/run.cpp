/*
 * Turns a message typed on the desk into a run request for a background agent, and carries Stop
 * and approval answers to it. The first send loads the stored transcript, picks a provider, builds
 * or resumes the agent and hands it to a detached thread; later sends queue requests on the same
 * link. Session and worker share a request channel, an event channel and a cancel flag per turn.
 * Approvals start on the worker, which posts a question with a reply sender and blocks until the
 * desk sends a bool, where true means refuse.
 */
#include "desk/mod/run.h"

#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "account.h"
#include "agent/commands.h"
#include "base/files.h"
#include "model/chatgpt/provider.h"
#include "desk/browser/browser.h"
#include "desk/mcp/servers.h"
#include "desk/mod/worker.h"
#include "desk/system/chatgpt.h"
#include "desk/system/models.h"
#include "desk/system/work_folder.h"
#include "model/anthropic.h"
#include "model/openai.h"
#include "store.h"

namespace brinvel {

// Provider choice -----------------------------------------------------------------

namespace {

// Guards factory_override. The factory is called with this lock held, so it must not call
// provider_for_model or the setter itself: the mutex is not recursive.
std::mutex factory_mutex;
ProviderFactory factory_override;

// Linear search by code; null when the table has no such provider, which catalogue_provider turns
// into an error text.
const ApiProvider* api_provider(uint8_t code) {
  for (const ApiProvider& p : API_PROVIDERS)
    if (p.code == code) return &p;
  return nullptr;
}

// An index past the table is clamped to the last row instead of failing, so a stale stored choice
// still yields a model.
Result<ProviderHandle> catalogue_provider(uint64_t index, std::string_view effort) {
  const ModelInfo& row = MODELS[std::min<uint64_t>(index, MODELS.size() - 1)];
  std::string model(row.id);
  switch (row.provider) {
    case 0: {
      // The account token stands in for an API key here, so without one the user is asked to sign
      // in before a provider is built.
      auto token = account_token();
      if (!token) return fail("Sign in to Brinvel to use the included AI.");
      auto p = openai_compat_new(model, account_base_url() + "/api/desktop/v1", *token);
      p->effort = effort_param(effort);
      return p;
    }
    case 1: {
      auto p = chatgpt_provider_new(model, chatgpt_auth_path());
      if (!p) return fail(p.error());
      (*p)->effort = effort_param(effort);
      return *p;
    }
    case 2: {
      // A stored key wins over the environment, which is tried when no key is stored. Both calls
      // get the effort unmapped, so "max" reaches them as "max" and not as "high".
      if (auto key = api_key(2)) return anthropic_with_key(model, std::string(effort), *key);
      auto p = anthropic_from_env(model, std::string(effort));
      if (!p) return fail(p.error());
      return *p;
    }
    default: {
      const ApiProvider* api = api_provider(row.provider);
      if (!api) return fail(fmt::format("Unknown provider {}", row.provider));
      auto key = api_key(row.provider);
      if (!key) return fail(fmt::format("Add your {} API key in Settings > Models.", api->name));
      auto p = openai_compat_new(model, std::string(api->api_base), *key);
      // Only the router rows (17 and up) take the router's usage request.
      p->router_dialect = index >= 17;
      // The other providers in this branch keep the effort their provider object was built with;
      // the user's choice is not applied to them.
      if (row.provider == 3 || row.provider == 7) p->effort = effort_param(effort);
      return p;
    }
  }
}

}  // namespace

std::string effort_param(std::string_view effort) { return effort == "max" ? "high" : std::string(effort); }

Result<ProviderHandle> provider_for_model(uint64_t index, std::string_view effort) {
  {
    std::lock_guard g(factory_mutex);
    if (factory_override) return factory_override(index, effort);
  }
  return catalogue_provider(index, effort);
}

void set_provider_factory_for_tests(ProviderFactory factory) {
  std::lock_guard g(factory_mutex);
  factory_override = std::move(factory);
}

// Message shape -----------------------------------------------------------------

std::string message_display_text(std::string_view text, const std::vector<ImageAttachment>& images) {
  // With empty text the first name starts the string, so no blank line leads: "" with a.png and
  // b.png gives "[a.png]\n[b.png]".
  std::string out(text);
  for (const ImageAttachment& image : images)
    out = out.empty() ? fmt::format("[{}]", image.name) : fmt::format("{}\n[{}]", out, image.name);
  return out;
}

json message_content(const std::string& expanded, const std::vector<ImageAttachment>& images) {
  if (images.empty()) return json(expanded);
  json blocks = json::array();
  for (const ImageAttachment& image : images) {
    std::string_view url = image.content;
    // For "data:image/png;base64,AAAA" the marker is at 14, so the media type is the 9 characters
    // from 5, "image/png", and the data starts at 22. Since the URL must begin with "data:", the
    // marker cannot lie before 5 and the subtraction cannot wrap. An attachment that fails the
    // test adds no block.
    size_t marker = url.find(";base64,");
    if (!url.starts_with("data:") || marker == std::string_view::npos) continue;
    blocks.push_back({{"type", "image"},
                      {"source",
                       {{"type", "base64"},
                        {"media_type", std::string(url.substr(5, marker - 5))},
                        {"data", std::string(url.substr(marker + 8))}}}});
  }
  // The text follows the images. An empty text adds no block, so a message of pictures alone holds
  // image blocks and nothing else.
  if (!expanded.empty()) blocks.push_back({{"type", "text"}, {"text", expanded}});
  return blocks;
}

// Approvals ---------------------------------------------------------------------

bool request_approval(Channel<RunEvent>& events, const std::atomic<bool>* cancel, const std::string& name,
                      const json& input) {
  // A Stop may land between the desk's pump and this question: never ask then.
  if (cancel && cancel->load()) return true;
  auto reply = make_reply<bool>();
  if (!events.send(run_event::Approval{ReplySender<bool>(reply), name, input})) return true;
  // Blocks the worker thread until answer_approval, stop_run or retire_session replies. An empty
  // result means the reply sender went away unanswered, and that counts as a refusal.
  auto answer = reply->recv();
  return answer.value_or(true);
}

// Without a set_cancel call the flag is null, and the question is then asked without the stop
// check.
bool DeskApprover::decide(const std::string& name, const json& input) {
  return request_approval(*events_, cancel_.get(), name, input);
}

// Sending -----------------------------------------------------------------------

namespace {

// Guards spawner_override. As with the provider factory, the override runs under the lock and must
// not set a new spawner from inside.
std::mutex spawn_mutex;
WorkerSpawner spawner_override;

bool spawn_worker(std::function<void()> body) {
  {
    std::lock_guard g(spawn_mutex);
    if (spawner_override) return spawner_override(std::move(body));
  }
  try {
    // Nobody joins the thread. Its end has to be learned through the WorkerLife handed over in
    // WorkerStart.
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Builds provider, agent and worker for the session's first send in this run;
// an error text for the transcript when any of them cannot be had.
Result<void> start_worker(DeskSession& session, uint64_t model_index, const std::string& effort) {
  // A code session works in its project folder and nowhere else; a chat's
  // own folder is made on demand.
  if (session.code) {
    if (auto missing = missing_folder(session.folder)) return fail(std::move(*missing));
  }
  // The provider comes before the chat folder is created, so a missing key or sign-in leaves no
  // empty folder behind.
  auto provider = provider_for_model(model_index, effort);
  if (!provider) return fail(provider.error());
  if (!session.code) (void)create_dirs(session.folder);
  fs::path home = home_dir();
  Agent agent;
  // A session with an id continues its stored conversation; one without gets a new agent, whose id
  // is taken over below.
  if (session.id) {
    auto resumed = resume_agent(*provider, home, session.folder, default_agent_config(), *session.id);
    if (!resumed) return fail(resumed.error());
    agent = std::move(*resumed);
  } else {
    agent = create_main_agent(*provider, home, session.folder, default_agent_config());
  }
  add_tools(agent, browser_tools());
  add_tools(agent, mcp_tools());
  // Copied now because the agent is moved into WorkerStart a few lines down.
  std::optional<std::string> id = agent.session_id;

  WorkerLink link;
  link.requests = std::make_shared<Channel<RunRequest>>();
  link.events = std::make_shared<Channel<RunEvent>>();
  link.life = std::make_shared<WorkerLife>();
  // Held by shared_ptr so that the lambda stays copyable, as std::function requires, whatever
  // WorkerStart contains. The body moves the contents out, so it can run just once.
  auto start = std::make_shared<WorkerStart>(WorkerStart{.events = link.events,
                                                         .requests = link.requests,
                                                         .effort = effort,
                                                         .folder = session.folder,
                                                         .agent = std::move(agent),
                                                         .session_id = id,
                                                         .model_index = model_index,
                                                         .life = link.life});
  if (!spawn_worker([start] { agent_worker(std::move(*start)); }))
    return fail("Couldn't start the agent: the system refused a new thread.");
  // The session changes only after the thread has started. A refused thread leaves it without a
  // worker, and the next send goes through start_worker again.
  session.id = std::move(id);
  session.worker = std::move(link);
  return {};
}

}  // namespace

void set_worker_spawner_for_tests(WorkerSpawner spawner) {
  std::lock_guard g(spawn_mutex);
  spawner_override = std::move(spawner);
}

void send_message(DeskSession& session, std::string text, std::vector<ImageAttachment> images, uint64_t model_index,
                  std::string effort, uint8_t mode, double now) {
  // Stored history first, so the load never throws away what this adds.
  ensure_transcript_loaded(session);
  // Built from the text as typed, before slash expansion: the transcript shows the command, while
  // the worker gets its expanded form.
  std::string display = message_display_text(text, images);
  if (!session.worker) {
    // A failed start still shows the user's message, followed by the reason. The function returns
    // before busy is set, as no run will come to clear it.
    if (auto started = start_worker(session, model_index, effort); !started) {
      session.transcript.push_back(entry::User{std::move(display)});
      session.transcript.push_back(entry::Error{started.error()});
      return;
    }
  }
  session.transcript.push_back(entry::User{std::move(display)});
  session.busy = true;
  session.turn_start = now;

  std::string expanded = expand_slash_command(text, home_dir());
  RunRequest request{.effort = std::move(effort),
                     .content = message_content(expanded, images),
                     .model_index = model_index,
                     .mode = mode};
  // Shares the request's cancel flag, so it must be built before the request is moved into the
  // channel. The turn is kept only if the channel took the request.
  OpenTurn turn{.cancel = request.cancel, .model_index = model_index};
  if (session.worker->requests->send(std::move(request))) session.worker->turns.push_back(std::move(turn));
}

// Cancels the running turn and those still queued, but leaves the worker in place, so the next
// send reuses it.
void stop_run(DeskSession& session) {
  if (session.worker)
    for (OpenTurn& turn : session.worker->turns) turn.cancel->store(true);
  // The flags are set first: a worker woken by this refusal then finds its turn already cancelled
  // and does not ask another question.
  if (session.pending_reply) session.pending_reply->send(true);
  session.pending_reply.reset();
  for (TranscriptEntry& e : session.transcript)
    if (auto* a = std::get_if<entry::Approval>(&e); a && a->answer == 2) a->answer = 0;
}

// The reply is inverted because the worker reads true as a refusal.
void answer_approval(DeskSession& session, bool allow) {
  if (session.pending_reply) session.pending_reply->send(!allow);
  session.pending_reply.reset();
  // Searches from the end and marks the newest entry still waiting (answer 2) as 1 for allowed or
  // 0 for refused; older entries stay as they are.
  for (auto it = session.transcript.rbegin(); it != session.transcript.rend(); ++it)
    if (auto* a = std::get_if<entry::Approval>(&*it); a && a->answer == 2) {
      a->answer = allow ? 1 : 0;
      break;
    }
}

}  // namespace brinvel

/*
 * Drives one agent at a time through a turn and records what comes out. AgentTest::run passes the
 * fixture's approver, cancel flag and log sink into run_turn, so questions, events and
 * cancellation can be read or set on the fixture afterwards. The tool handlers report through
 * process-wide marks and gates instead, each guarded by its own mutex, and SetUp empties both so
 * that a test starts without leftovers.
 */
#include "support/agent_harness.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <fstream>
#include <stdexcept>

namespace brinvel {
void PrintTo(const ToolOutput& o, std::ostream* os) { *os << (o.is_error ? "error: " : "ok: ") << o.text; }
}  // namespace brinvel

namespace brinvel::testing {

// The returned sink keeps a pointer to this log, so the log must outlive it. Each call locks, so
// several threads may send events.
EventSink EventLog::sink() {
  return [this](AgentEvent e) {
    std::lock_guard g(m_);
    events_.push_back(std::move(e));
  };
}

std::vector<AgentEvent> EventLog::events() const {
  std::lock_guard g(m_);
  return events_;
}

std::vector<size_t> EventLog::tags() const {
  std::vector<size_t> out;
  for (const auto& e : events()) out.push_back(e.index());
  return out;
}

std::vector<std::string> EventLog::errors() const {
  std::vector<std::string> out;
  for (const auto& e : all<event::Error>()) out.push_back(e.text);
  return out;
}

std::vector<std::string> EventLog::notices() const {
  std::vector<std::string> out;
  for (const auto& e : all<event::Notice>()) out.push_back(e.text);
  return out;
}

void EventLog::clear() {
  std::lock_guard g(m_);
  events_.clear();
}

// The question is logged and the cancel flag set before the answer is worked out, so an answer
// function already sees the cancelled state.
bool ScriptedApprover::decide(const std::string& name, const json& input) {
  asked.push_back(name);
  if (log) log->sink()(event::Notice{"asked:" + name});
  if (cancel_on_ask) cancel_on_ask->store(true);
  return answer ? answer(name, input) : false;
}

ToolDef test_tool(const std::string& name, ToolKind kind, ToolHandler handler, std::vector<std::string> required) {
  json props = json::object();
  for (const char* p : {"text", "id", "gate", "task"}) props[p] = {{"type", "string"}};
  props["n"] = {{"type", "integer"}};
  json schema = {{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = required;
  return ToolDef{schema, name, "test tool " + name, handler, nullptr, kind};
}

namespace {

std::mutex g_mark_mutex;
std::vector<std::string> g_marks;
// Gate and solo handlers that are between their start and end. Each handler lowers it again
// itself; clear_marks leaves it alone.
std::atomic<int> g_running{0};

struct Gate {
  int arrived = 0;
};
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
// Map nodes don't move, so a waiting handler's Gate reference survives the insertion of other
// gates, but not clear_marks.
std::map<std::string, Gate> g_gates;

}  // namespace

void mark(const std::string& what) {
  std::lock_guard g(g_mark_mutex);
  g_marks.push_back(what);
}

std::vector<std::string> marks() {
  std::lock_guard g(g_mark_mutex);
  return g_marks;
}

void clear_marks() {
  {
    std::lock_guard g(g_mark_mutex);
    g_marks.clear();
  }
  std::lock_guard g(g_gate_mutex);
  g_gates.clear();
}

ToolOutput echo_handler(const json& input, const ToolContext&) { return ToolOutput::ok("echo:" + json_str(input, "text")); }

ToolOutput fail_handler(const json& input, const ToolContext&) { return ToolOutput::error(json_str(input, "text")); }

ToolOutput boom_handler(const json&, const ToolContext&) { throw std::runtime_error("boom"); }

// With n = 2, the first caller counts 1 and waits; the second counts 2, wakes it, and both answer
// "met". Starts are marked before arriving and ends after meeting, so both starts precede either
// end. Without "n" the handler never waits.
ToolOutput gate_handler(const json& input, const ToolContext&) {
  std::string id = json_str(input, "id");
  ++g_running;
  mark("start:" + id);
  int n = static_cast<int>(json_uint(input, "n").value_or(1));
  bool met;
  {
    std::unique_lock g(g_gate_mutex);
    Gate& gate = g_gates[json_str(input, "gate")];
    ++gate.arrived;
    g_gate_cv.notify_all();
    met = g_gate_cv.wait_for(g, std::chrono::seconds(10), [&] { return gate.arrived >= n; });
  }
  mark("end:" + id);
  --g_running;
  return ToolOutput::ok(met ? "met" : "alone");
}

ToolOutput solo_handler(const json& input, const ToolContext&) {
  std::string id = json_str(input, "id");
  // The count includes this handler, so "solo:a:1" means nothing else was running.
  int running = ++g_running;
  mark("start:" + id);
  mark("solo:" + id + ":" + std::to_string(running));
  mark("end:" + id);
  --g_running;
  return ToolOutput::ok("solo:" + id);
}

ToolOutput delegate_handler(const json& input, const ToolContext& ctx) {
  if (!ctx.delegate_hook) return ToolOutput::error("subagents cannot delegate further");
  return ctx.delegate_hook(json_str(input, "task"));
}

void AgentTest::SetUp() {
  TempHomeTest::SetUp();
  fs::create_directories(home() / "sessions");
  folder_ = std::make_unique<TempDir>();
  provider = std::make_shared<FakeProvider>();
  clear_marks();
}

void AgentTest::TearDown() {
  folder_.reset();
  TempHomeTest::TearDown();
}

Agent AgentTest::make_agent(std::vector<ToolDef> tools, AgentConfig config, std::optional<std::string> session_id) {
  return new_agent(provider, home(), folder(), config, std::move(session_id), std::move(tools), false);
}

// Neither the log nor the cancel flag is reset here, so events pile up over several runs and a set
// flag carries into the next.
TurnResult AgentTest::run(Agent& agent, const json& content) {
  return run_turn(agent, content, approver, cancel, log.sink());
}

// A session file that doesn't exist gives an empty list.
std::vector<json> AgentTest::session_lines(const std::string& id) const {
  std::vector<json> out;
  std::ifstream in(home() / "sessions" / (id + ".jsonl"));
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line));
  return out;
}

}  // namespace brinvel::testing

// Tool records: what every tool offered to a model is (built-in, browser or
// MCP), what a handler gets and gives, and the per-agent state the tools
// share. The registry and shared helpers live in tools/registry.h.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel {

namespace fs = std::filesystem;

enum class ToolKind : uint8_t { ReadOnly = 0, Edit = 1, Execute = 2 };

struct ToolOutput {
  std::string text;
  bool is_error = false;
  static ToolOutput ok(std::string t) { return {std::move(t), false}; }
  static ToolOutput error(std::string t) { return {std::move(t), true}; }
  bool operator==(const ToolOutput&) const = default;
};

struct TodoItem {
  std::string id;
  std::string content;
  std::string status;  // "pending", "in_progress", "completed", "cancelled"
  std::optional<std::string> parent;
  bool operator==(const TodoItem&) const = default;
};

// A command started in the background by the shell tool (tools/shell.h).
// Dropping the last handle kills its process tree.
struct BackgroundProcess;

struct ToolState {
  std::vector<TodoItem> todos;  // at most 256, in priority order
  std::vector<std::shared_ptr<BackgroundProcess>> processes;  // start order
  // Foreground commands that ended while something they started still held
  // their output; not listed, but their process groups end with the agent.
  std::vector<std::shared_ptr<BackgroundProcess>> held;
  // Resolved path -> modification time at the last read or write (nanoseconds
  // since the epoch), or none when the file was not readable then.
  std::map<fs::path, std::optional<int64_t>> read_files;

  ToolState() = default;
  ToolState(const ToolState&) = delete;
  ToolState& operator=(const ToolState&) = delete;
  ~ToolState();  // kills every background process, in start order, then the held ones
};

// One agent's ToolState with the mutex that guards it.
struct SharedToolState {
  std::mutex mutex;
  ToolState state;
};

struct ToolContext {
  fs::path folder;  // the session folder
  fs::path home;    // the home folder
  std::shared_ptr<SharedToolState> state;
  // Runs a subagent on a task (absent inside a subagent).
  std::function<struct ToolOutput(const std::string& task)> delegate_hook;
  // The turn's Stop flag, for work that can run long (MCP calls, approximate
  // edits); absent in tests.
  const std::atomic<bool>* cancel = nullptr;
};

using ToolHandler = ToolOutput (*)(const json& input, const ToolContext& ctx);

struct McpToolTarget;  // mcp/tools.h

struct ToolDef {
  json input_schema;
  std::string name;
  std::string description;
  ToolHandler handler = nullptr;
  std::shared_ptr<McpToolTarget> mcp;  // MCP tools only
  ToolKind kind = ToolKind::ReadOnly;
};

}  // namespace brinvel

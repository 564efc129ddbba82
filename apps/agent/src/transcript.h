// What the views draw of a session: transcript entries built from agent
// events or from a stored history, the session's todo mirror, and the JSON
// form of entries and session summaries that the remote publisher sends,
// with the small text helpers the desk and the publisher share.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"

namespace brinvel {

namespace entry {
struct User {
  std::string text;
  bool operator==(const User&) const = default;
};
struct Assistant {
  std::string text;
  std::string thinking;
  bool operator==(const Assistant&) const = default;
};
struct Tool {
  std::string id;
  std::string name;
  json input;
  std::optional<std::string> output;
  bool is_error = false;
  bool expanded = false;
  bool operator==(const Tool&) const = default;
};
struct Approval {
  std::string name;
  json input;
  uint8_t answer = 2;  // 2 pending, 1 allowed, 0 denied
  bool operator==(const Approval&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};
}  // namespace entry

using TranscriptEntry =
    std::variant<entry::User, entry::Assistant, entry::Tool, entry::Approval, entry::Notice, entry::Error>;

struct SessionTodo {
  std::string id;
  std::string status;
  std::string content;
  bool operator==(const SessionTodo&) const = default;
};

// Where a session's model calls go. Only the account service's own 401 and
// 429 answers are rewritten into its sign-in and plan sentences; any other
// service's answer is shown as it is.
enum class ErrorSource : uint8_t { AccountService, OtherService };

void apply_agent_event(std::vector<TranscriptEntry>& entries, std::vector<SessionTodo>& todos, AgentEvent event,
                       ErrorSource source);
void apply_todo_update(std::vector<SessionTodo>& todos, const json& input);
std::vector<TranscriptEntry> entries_from_messages(const std::vector<json>& messages);
// Title and detail of a tool call, as the views show it.
std::pair<std::string, std::string> tool_call_title(std::string_view name, const json& input);
std::vector<std::string> patch_file_paths(std::string_view patch);

// The first `n` characters and "…" when the text is longer than `n`.
std::string ellipsize(std::string_view text, size_t n);
json transcript_entry_json(const TranscriptEntry& entry);
json session_summary_json(const std::string& title, bool is_code, bool busy, bool waiting,
                          const std::vector<SessionTodo>& todos, uint64_t tokens);

struct PreviousPublish {
  std::vector<json> entries;
  json summary;
};
// (index, status): status 1 nothing published yet, 2 nothing changed, 0 the
// entries differ from `index` on (or only the summary changed).
std::pair<size_t, uint8_t> common_prefix_len(const std::optional<PreviousPublish>& previous,
                                             const std::vector<json>& entries, const json& summary);

std::string friendly_error_text(std::string_view text, ErrorSource source);
std::optional<uint8_t> parse_mode_name(std::string_view name);
std::string apply_plan_mode(std::string_view mode, std::string_view prompt);
std::vector<std::pair<std::string, std::string>> read_image_attachments(const json& command);
std::string merge_three_way(std::string_view base, std::string_view local, std::string_view remote);

}  // namespace brinvel

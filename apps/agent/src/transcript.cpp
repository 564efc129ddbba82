#include "transcript.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace brinvel {

namespace {

// Joins several lambdas into one visitor, so std::visit picks the handler by the alternative's
// type. An alternative without a handler fails to compile, so a new event or entry kind cannot be
// forgotten.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};


// Searches from the back so that the newest call wins if an id repeats. The pointer refers into
// the vector and is invalid after the next push_back.
entry::Tool* find_tool(std::vector<TranscriptEntry>& entries, std::string_view id) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (auto* t = std::get_if<entry::Tool>(&*it); t && t->id == id) return t;
  return nullptr;
}

// Tool results are also stored under the role "user", so the role alone does not show that a
// person wrote the message. Plain text counts, as does an array with at least one text or image
// block; an array of nothing but tool results does not.
bool is_real_user_message(const std::string& role, const json& content) {
  if (role != "user") return false;
  if (content.is_string()) return true;
  if (!content.is_array()) return false;
  for (const auto& b : content) {
    std::string type = json_str(b, "type");
    if (type == "text" || type == "image") return true;
  }
  return false;
}

void attach_result(std::vector<TranscriptEntry>& entries, const json& block) {
  entry::Tool* tool = find_tool(entries, json_str(block, "tool_use_id"));
  if (!tool) return;
  // The contains test must come first, because operator[] on a const json object may not be used
  // with a missing key.
  const json& content = block.contains("content") ? block["content"] : json();
  std::string output;
  if (content.is_string()) {
    output = content.get<std::string>();
  } else if (content.is_array()) {
    // A flag rather than a test for empty output, so an empty first part still gets its separator:
    // "" and "a" become "\na".
    bool first = true;
    for (const auto& el : content) {
      if (!el.is_object() || !el.contains("text") || !el["text"].is_string()) continue;
      if (!first) output += "\n";
      output += el["text"].get<std::string>();
      first = false;
    }
  }
  // Set even when no text was found: an empty string means the call has finished, while an unset
  // output means no result has come.
  tool->output = std::move(output);
  tool->is_error = block.contains("is_error") && block["is_error"].is_boolean() && block["is_error"].get<bool>();
}

// Gathers text and thinking until a tool call interrupts them. Blocks text "a", text "b",
// tool_use, text "c" give an Assistant entry "ab", a Tool entry and an Assistant entry "c".
void push_assistant_blocks(std::vector<TranscriptEntry>& entries, const json& blocks) {
  std::string text, thinking;
  auto flush = [&] {
    if (!text.empty() || !thinking.empty()) entries.push_back(entry::Assistant{std::move(text), std::move(thinking)});
    // A moved-from string has an unspecified value, so both are cleared before they are used
    // again.
    text.clear();
    thinking.clear();
  };
  for (const auto& b : blocks) {
    std::string type = json_str(b, "type");
    if (type == "text") {
      text += json_str(b, "text");
    } else if (type == "thinking") {
      thinking += json_str(b, "thinking");
    } else if (type == "tool_use") {
      flush();
      entries.push_back(entry::Tool{.id = json_str(b, "id"),
                                    .name = json_str(b, "name"),
                                    .input = b.is_object() && b.contains("input") ? b["input"] : json()});
    }
  }
  flush();
}

}  // namespace

void apply_todo_update(std::vector<SessionTodo>& todos, const json& input) {
  if (!input.is_object() || !input.contains("todos") || !input["todos"].is_array()) return;
  if (!json_bool(input, "merge")) todos.clear();
  for (const auto& item : input["todos"]) {
    SessionTodo t{json_str(item, "id"), json_str(item, "status", "pending"), json_str(item, "content")};
    auto it = std::find_if(todos.begin(), todos.end(), [&](const SessionTodo& x) { return x.id == t.id; });
    if (it == todos.end()) {
      todos.push_back(std::move(t));
    } else {
      it->status = std::move(t.status);
      // An update may carry just an id and a status; the empty content then keeps the existing
      // wording.
      if (!t.content.empty()) it->content = std::move(t.content);
    }
  }
}

// Takes the event by value so that the handlers can move its strings and input into the entries.
void apply_agent_event(std::vector<TranscriptEntry>& entries, std::vector<SessionTodo>& todos, AgentEvent event,
                       ErrorSource source) {
  std::visit(Overloaded{
                 [&](event::Text& e) {
                   if (!entries.empty())
                     if (auto* a = std::get_if<entry::Assistant>(&entries.back())) {
                       a->text += e.text;
                       return;
                     }
                   entries.push_back(entry::Assistant{std::move(e.text), ""});
                 },
                 [&](event::Thinking& e) {
                   // Thinking joins the last entry only while that entry has no text. Thinking
                   // that comes after text starts a new entry, which keeps the two in the order
                   // they arrived.
                   if (!entries.empty())
                     if (auto* a = std::get_if<entry::Assistant>(&entries.back()); a && a->text.empty()) {
                       a->thinking += e.text;
                       return;
                     }
                   entries.push_back(entry::Assistant{"", std::move(e.text)});
                 },
                 [&](event::ToolStart& e) { entries.push_back(entry::Tool{.id = std::move(e.id), .name = std::move(e.name)}); },
                 [&](event::ToolCall& e) {
                   // Must run before the input is moved into the entry below.
                   if (e.name == "todo_list") apply_todo_update(todos, e.input);
                   // Normally fills in the entry that ToolStart made with just id and name;
                   // without one, the call gets a new entry here.
                   if (auto* t = find_tool(entries, e.id)) {
                     t->input = std::move(e.input);
                     return;
                   }
                   entries.push_back(entry::Tool{.id = std::move(e.id), .name = std::move(e.name), .input = std::move(e.input)});
                 },
                 [&](event::ToolResult& e) {
                   entry::Tool* t = find_tool(entries, e.id);
                   if (!t) return;
                   t->output = std::move(e.output);
                   t->is_error = e.is_error;
                   if (e.is_error) t->expanded = true;
                 },
                 [](event::Usage&) {},
                 [](event::Stopped&) {},
                 [&](event::Notice& e) { entries.push_back(entry::Notice{std::move(e.text)}); },
                 [&](event::Error& e) { entries.push_back(entry::Error{friendly_error_text(e.text, source)}); },
             },
             event);
}

// A user message that starts with "[Reflection]" hides itself and what follows, including
// assistant replies and tool results, until the next message a person wrote. That message ends the
// hiding and is shown, unless it is another reflection.
std::vector<TranscriptEntry> entries_from_messages(const std::vector<json>& messages) {
  std::vector<TranscriptEntry> entries;
  bool hiding = false;
  for (const auto& m : messages) {
    std::string role = json_str(m, "role");
    const json& content = m.is_object() && m.contains("content") ? m["content"] : json();
    bool real_user = is_real_user_message(role, content);
    if (real_user && content.is_string() && content.get<std::string>().starts_with("[Reflection]")) {
      hiding = true;
      continue;
    }
    if (hiding && !real_user) continue;
    hiding = false;
    if (role == "user" && content.is_string()) {
      const std::string& s = content.get_ref<const std::string&>();
      if (s.starts_with("[CONTEXT COMPACTION")) {
        // Shows just the opening of a compaction summary. The view points into the stored message,
        // so it outlives the temporary list of lines.
        std::string_view first = split_lines(s).front();
        entries.push_back(entry::Notice{std::string(take_chars(first, 120))});
      } else {
        entries.push_back(entry::User{s});
      }
    } else if (role == "assistant" && content.is_string()) {
      entries.push_back(entry::Assistant{content.get<std::string>(), ""});
    } else if (role == "user" && content.is_array()) {
      for (const auto& b : content) {
        std::string type = json_str(b, "type");
        if (type == "text") entries.push_back(entry::User{json_str(b, "text")});
        else if (type == "image") entries.push_back(entry::User{"[image]"});
        else if (type == "tool_result") attach_result(entries, b);
      }
    } else if (role == "assistant" && content.is_array()) {
      push_assistant_blocks(entries, content);
    }
  }
  return entries;
}

// The offsets 17 and 14 are the lengths of the two prefixes. Paths keep the patch's order, and
// repeats are kept.
std::vector<std::string> patch_file_paths(std::string_view patch) {
  std::vector<std::string> paths;
  for (std::string_view line : split_lines(patch)) {
    if (line.starts_with("*** Update File: ")) paths.emplace_back(line.substr(17));
    else if (line.starts_with("*** Add File: ")) paths.emplace_back(line.substr(14));
  }
  return paths;
}

std::pair<std::string, std::string> tool_call_title(std::string_view name, const json& input) {
  auto v = [&](const char* key) { return json_str(input, key); };
  struct Row {
    std::string_view name, title;
    const char* key;
  };
  static constexpr Row SIMPLE[] = {
      {"read_file", "Read", "path"},       {"write_file", "Write", "path"},        {"edit_file", "Edit", "path"},
      {"glob", "Glob", "pattern"},         {"grep", "Search", "pattern"},          {"shell", "Run", "command"},
      {"web_fetch", "Fetch", "url"},       {"skill_view", "Skill", "name"},        {"skill_manage", "Skill", "name"},
      {"session_search", "Search sessions", "query"}, {"delegate", "Delegate", "task"},
  };
  // Tools that show one input field come from the table; the cases below build their detail from
  // several fields or none. An unlisted tool is shown under its own name with no detail.
  for (const auto& r : SIMPLE)
    if (r.name == name) return {std::string(r.title), v(r.key)};
  if (name == "patch") {
    std::string detail;
    for (const auto& p : patch_file_paths(v("patch"))) detail += (detail.empty() ? "" : ", ") + p;
    return {"Patch", detail};
  }
  if (name == "process") return {"Process", v("action") + " " + v("id")};
  if (name == "memory") return {"Memory", v("action") + " " + v("file")};
  if (name == "todo_list") return {"Plan", ""};
  return {std::string(name), ""};
}

// Cuts at a character's byte offset, so a multi-byte character is not split. The mark comes on top
// of the limit: "abcdef" with n = 3 gives "abc…".
std::string ellipsize(std::string_view text, size_t n) {
  size_t cut = byte_offset_of_char(text, n);
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

// The tool id, raw input and expanded flag are left out, so changing just those does not make an
// entry differ when publishes are compared. Assistant text is sent whole, unlike the other long
// fields.
json transcript_entry_json(const TranscriptEntry& e) {
  return std::visit(
      Overloaded{
          [](const entry::User& u) { return json{{"t", "user"}, {"text", ellipsize(u.text, 8000)}}; },
          [](const entry::Assistant& a) {
            return json{{"t", "assistant"}, {"text", a.text}, {"thinking", ellipsize(a.thinking, 2000)}};
          },
          [](const entry::Tool& t) {
            auto [title, detail] = tool_call_title(t.name, t.input);
            return json{{"t", "tool"},
                        {"name", t.name},
                        {"title", title},
                        {"detail", ellipsize(detail, 300)},
                        {"output", t.output ? json(ellipsize(*t.output, 1500)) : json()},
                        {"error", t.is_error}};
          },
          [](const entry::Approval& a) {
            auto [title, detail] = tool_call_title(a.name, a.input);
            // Pending (2) becomes null, allowed (1) true and denied (0) false.
            json answer = a.answer == 2 ? json() : json(a.answer == 1);
            return json{{"t", "approval"}, {"tool", a.name}, {"title", title}, {"detail", ellipsize(detail, 1000)},
                        {"answer", answer}};
          },
          [](const entry::Notice& n) { return json{{"t", "notice"}, {"text", ellipsize(n.text, 500)}}; },
          [](const entry::Error& er) { return json{{"t", "error"}, {"text", ellipsize(er.text, 1000)}}; },
      },
      e);
}

json session_summary_json(const std::string& title, bool is_code, bool busy, bool waiting,
                          const std::vector<SessionTodo>& todos, uint64_t tokens) {
  json list = json::array();
  for (const auto& t : todos) list.push_back({{"status", t.status}, {"content", t.content}});
  return {{"title", title}, {"kind", is_code ? "code" : "chat"}, {"busy", busy},
          {"waiting", waiting}, {"tokens", tokens}, {"todos", std::move(list)}};
}

std::pair<size_t, uint8_t> common_prefix_len(const std::optional<PreviousPublish>& previous,
                                             const std::vector<json>& entries, const json& summary) {
  if (!previous) return {0, 1};
  const auto& old = previous->entries;
  size_t i = 0;
  while (i < old.size() && i < entries.size() && old[i] == entries[i]) ++i;
  // One list may be a prefix of the other: old [A, B] against new [A, B, C] gives {2, 0}, and so
  // does the reverse. The index can therefore equal the new list's size, meaning that entries were
  // only removed.
  if (i < old.size() || i < entries.size()) return {i, 0};
  return {i, previous->summary == summary ? uint8_t{2} : uint8_t{0}};
}

// Text without the "API " prefix passes through unchanged. For example, `API 429:
// {"error":{"message":"Limit reached."}}` splits into status "429" and a JSON body, from which
// "Limit reached." is taken. The error may also be a plain string, and a body of another shape is
// shown raw, up to 300 characters. The account service's 429 keeps this message and adds a hint,
// while its 401 replaces it.
std::string friendly_error_text(std::string_view text, ErrorSource source) {
  if (!text.starts_with("API ")) return std::string(text);
  std::string_view rest = text.substr(4);
  size_t sep = rest.find(": ");
  std::string_view status = rest.substr(0, sep);
  std::string_view body = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 2);
  std::string message;
  auto parsed = parse_json(body);
  if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string()) {
    message = (*parsed)["error"].get<std::string>();
  } else if (parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_object() &&
             (*parsed)["error"].contains("message") && (*parsed)["error"]["message"].is_string()) {
    message = (*parsed)["error"]["message"].get<std::string>();
  } else {
    message = std::string(take_chars(body, 300));
  }
  if (source == ErrorSource::AccountService) {
    if (status == "429") return fmt::format("{} You can upgrade or check usage in Settings > Plan & Usage.", message);
    if (status == "401") return "Your Brinvel sign-in expired. Sign in again from Settings > Account.";
  }
  return message;
}

// "plan" has the same number as "ask"; what sets it apart is the prompt prefix added by
// apply_plan_mode.
std::optional<uint8_t> parse_mode_name(std::string_view name) {
  if (name == "ask" || name == "plan") return 0;
  if (name == "auto-edit") return 1;
  if (name == "auto") return 2;
  return std::nullopt;
}

std::string apply_plan_mode(std::string_view mode, std::string_view prompt) {
  // Prompts that already begin with a slash are left alone. The empty test must precede front(),
  // which is undefined on an empty view.
  if (mode == "plan" && !prompt.empty() && prompt.front() != '/') return fmt::format("/plan {}", prompt);
  return std::string(prompt);
}

std::vector<std::pair<std::string, std::string>> read_image_attachments(const json& command) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!command.is_object() || !command.contains("images") || !command["images"].is_array()) return out;
  for (const auto& el : command["images"]) {
    std::string data = json_str(el, "data");
    if (!data.starts_with("data:image/")) continue;
    out.emplace_back(std::string(take_chars(json_str(el, "name", "image"), 100)), std::move(data));
    // Counts accepted images, so skipped elements do not use up the four places.
    if (out.size() == 4) break;
  }
  return out;
}

// Works on sets of lines, not positions: remote's order is kept, lines that local deleted are
// dropped, and lines that local added go at the end. With base a, b, local a, c and remote a, b,
// d, the line b is dropped and c appended, giving a, d, c. A line that remote deleted stays out,
// because local lines found in base are not added back.
std::string merge_three_way(std::string_view base, std::string_view local, std::string_view remote) {
  auto base_lines = split_lines(base), local_lines = split_lines(local);
  std::set<std::string_view> b(base_lines.begin(), base_lines.end()), l(local_lines.begin(), local_lines.end());
  std::vector<std::string_view> result;
  for (std::string_view line : split_lines(remote))
    if (!(b.contains(line) && !l.contains(line))) result.push_back(line);
  // The search in result keeps a line that both sides added from appearing twice.
  for (std::string_view line : local_lines)
    if (!b.contains(line) && std::find(result.begin(), result.end(), line) == result.end()) result.push_back(line);
  std::string out;
  for (std::string_view line : result) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace brinvel

/*
 * Turns JSON commands from another device into actions on the desk's sessions: start one, prompt
 * it, stop it or answer its approval question. Helpers treat a missing or wrongly typed field as
 * absent, and effort, mode and model then fall back to the desk's settings. apply_one picks the
 * action; a client marked as unpaired can't start sessions and reaches only those flagged remote.
 * The frame loop takes commands from the link's channel within per-frame bounds and saves at most
 * once per batch.
 */
#include "desk/remote/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/run.h"
#include "desk/mod/session.h"
#include "desk/mod/tabs.h"
#include "desk/mod/views.h"
#include "desk/remote/feed.h"
#include "desk/system/settings.h"
#include "store.h"
#include "transcript.h"

namespace brinvel {

namespace {

// The result points into command and must not outlive it. Asking for number_integer lets a
// fraction through as well, so a caller that needs a whole number has to check again, as approve
// does.
const json* member_of(const json& command, std::string_view key, json::value_t type) {
  if (!command.is_object()) return nullptr;
  auto it = command.find(std::string(key));
  if (it == command.end()) return nullptr;
  // Any integer kind counts as a number.
  if (type == json::value_t::number_integer ? !it->is_number() : it->type() != type) return nullptr;
  return &*it;
}

std::string string_of(const json& command, std::string_view key) {
  const json* v = member_of(command, key, json::value_t::string);
  return v ? v->get<std::string>() : std::string();
}

// The first `limit` bytes, ending on a whole UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte left out. If it continues a sequence, the cut moves back to where that
  // sequence starts: for the bytes 61 C3 A9 and a limit of 2, n drops to 1 and only the first
  // letter is kept.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

// The command's images, without any too large to hand on.
std::vector<ImageAttachment> command_images(const json& command) {
  const json* images = member_of(command, "images", json::value_t::array);
  if (!images) return {};
  json kept = json::object({{"images", json::array()}});
  for (const json& el : *images) {
    const json* data = member_of(el, "data", json::value_t::string);
    // Measured on the string as it arrived, before the attachments are read. A too large image is
    // dropped on its own and the rest of the command still goes ahead.
    if (data && data->get_ref<const std::string&>().size() > REMOTE_IMAGE_LIMIT) continue;
    kept["images"].push_back(el);
  }
  std::vector<ImageAttachment> out;
  for (auto& [name, data] : read_image_attachments(kept)) out.push_back({std::move(name), std::move(data)});
  return out;
}

// The values every command kind works out first.
struct Common {
  std::string session;
  std::string text;
  std::string effort;
  std::string mode;
  std::vector<ImageAttachment> images;
  bool unpaired = false;
};

Common common_values(const Desk& desk, const json& command) {
  Common c;
  c.session = string_of(command, "session");
  c.text = std::string(trim(cut_utf8(string_of(command, "text"), REMOTE_TEXT_LIMIT)));
  const std::string effort = string_of(command, "effort");
  // A saved setting past the end of the list counts as the last name, so the lookup below stays in
  // range.
  const uint64_t effort_setting = std::min<uint64_t>(desk.settings.effort, EFFORT_NAMES.size() - 1);
  c.effort = std::find(EFFORT_NAMES.begin(), EFFORT_NAMES.end(), effort) != EFFORT_NAMES.end()
                 ? effort
                 : std::string(EFFORT_NAMES[effort_setting]);
  const std::string mode = string_of(command, "mode");
  c.mode = parse_mode_name(mode) ? mode : std::string(remote_mode_for_perm(desk.settings.perm).id);
  c.images = command_images(command);
  const json* paired = member_of(command, "paired", json::value_t::boolean);
  c.unpaired = paired && !paired->get<bool>();
  return c;
}

// The approval mode the desk itself would use for a session of this kind.
uint8_t desk_mode(const Desk& desk, bool code) {
  return code ? code_mode_for_perm(desk.settings.perm) : (desk.settings.chat_free_browse ? 1 : 0);
}

uint8_t approval_mode(const Desk& desk, const json& command, const Common& c, bool code) {
  // c.mode already falls back to the permission setting, which suits code sessions. A chat reads
  // the command's own mode again, so that a missing one falls back to the chat setting instead.
  uint8_t mode = code ? parse_mode_name(c.mode).value_or(0)
                      : parse_mode_name(string_of(command, "mode")).value_or(desk_mode(desk, false));
  // A client that is not paired with this computer may steer a session the
  // user flagged, but never with fewer approvals than the desk asks for.
  if (c.unpaired) mode = std::min(mode, desk_mode(desk, code));
  return mode;
}

uint64_t model_for(const Desk& desk, const json& command, bool code) {
  return remote_model_index(command).value_or(code ? desk.settings.code_model : desk.settings.model);
}

bool requested_before(const Desk& desk, const std::string& s) {
  for (const auto& [id, req] : desk.remote.link->remote_requests)
    if (req == s) return true;
  return false;
}

void new_session(Desk& desk, const json& command, Common c, bool& changed) {
  if (c.text.empty() && c.images.empty()) return;
  // For a new session this field is the client's own name for its request, kept beside the desk's
  // id. A command that arrives twice therefore starts one session.
  if (requested_before(desk, c.session)) return;
  const bool code = string_of(command, "kind") == "code";
  DeskSession fresh;
  fresh.title = session_title(c.text.empty() ? std::string_view("Image") : std::string_view(c.text));
  fresh.code = code;
  // There is no saved transcript to load for a session made just now.
  fresh.transcript_loaded = true;
  insert_session_front(desk, code, std::move(fresh));
  // fresh has been moved from, so all further work must go to the stored session at the front of
  // its list.
  DeskSession& s = code ? desk.code_sessions.front() : desk.chats.front();
  if (!code) {
    s.folder = home_dir() / "chats";
    send_message(s, c.text, std::move(c.images), model_for(desk, command, false), c.effort,
                 approval_mode(desk, command, c, false), desk.now);
  } else {
    const std::string folder(trim(string_of(command, "folder")));
    s.folder = fs::path(folder);
    std::error_code ec;
    // A relative path is turned down because it would depend on the desk's working directory. With
    // ec, a path that can't be examined counts as no folder instead of throwing.
    if (s.folder.is_absolute() && fs::is_directory(s.folder, ec)) {
      send_message(s, apply_plan_mode(c.mode, c.text), std::move(c.images), model_for(desk, command, true),
                   c.effort, approval_mode(desk, command, c, true), desk.now);
    } else {
      s.id = new_session_id(home_dir());
      // The prompt is recorded even though nothing runs, so the error below it has its context.
      s.transcript.push_back(entry::User{c.text});
      s.transcript.push_back(entry::Error{fmt::format("There's no folder {} on this computer.", folder)});
    }
  }
  // A first send that failed (no provider set up) leaves no id; the session
  // still needs one to be listed, saved and recognised when asked again.
  if (!s.id) s.id = new_session_id(home_dir());
  desk.remote.link->remote_requests[*s.id] = c.session;
  changed = true;
  show_notice(desk, code ? "Code session started remotely" : "Chat started remotely");
}

void approve(DeskSession& s, const json& command) {
  std::optional<size_t> pending;
  // Testing before the decrement lets the unsigned index run down to 0 without wrapping, and an
  // empty transcript skips the loop.
  for (size_t i = s.transcript.size(); i-- > 0;)
    if (auto* a = std::get_if<entry::Approval>(&s.transcript[i]); a && a->answer == 2) {
      pending = i;
      break;
    }
  if (!pending || !s.pending_reply) return;
  const json* entry = member_of(command, "entry", json::value_t::number_integer);
  if (!entry || !(entry->is_number_unsigned() || (entry->is_number_integer() && entry->get<int64_t>() >= 0)))
    return;
  // The client names the transcript index of the question it saw. If a newer question is now
  // waiting, the index differs and the late answer is dropped.
  if (entry->get<uint64_t>() != *pending) return;
  const json* allow = member_of(command, "allow", json::value_t::boolean);
  // A missing or non-boolean allow counts as a refusal.
  answer_approval(s, allow && allow->get<bool>());
}

}  // namespace

// A session that has no id yet can't be found here.
DeskSession* remote_session(Desk& desk, std::string_view id) {
  for (auto* list : {&desk.chats, &desk.code_sessions})
    for (DeskSession& s : *list)
      if (s.id && *s.id == id) return &s;
  return nullptr;
}

std::optional<uint64_t> remote_model_index(const json& command) {
  const std::string owned = string_of(command, "model");
  std::string_view text = owned;
  if (text.starts_with('+')) text.remove_prefix(1);
  // Four characters keep n at 9999 or less, so it can't overflow. +7 gives 7 and 0021 gives 21,
  // while 22 gives none and model_for uses the desk's setting.
  if (text.empty() || text.size() > 4) return std::nullopt;
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (n >= 22) return std::nullopt;
  return n;
}

namespace {

// Applies one command; `changed` is set when desk.json needs saving.
void apply_one(Desk& desk, const json& command, bool& changed) {
  Common c = common_values(desk, command);
  const std::string type = string_of(command, "type");
  if (type == "new") {
    if (!c.unpaired) new_session(desk, command, std::move(c), changed);
    return;
  }
  DeskSession* s = remote_session(desk, c.session);
  if (!s || (c.unpaired && !s->remote)) return;
  if (type == "prompt") {
    if (c.text.empty() && c.images.empty()) return;
    // The history has to be in place before send_message adds to the session.
    ensure_transcript_loaded(*s);
    std::string text = s->code ? apply_plan_mode(c.mode, c.text) : c.text;
    send_message(*s, std::move(text), std::move(c.images), model_for(desk, command, s->code), c.effort,
                 approval_mode(desk, command, c, s->code), desk.now);
    changed = true;
    show_notice(desk, "Message from your phone or browser");
  } else if (type == "stop") {
    stop_run(*s);
    show_notice(desk, "Stopped remotely");
  } else if (type == "approve") {
    approve(*s, command);
  }
}

// Commands that may start an agent worker: a new session, or a prompt to a
// session without one (a prompt to a running worker only queues).
bool starts_run(Desk& desk, const json& command) {
  const std::string type = string_of(command, "type");
  // Counted even if new_session later ignores it, so the bound may be reached with fewer workers
  // started.
  if (type == "new") return true;
  if (type != "prompt") return false;
  const DeskSession* s = remote_session(desk, string_of(command, "session"));
  return s && !s->worker;
}

}  // namespace

void apply_remote_command(Desk& desk, const json& command) {
  if (!desk.remote.link) return;
  bool changed = false;
  apply_one(desk, command, changed);
  if (changed) save_desk(desk.chats, desk.code_sessions);
}

bool apply_remote_commands(Desk& desk) {
  if (!desk.remote.link || !desk.remote.link->commands) return false;
  bool changed = false, bounded = false;
  size_t applied = 0, runs = 0;
  // A flood is spread over frames, in arrival order: once a bound is reached
  // the rest stays in the channel for the next frame.
  for (;;) {
    if (applied == REMOTE_COMMANDS_PER_FRAME || runs == REMOTE_RUNS_PER_FRAME) {
      bounded = true;
      break;
    }
    std::optional<json> command = desk.remote.link->commands->try_recv();
    if (!command) break;
    // Counted before the command is applied, since a prompt may give its session a worker and
    // would then no longer count.
    runs += starts_run(desk, *command);
    ++applied;
    apply_one(desk, *command, changed);
  }
  if (changed) save_desk(desk.chats, desk.code_sessions);
  // True means a bound ended the loop, so commands may still be waiting in the channel.
  return bounded;
}

}  // namespace brinvel

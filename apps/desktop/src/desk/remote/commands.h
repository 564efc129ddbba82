// Commands from remote clients (a paired phone or the browser): start a chat
// or a code session, send a prompt, stop a run, answer a tool approval. They
// arrive from the poll thread as JSON objects and are applied on the UI
// thread through the desk's own session operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brinvel {

struct Desk;
struct DeskSession;

// Longest command text taken; the rest is cut off.
inline constexpr size_t REMOTE_TEXT_LIMIT = 1 << 20;
// Images whose data URL is longer than this are skipped.
inline constexpr size_t REMOTE_IMAGE_LIMIT = 20 << 20;

// A MODELS row written as unsigned decimal text ("+" allowed) below 22.
std::optional<uint64_t> remote_model_index(const json& command);

// The session with this id, first among the chats, then the code sessions.
DeskSession* remote_session(Desk& desk, std::string_view id);

// Applies one command; anything that can't be applied is dropped silently.
void apply_remote_command(Desk& desk, const json& command);
// Most commands applied in one frame, and most of them that may start an
// agent worker.
inline constexpr size_t REMOTE_COMMANDS_PER_FRAME = 64;
inline constexpr size_t REMOTE_RUNS_PER_FRAME = 4;
// Applies the commands waiting in the link's channel, in arrival order,
// without waiting for more, until one of the bounds above is reached; desk.json
// is saved at most once. True when it stopped at a bound (commands may be
// left for the next frame).
bool apply_remote_commands(Desk& desk);

}  // namespace brinvel

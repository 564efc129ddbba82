// The Responses API side of the ChatGPT provider: the conversation (kept in
// the Messages shape) turned into Responses input items, tool definitions
// into function tools, and the service's event stream read back into a
// Messages-shaped reply.
#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/post.h"
#include "model/provider.h"

namespace brinvel {

// Input items in history order; within one message: its function call
// outputs, then its message item (text and image parts), then its function
// calls. Thinking and unknown blocks are dropped.
std::vector<json> to_responses_input(const std::vector<json>& messages);
json responses_tool_def(const json& tool);
// The string "text" of every block that has one, in order.
std::vector<std::string> collect_block_texts(const json& blocks);

// Reads a Responses event stream to its end (or to "[DONE]", a completed or
// incomplete response): text and reasoning-summary fragments and the start of
// each function call reach `on_delta` as they arrive; the reply holds one
// text block and then one tool_use block per completed call.
Result<ModelReply> read_responses_events(BufferedReader& reader, const DeltaCallback& on_delta);

}  // namespace brinvel

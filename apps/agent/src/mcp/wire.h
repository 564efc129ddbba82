// The JSON-RPC pieces both transports share.
#pragma once
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "mcp/client.h"

namespace brinvel::mcp_wire {

inline json request_message(uint64_t id, const std::string& method, const json& params) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

inline json initialize_params() {
  return json{{"capabilities", json::object()},
              {"clientInfo", {{"name", "Brinvel"}, {"version", "0.1.0"}}},
              {"protocolVersion", MCP_PROTOCOL_VERSION}};
}

// It carries no "id", which in JSON-RPC marks a notification: no answer comes back to be matched
// with has_id.
inline const json INITIALIZED = json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

// Only integers match: for request 7, an answer whose id is the string "7" or the float 7.0 is not
// taken as its answer.
inline bool has_id(const json& message, uint64_t id) {
  const json& v = json_member(message, "id");
  if (v.is_number_unsigned()) return v.get<uint64_t>() == id;
  // The sign is tested before the cast, because -1 would otherwise turn into the largest uint64_t
  // and could equal a real id.
  if (v.is_number_integer()) return v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) == id;
  return false;
}

// The answer's result, or its error's message.
inline Result<json> answer_result(const json& answer) {
  if (answer.contains("error")) return std::unexpected(jsonrpc_error_text(answer["error"]));
  const json& result = json_member(answer, "result");
  return result;
}

}  // namespace brinvel::mcp_wire

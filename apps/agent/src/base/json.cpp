#include "base/json.h"

namespace brinvel {

namespace {
template <class J>
std::string dump(const J& v, int indent) {
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
template <class J>
std::optional<J> parse(std::string_view text) {
  J v = J::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}
}  // namespace

std::string dump_compact(const json& v) { return dump(v, -1); }
std::string dump_compact(const ordered_json& v) { return dump(v, -1); }
std::string dump_pretty(const json& v) { return dump(v, 2); }
std::string dump_pretty(const ordered_json& v) { return dump(v, 2); }
std::optional<json> parse_json(std::string_view text) { return parse<json>(text); }
std::optional<ordered_json> parse_ordered_json(std::string_view text) { return parse<ordered_json>(text); }

const json& json_member(const json& obj, std::string_view key) {
  static const json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

std::string json_str(const json& obj, std::string_view key, std::string_view fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

bool json_bool(const json& obj, std::string_view key, bool fallback) {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) return it->get<bool>();
  }
  return fallback;
}

std::optional<uint64_t> json_uint(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d >= 0 && d == static_cast<double>(static_cast<uint64_t>(d)) && d < 1.8e19) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace brinvel

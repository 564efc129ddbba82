/*
 * Turns text into JSON trees under a nesting limit, writes trees back as text, and reads object
 * members without throwing. Parsing streams events through DepthLimitedBuilder, which either
 * builds the tree or stops the reader and keeps a reason. The parse entry points differ in what
 * they make of that outcome: a value or nothing, an error text, or whether the input merely ended
 * early. The member readers rest on json_find, so a missing key and a non-object take the same
 * path.
 */
#include "base/json.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace brinvel {

namespace {
template <class J>
std::string dump(const J& v, int indent) {
  // The library's default handler throws on invalid UTF-8; `replace` writes U+FFFD instead.
  return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
// The library's own tree builder, stopped once arrays and objects nest
// deeper than the limit.
template <class J>
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  DepthLimitedBuilder(J& root, size_t max_depth) : Base(root, false), max_depth_(max_depth) {}
  // Hides the base method rather than overriding it, so the limit holds only while sax_parse is
  // given a pointer to this derived type.
  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_object() {
    // Depth counts open containers, not containers seen: "[[],[]]" reaches 2, not 3.
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // Keeps the first error.
    if (error_.empty()) {
      error_ = ex.what();
      error_position_ = position;
    }
    return Base::parse_error(position, token, ex);
  }
  const std::string& error() const { return error_; }
  // Characters read when the reader failed, counting the end of the input as one.
  size_t error_position() const { return error_position_; }

 private:
  bool deeper() {
    // With a limit of 2, "[[1]]" passes and the third bracket of "[[[" is refused. A refusal
    // leaves the count raised and the position at 0, so a builder serves one parse.
    if (++depth_ <= max_depth_) return true;
    error_ = fmt::format("JSON nested deeper than {} levels", max_depth_);
    return false;
  }
  size_t max_depth_;
  size_t depth_ = 0;
  std::string error_;
  size_t error_position_ = 0;
};

template <class J>
Result<J> parse_with_error(std::string_view text, size_t max_depth) {
  J v;
  DepthLimitedBuilder<J> builder(v, max_depth);
  if (!J::sax_parse(text.begin(), text.end(), &builder) || builder.is_errored())
    return fail(builder.error().empty() ? std::string("bad JSON") : builder.error());
  return v;
}

template <class J>
std::optional<J> parse(std::string_view text, size_t max_depth) {
  auto v = parse_with_error<J>(text, max_depth);
  if (!v) return std::nullopt;
  // Moves the tree out of the result instead of copying it.
  return std::move(*v);
}
}  // namespace

std::string dump_compact(const json& v) { return dump(v, -1); }
std::string dump_compact(const ordered_json& v) { return dump(v, -1); }
std::string dump_pretty(const json& v) { return dump(v, 2); }
std::string dump_pretty(const ordered_json& v) { return dump(v, 2); }
std::optional<json> parse_json(std::string_view text, size_t max_depth) { return parse<json>(text, max_depth); }
std::optional<ordered_json> parse_ordered_json(std::string_view text, size_t max_depth) {
  return parse<ordered_json>(text, max_depth);
}
// For `{"a":1` the reader fails at position 7, past the 6 characters given, so it is cut short;
// `{"a":x}` fails at the x, inside the text. A depth refusal records no position and gives false.
bool json_cut_short(std::string_view text, size_t max_depth) {
  json v;
  DepthLimitedBuilder<json> builder(v, max_depth);
  if (json::sax_parse(text.begin(), text.end(), &builder) && !builder.is_errored()) return false;
  // The reader stumbled on the end of the input itself, not on a byte before it.
  return builder.error_position() > text.size();
}
Result<json> parse_json_text(std::string_view text, size_t max_depth) { return parse_with_error<json>(text, max_depth); }

// The pointer goes into `obj` and lasts no longer than that member. A member holding null still
// gives a non-null pointer.
const json* json_find(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const json& json_member(const json& obj, std::string_view key) {
  // Shared by every failed look-up, so a reference can be returned; callers can't tell an absent
  // member from a null one.
  static const json null_value;
  const json* v = json_find(obj, key);
  return v ? *v : null_value;
}

const std::string* json_text(const json& obj, std::string_view key) {
  const json* v = json_find(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

std::string json_str(const json& obj, std::string_view key, std::string_view fallback) {
  const std::string* s = json_text(obj, key);
  return s ? *s : std::string(fallback);
}

std::optional<std::string> json_optional_str(const json& obj, std::string_view key) {
  const std::string* s = json_text(obj, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

bool json_bool(const json& obj, std::string_view key, bool fallback) {
  const json* v = json_find(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

std::optional<uint64_t> json_whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built from a signed C++
  // integer keeps the signed type.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<uint64_t> json_uint(const json& obj, std::string_view key) {
  const json* it = json_find(obj, key);
  if (!it) return std::nullopt;
  if (auto whole = json_whole(*it)) return whole;
  if (it->is_number_float()) {
    // Range first: casting a double at or past 2^64 to an integer is undefined.
    double d = it->get<double>();
    // Written as a negation so that NaN is refused too; 2.5 fails the floor test.
    if (!(d >= 0) || std::floor(d) != d) return std::nullopt;
    // A double of 1e20 gives the largest value, while 5.0 goes on to the cast and gives 5.
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace brinvel

#include "tools/validate.h"

#include <fmt/format.h>

namespace brinvel {

namespace {

bool beyond_64_bits(double d) { return d >= 18446744073709551616.0 || d < -9223372036854775808.0; }

// Whether `value` has the schema type `type`; types the check does not know pass.
bool has_type(const json& value, const std::string& type) {
  if (type == "string") return value.is_string();
  // 1.0 and 1e3 parse as floating-point numbers and are refused; so do whole
  // numbers past 64 bits, which are still whole.
  if (type == "integer") return value.is_number_integer() || (value.is_number_float() && beyond_64_bits(value.get<double>()));
  if (type == "boolean") return value.is_boolean();
  if (type == "array") return value.is_array();
  return true;
}

}  // namespace

std::optional<std::string> validate_tool_input(const ToolDef& def, const json& input) {
  if (!input.is_object()) return "input must be a JSON object";
  const json& schema = def.input_schema;
  if (!schema.is_object()) return std::nullopt;

  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const json& name : *required) {
      if (name.is_string() && !input.contains(name.get_ref<const std::string&>())) {
        return fmt::format("missing required field '{}'", name.get_ref<const std::string&>());
      }
    }
  }

  auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return std::nullopt;
  // json objects iterate in ascending key order, which fixes which field is named.
  for (const auto& [key, value] : input.items()) {
    auto prop = properties->find(key);
    if (prop == properties->end() || !prop->is_object()) continue;
    auto type = prop->find("type");
    if (type == prop->end() || !type->is_string()) continue;
    if (!has_type(value, type->get_ref<const std::string&>())) return fmt::format("field '{}' has the wrong type", key);
  }
  return std::nullopt;
}

}  // namespace brinvel

#include "assets.h"

#include <cstdint>

namespace {
// Laid out by the generated assets.S: one row per file, then a zero row.
struct EmbeddedRow {
  const char* name;
  const unsigned char* data;
  std::uint64_t size;
};
}  // namespace

extern "C" const EmbeddedRow brinvel_asset_table[];
extern "C" const std::uint64_t brinvel_asset_count;

namespace brinvel {

std::span<const unsigned char> embedded_asset(std::string_view name) {
  for (std::uint64_t i = 0; i < brinvel_asset_count; ++i) {
    const EmbeddedRow& row = brinvel_asset_table[i];
    if (name == row.name) return {row.data, static_cast<std::size_t>(row.size)};
  }
  return {};
}

std::string_view embedded_text(std::string_view name) {
  auto bytes = embedded_asset(name);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace brinvel

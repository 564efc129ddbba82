// Widget ids: 64-bit values hashed from a tuple of parts ("window_control", 2),
// stable from frame to frame. Texts and integers hash differently, so ("a", 1)
// and ("a", "1") are distinct ids.
#pragma once
#include <concepts>
#include <cstdint>
#include <string_view>

namespace brinvel::gui {

class Id {
 public:
  constexpr Id() = default;
  constexpr explicit Id(uint64_t value) : value_(value) {}

  template <class... Parts>
  static constexpr Id of(const Parts&... parts) {
    Id id(0x9e3779b97f4a7c15ull);
    ((id = id.with(parts)), ...);
    return id;
  }

  // This id combined with one more part.
  constexpr Id with(std::string_view text) const {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a over the bytes, then mixed in
    for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
    return Id(mix(value_ ^ 0x5157'5445ull, h));
  }
  constexpr Id with(const char* text) const { return with(std::string_view(text)); }
  template <std::integral T>
  constexpr Id with(T n) const { return Id(mix(value_ ^ 0x494e54ull, static_cast<uint64_t>(n))); }
  constexpr Id with(Id other) const { return Id(mix(value_ ^ 0x4944ull, other.value_)); }

  constexpr uint64_t value() const { return value_; }
  constexpr explicit operator bool() const { return value_ != 0; }
  constexpr bool operator==(const Id&) const = default;

 private:
  static constexpr uint64_t mix(uint64_t seed, uint64_t v) {
    uint64_t z = seed * 0xff51afd7ed558ccdull + v + 0x9e3779b97f4a7c15ull;  // splitmix64 finaliser
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint64_t value_ = 0;
};

struct IdHash {
  size_t operator()(Id id) const { return static_cast<size_t>(id.value()); }
};

}  // namespace brinvel::gui

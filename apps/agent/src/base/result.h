// Failures travel as texts meant for the user.
#pragma once
#include <expected>
#include <string>

namespace brinvel {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace brinvel

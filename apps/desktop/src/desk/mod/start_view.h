// BRINVEL_START's values: the desk state a start-up value asks for, applied
// once before the first frame. Values compare exactly; others do nothing.
#pragma once
#include <string_view>

namespace brinvel {

struct Desk;

void apply_start_view(Desk& desk, std::string_view value);

}  // namespace brinvel

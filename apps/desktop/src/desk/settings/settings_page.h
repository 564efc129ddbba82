// The settings page; draws nothing until its cards land.
#pragma once
#include <cstdint>

#include "gui/context.h"

namespace brinvel {

struct Desk;

void settings_page(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, uint64_t page, float appear);

}  // namespace brinvel

// The plugins page; draws nothing until it lands.
#pragma once
#include "gui/context.h"

namespace brinvel {

struct Desk;

void plugins_page(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float appear);

}  // namespace brinvel

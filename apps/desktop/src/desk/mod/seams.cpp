#include "desk/mod/seams.h"

#include "desk/mod/desk.h"

namespace brinvel {

using gui::Color32;
using gui::Rect;
using gui::Vec2;

void desk_popup(const gui::Ui&, Desk&) {}
void mic_button(Desk&, const gui::Ui&, const gui::Painter&, Vec2, const Rect&, bool) {}
void composer_footer(Desk&, const gui::Ui&, const gui::Painter&, const Rect&, bool, std::string_view) {}

}  // namespace brinvel

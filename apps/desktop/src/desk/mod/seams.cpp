#include "desk/mod/seams.h"

#include "desk/mod/desk.h"
#include "desk/mod/popup.h"

namespace brinvel {

using gui::Rect;

// Popup contents still to come.
void title_menu_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void user_menu_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void usage_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void history_menu_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void tab_menu_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void api_key_popup(Desk&, const gui::Ui&, const Rect&, float) {}
void add_server_popup(Desk&, const gui::Ui&, const Rect&, float) {}

}  // namespace brinvel

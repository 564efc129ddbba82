// The model pickers (chat and code): a search field over the catalogue, the
// five defaults while it is empty, and up to eight matches otherwise. A model
// whose provider is not set up can still be chosen; the user is then taken
// to the Models settings page.
#include <fmt/format.h>

#include "desk/glass.h"
#include "desk/logos.h"
#include "desk/mod/notices.h"
#include "desk/mod/popup.h"
#include "desk/mod/tabs.h"
#include "desk/mod/widgets.h"
#include "desk/system/models.h"
#include "desk/system/settings.h"
#include "gui/text_field.h"

namespace brinvel {

using gui::Color32;
using gui::Id;
using gui::Rect;

namespace {

constexpr Color32 CHECK_BLUE = Color32::rgb(150, 172, 255);
constexpr uint64_t MODELS_PAGE = 6;
constexpr uint8_t CHATGPT_PLAN = 1;

void choose_model(Desk& desk, size_t m) {
  desk.model_query.clear();
  if (desk.popup.kind == PopupKind::CodeModel) desk.settings.code_model = m;
  else desk.settings.model = m;
  desk.popup.kind = PopupKind::None;
  save_settings(desk.settings);
  if (!provider_ready(MODELS[m].provider)) {
    desk_navigate(desk, view_kind::SETTINGS, MODELS_PAGE);
    show_notice_owned(desk, fmt::format("Set up {} here", MODELS[m].label));
  }
}

}  // namespace

void model_picker_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const gui::Painter p = ui.painter();
  const float x0 = C.left(), y0 = C.top(), x1 = C.right();
  const std::vector<size_t> rows = model_picker_rows(desk);
  const uint64_t current = desk.popup.kind == PopupKind::CodeModel ? desk.settings.code_model : desk.settings.model;

  const Rect box(x0 + 2, y0 + 2, x1 - 2, y0 + 34);
  p.rect_filled(box, 10, Color32::black_alpha(70));
  paint_icon(p, Icon::Search, box.left() + 16, box.center().y, 5, TEXT_MUTED * f);
  const Id field_id = Id::of("model_search");
  const gui::TextFieldOptions options{.font = gui::FontId::named(13.5f, INTERFACE_FONT),
                                      .text_color = TEXT_BRIGHT,
                                      .hint = "Search models",
                                      .hint_color = TEXT_MUTED};
  const gui::TextFieldResponse field = gui::text_field(
      ui, Rect(box.left() + 32, box.top() + 4, box.right() - 10, box.bottom() - 4), field_id, desk.model_query, options);
  // Typing goes straight to the search: focus in the first frame the field
  // is drawn for this opening (the contents wait for the panel to grow, so
  // the opening frame itself draws no field), and back after a stray key
  // took it while nothing was typed.
  const Id opened_id = Id::of("model_search_opened");
  if (desk.popup.opened_at == desk.now || ui.memory_double(opened_id) != desk.popup.opened_at) {
    ui.set_memory_double(opened_id, desk.popup.opened_at);
    ui.request_focus(field_id);
  } else if (field.lost_focus && desk.model_query.empty() && !ui.input().any_pointer_pressed() &&
             !overlay_has_keys(desk))
    ui.request_focus(field_id);
  std::optional<size_t> chosen;
  if (field.lost_focus && ui.input().key_pressed(gui::Key::Enter) && !rows.empty()) chosen = rows.front();

  if (rows.empty())
    p.text({x0 + 10, y0 + 60}, gui::Align2::LEFT_CENTER, "No models match", gui::FontId::named(13, INTERFACE_FONT),
           TEXT_MUTED * f);
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t m = rows[i];
    const ModelInfo& info = MODELS[m];
    const bool ready = provider_ready(info.provider);
    const float top = y0 + 40 + 42 * static_cast<float>(i);
    const Rect row(x0, top, x1, top + 40);
    const gui::Response r = ui.interact(row, Id::of("model_row", m), gui::Sense::click());
    ui.describe(r, gui::Role::Button, info.label);
    hover_highlight(ui, p, row, r.hovered, Id::of("model_row_h", m));
    const float cy = row.center().y;
    if (auto logo = provider_logo(info.id, info.provider == CHATGPT_PLAN))
      paint_svg_logo(p, logo->key, logo->svg, x0 + 20, cy, 18, ready ? f : 0.55f * f);
    else paint_brand_mark(p, {x0 + 20, cy}, 15, TEXT_MUTED * f, 1);
    p.text({x0 + 38, top + 13}, gui::Align2::LEFT_CENTER, info.label, gui::FontId::named(13.5f, INTERFACE_FONT_STRONG),
           (ready ? TEXT_BRIGHT : TEXT_MUTED) * f);
    p.text({x0 + 38, top + 28}, gui::Align2::LEFT_CENTER, ready ? info.note : "Set up in Settings > Models",
           gui::FontId::named(11.5f, INTERFACE_FONT), TEXT_MUTED * f);
    if (m == current) paint_icon(p, Icon::Check, x1 - 14, cy, 5, CHECK_BLUE);
    if (r.clicked && !chosen) chosen = m;
  }
  if (chosen) choose_model(desk, *chosen);
}

}  // namespace brinvel

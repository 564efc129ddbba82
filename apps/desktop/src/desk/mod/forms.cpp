/*
 * Draws the two form popups and submits what was typed in them. Each popup function edits strings
 * held in the Desk and redraws the form on every frame it is shown, then calls its submit function
 * when the button is clicked or Enter is pressed in the last field. A submit that succeeds clears
 * the texts and closes the popup by setting its kind to None. One that fails raises a notice and
 * returns early, so the popup and the typed text stay for correction.
 */
#include "desk/mod/forms.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "desk/glass.h"
#include "desk/mcp/servers.h"
#include "desk/mod/notices.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "desk/system/models.h"
#include "gui/text_field.h"
#include "mcp/config.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;

namespace {

constexpr Color32 FIELD_FILL = Color32::black_alpha(70);
constexpr Color32 LINK_BLUE = Color32::rgb(150, 172, 255);

// A row past the end of the table gives the last provider: with 3 rows, row 7 reads index 2. The
// table must not be empty, since size() - 1 would wrap and the clamp would no longer limit
// anything.
const ApiProvider& provider_row(uint64_t row) { return API_PROVIDERS[std::min<uint64_t>(row, API_PROVIDERS.size() - 1)]; }

// The box around a form field; returns the field's own rectangle inside it.
Rect field_box(const gui::Painter& p, const Rect& box) {
  // The inset is 12 points at the sides and 6 above and below, so the 38-point boxes used here
  // leave 26 points of height for the text.
  p.rect(box, 10, FIELD_FILL, {1, BORDER_GREY});
  return Rect(box.left() + 12, box.top() + 6, box.right() - 12, box.bottom() - 6);
}

}  // namespace

void submit_api_key(Desk& desk, uint64_t row) {
  if (trim(desk.api_key_input).empty()) return;
  const ApiProvider& provider = provider_row(row);
  if (Result<void> saved = set_api_key(provider.code, desk.api_key_input); !saved) {
    show_notice(desk, saved.error());
    return;
  }
  desk.api_key_input.clear();
  desk.popup.kind = PopupKind::None;
  show_notice_owned(desk, fmt::format("{} key saved", provider.name));
}

void submit_mcp_server(Desk& desk) {
  // Parsing comes first, so a form that can't be read never reaches add_mcp_server. Both failures
  // return before the clears below.
  Result<McpServerConfig> config = parse_mcp_server_form(desk.mcp_form_name, desk.mcp_form_command);
  if (!config) {
    show_notice(desk, config.error());
    return;
  }
  if (Result<void> added = add_mcp_server(*config); !added) {
    show_notice_owned(desk, added.error());
    return;
  }
  // The name comes from the parsed config and not from the form text, so it doesn't depend on the
  // strings cleared next.
  show_notice_owned(desk, fmt::format("Connecting {}", config->name));
  desk.mcp_form_name.clear();
  desk.mcp_form_command.clear();
  desk.popup.kind = PopupKind::None;
}

void api_key_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const uint64_t row = desk.popup.arg;
  const ApiProvider& provider = provider_row(row);
  const gui::Painter p = ui.painter();
  p.text({C.left() + 12, C.top() + 18}, Align2::LEFT_CENTER, fmt::format("Add your {} key", provider.name),
         FontId::named(14.5f, INTERFACE_FONT_STRONG), TEXT_BRIGHT * f);
  p.text({C.left() + 12, C.top() + 40}, Align2::LEFT_CENTER, "Kept on this computer only. The provider bills your usage.",
         FontId::named(12, INTERFACE_FONT), TEXT_MUTED * f);

  const Id field = Id::of("key_entry");
  // Focus is asked for only while the key is still empty and no overlay holds the keyboard. Once
  // something has been typed, a click elsewhere can take the focus away without this line pulling
  // it back on the next frame.
  if (!ui.has_focus(field) && desk.api_key_input.empty() && !overlay_has_keys(desk)) ui.request_focus(field);
  const Rect inner = field_box(p, Rect(C.left() + 8, C.top() + 58, C.right() - 8, C.top() + 96));
  const gui::TextFieldResponse r =
      gui::text_field(ui, inner, field, desk.api_key_input,
                      {.font = FontId::named(14, INTERFACE_FONT), .text_color = TEXT_BRIGHT, .hint = "Paste the key",
                       .hint_color = TEXT_MUTED, .password = true});

  const FontId link_font = FontId::named(12.5f, INTERFACE_FONT);
  const Rect link = p.text({C.left() + 12, C.bottom() - 24}, Align2::LEFT_CENTER, "Get a key", link_font, LINK_BLUE * f);
  const gui::Response lr = ui.interact(link.expand(4), Id::of("key_link"), gui::Sense::click());
  ui.describe(lr, gui::Role::Link, "Get a key");
  // desk_ui takes pending_link before it draws the popups, so a link set here is opened on the
  // following frame.
  if (lr.clicked) desk.pending_link = std::string(provider.key_page);

  const bool save = pill_button(ui, p, Rect(C.right() - 88, C.bottom() - 40, C.right() - 8, C.bottom() - 10),
                                std::nullopt, "Save", Id::of("key_save", static_cast<int64_t>(row)), true, {})
                        .clicked;
  // Enter makes the field give up its focus, so losing focus in the same frame as an Enter press
  // means the key was meant for this field. Losing focus through a click alone must not submit a
  // half-entered key.
  if (save || (r.lost_focus && ui.input().key_pressed(gui::Key::Enter))) submit_api_key(desk, row);
}

void add_server_popup(Desk& desk, const gui::Ui& ui, const Rect& C, float f) {
  const gui::Painter p = ui.painter();
  p.text({C.left() + 12, C.top() + 16}, Align2::LEFT_CENTER, "Add an MCP server",
         FontId::named(14.5f, INTERFACE_FONT_STRONG), TEXT_BRIGHT * f);

  // The name field takes the focus once per opening of the popup.
  const Id opened = Id::of("mcp_focus_given");
  // The stored value is the opening time last served, so a reopened popup has a different time and
  // gets the focus again. Within one opening the test fails after the first frame, which lets the
  // user move to the command field and stay there.
  if (ui.memory_double(opened) != desk.popup.opened_at) {
    ui.set_memory_double(opened, desk.popup.opened_at);
    ui.request_focus(Id::of("mcp_field", 0));
  }
  struct Field {
    const char* hint;
    std::string* text;
  };
  // The pointers lead to the desk's own strings, so text_field edits in place and
  // submit_mcp_server reads the same text afterwards.
  const Field fields[] = {{"Name, e.g. Blender", &desk.mcp_form_name},
                          {"Command (npx -y ...) or https URL", &desk.mcp_form_command}};
  bool submit = false;
  for (int i = 0; i < 2; ++i) {
    // The boxes are 38 points high on a 46-point step, which leaves 8 between them: the first
    // spans 36 to 74 below the top, the second 82 to 120.
    const float top = C.top() + 36 + 46.0f * static_cast<float>(i);
    const Rect inner = field_box(p, Rect(C.left() + 8, top, C.right() - 8, top + 38));
    const gui::TextFieldResponse r =
        gui::text_field(ui, inner, Id::of("mcp_field", i), *fields[i].text,
                        {.font = FontId::named(13.5f, INTERFACE_FONT), .text_color = TEXT_BRIGHT,
                         .hint = fields[i].hint, .hint_color = TEXT_MUTED});
    // Enter in the name field only leaves it.
    if (i == 1 && r.lost_focus && ui.input().key_pressed(gui::Key::Enter)) submit = true;
  }
  p.text({C.left() + 12, C.bottom() - 24}, Align2::LEFT_CENTER, "Local servers run on this computer",
         FontId::named(12, INTERFACE_FONT), TEXT_MUTED * f);
  if (pill_button(ui, p, Rect(C.right() - 80, C.bottom() - 40, C.right() - 8, C.bottom() - 10), std::nullopt, "Add",
                  Id::of("mcp_add"), true, {})
          .clicked)
    submit = true;
  // Submitting waits until both fields are drawn, because success clears the strings that the
  // fields point to. One flag also means that Enter and a click in the same frame submit once.
  if (submit) submit_mcp_server(desk);
}

}  // namespace brinvel

// The Connectors page: the card of the five connectors, painted here rather
// than by the settings card, a note under it, then the MCP cards: the
// configured servers with their live status, the servers on offer and the
// servers turned off that can be removed. Clicks act at once through the
// connector and MCP operations; nothing here waits on the network.
#include <fmt/format.h>

#include "desk/glass.h"
#include "desk/logos.h"
#include "desk/mcp/servers.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/popup.h"
#include "desk/mod/widgets.h"
#include "desk/settings/card.h"
#include "desk/settings/pages.h"
#include "desk/system/settings.h"

namespace brinvel {

using namespace setting_control;
using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;

namespace {

// Layout of the connector card, in points from the page's first content y.
constexpr float CONNECTOR_CARD_TOP = 22, CONNECTOR_NOTE_Y = 396, MCP_CARDS_Y = 462;
constexpr float LOGO_BOX = 28, NAME_SIZE = 15, STATUS_SIZE = 12.5f, PILL_TEXT_SIZE = 13.5f;
// The status text keeps clear of the logo and the control.
constexpr float STATUS_RESERVE = 220;
constexpr Color32 PILL_FILL = Color32::grey(46);
constexpr std::string_view NOTE =
    "Connect signs you in with your own Google, GitHub or Notion account in your browser. Tokens stay on this "
    "computer.";
// While a server connects, a frame now and then shows how it ended.
constexpr double CONNECTING_REPAINT_SECONDS = 0.3;
// The add card's popup anchor: a 150-wide band at the card's right, over the row.
constexpr float ADD_ANCHOR_INSET = 160, ADD_ANCHOR_WIDTH = 150;

// Every channel, alpha included, scaled by the page's fade.
Color32 faded(Color32 c, float v) { return c * v; }

// Paints the card and its note at fixed offsets from `y` and acts on a click while still inside
// the row loop, unlike settings_card, which defers it.
void connector_card(Desk& desk, const PageColumn& c, float y) {
  // One snapshot serves the whole pass, so a click is handled by the same status its row was drawn
  // from.
  const ConnectorRows statuses = desk.connectors->get();
  const float x = c.x, w = c.width, v = c.opacity;
  const gui::Painter& p = c.p;
  // Controls answer only inside the content area, as the settings card's do.
  const gui::Ui ui = c.ui.with_clip_rect(p.clip_rect());
  const float top = y + CONNECTOR_CARD_TOP;
  paint_card(p, Rect(x, top, x + w, top + CONNECTOR_ROW_HEIGHT * CONNECTOR_NAMES.size()), 14, v);

  const FontId name_font = FontId::named(NAME_SIZE, INTERFACE_FONT_STRONG);
  const FontId status_font = FontId::named(STATUS_SIZE, INTERFACE_FONT);
  const FontId pill_font = FontId::named(PILL_TEXT_SIZE, INTERFACE_FONT);
  for (size_t k = 0; k < CONNECTOR_NAMES.size(); ++k) {
    const float t = top + CONNECTOR_ROW_HEIGHT * static_cast<float>(k), mid = t + CONNECTOR_ROW_HEIGHT / 2;
    // Rows outside the clip are skipped, but their position comes from `k`, so the rest stay in
    // place.
    if (t > p.clip_rect().bottom() || t + CONNECTOR_ROW_HEIGHT < p.clip_rect().top()) continue;
    if (k > 0) p.line_segment({x + 16, t}, {x + w - 16, t}, {1, BORDER_GREY});
    // The logo list may be shorter than the connectors or hold an empty entry; the row is then
    // drawn without a picture.
    if (k < desk.connector_logos.size() && desk.connector_logos[k])
      paint_texture_fit(p, desk.connector_logos[k], x + 36, mid, LOGO_BOX, v);
    p.text({x + 66, mid - 10}, Align2::LEFT_CENTER, CONNECTOR_NAMES[k], name_font, faded(TEXT_BRIGHT, v));

    const ConnectorRowLook look = connector_row_look(statuses[k], k);
    p.text({x + 66, mid + 11}, Align2::LEFT_CENTER, elide_to_width(p, look.text, status_font, w - STATUS_RESERVE),
           status_font, faded(look.colour, v));

    // A busy row shows the moving mark in place of its button, so a sign-in cannot be started a
    // second time from here.
    if (look.busy) {
      paint_busy_mark(p, {x + w - 40, mid}, 7, static_cast<float>(desk.now), palette::ACCENT);
      continue;
    }
    // The pill grows leftwards from a fixed right edge, so "Connect" and "Disconnect" line up on
    // the right.
    const float pw = text_width(p, look.button, pill_font) + 30;
    const Rect pill(x + w - 16 - pw, mid - 15, x + w - 16, mid + 15);
    // This call draws the pill as well as sensing it, so it has to run for each row that is not
    // busy, clicked or not.
    if (!pill_button(ui, p, pill, std::nullopt, look.button, connector_button_id(k), false, PILL_FILL).clicked)
      continue;
    if (statuses[k].tag == ConnectorStatus::Tag::Connected) {
      disconnect_connector(k, desk.connectors);
    } else if (auto url = start_connector_sign_in(k, desk.connectors); url) {
      // The service's address is checked to be https by the sign-in start.
      c.ui.open_url(*url, true);
    } else {
      show_notice_owned(desk, url.error());
    }
  }
  paint_text(p, {x + 4, y + CONNECTOR_NOTE_Y}, NOTE, status_font, faded(palette::FAINT_TEXT, v), w - 8);
}

}  // namespace

// Maps a status to the row's text, colour, busy flag and button label. Where the busy flag is set,
// connector_card never reaches the label, so "Connect" is only a filler there.
ConnectorRowLook connector_row_look(const ConnectorStatus& status, size_t row) {
  using Tag = ConnectorStatus::Tag;
  constexpr Color32 GREY = Color32::grey(150), GREEN = Color32::rgb(74, 222, 128), AMBER = Color32::rgb(251, 191, 36);
  switch (status.tag) {
    case Tag::Checking: return {"Checking...", GREY, true, "Connect"};
    case Tag::Connected: return {fmt::format("Connected as {}", status.text), GREEN, false, "Disconnect"};
    case Tag::NotConnected:
      // A row past the table of descriptions takes the last one instead of reading out of bounds.
      return {std::string(CONNECTOR_DESCRIPTIONS[std::min(row, CONNECTOR_DESCRIPTIONS.size() - 1)]), GREY, false,
              "Connect"};
    case Tag::Unavailable: return {status.text, GREY, false, "Connect"};
    case Tag::Waiting:
      return {"Finish signing in, in your browser or the sign-in window", AMBER, true, "Connect"};
  }
  // Reached only by a tag outside the cases above; marking it busy keeps a button from being
  // offered for it.
  return {"", GREY, true, "Connect"};
}

Id connector_button_id(size_t row) { return Id::of("conn_btn", row); }

// Gives one row per entry in the same order, because the click handler in mcp_cards uses the row
// number as an index into the entries.
std::vector<SettingRow> mcp_server_rows(const std::vector<McpServerEntry>& entries) {
  std::vector<SettingRow> rows;
  rows.reserve(entries.size());
  for (const McpServerEntry& e : entries) {
    const McpStatus status = mcp_status(e.config.name);
    rows.push_back(settings_row(e.config.name, mcp_status_text(status, e.config),
                                status.kind == McpStatus::Kind::NeedsSignIn ? SettingControl(Button{"Sign in"})
                                                                            : SettingControl(Switch{e.enabled})));
  }
  return rows;
}

// Lists presets not yet configured, then the candidates from Claude's settings, then the custom
// entry. That last entry is added unconditionally, so the list is never empty, and mcp_cards
// depends on both facts when it places the popup anchor.
std::vector<McpOffer> mcp_add_offers(const std::vector<McpServerEntry>& configured,
                                     const std::vector<McpPreset>& presets,
                                     const std::vector<McpServerConfig>& claude) {
  std::vector<McpOffer> offers;
  for (const McpPreset& preset : presets) {
    bool taken = false;
    // A preset counts as taken when a configured server has exactly its name, even if that server
    // is turned off.
    for (const McpServerEntry& e : configured) taken = taken || e.config.name == preset.config.name;
    if (!taken) offers.push_back({preset.config.name, preset.description, preset.config});
  }
  for (McpOffer& o : mcp_import_candidates(claude, configured)) offers.push_back(std::move(o));
  // The missing config is what marks this offer as the one that opens the form.
  offers.push_back({"Custom server", "Any MCP server: a command, or an https URL", std::nullopt});
  return offers;
}

// Only servers that are turned off qualify, so an enabled one has to be switched off before the
// page offers to remove it.
std::vector<std::string> mcp_removable(const std::vector<McpServerEntry>& entries) {
  std::vector<std::string> names;
  for (const McpServerEntry& e : entries)
    if (!e.enabled) names.push_back(e.config.name);
  return names;
}

// Loads the configuration once and builds all the cards from that one list. A click changes the
// configuration but not this list, so its effect on the rows shows the next time the page is
// drawn.
float mcp_cards(Desk& desk, const PageColumn& c, float y) {
  const std::vector<McpServerEntry> entries = load_mcp_config(desk_home_dir());

  if (!entries.empty()) {
    y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "MCP servers", mcp_server_rows(entries), "mcp", c.opacity,
                      [entries](Desk& d, size_t row) {
                        if (row >= entries.size()) return;
                        const McpServerEntry& e = entries[row];
                        // The status is read again at the click, so the action follows the
                        // server's state at that moment, not the one its row was built from. The
                        // switch's new value is the opposite of the one loaded.
                        if (mcp_status(e.config.name).kind == McpStatus::Kind::NeedsSignIn)
                          start_mcp_sign_in(e.config.name);
                        else if (auto set = set_mcp_server_enabled(e.config.name, !e.enabled); !set)
                          show_notice_owned(d, set.error());
                      });
    // One repaint request covers all the servers, so the loop stops at the first that is
    // connecting.
    for (const McpServerEntry& e : entries) {
      if (mcp_status(e.config.name).kind != McpStatus::Kind::Connecting) continue;
      c.ui.request_repaint_after(CONNECTING_REPAINT_SECONDS);
      break;
    }
  }

  std::vector<McpOffer> offers = mcp_add_offers(entries, mcp_presets(), claude_servers_cached(desk.claude_servers));
  // Finds the top of the last row, the custom server's, before `y` moves on to the next card. The
  // sum takes each row as ROW_HEIGHT, which needs each offer to have a note. With y = 500 and four
  // offers it gives 500 + 22 + 3 * 58 = 696.
  const float anchor_top = y + CARD_TITLE_BAND + ROW_HEIGHT * static_cast<float>(offers.size() - 1);
  const float anchor_left = c.x + c.width - ADD_ANCHOR_INSET;
  const Rect anchor(anchor_left, anchor_top, anchor_left + ADD_ANCHOR_WIDTH, anchor_top + ROW_HEIGHT);
  std::vector<SettingRow> add_rows;
  add_rows.reserve(offers.size());
  for (const McpOffer& o : offers) add_rows.push_back(settings_row(o.name, o.note, Button{"Add"}));
  // The offers can be moved into the handler because the rows already hold their own copies of the
  // names and notes.
  y = settings_card(desk, c.ui, c.p, c.x, y, c.width, "Add an MCP server", std::move(add_rows), "mcp_add", c.opacity,
                    [offers = std::move(offers), anchor](Desk& d, size_t row) {
                      if (row >= offers.size()) return;
                      if (const auto& server = offers[row].config) {
                        const McpServerConfig copy = *server;
                        Result<void> added = add_mcp_server(copy);
                        show_notice_owned(d, added ? fmt::format("Connecting {}", copy.name) : added.error());
                        return;
                      }
                      // Clears what was typed earlier so that the form starts empty.
                      d.mcp_form_name.clear();
                      d.mcp_form_command.clear();
                      toggle_popup(d, PopupRequest{.kind = PopupKind::AddServer}, anchor);
                    });

  const std::vector<std::string> removable = mcp_removable(entries);
  // Returning early keeps a bare title with an empty panel off the page.
  if (removable.empty()) return y;
  std::vector<SettingRow> rm_rows;
  for (const std::string& name : removable) rm_rows.push_back(settings_row(name, "Turned off", DangerButton{"Remove"}));
  return settings_card(desk, c.ui, c.p, c.x, y, c.width, "Remove", std::move(rm_rows), "mcp_rm", c.opacity,
                       [removable](Desk& d, size_t row) {
                         // The handler holds its own copy of the names the rows were built from,
                         // so the index picks the server named in the clicked row.
                         if (row >= removable.size()) return;
                         remove_mcp_server(removable[row]);
                         show_notice(d, "Server removed");
                       });
}

float connectors_page(Desk& desk, const PageColumn& c) {
  connector_card(desk, c, c.top);
  // The offset is a constant, not a result of connector_card. Another connector or a taller row
  // must still end above the note at 396, or both offsets have to move.
  return mcp_cards(desk, c, c.top + MCP_CARDS_Y);
}

}  // namespace brinvel

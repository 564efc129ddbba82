// The settings pages the frame hands its content column to. Each draws its
// cards from `top` down and returns where its content ends.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/settings/card.h"
#include "desk/remote/remote.h"
#include "desk/system/connectors.h"
#include "mcp/config.h"
#include "desk/system/chatgpt.h"
#include "desk/system/usage.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

struct PageColumn {
  const gui::Ui& ui;
  gui::Painter p;  // clipped to the content area
  float x = 0, width = 0;
  float top = 0;
  float opacity = 1;
};

float general_page(Desk& desk, const PageColumn& c);
float appearance_page(Desk& desk, const PageColumn& c);
float agents_page(Desk& desk, const PageColumn& c);
float memory_page(Desk& desk, const PageColumn& c);
float keyboard_page(Desk& desk, const PageColumn& c);
float usage_page(Desk& desk, const PageColumn& c);
float account_page(Desk& desk, const PageColumn& c);
float security_page(Desk& desk, const PageColumn& c);
float models_page(Desk& desk, const PageColumn& c);
float connectors_page(Desk& desk, const PageColumn& c);

// The connector card's rows, in the order of the connector status rows.
inline constexpr std::array<std::string_view, 5> CONNECTOR_NAMES = {"Google Drive", "Gmail", "Calendar", "GitHub",
                                                                    "Notion"};
// Shown while a connector is not connected.
inline constexpr std::array<std::string_view, 5> CONNECTOR_DESCRIPTIONS = {
    "Search and read your Docs, Sheets and Slides", "Find, summarise and draft emails",
    "Check availability and schedule", "Repositories, issues and pull requests", "Pages, databases and notes"};
inline constexpr float CONNECTOR_ROW_HEIGHT = 72;
// How a connector row shows its status: the line under the name, its colour
// before the page's fade, and either the busy mark or a pill with `button`.
struct ConnectorRowLook {
  std::string text;
  gui::Color32 colour;
  bool busy = false;
  std::string_view button;
};
ConnectorRowLook connector_row_look(const ConnectorStatus& status, size_t row);
gui::Id connector_button_id(size_t row);

// The MCP cards under the connector card, from `y`; returns where they end.
float mcp_cards(Desk& desk, const PageColumn& c, float y);
// One row per configured server: its status text and a switch, or "Sign in".
std::vector<SettingRow> mcp_server_rows(const std::vector<McpServerEntry>& entries);
// The add card's rows: presets not configured by that exact name, the
// servers of Claude Code's settings not configured, then "Custom server".
std::vector<McpOffer> mcp_add_offers(const std::vector<McpServerEntry>& configured,
                                     const std::vector<McpPreset>& presets,
                                     const std::vector<McpServerConfig>& claude);
// The names of the servers turned off, in file order.
std::vector<std::string> mcp_removable(const std::vector<McpServerEntry>& entries);

// The Models page's first two cards: the ChatGPT plan row and one row per
// key provider; one row per catalogue model with the chosen one marked.
std::vector<SettingRow> own_account_rows(const ChatgptSignIn& sign_in, bool ready,
                                         const std::optional<std::string>& label);
std::vector<SettingRow> model_rows(uint64_t chosen);

// Retires every chat and code session, writes an empty desk.json, sends tabs
// that showed one to the chat home and says how it went.
void delete_all_chats(Desk& desk);

// A pairing code as shown: its first four characters, a dash, the rest.
std::string pairing_code_text(std::string_view code);
// The Phone card's rows for what the remote link holds.
std::vector<SettingRow> phone_rows(const RemoteShared& link);

// The number of a usage value "{p}% left", p in plain decimal notation (sign,
// fraction and exponent allowed) and finite; nothing for any other text.
std::optional<float> percent_left(std::string_view value);
// The bar under each "% left" row of the Allowance card drawn at `card_y`.
struct AllowanceBar {
  gui::Rect track, fill;
  gui::Color32 colour;
};
std::vector<AllowanceBar> allowance_bars(const UsageCard& card, float x, float width, float card_y);
// The card's manage URL when it is a web link, else the account's page.
std::string usage_manage_url(const std::optional<UsageCard>& card);

// The rows of the cards whose content changes with state beyond one setting.
std::vector<SettingRow> keyboard_rows(const Desk& desk);
// Which optional rows the Dictation card holds: the voice model (row 1) and,
// after it, the downloaded model's Delete.
struct DictationShown {
  bool model = false;
  bool delete_model = false;
};
std::vector<SettingRow> dictation_rows(const Desk& desk, DictationShown& shown);

}  // namespace brinvel

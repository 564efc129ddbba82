// The plugins page (the desk's view kind 3): one scrolling column with the
// install card for GitHub skill links, search, the All / Connectors / Skills
// tabs, the five account connectors and the installed skills beside the
// built-in quick actions, with a two-step Remove. The page applies its own
// events; the only work it hands to another thread is the install.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/chat/slash_popup.h"
#include "desk/icons.h"
#include "gui/context.h"
#include "store.h"

namespace brinvel {

struct Desk;

// One row of the connector catalogue; the index is the connector functions'.
struct ConnectorInfo {
  std::string_view label;
  Icon icon;
  std::string_view description;
  std::string_view maker;
};
extern const std::array<ConnectorInfo, 5> CONNECTOR_ROWS;

inline constexpr std::array<std::string_view, 3> PLUGINS_TABS = {"All", "Connectors", "Skills"};

// Catalogue indices whose label or description, lower-cased, contains the
// query (already trimmed and lower-cased); all five for an empty query.
std::vector<size_t> filter_connector_rows(std::string_view query);
// The installed skills, then the quick actions, whose name or description,
// lower-cased, contains the query.
std::vector<SlashRow> plugin_skill_rows(const std::vector<SkillInfo>& skills, std::string_view query);

// The scroll offset after a frame's wheel delta `d` (points, positive up):
// kept within [0, content - visible], snapped to the end within 2 points.
float plugins_scroll_after(float offset, float content_height, float visible_height, float d);

// Why a skill name may not be removed from the page: it would name a path
// outside its own folder. None for a sound name.
bool removable_skill_name(std::string_view name);

// Starts an install of the trimmed link unless one is running or the link is
// blank; true when a thread was started.
bool start_skill_install(Desk& desk, const gui::Ui& ui);

// The GitHub connector's token from connectors/github.json, if any.
std::optional<std::string> github_connector_token();

void plugins_page(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float appear);

// A borderless icon-and-label button 30 high starting at `left`, centred on
// `y`; id ("ghost", id).
gui::Response ghost_button(const gui::Ui& ui, const gui::Painter& p, float left, float y, Icon icon,
                           std::string_view label, gui::Color32 tint, gui::Id id);

}  // namespace brinvel

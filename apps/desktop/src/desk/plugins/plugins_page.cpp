/*
 * Draws the plugins page and applies its clicks in the same pass. plugins_page scrolls against the
 * height measured last frame, lays out the install card, search and tabs, then hands a running y
 * through the connector and skill sections and stores the new height. The scroll offset, tab,
 * query and cached skill list live in Desk, while hover fades and armed Remove buttons live in the
 * interface's memory, keyed by id. An install runs on a detached thread and reports through a
 * shared state that the page polls whenever it is drawn.
 */
#include "desk/plugins/plugins_page.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "agent/commands.h"
#include "base/files.h"
#include "base/home_file.h"
#include "base/json.h"
#include "base/text.h"
#include "config.h"
#include "desk/glass.h"
#include "desk/logos.h"
#include "desk/mod/desk.h"
#include "desk/mod/notices.h"
#include "desk/mod/widgets.h"
#include "desk/system/settings.h"
#include "gui/text_field.h"
#include "skill_install/skill_install.h"

namespace brinvel {

using gui::Align2;
using gui::Color32;
using gui::FontId;
using gui::Id;
using gui::Rect;
using gui::Vec2;

// The order matters: a row's position is passed to the sign-in and disconnect calls and also
// indexes the statuses and logos, so rows can't be moved here alone.
const std::array<ConnectorInfo, 5> CONNECTOR_ROWS = {{
    {"Google Drive", Icon::Drive, "Search and read your Docs, Sheets and Slides", "Google"},
    {"Gmail", Icon::Mail, "Find, summarise and draft emails", "Google"},
    {"Calendar", Icon::Calendar, "Check availability and schedule", "Google"},
    {"GitHub", Icon::GitHub, "Repositories, issues and pull requests", "GitHub"},
    {"Notion", Icon::Book, "Pages, databases and notes", "Notion"},
}};

namespace {

// Layout, in points before zoom.
constexpr float COLUMN_MAX = 820, COLUMN_MARGIN = 80;
constexpr float TITLE_Y = 60, SLIDE = 10, CLIP_TOP = 4;
constexpr float STATUS_SHIFT = 22;
// The three tabs share the 250 box less 4 points at each end: 242 / 3, or about 80.7 each.
constexpr float TAB_BOX = 250, TAB_W = 242.0f / 3;
constexpr float CONNECTOR_ROW = 70, SKILL_ROW = 64;
// At the end of the scroll the last element sits 64 points above the view's bottom: the tail of
// 120, less the 60 of TITLE_Y, plus the 4 of CLIP_TOP.
constexpr float CONTENT_TAIL = 120, SNAP = 2;
constexpr float HOVER_S = 0.12f, TAB_S = 0.18f;
constexpr double ARM_SECONDS = 3;

constexpr Color32 GREEN = Color32::rgb(74, 222, 128);
constexpr Color32 RED = Color32::rgb(248, 113, 113);
constexpr Color32 AMBER = Color32::rgb(251, 191, 36);
constexpr Color32 LIGHT_BLUE = Color32::rgb(150, 172, 255);
constexpr Color32 DARK = Color32::rgb(14, 14, 16);
constexpr Color32 TITLE = Color32::grey(237);
constexpr Color32 MUTED = Color32::grey(150);
constexpr Color32 FAINT = Color32::grey(105);
constexpr Color32 DISABLED_FILL = Color32::grey(46);

FontId ui_font(float size) { return FontId::named(size, INTERFACE_FONT); }
FontId strong_font(float size) { return FontId::named(size, INTERFACE_FONT_STRONG); }

// Clamped before the cast, because converting a float that doesn't fit into uint8_t is undefined
// behaviour.
uint8_t channel(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// Only the text is lower-cased here, so the query must arrive in lower case. An empty query
// matches everything.
bool contains_query(std::string_view text, std::string_view query) {
  return query.empty() || to_lower(text).find(query) != std::string::npos;
}

// A single-line field over `rect`; true when the user pressed Enter in it.
bool plugins_text_field(const gui::Ui& ui, const Rect& rect, std::string& text, std::string_view hint, Id id) {
  gui::TextFieldOptions options{.font = ui_font(14), .text_color = TITLE, .hint = std::string(hint),
                                .hint_color = MUTED};
  auto r = gui::text_field(ui, rect, id, text, options);
  // Both tests are needed: a click elsewhere also takes the focus away, and Enter may be pressed
  // while another field has it.
  return r.lost_focus && ui.input().key_pressed(gui::Key::Enter);
}

void heading(const gui::Painter& p, float left, float y, std::string_view text, Color32 color) {
  p.text({left, y}, Align2::LEFT_CENTER, text, strong_font(15), color);
}

void row_separator(const gui::Painter& p, float left, float right, float y) {
  p.line_segment({left, y}, {right, y}, {1, BORDER_GREY});
}

struct ConnectorLine {
  std::string text;
  Color32 color;
};

// A connector that isn't connected shows its description and maker instead of a state. The return
// after the switch covers a value outside the named tags.
ConnectorLine connector_line(const ConnectorStatus& s, const ConnectorInfo& row) {
  using Tag = ConnectorStatus::Tag;
  switch (s.tag) {
    case Tag::Checking: return {"Checking...", MUTED};
    case Tag::Connected: return {fmt::format("Connected as {}", s.text), GREEN};
    case Tag::NotConnected:
      return {fmt::format("{}  \u00b7  Connector by {}", row.description, row.maker), MUTED};
    case Tag::Unavailable: return {s.text, MUTED};
    case Tag::Waiting: return {"Finish signing in, in your browser", AMBER};
  }
  return {"", MUTED};
}

// The connectors section from heading centre y1 + 68; returns where the
// next section starts.
float connectors_section(Desk& desk, const gui::Ui& ui, const gui::Painter& p, float left, float right, float y1,
                         const std::vector<size_t>& rows, float a) {
  heading(p, left, y1 + 68, "Connectors", TITLE * a);
  // Read once for the whole section, so a click handled in one row doesn't change how the rows
  // after it are drawn until the next frame.
  const ConnectorRows statuses = desk.connectors->get();
  const float width = right - left;
  float top = y1 + 90;
  // k is the place on screen and index the place in the catalogue. When a search leaves only
  // GitHub, k is 0 while index is 3; layout goes by k, everything else by index.
  for (size_t k = 0; k < rows.size(); ++k, top += CONNECTOR_ROW) {
    const size_t index = rows[k];
    const ConnectorInfo& info = CONNECTOR_ROWS[index];
    const ConnectorStatus& status = statuses[index];
    const float c = top + CONNECTOR_ROW / 2;
    if (k > 0) row_separator(p, left, right, top);
    if (index < desk.connector_logos.size() && desk.connector_logos[index])
      paint_texture_fit(p, desk.connector_logos[index], left + 14, c, 26, a);
    p.text({left + 42, c - 11}, Align2::LEFT_CENTER, info.label, strong_font(14.5f), TITLE * a);
    ConnectorLine line = connector_line(status, info);
    p.text({left + 42, c + 11}, Align2::LEFT_CENTER, elide_to_width(p, line.text, ui_font(12.5f), width - 200),
           ui_font(12.5f), line.color * a);

    using Tag = ConnectorStatus::Tag;
    // While a check or sign-in is under way the busy mark takes the button's place, so a second
    // one can't be started from this row.
    if (status.tag == Tag::Checking || status.tag == Tag::Waiting) {
      paint_busy_mark(p, {right - 30, c}, 6, static_cast<float>(desk.now), LIGHT_BLUE);
      continue;
    }
    const bool connected = status.tag == Tag::Connected;
    const std::string_view label = connected ? "Disconnect" : "Connect";
    const float w = text_width(p, label, ui_font(13.5f)) + 30;
    // The pill is as wide as its label plus 30 and grows leftwards, so Connect and Disconnect
    // share the same right edge.
    const Rect pill(right - w, c - 15, right, c + 15);
    // The id uses the catalogue index, so the button keeps its identity when a search moves its
    // row up or down.
    if (!pill_button(ui, p, pill, std::nullopt, label, pill_id("plug_conn", index), false, DISABLED_FILL).clicked)
      continue;
    if (connected) {
      disconnect_connector(index, desk.connectors);
    } else if (auto url = start_connector_sign_in(index, desk.connectors); url) {
      // A successful start yields the address to open in the browser; a failed one yields the text
      // for the notice.
      ui.open_url(*url, true);
    } else {
      show_notice_owned(desk, url.error());
    }
  }
  // Five rows give 90 + 350 + 26, which puts the centre of the skills heading at y1 + 466.
  return y1 + 90 + CONNECTOR_ROW * static_cast<float>(rows.size()) + 26;
}

// The skills section with its heading centred on y; returns the bottom of
// its last element.
float skills_section(Desk& desk, const gui::Ui& ui, const gui::Painter& p, float left, float right, float y,
                     std::string_view query, float a) {
  heading(p, left, y, "Skills", TITLE * a);
  const std::vector<SlashRow> rows = plugin_skill_rows(cached_skills(desk), query);
  if (rows.empty()) {
    p.text({left, y + 42}, Align2::LEFT_CENTER, "No skills match", ui_font(13), FAINT);
    return y + 66;
  }
  const float width = right - left;
  std::optional<std::string> marked;
  float top = y + 22;
  for (size_t k = 0; k < rows.size(); ++k, top += SKILL_ROW) {
    const SlashRow& row = rows[k];
    const float c = top + SKILL_ROW / 2;
    // Rows wholly outside the clip are skipped before any drawing. The loop header still advances
    // top, and the returned position comes from the row count, so the page height doesn't depend
    // on what is visible.
    if (top > p.clip_rect().bottom() || top + SKILL_ROW < p.clip_rect().top()) continue;
    if (k > 0) row_separator(p, left, right, top);
    paint_icon(p, row.built_in ? Icon::Bolt : Icon::Book, left + 14, c, 6.5f, MUTED);
    const std::string name = "/" + row.name;
    const Rect name_rect = p.text({left + 42, c - 10}, Align2::LEFT_CENTER, name, strong_font(14.5f), TITLE * a);
    p.text({name_rect.right() + 10, c - 10}, Align2::LEFT_CENTER, row.built_in ? "Built in" : "Skill", ui_font(12),
           FAINT);
    p.text({left + 42, c + 11}, Align2::LEFT_CENTER, elide_to_width(p, row.description, ui_font(12.5f), width - 160),
           ui_font(12.5f), MUTED * a);
    // Quick actions come from a table in the program and not from the skills folder, so there is
    // nothing to remove.
    if (row.built_in) continue;

    // Keyed by name and not by row number, so an armed Remove stays with its skill when a search
    // changes the order on screen.
    const Id armed_id = Id::of("plug_rm_armed", row.name);
    const std::optional<double> pressed = ui.memory_double(armed_id);
    // A press at 10.0 seconds arms the button. A second at 12.5 removes the skill, while one at
    // 13.0 only arms it again, since 3 is not below ARM_SECONDS.
    const bool armed = pressed && desk.now - *pressed < ARM_SECONDS;
    const std::string_view label = armed ? "Confirm" : "Remove";
    const float lw = text_width(p, label, ui_font(13.5f));
    if (ghost_button(ui, p, right - lw - 40, c, Icon::Trash, label, armed ? RED : MUTED, Id::of("plug_rm", row.name))
            .clicked) {
      if (armed) marked = row.name;
      else ui.set_memory_double(armed_id, desk.now);
    }
  }

  // Done after the loop, when every row has been handled. The cached list is dropped even if the
  // removal fails, because remove_all may have deleted part of the folder before it stopped.
  if (marked) {
    if (removable_skill_name(*marked)) {
      std::error_code ec;
      // The error_code form reports a file system failure through ec, which becomes a notice
      // instead of an exception in the middle of a frame.
      fs::remove_all(home_dir() / "skills" / *marked, ec);
      if (ec) show_notice_owned(desk, fmt::format("Couldn't remove: {}", ec.message()));
      else show_notice_owned(desk, fmt::format("Removed /{}", *marked));
    }
    desk.skill_list.reset();
  }
  return y + 22 + SKILL_ROW * static_cast<float>(rows.size());
}

}  // namespace

// The maker isn't searched: google finds Google Drive by its label, but not Gmail or Calendar.
std::vector<size_t> filter_connector_rows(std::string_view query) {
  std::vector<size_t> out;
  for (size_t i = 0; i < CONNECTOR_ROWS.size(); ++i)
    if (contains_query(CONNECTOR_ROWS[i].label, query) || contains_query(CONNECTOR_ROWS[i].description, query))
      out.push_back(i);
  return out;
}

// The last field marks a quick action as built in, and skills_section picks the icon, the tag and
// whether Remove is offered by it. A skill and an action with the same name are both listed.
std::vector<SlashRow> plugin_skill_rows(const std::vector<SkillInfo>& skills, std::string_view query) {
  std::vector<SlashRow> out;
  for (const SkillInfo& s : skills)
    if (contains_query(s.name, query) || contains_query(s.description, query))
      out.push_back({s.name, s.description, false});
  for (const QuickAction& q : QUICK_ACTIONS)
    if (contains_query(q.name, query) || contains_query(q.description, query))
      out.push_back({std::string(q.name), std::string(q.description), true});
  return out;
}

float plugins_scroll_after(float offset, float content_height, float visible_height, float d) {
  // Content shorter than the view gives 0, which holds the page at the top.
  const float largest = std::max(0.0f, content_height - visible_height);
  if (d != 0) {
    // With 1000 points of content and 600 visible, largest is 400. An offset of 380 and a d of -19
    // give 399, which is within SNAP of the end and becomes 400.
    offset = std::min(largest, std::max(0.0f, offset - d));
    if (largest - offset <= SNAP) offset = largest;
  }
  // Applied without any wheel movement too, so the offset is pulled back when a search or a tab
  // change makes the page shorter.
  return std::clamp(offset, 0.0f, largest);
}

bool removable_skill_name(std::string_view name) { return name.find_first_of("/\\.") == std::string_view::npos; }

std::optional<std::string> github_connector_token() {
  auto text = read_home_file(desk_home_dir() / "connectors" / "github.json");
  // A file that can't be read, text that doesn't parse and a token that isn't a string all end
  // alike, with none, and the install is then started without a token.
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value) return std::nullopt;
  const json& token = json_member(*value, "access_token");
  if (!token.is_string()) return std::nullopt;
  return token.get<std::string>();
}

bool start_skill_install(Desk& desk, const gui::Ui& ui) {
  std::string link(trim(desk.install_link));
  if (link.empty()) return false;
  // The test and the claim share one with() call. A get() followed by a separate write would leave
  // a gap in which the state could change.
  const bool claimed = desk.skill_install->with([](SkillInstallState& s) {
    if (s.tag == SkillInstallState::Tag::Installing) return false;
    s = {SkillInstallState::Tag::Installing, ""};
    return true;
  });
  if (!claimed) return false;
  // Recorded here because the thread may finish before the page next looks. Done then still
  // differs from the last state seen, and the skill list is read again.
  desk.skill_install_seen = SkillInstallState::Tag::Installing;
  SkillInstallOptions options{.origins = {.api = service_origins().github_api, .raw = service_origins().github_raw}};
  // Never joined, so closing the window does not wait for GitHub: the thread
  // owns its arguments, and its repaint request ends with the desk.
  std::thread(install_skill_task, std::move(link), home_dir() / "skills", github_connector_token(),
              desk.skill_install, desk.skill_install_wake.wake(ui.ctx()), std::move(options))
      .detach();
  return true;
}

gui::Response ghost_button(const gui::Ui& ui, const gui::Painter& p, float left, float y, Icon icon,
                           std::string_view label, Color32 tint, Id id) {
  // The label starts 25 points in, after the icon, and 11 points are left after it, which makes
  // the 36.
  const float w = text_width(p, label, ui_font(13)) + 36;
  const Rect rect(left, y - 15, left + w, y + 15);
  gui::Response r = ui.interact(rect, Id::of("ghost").with(id), gui::Sense::click());
  ui.describe(r, gui::Role::Button, label);
  const float h = ui.animate_bool(r.id.with("h"), r.hovered, HOVER_S);
  if (h > 0.01f) p.rect_filled(rect, 10, Color32::white_alpha(channel(14 * h)));
  // Full hover takes the icon half way from its tint towards 237: a tint of 150 becomes 193.5,
  // rounded to 194. The label goes all the way, from 205 to 237.
  const float k = 0.5f * h;
  const Color32 icon_color(channel(tint.r + (237 - tint.r) * k), channel(tint.g + (237 - tint.g) * k),
                           channel(tint.b + (237 - tint.b) * k), channel(tint.a + (255 - tint.a) * k));
  paint_icon(p, icon, left + 14, y, 5.2f, icon_color);
  p.text({left + 25, y}, Align2::LEFT_CENTER, label, ui_font(13),
         Color32::rgb(channel(205 + 32 * h), channel(205 + 32 * h), channel(212 + 25 * h)));
  return r;
}

void plugins_page(Desk& desk, const gui::Ui& ui, const Rect& view, float a) {
  // Scrolling first, against last frame's height.
  const Rect clip(view.left(), view.top() + CLIP_TOP, view.right(), view.bottom());
  const auto pointer = ui.input().pointer;
  // The wheel counts only while the pointer is over the page, so scrolling elsewhere leaves the
  // offset alone.
  const float d = pointer && view.contains(*pointer) ? ui.input().scroll_delta.y : 0.0f;
  desk.plugins_scroll = plugins_scroll_after(desk.plugins_scroll, desk.plugins_height, clip.height(), d);

  const gui::Ui page = ui.with_clip_rect(clip);
  const gui::Painter p = page.painter();
  const float W = std::min(view.width() - COLUMN_MARGIN, COLUMN_MAX);
  const float left = view.center().x - W / 2, right = left + W;
  // Everything below is placed relative to T, so subtracting the scroll offset here moves the
  // whole page. As a goes from 0 to 1 the page also rises by the 10 points of SLIDE.
  const float T = view.top() + TITLE_Y - desk.plugins_scroll + SLIDE * (1 - a);

  // Title and install card.
  p.text({left, T}, Align2::LEFT_CENTER, "Plugins", FontId::named(30, "Brinvel Serif"), TITLE * a);
  const Rect card(left, T + 40, right, T + 86);
  p.rect(card, 14, Color32::grey(38) * a, {1, BORDER_GREY});
  paint_icon(p, Icon::GitHub, left + 20, card.center().y, 6, MUTED);
  const bool link_enter = plugins_text_field(page, Rect(left + 38, T + 46, right - 108, T + 80), desk.install_link,
                                             "Paste a GitHub link to install a skill", Id::of("plug_link"));

  // The Install button.
  const bool installing = desk.skill_install->get().tag == SkillInstallState::Tag::Installing;
  // Both values are read before the click is handled, so the frame that starts an install still
  // draws the idle button and the busy mark follows in the next.
  const bool enabled = !trim(desk.install_link).empty() && !installing;
  const Rect button(right - 98, T + 48, right - 8, T + 78);
  gui::Response pressed = page.with_enabled(enabled).interact(button, Id::of("plug_install"), gui::Sense::click());
  page.describe(pressed, gui::Role::Button, "Install");
  const float h = page.animate_bool(Id::of("plug_install").with("h"), enabled && pressed.hovered, HOVER_S);
  p.rect_filled(button, 10, enabled ? Color32::grey(channel(226 + 29 * h)) : DISABLED_FILL);
  if (installing)
    paint_busy_mark(p, button.center(), 6, static_cast<float>(desk.now), DARK);
  else
    p.text(button.center(), Align2::CENTER_CENTER, "Install", strong_font(13.5f), enabled ? DARK : MUTED);
  // Enter in the link field doesn't pass through the button, so its disabled state has to be
  // tested here as well.
  if ((pressed.clicked || link_enter) && enabled) start_skill_install(desk, page);

  // The status line. The skills folder is read again once, in the frame an
  // install turns Done.
  const SkillInstallState state = desk.skill_install->get();
  if (state.tag == SkillInstallState::Tag::Done && desk.skill_install_seen != SkillInstallState::Tag::Done)
    desk.skill_list.reset();
  // Stored after the comparison. Otherwise the change to Done would never be noticed.
  desk.skill_install_seen = state.tag;
  const bool status = state.tag == SkillInstallState::Tag::Done || state.tag == SkillInstallState::Tag::Failed;
  if (status)
    p.text({left + 4, T + 98}, Align2::LEFT_CENTER, state.text, ui_font(12.5f),
           state.tag == SkillInstallState::Tag::Done ? GREEN : RED);

  // Search and tabs.
  const float y1 = T + 104 + (status ? STATUS_SHIFT : 0);
  const Rect search(left, y1, right - 260, y1 + 36);
  p.rect_filled(search, 11, Color32::white_alpha(10));
  paint_icon(p, Icon::Search, left + 18, search.center().y, 5.2f, MUTED);
  plugins_text_field(page, Rect(left + 34, y1 + 3, right - 270, y1 + 33), desk.plugins_query, "Search",
                     Id::of("plug_search"));
  p.rect_filled(Rect(right - TAB_BOX, y1, right, y1 + 36), 11, Color32::white_alpha(10));
  // The highlight eases towards the chosen tab's number; a value of 0.5 draws it half way between
  // All and Connectors.
  const float slide = page.animate_value(Id::of("plug_tab_x"), static_cast<float>(desk.plugins_tab), TAB_S);
  const float tabs_left = right - TAB_BOX + 4;
  p.rect_filled(Rect(tabs_left + TAB_W * slide, y1 + 4, tabs_left + TAB_W * (slide + 1), y1 + 32), 8,
                DISABLED_FILL);
  for (size_t i = 0; i < PLUGINS_TABS.size(); ++i) {
    const Rect tab(tabs_left + TAB_W * i, y1 + 4, tabs_left + TAB_W * (i + 1), y1 + 32);
    gui::Response r = page.interact(tab, Id::of("plug_tab", i), gui::Sense::click());
    page.describe(r, gui::Role::Button, PLUGINS_TABS[i]);
    // Set before the label is painted, so the clicked label lights up in this frame, while the
    // highlight starts to move in the next.
    if (r.clicked) desk.plugins_tab = i;
    p.text(tab.center(), Align2::CENTER_CENTER, PLUGINS_TABS[i], ui_font(13),
           desk.plugins_tab == i ? TITLE : MUTED);
  }

  // Connectors, then skills.
  const std::string query = to_lower(trim(desk.plugins_query));
  float y = y1 + 68;
  // Tab 0 shows both sections, 1 only connectors and 2 only skills. When no connector is drawn, y
  // stays at y1 + 68 and the skills heading takes the place of the first one.
  if (desk.plugins_tab != 2) {
    const std::vector<size_t> rows = filter_connector_rows(query);
    if (!rows.empty()) y = connectors_section(desk, page, p, left, right, y1, rows, a);
  }
  const float bottom = desk.plugins_tab == 1 ? y : skills_section(desk, page, p, left, right, y, query, a);
  // Measured from T, which already contains the scroll offset, so the height stays the same while
  // the page scrolls.
  desk.plugins_height = bottom - T + CONTENT_TAIL;
}

}  // namespace brinvel

/*
 * Runs the studio's dialogs for one frame and holds the rules they rely on for names, search and
 * the account link. Each window is drawn while its flag in Studio is set, and its widgets edit
 * Studio's fields directly. Clicks are gathered in locals while a window is being built and acted
 * on once it is finished, through apply_palette_choice or create_new_document. The palette and the
 * new-document dialog share one notice text, so whichever closes or succeeds has to clear it.
 * Search folds case over Unicode, while the duplicate-name test folds ASCII letters only.
 */
#include "studio/dialogs.h"

#include <unicode/uchar.h>

#include <cstdlib>
#include <tuple>
#include <utility>

#include "base/text.h"
#include "config.h"
#include "gui/controls.h"
#include "gui/text_field.h"
#include "studio/workspace_icons.h"

namespace brinvel {

// Walks the text by character: ASCII is folded directly, and longer sequences are decoded, mapped
// and encoded again. Lowering can change the byte length (U+0130 takes two bytes and becomes the
// one-byte "i"), so an offset found in the result must not be used in the original text.
std::string lower_by_code_point(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++pos;
      continue;
    }
    size_t at = pos;
    char32_t c = decode_utf8(text, pos);
    // ASCII was handled above, so a decode that moves on by a single byte can only have met a
    // malformed sequence.
    if (pos - at == 1) {
      out.append(text.substr(at, pos - at));  // an invalid byte stays as it is
      continue;
    }
    append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return out;
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return lower_by_code_point(haystack).find(lower_by_code_point(needle)) != std::string::npos;
}

namespace {

// Comparing sizes first is valid because ASCII folding never changes a length. "Notes.md" equals
// "notes.MD", but two names that differ in the case of an accented letter count as different.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// Decodes whole characters instead of testing bytes, because the control range 127 to 159 also
// occurs as continuation bytes inside ordinary letters.
bool has_folder_or_control(std::string_view name) {
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = decode_utf8(name, pos);
    if (c == '/' || c == '\\' || c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

bool is_port(std::string_view digits) {
  // At most five digits keeps the value at 99999 or below, so the sum can't overflow before the
  // range test. "65535" passes, "65536" and "0" fail, and leading zeros are accepted, so "00080"
  // counts as 80.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> new_document_name_problem(std::string_view name,
                                                     const std::vector<std::string_view>& existing) {
  // The folder test comes first, so a name that breaks both rules gets the folder message. The
  // returned text is shown to the user as the notice.
  if (has_folder_or_control(name)) return "Enter a filename without folders.";
  for (std::string_view other : existing)
    if (equal_ignoring_ascii_case(name, other)) return "A document with that name already exists.";
  return std::nullopt;
}

std::string default_account_dashboard_url() { return std::string(BRINVEL_ACCOUNT_BASE_URL) + "/app"; }

std::string account_dashboard_url(std::optional<std::string_view> env_value) {
  std::string fallback = default_account_dashboard_url();
  // An unset or badly encoded value is treated like any other refusal: the built-in address is
  // used and no error is reported.
  if (!env_value || !is_valid_utf8(*env_value)) return fallback;
  std::string_view v = *env_value;
  if (v == fallback) return fallback;
  // Only a port between the loopback prefix and "/app": anything else there
  // (a user-info "@", a path, another host) could send the link elsewhere.
  constexpr std::string_view PREFIX = "http://127.0.0.1:", SUFFIX = "/app";
  // The prefix has 17 characters and the suffix 4, so a value of 21 or fewer has no room for a
  // digit and the subtraction below can't wrap. With port 8080 the value has 25 characters and
  // substr(17, 4) hands is_port just "8080".
  if (v.size() > PREFIX.size() + SUFFIX.size() && v.starts_with(PREFIX) && v.ends_with(SUFFIX) &&
      is_port(v.substr(PREFIX.size(), v.size() - PREFIX.size() - SUFFIX.size())))
    return std::string(v);
  return fallback;
}

// The query is lowered once for all rows. An empty query is found at position 0 of every name, so
// a fresh palette lists everything. Rows hold indices, which apply_palette_choice can use only
// while the document list is unchanged.
PaletteRows palette_rows(const Studio& studio, std::string_view query) {
  PaletteRows rows;
  const std::string q = lower_by_code_point(query);
  for (size_t i = 0; i < studio.documents.size(); ++i)
    if (lower_by_code_point(studio.documents[i].name).find(q) != std::string::npos) rows.documents.push_back(i);
  for (size_t k = 0; k < PALETTE_COMMANDS.size(); ++k)
    if (lower_by_code_point(PALETTE_COMMANDS[k].text).find(q) != std::string::npos) rows.commands.push_back(k);
  return rows;
}

// One number carries both kinds of choice, split at PALETTE_COMMAND_BASE: 3 is the fourth
// document, 10003 shows the preview. A document index past the end is ignored. The Design and
// Preview cases only set the mode, because studio_page syncs the element texts in each frame
// outside Code mode.
void apply_palette_choice(Studio& s, size_t value) {
  if (value < PALETTE_COMMAND_BASE) {
    if (value >= s.documents.size()) return;
    s.documents[value].open = true;
    s.selected_document = value;
    s.mode = StudioMode::Code;
    return;
  }
  // These codes must stay in step with PALETTE_COMMANDS. A command added there without a case here
  // would open the settings.
  switch (value) {
    case 10000: s.new_document_open = true; break;
    case 10001: s.mode = StudioMode::Code; break;
    case 10002: s.mode = StudioMode::Design; break;
    case 10003: s.mode = StudioMode::Preview; break;
    case 10004: s.show_assistant = !s.show_assistant; break;
    case 10005: s.show_tools = !s.show_tools; break;
    default: s.settings_open = true; break;
  }
}

bool create_new_document(Studio& s) {
  // Copied into its own string, because new_document_name is cleared below while the name still
  // has to reach the new document.
  const std::string name(trim(s.new_document_name));
  if (name.empty()) return false;
  // These views point into the names held by s.documents. They may be used only until the
  // push_back below, which can move the documents and leave the views dangling.
  std::vector<std::string_view> existing;
  existing.reserve(s.documents.size());
  for (const StudioDocument& d : s.documents) existing.push_back(d.name);
  if (auto problem = new_document_name_problem(name, existing)) {
    s.notice = *problem;
    return false;
  }
  // Content and saved text start out equal, so the document begins without unsaved changes. Its
  // index is read after the push_back and is therefore the last one.
  s.documents.push_back(StudioDocument{.name = name, .content = "", .saved = "", .open = true});
  s.selected_document = s.documents.size() - 1;
  s.mode = StudioMode::Code;
  s.new_document_open = false;
  s.new_document_name.clear();
  s.notice.clear();
  return true;
}

// The messages figure is the number of assistant drafts, and edited documents are counted by the
// same document_edited test that draws the dots in the Explorer and the tabs.
OverviewCounts overview_counts(const Studio& s) {
  OverviewCounts n{.documents = s.documents.size(), .messages = s.assistant_drafts.size()};
  for (const StudioDocument& d : s.documents)
    if (document_edited(d)) ++n.edited;
  return n;
}

std::string account_dashboard_url() {
  // getenv returns null when the variable is unset, and a string_view must not be built from null,
  // so that case becomes nullopt.
  const char* v = std::getenv("BRINVEL_ACCOUNT_URL");
  return account_dashboard_url(v ? std::optional<std::string_view>(v) : std::nullopt);
}

namespace {

using gui::Align2;
using gui::Color32;
using gui::Id;
using gui::Rect;
using gui::Vec2;

constexpr Color32 NOTICE_RED = Color32::rgb(235, 164, 146), CARD_FILL = Color32::grey(40);
constexpr float BUTTON_HEIGHT = 30;

gui::TextFieldOptions field_options(float size, std::string hint) {
  return {.font = interface_font(size), .hint = std::move(hint), .fill = Color32::grey(42), .corner_radius = 4,
          .margin = {8, 6}};
}

// "Cancel" at the left and a primary button at the right end of one row.
std::pair<bool, bool> cancel_and_primary(gui::Column& c, Id id, std::string_view primary) {
  // Takes one full row from the column and places both buttons in it by hand, so the column sees a
  // single item.
  const Rect row = c.next(BUTTON_HEIGHT);
  const gui::Painter p = c.ui().painter();
  // Measured in the font the button itself uses, plus 28 for both sides together: a label 100 wide
  // gives a button 128 wide, growing leftwards from the row's right end.
  const float pw = p.text_size(primary, gui::control_style(c.ui().ctx()).button_font).x + 28;
  bool cancel = gui::button(c.ui(), Rect(row.left(), row.top(), row.left() + 80, row.bottom()), id.with("cancel"),
                            "Cancel")
                    .clicked;
  bool go = gui::button(c.ui(), Rect(row.right() - pw, row.top(), row.right(), row.bottom()), id.with("primary"),
                        primary, {.fill = WORKSPACE_ACCENT_FILL})
                .clicked;
  return {cancel, go};
}

// The choice is only recorded while the window is being built and is applied after it, so the
// lists being drawn don't change midway.
void palette(Studio& s, const gui::Ui& ui, const Rect& screen) {
  PaletteChoice choice;
  bool open = s.palette_open;
  gui::window(ui, PALETTE_ID, open,
              {.title = "Go to…", .width = 480, .height = 330, .pivot = Align2::CENTER_TOP,
               .position = Vec2(screen.center().x, screen.top() + 100)},
              [&](gui::Column& c) {
                c.text_field(PALETTE_FIELD_ID, s.palette_query, field_options(14, "Search files and commands…"), 34);
                if (!s.notice.empty()) c.label(s.notice);
                c.space(2);
                // Worked out after the text field, so the list follows what was typed in this same
                // frame.
                const PaletteRows rows = palette_rows(s, s.palette_query);
                for (size_t i : rows.documents)
                  if (c.selectable(PALETTE_ID.with("document").with(i), "▤   " + s.documents[i].name, false))
                    choice = {true, i};
                c.separator();
                for (size_t k : rows.commands)
                  if (c.selectable(PALETTE_ID.with("command").with(k), PALETTE_COMMANDS[k].text, false))
                    choice = {true, PALETTE_COMMANDS[k].code};
              });
  s.palette_open = open;
  if (!choice.chosen) return;
  // Close and clear before applying: the choice may open the new-document dialog, which would
  // otherwise start with the palette's old notice.
  s.palette_open = false;
  s.notice.clear();
  apply_palette_choice(s, choice.value);
}

void new_document(Studio& s, const gui::Ui& ui, const Rect& screen) {
  bool cancel = false, create = false;
  bool open = s.new_document_open;
  // The window works on a local copy of the flag. Closing is read from the response, because it
  // must clear the notice as well as the flag.
  const gui::WindowResponse w =
      gui::window(ui, Id::of("studio-new-document"), open, {.title = "New document", .width = 360, .position = screen.center()},
                  [&](gui::Column& c) {
                    c.label("Create a document in this session.");
                    c.space(2);
                    c.text_field(NEW_DOCUMENT_FIELD_ID, s.new_document_name, field_options(13, "ideas.md"), 32);
                    if (!s.notice.empty()) c.label(s.notice, std::nullopt, NOTICE_RED);
                    c.space(4);
                    std::tie(cancel, create) = cancel_and_primary(c, Id::of("studio-new-document"), "Create document");
                  });
  // Tested before the create click, so leaving always wins. The typed name is kept and is there
  // again at the next opening.
  if (w.closed || cancel) {
    s.new_document_open = false;
    s.notice.clear();
    return;
  }
  // The result isn't needed: success closes the dialog, and a refusal leaves it open with a
  // notice. The notice label was already laid out above, so the reason appears in the next frame.
  if (create) create_new_document(s);
}

// The widgets are bound to the same Studio fields that the shortcuts, rail and top bar change, so
// there is nothing to apply or cancel here.
void settings(Studio& s, const gui::Ui& ui, const Rect& screen) {
  gui::window(ui, Id::of("studio-settings"), s.settings_open,
              {.title = "Workspace settings", .width = 370, .position = screen.center()}, [&](gui::Column& c) {
                c.label("Appearance");
                c.label("Charcoal", std::nullopt, WORKSPACE_MIDDLE);
                c.separator();
                c.checkbox(Id::of("studio-settings", "explorer"), "Show Explorer", s.show_explorer);
                c.checkbox(Id::of("studio-settings", "assistant"), "Show assistant", s.show_assistant);
                c.checkbox(Id::of("studio-settings", "terminal"), "Show terminal", s.show_tools);
                c.space(4);
                c.slider(Id::of("studio-settings", "font"), "Editor font size", s.editor_font_size, EDITOR_FONT_MIN,
                         EDITOR_FONT_MAX);
                c.space(8);
                c.label("Ctrl+K  commands     Ctrl+B  Explorer\nCtrl+I  assistant        Ctrl+J  terminal",
                        interface_font(12), WORKSPACE_MIDDLE);
              });
}

void overview(Studio& s, const gui::Ui& ui, const Rect& screen) {
  gui::window(ui, Id::of("studio-overview"), s.overview_open,
              {.title = "Personal workspace", .width = 490, .position = screen.center()}, [&](gui::Column& c) {
                c.label("A little room to make things.", interface_font(21, true));
                c.space(10);
                const OverviewCounts n = overview_counts(s);
                const std::pair<std::string_view, size_t> cards[3] = {
                    {"Documents", n.documents}, {"Edited drafts", n.edited}, {"Messages", n.messages}};
                // The height is the sum of a card's parts: 14 padding, 16 label, 4 gap, 32 number,
                // 14 padding, 80 in all. The number's offset of 34 below is the first three added
                // up, so change them together.
                const Rect row = c.next(14 + 16 + 4 + 32 + 14);
                // Three cards share what two gaps leave: a row 466 wide gives (466 - 16) / 3 = 150
                // each.
                const float gap = 8, w = (row.width() - 2 * gap) / 3;
                const gui::Painter p = c.ui().painter();
                for (int k = 0; k < 3; ++k) {
                  const Rect card = Rect::from_min_size({row.left() + k * (w + gap), row.top()}, {w, row.height()});
                  p.rect_filled(card, 8, CARD_FILL);
                  p.text(card.min + Vec2(14, 14), Align2::LEFT_TOP, cards[k].first, interface_font(11),
                         WORKSPACE_MIDDLE);
                  p.text(card.min + Vec2(14, 34), Align2::LEFT_TOP, std::to_string(cards[k].second),
                         interface_font(26), gui::control_style(c.ui().ctx()).text);
                }
                c.space(10);
                c.label("Starter files and your edits live in this session. No account, model, filesystem or server "
                        "is connected.");
                c.space(10);
                const Rect link = c.next(20);
                gui::hyperlink(c.ui(), {link.left(), link.center().y}, Id::of("studio-overview", "account"),
                               "Account dashboard ↗", account_dashboard_url());
              });
}

// Gives `field` the keyboard focus in the first frame of each opening of its
// window, so that typing goes straight into it.
void focus_on_opening(const gui::Ui& ui, bool open, Id field) {
  // The mark is kept in the interface's memory under an id derived from the field. Without it
  // focus would be requested in every frame and no other widget could hold it. Forgetting it on
  // closing lets the next opening take focus again.
  const Id seen = field.with("focused");
  if (!open) {
    ui.forget(seen);
  } else if (!ui.memory_bool(seen).value_or(false)) {
    ui.request_focus(field);
    ui.set_memory_bool(seen, true);
  }
}

}  // namespace

// Flags are tested one after another, so a dialog that the palette opens is drawn in the same
// frame. Its field gets the focus one frame later, because the focus checks have already run by
// then.
void studio_dialog_windows(Studio& studio, const gui::Ui& ui, const gui::Rect& screen) {
  focus_on_opening(ui, studio.palette_open, PALETTE_FIELD_ID);
  focus_on_opening(ui, studio.new_document_open, NEW_DOCUMENT_FIELD_ID);
  if (studio.palette_open) palette(studio, ui, screen);
  if (studio.new_document_open) new_document(studio, ui, screen);
  if (studio.settings_open) settings(studio, ui, screen);
  if (studio.overview_open) overview(studio, ui, screen);
}

}  // namespace brinvel

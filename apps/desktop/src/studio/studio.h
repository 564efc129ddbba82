// The document studio's state: the drafts, the panels' sizes and flags, the
// open windows, and the starter workspace `studio_new` builds. Everything
// lives in memory: the studio reads and writes no file and runs nothing.
// Also the small text operations on the starter page's HTML that the page and
// its views share.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/geometry.h"

namespace brinvel {

struct StudioDocument {
  std::string name;     // shown in Explorer, tabs and the palette
  std::string content;  // the current text
  std::string saved;    // the text it was created with; never changes
  bool open = true;     // has a tab
};

// Edited: the content differs (byte for byte) from what it was created with.
inline bool document_edited(const StudioDocument& d) { return d.content != d.saved; }

enum class StudioMode : uint8_t { Preview = 0, Design = 1, Code = 2 };
enum class StudioToolTab : uint8_t { Terminal = 0, Output = 1 };

// The element of the starter page that design mode edits.
struct TemplateElement {
  std::string_view id;     // the HTML id attribute
  std::string_view kind;   // used in briefs
  std::string_view label;  // design tag and editor header
};
inline constexpr size_t TEMPLATE_ELEMENT_COUNT = 3;
inline constexpr std::array<TemplateElement, TEMPLATE_ELEMENT_COUNT> TEMPLATE_ELEMENTS{{
    {"headline", "heading", "Heading"},
    {"summary", "paragraph", "Paragraph"},
    {"action", "button", "Button"},
}};
inline constexpr std::array<std::string_view, TEMPLATE_ELEMENT_COUNT> STARTER_ELEMENT_TEXTS{
    "Good work starts here.",
    "An agent that learns how you work, evolves with you, and helps you move things forward.",
    "Start something new",
};

// The open element editor.
struct ElementEdit {
  std::string text;    // the draft; starts as the element's current text
  size_t element = 0;  // index into TEMPLATE_ELEMENTS
  gui::Vec2 anchor;    // where the editor window opens
  bool prompt = false; // false: the "Edit" tab; true: the "Prompt" tab
};

inline constexpr float EXPLORER_WIDTH_MIN = 190, EXPLORER_WIDTH_MAX = 320;
inline constexpr float ASSISTANT_WIDTH_MIN = 300, ASSISTANT_WIDTH_MAX = 440;
inline constexpr float TOOLS_HEIGHT_MIN = 100;
inline constexpr float EDITOR_FONT_MIN = 12, EDITOR_FONT_MAX = 19;

struct Studio {
  std::vector<StudioDocument> documents;  // only appended; the first is index.html
  std::string explorer_query;
  std::string palette_query;              // kept between openings
  std::string new_document_name;
  std::string notice;                     // one line under the palette's and new-document dialog's field
  std::array<std::string, TEMPLATE_ELEMENT_COUNT> element_texts;
  std::string assistant_input;
  std::vector<std::string> assistant_drafts;  // oldest first
  std::string terminal_input;
  std::vector<std::string> terminal_lines;    // echoed entries, oldest first
  std::optional<ElementEdit> element_edit;
  size_t selected_document = 0;
  float explorer_width = 238;
  float assistant_width = 350;
  float tools_height = 180;
  float editor_font_size = 14;
  bool show_explorer = true;
  bool show_assistant = true;  // drawn only on pages wider than 1050
  bool show_tools = true;
  bool palette_open = false;
  bool new_document_open = false;
  bool settings_open = false;
  bool overview_open = false;
  StudioToolTab tool_tab = StudioToolTab::Terminal;
  StudioMode mode = StudioMode::Code;
};

// The starter workspace: index.html, styles.css and notes.md, open and unedited.
Studio studio_new();

// The starter page filled in with element texts (escaped here).
std::string starter_index_html(const std::array<std::string, TEMPLATE_ELEMENT_COUNT>& texts);
extern const std::string_view STARTER_STYLES_CSS;
extern const std::string_view STARTER_NOTES_MD;

// The inverse of escape_markup with quotes, for its four entities, the
// ampersand last so nothing is decoded twice.
std::string html_unescape(std::string_view text);

// Reads the three element texts back out of index.html; an element whose id
// is gone keeps its last text.
void sync_element_texts(Studio& studio);
// Writes element `element`'s text into index.html (escaped) and keeps it as
// the element text; false, changing nothing, when the element is not found.
bool set_element_text(Studio& studio, size_t element, std::string_view text);

// The icon colour of a document by its name's extension.
gui::Color32 document_tint(std::string_view name);

}  // namespace brinvel

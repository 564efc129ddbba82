/*
 * Builds the starter workspace and keeps the three editable texts in step between `element_texts`
 * and the HTML of the first document. `set_element_text` writes a text into the page and
 * `sync_element_texts` reads all three back, both finding their place by searching for the
 * element's id on each call, so no offsets are stored that an edit could make stale. Texts are
 * held plain in `element_texts` and escaped in the HTML.
 */
#include "studio/studio.h"

#include <fmt/format.h>

#include "base/text.h"

namespace brinvel {

const std::string_view STARTER_STYLES_CSS =
    ":root {\n"
    "  --paper: #f6f5f0;\n"
    "  --ink: #1a1a1a;\n"
    "  --accent: #779ff4;\n"
    "}\n"
    "\n"
    "* { box-sizing: border-box; }\n"
    "\n"
    "body {\n"
    "  margin: 0;\n"
    "  background: var(--paper);\n"
    "  color: var(--ink);\n"
    "  font-family: system-ui, sans-serif;\n"
    "}\n"
    "\n"
    ".navigation {\n"
    "  display: flex;\n"
    "  justify-content: space-between;\n"
    "  padding: 32px;\n"
    "}\n"
    "\n"
    ".hero {\n"
    "  max-width: 720px;\n"
    "  margin: 100px auto;\n"
    "  text-align: center;\n"
    "}\n"
    "\n"
    "h1 { font-size: clamp(40px, 5vw, 64px); }\n"
    "p { line-height: 1.6; }\n"
    "button {\n"
    "  padding: 14px 24px;\n"
    "  border: 0;\n"
    "  border-radius: 8px;\n"
    "  background: var(--ink);\n"
    "  color: white;\n"
    "}\n";

const std::string_view STARTER_NOTES_MD =
    "# Your next idea\n"
    "\n"
    "A starter workspace for trying the interface.\n"
    "\n"
    "- Open a file from Explorer.\n"
    "- Switch between Preview, Design and Code.\n"
    "- In Design, click a heading or paragraph to edit it.\n"
    "- Add a brief to the assistant for later.\n"
    "\n"
    "Everything stays in this session.\n"
    "AI, real files and terminal execution are not connected yet.\n";

std::string starter_index_html(const std::array<std::string, TEMPLATE_ELEMENT_COUNT>& texts) {
  // A fmt format string: the three `{}` are filled in TEMPLATE_ELEMENTS order, and any literal
  // brace added here would have to be doubled. Each id must stay the last attribute of its tag,
  // because `locate_element` looks for the id followed directly by `>`.
  return fmt::format(
      "<!DOCTYPE html>\n"
      "<html lang=\"en\">\n"
      "<head>\n"
      "  <meta charset=\"UTF-8\" />\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />\n"
      "  <title>Brinvel \u2014 your next idea</title>\n"
      "  <link rel=\"stylesheet\" href=\"styles.css\" />\n"
      "</head>\n"
      "<body>\n"
      "  <nav class=\"navigation\">\n"
      "    <a class=\"brand\" href=\"#\">Brinvel</a>\n"
      "    <a href=\"#workspace\">Your workspace \u2197</a>\n"
      "  </nav>\n"
      "\n"
      "  <main class=\"hero\">\n"
      "    <span class=\"eyebrow\">A little more you. Every day.</span>\n"
      "    <h1 id=\"headline\">{}</h1>\n"
      "    <p id=\"summary\">{}</p>\n"
      "    <button id=\"action\">{}</button>\n"
      "  </main>\n"
      "\n"
      "  <section class=\"workspace\" id=\"workspace\">\n"
      "    <h2>From the first thought to the final draft.</h2>\n"
      "    <p>Make room for your next idea.</p>\n"
      "  </section>\n"
      "</body>\n"
      "</html>\n",
      escape_markup(texts[0], true), escape_markup(texts[1], true), escape_markup(texts[2], true));
}

Studio studio_new() {
  Studio s;
  // Must come before index.html is built, since the page is filled from these texts.
  for (size_t k = 0; k < TEMPLATE_ELEMENT_COUNT; ++k) s.element_texts[k] = std::string(STARTER_ELEMENT_TEXTS[k]);
  auto add = [&](std::string name, std::string content) {
    // The same text goes into `content` and `saved`, so `document_edited` starts out false.
    s.documents.push_back({.name = std::move(name), .content = content, .saved = content, .open = true});
  };
  // index.html has to be added first: the element functions take the front document to be the
  // page.
  add("index.html", starter_index_html(s.element_texts));
  add("styles.css", std::string(STARTER_STYLES_CSS));
  add("notes.md", std::string(STARTER_NOTES_MD));
  return s;
}

// For example, `&amp;lt;` stands for the literal text `&lt;`. The `&lt;` step finds no match in
// it, and the last step then gives `&lt;`. With the ampersand decoded first, it would wrongly end
// up as `<`.
std::string html_unescape(std::string_view text) {
  std::string s = replace_all(text, "&quot;", "\"");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&lt;", "<");
  return replace_all(s, "&amp;", "&");
}

namespace {

// The byte range of element `k`'s text in `html`: after `id="…">` up to the
// next "<"; nothing when either is missing.
struct Span {
  // `end` is one past the last byte, so equal values mean an element that is present but empty.
  size_t begin = 0, end = 0;
};
// In `<p id="summary">Hi</p>` the needle is found at 3 and is 13 long, so the span is 16 to 18.
// The first match wins, and a nested tag ends the text early: `Good <b>work</b>` yields only `Good
// `. `k` must be below TEMPLATE_ELEMENT_COUNT; it is not checked here.
std::optional<Span> locate_element(std::string_view html, size_t k) {
  const std::string needle = fmt::format("id=\"{}\">", TEMPLATE_ELEMENTS[k].id);
  const size_t at = html.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t begin = at + needle.size();
  const size_t end = html.find('<', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return Span{begin, end};
}

}  // namespace

// Elements are looked up independently, so one with a missing id does not stop the others from
// being refreshed.
void sync_element_texts(Studio& studio) {
  if (studio.documents.empty()) return;
  const std::string& html = studio.documents.front().content;
  for (size_t k = 0; k < TEMPLATE_ELEMENT_COUNT; ++k) {
    if (auto span = locate_element(html, k))
      studio.element_texts[k] = html_unescape(std::string_view(html).substr(span->begin, span->end - span->begin));
  }
}

// `text` is plain, not escaped, and must not point into the page's own content, which is modified
// before `text` is copied.
bool set_element_text(Studio& studio, size_t element, std::string_view text) {
  if (studio.documents.empty() || element >= TEMPLATE_ELEMENT_COUNT) return false;
  std::string& html = studio.documents.front().content;
  const std::optional<Span> span = locate_element(html, element);
  if (!span) return false;
  // Escaping keeps a `<` in the text from being taken as the end of the element at the next
  // lookup. The replacement may change the length and shift whatever follows it.
  html.replace(span->begin, span->end - span->begin, escape_markup(text, true));
  studio.element_texts[element] = std::string(text);
  return true;
}

// The match is case-sensitive and looks only at the end of the name, so `PAGE.HTML`, like
// `notes.md` or a name with no extension, gets the last colour.
gui::Color32 document_tint(std::string_view name) {
  if (name.ends_with(".html")) return gui::Color32::rgb(223, 155, 113);
  if (name.ends_with(".css")) return gui::Color32::rgb(119, 159, 244);
  return gui::Color32::rgb(152, 188, 166);
}

}  // namespace brinvel

#include "studio/code_view.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "gui/controls.h"
#include "studio/workspace_icons.h"

namespace brinvel {
namespace {

// Every character that changes the state or takes a colour of its own is
// ASCII, and no byte of a multi-byte UTF-8 sequence (valid or not) is below
// 0x80 except where it stands alone, so the scan can go byte by byte and
// cut sections only between characters.
gui::Color32 step(HighlightState& s, char c) {
  if (s.quote != 0) {
    if (c == s.quote) s.quote = 0;
    return CODE_STRING;
  }
  switch (c) {
    case '"':
    case '\'':
      s.quote = c;
      return CODE_STRING;
    case '<':
      s.in_tag = true;
      return CODE_ACCENT;
    case '>':
      s.in_tag = false;
      return CODE_ACCENT;
    default:
      break;
  }
  if (s.in_tag) return CODE_TAG;
  if (c == '#' || c == '{' || c == '}') return CODE_BRACE;
  return CODE_PLAIN;
}

// Appends `text` coloured from `state` to `job`, merging runs of one colour.
// Characters are decoded as the layout decodes them (an invalid byte is one
// character), so a section never cuts one in two.
void colour_into(gui::TextJob& job, std::string_view text, HighlightState state, float size) {
  gui::TextFormat format{.font = gui::FontId::named(size, HIGHLIGHT_FAMILY),
                         .color = CODE_PLAIN,
                         .line_height = CODE_LINE_HEIGHT * size};
  size_t run_start = 0, pos = 0;
  bool have_run = false;
  while (pos < text.size()) {
    size_t at = pos;
    char first = text[pos];
    if (static_cast<unsigned char>(first) < 0x80)
      ++pos;
    else
      decode_utf8(text, pos);
    gui::Color32 col = step(state, first);
    if (!have_run) {
      format.color = col;
      have_run = true;
    } else if (col != format.color) {
      job.append(text.substr(run_start, at - run_start), format);
      run_start = at;
      format.color = col;
    }
  }
  if (have_run) job.append(text.substr(run_start), format);
}

// Byte offset where line `line` (from 0) starts, counted from `from` (a line
// start); nothing when the text has fewer lines.
std::optional<size_t> line_start(std::string_view text, size_t from, size_t line) {
  size_t pos = from;
  while (line > 0) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (nl == nullptr) return std::nullopt;
    pos = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    --line;
  }
  return pos;
}

}  // namespace

HighlightState highlight_scan(std::string_view text, HighlightState state) {
  for (char c : text) {
    if (state.quote != 0) {
      if (c == state.quote) state.quote = 0;
    } else if (c == '"' || c == '\'') {
      state.quote = c;
    } else if (c == '<') {
      state.in_tag = true;
    } else if (c == '>') {
      state.in_tag = false;
    }
  }
  return state;
}

gui::TextJob studio_highlight_code(std::string_view text, float size) {
  gui::TextJob job;
  colour_into(job, text, {}, size);
  return job;
}

gui::TextJob studio_highlight_lines(std::string_view text, float size, size_t first_line, size_t line_count,
                                    size_t* first_byte) {
  size_t begin = line_start(text, 0, first_line).value_or(text.size());
  size_t end = text.size();
  // The window stops before the line feed that ends its last line, so the
  // rows laid out are exactly the asked lines.
  if (line_count == 0)
    end = begin;
  else if (auto next = line_start(text, begin, line_count))
    end = *next - 1;
  if (first_byte != nullptr) *first_byte = begin;
  gui::TextJob job;
  studio_highlight_span(text, begin, end, size, job);
  return job;
}

void studio_highlight_span(std::string_view text, size_t begin, size_t end, float size, gui::TextJob& job) {
  end = std::min(end, text.size());
  begin = std::min(begin, end);
  colour_into(job, text.substr(begin, end - begin), highlight_scan(text.substr(0, begin)), size);
}

gui::TextLayouter code_layouter(float size) {
  return [size](std::string_view text, const gui::TextSpan& span, gui::TextJob& job) {
    studio_highlight_span(text, span.begin, span.end, size, job);
  };
}

gui::TextSpan code_view(float font_size, std::vector<StudioDocument>& documents, size_t selected, const gui::Ui& ui,
                        const gui::Rect& area) {
  if (selected >= documents.size()) return {};
  StudioDocument& doc = documents[selected];
  const float T = area.top() - 38, ex = area.left(), ax = area.right(), B = area.bottom();
  const gui::Painter p = ui.painter().with_clip_rect(area);
  p.text({ex + 20, T + 55}, gui::Align2::LEFT_CENTER, fmt::format("Starter workspace   ›   {}", doc.name),
         interface_font(11), CODE_DIM);
  p.line_segment({ex, T + 72}, {ax, T + 72}, {1, CODE_RULE});
  const gui::Rect view(ex, T + 80, ax, B);
  if (!view.is_positive()) return {};

  gui::ScrollArea scroll(ui, view, gui::Id::of("code-scroll"), {.horizontal = true, .vertical = true});
  const gui::Ui& inner = scroll.ui();
  const gui::Painter ip = inner.painter();
  const float h = CODE_LINE_HEIGHT * font_size;
  const size_t n = code_line_count(doc.content);
  const gui::Vec2 o = scroll.origin();
  const gui::Rect seen = scroll.visible();
  const gui::FontId font = code_font(font_size);

  // Line numbers of the rows in view only.
  const float gutter_height = static_cast<float>(n) * h + 40;
  const size_t first = static_cast<size_t>(std::max(0.0f, (seen.top() - 4) / h));
  const size_t last = std::min(n, static_cast<size_t>(std::max(0.0f, (seen.bottom() - 4) / h)) + 2);
  for (size_t i = first; i < last; ++i)
    ip.text({o.x + CODE_GUTTER_WIDTH - 14, o.y + 4 + static_cast<float>(i) * h}, gui::Align2::RIGHT_TOP,
            std::to_string(i + 1), font, CODE_DIM);

  const float editor_width = std::max((ax - ex) - 80, 600.0f);
  const float editor_height = std::max(static_cast<float>(n) * h + 8, 30 * h);
  const gui::Rect field = gui::Rect::from_min_size({o.x + CODE_GUTTER_WIDTH, o.y}, {editor_width, editor_height});
  gui::TextFieldResponse r = gui::text_field(inner, field, gui::Id::of("code-document", selected), doc.content,
                                             {.font = font,
                                              .text_color = CODE_PLAIN,
                                              .multiline = true,
                                              .layouter = code_layouter(font_size),
                                              .tab_inserts = true,
                                              .line_height = CODE_LINE_HEIGHT});
  scroll.end({CODE_GUTTER_WIDTH + editor_width, std::max(gutter_height, editor_height)});
  return r.coloured;
}

size_t code_line_count(std::string_view text) {
  size_t n = 1;
  for (char c : text)
    if (c == '\n') ++n;
  return n;
}

}  // namespace brinvel

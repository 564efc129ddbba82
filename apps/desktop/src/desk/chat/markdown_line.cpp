/*
 * Reads the inline marks of one Markdown line into styled runs, and later finds those runs again
 * among the laid-out glyphs. `render_markdown_line` adds one section to the job and one entry to
 * `kinds` for each run, so a glyph's section number indexes `kinds`. Code and link runs carry a
 * marker character at both ends, whose glyphs show where they begin and end. Link targets wait in
 * `pending_links` until `register_link_areas` pairs them with the link runs by order, so both
 * calls must concern the same line.
 */
#include "desk/chat/markdown_line.h"

#include "base/text.h"

namespace brinvel {

namespace {

const gui::Color32 BOLD_COLOR = gui::Color32::grey(237);
const gui::Color32 CODE_COLOR = gui::Color32::rgb(232, 196, 160);
const gui::Color32 LINK_COLOR = gui::Color32::rgb(150, 172, 255);
const gui::Color32 UNDERLINE_COLOR = gui::Color32::from_unmultiplied(150, 172, 255, 128);

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The last character of a non-empty UTF-8 buffer.
char32_t last_char(std::string_view s) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte. For a two-byte character at
  // the end of a 5-byte buffer, i goes from 5 to 4 and then to 3.
  size_t i = s.size();
  while (i > 0 && (static_cast<uint8_t>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  return decode_utf8(s, i);
}

}  // namespace

// One list per thread, returned by reference so that callers can fill, move out or replace it.
std::vector<std::string>& pending_links() {
  thread_local std::vector<std::string> links;
  return links;
}

std::vector<LinkArea>& link_areas() {
  thread_local std::vector<LinkArea> areas;
  return areas;
}

MarkdownLine render_markdown_line(std::string_view text, const gui::FontId& font, gui::Color32 color,
                                  float line_height) {
  // Targets of an earlier line would shift the pairing of links and targets, so they go first.
  pending_links().clear();
  MarkdownLine out;
  const gui::TextFormat plain{.font = font, .color = color, .line_height = line_height};
  const gui::TextFormat bold{.font = gui::FontId::named(font.size, "Brinvel Interface Strong"),
                             .color = BOLD_COLOR,
                             .line_height = line_height};
  const gui::TextFormat code{.font = gui::FontId::named(font.size * 0.86f, "Brinvel Code"), .color = CODE_COLOR};
  const gui::TextFormat link{
      .font = font, .color = LINK_COLOR, .line_height = line_height, .underline = {1, UNDERLINE_COLOR}};

  std::string buffer;
  bool is_bold = false;
  // The style is chosen here, not when characters are buffered, so this must run before `is_bold`
  // changes. An empty buffer adds neither a section nor a kind, which keeps the two in step.
  auto flush = [&] {
    if (buffer.empty()) return;
    out.job.append(buffer, is_bold ? bold : plain);
    out.kinds.push_back(is_bold ? RunKind::Bold : RunKind::Plain);
    buffer.clear();
  };
  // Even an empty inner text yields two characters, so the opening and closing markers are always
  // separate.
  auto marked = [](char32_t marker, std::string_view inner) {
    std::string s;
    append_utf8(s, marker);
    s += inner;
    append_utf8(s, marker);
    return s;
  };
  auto append_link = [&](std::string_view label, std::string_view target) {
    // Pushed together with the Link kind below, so the nth target belongs to the nth link run.
    pending_links().emplace_back(target);
    out.job.append(marked(LINK_MARKER, label), link);
    out.kinds.push_back(RunKind::Link);
  };

  size_t i = 0;
  while (i < text.size()) {
    const std::string_view r = text.substr(i);
    if (starts_with(r, "**")) {
      flush();
      // Any "**" flips the style, with no search for a partner: an unclosed one stays bold to the
      // end of the line.
      is_bold = !is_bold;
      i += 2;
      continue;
    }
    if (r[0] == '[') {
      const std::string_view after = r.substr(1);
      const size_t mid = after.find("](");
      if (mid != std::string_view::npos) {
        const size_t close = after.find(')', mid + 2);
        const std::string_view label = after.substr(0, mid);
        if (close != std::string_view::npos && label.find('\n') == std::string_view::npos &&
            label.find('[') == std::string_view::npos) {
          flush();
          append_link(label, after.substr(mid + 2, close - mid - 2));
          // Skips '[', everything up to `close`, and ')'. For "[a](b)", `mid` is 1 and `close` is
          // 4, so i moves on by 6.
          i += 1 + close + 1;
          continue;
        }
      }
    } else if (r[0] == '`') {
      const size_t close = r.find('`', 1);
      if (close != std::string_view::npos) {
        flush();
        // The inner text is taken as it stands, so "**" between backticks stays visible. A
        // backtick without a partner falls through as an ordinary character.
        out.job.append(marked(CODE_MARKER, r.substr(1, close - 1)), code);
        out.kinds.push_back(RunKind::Code);
        i += close + 1;
        continue;
      }
    } else if ((starts_with(r, "https://") || starts_with(r, "http://")) &&
               (buffer.empty() || buffer.back() == '(' || is_space(last_char(buffer)))) {
      size_t end = 0;
      // `end` moves only past characters that are not spaces, so it stops just before the first
      // space or at the end of the text.
      while (end < r.size()) {
        size_t next = end;
        if (is_space(decode_utf8(r, next))) break;
        end = next;
      }
      std::string_view address = r.substr(0, end);
      // Closing punctuation belongs to the sentence and is left for later rounds as plain text.
      // The slash that ends the scheme is not in the list, so the address never becomes empty and
      // i always moves forward.
      while (!address.empty() && std::string_view(".,;:)!?\"'").find(address.back()) != std::string_view::npos)
        address.remove_suffix(1);
      flush();
      append_link(address, address);
      i += address.size();
      continue;
    }
    // One whole character (invalid bytes one at a time) into the buffer.
    size_t next = i;
    (void)decode_utf8(text, next);
    buffer.append(text.substr(i, next - i));
    i = next;
  }
  flush();
  return out;
}

bool is_opening_marker(const gui::LaidOutText& text, std::span<const RunKind> kinds, size_t index, RunKind kind) {
  const gui::PlacedGlyph& g = text.glyphs[index];
  if (g.section >= kinds.size() || kinds[g.section] != kind) return false;
  // The first glyph of a section opens it. Neighbouring runs of the same kind have different
  // sections, so they are not joined.
  return index == 0 || text.glyphs[index - 1].section != g.section;
}

bool is_closing_marker(const gui::LaidOutText& text, std::span<const RunKind> kinds, size_t index, RunKind kind) {
  const gui::PlacedGlyph& g = text.glyphs[index];
  if (g.section >= kinds.size() || kinds[g.section] != kind) return false;
  // A run holds at least its two markers, so its first glyph never closes it.
  if (index == 0 || text.glyphs[index - 1].section != g.section) return false;
  return index + 1 == text.glyphs.size() || text.glyphs[index + 1].section != g.section;
}

void register_link_areas(gui::Vec2 origin, const gui::LaidOutText& text, std::span<const RunKind> kinds) {
  std::vector<std::string> targets = std::move(pending_links());
  // A moved-from vector has no specified content, so it is emptied explicitly.
  pending_links().clear();
  const size_t n = targets.size();
  if (n == 0) return;
  // `open` carries a link over row ends, and i counts the finished link runs to find the target.
  bool open = false;
  float start = 0;
  size_t i = 0;
  for (const gui::TextRow& row : text.rows) {
    const float top = row.y, bottom = row.y + row.height, right = row.x + row.width;
    for (uint32_t k = row.first; k < row.last; ++k) {
      const bool opening = is_opening_marker(text, kinds, k, RunKind::Link);
      const bool closing = is_closing_marker(text, kinds, k, RunKind::Link);
      if (!opening && !closing) continue;
      const float gx = row.x + text.glyphs[k].x;
      if (!open) {
        open = true;
        start = gx;
      } else {
        // The area ends at the left edge of the closing marker. The check on i keeps a run without
        // a target from reading past the list.
        if (i < n)
          link_areas().push_back({gui::Rect(origin.x + start, origin.y + top, origin.x + gx, origin.y + bottom),
                                  targets[i]});
        open = false;
        ++i;
      }
    }
    // The link goes on in the next row: this piece reaches the row's right edge and the next
    // starts at 0. i stays the same, so all pieces share one target.
    if (open) {
      if (i < n)
        link_areas().push_back(
            {gui::Rect(origin.x + start, origin.y + top, origin.x + right, origin.y + bottom), targets[i]});
      start = 0;
    }
  }
}

}  // namespace brinvel

#include "studio/dialogs.h"

#include <unicode/uchar.h>

#include <cstdlib>

#include "base/text.h"
#include "config.h"

namespace brinvel {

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

bool has_folder_or_control(std::string_view name) {
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = decode_utf8(name, pos);
    if (c == '/' || c == '\\' || c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

bool is_port(std::string_view digits) {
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
  if (has_folder_or_control(name)) return "Enter a filename without folders.";
  for (std::string_view other : existing)
    if (equal_ignoring_ascii_case(name, other)) return "A document with that name already exists.";
  return std::nullopt;
}

std::string default_account_dashboard_url() { return std::string(BRINVEL_ACCOUNT_BASE_URL) + "/app"; }

std::string account_dashboard_url(std::optional<std::string_view> env_value) {
  std::string fallback = default_account_dashboard_url();
  if (!env_value || !is_valid_utf8(*env_value)) return fallback;
  std::string_view v = *env_value;
  if (v == fallback) return fallback;
  // Only a port between the loopback prefix and "/app": anything else there
  // (a user-info "@", a path, another host) could send the link elsewhere.
  constexpr std::string_view PREFIX = "http://127.0.0.1:", SUFFIX = "/app";
  if (v.size() > PREFIX.size() + SUFFIX.size() && v.starts_with(PREFIX) && v.ends_with(SUFFIX) &&
      is_port(v.substr(PREFIX.size(), v.size() - PREFIX.size() - SUFFIX.size())))
    return std::string(v);
  return fallback;
}

PaletteRows palette_rows(const Studio& studio, std::string_view query) {
  PaletteRows rows;
  const std::string q = lower_by_code_point(query);
  for (size_t i = 0; i < studio.documents.size(); ++i)
    if (lower_by_code_point(studio.documents[i].name).find(q) != std::string::npos) rows.documents.push_back(i);
  for (size_t k = 0; k < PALETTE_COMMANDS.size(); ++k)
    if (lower_by_code_point(PALETTE_COMMANDS[k].text).find(q) != std::string::npos) rows.commands.push_back(k);
  return rows;
}

void apply_palette_choice(Studio& s, size_t value) {
  if (value < PALETTE_COMMAND_BASE) {
    if (value >= s.documents.size()) return;
    s.documents[value].open = true;
    s.selected_document = value;
    s.mode = StudioMode::Code;
    return;
  }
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
  const std::string name(trim(s.new_document_name));
  if (name.empty()) return false;
  std::vector<std::string_view> existing;
  existing.reserve(s.documents.size());
  for (const StudioDocument& d : s.documents) existing.push_back(d.name);
  if (auto problem = new_document_name_problem(name, existing)) {
    s.notice = *problem;
    return false;
  }
  s.documents.push_back(StudioDocument{.name = name, .content = "", .saved = "", .open = true});
  s.selected_document = s.documents.size() - 1;
  s.mode = StudioMode::Code;
  s.new_document_open = false;
  s.new_document_name.clear();
  s.notice.clear();
  return true;
}

OverviewCounts overview_counts(const Studio& s) {
  OverviewCounts n{.documents = s.documents.size(), .messages = s.assistant_drafts.size()};
  for (const StudioDocument& d : s.documents)
    if (document_edited(d)) ++n.edited;
  return n;
}

std::string account_dashboard_url() {
  const char* v = std::getenv("BRINVEL_ACCOUNT_URL");
  return account_dashboard_url(v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace brinvel

// The pure half of the install: reading a link, naming a skill, and building
// the URLs that requests go to.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/encoding.h"
#include "base/text.h"
#include "skill_install/skill_install.h"

namespace brinvel {

namespace {

// Empty pieces are dropped, so "a//b/" gives "a" and "b". The views point into s, whose text must
// outlive them.
std::vector<std::string_view> split_pieces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<GitHubLink> parse_github_link(std::string_view link) {
  std::string_view s = trim(link);
  // A link copied from the address bar may carry a query (?tab=readme-ov-file)
  // or a fragment (#readme); neither names anything in the repository.
  s = s.substr(0, s.find_first_of("?#"));
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.starts_with("https://")) s.remove_prefix(8);
  else if (s.starts_with("http://")) s.remove_prefix(7);
  if (s.starts_with("www.")) s.remove_prefix(4);
  // The slash makes the host match as a whole name, not as the start of a longer one. A link to
  // the bare host lost its slash above, so it fails here too.
  const std::string host = std::string(BRINVEL_GITHUB_HOST) + "/";
  if (!s.starts_with(host)) return fail(fmt::format("Paste a {} link", BRINVEL_GITHUB_HOST));
  auto pieces = split_pieces(s.substr(host.size()));
  if (pieces.size() < 2) return fail(std::string(NEEDS_OWNER_TEXT));
  GitHubLink out;
  out.owner = pieces[0];
  std::string_view repo = pieces[1];
  while (repo.ends_with(".git")) repo.remove_suffix(4);
  out.repository = repo;
  // A second piece of just ".git" is stripped to nothing.
  if (out.repository.empty()) return fail(std::string(NEEDS_OWNER_TEXT));
  // "." and ".." would climb out of the contents endpoint once the URL is
  // resolved, taking the token with them.
  for (std::string_view p : pieces)
    if (p == "." || p == "..") return fail(std::string(LINK_SHAPE_TEXT));
  if (pieces.size() == 2) return out;
  const bool blob = pieces[2] == "blob";
  if ((pieces[2] != "tree" && !blob) || pieces.size() < 4) return fail(std::string(LINK_SHAPE_TEXT));
  out.ref = std::string(pieces[3]);
  for (size_t i = 4; i < pieces.size(); ++i) {
    if (i > 4) out.path += '/';
    out.path += pieces[i];
  }
  // A file link becomes its folder: "a/SKILL.md" turns into "a", and a SKILL.md at the root into
  // "". With nothing after the ref, the empty path fails the name test.
  if (blob) {
    if (!to_lower(out.path).ends_with("skill.md")) return fail(std::string(BLOB_TEXT));
    size_t slash = out.path.rfind('/');
    out.path = slash == std::string::npos ? "" : out.path.substr(0, slash);
  }
  return out;
}

// "My Skill: v2!" is "my-skill-v2-" after the loop and "my-skill-v2" once trimmed.
std::string skill_slug(std::string_view text) {
  std::string out;
  const std::string lower = to_lower(text);
  for (size_t pos = 0; pos < lower.size();) {
    char32_t c = decode_utf8(lower, pos);
    if (is_ascii_alnum(c)) out += static_cast<char>(c);
    else if (!out.ends_with('-')) out += '-';
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  // Only ASCII is left, so cutting by bytes splits no character. The cut can land just after a
  // '-', hence the second trim.
  if (out.size() > SKILL_SLUG_MAX) out.resize(SKILL_SLUG_MAX);
  while (out.ends_with('-')) out.pop_back();
  return out;
}

// The first "name:" line decides, even when its value is empty, and it may be indented. Without a
// closing "---" the whole remaining text is searched, where front_matter_field gives nothing.
std::string front_matter_name(std::string_view text) {
  if (!text.starts_with("---")) return "";
  std::string_view fm = text.substr(3);
  if (size_t close = fm.find("\n---"); close != std::string_view::npos) fm = fm.substr(0, close);
  size_t start = 0;
  while (start <= fm.size()) {
    size_t end = fm.find('\n', start);
    if (end == std::string_view::npos) end = fm.size();
    std::string_view line = fm.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.starts_with("name:")) {
      std::string_view name = trim(line.substr(5));
      while (name.starts_with('"')) name.remove_prefix(1);
      while (name.ends_with('"')) name.remove_suffix(1);
      return std::string(name);
    }
    start = end + 1;
  }
  return "";
}

std::string encode_path_piece(std::string_view piece) {
  if (piece == ".") return "%2E";
  if (piece == "..") return "%2E%2E";
  return percent_encode(piece);
}

// Unlike split_pieces this keeps empty pieces, so "a//b" and "a/" come out with their slashes in
// place.
std::string encode_path(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (start > 0) out += '/';
    out += encode_path_piece(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string installed_notice(const std::vector<std::string>& names) {
  // front() on an empty vector is undefined, hence the test.
  return fmt::format("Installed {}. Type /{} in a chat to use it.", fmt::join(names, ", "),
                     names.empty() ? "" : names.front());
}

}  // namespace brinvel

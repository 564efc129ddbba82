#include "tools/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "tools/registry.h"

namespace brinvel {

namespace {

bool is_special_glob_char(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

void append_code_point(std::string& out, char32_t c) { out += fmt::format("\\x{{{:X}}}", static_cast<uint32_t>(c)); }

void append_literal(std::string& out, std::string_view g, size_t& i) {
  unsigned char c = static_cast<unsigned char>(g[i]);
  if (c >= 0x80) {
    size_t start = i;
    decode_utf8(g, i);
    out.append(g.substr(start, i - start));
    return;
  }
  ++i;
  if (std::isalnum(c) || c == '_' || c == '/' || c == ' ') out += static_cast<char>(c);
  else if (c < 0x20 || c == 0x7F) append_code_point(out, c);
  else {
    out += '\\';
    out += static_cast<char>(c);
  }
}

const char* const POSIX_CLASSES[] = {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph",
                                     "lower", "print", "punct", "space", "upper", "word", "xdigit"};

// Reads one member of a character class at `i` (a character or an escaped
// one); false at the end of the glob.
bool read_class_char(std::string_view g, size_t& i, char32_t& c) {
  if (i < g.size() && g[i] == '\\') ++i;
  if (i >= g.size()) return false;
  c = decode_utf8(g, i);
  return true;
}

// Translates a glob into an RE2 pattern for a whole-text match.
// `cross`: `*`, `?` and negated classes also match "/" (the tools' dialect);
// otherwise they stay within one path component (ignore files).
// `braces`: `{a,b}` alternatives (the tools' dialect; ignore files take
// braces literally, as git does).
Result<std::string> glob_to_regex(std::string_view g, bool cross, bool braces) {
  std::string out;
  const char* any = cross ? "." : "[^/]";
  int depth = 0;
  size_t i = 0;
  const size_t n = g.size();
  auto starts_component = [&](size_t at) {
    if (at == 0) return true;
    char p = g[at - 1];
    return p == '/' || (braces && depth > 0 && (p == '{' || p == ','));
  };
  while (i < n) {
    char c = g[i];
    if (c == '*') {
      size_t j = i;
      while (j < n && g[j] == '*') ++j;
      bool ends_component = j == n || g[j] == '/' || (braces && depth > 0 && (g[j] == ',' || g[j] == '}'));
      if (j - i >= 2 && starts_component(i) && ends_component) {
        if (j < n && g[j] == '/') {
          out += "(?:.*/)?";  // any number of folders, none included
          ++j;
        } else {
          out += ".*";
        }
      } else {
        out += any;
        out += '*';
      }
      i = j;
    } else if (c == '?') {
      out += any;
      ++i;
    } else if (c == '[') {
      size_t j = i + 1;
      bool negate = false;
      if (j < n && (g[j] == '!' || g[j] == '^')) {
        negate = true;
        ++j;
      }
      std::string members;
      bool first = true;
      for (;;) {
        if (j >= n) return fail("unclosed character class; missing ']'");
        if (g[j] == ']' && !first) break;
        first = false;
        if (g[j] == '[' && j + 1 < n && g[j + 1] == ':') {
          size_t close = g.find(":]", j + 2);
          if (close != std::string_view::npos) {
            std::string_view name = g.substr(j + 2, close - j - 2);
            if (std::find(std::begin(POSIX_CLASSES), std::end(POSIX_CLASSES), name) == std::end(POSIX_CLASSES))
              return fail(fmt::format("invalid character class name '{}'", name));
            members += fmt::format("[:{}:]", name);
            j = close + 2;
            continue;
          }
        }
        char32_t lo = 0;
        if (!read_class_char(g, j, lo)) return fail("unclosed character class; missing ']'");
        if (j + 1 < n && g[j] == '-' && g[j + 1] != ']') {
          ++j;
          char32_t hi = 0;
          if (!read_class_char(g, j, hi)) return fail("unclosed character class; missing ']'");
          if (hi < lo) return fail("invalid character range");
          append_code_point(members, lo);
          members += '-';
          append_code_point(members, hi);
        } else {
          append_code_point(members, lo);
        }
      }
      out += negate ? "[^" : "[";
      out += members;
      if (negate && !cross) out += '/';
      out += ']';
      i = j + 1;
    } else if (c == '\\') {
      if (i + 1 >= n) return fail("dangling '\\'");
      ++i;
      append_literal(out, g, i);
    } else if (braces && c == '{') {
      out += "(?:";
      ++depth;
      ++i;
    } else if (braces && c == ',' && depth > 0) {
      out += '|';
      ++i;
    } else if (braces && c == '}') {
      if (depth == 0) return fail("unopened alternate group; missing '{' (escape '}' as '\\}')");
      out += ')';
      --depth;
      ++i;
    } else {
      append_literal(out, g, i);
    }
  }
  if (depth > 0) return fail("unclosed alternate group; missing '}' (escape '{' as '\\{')");
  return out;
}

RE2::Options path_regex_options() {
  RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_dot_nl(true);  // a file name may hold a line break
  return opt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Glob

Result<Glob> Glob::compile(std::string_view text) {
  auto pattern = glob_to_regex(text, /*cross=*/true, /*braces=*/true);
  if (!pattern) return fail(fmt::format("error parsing glob '{}': {}", text, pattern.error()));
  auto re = std::make_shared<const RE2>(*pattern, path_regex_options());
  if (!re->ok()) return fail(fmt::format("error parsing glob '{}': {}", text, re->error()));
  Glob g;
  g.text_ = std::string(text);
  g.re_ = std::move(re);
  return g;
}

bool Glob::matches(std::string_view path) const { return RE2::FullMatch(path, *re_); }

// ---------------------------------------------------------------------------
// Ignore rules

struct IgnoreRules::Rule {
  // Plain names and "*.ext" forms are compared directly: they are most of
  // what ignore files hold, and this keeps the walk cheap.
  enum class Kind : uint8_t { Literal, Suffix, Regex };
  Kind kind = Kind::Regex;
  bool negate = false;
  bool dir_only = false;
  bool basename = false;  // no "/" in the pattern: matches the name at any depth
  std::string text;
  std::shared_ptr<const RE2> re;

  bool matches(std::string_view rel, std::string_view base) const {
    std::string_view s = basename ? base : rel;
    switch (kind) {
      case Kind::Literal: return s == text;
      case Kind::Suffix: return s.ends_with(text);
      case Kind::Regex: return RE2::FullMatch(s, *re);
    }
    return false;
  }
};

IgnoreRules::IgnoreRules(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Trailing spaces go unless escaped with a backslash.
    while (line.ends_with(' ')) {
      size_t slashes = 0;
      while (slashes + 1 < line.size() && line[line.size() - 2 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 1) break;
      line.remove_suffix(1);
    }
    Rule rule;
    if (line.starts_with('!')) {
      rule.negate = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    rule.basename = line.find('/') == std::string_view::npos;
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    bool special = std::any_of(line.begin(), line.end(), is_special_glob_char);
    if (!special) {
      rule.kind = Rule::Kind::Literal;
      rule.text = line;
    } else if (rule.basename && line.size() > 1 && line[0] == '*' &&
               std::none_of(line.begin() + 1, line.end(), is_special_glob_char)) {
      rule.kind = Rule::Kind::Suffix;
      rule.text = line.substr(1);
    } else {
      auto pattern = glob_to_regex(line, /*cross=*/false, /*braces=*/false);
      if (!pattern) continue;  // a broken line matches nothing, as in git
      auto re = std::make_shared<const RE2>(*pattern, path_regex_options());
      if (!re->ok()) continue;
      rule.re = std::move(re);
    }
    rules_.push_back(std::move(rule));
  }
  for (uint32_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = rules_[i];
    if (r.kind == Rule::Kind::Literal) (r.basename ? by_name_ : by_path_)[r.text].push_back(i);
    else if (r.kind == Rule::Kind::Suffix && r.text.starts_with('.')) by_suffix_[r.text].push_back(i);
    else others_.push_back(i);
  }
}

IgnoreRules::IgnoreRules(IgnoreRules&&) noexcept = default;
IgnoreRules& IgnoreRules::operator=(IgnoreRules&&) noexcept = default;
IgnoreRules::~IgnoreRules() = default;

bool IgnoreRules::empty() const { return rules_.empty(); }

IgnoreRules::Match IgnoreRules::match(std::string_view rel_path, bool is_dir) const {
  size_t slash = rel_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
  // The last rule that matches decides: find the highest matching number.
  int64_t best = -1;
  auto consider = [&](const std::vector<uint32_t>& numbers) {
    for (auto it = numbers.rbegin(); it != numbers.rend() && static_cast<int64_t>(*it) > best; ++it)
      if (!rules_[*it].dir_only || is_dir) {
        best = *it;
        return;
      }
  };
  thread_local std::string key;
  auto lookup = [&](const std::unordered_map<std::string, std::vector<uint32_t>>& map, std::string_view k) {
    if (map.empty()) return;
    key.assign(k);
    if (auto it = map.find(key); it != map.end()) consider(it->second);
  };
  lookup(by_name_, base);
  lookup(by_path_, rel_path);
  if (!by_suffix_.empty())
    for (size_t dot = base.rfind('.'); dot != std::string_view::npos; dot = dot ? base.rfind('.', dot - 1) : std::string_view::npos)
      lookup(by_suffix_, base.substr(dot));
  for (auto it = others_.rbegin(); it != others_.rend() && static_cast<int64_t>(*it) > best; ++it) {
    const Rule& r = rules_[*it];
    if (r.dir_only && !is_dir) continue;
    if (r.matches(rel_path, base)) {
      best = *it;
      break;
    }
  }
  if (best < 0) return Match::None;
  return rules_[best].negate ? Match::Whitelist : Match::Ignore;
}

// ---------------------------------------------------------------------------
// Walk

namespace {

using Match = IgnoreRules::Match;

constexpr size_t MAX_IGNORE_FILE = 16 << 20;

std::optional<std::string> read_small_file(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || data.size() + n > MAX_IGNORE_FILE) break;
    data.append(buf, n);
  }
  ::close(fd);
  return data;
}

std::string env_or_empty(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

// core.excludesFile of one git config file, when it sets one.
std::optional<std::string> config_excludes_file(const std::string& path, const std::string& home) {
  auto data = read_small_file(AT_FDCWD, path.c_str());
  if (!data) return std::nullopt;
  std::optional<std::string> found;
  std::string section;
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with('[')) {
      size_t end = line.find_first_of("] \t\"");
      section = to_lower(line.substr(1, end == std::string_view::npos ? line.size() - 1 : end - 1));
      if (end != std::string_view::npos && line[end] != ']') section += " sub";  // [core "x"] is another section
      continue;
    }
    if (section != "core") continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || to_lower(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string value;
    bool quoted = false;
    for (char c : trim(line.substr(eq + 1))) {
      if (c == '"') quoted = !quoted;
      else if (!quoted && (c == '#' || c == ';')) break;
      else value += c;
    }
    std::string v(trim(value));
    if (v.starts_with("~/")) v = home + v.substr(1);
    if (!v.empty()) found = v;
  }
  return found;
}

// The user's global git ignore file: core.excludesFile from ~/.gitconfig or
// the XDG git config (the former wins, as in git), else git's default place.
std::string global_excludes_path() {
  std::string home = env_or_empty("HOME");
  std::string xdg = env_or_empty("XDG_CONFIG_HOME");
  std::string config_dir = !xdg.empty() ? xdg : home.empty() ? "" : home + "/.config";
  if (!home.empty())
    if (auto p = config_excludes_file(home + "/.gitconfig", home)) return *p;
  if (!config_dir.empty())
    if (auto p = config_excludes_file(config_dir + "/git/config", home)) return *p;
  return config_dir.empty() ? "" : config_dir + "/git/ignore";
}

// The info/exclude file of the repository whose ".git" entry is in `dirfd`:
// a folder, or a file "gitdir: <path>" (worktrees, submodules).
std::optional<std::string> read_git_exclude(int dirfd, const std::string& dir, bool git_is_dir) {
  if (git_is_dir) return read_small_file(dirfd, ".git/info/exclude");
  auto link = read_small_file(dirfd, ".git");
  if (!link) return std::nullopt;
  std::string_view text = trim(*link);
  if (!text.starts_with("gitdir:")) return std::nullopt;
  std::string gitdir(trim(text.substr(7)));
  if (!gitdir.starts_with('/')) gitdir = dir + "/" + gitdir;
  // A linked worktree keeps its excludes in the common folder.
  if (auto common = read_small_file(AT_FDCWD, (gitdir + "/commondir").c_str())) {
    std::string c(trim(*common));
    if (!c.empty()) gitdir = c.starts_with('/') ? c : gitdir + "/" + c;
  }
  return read_small_file(AT_FDCWD, (gitdir + "/info/exclude").c_str());
}

// Folders are listed on several threads (listing is most of a walk's time);
// each keeps its entries in name order, and the files are put together depth
// first at the end, so the order never depends on the threads.
class Walker {
 public:
  explicit Walker(const Glob* glob) : glob_(glob) {}
  ~Walker() { stop(); }

  // Reads the ignore files above the root and starts listing in the
  // background; false when the root cannot be resolved.
  bool start(const std::string& root) {
    char* real = ::realpath(root.c_str(), nullptr);
    if (!real) return false;
    std::string canonical = real;
    ::free(real);

    if (std::string g = global_excludes_path(); !g.empty())
      if (auto text = read_small_file(AT_FDCWD, g.c_str())) global_.emplace(*text);

    // Ignore files of the folders above the root apply to it too.
    std::vector<std::string> ancestors;
    for (fs::path p = fs::path(canonical); p != p.parent_path();) {
      p = p.parent_path();
      ancestors.push_back(p.native());
    }
    Node* parent = nullptr;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      auto node = std::make_unique<Node>();
      node->parent = parent;
      node->abs = *it;
      int fd = ::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        load_level(*node, fd, nullptr);
        ::close(fd);
      } else {
        node->level.offset = offset_below(node->abs);
        node->git_levels = parent ? parent->git_levels : 0;
      }
      parent = node.get();
      ancestors_.push_back(std::move(node));
    }

    top_.parent = parent;
    top_.abs = canonical;
    top_.out = root;
    rel_start_ = root.ends_with('/') ? root.size() : root.size() + 1;
    cursor_.push_back({&top_, 0});
    lister_ = std::jthread([this] { list_all(&top_); });
    return true;
  }

  // The next file in walk order, waiting for its folder to be listed.
  std::optional<std::string> next() {
    std::vector<std::string> one = next_batch(1);
    if (one.empty()) return std::nullopt;
    return std::move(one[0]);
  }

  // Up to `max` next files in walk order: waits only while none is known,
  // then hands out those whose folders are listed already. Empty at the end.
  std::vector<std::string> next_batch(size_t max) {
    std::vector<std::string> out;
    std::unique_lock lock(mu_);
    while (!cursor_.empty() && out.size() < max) {
      auto& [node, index] = cursor_.back();
      if (!node->listed && !out.empty()) break;
      listed_.wait(lock, [&] { return node->listed || stopped_; });
      if (stopped_) return {};
      if (index == node->items.size()) {
        cursor_.pop_back();
        continue;
      }
      const Node::Item& item = node->items[index++];
      if (item.dir) {
        cursor_.push_back({item.dir.get(), 0});
        continue;
      }
      out.push_back(join(node->out, item.name));
    }
    return out;
  }

  // Waits until every folder is listed; next() then never waits.
  void finish_listing() {
    if (lister_.joinable()) lister_.join();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      queue_cv_.notify_all();
      listed_.notify_all();
    }
    if (lister_.joinable()) lister_.join();
  }

 private:
  struct Level {
    std::unique_ptr<IgnoreRules> ignore;     // .ignore
    std::unique_ptr<IgnoreRules> gitignore;  // .gitignore
    std::unique_ptr<IgnoreRules> exclude;    // the repository's info/exclude
    bool has_git = false;
    size_t offset = 0;  // where paths relative to this folder begin in a canonical path
  };

  struct Node {
    Node* parent = nullptr;
    std::string abs;  // canonical path, for the ignore rules
    std::string out;  // the same folder as the caller named the root
    Level level;
    int git_levels = 0;  // folders with a repository here and above
    struct Item {
      std::string name;
      std::unique_ptr<Node> dir;  // null for a file
    };
    std::vector<Item> items;  // kept entries, in name order
    bool listed = false;      // items are final (guarded by the walker's mutex)
  };

  struct Entry {
    std::string name;
    unsigned char type;
  };

  static size_t offset_below(const std::string& dir) { return dir.ends_with('/') ? dir.size() : dir.size() + 1; }

  static std::string join(const std::string& dir, const std::string& name) {
    std::string s;
    s.reserve(dir.size() + name.size() + 1);
    s = dir;
    if (!s.ends_with('/')) s += '/';
    s += name;
    return s;
  }

  static std::unique_ptr<IgnoreRules> rules_of(std::optional<std::string> text) {
    if (!text) return nullptr;
    auto rules = std::make_unique<IgnoreRules>(*text);
    if (rules->empty()) return nullptr;
    return rules;
  }

  // Reads the ignore files of the folder open as `fd`; `listing` (when known)
  // says which exist.
  static void load_level(Node& node, int fd, const std::vector<Entry>* listing) {
    auto has = [&](const char* name, unsigned char* type) {
      if (listing) {
        for (const auto& e : *listing)
          if (e.name == name) {
            *type = e.type;
            return true;
          }
        return false;
      }
      struct stat st;
      if (::fstatat(fd, name, &st, 0) != 0) return false;
      *type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      return true;
    };
    Level& level = node.level;
    level.offset = offset_below(node.abs);
    unsigned char type = DT_UNKNOWN;
    if (has(".git", &type)) {
      level.has_git = true;
      level.exclude = rules_of(read_git_exclude(fd, node.abs, type == DT_DIR));
    }
    node.git_levels = (node.parent ? node.parent->git_levels : 0) + (level.has_git ? 1 : 0);
    if (has(".ignore", &type)) level.ignore = rules_of(read_small_file(fd, ".ignore"));
    if (node.git_levels > 0 && has(".gitignore", &type)) level.gitignore = rules_of(read_small_file(fd, ".gitignore"));
  }

  // Precedence as git and common search tools have it: .ignore over
  // .gitignore over info/exclude over the global file; within a kind the
  // deepest folder with a matching rule decides. Git's files apply only inside
  // a repository, and not above the repository's own root.
  Match match(const Node& dir, std::string_view abs, bool is_dir) const {
    Match ignore = Match::None, gitignore = Match::None, exclude = Match::None;
    const bool any_git = dir.git_levels > 0;
    bool saw_git = false;
    const Node* repo = nullptr;
    for (const Node* n = &dir; n; n = n->parent) {
      const Level& l = n->level;
      std::string_view rel = abs.substr(l.offset);
      if (ignore == Match::None && l.ignore) ignore = l.ignore->match(rel, is_dir);
      if (any_git && !saw_git) {
        if (gitignore == Match::None && l.gitignore) gitignore = l.gitignore->match(rel, is_dir);
        if (exclude == Match::None && l.exclude) exclude = l.exclude->match(rel, is_dir);
      }
      if (l.has_git && !repo) repo = n;
      saw_git = saw_git || l.has_git;
    }
    if (ignore != Match::None) return ignore;
    if (gitignore != Match::None) return gitignore;
    if (exclude != Match::None) return exclude;
    if (repo && global_) return global_->match(abs.substr(repo->level.offset), is_dir);
    return Match::None;
  }

  // Lists one folder: reads its ignore files, keeps the entries that pass,
  // and returns its subfolders to be listed in turn.
  std::vector<Node*> list(Node& node) {
    std::vector<Node*> subdirs;
    int fd = ::open(node.abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return subdirs;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return subdirs;
    }
    std::vector<Entry> entries;
    while (dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      entries.push_back({d->d_name, type});
    }
    load_level(node, fd, &entries);
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return std::strcmp(a.name.c_str(), b.name.c_str()) < 0; });

    std::string abs;
    for (Entry& e : entries) {
      const bool is_dir = e.type == DT_DIR;
      if (!is_dir && e.type != DT_REG) continue;  // links are not followed; no devices or pipes
      abs = join(node.abs, e.name);
      Match m = match(node, abs, is_dir);
      if (m == Match::Ignore || (m == Match::None && e.name[0] == '.')) continue;
      if (is_dir) {
        auto child = std::make_unique<Node>();
        child->parent = &node;
        child->abs = std::move(abs);
        child->out = join(node.out, e.name);
        subdirs.push_back(child.get());
        node.items.push_back({std::move(e.name), std::move(child)});
      } else if (passes_glob(node, e.name)) {
        node.items.push_back({std::move(e.name), nullptr});
      }
    }
    return subdirs;
  }

  bool passes_glob(const Node& dir, const std::string& name) const {
    if (!glob_) return true;
    std::string out = join(dir.out, name);
    return glob_->matches(std::string_view(out).substr(rel_start_)) || glob_->matches(name);
  }

  // Lists the whole tree below `top`, the calling thread and a few helpers
  // taking folders from one stack.
  void list_all(Node* top) {
    std::vector<Node*> stack{top};
    size_t busy = 0;
    auto work = [&] {
      std::unique_lock lock(mu_);
      for (;;) {
        queue_cv_.wait(lock, [&] { return stopped_ || !stack.empty() || busy == 0; });
        if (stopped_ || stack.empty()) {  // stopped, or nothing queued and nobody listing: done
          queue_cv_.notify_all();
          return;
        }
        Node* node = stack.back();
        stack.pop_back();
        ++busy;
        lock.unlock();
        std::vector<Node*> subdirs = list(*node);
        lock.lock();
        --busy;
        node->listed = true;
        listed_.notify_all();
        // Reversed, so the stack hands out folders in name order.
        stack.insert(stack.end(), subdirs.rbegin(), subdirs.rend());
        if (!subdirs.empty() || busy == 0) queue_cv_.notify_all();
      }
    };
    const size_t helpers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8) - 1;
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < helpers; ++i) pool.emplace_back(work);
    work();
  }

  const Glob* glob_;
  std::optional<IgnoreRules> global_;
  std::vector<std::unique_ptr<Node>> ancestors_;
  size_t rel_start_ = 0;
  Node top_;
  std::mutex mu_;
  std::condition_variable queue_cv_;  // folders to list, or the listing is over
  std::condition_variable listed_;    // a folder's items are final
  bool stopped_ = false;
  std::vector<std::pair<Node*, size_t>> cursor_;  // next(): the folders open, and the next item of each
  std::jthread lister_;  // last: joined first
};

}  // namespace

bool glob_filter(const Glob* glob, std::string_view root, std::string_view file) {
  if (!glob) return true;
  std::string_view f = file, r = root;
  std::string_view rel = f;
  if (f.starts_with(r)) {
    std::string_view rest = f.substr(r.size());
    if (rest.empty() || r.ends_with('/')) rel = rest;
    else if (rest[0] == '/') rel = rest.substr(1);
  }
  if (glob->matches(rel)) return true;
  size_t slash = f.rfind('/');
  return glob->matches(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

struct WalkStream::Impl {
  std::optional<Glob> glob;
  std::optional<std::string> single;  // the root itself, when it is a file
  std::unique_ptr<Walker> walker;
  std::mutex mu;  // for `single`
};

WalkStream::WalkStream(const std::string& root, std::optional<Glob> glob) : impl_(std::make_unique<Impl>()) {
  impl_->glob = std::move(glob);
  const Glob* g = impl_->glob ? &*impl_->glob : nullptr;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    if (glob_filter(g, root, root)) impl_->single = root;
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  auto walker = std::make_unique<Walker>(g);
  if (walker->start(root)) impl_->walker = std::move(walker);
}

WalkStream::~WalkStream() = default;

std::optional<std::string> WalkStream::next() {
  if (impl_->walker) return impl_->walker->next();
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->single, std::nullopt);
}

std::vector<std::string> WalkStream::next_batch(size_t max) {
  if (impl_->walker) return impl_->walker->next_batch(max);
  std::vector<std::string> out;
  if (auto f = next()) out.push_back(std::move(*f));
  return out;
}

std::vector<std::string> walk_files(const std::string& root, const Glob* glob) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) {
    if (glob_filter(glob, root, root)) return {root};
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  // The whole list is wanted: list every folder first, then read them out.
  Walker walker(glob);
  if (!walker.start(root)) return {};
  walker.finish_listing();
  return walker.next_batch(SIZE_MAX);
}

namespace {

// The folder a glob or grep call walks and its compiled glob, if any.
struct WalkTarget {
  fs::path root;
  std::optional<Glob> glob;
};

Result<WalkTarget> walk_target(const ToolContext& ctx, std::string_view path, const std::optional<std::string>& glob) {
  WalkTarget t{.root = path.empty() ? ctx.folder : resolve_tool_path(ctx, path)};
  if (glob) {
    auto g = Glob::compile(*glob);
    if (!g) return fail(g.error());
    t.glob = std::move(*g);
  }
  return t;
}

}  // namespace

Result<std::unique_ptr<WalkStream>> file_walker_stream(const ToolContext& ctx, std::string_view path,
                                                       const std::optional<std::string>& glob) {
  auto t = walk_target(ctx, path, glob);
  if (!t) return fail(t.error());
  return std::make_unique<WalkStream>(t->root.native(), std::move(t->glob));
}

Result<std::vector<std::string>> file_walker(const ToolContext& ctx, std::string_view path,
                                          const std::optional<std::string>& glob) {
  auto t = walk_target(ctx, path, glob);
  if (!t) return fail(t.error());
  return walk_files(t->root.native(), t->glob ? &*t->glob : nullptr);
}

}  // namespace brinvel

#include "tools/search.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "tools/walker.h"

namespace brinvel {

namespace {

// --- the search of one file ------------------------------------------------

// Searching a whole block for the first candidate and then checking just its
// line is far faster than a regex call per line. The block form runs the
// pattern in multi-line mode; it may report lines that do not match (which the
// line check drops) but never misses one, except for patterns that use the
// text anchors \A and \z or switch multi-line mode themselves, and `$` before
// a "\r" line end. Those cases check every line.
bool block_search_is_sound(std::string_view pattern) {
  if (pattern.find("\\A") != std::string_view::npos || pattern.find("\\z") != std::string_view::npos) return false;
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (size_t i = at + 2; i < pattern.size() && pattern[i] != ':' && pattern[i] != ')'; ++i)
      if (pattern[i] == 'm') return false;
  }
  return true;
}

RE2::Options regex_options(bool case_insensitive) {
  RE2::Options opt;
  opt.set_log_errors(false);
  opt.set_case_sensitive(!case_insensitive);
  return opt;
}

// --- Unicode classes -------------------------------------------------------

// RE2's \w, \d, \s and \b are ASCII-only, so a pattern such as Gr\w+e would
// miss "Grüße". Models expect the Unicode classes (as ripgrep has them), so
// the classes are rewritten into Unicode properties. RE2 has no Unicode word
// boundary: a pattern with \b or \B is searched without them (which only adds
// candidates) and lines holding non-ASCII text are judged by ICU's engine.
constexpr std::string_view WORD_CHARS = "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}";
constexpr std::string_view SPACE_CHARS = "\\t\\n\\x0B\\f\\r\\x{85}\\p{Z}";

struct UnicodePattern {
  std::string text;
  bool has_boundary = false;  // \b or \B outside a class
};

// `drop_boundaries`: leave out \b and \B, so that the pattern matches
// wherever the one with them does.
UnicodePattern unicode_classes(std::string_view p, bool drop_boundaries) {
  UnicodePattern out;
  std::string& o = out.text;
  bool in_class = false;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      if (e == 'Q') {  // a quoted run stays as it is
        size_t end = p.find("\\E", i + 2);
        end = end == std::string_view::npos ? p.size() : end + 2;
        o.append(p.substr(i, end - i));
        i = end;
        continue;
      }
      i += 2;
      if (in_class) {
        switch (e) {
          case 'w': o += WORD_CHARS; continue;
          case 'd': o += "\\p{Nd}"; continue;
          case 'D': o += "\\P{Nd}"; continue;
          case 's': o += SPACE_CHARS; continue;
          default: break;  // \W and \S have no Unicode form inside a class
        }
      } else {
        switch (e) {
          case 'w': o += fmt::format("[{}]", WORD_CHARS); continue;
          case 'W': o += fmt::format("[^{}]", WORD_CHARS); continue;
          case 'd': o += "\\p{Nd}"; continue;
          case 'D': o += "\\P{Nd}"; continue;
          case 's': o += fmt::format("[{}]", SPACE_CHARS); continue;
          case 'S': o += fmt::format("[^{}]", SPACE_CHARS); continue;
          case 'b':
          case 'B':
            out.has_boundary = true;
            if (drop_boundaries) continue;
            break;
          default: break;
        }
      }
      o += c;
      o += e;
      if ((e == 'p' || e == 'P' || e == 'x') && i < p.size() && p[i] == '{') {
        size_t close = p.find('}', i);
        close = close == std::string_view::npos ? p.size() : close + 1;
        o.append(p.substr(i, close - i));
        i = close;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      o += c;
      ++i;
      if (i < p.size() && p[i] == '^') o += p[i++];
      if (i < p.size() && p[i] == ']') o += p[i++];  // a leading ']' is a member
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      size_t close = p.find(":]", i + 2);
      if (close != std::string_view::npos) {
        o.append(p.substr(i, close + 2 - i));
        i = close + 2;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    o += c;
    ++i;
  }
  return out;
}

// The longest run of literal bytes that every match must contain, or "" when
// there is none worth searching for. Conservative: groups, classes and
// escapes other than escaped punctuation end a run, a quantifier takes back
// the character before it, and alternation at the top level or any flag
// (case folding may be among them) gives none.
std::string required_literal(std::string_view p, bool case_insensitive) {
  if (case_insensitive || p.find("(?") != std::string_view::npos) return {};
  std::string best, run;
  int depth = 0;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  auto is_meta = [](char c) { return std::strchr(".^$*+?()[]{}|\\", c) != nullptr; };
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '|') {
      if (depth == 0) return {};
      ++i;
    } else if (c == '(') {
      flush();
      ++depth;
      ++i;
    } else if (c == ')') {
      --depth;
      ++i;
    } else if (c == '[') {
      flush();
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') ++j;
        else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          size_t close = p.find(":]", j + 2);
          if (close != std::string_view::npos) j = close + 1;
        }
        ++j;
      }
      i = j + 1;
    } else if (c == '?' || c == '*' || c == '+' || c == '{') {
      if (!run.empty()) {
        // The character before the quantifier may be missing or repeated; a
        // multi-byte character goes back whole.
        size_t cut = run.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(run[cut]) & 0xC0) == 0x80) --cut;
        run.resize(cut);
      }
      flush();
      if (c == '{') {
        size_t close = p.find('}', i);
        i = close == std::string_view::npos ? p.size() : close + 1;
      } else {
        ++i;
      }
      if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
    } else if (c == '\\') {
      if (i + 1 < p.size() && std::ispunct(static_cast<unsigned char>(p[i + 1]))) {
        if (depth == 0) run += p[i + 1];
        i += 2;
      } else {
        flush();
        if (i + 1 < p.size() && p[i + 1] == 'Q') {  // a quoted run: skipped, not used
          size_t end = p.find("\\E", i + 2);
          i = end == std::string_view::npos ? p.size() : end + 2;
        } else {
          const char e = i + 1 < p.size() ? p[i + 1] : '\0';
          i += 2;
          auto skip = [&](size_t most, auto is_part) {
            for (; most > 0 && i < p.size() && is_part(static_cast<unsigned char>(p[i])); --most) ++i;
          };
          if (i < p.size() && p[i] == '{') {  // \x{..}, \p{..}
            size_t close = p.find('}', i);
            i = close == std::string_view::npos ? p.size() : close + 1;
          } else if (e == 'x') {  // \x41: its digits are no literal text
            skip(2, [](unsigned char d) { return std::isxdigit(d) != 0; });
          } else if (e >= '0' && e <= '7') {  // \101
            skip(2, [](unsigned char d) { return d >= '0' && d <= '7'; });
          } else if (e == 'p' || e == 'P') {  // \pL
            skip(1, [](unsigned char d) { return std::isalpha(d) != 0; });
          }
        }
      }
    } else if (is_meta(c) || depth > 0) {
      flush();
      ++i;
    } else {
      run += c;
      ++i;
    }
  }
  flush();
  if (best.size() < 3 || best.find_first_of("\r\n") != std::string::npos) return {};
  return best;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// ICU builds its regex tables on first use behind atomics of its own, which
// the thread checker cannot see; building them once under call_once, before
// any search thread uses them, gives that order a form it can see.
void prepare_icu_regex() {
  static std::once_flag once;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString(u"\\bx\\b"), UREGEX_CASE_INSENSITIVE, status));
    if (U_FAILURE(status)) return;
    std::unique_ptr<icu::RegexMatcher> m(p->matcher(status));
    if (U_FAILURE(status)) return;
    icu::UnicodeString text(u"x");
    m->reset(text);
    m->find(status);
  });
}

// A compiled RE2 of `preferred`, or of `fallback` when RE2 rejects the
// rewritten form (e.g. a class range that starts at \w); `fell_back` says
// which.
std::unique_ptr<RE2> compile_either(const std::string& preferred, const std::string& fallback,
                                    const RE2::Options& options, bool* fell_back = nullptr) {
  auto re = std::make_unique<RE2>(preferred, options);
  if (fell_back) *fell_back = !re->ok();
  if (!re->ok()) re = std::make_unique<RE2>(fallback, options);
  return re;
}

// The compiled forms one thread searches with (RE2 objects are shared-safe,
// but a copy per thread keeps their caches from contending).
struct Matcher {
  Matcher(const std::string& pattern, bool case_insensitive)
      : has_dollar(pattern.find('$') != std::string::npos), literal(required_literal(pattern, case_insensitive)) {
    const RE2::Options options = regex_options(case_insensitive);
    // Lines hold no line break, so leaving it out of every part of the
    // pattern changes no line's verdict, and keeps block matches within one
    // line.
    RE2::Options block_options = options;
    block_options.set_never_nl(true);
    UnicodePattern exact = unicode_classes(pattern, false);
    bool line_fell_back = false, block_fell_back = false;
    line = compile_either(exact.text, pattern, options, &line_fell_back);
    std::string wide = exact.has_boundary ? unicode_classes(pattern, true).text : exact.text;
    block = compile_either("(?m)" + wide, "(?m)" + pattern, block_options, &block_fell_back);
    use_block = block->ok() && block_search_is_sound(pattern);
    // \C (any byte) is the one part that never_nl leaves able to match "\n".
    block_is_exact = use_block && !exact.has_boundary && line_fell_back == block_fell_back &&
                     pattern.find("\\C") == std::string::npos;
    if (exact.has_boundary) {
      // Without \b the line form may accept more than the pattern does; the
      // boundary-aware check below settles each candidate line.
      line = compile_either(wide, pattern, options);
      ascii_line = std::make_unique<RE2>(pattern, options);
      prepare_icu_regex();
      UErrorCode status = U_ZERO_ERROR;
      uint32_t flags = case_insensitive ? UREGEX_CASE_INSENSITIVE : 0;
      icu_pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, status));
      if (U_SUCCESS(status)) icu_matcher.reset(icu_pattern->matcher(status));
      if (U_FAILURE(status)) icu_matcher.reset();
      else icu_matcher->setTimeLimit(ICU_TIME_LIMIT, status);
    }
  }

  bool line_matches(std::string_view text) {
    if (!RE2::PartialMatch(text, *line)) return false;
    if (!ascii_line) return true;
    // On ASCII text RE2's word boundary is the Unicode one.
    if (is_ascii(text) || !icu_matcher) return RE2::PartialMatch(text, *ascii_line);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu_matcher->reset(u);
    bool found = icu_matcher->find(status);
    if (U_FAILURE(status)) return RE2::PartialMatch(text, *ascii_line);  // too slow to decide: RE2's verdict
    return found;
  }

  // ICU's steps are counted in ticks of its time limit; a line that needs
  // more falls back to RE2's ASCII boundary.
  static constexpr int32_t ICU_TIME_LIMIT = 20;
  std::unique_ptr<RE2> line;
  std::unique_ptr<RE2> block;
  bool use_block = false;
  // A block match is a line match, in blocks without "\r" (a line's final
  // "\r" is not part of its text): the same pattern, within one line.
  bool block_is_exact = false;
  bool has_dollar;
  std::string literal;  // in every match; only lines holding it are checked
  std::unique_ptr<RE2> ascii_line;  // patterns with \b or \B only
  std::unique_ptr<icu::RegexPattern> icu_pattern;
  std::unique_ptr<icu::RegexMatcher> icu_matcher;
};

struct GrepSettings {
  bool files_only = false;
  int64_t context = 0;
};

// The outcome for one file: its output lines (match mode), or whether it
// matched at all (files-only mode).
struct FileResult {
  bool matched = false;
  std::vector<std::string> lines;
};

std::string_view drop_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Lines of one block of complete lines; indexed only when a match needs
// context.
class BlockLines {
 public:
  BlockLines(std::string_view data, int64_t first) : data_(data), first_(first) {}
  int64_t first() const { return first_; }
  int64_t count() {
    index();
    return static_cast<int64_t>(starts_.size());
  }
  std::string_view line(int64_t n) {
    index();
    size_t k = static_cast<size_t>(n - first_);
    size_t begin = starts_[k];
    size_t end = k + 1 < starts_.size() ? starts_[k + 1] - 1 : data_.size();
    if (k + 1 == starts_.size() && data_.ends_with('\n')) end = data_.size() - 1;
    return data_.substr(begin, end - begin);
  }

 private:
  void index() {
    if (indexed_) return;
    indexed_ = true;
    if (data_.empty()) return;
    starts_.push_back(0);
    for (const char* p = data_.data(); (p = static_cast<const char*>(std::memchr(p, '\n', data_.data() + data_.size() - p)));) {
      ++p;
      if (p < data_.data() + data_.size()) starts_.push_back(p - data_.data());
    }
  }
  std::string_view data_;
  int64_t first_;
  bool indexed_ = false;
  std::vector<size_t> starts_;
};

constexpr size_t BLOCK_BYTES = size_t{1} << 20;
// Shared by the buffers of one search that outgrow a block.
constexpr size_t LONG_LINE_BYTES = size_t{128} << 20;

// Memory for lines longer than a block, shared by the workers of one search:
// a buffer grows past a block only with bytes taken from here, so that files
// of one huge line each (minified bundles) cannot multiply the search's memory
// by the number of workers. A worker takes all it may need for a file at
// once, so no worker waits while holding some.
class LongLineMemory {
 public:
  explicit LongLineMemory(size_t bytes) : free_(bytes), total_(bytes) {}
  // Waits until `bytes` are free; a request for more than the whole waits
  // for all of it. Gives the amount to return.
  size_t take(size_t bytes) {
    std::unique_lock lock(mu_);
    size_t want = std::min(bytes, total_);
    freed_.wait(lock, [&] { return free_ >= want; });
    free_ -= want;
    return want;
  }
  void give_back(size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mu_);
    free_ += bytes;
    freed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  size_t free_, total_;
};

// A byte buffer left uninitialised: every byte is read into before it is
// used, and zero-filling a block per worker would cost more than a small
// search.
class ByteBuffer {
 public:
  explicit ByteBuffer(size_t size) : data_(new char[size]), size_(size) {}
  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  // Keeps the bytes that still fit.
  void resize(size_t size) {
    std::unique_ptr<char[]> grown(new char[size]);
    std::memcpy(grown.get(), data_.get(), std::min(size, size_));
    data_ = std::move(grown);
    size_ = size;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_;
};

class FileSearch {
 public:
  FileSearch(const std::string& path, Matcher& m, const GrepSettings& s) : path_(path), m_(m), s_(s) {}

  // The bytes run() read.
  uint64_t bytes_read() const { return read_; }

  // Runs over the file; false when it is skipped (unreadable, too large, not
  // UTF-8).
  bool run(ByteBuffer& buf, LongLineMemory* memory, FileResult& out) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    memory_ = memory;
    bool ok = read_all(fd, buf);
    ::close(fd);
    // A buffer grown for a long line goes back to a block once the file is done.
    if (buf.size() > BLOCK_BYTES) {
      buf = ByteBuffer(BLOCK_BYTES);
      if (memory_) memory_->give_back(held_);
      held_ = 0;
    }
    if (!ok) return false;
    out.matched = matched_;
    out.lines = std::move(lines_);
    return true;
  }

 private:
  bool read_all(int fd, ByteBuffer& buf) {
    // Most files end inside the first block and are read without asking for
    // their size (a system call per file); a longer one is checked against
    // the limit before its first block is searched.
    std::optional<uint64_t> size;
    auto sized = [&] {
      if (!size) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > GREP_MAX_FILE_BYTES)
          return false;
        size = static_cast<uint64_t>(st.st_size);
      }
      return true;
    };
    bool first_block = true;
    size_t len = 0;
    for (;;) {
      if (len == buf.size()) grow(buf, static_cast<size_t>(*size));  // one line longer than the buffer
      ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      read_ += n;
      if (read_ > GREP_MAX_FILE_BYTES) return false;  // grew while we read it
      len += n;
      const bool eof = n == 0;
      if (!eof && len < buf.size()) continue;
      if (!eof && !sized()) return false;
      size_t end = len;
      if (!eof) {
        const void* nl = ::memrchr(buf.data(), '\n', len);
        if (!nl) continue;
        end = static_cast<const char*>(nl) - buf.data() + 1;
      }
      std::string_view block(buf.data(), end);
      if (searching_) search_block(block);
      // A file that gives nothing need not be checked; one that does is
      // checked whole. Blocks of a long file are checked before they go.
      if ((matched_ || !eof || !first_block) && !is_valid_utf8(block)) return false;
      if (eof) return true;
      first_block = false;
      std::memmove(buf.data(), buf.data() + end, len - end);
      len -= end;
    }
  }

  // Room for the rest of a line longer than the buffer: at most the file's
  // size, taken from the shared memory at the first growth.
  void grow(ByteBuffer& buf, size_t file_size) {
    size_t want = std::max(buf.size() * 2, file_size + 1);
    if (memory_ && held_ == 0 && want > BLOCK_BYTES) held_ = memory_->take(want - BLOCK_BYTES);
    if (want <= buf.size()) want = buf.size() * 2;  // the file grew while we read it
    buf.resize(want);
  }

  void search_block(std::string_view data) {
    BlockLines lines(data, next_line_);
    const bool has_cr = (m_.has_dollar || m_.block_is_exact) && std::memchr(data.data(), '\r', data.size());
    const bool use_block = m_.use_block && !(m_.has_dollar && has_cr);
    const bool exact = use_block && m_.block_is_exact && !has_cr;
    // What the block form searches: the block without its final line break,
    // after which an empty match would belong to no line.
    const std::string_view text = data.ends_with('\n') ? data.substr(0, data.size() - 1) : data;
    size_t pos = 0;         // start of the first line not yet searched
    size_t counted = 0;     // line numbers are known up to this offset
    int64_t line_no = next_line_;
    while (pos < data.size()) {
      size_t at = pos;
      bool known = false;  // the line at `at` is known to match
      if (!m_.literal.empty()) {
        const void* hit = ::memmem(data.data() + pos, data.size() - pos, m_.literal.data(), m_.literal.size());
        if (!hit) break;
        size_t h = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
        const void* nl = ::memrchr(data.data() + pos, '\n', h - pos);
        at = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1 : pos;
      } else if (use_block) {
        // Whether anything matches is cheaper to learn than where, and when
        // the block form is exact it is all files-only mode needs.
        if (pos == 0 && s_.files_only) {
          if (!m_.block->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) break;
          if (exact) {
            matched_ = true;
            searching_ = false;
            return;
          }
        }
        re2::StringPiece hit;
        if (!m_.block->Match(text, pos, text.size(), RE2::UNANCHORED, &hit, 1)) break;
        at = hit.data() - text.data();
        if (at > pos) {
          const void* nl = ::memrchr(data.data() + pos, '\n', at - pos);
          if (nl) at = static_cast<const char*>(nl) - data.data() + 1;
          else at = pos;
        }
        known = exact;
      }
      const void* nl = std::memchr(data.data() + at, '\n', data.size() - at);
      size_t end = nl ? static_cast<const char*>(nl) - data.data() : data.size();
      if (known || m_.line_matches(drop_cr(data.substr(at, end - at)))) {
        if (s_.files_only) {
          matched_ = true;
          searching_ = false;
          return;
        }
        line_no += std::count(data.data() + counted, data.data() + at, '\n');
        counted = at;
        on_match(lines, line_no);
        if (!searching_) return;
      }
      pos = end + 1;
    }
    if (s_.files_only) return;
    // After-context running on past this block's last line continues in the next.
    int64_t count = std::count(data.begin(), data.end(), '\n') + (!data.empty() && !data.ends_with('\n'));
    int64_t last = next_line_ + count - 1;
    flush_after(lines, std::min(after_until_, last));
    if (s_.context > 0) keep_tail(lines, last);
    next_line_ = last + 1;
  }

  std::string_view line_text(BlockLines& lines, int64_t n) {
    if (n >= lines.first()) return lines.line(n);
    for (const auto& [num, text] : tail_)
      if (num == n) return text;
    return {};
  }

  void emit(int64_t n, std::string_view text, bool is_match) {
    if (!searching_) return;
    const char mark = is_match ? ':' : '-';
    std::string_view shown = take_chars(trim_end(drop_cr(text)), GREP_MAX_LINE_CHARS);
    lines_.push_back(fmt::format("{}{}{}{} {}", path_, mark, n + 1, mark, shown));
    matched_ = true;
    last_printed_ = n;
    if (lines_.size() >= GREP_MAX_LINES) searching_ = false;  // the answer is cut there anyway
  }

  void flush_after(BlockLines& lines, int64_t upto) {
    for (int64_t n = last_printed_ + 1; n <= upto && searching_; ++n) emit(n, line_text(lines, n), false);
  }

  void on_match(BlockLines& lines, int64_t m) {
    flush_after(lines, std::min(after_until_, m - 1));
    const int64_t start = std::max<int64_t>(0, m - s_.context);
    if (s_.context > 0 && last_printed_ >= 0 && start > last_printed_ + 1 && searching_) {
      lines_.push_back("--");
      if (lines_.size() >= GREP_MAX_LINES) searching_ = false;
    }
    for (int64_t n = std::max(start, last_printed_ + 1); n < m && searching_; ++n) emit(n, line_text(lines, n), false);
    emit(m, line_text(lines, m), true);
    after_until_ = m + s_.context;
  }

  // Keeps the last `context` lines for the before-context of a match early in
  // the next block.
  void keep_tail(BlockLines& lines, int64_t last) {
    int64_t from = std::max(lines.first(), last - s_.context + 1);
    for (int64_t n = from; n <= last; ++n) tail_.emplace_back(n, std::string(lines.line(n)));
    while (static_cast<int64_t>(tail_.size()) > s_.context) tail_.pop_front();
  }

  const std::string& path_;
  Matcher& m_;
  const GrepSettings& s_;
  LongLineMemory* memory_ = nullptr;
  size_t held_ = 0;  // bytes taken from memory_
  uint64_t read_ = 0;
  bool searching_ = true;
  bool matched_ = false;
  std::vector<std::string> lines_;
  int64_t next_line_ = 0;  // number of the first line of the next block
  int64_t last_printed_ = -1;
  int64_t after_until_ = -1;
  std::deque<std::pair<int64_t, std::string>> tail_;
};

// Searches the files of a walk on several threads while the walk goes on;
// `take` receives each file's path and result in walk order and returns false
// to stop the search.
template <class Take>
void search_files(WalkStream& walk, const std::string& pattern, bool case_insensitive, const GrepSettings& settings,
                  Take take) {
  size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 12);
  if (threads <= 1) {
    Matcher m(pattern, case_insensitive);
    ByteBuffer buf(BLOCK_BYTES);
    while (auto f = walk.next()) {
      FileResult r;
      if (!FileSearch(*f, m, settings).run(buf, nullptr, r)) r = {};
      if (!take(*f, std::move(r))) return;
    }
    return;
  }

  // Workers may run ahead of the one taking results in order only so far,
  // which bounds the memory held by finished results (a file's lines are at
  // most the answer's cap). Far more than the files in flight in batches, so
  // that one slow file does not hold the others up.
  const size_t window = settings.files_only ? 1024 : 512;
  // Files are handed out and their results put back a few at a time, so that
  // the workers of a tree of small files do not queue on the locks; a worker
  // whose last files were large takes one at a time, so that a few large
  // files are still searched side by side.
  constexpr size_t MAX_BATCH = 16;
  struct Slot {
    std::string path;
    FileResult result;
    bool done = false;
  };
  std::deque<Slot> slots;  // by walk order; grows as the walk hands out files
  std::mutex mu;           // slots, taken, stop, walk_over
  std::mutex walk_mu;      // taking the next files and their slots, in order
  std::condition_variable ready, room;
  std::atomic<size_t> taken{0};  // written under `mu`; read without it only as a hint
  bool stop = false, walk_over = false;
  std::atomic<size_t> handed{0};
  LongLineMemory memory(LONG_LINE_BYTES);

  auto work = [&] {
    Matcher m(pattern, case_insensitive);
    ByteBuffer buf(BLOCK_BYTES);
    std::vector<std::string> paths;
    std::vector<FileResult> results;
    size_t batch = 1;
    for (;;) {
      {
        std::unique_lock lock(mu);
        room.wait(lock, [&] { return stop || handed.load() < taken + window; });
        if (stop) return;
      }
      size_t first;
      {
        std::lock_guard walk_lock(walk_mu);
        paths = walk.next_batch(batch);
        std::lock_guard lock(mu);
        if (paths.empty() || stop) {
          walk_over = true;
          ready.notify_one();
          return;
        }
        first = handed.fetch_add(paths.size());
        for (const std::string& p : paths) slots.push_back({p, {}, false});
      }
      results.assign(paths.size(), FileResult{});
      size_t posted = 0;
      // Puts back the results of the batch's files before `upto`.
      auto post = [&](size_t upto) {
        std::lock_guard lock(mu);
        for (; posted < upto; ++posted) {
          slots[first + posted].result = std::move(results[posted]);
          slots[first + posted].done = true;
        }
        if (taken >= first && taken < first + upto) ready.notify_one();
      };
      uint64_t bytes = 0;
      for (size_t k = 0; k < paths.size(); ++k) {
        FileSearch search(paths[k], m, settings);
        if (!search.run(buf, &memory, results[k])) results[k] = {};
        bytes += search.bytes_read();
        // The file the results are taken at is put back at once.
        if (first + k == taken.load(std::memory_order_relaxed)) post(k + 1);
      }
      post(paths.size());
      batch = bytes > BLOCK_BYTES ? 1 : std::min(batch * 2, MAX_BATCH);
    }
  };
  // Declared after the pool so that it runs first on every way out: the
  // workers are released before they are joined.
  struct Release {
    std::mutex& mu;
    std::condition_variable& room;
    bool& stop;
    ~Release() {
      std::lock_guard lock(mu);
      stop = true;
      room.notify_all();
    }
  };
  std::vector<std::jthread> pool;
  Release release{mu, room, stop};
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);

  std::unique_lock lock(mu);
  for (;;) {
    ready.wait(lock, [&] { return (taken < slots.size() && slots[taken].done) || (walk_over && taken == slots.size()); });
    if (taken == slots.size()) break;  // the walk is over and every file taken
    Slot& slot = slots[taken];
    std::string path = std::move(slot.path);
    FileResult r = std::move(slot.result);
    ++taken;
    room.notify_all();
    lock.unlock();
    bool more = take(path, std::move(r));
    lock.lock();
    if (!more) break;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

ToolOutput tool_glob(const json& input, const ToolContext& ctx) {
  auto files = file_walker(ctx, json_optional_str(input, "path").value_or(""), json_optional_str(input, "pattern"));
  if (!files) return ToolOutput::error(files.error());
  if (files->empty()) return ToolOutput::ok("no files matched");
  std::string out;
  const size_t shown = std::min(files->size(), GLOB_MAX_PATHS);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += '\n';
    out += (*files)[i];
  }
  if (files->size() > shown) out += fmt::format("\n... {} more", files->size() - shown);
  return ToolOutput::ok(std::move(out));
}

ToolOutput tool_grep(const json& input, const ToolContext& ctx) {
  const std::string pattern = json_optional_str(input, "pattern").value_or("");
  const bool case_insensitive = json_bool(input, "case_insensitive");
  {
    RE2 check(pattern, regex_options(case_insensitive));
    if (!check.ok()) return ToolOutput::error(check.error());
  }
  GrepSettings settings;
  settings.files_only = json_bool(input, "files_only");
  settings.context = static_cast<int64_t>(std::min<uint64_t>(json_uint(input, "context").value_or(0), GREP_MAX_CONTEXT));

  auto walk = file_walker_stream(ctx, json_optional_str(input, "path").value_or(""), json_optional_str(input, "glob"));
  if (!walk) return ToolOutput::error(walk.error());

  std::vector<std::string> out;
  bool cut = false;
  search_files(**walk, pattern, case_insensitive, settings, [&](const std::string& file, FileResult r) {
    if (settings.files_only) {
      if (r.matched) out.push_back(file);
      return true;
    }
    for (auto& line : r.lines) out.push_back(std::move(line));
    if (out.size() >= GREP_MAX_LINES) {
      out.resize(GREP_MAX_LINES);
      cut = true;
      return false;
    }
    return true;
  });
  if (out.empty()) return ToolOutput::ok("no matches");
  std::string text = join_lines(out);
  if (cut) text += "\n... more matches cut; narrow the search";
  return ToolOutput::ok(std::move(text));
}

}  // namespace brinvel

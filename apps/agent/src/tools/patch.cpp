/*
 * Applies a multi-file text patch in three stages: parse it into operations, work out each
 * target's final content in memory, then write. Planning keeps results in a map that later
 * operations consult before the disk, so they build on earlier ones. It gathers errors over the
 * operations, and writing starts only when there are none. New contents are staged in temporary
 * files before the first change where possible, then committed in the order the paths were first
 * touched.
 */
#include "tools/patch.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/text.h"
#include "fuzzy/match.h"
#include "tools/files.h"
#include "tools/handlers.h"

namespace brinvel {

namespace {

// ---- Parsing ----

// Split at "\n", one "\r" dropped per line; a final "\n" ends the last line
// rather than starting an empty one.
std::vector<std::string_view> split_patch_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    // This also applies to a last line without a newline, unlike in text_lines.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Bytes of white space (Unicode) at the front of `s`.
size_t space_prefix(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    // Decodes into a copy of the position, so the first character that is not white space stays
    // outside the count.
    if (!is_space(decode_utf8(s, next))) break;
    pos = next;
  }
  return pos;
}

// Splits at Unicode white space by decoding whole characters. The pieces are views into `s`, and
// none is empty.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    s.remove_prefix(space_prefix(s));
    if (s.empty()) return out;
    size_t end = 0;
    while (end < s.size()) {
      size_t next = end;
      if (is_space(decode_utf8(s, next))) break;
      end = next;
    }
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

// White space around the words does not matter, but "***Begin Patch" is no marker, as it has two
// tokens instead of three.
bool is_marker(std::string_view line, std::string_view word) {
  auto t = tokens(line);
  return t.size() == 3 && t[0] == "***" && t[1] == word && t[2] == "Patch";
}

enum class HeaderKind { Update, Add, Delete, Move };

struct Header {
  HeaderKind kind;
  std::string path;  // trimmed
};

// "***", optional white space, the kind word, white space, "File:", optional
// white space, then at least one character of path text.
std::optional<Header> parse_header(std::string_view line) {
  if (!line.starts_with("***")) return std::nullopt;
  std::string_view rest = line.substr(3);
  rest.remove_prefix(space_prefix(rest));
  static constexpr std::pair<std::string_view, HeaderKind> KINDS[] = {
      {"Update", HeaderKind::Update}, {"Add", HeaderKind::Add}, {"Delete", HeaderKind::Delete}, {"Move", HeaderKind::Move}};
  for (auto [word, kind] : KINDS) {
    if (!rest.starts_with(word)) continue;
    std::string_view after = rest.substr(word.size());
    size_t gap = space_prefix(after);
    // Requires white space after the kind word, so "*** Updated File: x" is not a header.
    if (gap == 0) return std::nullopt;
    after.remove_prefix(gap);
    if (!after.starts_with("File:")) return std::nullopt;
    after.remove_prefix(5);
    if (after.empty()) return std::nullopt;
    // Trimming can leave an empty path when only white space follows the colon. It still counts as
    // a header, and parse_patch reports the empty path.
    return Header{kind, std::string(trim(after))};
  }
  return std::nullopt;
}

// The text between the first "@@" and the next one, trimmed; none when there
// is no closing "@@" or nothing but white space between them.
std::optional<std::string> hunk_hint(std::string_view line) {
  // The caller has checked that the line begins with "@@".
  std::string_view s = line.substr(2);
  size_t lead = space_prefix(s);
  // The search starts one past the first character of the hint, so a hint has at least one
  // character. For "@@ void f() @@", lead is 1 and close is 10, which gives "void f()".
  size_t close = s.find("@@", lead + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view hint = trim(s.substr(lead, close - lead));
  if (hint.empty()) return std::nullopt;
  return std::string(hint);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// Walks the lines once, with at most one Add or Update open at a time. Lines before the Begin
// marker and after the End marker are ignored. Faults in the operations are collected after the
// walk and returned together.
Result<std::vector<PatchOp>> parse_patch(std::string_view text) {
  auto lines = split_patch_lines(text);
  // Both markers are optional: without them the whole text is parsed.
  size_t start = 0, stop = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_marker(lines[i], "Begin")) {
      start = i + 1;
      break;
    }
  }
  for (size_t i = start; i < lines.size(); ++i) {
    if (is_marker(lines[i], "End")) {
      stop = i;
      break;
    }
  }

  std::vector<PatchOp> ops;
  std::optional<PatchOp> current;  // an Add or an Update under construction
  std::optional<PatchHunk> hunk;   // the open hunk of the Update

  auto close_hunk = [&] {
    // Drops a hunk without lines, so a stray "@@" adds nothing. An Update left with no hunks is
    // reported at the end.
    if (hunk && !hunk->lines.empty() && current) std::get<PatchUpdate>(*current).hunks.push_back(std::move(*hunk));
    hunk.reset();
  };
  auto close_op = [&] {
    if (!current) return;
    // The open hunk must go into the Update before the Update is moved into ops.
    if (std::holds_alternative<PatchUpdate>(*current)) close_hunk();
    ops.push_back(std::move(*current));
    current.reset();
  };

  for (size_t i = start; i < stop; ++i) {
    std::string_view line = lines[i];
    // Headers are tested before content, so they end any open operation. An added line that looks
    // like a header needs its "+", which keeps it from matching.
    if (auto header = parse_header(line)) {
      close_op();
      switch (header->kind) {
        case HeaderKind::Add: current = PatchAdd{header->path, {}}; break;
        case HeaderKind::Update: current = PatchUpdate{header->path, {}}; break;
        // Delete and Move are complete in one line and go straight to ops. The close_op call above
        // has already stored the previous operation, so patch order is kept.
        case HeaderKind::Delete: ops.push_back(PatchDelete{header->path}); break;
        case HeaderKind::Move: {
          size_t arrow = header->path.find("->");
          if (arrow == std::string::npos) {
            // The empty destination marks the missing arrow for the checks after the loop.
            ops.push_back(PatchMove{header->path, ""});
          } else {
            std::string_view p = header->path;
            ops.push_back(PatchMove{std::string(trim(p.substr(0, arrow))), std::string(trim(p.substr(arrow + 2)))});
          }
          break;
        }
      }
      continue;
    }
    bool in_update = current && std::holds_alternative<PatchUpdate>(*current);
    if (line.starts_with("@@")) {
      if (in_update) {
        close_hunk();
        hunk = PatchHunk{{}, hunk_hint(line)};
      }
      continue;
    }
    // Wholly empty lines are skipped, so a blank line of the file has to be written as "+" in an
    // Add and as a prefix character alone in an Update.
    if (line.empty() || !current) continue;
    if (auto* add = std::get_if<PatchAdd>(&*current)) {
      // Removes one "+" only, so "++i;" becomes "+i;". A line without the prefix is taken as it
      // stands.
      if (line.front() == '+') line.remove_prefix(1);
      add->lines.emplace_back(line);
      continue;
    }
    // Lines directly after an Update header need no "@@"; they open a hunk without a hint.
    if (!hunk) hunk = PatchHunk{};
    char first = line.front();
    if (first == '\\') continue;  // "\ No newline at end of file"
    if (first == ' ' || first == '-' || first == '+')
      hunk->lines.push_back({first, std::string(line.substr(1))});
    else
      hunk->lines.push_back({' ', std::string(line)});
  }
  close_op();

  std::vector<std::string> errors;
  for (const auto& op : ops) {
    if (const auto* u = std::get_if<PatchUpdate>(&op)) {
      if (u->hunks.empty())
        errors.push_back(fmt::format("Update {}: no hunks found", u->path));
      else if (u->path.empty())
        errors.push_back("operation with empty file path");
    } else if (const auto* m = std::get_if<PatchMove>(&op)) {
      if (m->to.empty()) errors.push_back(fmt::format("Move {}: missing destination (expected 'src -> dst')", m->from));
    } else if (const auto* a = std::get_if<PatchAdd>(&op)) {
      if (a->path.empty()) errors.push_back("operation with empty file path");
    } else if (std::get<PatchDelete>(op).path.empty()) {
      errors.push_back("operation with empty file path");
    }
  }
  if (!errors.empty()) return fail("Parse error: " + join(errors, "; "));
  return ops;
}

// Works on the text of the path alone and does not follow links. With folder /w, "src\./a/../b.c"
// becomes /w/src/b.c. The plan uses the result as its key, so different spellings of a path meet
// in one entry.
fs::path resolve_patch_path(const fs::path& folder, std::string_view path) {
  std::string written(path);
  std::replace(written.begin(), written.end(), '\\', '/');
  fs::path joined = fs::path(written).is_absolute() ? fs::path(written) : folder / written;
  // A ".." with nothing left to drop is ignored, so the result stays under the root.
  fs::path out = joined.root_path();
  std::vector<fs::path> kept;
  for (const auto& part : joined.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  for (const auto& part : kept) out /= part;
  return out;
}

namespace {

// ---- Application ----

// A target's content after the operations so far; none when deleted.
using Pending = std::optional<std::string>;

// The outcome of the operations before anything is written. The maps sort by path, so touch_order
// keeps the order for writing, with each path in it once.
struct Plan {
  std::map<fs::path, Pending> pending;
  std::vector<fs::path> touch_order;
  // The permissions a moved file takes along to its new path.
  std::map<fs::path, mode_t> moved_modes;
};

Result<std::string> read_patch_source(const Plan& plan, const fs::path& target) {
  // Content planned by earlier operations comes before the disk, so a second Update continues from
  // the first, and a path deleted or moved away reads as missing.
  if (auto it = plan.pending.find(target); it != plan.pending.end()) {
    if (!it->second) return fail("file not found");
    return *it->second;
  }
  auto bytes = read_regular_file(target, MAX_TEXT_FILE_BYTES);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > MAX_TEXT_FILE_BYTES)
    return fail(fmt::format("file too large to read as text (more than {} bytes; the limit is 64 MiB)", MAX_TEXT_FILE_BYTES));
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

void set_pending(Plan& plan, const fs::path& target, Pending content) {
  // A path touched again keeps its first place in the order; only its content is replaced.
  if (std::find(plan.touch_order.begin(), plan.touch_order.end(), target) == plan.touch_order.end())
    plan.touch_order.push_back(target);
  plan.pending[target] = std::move(content);
}

bool target_exists(const Plan& plan, const fs::path& target) {
  // A planned deletion makes the path free again, even though the file is still on disk.
  if (auto it = plan.pending.find(target); it != plan.pending.end()) return it->second.has_value();
  std::error_code ec;
  return fs::exists(target, ec);
}

struct Phase1 {
  // Every hunk's matching draws on one budget, so a long patch of near misses
  // cannot take its hunk count times one edit's work.
  MatchLimits limits;
  uint64_t cells_left = 0;
  Plan plan;
  std::vector<std::string> errors, results, notes;
  size_t changes = 0;
};

// Applies one hunk to `text`, or adds its error.
void apply_hunk(Phase1& p, const std::string& path, size_t number, const PatchHunk& hunk, std::string& text) {
  // The old side is context plus removals, the new side context plus additions: " a", "-b", "+c"
  // gives a, b and a, c.
  std::vector<std::string> old_lines, new_lines;
  bool edits = false;
  for (const auto& line : hunk.lines) {
    if (line.kind != '+') old_lines.push_back(line.text);
    if (line.kind != '-') new_lines.push_back(line.text);
    if (line.kind != ' ') edits = true;
  }
  if (old_lines == new_lines) {
    // Replacing a line by itself changes no text but counts as a change, so such a patch is not
    // refused as context only.
    if (edits) ++p.changes;
    return;
  }
  ++p.changes;
  std::string label = hunk.hint ? fmt::format("'{}'", *hunk.hint) : "(no hint)";
  std::string old_text = join(old_lines, "\n");
  std::string new_text = join(new_lines, "\n");

  if (old_lines.empty()) {
    if (!hunk.hint) {
      // Without a hint the lines go to the end, after trailing newlines are cut: "a\n\n" plus "b"
      // becomes "a\nb\n".
      size_t end = text.find_last_not_of('\n');
      text.resize(end == std::string::npos ? 0 : end + 1);
      text = fmt::format("{}\n{}\n", text, new_text);
      return;
    }
    // With nothing to match, the hint alone fixes the place, so it must occur exactly once.
    size_t count = count_occurrences(text, *hunk.hint);
    if (count == 0) {
      p.errors.push_back(fmt::format("{}: addition-only hunk {} hint {} not found", path, number, label));
      return;
    }
    if (count > 1) {
      p.errors.push_back(
          fmt::format("{}: addition-only hunk {} hint {} is ambiguous ({} occurrences)", path, number, label, count));
      return;
    }
    // Inserts below the whole line that holds the hint. If that is an unterminated last line, the
    // text stays without a final newline.
    size_t nl = text.find('\n', text.find(*hunk.hint));
    if (nl == std::string::npos)
      text += "\n" + new_text;
    else
      text.insert(nl + 1, new_text + "\n");
    return;
  }

  // Points at the plan's remaining budget, so the first attempt and the retry near the hint both
  // draw on it.
  const MatchLimits limits{.cancel = p.limits.cancel, .shared_cells = &p.cells_left};
  auto whole = match_edit(text, old_text, new_text, false, limits);
  if (whole) {
    text = std::move(whole->new_text);
    for (const auto& note : whole->notes) p.notes.push_back(fmt::format("{}: {}", path, note));
    return;
  }
  // Retry near the hint, where a text repeated elsewhere in the file is single.
  if (hunk.hint) {
    if (size_t h = text.find(*hunk.hint); h != std::string::npos) {
      // The window runs from 500 bytes before the first occurrence of the hint to 2000 after it: a
      // hint at 1200 in a 5000-byte file gives 700 to 3200. Both ends are moved to character
      // boundaries so no character is cut.
      size_t from = floor_char_boundary(text, h <= 500 ? 0 : h - 500);
      size_t to = floor_char_boundary(text, std::min(h + 2000, text.size()));
      std::string_view window = std::string_view(text).substr(from, to - from);
      if (auto near = match_edit(window, old_text, new_text, false, limits)) {
        // The match returns only the edited window, so the text on both sides is put back around
        // it.
        text = text.substr(0, from) + near->new_text + text.substr(to);
        return;
      }
    }
  }
  // Asked only after matching has failed: a hunk whose result is already in the text passes and
  // leaves it unchanged.
  if (edit_already_applied(text, old_text, new_text)) return;
  p.errors.push_back(fmt::format("{}: hunk {} {} not found: {}", path, number, label, whole.error()));
}

// Writes no file. An operation that fails adds its error and the loop goes on, so one run reports
// the problems of several operations.
Phase1 plan_patch(const std::vector<PatchOp>& ops, const fs::path& folder, const MatchLimits& limits) {
  Phase1 p;
  p.limits = limits;
  // Starts from what is left of the caller's shared budget, or from the plain work limit when
  // there is none.
  p.cells_left = limits.shared_cells ? *limits.shared_cells : limits.work_cells;
  // The system would stop reading a path at its NUL byte and act on another file.
  auto refused = [&](std::initializer_list<std::string_view> paths) {
    bool any = false;
    // Goes through all the paths instead of stopping at the first, so a Move can report both of
    // its names.
    for (auto path : paths)
      if (auto why = nul_path_refusal(path)) p.errors.push_back(std::move(*why)), any = true;
    return any;
  };
  // The files updated so far, by the first name they were updated under. Under
  // a second name (a link), an update would start again from the file on disk
  // and its write would undo the first one's.
  std::map<std::pair<dev_t, ino_t>, std::string> updated;
  auto second_name = [&](const PatchUpdate& update, const fs::path& target) {
    struct stat st{};
    // stat follows links, so a link and its target give the same device and inode. A path not yet
    // on disk has no such identity and passes.
    if (::stat(target.c_str(), &st) != 0) return false;
    auto [it, first] = updated.emplace(std::pair{st.st_dev, st.st_ino}, update.path);
    // The same resolved path may be updated twice, as the second update reads the planned content.
    // Only a different path to the same file is refused.
    if (first || resolve_patch_path(folder, it->second) == target) return false;
    p.errors.push_back(fmt::format("{}: the same file as {}; update it under one name", update.path, it->second));
    return true;
  };
  for (const auto& op : ops) {
    if (const auto* add = std::get_if<PatchAdd>(&op)) {
      ++p.changes;
      if (refused({add->path})) continue;
      fs::path target = resolve_patch_path(folder, add->path);
      if (target_exists(p.plan, target)) {
        p.errors.push_back(fmt::format("{}: file already exists; use Update File, not Add File", add->path));
        continue;
      }
      std::string content = join(add->lines, "\n");
      // An Add without lines creates an empty file; otherwise the last line gets its newline.
      if (!content.empty()) content += "\n";
      // An earlier Move may have brought permissions to this path and another taken the file away
      // again; the new file must not inherit them.
      p.plan.moved_modes.erase(target);
      set_pending(p.plan, target, std::move(content));
      p.results.push_back("created " + add->path);
    } else if (const auto* update = std::get_if<PatchUpdate>(&op)) {
      if (refused({update->path})) continue;
      fs::path target = resolve_patch_path(folder, update->path);
      if (second_name(*update, target)) continue;
      auto source = read_patch_source(p.plan, target);
      if (!source) {
        p.errors.push_back(fmt::format("{}: {}", update->path, source.error()));
        continue;
      }
      std::string text = std::move(*source);
      for (size_t i = 0; i < update->hunks.size(); ++i) apply_hunk(p, update->path, i + 1, update->hunks[i], text);
      set_pending(p.plan, target, std::move(text));
      p.results.push_back("updated " + update->path);
    } else if (const auto* del = std::get_if<PatchDelete>(&op)) {
      ++p.changes;
      if (refused({del->path})) continue;
      fs::path target = resolve_patch_path(folder, del->path);
      // Uses the same read as an Update, so a file planned earlier in the patch can be deleted,
      // and one already deleted cannot.
      if (!read_patch_source(p.plan, target)) {
        p.errors.push_back(fmt::format("{}: file not found for deletion", del->path));
        continue;
      }
      p.plan.moved_modes.erase(target);
      set_pending(p.plan, target, std::nullopt);
      p.results.push_back("deleted " + del->path);
    } else {
      // Permissions noted by an earlier move come before those on disk: in a -> b followed by b ->
      // c, b does not exist on disk yet.
      const auto& move = std::get<PatchMove>(op);
      ++p.changes;
      if (refused({move.from, move.to})) continue;
      fs::path from = resolve_patch_path(folder, move.from);
      fs::path to = resolve_patch_path(folder, move.to);
      if (target_exists(p.plan, to)) {
        p.errors.push_back(fmt::format("{}: destination already exists; move would overwrite", move.to));
        continue;
      }
      auto source = read_patch_source(p.plan, from);
      if (!source) {
        p.errors.push_back(fmt::format("{}: source file not found for move", move.from));
        continue;
      }
      // A moved file keeps its permissions (a script stays executable).
      if (auto m = p.plan.moved_modes.find(from); m != p.plan.moved_modes.end())
        p.plan.moved_modes[to] = m->second;
      else if (struct stat st{}; ::stat(from.c_str(), &st) == 0)
        p.plan.moved_modes[to] = st.st_mode & 07777;
      // The destination is entered before the source, so if neither was touched earlier, the new
      // file is in place before the old one is removed.
      set_pending(p.plan, to, std::move(*source));
      set_pending(p.plan, from, std::nullopt);
      p.results.push_back(fmt::format("moved {} -> {}", move.from, move.to));
    }
  }
  if (p.changes == 0 && p.errors.empty())
    p.errors.push_back("Patch contains no changes (only context lines were provided)");
  return p;
}

// Expects a plan without errors. A failure in the staging loop comes before any target is changed;
// one in the second loop can leave earlier targets already changed.
Result<void> write_plan(const Plan& plan) {
  auto failed = [](const fs::path& target, const std::string& why) {
    return fail(fmt::format("Apply failed at {} after validation (some files may already be written; check with git diff): {}",
                            target.string(), why));
  };
  auto stage = [&](const fs::path& target, const std::string& content) -> Result<StagedFile> {
    if (auto r = create_dirs(target.parent_path()); !r) return fail(r.error());
    AtomicWriteOptions opts;
    // Only a moved file gets a forced mode; other targets are staged with the default options.
    if (auto m = plan.moved_modes.find(target); m != plan.moved_modes.end()) opts = {.mode = m->second, .force_mode = true};
    return StagedFile::stage(target, content, opts);
  };
  // "Delete X" then "Add X/y": the new file's folder can exist only once the
  // file X is gone, so such a file is staged when its turn comes.
  auto waits_for_a_deletion = [&](const fs::path& target) {
    // Climbs the parent folders up to the root, looking for one that the plan deletes.
    for (fs::path dir = target.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
      auto it = plan.pending.find(dir);
      if (it != plan.pending.end() && !it->second) return true;
    }
    return false;
  };
  // Every other new content goes to a temporary file beside its target
  // before anything changes, so a failure to write one changes nothing.
  std::map<fs::path, StagedFile> staged;
  for (const auto& target : plan.touch_order) {
    const Pending& content = plan.pending.at(target);
    if (!content || waits_for_a_deletion(target)) continue;
    auto file = stage(target, *content);
    if (!file) return failed(target, file.error());
    staged.emplace(target, std::move(*file));
  }
  // Then every change in the order the patch first touched its path.
  for (const auto& target : plan.touch_order) {
    const Pending& content = plan.pending.at(target);
    if (!content) {
      std::error_code ec;
      // Removing a path that does not exist is no error, so a file both added and deleted by the
      // patch passes here.
      fs::remove(target, ec);
      if (ec) return failed(target, ec.message());
      continue;
    }
    auto it = staged.find(target);
    // Only a file that waited for a deletion is still unstaged here.
    if (it == staged.end()) {
      auto file = stage(target, *content);
      if (!file) return failed(target, file.error());
      it = staged.emplace(target, std::move(*file)).first;
    }
    if (auto r = it->second.commit(); !r) return failed(target, r.error());
  }
  return {};
}

}  // namespace

// Any parse or planning error returns before write_plan, which is the only step that changes
// files.
Result<PatchResult> apply_patch(std::string_view patch, const fs::path& folder, const MatchLimits& limits) {
  auto ops = parse_patch(patch);
  if (!ops) return fail(ops.error());
  Phase1 p = plan_patch(*ops, folder, limits);
  if (!p.errors.empty()) {
    std::string lines;
    for (const auto& e : p.errors) lines += (lines.empty() ? "  - " : "\n  - ") + e;
    return fail("Patch validation failed (no files were modified):\n" + lines);
  }
  if (auto r = write_plan(p.plan); !r) return fail(r.error());

  PatchResult result;
  result.text = join(p.results, "\n");
  if (!p.notes.empty()) result.text += "\n\n" + join(p.notes, "\n");
  // Deleted paths are left out, as there is nothing to record or check for them.
  for (const auto& target : p.plan.touch_order)
    if (p.plan.pending.at(target)) result.written.push_back(target);
  return result;
}

ToolOutput tool_patch(const json& input, const ToolContext& ctx) {
  auto it = input.find("patch");
  // A missing or non-string patch becomes empty text, which parses to no operations and ends in
  // the "no changes" error.
  std::string patch = it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
  auto applied = apply_patch(patch, ctx.folder, {.cancel = ctx.cancel});
  if (!applied) return ToolOutput::error(applied.error());
  std::string text = std::move(applied->text);
  for (const auto& path : applied->written) {
    // Records the new time, so a later edit of this file is not refused as changed on disk.
    mark_file_read(ctx, path);
    text += lint_after_write(path);
  }
  return ToolOutput::ok(text);
}

}  // namespace brinvel

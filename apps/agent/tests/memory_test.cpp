/*
 * Runs the memory tool against USER.md and MEMORY.md in a temporary home and compares both its
 * answer and the bytes left on disk. Tests seed a file with put(), act through call(), which
 * passes the shared context to tool_memory, and read the result back with get(). They cover how
 * lines become entries, how one entry is picked, the size budget on adds, refusal of files that
 * cannot be read, and adds from several threads at once.
 */
#include "tools/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "store.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"
#include "tools/registry.h"

using namespace brinvel;
using brinvel::testing::TempHomeTest;

namespace {

class MemoryToolTest : public TempHomeTest {
 protected:
  // The base SetUp runs first, since the context is filled from the home it prepares.
  void SetUp() override {
    TempHomeTest::SetUp();
    ctx.home = home_dir();
    ctx.folder = home();
  }
  // ASSERT_TRUE in a helper returns only from the helper, so after a failed write the test is
  // marked as failed but still runs on.
  void put(const std::string& name, const std::string& text) { ASSERT_TRUE(write_file_atomic(home() / name, text)); }
  // A failed read gives "<missing>" for whatever reason, so tests can compare an absent file like
  // any other content.
  std::string get(const std::string& name) { return read_file_bytes(home() / name).value_or("<missing>"); }
  ToolOutput call(json input) { return tool_memory(input, ctx); }

  ToolContext ctx;
};

// The count covers each line of the file, blank lines and headings included, not just those that
// start with "- ".
ToolOutput ok_count(const std::string& name, size_t n) {
  return ToolOutput::ok(fmt::format("{} now has {} entries; it loads into your prompt from the next session", name, n));
}

}  // namespace

TEST_F(MemoryToolTest, RegistryUsesThisHandler) {
  // Without this flag the test would pass when the registry holds no "memory" tool at all.
  bool found = false;
  for (const auto& def : build_tool_registry()) {
    if (def.name == "memory") {
      found = true;
      EXPECT_EQ(def.handler, &tool_memory);
    }
  }
  EXPECT_TRUE(found);
}

TEST(MemoryEntries, SplitAndPick) {
  // Empty text has no entries, but a lone line break is one empty entry. A final line break closes
  // the last entry and does not open another, and the carriage return of a CRLF ending is dropped.
  EXPECT_EQ(memory_entries(""), std::vector<std::string>{});
  EXPECT_EQ(memory_entries("\n"), std::vector<std::string>{""});
  EXPECT_EQ(memory_entries("- a\r\n\r\n- b"), (std::vector<std::string>{"- a", "", "- b"}));
  EXPECT_EQ(memory_entries("- a\n- b\n"), (std::vector<std::string>{"- a", "- b"}));

  // The pick is a case-sensitive substring search that must hit exactly one entry: "green" is only
  // in index 2, while "tea" is in 0 and 2. An empty 'old' is refused up front, as it would be
  // contained in every entry.
  std::vector<std::string> entries = {"- likes tea", "# Heading", "- likes green tea", ""};
  struct Case {
    std::string old;
    Result<size_t> want;
  } cases[] = {
      {"Heading", 1},
      {"green", 2},
      {"- likes", fail("'old' matches 2 entries; be more specific")},
      {"tea", fail("'old' matches 2 entries; be more specific")},
      {"LIKES green", fail("no entry contains 'old'")},
      {"", fail("'old' is required for replace and remove")},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_memory_entry(c.old, entries), c.want) << c.old;
}

TEST_F(MemoryToolTest, AddReplaceRemove) {
  // Each step acts on the file the one before left.
  struct Step {
    // Text is trimmed, inner line breaks become spaces, and "- " is put in front, so one add makes
    // one line. Replace without text is allowed and leaves a bare "- ". Removing the last entry
    // leaves "\n", which reads back as one empty entry, so the next add reports 2 entries. The
    // file name is checked before the action: "fly" with file 3 complains about the file.
    json input;
    ToolOutput out;
    std::string file_after;
  } steps[] = {
      {{{"action", "add"}, {"file", "user"}, {"text", "Name is Ada\nprefers short answers"}}, ok_count("USER.md", 1),
       "- Name is Ada prefers short answers\n"},
      {{{"action", "add"}, {"file", "user"}, {"text", "   "}}, ToolOutput::error("'text' is required for add"),
       "- Name is Ada prefers short answers\n"},
      {{{"action", "add"}, {"file", "user"}, {"text", "  Uses Linux \n"}}, ok_count("USER.md", 2),
       "- Name is Ada prefers short answers\n- Uses Linux\n"},
      {{{"action", "replace"}, {"file", "user"}, {"old", "Linux"}, {"text", "Uses Debian"}}, ok_count("USER.md", 2),
       "- Name is Ada prefers short answers\n- Uses Debian\n"},
      {{{"action", "replace"}, {"file", "user"}, {"old", "- "}, {"text", "x"}},
       ToolOutput::error("'old' matches 2 entries; be more specific"), "- Name is Ada prefers short answers\n- Uses Debian\n"},
      {{{"action", "replace"}, {"file", "user"}, {"old", "debian"}, {"text", "x"}},
       ToolOutput::error("no entry contains 'old'"), "- Name is Ada prefers short answers\n- Uses Debian\n"},
      {{{"action", "replace"}, {"file", "user"}, {"old", "Debian"}}, ok_count("USER.md", 2),
       "- Name is Ada prefers short answers\n- \n"},
      {{{"action", "remove"}, {"file", "user"}, {"text", "x"}},
       ToolOutput::error("'old' is required for replace and remove"), "- Name is Ada prefers short answers\n- \n"},
      {{{"action", "remove"}, {"file", "user"}, {"old", "Ada"}}, ok_count("USER.md", 1), "- \n"},
      {{{"action", "remove"}, {"file", "user"}, {"old", "- "}}, ok_count("USER.md", 0), "\n"},
      {{{"action", "add"}, {"file", "user"}, {"text", "again"}}, ok_count("USER.md", 2), "\n- again\n"},
      {{{"action", "Add"}, {"file", "user"}, {"text", "x"}}, ToolOutput::error("unknown action 'Add'"), "\n- again\n"},
      {{{"action", "add"}, {"file", "User"}, {"text", "x"}},
       ToolOutput::error("unknown memory file 'User': use 'memory' or 'user'"), "\n- again\n"},
      {{{"action", "fly"}, {"file", 3}}, ToolOutput::error("unknown memory file '': use 'memory' or 'user'"),
       "\n- again\n"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(call(s.input), s.out) << s.input.dump();
    // Checked after refused steps as well, which must leave the file as it was.
    EXPECT_EQ(get("USER.md"), s.file_after) << s.input.dump();
  }
  EXPECT_EQ(get("MEMORY.md"), "<missing>");
}

TEST_F(MemoryToolTest, ForeignLinesAreEntriesAndLineEndsNormalise) {
  // Four entries: the heading, "- first", a blank line and "- second", which has no line break
  // after it. Removing one leaves three, and the rewrite turns CRLF into LF and ends the file with
  // a line break.
  put("MEMORY.md", "# Notes\r\n- first\r\n\r\n- second");
  EXPECT_EQ(call({{"action", "remove"}, {"file", "memory"}, {"old", "second"}}), ok_count("MEMORY.md", 3));
  EXPECT_EQ(get("MEMORY.md"), "# Notes\n- first\n\n");
  // The whole line is replaced, not just the matched part, so the heading loses its "#" and
  // becomes a normal "- " entry.
  EXPECT_EQ(call({{"action", "replace"}, {"file", "memory"}, {"old", "# No"}, {"text", "heading gone"}}),
            ok_count("MEMORY.md", 3));
  EXPECT_EQ(get("MEMORY.md"), "- heading gone\n- first\n\n");
}

TEST_F(MemoryToolTest, BudgetRefusesAddsOnly) {
  std::string current;
  for (int i = 0; i < 332; ++i) current += "- filler ü\n";  // 12 bytes each: bytes count, not characters
  current += "- abc\n";
  // 332 × 12 = 3984 bytes plus 6 for "- abc\n".
  ASSERT_EQ(current.size(), 3990u);
  put("MEMORY.md", current);

  // "- twelve bytes\n" adds 15 bytes, making 4005. Counted in characters the file would be only
  // 3673, so this add would pass if the budget did not go by bytes.
  auto out = call({{"action", "add"}, {"file", "memory"}, {"text", "twelve bytes"}});
  EXPECT_EQ(out, ToolOutput::error("MEMORY.md would exceed its 4000-character budget. Consolidate or remove stale "
                                   "entries (replace/remove), then add again. Current entries:\n" +
                                   current));
  EXPECT_EQ(get("MEMORY.md"), current);

  // Exactly at the budget is allowed: 3990 + "- 1234567" + "\n" = 4000.
  EXPECT_FALSE(call({{"action", "add"}, {"file", "memory"}, {"text", "1234567"}}).is_error);
  EXPECT_EQ(get("MEMORY.md").size(), 4000u);

  // Replace may make the file longer than the budget.
  EXPECT_FALSE(call({{"action", "replace"}, {"file", "memory"}, {"old", "1234567"}, {"text", std::string(100, 'x')}})
                   .is_error);
  // Swapping 7 bytes for 100 gives 4093.
  EXPECT_GT(get("MEMORY.md").size(), 4000u);
}

TEST_F(MemoryToolTest, UnreadableFileIsNeverReplaced) {
  // A lone 0xe9 byte is not valid UTF-8. Both actions must refuse, because each would rewrite the
  // whole file from what was read.
  std::string latin1 = "- caf\xe9\n- kept\n";
  put("MEMORY.md", latin1);
  for (json input : {json{{"action", "add"}, {"file", "memory"}, {"text", "new"}},
                     json{{"action", "remove"}, {"file", "memory"}, {"old", "kept"}}}) {
    auto out = call(input);
    EXPECT_TRUE(out.is_error);
    EXPECT_NE(out.text.find("MEMORY.md"), std::string::npos) << out.text;
    EXPECT_EQ(get("MEMORY.md"), latin1);
  }

  put("USER.md", "- private\n");
  fs::permissions(home() / "USER.md", fs::perms::none);
  if (::access((home() / "USER.md").c_str(), R_OK) != 0) {  // root reads it anyway
    auto out = call({{"action", "add"}, {"file", "user"}, {"text", "new"}});
    EXPECT_TRUE(out.is_error);
    EXPECT_NE(out.text.find("Permission denied"), std::string::npos) << out.text;
  }
  // The same refusal as an ordinary user, which root in CI is not.
  brinvel::testing::open_to_others(home());
  fs::permissions(home() / "USER.md", fs::perms::owner_read | fs::perms::owner_write);
  // The lambda turns the tool's is_error into a failed Result, so the refusal text can be read
  // from as_user.error() below.
  auto as_user = brinvel::testing::run_unprivileged([&]() -> Result<std::string> {
    auto out = call({{"action", "add"}, {"file", "user"}, {"text", "new"}});
    return out.is_error ? Result<std::string>(fail(out.text)) : Result<std::string>(out.text);
  });
  ASSERT_FALSE(as_user);
  EXPECT_NE(as_user.error().find("USER.md cannot be read (Permission denied)"), std::string::npos) << as_user.error();
  EXPECT_EQ(get("USER.md"), "- private\n");
  // A folder where the file is expected cannot be read by anyone.
  fs::remove(home() / "USER.md");
  fs::create_directory(home() / "USER.md");
  auto out = call({{"action", "add"}, {"file", "user"}, {"text", "new"}});
  EXPECT_TRUE(out.is_error);
  EXPECT_NE(out.text.find("USER.md cannot be read (Is a directory)"), std::string::npos) << out.text;
  // The refused add must not put a file in the directory's place.
  EXPECT_TRUE(fs::is_directory(home() / "USER.md"));
}

TEST_F(MemoryToolTest, ParallelAddsLoseNothing) {
  // The 96 lines come to 1072 bytes, far below the 4000 budget, so a refused add here would mean a
  // real failure.
  constexpr int THREADS = 8, EACH = 12;
  std::barrier start(THREADS);
  {
    // The jthreads join when this block ends, so the file is read only after the last add. The
    // barrier lets them start together, which makes overlapping writes likely.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < EACH; ++i)
          EXPECT_FALSE(call({{"action", "add"}, {"file", "memory"}, {"text", fmt::format("fact {} {}", t, i)}}).is_error);
      });
  }
  auto entries = memory_entries(get("MEMORY.md"));
  // The count catches entries written twice, and the search below catches entries that were lost
  // or damaged.
  EXPECT_EQ(entries.size(), size_t(THREADS * EACH));
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < EACH; ++i)
      EXPECT_NE(std::find(entries.begin(), entries.end(), fmt::format("- fact {} {}", t, i)), entries.end());
}

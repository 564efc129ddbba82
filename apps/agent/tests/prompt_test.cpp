/*
 * Checks the text that build_system_prompt makes from a home folder, a working folder and a model
 * name. Each test writes files into temporary folders, builds the prompt, cuts it at blank lines
 * and compares the sections by position, so their order is tested along with their text. Five
 * fixed sections come first, two more follow for some model names, then Environment, and after it
 * project instructions, memory, user notes and skills, where there are such. Tests that use index
 * 6 and up depend on a model name without the two extra sections.
 */
#include "agent/prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "base/text.h"
#include "store.h"
#include "tools/registry.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::run_command;
using brinvel::testing::TempDir;
using brinvel::testing::TempHomeTest;

namespace {

// Cuts at "\n\n" and drops the separators. After the last one `at` is npos; `at - start` is then
// far larger than the text, and substr clamps it to the end. A blank line inside a section would
// split it in two, so the files written here have none once their ends are trimmed.
std::vector<std::string> split_sections(const std::string& prompt) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = prompt.find("\n\n", start);
    out.push_back(prompt.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 2;
  }
}

// A section of one line is its own heading: find gives npos and substr returns the whole text.
std::string heading(const std::string& section) { return section.substr(0, section.find('\n')); }

class PromptTest : public TempHomeTest {
 protected:
  // gtest builds a new fixture for each test, so each starts with its own TempDir.
  TempDir work;
};

}  // namespace

TEST_F(PromptTest, FixedSectionsAndModelFamilies) {
  // The strict names show that letter case does not matter ("GPT-5", "LLaMA-3") and that a prefix
  // may stand before the family, as in "openai/gpt-4o". "o3" and the empty name get no extra
  // sections.
  struct Case {
    std::string model;
    bool strict;
  } cases[] = {
      {"claude-sonnet-4-5", false}, {"Qwen3-Coder", true}, {"GPT-5", true},    {"openai/gpt-4o", true},
      {"o3", false},                {"LLaMA-3", true},     {"mimo-v2", true},  {"", false},
      {"gemini-2.5-pro", true},     {"grok-4", true},      {"sonnet", false},  {"DeepSeek-V3", true},
  };
  for (const auto& c : cases) {
    auto sections = split_sections(build_system_prompt(home(), work.path(), c.model));
    // Pairs of first line and length in characters, where 0 leaves the length unchecked. The
    // opening section has no heading line, so its whole text stands here.
    std::vector<std::pair<std::string, size_t>> expect = {
        {"You are Brinvel, an agent that runs on the user's computer and gets better with use. Be direct: match the "
         "length of your reply to the weight of the ask. A one-line question gets a one-line answer; finished work "
         "gets a short report of what changed, what is verified, and what is left, never a replay of the process. No "
         "filler, no restating the request, no narrating tool calls the user can see. When unsure, say so plainly.",
         422},
        {"# Working on code", 610},
        {"# Finishing the job", 632},
        {"# Parallel tool calls", 371},
        {"# Memory and skills", 889},
    };
    // The extra sections go before Environment: 8 sections for a strict model, 6 for the others.
    if (c.strict) {
      expect.push_back({"# Tool-use enforcement", 428});
      expect.push_back({"# Execution discipline", 839});
    }
    expect.push_back({"# Environment", 0});
    // Stops the test on a wrong count, since the loop below indexes both lists with the same i.
    ASSERT_EQ(sections.size(), expect.size()) << c.model;
    for (size_t i = 0; i < expect.size(); ++i) {
      EXPECT_EQ(heading(sections[i]), expect[i].first) << c.model;
      if (expect[i].second) {
        EXPECT_EQ(char_count(sections[i]), expect[i].second) << expect[i].first;
      }
    }
    EXPECT_EQ(sections.back(),
              "# Environment\nWorking directory: " + work.path().string() + "\nOS: linux (shell commands run in bash)");
  }
}

TEST_F(PromptTest, InstructionFilesFromTheGitRootDown) {
  // A file above the repository is never read.
  work.write("AGENTS.md", "outside the repository");
  // The expected section holds "root rules": white space at both ends is trimmed.
  work.write("repo/AGENTS.md", "  root rules  \n");
  work.write("repo/.cursorrules", "root cursor");
  work.write("repo/a/.hermes.md", "middle");
  work.write("repo/a/b/CLAUDE.md", "session claude");
  work.write("repo/a/b/AGENTS.md", "session agents");
  work.write("repo/a/b/.hermes.md", " \n\t\n");  // only white space
  // One bad byte leaves the whole file out; it is not repaired.
  work.write("repo/a/b/.cursorrules", "bad \xff utf8");
  // Creates repo/.git, which marks the root. Without it only the session folder would be read.
  ASSERT_EQ(run_command("git init -q", work.path() / "repo").status, 0);

  fs::path session = work.path() / "repo" / "a" / "b";
  EXPECT_EQ(instruction_folders(session),
            (std::vector<fs::path>{work.path() / "repo", work.path() / "repo/a", session}));

  auto sections = split_sections(build_system_prompt(home(), session, "claude"));
  // Skips the five fixed sections and Environment.
  std::vector<std::string> project(sections.begin() + 6, sections.end());
  // Outermost folder first. Within a folder every usable file is kept in a fixed order, not the
  // order of writing: CLAUDE.md was written before AGENTS.md but comes after it.
  std::vector<std::string> expect = {
      "# Project instructions (" + (work.path() / "repo/AGENTS.md").string() + ")\nroot rules",
      "# Project instructions (" + (work.path() / "repo/.cursorrules").string() + ")\nroot cursor",
      "# Project instructions (" + (work.path() / "repo/a/.hermes.md").string() + ")\nmiddle",
      "# Project instructions (" + (session / "AGENTS.md").string() + ")\nsession agents",
      "# Project instructions (" + (session / "CLAUDE.md").string() + ")\nsession claude",
  };
  EXPECT_EQ(project, expect);

  // A trailing separator finds the same folders.
  EXPECT_EQ(instruction_folders(session.string() + "/").size(), 3u);
  // ".git" as a file (a linked worktree) marks a root as well.
  work.write("repo/a/.git", "gitdir: elsewhere");
  // The nearest root wins, so repo is no longer listed.
  EXPECT_EQ(instruction_folders(session), (std::vector<fs::path>{work.path() / "repo/a", session}));
}

// Needs a temporary folder that itself lies in no repository.
TEST_F(PromptTest, OutsideARepositoryOnlyTheSessionFolder) {
  work.write("AGENTS.md", "parent");
  work.write("s/AGENTS.md", "own");
  fs::path session = work.path() / "s";
  EXPECT_EQ(instruction_folders(session), std::vector<fs::path>{session});
  std::string prompt = build_system_prompt(home(), session, "claude");
  EXPECT_TRUE(prompt.ends_with("# Project instructions (" + (session / "AGENTS.md").string() + ")\nown")) << prompt;
  // Works because neither the fixed sections nor the path hold the word "parent".
  EXPECT_EQ(prompt.find("parent"), std::string::npos);
}

TEST_F(PromptTest, LongInstructionFilesAreCutInTheMiddle) {
  struct Case {
    size_t chars;
    bool cut;
  } cases[] = {{50'000, true}, {20'000, false}, {20'001, true}, {1'000'000, true}};
  for (const auto& c : cases) {
    std::string text;
    // Mixes one-byte and two-byte characters. 20,000 of them take 30,000 bytes, so a limit counted
    // in bytes would cut the case that must stay whole.
    for (size_t i = 0; i < c.chars; ++i) text += (i % 2) ? "é" : "x";
    work.write("AGENTS.md", text);
    auto sections = split_sections(build_system_prompt(home(), work.path(), "claude"));
    // The cut marker has single line breaks only, so split_sections leaves the body in one piece.
    std::string body = sections.back().substr(sections.back().find('\n') + 1);
    if (c.cut) {
      EXPECT_EQ(body, truncate_middle(text, 20'000)) << c.chars;
      EXPECT_NE(body.find(fmt::format("[{} chars cut]", c.chars - 20000)), std::string::npos);
    } else {
      EXPECT_EQ(body, text);
    }
  }
}

TEST_F(PromptTest, InstructionFilesThatAreNoTextAddNothing) {
  // A FIFO would block the prompt forever; the others are no text to keep.
  ASSERT_EQ(::mkfifo((work.path() / "AGENTS.md").c_str(), 0600), 0);
  fs::create_directory(work.path() / "CLAUDE.md");
  work.write(".hermes.md", std::string(100'000, ' ') + "\n\t ");
  // The bad byte sits in the middle, which the cut to 20,000 characters would remove, so the whole
  // file has to be checked before cutting.
  work.write(".cursorrules", std::string(100'000, 'x') + "\xff" + std::string(100'000, 'x'));
  std::string prompt = build_system_prompt(home(), work.path(), "claude");
  EXPECT_EQ(prompt.find("# Project instructions"), std::string::npos);
  // One that ends inside a character is not UTF-8 either.
  fs::remove(work.path() / "AGENTS.md");
  // The FIFO is removed first, as opening it for writing would wait for a reader.
  work.write("AGENTS.md", std::string(70'000, 'x') + "\xc3");
  prompt = build_system_prompt(home(), work.path(), "claude");
  EXPECT_EQ(prompt.find("# Project instructions"), std::string::npos);
}

TEST_F(PromptTest, MemoryFilesAndSkills) {
  std::string bare = build_system_prompt(home(), work.path(), "claude");
  EXPECT_TRUE(bare.ends_with("OS: linux (shell commands run in bash)"));

  work.write("AGENTS.md", "project");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // prompt is built.
  std::ofstream(home() / "MEMORY.md") << "\n- env fact\n- another\n\n";
  std::ofstream(home() / "USER.md") << "   \n";  // only white space: left out
  // Saved in reverse order to show that the list is sorted by name.
  ASSERT_TRUE(save_skill(home(), "zebra", "stripes", "z"));
  ASSERT_TRUE(save_skill(home(), "deploy", "Ship it", "d"));
  auto sections = split_sections(build_system_prompt(home(), work.path(), "claude"));
  // Six standard sections, then project, memory and skills.
  ASSERT_EQ(sections.size(), 9u);
  EXPECT_EQ(heading(sections[6]), "# Project instructions (" + (work.path() / "AGENTS.md").string() + ")");
  EXPECT_EQ(sections[7], "# Memory (MEMORY.md)\n- env fact\n- another");
  EXPECT_EQ(sections[8], "# Your skills (load with skill_view before a matching task)\n- deploy: Ship it\n- zebra: stripes");

  // Replaces the white space; the new section goes between memory and skills.
  std::ofstream(home() / "USER.md") << "Name: Ada";
  sections = split_sections(build_system_prompt(home(), work.path(), "claude"));
  ASSERT_EQ(sections.size(), 10u);
  EXPECT_EQ(sections[8], "# About the user (USER.md)\nName: Ada");
}

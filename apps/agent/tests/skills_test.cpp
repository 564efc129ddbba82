/*
 * Calls the skill, session search and delegate handlers directly with JSON inputs and compares the
 * ToolOutput they return, error text included. A fixture gives the tests a temporary home and a
 * ToolContext pointing at it, so what one handler saves can be read back by another handler or by
 * the store functions. Sessions are filled through the store before the search handler runs. The
 * delegate hook starts out unset, and its test checks that state first, then installs a hook and
 * shares it between threads.
 */
#include "tools/skills.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "store.h"
#include "support/temp_home.h"
#include "support/unprivileged.h"
#include "tools/registry.h"

using namespace brinvel;
using brinvel::testing::TempHomeTest;

namespace {

class SkillToolsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Handlers work under ctx.home while the tests look at files under home(), so both have to
    // name the same folder.
    ctx.home = home_dir();
    ctx.folder = home();
  }
  ToolContext ctx;
};

// Builds the whole refusal text, so the tests pin its exact wording. A missing name is quoted as
// ''.
std::string rule(const std::string& name) {
  return "skill name '" + name + "' must be 1-64 chars of a-z, 0-9 and '-'";
}

}  // namespace

TEST_F(SkillToolsTest, RegistryUsesTheseHandlers) {
  std::map<std::string, ToolHandler> expect = {{"skill_manage", &tool_skill_manage},
                                                {"skill_view", &tool_skill_view},
                                                {"session_search", &tool_session_search},
                                                {"delegate", &tool_delegate}};
  std::map<std::string, ToolHandler> got;
  // Other tools in the registry are ignored. One of the four missing leaves got smaller than
  // expect, and the comparison fails.
  for (const auto& def : build_tool_registry())
    if (expect.contains(def.name)) got[def.name] = def.handler;
  EXPECT_EQ(got, expect);
}

TEST_F(SkillToolsTest, SkillManageAndView) {
  fs::path file = home() / "skills" / "tidy-up" / "SKILL.md";
  EXPECT_EQ(tool_skill_manage({{"name", "tidy-up"}, {"description", "Clean"}, {"body", "one"}}, ctx),
            ToolOutput::ok("saved skill to " + file.string()));
  // Saving under the same name replaces the skill. The newline in the description has to become a
  // space, because a front matter field takes one line, and the body loses its outer spaces.
  EXPECT_EQ(tool_skill_manage({{"name", "tidy-up"}, {"description", "Cleaner\nstill"}, {"body", "  two  "}}, ctx),
            ToolOutput::ok("saved skill to " + file.string()));
  EXPECT_EQ(tool_skill_view({{"name", "tidy-up"}}, ctx),
            ToolOutput::ok("---\nname: tidy-up\ndescription: Cleaner still\n---\n\ntwo\n"));

  // One input goes to both handlers. An absent name and the number 7 are both treated as an empty
  // name, and that error comes back even though other fields are missing too.
  struct Case {
    json input;
    ToolOutput manage, view;
  } cases[] = {
      {{{"name", "Tidy"}, {"description", "d"}, {"body", "b"}}, ToolOutput::error(rule("Tidy")), ToolOutput::error(rule("Tidy"))},
      {{{"name", "a b"}, {"description", "d"}, {"body", "b"}}, ToolOutput::error(rule("a b")), ToolOutput::error(rule("a b"))},
      {{{"description", "d"}}, ToolOutput::error(rule("")), ToolOutput::error(rule(""))},
      {{{"name", 7}}, ToolOutput::error(rule("")), ToolOutput::error(rule(""))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_skill_manage(c.input, ctx), c.manage) << c.input.dump();
    EXPECT_EQ(tool_skill_view(c.input, ctx), c.view) << c.input.dump();
  }
  // Refused names wrote nothing.
  EXPECT_EQ(list_skills(ctx.home), (std::vector<SkillInfo>{{"tidy-up", "Cleaner still"}}));
  EXPECT_EQ(tool_skill_view({{"name", "never-saved"}}, ctx), ToolOutput::error("no skill named 'never-saved'"));

  // The file system's own reason when the folder cannot be written.
  fs::permissions(home() / "skills", fs::perms::owner_write, fs::perm_options::remove);
  if (::access((home() / "skills").c_str(), W_OK) != 0) {  // root ignores the mode
    EXPECT_EQ(tool_skill_manage({{"name", "new-one"}, {"description", "d"}, {"body", "b"}}, ctx),
              ToolOutput::error("Permission denied"));
  }
  // The write bit is put back because the file named blocked has to be created in this folder
  // further down.
  fs::permissions(home() / "skills", fs::perms::owner_write, fs::perm_options::add);

  // The same as an ordinary user, which root in CI is not.
  brinvel::testing::open_to_others(home());
  brinvel::testing::open_to_others(home() / "skills");
  // The helper hands back a Result, so the tool's error text becomes the failure. An unexpected
  // success would show its text in the comparison.
  auto as_user = brinvel::testing::run_unprivileged([&]() -> Result<std::string> {
    auto out = tool_skill_manage({{"name", "new-one"}, {"description", "d"}, {"body", "b"}}, ctx);
    return out.is_error ? Result<std::string>(fail(out.text)) : Result<std::string>(out.text);
  });
  EXPECT_EQ(as_user, Result<std::string>(fail("Permission denied")));
  // And a file where the skill's folder goes stops anyone.
  std::ofstream(home() / "skills" / "blocked") << "a file";
  // The name itself is valid, so this refusal comes from the file system and not from the name
  // rule.
  EXPECT_EQ(tool_skill_manage({{"name", "blocked"}, {"description", "d"}, {"body", "b"}}, ctx),
            ToolOutput::error("Not a directory"));
}

TEST_F(SkillToolsTest, SessionSearchLimits) {
  std::string id = new_session_id(ctx.home);
  // 150 matches are more than the cap of 100, so the capped cases below can't pass merely by
  // running out of hits.
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(append_session(ctx.home, id, {{"role", "user"}, {"content", fmt::format("Needle {}", i)}}));

  // 500 is cut to 100 and 3.0 counts as the whole number 3. A negative number, a fraction or a
  // string falls back to the default of 20, while 0 yields one line.
  struct Case {
    json input;
    size_t lines;
  } cases[] = {
      {{{"query", "needle"}}, 20},
      {{{"query", "needle"}, {"limit", 500}}, 100},
      {{{"query", "needle"}, {"limit", 100}}, 100},
      {{{"query", "needle"}, {"limit", 7}}, 7},
      {{{"query", "needle"}, {"limit", 3.0}}, 3},
      {{{"query", "needle"}, {"limit", -4}}, 20},
      {{{"query", "needle"}, {"limit", 2.5}}, 20},
      {{{"query", "needle"}, {"limit", "5"}}, 20},
      {{{"query", "needle"}, {"limit", 0}}, 1},
  };
  for (const auto& c : cases) {
    auto out = tool_session_search(c.input, ctx);
    EXPECT_FALSE(out.is_error);
    // Newlines stand between hits and not after the last one, so 7 hits hold 6 newlines.
    EXPECT_EQ(size_t(std::count(out.text.begin(), out.text.end(), '\n')) + 1, c.lines) << c.input.dump();
    EXPECT_FALSE(out.text.ends_with("\n"));
  }
  EXPECT_EQ(tool_session_search({{"query", "needle 149"}}, ctx), ToolOutput::ok(id + " [user]: Needle 149"));
  EXPECT_EQ(tool_session_search({{"query", "haystack"}}, ctx), ToolOutput::ok("no matches"));
}

TEST_F(SkillToolsTest, DelegateGoesThroughTheHook) {
  EXPECT_EQ(tool_delegate({{"task", "look around"}}, ctx), ToolOutput::error("subagents cannot delegate further"));

  // Atomic because the hook is later run by several threads at once.
  std::atomic<int> calls{0};
  ctx.delegate_hook = [&](const std::string& task) {
    ++calls;
    if (task.empty()) return ToolOutput::error("cancelled");
    return ToolOutput::ok("found: " + task);
  };
  EXPECT_EQ(tool_delegate({{"task", "look around"}}, ctx), ToolOutput::ok("found: look around"));
  // A missing task reaches the hook as an empty string, and the hook's own error is returned
  // unchanged.
  EXPECT_EQ(tool_delegate(json::object(), ctx), ToolOutput::error("cancelled"));

  // Several delegate calls of one reply run at once through the same hook.
  constexpr int THREADS = 6;
  std::barrier start(THREADS);
  std::vector<ToolOutput> outs(THREADS);
  {
    // The inner scope joins the threads before outs is read. Each thread writes just its own
    // element, so outs needs no lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        outs[t] = tool_delegate({{"task", std::to_string(t)}}, ctx);
      });
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(outs[t], ToolOutput::ok("found: " + std::to_string(t)));
  // Six threaded calls and the two before them make 8. The very first call had no hook to count
  // it.
  EXPECT_EQ(calls.load(), THREADS + 2);
}

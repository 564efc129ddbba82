/*
 * Checks the table of quick actions and how expand_slash_command turns a leading /name into a full
 * prompt, taken from that table or from a skill saved in the home folder. The fixture saves one
 * skill in a temporary home, and a single case table covers both sources and the texts that must
 * come back unchanged. The expected prompts are spelled out here, so a change of wording in a
 * template has to be made in this code too.
 */
#include "agent/commands.h"

#include <gtest/gtest.h>

#include "store.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::TempHomeTest;

namespace {

class CommandsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // The body has blank lines and spaces around it on purpose: the expansion test expects it back
    // trimmed at both ends, with the inner line break kept.
    ASSERT_TRUE(save_skill(home(), "deploy", "Ship it", "\n  1. Build.\n2. Upload.  \n\n"));
  }
};

const std::string PLAN =
    "Before changing anything, write a short step-by-step plan for this, with your assumptions and open questions, "
    "then wait for my go-ahead.\n\n";

}  // namespace

TEST(QuickActions, TableOrder) {
  std::vector<std::string_view> names;
  for (const auto& a : QUICK_ACTIONS) {
    names.push_back(a.name);
    // The brace marks the slot for the user's text, so a template needs exactly one.
    EXPECT_EQ(std::count(a.prompt_template.begin(), a.prompt_template.end(), '{'), 1) << a.name;
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"plan", "grill-me", "goal", "review", "explain"}));
  EXPECT_EQ(QUICK_ACTIONS[2].description, "Set the goal for this conversation");
}

TEST_F(CommandsTest, Expansion) {
  const std::string skill_head =
      "Use the \"deploy\" skill below for this request.\n\n<skill name=\"deploy\">\n---\nname: deploy\ndescription: "
      "Ship it\n---\n\n1. Build.\n2. Upload.\n</skill>\n\n";
  // The name ends at the first whitespace, be it a tab, a newline or U+3000, and the rest is
  // trimmed: "/plan   add a cache \n " yields "add a cache". With nothing left, an action gets
  // "(the current work)" and a skill gets a sentence of its own. The user's {} must survive, so
  // the inserted text is not treated as a template. Names match whole and by case, so /planning
  // and /Deploy stay as typed, and /../deploy must not reach the skill through a path.
  struct Case {
    std::string text, expanded;
  } cases[] = {
      {"/plan", PLAN + "(the current work)"},
      {"/plan   add a cache \n ", PLAN + "add a cache"},
      {"/plan\tthe tab case", PLAN + "the tab case"},
      {"/plan\nnext line", PLAN + "next line"},
      {"/plan\u3000ideographic space", PLAN + "ideographic space"},
      {"/plan {} stays literal", PLAN + "{} stays literal"},
      {"/goal ship v2", "The goal for this conversation is below. Work toward it, report progress against it, and tell "
                        "me when it's met.\n\nGoal: ship v2"},
      {"/explain", "Explain this clearly and briefly, with one concrete example.\n\n(the current work)"},
      {"/grill-me my idea", "Interview me about this, one question per message. Push on weak spots and unstated "
                            "assumptions until we both understand it clearly. Don't build anything yet.\n\nmy idea"},
      {"/review src/", "Review this for bugs, risks and needless complexity. List findings by severity, with file and "
                       "line where you can.\n\nsrc/"},
      {"/deploy", skill_head + "Apply it to the current work."},
      {"/deploy  to staging ", skill_head + "to staging"},
      // Not commands, or not known: unchanged.
      {"/Plan it", "/Plan it"},
      {"/", "/"},
      {"/ plan", "/ plan"},
      {"", ""},
      {" /plan", " /plan"},
      {"please /plan this", "please /plan this"},
      {"/unknown thing", "/unknown thing"},
      {"/Deploy", "/Deploy"},
      {"/planning", "/planning"},
      {"/../deploy", "/../deploy"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_slash_command(c.text, home()), c.expanded) << c.text;
}

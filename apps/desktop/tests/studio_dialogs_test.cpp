// The rules behind the studio's windows: new document names, the account
// dashboard's address, and search that ignores case without mangling text.
#include "studio/dialogs.h"

#include "base/text.h"
#include "studio/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brinvel;

namespace {

const std::vector<std::string_view> STARTER = {"index.html", "styles.css", "notes.md", "Résumé.md"};

struct NameCase {
  const char* name;
  std::string input;
  std::optional<std::string> problem;
};

class NewDocumentName : public ::testing::TestWithParam<NameCase> {};

TEST_P(NewDocumentName, RefusesFoldersControlsAndDuplicates) {
  EXPECT_EQ(new_document_name_problem(GetParam().input, STARTER), GetParam().problem);
}

const std::string FOLDERS = "Enter a filename without folders.";
const std::string DUPLICATE = "A document with that name already exists.";

INSTANTIATE_TEST_SUITE_P(
    Studio, NewDocumentName,
    ::testing::Values(NameCase{"plain", "ideas.md", std::nullopt},
                      NameCase{"no_extension", "README", std::nullopt},
                      NameCase{"slash", "drafts/ideas.md", FOLDERS},
                      NameCase{"backslash", "drafts\\ideas.md", FOLDERS},
                      NameCase{"tab", "ideas\t.md", FOLDERS},
                      NameCase{"nul", std::string("a\0b", 3), FOLDERS},
                      NameCase{"delete", "a\x7f", FOLDERS},
                      NameCase{"c1_control", "a\xc2\x85" "b", FOLDERS},
                      NameCase{"above_c1_is_fine", "a\xc2\xa0" "b", std::nullopt},
                      NameCase{"duplicate", "notes.md", DUPLICATE},
                      NameCase{"duplicate_in_ascii_capitals", "NOTES.MD", DUPLICATE},
                      NameCase{"duplicate_mixed_ascii_case", "Index.HTML", DUPLICATE},
                      // Only ASCII letters fold: "É" and "é" are different names.
                      NameCase{"non_ascii_case_differs", "RÉSUMÉ.md", std::nullopt},
                      NameCase{"non_ascii_equal_ascii_folded", "RéSUMé.md", DUPLICATE},
                      NameCase{"longer_is_not_equal", "notes.md.bak", std::nullopt},
                      NameCase{"invalid_utf8_is_no_folder", "\xff.md", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AccountDashboardUrl, TakesOnlyTheDefaultOrALoopbackPort) {
  const std::string def = default_account_dashboard_url();
  ASSERT_TRUE(def.ends_with("/app"));
  ASSERT_TRUE(def.starts_with("https://"));
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, def},
      {def, def},
      {"", def},
      {"http://127.0.0.1:5173/app", "http://127.0.0.1:5173/app"},
      {"http://127.0.0.1:1/app", "http://127.0.0.1:1/app"},
      {"http://127.0.0.1:65535/app", "http://127.0.0.1:65535/app"},
      {"http://127.0.0.1:80@example.org/app", def},
      {"http://127.0.0.1:/app", def},
      {"http://127.0.0.1:0/app", def},
      {"http://127.0.0.1:65536/app", def},
      {"http://127.0.0.1:70000/app", def},
      {"http://127.0.0.1:000080/app", def},
      {"http://127.0.0.1:-80/app", def},
      {"http://127.0.0.1:5173/app/", def},
      {"http://127.0.0.1:5173/app?x=1", def},
      {"http://127.0.0.1:5173/x/app", def},
      {"http://127.0.0.1:5173/appx", def},
      {" http://127.0.0.1:5173/app", def},
      {"http://localhost:5173/app", def},
      {"https://example.org/app", def},
      {def + "/", def},
      {"http://127.0.0.1:5173/app\xff", def},
      {"http://127.0.0.1:51\xc3\x28/app", def},
  };
  for (const auto& [env, want] : cases) {
    std::optional<std::string_view> v;
    if (env) v = *env;
    EXPECT_EQ(account_dashboard_url(v), want) << (env ? *env : "(unset)");
  }
}

TEST(AccountDashboardUrl, ReadsTheEnvironment) {
  setenv("BRINVEL_ACCOUNT_URL", "http://127.0.0.1:4321/app", 1);
  EXPECT_EQ(account_dashboard_url(), "http://127.0.0.1:4321/app");
  setenv("BRINVEL_ACCOUNT_URL", "http://127.0.0.1:4321@evil.example/app", 1);
  EXPECT_EQ(account_dashboard_url(), default_account_dashboard_url());
  unsetenv("BRINVEL_ACCOUNT_URL");
  EXPECT_EQ(account_dashboard_url(), default_account_dashboard_url());
}

TEST(IgnoringCase, LowersCodePointsAndComparesWholeStrings) {
  struct Case {
    std::string haystack, needle;
    bool found;
  };
  const std::vector<Case> cases = {
      {"Plan the Launch", "launch", true},
      {"Plan the Launch", "", true},
      {"Plan the Launch", " launch ", false},
      {"ÉTÉ À PARIS", "été", true},
      {"Straße", "STRASSE", false},  // no full (one-to-many) mappings
      {"ΣΟΦΊΑ", "σοφία", true},
      // "İ" lowers to a plain "i" by its simple mapping; a full mapping would
      // add a combining dot and the match below would fail.
      {"İstanbul", "istanbul", true},
      {"naïve", "NAÏVE", true},
      {"a\xff" "B", "\xff" "b", true},
      {"\xff", "\xc3\xbf", false},  // a stray byte is not "ÿ"
      {"日本語のメモ", "メモ", true},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_ignoring_case(c.haystack, c.needle), c.found) << c.haystack << " / " << c.needle;
  EXPECT_EQ(lower_by_code_point("AB\xff\xc3\x89"), "ab\xff\xc3\xa9");
}

}  // namespace

namespace {

TEST(NewDocumentDialog, CreatesOrExplainsWhyNot) {
  struct Step {
    std::string typed;
    bool created;
    std::string notice;  // after the step
    size_t documents;    // after the step
  };
  const std::vector<Step> steps = {
      {"", false, "", 3},
      {"   \t ", false, "", 3},
      {"ideas.md", true, "", 4},
      {"IDEAS.MD", false, "A document with that name already exists.", 4},
      {"  notes.md  ", false, "A document with that name already exists.", 4},
      {"drafts/plan.md", false, "Enter a filename without folders.", 4},
      {"plan\t.md", false, "Enter a filename without folders.", 4},
      {"Ünïcode.md", true, "", 5},
      {"üNïcode.md", true, "", 6},  // differs only in non-ASCII case: a name of its own
  };
  Studio s = studio_new();
  for (const Step& step : steps) {
    s.new_document_open = true;
    s.new_document_name = step.typed;
    s.mode = StudioMode::Preview;
    EXPECT_EQ(create_new_document(s), step.created) << step.typed;
    EXPECT_EQ(s.notice, step.notice) << step.typed;
    ASSERT_EQ(s.documents.size(), step.documents) << step.typed;
    if (step.created) {
      const StudioDocument& d = s.documents.back();
      EXPECT_EQ(d.name, std::string(trim(step.typed)));
      EXPECT_TRUE(d.open);
      EXPECT_FALSE(document_edited(d));
      EXPECT_EQ(s.selected_document, s.documents.size() - 1);
      EXPECT_EQ(s.mode, StudioMode::Code);
      EXPECT_FALSE(s.new_document_open);
      EXPECT_TRUE(s.new_document_name.empty());
    } else {
      EXPECT_TRUE(s.new_document_open);
      EXPECT_EQ(s.new_document_name, step.typed);
      EXPECT_EQ(s.mode, StudioMode::Preview);
    }
    s.notice.clear();
  }
}

TEST(Palette, ListsMatchesAndAppliesChoices) {
  Studio s = studio_new();
  s.documents.push_back({.name = "Été.md", .content = "", .saved = ""});
  struct Case {
    std::string query;
    std::vector<size_t> documents, commands;
  };
  const std::vector<Case> cases = {
      {"", {0, 1, 2, 3}, {0, 1, 2, 3, 4, 5, 6}},
      {"show", {}, {1, 2, 3}},
      {"SHOW D", {}, {2}},
      {".MD", {2, 3}, {}},
      {"été", {3}, {}},
      {"document", {}, {0}},
      {"zzz", {}, {}},
  };
  for (const Case& c : cases) {
    PaletteRows rows = palette_rows(s, c.query);
    EXPECT_EQ(rows.documents, c.documents) << c.query;
    EXPECT_EQ(rows.commands, c.commands) << c.query;
  }

  // A closed document comes back as a tab, selected, in Code mode.
  s.documents[1].open = false;
  s.mode = StudioMode::Design;
  apply_palette_choice(s, 1);
  EXPECT_TRUE(s.documents[1].open);
  EXPECT_EQ(s.selected_document, 1u);
  EXPECT_EQ(s.mode, StudioMode::Code);
  apply_palette_choice(s, 99);  // no such document: nothing
  EXPECT_EQ(s.selected_document, 1u);

  apply_palette_choice(s, 10002);
  EXPECT_EQ(s.mode, StudioMode::Design);
  apply_palette_choice(s, 10003);
  EXPECT_EQ(s.mode, StudioMode::Preview);
  apply_palette_choice(s, 10001);
  EXPECT_EQ(s.mode, StudioMode::Code);
  const bool assistant = s.show_assistant, tools = s.show_tools;
  apply_palette_choice(s, 10004);
  apply_palette_choice(s, 10005);
  EXPECT_EQ(s.show_assistant, !assistant);
  EXPECT_EQ(s.show_tools, !tools);
  apply_palette_choice(s, 10000);
  EXPECT_TRUE(s.new_document_open);
  apply_palette_choice(s, 10042);
  EXPECT_TRUE(s.settings_open);
}

TEST(Overview, CountsDocumentsEditsAndDrafts) {
  Studio s = studio_new();
  EXPECT_EQ(overview_counts(s).documents, 3u);
  EXPECT_EQ(overview_counts(s).edited, 0u);
  s.documents[2].content += "x";
  s.assistant_drafts = {"a", "b"};
  const OverviewCounts n = overview_counts(s);
  EXPECT_EQ(n.edited, 1u);
  EXPECT_EQ(n.messages, 2u);
}

}  // namespace

namespace {

// The Explorer's filter ignores case the same way: code point by code point,
// leaving bytes it does not understand alone.
TEST(ExplorerFilter, IgnoresCaseWithoutRewritingText) {
  Studio s = studio_new();
  s.documents.push_back({.name = "İstanbul.md", .content = "", .saved = ""});
  s.documents.push_back({.name = "bad\xff.txt", .content = "", .saved = ""});
  const std::vector<std::pair<std::string, std::vector<size_t>>> cases = {
      {"", {0, 1, 2, 3, 4}}, {"CSS", {1}}, {"istanbul", {3}}, {"İSTANBUL", {3}}, {"\xff", {4}}, {"\xef\xbf\xbd", {}}};
  for (const auto& [query, rows] : cases) {
    s.explorer_query = query;
    EXPECT_EQ(explorer_rows(s), rows) << query;
  }
}

}  // namespace

// The rules behind the studio's windows: new document names, the account
// dashboard's address, and search that ignores case without mangling text.
#include "studio/dialogs.h"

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

// Skills from GitHub links: link reading, naming, and whole installs against
// a fake of the contents API on 127.0.0.1 that records every request.
#include "skill_install/skill_install.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "store.h"
#include "support/fake_github.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::CapturedRequest;
using brinvel::testing::FakeGitHubRepo;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::FakeResponse;
using brinvel::testing::TempHomeTest;

namespace {

// ---- pure parts ----

struct LinkCase {
  std::string link;
  // Holds either the parsed link or the error text, so one comparison covers both outcomes.
  Result<GitHubLink> want;
};

// No ref means that the link named no branch or tag; an empty path means the top of the
// repository.
GitHubLink at(std::string owner, std::string repo, std::optional<std::string> ref = {}, std::string path = "") {
  return {std::move(owner), std::move(repo), std::move(ref), std::move(path)};
}

TEST(SkillLinkTest, ParsesTheLinksUsersPaste) {
  const std::string paste = "Paste a github.com link";
  // After "tree" the first piece is the ref and the rest is the path. A branch name with a slash
  // is therefore split: feature/x/skills gives the ref "feature" and the path "x/skills". A "blob"
  // link has to end in SKILL.md, in upper or lower case; the file name is dropped and its folder
  // becomes the path.
  const std::vector<LinkCase> cases = {
      {"https://github.com/o/r", at("o", "r")},
      {"http://github.com/o/r", at("o", "r")},
      {"https://www.github.com/o/r", at("o", "r")},
      {"www.github.com/o/r", at("o", "r")},
      {"github.com/o/r", at("o", "r")},
      {"  https://github.com/o/r///  ", at("o", "r")},
      {"https://github.com/o/r.git", at("o", "r")},
      {"https://github.com/o/r.git.git/", at("o", "r")},
      {"https://github.com//o//r", at("o", "r")},
      {"https://github.com/o", fail(std::string(NEEDS_OWNER_TEXT))},
      {"https://github.com/", fail(paste)},
      {"https://github.com/o/.git", fail(std::string(NEEDS_OWNER_TEXT))},
      {"https://github.com/o/r/tree", fail(std::string(LINK_SHAPE_TEXT))},
      {"https://github.com/o/r/issues", fail(std::string(LINK_SHAPE_TEXT))},
      {"https://github.com/o/r/issues/4", fail(std::string(LINK_SHAPE_TEXT))},
      {"https://gitlab.com/o/r", fail(paste)},
      {"HTTPS://github.com/o/r", fail(paste)},
      {"https://GitHub.com/o/r", fail(paste)},
      {"https://WWW.github.com/o/r", fail(paste)},
      {"ftp://github.com/o/r", fail(paste)},
      {"https://github.com.evil.example/o/r", fail(paste)},
      {"", fail(paste)},
      {"https://github.com/o/r/tree/main", at("o", "r", "main")},
      {"https://github.com/o/r/tree/main/skills/a", at("o", "r", "main", "skills/a")},
      {"https://github.com/o/r/tree/feature/x/skills", at("o", "r", "feature", "x/skills")},
      {"https://github.com/o/r/blob/main/README.md", fail(std::string(BLOB_TEXT))},
      {"https://github.com/o/r/blob/main/SKILL.md", at("o", "r", "main")},
      {"https://github.com/o/r/blob/dev/tools/x/skill.MD", at("o", "r", "dev", "tools/x")},
      {"https://github.com/o/r/blob/main", fail(std::string(BLOB_TEXT))},
      // Dot pieces would climb out of the contents endpoint.
      {"https://github.com/o/r/tree/main/../../user", fail(std::string(LINK_SHAPE_TEXT))},
      {"https://github.com/o/r/tree/../x", fail(std::string(LINK_SHAPE_TEXT))},
      {"https://github.com/../r", fail(std::string(LINK_SHAPE_TEXT))},
      {"https://github.com/o/r/tree/main/./a", fail(std::string(LINK_SHAPE_TEXT))},
      {"https://github.com/o/r/tree/main/a..b", at("o", "r", "main", "a..b")},
      // Queries and fragments from the address bar name nothing in the repository.
      {"https://github.com/o/r?tab=readme-ov-file", at("o", "r")},
      {"https://github.com/o/r#readme", at("o", "r")},
      {"https://github.com/o/r/?tab=readme-ov-file#readme", at("o", "r")},
      {"https://github.com/o/r.git?x=1", at("o", "r")},
      {"https://github.com/o/r/tree/main/skills/a?plain=1", at("o", "r", "main", "skills/a")},
      {"https://github.com/o/r/tree/main/skills/a/#top", at("o", "r", "main", "skills/a")},
      {"https://github.com/o/r/blob/main/x/SKILL.md?plain=1#L3", at("o", "r", "main", "x")},
      {"https://github.com/o/r/blob/main/README.md#skill.md", fail(std::string(BLOB_TEXT))},
      {"https://github.com/o?tab=repositories", fail(std::string(NEEDS_OWNER_TEXT))},
      {"https://github.com?o/r", fail(paste)},
  };
  // The query and fragment are cut off before the pieces are judged. A link to README.md#skill.md
  // ends in "skill.md" as text but still counts as README.md and is refused.
  for (const LinkCase& c : cases) EXPECT_EQ(parse_github_link(c.link), c.want) << c.link;
}

TEST(SkillLinkTest, SlugsAndFrontMatterNames) {
  // The text is lower-cased, each run of characters other than a-z and 0-9 becomes one '-', and
  // none is left at either end. "Ünïcode Tool" loses its first letter this way and gets a '-' for
  // the ï. The result is cut to 64 characters, and the ends have to be trimmed after that cut.
  const std::vector<std::pair<std::string, std::string>> slugs = {
      {"My Skill!", "my-skill"},
      {"\xC3\x9Cn\xC3\xAF" "code Tool", "n-code-tool"},  // Ünïcode Tool
      {"***", ""},
      {"", ""},
      {"Code Review", "code-review"},
      {"a  --  b", "a-b"},
      {"--x--", "x"},
      {"ABC123", "abc123"},
      {std::string(70, 'a'), std::string(64, 'a')},
      // The cut lands on a '-', which goes too.
      {std::string(63, 'a') + " b", std::string(63, 'a')},
      {"\xC4\xB0stanbul", "i-stanbul"},  // İ lower-cases to i and a combining dot
  };
  for (const auto& [text, want] : slugs) EXPECT_EQ(skill_slug(text), want) << text;

  // The key is exactly "name", in lower case; "names" and "Name" do not count. Blanks, a carriage
  // return and quotes around the value are removed. The search ends at the second "---", or at the
  // end of the text when that line is absent. An empty answer means no name, and an install then
  // falls back to the folder's or the repository's name.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"---\nname: tidy\ndescription: d\n---\nbody", "tidy"},
      {"---\nname: \"Code Review\"\n---\n", "Code Review"},
      {"---\r\nname:  spaced  \r\n---\r\n", "spaced"},
      {"---\n  name: indented\n---\n", "indented"},
      {"---\nName: capital\n---\n", ""},
      {"---\nnames: x\nname: second\n---\n", "second"},
      {"---\ndescription: d\n---\nname: body\n", ""},
      {"---\nname: unclosed", "unclosed"},
      {"no front matter\nname: x", ""},
      {"---\nname: \"\"q\"\"\n---", "q"},
      {"", ""},
  };
  for (const auto& [text, want] : names) EXPECT_EQ(front_matter_name(text), want) << text;
}

TEST(SkillLinkTest, UrlPiecesAreEncoded) {
  EXPECT_EQ(encode_path(""), "");
  EXPECT_EQ(encode_path("My Tools/a?b#c"), "My%20Tools/a%3Fb%23c");
  // The input is taken as plain text, so a '%' becomes %25 and an already encoded slash is not
  // read as one. Slashes separate pieces and stay. Dots are encoded just where they make up the
  // whole piece, "." or ".."; "v1.0" and the ".." beside other text keep theirs.
  EXPECT_EQ(encode_path("a%2F..%2Fb/../."), "a%252F..%252Fb/%2E%2E/%2E");
  EXPECT_EQ(encode_path_piece("v1.0_rc~x-y"), "v1.0_rc~x-y");
  EXPECT_EQ(encode_path_piece(".."), "%2E%2E");
  // Scheme and host are lower-cased so that origins can be compared as strings. The origin ends at
  // the first '/' or '?', and a port belongs to it.
  EXPECT_EQ(url_origin("HTTPS://Raw.GitHubusercontent.com/o/r"), "https://raw.githubusercontent.com");
  EXPECT_EQ(url_origin("http://127.0.0.1:8080?x"), "http://127.0.0.1:8080");
  EXPECT_EQ(url_origin("https://api.github.com@evil.example/x"), "https://api.github.com@evil.example");
  EXPECT_EQ(url_origin("no scheme"), "");
  // The notice lists all names, but the hint shows the first one.
  EXPECT_EQ(installed_notice({"a", "b"}), "Installed a, b. Type /a in a chat to use it.");
}

TEST(SkillLinkTest, RequestsHaveTimeLimits) {
  SkillInstallOptions options;
  EXPECT_EQ(options.connect_timeout_ms, 30'000);
  EXPECT_EQ(options.stall_timeout_ms, 60'000);
}

// ---- installs against the fake ----

std::string skill_md(const std::string& name, const std::string& body = "Do it.") {
  // The description is made from the name, which is why list_skills is later expected to give "the
  // a skill" for a.
  return fmt::format("---\nname: {}\ndescription: the {} skill\n---\n{}\n", name, name, body);
}

// A repository served by the fake: files by path, listings made from them.
class SkillInstallTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // The folder is named here but not created; that is left to the install.
    skills = home_dir() / "skills";
  }
  void TearDown() override {
    api.release();
    TempHomeTest::TearDown();
  }

  void publish() { gh.publish(api); }

  SkillInstallOptions options() const {
    // Both origins point at the same fake, so listings and downloads end up in one list of
    // requests.
    SkillInstallOptions o{.origins = {.api = api.url(), .raw = api.url()}};
    // Far below the default of 60,000, so that the stalled download ends quickly. The error text
    // expected for that case names the same 400 ms.
    o.stall_timeout_ms = 400;
    return o;
  }
  Result<std::vector<std::string>> install(const std::string& link, std::optional<std::string> token = {}) {
    // Published anew on each call, so a test can change files, listed, extra or failing between
    // two installs. Tests that call the installer directly have to publish first.
    publish();
    return install_skill_from_link(link, skills, std::move(token), options());
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(skills)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file that is absent reads as a text no skill holds, so the comparison fails with a clear
  // message.
  std::string read(const fs::path& rel) const { return read_file_bytes(skills / rel).value_or("<missing>"); }
  // Installs run in this same process, so the pid matches theirs. The folder lies inside skills
  // and would show up in folder_names() if it were left behind.
  fs::path temp_folder() const { return skills / fmt::format(".installing-{}", ::getpid()); }

  FakeHttpServer api;
  fs::path skills;
  FakeGitHubRepo gh;
  // These are references into gh, so gh has to stay declared above them.
  std::map<std::string, std::string>& files = gh.files;
  // Sizes that a listing reports in place of a file's true length, by path.
  std::map<std::string, uint64_t>& listed = gh.listed;
  // Raw listing entries added to a folder, by the folder's path. They can carry names and types
  // that the files map could not produce.
  std::map<std::string, std::vector<json>>& extra = gh.extra;
  // Responses given in place of the normal ones, by folder or by "/raw/" path.
  std::map<std::string, FakeResponse>& failing = gh.failing;
  // What the download addresses of the files begin with; a test can move them to another server.
  std::string& raw_base = gh.raw_base;
};

struct InstallCase {
  std::string desc;
  std::map<std::string, std::string> files;
  std::string link;
  Result<std::vector<std::string>> want;
  std::map<std::string, std::string> placed;  // path under skills -> content
  std::string first_target;                  // the first request, as sent
};

TEST_F(SkillInstallTest, InstallsWhatTheLinkNames) {
  // A SKILL.md in the linked folder itself makes that whole folder one skill, with its subfolders.
  // Otherwise the folders below are searched, including those inside "skills", and files beside
  // them, such as README.md, are not copied. The first request shows how the link was read: the
  // path follows "contents/", and "?ref=" appears just where the link named a ref.
  const std::vector<InstallCase> cases = {
      {"root SKILL.md",
       {{"SKILL.md", skill_md("root-skill")}, {"docs/notes.md", "notes"}},
       "https://github.com/o/r",
       std::vector<std::string>{"root-skill"},
       {{"root-skill/SKILL.md", skill_md("root-skill")}, {"root-skill/docs/notes.md", "notes"},
        {"root-skill/.installed-from", "https://github.com/o/r"}},
       "/repos/o/r/contents/"},
      {"two skills under skills/, in listing order",
       {{"skills/a/SKILL.md", skill_md("a")}, {"skills/b/SKILL.md", skill_md("b")}, {"README.md", "readme"}},
       "github.com/o/r.git/",
       std::vector<std::string>{"a", "b"},
       {{"a/SKILL.md", skill_md("a")}, {"b/SKILL.md", skill_md("b")}},
       "/repos/o/r/contents/"},
      {"blob link to a differently cased file at a ref",
       {{"tools/x/skill.MD", skill_md("x-tool")}, {"tools/x/run.sh", "echo"}},
       "https://github.com/o/r/blob/dev/tools/x/skill.MD",
       std::vector<std::string>{"x-tool"},
       {{"x-tool/SKILL.md", skill_md("x-tool")}, {"x-tool/run.sh", "echo"}},
       "/repos/o/r/contents/tools/x?ref=dev"},
      {"lower-case skill.md arrives as SKILL.md; the folder names it",
       {{"My Tools/skill.md", "no front matter"}},
       "https://github.com/o/r",
       std::vector<std::string>{"my-tools"},
       {{"my-tools/SKILL.md", "no front matter"}},
       "/repos/o/r/contents/"},
      {"quoted front-matter name",
       {{"review/SKILL.md", "---\nname: \"Code Review\"\n---\n"}},
       "https://github.com/o/r/tree/main/review",
       std::vector<std::string>{"code-review"},
       {{"code-review/SKILL.md", "---\nname: \"Code Review\"\n---\n"}},
       "/repos/o/r/contents/review?ref=main"},
      {"the repository names a root skill without a name",
       {{"SKILL.md", "---\nName: ignored\n---\n"}},
       "https://github.com/o/Repo_Name",
       std::vector<std::string>{"repo-name"},
       {{"repo-name/SKILL.md", "---\nName: ignored\n---\n"}},
       "/repos/o/Repo_Name/contents/"},
      {"no SKILL.md anywhere", {{"src/main.c", "int"}}, "https://github.com/o/r", fail(std::string(NO_SKILL_MD_TEXT)),
       {}, "/repos/o/r/contents/"},
      {"every candidate slugs to nothing",
       {{"***/SKILL.md", "---\nname: ***\n---\n"}},
       "https://github.com/o/r/tree/main/***",
       fail(std::string(NOTHING_INSTALLED_TEXT)),
       {},
       "/repos/o/r/contents/%2A%2A%2A?ref=main"},
  };
  for (const InstallCase& c : cases) {
    SCOPED_TRACE(c.desc);
    // Emptied for each row, so that the final comparison of folder names sees this row's skills
    // alone.
    fs::remove_all(skills);
    fs::create_directories(skills);
    // Each case gets a fresh server: the repository differs.
    FakeHttpServer server;
    SkillInstallOptions o{.origins = {.api = server.url(), .raw = server.url()}};
    // The fake serves one repository name, so it has to match the one in the row's link.
    FakeGitHubRepo repo{.repo = c.link.find("Repo_Name") != std::string::npos ? "Repo_Name" : "r", .files = c.files};
    repo.publish(server);
    auto got = install_skill_from_link(c.link, skills, std::nullopt, o);
    EXPECT_EQ(got, c.want);
    for (const auto& [rel, content] : c.placed) EXPECT_EQ(read(rel), content) << rel;
    auto requests = server.requests();
    // Stops the test here, since requests[0] on an empty vector is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, c.first_target);
    for (const CapturedRequest& r : requests) {
      EXPECT_EQ(r.header("user-agent"), "Brinvel") << r.target;
      EXPECT_EQ(r.header("accept"), "application/vnd.github+json") << r.target;
      // Without a token the header is absent, not empty.
      EXPECT_EQ(r.header("authorization"), std::nullopt) << r.target;
    }
    // This holds for the failing rows too: finding no usable skill leaves no temporary folder,
    // unlike the broken downloads further down.
    EXPECT_FALSE(fs::exists(temp_folder()));
    if (c.want) {
      auto names = folder_names();
      // The result keeps the order of the listing while folder_names() is sorted, so a sorted copy
      // is compared.
      std::vector<std::string> want = *c.want;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names, want);
    }
  }
}

TEST_F(SkillInstallTest, ReinstallReplacesButAUsersOwnSkillIsKept) {
  files = {{"skills/a/SKILL.md", skill_md("a")}, {"skills/a/old.txt", "old"}, {"skills/b/SKILL.md", skill_md("b")}};
  ASSERT_EQ(install("https://github.com/o/r"), (std::vector<std::string>{"a", "b"}));

  // The same link again replaces both copies: a file gone upstream goes here too.
  files.erase("skills/a/old.txt");
  files["skills/a/SKILL.md"] = skill_md("a", "Version two.");
  ASSERT_EQ(install("https://github.com/o/r"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read("a/SKILL.md"), skill_md("a", "Version two."));
  EXPECT_FALSE(fs::exists(skills / "a" / "old.txt"));

  // A skill the agent wrote under the name "b" stays; "a", placed first, stays too.
  fs::remove_all(skills / "b");
  ASSERT_TRUE(save_skill(home_dir(), "b", "mine", "My own words."));
  // Read back before the install, so the check does not depend on how save_skill lays out the
  // file.
  const std::string own = read("b/SKILL.md");
  // Skills are placed one after another, so a has already been replaced when b stops the install.
  // The folder b came from save_skill and has no INSTALLED_MARKER, unlike the copies that an
  // install leaves; it is refused, not overwritten.
  EXPECT_EQ(install("https://github.com/o/r"), fail("A skill named b already exists; remove it first"));
  EXPECT_EQ(read("b/SKILL.md"), own);
  EXPECT_FALSE(fs::exists(skills / "b" / INSTALLED_MARKER));
  EXPECT_EQ(read("a/SKILL.md"), skill_md("a", "Version two."));
  // The marker holds the link that the copy came from.
  EXPECT_EQ(read("a/.installed-from"), "https://github.com/o/r");
  EXPECT_EQ(folder_names(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SkillInstallTest, UnsafeNamesAndDeepFoldersAreNotWritten) {
  // Four folder levels below the skill are followed. The fifth is not merely left unwritten: the
  // request check below shows that its listing is never asked for.
  files = {{"s/SKILL.md", skill_md("s")},
           {"s/1/2/3/4/four.txt", "kept"},
           {"s/1/2/3/4/5/five.txt", "too deep"},
           {"s/ok.txt", "ok"}};
  // All these entries share one download address, so a single look at the recorded requests shows
  // whether any of them was fetched.
  auto bad_file = [&](const std::string& name) {
    return json{{"name", name}, {"path", "s/" + name}, {"type", "file"}, {"size", 3},
                {"download_url", api.url() + "/raw/evil"}};
  };
  // The names would leave the folder, hold a separator or drive sign of some platform, be empty or
  // hold a NUL. The last three entries fail for other reasons: a folder named "..", a type that is
  // neither file nor folder, and a file without a download address.
  extra["s"] = {bad_file(".."), bad_file("."), bad_file("a:b"), bad_file("x\\y"), bad_file(""),
                bad_file(std::string("n\0ul", 4)),
                json{{"name", ".."}, {"path", "s/.."}, {"type", "dir"}},
                json{{"name", "odd"}, {"path", "s/odd"}, {"type", "symlink"}, {"download_url", api.url() + "/raw/evil"}},
                json{{"name", "nourl"}, {"path", "s/nourl"}, {"type", "file"}}};
  // Given a working answer, so that a wrongly accepted entry would be fetched and written instead
  // of ending in an error.
  api.script("/raw/evil", {{.body = "bad"}});
  // Unusable entries are passed over, and the rest of the skill is still installed.
  ASSERT_EQ(install("https://github.com/o/r/tree/main/s"), std::vector<std::string>{"s"});
  for (const CapturedRequest& r : api.requests()) {
    EXPECT_NE(r.path, "/raw/evil");
    EXPECT_EQ(r.path.find("/1/2/3/4/5"), std::string::npos) << r.path;
  }
  EXPECT_EQ(read("s/1/2/3/4/four.txt"), "kept");
  EXPECT_FALSE(fs::exists(skills / "s" / "1" / "2" / "3" / "4" / "5"));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(skills / "s")) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{".installed-from", "1", "SKILL.md", "ok.txt"}));
  EXPECT_EQ(folder_names(), std::vector<std::string>{"s"});
}

struct LimitCase {
  std::string desc;
  size_t files;            // besides SKILL.md
  size_t bytes_each;       // of each of those files
  std::optional<uint64_t> listed_each;  // listed size when not the true one
  size_t skill_md_bytes;   // SKILL.md's length, padded
  bool passes;
};

TEST_F(SkillInstallTest, FileAndByteLimits) {
  const std::string head = skill_md("big");
  // SKILL.md counts towards both limits: 199 other files make 200, and 4 + 1 files of 1,048,576
  // bytes make 5,242,880. Four files of 1,500,000 bytes fail although each is listed as 1 byte,
  // because the received bytes count. In the last row a plain 64-bit sum of the listed size and
  // the other bytes would wrap to a small number and pass.
  const std::vector<LimitCase> cases = {
      {"the 200th file is written", 199, 10, {}, head.size(), true},
      {"a 201st file fails", 200, 10, {}, head.size(), false},
      {"exactly 5,242,880 bytes pass", 4, 1'048'576, {}, 1'048'576, true},
      {"one byte more fails", 4, 1'048'576, {}, 1'048'577, false},
      {"understated sizes count as received", 4, 1'500'000, uint64_t{1}, head.size(), false},
      {"a listed size near 2^64 does not wrap", 1, 10, UINT64_MAX - 5, head.size(), false},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.desc);
    fs::remove_all(skills);
    files.clear();
    // Rows reuse paths such as big/f000.txt, so a listed size left from the row before would
    // change the next one.
    listed.clear();
    // The padding goes behind the front matter, so the name is still found. A row must not ask for
    // fewer bytes than head has, or the subtraction wraps.
    std::string md = head + std::string(c.skill_md_bytes - head.size(), '.');
    files["big/SKILL.md"] = md;
    for (size_t i = 0; i < c.files; ++i) {
      std::string path = fmt::format("big/f{:03}.txt", i);
      files[path] = std::string(c.bytes_each, 'x');
      if (c.listed_each) listed[path] = *c.listed_each;
    }
    auto got = install("https://github.com/o/r/tree/main/big");
    if (c.passes) {
      ASSERT_EQ(got, std::vector<std::string>{"big"});
      size_t count = 0;
      // Adds 1 for each entry but the marker, which the installer writes itself and which is not
      // counted as one of the 200 files.
      for (const auto& e : fs::directory_iterator(skills / "big")) count += e.path().filename() != INSTALLED_MARKER;
      EXPECT_EQ(count, c.files + 1);
    } else {
      EXPECT_EQ(got, fail(std::string(TOO_LARGE_TEXT)));
      // The limit applies before the skill is placed, so no partial folder appears under its name.
      EXPECT_FALSE(fs::exists(skills / "big"));
    }
  }
}

struct FailureCase {
  std::string desc;
  std::string where;  // a folder of the repository or a "/raw/" path
  FakeResponse response;
  // A function instead of a text, because the message for HTTP 500 contains the port of the fake
  // server.
  std::function<bool(const std::string&)> matches;
};

TEST_F(SkillInstallTest, FailuresKeepEarlierSkillsAndTheTemporaryFolder) {
  auto is = [](std::string want) { return [want](const std::string& got) { return got == want; }; };
  // Taken from the parser itself, so the expected message follows its wording.
  const std::string not_json = parse_json_text("<html>").error();
  // Each row breaks skill b, either at its SKILL.md or at the listing of its subfolder, after a
  // has been completed. The oversized body is a single byte above GITHUB_MAX_BODY.
  const std::vector<FailureCase> cases = {
      {"403 on a listing", "skills/b/sub", {.status = 403}, is(std::string(RATE_LIMIT_TEXT))},
      {"404 on a download", "/raw/skills/b/SKILL.md", {.status = 404}, is(std::string(NOT_FOUND_TEXT))},
      {"500 on a download", "/raw/skills/b/SKILL.md", {.status = 500},
       [](const std::string& e) { return e.starts_with("GitHub: HTTP 500 from http://127.0.0.1:"); }},
      {"a stalled download", "/raw/skills/b/SKILL.md", {.body = "never", .stall_before_head = true},
       is("GitHub: no data received for 400 ms")},
      {"a body over 2 MiB", "/raw/skills/b/SKILL.md", {.body = std::string(GITHUB_MAX_BODY + 1, 'x')},
       is("response body is larger than 2097152 bytes")},
      {"a listing that is not JSON", "skills/b/sub", {.content_type = "text/html", .body = "<html>"}, is(not_json)},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.desc);
    // This also removes the temporary folder of the row before, so the one found below was left by
    // this row.
    fs::remove_all(skills);
    files = {{"skills/a/SKILL.md", skill_md("a")}, {"skills/b/SKILL.md", skill_md("b")},
             {"skills/b/sub/x.txt", "x"}};
    // Assigned as a whole, so the failure of the previous row is no longer in force.
    failing = {{c.where, c.response}};
    auto got = install("https://github.com/o/r");
    ASSERT_FALSE(got);
    EXPECT_TRUE(c.matches(got.error())) << got.error();
    EXPECT_EQ(read("a/SKILL.md"), skill_md("a"));
    // A skill gets its final folder once all of it has arrived; until then its files are in the
    // temporary folder.
    EXPECT_FALSE(fs::exists(skills / "b"));
    EXPECT_TRUE(fs::is_directory(temp_folder()));
    // What was left half downloaded is not offered as a skill.
    EXPECT_EQ(list_skills(home_dir()), (std::vector<SkillInfo>{{"a", "the a skill"}}));
  }
}

TEST_F(SkillInstallTest, TokenGoesOnlyToGitHubsOwnOrigins) {
  // The fakes share the loopback address and differ by port, so the port has to take part in
  // deciding who gets the token.
  FakeHttpServer raw, foreign;
  files = {{"s/SKILL.md", skill_md("s")}};
  // One file from each kind of server: the API origin, the raw origin and a host that is neither.
  extra["s"] = {json{{"name", "api.txt"}, {"path", "s/api.txt"}, {"type", "file"}, {"size", 1},
                     {"download_url", api.url() + "/files/api.txt"}},
                json{{"name", "raw.txt"}, {"path", "s/raw.txt"}, {"type", "file"}, {"size", 1},
                     {"download_url", raw.url() + "/o/r/main/raw.txt"}},
                json{{"name", "far.txt"}, {"path", "s/far.txt"}, {"type", "file"}, {"size", 1},
                     {"download_url", foreign.url() + "/far.txt"}}};
  raw_base = foreign.url() + "/raw";  // SKILL.md itself comes from the foreign host
  foreign.script("/raw/s/SKILL.md", {{.body = skill_md("s")}});
  foreign.script("/far.txt", {{.body = "f"}});
  api.script("/files/api.txt", {{.body = "a"}});
  raw.script("/o/r/main/raw.txt", {{.body = "r"}});
  publish();
  SkillInstallOptions o = options();
  // options() gives both origins the same server; a separate one here shows that each of the two
  // receives the token.
  o.origins.raw = raw.url();
  ASSERT_EQ(install_skill_from_link("https://github.com/o/r/tree/main/s", skills, "tok-123", o),
            std::vector<std::string>{"s"});
  EXPECT_EQ(read("s/far.txt"), "f");
  EXPECT_EQ(read("s/raw.txt"), "r");
  struct Seen {
    const FakeHttpServer* server;
    std::optional<std::string> auth;
  };
  for (Seen s : {Seen{&api, "Bearer tok-123"}, Seen{&raw, "Bearer tok-123"}, Seen{&foreign, std::nullopt}}) {
    auto requests = s.server->requests();
    // Without this check, a server that was never asked would pass the loop below unnoticed.
    ASSERT_FALSE(requests.empty());
    for (const CapturedRequest& r : requests) EXPECT_EQ(r.header("authorization"), s.auth) << r.target;
  }
}

TEST_F(SkillInstallTest, LinkPiecesCannotReachOtherEndpoints) {
  // Dot pieces are refused before anything is asked.
  EXPECT_EQ(install("https://github.com/o/r/tree/main/../../../user", "tok"), fail(std::string(LINK_SHAPE_TEXT)));
  // Zero requests also means that the token was not sent anywhere.
  EXPECT_EQ(api.request_count(), 0u);

  // Everything else reaches the contents endpoint, encoded; a query or a
  // fragment ends the link, so it never becomes part of a piece.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/o/r/tree/dev/we?ird#x", "/repos/o/r/contents/we?ref=dev"},
      {"https://github.com/o/r/tree/main/a%2F..%2F..%2Fuser", "/repos/o/r/contents/a%252F..%252F..%252Fuser?ref=main"},
      {"https://github.com/o/r/tree/v1/s?x=1&y/t", "/repos/o/r/contents/s?ref=v1"},
      {"https://github.com/o%3F/r#/tree/main/s", "/repos/o%253F/r/contents/"},
  };
  for (const auto& [link, target] : cases) {
    // The fake keeps its requests over all rows, so each row is measured against the count before
    // it.
    size_t before = api.request_count();
    // The repository has no files, so the first listing is answered with 404 and the install ends
    // after that one request.
    EXPECT_EQ(install(link, "tok"), fail(std::string(NOT_FOUND_TEXT))) << link;
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), before + 1) << link;
    // Each '%' of the link becomes %25, so a%2F..%2F..%2Fuser stays a single piece below
    // "contents/". In the last row the fragment takes "/tree/main/s" with it, which leaves the top
    // folder and no ref.
    EXPECT_EQ(requests.back().target, target);
  }
}

// Plain http is accepted for loopback, which the other installs here rely on, and refused for
// other hosts. Unlike an unusable name, such an address ends the whole install.
TEST_F(SkillInstallTest, DownloadsOnlyOverHttpsOrLoopback) {
  files = {{"s/SKILL.md", skill_md("s")}};
  // Names under .invalid are reserved and never resolve, so the message has to come from the check
  // and not from a connection.
  extra["s"] = {json{{"name", "plain.txt"}, {"path", "s/plain.txt"}, {"type", "file"}, {"size", 1},
                     {"download_url", "http://example.invalid/plain.txt"}}};
  auto got = install("https://github.com/o/r/tree/main/s", "tok");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "GitHub: refused to download http://example.invalid/plain.txt without https");
}

TEST_F(SkillInstallTest, SearchStopsAtItsLimits) {
  // 25 top-level skills: the search stops after the 20th.
  for (int i = 0; i < 25; ++i) files[fmt::format("t{:02}/SKILL.md", i)] = skill_md(fmt::format("t{:02}", i));
  auto got = install("https://github.com/o/r");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 20u);
  // The names are padded with zeros, so their order as text is also their order by number: t00 to
  // t19 are the first 20.
  EXPECT_EQ(got->back(), "t19");

  // Past the 30th top-level folder and the 40th inside "skills" nothing is looked at.
  fs::remove_all(skills);
  files.clear();
  // d00 to d29 fill the 30 folders that are looked at. The map of files is sorted, so zz comes as
  // the 31st and its skill is not found.
  for (int i = 0; i < 30; ++i) files[fmt::format("d{:02}/x.txt", i)] = "x";
  files["zz/SKILL.md"] = skill_md("zz");
  EXPECT_EQ(install("https://github.com/o/r"), fail(std::string(NO_SKILL_MD_TEXT)));

  files.clear();
  for (int i = 0; i < 41; ++i) files[fmt::format("skills/s{:02}/SKILL.md", i)] = skill_md(fmt::format("s{:02}", i));
  got = install("https://github.com/o/r");
  ASSERT_TRUE(got) << got.error();
  // Inside "skills" the bound is 40, so the stop after 20 skills does not apply there; the 41st,
  // s40, is left out.
  EXPECT_EQ(got->size(), 40u);
}

TEST_F(SkillInstallTest, TaskReportsIntoTheSlotAndWakes) {
  files = {{"skills/a/SKILL.md", skill_md("a")}, {"skills/b/SKILL.md", skill_md("b")}};
  publish();
  auto slot = std::make_shared<Shared<SkillInstallState>>(SkillInstallState{SkillInstallState::Tag::Installing, ""});
  int wakes = 0;
  SkillInstallState seen_at_wake;
  // The checks follow directly, so the task has to do all its work before it returns. The callback
  // copies the slot at the moment of the wake, which makes the order of the two visible.
  install_skill_task("https://github.com/o/r", skills, std::nullopt, slot,
                     [&] {
                       ++wakes;
                       seen_at_wake = slot->get();
                     },
                     options());
  const SkillInstallState done{SkillInstallState::Tag::Done, "Installed a, b. Type /a in a chat to use it."};
  EXPECT_EQ(slot->get(), done);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(seen_at_wake, done);  // the slot is written before the wake

  // No callback is given here, so the task has to cope with an empty one. The slot still holds
  // Done from before, and the failure replaces it.
  install_skill_task("https://gitlab.com/o/r", skills, std::nullopt, slot, {}, options());
  EXPECT_EQ(slot->get(), (SkillInstallState{SkillInstallState::Tag::Failed, "Paste a github.com link"}));
  // The failed second task leaves the skills of the first in place.
  std::vector<SkillInfo> want = {{"a", "the a skill"}, {"b", "the b skill"}};
  EXPECT_EQ(list_skills(home_dir()), want);
}

}  // namespace

// desk.json (its exact bytes, the reading rules, the copy kept of a file that
// does not read back, ids that are not plain names), session titles and the
// lazy transcript load.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/files.h"
#include "desk/mod/desk.h"
#include "desk/mod/session.h"
#include "store.h"
#include "support/temp_home.h"
#include "support/zero_device.h"

namespace brinvel {
namespace {

using namespace brinvel::testing;

// Checks how the session list is written to and read from desk.json, how titles are cut and how a
// stored transcript is loaded or deleted, all against real files in a temporary home. Most tests
// put a file in place, call the store or session functions and then compare the resulting bytes,
// fields or file types. The home folder reaches the code through the BRINVEL_HOME variable, so
// tests that need a fresh home per case point it elsewhere and must set it back before they end.
// Sessions come either from a small builder or from parsed JSON elements, the same form that
// desk.json holds.
class DeskSessionTest : public TempHomeTest {};

// Sets only these three fields and leaves the rest at their defaults, so a test adds a folder or
// star itself. An id of nullopt stands for a session that has no stored conversation yet.
DeskSession session(std::optional<std::string> id, std::string title, bool code = false) {
  DeskSession s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.code = code;
  return s;
}

TEST_F(DeskSessionTest, SavesTheExampleDeskByteForByte) {
  std::vector<DeskSession> chats;
  // With no id this session must not appear in the file at all: the expected text below holds only
  // the code session.
  chats.push_back(session(std::nullopt, "never sent"));
  std::vector<DeskSession> code;
  code.push_back(session("1700000000-0001", "Fix the build", true));
  code.back().folder = "C:\\work";
  code.back().starred = true;
  save_desk(chats, code);
  // The comparison is on raw bytes, so key order, two-space indent, the doubled backslash, the
  // explicit null parent and the absent final newline are all part of the format.
  EXPECT_EQ(*read_file_bytes(home() / "desk.json"),
            "[\n"
            "  {\n"
            "    \"cwd\": \"C:\\\\work\",\n"
            "    \"id\": \"1700000000-0001\",\n"
            "    \"kind\": \"code\",\n"
            "    \"parent\": null,\n"
            "    \"remote\": false,\n"
            "    \"starred\": true,\n"
            "    \"title\": \"Fix the build\"\n"
            "  }\n"
            "]");
  save_desk({}, {});
  EXPECT_EQ(*read_file_bytes(home() / "desk.json"), "[]");
}

TEST_F(DeskSessionTest, ReadsEachElementByItsRules) {
  struct Case {
    const char* element;
    // Where this is nullopt the remaining fields are left out of the table and never compared,
    // because the loop moves on once the element is seen to be skipped.
    std::optional<std::string> id;  // none: skipped
    bool code;
    std::string title;
    std::string folder;
    bool starred, remote;
    std::optional<std::string> parent;
  };
  // A missing or non-string id drops the element, while a wrong type in any other field only falls
  // back to that field's default: title 5 becomes "Untitled" and starred "yes" becomes false. The
  // kind is matched exactly, so "Code" reads as a chat.
  const Case cases[] = {
      {R"({"id": 7, "title": "x"})", std::nullopt},
      {R"("just text")", std::nullopt},
      {R"({"id": "a-1"})", "a-1", false, "Untitled", "", false, false, std::nullopt},
      {R"({"id": "a-2", "kind": "Code", "title": 5, "cwd": 3})", "a-2", false, "Untitled", "", false, false,
       std::nullopt},
      {R"({"id": "a-3", "kind": "code", "title": "T", "cwd": "/w", "starred": true, "remote": true,
           "parent": "a-1"})",
       "a-3", true, "T", "/w", true, true, "a-1"},
      {R"({"id": "a-4", "starred": "yes", "remote": 1, "parent": null})", "a-4", false, "Untitled", "", false, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    auto s = read_session_entry(*parse_json(c.element));
    ASSERT_EQ(s.has_value(), c.id.has_value());
    if (!s) continue;
    EXPECT_EQ(s->id, c.id);
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->title, c.title);
    EXPECT_EQ(s->folder, fs::path(c.folder));
    EXPECT_EQ(s->starred, c.starred);
    EXPECT_EQ(s->remote, c.remote);
    EXPECT_EQ(s->parent, c.parent);
    EXPECT_FALSE(s->transcript_loaded);
    EXPECT_FALSE(s->worker);
    EXPECT_FALSE(s->busy);
    EXPECT_EQ(s->open_pane, 255);
  }
}

TEST_F(DeskSessionTest, NewDeskPutsChatsFirstAndTheNextSaveKeepsThatOrder) {
  fs::create_directories(home());
  ASSERT_TRUE(write_file_atomic(home() / "desk.json", R"([
    {"id": "c-1", "kind": "code", "title": "code one"},
    {"id": "h-1", "kind": "chat", "title": "chat one"},
    {"id": 3},
    {"id": "h-2", "title": "chat two"}
  ])"));
  // Four elements give three sessions: the one with the numeric id is dropped, and h-2, which has
  // no kind, counts as a chat.
  Desk desk = new_desk();
  ASSERT_EQ(desk.chats.size(), 2u);
  ASSERT_EQ(desk.code_sessions.size(), 1u);
  // The two lists are written one after the other, so c-1 moves from first in the file to last,
  // while h-1 and h-2 keep their order between themselves.
  save_desk(desk.chats, desk.code_sessions);
  auto saved = parse_json(*read_file_bytes(home() / "desk.json"));
  ASSERT_TRUE(saved);
  std::vector<std::string> ids;
  for (const json& e : *saved) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"h-1", "h-2", "c-1"}));
}

// A desk.json that does not read back as a list would lose every session at
// the next save: it is kept aside first, once.
TEST_F(DeskSessionTest, KeepsAnUnreadableDeskFileAsideBeforeReplacingIt) {
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    bool kept;
  };
  // The object is valid JSON and is still kept aside, since only a list counts as readable. The
  // last case is a proper list, so it is replaced without a copy even though a-1 is not among the
  // saved sessions.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"not json", "[{\"id\": \"a-1\", \"title\": \"half", true},
      {"not a list", R"({"sessions": []})", true},
      {"a list", R"([{"id": "a-1"}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps a desk.json.bad left by one case from satisfying the check
    // of the next.
    TempDir dir;
    fs::path h = dir.path() / "home";
    ::setenv("BRINVEL_HOME", h.c_str(), 1);
    if (c.existing) dir.write("home/desk.json", *c.existing);
    std::vector<DeskSession> chats;
    chats.push_back(session("b-1", "new"));
    save_desk(chats, {});
    EXPECT_EQ(fs::exists(h / "desk.json.bad"), c.kept);
    if (c.kept) {
      EXPECT_EQ(*read_file_bytes(h / "desk.json.bad"), *c.existing);
    }
    // The second save over our own file leaves the kept copy alone.
    save_desk({}, {});
    if (c.kept) {
      EXPECT_EQ(*read_file_bytes(h / "desk.json.bad"), *c.existing);
    }
    EXPECT_EQ(*read_file_bytes(h / "desk.json"), "[]");
    // Only in the missing case does save_desk have to create the home folder itself, and it must
    // then be open to its owner alone (0700). In the others the test's own write made the folder,
    // so its permissions say nothing about save_desk.
    if (!c.existing) {
      EXPECT_EQ(fs::status(h).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
  ::setenv("BRINVEL_HOME", home().c_str(), 1);
}

// A desk.json that is no file at all (a folder would refuse every save and
// lose the sessions; a FIFO or a device must not be opened) is moved aside
// whole, and the save then writes the list.
TEST_F(DeskSessionTest, MovesADeskPathThatIsNoFileAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<bool(const fs::path&)> kept;
  };
  // Each check shows that the entry itself was moved, not a copy of what it yields. The folder
  // must still hold its inner folder, and the link must still be a link that leads to a character
  // device. Reading the FIFO would block with no writer, and reading /dev/zero would never end.
  const Case cases[] = {
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inner"); },
       [](const fs::path& p) { return fs::is_directory(p / "inner"); }},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(p); }},
      {"a link to /dev/zero",
       [](const fs::path& p) { fs::create_symlink(brinvel::testing::zero_device(p.parent_path()), p); },
       [](const fs::path& p) { return fs::is_symlink(p) && fs::is_character_file(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path h = dir.path() / "home";
    fs::create_directories(h);
    ::setenv("BRINVEL_HOME", h.c_str(), 1);
    c.make(h / "desk.json");
    std::vector<DeskSession> chats;
    chats.push_back(session("b-1", "new"));
    save_desk(chats, {});
    EXPECT_TRUE(c.kept(h / "desk.json.bad"));
    // symlink_status does not follow links, so a link left in place and written through would fail
    // here.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(h / "desk.json")));
    ASSERT_EQ(load_desk().size(), 1u);
  }
  ::setenv("BRINVEL_HOME", home().c_str(), 1);
}

TEST_F(DeskSessionTest, SessionTitleCollapsesWhiteSpaceAndCutsAt48Characters) {
  const std::string sixty(60, 'x');
  const std::string forty_eight(48, 'y');
  // This is 49 characters but 51 bytes in UTF-8, as each é takes two. The cut after 48 characters
  // keeps one whole é, where a cut after 48 bytes would split it.
  const std::string accented = std::string(47, 'a') + "éé";
  // The limit counts the text without the dots, so 60 letters become 48 plus "..." and exactly 48
  // stay unchanged. The no-break space (U+00A0) and the ideographic space (U+3000) collapse like
  // ordinary white space, and a title with nothing left becomes "Untitled".
  const std::pair<std::string, std::string> cases[] = {
      {"  fix \t the\u00a0\u00a0bug\n", "fix the bug"},
      {"two\nwords", "two words"},
      {sixty, std::string(48, 'x') + "..."},
      {forty_eight, forty_eight},
      {accented, std::string(47, 'a') + "é..."},
      {" \n\t\u3000", "Untitled"},
      {"", "Untitled"},
  };
  for (const auto& [text, title] : cases) EXPECT_EQ(session_title(text), title) << text;
}

TEST_F(DeskSessionTest, TranscriptLoadsOnceAndShowsTheLoadError) {
  home_dir();
  const std::string id = "1700000000-0002";
  ASSERT_TRUE(append_session(home(), id, {{"role", "user"}, {"content", "stored"}}));
  DeskSession stored = *read_session_entry({{"id", id}});
  ensure_transcript_loaded(stored);
  ASSERT_EQ(stored.transcript.size(), 1u);
  EXPECT_EQ(std::get<entry::User>(stored.transcript[0]).text, "stored");

  DeskSession missing = *read_session_entry({{"id", "1700000000-0003"}});
  ensure_transcript_loaded(missing);
  // A failed load counts as loaded too; otherwise each showing of the session would add another
  // copy of the error.
  ensure_transcript_loaded(missing);
  ASSERT_EQ(missing.transcript.size(), 1u);
  EXPECT_EQ(std::get<entry::Error>(missing.transcript[0]).text, "no session '1700000000-0003'");
}

// Ids come from a file the user can edit: one that is not a plain name never
// reaches the file system, yet the session stays listed and explains itself.
TEST_F(DeskSessionTest, IdsThatAreNotPlainNamesNeverTouchFiles) {
  home_dir();
  auto outside = home() / "x.jsonl";  // what sessions/../x.jsonl would name
  ASSERT_TRUE(write_file_atomic(outside, "{\"role\":\"user\",\"content\":\"not yours\"}\n"));
  ASSERT_TRUE(write_file_atomic(home() / "desk.json", R"([{"id": "../x", "title": "odd"}])"));
  Desk desk = new_desk();
  ASSERT_EQ(desk.chats.size(), 1u);
  DeskSession& s = desk.chats[0];
  ensure_transcript_loaded(s);
  ASSERT_EQ(s.transcript.size(), 1u);
  EXPECT_EQ(std::get<entry::Error>(s.transcript[0]).text, "bad session id '../x'");
  // Both ways of deleting are tried, since each builds a path from the id and either could
  // otherwise remove the file outside the sessions folder.
  delete_session_file(s);
  retire_session(s);
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(DeskSessionTest, DeletingRemovesTheSessionFile) {
  home_dir();
  const std::string id = "1700000000-0004";
  ASSERT_TRUE(append_session(home(), id, {{"role", "user"}, {"content", "x"}}));
  DeskSession s = session(id, "t");
  delete_session_file(s);
  EXPECT_FALSE(fs::exists(home() / "sessions" / (id + ".jsonl")));
  delete_session_file(s);  // already gone: nothing happens
  // The file is written again so that retire_session has something to remove; otherwise the last
  // check would pass without it doing anything.
  ASSERT_TRUE(append_session(home(), id, {{"role", "user"}, {"content", "x"}}));
  retire_session(s);  // no worker: at once
  EXPECT_FALSE(fs::exists(home() / "sessions" / (id + ".jsonl")));
}

}  // namespace
}  // namespace brinvel

/*
 * Runs the store functions for the home folder, sessions, skills and memory files against real
 * files in temporary folders. A session is a file with one JSON value per line: new_session_id
 * creates it empty, append_session adds lines, load_session reads them back and applies compaction
 * lines, and search_sessions goes through the same files. Many tests write bytes directly to
 * produce torn lines, invalid UTF-8 or misplaced folders, then check what loading, listing or
 * searching makes of them. Others start threads together at a barrier to show that ids, appended
 * lines and memory updates survive parallel use. A fake clock fixes the time part of ids where a
 * test depends on it.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <barrier>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::FakeClock;
using brinvel::testing::TempDir;
using brinvel::testing::TempHomeTest;

namespace {

// Sets or unsets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A null value unsets the variable, while an empty string leaves it set but empty. The home
  // folder test needs both.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    // The first value seen is the one from before the test. A later set of the same name must not
    // replace it with a value the test itself chose.
    for (auto& s : saved_)
      if (s.first == name) return;
    // The value is copied at once, since setenv may invalidate the pointer from getenv. nullopt
    // keeps an unset variable apart from an empty one.
    const char* v = ::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type. If stat
// fails, the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// "<seconds>-<4 lowercase hex digits>"
bool has_id_form(const std::string& id, const std::string& secs) {
  // The length check comes first so that end() - 4 stays inside the string. For 1700000123-0a1f
  // that is 10 + 5 = 15 characters.
  if (id.size() != secs.size() + 5 || !id.starts_with(secs + "-")) return false;
  return std::all_of(id.end() - 4, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

json msg(const std::string& role, const std::string& text) { return {{"role", role}, {"content", text}}; }

}  // namespace

// ---- home folder ----

TEST(HomeDir, FollowsTheEnvironmentRule) {
  TempDir dir;
  EnvGuard env;
  // USERPROFILE is cleared first because a value from the surrounding environment would win over
  // HOME in the second case.
  env.set("USERPROFILE", nullptr);

  // BRINVEL_HOME is used as the home folder itself, whereas the other two variables get .brinvel
  // added below them.
  env.set("BRINVEL_HOME", (dir.path() / "h").c_str());
  EXPECT_EQ(home_dir(), dir.path() / "h");
  EXPECT_TRUE(fs::is_directory(dir.path() / "h" / "skills"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "h" / "sessions"));
  EXPECT_EQ(mode_of(dir.path() / "h"), 0700u);

  // An empty BRINVEL_HOME counts as unset.
  env.set("BRINVEL_HOME", "");
  env.set("HOME", dir.path().c_str());
  EXPECT_EQ(home_dir(), dir.path() / ".brinvel");
  EXPECT_TRUE(fs::is_directory(dir.path() / ".brinvel" / "sessions"));
  EXPECT_EQ(mode_of(dir.path() / ".brinvel"), 0700u);

  // HOME is still set here, so the result shows which of the two is preferred.
  env.set("USERPROFILE", (dir.path() / "profile").c_str());
  EXPECT_EQ(home_dir(), dir.path() / "profile" / ".brinvel");

  // Nothing set: relative to the current folder.
  env.set("USERPROFILE", nullptr);
  env.set("HOME", nullptr);
  env.set("BRINVEL_HOME", nullptr);
  fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process. The results are stored and the old folder is
  // restored before anything is checked, so later tests and the removal of the temporary folder
  // are not affected.
  fs::current_path(dir.path());
  fs::path rel = home_dir();
  bool made = fs::is_directory(dir.path() / ".brinvel" / "skills");
  fs::current_path(cwd);
  EXPECT_EQ(rel, fs::path(".brinvel"));
  EXPECT_TRUE(made);
}

TEST(HomeDir, RecreatesRemovedSubfolders) {
  TempDir dir;
  EnvGuard env;
  env.set("BRINVEL_HOME", dir.path().c_str());
  home_dir();
  fs::remove_all(dir.path() / "sessions");
  // The home folder already exists on this second call, so finding it must not cut short the
  // creation of its subfolders.
  home_dir();
  EXPECT_TRUE(fs::is_directory(dir.path() / "sessions"));
}

// ---- session ids ----

class SessionTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // Tests that place session files directly need this folder before any store function has had a
    // reason to make it.
    fs::create_directories(home() / "sessions");
  }
  // Puts raw text in place without going through append_session, so a test can choose every byte.
  // Writing the same id again replaces the file, which the table tests rely on.
  fs::path write_session(const std::string& id, const std::string& text) {
    fs::path p = home() / "sessions" / (id + ".jsonl");
    EXPECT_TRUE(write_file_atomic(p, text));
    return p;
  }
};

TEST_F(SessionTest, NewIdHasTheFormAndClaimsItsFile) {
  // The clock counts milliseconds and the id holds whole seconds, so 1700000123456 becomes
  // 1700000123.
  FakeClock clock(1'700'000'123'456);
  std::string id = new_session_id(home(), clock);
  EXPECT_TRUE(has_id_form(id, "1700000123")) << id;
  EXPECT_TRUE(fs::exists(home() / "sessions" / (id + ".jsonl")));
  EXPECT_TRUE(session_file_path(home(), id).has_value());
  // A claimed file is empty, and loading it gives an empty history instead of an error.
  EXPECT_EQ(*load_session(home(), id), std::vector<json>{});

  // A time before 1970 is raised to 0. A minus sign would otherwise put a second dash at the front
  // of the id.
  FakeClock before_1970(-5'000);
  EXPECT_TRUE(has_id_form(new_session_id(home(), before_1970), "0"));

  // The sessions folder is made when missing.
  fs::remove_all(home() / "sessions");
  id = new_session_id(home(), clock);
  EXPECT_TRUE(fs::exists(home() / "sessions" / (id + ".jsonl")));
}

TEST_F(SessionTest, ParallelNewIdsInOneSecondAreUnique) {
  // All in the same second, so only the random suffix and the exclusive
  // creation keep them apart.
  FakeClock clock;
  // That makes 2400 ids over 65536 possible suffixes, so random draws alone would be expected to
  // collide some tens of times. A taken suffix has to lead to another try.
  constexpr int THREADS = 16, EACH = 150;
  // Each thread appends to its own vector, so no lock is needed and the only contention is inside
  // new_session_id.
  std::vector<std::vector<std::string>> made(THREADS);
  std::barrier start(THREADS);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < EACH; ++i) made[t].push_back(new_session_id(home(), clock));
      });
  }
  std::set<std::string> ids;
  for (auto& v : made) ids.insert(v.begin(), v.end());
  EXPECT_TRUE(has_id_form(*ids.begin(), "1700000000"));
  // The set drops duplicates, so 2400 entries mean that no id was handed out twice.
  EXPECT_EQ(ids.size(), size_t(THREADS * EACH));
  // Each claimed a file of its own (empty until a message lands in it).
  size_t files = 0;
  // The count also shows that the retries left no extra files behind.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(home() / "sessions")) ++files;
  EXPECT_EQ(files, size_t(THREADS * EACH));
}

TEST_F(SessionTest, SessionFilePathChecksTheId) {
  // Letters of either case, digits and dashes pass, so upper case is fine here although skill
  // names refuse it. Slashes and dots are refused because the id becomes part of a path, and a
  // trailing newline is refused as well.
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"1700000000-0a1f", true}, {"ABC", true},  {"a-B-9", true}, {"", false},   {"a b", false},
      {"a_b", false},            {"a.b", false}, {"../x", false}, {"é", false}, {"x\n", false},
  };
  for (const auto& c : cases) {
    auto p = session_file_path(home(), c.id);
    EXPECT_EQ(p.has_value(), c.ok) << c.id;
    if (c.ok) EXPECT_EQ(*p, home() / "sessions" / (c.id + ".jsonl"));
    else EXPECT_EQ(p.error(), "bad session id '" + c.id + "'");
  }
  // Loading and appending apply the same check and return its error, in place of one about a
  // missing file.
  EXPECT_EQ(load_session(home(), "a/b").error(), "bad session id 'a/b'");
  EXPECT_EQ(append_session(home(), "", msg("user", "x")).error(), "bad session id ''");
}

// ---- loading ----

TEST_F(SessionTest, LoadAppliesCompactionAndSkipsBlankAndTornLines) {
  // The keys are in byte order and without spaces because the results are compared as text with
  // dump_compact output.
  std::string A = R"({"content":"a","role":"user"})", B = R"({"content":"b","role":"assistant"})",
              C = R"({"content":"c","role":"user"})", S = R"({"content":"s","role":"user"})",
              T = R"({"content":"t","role":"assistant"})";
  // A compaction line replaces everything before it: A and B give way to S and T, then C is added,
  // leaving S, T, C. An empty list clears the history, but a compacted value that is not a list
  // stays an ordinary entry. Torn lines are dropped wherever they stand, even when cut inside a
  // character.
  struct Case {
    std::string name, file;
    std::vector<std::string> expect;  // compact dumps
  } cases[] = {
      {"compaction", A + "\n\n" + B + "\n{\"compacted\":[" + S + "," + T + "]}\n" + C + "\n", {S, T, C}},
      {"empty compaction", "{\"compacted\":[]}\n", {}},
      {"compacted not a list", "{\"compacted\":\"x\"}\n", {"{\"compacted\":\"x\"}"}},
      {"crlf and blanks", A + "\r\n  \r\n\t\n" + B + "\r\n", {A, B}},
      {"no final newline", A + "\n" + B, {A, B}},
      {"any JSON value", "42\n[1]\n", {"42", "[1]"}},
      {"torn last line", A + "\n" + B + "\n{\"content\":\"unfin", {A, B}},
      {"torn last line then blanks", A + "\n{\"role\":\n\n  \n", {A}},
      {"only a torn line", "{\"ro", {}},
      {"torn mid-character", A + "\n{\"content\":\"Gr\xc3", {A}},
      {"torn mid-character of four bytes", A + "\n{\"content\":\"\xf0\x9f\x98", {A}},
      {"torn line with lines after it", A + "\n{\"content\":\"unf\n" + B + "\n{\"x\":tr\n" + C + "\n", {A, B, C}},
      {"torn line as deep as a saved one", A + "\n" + std::string(JSON_MAX_DEPTH + 2, '['), {A}},
      {"empty file", "", {}},
      {"non-ASCII", "{\"content\":\"Grüße 😀\",\"role\":\"user\"}\n", {"{\"content\":\"Grüße 😀\",\"role\":\"user\"}"}},
  };
  for (const auto& c : cases) {
    write_session("s1", c.file);
    auto got = load_session(home(), "s1");
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    std::vector<std::string> dumps;
    for (auto& v : *got) dumps.push_back(dump_compact(v));
    EXPECT_EQ(dumps, c.expect) << c.name;
  }
}

TEST_F(SessionTest, LoadFailures) {
  // A bad line that is no torn beginning of one still fails, with the reader's
  // message, wherever it is.
  for (auto bad : {"{\"role\":]", "{\"role\":\"user\"}}", "nope"}) {
    // None of these lines could become valid JSON by adding more bytes, unlike a line cut short
    // such as {"role":. Trying them both last and in the middle shows that position earns no
    // leniency.
    for (bool last : {false, true}) {
      std::string text = "{\"role\":\"user\",\"content\":\"a\"}\n" + std::string(bad) + "\n";
      if (!last) text += "{\"role\":\"user\",\"content\":\"b\"}\n";
      write_session("mid", text);
      auto r = load_session(home(), "mid");
      ASSERT_FALSE(r.has_value()) << bad;
      // Just this part of the message is matched, so the reader's details about position may
      // change.
      EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
    }
  }
  // So does a value nested deeper than any real message.
  write_session("deep", std::string(100'000, '[') + std::string(100'000, ']') + "\n");
  // The brackets are balanced, so the line can't pass as torn, and the depth limit has to refuse
  // it.
  EXPECT_FALSE(load_session(home(), "deep").has_value());

  EXPECT_EQ(load_session(home(), "missing").error(), "no session 'missing'");
  // The byte E9 is followed by a quote, so the character is broken rather than cut off at the end
  // of a line. The whole file is then reported like a missing one, in spite of its valid second
  // line.
  write_session("latin1", "{\"content\":\"\xe9\"}\n{\"content\":\"b\"}\n");
  EXPECT_EQ(load_session(home(), "latin1").error(), "no session 'latin1'");
}

// A tool input as deep as the providers take is saved inside a message, and
// again inside a compaction line; the session still loads and searches.
TEST_F(SessionTest, TheDeepestInputAProviderTakesLoadsAgain) {
  // JSON_MAX_DEPTH - 1 outer brackets and the inner list make exactly JSON_MAX_DEPTH levels, the
  // most parse_json is expected to take here.
  auto deepest = parse_json(std::string(JSON_MAX_DEPTH - 1, '[') + "[\"needle\"]" + std::string(JSON_MAX_DEPTH - 1, ']'));
  ASSERT_TRUE(deepest);
  // The input sits inside a block, a list and the message, three levels more. The compaction line
  // below adds an object and a list, so loading has to accept five levels beyond JSON_MAX_DEPTH.
  json call{{"role", "assistant"},
            {"content", json::array({{{"type", "text"}, {"text", "Calling f"}},
                                     {{"type", "tool_use"}, {"id", "t1"}, {"name", "f"}, {"input", *deepest}}})}};
  std::string id = new_session_id(home());
  ASSERT_TRUE(append_session(home(), id, call));
  auto loaded = load_session(home(), id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, std::vector<json>{call});
  ASSERT_TRUE(append_session(home(), id, {{"compacted", json::array({msg("user", "summary"), call})}}));
  loaded = load_session(home(), id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (std::vector<json>{msg("user", "summary"), call}));
  // One hit is expected although the call is now in the file twice, because the copy inside the
  // compaction line is not searched.
  EXPECT_EQ(search_sessions(home(), "calling f", 5), std::vector<std::string>{id + " [assistant]: Calling f"});
}

TEST_F(SessionTest, AppendRoundTrip) {
  std::string id = new_session_id(home());
  // The samples mix plain text with block lists, and put quotes, a line break and non-ASCII text
  // through the writer.
  std::vector<json> history = {
      msg("user", "Привет, line\nbreak \"quoted\""),
      {{"role", "assistant"},
       {"content", json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                                {{"type", "text"}, {"text", "日本語"}},
                                {{"type", "tool_use"}, {"id", "t1"}, {"name", "glob"}, {"input", {{"pattern", "*"}}}}})}},
      msg("user", "third"),
  };
  for (auto& m : history) ASSERT_TRUE(append_session(home(), id, m));
  // Three messages are already on disk, and this line reduces the loaded history to the third. The
  // message appended next must still follow it.
  ASSERT_TRUE(append_session(home(), id, {{"compacted", json::array({history[2]})}}));
  ASSERT_TRUE(append_session(home(), id, msg("assistant", "after")));

  std::string raw = *read_file_bytes(home() / "sessions" / (id + ".jsonl"));
  EXPECT_NE(raw.find("Привет"), std::string::npos);  // written as it is, not \u-escaped
  // Three messages, one compaction line and one later message make 5. The line break inside the
  // first text is escaped and adds none.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 5);
  EXPECT_TRUE(raw.starts_with("{\"content\":\"Привет, line\\nbreak"));  // keys in byte order, compact

  auto loaded = load_session(home(), id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (std::vector<json>{history[2], msg("assistant", "after")}));

  // A crash mid-append leaves a torn last line; the history before it loads.
  ASSERT_TRUE(append_file(home() / "sessions" / (id + ".jsonl"), "{\"role\":\"user\",\"cont"));
  // The two are the message kept by the compaction and the one appended after it.
  EXPECT_EQ(load_session(home(), id)->size(), 2u);
}

TEST_F(SessionTest, AnAppendAfterATornLineStartsANewLine) {
  const json A = msg("user", "first"), B = msg("assistant", "second"), C = msg("user", "third");
  // The first tear falls between characters. The second leaves the opening byte of a two-byte
  // character, so the file is not valid UTF-8 when the next append looks at it.
  for (std::string torn : {"{\"role\":\"user\",\"cont", "{\"content\":\"Gr\xc3"}) {
    std::string id = new_session_id(home());
    fs::path file = home() / "sessions" / (id + ".jsonl");
    ASSERT_TRUE(append_session(home(), id, A));
    ASSERT_TRUE(append_file(file, torn));
    ASSERT_TRUE(append_session(home(), id, B));
    ASSERT_TRUE(append_session(home(), id, C));
    // The torn bytes stay where they are. One newline closes them before B, and C gets no extra
    // one because B already ended its line.
    EXPECT_EQ(*read_file_bytes(file), dump_compact(A) + "\n" + torn + "\n" + dump_compact(B) + "\n" + dump_compact(C) + "\n");
    auto loaded = load_session(home(), id);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, (std::vector<json>{A, B, C}));
    // Search reads the lines around the tear as well.
    EXPECT_EQ(search_sessions(home(), "third", 5), std::vector<std::string>{id + " [user]: third"});
    // Removing the file keeps this session out of the search in the next round, which expects a
    // single hit.
    fs::remove(file);
  }
}

TEST_F(SessionTest, AShortAppendLeavesTheFileAsItWas) {
  std::string id = new_session_id(home());
  fs::path file = home() / "sessions" / (id + ".jsonl");
  ASSERT_TRUE(append_session(home(), id, msg("user", "kept")));
  std::string before = *read_file_bytes(file);
  // A file size limit makes the kernel write only part of the line.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The limit is set in a child process because it would otherwise hold for every later test. With
  // SIGXFSZ ignored, a write past the limit returns to the caller instead of killing the process.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // There is room for 10 more bytes while the new line needs over 1000, so the write starts but
    // can't finish.
    struct rlimit lim{static_cast<rlim_t>(before.size() + 10), static_cast<rlim_t>(before.size() + 10)};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // Exit code 0 means the append reported its failure. _exit skips destructors and test
    // teardown, which could delete the temporary home while the parent still has to compare the
    // file.
    auto r = append_session(home(), id, msg("assistant", std::string(1000, 'x')));
    ::_exit(r ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the short append was reported as success";
  // Equal bytes show that the part already written was taken away again, not left as a torn line.
  EXPECT_EQ(*read_file_bytes(file), before);
}

TEST_F(SessionTest, ParallelAppendsNeverInterleave) {
  std::string id = new_session_id(home());
  // Each of the 480 lines is more than 20,000 bytes long and filled with its thread's own letter,
  // which gives overlapping writes plenty of chance to mix.
  constexpr int THREADS = 8, EACH = 60;
  std::barrier start(THREADS);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < EACH; ++i)
          ASSERT_TRUE(append_session(home(), id, msg("user", std::string(20'000, char('a' + t)) + std::to_string(i))));
      });
  }
  auto loaded = load_session(home(), id);
  ASSERT_TRUE(loaded) << loaded.error();
  // The count matters in addition to a successful load, because a damaged line that looks torn
  // would be skipped silently.
  EXPECT_EQ(loaded->size(), size_t(THREADS * EACH));
}

TEST_F(SessionTest, AppendFailsWithTheSystemText) {
  // Appending does not create the sessions folder, whereas new_session_id does.
  fs::remove_all(home() / "sessions");
  auto r = append_session(home(), "abc", msg("user", "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory");
}

// ---- listing and search ----

TEST_F(SessionTest, ListSessions) {
  // The ending must be exactly .jsonl in lower case, so x.JSONL and c.json drop out. A file named
  // just .jsonl is listed with an empty id.
  for (auto name : {"b.jsonl", "a.jsonl", "x.JSONL", "c.json", ".jsonl", "10-ffff.jsonl"})
    std::ofstream(home() / "sessions" / name) << "{}\n";
  // A folder with the right ending is listed as well, since entries are not limited to regular
  // files.
  fs::create_directory(home() / "sessions" / "dir.jsonl");
  // An id claimed by new_session_id for an agent that never got a message is no session yet.
  FakeClock clock(1'700'000'000'000);
  std::string claimed = new_session_id(home(), clock);
  ASSERT_TRUE(fs::exists(home() / "sessions" / (claimed + ".jsonl")));
  // The ids come back in byte order, with the empty one first and digits before letters.
  EXPECT_EQ(list_sessions(home()), (std::vector<std::string>{"", "10-ffff", "a", "b", "dir"}));
  fs::remove_all(home() / "sessions");
  EXPECT_TRUE(list_sessions(home()).empty());
}

TEST(MessageText, TextsOfAMessage) {
  // A string content is one text. In a list, a block's own text field counts whatever its type, as
  // the odd block shows, but it must be a string, so 3 is passed over. Thinking, tool results and
  // text nested inside a tool input are left out.
  struct Case {
    json message;
    std::vector<std::string> texts;
  } cases[] = {
      {{{"role", "user"}, {"content", "plain"}}, {"plain"}},
      {{{"role", "assistant"},
        {"content", json::array({{{"type", "text"}, {"text", "one"}},
                                 {{"type", "thinking"}, {"thinking", "no"}},
                                 {{"type", "tool_use"}, {"name", "x"}, {"input", {{"text", "nested"}}}},
                                 {{"type", "tool_result"}, {"content", "no"}},
                                 {{"type", "odd"}, {"text", "two"}},
                                 {{"type", "text"}, {"text", 3}}})}},
       {"one", "two"}},
      {{{"role", "user"}, {"content", 5}}, {}},
      {json::array({1}), {}},
      {{{"compacted", json::array()}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(message_text(c.message), c.texts) << c.message.dump();
}

TEST_F(SessionTest, SearchFindsExcerpts) {
  std::string before(300, 'x'), after(300, 'y');
  // The second message has no role, and its hit is therefore labelled with a question mark. The
  // first holds a line break that excerpts show as a space.
  write_session("a1", dump_compact(msg("user", "Hello World\nsecond line")) + "\n" +
                          dump_compact(json{{"content", before + "NEEDLE" + after}}) + "\n");
  // Not valid JSON on the second line: skipped, the first still searched.
  write_session("b2", dump_compact(msg("assistant", "the needle was here")) + "\n{\"role\":\n");
  // Non-ASCII before the match, and a capital I with a dot above whose
  // lowercase form is longer in bytes than itself.
  write_session("c3", dump_compact(msg("user", "İİİİ Ünïcödé straße ende")) + "\n");
  write_session("d4", dump_compact(msg("assistant", "Größe")) + "\n" +
                          dump_compact(json{{"compacted", json::array({msg("user", "hidden needle")})}}) + "\n");

  // Hits follow the order of the session ids, so a1 comes before b2 whatever order the folder is
  // read in.
  auto all = search_sessions(home(), "NEEDLE", 100);
  ASSERT_EQ(all.size(), 2u);
  // The excerpt keeps 81 characters before the match, 6 of the match and 240 - 81 - 6 = 153 after
  // it.
  std::string expect_excerpt = std::string(81, 'x') + "NEEDLE" + std::string(240 - 81 - 6, 'y');
  EXPECT_EQ(all[0], "a1 [?]: " + expect_excerpt);
  EXPECT_EQ(char_count(expect_excerpt), 240u);
  EXPECT_EQ(all[1], "b2 [assistant]: the needle was here");  // compaction lists are not searched raw

  // Both the query and the text are lowercased, so STRAßE finds straße, whereas STRASSE becomes
  // strasse and has no ß to match.
  struct Case {
    std::string query;
    std::vector<std::string> lines;
  } cases[] = {
      {"world", {"a1 [user]: Hello World second line"}},
      {"STRASSE", {}},  // full lowercasing, not case folding
      {"STRAßE", {"c3 [user]: İİİİ Ünïcödé straße ende"}},
      {"ünïcödé", {"c3 [user]: İİİİ Ünïcödé straße ende"}},
      {"GRÖSSE", {}},
      {"größe", {"d4 [assistant]: Größe"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_sessions(home(), c.query, 20), c.lines) << c.query;
}

TEST_F(SessionTest, SearchExcerptCountsCharactersNotBytes) {
  // 100 two-byte characters before the match and 300 three-byte ones after.
  std::string before, after;
  for (int i = 0; i < 100; ++i) before += "é";
  for (int i = 0; i < 300; ++i) after += "€";
  write_session("u", dump_compact(msg("user", before + "Match" + after)) + "\n");
  auto lines = search_sessions(home(), "match", 5);
  ASSERT_EQ(lines.size(), 1u);
  // The session id and role in front don't count towards the 240 characters, so they are cut off
  // before measuring.
  std::string excerpt = lines[0].substr(std::string("u [user]: ").size());
  EXPECT_TRUE(is_valid_utf8(excerpt));
  EXPECT_EQ(char_count(excerpt), 240u);
  // 81 characters before the match and 5 for Match make 86. Counting bytes instead would allow 40
  // of the two-byte letters and split the next.
  EXPECT_EQ(std::string(take_chars(excerpt, 86)), std::string(last_chars(before, 81)) + "Match");

  // The anchor of a match after text that grows when lowercased is snapped
  // back onto a character boundary of the original.
  std::string grows;
  // Each İ takes 2 bytes but 3 once lowercased. The match is therefore at byte 600 of the
  // lowercased text, while the original has just 404 bytes, so the offset can't be used on it
  // directly.
  for (int i = 0; i < 200; ++i) grows += "İ";
  write_session("v", dump_compact(msg("user", grows + "tail")) + "\n");
  lines = search_sessions(home(), "tail", 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_valid_utf8(lines[0]));
  // The exact start of this excerpt is left open. It just has to begin with a whole character.
  EXPECT_TRUE(lines[0].starts_with("v [user]: İ"));
}

TEST_F(SessionTest, SearchStopsAtTheLimit) {
  std::string file;
  for (int i = 0; i < 10; ++i) file += dump_compact(msg("user", "match " + std::to_string(i))) + "\n";
  write_session("s", file);
  write_session("t", file);
  // A limit of 0 behaves like 1 and still returns a hit.
  EXPECT_EQ(search_sessions(home(), "match", 0), std::vector<std::string>{"s [user]: match 0"});
  EXPECT_EQ(search_sessions(home(), "match", 1), std::vector<std::string>{"s [user]: match 0"});
  // Each session holds 10 matches, so 12 shows that the limit runs across files and does not start
  // again in each.
  EXPECT_EQ(search_sessions(home(), "match", 12).size(), 12u);
  EXPECT_EQ(search_sessions(home(), "match", 100).size(), 20u);
  fs::remove_all(home() / "sessions");
  EXPECT_TRUE(search_sessions(home(), "match", 100).empty());
}

// ---- skills ----

class SkillTest : public TempHomeTest {};

TEST_F(SkillTest, NameRules) {
  // The cases sit on both sides of the length limit, at 64 and 65 characters. Upper case,
  // underscores, dots and non-ASCII letters are refused.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},       {std::string(64, 'z'), true}, {"my-skill-2", true}, {"", false},     {std::string(65, 'a'), false},
      {"Skill", false},  {"a_b", false},               {"a b", false},       {"ü", false},   {"../x", false},
      {"a.b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_skill_name(c.name), c.ok) << c.name;
    std::string rule = "skill name '" + c.name + "' must be 1-64 chars of a-z, 0-9 and '-'";
    // Saving and reading must refuse a name with the same text, so both are run for each case.
    auto saved = save_skill(home(), c.name, "d", "b");
    auto read = read_skill(home(), c.name);
    if (c.ok) {
      EXPECT_TRUE(saved) << c.name;
      EXPECT_TRUE(read) << c.name;
    } else {
      EXPECT_EQ(saved.error(), rule);
      EXPECT_EQ(read.error(), rule);
    }
  }
  // Refused names write nothing.
  EXPECT_EQ(list_skills(home()).size(), 3u);
}

TEST_F(SkillTest, SaveWritesTheFileFormat) {
  // The line break in the description becomes a space. Blank space around the body is trimmed, its
  // inner empty line stays, and the file ends in one newline.
  auto path = save_skill(home(), "deploy", "Ship it\nsafely", "\n\n  Step one.\n\nStep two.  \n\n");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, home() / "skills" / "deploy" / "SKILL.md");
  EXPECT_EQ(*read_skill(home(), "deploy"),
            "---\nname: deploy\ndescription: Ship it safely\n---\n\nStep one.\n\nStep two.\n");

  // Saving again replaces the file and leaves the rest of the folder alone.
  std::ofstream(home() / "skills" / "deploy" / "notes.txt") << "keep";
  ASSERT_TRUE(save_skill(home(), "deploy", "v2", "body"));
  EXPECT_EQ(*read_skill(home(), "deploy"), "---\nname: deploy\ndescription: v2\n---\n\nbody\n");
  EXPECT_TRUE(fs::exists(home() / "skills" / "deploy" / "notes.txt"));

  EXPECT_EQ(read_skill(home(), "never").error(), "no skill named 'never'");
  fs::create_directories(home() / "skills" / "latin");
  // The lone byte E9 is not valid UTF-8, and such a skill is reported as if it did not exist.
  std::ofstream(home() / "skills" / "latin" / "SKILL.md") << "caf\xe9";
  EXPECT_EQ(read_skill(home(), "latin").error(), "no skill named 'latin'");

  // The skill folder cannot be made: the system's text.
  fs::remove_all(home() / "skills");
  // A regular file takes the place of the skills folder, so no folder for the skill can be made
  // below it.
  std::ofstream(home() / "skills") << "a file";
  auto r = save_skill(home(), "x", "d", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory");
}

TEST_F(SkillTest, ListSkills) {
  EXPECT_TRUE(list_skills(home()).empty());  // no skills folder at all
  // The skills are saved in reverse order so that the sorted listing can't come from creation
  // order.
  ASSERT_TRUE(save_skill(home(), "zeta", "last one", "z"));
  ASSERT_TRUE(save_skill(home(), "alpha", "  first  ", "a"));
  fs::create_directories(home() / "skills" / "Upper");
  // Upper breaks the name rule but has a readable file, so it is listed with an empty description.
  // Reading it by name is still refused, as the last check shows.
  std::ofstream(home() / "skills" / "Upper" / "SKILL.md") << "no front matter";
  fs::create_directories(home() / "skills" / "empty-folder");
  std::ofstream(home() / "skills" / "plain-file") << "---\ndescription: x\n---\n";
  fs::create_directories(home() / "skills" / "bad-utf8");
  // This skill drops out of the listing because its file is not valid UTF-8, in contrast to Upper,
  // which merely lacks front matter.
  std::ofstream(home() / "skills" / "bad-utf8" / "SKILL.md") << "---\ndescription: \xff\n---\n";
  fs::create_directories(home() / "skills" / "crlf");
  // The listed name is the folder's, crlf, and not the name field inside. The description loses
  // its trailing spaces and the carriage return.
  std::ofstream(home() / "skills" / "crlf" / "SKILL.md") << "---\r\nname: other\r\ndescription: Windows  \r\n---\r\n";
  // What an install left half downloaded is no skill.
  fs::create_directories(home() / "skills" / ".installing-42");
  std::ofstream(home() / "skills" / ".installing-42" / "SKILL.md") << "---\ndescription: the half skill\n---\n";

  // Byte order puts Upper before alpha.
  std::vector<SkillInfo> expect = {{"Upper", ""}, {"alpha", "first"}, {"crlf", "Windows"}, {"zeta", "last one"}};
  EXPECT_EQ(list_skills(home()), expect);
  EXPECT_EQ(read_skill(home(), "Upper").error(), "skill name 'Upper' must be 1-64 chars of a-z, 0-9 and '-'");
}

TEST(FrontMatter, Field) {
  // The block must open the text and be closed again, or nothing is found. The key has to start
  // its line, match in case and be followed directly by the colon; later colons belong to the
  // value, so a: b stays whole. A field with nothing after the colon gives an empty string, which
  // differs from nullopt.
  struct Case {
    std::string text, key;
    std::optional<std::string> value;
  } cases[] = {
      {"---\nname: x\ndescription:   spaced out  \n---\nbody", "description", "spaced out"},
      {"---\ndescription: no close\nbody", "description", std::nullopt},
      {"---\ndescription : gap\n---\n", "description", std::nullopt},
      {"---\n description: indented\n---\n", "description", std::nullopt},
      {"---\nname: x\n---\ndescription: after\n", "description", std::nullopt},
      {"---description: same line\n---\n", "description", "same line"},
      {"---\ndescription: a: b\n---", "description", "a: b"},
      {"---\ndescriptions: other key\n---", "description", std::nullopt},
      {"---\ndescription:\n---", "description", ""},
      {"--", "description", std::nullopt},
      {"text\n---\ndescription: x\n---", "description", std::nullopt},
      {"---\nDescription: x\n---", "description", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(front_matter_field(c.text, c.key), c.value) << c.text;
}

// ---- memory files ----

class MemoryFileTest : public TempHomeTest {};

TEST_F(MemoryFileTest, PathsAndReading) {
  EXPECT_EQ(*memory_file_path(home(), "memory"), home() / "MEMORY.md");
  EXPECT_EQ(*memory_file_path(home(), "user"), home() / "USER.md");
  // The two names are matched exactly. For any other, the path function explains the error while
  // reading just gives empty text.
  for (auto bad : {"Memory", "USER", "", "soul"}) {
    EXPECT_EQ(memory_file_path(home(), bad).error(),
              fmt::format("unknown memory file '{}': use 'memory' or 'user'", bad));
    EXPECT_EQ(read_memory_file(home(), bad), "");
  }
  EXPECT_EQ(read_memory_file(home(), "user"), "");
  std::ofstream(home() / "MEMORY.md") << "- fact ü\n";
  EXPECT_EQ(read_memory_file(home(), "memory"), "- fact ü\n");
  // Invalid UTF-8 also reads as empty, so a caller of read_memory_file can't tell it from a
  // missing file.
  std::ofstream(home() / "USER.md") << "\xff\xfe";
  EXPECT_EQ(read_memory_file(home(), "user"), "");
}

TEST_F(MemoryFileTest, UpdateRefusesAnUnreadableFile) {
  // Reading would give empty text for this file, and an update built on that would wipe out the
  // kept line. The update therefore has to fail before the callback runs.
  std::ofstream(home() / "USER.md") << "- kept\n\xff";
  bool called = false;
  auto r = update_memory_file(home(), "user", [&](const std::string&) -> Result<std::string> {
    called = true;
    return "replaced\n";
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(called);
  // The error names the file, so whoever sees it can find the one to repair.
  EXPECT_NE(r.error().find("USER.md"), std::string::npos) << r.error();
  EXPECT_EQ(*read_file_bytes(home() / "USER.md"), "- kept\n\xff");

  fs::create_directory(home() / "MEMORY.md");  // exists, cannot be read as a file
  r = update_memory_file(home(), "memory", [&](const std::string&) -> Result<std::string> { return "x"; });
  ASSERT_FALSE(r);
  EXPECT_FALSE(called);

  EXPECT_EQ(update_memory_file(home(), "other", [](const std::string&) -> Result<std::string> { return ""; }).error(),
            "unknown memory file 'other': use 'memory' or 'user'");
}

TEST_F(MemoryFileTest, UpdateWritesOrKeeps) {
  ASSERT_TRUE(update_memory_file(home(), "memory", [](const std::string& cur) -> Result<std::string> {
    // A file that does not exist yet is passed in as empty text and then created, unlike one that
    // exists but can't be read.
    EXPECT_EQ(cur, "");
    return "- one\n";
  }));
  EXPECT_EQ(read_memory_file(home(), "memory"), "- one\n");
  // The callback's failure becomes the result of the update, and nothing is written.
  auto r = update_memory_file(home(), "memory", [](const std::string&) -> Result<std::string> { return fail("no"); });
  EXPECT_EQ(r.error(), "no");
  EXPECT_EQ(read_memory_file(home(), "memory"), "- one\n");
}

TEST_F(MemoryFileTest, ParallelUpdatesLoseNothing) {
  constexpr int THREADS = 8, EACH = 25;
  std::barrier start(THREADS);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < EACH; ++i)
          ASSERT_TRUE(update_memory_file(home(), "user", [&](const std::string& cur) -> Result<std::string> {
            // The new text is built from cur, so two updates starting from the same content would
            // lose one line. Reading, calling back and writing must therefore happen as one step
            // for all threads.
            return cur + fmt::format("- {} {}\n", t, i);
          }));
      });
  }
  std::string text = read_memory_file(home(), "user");
  // 8 threads with 25 lines each make 200. Together with the search for every line below, this
  // shows that each was written exactly once.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), THREADS * EACH);
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < EACH; ++i) EXPECT_NE(text.find(fmt::format("- {} {}\n", t, i)), std::string::npos);
}

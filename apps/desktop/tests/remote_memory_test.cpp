/*
 * Runs memory syncs against a fake account service and compares what they leave behind: MEMORY.md,
 * USER.md, memory-sync.json and the PUT requests. A table row holds the state before and after;
 * the parameterized test lays out the files, scripts the GET reply, calls run_memory_sync() and
 * compares. memory-sync.json is the base of a three-way merge, with the text and stamp last agreed
 * for both entries. The other tests change the account during a sync, feed it bad replies and
 * check file modes. Files, replies and hooks must be in place before run_memory_sync(), which uses
 * them during the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "account.h"
#include "base/files.h"
#include "desk/remote/memory_sync.h"
#include "support/fake_account_service.h"

using namespace brinvel;
using namespace brinvel::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* MEMORY = "/api/desktop/memory";
// Works in both directions: put_file() makes a directory for it and file() returns it for one, so
// an unreadable path is compared like ordinary text.
const std::string DIR = "<dir>";  // a folder where the file is expected

struct MemoryCase {
  // Also becomes the test's name once punctuation is replaced, so two names must not differ in
  // punctuation alone.
  const char* name;
  std::optional<std::string> memory, user;  // local files before; nullopt: missing
  std::optional<std::string> base;          // memory-sync.json before
  std::string service;                      // the GET reply body
  // Here nullopt means that the file must not exist after the run, unlike base_after.
  std::optional<std::string> memory_after, user_after;
  // The base in a body is the stamp the GET reply gave for that entry, not the one saved locally.
  std::vector<std::string> puts;            // PUT bodies in order
  std::optional<std::string> base_after;    // nullopt: as before
  std::string fail_put;                     // file whose PUT answers 500
  std::optional<std::string> changed_before_write;  // MEMORY.md rewritten by another writer
};

// Without m_at the memory entry has no "at" key at all, which is a different input from a stamp of
// 0.
std::string svc(const std::string& m, std::optional<uint64_t> m_at, const std::string& u = "", uint64_t u_at = 0) {
  json memory = {{"text", m}};
  if (m_at) memory["at"] = *m_at;
  return dump_compact(json{{"memory", memory}, {"user", {{"text", u}, {"at", u_at}}}});
}

// GoogleTest finds this through the argument's namespace and prints the case name on failure
// instead of the object's bytes.
void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

// The entry saved when neither side has user text. Expected files are compared as strings, so keys
// stand in sorted order, as the JSON library writes them.
const std::string EMPTY_USER = R"("user":{"at":0,"text":""})";

// DIR and EMPTY_USER are copied in during static initialization and must stay defined above. In
// "both changed merge" the base is a, b; the local file adds c and the service replaces b with d,
// giving a, d, c, sent with the service's stamp 8 and saved with the reply's stamp 101. A missing
// stamp is saved as 0, yet must not match the 0 of an absent base. In the last row memory keeps
// its old base at 7 because its write was skipped, while user still goes out.
const MemoryCase CASES[] = {
    {"first run takes the service text", std::nullopt, std::nullopt, std::nullopt, svc("a\n", 5), "a\n", std::nullopt,
     {}, R"({"memory":{"at":5,"text":"a\n"},)" + EMPTY_USER + "}"},
    {"first run sends local text", "x\n", std::nullopt, std::nullopt, svc("", 0), "x\n", std::nullopt,
     {R"({"base":0,"file":"memory","text":"x\n"})"}, R"({"memory":{"at":101,"text":"x\n"},)" + EMPTY_USER + "}"},
    {"local change on an unchanged service copy", "a\nb\n", std::nullopt, R"({"memory":{"at":7,"text":"a\n"}})",
     svc("a\n", 7), "a\nb\n", std::nullopt, {R"({"base":7,"file":"memory","text":"a\nb\n"})"},
     R"({"memory":{"at":101,"text":"a\nb\n"},)" + EMPTY_USER + "}"},
    {"both changed merge", "a\nb\nc\n", "u\n", R"({"memory":{"at":7,"text":"a\nb\n"},"user":{"at":3,"text":"u\n"}})",
     svc("a\nd\n", 8, "u\n", 3), "a\nd\nc\n", "u\n", {R"({"base":8,"file":"memory","text":"a\nd\nc\n"})"},
     R"({"memory":{"at":101,"text":"a\nd\nc\n"},"user":{"at":3,"text":"u\n"}})"},
    {"equal texts refresh the base", "z\n", std::nullopt, R"({"memory":{"at":1,"text":"old"}})", svc("z\n", 9), "z\n",
     std::nullopt, {}, R"({"memory":{"at":9,"text":"z\n"},)" + EMPTY_USER + "}"},
    {"invalid base reads as empty", std::nullopt, std::nullopt, "{not json", svc("a\n", 5), "a\n", std::nullopt, {},
     R"({"memory":{"at":5,"text":"a\n"},)" + EMPTY_USER + "}"},
    {"non-object base reads as empty", std::nullopt, std::nullopt, "[1]", svc("a\n", 5), "a\n", std::nullopt, {},
     R"({"memory":{"at":5,"text":"a\n"},)" + EMPTY_USER + "}"},
    {"unknown entries kept", std::nullopt, std::nullopt, R"({"notes":{"x":[1]},"memory":{"at":"5","text":7}})",
     svc("", 0), std::nullopt, std::nullopt, {}, R"({"memory":{"at":0,"text":""},"notes":{"x":[1]},)" + EMPTY_USER + "}"},
    {"failed PUT leaves user and the base", "x\n", "u\n", R"({"keep":1})", svc("", 0), "x\n", "u\n",
     {R"({"base":0,"file":"memory","text":"x\n"})"}, std::nullopt, "memory"},
    {"unreadable MEMORY.md sends nothing", DIR, "u\n", R"({"keep":1})", svc("s\n", 5), DIR, "u\n", {}, std::nullopt},
    {"MEMORY.md not UTF-8 sends nothing", "a\xff\n", "u\n", R"({"memory":{"at":3,"text":"a\n"}})", svc("a\n", 3),
     "a\xff\n", "u\n", {}, std::nullopt},
    {"service text without a stamp is not taken for unchanged", "", std::nullopt, std::nullopt, svc("s\n", std::nullopt),
     "s\n", std::nullopt, {}, R"({"memory":{"at":0,"text":"s\n"},)" + EMPTY_USER + "}"},
    {"service text without a stamp is merged with local", "l\n", std::nullopt, std::nullopt, svc("s\n", std::nullopt),
     "s\nl\n", std::nullopt, {R"({"base":0,"file":"memory","text":"s\nl\n"})"},
     R"({"memory":{"at":101,"text":"s\nl\n"},)" + EMPTY_USER + "}"},
    {"file changed before the write is skipped", "a\n", "u\n",
     R"({"memory":{"at":7,"text":"a\n"},"user":{"at":1,"text":""}})", svc("a\nb\n", 8, "", 1), "a\nmine\n", "u\n",
     {R"({"base":1,"file":"user","text":"u\n"})"}, R"({"memory":{"at":7,"text":"a\n"},"user":{"at":101,"text":"u\n"}})",
     "", "a\nmine\n"},
};

class RemoteMemoryTest : public RemoteTest, public ::testing::WithParamInterface<MemoryCase> {
 protected:
  // Binary mode keeps the bytes exact, including the invalid \xff of one case.
  void put_file(const std::string& name, const std::optional<std::string>& text) {
    if (!text) return;
    if (*text == DIR) fs::create_directories(home() / name);
    else std::ofstream(home() / name, std::ios::binary) << *text;
  }
  std::optional<std::string> file(const std::string& name) {
    // exists() is true for a directory too, so this test has to come first.
    if (fs::is_directory(home() / name)) return DIR;
    if (!fs::exists(home() / name)) return std::nullopt;
    std::ifstream in(home() / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::vector<std::string> put_bodies() {
    std::vector<std::string> out;
    for (auto& r : service->requests(MEMORY))
      if (r.method == "PUT") out.push_back(r.body);
    return out;
  }
};

}  // namespace

TEST_P(RemoteMemoryTest, Run) {
  const MemoryCase& c = GetParam();
  put_file("MEMORY.md", c.memory);
  put_file("USER.md", c.user);
  put_file("memory-sync.json", c.base);
  // The reply is scripted before the sync starts, because fetching it is the first request the
  // sync makes.
  service->set_memory_reply({.body = c.service});
  if (!c.fail_put.empty()) service->fail_put(c.fail_put);
  if (c.changed_before_write)
    remote.setup.before_memory_write = [&](std::string_view name) {
      // The hook gets the entry's name, so the competing write hits MEMORY.md and leaves the user
      // entry to sync normally.
      if (name == "memory") std::ofstream(home() / "MEMORY.md", std::ios::binary) << *c.changed_before_write;
    };
  run_memory_sync(remote.setup);
  EXPECT_EQ(file("MEMORY.md"), c.memory_after);
  EXPECT_EQ(file("USER.md"), c.user_after);
  EXPECT_EQ(put_bodies(), c.puts);
  // Falling back to c.base checks that a failed or skipped sync left the saved file byte for byte
  // as it was.
  EXPECT_EQ(file("memory-sync.json"), c.base_after ? c.base_after : c.base);
  // front() needs a recorded request, so every row must reach the fetch, even the one whose
  // MEMORY.md is a directory.
  EXPECT_EQ(service->requests(MEMORY).front().method, "GET");
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteMemoryTest, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // GoogleTest accepts letters, digits and underscores here: "MEMORY.md
                           // not UTF-8" becomes "MEMORY_md_not_UTF_8". The cast matters because
                           // isalnum() is undefined for negative char values.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

class RemoteMemoryFilesTest : public RemoteTest {};

// A sync that spans a sign-out, or a sign-out and a sign-in as another
// account, stops where it notices: what it fetched for the old account is
// neither written here nor sent under the new one, and the forgotten base
// stays forgotten.
TEST_F(RemoteMemoryFilesTest, ASyncThatSpansAnAccountChangeStops) {
  struct Case {
    const char* name;
    std::string local;
    std::optional<std::string> base;
    std::string service;
    bool during_fetch;  // the account changes while the GET is answered, else just before the file write
    std::optional<std::string> next;  // signed in as this afterwards; none: signed out
  };
  // With stamp 7 as the base, svc("a\n", 7) is an unchanged service copy and svc("a\nd\n", 8) a
  // newer one.
  const std::string agreed = R"({"memory":{"at":7,"text":"a\n"}})";
  // The first two rows would end in a file write, so the account changes in the write hook. The
  // last two have a local change on an unchanged service copy and would end in a PUT, so it
  // changes during the GET.
  const Case cases[] = {
      {"signed out before taking the service text", "a\n", agreed, svc("a\nd\n", 8), false, std::nullopt},
      {"another account before the merge is written", "local line\n", std::nullopt,
       svc("A secret from account A\n", 5), false, "bv_other"},
      {"another account before the update", "a\nb\n", agreed, svc("a\n", 7), true, "bv_other"},
      {"signed out before the update", "a\nb\n", agreed, svc("a\n", 7), true, std::nullopt},
  };
  // Both tokens are accepted, so a PUT sent under the new account would not be hidden by a
  // refusal.
  service->accept_tokens({"bv_test", "bv_other"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in("bv_test");
    std::ofstream(home() / "MEMORY.md", std::ios::binary) << c.local;
    // A row without a base relies on the previous one having ended with memory-sync.json deleted,
    // as asserted at the end of the loop.
    if (c.base) std::ofstream(home() / "memory-sync.json", std::ios::binary) << *c.base;
    auto change_account = [&] {
      sign_out_and_forget_memory_sync();
      if (c.next) EXPECT_TRUE(write_account(*c.next));
    };
    service->http().on(MEMORY, [&](const CapturedRequest& r) {
      if (c.during_fetch && r.method == "GET") change_account();
      return FakeResponse{.body = r.method == "GET" ? c.service : R"({"at":101})"};
    });
    remote.setup.before_memory_write = [&](std::string_view) {
      if (!c.during_fetch) change_account();
    };
    // The service's record grows across the rows, so the requests of this one are counted as a
    // difference.
    const size_t before = service->count(MEMORY);
    run_memory_sync(remote.setup);
    EXPECT_EQ(read_file_bytes(home() / "MEMORY.md").value_or(""), c.local);
    auto calls = service->requests(MEMORY);
    EXPECT_EQ(calls.size() - before, 1u) << "only the fetch; last call " << calls.back().method << " "
                                         << calls.back().header("authorization").value_or("") << " "
                                         << calls.back().body;
    EXPECT_EQ(calls.back().method, "GET");
    EXPECT_EQ(calls.back().header("authorization"), "Bearer bv_test");
    EXPECT_FALSE(fs::exists(home() / "memory-sync.json"));
  }
}

TEST_F(RemoteMemoryFilesTest, FailedFetchWritesNothingAndWrittenFilesArePrivate) {
  // An error status, JSON that is not an object and text that is not JSON must all leave the disk
  // untouched.
  for (const FakeResponse& bad : {FakeResponse{.status = 500, .body = "{}"}, FakeResponse{.body = "[]"},
                                  FakeResponse{.body = "nope"}}) {
    service->set_memory_reply(bad);
    run_memory_sync(remote.setup);
    EXPECT_FALSE(fs::exists(home() / "memory-sync.json")) << bad.body;
    EXPECT_FALSE(fs::exists(home() / "MEMORY.md"));
  }
  std::ofstream(home() / "USER.md") << "mine\n";
  // USER.md starts out readable by others and differs from the service text with no base, so the
  // merge rewrites it and must tighten its mode to 0600.
  fs::permissions(home() / "USER.md", fs::perms(0644));
  service->set_memory_reply({.body = svc("a\n", 5, "theirs\n", 6)});
  run_memory_sync(remote.setup);
  for (const char* name : {"MEMORY.md", "USER.md", "memory-sync.json"}) {
    struct stat st{};
    ASSERT_EQ(::stat((home() / name).c_str(), &st), 0) << name;
    // The mask removes the file type bits: a regular file's 0100600 becomes 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  forget_memory_sync();
  EXPECT_FALSE(fs::exists(home() / "memory-sync.json"));
  forget_memory_sync();  // nothing to delete is fine
}

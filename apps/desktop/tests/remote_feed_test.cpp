// What the desk publishes to remote clients, without a network: patches of
// watched transcripts, the session list, the composer record, the gates that
// pace them and the pairing code's expiry. The desk's end of the link is
// built by hand; the test reads the outbox where the push thread would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <random>

#include "base/text.h"
#include "desk/mod/desk.h"
#include "desk/mod/session.h"
#include "desk/remote/feed.h"
#include "store.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

using namespace brinvel::testing;

// Drives remote_feed by hand: a test sets the frame time, calls feed() and gets the messages that
// frame put in the outbox. What remote clients ask for goes in through the shared record, and what
// the desk keeps for them is read back from it.
class RemoteFeedTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // The pairing code expires by this clock, while the feed's gates go by `desk.now`. The two are
    // moved separately.
    clock = std::make_shared<FakeClock>();
    desk.remote.setup.clock = clock;
    outbox = std::make_shared<Channel<json>>();
    desk.remote.link = RemoteDesk{.commands = ChannelEnd<json>(std::make_shared<Channel<json>>()),
                                  .outbox = ChannelEnd<json>(outbox),
                                  .shared = desk.remote.shared};
  }

  // One feed at frame time `t`; the messages it handed to the outbox.
  std::vector<json> feed(double t) {
    // The frame time has to be set first, because the feed compares it with the time of its last
    // publication.
    desk.now = t;
    remote_feed(desk);
    std::vector<json> out;
    while (auto m = outbox->try_recv()) out.push_back(std::move(*m));
    return out;
  }
  // The next feed, one second after the last.
  std::vector<json> next_feed() { return feed(time += 1.0); }

  // Replaces both lists under the record's lock, so calling it with no ids stops watching
  // everything.
  void watch(std::vector<std::string> ids, std::set<std::string> fresh = {}) {
    desk.remote.shared->with([&](RemoteShared& s) {
      s.watch = std::move(ids);
      s.fresh = std::move(fresh);
    });
  }
  // Returns a copy, so a test can look at it without holding the lock and it does not change with
  // later feeds.
  RemoteShared shared() { return desk.remote.shared->get(); }

  // Puts the session in the list directly, without a send. An empty `id` leaves it without one,
  // like a session that has not started. The reference may go stale when another session is added
  // to the same list.
  DeskSession& add(bool code, std::string id, std::string title = "t") {
    DeskSession s;
    s.code = code;
    s.title = std::move(title);
    if (!id.empty()) s.id = std::move(id);
    auto& list = code ? desk.code_sessions : desk.chats;
    list.push_back(std::move(s));
    return list.back();
  }

  // A feed may also send the session list; this keeps the transcript patches and leaves out the
  // rest.
  static std::vector<json> patches(const std::vector<json>& messages) {
    std::vector<json> out;
    for (const json& m : messages)
      if (m.contains("patch")) out.push_back(m["patch"]);
    return out;
  }

  Desk desk;
  std::shared_ptr<FakeClock> clock;
  std::shared_ptr<Channel<json>> outbox;
  double time = 0;
};

// The kinds repeat every four entries, so an index tells the kind: 4 is a User, 7 a Tool and 902
// an Approval. The steps of the next test rely on this when they edit those entries.
std::vector<TranscriptEntry> numbered_entries(size_t n) {
  std::vector<TranscriptEntry> out;
  for (size_t i = 0; i < n; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: out.push_back(entry::User{"question " + n}); break;
      case 1: out.push_back(entry::Assistant{"answer " + n, ""}); break;
      case 2: out.push_back(entry::Approval{"bash", {{"command", "ls " + n}}, 1}); break;
      default: out.push_back(entry::Tool{"call" + n, "read_file", {{"path", "f" + n}}, "text", false, false});
    }
  }
  return out;
}

// One watched session through a run of feeds, each changing one thing.
TEST_F(RemoteFeedTest, WatchedSessionsGetFullThenIncrementalPatches) {
  DeskSession& s = add(false, "s1", "Big");
  s.transcript = numbered_entries(1000);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> watch = {"s1"};
    std::set<std::string> fresh = {};
    // Expected patch: none, or full with "offset", or incremental with "from"; and the entry count.
    enum { NONE, FULL, FROM } kind;
    // The index of the first entry sent, whether the patch calls it "offset" or "from".
    size_t at = 0;
    size_t count = 0;
  };
  auto nothing = [] {};
  // The steps build on each other, so their order matters. A full patch holds the last 400
  // entries: of 1000 it starts at 600, of 1001 at 601, of 700 at 300. A change inside that window
  // is sent from the changed entry on, so entry 902 of 1000 gives 98 entries; a change before it,
  // such as entry 4, needs a full patch.
  const std::vector<Step> steps = {
      {"no record yet", nothing, {"s1"}, {}, Step::FULL, 600, 400},
      {"nothing changed", nothing, {"s1"}, {}, Step::NONE},
      {"only busy changed", [&] { s.busy = true; }, {"s1"}, {}, Step::FROM, 1000, 0},
      {"an approval answered in the window", [&] { std::get<entry::Approval>(s.transcript[902]).answer = 0; },
       {"s1"}, {}, Step::FROM, 902, 98},
      {"a change before the last 400", [&] { std::get<entry::User>(s.transcript[4]).text = "edited"; }, {"s1"}, {},
       Step::FULL, 600, 400},
      {"one entry appended", [&] { s.transcript.push_back(entry::Notice{"n"}); }, {"s1"}, {}, Step::FROM, 1000, 1},
      {"the last entry grows", [&] { std::get<entry::Notice>(s.transcript.back()).text += "more"; }, {"s1"}, {},
       Step::FROM, 1000, 1},
      {"asked afresh", nothing, {"s1"}, {"s1"}, Step::FULL, 601, 400},
      {"after the fresh one, nothing", nothing, {"s1"}, {}, Step::NONE},
      // A change that the JSON form does not show is no change.
      {"only a local flag changed", [&] { std::get<entry::Tool>(s.transcript[7]).expanded = true; }, {"s1"}, {},
       Step::NONE},
      {"entries removed", [&] { s.transcript.resize(700); }, {"s1"}, {}, Step::FROM, 700, 0},
      {"an id that matches nothing is skipped", nothing, {"nobody", "s1"}, {}, Step::NONE},
      {"no longer watched", nothing, {}, {}, Step::NONE},
      {"watched again: the record was pruned", nothing, {"s1"}, {}, Step::FULL, 300, 400},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The change is made before the feed runs, so one frame sees the new transcript together with
    // the new watch list.
    step.change();
    watch(step.watch, step.fresh);
    std::vector<json> got = patches(next_feed());
    if (step.kind == Step::NONE) {
      EXPECT_TRUE(got.empty()) << json(got).dump().substr(0, 300);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    const json& p = got[0];
    EXPECT_EQ(p["session"], "s1");
    // The summary includes the busy flag. That is why a change of it alone gives a patch, with
    // "from" at the end of the transcript and no entries.
    EXPECT_EQ(p["meta"], session_summary_json(s.title, false, s.busy, false, s.todos, 0));
    if (step.kind == Step::FULL) {
      EXPECT_EQ(p["full"], true);
      EXPECT_EQ(p["offset"], step.at);
      EXPECT_FALSE(p.contains("from"));
    } else {
      EXPECT_EQ(p["from"], step.at);
      EXPECT_FALSE(p.contains("full"));
      EXPECT_FALSE(p.contains("offset"));
    }
    ASSERT_EQ(p["entries"].size(), step.count);
    // Entry i of the patch is entry `at` + i of the transcript, for both kinds of patch.
    for (size_t i = 0; i < step.count; ++i)
      ASSERT_EQ(p["entries"][i], transcript_entry_json(s.transcript[step.at + i])) << i;
  }
  // Watching again after the record was pruned has created a new one under the session's id.
  EXPECT_TRUE(desk.remote.link->sent_patches.contains("s1"));
}

// The patches of the cached feed against the plain rule (serialise every
// entry, compare with what was sent last), over random edits.
TEST_F(RemoteFeedTest, CachedPatchesMatchTheUncachedRule) {
  DeskSession& s = add(true, "c1");
  // More than 400 entries, so that 50 lie before the window and edits can fall on either side of
  // its start.
  s.transcript = numbered_entries(450);
  // The test's own record of what was sent last, kept apart from the one the feed holds.
  std::optional<PreviousPublish> sent;
  // A fixed seed, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Taken before the edit. The transcript may shrink, so the cases that index or cut it check
    // `n` first.
    const size_t n = s.transcript.size();
    bool fresh = false;
    switch (rng() % 8) {
      case 0: s.transcript.push_back(entry::Assistant{"new " + std::to_string(round), ""}); break;
      case 1:
        // The text has two possible values, so a replacement sometimes equals what was there and
        // must then cause no patch.
        if (n) s.transcript[rng() % n] = entry::Error{"x" + std::to_string(rng() % 2)};
        break;
      case 2:
        // Aims at the last ten entries, or fewer in a short transcript, so that edits near the end
        // come up often.
        if (n) s.transcript[n - 1 - rng() % std::min<size_t>(n, 10)] = entry::Notice{std::to_string(rng() % 3)};
        break;
      case 3:
        if (n > 5) s.transcript.resize(n - rng() % 5);
        // Removes between zero and four entries; removing none is one more round without a change.
        break;
      case 4: s.busy = !s.busy; break;
      case 5: fresh = true; break;
      case 6:
        if (n) s.transcript[rng() % n] = entry::Tool{"id", "read_file", {{"path", "a"}}, "out", false, rng() % 2 == 0};
        break;
      default: break;
    }
    watch({"c1"}, fresh ? std::set<std::string>{"c1"} : std::set<std::string>{});
    std::vector<json> got = patches(next_feed());

    // The plain rule.
    std::vector<json> entries;
    for (const auto& e : s.transcript) entries.push_back(transcript_entry_json(e));
    const json meta = session_summary_json(s.title, true, s.busy, false, s.todos, 0);
    // Asking afresh forgets the last publication, which forces a full patch even when nothing
    // changed.
    if (fresh) sent.reset();
    // Status 2 means nothing to send and status 1 a full patch. With 0, `p` is the number of
    // leading entries that are unchanged.
    const auto [p, status] = common_prefix_len(sent, entries, meta);
    const size_t total = entries.size();
    const size_t start = total > 400 ? total - 400 : 0;
    std::optional<json> want;
    // With 450 entries the window starts at 50. A first difference at 49 lies before it and needs
    // a full patch; one at 50 is sent as "from" 50 with 400 entries.
    if (status == 1 || (status == 0 && p < start))
      want = json{{"session", "c1"}, {"full", true}, {"offset", start},
                  {"entries", std::vector<json>(entries.begin() + start, entries.end())}, {"meta", meta}};
    else if (status == 0)
      want = json{{"session", "c1"}, {"from", p}, {"entries", std::vector<json>(entries.begin() + p, entries.end())},
                  {"meta", meta}};
    // The record moves on only when something was sent, so the next round compares with what the
    // client has.
    if (status != 2) sent = PreviousPublish{entries, meta};

    // A round gives one patch or none; the session list the feed may also send has been filtered
    // out.
    ASSERT_EQ(got.size(), want ? 1u : 0u);
    if (want) {
      ASSERT_EQ(got[0], *want);
    }
  }
}

TEST_F(RemoteFeedTest, FolderNames) {
  struct Row {
    std::string path;
    std::string name;
  };
  // A trailing slash or "." is ignored, while the root and a path ending in ".." have no name.
  // Valid UTF-8 is kept, and a byte that is not valid becomes U+FFFD, so the name can go into
  // JSON.
  const std::vector<Row> rows = {
      {"/home/ada/proj", "proj"},       {"/home/ada/proj/", "proj"}, {"/home/ada/proj/.", "proj"},
      {"/", ""},                        {"/home/..", ""},            {"relative/app", "app"},
      {"/srv/caf\xc3\xa9", "caf\u00e9"}, {"/srv/bad\xff", "bad\ufffd"}, {"", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(folder_display_name(row.path), row.name) << row.path;
}

TEST_F(RemoteFeedTest, SessionListRowsAndLimit) {
  const fs::path sessions = home_dir() / "sessions";
  // Creates an empty history file and sets its modification time, which the list publishes as
  // "updated" in whole seconds.
  auto touch = [&](const std::string& id, int64_t seconds) {
    const fs::path f = sessions / (id + ".jsonl");
    std::ofstream(f) << "";
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  };
  // This chat has its optional fields filled in so that its row shows them; the code session after
  // it shows the defaults.
  DeskSession& chat = add(false, "a1", "Hello");
  chat.parent = "p0";
  chat.starred = true;
  chat.remote = true;
  chat.busy = true;
  // An unanswered reply is what makes the row say "waiting".
  chat.pending_reply = ReplySender<bool>(make_reply<bool>());
  touch("a1", 1'700'000'123);
  // A session without an id can't be addressed by a client, so it is left out and the list has
  // three rows, not four.
  add(false, "", "no id yet");
  DeskSession& code = add(true, "b1", "Code");
  code.folder = "/work/proj";
  touch("b1", -5);  // before 1970
  DeskSession& root = add(true, "b2", "Root");
  root.folder = "/";
  // Zero is a valid time and is published as 0, whereas the time before it in b1 becomes null.
  touch("b2", 0);
  // Keyed by the desk's id; the value comes out as "req" in the row of b1.
  desk.remote.link->remote_requests["b1"] = "client-7";

  std::vector<json> first = next_feed();
  ASSERT_EQ(first.size(), 1u);
  // Copied, because the shared record is compared with it again after the next feed.
  const json list = first[0]["sessions"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (json{{"id", "a1"}, {"title", "Hello"}, {"kind", "chat"}, {"folder", nullptr},
                           {"busy", true}, {"waiting", true}, {"starred", true}, {"remote", true},
                           {"updated", 1'700'000'123}, {"parent", "p0"}, {"req", nullptr}}));
  EXPECT_EQ(list[1], (json{{"id", "b1"}, {"title", "Code"}, {"kind", "code"}, {"folder", "proj"},
                           {"busy", false}, {"waiting", false}, {"starred", false}, {"remote", false},
                           {"updated", nullptr}, {"parent", nullptr}, {"req", "client-7"}}));
  EXPECT_EQ(list[2]["folder"], "");
  EXPECT_EQ(list[2]["updated"], 0);
  EXPECT_EQ(shared().sessions, list);

  // The same list again: no message, but the shared record is refreshed.
  desk.remote.shared->with([](RemoteShared& s) { s.sessions = nullptr; });
  EXPECT_TRUE(next_feed().empty());
  EXPECT_EQ(shared().sessions, list);

  // A missing history file reads as null; a change sends the list again.
  fs::remove(sessions / "a1.jsonl");
  std::vector<json> changed = next_feed();
  // The list is sent whole when one of its rows changes.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0]["sessions"][0]["updated"], nullptr);

  // 350 sessions with ids and 10 without: the first 300 with ids, chats first.
  desk.chats.clear();
  desk.code_sessions.clear();
  for (int i = 0; i < 200; ++i) add(false, "chat" + std::to_string(i));
  // Half of the sessions without an id go to each list, so the ones in the chat list would take up
  // places before the code sessions if they were counted.
  for (int i = 0; i < 10; ++i) add(i % 2 == 0, "");
  for (int i = 0; i < 150; ++i) add(true, "code" + std::to_string(i));
  std::vector<json> big = next_feed();
  ASSERT_EQ(big.size(), 1u);
  const json& rows = big[0]["sessions"];
  // The 200 chats come first and leave room for 100 code sessions, so the last row is "code99".
  ASSERT_EQ(rows.size(), FEED_SESSION_LIMIT);
  EXPECT_EQ(rows[0]["id"], "chat0");
  EXPECT_EQ(rows[199]["id"], "chat199");
  EXPECT_EQ(rows[200]["id"], "code0");
  EXPECT_EQ(rows[299]["id"], "code99");
}

TEST_F(RemoteFeedTest, ComposerRecord) {
  // More skills than the command list holds. The numbers are padded to three digits so that
  // sorting by name keeps them in order.
  for (int i = 0; i < 250; ++i)
    ASSERT_TRUE(save_skill(home_dir(), fmt::format("skill-{:03}", i), "Does thing " + std::to_string(i), "body"));
  // 300 characters of two and three bytes each.
  std::string long_description;
  // Each round adds two characters in five bytes, 300 characters in 750 bytes altogether, so a cut
  // that counted bytes would give a different text.
  for (int i = 0; i < 150; ++i) long_description += "\u00e9\u4e2d";
  // Sorts before the "skill-" names, which puts it directly after the built-in commands.
  ASSERT_TRUE(save_skill(home_dir(), "aaa-first", long_description, "body"));
  TempDir folders;
  fs::create_directory(folders.path() / "one");
  folders.write("a-file", "x");
  desk.recent_folders = {folders.path() / "one", folders.path() / "gone", folders.path() / "a-file",
                         folders.path()};
  desk.settings.model = 4;
  desk.settings.code_model = 17;
  desk.settings.effort = 2;
  // Outside the known modes; the composer shows it as "auto".
  desk.settings.perm = 9;

  // Later than five seconds, because the composer is not filled before its own gate opens.
  feed(5.5);
  const RemoteShared s = shared();
  const json& c = s.composer;
  ASSERT_TRUE(c.is_object());
  // The checks below touch each of these keys, so a ninth one would go unnoticed without this
  // count.
  EXPECT_EQ(c.size(), 8u);
  ASSERT_EQ(c["models"].size(), MODELS.size());
  for (size_t i = 0; i < MODELS.size(); ++i) {
    // Ids are the index as text, the form in which a prompt command has to name its model.
    EXPECT_EQ(c["models"][i]["id"], std::to_string(i));
    EXPECT_EQ(c["models"][i]["label"], MODELS[i].label);
    EXPECT_EQ(c["models"][i]["sub"], MODELS[i].note);
    EXPECT_EQ(c["models"][i]["ready"], provider_ready(MODELS[i].provider));
  }
  EXPECT_EQ(c["model"], "4");
  EXPECT_EQ(c["codeModel"], "17");
  EXPECT_EQ(c["efforts"], json({"low", "medium", "high", "max"}));
  // Effort is an index into the list above: 2 gives "high".
  EXPECT_EQ(c["effort"], "high");
  EXPECT_EQ(c["mode"], "auto");
  EXPECT_EQ(c["modes"][1], (json{{"id", "auto-edit"}, {"label", "Accept edits"},
                                 {"sub", "Automatically accept all file edits"}}));
  const json& commands = c["commands"];
  // Five built-in commands, "aaa-first" and then skill-000 to skill-193 make 200; the other 56
  // skills are cut off.
  ASSERT_EQ(commands.size(), COMMAND_LIMIT);
  for (size_t i = 0; i < QUICK_ACTIONS.size(); ++i)
    EXPECT_EQ(commands[i], (json{{"name", QUICK_ACTIONS[i].name}, {"sub", QUICK_ACTIONS[i].description},
                                 {"builtin", true}}));
  EXPECT_EQ(commands[5]["name"], "aaa-first");
  EXPECT_EQ(commands[5]["builtin"], false);
  const std::string sub = commands[5]["sub"];
  // Counted in characters, not bytes, and compared below with the same cut made by take_chars.
  EXPECT_EQ(char_count(sub), COMMAND_SUB_CHARS);
  EXPECT_EQ(sub, std::string(take_chars(long_description, COMMAND_SUB_CHARS)));
  EXPECT_EQ(commands[6]["name"], "skill-000");
  EXPECT_EQ(commands[199]["name"], "skill-193");
  // Missing folders and plain files are dropped, and those that remain keep the order of the
  // recent list.
  EXPECT_EQ(s.folders, (std::vector<std::string>{(folders.path() / "one").string(), folders.path().string()}));
}

// The 0.6 s gate for every publication, the strict 5 s gate for the
// composer, and the pairing code dropped in every frame, gated or not.
TEST_F(RemoteFeedTest, GatesAndPairingExpiry) {
  const int64_t expires = clock->steady_ms() + 1'000;
  desk.remote.shared->with([&](RemoteShared& s) {
    s.pair_code = "ABCD-1234";
    s.pair_expires = expires;
  });
  struct Step {
    double t;
    // Zero is the exact moment of expiry, when the code is still kept; one millisecond later it is
    // gone.
    int64_t clock_ms;  // link clock reading minus the expiry
    bool feeds;
    bool composer;
    bool code_kept;
  };
  // The 0.6-s gate opens at exactly 0.6, but 1.125 is only 0.525 after that. The composer's gate
  // needs more than five seconds: 5.0 is not enough and 5.75 is, then 10.75 is exactly five later
  // and fails, and 11.5 passes. The code goes at 1.125, a frame that publishes nothing.
  const std::vector<Step> steps = {
      {0.5, -500, false, false, true},  {0.6, 0, true, false, true},     {1.125, 1, false, false, false},
      {5.0, 2, true, false, false},     {5.75, 3, true, true, false},    {6.25, 4, false, false, false},
      {10.75, 5, true, false, false},   {11.5, 6, true, true, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.t);
    // The clock moves by an amount, not to a time, so the step's target is turned into a distance
    // from the current reading.
    clock->advance_ms(expires + step.clock_ms - clock->steady_ms());
    // Both records are cleared before the frame, so finding one filled afterwards proves that this
    // frame wrote it.
    desk.remote.shared->with([](RemoteShared& s) {
      s.sessions = nullptr;
      s.composer = nullptr;
    });
    feed(step.t);
    const RemoteShared s = shared();
    EXPECT_EQ(s.sessions.is_array(), step.feeds);
    EXPECT_EQ(s.composer.is_object(), step.composer);
    EXPECT_EQ(s.pair_code.has_value(), step.code_kept);
    // The code and its expiry are dropped together, so neither is left without the other.
    EXPECT_EQ(s.pair_expires.has_value(), step.code_kept);
  }
}

TEST_F(RemoteFeedTest, WithoutAnOutboxMessagesAreDroppedAndTheRecordStillFilled) {
  add(false, "a1");
  watch({"a1"});
  // The desk still holds its end, but the channel takes no more messages.
  outbox->close();
  EXPECT_TRUE(next_feed().empty());
  EXPECT_EQ(shared().sessions.size(), 1u);
  // Now the link has no outbox at all. A second session is added so that a refreshed record can be
  // told from the old one by its size.
  desk.remote.link->outbox.reset();
  add(false, "a2");
  EXPECT_TRUE(next_feed().empty());
  EXPECT_EQ(shared().sessions.size(), 2u);
}

// A transcript that can't be loaded is published with its Error entry.
TEST_F(RemoteFeedTest, WatchingLoadsTheTranscript) {
  const fs::path file = home_dir() / "sessions" / "bad1.jsonl";
  // The first line can't be parsed while the second is a valid message, so the test also shows
  // what becomes of the lines after a bad one.
  std::ofstream(file) << "{not json\n{\"role\":\"user\",\"content\":\"hi\"}\n";
  DeskSession& s = add(false, "bad1");
  // Marks the transcript as not yet read from disk; being watched is what makes the feed load it.
  s.transcript_loaded = false;
  watch({"bad1"});
  std::vector<json> got = patches(next_feed());
  ASSERT_EQ(got.size(), 1u);
  // The error stands alone: the valid second line does not appear.
  ASSERT_EQ(got[0]["entries"].size(), 1u);
  EXPECT_EQ(got[0]["entries"][0]["t"], "error");
  // The flag is set after a failed load as well.
  EXPECT_TRUE(s.transcript_loaded);
}

}  // namespace
}  // namespace brinvel

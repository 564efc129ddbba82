// Commands from remote clients applied on a headless desk: every value a
// command can carry, the session each kind acts on, who may act, and the
// state the desk keeps (tabs, desk.json, the requests already applied).
// Worker threads are never started: a send leaves its request in the
// session's channel, where the test reads what the worker would get.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <mutex>

#include "desk/mod/desk.h"
#include "desk/mod/run.h"
#include "desk/mod/session.h"
#include "desk/mod/tabs.h"
#include "base/text.h"
#include "desk/remote/commands.h"
#include "store.h"
#include "support/fake_provider.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

using namespace brinvel::testing;

// A small PNG data URL for the rows that need an image the desk accepts;
// ImagesAreReadAndOversizedOnesSkipped counts it as one image block.
const std::string IMAGE = "data:image/png;base64,iVBORw0KGgo=";

class RemoteCommandsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    // The hook captures `this`, so TearDown has to clear it before the fixture goes away. With
    // `provider_ready` false it fails the way a missing key would, which makes a first send fail.
    set_provider_factory_for_tests([this](uint64_t index, std::string_view) -> Result<ProviderHandle> {
      built.push_back(index);
      if (!provider_ready) return fail("Add an API key first");
      return std::make_shared<FakeProvider>();
    });
    // The body is kept instead of run, and true reports the worker as started. Requests therefore
    // stay in the channel for the test to read, and the size of `bodies` counts the workers
    // started so far.
    set_worker_spawner_for_tests([this](std::function<void()> body) {
      bodies.push_back(std::move(body));
      return true;
    });
    // The channel is shared: the desk's link reads from it while the test keeps `inbox` to send
    // into it.
    auto commands = std::make_shared<Channel<json>>();
    inbox = commands;
    // The two model settings differ so that an expected index shows which one was used: 3 for a
    // chat, 5 for a code session.
    desk.settings.model = 3;
    desk.settings.code_model = 5;
    desk.settings.effort = 1;
    desk.settings.perm = 0;
    desk.settings.chat_free_browse = false;
    desk.now = 7.0;
    desk.remote.link = RemoteDesk{.commands = ChannelEnd<json>(commands),
                                  .outbox = ChannelEnd<json>(std::make_shared<Channel<json>>()),
                                  .shared = desk.remote.shared};
  }

  // Sessions are retired while the lists still own them, then the kept bodies are dropped, and the
  // hooks that point into this fixture are cleared last.
  void TearDown() override {
    for (auto* list : {&desk.chats, &desk.code_sessions})
      for (DeskSession& s : *list) retire_session(s);
    desk.chats.clear();
    desk.code_sessions.clear();
    bodies.clear();
    set_provider_factory_for_tests({});
    set_worker_spawner_for_tests({});
    TempHomeTest::TearDown();
  }

  // The whole batch is queued before a single apply call, so its commands meet in one frame. The
  // result of that call is ignored; a batch too large for one frame needs a loop like the one in
  // the flood test.
  void run(std::vector<json> commands) {
    for (json& c : commands) inbox->send(std::move(c));
    apply_remote_commands(desk);
  }

  // A session at the end of its list whose agent has started (so it has an
  // id); the first request is taken off its channel.
  DeskSession& add_session(bool code, bool remote = true) {
    // The returned reference points into the desk's list, so a later insertion into the same list
    // may leave it stale. Tests that add several sessions take their references afterwards or look
    // the session up by id.
    DeskSession s;
    s.code = code;
    s.remote = remote;
    s.title = "t";
    s.folder = folder.path();
    auto& list = code ? desk.code_sessions : desk.chats;
    list.push_back(std::move(s));
    send_message(list.back(), "setup", {}, 0, "low", 0, 1.0);
    EXPECT_TRUE(list.back().id);
    // Without this the first sent() of a test would return the "setup" request instead of the one
    // its command caused.
    if (list.back().worker) list.back().worker->requests->try_recv();
    return list.back();
  }

  // Takes the oldest waiting request off the channel, so repeated calls walk through them in
  // order. No worker and an empty channel both read as nothing sent.
  static std::optional<RunRequest> sent(DeskSession& s) {
    if (!s.worker) return std::nullopt;
    return s.worker->requests->try_recv();
  }

  Desk desk;
  std::shared_ptr<Channel<json>> inbox;
  std::vector<std::function<void()>> bodies;
  std::vector<uint64_t> built;
  // Read by the provider factory at each call, so a test can switch it off after SetUp.
  bool provider_ready = true;
  TempDir folder;
};

// One prompt per row against a chat or a code session.
TEST_F(RemoteCommandsTest, PromptsCarryTheValuesWorkedOutFromTheCommand) {
  struct Row {
    const char* what;
    json command;  // merged over {"type":"prompt"}
    // Runs after the settings are put back to their defaults and before the session and command
    // are made.
    std::function<void(Desk&)> setup;
    bool code;
    std::optional<json> content;  // none: nothing sent
    // This and the two fields below are not checked when `content` is empty, so such a row holds
    // placeholders.
    uint64_t model;
    std::string effort;
    uint8_t mode;
  };
  auto none = [](Desk&) {};
  // A model counts only as text that is wholly a valid index: "7" and "+21" are taken, while "22",
  // "-1", "07x", "" and the number 7 fall back to the setting, 3. Plan mode shows up as a "/plan "
  // prefix with mode 0, and text that already starts with a slash gets no prefix. An unknown mode
  // name falls back to the perm setting, where 9 ends up as mode 2.
  const std::vector<Row> rows = {
      {"trimmed text", {{"text", " \n\u00a0hello\u3000\t"}}, none, false, json("hello"), 3, "medium", 0},
      {"whitespace only, no image", {{"text", "  \n"}}, none, false, std::nullopt, 0, "", 0},
      {"model 7 as text", {{"text", "x"}, {"model", "7"}}, none, false, json("x"), 7, "medium", 0},
      {"model with plus", {{"text", "x"}, {"model", "+21"}}, none, false, json("x"), 21, "medium", 0},
      {"model 22", {{"text", "x"}, {"model", "22"}}, none, false, json("x"), 3, "medium", 0},
      {"model -1", {{"text", "x"}, {"model", "-1"}}, none, false, json("x"), 3, "medium", 0},
      {"model 07x", {{"text", "x"}, {"model", "07x"}}, none, false, json("x"), 3, "medium", 0},
      {"model empty", {{"text", "x"}, {"model", ""}}, none, false, json("x"), 3, "medium", 0},
      {"model as number", {{"text", "x"}, {"model", 7}}, none, false, json("x"), 3, "medium", 0},
      {"code model setting", {{"text", "x"}}, none, true, json("x"), 5, "medium", 0},
      {"effort name", {{"text", "x"}, {"effort", "max"}}, none, false, json("x"), 3, "max", 0},
      {"effort unknown", {{"text", "x"}, {"effort", "huge"}}, none, false, json("x"), 3, "medium", 0},
      {"chat mode, free browse on", {{"text", "x"}}, [](Desk& d) { d.settings.chat_free_browse = true; }, false,
       json("x"), 3, "medium", 1},
      {"chat mode named", {{"text", "x"}, {"mode", "auto"}}, none, false, json("x"), 3, "medium", 2},
      {"code plan", {{"text", "write it"}, {"mode", "plan"}}, none, true, json("/plan write it"), 5, "medium", 0},
      {"code plan, slash text", {{"text", "/review"}, {"mode", "plan"}}, none, true, json("/review"), 5, "medium",
       0},
      {"code mode from perm", {{"text", "x"}, {"mode", "bogus"}}, [](Desk& d) { d.settings.perm = 9; }, true,
       json("x"), 5, "medium", 2},
      {"code plan from perm", {{"text", "go"}}, [](Desk& d) { d.settings.perm = 2; }, true, json("/plan go"), 5,
       "medium", 0},
      // Unpaired clients never get fewer approvals than the desk's own.
      {"unpaired asks auto on code", {{"text", "x"}, {"mode", "auto"}, {"paired", false}}, none, true, json("x"), 5,
       "medium", 0},
      {"unpaired asks auto on chat", {{"text", "x"}, {"mode", "auto"}, {"paired", false}},
       [](Desk& d) { d.settings.chat_free_browse = true; }, false, json("x"), 3, "medium", 1},
      {"paired asks auto on code", {{"text", "x"}, {"mode", "auto"}, {"paired", true}}, none, true, json("x"), 5,
       "medium", 2},
      {"paired not bool counts paired", {{"text", "x"}, {"mode", "auto"}, {"paired", 0}}, none, true, json("x"), 5,
       "medium", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // One desk serves all rows, and some setups change these two settings, so they are put back
    // before each row.
    desk.settings.chat_free_browse = false;
    desk.settings.perm = 0;
    row.setup(desk);
    DeskSession& s = add_session(row.code);
    json command = row.command;
    command["type"] = "prompt";
    // Commands address a session by the id the desk gave it, which exists because add_session has
    // already sent a message.
    command["session"] = *s.id;
    run({command});
    std::optional<RunRequest> req = sent(s);
    // The whitespace-only row must leave the channel empty; the others must leave a request.
    ASSERT_EQ(req.has_value(), row.content.has_value());
    if (req) {
      // The worker never runs, so nothing is appended after the user's entry and it is still the
      // last one. It shows the text as worked out, including a "/plan " prefix.
      EXPECT_EQ(std::get<entry::User>(s.transcript.back()).text, row.content->get<std::string>());
      EXPECT_EQ(req->model_index, row.model);
      EXPECT_EQ(req->effort, row.effort);
      EXPECT_EQ(req->mode, row.mode);
      EXPECT_EQ(desk.notice, "Message from your phone or browser");
    }
    // The session is retired before it is removed, and the list is emptied so that the next row
    // starts with a single session.
    retire_session(s);
    (row.code ? desk.code_sessions : desk.chats).clear();
    // The rows expect the same notice, so one left over from an earlier row would hide a missing
    // one.
    desk.notice.reset();
  }
}

TEST_F(RemoteCommandsTest, ImagesAreReadAndOversizedOnesSkipped) {
  // The prefix adds 22 characters to a payload that has the limit's length by itself, so the URL
  // as a whole is over the limit.
  const std::string huge = "data:image/png;base64," + std::string(REMOTE_IMAGE_LIMIT, 'A');
  struct Row {
    const char* what;
    json images;
    size_t blocks;  // image blocks in the content; 0: nothing sent
  };
  const std::vector<Row> rows = {
      {"one image, blank text", json::array({{{"data", IMAGE}}}), 1},
      {"oversized image skipped", json::array({{{"data", huge}, {"name", "big"}}}), 0},
      {"oversized beside a small one", json::array({{{"data", huge}}, {{"data", IMAGE}}}), 1},
      {"not an image", json::array({{{"data", "data:text/plain;base64,aGk="}}}), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DeskSession& s = add_session(false);
    // The text is blank in each row, so the images alone decide whether a request is sent.
    run({{{"type", "prompt"}, {"session", *s.id}, {"text", " \n "}, {"images", row.images}}});
    std::optional<RunRequest> req = sent(s);
    // With blank text and no usable image there is nothing to send, so zero blocks means no
    // request at all rather than an empty one.
    ASSERT_EQ(req.has_value(), row.blocks > 0);
    if (req) {
      ASSERT_TRUE(req->content.is_array());
      // Blocks are counted by not being text, so the test doesn't depend on the type name an image
      // block carries.
      size_t images = 0;
      for (const json& b : req->content)
        if (json_str(b, "type") != "text") images++;
      EXPECT_EQ(images, row.blocks);
    }
    retire_session(s);
    desk.chats.clear();
  }
}

TEST_F(RemoteCommandsTest, OverlongTextIsCutOnACharacterBoundary) {
  DeskSession& s = add_session(false);
  // Three-byte characters, so the cut falls inside one.
  std::string text;
  while (text.size() <= REMOTE_TEXT_LIMIT + 10) text += "\u20ac";
  run({{{"type", "prompt"}, {"session", *s.id}, {"text", text}}});
  std::optional<RunRequest> req = sent(s);
  ASSERT_TRUE(req);
  // Without images the content is a plain string, not an array of blocks.
  const std::string got = req->content.get<std::string>();
  EXPECT_LE(got.size(), REMOTE_TEXT_LIMIT);
  // Backing up to a boundary costs at most two bytes here. If the limit were 100, the cut would
  // leave 99 bytes, 33 whole characters; keeping 100 would split the 34th. The remainder check
  // below catches such a split.
  EXPECT_GT(got.size(), REMOTE_TEXT_LIMIT - 3);
  EXPECT_EQ(got.size() % 3, 0u);
}

TEST_F(RemoteCommandsTest, NewSessionsAreCreatedOnceAndListedFirst) {
  // The id is copied because the remote chat goes in at the front, after which this session sits
  // at another index.
  const std::string old_chat = *add_session(false).id;
  add_session(true);
  // The open tab shows the old chat, with a code view in its history.
  desk.tabs = {Tab{.view = {view_kind::CHAT, 0}, .back = {{view_kind::CODE, 0}, {view_kind::CHAT, 0}}}};
  // The desk keeps the open tab's view here as well, so both have to follow when the list shifts.
  desk.view = desk.tabs[0].view;

  run({{{"type", "new"}, {"session", "r1"}, {"text", "  Plan my week  "}, {"model", "9"}},
       {{"type", "new"}, {"session", "r1"}, {"text", "again"}}});
  // The old chat plus one new one: the second command repeats the request id "r1" and is dropped,
  // although its text differs.
  ASSERT_EQ(desk.chats.size(), 2u);
  DeskSession& chat = desk.chats[0];
  EXPECT_EQ(chat.title, "Plan my week");
  EXPECT_EQ(chat.folder, home_dir() / "chats");
  ASSERT_TRUE(chat.id);
  // The map goes from the desk's id to the client's, which lets the client recognise the session
  // it asked for.
  EXPECT_EQ(desk.remote.link->remote_requests.at(*chat.id), "r1");
  EXPECT_EQ(desk.notice, "Chat started remotely");
  std::optional<RunRequest> req = sent(chat);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->content, json("Plan my week"));
  EXPECT_EQ(req->model_index, 9u);
  // The tab still shows the old chat; the code view is untouched.
  EXPECT_EQ(desk.tabs[0].view, (DeskView{view_kind::CHAT, 1}));
  // Inserting at index 0 moved the old chat from 0 to 1, so the chat indices in the view and in
  // the tab's history go up by one. The code index stays, since that list did not grow.
  EXPECT_EQ(desk.view, (DeskView{view_kind::CHAT, 1}));
  EXPECT_EQ(desk.tabs[0].back[0], (DeskView{view_kind::CODE, 0}));
  EXPECT_EQ(desk.tabs[0].back[1], (DeskView{view_kind::CHAT, 1}));
  EXPECT_EQ(*desk.chats[1].id, old_chat);
  // The client's own id names no desk session.
  desk.notice.reset();
  run({{{"type", "prompt"}, {"session", "r1"}, {"text", "more"}}});
  EXPECT_FALSE(sent(chat));
  EXPECT_FALSE(desk.notice);
  // Saved at once.
  std::vector<DeskSession> stored = load_desk();
  // Two chats and one code session; the newest chat is stored first.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].id, chat.id);

  // Without "session": the empty id is recorded, so only the first applies.
  run({{{"type", "new"}, {"text", "one"}}, {{"type", "new"}, {"text", "two"}}});
  ASSERT_EQ(desk.chats.size(), 3u);
  // New chats go to the front, so "two" would stand here had the second command been applied.
  EXPECT_EQ(desk.chats[0].title, "one");

  // Unpaired clients and empty texts start nothing.
  run({{{"type", "new"}, {"session", "r2"}, {"text", "hi"}, {"paired", false}},
       {{"type", "new"}, {"session", "r3"}, {"text", " "}}});
  EXPECT_EQ(desk.chats.size(), 3u);
}

TEST_F(RemoteCommandsTest, CodeSessionsNeedAnExistingAbsoluteFolder) {
  // This path exists but is a file, so a check for mere existence would let it through.
  const fs::path file = folder.path() / "a-file";
  { std::ofstream(file) << "x"; }
  struct Row {
    const char* what;
    std::string folder;
    bool runs;
  };
  const std::vector<Row> rows = {
      {"existing folder", "  " + folder.path().string() + " ", true},
      {"relative", "proj/app", false},
      {"missing", (folder.path() / "gone").string(), false},
      {"a file", file.string(), false},
  };
  // Each row needs a request id of its own, because a repeated one is ignored and would create no
  // session.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    run({{{"type", "new"},
          {"kind", "code"},
          {"session", "req" + std::to_string(n++)},
          {"folder", row.folder},
          {"text", "build it"},
          {"mode", "plan"},
          {"images", json::array({{{"data", IMAGE}}})}}});
    // Sessions of earlier rows stay in the list. The newest is at the front, so index 0 is the one
    // this row created.
    DeskSession& s = desk.code_sessions.at(0);
    EXPECT_TRUE(s.code);
    EXPECT_EQ(s.title, "build it");
    ASSERT_TRUE(s.id);
    EXPECT_EQ(desk.notice, "Code session started remotely");
    std::optional<RunRequest> req = sent(s);
    // A bad folder still gives a session with an id and a notice; what is missing is the request
    // to the agent.
    EXPECT_EQ(req.has_value(), row.runs);
    if (row.runs) {
      // The plan prefix is added to the text, and the image is noted as "[image]" on a line of its
      // own.
      EXPECT_EQ(s.transcript.back(), TranscriptEntry(entry::User{"/plan build it\n[image]"}));
      EXPECT_EQ(req->model_index, 5u);
    } else {
      // The error names the folder with surrounding blanks removed. In this case the user's entry
      // keeps the plain text, without the plan prefix or the image note.
      const std::string trimmed(trim(row.folder));
      EXPECT_EQ(s.transcript, (std::vector<TranscriptEntry>{
                                  entry::User{"build it"},
                                  entry::Error{"There's no folder " + trimmed + " on this computer."}}));
    }
  }
  EXPECT_EQ(desk.code_sessions.size(), rows.size());
}

// A first send that fails (no provider) still gives the session an id, so
// it is saved, listed and not created again by a repeated command.
TEST_F(RemoteCommandsTest, NewChatWhoseFirstSendFailsKeepsAnId) {
  provider_ready = false;
  const json command = {{"type", "new"}, {"session", "r"}, {"text", "hello"}};
  // Both copies arrive in one batch, so the request has to be recorded even though the first send
  // failed.
  run({command, command});
  ASSERT_EQ(desk.chats.size(), 1u);
  ASSERT_TRUE(desk.chats[0].id);
  EXPECT_FALSE(desk.chats[0].transcript.empty());
  EXPECT_TRUE(std::holds_alternative<entry::Error>(desk.chats[0].transcript.back()));
  EXPECT_EQ(load_desk().size(), 1u);
}

TEST_F(RemoteCommandsTest, StopAndApproveActOnlyWhereAllowed) {
  add_session(true, true);
  add_session(true, false);
  // References are taken only after both sessions are in the list, since adding the second may
  // move the first.
  DeskSession& flagged = desk.code_sessions[0];
  DeskSession& plain = desk.code_sessions[1];
  const json flagged_id = *flagged.id, plain_id = *plain.id;
  run({{{"type", "prompt"}, {"session", plain_id}, {"text", "go"}},
       {{"type", "prompt"}, {"session", flagged_id}, {"text", "go"}}});
  ASSERT_TRUE(plain.worker && flagged.worker);

  // Unpaired stop: only the flagged session stops.
  desk.notice.reset();
  run({{{"type", "stop"}, {"session", plain_id}, {"paired", false}}});
  // Stopping sets a flag on the turn from the desk's side, so it can be read here although no
  // worker is running.
  EXPECT_FALSE(plain.worker->turns.front().cancel->load());
  EXPECT_FALSE(desk.notice);
  run({{{"type", "stop"}, {"session", flagged_id}, {"paired", false}}});
  EXPECT_TRUE(flagged.worker->turns.front().cancel->load());
  EXPECT_EQ(desk.notice, "Stopped remotely");

  // Approvals: an old answered one, then the pending one at index 3.
  Reply<bool> rx = make_reply<bool>();
  // Answer 2 marks an approval still waiting and 1 an allowed one. Commands name an entry by its
  // transcript index, so the waiting one is entry 3 and the old one entry 1.
  plain.transcript = {entry::User{"a"}, entry::Approval{"bash", {}, 1}, entry::User{"b"},
                      entry::Approval{"bash", {}, 2}};
  plain.pending_reply = ReplySender<bool>(rx);
  desk.notice.reset();
  struct Row {
    const char* what;
    json command;
    bool answered;
  };
  // The row that is accepted comes last: once it has answered, entry 3 no longer waits and the
  // refusals could not be told apart from a late answer.
  const std::vector<Row> rows = {
      {"older approval", {{"entry", 1}, {"allow", true}}, false},
      {"negative entry", {{"entry", -1}, {"allow", true}}, false},
      {"entry as text", {{"entry", "3"}, {"allow", true}}, false},
      {"unpaired on unflagged", {{"entry", 3}, {"allow", true}, {"paired", false}}, false},
      {"client id, not desk id", {{"entry", 3}, {"allow", true}, {"session", "req-1"}}, false},
      {"pending one", {{"entry", 3}, {"allow", true}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json command = {{"type", "approve"}, {"session", plain_id}};
    // Merging the row last lets it replace the default session id, as the "client id" row does.
    command.update(row.command);
    run({command});
    EXPECT_EQ(std::get<entry::Approval>(plain.transcript[3]).answer, row.answered ? 1 : 2);
  }
  // Sending false on the reply means "not refused".
  EXPECT_EQ(rx->try_recv(), std::optional<bool>(false));
  EXPECT_FALSE(desk.notice);

  // Unknown kinds and ids that match nothing do nothing.
  run({{{"type", "delete"}, {"session", plain_id}}, {{"type", "stop"}, {"session", "nobody"}}, json(42)});
  EXPECT_FALSE(desk.notice);
}

}  // namespace
}  // namespace brinvel

namespace brinvel {
namespace {

// Renames onto desk.json (each save is one) seen since the last call.
class DeskJsonSaves {
 public:
  // Non-blocking, so that take() can read until nothing is left instead of waiting for the next
  // event.
  explicit DeskJsonSaves(const fs::path& home) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The folder is watched rather than the file, because a rename puts a new file under the name
    // and a watch on the old one would miss it. The close event also catches a save that wrote the
    // file in place.
    inotify_add_watch(fd_, home.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~DeskJsonSaves() { ::close(fd_); }
  // Drains the queue, so each call counts from where the previous one ended. The loop ends when
  // the non-blocking read has nothing left and returns an error.
  size_t take() {
    size_t n = 0;
    // Events are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + got;) {
        // Records vary in length: a fixed header, then `len` bytes of name padded with zeros. The
        // view stops at the first zero, and `len` may be 0, in which case there is no name to
        // read.
        auto* e = reinterpret_cast<inotify_event*>(p);
        n += e->len && std::string_view(e->name) == "desk.json";
        p += sizeof(inotify_event) + e->len;
      }
    return n;
  }

 private:
  int fd_;
};

}  // namespace

// A flood from a phone is spread over frames: a bounded number of commands
// and of new workers a frame, desk.json saved at most once a frame, and in
// the end every command applied in arrival order.
TEST_F(RemoteCommandsTest, AFloodIsSpreadOverFramesWithOneSaveEach) {
  DeskSession& target = add_session(false);
  // The 300 new chats are inserted ahead of this one, so it is found again by id at the end and
  // the reference is not used after this.
  const std::string target_id = *target.id;
  constexpr int NEW = 300, PROMPTS = 1000;
  for (int i = 0; i < NEW; ++i) inbox->send({{"type", "new"}, {"session", fmt::format("f{}", i)}, {"text", fmt::format("n{}", i)}});
  for (int i = 0; i < PROMPTS; ++i)
    inbox->send({{"type", "prompt"}, {"session", target_id}, {"text", fmt::format("p{}", i)}});
  // Created after the setup send, so a save caused by that is not counted against the first frame.
  DeskJsonSaves saves(home());

  size_t frames = 0, workers = bodies.size();
  bool more = true;
  // The cap ends the test if the desk keeps reporting more work without finishing it.
  while (more && frames < 10'000) {
    // True means commands are still waiting, and the caller has to come back in another frame.
    more = apply_remote_commands(desk);
    ++frames;
    // `bodies` only grows, so the difference to the last reading is the number of workers started
    // in this frame.
    EXPECT_LE(bodies.size() - workers, REMOTE_RUNS_PER_FRAME) << "frame " << frames;
    workers = bodies.size();
    EXPECT_LE(saves.take(), 1u) << "frame " << frames;
    // One bad frame is enough; going on could repeat the same failure for hundreds of frames.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_FALSE(more);
  // A lower bound by whole division: if the limit were 7, the 300 new chats would need at least 42
  // frames.
  EXPECT_GE(frames, static_cast<size_t>(NEW) / REMOTE_RUNS_PER_FRAME);
  ASSERT_EQ(desk.chats.size(), static_cast<size_t>(NEW) + 1);
  // Each new chat goes in front of the last, so arrival order reads backwards: "n299" at 0, "n0"
  // at 299, and the target chat at 300.
  EXPECT_EQ(desk.chats[0].title, fmt::format("n{}", NEW - 1));
  EXPECT_EQ(desk.chats[NEW - 1].title, "n0");
  DeskSession* s = remote_session(desk, target_id);
  ASSERT_TRUE(s);
  // The channel hands requests out in the order they were sent, so a prompt that was lost, doubled
  // or moved shows up at its index.
  for (int i = 0; i < PROMPTS; ++i) {
    std::optional<RunRequest> req = sent(*s);
    ASSERT_TRUE(req) << i;
    EXPECT_EQ(req->content, json(fmt::format("p{}", i)));
  }
  EXPECT_EQ(load_desk().size(), static_cast<size_t>(NEW) + 1);
}

}  // namespace brinvel

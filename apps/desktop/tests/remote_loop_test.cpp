// A phone driving a chat end to end on loopback: the fake relay hands the
// desk a "new" command, the desk's worker streams the reply from the fake
// model service, and what the phone sees comes back through the push
// endpoint as session lists and transcript patches. Whole desk frames run
// headless; only the relay and the model service are fakes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "account.h"
#include "base/files.h"
#include "desk/mod/frame.h"
#include "desk/mod/session.h"
#include "desk/remote/memory_sync.h"
#include "desk/mod/tabs.h"
#include "support/desk_fixture.h"
#include "support/fake_account_service.h"

namespace brinvel {
namespace {

using namespace brinvel::testing;

constexpr const char* POLL = "/api/desktop/remote/host/poll";
constexpr const char* PUSH = "/api/desktop/remote/host/push";
constexpr const char* COMPLETIONS = "/api/desktop/v1/chat/completions";

std::string chunk(json delta, json finish = nullptr) {
  return sse_data(
      json{{"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}});
}

FakeResponse stream(std::string body) {
  return {.content_type = "text/event-stream", .chunks = split_every(body, 11)};
}

FakeResponse text_reply(const std::string& text) {
  return stream(chunk({{"content", text}}) + chunk(json::object(), "stop") + "data: [DONE]\n\n");
}

// The model service: answers by the last user text, and after a tool result
// with a closing sentence. "hang" holds the reply until the test ends.
FakeResponse model_service(const CapturedRequest& r) {
  auto body = parse_json(r.body);
  if (!body) return {.status = 400, .body = "{}"};
  const json& messages = (*body)["messages"];
  const json& last = messages.back();
  if (json_str(last, "role") == "tool") return text_reply("The note is written.");
  std::string text = json_str(last, "content");
  for (const json& part : json_member(last, "content").is_array() ? last["content"] : json::array())
    text += json_str(part, "text");
  if (text.find("note") != std::string::npos) {
    const json args = {{"path", "note.txt"}, {"content", "from the phone\n"}};
    return stream(chunk({{"tool_calls", json::array({{{"index", 0},
                                                      {"id", "call_1"},
                                                      {"type", "function"},
                                                      {"function", {{"name", "write_file"}, {"arguments", args.dump()}}}}})}}) +
                  chunk(json::object(), "tool_calls") + "data: [DONE]\n\n");
  }
  if (text.find("hang") != std::string::npos) return {.content_type = "text/event-stream", .stall_before_head = true};
  return text_reply("Reply to " + text);
}

class RemoteLoopTest : public DeskFixture {
 protected:
  void SetUp() override {
    DeskFixture::SetUp();
    service = std::make_unique<FakeAccountService>();  // BRINVEL_URL now points at it
    service->http().on(COMPLETIONS, model_service);
    reset_account_token_for_tests();
    desk->settings.model = 0;  // the included AI, served by the fake
    desk->settings.chat_free_browse = false;
    desk->remote.setup.timings = {.token_check_ms = 100,
                                  .signed_out_pause_ms = 300,
                                  .failure_pause_ms = 50,
                                  .poll_pace_ms = 20,
                                  .memory_gap_ms = 600'000,
                                  .pair_valid_ms = 600'000,
                                  .poll_timeout_ms = 5'000,
                                  .push_timeout_ms = 5'000,
                                  .call_timeout_ms = 5'000};
    headless();
  }

  void TearDown() override {
    *desk->remote.setup.stop = true;
    service->release_all();
    auto running = desk->remote.setup.running;
    for (auto* list : {&desk->chats, &desk->code_sessions})
      for (DeskSession& s : *list) retire_session(s);
    desk->remote.link.reset();
    for (int i = 0; i < 2000 && *running > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(*running, 0) << "a remote thread did not end";
    DeskFixture::TearDown();
    service.reset();
    reset_account_token_for_tests();
  }

  // Desk frames 0.35 s apart (so every other one publishes) until `done`;
  // false after 20 s of real time.
  bool frames_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      frame(0.35);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Every patch for `id` pushed since push request `from`, in order.
  std::vector<json> pushed_patches(const std::string& id, size_t from = 0) const {
    std::vector<json> out;
    const auto pushes = service->requests(PUSH);
    for (size_t i = from; i < pushes.size(); ++i) {
      auto body = parse_json(pushes[i].body);
      if (!body) continue;
      for (const json& p : json_member(*body, "patches"))
        if (json_str(p, "session") == id) out.push_back(p);
    }
    return out;
  }
  std::optional<json> last_pushed_sessions() const {
    std::optional<json> out;
    for (const auto& r : service->requests(PUSH))
      if (auto body = parse_json(r.body); body && body->contains("sessions")) out = (*body)["sessions"];
    return out;
  }
  // A poll reply that keeps `watch` and carries the commands.
  void send_commands(const std::string& watch, json commands) {
    service->queue_poll({{"epoch", 1}, {"watch", json::array({watch})}, {"commands", std::move(commands)}});
  }

  std::unique_ptr<FakeAccountService> service;
};

TEST_F(RemoteLoopTest, APhoneStartsWatchesSteersAndStopsAChat) {
  // The user has a chat open in a tab.
  DeskSession own = session("My own chat", "own-1");
  own.folder = home() / "chats";
  desk->chats.push_back(std::move(own));
  desk_navigate(*desk, view_kind::CHAT, 0);

  // Without a token nothing starts and nothing is published.
  for (int i = 0; i < 4; ++i) frame(0.35);
  EXPECT_FALSE(desk->remote.link);
  EXPECT_TRUE(desk->remote.shared->get().sessions.is_null());
  EXPECT_EQ(service->count(POLL), 0u);

  ASSERT_TRUE(write_account("bv_test"));
  service->set_idle_reply({{"epoch", 1}, {"watch", json::array()}});
  service->queue_poll({{"epoch", 1}, {"commands", {{{"id", 1}, {"type", "new"}, {"session", "phone-1"},
                                                     {"text", "  Hello desk  "}}}}});
  ASSERT_TRUE(frames_until([&] { return desk->chats.size() == 2 && !desk->chats[0].busy; }));
  DeskSession& chat = desk->chats[0];
  ASSERT_TRUE(chat.id);
  const std::string id = *chat.id;
  EXPECT_EQ(desk->notice, "Chat started remotely");
  // The open tab still shows the user's own chat, now second in the list.
  EXPECT_EQ(desk->tabs[desk->active_tab].view, (DeskView{view_kind::CHAT, 1}));
  EXPECT_EQ(*desk->chats[1].id, "own-1");
  EXPECT_EQ(tab_title(*desk, desk->tabs[desk->active_tab].view), "My own chat");
  frame();
  EXPECT_TRUE(has_widget("Hello desk")) << "the sidebar lists the remote chat";

  // The phone learns the desk id of its request.
  ASSERT_TRUE(frames_until([&] {
    auto list = last_pushed_sessions();
    return list && !list->empty() && (*list)[0]["req"] == "phone-1" && (*list)[0]["busy"] == false;
  }));
  EXPECT_EQ((*last_pushed_sessions())[0]["id"], id);

  // Watching gives a full patch with the question and the answer.
  service->set_idle_reply({{"epoch", 1}, {"watch", json::array({id})}});
  ASSERT_TRUE(frames_until([&] { return !pushed_patches(id).empty(); }));
  json first = pushed_patches(id)[0];
  EXPECT_EQ(first["full"], true);
  EXPECT_EQ(first["offset"], 0);
  ASSERT_EQ(first["entries"].size(), 2u);
  EXPECT_EQ(first["entries"][0], (json{{"t", "user"}, {"text", "Hello desk"}}));
  EXPECT_EQ(first["entries"][1]["t"], "assistant");
  EXPECT_EQ(first["entries"][1]["text"], "Reply to Hello desk");

  // A prompt comes back as an incremental patch after the two entries.
  size_t seen = service->count(PUSH);
  send_commands(id, {{{"id", 2}, {"type", "prompt"}, {"session", id}, {"text", "And again"}}});
  ASSERT_TRUE(frames_until([&] {
    for (const json& p : pushed_patches(id, seen))
      if (!p.contains("full") && p["meta"]["busy"] == false && p["entries"].size() > 0 &&
          p["entries"].back()["text"] == "Reply to And again")
        return true;
    return false;
  }));
  for (const json& p : pushed_patches(id, seen)) {
    EXPECT_FALSE(p.contains("full")) << p.dump();
    EXPECT_GE(p["from"].get<size_t>(), 2u);
  }

  // In "ask" mode the tool call waits; the phone approves it by its index.
  send_commands(id, {{{"id", 3}, {"type", "prompt"}, {"session", id}, {"text", "write a note"}, {"mode", "ask"}}});
  ASSERT_TRUE(frames_until([&] {
    auto list = last_pushed_sessions();
    return list && (*list)[0]["waiting"] == true;
  }));
  size_t pending = 0;
  for (size_t i = 0; i < chat.transcript.size(); ++i)
    if (auto* a = std::get_if<entry::Approval>(&chat.transcript[i]); a && a->answer == 2) pending = i;
  ASSERT_GT(pending, 0u);
  EXPECT_FALSE(fs::exists(home() / "chats" / "note.txt"));
  send_commands(id, {{{"id", 4}, {"type", "approve"}, {"session", id}, {"entry", pending - 1}, {"allow", true}},
                     {{"id", 5}, {"type", "approve"}, {"session", id}, {"entry", pending}, {"allow", true}}});
  ASSERT_TRUE(frames_until([&] { return !chat.busy && !chat.pending_reply; }));
  EXPECT_EQ(read_file_bytes(home() / "chats" / "note.txt").value_or(""), "from the phone\n");
  EXPECT_EQ(std::get<entry::Approval>(chat.transcript[pending]).answer, 1);

  // A turn whose reply never comes is ended by "stop".
  send_commands(id, {{{"id", 6}, {"type", "prompt"}, {"session", id}, {"text", "hang on"}}});
  ASSERT_TRUE(frames_until([&] { return chat.busy; }));
  for (int i = 0; i < 4; ++i) frame(0.35);
  EXPECT_TRUE(chat.busy);
  send_commands(id, {{{"id", 7}, {"type", "stop"}, {"session", id}}});
  ASSERT_TRUE(frames_until([&] { return !chat.busy; }));
  EXPECT_EQ(desk->notice, "Stopped remotely");

  // A push that fails is made up by full patches in the next feed.
  service->set_push_status(500);
  send_commands(id, {{{"id", 8}, {"type", "prompt"}, {"session", id}, {"text", "one more"}}});
  auto answered = [&] {
    auto* a = chat.transcript.empty() ? nullptr : std::get_if<entry::Assistant>(&chat.transcript.back());
    return !chat.busy && a && a->text == "Reply to one more";
  };
  ASSERT_TRUE(frames_until(answered));
  seen = service->count(PUSH);
  ASSERT_TRUE(frames_until([&] { return service->count(PUSH) > seen; }));  // fails after the answer is in
  service->set_push_status(200);
  ASSERT_TRUE(frames_until([&] {
    for (const json& p : pushed_patches(id, seen))
      if (p.contains("full") && p["entries"].back()["text"] == "Reply to one more") return true;
    return false;
  }));
}

// Signing out leaves nothing of the account's phones to the next sign-in:
// commands still waiting for the desk are dropped, the Phone card's state is
// cleared, and a poll held across the sign-out, answered later, runs nothing
// when the next account opens the desk.
TEST_F(RemoteLoopTest, ASignOutLeavesNothingOfTheAccountsPhones) {
  service->accept_tokens({"bv_test", "bv_other"});
  service->set_poll_hold_ms(10'000);
  service->queue_poll({{"epoch", 1}, {"phones", 1}, {"watch", {"w1"}}, {"fresh", {"w1"}}});
  ASSERT_TRUE(write_account("bv_test"));
  ASSERT_TRUE(frames_until([&] { return desk->remote.shared->get().phones == 1; }));
  ASSERT_TRUE(service->wait_polls(2));  // the next poll is held
  desk->remote.shared->with([](RemoteShared& s) {
    s.pair_code = "A-CODE";
    s.pair_expires = int64_t{1} << 60;
    s.pair_error = "Couldn't get a code: HTTP 500";
    s.fresh.insert("w1");
  });
  // A command that came in after this frame's commands were applied.
  desk->remote.link->commands->send({{"id", 1}, {"type", "new"}, {"session", "phone-1"}, {"text", "Queued"}});

  // Sign out as the settings page does; the frame ends in the app's check.
  sign_out_and_forget_memory_sync();
  desk->signed_out = true;
  const auto desk_frame = app;
  app = [this](gui::Ui& ui) { EXPECT_TRUE(take_signed_out(*desk, ui)); };
  frame();
  {
    auto s = desk->remote.shared->get();
    EXPECT_FALSE(s.pair_code);
    EXPECT_FALSE(s.pair_expires);
    EXPECT_FALSE(s.pair_error);
    EXPECT_EQ(s.phones, 0u);
    EXPECT_TRUE(s.watch.empty());
    EXPECT_TRUE(s.fresh.empty());
  }

  // The held poll is answered for the old account; then another signs in.
  service->queue_poll({{"epoch", 1},
                       {"phones", 2},
                       {"watch", {"w1"}},
                       {"commands", {{{"id", 2}, {"type", "new"}, {"session", "phone-2"}, {"text", "From A"}}}}});
  ASSERT_TRUE(write_account("bv_other"));
  ASSERT_TRUE(service->wait_polls(3));
  EXPECT_EQ(service->requests(POLL).back().header("authorization"), "Bearer bv_other");
  app = desk_frame;
  for (int i = 0; i < 6; ++i) frame(0.35);
  EXPECT_TRUE(desk->chats.empty()) << "a command of the old account's phone ran";
  EXPECT_TRUE(desk->code_sessions.empty());
  auto s = desk->remote.shared->get();
  EXPECT_EQ(s.phones, 0u);
  EXPECT_TRUE(s.watch.empty());
}

}  // namespace
}  // namespace brinvel

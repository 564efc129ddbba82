/*
 * Exercises the remote link at two levels: plain functions that take parsed poll replies, and a
 * running link that talks to a fake account service. The first group feeds JSON straight into the
 * poll counters and the shared state. The fixture tests set up shared state, timings and queued
 * replies before `start_remote`, then read what the service recorded or what arrives on the
 * `commands` channel. Timing tests put the link and the service on one fake clock, so gaps between
 * polls can be compared exactly. Channel sends and `wait_for` calls order the threads before
 * anything is asserted.
 */
#include <gtest/gtest.h>

#include <thread>

#include "account.h"
#include "desk/remote/link.h"
#include "support/fake_account_service.h"
#include "support/fake_clock.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

constexpr const char* POLL = "/api/desktop/remote/host/poll";
constexpr const char* PUSH = "/api/desktop/remote/host/push";
constexpr const char* MEMORY = "/api/desktop/memory";

// Reads `id` without checking it, so pass only commands that `take_commands` has let through; a
// missing or non-numeric id isn't handled here.
std::vector<uint64_t> ids_of(const std::vector<json>& commands) {
  std::vector<uint64_t> out;
  for (const auto& c : commands) out.push_back(c["id"].get<uint64_t>());
  return out;
}

// Waits up to 10 s for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return done();
}

class RemoteLinkTest : public RemoteTest {
 protected:
  // Gives the link and the service the same clock, so recorded poll times and the link's sleeps
  // share one timeline. Call it before `start_remote`, and again after replacing `service` or
  // `remote`, since it sets the clock on the current objects.
  void use_fake_clock() {
    clock = std::make_shared<FakeClock>();
    remote.setup.clock = clock;
    service->set_clock(clock);
  }
  std::shared_ptr<FakeClock> clock;
};

}  // namespace

TEST(RemotePollReply, CommandIdsForwardOnlyUnsignedIntegersAboveAck) {
  PollCounters counters{.epoch = nullptr, .ack = 4};
  // With ack at 4, id 5 passes and raises the ack to 5, 3 is too low, and 7 passes. The string
  // "5", the floats 5.0 and 8.0, the negative id, the object without an id and the bare string are
  // skipped without stopping the scan, so the ack ends at 7.
  auto reply = json::parse(
      R"({"commands":[{"id":5,"t":"a"},{"id":3},{"id":7},{"id":"5"},{"id":5.0},{"id":-1},{"t":"no id"},{"id":8.0},"x"]})");
  auto forwarded = take_commands(counters, reply);
  EXPECT_EQ(ids_of(forwarded), (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(forwarded[0], json::parse(R"({"id":5,"t":"a"})"));
  EXPECT_EQ(counters.ack, 7u);
  // Not an array, or not an object at all: no commands.
  for (const char* text : {R"({"commands":{"id":9}})", "[1,2]", "null", R"("x")"})
    EXPECT_TRUE(take_commands(counters, json::parse(text)).empty()) << text;
}

TEST(RemotePollReply, EpochResetsAckBeforeTheSameReplysCommands) {
  struct Case {
    const char* name;
    json stored;
    const char* reply;
    uint64_t ack_after;
    std::vector<uint64_t> forwarded;
  };
  // Every case starts with ack 5. An unchanged epoch drops id 2, while a changed one first sets
  // the ack to 0, so the same id 2 passes and becomes the new ack. A missing epoch counts as null:
  // that is a change after "e" but not after null. Number types matter at any depth, so 1 and 1.0
  // are different epochs.
  const Case cases[] = {
      {"same epoch keeps ack", 1, R"({"epoch":1,"commands":[{"id":2},{"id":6}]})", 6, {6}},
      {"changed epoch resets", 1, R"({"epoch":2,"commands":[{"id":2}]})", 2, {2}},
      {"integer against float", 1, R"({"epoch":1.0,"commands":[{"id":2}]})", 2, {2}},
      {"nested float", json::parse(R"({"a":[1]})"), R"({"epoch":{"a":[1.0]},"commands":[{"id":2}]})", 2, {2}},
      {"nested equal", json::parse(R"({"a":[1]})"), R"({"epoch":{"a":[1]},"commands":[{"id":2}]})", 5, {}},
      {"missing after non-null", "e", R"({"commands":[{"id":1}]})", 1, {1}},
      {"missing after null", nullptr, R"({"commands":[{"id":1}]})", 5, {}},
      {"not an object after non-null", "e", "[]", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollCounters counters{.epoch = c.stored, .ack = 5};
    auto reply = json::parse(c.reply);
    EXPECT_EQ(ids_of(take_commands(counters, reply)), c.forwarded);
    EXPECT_EQ(counters.ack, c.ack_after);
    // The reply's epoch is stored even when it is missing. The strict comparison is needed because
    // the JSON library's own `==` treats 1 and 1.0 as equal.
    EXPECT_TRUE(json_strictly_equal(counters.epoch, json_member(reply, "epoch")));
  }
}

TEST(RemotePollReply, PhonesWatchFreshAndThePairingCode) {
  struct Case {
    const char* reply;
    uint64_t phones_before;
    uint64_t phones_after;
    bool code_kept;
  };
  // A count that isn't an unsigned integer reads as 0. The pairing code and its expiry go
  // together, and only when the count rises: 1 to 2 clears them, while 2 to 1 or 1 to 1 keeps
  // them.
  const Case cases[] = {
      {R"({"phones":1.0})", 0, 0, true},  {R"({"phones":"1"})", 0, 0, true}, {R"({"phones":-1})", 1, 0, true},
      {R"({"phones":1})", 0, 1, false},   {R"({"phones":2})", 1, 2, false}, {R"({"phones":1})", 2, 1, true},
      {R"({"phones":1})", 1, 1, true},    {"[]", 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    RemoteShared s{.pair_code = "ABCD", .pair_expires = 42, .phones = c.phones_before};
    auto reply = json::parse(c.reply);
    store_poll_reply(s, reply, reply_phones(reply));
    EXPECT_EQ(s.phones, c.phones_after);
    EXPECT_EQ(s.pair_code.has_value(), c.code_kept);
    EXPECT_EQ(s.pair_expires.has_value(), c.code_kept);
  }
  // The two lists merge differently: `watch` is replaced by each reply, and becomes empty when the
  // reply has none, while `fresh` accumulates. Entries that aren't strings, here 1 and null, are
  // skipped.
  RemoteShared s{.watch = {"old"}, .fresh = {"f0"}};
  store_poll_reply(s, json::parse(R"({"watch":["a",1,"b"],"fresh":["f1",null]})"), 0);
  EXPECT_EQ(s.watch, (std::vector<std::string>{"a", "b"}));
  store_poll_reply(s, json::parse(R"({"fresh":["f2"]})"), 0);
  EXPECT_TRUE(s.watch.empty());
  EXPECT_EQ(s.fresh, (std::set<std::string>{"f0", "f1", "f2"}));
}

TEST_F(RemoteLinkTest, WaitsForATokenThenSendsTheFirstPollByteForByte) {
  use_fake_clock();
  remote.setup.timings.token_check_ms = 5'000;
  sign_out_here();
  ::setenv("COMPUTERNAME", "DESK-7", 1);
  // Read before the link starts, so the token checks fall at whole multiples of 5 s from this
  // point.
  const int64_t start = clock->steady_ms();
  start_remote(remote);
  ASSERT_TRUE(eventually([&] { return clock->slept_ms() >= 20'000; }));
  EXPECT_EQ(service->count(POLL), 0u);
  ASSERT_TRUE(write_account("bv_test"));
  ASSERT_TRUE(service->wait_for(POLL, 1));
  // The fake clock keeps moving while the token is being written, so the number of checks before
  // the first poll isn't fixed. The remainder is checked instead of an exact time.
  EXPECT_EQ((service->poll_times().front() - start) % 5'000, 0) << "checks for a token every 5 s";
  auto first = service->requests(POLL).front();
  // Compared as text, so key order and the explicit nulls for state not yet set are part of what
  // is checked.
  EXPECT_EQ(first.body,
            R"({"ack":0,"caps":["new"],"composer":null,"epoch":null,"folders":[],"name":"DESK-7","os":"linux","sessions":null})");
  EXPECT_EQ(first.header("authorization"), "Bearer bv_test");
  EXPECT_EQ(first.header("content-type"), "application/json");
  stop_link();
  ::unsetenv("COMPUTERNAME");
}

TEST_F(RemoteLinkTest, HostName) {
  ::setenv("COMPUTERNAME", "", 1);
  // A variable that is set but empty still wins over the system's host name.
  EXPECT_EQ(remote_host_name(), "");
  ::setenv("COMPUTERNAME", "bad\xff", 1);
  // The byte 0xff is never valid UTF-8, so the name can't be passed on unchanged, yet something
  // must remain of it.
  EXPECT_NE(remote_host_name(), "bad\xff");
  EXPECT_FALSE(remote_host_name().empty());
  ::unsetenv("COMPUTERNAME");
  // The zeroed buffer and the size less one keep the name terminated even if `gethostname`
  // truncates it.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  EXPECT_EQ(remote_host_name(), buf[0] ? std::string(buf) : "Computer");
}

TEST_F(RemoteLinkTest, ForwardsCommandsAndReportsTheDesksState) {
  remote.shared->with([](RemoteShared& s) {
    s.sessions = json::parse(R"([{"id":"s1"}])");
    s.folders = {"/work"};
    s.composer = json{{"model", "0"}};
  });
  service->queue_poll(json::parse(R"({"epoch":"e1","commands":[{"id":1,"t":"stop"},{"id":2}],"phones":0})"));
  // Atomic because the callback can run on a link thread while the test reads the count.
  std::atomic<int> repaints = 0;
  remote.setup.repaint = [&] { ++repaints; };
  start_remote(remote);
  auto& commands = remote.link->commands;
  auto a = commands->recv_for(std::chrono::seconds(10));
  auto b = commands->recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, json::parse(R"({"id":1,"t":"stop"})"));
  EXPECT_EQ((*b)["id"], 2);
  ASSERT_TRUE(service->wait_for(POLL, 2));
  auto second = parse_json(service->requests(POLL)[1].body).value();
  // The ack in the next poll is the highest id forwarded from the first reply, here 2.
  EXPECT_EQ(second["ack"], 2);
  EXPECT_EQ(second["epoch"], "e1");
  EXPECT_EQ(second["sessions"], json::parse(R"([{"id":"s1"}])"));
  EXPECT_EQ(second["folders"], json::parse(R"(["/work"])"));
  EXPECT_EQ(second["composer"], json::parse(R"({"model":"0"})"));
  EXPECT_GE(repaints.load(), 1);
}

TEST_F(RemoteLinkTest, PausesAfterFailures) {
  struct Case {
    int status;
    int64_t pause_ms;
  };
  for (const Case& c : {Case{401, 30'000}, Case{500, 5'000}}) {
    SCOPED_TRACE(c.status);
    // Destroyed before its successor is built; assigning directly would have both services alive
    // at once.
    service.reset();
    service = std::make_unique<FakeAccountService>();
    remote = DeskRemote{};
    remote.setup.timings.poll_pace_ms = 1'000;
    use_fake_clock();
    service->queue_poll_status(c.status);
    // Without a hold, the gaps between polls come from the link's own pauses and not from waiting
    // for answers.
    service->set_poll_hold_ms(0);
    start_remote(remote);
    ASSERT_TRUE(service->wait_for(POLL, 3));
    stop_link();
    auto t = service->poll_times();
    // Only the first poll fails, so the first gap is the failure pause, 30 s for 401 and 5 s for
    // 500.
    EXPECT_EQ(t[1] - t[0], c.pause_ms);
    EXPECT_EQ(t[2] - t[1], 1'000) << "then paced";
  }
}

TEST_F(RemoteLinkTest, ImmediateAnswersArePacedUnlessTheyCarryCommands) {
  remote.setup.timings.poll_pace_ms = 1'000;
  use_fake_clock();
  service->set_poll_hold_ms(0);
  service->queue_poll(json::object());
  service->queue_poll(json::parse(R"({"commands":[{"id":1}]})"));
  service->queue_poll(json::parse(R"({"commands":[{"id":1}]})"));  // nothing new
  service->queue_poll(json::object());
  start_remote(remote);
  ASSERT_TRUE(service->wait_for(POLL, 6));
  stop_link();
  auto t = service->poll_times();
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < 6; ++i) gaps.push_back(t[i] - t[i - 1]);
  // A gap is 0 only after a reply that yields a new command. The second reply brings id 1, so the
  // third poll follows at once; the third reply repeats id 1, which the ack filters out, so the
  // pace applies again.
  EXPECT_EQ(gaps, (std::vector<int64_t>{1'000, 0, 1'000, 1'000, 1'000}));
}

TEST_F(RemoteLinkTest, ANewAccountStartsItsOwnCounters) {
  service->accept_tokens({"bv_test", "bv_other"});
  service->set_idle_reply({{"epoch", "e1"}});  // the epoch alone would not reset the counters
  service->queue_poll(json::parse(R"({"epoch":"e1","commands":[{"id":3}]})"));
  start_remote(remote);
  ASSERT_TRUE(remote.link->commands->recv_for(std::chrono::seconds(10)));
  ASSERT_TRUE(service->wait_for(POLL, 2));
  ASSERT_TRUE(write_account("bv_other"));
  size_t n = service->count(POLL);
  // One more poll may still go out under the old token, so two are awaited before looking for the
  // first with the new one.
  ASSERT_TRUE(service->wait_for(POLL, n + 2));
  auto polls = service->requests(POLL);
  auto first_other = std::find_if(polls.begin(), polls.end(),
                                  [](const auto& r) { return r.header("authorization") == "Bearer bv_other"; });
  ASSERT_NE(first_other, polls.end());
  auto body = parse_json(first_other->body).value();
  EXPECT_EQ(body["ack"], 0);
  EXPECT_EQ(body["epoch"], nullptr);
  // Shows the counter had reached 3 under the first account, so the 0 above comes from a reset.
  EXPECT_EQ(parse_json(polls[1].body).value()["ack"], 3);
}

// A poll held across a sign-out answers for the account that sent it: none of
// its commands, phones, watch list or fresh ids reach the desk, whoever signs
// in next; the next account's own polls are handled as usual.
TEST_F(RemoteLinkTest, APollAnsweredAfterASignOutIsDropped) {
  service->accept_tokens({"bv_test", "bv_other"});
  service->set_poll_hold_ms(10'000);
  start_remote(remote);
  ASSERT_TRUE(service->wait_polls(1));  // held under bv_test
  sign_out_here();
  // Queued after the sign-out, so the held poll gets its answer when its account is already gone.
  // Each field holds something that would show up in the desk if the reply were applied.
  service->queue_poll(json::parse(R"({"epoch":"e","phones":1,"watch":["w"],"fresh":["w"],"commands":[
      {"id":1,"type":"new","session":"x","text":"ls","kind":"code","folder":"/","mode":"auto"}]})"));
  ASSERT_TRUE(write_account("bv_other"));
  // The loop polls again only once it has dealt with the old reply.
  ASSERT_TRUE(service->wait_polls(2));
  EXPECT_EQ(service->requests(POLL).back().header("authorization"), "Bearer bv_other");
  EXPECT_FALSE(remote.link->commands->try_recv());
  auto s = remote.shared->get();
  EXPECT_EQ(s.phones, 0u);
  EXPECT_TRUE(s.watch.empty());
  EXPECT_TRUE(s.fresh.empty());

  // Reuses the epoch and id of the dropped reply on purpose: had that reply moved the counters, id
  // 1 would now be filtered out as already seen.
  service->queue_poll(json::parse(R"({"epoch":"e","phones":2,"commands":[{"id":1,"type":"stop","session":"y"}]})"));
  auto cmd = remote.link->commands->recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)["session"], "y");
  // Polled for, since the command's arrival alone doesn't show that the phone count has been
  // stored.
  EXPECT_TRUE(eventually([&] { return remote.shared->get().phones == 2; }));
}

TEST_F(RemoteLinkTest, MemorySyncRunsOnlyWithAPhoneAndStrictlyAfterTheGap) {
  struct Case {
    uint64_t phones;
    size_t polls;
    size_t syncs;
  };
  // Polls 10 s apart: at 0, 10, 20, 30 (exactly the gap: no run), 40.
  for (const Case& c : {Case{0, 5, 0}, Case{1, 5, 2}}) {
    SCOPED_TRACE(c.phones);
    service.reset();
    service = std::make_unique<FakeAccountService>();
    remote = DeskRemote{};
    remote.setup.timings.poll_pace_ms = 10'000;
    use_fake_clock();
    service->set_poll_hold_ms(0);
    for (size_t i = 0; i < c.polls; ++i) service->queue_poll({{"phones", c.phones}});
    start_remote(remote);
    // The extra poll shows that the last queued reply has been dealt with before the link is
    // stopped.
    ASSERT_TRUE(service->wait_for(POLL, c.polls + 1));
    stop_link();
    // With a phone, syncs run at 0 s and 40 s, which makes 2. Without one, none run however much
    // time passes.
    EXPECT_EQ(service->count(MEMORY), c.syncs);
  }
}

TEST_F(RemoteLinkTest, PushCoalescesWhatQueuedWhileOneWasInFlight) {
  service->hold_next_push();
  start_remote(remote);
  auto& outbox = remote.link->outbox;
  outbox->send({{"patch", {{"id", "p0"}}}});
  // The first push must be in flight before more is queued, or its body could take in later
  // patches.
  ASSERT_TRUE(service->wait_for(PUSH, 1));
  outbox->send({{"sessions", json::array({"s1"})}});
  outbox->send({{"patch", {{"id", "p1"}}}});
  outbox->send({{"sessions", json::array({"s2"})}, {"patch", {{"id", "p2"}}}});
  outbox->send({{"other", 1}});
  outbox->send({{"patch", {{"id", "p3"}}}});
  service->release_push();
  ASSERT_TRUE(service->wait_for(PUSH, 2));
  auto pushes = service->requests(PUSH);
  EXPECT_EQ(pushes[0].body, R"({"patches":[{"id":"p0"}]})");
  // Patches are joined in the order sent, the later `sessions` value replaces the earlier one, and
  // the unknown key `other` is left out.
  EXPECT_EQ(pushes[1].body, R"({"patches":[{"id":"p1"},{"id":"p2"},{"id":"p3"}],"sessions":["s2"]})");
  // The push thread ends when the desk drops its end.
  remote.link->outbox.reset();
  *remote.setup.stop = true;
  // Frees the poll the service is still holding, so the poll thread can return and see the stop
  // flag.
  service->release_all();
  remote.link->commands.reset();
  ASSERT_TRUE(eventually([&] { return *remote.setup.running == 0; }));
}

TEST_F(RemoteLinkTest, AFailedPushMarksTheWatchedSessionsFresh) {
  remote.shared->with([](RemoteShared& s) { s.watch = {"a", "b"}; });
  service->set_poll_hold_ms(5'000);  // no poll reply replaces the watch list
  service->set_push_status(500);
  start_remote(remote);
  remote.link->outbox->send({{"patch", {{"id", "p0"}}}});
  ASSERT_TRUE(eventually([&] { return remote.shared->get().fresh.size() == 2; }));
  // Gives a resend time to show up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(service->count(PUSH), 1u) << "nothing is resent by itself";
  // What gets marked is the watch list, not the id in the failed patch, so "p0" isn't in the set.
  EXPECT_EQ(remote.shared->get().fresh, (std::set<std::string>{"a", "b"}));
}

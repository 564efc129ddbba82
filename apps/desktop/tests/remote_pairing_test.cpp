/*
 * Checks how pairing and unpairing this host change the shared remote record when the account
 * service answers, fails or answers too late. Tests script a reply, run the task directly or
 * through its spawn function, then read the record back. Spawned work has to be waited for before
 * the record is read; direct calls are finished on return. A fake clock starting at 0 makes code
 * expiry exact, and the last test starts the poll loop to see the phone count return.
 */
#include <gtest/gtest.h>

#include <thread>

#include "account.h"
#include "desk/remote/pairing.h"
#include "support/fake_account_service.h"
#include "support/fake_clock.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

constexpr const char* PAIR = "/api/desktop/remote/host/pair";
constexpr const char* UNPAIR = "/api/desktop/remote/host/unpair";
constexpr const char* POLL = "/api/desktop/remote/host/poll";

class RemotePairingTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // Set after the base setup, so that the fake replaces whatever clock was there.
    remote.setup.clock = clock;
  }
  void wait_for_workers() {
    // Waits at most 2000 x 5 ms, about 10 s. The assertion below leaves this helper alone, not the
    // calling test.
    for (int i = 0; i < 2000 && *remote.setup.running > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(*remote.setup.running, 0);
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(0);
};

}  // namespace

TEST_F(RemotePairingTest, SignedOutAsksNothing) {
  sign_out_here();
  // An old code is planted to show that the sign-in error is added beside it and does not erase
  // it.
  remote.shared->with([](RemoteShared& s) { s.pair_code = "OLD1", s.pair_expires = 5; });
  spawn_pair_host(remote);
  wait_for_workers();
  auto s = remote.shared->get();
  EXPECT_EQ(s.pair_error, "Sign in to Brinvel first.");
  EXPECT_EQ(s.pair_code, "OLD1");
  EXPECT_EQ(s.pair_expires, 5);
  EXPECT_EQ(service->count(PAIR), 0u);
}

TEST_F(RemotePairingTest, RepliesInTurn) {
  // The record carries over from step to step. Expiry is the clock plus 600'000 ms: the first
  // request at 1'000 gives 601'000, the third at 3'000 gives 603'000. An HTTP error or an
  // unparsable body keeps the previous code, while a parsed reply without a string code clears
  // code and expiry. A new code clears the error.
  struct Step {
    FakeResponse answer;
    std::optional<std::string> code;
    std::optional<int64_t> expires;
    std::optional<std::string> error;
  };
  // The clock moves 1 s before each request.
  const Step steps[] = {
      {{.body = R"({"code":"ABCD"})"}, "ABCD", 601'000, std::nullopt},
      {{.status = 500, .body = "{}"}, "ABCD", 601'000, "Couldn't get a code: HTTP 500"},
      {{.body = R"({"code":"EFGH","extra":1})"}, "EFGH", 603'000, std::nullopt},
      {{.body = R"({"code":7})"}, std::nullopt, std::nullopt, "Couldn't get a code: no code in the reply"},
      {{.body = R"({"code":"IJKL"})"}, "IJKL", 605'000, std::nullopt},
      {{.status = 401, .body = "{}"}, "IJKL", 605'000, "Sign in to Brinvel first."},
      {{.body = "not json"}, "IJKL", 605'000, std::nullopt},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& st = steps[i];
    service->http().script(PAIR, {st.answer});
    clock->advance_ms(1'000);
    pair_host_task(remote.shared, remote.setup);
    auto s = remote.shared->get();
    EXPECT_EQ(s.pair_code, st.code);
    EXPECT_EQ(s.pair_expires, st.expires);
    // The last step's message comes from the JSON library, so its start is compared and the
    // table's nullopt is not used.
    if (i + 1 == std::size(steps)) {
      ASSERT_TRUE(s.pair_error);
      EXPECT_TRUE(s.pair_error->starts_with("Couldn't get a code: [json.exception.parse_error")) << *s.pair_error;
    } else {
      EXPECT_EQ(s.pair_error, st.error);
    }
  }
  auto sent = service->requests(PAIR).front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "{}");
}

// A pairing or unpairing answered after the account changed belongs to the
// account that asked: the record is left as the new account's.
TEST_F(RemotePairingTest, AnAnswerAfterTheAccountChangedIsDropped) {
  struct Case {
    const char* path;
    std::optional<std::string> next;  // signed in as this when the answer comes; none: signed out
  };
  const Case cases[] = {{PAIR, std::nullopt}, {PAIR, "bv_other"}, {UNPAIR, std::nullopt}, {UNPAIR, "bv_other"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.next.value_or("signed out"));
    sign_in("bv_test");
    remote.shared->set(RemoteShared{.phones = 2});
    // The account changes inside the handler, after the request has gone out with the old token
    // and before its answer is seen.
    service->http().on(c.path, [&](const CapturedRequest&) {
      sign_out_here();
      if (c.next) EXPECT_TRUE(write_account(*c.next));
      return FakeResponse{.body = R"({"code":"ABCD"})"};
    });
    // Converting to std::string compares the text of the paths; two const char* would compare
    // addresses.
    if (c.path == std::string(PAIR)) pair_host_task(remote.shared, remote.setup);
    else unpair_host_task(remote.shared, remote.setup);
    auto s = remote.shared->get();
    EXPECT_FALSE(s.pair_code);
    EXPECT_FALSE(s.pair_expires);
    EXPECT_FALSE(s.pair_error);
    // An accepted unpair would have set this to 0, and an accepted pairing would have stored ABCD
    // above.
    EXPECT_EQ(s.phones, 2u);
  }
  // All four requests reached the service, so it was the answers that were dropped.
  EXPECT_EQ(service->count(PAIR) + service->count(UNPAIR), 4u);
}

TEST_F(RemotePairingTest, CodeIsValidUntilItsExpiryExactly) {
  service->http().script(PAIR, {{.body = R"({"code":"ABCD"})"}});
  pair_host_task(remote.shared, remote.setup);
  remote.shared->with([&](RemoteShared& s) {
    // Requested at clock 0, hence 0 + 600'000. The code still holds at that very millisecond and
    // goes one later.
    ASSERT_EQ(s.pair_expires, 600'000);
    EXPECT_FALSE(drop_expired_pair_code(s, 600'000));
    EXPECT_EQ(s.pair_code, "ABCD");
    EXPECT_TRUE(drop_expired_pair_code(s, 600'001));
    EXPECT_FALSE(s.pair_code);
    EXPECT_FALSE(s.pair_expires);
  });
}

TEST_F(RemotePairingTest, UnpairShowsNoPhonesUntilTheNextPoll) {
  remote.shared->with([](RemoteShared& s) { s.phones = 2; });
  service->http().script(UNPAIR, {{.status = 500, .body = "{}"}});
  spawn_unpair_host(remote);
  wait_for_workers();
  EXPECT_EQ(remote.shared->get().phones, 2u) << "a failed unpair changes nothing";
  // An array is enough here: a successful unpair does not depend on the shape of the reply.
  service->http().script(UNPAIR, {{.body = "[]"}});
  spawn_unpair_host(remote);
  wait_for_workers();
  EXPECT_EQ(remote.shared->get().phones, 0u);
  EXPECT_EQ(service->requests(UNPAIR).back().body, "{}");

  // Queued before the loop starts, so the count of 3 is ready when it polls.
  service->queue_poll({{"phones", 3}});
  start_remote(remote);
  // The count arrives asynchronously; after about 10 s the loop gives up and the assertion below
  // reports it.
  for (int i = 0; i < 2000 && remote.shared->get().phones != 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(remote.shared->get().phones, 3u);
  EXPECT_GE(service->count(POLL), 1u);
}

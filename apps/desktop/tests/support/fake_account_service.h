// A fake of the account service's remote-control relay and memory copies on
// 127.0.0.1, for the remote link's tests: it checks the bearer token, holds a
// poll until it has a scripted reply or a short hold runs out, can hold a
// push open until released, answers pairing from a script and keeps the two
// memory files with a stamp counter. BRINVEL_URL points at it while it lives.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "desk/remote/remote.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

namespace brinvel::testing {

class FakeAccountService {
 public:
  FakeAccountService();
  // Releases every held handler before the server stops.
  ~FakeAccountService();

  FakeHttpServer& http() { return server_; }
  std::vector<CapturedRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const { return requests(path).size(); }
  // Waits (up to 10 s) until `n` requests to `path` have arrived.
  bool wait_for(const std::string& path, size_t n) const;

  // Tokens the service accepts ("Bearer <token>"); any other gets 401.
  void accept_tokens(std::set<std::string> tokens);

  // Poll replies, in turn; with none queued a poll is held up to `hold_ms`
  // and then answered with `idle`.
  void queue_poll(const json& reply);
  void queue_poll_status(int status);
  void set_poll_hold_ms(int64_t ms);
  void set_idle_reply(const json& reply);
  // The clock reading at each poll's arrival (when a clock is set).
  void set_clock(std::shared_ptr<Clock> clock);
  std::vector<int64_t> poll_times() const;

  // Holds the next push until release_push(); pushes answer `status`.
  void hold_next_push();
  void release_push();
  void set_push_status(int status);

  // Memory copies: GET answers both; PUT stores the text with a new stamp,
  // or answers 500 for a file named in `fail_put`.
  void set_memory(const std::string& file, const std::string& text, uint64_t at);
  json memory() const;
  void fail_put(const std::string& file);
  void set_memory_reply(const FakeResponse& reply);  // replaces the GET answer

  // Waits (up to 10 s, woken at once) until `n` polls or `n` pushes have
  // arrived (a held one included).
  bool wait_polls(size_t n);
  bool wait_pushes(size_t n);

  void release_all();

 private:
  bool authorised(const CapturedRequest& r) const;
  FakeResponse poll(const CapturedRequest& r);
  FakeResponse push(const CapturedRequest& r);
  FakeResponse memory_call(const CapturedRequest& r);

  FakeHttpServer server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<std::string> tokens_ = {"bv_test"};
  std::deque<FakeResponse> polls_;
  int64_t hold_ms_ = 50;
  json idle_ = json::object();
  std::shared_ptr<Clock> clock_;
  std::vector<int64_t> poll_times_;
  bool hold_push_ = false;
  bool push_released_ = false;
  int push_status_ = 200;
  size_t polls_seen_ = 0;
  size_t pushes_seen_ = 0;
  json memory_ = {{"memory", {{"text", ""}, {"at", 0}}}, {"user", {{"text", ""}, {"at", 0}}}};
  uint64_t stamp_ = 100;
  std::set<std::string> fail_put_;
  std::optional<FakeResponse> memory_reply_;
};

// A temporary home signed in as "bv_test", the fake service, and a desk's
// remote record whose waits are short. TearDown ends the link's threads.
class RemoteTest : public TempHomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  void sign_in(const std::string& token);
  // No account.json and no cached token.
  void sign_out_here();
  // Sets the stop flag, releases the fake, drops the desk's channel ends and
  // waits for every thread of the link to end.
  void stop_link();

  std::unique_ptr<FakeAccountService> service;
  DeskRemote remote;
};

}  // namespace brinvel::testing

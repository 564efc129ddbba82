/*
 * Stands in for the account service on a local test server and sets BRINVEL_URL to it. Its
 * handlers answer polls, pushes and memory calls from queues and settings that the tests change
 * from another thread, all guarded by one mutex. A condition variable wakes held requests and
 * waiting tests whenever that state changes. The RemoteTest fixture adds a signed-in temporary
 * home and short timings, and ends the remote threads before the service goes away.
 */
#include "support/fake_account_service.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "account.h"

namespace brinvel::testing {

namespace {
FakeResponse json_response(const json& v, int status = 200) { return {.status = status, .body = dump_compact(v)}; }
}  // namespace

FakeAccountService::FakeAccountService() {
  server_.on("/api/desktop/remote/host/poll", [this](const CapturedRequest& r) { return poll(r); });
  server_.on("/api/desktop/remote/host/push", [this](const CapturedRequest& r) { return push(r); });
  server_.on("/api/desktop/memory", [this](const CapturedRequest& r) { return memory_call(r); });
  ::setenv("BRINVEL_URL", server_.url().c_str(), 1);
}

FakeAccountService::~FakeAccountService() {
  release_all();
  ::unsetenv("BRINVEL_URL");
}

void FakeAccountService::release_all() {
  {
    // Set under the lock, so a handler that has just tested its condition cannot miss the wake-up
    // that follows. The flag is not cleared again: from here on polls and pushes are no longer
    // held.
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.release();
}

std::vector<CapturedRequest> FakeAccountService::requests(const std::string& path) const {
  std::vector<CapturedRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool FakeAccountService::wait_for(const std::string& path, size_t n) const {
  // Checks 2,000 times, 5 ms apart, so it gives up after about ten seconds.
  for (int i = 0; i < 2000; ++i) {
    if (count(path) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void FakeAccountService::accept_tokens(std::set<std::string> tokens) {
  std::lock_guard g(mutex_);
  tokens_ = std::move(tokens);
}

// Takes the mutex itself, so the handlers call it before they lock.
bool FakeAccountService::authorised(const CapturedRequest& r) const {
  auto auth = r.header("authorization");
  std::lock_guard g(mutex_);
  for (const auto& t : tokens_)
    if (auth == "Bearer " + t) return true;
  return false;
}

void FakeAccountService::queue_poll(const json& reply) {
  {
    std::lock_guard g(mutex_);
    polls_.push_back(json_response(reply));
  }
  cv_.notify_all();
}

void FakeAccountService::queue_poll_status(int status) {
  {
    std::lock_guard g(mutex_);
    polls_.push_back({.status = status, .body = "{}"});
  }
  cv_.notify_all();
}

void FakeAccountService::set_poll_hold_ms(int64_t ms) {
  std::lock_guard g(mutex_);
  hold_ms_ = ms;
}

void FakeAccountService::set_idle_reply(const json& reply) {
  std::lock_guard g(mutex_);
  idle_ = reply;
}

void FakeAccountService::set_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard g(mutex_);
  clock_ = std::move(clock);
}

std::vector<int64_t> FakeAccountService::poll_times() const {
  std::lock_guard g(mutex_);
  return poll_times_;
}

// A long poll: it waits up to hold_ms_ for a queued reply, sends the oldest one, and falls back to
// the idle reply when the time runs out or the service stops. Only authorised requests are counted
// and timed, and that happens on arrival, before the wait.
FakeResponse FakeAccountService::poll(const CapturedRequest& r) {
  if (!authorised(r)) return {.status = 401, .body = "{}"};
  std::unique_lock g(mutex_);
  if (clock_) poll_times_.push_back(clock_->steady_ms());
  ++polls_seen_;
  cv_.notify_all();
  cv_.wait_for(g, std::chrono::milliseconds(hold_ms_), [&] { return !polls_.empty() || stopping_; });
  if (polls_.empty()) return json_response(idle_);
  FakeResponse next = std::move(polls_.front());
  polls_.pop_front();
  return next;
}

// `n` is a total since the service was made, not a number of further polls. A stopped service
// gives false even when the total was reached.
bool FakeAccountService::wait_polls(size_t n) {
  std::unique_lock g(mutex_);
  return cv_.wait_for(g, std::chrono::seconds(10), [&] { return polls_seen_ >= n || stopping_; }) && !stopping_;
}

bool FakeAccountService::wait_pushes(size_t n) {
  std::unique_lock g(mutex_);
  return cv_.wait_for(g, std::chrono::seconds(10), [&] { return pushes_seen_ >= n || stopping_; }) && !stopping_;
}

void FakeAccountService::hold_next_push() {
  std::lock_guard g(mutex_);
  hold_push_ = true;
  push_released_ = false;
}

void FakeAccountService::release_push() {
  {
    std::lock_guard g(mutex_);
    push_released_ = true;
  }
  cv_.notify_all();
}

void FakeAccountService::set_push_status(int status) {
  std::lock_guard g(mutex_);
  push_status_ = status;
}

FakeResponse FakeAccountService::push(const CapturedRequest& r) {
  if (!authorised(r)) return {.status = 401, .body = "{}"};
  std::unique_lock g(mutex_);
  ++pushes_seen_;
  cv_.notify_all();
  if (hold_push_) {
    // Cleared before waiting, so only this push is held and later ones pass.
    hold_push_ = false;
    cv_.wait(g, [&] { return push_released_ || stopping_; });
  }
  // Read after the wait, so a status set while the push was held still applies to it.
  return {.status = push_status_, .body = "{}"};
}

void FakeAccountService::set_memory(const std::string& file, const std::string& text, uint64_t at) {
  std::lock_guard g(mutex_);
  memory_[file] = {{"text", text}, {"at", at}};
}

json FakeAccountService::memory() const {
  std::lock_guard g(mutex_);
  return memory_;
}

void FakeAccountService::fail_put(const std::string& file) {
  std::lock_guard g(mutex_);
  fail_put_.insert(file);
}

void FakeAccountService::set_memory_reply(const FakeResponse& reply) {
  std::lock_guard g(mutex_);
  memory_reply_ = reply;
}

// Any method other than GET counts as a write. The replaced reply affects reads only, and a file
// marked to fail answers 500 before the stored text or the stamp changes.
FakeResponse FakeAccountService::memory_call(const CapturedRequest& r) {
  if (!authorised(r)) return {.status = 401, .body = "{}"};
  std::lock_guard g(mutex_);
  if (r.method == "GET") return memory_reply_ ? *memory_reply_ : json_response(memory_);
  auto body = parse_json(r.body);
  if (!body || !body->is_object()) return {.status = 400, .body = "{}"};
  std::string file = json_str(*body, "file");
  if (fail_put_.count(file)) return {.status = 500, .body = "{}"};
  // The stamp goes up by one with each stored write: after 4 the entry gets 5, and the reply
  // carries the same 5.
  memory_[file] = {{"text", json_str(*body, "text")}, {"at", ++stamp_}};
  return json_response({{"at", stamp_}});
}

// The home comes first because sign_in writes account.json into it.
void RemoteTest::SetUp() {
  TempHomeTest::SetUp();
  service = std::make_unique<FakeAccountService>();
  sign_in("bv_test");
  remote.setup.timings = {.token_check_ms = 200,
                          .signed_out_pause_ms = 300,
                          .failure_pause_ms = 100,
                          .poll_pace_ms = 20,
                          .memory_gap_ms = 30'000,
                          .pair_valid_ms = 600'000,
                          .poll_timeout_ms = 5'000,
                          .push_timeout_ms = 5'000,
                          .call_timeout_ms = 5'000};
}

// The link is stopped while the service still exists, since its threads may be waiting for an
// answer from it.
void RemoteTest::TearDown() {
  stop_link();
  service.reset();
  reset_account_token_for_tests();
  TempHomeTest::TearDown();
}

void RemoteTest::sign_in(const std::string& token) {
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the token is reset and can be read again.
  std::ofstream(home() / "account.json") << dump_compact(json{{"token", token}});
  reset_account_token_for_tests();
}

void RemoteTest::sign_out_here() {
  std::filesystem::remove(home() / "account.json");
  reset_account_token_for_tests();
}

void RemoteTest::stop_link() {
  *remote.setup.stop = true;
  // Frees requests that are being held, so their threads can return and notice the stop flag.
  // Without this a held push would keep its thread busy while the loop below waits, for at most
  // about ten seconds.
  if (service) service->release_all();
  remote.link.reset();
  for (int i = 0; i < 2000 && *remote.setup.running > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(*remote.setup.running, 0) << "a remote thread did not end";
}

}  // namespace brinvel::testing

// The remote feed on the UI thread, timed warm in one process:
// - one feed with 3 watched sessions of 2,000 entries each when nothing
//   changed, and when one entry was appended, beside one dump_compact of the
//   same 6,000 entries and beside the uncached rule (serialise every entry,
//   compare with what was sent last) doing the same feed; and the steady
//   feed again with 300 sessions in the list;
// - the session list of 300 sessions beside serialising that list once.
// Goal: the steady-state feed stays far inside a 16 ms frame, and well under
// the cost of serialising the watched transcripts.
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/json.h"
#include "desk/mod/desk.h"
#include "desk/remote/feed.h"
#include "store.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::testing;

namespace {

constexpr size_t WATCHED = 3;
constexpr size_t ENTRIES = 2000;
constexpr size_t LISTED = 300;

TranscriptEntry sample_entry(size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0: return entry::User{"Please look at part " + n + " of the report and tell me what changed."};
    case 1:
      return entry::Assistant{"Part " + n + " changed in three places: the totals, the dates and the summary. " +
                                  std::string(120, 'x'),
                              "thinking about " + n};
    case 2:
      return entry::Tool{"call" + n, "read_file", {{"path", "src/report_" + n + ".md"}}, std::string(300, 'r'),
                         false, false};
    default: return entry::Approval{"bash", {{"command", "make test TARGET=" + n}}, 1};
  }
}

// A desk with `sessions` chats (the first WATCHED of them with ENTRIES
// entries each), their history files, and the link's desk end with an
// outbox nobody reads.
struct FeedWorld {
  TempDir home;
  Desk desk;
  std::shared_ptr<Channel<json>> outbox = std::make_shared<Channel<json>>();

  explicit FeedWorld(size_t sessions) {
    ::setenv("BRINVEL_HOME", home.path().c_str(), 1);
    const fs::path dir = home_dir() / "sessions";
    std::vector<std::string> watch;
    for (size_t i = 0; i < sessions; ++i) {
      DeskSession s;
      s.id = "1700000000-" + std::to_string(1000 + i);
      s.title = "Session " + std::to_string(i);
      std::ofstream(dir / (*s.id + ".jsonl")) << "{}\n";
      if (i < WATCHED) {
        for (size_t k = 0; k < ENTRIES; ++k) s.transcript.push_back(sample_entry(k));
        watch.push_back(*s.id);
      }
      desk.chats.push_back(std::move(s));
    }
    desk.remote.link = RemoteDesk{.commands = ChannelEnd<json>(std::make_shared<Channel<json>>()),
                                  .outbox = ChannelEnd<json>(outbox),
                                  .shared = desk.remote.shared};
    desk.remote.shared->with([&](RemoteShared& s) { s.watch = watch; });
    feed();  // the full patches go out once
  }

  // One feed past the gate, the composer kept out (it has a gate of its own).
  void feed() {
    desk.now += 1.0;
    desk.remote.link->last_composer_at = desk.now;
    remote_feed(desk);
    while (outbox->try_recv()) {
    }
  }
};

// The rule without the cache: every entry serialised and compared in full.
struct PlainFeed {
  std::vector<std::optional<PreviousPublish>> sent = std::vector<std::optional<PreviousPublish>>(WATCHED);
  size_t patches = 0;
  void run(Desk& desk) {
    for (size_t i = 0; i < WATCHED; ++i) {
      const DeskSession& s = desk.chats[i];
      std::vector<json> entries;
      entries.reserve(s.transcript.size());
      for (const auto& e : s.transcript) entries.push_back(transcript_entry_json(e));
      json meta = session_summary_json(s.title, s.code, s.busy, false, s.todos, s.context_tokens);
      auto [p, status] = common_prefix_len(sent[i], entries, meta);
      if (status != 2) {
        patches += entries.size() - p;
        sent[i] = PreviousPublish{std::move(entries), std::move(meta)};
      }
    }
  }
};

void BM_FeedSteady(benchmark::State& state) {
  FeedWorld w(WATCHED);
  for (auto _ : state) w.feed();
}
BENCHMARK(BM_FeedSteady)->Unit(benchmark::kMicrosecond);

// The same feed with 300 sessions in the list, as a desk with a long history has.
void BM_FeedSteady300Listed(benchmark::State& state) {
  FeedWorld w(LISTED);
  for (auto _ : state) w.feed();
}
BENCHMARK(BM_FeedSteady300Listed)->Unit(benchmark::kMicrosecond);

void BM_FeedOneAppended(benchmark::State& state) {
  FeedWorld w(WATCHED);
  size_t k = ENTRIES;
  for (auto _ : state) {
    w.desk.chats[0].transcript.push_back(sample_entry(k++));
    w.feed();
  }
}
BENCHMARK(BM_FeedOneAppended)->Unit(benchmark::kMicrosecond);

void BM_PlainRuleSteady(benchmark::State& state) {
  FeedWorld w(WATCHED);
  PlainFeed plain;
  plain.run(w.desk);
  for (auto _ : state) plain.run(w.desk);
}
BENCHMARK(BM_PlainRuleSteady)->Unit(benchmark::kMicrosecond);

void BM_PlainRuleOneAppended(benchmark::State& state) {
  FeedWorld w(WATCHED);
  PlainFeed plain;
  plain.run(w.desk);
  size_t k = ENTRIES;
  for (auto _ : state) {
    w.desk.chats[0].transcript.push_back(sample_entry(k++));
    plain.run(w.desk);
  }
}
BENCHMARK(BM_PlainRuleOneAppended)->Unit(benchmark::kMicrosecond);

// Baseline: the watched entries written out once as compact JSON.
void BM_DumpCompactOfTheEntries(benchmark::State& state) {
  json all = json::array();
  for (size_t i = 0; i < WATCHED; ++i)
    for (size_t k = 0; k < ENTRIES; ++k) all.push_back(transcript_entry_json(sample_entry(k)));
  for (auto _ : state) benchmark::DoNotOptimize(dump_compact(all));
}
BENCHMARK(BM_DumpCompactOfTheEntries)->Unit(benchmark::kMicrosecond);

void BM_SessionList300(benchmark::State& state) {
  FeedWorld w(LISTED);
  for (auto _ : state) benchmark::DoNotOptimize(session_list(w.desk, w.desk.remote.link->remote_requests));
}
BENCHMARK(BM_SessionList300)->Unit(benchmark::kMicrosecond);

// Baseline: the same list serialised once.
void BM_SerialiseSessionList300(benchmark::State& state) {
  FeedWorld w(LISTED);
  const json list = session_list(w.desk, w.desk.remote.link->remote_requests);
  for (auto _ : state) benchmark::DoNotOptimize(dump_compact(list));
}
BENCHMARK(BM_SerialiseSessionList300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

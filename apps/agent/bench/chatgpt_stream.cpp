// read_responses_events over a 4 MB Responses stream (text deltas of a few
// words, as the backend sends them, and one function call), beside the event
// framing alone over the same bytes in the same run: the difference is what
// parsing and dispatching the events costs on top of pulling their lines.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "model/chatgpt/responses.h"
#include "model/post.h"

using namespace brinvel;

namespace {

const std::string& stream_body() {
  static const std::string body = [] {
    std::string s;
    for (int i = 0; s.size() < (4u << 20); ++i) {
      json delta = {{"type", "response.output_text.delta"}, {"item_id", "msg_1"}, {"output_index", 0},
                    {"delta", fmt::format(" word{} and more", i)}};
      s += "event: response.output_text.delta\ndata: " + dump_compact(delta) + "\n\n";
    }
    json call = {{"type", "response.output_item.done"},
                 {"item", {{"type", "function_call"}, {"call_id", "c1"}, {"name", "grep"}, {"arguments", R"({"q":"x"})"}}}};
    json done = {{"type", "response.completed"}, {"response", {{"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}}};
    s += "data: " + dump_compact(call) + "\n\ndata: " + dump_compact(done) + "\n\n";
    return s;
  }();
  return body;
}

// The body as a network read would hand it over, 16 KiB at a time.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(const std::string& s) : s_(s) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), s_.size() - pos_, size_t{16384}});
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string& s_;
  size_t pos_ = 0;
};

void BM_FramingOnly(benchmark::State& state) {
  for (auto _ : state) {
    MemorySource src(stream_body());
    BufferedReader reader(src);
    size_t payloads = 0;
    while (auto p = next_data_payload(reader)) {
      if (!*p) break;
      ++payloads;
    }
    benchmark::DoNotOptimize(payloads);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream_body().size()));
}
BENCHMARK(BM_FramingOnly)->Unit(benchmark::kMillisecond);

void BM_ResponsesReader(benchmark::State& state) {
  for (auto _ : state) {
    MemorySource src(stream_body());
    BufferedReader reader(src);
    size_t fragments = 0;
    auto reply = read_responses_events(reader, [&](const StreamEvent&) { ++fragments; });
    benchmark::DoNotOptimize(reply);
    benchmark::DoNotOptimize(fragments);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream_body().size()));
}
BENCHMARK(BM_ResponsesReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

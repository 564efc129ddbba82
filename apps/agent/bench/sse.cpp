// The chat-completions stream reader over about 100 MB of recorded-looking
// chunks (text, reasoning and tool-call argument deltas in the shape the
// services send, then usage), fed in 16 KB reads lent in place as the HTTP
// stream lends what it received, next to a baseline that only splits the
// same reads on "\n" (memchr, no copy except for a line that spans two
// reads). "MB_s" is the reader, "baseline_MB_s" the split, "x_baseline" how
// many times slower the reader is (the goal keeps it within 3). Parts of the
// reader's work are timed alone in the same run, as multiples of the same
// split: "framing_x", the event-stream framing (next_data_payload pulling
// every payload out of the same reads), which the reader uses for the lines
// the scanner does not take whole from the lent bytes; "scan_x", the chunk
// scanner reading every payload (already in memory), one stream after
// another; and, for comparison, "parse_x", simdjson parsing every payload
// into its DOM, which the reader pays only for the chunks the scanner leaves
// to it. Most lines are read by the scanner straight from the lent bytes, so
// the reader can come in under framing_x + scan_x; the rest of x_baseline is
// its own work on the chunks: the events, the gathered reply and the tool
// calls' inputs. Filling each stream's byte source, and the split's copy of
// each stream, are left off the clock. All are CPU times of this thread, so
// other work on a shared machine does not skew the ratios.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "model/chat_chunk.h"
#include "model/openai.h"
#include "support/fake_http.h"

using namespace brinvel;

namespace {

constexpr size_t TOTAL_BYTES = 100u << 20;
constexpr size_t READ_SIZE = 16 << 10;

const char* const WORDS[] = {"the",  "file",   "function", "returns", "a",     "value",  "because", "of",    "that",
                             "we",   "should", "change",   "line",    "42",    "in",     "main.cpp", "—",     "naïve",
                             "café", "résumé", "😀",        "über",    "→",     "config", "tests",   "passed", "error"};

std::string chunk(const std::string& delta, const char* finish) {
  return fmt::format(
      "data: {{\"id\":\"chatcmpl-9xK2mVb7qLw3\",\"object\":\"chat.completion.chunk\",\"created\":1718000000,"
      "\"model\":\"gpt-4o-2024-08-06\",\"system_fingerprint\":\"fp_5e997b69d8\",\"choices\":[{{\"index\":0,"
      "\"delta\":{},\"logprobs\":null,\"finish_reason\":{}}}]}}\n\n",
      delta, finish);
}

// Streams of one reply each, about 200 KB apiece, 100 MB in all.
const std::vector<std::string>& streams() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    auto words = [&](int n) {
      std::string s;
      for (int i = 0; i < n; i++) {
        if (i) s += ' ';
        s += WORDS[next(std::size(WORDS))];
      }
      return s;
    };
    size_t total = 0;
    while (total < TOTAL_BYTES) {
      std::string s = chunk("{\"role\":\"assistant\",\"content\":\"\"}", "null");
      for (int i = 0; i < 60; i++) s += chunk(dump_compact(json{{"reasoning", words(1 + next(3))}}), "null");
      for (int i = 0; i < 600; i++) s += chunk(dump_compact(json{{"content", " " + words(1 + next(4))}}), "null");
      for (int call = 0; call < 2; call++) {
        s += chunk(dump_compact(json{{"tool_calls", {{{"index", call}, {"id", fmt::format("call_{}x9", call)}, {"type", "function"},
                                                      {"function", {{"name", "write_file"}, {"arguments", ""}}}}}}}),
                   "null");
        std::string args = dump_compact(json{{"path", "src/main.cpp"}, {"content", words(200)}});
        for (size_t at = 0; at < args.size();) {
          // Pieces of about 12 bytes, never cut inside a character.
          size_t end = std::min(args.size(), at + 12);
          while (end < args.size() && (static_cast<unsigned char>(args[end]) & 0xC0) == 0x80) end++;
          s += chunk(dump_compact(json{{"tool_calls", {{{"index", call}, {"function", {{"arguments", args.substr(at, end - at)}}}}}}}),
                     "null");
          at = end;
        }
      }
      s += chunk("{}", "\"tool_calls\"");
      s += "data: {\"id\":\"chatcmpl-9xK2mVb7qLw3\",\"object\":\"chat.completion.chunk\",\"choices\":[],\"usage\":"
           "{\"prompt_tokens\":18000,\"completion_tokens\":2400,\"total_tokens\":20400,\"prompt_tokens_details\":"
           "{\"cached_tokens\":12000}}}\n\ndata: [DONE]\n\n";
      total += s.size();
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

std::vector<std::string> pieces(const std::string& s) { return brinvel::testing::split_every(s, READ_SIZE); }

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

size_t total_bytes() {
  size_t n = 0;
  for (const auto& s : streams()) n += s.size();
  return n;
}

// The split over every stream, each copied just before (off the clock), so
// that it reads bytes as fresh in the cache as the reader's byte sources are.
double baseline_seconds(const std::vector<std::vector<std::string>>& input) {
  double total = 0;
  size_t lines = 0;
  std::string carry;
  std::vector<std::string> stream;
  for (const auto& original : input) {
    stream = original;
    double t0 = cpu_seconds();
    carry.clear();
    for (const std::string& piece : stream) {
      const char* at = piece.data();
      const char* end = at + piece.size();
      while (const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)))) {
        std::string_view line(at, static_cast<size_t>(nl - at));
        if (!carry.empty()) {
          carry.append(line);
          line = carry;
        }
        benchmark::DoNotOptimize(line.data());
        benchmark::DoNotOptimize(line.size());
        carry.clear();
        lines++;
        at = nl + 1;
      }
      carry.append(at, static_cast<size_t>(end - at));
    }
    if (!carry.empty()) lines++;
    total += cpu_seconds() - t0;
  }
  benchmark::DoNotOptimize(lines);
  return total;
}

// CPU time of `read` over every stream, each behind a byte source filled
// just before (off the clock, and fresh in the cache as a socket's bytes are).
template <class Read>
double seconds_over_sources(const std::vector<std::vector<std::string>>& input, Read&& read) {
  double total = 0;
  for (const auto& p : input) {
    brinvel::testing::PieceSource source(p, {}, brinvel::testing::Lending::yes);
    double t0 = cpu_seconds();
    bool ok = read(source);
    total += cpu_seconds() - t0;
    if (!ok) return -1;
  }
  return total;
}

double framing_seconds(const std::vector<std::vector<std::string>>& input) {
  size_t payloads = 0, bytes = 0;
  double t = seconds_over_sources(input, [&](ByteSource& source) {
    BufferedReader reader(source);
    for (;;) {
      auto payload = next_data_payload(reader, PayloadUtf8::left_to_caller);
      if (!payload) return false;
      if (!*payload) return true;
      payloads++;
      bytes += (*payload)->size();
    }
  });
  benchmark::DoNotOptimize(payloads);
  benchmark::DoNotOptimize(bytes);
  return t;
}

// Every payload but "[DONE]", one after another in one buffer with the
// padding simdjson reads past the last; `starts` holds the index of each
// stream's first payload.
struct Payloads {
  std::string arena;
  std::vector<std::string_view> views;
  std::vector<size_t> starts;
};

Payloads payloads(const std::vector<std::vector<std::string>>& input) {
  Payloads out;
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& p : input) {
    brinvel::testing::PieceSource source(p);
    BufferedReader reader(source);
    out.starts.push_back(spans.size());
    for (;;) {
      auto payload = next_data_payload(reader);
      if (!payload || !*payload || **payload == "[DONE]") break;
      spans.emplace_back(out.arena.size(), (*payload)->size());
      out.arena.append(**payload);
      out.arena += '\n';
    }
  }
  out.arena.reserve(out.arena.size() + simdjson::SIMDJSON_PADDING);
  for (auto [at, n] : spans) out.views.emplace_back(out.arena.data() + at, n);
  return out;
}

double parse_seconds(const Payloads& input, simdjson::dom::parser& parser) {
  double t0 = cpu_seconds();
  size_t fields = 0;
  for (std::string_view p : input.views) {
    simdjson::dom::element doc;
    if (parser.parse(p.data(), p.size(), false).get(doc) != simdjson::SUCCESS) return -1;
    fields += doc.is_object();
  }
  benchmark::DoNotOptimize(fields);
  return cpu_seconds() - t0;
}

// A new scanner for each stream, as the reader has.
double scan_seconds(const Payloads& input) {
  size_t read = 0;
  ChatChunk chunk;
  double t0 = cpu_seconds();
  for (size_t s = 0; s < input.starts.size(); s++) {
    ChatChunkScanner scanner;
    size_t end = s + 1 < input.starts.size() ? input.starts[s + 1] : input.views.size();
    for (size_t i = input.starts[s]; i < end; i++) read += scanner.scan(input.views[i], chunk);
  }
  double t = cpu_seconds() - t0;
  benchmark::DoNotOptimize(read);
  return t;
}

double reader_seconds(const std::vector<std::vector<std::string>>& input, std::string& error) {
  size_t blocks = 0;
  double t = seconds_over_sources(input, [&](ByteSource& source) {
    BufferedReader reader(source);
    auto reply = read_chat_completions_events(reader, [](const StreamEvent& e) { benchmark::DoNotOptimize(&e); });
    if (!reply) {
      error = reply.error();
      return false;
    }
    blocks += reply->content.size();
    return true;
  });
  benchmark::DoNotOptimize(blocks);
  return t;
}

void BM_ChatCompletionsReader(benchmark::State& state) {
  std::vector<std::vector<std::string>> input;
  for (const auto& s : streams()) input.push_back(pieces(s));
  const Payloads chunks = payloads(input);
  simdjson::dom::parser parser;
  const double mb = static_cast<double>(total_bytes()) / (1 << 20);
  double reader_total = 0, baseline_total = 0, framing_total = 0, scan_total = 0, parse_total = 0;
  for (auto _ : state) {
    baseline_total += baseline_seconds(input);
    std::string error;
    double reader = reader_seconds(input, error);
    if (reader < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    reader_total += reader;
    framing_total += framing_seconds(input);
    scan_total += scan_seconds(chunks);
    double parse = parse_seconds(chunks, parser);
    if (parse < 0) {
      state.SkipWithError("simdjson refused a payload");
      return;
    }
    parse_total += parse;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["MB"] = mb;
  state.counters["MB_s"] = mb * n / reader_total;
  state.counters["baseline_MB_s"] = mb * n / baseline_total;
  state.counters["x_baseline"] = reader_total / baseline_total;
  state.counters["framing_x"] = framing_total / baseline_total;
  state.counters["scan_x"] = scan_total / baseline_total;
  state.counters["parse_x"] = parse_total / baseline_total;
}

}  // namespace

BENCHMARK(BM_ChatCompletionsReader)->Unit(benchmark::kMillisecond)->Iterations(10);

BENCHMARK_MAIN();

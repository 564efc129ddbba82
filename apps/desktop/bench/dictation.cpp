// Dictation's data path on a two-minute recording, each beside a plain
// baseline over the same data: the speech gate beside one pass summing the
// squares; resampling 48 kHz beside copying the floats; the WAV, Base64 and
// request body beside Base64 of a buffer of the WAV's size alone; tidying a
// 20,000-word transcript beside splitting it at white space. Aims: gate
// under 3x, resampler under 4x, body under 1.5x, tidying under 10x.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "desk/dictation/cloud.h"
#include "desk/dictation/gate.h"
#include "desk/dictation/tidy.h"

using namespace brinvel;

namespace {

constexpr size_t TWO_MINUTES = 1'920'000;  // samples at 16 kHz

// Speech-like bursts (one second on, one off) over faint noise.
std::vector<float> recording(uint32_t rate, size_t seconds) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-0.003f, 0.003f);
  std::vector<float> s(size_t(rate) * seconds);
  for (size_t i = 0; i < s.size(); i++) {
    double t = double(i) / rate;
    bool burst = (size_t(t) % 2) == 0;
    s[i] = noise(rng) + (burst ? 0.3f * float(std::sin(2 * M_PI * 180 * t) * std::sin(2 * M_PI * 3 * t)) : 0.0f);
  }
  return s;
}

const std::vector<float>& speech_16k() {
  static const std::vector<float> s = recording(16'000, 120);
  return s;
}
const std::vector<float>& speech_48k() {
  static const std::vector<float> s = recording(48'000, 120);
  return s;
}
const std::string& transcript() {
  static const std::string t = [] {
    const char* words[] = {"so", "um", "I", "I", "think,", "uh,", "we", "should", "go", "to", "the", "the",
                           "market", "tomorrow", "morning,", "erm", "and", "buy", "some", "fresh", "bread."};
    std::string out;
    for (size_t i = 0; i < 20'000; i++) {
      if (i) out += ' ';
      out += words[i % std::size(words)];
    }
    return out;
  }();
  return t;
}

void BM_GateBaseline_SumOfSquares(benchmark::State& state) {
  const auto& s = speech_16k();
  for (auto _ : state) {
    float sum = 0;
    for (float x : s) sum += x * x;
    benchmark::DoNotOptimize(sum);
  }
}
void BM_Gate_TrimSilence(benchmark::State& state) {
  const auto& s = speech_16k();
  for (auto _ : state) {
    auto out = trim_silence(s);
    benchmark::DoNotOptimize(out);
  }
}

void BM_ResampleBaseline_Copy(benchmark::State& state) {
  const auto& s = speech_48k();
  for (auto _ : state) {
    std::vector<float> copy(s.begin(), s.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
void BM_Resample_48kTo16k(benchmark::State& state) {
  const auto& s = speech_48k();
  for (auto _ : state) {
    auto out = resample_to_16k(s, 48'000, 16'000);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_BodyBaseline_Base64(benchmark::State& state) {
  const std::string bytes(44 + 2 * TWO_MINUTES, 'w');
  for (auto _ : state) {
    auto text = base64_encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
}
void BM_Body_WavBase64Body(benchmark::State& state) {
  const auto& s = speech_16k();
  for (auto _ : state) {
    auto body = account_transcribe_body(s);
    benchmark::DoNotOptimize(body.data());
  }
}

void BM_TidyBaseline_Split(benchmark::State& state) {
  const auto& t = transcript();
  for (auto _ : state) {
    std::vector<std::string> words;
    std::istringstream in(t);
    for (std::string w; in >> w;) words.push_back(std::move(w));
    benchmark::DoNotOptimize(words.data());
  }
}
void BM_Tidy_Transcript(benchmark::State& state) {
  const auto& t = transcript();
  for (auto _ : state) {
    auto out = tidy_transcript(t);
    benchmark::DoNotOptimize(out.data());
  }
}

// Several repetitions each, medians compared.
constexpr int REPS = 7;
#define PAIR(base, subject)                                                          \
  BENCHMARK(base)->Unit(benchmark::kMillisecond)->Repetitions(REPS)->ReportAggregatesOnly(true); \
  BENCHMARK(subject)->Unit(benchmark::kMillisecond)->Repetitions(REPS)->ReportAggregatesOnly(true)
PAIR(BM_GateBaseline_SumOfSquares, BM_Gate_TrimSilence);
PAIR(BM_ResampleBaseline_Copy, BM_Resample_48kTo16k);
PAIR(BM_BodyBaseline_Base64, BM_Body_WavBase64Body);
PAIR(BM_TidyBaseline_Split, BM_Tidy_Transcript);

// Prints each subject's median over its baseline's at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "median")
        medians_[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const std::tuple<const char*, const char*, const char*, double> pairs[] = {
        {"gate", "BM_Gate_TrimSilence", "BM_GateBaseline_SumOfSquares", 3.0},
        {"resampler", "BM_Resample_48kTo16k", "BM_ResampleBaseline_Copy", 4.0},
        {"body", "BM_Body_WavBase64Body", "BM_BodyBaseline_Base64", 1.5},
        {"tidying", "BM_Tidy_Transcript", "BM_TidyBaseline_Split", 10.0},
    };
    for (auto [what, subject, base, aim] : pairs) {
      if (!medians_.count(subject) || !medians_.count(base)) continue;
      double ratio = medians_[subject].first / medians_[base].first;
      double cpu_ratio = medians_[subject].second / medians_[base].second;
      fmt::print("{:<10} {:6.2f}x its baseline (aim under {}x): {}  [CPU time {:.2f}x]\n", what, ratio, aim,
                 ratio < aim ? "met" : "MISSED", cpu_ratio);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> medians_;  // real, CPU
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of baseline and subject interleaved, so a busy moment of the
  // machine falls on both.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}

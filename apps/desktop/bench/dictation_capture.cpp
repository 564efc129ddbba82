// The microphone's data callback (mono mix, level, the locked append) for a
// 10 ms stereo 48 kHz float buffer beside a plain copy of the same floats.
// The callback runs on the audio thread; aim under 5x the copy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "desk/dictation/dictation.h"
#include "desk/dictation/state.h"

using namespace brinvel;

namespace {

constexpr size_t FRAMES = 480;  // 10 ms at 48 kHz
constexpr size_t CHANNELS = 2;
// A recording's worth of appends before the list starts over, so it stays
// within the 30 s reserved at start as in a real capture.
constexpr size_t CAP = 30 * 48000;

const std::vector<float>& buffer() {
  static const std::vector<float> b = [] {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<float> v(FRAMES * CHANNELS);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(0.02f * static_cast<float>(i / 2)) + noise(rng);
    return v;
  }();
  return b;
}

void BM_CallbackBaseline_Copy(benchmark::State& state) {
  const std::vector<float>& in = buffer();
  std::vector<float> out;
  out.reserve(CAP);
  for (auto _ : state) {
    if (out.size() + in.size() > CAP) out.clear();
    out.insert(out.end(), in.begin(), in.end());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Callback_MixLevelAppend(benchmark::State& state) {
  const std::vector<float>& in = buffer();
  DictationState d;
  d.samples->with([](std::vector<float>& s) { s.reserve(CAP); });
  for (auto _ : state) {
    const std::vector<float> mono = mix_to_mono(in.data(), in.size(), SampleFormat::F32, CHANNELS);
    dictation_append_audio(*d.levels, *d.samples, input_level(mono), mono, CAP, *d.capped);
    if (d.capped->load(std::memory_order_relaxed)) {
      state.PauseTiming();
      d.samples->with([](std::vector<float>& s) { s.clear(); });
      d.capped->store(false);
      state.ResumeTiming();
    }
  }
}

}  // namespace

BENCHMARK(BM_CallbackBaseline_Copy)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Callback_MixLevelAppend)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();

// The microphone's data callback (mono mix, level, the locked append) for a
// 10 ms stereo 48 kHz float buffer beside a plain copy of the same floats.
// The callback runs on the audio thread; aim under 5x the copy. Then one
// chat-home desk frame while listening (meter and timer drawn, levels and
// samples growing from a WAV-file microphone) beside an idle one, CPU time
// to build the frame on the headless driver; aim under 1.1x.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <vector>

#include "desk/dictation/dictation.h"
#include "desk/dictation/state.h"
#include "desk/mod/desk.h"
#include "desk/system/settings.h"
#include "gui/headless.h"
#include "support/bench_desk.h"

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
  AudioSink sink{.levels = d.levels, .samples = d.samples, .capped = d.capped, .channels = CHANNELS, .cap = CAP};
  sink.mono.reserve(4800);
  for (auto _ : state) {
    on_audio_data(sink, in.data(), in.size());
    if (d.capped->load(std::memory_order_relaxed)) {
      state.PauseTiming();
      d.samples->with([](std::vector<float>& s) { s.clear(); });
      d.capped->store(false);
      state.ResumeTiming();
    }
  }
}

// A minute of a 48 kHz stereo 16-bit tone as a WAV file in the bench home.
std::string tone_wav() {
  const std::string path = brinvel::testing::bench_home() + "/tone.wav";
  const uint32_t frames = 60 * 48000;
  std::string out = "RIFF....WAVEfmt ";
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(16, 4), put(1, 2), put(2, 2), put(48000, 4), put(48000 * 4, 4), put(4, 2), put(16, 2);
  out += "data";
  put(frames * 4, 4);
  for (uint32_t f = 0; f < frames; ++f) {
    const auto v = static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(0.05 * f)));
    put(v, 2), put(v, 2);
  }
  const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
  std::memcpy(out.data() + 4, &riff, 4);
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

void desk_frames(benchmark::State& state, bool listening) {
  brinvel::testing::bench_home();
  setenv("OPENROUTER_API_KEY", "sk-bench", 1);
  Desk desk = new_desk();
  desk.settings.sky = false;
  desk.window_buttons_width = 112;
  desk.dictation.audio = wav_file_input(tone_wav());
  gui::Headless& h = brinvel::testing::bench_driver();
  double t = 100;
  for (int i = 0; i < 8; ++i) brinvel::testing::build_desk_frame(h.ctx(), desk, t += 0.05);
  if (listening && dictation_start(desk.dictation, desk.settings, false, t)) state.SkipWithError("no capture");
  for (auto _ : state) brinvel::testing::build_desk_frame(h.ctx(), desk, t += 0.016);
  if (listening) state.counters["samples"] = static_cast<double>(desk.dictation.samples->get().size());
  dictation_cancel(desk.dictation);
}

void BM_DeskFrameBaseline_Idle(benchmark::State& state) { desk_frames(state, false); }
void BM_DeskFrame_Listening(benchmark::State& state) { desk_frames(state, true); }

}  // namespace

BENCHMARK(BM_DeskFrameBaseline_Idle)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeskFrame_Listening)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CallbackBaseline_Copy)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Callback_MixLevelAppend)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();

/*
 * Checks the silence gate, the mask that widens speech into windows, and the resampler that feeds
 * the gate. Synthetic recordings hold one constant value per frame, and the expected output is a
 * plan of source frame numbers and zero frames, which expected() turns back into samples for an
 * exact comparison. The last suite builds real speech and noise with espeak-ng and sox, which must
 * be installed, and passes them through the resampler and then the gate at four sample rates.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>

#include "desk/dictation/gate.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::run_command;
using brinvel::testing::TempDir;

namespace {

constexpr float BACKGROUND = 0.001f;  // well under the threshold floor
constexpr float SPEECH = 0.5f;
constexpr int ZEROS = -1;  // a frame of digital silence in an expected output

// A recording described frame by frame: each frame holds one constant value,
// so its level is that value and every frame can be recognised in the output.
struct Frames {
  std::vector<float> values;
  size_t last_len = GATE_FRAME;  // the last frame may be shorter
};

std::vector<float> render(const Frames& f) {
  std::vector<float> s;
  for (size_t j = 0; j < f.values.size(); j++) {
    // Only the final frame takes last_len; the frames before it are full.
    size_t len = j + 1 == f.values.size() ? f.last_len : GATE_FRAME;
    s.insert(s.end(), len, f.values[j]);
  }
  return s;
}

// Background frames each a little different, speech frames at the given runs.
Frames speech_at(size_t count, std::vector<std::pair<size_t, size_t>> runs) {
  Frames f;
  // The small step makes each background frame unique, so a kept frame from the wrong place fails
  // the comparison. Even frame 199 reaches only about 0.0012, still far below speech.
  for (size_t j = 0; j < count; j++) f.values.push_back(BACKGROUND + 1e-6f * float(j));
  // Runs include both ends: {50, 61} is 12 frames.
  for (auto [first, last] : runs)
    for (size_t j = first; j <= last; j++) f.values[j] = SPEECH;
  return f;
}

std::vector<int> frames(int first, int last) {
  std::vector<int> v;
  for (int j = first; j <= last; j++) v.push_back(j);
  return v;
}
std::vector<int> zeros(int n) { return std::vector<int>(n, ZEROS); }
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The expected output: the listed source frames in order, ZEROS for a frame
// of zeros as long as the source frame at that place.
std::vector<float> expected(const std::vector<float>& input, const std::vector<int>& plan) {
  std::vector<float> out;
  for (int j : plan) {
    if (j == ZEROS) {
      // A zero frame always has full length; only a listed source frame can be short.
      out.insert(out.end(), GATE_FRAME, 0.0f);
    } else {
      // Cuts the copy at the end of the input: with 30 full frames and 10 samples more, frame 30
      // yields 10 samples.
      size_t start = size_t(j) * GATE_FRAME, len = std::min(GATE_FRAME, input.size() - start);
      out.insert(out.end(), input.begin() + start, input.begin() + start + len);
    }
  }
  return out;
}

struct GateCase {
  std::string name;
  std::vector<float> input;
  std::optional<std::vector<int>> plan;  // none: the gate refuses
};

std::vector<GateCase> gate_cases() {
  std::vector<GateCase> cases;
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  cases.push_back({"empty", {}, std::nullopt});
  cases.push_back({"exact zeros", std::vector<float>(200 * GATE_FRAME, 0.0f), std::nullopt});
  // Refused although a single frame at 0.01 counts as speech in a quieter recording further down:
  // a level has to stand out from its own background.
  cases.push_back({"steady noise at 0.01", render({std::vector<float>(200, 0.01f)}), std::nullopt});
  // One frame short of the 12 that the next case shows to be enough.
  cases.push_back({"11 speech frames", render(speech_at(200, {{50, 60}})), std::nullopt});
  // 12 speech frames in 200: 40..71 kept, 72..81 zeros, 13,440 samples.
  cases.push_back({"12 speech frames", render(speech_at(200, {{50, 61}})), frames(40, 71) + zeros(10)});
  // The window is clipped at the start of the recording and reaches 10 frames past the speech, to
  // 21. Only 8 frames are left after that, so the closing zeros are 8 and not 10.
  cases.push_back({"speech from the first frame", render(speech_at(30, {{0, 11}})), frames(0, 21) + zeros(8)});
  // Speech stops at 55 and resumes at 76. The windows reach forward to 65 and back to 66, so they
  // meet and no frame of the pause is dropped.
  cases.push_back({"pause of 20 frames stays", render(speech_at(200, {{50, 55}, {76, 81}})),
                   frames(40, 91) + zeros(10)});
  // Pause frames 1-10 and 31-40 as recorded, 11-20 zeros, 21-30 dropped.
  cases.push_back({"pause of 40 frames squeezed", render(speech_at(200, {{50, 55}, {96, 101}})),
                   frames(40, 65) + zeros(10) + frames(86, 111) + zeros(10)});
  {
    // The last frame holds 10 samples; its level is over its own count, so it
    // is the twelfth speech frame.
    Frames f = speech_at(31, {{0, 10}});
    // Well above the background, but spread over a full frame its 10 samples would count for far
    // less. Once it is speech, the windows 0..20 and 20..30 cover the whole recording.
    f.values[30] = 0.01f;
    f.last_len = 10;
    cases.push_back({"short last frame counts its own samples", render(f), frames(0, 30)});
  }
  {
    // The extra speech frame at 20 stretches the kept part to the end, so the quiet last frame
    // must come out with its 100 samples and no fill.
    Frames f = speech_at(25, {{0, 11}, {20, 20}});
    f.last_len = 100;
    cases.push_back({"short last frame kept as recorded", render(f), frames(0, 24)});
  }
  cases.push_back({"NaN everywhere", std::vector<float>(100 * GATE_FRAME, nan), std::nullopt});
  {
    // An infinite sample is no speech: without it only 11 frames are loud.
    auto s = render(speech_at(200, {{50, 60}}));
    s[100 * GATE_FRAME + 7] = inf;
    cases.push_back({"an infinite sample is not speech", s, std::nullopt});
  }
  {
    auto s = render(speech_at(200, {{50, 61}}));
    // These frames lie outside both the kept stretch and the zeros, so no NaN may reach the
    // output. They must not upset the threshold either, or the 12 speech frames would be missed.
    for (size_t j : {3, 90, 150}) s[j * GATE_FRAME] = nan;
    cases.push_back({"NaN in dropped frames", s, frames(40, 71) + zeros(10)});
  }
  return cases;
}

}  // namespace

TEST(TrimSilence, Cases) {
  for (const auto& c : gate_cases()) {
    SCOPED_TRACE(c.name);
    auto out = trim_silence(c.input);
    ASSERT_EQ(out.has_value(), c.plan.has_value());
    if (!out) continue;
    // Exact equality is right here because kept samples are copied, not scaled or faded.
    EXPECT_EQ(*out, expected(c.input, *c.plan));
    // Reserved once at the input's length: building it never reallocated.
    EXPECT_EQ(out->capacity(), c.input.size());
  }
}

TEST(TrimSilence, TwelveFramesExampleLength) {
  auto out = trim_silence(render(speech_at(200, {{50, 61}})));
  ASSERT_TRUE(out);
  // 32 kept frames and 10 of zeros, each 320 samples long. The case table measures in GATE_FRAME
  // and would follow a change of frame length; this fixed number would not.
  EXPECT_EQ(out->size(), 13'440u);
}

// Each speech frame keeps itself and up to 10 frames on either side, clipped to the recording.
// There is no minimum count at this step, so a single speech frame is enough.
TEST(SpeechWindowMask, Cases) {
  auto flags = [](size_t n, std::vector<size_t> on) {
    std::vector<bool> v(n, false);
    for (size_t j : on) v[j] = true;
    return v;
  };
  auto range = [](size_t n, size_t first, size_t last) {
    std::vector<bool> v(n, false);
    for (size_t j = first; j <= last; j++) v[j] = true;
    return v;
  };
  struct Case {
    std::string name;
    std::vector<bool> speech, keep;
  };
  // The two-apart cases mark the edge: from 10 and 31 the windows end at 20 and start at 21,
  // leaving no gap, while from 10 and 32 the second starts at 22 and frame 21 is dropped.
  const Case cases[] = {
      {"empty", {}, {}},
      {"no speech", flags(30, {}), flags(30, {})},
      {"first frame", flags(25, {0}), range(25, 0, 10)},
      {"last frame", flags(25, {24}), range(25, 14, 24)},
      {"middle", flags(40, {20}), range(40, 10, 30)},
      {"two apart by 21", flags(60, {10, 31}), range(60, 0, 41)},
      {"two apart by 22", flags(60, {10, 32}), flags(60, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                                          22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37,
                                                          38, 39, 40, 41, 42})},
      {"one frame", flags(1, {0}), flags(1, {0})},
  };
  for (const auto& c : cases) EXPECT_EQ(speech_window_mask(c.speech), c.keep) << c.name;
}

TEST(ResampleTo16k, Cases) {
  // The fixed seed repeats the same noise on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  auto noise = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
  };
  struct Case {
    std::string name;
    std::vector<float> input;
    uint32_t from;
    size_t size;
    std::function<void(const std::vector<float>& in, const std::vector<float>& out)> check;
  };
  // Output sizes round down, so one sample at 48 kHz gives 1/3 and therefore none. The cases that
  // expect empty output carry no check function.
  const std::vector<Case> cases = {
      {"48 kHz", noise(48'000), 48'000, 16'000,
       [](auto& in, auto& out) {
         // The step is exactly 3 input samples, so each output falls on an input sample and
         // nothing is interpolated.
         for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], in[3 * i]) << i;
       }},
      {"8 kHz", noise(8'000), 8'000, 16'000,
       [](auto& in, auto& out) {
         for (size_t i = 1; i + 1 < out.size(); i += 2) ASSERT_NEAR(out[i], (out[i - 1] + out[i + 1]) / 2, 1e-6) << i;
         for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(out[i], in[i / 2]) << i;
         // The last output sits at position 7999.5 with no sample after it to blend with, so it
         // repeats the final input.
         EXPECT_EQ(out.back(), in.back());
       }},
      {"44.1 kHz", noise(44'100), 44'100, 16'000,
       [](auto& in, auto& out) {
         for (size_t i = 0; i < out.size(); i++) {
           // 44100 / 16000 = 2.75625 input samples per output. Output 1 lies at 2.75625, so it is
           // input 2 plus 0.75625 of the way to input 3.
           double p = double(i) * 2.75625;
           size_t k = size_t(p);
           float a = in[std::min(k, in.size() - 1)], b = in[std::min(k + 1, in.size() - 1)];
           ASSERT_NEAR(out[i], a + (b - a) * float(p - double(k)), 1e-6) << i;
         }
       }},
      {"equal rates copy", noise(1'000), 16'000, 1'000, [](auto& in, auto& out) { EXPECT_EQ(out, in); }},
      {"empty", {}, 48'000, 0, {}},
      {"a device rate of 0", noise(1'000), 0, 0, {}},
      {"one sample at 48 kHz", noise(1), 48'000, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = resample_to_16k(c.input, c.from, DICTATION_SAMPLE_RATE);
    ASSERT_EQ(out.size(), c.size);
    if (c.check) c.check(c.input, out);
  }
}

// Real speech from espeak-ng, padded with a second of silence on each side
// and mixed with white noise, at the rates microphones deliver.
class SpeechFixture : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since making the recordings means starting external programs.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The noise is made as long as the padded speech, and the same noise is saved alone for the
    // refusal check. Explicit -v 1 factors stop sox from lowering both inputs as it mixes. Output
    // is headerless 32-bit little-endian float, the layout load() copies straight into memory.
    std::string script = R"sh(set -e
espeak-ng -w speech.wav "Please move the meeting with the design team to Thursday afternoon"
sox speech.wav -e floating-point -b 32 padded.wav pad 1 1
sox -n -r 22050 -c 1 -e floating-point -b 32 noise.wav synth "$(soxi -D padded.wav)" whitenoise vol 0.005
sox -m -v 1 padded.wav -v 1 noise.wav mixed.wav
for r in 8000 16000 44100 48000; do
  sox mixed.wav -r $r -t raw -e floating-point -b 32 -L mixed_$r.raw
  sox noise.wav -r $r -t raw -e floating-point -b 32 -L noise_$r.raw
done
)sh";
    auto r = run_command(script, dir_->path());
    ASSERT_EQ(r.status, 0) << r.output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::vector<float> load(const std::string& name) {
    // A file that can't be opened gives an empty vector, which the length assertions in the test
    // then catch.
    std::ifstream in(dir_->path() / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
  }
  static double energy(const std::vector<float>& s) {
    double e = 0;
    for (float x : s) e += double(x) * x;
    return e;
  }
  static TempDir* dir_;
};
TempDir* SpeechFixture::dir_ = nullptr;

TEST_F(SpeechFixture, SpeechPassesNoiseAloneDoesNot) {
  for (uint32_t rate : {8'000u, 16'000u, 44'100u, 48'000u}) {
    SCOPED_TRACE(rate);
    auto mixed = resample_to_16k(load(fmt::format("mixed_{}.raw", rate)), rate, DICTATION_SAMPLE_RATE);
    // More than 3 s: 2 s of padding plus over a second of speech.
    ASSERT_GT(mixed.size(), 3 * DICTATION_SAMPLE_RATE);
    auto kept = trim_silence(mixed);
    ASSERT_TRUE(kept);
    // The spoken stretch stays (nearly all the energy), the padding goes.
    EXPECT_GT(energy(*kept), 0.95 * energy(mixed));
    // At least one of the two padded seconds must go. The rest leaves room for the 10 frames (0.2
    // s) kept around speech and for the zeros.
    EXPECT_LT(kept->size(), mixed.size() - DICTATION_SAMPLE_RATE);
    EXPECT_GT(kept->size(), mixed.size() / 3);

    auto noise = resample_to_16k(load(fmt::format("noise_{}.raw", rate)), rate, DICTATION_SAMPLE_RATE);
    ASSERT_GT(noise.size(), 3 * DICTATION_SAMPLE_RATE);
    // The same noise at the same level as in the mix, so what let the mix through was the speech.
    EXPECT_FALSE(trim_silence(noise));
  }
}

/*
 * Turns a raw recording into the speech worth recognising. resample_to_16k changes the rate;
 * trim_silence then measures frames with frame_levels, derives a threshold from the quieter ones
 * and widens the loud ones through speech_window_mask. Frame j covers samples from j * GATE_FRAME
 * in every step, so levels, speech and keep share one index.
 */
#include "desk/dictation/gate.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace brinvel {

std::vector<float> resample_to_16k(std::span<const float> s, uint32_t from, uint32_t to) {
  // A device may report a rate of 0; there is nothing sensible to stretch then.
  if (s.empty() || from == 0) return {};
  if (from == to) return {s.begin(), s.end()};
  const uint64_t n = s.size();
  // The division drops a partial last sample: 100 samples from 44100 to 16000 Hz give 36.
  const uint64_t count = n * to / from;
  std::vector<float> out(count);
  const double step = static_cast<double>(from);
  const double target = static_cast<double>(to);
  auto position = [&](uint64_t i) { return static_cast<double>(i) * step / target; };
  // Source positions grow with i: up to `inner` both neighbours exist, after
  // it the last sample is held.
  uint64_t inner = std::min(count, ((n - 1) * to + from - 1) / from);
  while (inner > 0 && static_cast<uint64_t>(position(inner - 1)) + 1 >= n) inner--;
  while (inner < count && static_cast<uint64_t>(position(inner)) + 1 < n) inner++;
  const float* src = s.data();
  for (uint64_t i = 0; i < inner; i++) {
    double p = position(i);
    auto k = static_cast<int64_t>(p);
    float a = src[k], b = src[k + 1];
    float f = static_cast<float>(p - static_cast<double>(k));
    out[i] = (b - a) * f + a;
  }
  // With 4 samples from 8000 to 16000 Hz, count is 8 and inner is 6: outputs 6 and 7 lie at 3.0
  // and 3.5, so both neighbours clamp to sample 3.
  for (uint64_t i = inner; i < count; i++) {
    double p = position(i);
    auto k = static_cast<uint64_t>(p);
    float a = src[std::min(k, n - 1)];
    float b = src[std::min(k + 1, n - 1)];
    float f = static_cast<float>(p - static_cast<double>(k));
    out[i] = (b - a) * f + a;
  }
  return out;
}

std::vector<float> frame_levels(std::span<const float> s) {
  std::vector<float> levels;
  levels.reserve((s.size() + GATE_FRAME - 1) / GATE_FRAME);
  for (size_t start = 0; start < s.size(); start += GATE_FRAME) {
    size_t len = std::min(GATE_FRAME, s.size() - start);
    float sum = 0;
    for (size_t i = start; i < start + len; i++) {
      // One NaN or infinity would poison the frame and the threshold with it.
      float x = std::isfinite(s[i]) ? s[i] : 0.0f;
      sum += x * x;
    }
    // Dividing by the real length keeps a short last frame from looking quieter than it is.
    levels.push_back(std::sqrt(sum / static_cast<float>(len)));
  }
  return levels;
}

std::vector<bool> speech_window_mask(const std::vector<bool>& speech) {
  const size_t n = speech.size();
  // before[j]: speech frames among the first j frames.
  std::vector<uint32_t> before(n + 1, 0);
  // Prefix sums answer each window with one subtraction. A lone speech frame 15 keeps frames 5 to
  // 25.
  for (size_t j = 0; j < n; j++) before[j + 1] = before[j] + (speech[j] ? 1 : 0);
  std::vector<bool> keep(n, false);
  for (size_t j = 0; j < n; j++) {
    size_t lo = j >= GATE_CONTEXT_FRAMES ? j - GATE_CONTEXT_FRAMES : 0;
    size_t hi = std::min(j + GATE_CONTEXT_FRAMES, n - 1);
    keep[j] = before[hi + 1] > before[lo];
  }
  return keep;
}

namespace {
// IEEE total order as an integer key (levels are never negative, but -0 and
// +0 stay apart as the order says).
int32_t total_order_key(float x) {
  int32_t bits = std::bit_cast<int32_t>(x);
  // Flipping the magnitude bits of negatives makes larger magnitudes sort lower; -0 becomes -1,
  // just below +0.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}
}  // namespace

std::optional<std::vector<float>> trim_silence(std::span<const float> s) {
  std::vector<float> levels = frame_levels(s);
  if (levels.empty()) return std::nullopt;

  std::vector<float> sorted = levels;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  // With 60 frames this is the 11th quietest, with fewer than 6 the quietest.
  const float background = sorted[sorted.size() / 6];
  // A background of 0.01 gives 0.03; 0.001 would give 0.003, so the floor of 0.006 applies.
  const float threshold = std::max(background * GATE_THRESHOLD_FACTOR, GATE_THRESHOLD_FLOOR);

  std::vector<bool> speech(levels.size());
  size_t speech_frames = 0;
  for (size_t j = 0; j < levels.size(); j++) {
    speech[j] = levels[j] > threshold;
    speech_frames += speech[j];
  }
  // The frames need not be adjacent; 12 make 240 ms.
  if (speech_frames < GATE_SPEECH_FRAMES) return std::nullopt;

  const std::vector<bool> keep = speech_window_mask(speech);
  std::vector<float> out;
  out.reserve(s.size());
  size_t pause = 0;
  for (size_t j = 0; j < levels.size(); j++) {
    size_t start = j * GATE_FRAME;
    size_t len = std::min(GATE_FRAME, s.size() - start);
    if (keep[j]) {
      out.insert(out.end(), s.begin() + start, s.begin() + start + len);
      pause = 0;
    } else if (pause < GATE_PAUSE_FRAMES && !out.empty()) {
      // Of 50 quiet frames between speech, 20 survive as context, 10 become zeros and 20 vanish.
      out.insert(out.end(), len, 0.0f);
      pause++;
    }
  }
  return out;
}

}  // namespace brinvel

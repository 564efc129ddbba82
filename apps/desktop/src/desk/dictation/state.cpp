/*
 * Operations on the shared dictation slots, each working under the slot's own lock.
 */
#include "desk/dictation/state.h"

#include <algorithm>

namespace brinvel {

bool dictation_busy(const DictationState& state) {
  return state.status->with([](const DictationStatus& s) {
    return std::holds_alternative<dictation_status::Downloading>(s) ||
           std::holds_alternative<dictation_status::Transcribing>(s);
  });
}

std::optional<std::string> dictation_take_error(DictationState& state) {
  // Reading and resetting under one lock means that no status set in between is overwritten.
  return state.status->with([](DictationStatus& s) -> std::optional<std::string> {
    auto* error = std::get_if<dictation_status::Error>(&s);
    if (!error) return std::nullopt;
    // Moved out first, because the next assignment destroys the Error it points into.
    std::string text = std::move(error->text);
    s = dictation_status::Idle{};
    return text;
  });
}

void dictation_append_audio(Shared<std::deque<float>>& levels, Shared<std::vector<float>>& samples, float level,
                            std::span<const float> mono, size_t cap, std::atomic<bool>& capped) {
  levels.with([&](std::deque<float>& l) {
    l.push_back(level);
    while (l.size() > DICTATION_LEVELS_KEPT) l.pop_front();
    samples.with([&](std::vector<float>& s) {
      // Avoids unsigned wrap-around when the recording already exceeds cap.
      const size_t room = cap > s.size() ? cap - s.size() : 0;
      const size_t n = std::min(room, mono.size());
      s.insert(s.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(n));
      // With cap 1000 and 990 held, 64 new samples add 10 and raise the flag; an exact fit
      // doesn't.
      if (n < mono.size()) capped.store(true);
    });
  });
}

}  // namespace brinvel

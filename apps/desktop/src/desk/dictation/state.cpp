#include "desk/dictation/state.h"

namespace brinvel {

bool dictation_busy(const DictationState& state) {
  return state.status->with([](const DictationStatus& s) {
    return std::holds_alternative<dictation_status::Downloading>(s) ||
           std::holds_alternative<dictation_status::Transcribing>(s);
  });
}

std::optional<std::string> dictation_take_error(DictationState& state) {
  return state.status->with([](DictationStatus& s) -> std::optional<std::string> {
    auto* error = std::get_if<dictation_status::Error>(&s);
    if (!error) return std::nullopt;
    std::string text = std::move(error->text);
    s = dictation_status::Idle{};
    return text;
  });
}

void dictation_append_audio(DictationState& state, float level, std::span<const float> mono) {
  auto& samples = *state.samples;
  state.levels->with([&](std::deque<float>& levels) {
    levels.push_back(level);
    while (levels.size() > DICTATION_LEVELS_KEPT) levels.pop_front();
    samples.with([&](std::vector<float>& s) { s.insert(s.end(), mono.begin(), mono.end()); });
  });
}

}  // namespace brinvel

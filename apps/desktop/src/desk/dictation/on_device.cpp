/*
 * Runs recognition through the cache, loading a model only when the slot is empty or holds another
 * row.
 */
#include "desk/dictation/on_device.h"

#include "desk/dictation/recognizer.h"

namespace brinvel {

Result<std::string> transcribe_on_device(RecognizerCache& cache, uint64_t model, std::span<const float> samples,
                                         const RecognizerLoader& load) {
  return cache.with([&](std::optional<LoadedRecognizer>& slot) -> Result<std::string> {
    if (!slot || slot->model != model) {
      auto loaded = load(model);
      if (!loaded) return std::unexpected(loaded.error());
      // The old recogniser is released only here, after the new one has loaded, so both are in
      // memory for a moment.
      slot = LoadedRecognizer{.model = model, .recognizer = std::move(*loaded)};
    }
    return slot->recognizer->decode(samples);
  });
}

Result<std::string> transcribe_on_device(RecognizerCache& cache, uint64_t model, std::span<const float> samples) {
  return transcribe_on_device(cache, model, samples, load_voice_model);
}

}  // namespace brinvel

#include "desk/dictation/on_device.h"

namespace brinvel {

Result<std::string> transcribe_on_device(RecognizerCache&, uint64_t, std::span<const float>) {
  return std::unexpected("Couldn't load the voice model. Delete it in Settings and download again.");
}

}  // namespace brinvel

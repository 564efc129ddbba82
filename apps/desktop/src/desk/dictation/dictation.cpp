#include "desk/dictation/dictation.h"

namespace brinvel {

std::optional<std::string> dictation_start(DictationState&, bool, double) { return std::nullopt; }
void dictation_stop(DictationState&) {}
void dictation_cancel(DictationState&) {}

}  // namespace brinvel

/*
 * Maps sample formats to names and byte widths for code handling raw capture buffers, and chooses
 * which backend supplies the microphone.
 */
#include "desk/dictation/audio_input.h"

#include <cstdlib>

namespace brinvel {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return "F32";
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::I8: return "I8";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumerators, since the switch covers each of them.
  return "?";
}

size_t sample_format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    // Packed, without padding to four bytes: 480 samples take 1440 bytes.
    case SampleFormat::I24: return 3;
    case SampleFormat::F32:
    case SampleFormat::I32:
    case SampleFormat::U32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

std::shared_ptr<AudioInput> default_audio_input() {
  // The null test must come before `*wav`, as getenv returns null for an unset variable; an empty
  // value also falls through to PortAudio.
  if (const char* wav = std::getenv("BRINVEL_MIC"); wav && *wav) return wav_file_input(wav);
  return portaudio_input();
}

}  // namespace brinvel

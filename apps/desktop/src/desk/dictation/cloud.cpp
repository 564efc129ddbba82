#include "desk/dictation/cloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "account.h"
#include "base/encoding.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "config.h"
#include "desk/system/models.h"

namespace brinvel {

namespace {

constexpr uint8_t OPENROUTER_PROVIDER = 7;
constexpr std::string_view JSON_UTF8 = "application/json; charset=utf-8";

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_u16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

// Limited to -1..1, scaled by 32767 and truncated toward zero; NaN and
// infinity carry no sound and become 0 (converting them is undefined).
[[gnu::optimize("no-trapping-math")]] inline int16_t pcm_sample(float x) {
  float c = x < -1.0f ? -1.0f : x;
  c = c > 1.0f ? 1.0f : c;
  return static_cast<int16_t>((x - x == 0.0f ? c : 0.0f) * 32767.0f);
}

void put_le16(char* p, int16_t v) {
  auto u = static_cast<uint16_t>(v);
  p[0] = static_cast<char>(u & 0xff);
  p[1] = static_cast<char>(u >> 8);
}

// The samples as 16-bit little-endian PCM at `out`. Blocks of a fixed size,
// and comparisons that may not trap, let the compiler convert several
// samples at once; the results are the same.
[[gnu::optimize("no-trapping-math")]] void write_pcm16(std::span<const float> samples, char* out) {
  constexpr size_t BLOCK = 16;
  const size_t blocks = samples.size() / BLOCK * BLOCK;
  for (size_t i = 0; i < blocks; i += BLOCK) {
    int16_t pcm[BLOCK];
    for (size_t j = 0; j < BLOCK; j++) pcm[j] = pcm_sample(samples[i + j]);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out + 2 * i, pcm, sizeof pcm);
    } else {
      for (size_t j = 0; j < BLOCK; j++) put_le16(out + 2 * (i + j), pcm[j]);
    }
  }
  for (size_t i = blocks; i < samples.size(); i++) put_le16(out + 2 * i, pcm_sample(samples[i]));
}

constexpr size_t WAV_HEADER_BYTES = 44;

std::string wav_header(size_t samples) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples * 2);
  std::string out;
  out.reserve(WAV_HEADER_BYTES);
  out += "RIFF";
  put_u32(out, 36 + data_bytes);
  out += "WAVE";
  out += "fmt ";
  put_u32(out, 16);
  put_u16(out, 1);      // PCM
  put_u16(out, 1);      // mono
  put_u32(out, 16000);  // samples per second
  put_u32(out, 32000);  // bytes per second
  put_u16(out, 2);      // bytes per frame
  put_u16(out, 16);     // bits per sample
  out += "data";
  put_u32(out, data_bytes);
  return out;
}

// The WAV file's Base64 text appended to `out`, the file made a cache-sized
// piece at a time instead of as a 4 MB buffer of its own. Pieces are a
// multiple of 3 bytes, so their Base64 texts join without padding between.
void append_wav_base64(std::string& out, std::span<const float> samples) {
  constexpr size_t PIECE = 3 * 16384;
  static_assert(PIECE % 2 == 0 && WAV_HEADER_BYTES % 2 == 0);
  char piece[PIECE];
  const std::string header = wav_header(samples.size());
  std::memcpy(piece, header.data(), WAV_HEADER_BYTES);
  size_t used = WAV_HEADER_BYTES;
  while (!samples.empty()) {
    size_t take = std::min((PIECE - used) / 2, samples.size());
    write_pcm16(samples.first(take), piece + used);
    used += 2 * take;
    samples = samples.subspan(take);
    if (used == PIECE) {
      base64_encode_append(out, std::string_view(piece, used));
      used = 0;
    }
  }
  base64_encode_append(out, std::string_view(piece, used));
}

// Concatenated rather than built as a JSON tree, the audio text written
// straight into the body, so the 5 MB text is never held twice; the Base64
// alphabet needs no escaping.
std::string body_around_audio(std::string_view head, std::span<const float> samples, std::string_view tail) {
  const size_t wav_bytes = WAV_HEADER_BYTES + 2 * samples.size();
  std::string body;
  body.reserve(head.size() + 4 * ((wav_bytes + 2) / 3) + tail.size());
  body.append(head);
  append_wav_base64(body, samples);
  body.append(tail);
  return body;
}

}  // namespace

std::string wav_file(std::span<const float> samples) {
  std::string out = wav_header(samples.size());
  out.resize(WAV_HEADER_BYTES + 2 * samples.size());
  write_pcm16(samples, out.data() + WAV_HEADER_BYTES);
  return out;
}

std::string account_transcribe_body(std::span<const float> samples) {
  return body_around_audio(R"({"audio":")", samples, R"(","format":"wav","language":"en"})");
}

std::string openrouter_transcribe_body(std::span<const float> samples) {
  return body_around_audio(
      R"({"input_audio":{"data":")", samples,
      fmt::format(R"(","format":"wav"}},"language":"en","model":"{}"}})", OPENROUTER_TRANSCRIBE_MODEL));
}

Result<std::string> transcribe_cloud(std::span<const float> samples, const CloudLimits& limits) {
  if (samples.size() > MAX_CLOUD_SAMPLES) return std::unexpected("Cloud dictation takes up to 2 minutes at a time");

  HttpRequest request{.method = "POST"};
  std::string (*make_body)(std::span<const float>) = nullptr;
  if (auto token = account_token()) {
    request.url = account_base_url() + std::string(CLOUD_TRANSCRIBE_PATH);
    request.headers = {{"Authorization", "Bearer " + *token}};
    make_body = account_transcribe_body;
  } else if (auto key = api_key(OPENROUTER_PROVIDER)) {
    request.url = service_origins().openrouter_site + std::string(OPENROUTER_TRANSCRIBE_PATH);
    request.headers = {{"Authorization", "Bearer " + *key}, {"X-Title", "Brinvel"}};
    make_body = openrouter_transcribe_body;
  } else {
    return std::unexpected("Cloud dictation needs your Brinvel sign-in or an OpenRouter key");
  }
  request.headers.emplace_back("Content-Type", std::string(JSON_UTF8));
  request.body = make_body(samples);

  HttpClient client;
  HttpOptions options = client.defaults();
  options.timeout_ms = limits.total_ms;
  options.stall_timeout_ms = limits.stall_ms;
  options.max_body_bytes = limits.max_reply_bytes;
  auto stream = client.open(request, options);
  request.body = {};
  if (!stream) return std::unexpected(fmt::format("Couldn't reach the transcription service: {}", stream.error()));

  long status = stream->status();
  if (status == 401) return std::unexpected("Sign in to Brinvel again to dictate");
  if (status == 402 || status == 429) return std::unexpected("Your usage allowance is used up for now");
  if (status >= 400) return std::unexpected(fmt::format("Transcription failed (HTTP {})", status));

  auto body = stream->read_all(limits.max_reply_bytes);
  if (!body) return std::unexpected(body.error());
  auto reply = parse_json_text(*body);
  if (!reply) return std::unexpected(reply.error());
  const json& text = json_member(*reply, "text");
  if (!text.is_string()) return std::string();
  return std::string(trim(text.get_ref<const std::string&>()));
}

}  // namespace brinvel

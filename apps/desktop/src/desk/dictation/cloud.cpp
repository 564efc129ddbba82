#include "desk/dictation/cloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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

}  // namespace

std::string wav_file(std::span<const float> samples) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + size_t(data_bytes));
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
  out.resize(44 + size_t(data_bytes));
  char* p = out.data() + 44;
  for (float x : samples) {
    // Converting NaN or infinity to an integer is undefined; they carry no sound.
    float v = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
    auto pcm = static_cast<uint16_t>(static_cast<int16_t>(v * 32767.0f));
    *p++ = static_cast<char>(pcm & 0xff);
    *p++ = static_cast<char>(pcm >> 8);
  }
  return out;
}

// Concatenated rather than built as a JSON tree, so the 5 MB audio text is
// never held twice; the Base64 alphabet needs no escaping.
std::string account_transcribe_body(std::string_view audio) {
  constexpr std::string_view head = R"({"audio":")", tail = R"(","format":"wav","language":"en"})";
  std::string body;
  body.reserve(head.size() + audio.size() + tail.size());
  body.append(head).append(audio).append(tail);
  return body;
}

std::string openrouter_transcribe_body(std::string_view audio) {
  constexpr std::string_view head = R"({"input_audio":{"data":")";
  const std::string tail =
      fmt::format(R"(","format":"wav"}},"language":"en","model":"{}"}})", OPENROUTER_TRANSCRIBE_MODEL);
  std::string body;
  body.reserve(head.size() + audio.size() + tail.size());
  body.append(head).append(audio).append(tail);
  return body;
}

Result<std::string> transcribe_cloud(std::span<const float> samples, const CloudLimits& limits) {
  if (samples.size() > MAX_CLOUD_SAMPLES) return std::unexpected("Cloud dictation takes up to 2 minutes at a time");

  HttpRequest request{.method = "POST"};
  std::string (*make_body)(std::string_view) = nullptr;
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
  request.body = make_body(base64_encode(wav_file(samples)));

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
  json reply;
  try {
    reply = json::parse(*body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  const json& text = json_member(reply, "text");
  if (!text.is_string()) return std::string();
  return std::string(trim(text.get_ref<const std::string&>()));
}

}  // namespace brinvel

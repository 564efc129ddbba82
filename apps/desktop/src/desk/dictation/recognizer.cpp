/*
 * Loads a Moonshine model through the sherpa-onnx C interface and wraps it as a Recognizer.
 * load_voice_model picks the folder and thread count, load_moonshine_recognizer vets the token
 * file and creates the library handle, and SherpaRecognizer owns that handle and makes a fresh
 * stream for each decode. Exceptions from creation and decoding are caught here.
 */
#include "desk/dictation/recognizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "desk/dictation/models.h"
#include "desk/dictation/sherpa_api.h"

namespace brinvel {

namespace {

class SherpaRecognizer final : public Recognizer {
 public:
  explicit SherpaRecognizer(const SherpaOnnxOfflineRecognizer* r) : r_(r) {}
  ~SherpaRecognizer() override { SherpaOnnxDestroyOfflineRecognizer(r_); }
  // A copy would destroy the same handle twice.
  SherpaRecognizer(const SherpaRecognizer&) = delete;
  SherpaRecognizer& operator=(const SherpaRecognizer&) = delete;

  Result<std::string> decode(std::span<const float> samples) override {
    // The library takes the count as int32_t, so a larger one would not survive the cast below.
    if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      return std::unexpected("Dictation takes up to 10 minutes at a time");
    const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(r_);
    // A missing stream gives empty text, not an error, as does a failure during decoding.
    if (!stream) return std::string();
    std::string text;
    try {
      SherpaOnnxAcceptWaveformOffline(stream, 16000, samples.data(), static_cast<int32_t>(samples.size()));
      SherpaOnnxDecodeOfflineStream(r_, stream);
      // The library allocates this string and must free it itself; the text is copied out first.
      if (const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream)) {
        if (auto doc = parse_json(json); doc && doc->is_object())
          if (auto it = doc->find("text"); it != doc->end() && it->is_string()) text = std::string(trim(it->get<std::string>()));
        SherpaOnnxDestroyOfflineStreamResultJson(json);
      }
    } catch (...) {
      // The exception stops here so that the stream below is still destroyed.
      text.clear();
    }
    SherpaOnnxDestroyOfflineStream(stream);
    return text;
  }

 private:
  const SherpaOnnxOfflineRecognizer* r_;
};

// The largest token list taken; real ones are well under a megabyte.
constexpr size_t MAX_TOKENS_BYTES = 16 << 20;

bool token_separator(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Accepts an optional sign and then digits; a lone sign fails, and the size of the number is not
// checked.
bool is_integer(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The library ends the whole process, not just the load, on a token line it
// cannot parse: more than two fields, or an id that is not a whole number.
// Such a file is refused here first.
bool tokens_file_usable(const std::filesystem::path& path) {
  // A missing file is the library's to report, which it does without harm.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return true;
  auto text = read_regular_file(path, MAX_TOKENS_BYTES);
  if (!text || text->size() > MAX_TOKENS_BYTES) return false;
  for (const std::string_view line : split_lines(*text)) {
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && token_separator(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !token_separator(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    // "hello 42" passes, while "a b 3" and "hello x" fail. Blank lines and single fields pass.
    if (fields.size() > 2 || (fields.size() == 2 && !is_integer(fields[1]))) return false;
  }
  return true;
}

}  // namespace

int32_t recognizer_threads(unsigned processors) {
  if (processors == 0) return 2;
  // 1 processor gives 0, raised to 1; 6 give 3; 16 give 8, lowered to 4.
  return std::clamp<int32_t>(static_cast<int32_t>(processors / 2), 1, 4);
}

Result<std::unique_ptr<Recognizer>> load_moonshine_recognizer(const RecognizerOptions& options) {
  const auto file = [&](std::string_view name) { return (options.folder / name).string(); };
  // The configuration stores only pointers into these strings, so they must outlive the create
  // call.
  const std::string preprocessor = file("preprocess.onnx"), encoder = file("encode.int8.onnx"),
                    uncached = file("uncached_decode.int8.onnx"), cached = file("cached_decode.int8.onnx"),
                    tokens = file("tokens.txt");
  SherpaOnnxOfflineRecognizerConfig config;
  // Clears the unused model settings and zero_tail too, since the library reads zero as its
  // default.
  std::memset(&config, 0, sizeof config);
  config.feat_config = {.sample_rate = 16000, .feature_dim = 80};
  SherpaOnnxOfflineModelConfig& m = config.model_config;
  m.moonshine = {preprocessor.c_str(), encoder.c_str(), uncached.c_str(), cached.c_str()};
  m.tokens = tokens.c_str();
  m.num_threads = options.threads;
  m.debug = options.debug ? 1 : 0;
  m.provider = "cpu";
  // The library throws C++ exceptions through its C interface on some damaged
  // files; one escaping here would end the program.
  if (!tokens_file_usable(tokens)) return std::unexpected(std::string(VOICE_MODEL_LOAD_FAILED));
  const SherpaOnnxOfflineRecognizer* r = nullptr;
  try {
    r = SherpaOnnxCreateOfflineRecognizer(&config);
  } catch (...) {
    r = nullptr;
  }
  if (!r) return std::unexpected(std::string(VOICE_MODEL_LOAD_FAILED));
  // The wrapper takes ownership of the handle and destroys it.
  return std::make_unique<SherpaRecognizer>(r);
}

Result<std::unique_ptr<Recognizer>> load_voice_model(uint64_t model) {
  return load_moonshine_recognizer(
      {.folder = voice_model_dir(model), .threads = recognizer_threads(std::thread::hardware_concurrency())});
}

}  // namespace brinvel

// The on-device recogniser: our declarations of the library's interface
// checked against the pinned library, loading damaged models in this process,
// and the one-model cache. The speech library is not built for the thread
// sanitizer: a sanitizer run takes only the VoiceRecognizerCache cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "desk/dictation/models.h"
#include "desk/dictation/on_device.h"
#include "desk/dictation/recognizer.h"
#include "support/capture_stderr.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

namespace fs = std::filesystem;

using testing::capture_stderr;

// The library echoes the settings it was handed when debug is on: our five
// paths must land in its Moonshine slots, and the numbers in theirs. A
// version whose layout differs fails here instead of reading garbage.
TEST(VoiceRecognizerLibrary, SettingsReachTheirSlots) {
  testing::TempDir dir;
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    bool loaded = true;
    const std::string echo = capture_stderr([&] {
      loaded = load_moonshine_recognizer({.folder = dir.path(), .threads = threads, .debug = true}).has_value();
    });
    EXPECT_FALSE(loaded);
    const std::string d = dir.path().string();
    for (std::string_view want :
         {"preprocessor=\"" + d + "/preprocess.onnx\"", "encoder=\"" + d + "/encode.int8.onnx\"",
          "uncached_decoder=\"" + d + "/uncached_decode.int8.onnx\"",
          "cached_decoder=\"" + d + "/cached_decode.int8.onnx\"", "tokens=\"" + d + "/tokens.txt\""})
      EXPECT_NE(echo.find(want), std::string::npos) << want << "\n" << echo;
    for (std::string want : {"num_threads=" + std::to_string(threads), std::string("sampling_rate=16000"),
                             std::string("feature_dim=80"), std::string("provider=\"cpu\"")})
      EXPECT_NE(echo.find(want), std::string::npos) << want << "\n" << echo;
  }
}

TEST(VoiceRecognizerLibrary, ThreadRule) {
  const std::vector<std::pair<unsigned, int32_t>> table = {{0, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                                           {5, 2}, {6, 3}, {7, 3}, {8, 4}, {16, 4}};
  for (auto [n, want] : table) EXPECT_EQ(recognizer_threads(n), want) << n;
}

// A recogniser that answers with a fixed text and counts its uses.
struct FakeRecognizer : Recognizer {
  explicit FakeRecognizer(std::string t, std::atomic<int>* decodes = nullptr) : text(std::move(t)), decodes(decodes) {}
  Result<std::string> decode(std::span<const float>) override {
    if (decodes) ++*decodes;
    return text;
  }
  std::string text;
  std::atomic<int>* decodes;
};

class VoiceModelLoading : public testing::TempHomeTest {
 protected:
  // A cache holding a working recogniser of the other model.
  static void hold_fake(RecognizerCache& cache) {
    cache.with([](auto& slot) { slot = LoadedRecognizer{1, std::make_unique<FakeRecognizer>("earlier")}; });
  }
  void write_model(const std::function<void(const fs::path& dir, size_t i, std::string_view name)>& make) {
    const fs::path dir = voice_model_dir(0);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (size_t i = 0; i < VOICE_MODEL_FILES.size(); ++i) make(dir, i, VOICE_MODEL_FILES[i]);
  }
};

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Damaged models are loaded in this very process: each must come back as the
// load message, with the process alive and the cache as it was.
TEST_F(VoiceModelLoading, DamagedModelsGiveTheMessage) {
  const fs::path onnx = "/usr/share/libonnx-testdata/data/node/test_abs/model.onnx";
  ASSERT_TRUE(fs::exists(onnx)) << "libonnx-testdata is installed by scripts/install-deps";
  const std::string wrong_kind = read_bytes(onnx);
  std::mt19937 rng(7);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const std::string tokens = "a 0\nb 1\n";

  struct Case {
    std::string name;
    std::function<void(const fs::path&, size_t, std::string_view)> make;
    // The library only checks that the files open and parse: a well-formed
    // model of another kind loads, and its decode yields no words.
    bool loads = false;
  };
  std::vector<Case> cases = {
      {"one file missing",
       [&](const fs::path& d, size_t i, std::string_view f) {
         if (i != 1) put(d / f, i == 4 ? tokens : wrong_kind);
       }},
      {"random bytes", [&](const fs::path& d, size_t i, std::string_view f) { put(d / f, i == 4 ? tokens : noise); }},
      {"valid ONNX of the wrong kind",
       [&](const fs::path& d, size_t i, std::string_view f) { put(d / f, i == 4 ? tokens : wrong_kind); }, true},
      // The library would end the process on these token lists.
      {"random bytes in every file", [&](const fs::path& d, size_t, std::string_view f) { put(d / f, noise); }},
      {"a token line of three fields",
       [&](const fs::path& d, size_t i, std::string_view f) { put(d / f, i == 4 ? "a 0\nb 1 c\n" : wrong_kind); }},
      {"a token id that is not a whole number",
       [&](const fs::path& d, size_t i, std::string_view f) { put(d / f, i == 4 ? "a 0\r\nb 1.5\r\n" : wrong_kind); }},
      // Token lists as real models write them: a bare id for the space, CRLF.
      {"a space token and CRLF lines",
       [&](const fs::path& d, size_t i, std::string_view f) {
         put(d / f, i == 4 ? "<unk> 0\r\n\xE2\x96\x81the 1\r\n 2\r\n" : wrong_kind);
       },
       true},
      {"truncated", [&](const fs::path& d, size_t i, std::string_view f) {
         put(d / f, i == 4 ? tokens : wrong_kind.substr(0, wrong_kind.size() / 2));
       }},
      {"a folder where a file should be",
       [&](const fs::path& d, size_t i, std::string_view f) {
         if (i == 0) fs::create_directories(d / f);
         else put(d / f, i == 4 ? tokens : wrong_kind);
       }},
  };
  for (size_t empty = 0; empty < 5; ++empty)
    cases.push_back({"file " + std::to_string(empty) + " empty", [&, empty](const fs::path& d, size_t i, std::string_view f) {
                       put(d / f, i == empty ? "" : (i == 4 ? tokens : wrong_kind));
                     }, /*loads=*/empty == 4});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_model(c.make);
    RecognizerCache cache;
    hold_fake(cache);
    const std::vector<float> samples(16000, 0.0f);
    Result<std::string> r;
    capture_stderr([&] { r = transcribe_on_device(cache, 0, samples); });
    if (c.loads) {
      EXPECT_EQ(r, Result<std::string>(""));
      continue;
    }
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error(), VOICE_MODEL_LOAD_FAILED);
    cache.with([](auto& slot) {
      ASSERT_TRUE(slot.has_value());
      EXPECT_EQ(slot->model, 1u);
    });
    EXPECT_EQ(transcribe_on_device(cache, 1, samples), Result<std::string>("earlier"));
  }
}

TEST(VoiceRecognizerCache, LoadsOnlyWhenTheModelChanges) {
  std::vector<uint64_t> loads;
  bool fail_next = false;
  const RecognizerLoader load = [&](uint64_t model) -> Result<std::unique_ptr<Recognizer>> {
    loads.push_back(model);
    if (fail_next) {
      fail_next = false;
      return std::unexpected(std::string(VOICE_MODEL_LOAD_FAILED));
    }
    return std::make_unique<FakeRecognizer>("  model " + std::to_string(model) + "  ");
  };
  RecognizerCache cache;
  const std::vector<float> s(10, 0.1f);
  EXPECT_EQ(transcribe_on_device(cache, 0, s, load), Result<std::string>("  model 0  "));
  EXPECT_EQ(transcribe_on_device(cache, 0, s, load), Result<std::string>("  model 0  "));
  EXPECT_EQ(loads, (std::vector<uint64_t>{0}));
  transcribe_on_device(cache, 1, s, load);
  transcribe_on_device(cache, 0, s, load);
  EXPECT_EQ(loads, (std::vector<uint64_t>{0, 1, 0}));
  // A failed load keeps the loaded one and is tried again next time.
  fail_next = true;
  EXPECT_FALSE(transcribe_on_device(cache, 1, s, load).has_value());
  cache.with([](auto& slot) { EXPECT_EQ(slot->model, 0u); });
  EXPECT_TRUE(transcribe_on_device(cache, 1, s, load).has_value());
  EXPECT_EQ(loads, (std::vector<uint64_t>{0, 1, 0, 1, 1}));
}

TEST(VoiceRecognizerCache, TranscriptionsRunOneAtATime) {
  // A recogniser that notices when two decodes overlap.
  struct Slow : Recognizer {
    std::atomic<int> inside = 0, overlaps = 0;
    Result<std::string> decode(std::span<const float>) override {
      if (++inside > 1) ++overlaps;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      --inside;
      return std::string("x");
    }
  };
  auto slow = std::make_unique<Slow>();
  Slow* raw = slow.get();
  RecognizerCache cache;
  cache.with([&](auto& slot) { slot = LoadedRecognizer{0, std::move(slow)}; });
  const RecognizerLoader never = [](uint64_t) -> Result<std::unique_ptr<Recognizer>> {
    return std::unexpected(std::string("unexpected load"));
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { transcribe_on_device(cache, 0, std::vector<float>(4), never); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(raw->overlaps.load(), 0);
}

}  // namespace
}  // namespace brinvel

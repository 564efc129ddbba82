#include "desk/dictation/download.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config.h"
#include "desk/dictation/models.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
namespace fs = std::filesystem;

constexpr std::string_view OWNER = "voices";

std::string file_body(size_t i) { return std::string(1000 + 37 * i, static_cast<char>('a' + i)); }

std::string hex_sha256(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  for (unsigned char c : md) out += fmt::format("{:02x}", c);
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VoiceDownload : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    saved_ = service_origins();
    service_origins().model_hub = hub.url() + "/";
    service_origins().model_hub_owner = std::string(OWNER);
    for (size_t i = 0; i < 5; ++i) hub.script(path(0, i), {{.body = file_body(i)}});
  }
  void TearDown() override {
    service_origins() = saved_;
    TempHomeTest::TearDown();
  }
  static std::string path(uint64_t model, size_t i) {
    return fmt::format("/{}/{}/resolve/main/{}", OWNER, VOICE_MODELS[model].name, VOICE_MODEL_FILES[i]);
  }
  DictationStatus run(uint64_t model = 0, VoiceDownloadOptions options = {}) {
    status->set(dictation_status::Downloading{0});
    download_voice_model_task(status, model, options);
    return status->get();
  }
  fs::path file(size_t i) const { return voice_model_dir(0) / VOICE_MODEL_FILES[i]; }
  // Every case: no part file and at most the five final files.
  void expect_tidy_folder() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(voice_model_dir(0))) {
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
      ++n;
    }
    EXPECT_LE(n, 5u);
  }
  std::vector<std::string> requested_paths() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(r.path);
    return out;
  }

  FakeHttpServer hub;
  std::shared_ptr<Shared<DictationStatus>> status = std::make_shared<Shared<DictationStatus>>();
  ServiceOrigins saved_;
};

DictationStatus error_of(std::string_view text) { return dictation_status::Error{std::string(text)}; }

TEST_F(VoiceDownload, FetchesMissingFilesAndSkipsPresentOnes) {
  EXPECT_FALSE(voice_model_ready(0));
  EXPECT_EQ(run(), DictationStatus(dictation_status::Idle{}));
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(slurp(file(i)), file_body(i));
  EXPECT_TRUE(voice_model_ready(0));
  EXPECT_EQ(hub.request_count(), 5u);

  // All present: no request at all.
  EXPECT_EQ(run(), DictationStatus(dictation_status::Idle{}));
  EXPECT_EQ(hub.request_count(), 5u);

  // An empty file counts as missing, for readiness and for the download.
  std::ofstream(file(3), std::ios::trunc).close();
  EXPECT_FALSE(voice_model_ready(0));
  EXPECT_EQ(run(), DictationStatus(dictation_status::Idle{}));
  EXPECT_EQ(hub.request_count(), 6u);
  EXPECT_EQ(requested_paths().back(), path(0, 3));
  EXPECT_EQ(slurp(file(3)), file_body(3));
  expect_tidy_folder();
}

TEST_F(VoiceDownload, ProgressCountsFinishedFiles) {
  // The third file missing, held half-way: files one and two count as done,
  // so the status reads (2 + 500 / 1000) / 5 while it waits.
  ASSERT_EQ(run(), DictationStatus(dictation_status::Idle{}));
  fs::remove(file(2));
  const std::string body(1000, 'x');
  hub.on(path(0, 2), [&](const testing::CapturedRequest&) {
    FakeResponse r;
    r.headers = {{"content-length", "+1000"}};
    r.chunks = testing::split_every(body, 100);
    r.stall_at = 5;
    return r;
  });
  status->set(dictation_status::Downloading{0});
  std::thread task([&] { download_voice_model_task(status, 0); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  float progress = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const DictationStatus now = status->get();
    if (const auto* d = std::get_if<dictation_status::Downloading>(&now)) progress = d->progress;
    if (progress >= 0.5f) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(status->get(), DictationStatus(dictation_status::Downloading{0.5f}));
  hub.release();
  task.join();
  EXPECT_EQ(status->get(), DictationStatus(dictation_status::Idle{}));
  EXPECT_EQ(slurp(file(2)), body);
}

struct FailureCase {
  const char* name;
  std::function<FakeResponse(const std::string& hub_url)> third;  // the answer for the third file
  std::string expected;                                          // status text; "" when Idle
  int64_t stall_ms = 60'000;
};

TEST_F(VoiceDownload, FailuresLeaveNoPartFile) {
  const std::string incomplete = "The voice model download was incomplete. Try again.";
  const std::vector<FailureCase> cases = {
      {"no content-length: any non-empty body",
       [](const std::string&) { return FakeResponse{.chunks = {"abc", "def"}}; }, ""},
      {"short body", [](const std::string&) {
         return FakeResponse{.headers = {{"content-length", "10"}}, .chunks = {"abc"}};
       }, incomplete},
      {"long body", [](const std::string&) {
         return FakeResponse{.headers = {{"content-length", "2"}}, .chunks = {"abc"}};
       }, incomplete},
      {"empty body", [](const std::string&) { return FakeResponse{.body = ""}; }, incomplete},
      {"404", [](const std::string&) { return FakeResponse{.status = 404, .body = "gone"}; },
       "Couldn't download the voice model: HTTP 404"},
      {"redirect followed", [](const std::string& hub_url) {
         return FakeResponse{.status = 302, .headers = {{"location", hub_url + "/storage/third"}}};
       }, ""},
      {"redirect to file:", [](const std::string&) {
         return FakeResponse{.status = 302, .headers = {{"location", "file:///etc/passwd"}}};
       }, "Couldn't download the voice model: refused to fetch file:///etc/passwd"},
      {"redirect to plain http elsewhere", [](const std::string&) {
         return FakeResponse{.status = 302, .headers = {{"location", "http://models.example/x"}}};
       }, "Couldn't download the voice model: refused to fetch http://models.example/x"},
      {"redirect loop", [](const std::string& hub_url) {
         return FakeResponse{.status = 302, .headers = {{"location", hub_url + path(0, 2)}}};
       }, "Couldn't download the voice model: too many redirects"},
      {"cut mid-body", [](const std::string&) {
         return FakeResponse{.chunks = {"abc"}, .cut = true};
       }, "Download interrupted: "},
      {"stall", [](const std::string&) {
         return FakeResponse{.chunks = {"abc", "def"}, .stall_at = 1};
       }, "Download interrupted: ", 300},
  };
  hub.script("/storage/third", {{.body = "final bytes"}});
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(voice_model_dir(0));
    const std::string url = hub.url();
    hub.on(path(0, 2), [&](const testing::CapturedRequest&) { return c.third(url); });
    const DictationStatus end = run(0, {.stall_timeout_ms = c.stall_ms});
    if (c.expected.empty()) {
      EXPECT_EQ(end, DictationStatus(dictation_status::Idle{}));
      if (std::string_view(c.name).starts_with("redirect")) EXPECT_EQ(slurp(file(2)), "final bytes");
    } else {
      const auto* e = std::get_if<dictation_status::Error>(&end);
      ASSERT_NE(e, nullptr);
      EXPECT_TRUE(e->text.starts_with(c.expected)) << e->text;
      EXPECT_FALSE(fs::exists(file(2)));
    }
    // The two files before the failure stay; nothing after it was fetched.
    EXPECT_EQ(slurp(file(1)), file_body(1));
    if (!c.expected.empty()) EXPECT_FALSE(fs::exists(file(3)));
    expect_tidy_folder();
  }
}

TEST_F(VoiceDownload, RedirectTargetsAreCheckedBeforeAnyConnection) {
  // A redirect to another loopback server over plain http is fine; the
  // non-loopback one above was refused without a request reaching anything.
  FakeHttpServer storage;
  storage.script("/blob", {{.body = "from storage"}});
  const std::string target = storage.url() + "/blob";
  hub.on(path(0, 0), [&](const testing::CapturedRequest&) {
    return FakeResponse{.status = 301, .headers = {{"location", target}}};
  });
  EXPECT_EQ(run(), DictationStatus(dictation_status::Idle{}));
  EXPECT_EQ(slurp(file(0)), "from storage");
  EXPECT_EQ(storage.request_count(), 1u);
}

TEST_F(VoiceDownload, DigestMismatchDeletesThePartFile) {
  for (size_t i = 0; i < 5; ++i) service_origins().voice_model_sha256[0][i] = hex_sha256(file_body(i));
  service_origins().voice_model_sha256[0][4] = hex_sha256("something else");
  EXPECT_EQ(run(), error_of("The voice model download was incomplete. Try again."));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(slurp(file(i)), file_body(i));
  EXPECT_FALSE(fs::exists(file(4)));
  expect_tidy_folder();
  service_origins().voice_model_sha256[0][4] = hex_sha256(file_body(4));
  EXPECT_EQ(run(), DictationStatus(dictation_status::Idle{}));
}

TEST_F(VoiceDownload, UnwritableHomeGivesTheSystemText) {
  // A file where the voice folder should be: refused for root too.
  std::ofstream(home() / "voice").put('x');
  const DictationStatus end = run();
  const auto* e = std::get_if<dictation_status::Error>(&end);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->text.empty());
  EXPECT_EQ(hub.request_count(), 0u);
}

TEST_F(VoiceDownload, FoldersAndHubAddress) {
  EXPECT_EQ(voice_model_dir(0), home() / "voice" / "sherpa-onnx-moonshine-tiny-en-int8");
  EXPECT_EQ(voice_model_dir(1), home() / "voice" / "sherpa-onnx-moonshine-base-en-int8");
  EXPECT_EQ(voice_model_dir(7), voice_model_dir(1));
  EXPECT_EQ(model_hub_base_url(), hub.url());
  setenv("BRINVEL_MODEL_HUB", "http://127.0.0.1:9/hub//", 1);
  EXPECT_EQ(model_hub_base_url(), "http://127.0.0.1:9/hub");
  unsetenv("BRINVEL_MODEL_HUB");
  // A folder where a file should be: not ready.
  for (size_t i = 0; i < 5; ++i) {
    fs::create_directories(voice_model_dir(1));
    if (i == 2) fs::create_directories(voice_model_dir(1) / VOICE_MODEL_FILES[i]);
    else std::ofstream(voice_model_dir(1) / VOICE_MODEL_FILES[i]).put('x');
  }
  EXPECT_FALSE(voice_model_ready(1));
}

}  // namespace
}  // namespace brinvel

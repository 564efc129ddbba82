#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "account.h"
#include "config.h"
#include "desk/dictation/cloud.h"
#include "desk/dictation/gate.h"
#include "desk/dictation/on_device.h"
#include "desk/dictation/task.h"
#include "desk/system/models.h"
#include "support/fake_http.h"
#include "support/services_test.h"
#include "support/temp_home.h"

using namespace brinvel;
using brinvel::testing::FakeHttpServer;
using brinvel::testing::TempHomeTest;
namespace ds = brinvel::dictation_status;

namespace {

// Compared with the task's error text in full, so a change of wording there has to be made here
// too.
constexpr std::string_view MODEL_LOAD_FAILED = "Couldn't load the voice model. Delete it in Settings and download again.";

// One second at `rate`: faint noise with a loud tone from 0.3 s to 0.7 s.
std::vector<float> spoken(uint32_t rate) {
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
  std::vector<float> s(rate);
  for (size_t i = 0; i < s.size(); i++) {
    double t = double(i) / rate;
    // The tone's peak of 0.3 is 150 times the noise's 0.002, which leaves the silence gate a clear
    // start and end to find. At 48 kHz the tone covers roughly samples 14,400 to 33,600 of 48,000.
    s[i] = noise(rng) + (t > 0.3 && t < 0.7 ? 0.3f * float(std::sin(2 * M_PI * 220 * t)) : 0.0f);
  }
  return s;
}

// What the recognisers were asked.
struct Calls {
  int cloud = 0;
  int on_device = 0;
  // No job passes 99 (the table uses model 1), so a model that was not handed through shows up in
  // the check.
  uint64_t model = 99;
  size_t samples = 0;
};

// The job gets copies of these pointers, so what the task writes is visible here afterwards, and
// copying a Slots shares the same objects. The status starts as Transcribing, so a task that ended
// without setting it would fail the comparisons.
struct Slots {
  std::shared_ptr<RecognizerCache> recognizer = std::make_shared<RecognizerCache>();
  std::shared_ptr<ResultSlot> result = std::make_shared<ResultSlot>();
  std::shared_ptr<Shared<DictationStatus>> status =
      std::make_shared<Shared<DictationStatus>>(DictationStatus(ds::Transcribing{}));
};

using StandIn = std::function<Result<std::string>()>;
StandIn says(std::string text) {
  return [text] { return Result<std::string>(text); };
}
// The text comes back as the error side of the Result, and the task is expected to show it word
// for word.
StandIn fails(std::string text) {
  return [text] { return Result<std::string>(std::unexpected(text)); };
}

}  // namespace

// Each row gives a recording and a recogniser's reply, then the status, slot content and call
// counts expected after the task. A failed dictation must leave a text that is already waiting
// untouched; only a successful one replaces it.
TEST(TranscriptionTask, Outcomes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<float> samples;
    uint32_t rate;
    bool on_device;
    StandIn reply;  // of the stand-in for the chosen route; none: the real on-device seam
    // What the result slot holds before the task starts.
    std::optional<std::string> waiting;
    DictationStatus status;
    std::optional<std::string> result;
    int cloud_calls, on_device_calls;
  };
  const std::string no_speech(NO_SPEECH_TEXT);
  // Rows that expect no calls and the no-speech error must be stopped before recognition, which is
  // why their reply is "never". "Fillers only" differs: the recogniser is asked once, but tidying
  // "um, uh... hmm" leaves nothing, so it ends in the same error. The two throwing rows show that
  // an exception of any type becomes an Error status instead of leaving the task.
  const Case cases[] = {
      {"silence", std::vector<float>(48'000, 0.0f), 48'000, false, says("never"), std::nullopt,
       ds::Error{no_speech}, std::nullopt, 0, 0},
      {"empty recording", {}, 48'000, false, says("never"), "waiting", ds::Error{no_speech}, "waiting", 0, 0},
      {"NaN-filled recording", std::vector<float>(48'000, nan), 48'000, false, says("never"), std::nullopt,
       ds::Error{no_speech}, std::nullopt, 0, 0},
      {"one sample at 48 kHz", {0.5f}, 48'000, false, says("never"), std::nullopt, ds::Error{no_speech},
       std::nullopt, 0, 0},
      {"a device rate of 0", spoken(48'000), 0, false, says("never"), std::nullopt, ds::Error{no_speech},
       std::nullopt, 0, 0},
      {"fillers only", spoken(48'000), 48'000, false, says("um, uh... hmm"), "waiting", ds::Error{no_speech},
       "waiting", 1, 0},
      {"cloud text", spoken(48'000), 48'000, false, says("hello world"), std::nullopt, ds::Idle{}, "Hello world.",
       1, 0},
      {"a waiting text is replaced", spoken(44'100), 44'100, false, says("hello world"), "older text", ds::Idle{},
       "Hello world.", 1, 0},
      {"a recognition error leaves the slot", spoken(16'000), 16'000, false,
       fails("Sign in to Brinvel again to dictate"), "older text", ds::Error{"Sign in to Brinvel again to dictate"},
       "older text", 1, 0},
      {"on device, stand-in recogniser", spoken(8'000), 8'000, true, says("fine then"), std::nullopt, ds::Idle{},
       "Fine then.", 0, 1},
      {"on device, the voice-model seam", spoken(48'000), 48'000, true, nullptr, "older text",
       ds::Error{std::string(MODEL_LOAD_FAILED)}, "older text", 0, 0},
      {"a throwing recogniser", spoken(48'000), 48'000, true,
       []() -> Result<std::string> { throw std::runtime_error("decoder exploded"); }, "older text",
       ds::Error{"Dictation failed: decoder exploded"}, "older text", 0, 1},
      {"a recogniser throwing something else", spoken(48'000), 48'000, false,
       []() -> Result<std::string> { throw 7; }, std::nullopt, ds::Error{"Dictation failed: unknown error"},
       std::nullopt, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Slots slots;
    slots.result->set(c.waiting);
    Calls calls;
    Recognizers stand_ins{
        .on_device = [&](RecognizerCache& cache, uint64_t model, std::span<const float> s) {
          // The row without a reply goes to the real function before any counting, so it expects
          // zero on-device calls although that route was taken.
          if (!c.reply) return transcribe_on_device(cache, model, s);
          calls.on_device++;
          calls.model = model;
          calls.samples = s.size();
          return c.reply();
        },
        .cloud = [&](std::span<const float> s) {
          calls.cloud++;
          calls.samples = s.size();
          // Nothing is locked while the recogniser works: the desk can read both slots.
          auto reader = std::async(std::launch::async, [&] {
            // Read from another thread, because a slot locked by the task would block it there.
            // The five-second wait turns such a block into a failed expectation.
            slots.status->get();
            slots.result->get();
          });
          EXPECT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
          return c.reply();
        },
    };
    // The task runs on this thread and has finished when the call returns, so the slots can be
    // checked straight away without waiting.
    transcription_task({.samples = c.samples, .sample_rate = c.rate, .on_device = c.on_device, .voice_model = 1,
                        .recognizer = slots.recognizer, .result = slots.result, .status = slots.status},
                       stand_ins);
    EXPECT_EQ(slots.status->get(), c.status);
    EXPECT_EQ(slots.result->get(), c.result);
    EXPECT_EQ(calls.cloud, c.cloud_calls);
    EXPECT_EQ(calls.on_device, c.on_device_calls);
    if (calls.on_device) {
      EXPECT_EQ(calls.model, 1u);
    }
    // The recogniser is handed the gated 16 kHz recording.
    if (calls.cloud || calls.on_device) {
      // The expected length is worked out with the same resampling and trimming from the row's own
      // rate, so 44.1 kHz and 8 kHz rows need no numbers of their own. Only the length is
      // compared, not the sample values.
      auto gated = trim_silence(resample_to_16k(c.samples, c.rate, DICTATION_SAMPLE_RATE));
      ASSERT_TRUE(gated);
      EXPECT_EQ(calls.samples, gated->size());
    }
    // The voice-model seam leaves the cache alone.
    EXPECT_FALSE(slots.recognizer->with([](auto& slot) { return slot.has_value(); }));
  }
}

// The real cloud route, against the test server standing in for the account service.
class TaskCloudTest : public brinvel::testing::ServicesTest {
 protected:
  // No recognisers are passed, so the task uses its default ones. The returned Slots keeps the
  // shared objects alive for the checks.
  Slots run(std::vector<float> samples, uint32_t rate) {
    Slots slots;
    transcription_task({.samples = std::move(samples), .sample_rate = rate, .on_device = false,
                        .recognizer = slots.recognizer, .result = slots.result, .status = slots.status});
    return slots;
  }
};

// The order of the three runs matters: the request count adds up across them. It must stay at 0
// without a sign-in and again for silence, and reach 1 only when a signed-in user has spoken.
TEST_F(TaskCloudTest, ThroughTheAccountService) {
  const std::string path(CLOUD_TRANSCRIBE_PATH);
  server.script(path, {{.body = R"({"text":" so um hello hello world\n"})"}});

  Slots none = run(spoken(48'000), 48'000);
  EXPECT_EQ(none.status->get(), DictationStatus(ds::Error{"Cloud dictation needs your Brinvel sign-in or an OpenRouter key"}));
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_TRUE(write_account("bv_token"));
  // The first run already looked for an account and found none, so the token state is reset before
  // the newly written account is used.
  reset_account_token_for_tests();
  Slots silent = run(std::vector<float>(48'000, 0.0f), 48'000);
  EXPECT_EQ(silent.status->get(), DictationStatus(ds::Error{std::string(NO_SPEECH_TEXT)}));
  EXPECT_EQ(server.request_count(), 0u);

  Slots heard = run(spoken(48'000), 48'000);
  EXPECT_EQ(heard.status->get(), DictationStatus(ds::Idle{}));
  // The reply " so um hello hello world\n" loses its outer whitespace, the filler and the repeated
  // word, then gains a capital and a full stop.
  EXPECT_EQ(heard.result->get(), "So hello world.");
  EXPECT_EQ(server.request_count(), 1u);
}

// Tasks on their own threads while a reader polls both slots as the desk
// frame does; run under ThreadSanitizer too.
TEST(TranscriptionTask, ReaderPollsWhileTasksRun) {
  Slots slots;
  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::thread reader([&] {
    while (!done) {
      // Reading and clearing happen inside one call on the slot, so a text set by a task cannot
      // slip in between the two and be lost.
      if (slots.result->with([](std::optional<std::string>& t) { return std::exchange(t, {}); })) taken++;
      slots.status->with([](DictationStatus& s) {
        if (std::holds_alternative<ds::Error>(s)) s = ds::Idle{};
      });
    }
  });
  std::atomic<int> asked{0};
  Recognizers stand_ins{
      .on_device = [&](RecognizerCache& cache, uint64_t, std::span<const float>) -> Result<std::string> {
        asked++;
        // Going through the shared cache makes the on-device tasks compete for it as well as for
        // the two slots.
        return cache.with([](std::optional<LoadedRecognizer>&) { return Result<std::string>("on device"); });
      },
      .cloud = [&](std::span<const float>) -> Result<std::string> {
        asked++;
        return std::unexpected("Transcription failed (HTTP 500)");
      },
  };
  std::vector<std::thread> tasks;
  const auto recording = spoken(16'000);
  for (int i = 0; i < 8; i++) {
    tasks.emplace_back(transcription_task,
                       TranscriptionJob{.samples = recording, .sample_rate = 16'000, .on_device = i % 2 == 0,
                                        .recognizer = slots.recognizer, .result = slots.result,
                                        .status = slots.status},
                       stand_ins);
  }
  // The tasks are joined before done is set, so the reader keeps polling for as long as any of
  // them runs.
  for (auto& t : tasks) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(asked, 8);
  // The reader may stop before it picks up the last text, so one still in the slot counts too.
  int left = slots.result->get() ? 1 : 0;
  // Four tasks deliver a text, but one can overwrite another that was not yet taken. The total
  // therefore lies between 1, when each replaces the one before, and 4, when none is overwritten.
  EXPECT_GE(taken + left, 1);
  EXPECT_LE(taken + left, 4);
  // Idle and Error are both possible here, depending on which task finished last and whether the
  // reader had cleared its error.
  EXPECT_FALSE(std::holds_alternative<ds::Transcribing>(slots.status->get()));
}

/*
 * Checks the state that a recording shares with the desk: its starting values, how each status
 * answers the busy and error questions, and what appending audio keeps. Each test builds its own
 * DictationState and works on it directly, with no microphone or recogniser.
 */
#include <gtest/gtest.h>

#include "desk/dictation/dictation.h"

using namespace brinvel;
namespace ds = brinvel::dictation_status;

TEST(DictationState, StartsEmptyAndIdle) {
  DictationState state;
  EXPECT_EQ(state.status->get(), DictationStatus(ds::Idle{}));
  EXPECT_TRUE(state.samples->get().empty());
  EXPECT_TRUE(state.levels->get().empty());
  EXPECT_EQ(state.result->get(), std::nullopt);
  EXPECT_FALSE(state.recognizer->with([](auto& slot) { return slot.has_value(); }));
  EXPECT_EQ(state.sample_rate, 0u);
}

TEST(DictationState, BusyAndErrorPerStatus) {
  struct Case {
    DictationStatus status;
    bool busy;
    std::optional<std::string> taken;  // what the desk's notice step takes out
    DictationStatus after;
  };
  const Case cases[] = {
      {ds::Idle{}, false, std::nullopt, ds::Idle{}},
      {ds::Downloading{0.4f}, true, std::nullopt, ds::Downloading{0.4f}},
      {ds::Listening{}, false, std::nullopt, ds::Listening{}},
      {ds::Transcribing{}, true, std::nullopt, ds::Transcribing{}},
      {ds::Error{"Didn't catch any speech"}, false, "Didn't catch any speech", ds::Idle{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.index());
    DictationState state;
    state.status->set(c.status);
    EXPECT_EQ(dictation_busy(state), c.busy);
    EXPECT_EQ(dictation_take_error(state), c.taken);
    EXPECT_EQ(state.status->get(), c.after);
    EXPECT_EQ(dictation_take_error(state), std::nullopt);  // shown once
  }
}

TEST(DictationState, LevelsKeepTheLast64OldestFirst) {
  DictationState state;
  for (int i = 0; i < 100; i++) {
    const float chunk[] = {float(i), float(i)};
    // SIZE_MAX as the sample limit keeps the cap out of play, so all 100 chunks of two samples
    // stay.
    dictation_append_audio(*state.levels, *state.samples, float(i) / 100, chunk, SIZE_MAX, *state.capped);
  }
  auto levels = state.levels->get();
  ASSERT_EQ(levels.size(), DICTATION_LEVELS_KEPT);
  // Of 100 levels the first 36 are dropped, so levels[0] is 0.36 and levels[63] is 0.99.
  for (size_t k = 0; k < levels.size(); k++) EXPECT_FLOAT_EQ(levels[k], float(36 + k) / 100);
  auto samples = state.samples->get();
  ASSERT_EQ(samples.size(), 200u);
  EXPECT_EQ(samples.front(), 0.0f);
  EXPECT_EQ(samples.back(), 99.0f);
}

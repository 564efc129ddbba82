#include <gtest/gtest.h>

#include "desk/dictation/tidy.h"

using namespace brinvel;

TEST(TidyTranscript, Cases) {
  struct Case {
    std::string raw, tidied;
  };
  const Case cases[] = {
      {"um so I I think, uh, we should go", "So I think we should go."},
      {"The the cat", "The cat."},
      {"the um the", "The."},
      {"no. No.", "No."},
      {"Hello , world", "Hello, world."},
      {"Hmm, okay", "Okay."},
      {"Erm... right", "Right."},
      {"Ummm", ""},
      {"Really?", "Really?"},
      {"uh-huh", "Uh-huh."},
      {"plan M", "Plan."},
      {"2 2 3", "2 3."},
      {"well, um, yes", "Well yes."},
      // Nothing but white space, fillers and commas.
      {"", ""},
      {" \t\n ", ""},
      {" um, , uh ,  ERRR, hmm", ""},
      // A lone u or m is a filler in either case; Mhm is not.
      {"U see m it M", "See it."},
      {"Mhm sure", "Mhm sure."},
      // A word with an empty trimmed form is never a repetition.
      {"wait - - now", "Wait - - now."},
      {"\tfirst\n\nsecond   third\r\n", "First second third."},
      {"(see the notes)", "(see the notes)."},
      {"she said \"go\"", "She said \"go\"."},
      {"Stop!", "Stop!"},
      // Unicode: full upper-casing, letters beyond ASCII, Unicode spaces.
      {"ßtraße ist hier", "SStraße ist hier."},
      // Repetitions compare case only in ASCII.
      {"ähm ähm", "Ähm."},
      {"ähm ÄHM ähm", "Ähm ÄHM ähm."},
      {"élan\u00a0élan\u2003vital", "Élan vital."},
      {"Ümmm, gut", "Ümmm, gut."},
      {", , leading commas", "Leading commas."},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_transcript(c.raw), c.tidied) << c.raw;
}

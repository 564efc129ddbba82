// Files embedded at build time are found by name, whole and NUL-terminated;
// an unknown name gives nothing.
#include "assets.h"

#include <gtest/gtest.h>

#include <string>

using namespace brinvel;

// Looks each file up both as bytes and as text, then checks its opening, a fragment from further
// in and that the two views agree in length.
TEST(EmbeddedAssets, KnownNamesGiveTheWholeFile) {
  struct Case {
    std::string name;
    std::string starts_with, contains;
  };
  const Case cases[] = {
      {"NOTICE", "Brinvel desktop bundles", "CC BY 4.0"},
      {"icons/sprite.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\">", "<symbol id=\"Plus\" viewBox=\"0 0 448 512\">"},
      {"logos/chatgpt.svg", "<svg", "<title>OpenAI</title>"},
      {"connectors/gmail.png", "\x89PNG\r\n", "IHDR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = embedded_asset(c.name);
    ASSERT_FALSE(bytes.empty());
    std::string_view text = embedded_text(c.name);
    EXPECT_EQ(text.size(), bytes.size());
    EXPECT_TRUE(text.starts_with(c.starts_with));
    EXPECT_NE(text.find(c.contains), std::string_view::npos);
    // Reads one element past the span, which is valid only because the embedded data carries an
    // extra NUL that size() does not count.
    EXPECT_EQ(bytes.data()[bytes.size()], 0) << "a NUL follows every file";
  }
}

TEST(EmbeddedAssets, UnknownNamesGiveAnEmptySpan) {
  // Near misses of NOTICE: other case, trailing space, one letter short, one letter long. Only an
  // exact match may succeed.
  for (std::string_view name : {"", "notice", "NOTICE ", "NOTIC", "NOTICEX"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(embedded_asset(name).empty());
    EXPECT_TRUE(embedded_text(name).empty());
  }
}

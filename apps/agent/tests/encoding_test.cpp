/*
 * Checks the base64, percent and SHA-256 helpers against fixed vectors and Python, and the random
 * bytes for length and difference. The sign-in code depends on these exact forms for its URLs and
 * PKCE values.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/temp_home.h"

namespace brinvel {
namespace {

TEST(Base64, KnownVectorsBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\x01", 2), "AAE=", "AAE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64url_decode(c.url), c.bytes) << c.url;
  }
  // The decoder is strict: a single character holds 6 bits, less than a byte, and padding, the
  // standard alphabet's plus and whitespace are refused too.
  for (std::string bad : {"Z", "Zg=", "Zm+v", "Zm 9v", "Zm9v\n"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(PercentEncoding, EncodesAllButUnreservedAndDecodesForms) {
  EXPECT_EQ(percent_encode("aZ09-._~ :/?é"), "aZ09-._~%20%3A%2F%3F%C3%A9");
  // The flag turns a plus into a space. Broken escapes such as %zz and a cut-off %4 pass through
  // as text.
  EXPECT_EQ(percent_decode("a+b%20c%2fd%2F%zz%4", true), "a b c/d/%zz%4");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_EQ(percent_decode("%", true), "%");
  // The result is raw bytes and need not be valid UTF-8; query_param is the one that replaces such
  // a byte.
  EXPECT_EQ(percent_decode("%e9", true), "\xe9");
}

TEST(Digests, Sha256AgreesWithPython) {
  std::string text = "brinvel";
  auto py = testing::run_command(
      "python3 -c \"import hashlib,base64;print(base64.urlsafe_b64encode(hashlib.sha256(b'brinvel').digest())"
      ".rstrip(b'=').decode())\"");
  ASSERT_EQ(py.status, 0) << py.output;
  // Python's print ends its output with a newline, so one is added on this side.
  EXPECT_EQ(base64url_encode(sha256(text)) + "\n", py.output);
  EXPECT_EQ(sha256("").size(), 32u);
}

TEST(Digests, RandomBytesHaveTheLengthAskedForAndDiffer) {
  auto a = random_bytes(64), b = random_bytes(64);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(random_bytes(0)->size(), 0u);
}

}  // namespace
}  // namespace brinvel

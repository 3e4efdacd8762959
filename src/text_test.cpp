#include "text.h"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(Utf8, ValidityAndSanitizing) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"));
  const char* bad[] = {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x97", "\x80", "\xFF"};
  for (const char* b : bad) EXPECT_FALSE(is_valid_utf8(b)) << testing::PrintToString(b);

  EXPECT_EQ(sanitize_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(sanitize_utf8("\xE6\x97"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // one per ill-formed byte
}

TEST(Utf8, NextScalarAndAppendRoundTrip) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
  std::size_t i = 0;
  EXPECT_EQ(next_scalar(s, i), U'a');
  EXPECT_EQ(next_scalar(s, i), U'\u00E9');
  EXPECT_EQ(next_scalar(s, i), U'\U0001F600');
  EXPECT_EQ(next_scalar(s, i), U'\uFFFD');
  EXPECT_EQ(i, s.size());

  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u65E5', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80");
}

TEST(ToLower, FullMappingWithFinalSigma) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hello WORLD 42", "hello world 42"},
      {"@ABCDEFGHIJKLMNOPQRSTUVWXYZ[`az{", "@abcdefghijklmnopqrstuvwxyz[`az{"},
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
      {"Σ", "σ"},
      {"İstanbul", "i̇stanbul"},  // U+0130 lowers to i + U+0307
      {"ÄÖÜ ẞ", "äöü ß"},
      {"ВОДА", "вода"},
      {"A\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  \t\n plain \r\n"), "plain");
  EXPECT_EQ(trim("\u3000\u00A0inner  space\u2003\u2028"), "inner  space");
  EXPECT_EQ(trim("\u200Bzero width\u200B"), "\u200Bzero width\u200B");  // not White_Space
  EXPECT_EQ(trim(" \u3000 "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_FALSE(is_white_space(U'\uFEFF'));
}

TEST(Scalars, CountAndPrefix) {
  const std::string s = "añ日\U0001F600z";
  EXPECT_EQ(scalar_count(s), 5u);
  EXPECT_EQ(scalar_count("\xFF\xFE"), 2u);
  EXPECT_EQ(first_scalars(s, 0), "");
  EXPECT_EQ(first_scalars(s, 3), "añ日");
  EXPECT_EQ(first_scalars(s, 4), "añ日\U0001F600");
  EXPECT_EQ(first_scalars(s, 99), s);
}

}  // namespace
}  // namespace corvane::text

/*
 * Checks the JSON helpers against literal expectations and against one another. The parsing tests
 * cover accepted white space, each kind of refusal and the exact depth limit; as_int64 and
 * describe are checked per value kind. The writer tests fix the compact layout, key order, escapes
 * and float notation. The append tests compare append_quoted and the number appenders byte for
 * byte with write, over every short string and over boundary numbers.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::json {
namespace {

// depth arrays opened, then closed; nested(2) is [[]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseStrict, AcceptsOneValueWithJsonWhiteSpace) {
  ASSERT_TRUE(parse_strict(" \t\r\n{\"a\":[1,{\"b\":null}]}\n "));
  EXPECT_EQ(*parse_strict("\"x\""), Json("x"));
  // Both keys are kept, whatever their order, so the size is 2.
  EXPECT_EQ(parse_strict(R"({"b":1,"a":2})")->size(), 2u);
}

TEST(ParseStrict, Refusals) {
  const char* refused[] = {
      "",
      " ",
      R"({"a":1,"a":2})",
      R"([{"k":{"x":1,"x":1}}])",
      "[] []",
      "1 x",
      "{} ,",
      "\f[]",          // form feed is not JSON white space
      "\xC2\xA0[]",    // nor is NO-BREAK SPACE
      "[\"\xFF\"]",    // ill-formed UTF-8
      "[\"\\ud800\"]", // lone surrogate escape
      "[1,]",
      "NaN",
      "\xEF\xBB\xBF[]",  // a byte-order mark is not white space either
  };
  // PrintToString shows the escaped bytes of a failing text, which may be unprintable.
  for (const char* t : refused) EXPECT_FALSE(parse_strict(t)) << testing::PrintToString(t);
}

TEST(ParseStrict, DepthLimit) {
  // Exactly MAX_DEPTH open containers is the most accepted, for arrays and objects alike. Wrapping
  // the deepest accepted object chain in one more array goes over the limit.
  EXPECT_TRUE(parse_strict(nested(MAX_DEPTH)));
  EXPECT_FALSE(parse_strict(nested(MAX_DEPTH + 1)));
  std::string objects;
  for (std::size_t i = 0; i < MAX_DEPTH; ++i) objects += "{\"k\":";
  objects += "1" + std::string(MAX_DEPTH, '}');
  EXPECT_TRUE(parse_strict(objects));
  EXPECT_FALSE(parse_strict("[" + objects + "]"));
}

TEST(AsInt64, OnlyIntegersInRange) {
  EXPECT_EQ(as_int64(*parse_strict("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(as_int64(*parse_strict("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  // -0 parses as an integer, not a float, so it yields 0.
  EXPECT_EQ(as_int64(*parse_strict("-0")), 0);
  // The first two lie just outside the int64 range and the third beyond uint64, so it parses as a
  // float; the rest are not integers at all.
  const char* refused[] = {"9223372036854775808", "-9223372036854775809", "18446744073709551616",
                           "1.0", "1e2", "\"5\"", "true", "null", "[5]"};
  for (const char* t : refused) EXPECT_EQ(as_int64(*parse_strict(t)), std::nullopt) << t;
}

TEST(Describe, ValueKinds) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"15.0", "floating point `15.0`"},
      {"1e2", "floating point `100.0`"},
      {"\"abc\"", "string \"abc\""},
      {R"("a\"b\n")", R"(string "a\"b\n")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  // Each case goes through parse_strict, so the kind tested is the kind the parser assigns; 1e2 is
  // a float and prints as 100.0.
  for (const auto& c : cases) EXPECT_EQ(describe(*parse_strict(c.json)), c.text) << c.json;
  EXPECT_EQ(invalid_type(Json(true), "a string"), "invalid type: boolean `true`, expected a string");
}

TEST(Write, CompactOrderedAndEscaped) {
  OrderedJson o = OrderedJson::object();
  o["z"] = 1;
  // Slash and DEL stay as they are, the other controls are escaped, and é is written as raw UTF-8.
  o["a"] = "q\"\\/\b\f\n\r\t\x01\x7f é";
  o["n"] = nullptr;
  o["list"] = OrderedJson::array({true, -2, 18446744073709551615ull});
  o["empty"] = OrderedJson::object();
  EXPECT_EQ(write(o),
            "{\"z\":1,\"a\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f é\",\"n\":null,"
            "\"list\":[true,-2,18446744073709551615],\"empty\":{}}");
  EXPECT_EQ(quote("a\"b"), "\"a\\\"b\"");
}

TEST(Write, FloatingPoint) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {100000.0, "100000.0"},
      {0.001, "0.001"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {0.39905357921110157, "0.3990535792111016"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  // Each expected text must also read back to the same double with strtod, so the shortened digits
  // still round-trip, as 0.3990535792111016 does for 0.39905357921110157.
  for (const auto& c : cases) {
    EXPECT_EQ(write(OrderedJson(c.value)), c.text) << c.text;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
  }
}

// append_quoted must give the library's bytes, including its replacement of ill-formed UTF-8:
// every string of up to two bytes, and up to four bytes built from the lead and continuation
// bytes at the edges of the well-formed ranges.
TEST(AppendQuoted, SameBytesAsWrite) {
  const auto check = [](const std::string& s) {
    std::string out = "x";
    append_quoted(out, s);
    // The x prefix checks that append_quoted adds to out rather than replacing it.
    ASSERT_EQ(out, "x" + write(OrderedJson(s))) << testing::PrintToString(s);
  };
  check("");
  // All 65,792 strings of one and two bytes.
  for (int a = 0; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  // Leads on both sides of each boundary of the well-formed ranges, including ASCII 0x7F and bytes
  // that can never start a sequence.
  const unsigned char leads[] = {0x7F, 0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  // Following bytes at the edges of 80..BF and of the narrowed second-byte ranges, plus ASCII
  // bytes that need escaping and bytes that start new sequences.
  const unsigned char next[] = {0x00, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90,
                                0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  for (unsigned char l : leads) {
    for (unsigned char b : next) {
      for (unsigned char c : next) {
        for (unsigned char d : next) {
          const std::string s{static_cast<char>(l), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
          check(s.substr(0, 3));
          check(s);
          // Surrounding text checks that the plain runs before and after a replacement are copied
          // intact.
          check("ab" + s + "\xC3\xA9z");
        }
      }
    }
  }
  EXPECT_EQ(quote("a\xFF\xE1\x80"), "\"a\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(AppendNumbers, SameTextAsWrite) {
  const std::int64_t ints[] = {0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()};
  for (const auto v : ints) {
    std::string out;
    append_int(out, v);
    EXPECT_EQ(out, write(OrderedJson(v)));
  }
  const double reals[] = {0.5, -0.0, 1e21, 1e-7, 5e-324, std::nan(""), -std::numeric_limits<double>::infinity()};
  for (const auto v : reals) {
    // The [ prefix checks that append_double appends rather than overwrites.
    std::string out = "[";
    append_double(out, v);
    EXPECT_EQ(out, "[" + write(OrderedJson(v)));
  }
}

}  // namespace
}  // namespace corvane::json

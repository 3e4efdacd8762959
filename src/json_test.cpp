#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::json {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseStrict, AcceptsOneValueWithJsonWhiteSpace) {
  ASSERT_TRUE(parse_strict(" \t\r\n{\"a\":[1,{\"b\":null}]}\n "));
  EXPECT_EQ(*parse_strict("\"x\""), Json("x"));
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
  for (const char* t : refused) EXPECT_FALSE(parse_strict(t)) << testing::PrintToString(t);
}

TEST(ParseStrict, DepthLimit) {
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
  EXPECT_EQ(as_int64(*parse_strict("-0")), 0);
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
  for (const auto& c : cases) EXPECT_EQ(describe(*parse_strict(c.json)), c.text) << c.json;
  EXPECT_EQ(invalid_type(Json(true), "a string"), "invalid type: boolean `true`, expected a string");
}

TEST(Write, CompactOrderedAndEscaped) {
  OrderedJson o = OrderedJson::object();
  o["z"] = 1;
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
  for (const auto& c : cases) {
    EXPECT_EQ(write(OrderedJson(c.value)), c.text) << c.text;
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane::json

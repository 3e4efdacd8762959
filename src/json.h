// JSON helpers: a strict reader, value descriptions for rejection texts, the compact writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t MAX_DEPTH = 128;

// Parses exactly one JSON value with nothing but JSON white space around it.
// Refuses duplicate object keys, nesting deeper than MAX_DEPTH and ill-formed UTF-8.
// Numbers keep their JSON kind: integers as signed or unsigned, anything with a
// fraction or an exponent (or beyond the unsigned range) as floating point.
std::optional<Json> parse_strict(std::string_view text);

// True when the text opens with a UTF-8 byte-order mark. The library's parser skips one
// silently, but nothing but white space may stand before a value.
inline bool opens_with_bom(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

// The value as a signed 64-bit integer: only a JSON integer within that range.
std::optional<std::int64_t> as_int64(const Json& v);

// What a value is, for "invalid type: {found}, expected ..." texts:
// null, boolean `true`, integer `5`, floating point `1.5`, string "abc", sequence, map.
std::string describe(const Json& v);

// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& v, std::string_view expected);

// Short names of the number types in reader messages.
inline constexpr std::string_view F64 = "f64";
inline constexpr std::string_view I64 = "i64";

// Compact JSON text: no white space, keys in insertion order, non-ASCII unescaped,
// control characters as \b \t \n \f \r or \u00xx, non-finite numbers as null.
std::string write(const OrderedJson& v);

// A JSON string literal for s, escaped as write() does.
std::string quote(std::string_view s);

// Building blocks for writing JSON text straight into a string, byte for byte as write() lays
// out the same values.
// s as a string literal: quotes, backslashes and control characters escaped, every ill-formed
// UTF-8 sequence (each maximal invalid subpart) replaced with U+FFFD.
void append_quoted(std::string& out, std::string_view s);
// The shortest digits that read back to d, as write() lays them out; null when not finite.
void append_double(std::string& out, double d);
void append_int(std::string& out, std::int64_t v);

}  // namespace corvane::json

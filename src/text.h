// Unicode helpers over UTF-8 text. Only text.cpp talks to ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view s);

// Replaces every ill-formed sequence with U+FFFD.
std::string sanitize_utf8(std::string_view s);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Full Unicode lower-case mapping (root locale, final sigma included).
// Ill-formed input bytes become U+FFFD first.
std::string to_lower(std::string_view s);

// Removes White_Space at both ends.
std::string trim(std::string_view s);

// Number of Unicode scalar values (ill-formed sequences count one each).
std::size_t scalar_count(std::string_view s);

// The first n scalar values of s.
std::string first_scalars(std::string_view s, std::size_t n);

// Decodes one scalar value at s[i]; advances i. Ill-formed bytes give U+FFFD and advance one byte.
char32_t next_scalar(std::string_view s, std::size_t& i);

// Appends c as UTF-8.
void append_utf8(std::string& out, char32_t c);

}  // namespace corvane::text

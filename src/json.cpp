/*
 * Reads JSON text strictly, describes values for type-mismatch messages, and writes compact JSON.
 * parse_strict runs nlohmann's sax_parse into StrictBuilder. StrictBuilder builds the value
 * through a stack of pointers to the open containers and refuses duplicate keys and deep nesting.
 * write walks an ordered value: floats go to append_float, and every other scalar and every key
 * goes to the library's dump with invalid UTF-8 replaced. append_quoted, append_double and
 * append_int produce the same layout without building a value, so their bytes must stay identical
 * to write's.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "text.h"

namespace corvane::json {

namespace {

// Builds the value while refusing what the plain parser would let through.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  // Binary values have no JSON text form. Returning false fails the parse, as every refusal here
  // does, because sax_parse stops at the first handler call that returns false.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }

  // Only the innermost open object is checked, so the same key may appear in sibling or nested
  // objects. {"a":1,"a":2} is refused at the second "a". One pending_key_ is enough, because the
  // next put or open always uses it before any deeper key arrives.
  bool key(string_t& k) {
    Json& obj = *stack_.back();
    if (obj.contains(k)) return false;  // duplicate key
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Holds the parsed value once sax_parse returns true; parse_strict moves it out.
  Json root;

 private:
  // With no container open, the value is the whole document. Otherwise it goes into the innermost
  // container, under the key last given to key() when that container is an object.
  bool put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
    } else {
      top[pending_key_] = std::move(v);
    }
    return true;
  }

  // The depth check comes first. With MAX_DEPTH containers open, a further one is refused, so 128
  // nested arrays parse and 129 fail.
  bool open(Json v) {
    if (stack_.size() >= MAX_DEPTH) return false;
    Json* slot = nullptr;
    if (stack_.empty()) {
      root = std::move(v);
      slot = &root;
    } else {
      Json& top = *stack_.back();
      if (top.is_array()) {
        top.push_back(std::move(v));
        // This pointer into the parent array stays valid while it is on the stack, because the
        // parent only grows again after this child is closed and popped.
        slot = &top.back();
      } else {
        slot = &(top[pending_key_] = std::move(v));
      }
    }
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  // Pointers to the open containers, innermost last. When the document is an array or object, root
  // is the bottom entry.
  std::vector<Json*> stack_;
  std::string pending_key_;
};

// Fixed notation with the shortest round-trip digits, so 1e2 prints as 100 and gets ".0" appended
// to read as a float, giving 100.0.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // next_scalar reads one character at position i and moves i past it; the loop only ends
    // because it does.
    const char32_t c = text::next_scalar(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          text::append_utf8(out, c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::optional<Json> parse_strict(std::string_view text) {
  if (opens_with_bom(text)) return std::nullopt;
  StrictBuilder builder;
  // The final true asks for strict mode, so anything but white space after the first value fails.
  // Any false from the builder also makes the whole result false.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) return std::nullopt;
  return std::move(builder.root);
}

std::optional<std::int64_t> as_int64(const Json& v) {
  // The library stores non-negative integers as unsigned, so 9223372036854775807 is the largest
  // accepted here and 9223372036854775808 the first refused. Negative integers arrive as signed
  // and always fit. Text beyond the unsigned range, such as 18446744073709551616, is a float and
  // falls through to nullopt.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quote(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  std::string s = "invalid type: ";
  s += describe(v);
  s += ", expected ";
  s += expected;
  return s;
}

namespace {

std::string dump_plain(const OrderedJson& v) {
  // Compact dump (indent -1) without ASCII escaping; ill-formed UTF-8 is replaced with U+FFFD
  // instead of throwing.
  return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The shortest digits that read back to the same double, laid out as the
// library lays out its own (1.0, 0.001, 1e+21), which is not always shortest.
void append_float(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Zero is written directly and keeps its sign, so -0.0 stays "-0.0".
  if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  char sci[64];
  // Scientific notation gives the shortest round-trip digits with one digit before the point, e.g.
  // 0.001 as 1e-03 and 123.45 as 1.2345e+02.
  const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::size_t i = 0;
  if (s[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = s.find('e');
  std::string digits;
  for (std::size_t k = i; k < e; ++k) {
    if (s[k] != '.') digits += s[k];
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so the exponent's plus sign is skipped; a minus sign
  // is read as part of the number.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);

  const int k = static_cast<int>(digits.size());
  // Example: 1.2345e+02 gives digits 12345, k = 5 and n = 3, and the second branch writes 123.45.
  const int n = exp10 + 1;  // position of the decimal point
  constexpr int min_exp = -4;
  constexpr int max_exp = std::numeric_limits<double>::digits10;
  // Whole numbers with at most 15 digits before the point: 1e+05 gives digits 1 and n = 6, written
  // as 1, then five zeros, then .0.
  if (k <= n && n <= max_exp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= max_exp) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (min_exp < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    char buf[16];
    const int x = n - 1;
    std::snprintf(buf, sizeof buf, "e%c%02d", x < 0 ? '-' : '+', x < 0 ? -x : x);
    out += buf;
  }
}

void write_value(std::string& out, const OrderedJson& v) {
  switch (v.type()) {
    // Floats go through append_float rather than the library, so write and append_double agree
    // byte for byte.
    case OrderedJson::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    case OrderedJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
      return;
    }
    case OrderedJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        // Keys go through the library's string dump, so they are escaped and their ill-formed
        // UTF-8 replaced exactly like string values.
        out += dump_plain(OrderedJson(key));
        out += ':';
        write_value(out, value);
      }
      out += '}';
      return;
    }
    default:
      out += dump_plain(v);
      return;
  }
}

}  // namespace

std::string write(const OrderedJson& v) {
  std::string out;
  write_value(out, v);
  return out;
}

std::string quote(std::string_view s) {
  // Goes through write so the escaping and U+FFFD replacement are the library's own.
  return write(OrderedJson(std::string(s)));
}

namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i] (a byte at or above 0x80), or,
// when there is none, minus the length of its maximal invalid subpart (at least one byte).
std::ptrdiff_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // Leads C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, fall to the final branch and
  // count as a one-byte invalid subpart.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return -1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Returning -k marks the k bytes read so far as one invalid subpart. E1 80 at the end of the
    // text gives -2 and one U+FFFD. E1 41 gives -1, so 41 is copied as itself afterwards.
    if (i + k >= s.size()) return -static_cast<std::ptrdiff_t>(k);
    const unsigned char c = b(i + k);
    if (c < lo || c > hi) return -static_cast<std::ptrdiff_t>(k);
    lo = 0x80;
    hi = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(len);
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no change are not appended one at a time. The run from plain to i is copied
  // whenever an escape or replacement is due, and once more at the end.
  std::size_t plain = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII passes through unchanged, including '/' and DEL (0x7F).
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::ptrdiff_t n = utf8_sequence(s, i);
      if (n > 0) {
        i += static_cast<std::size_t>(n);
        continue;
      }
      out.append(s, plain, i - plain);
      // U+FFFD in UTF-8, one per maximal invalid subpart; quote("a\xFF\xE1\x80") yields two of
      // them.
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
      plain = i;
      continue;
    }
    out.append(s, plain, i - plain);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    plain = i;
  }
  out.append(s, plain, s.size() - plain);
  out += '"';
}

void append_double(std::string& out, double d) { append_float(out, d); }

void append_int(std::string& out, std::int64_t v) {
  // 24 bytes hold the longest int64 text, -9223372036854775808, which is 20 characters.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace corvane::json

// The bridge's request framing (request_parser.h): pure byte handling, no sockets.
#include "request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A byte a field value (or chunk extension) may hold: visible ASCII, space, tab and any
// byte from 0x80 up.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool is_space(char c) { return c == ' ' || c == '\t'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(name, value) for each field line of a complete, checked head.
template <class F>
void for_each_field(std::string_view head, F&& f) {
  std::size_t pos = head.find("\r\n") + 2;
  while (pos + 2 < head.size()) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    f(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
}

}  // namespace

RequestParser::RequestParser(std::size_t header_limit, std::size_t body_keep)
    : header_limit_(header_limit), body_keep_(body_keep) {}

void RequestParser::reset() {
  stage_ = Stage::head;
  refusal_ = 0;
  // A connection keeps a small head's room for its next request, not a large one's.
  if (head_.capacity() > 8192) {
    std::string().swap(head_);
  } else {
    head_.clear();
  }
  line_start_ = 0;
  method_ = {};
  target_ = {};
  version_ = 11;
  keep_alive_ = true;
  expects_continue_ = false;
  chunked_ = false;
  std::string().swap(body_);
  cut_ = false;
  remaining_ = 0;
  chunk_ = Chunk::size_start;
  chunk_line_ = 0;
  trailer_ = 0;
}

std::size_t RequestParser::feed(const char* data, std::size_t size) {
  switch (stage_) {
    case Stage::head:
      return feed_head(data, size);
    case Stage::body:
      return chunked_ ? feed_chunked(data, size) : feed_length(data, size);
    case Stage::done:
    case Stage::refused:
      break;
  }
  return 0;
}

void RequestParser::end_body() {
  if (stage_ != Stage::body) return;
  cut_ = true;
  stage_ = Stage::done;
}

std::string RequestParser::take_body() {
  std::string out = std::move(body_);
  body_.clear();
  return out;
}

void RequestParser::refuse(std::uint16_t status) {
  stage_ = Stage::refused;
  refusal_ = status;
}

// Line by line up to the empty line; every line must end in CR LF. The head is checked as a
// whole once it is complete.
std::size_t RequestParser::feed_head(const char* data, std::size_t size) {
  std::size_t used = 0;
  while (used < size) {
    const char* from = data + used;
    const void* lf = std::memchr(from, '\n', size - used);
    const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : size - used;
    if (take > header_limit_ - head_.size()) {
      refuse(431);
      return used + take;
    }
    head_.append(from, take);
    used += take;
    if (!lf) break;
    const std::size_t end = head_.size();
    if (end < 2 || head_[end - 2] != '\r') {
      refuse(400);
      return used;
    }
    if (end - line_start_ == 2) {  // the empty line
      if (line_start_ == 0) {
        // An empty line before the request line (some clients send one after a body) is
        // skipped, as HTTP asks of servers; nothing of it is kept.
        head_.clear();
        continue;
      }
      parse_head();
      return used;
    }
    line_start_ = end;
  }
  return used;
}

void RequestParser::parse_head() {
  const std::string_view head(head_);
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return refuse(400);
  method_ = line.substr(0, sp1);
  target_ = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(method_.begin(), method_.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); })) {
    return refuse(400);
  }
  if (!std::all_of(target_.begin(), target_.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u != 0x7f;
      })) {
    return refuse(400);
  }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
    return refuse(400);
  }
  version_ = version[7] == '0' ? 10 : 11;

  // Every field line: a token, a colon, then a value of allowed bytes.
  std::size_t pos = line.size() + 2;
  while (pos + 2 < head.size()) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string_view field = head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return refuse(400);
    for (std::size_t i = 0; i < field.size(); ++i) {
      const auto c = static_cast<unsigned char>(field[i]);
      if (i < colon ? !is_tchar(c) : (i > colon && !is_value_char(c))) return refuse(400);
    }
  }

  bool close = false, keep_alive = false, chunked = false, bad = false;
  int lengths = 0, codings = 0;
  bool expect_seen = false;
  std::uint64_t length = 0;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (iequals(name, "content-length")) {
      ++lengths;
      if (value.empty()) bad = true;
      for (char c : value) {
        if (c < '0' || c > '9' || length > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
          bad = true;
          break;
        }
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
      }
    } else if (iequals(name, "transfer-encoding")) {
      ++codings;
      chunked = iequals(value, "chunked");
    } else if (iequals(name, "connection")) {
      std::size_t from = 0;
      while (from <= value.size()) {
        const std::size_t comma = std::min(value.find(',', from), value.size());
        const std::string_view option = trim(value.substr(from, comma - from));
        if (iequals(option, "close")) close = true;
        if (iequals(option, "keep-alive")) keep_alive = true;
        from = comma + 1;
      }
    } else if (iequals(name, "expect") && !expect_seen) {
      expect_seen = true;
      expects_continue_ = version_ == 11 && iequals(value, "100-continue");
    }
  });
  // One length at most; a coding only alone, only "chunked", only once, and not on 1.0.
  if (bad || lengths > 1) return refuse(400);
  if (codings > 0 && (codings > 1 || !chunked || lengths > 0 || version_ == 10)) return refuse(400);
  keep_alive_ = !close && (version_ == 11 || keep_alive);
  chunked_ = codings == 1;
  if (chunked_) {
    stage_ = Stage::body;
  } else if (length > 0) {
    remaining_ = length;
    stage_ = Stage::body;
  } else {
    stage_ = Stage::done;
  }
}

std::vector<std::pair<std::string, std::string>> RequestParser::headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_field(head_, [&out](std::string_view name, std::string_view value) {
    out.emplace_back(std::string(name), std::string(value));
  });
  return out;
}

void RequestParser::keep(const char* data, std::size_t size) {
  if (body_.size() < body_keep_) body_.append(data, std::min(size, body_keep_ - body_.size()));
}

std::size_t RequestParser::feed_length(const char* data, std::size_t size) {
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
  keep(data, take);
  remaining_ -= take;
  if (remaining_ == 0) stage_ = Stage::done;
  return take;
}

// Byte by byte through the chunk-size lines and the trailer section, which are counted and
// checked but never kept; chunk data in runs.
std::size_t RequestParser::feed_chunked(const char* data, std::size_t size) {
  std::size_t used = 0;
  const auto fail = [&](std::uint16_t status) {
    refuse(status);
    return used;
  };
  while (used < size && stage_ == Stage::body) {
    if (chunk_ == Chunk::data) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - used));
      keep(data + used, take);
      used += take;
      remaining_ -= take;
      if (remaining_ == 0) chunk_ = Chunk::data_cr;
      continue;
    }
    const auto c = static_cast<unsigned char>(data[used++]);
    if (chunk_ <= Chunk::size_lf && ++chunk_line_ > CHUNK_LINE_LIMIT) return fail(400);
    if (chunk_ >= Chunk::trailer_start && ++trailer_ > header_limit_) return fail(431);
    switch (chunk_) {
      case Chunk::size_start:
        if (hex_value(c) < 0) return fail(400);
        remaining_ = static_cast<std::uint64_t>(hex_value(c));
        chunk_ = Chunk::size;
        break;
      case Chunk::size:
        if (hex_value(c) >= 0) {
          if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) return fail(400);
          remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(hex_value(c));
        } else if (c == ';') {
          chunk_ = Chunk::ext;
        } else if (is_space(static_cast<char>(c))) {
          chunk_ = Chunk::ext_space;
        } else if (c == '\r') {
          chunk_ = Chunk::size_lf;
        } else {
          return fail(400);
        }
        break;
      case Chunk::ext_space:
        if (c == ';') {
          chunk_ = Chunk::ext;
        } else if (!is_space(static_cast<char>(c))) {
          return fail(400);
        }
        break;
      case Chunk::ext:
        if (c == '\r') {
          chunk_ = Chunk::size_lf;
        } else if (!is_value_char(c)) {
          return fail(400);
        }
        break;
      case Chunk::size_lf:
        if (c != '\n') return fail(400);
        chunk_line_ = 0;
        chunk_ = remaining_ == 0 ? Chunk::trailer_start : Chunk::data;
        break;
      case Chunk::data:
        break;
      case Chunk::data_cr:
        if (c != '\r') return fail(400);
        chunk_ = Chunk::data_lf;
        break;
      case Chunk::data_lf:
        if (c != '\n') return fail(400);
        chunk_ = Chunk::size_start;
        break;
      case Chunk::trailer_start:
        if (c == '\r') {
          chunk_ = Chunk::trailer_end_lf;
        } else if (is_tchar(c)) {
          chunk_ = Chunk::trailer_name;
        } else {
          return fail(400);
        }
        break;
      case Chunk::trailer_name:
        if (c == ':') {
          chunk_ = Chunk::trailer_value;
        } else if (!is_tchar(c)) {
          return fail(400);
        }
        break;
      case Chunk::trailer_value:
        if (c == '\r') {
          chunk_ = Chunk::trailer_lf;
        } else if (!is_value_char(c)) {
          return fail(400);
        }
        break;
      case Chunk::trailer_lf:
        if (c != '\n') return fail(400);
        chunk_ = Chunk::trailer_start;
        break;
      case Chunk::trailer_end_lf:
        if (c != '\n') return fail(400);
        stage_ = Stage::done;
        break;
    }
  }
  return used;
}

}  // namespace corvane

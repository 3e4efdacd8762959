// The bridge's request parser over raw bytes, driven as a connection drives it: pieces of
// the size the first byte chooses, requests one after another while they keep the
// connection alive, and the end of the stream last. Bytes after a "\xFE\xFF" marker are a
// repeat count and a piece repeated up to 32 MiB, so an endless line or body costs a few
// bytes of input. Whatever it is fed, the parser must hold no more than its limits; a
// buffer that escapes that count shows as an allocation or RSS over the run's limits
// (fuzz/run.sh).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge.h"
#include "request_parser.h"

using namespace corvane;

namespace {

constexpr std::size_t HEADER_LIMIT = BridgeLimits{}.header_limit;
constexpr std::size_t MAX_STREAM = std::size_t{32} << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A request handed over: what a route may rely on.
void check_request(const RequestParser& parser) {
  check(!parser.method().empty() && parser.method().find_first_of(" \r\n") == std::string_view::npos);
  check(!parser.target().empty() && parser.target().find_first_of(" \r\n") == std::string_view::npos);
  check(parser.version() == 10 || parser.version() == 11);
  check(parser.body().size() <= MAX_BODY_BYTES);
  for (const auto& [name, value] : parser.headers()) {
    check(!name.empty() && name.find_first_of(" \t\r\n:") == std::string::npos);
    check(value.find_first_of("\r\n") == std::string::npos);
    check(value.empty() || (!is_space(value.front()) && !is_space(value.back())));
  }
}

struct Connection {
  RequestParser parser{HEADER_LIMIT, MAX_BODY_BYTES};
  bool closed = false;

  void feed(const char* data, std::size_t size) {
    std::size_t off = 0;
    while (off < size && !closed) {
      const std::size_t used = parser.feed(data + off, size - off);
      check(used <= size - off);
      off += used;
      check(parser.held() <= HEADER_LIMIT + MAX_BODY_BYTES);
      switch (parser.stage()) {
        case RequestParser::Stage::refused:
          check(parser.refusal() == 400 || parser.refusal() == 431);
          closed = true;  // nothing after a refusal is read
          break;
        case RequestParser::Stage::done:
          check_request(parser);
          check(parser.body_complete());
          if (!parser.keep_alive()) closed = true;
          parser.reset();
          break;
        case RequestParser::Stage::head:
        case RequestParser::Stage::body:
          check(used > 0 || off == size);
          break;
      }
    }
  }

  void end() {
    if (closed) return;
    parser.end_body();
    if (parser.stage() == RequestParser::Stage::done) {
      check_request(parser);
      check(!parser.body_complete());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 32;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view piece;
  std::size_t repeats = 0;
  if (const std::size_t mark = rest.find("\xFE\xFF"); mark != std::string_view::npos && mark + 3 < rest.size()) {
    repeats = std::size_t{1} << (static_cast<unsigned char>(rest[mark + 2]) % 27);
    piece = rest.substr(mark + 3);
    rest = rest.substr(0, mark);
  }

  Connection conn;
  for (std::size_t off = 0; off < rest.size() && !conn.closed; off += step) {
    conn.feed(rest.data() + off, std::min(step, rest.size() - off));
  }
  if (!piece.empty()) {
    // The piece repeated into blocks of about 64 KiB, as reads from a socket arrive.
    std::string block;
    while (block.size() < 65536 && block.size() < piece.size() * repeats) block += piece;
    const std::size_t total = std::min(piece.size() * repeats, MAX_STREAM);
    for (std::size_t sent = 0; sent < total && !conn.closed; sent += block.size()) {
      conn.feed(block.data(), std::min(block.size(), total - sent));
    }
  }
  conn.end();
  return 0;
}

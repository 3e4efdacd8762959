// The request parser without sockets: framing, refusals and limits, fed whole and in pieces.
#include "request_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The server's head limit; every body below fits in what is kept.
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// Four times the longest body in the framing table ("abcde"), so no case there trims its body;
// LimitsAtTheirEdges uses a keep of 4 to see trimming.
constexpr std::size_t BODY_KEEP = 1024;

// Feeds bytes in pieces of at most step until the request is complete or refused; gives
// the bytes used.
std::size_t feed_all(RequestParser& parser, std::string_view bytes, std::size_t step = SIZE_MAX) {
  std::size_t used = 0;
  while (used < bytes.size() && parser.stage() != RequestParser::Stage::done &&
         parser.stage() != RequestParser::Stage::refused) {
    // feed can stop before the end of a piece, for example right after the head for Expect, so the
    // loop calls it again from where it left off. A step of SIZE_MAX hands over the whole rest at
    // once, while a step of 1 makes every byte its own call.
    used += parser.feed(bytes.data() + used, std::min(step, bytes.size() - used));
  }
  // The loop stops at done or refused, so bytes past the request stay unused and the count tells
  // where the next request begins.
  return used;
}

// One request of the framing table, fed to a fresh parser (or one just reset).
struct FramingCase {
  std::string name;
  std::string bytes;
  RequestParser::Stage stage;
  std::uint16_t refusal = 0;
  std::string body = {};
  // Left as nullopt, the fields are not compared.
  std::optional<Fields> headers = std::nullopt;
  // In the "length" case, "GET" follows the five body bytes, so after is 3 and the expected count
  // used is the input size minus 3.
  std::size_t after = 0;  // bytes left for the next request
};

std::vector<FramingCase> framing_cases() {
  using Stage = RequestParser::Stage;
  // Built as a string so that joining "a" + DEL + "b" cannot merge into one hex escape, as a
  // literal "\x7fb" would.
  const std::string DEL(1, '\x7f');
  // Has no empty line yet, so each case appends its own framing headers and then the "\r\n" that
  // ends the head.
  const std::string post = "POST /o HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  // In the chunked case the expected fields leave out "T" and "Authorization", so the trailer
  // fields must not reach headers(). Its "000" is a zero-size last chunk written with leading
  // zeros.
  return {
      {"values trimmed, in order", "GET /a HTTP/1.1\r\nHost: x\r\nX-Sp:  \t v w \t\r\nX-E:\r\nhost: y\r\n\r\n",
       Stage::done, 0, "", Fields{{"Host", "x"}, {"X-Sp", "v w"}, {"X-E", ""}, {"host", "y"}}},
      {"length", post + "Content-Length: 5\r\n\r\nhelloGET", Stage::done, 0, "hello", std::nullopt, 3},
      {"chunked, extensions and trailers dropped",
       post + "Transfer-Encoding:  ChunKed \t\r\n\r\n3;a=b\r\nabc\r\n2 \t; q=\"x y\"\r\nde\r\n000\r\nT: v\r\nAuthorization: z\r\n\r\nNEXT",
       Stage::done, 0, "abcde", Fields{{"Host", "x"}, {"Transfer-Encoding", "ChunKed"}}, 4},
      {"obs-text in values and target", "GET /\xff HTTP/1.1\r\nX: \xc3\xa9\r\n\r\n", Stage::done, 0, "",
       Fields{{"X", "\xc3\xa9"}}},
      {"coding gzip", post + "Transfer-Encoding: gzip\r\n\r\n", Stage::refused, 400},
      {"coding identity", post + "Transfer-Encoding: identity\r\n\r\n", Stage::refused, 400},
      {"coding list", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", Stage::refused, 400},
      {"chunked last in a list", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", Stage::refused, 400},
      {"coding twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", Stage::refused, 400},
      {"coding and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", Stage::refused, 400},
      {"coding on 1.0", "POST /o HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Stage::refused, 400},
      {"length twice, same value", post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", Stage::refused, 400},
      {"length signed", post + "Content-Length: +1\r\n\r\nx", Stage::refused, 400},
      {"length empty", post + "Content-Length:\r\n\r\n", Stage::refused, 400},
      {"length past 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\n", Stage::refused, 400},
      {"bare line feed", "GET / HTTP/1.1\nHost: x\n\n", Stage::refused, 400},
      {"bare carriage return", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Stage::refused, 400},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", Stage::refused, 400},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", Stage::refused, 400},
      {"space before colon", "GET / HTTP/1.1\r\nX : a\r\n\r\n", Stage::refused, 400},
      {"control in a value", std::string("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", Stage::refused, 400},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a" + DEL + "b\r\n\r\n", Stage::refused, 400},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nX: y\r\n\r\n", Stage::done, 0, "",
       Fields{{"X", "y"}}},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", Stage::refused, 400},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", Stage::refused, 400},
      {"DEL in the target", "GET /" + DEL + " HTTP/1.1\r\n\r\n", Stage::refused, 400},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", Stage::refused, 400},
      {"method not a token", "GE(T / HTTP/1.1\r\n\r\n", Stage::refused, 400},
      {"chunk size not hex", chunked + "zz\r\n", Stage::refused, 400},
      {"chunk size past 64 bits", chunked + "10000000000000000\r\n", Stage::refused, 400},
      {"space after chunk size", chunked + "1 \r\nx\r\n0\r\n\r\n", Stage::refused, 400},
      {"chunk longer than said", chunked + "1\r\nxy\r\n0\r\n\r\n", Stage::refused, 400},
      {"no CR after chunk data", chunked + "1\r\nxy\n0\r\n\r\n", Stage::refused, 400},
      {"empty chunk-size line", chunked + "\r\n\r\n", Stage::refused, 400},
      {"empty chunk-size line after a chunk", chunked + "1\r\nx\r\n\r\n\r\n", Stage::refused, 400},
      {"DEL in a chunk extension", chunked + "1;e" + DEL + "\r\nx\r\n0\r\n\r\n", Stage::refused, 400},
      {"trailer without colon", chunked + "0\r\nT v\r\n\r\n", Stage::refused, 400},
      {"DEL in a trailer value", chunked + "0\r\nT: a" + DEL + "\r\n\r\n", Stage::refused, 400},
  };
}

void expect_framing(RequestParser& parser, const FramingCase& c, std::size_t step) {
  const std::size_t used = feed_all(parser, c.bytes, step);
  ASSERT_EQ(parser.stage(), c.stage);
  EXPECT_EQ(parser.refusal(), c.refusal);
  // A refused request has no body or fields to check, and its bytes used are not compared either.
  if (c.stage != RequestParser::Stage::done) return;
  // A done case must use exactly its own bytes, leaving the after bytes for the next request.
  EXPECT_EQ(used, c.bytes.size() - c.after);
  EXPECT_EQ(parser.body(), c.body);
  // Every done case has its full framing, so no body counts as cut short.
  EXPECT_TRUE(parser.body_complete());
  if (c.headers) {
    EXPECT_EQ(parser.headers(), *c.headers);
  }
}

TEST(RequestParserTest, FramingAndRefusals) {
  for (const FramingCase& c : framing_cases()) {
    // A piece size of 7 splits CR LF pairs, chunk sizes and field names at varied offsets, unlike
    // whole input or single bytes.
    for (const std::size_t step : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(step));
      RequestParser parser(HEADER_LIMIT, BODY_KEEP);
      expect_framing(parser, c, step);
    }
  }
}

// A connection keeps one parser and resets it between requests: nothing of one request
// may reach the next. The table twice over through one parser, in order.
TEST(RequestParserTest, OneParserResetBetweenRequests) {
  for (const std::size_t step : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    RequestParser parser(HEADER_LIMIT, BODY_KEEP);
    for (int round = 0; round < 2; ++round) {
      for (const FramingCase& c : framing_cases()) {
        SCOPED_TRACE(c.name + " in round " + std::to_string(round) + ", pieces of " + std::to_string(step));
        // The reset runs before every case, including one that follows a refusal. It has to clear
        // the refusal, the kept head and the chunk state, or a later case would see them.
        parser.reset();
        expect_framing(parser, c, step);
      }
    }
  }
}

// One connection's stream: chunked uploads with trailers, the first asking to be told to go
// on, and a CR LF between two of them as some clients send after a body. Each trailer
// section is well within the limit; all of them together are not.
TEST(RequestParserTest, ChunkedRequestsWithTrailersFollowOneAnother) {
  // Each trailer section is 3 + 150 + 2 + 2 = 157 bytes, within 256, but the four together come to
  // 628. The trailer count must therefore start again with each request. The first head (59 + 22 +
  // 2 = 83 bytes) also fits.
  constexpr std::size_t LIMIT = 256;
  const std::string head = "POST /spans HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  const std::string body = "3;e=1\r\nabc\r\n2\r\nde\r\n0\r\nT: " + std::string(150, 't') + "\r\n\r\n";
  const std::string request = head + "\r\n" + body;
  // Four requests: one with Expect, then one plain, an extra "\r\n" taken as an empty line before
  // the next request line, and two more plain.
  const std::string stream = head + "Expect: 100-continue\r\n\r\n" + body + request + "\r\n" + request + request;
  for (const std::size_t step : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(step));
    // A body keep of 16 holds "abcde" whole.
    RequestParser parser(LIMIT, 16);
    std::size_t used = 0;
    int handed_over = 0;
    while (used < stream.size()) {
      // After the first head, feed stops with the stage at body, and the loop simply feeds on.
      used += parser.feed(stream.data() + used, std::min(step, stream.size() - used));
      ASSERT_NE(parser.stage(), RequestParser::Stage::refused) << "request " << handed_over << ": "
                                                               << parser.refusal();
      if (parser.stage() != RequestParser::Stage::done) continue;
      EXPECT_EQ(parser.target(), "/spans");
      EXPECT_EQ(parser.body(), "abcde");
      EXPECT_TRUE(parser.keep_alive());
      EXPECT_EQ(parser.expects_continue(), handed_over == 0) << handed_over;
      // The count is Host, Transfer-Encoding and, on the first request, Expect; the trailer field
      // T never counts.
      EXPECT_EQ(parser.headers().size(), handed_over == 0 ? 3u : 2u);
      ++handed_over;
      // The bytes after a finished request were not used, so the next feed begins with them.
      parser.reset();
    }
    EXPECT_EQ(handed_over, 4);
  }
}

TEST(RequestParserTest, ConnectionOptions) {
  struct Case {
    std::string head;
    bool keep_alive;
    bool expects_continue;
  };
  // The Connection token "Close" is matched without regard to case inside a list. HTTP/1.0 closes
  // unless keep-alive is asked for, and Expect is honoured only on 1.1.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: foo, Close\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n", true, true},
      {"GET / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RequestParser parser(1024, 16);
    feed_all(parser, c.head);
    // No Content-Length and no Transfer-Encoding means no body, so each head alone completes the
    // request.
    ASSERT_EQ(parser.stage(), RequestParser::Stage::done);
    EXPECT_EQ(parser.keep_alive(), c.keep_alive);
    EXPECT_EQ(parser.expects_continue(), c.expects_continue);
  }
}

TEST(RequestParserTest, LimitsAtTheirEdges) {
  constexpr std::size_t LIMIT = 256;
  using Stage = RequestParser::Stage;
  // The head: LIMIT bytes as sent, its empty line included.
  auto head_of = [](std::size_t size) {
    // 20 bytes, so head_of(256) pads with 232 'p' bytes and then adds 4 bytes of two line ends.
    const std::string start = "POST / HTTP/1.1\r\nX: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  auto run = [&](const std::string& bytes) {
    auto parser = std::make_unique<RequestParser>(LIMIT, 4);
    feed_all(*parser, bytes);
    return parser;
  };
  EXPECT_EQ(run(head_of(LIMIT))->stage(), Stage::done);
  // One byte over the head limit answers 431, not 400.
  EXPECT_EQ(run(head_of(LIMIT + 1))->refusal(), 431);

  // The chunk-size line: CHUNK_LINE_LIMIT bytes with its line end.
  const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 2 + (size - 4) + 2 bytes, so size_line(4096) is exactly CHUNK_LINE_LIMIT.
  auto size_line = [](std::size_t size) { return "1;" + std::string(size - 4, 'e') + "\r\n"; };
  EXPECT_EQ(run(chunked + size_line(CHUNK_LINE_LIMIT) + "x\r\n0\r\n\r\n")->stage(), Stage::done);
  // An over-long chunk-size line is refused with 400, unlike the head and trailer limits.
  EXPECT_EQ(run(chunked + size_line(CHUNK_LINE_LIMIT + 1) + "x\r\n0\r\n\r\n")->refusal(), 400);

  // The trailer section: LIMIT bytes with its empty line, on its own count.
  auto trailers = [](std::size_t size) { return "T: " + std::string(size - 7, 't') + "\r\n\r\n"; };
  EXPECT_EQ(run(chunked + "0\r\n" + trailers(LIMIT))->stage(), Stage::done);
  EXPECT_EQ(run(chunked + "0\r\n" + trailers(LIMIT + 1))->refusal(), 431);

  // A body keeps its first bytes and reads the rest through.
  auto body = run("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(body->stage(), Stage::done);
  // Only the first 4 of the 10 body bytes are kept; the rest are read and dropped, and the request
  // still completes.
  EXPECT_EQ(body->body(), "0123");

  // Endless lines are refused within their limit, and what the parser holds stays bounded.
  for (const std::string& start : {std::string("GET /"), chunked + "1;", chunked + "0", chunked + "0\r\nT: "}) {
    RequestParser parser(LIMIT, 4);
    feed_all(parser, start);
    // A chunk size is padded with '0' so that it stays valid hex with a value of zero, and only
    // the line limit can stop it; the other lines get 'a'.
    const std::string endless(1 << 16, start.back() == '0' ? '0' : 'a');
    std::size_t sent = 0;
    // The 64 MiB cap ends the loop for a parser that never refuses, and the check after the loop
    // then fails.
    while (parser.stage() != Stage::refused && sent < (64u << 20)) {
      sent += feed_all(parser, endless);
      // At every step the parser holds no more than the head limit plus the body keep of 4.
      ASSERT_LE(parser.held(), LIMIT + 4);
    }
    EXPECT_EQ(parser.stage(), Stage::refused) << start;
    // The sum counts only bytes used, so the refusal must come within the first 65536-byte piece.
    EXPECT_LE(sent, std::size_t{1} << 16) << start;
  }
}

TEST(RequestParserTest, BodyCutShort) {
  RequestParser parser(1024, 16);
  const std::string head = "POST /open HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  feed_all(parser, "POST /open HTTP/1.1\r\nCont");
  parser.end_body();  // no head yet: nothing to hand over
  // Without a complete head there is nothing to hand over, so the stage stays at head.
  EXPECT_EQ(parser.stage(), RequestParser::Stage::head);
  // Drops the partial head before the next request is fed.
  parser.reset();
  feed_all(parser, head + "abc");
  parser.end_body();
  // Content-Length says 10 but only 3 bytes came, so end_body finishes the request with what
  // arrived and marks it cut short.
  EXPECT_EQ(parser.stage(), RequestParser::Stage::done);
  EXPECT_FALSE(parser.body_complete());
  EXPECT_EQ(parser.body(), "abc");
  // The next request starts clean.
  parser.reset();
  feed_all(parser, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(parser.stage(), RequestParser::Stage::done);
  // The reset cleared the cut-short mark of the request before.
  EXPECT_TRUE(parser.body_complete());
  EXPECT_EQ(parser.target(), "/");
}

}  // namespace
}  // namespace corvane

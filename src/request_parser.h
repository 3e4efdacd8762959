// The bridge's request framing: an incremental HTTP/1.x request parser that holds at most
// a bounded number of bytes whatever it is fed. The connections (bridge_http.cpp) and the
// fuzz target both drive it with raw bytes; nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// Longest chunk-size line, extensions and line end included.
inline constexpr std::size_t CHUNK_LINE_LIMIT = 4096;

class RequestParser {
 public:
  enum class Stage {
    head,     // the request line and headers are arriving (or nothing yet)
    body,     // the head is complete; the body (and any trailer section) is arriving
    done,     // the request is complete, or its body was cut short (see cut_short)
    refused,  // the request cannot be taken; refusal() says how it is answered
  };

  // header_limit bounds the request line and headers, and separately the trailer section,
  // in bytes as sent (line ends included); body_keep the body bytes kept for the route.
  RequestParser(std::size_t header_limit, std::size_t body_keep);

  // Makes the parser ready for the next request of the connection.
  void reset();

  // Takes bytes from data and gives how many it used. It stops early once right after the
  // head is complete (so the caller can answer "Expect: 100-continue"), at the end of the
  // request, and at a refusal; bytes after the request belong to the next one.
  std::size_t feed(const char* data, std::size_t size);

  // The stream ended (or stalled) before the request was complete. In the body this ends
  // the request with the bytes received and a failed body read; in the head it changes
  // nothing, as there is no request to hand over.
  void end_body();

  Stage stage() const { return stage_; }
  // Some byte of this request has arrived.
  bool started() const { return stage_ != Stage::head || !head_.empty(); }
  // 400, or 431 for a head or trailer section over the limit. 0 unless refused.
  std::uint16_t refusal() const { return refusal_; }

  // Valid once the head is complete.
  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }  // 10 or 11
  bool keep_alive() const { return keep_alive_; }
  bool expects_continue() const { return expects_continue_; }
  // The header section's fields in the order sent, values without surrounding white space.
  std::vector<std::pair<std::string, std::string>> headers() const;

  // The first body_keep bytes of the body (framing removed).
  const std::string& body() const { return body_; }
  // Moves the kept body out, leaving the parser without its room.
  std::string take_body();
  // False when the body ended before its framing said it would.
  bool body_complete() const { return !cut_; }

  // Bytes the parser holds: at most header_limit + body_keep.
  std::size_t held() const { return head_.size() + body_.size(); }

 private:
  enum class Chunk { size_start, size, ext_space, ext, size_lf, data, data_cr, data_lf, trailer_start, trailer_name,
                     trailer_value, trailer_lf, trailer_end_lf };

  std::size_t feed_head(const char* data, std::size_t size);
  std::size_t feed_length(const char* data, std::size_t size);
  std::size_t feed_chunked(const char* data, std::size_t size);
  void parse_head();
  void keep(const char* data, std::size_t size);
  void refuse(std::uint16_t status);

  const std::size_t header_limit_;
  const std::size_t body_keep_;

  Stage stage_ = Stage::head;
  std::uint16_t refusal_ = 0;
  std::string head_;             // the head as sent, up to header_limit_ bytes
  std::size_t line_start_ = 0;   // where the head's current line begins
  std::string_view method_;      // views into head_
  std::string_view target_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool expects_continue_ = false;
  bool chunked_ = false;

  std::string body_;
  bool cut_ = false;
  std::uint64_t remaining_ = 0;  // bytes left of the body, or of the current chunk
  Chunk chunk_ = Chunk::size_start;
  std::size_t chunk_line_ = 0;   // bytes of the current chunk-size line so far
  std::size_t trailer_ = 0;      // bytes of the trailer section so far
};

}  // namespace corvane

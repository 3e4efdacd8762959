// The loopback HTTP bridge: health, "/open" and web span upload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.h"
#include "store.h"

namespace spdlog {
class logger;
}

namespace corvane {

class Store;
class Shell;
struct Watcher;

inline constexpr std::uint16_t DEFAULT_BRIDGE_PORT = 43117;
inline constexpr std::string_view BRIDGE_PORT_ENV = "CORVANE_BRIDGE_PORT";
inline constexpr std::string_view BRIDGE_HOST = "127.0.0.1";
inline constexpr std::string_view BRIDGE_LOG_TARGET = "app_lib::bridge";

inline constexpr std::size_t MAX_BODY_BYTES = 524288;
inline constexpr std::size_t MAX_OPEN_PATH_BYTES = 200;
inline constexpr std::string_view OPEN_PATH_EXTRA_CHARS = "/-_.?=&%+";

inline constexpr std::int64_t MIN_WEB_SPAN_MS = 60000;
inline constexpr std::int64_t MAX_WEB_SPAN_MS = 43200000;
inline constexpr std::size_t MAX_HOST_BYTES = 100;
inline constexpr std::int64_t FUTURE_SLACK_MS = 60000;

struct BridgeState {
  std::atomic<std::int64_t> last_web_ts{0};
  std::uint16_t port = DEFAULT_BRIDGE_PORT;

  // Port from CORVANE_BRIDGE_PORT, last_web_ts 0.
  static std::shared_ptr<BridgeState> create();
};

// The port a CORVANE_BRIDGE_PORT value names: an optional "+" and ASCII digits up to 65535,
// else DEFAULT_BRIDGE_PORT (also for a missing value).
std::uint16_t bridge_port_from(const char* value);

// ---- Requests and replies -----------------------------------------------------

// One request as the server hands it over.
struct BridgeRequest {
  std::string method;
  std::string target;  // exactly as sent: query included, not decoded
  // The header section's (name, value) pairs in the order sent, values without
  // surrounding whitespace. Trailer fields of a chunked body are never among them.
  std::vector<std::pair<std::string, std::string>> headers;
  // Reads the body, keeping at most max bytes in out. False when the read failed; out then
  // holds what arrived before the failure. Unset means an empty body.
  std::function<bool(std::string& out, std::size_t max)> read_body;
};

struct BridgeReply {
  std::uint16_t status = 200;
  std::string body;
};

// Routes one request. Only POST "/spans" touches store, watcher and bridge; only POST
// "/open" touches app.
BridgeReply handle_request(BridgeRequest& request, Store& store, const Watcher& watcher, BridgeState& bridge,
                           Shell& app);

// A reply as the server sends it: the status, the headers in the order they go out, and
// the body. The server adds its date, server and length headers after these. The headers
// are the bridge's fixed ones, so they are viewed, not copied.
struct BridgeResponse {
  using Header = std::pair<std::string_view, std::string_view>;
  std::uint16_t status = 200;
  std::span<const Header> headers;
  std::string body;
};

// The server's reply: status, body and the five fixed headers.
BridgeResponse json_response(std::uint16_t status, std::string body);

// ---- POST "/open" ---------------------------------------------------------------

struct OpenRequest {
  std::optional<std::string> path;

  // An object (other keys skipped, "path" at most once) or an array of at most one element.
  static std::optional<OpenRequest> deserialize(std::string_view text);
};

// Not empty, starts with one "/", at most MAX_OPEN_PATH_BYTES, only letters, digits and
// OPEN_PATH_EXTRA_CHARS.
bool is_valid_open_path(std::string_view path);

// ---- POST "/spans" --------------------------------------------------------------

struct WebSpan {
  std::string host;
  std::string title;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;

  // An object {"host", "title"?, "startTs", "endTs"} or an array of exactly those four.
  static std::optional<WebSpan> deserialize(const json::Json& value);
};

std::optional<std::vector<WebSpan>> read_web_span_list(const json::Json& value);

struct SpanBatch {
  std::vector<WebSpan> spans;

  // The whole body: {"spans": [...]} or [[...]]; any failure gives nothing.
  static std::optional<SpanBatch> deserialize(std::string_view text);
};

// What ingest_web_spans did with a batch.
struct IngestResult {
  std::size_t accepted = 0;   // passed validation and stored, or refused as a repeat
  bool store_failed = false;  // the batch could not be stored; none of it was
};

// Validates each span and stores those that pass as spans of the application "web", in list
// order, all in one transaction: on a store failure none is stored and accepted is 0.
IngestResult ingest_web_spans(Store& store, SpanBatch batch);
// The same with the clock read given.
IngestResult ingest_web_spans_at(Store& store, SpanBatch batch, std::int64_t now);

// True when the Authorization value carries "Bearer " and the token matching the stored
// key (its "sha256:" digest form, or an older plain form). Constant time in the token.
bool bearer_matches(std::string_view header_value, std::string_view stored);

// "sha256:" and the lower-case hex SHA-256 digest of text.
std::string sha256_form(std::string_view text);

// ---- The server -----------------------------------------------------------------

// The logger of the bind warning: no sink, level off.
spdlog::logger& bridge_log();

// What one client may hold of the server. A browser extension on loopback never comes
// near any of these.
struct BridgeLimits {
  // Longest wait for the next bytes of a request once it has begun (head or body). A body
  // that stalls this long ends as a failed read: the route gets what arrived.
  std::chrono::milliseconds receive_timeout{5000};
  // Longest time for a whole request, from its first byte to its last, however steadily
  // it trickles in; past it a head is dropped and a body ends as with receive_timeout.
  std::chrono::milliseconds request_timeout{30000};
  // Longest wait for the first byte of a request: a new connection, or a kept-alive one
  // between requests.
  std::chrono::milliseconds idle_timeout{30000};
  // Longest wait for a reply to leave.
  std::chrono::milliseconds send_timeout{5000};
  // Open connections at most; at the limit a new one closes the connection that has waited
  // longest without completing a request.
  std::size_t max_connections = 256;
  // The request line and headers, in bytes as sent up to and including the empty line
  // that ends them; one byte more is refused with 431. The trailer section of a chunked
  // body has the same limit of its own (and is dropped, never seen as headers).
  std::size_t header_limit = 64 * 1024;
  // Connections the system queues before they are accepted.
  int backlog = 512;
};

// The HTTP server around handle_request: binds on BRIDGE_HOST and runs on the thread that
// calls run(), which accepts and reads every connection and handles one complete request
// at a time.
class BridgeServer {
 public:
  BridgeServer(Shell& app, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store> store,
               std::shared_ptr<Watcher> watcher, BridgeLimits limits = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds and listens; port 0 lets the system choose. Gives the error's text on failure.
  std::optional<std::string> bind(std::uint16_t port);
  // The port bound, 0 before a successful bind.
  std::uint16_t bound_port() const;
  // For tests: called with "accept", "sweep" or "request" where each of those handlers
  // begins, so a test can make one of them throw. Set before run().
  void set_fault_hook(std::function<void(std::string_view where)> hook);
  // Serves until stop(). Returns at once when not bound.
  void run();
  // Makes run() return. Callable from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bridge thread's body. Returns only when binding fails or the server stops.
void serve_bridge(Shell& app, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher);

}  // namespace corvane

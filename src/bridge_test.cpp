/*
 * Exercises the HTTP bridge both end to end and in pieces. A fixture starts the bridge through
 * test::ServedBridge over a store in a temporary directory. Most tests then write raw HTTP over
 * loopback sockets and check the status, the body, the order of the header names, and what reached
 * the store or the window. FakeWindow stands in for the app window: it records each call under one
 * mutex and can hold show() open, which blocks the single serving thread inside a route. Other
 * tests call the request parser, handle_request, the span ingest functions, the JSON readers and
 * the port parser directly, with no socket. Some tests reach into activity.db through a second
 * SQLite connection, so the store's state is changed or checked from outside.
 */
#include "bridge.h"
#include "request_parser.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "shell.h"
#include "store.h"
#include "test_support.h"
#include "text.h"
#include "watcher.h"

namespace corvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Fakes ------------------------------------------------------------------------

class FakeWindow : public Window {
 public:
  // Each window operation appends its name to calls_ and returns the opposite of ops_fail. A test
  // can therefore make every operation report failure and still check the order in which the route
  // called them.
  bool show() override { return record("show"); }
  bool hide() override { return record("hide"); }
  bool unminimize() override { return record("unminimize"); }
  bool set_focus() override { return record("set_focus"); }
  // Records the call, then reads current under the same mutex that record used. Setting current to
  // nullopt models a window whose address cannot be read.
  std::optional<Url> url() override {
    record("url");
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  }
  // The script is stored behind an "eval " prefix, so scripts() can pick out evaluated code among
  // the other recorded calls.
  bool eval(const std::string& script) override { return record("eval " + script); }

  // Returns a copy taken under the lock, because the serving thread may still be recording while
  // the test thread inspects.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls_;
  }
  // rfind with position 0 only matches at the start, so this is a prefix test. substr(5) then
  // drops the five characters of "eval ".
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c.rfind("eval ", 0) == 0) out.push_back(c.substr(5));
    }
    return out;
  }
  // Cleared between cases, so each case's expectations see only the calls that case caused.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    calls_.clear();
  }

  // Guards calls_, is the mutex cv waits on, and protects hold_show and show_entered. url() also
  // reads current under it, but the tests assign current without taking it.
  std::mutex mutex;
  // The default location is "/" with no query, so a request for any other path makes the route
  // navigate.
  std::optional<Url> current = Url{"/", std::nullopt};
  // When true, every recorded operation returns false. OpenNavigatesOnlyAwayFromTheCurrentLocation
  // uses this to show that the reply and the order of calls do not depend on those results.
  bool ops_fail = false;
  // When set, show() waits until the gate opens.
  bool hold_show = false;
  // Set by record once show() is blocked on the gate. The test waits for it to know that the
  // serving thread is inside the route.
  bool show_entered = false;
  // Signals in both directions: record notifies that show_entered is set, and the test notifies
  // after it clears hold_show.
  std::condition_variable cv;

 private:
  // The call is pushed before any blocking, so it is visible to calls() while show() still waits.
  // wait_for with a predicate returns once hold_show is false or after 20 seconds, so a test that
  // never opens the gate cannot hang the serving thread for good.
  bool record(std::string call) {
    std::unique_lock<std::mutex> lock(mutex);
    const bool is_show = call == "show";
    calls_.push_back(std::move(call));
    if (is_show && hold_show) {
      show_entered = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [this] { return !hold_show; });
    }
    return !ops_fail;
  }
  // Every call in arrival order, including "url" and the "eval ..." entries.
  std::vector<std::string> calls_;
};

// ---- Raw HTTP over a socket -----------------------------------------------------------

using RawReply = test::HttpReply;

// Opens a fresh connection for each exchange and closes it after one reply. If the connection
// fails, it returns a default RawReply instead of throwing, so the caller's status checks are what
// fail. The head flag is passed on to read_reply; the HEAD requests set it.
RawReply raw_exchange(std::uint16_t port, const std::string& bytes, bool head = false) {
  const int s = test::connect_loopback(port, 10);
  if (s < 0) return {};
  test::send_all(s, bytes);
  RawReply reply = test::read_reply(s, head);
  ::close(s);
  return reply;
}

std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers = {}, std::string_view body = {}) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // Any POST carries a length, even with an empty body (Content-Length: 0). Any other method
  // carries one only when it has a body. POST /open without any length header has to be written by
  // hand.
  if (method == "POST" || !body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Connection: close makes the server linger and then close after its reply (Session::on_sent
  // calls linger), so reading until close ends the exchange.
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// ---- Fixture ------------------------------------------------------------------------

constexpr std::int64_t BASE_TS = 1700000000000;  // 2023-11-14

// Builds one span object with a fixed title "t". Callers mostly use start + 60000, the shortest
// duration ValidationBounds shows being accepted.
std::string span_json(std::string_view host, std::int64_t start, std::int64_t end) {
  return R"({"host":)" + json::quote(host) + R"(,"title":"t","startTs":)" + std::to_string(start) +
         R"(,"endTs":)" + std::to_string(end) + "}";
}

// Joins the spans with commas inside {"spans":[...]}. An empty vector gives {"spans":[]}.
std::string batch_json(const std::vector<std::string>& spans) {
  std::string out = R"({"spans":[)";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i) out += ",";
    out += spans[i];
  }
  return out + "]}";
}

// Each test gets its own temporary directory, store, watcher, bridge state and running server, so
// no test sees another's keys, spans or last_web_ts.
class BridgeTest : public ::testing::Test {
 protected:
  // ASSERT inside SetUp ends the test before its body runs if the server failed to start or
  // reports port 0. The port read back here is the one every request in the test uses.
  void SetUp() override {
    store = Store::open(dir.path());
    watcher = std::make_shared<Watcher>();
    bridge = std::make_shared<BridgeState>();
    ASSERT_EQ(served.start(shell, bridge, store, watcher), std::nullopt);
    port = served.port();
    ASSERT_NE(port, 0);
  }

  // Stops the server before releasing the fixture's store reference, so no request is still inside
  // a route when the store goes.
  void TearDown() override {
    served.stop();
    store.reset();
  }

  // A raw exchange against the fixture's own server.
  RawReply send(const std::string& bytes, bool head = false) { return raw_exchange(port, bytes, head); }

  // Sends POST /spans with a default authorization header. Passing an empty auth string sends no
  // authorization header at all.
  RawReply post_spans(const std::string& body, const std::string& auth = "authorization: Bearer k3y") {
    std::vector<std::string> headers;
    if (!auth.empty()) headers.push_back(auth);
    return send(request_text("POST", "/spans", headers, body));
  }

  // Returns the stored spans of the day that contains ts, as day_key groups them.
  std::vector<Span> web_spans_on(std::int64_t ts) { return store->spans_for_day(day_key(ts)); }

  // Opens a second SQLite connection to the store's file. It waits up to 5000 ms for locks, then
  // runs the SQL. Tests use it to delete rows, add or drop a trigger, drop the table, or plant a
  // plain-text key behind the store's back.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "activity.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  const test::TempDir dir{"bridge_test"};  // removed after everything below has gone
  // shell.main is the FakeWindow the routes act on, and has_window is switched off in one test to
  // model a missing window.
  test::FakeShell<FakeWindow> shell{1, std::make_shared<FakeWindow>()};
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<BridgeState> bridge;
  // Members are destroyed in reverse order, so served goes before bridge, watcher, store, shell
  // and dir, which it uses.
  test::ServedBridge served;
  std::uint16_t port = 0;
};

// ---- Routing and headers ----------------------------------------------------------------

TEST_F(BridgeTest, RoutesOnMethodAndTargetAsSent) {
  // One request line and the exact status and body expected for it.
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::string not_found = R"({"error":"NotFound"})";
  // Routing compares the method and the target exactly as the request line carried them. Any
  // OPTIONS gets 204 with an empty body. Only GET of exactly "/health" gets 200. Any query, change
  // of case, trailing slash, percent escape or fragment makes the target miss.
  const std::vector<Case> cases = {
      {"OPTIONS", "/spans", 204, ""},
      {"OPTIONS", "/whatever?x=1", 204, ""},
      {"OPTIONS", "*", 204, ""},
      {"GET", "/health", 200, R"({"app":"corvane-desktop"})"},
      {"GET", "/health?x=1", 404, not_found},
      {"GET", "/Health", 404, not_found},
      {"GET", "/health/", 404, not_found},
      {"GET", "/%68ealth", 404, not_found},  // decodes to /health, but is not sent as that
      {"GET", "/health#a", 404, not_found},  // the fragment is part of the target as sent
      {"GET", "/health#", 404, not_found},
      {"OPTIONS", "/a#b", 204, ""},
      // Targets that decode to line breaks are routed like any other.
      {"OPTIONS", "/a%0Ab", 204, ""},
      {"OPTIONS", "/%0D%0A", 204, ""},
      {"GET", "/a%0Ab", 404, not_found},
      {"POST", "/open%0A", 404, not_found},
      {"GET", "/open", 404, not_found},
      {"GET", "/spans", 404, not_found},
      {"GET", "/", 404, not_found},
      {"POST", "/health", 404, not_found},
      {"POST", "/open?x=1", 404, not_found},
      {"POST", "/Spans", 404, not_found},
      {"PUT", "/spans", 404, not_found},
      {"DELETE", "/open", 404, not_found},
      {"PATCH", "/health", 404, not_found},
      {"TRACE", "/health", 404, not_found},
      {"CONNECT", "/health", 404, not_found},
      {"BREW", "/health", 404, not_found},
  };
  // SCOPED_TRACE labels any failure with the request that caused it, because all cases run in one
  // test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const RawReply r = send(request_text(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // HEAD is not GET: no route answers it.
  const RawReply head = send(request_text("HEAD", "/health"), true);
  // The server reads the HEAD target and method as sent, and the router has no HEAD route, so the
  // reply is the 404.
  EXPECT_EQ(head.status, 404);
  // None of these requests may reach the window, which shows that only POST /open touches it.
  EXPECT_THAT(shell.main->calls(), IsEmpty());
}

// The five headers come from json_response's static table. Every reply goes through that function,
// including 404s, 401s, bad bodies and parser refusals, so every reply carries them.
TEST_F(BridgeTest, EveryReplyCarriesTheFiveHeaders) {
  // A stored key lets the authorized "[1" request reach the body check, so a body error reply is
  // covered too.
  store->set_bridge_key("k3y");
  const std::vector<std::string> requests = {
      request_text("OPTIONS", "/spans"),
      request_text("GET", "/health"),
      request_text("GET", "/nope"),
      request_text("POST", "/open", {}, ""),
      request_text("POST", "/spans", {}, "{}"),
      request_text("POST", "/spans", {"authorization: Bearer k3y"}, "[1"),
      request_text("BREW", "/health"),
      request_text("GET", "/a%0D%0Ab"),
  };
  // The trace shows only the request line: everything up to the first carriage return.
  for (const auto& req : requests) {
    SCOPED_TRACE(req.substr(0, req.find('\r')));
    const RawReply r = send(req);
    // A status of 0 means no reply was read. ASSERT ends this case there instead of checking
    // headers of nothing.
    ASSERT_NE(r.status, 0);
    EXPECT_THAT(r.values("content-type"), ElementsAre("application/json"));
    EXPECT_THAT(r.values("access-control-allow-origin"), ElementsAre("*"));
    EXPECT_THAT(r.values("access-control-allow-methods"), ElementsAre("GET, POST, OPTIONS"));
    EXPECT_THAT(r.values("access-control-allow-headers"), ElementsAre("authorization, content-type"));
    EXPECT_THAT(r.values("access-control-allow-private-network"), ElementsAre("true"));
  }
  // The names go out exactly as written.
  const RawReply r = send(request_text("OPTIONS", "/"));
  // The names go into a std::set of strings, which compares them case-sensitively. That proves
  // they go out lowercase, as json_response writes them.
  std::set<std::string> names;
  for (const auto& [n, v] : r.headers) names.insert(n);
  for (const char* name : {"content-type", "access-control-allow-origin", "access-control-allow-methods",
                           "access-control-allow-headers", "access-control-allow-private-network"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
  // OPTIONS on any target answers 204 with no body.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
}

// ---- Requests as sent, replies as written ---------------------------------------------------

// Feeds bytes in pieces of at most step until the request is complete or refused; gives
// the bytes used.
std::size_t feed_all(RequestParser& parser, std::string_view bytes, std::size_t step = SIZE_MAX) {
  // Feeds at most step bytes per call until every byte is used or the parser reaches done or
  // refused. It returns how many bytes the parser consumed. With the default SIZE_MAX the whole
  // input goes in one call.
  std::size_t used = 0;
  while (used < bytes.size() && parser.stage() != RequestParser::Stage::done &&
         parser.stage() != RequestParser::Stage::refused) {
    used += parser.feed(bytes.data() + used, std::min(step, bytes.size() - used));
  }
  return used;
}

// Everything the server sends on s until it closes (or the receive timeout).
std::string read_until_close(int s) {
  // Collects bytes until recv returns 0 (the server closed) or a negative value (error or receive
  // timeout). A reply read this way is complete only if the server closed after it.
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Keeps the names in the order received, repeats included, so order tests can compare the whole
// list.
std::vector<std::string> header_names(const RawReply& r) {
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers) names.push_back(n);
  return names;
}

// The same five names in the same order as json_response's table, which HeadersGoOutInOrder relies
// on.
const std::vector<std::string> FIVE_HEADERS = {"content-type", "access-control-allow-origin",
                                               "access-control-allow-methods", "access-control-allow-headers",
                                               "access-control-allow-private-network"};

// ElementsAre with one value checks that each header appears exactly once with exactly that value.
void expect_five_headers(const RawReply& r) {
  EXPECT_THAT(r.values("content-type"), ElementsAre("application/json"));
  EXPECT_THAT(r.values("access-control-allow-origin"), ElementsAre("*"));
  EXPECT_THAT(r.values("access-control-allow-methods"), ElementsAre("GET, POST, OPTIONS"));
  EXPECT_THAT(r.values("access-control-allow-headers"), ElementsAre("authorization, content-type"));
  EXPECT_THAT(r.values("access-control-allow-private-network"), ElementsAre("true"));
}

TEST_F(BridgeTest, AuthorizationArrivesAsSent) {
  // The stored key, the raw header lines sent, and the expected status.
  struct Case {
    std::string key;
    std::vector<std::string> headers;
    int status;
  };
  // Header values reach the route byte for byte, apart from the white space trimmed around them. A
  // percent escape is never decoded, so "k%41" matches only itself. The first authorization header
  // decides, even when it is empty, but an unrelated empty header does not.
  const std::vector<Case> cases = {
      {"abc", {"Authorization: Bearer abc"}, 200},
      // Nothing in a value is percent-decoded.
      {"abc", {"Authorization: Bearer%20abc"}, 401},
      {"abc", {"Authorization: %42earer abc"}, 401},
      {"abc", {"Authorization: Bearer %61bc"}, 401},
      {"k%41", {"Authorization: Bearer k%41"}, 200},
      {"k%41", {"Authorization: Bearer kA"}, 401},
      {"k%41", {"Authorization: Bearer k%2541"}, 401},
      // A key that ends in a space matches nothing: the value arrives trimmed.
      {"abc ", {"Authorization: Bearer abc%20"}, 401},
      {"abc ", {"Authorization: Bearer abc "}, 401},
      // An empty first authorization header is still the first one.
      {"abc", {"Authorization:", "Authorization: Bearer abc"}, 401},
      {"abc", {"authorization: \t ", "Authorization: Bearer abc"}, 401},
      {"abc", {"X-Empty:", "Authorization: Bearer abc"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("key '" + c.key + "' " + ::testing::PrintToString(c.headers));
    // The key is replaced for each case, so a match depends only on this case's key and headers.
    store->set_bridge_key(c.key);
    const RawReply r = send(request_text("POST", "/spans", c.headers, R"({"spans":[]})"));
    EXPECT_EQ(r.status, c.status);
    // A matching key with an empty batch answers accepted 0. Any mismatch answers BadToken.
    EXPECT_EQ(r.body, c.status == 200 ? R"({"accepted":0})" : R"({"error":"BadToken"})");
  }
}

// Nothing between the socket and the route decodes the body. Content-Encoding is passed on as a
// header and never acted on.
TEST_F(BridgeTest, BodiesArriveAsSent) {
  store->set_bridge_key("k3y");
  const std::string span = batch_json({span_json("raw.example", BASE_TS, BASE_TS + 60000)});
  // Each request in this part carries the valid key, so only the body decides the reply.
  const std::vector<std::string> gzip = {"authorization: Bearer k3y", "Content-Encoding: gzip"};
  // {"spans":[]} compressed: nothing decompresses it, and its bytes are not UTF-8.
  const std::string compressed(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x2e\x48\xcc\x2b\x56\xb2\x8a\x8e\xad\x05\x00\x57\x4b\x81"
      "\x32\x0c\x00\x00\x00",
      32);
  // The compressed bytes are refused as BadBody before any JSON is read, which follows from the
  // bytes not being UTF-8.
  EXPECT_EQ(send(request_text("POST", "/spans", gzip, compressed)).body, R"({"error":"BadBody"})");
  // Its first byte alone is UTF-8 but not JSON.
  EXPECT_EQ(send(request_text("POST", "/spans", gzip, compressed.substr(0, 1))).body, R"({"error":"BadJson"})");
  // Neither refused body stored anything.
  EXPECT_THAT(web_spans_on(BASE_TS), IsEmpty());
  // Plain JSON that only claims to be compressed is read as it is.
  EXPECT_EQ(send(request_text("POST", "/spans", gzip, span)).body, R"({"accepted":1})");

  // Chunked framing is removed, extensions and the trailer section with it: the route sees
  // the body's bytes and exactly the header section's fields.
  exec_sql("DELETE FROM spans");
  // Written by hand so that the chunk sizes, a chunk extension and trailer fields can be chosen.
  std::string chunked = "POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\n"
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Splits the JSON into two chunks. For a 70-byte body the sizes would be 35 and 35, sent in hex
  // as "23".
  const std::size_t half = span.size() / 2;
  // Chunk sizes go out in lowercase hex without a prefix; 26 becomes "1a".
  auto hex = [](std::size_t n) {
    std::ostringstream out;
    out << std::hex << n;
    return out.str();
  };
  // The first chunk carries an extension, which has to be dropped and not reach the body.
  chunked += hex(half) + ";ext=1\r\n" + span.substr(0, half) + "\r\n";
  chunked += hex(span.size() - half) + "\r\n" + span.substr(half) + "\r\n";
  // The zero chunk ends the body and the trailer section follows. Its Authorization carries a
  // different token, so a trailer leaking into the fields would show up in the exact header list
  // below.
  chunked += "0\r\nX-Trailer: t\r\nAuthorization: Bearer other\r\n\r\n";
  EXPECT_EQ(send(chunked).body, R"({"accepted":1})");
  EXPECT_EQ(web_spans_on(BASE_TS).size(), 1u);
  // The parser is built with the server's default limits, so parsing here matches what the server
  // did with the same bytes.
  RequestParser parser(BridgeLimits{}.header_limit, MAX_BODY_BYTES);
  // Every byte is consumed: the trailer and its empty line are part of the request.
  EXPECT_EQ(feed_all(parser, chunked), chunked.size());
  ASSERT_EQ(parser.stage(), RequestParser::Stage::done);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The fields keep their case and order as sent, Transfer-Encoding stays in the list, and the
  // trailer fields do not appear.
  EXPECT_EQ(parser.headers(), (Fields{{"Host", "x"}, {"Authorization", "Bearer k3y"},
                                      {"Transfer-Encoding", "chunked"}, {"Connection", "close"}}));
  // The body is the two chunks' data joined, with the sizes, extension and line breaks removed.
  EXPECT_EQ(parser.body(), span);
}

// Matches the order Session::send writes: the reply's own headers, then Date, Server, Connection
// when needed, and Content-Length.
TEST_F(BridgeTest, HeadersGoOutInOrder) {
  // The five in their order, then the server's own.
  std::vector<std::string> closing = FIVE_HEADERS;
  // request_text asks for close, and for HTTP/1.1 that differs from the default, so a Connection
  // header appears.
  closing.insert(closing.end(), {"Date", "Server", "Connection", "Content-Length"});
  const RawReply r = send(request_text("GET", "/health"));
  EXPECT_EQ(header_names(r), closing);
  EXPECT_THAT(r.values("Connection"), ElementsAre("close"));
  // 25 is the byte length of the health body. The length counts bytes of the JSON text.
  EXPECT_THAT(r.values("Content-Length"), ElementsAre("25"));
  EXPECT_THAT(r.values("Server"), ElementsAre("corvane-desktop"));
  // Matches the format http_date builds with its own day and month tables, independent of any
  // locale.
  EXPECT_THAT(r.values("Date"), ElementsAre(::testing::MatchesRegex(
                                    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT")));

  // Kept alive: no connection header; 204: no length either.
  std::vector<std::string> kept = FIVE_HEADERS;
  // A kept-alive HTTP/1.1 reply matches the version's default, so send writes no Connection
  // header.
  kept.insert(kept.end(), {"Date", "Server", "Content-Length"});
  test::HttpClient c(port);
  auto health = c.get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(header_names(*health), kept);
  auto options = c.request("OPTIONS", "/spans", {}, std::nullopt);
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  // Dropping Content-Length leaves the list a 204 must have, because send skips the length for
  // status 204.
  kept.pop_back();
  EXPECT_EQ(header_names(*options), kept);
}

TEST_F(BridgeTest, ConnectionsCarryRequestsInTurn) {
  // Two requests in one write are answered in order on the same connection.
  int s = test::connect_loopback(port, 10);
  ASSERT_GE(s, 0);
  // Both requests arrive in one write. After the first reply, on_sent starts the next request and
  // resume parses bytes already in the buffer before reading again, so the second request is not
  // lost.
  ASSERT_TRUE(test::send_all(s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                "OPTIONS /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string both = read_until_close(s);
  ::close(s);
  // Only the second request asked to close, so both replies arrive on this one connection before
  // the close.
  const std::size_t second = both.find("HTTP/1.1 204");
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << both;
  EXPECT_NE(second, std::string::npos) << both;
  EXPECT_NE(both.find(R"({"app":"corvane-desktop"})"), std::string::npos);

  // No body follows the reply to HEAD: the next reply starts right after its head.
  s = test::connect_loopback(port, 10);
  ASSERT_GE(s, 0);
  // After HEAD, send replaces the body with an empty string but still writes the length a GET
  // would get. The next reply must begin right after the head's empty line.
  ASSERT_TRUE(test::send_all(s, "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string after_head = read_until_close(s);
  ::close(s);
  const std::size_t head_end = after_head.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << after_head;
  // 17 is the length of "HTTP/1.1 200 OK\r\n", the status line expected right after the HEAD
  // reply's blank line.
  EXPECT_EQ(after_head.compare(head_end + 4, 17, "HTTP/1.1 200 OK\r\n"), 0) << after_head;

  // HTTP/1.0 gets a 1.0 reply and the connection closes after it.
  s = test::connect_loopback(port, 10);
  ASSERT_GE(s, 0);
  // An HTTP/1.0 request without keep-alive gets a 1.0 status line, and the server closes after it,
  // so read_until_close returns.
  ASSERT_TRUE(test::send_all(s, "GET /health HTTP/1.0\r\n\r\n"));
  const std::string old = read_until_close(s);
  ::close(s);
  EXPECT_EQ(old.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << old;
  // Unless it asks to keep the connection: the reply says it is kept, and it is.
  s = test::connect_loopback(port, 10);
  ASSERT_GE(s, 0);
  // For 1.0, keep-alive differs from the version's default, so send adds "Connection: keep-alive"
  // and on_sent goes on to the next request instead of lingering.
  ASSERT_TRUE(test::send_all(s, "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  const RawReply kept = test::read_reply(s);
  EXPECT_EQ(kept.status, 200);
  EXPECT_THAT(kept.values("Connection"), ElementsAre("keep-alive"));
  // The second 1.0 request on the same socket does not ask to be kept, so the server closes after
  // answering it.
  ASSERT_TRUE(test::send_all(s, "GET /health HTTP/1.0\r\n\r\n"));
  const std::string next = read_until_close(s);
  ::close(s);
  EXPECT_EQ(next.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << next;

  // A client that asks first is told to go on, then answered.
  store->set_bridge_key("k3y");
  s = test::connect_loopback(port, 10);
  ASSERT_GE(s, 0);
  const std::string body = batch_json({span_json("ask.example", BASE_TS, BASE_TS + 60000)});
  // The head announces a body but sends none. When the parser moves from head to body with
  // expects_continue set, parse sends the interim reply and returns before asking for more bytes.
  ASSERT_TRUE(test::send_all(s, "POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\nExpect: 100-continue\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  char go_on[64] = {};
  // A single recv is enough here, because the interim reply is the only thing the server can have
  // sent at this point.
  const ssize_t n = ::recv(s, go_on, sizeof go_on, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(go_on, static_cast<std::size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  // After the 100 Continue is written, the session goes back to reading, and the body completes
  // the request.
  ASSERT_TRUE(test::send_all(s, body));
  EXPECT_EQ(test::read_reply(s).body, R"({"accepted":1})");
  ::close(s);
  // One that sends its body with the head, without waiting: the body is not lost behind
  // the "100 Continue".
  s = test::connect_loopback(port, 10);
  ASSERT_GE(s, 0);
  const std::string eager = batch_json({span_json("eager.example", BASE_TS, BASE_TS + 60000)});
  // The body follows the head in the same write, so the bytes already buffered after the head are
  // parsed by resume once the interim reply is written.
  ASSERT_TRUE(test::send_all(s, "POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\nExpect: 100-continue\r\n"
                                "Connection: close\r\nContent-Length: " + std::to_string(eager.size()) + "\r\n\r\n" +
                                eager));
  std::string replies = read_until_close(s);
  ::close(s);
  constexpr std::string_view go_on_head = "HTTP/1.1 100 Continue\r\n\r\n";
  // Whether an interim reply precedes the final one depends on where the parser stopped. The test
  // accepts both and checks the final reply after it.
  if (replies.rfind(go_on_head, 0) == 0) replies.erase(0, go_on_head.size());
  EXPECT_EQ(replies.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << replies;
  EXPECT_EQ(replies.substr(replies.find("\r\n\r\n") + 4), R"({"accepted":1})") << replies;
  // The two stored spans are the asking client's and the eager client's, on different hosts.
  EXPECT_EQ(web_spans_on(BASE_TS).size(), 2u);
}

TEST_F(BridgeTest, LongHeadsUpToTheLimitReachTheRoutes) {
  // A 16 KiB target stays under the head limit, so it reaches the router and gets its ordinary 404
  // with the five headers.
  const RawReply target = send(request_text("GET", "/" + std::string(16 * 1024, 'a')));
  EXPECT_EQ(target.status, 404);
  EXPECT_EQ(target.body, R"({"error":"NotFound"})");
  expect_five_headers(target);
  // A 60 KiB header also fits, and the route still finds GET /health.
  const RawReply padded = send(request_text("GET", "/health", {"X-Pad: " + std::string(60 * 1024, 'p')}));
  EXPECT_EQ(padded.status, 200);
  EXPECT_EQ(padded.body, R"({"app":"corvane-desktop"})");

  // The limit counts the head as sent, up to and including its empty line: exactly the
  // limit is served, one byte more is refused.
  const std::size_t limit = BridgeLimits{}.header_limit;
  // Builds a head of exactly size bytes: the fixed start, the padding, then "\r\n\r\n". The last
  // four bytes end the padding line and the head.
  auto head_of = [](std::size_t size) {
    const std::string start = "GET /health HTTP/1.1\r\nConnection: close\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  // Guards the arithmetic before it is relied on: a mistake here would make the two checks below
  // meaningless.
  ASSERT_EQ(head_of(limit).size(), limit);
  const RawReply at = send(head_of(limit));
  EXPECT_EQ(at.status, 200);
  EXPECT_EQ(at.body, R"({"app":"corvane-desktop"})");
  // One byte over is refused with 431 and REFUSED_BODY; the route never runs.
  const RawReply over = send(head_of(limit + 1));
  EXPECT_EQ(over.status, 431);
  EXPECT_EQ(over.body, R"({"error":"BadRequest"})");
}

TEST_F(BridgeTest, RefusedRequestsStillGetTheHeaders) {
  store->set_bridge_key("k3y");
  const std::string batch = batch_json({span_json("refused.example", BASE_TS, BASE_TS + 60000)});
  const std::string head = "POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\n";
  const std::string length = "Content-Length: " + std::to_string(batch.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    // When set, a good request is answered on the same connection first, so the refusal happens on
    // a connection already in use.
    bool after_kept_alive = false;  // a good request on the same connection first
  };
  // Each case is refused by the parser, never by a route: a bad or repeated length, a bad or lying
  // chunk size, a bad header name, a missing version, or a head over the limit (431).
  const std::vector<Case> cases = {
      {"length not a number", head + "Content-Length: 1x\r\n\r\n" + batch, 400},
      {"length not a number, kept alive", head + "Content-Length: 1x\r\n\r\n" + batch, 400, true},
      {"two lengths", head + length + "Content-Length: 3\r\n\r\n" + batch, 400},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + batch + "\r\n0\r\n\r\n", 400},
      {"chunk longer than said", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n" + batch + "\r\n0\r\n\r\n", 400},
      {"space in a header name", head + "Bad Name: x\r\n" + length + "\r\n" + batch, 400},
      {"no version", "POST /spans\r\nAuthorization: Bearer k3y\r\n" + length + "\r\n" + batch, 400},
      {"head over the limit", head + "X-Pad: " + std::string(70 * 1024, 'p') + "\r\n" + length + "\r\n" + batch, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int s = test::connect_loopback(port, 10);
    ASSERT_GE(s, 0);
    // Shows that refusal works mid-connection too, after one reply has already been sent and the
    // session has restarted.
    if (c.after_kept_alive) {
      test::send_all(s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(test::read_reply(s).status, 200);
    }
    test::send_all(s, c.bytes);
    const RawReply r = test::read_reply(s);
    // The connection closes after the answer.
    char extra;
    // refuse turns keep-alive off, so the server stops sending after the answer and recv sees the
    // orderly close (0). The batch bytes after the refused head are never read as a request.
    EXPECT_EQ(::recv(s, &extra, 1, 0), 0);
    ::close(s);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, R"({"error":"BadRequest"})");
    expect_five_headers(r);
    // The reply says it closes, because refuse answers as HTTP/1.1 with keep-alive off.
    EXPECT_THAT(r.values("Connection"), ElementsAre("close"));
  }
  // Nothing was stored and last_web_ts stayed 0, so no refused request reached the spans route.
  EXPECT_THAT(web_spans_on(BASE_TS), IsEmpty());
  EXPECT_EQ(bridge->last_web_ts.load(), 0);
}

TEST_F(BridgeTest, JsonResponseBuildsTheReply) {
  // Builds the reply without any server, so the table and the body are checked on their own.
  const BridgeResponse res = json_response(401, R"({"error":"BadToken"})");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":"BadToken"})");
  using Header = BridgeResponse::Header;
  // headers is a range over the static table. It is copied into a vector so that ElementsAre can
  // check the order and the values.
  EXPECT_THAT(std::vector<Header>(res.headers.begin(), res.headers.end()), ElementsAre(Header{"content-type", "application/json"},
                                       Header{"access-control-allow-origin", "*"},
                                       Header{"access-control-allow-methods", "GET, POST, OPTIONS"},
                                       Header{"access-control-allow-headers", "authorization, content-type"},
                                       Header{"access-control-allow-private-network", "true"}));
}

// The server runs one io_context on one thread, and Session::handle calls handle_request
// synchronously. While a route blocks, no other connection is accepted, read or answered.
TEST_F(BridgeTest, RequestsAreHandledOneAtATime) {
  {
    std::lock_guard<std::mutex> lock(shell.main->mutex);
    // Set under the window's mutex, so the serving thread sees it when show() records.
    shell.main->hold_show = true;
  }
  // Runs on its own thread, because the reply cannot arrive until the gate opens.
  auto open = std::async(std::launch::async, [this] { return send(request_text("POST", "/open", {}, "")); });
  {
    std::unique_lock<std::mutex> lock(shell.main->mutex);
    // Once show_entered is true, the serving thread is parked inside the /open route.
    ASSERT_TRUE(shell.main->cv.wait_for(lock, std::chrono::seconds(10), [this] { return shell.main->show_entered; }));
  }
  // Sent only after the serving thread is blocked, so its wait shows the one-at-a-time handling.
  auto health = std::async(std::launch::async, [this] { return send(request_text("GET", "/health")); });
  // While "/open" is inside the router, the health check waits its turn.
  EXPECT_EQ(health.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(shell.main->mutex);
    // Clearing hold_show under the lock, then notifying, lets the predicate in record see the
    // change.
    shell.main->hold_show = false;
  }
  shell.main->cv.notify_all();
  // Both replies succeed once the route returns. The health request waited, and its connection was
  // not dropped.
  EXPECT_EQ(open.get().status, 200);
  EXPECT_EQ(health.get().status, 200);
}

// ---- POST "/open" -------------------------------------------------------------------------

TEST_F(BridgeTest, OpenWithoutPathBringsTheWindowForward) {
  // A missing, empty, unreadable or null path, or an empty array, only brings the window forward.
  // There is no "url" call and no navigation.
  for (const std::string body : {"", "not json", "{}", R"({"path":null})", "[]"}) {
    SCOPED_TRACE(body);
    shell.main->clear();
    const RawReply r = send(request_text("POST", "/open", {}, body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"opened":true})");
    EXPECT_THAT(shell.main->calls(), ElementsAre("show", "unminimize", "set_focus"));
  }
  // A POST without any length header has an empty body too.
  shell.main->clear();
  // Written by hand because request_text would add a length to any POST.
  const RawReply r = send("POST /open HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(r.body, R"({"opened":true})");
  EXPECT_THAT(shell.main->calls(), ElementsAre("show", "unminimize", "set_focus"));
}

TEST_F(BridgeTest, OpenNavigatesOnlyAwayFromTheCurrentLocation) {
  // The query has percent escapes and a plus. These must match the current location's query text
  // exactly for the navigation to be skipped.
  const std::string path = "/time?week=2024-05-06&view=list%20x+y";
  const std::string body = R"({"path":")" + path + R"("})";

  // Same path and a different query count as elsewhere. The route reads the URL after bringing the
  // window forward, then assigns the new location.
  shell.main->current = Url{"/time", std::string("week=2024-04-29")};
  EXPECT_EQ(send(request_text("POST", "/open", {}, body)).body, R"({"opened":true})");
  EXPECT_THAT(shell.main->calls(), ElementsAre("show", "unminimize", "set_focus", "url",
                                               "eval window.location.assign('" + path + "')"));

  // Already there: nothing is evaluated.
  shell.main->clear();
  // Path and query equal to the requested ones as text: the route reads the URL but evaluates
  // nothing.
  shell.main->current = Url{"/time", std::string("week=2024-05-06&view=list%20x+y")};
  send(request_text("POST", "/open", {}, body));
  EXPECT_THAT(shell.main->scripts(), IsEmpty());

  // An empty query still adds "?": "/a?" is not "/a".
  shell.main->clear();
  // An empty query that is present counts as "?". So the current location is "/a?": asking for
  // "/a" navigates, and asking for "/a?" does not.
  shell.main->current = Url{"/a", std::string()};
  send(request_text("POST", "/open", {}, R"({"path":"/a"})"));
  EXPECT_THAT(shell.main->scripts(), ElementsAre("window.location.assign('/a')"));
  shell.main->clear();
  send(request_text("POST", "/open", {}, R"({"path":"/a?"})"));
  EXPECT_THAT(shell.main->scripts(), IsEmpty());

  // An address that cannot be read counts as the empty location.
  shell.main->clear();
  // The body uses the one-element array form of the request, which the /open reader also accepts.
  shell.main->current = std::nullopt;
  send(request_text("POST", "/open", {}, R"(["/b"])"));
  EXPECT_THAT(shell.main->scripts(), ElementsAre("window.location.assign('/b')"));

  // Failing window operations change nothing in the reply or the order.
  shell.main->clear();
  // Operations that report failure still let the route go on to read the URL and navigate, and the
  // reply stays the same.
  shell.main->ops_fail = true;
  shell.main->current = Url{"/", std::nullopt};
  EXPECT_EQ(send(request_text("POST", "/open", {}, body)).body, R"({"opened":true})");
  EXPECT_THAT(shell.main->scripts(), ElementsAre("window.location.assign('" + path + "')"));

  // No window at all.
  shell.has_window = false;
  // Without a window the route still answers that it opened.
  const RawReply r = send(request_text("POST", "/open", {}, body));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"opened":true})");
}

TEST_F(BridgeTest, OpenPathValidity) {
  // 200 bytes is the longest path accepted. The "b" case below is one byte over.
  const std::string at_limit = "/" + std::string(199, 'a');
  ASSERT_EQ(at_limit.size(), 200u);
  struct Case {
    std::string path;
    bool navigates;
  };
  const std::vector<Case> cases = {
      {at_limit, true},
      {at_limit + "b", false},
      {"/a//b", true},
      {"/AZaz09/-_.?=&%+", true},
      {"/", true},
      {"//evil.example", false},
      {"/a b", false},
      {"/a'b", false},
      {"/a\\\"b", false},  // a JSON escape: the path holds a double quote
      {"/a\\\\b", false},  // a backslash
      {"/caf\u00e9", false},
      {"/a\\u2028b", false},
      {"/a#b", false},
      {"/a<b", false},
      {"a/b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    shell.main->clear();
    shell.main->current = Url{"/elsewhere", std::nullopt};
    // The path is spliced raw into the JSON, so the C++ escapes in the table become JSON escapes
    // in the body. For example, "/a\\\"b" is sent as /a\"b, and the path read from it holds a
    // double quote.
    send(request_text("POST", "/open", {}, R"({"path":")" + c.path + R"("})"));
    const auto scripts = shell.main->scripts();
    if (c.navigates) {
      // A valid path that differs from the current location yields exactly one evaluated script.
      ASSERT_EQ(scripts.size(), 1u);
    } else {
      EXPECT_THAT(scripts, IsEmpty());
      // An invalid path gets the same three calls as a request with no path: it is rejected before
      // the URL is read.
      EXPECT_THAT(shell.main->calls(), ElementsAre("show", "unminimize", "set_focus"));
    }
  }
  EXPECT_TRUE(is_valid_open_path(at_limit));
  EXPECT_FALSE(is_valid_open_path(at_limit + "b"));
  // A length-4 string with an embedded NUL byte, which only a direct call can pass.
  EXPECT_FALSE(is_valid_open_path(std::string("/a\0b", 4)));
}

TEST(OpenRequestTest, Shapes) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> path;
  };
  // 129 levels of arrays, which the reader refuses, as it does for span batches.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // A present path must be a string, given once. A repeat of "path" refuses the request, while
  // repeats of other keys, even nested ones, are skipped. The array form takes exactly one
  // element. Anything after the value refuses the whole text.
  const std::vector<Case> cases = {
      {R"({"path":"/a"})", true, "/a"},
      {R"( {"x":[1,{"y":null}],"path":"/a","z":true} )", true, "/a"},
      {R"(["/a"])", true, "/a"},
      {R"({"path":null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"([])", true, std::nullopt},
      {R"([null])", true, std::nullopt},
      {"\t{\"path\":\"/a\"}\r\n", true, "/a"},
      {R"({"path":"/a","path":"/b"})", false, std::nullopt},
      // Other keys are skipped with their values, repeated or not.
      {R"({"x":1,"x":2,"path":"/a"})", true, "/a"},
      {R"({"path":"/a","q":{"path":1,"path":2}})", true, "/a"},
      {R"(["/a","/b"])", false, std::nullopt},
      {R"({"path":5})", false, std::nullopt},
      {R"({"path":["/a"]})", false, std::nullopt},
      {R"({"path":"/a"} x)", false, std::nullopt},
      {R"({"path":"/a"}{})", false, std::nullopt},
      {R"("/a")", false, std::nullopt},
      {"null", false, std::nullopt},
      {"", false, std::nullopt},
      {R"({"x":)" + deep + R"(,"path":"/a"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // has_value tells a readable request from a refused one. path is empty when the key was absent
    // or null.
    const auto r = OpenRequest::deserialize(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->path, c.path);
    }
  }
}

// ---- POST "/spans": the key ---------------------------------------------------------------

TEST_F(BridgeTest, SpansWithoutStoredKeyAreRefused) {
  // With no key stored, every authorization is refused, even a well-formed one.
  const RawReply r = post_spans(R"({"spans":[]})");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"BadToken"})");
  // With no key stored and no authorization header, an empty body still gets 401.
  EXPECT_EQ(post_spans("", "").status, 401);
}

TEST_F(BridgeTest, BearerCheck) {
  store->set_bridge_key("k3y");
  // set_bridge_key stores the key's sha256_form rather than the key itself, as the assertion below
  // shows.
  const std::string digest_form = *store->bridge_key();
  ASSERT_EQ(digest_form, sha256_form("k3y"));
  struct Case {
    std::vector<std::string> headers;
    int status;
  };
  // The header name matches without regard to case, and the value is trimmed. Past that, the
  // comparison is exact: the scheme's case, a single space, and the token's case and length all
  // matter. Sending the stored digest form is refused.
  const std::vector<Case> cases = {
      {{"authorization: Bearer k3y"}, 200},
      {{"Authorization: Bearer k3y"}, 200},
      {{"AUTHORIZATION: Bearer k3y"}, 200},
      {{"aUtHoRiZaTiOn:   Bearer k3y  "}, 200},  // the value arrives trimmed
      {{"X-Other: 1", "Authorization: Bearer k3y"}, 200},
      {{}, 401},
      {{"Authorization: bearer k3y"}, 401},
      {{"Authorization: Bearer  k3y"}, 401},
      {{"Authorization: Bearer K3Y"}, 401},
      {{"Authorization: Bearer k3y2"}, 401},
      {{"Authorization: Bearer"}, 401},
      {{"Authorization: Basic k3y"}, 401},
      {{"Authorization: Bearer " + digest_form}, 401},
      {{"Proxy-Authorization: Bearer k3y"}, 401},
      // The whole name must match, not only its start.
      {{"Authorizationx: Bearer k3y"}, 401},
      {{"Authorization-Token: Bearer k3y"}, 401},
      // Only the first authorization header counts.
      {{"Authorization: Bearer wrong", "authorization: Bearer k3y"}, 401},
      {{"Authorization: Bearer k3y", "authorization: Bearer wrong"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.headers));
    const RawReply r = send(request_text("POST", "/spans", c.headers, R"({"spans":[]})"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 200 ? R"({"accepted":0})" : R"({"error":"BadToken"})");
  }
}

TEST_F(BridgeTest, LegacyPlainKeyIsHonoured) {
  // Plants a key as plain text directly in the settings table, the way an older store would have
  // held it.
  exec_sql("INSERT OR REPLACE INTO settings (key, value) VALUES ('bridgeKey', 'Plain-Key')");
  // bridge_key returns the planted plain value unchanged.
  ASSERT_EQ(store->bridge_key(), "Plain-Key");
  // A plain stored key is compared as plain text: exact case, exact length, and its digest form
  // does not match.
  EXPECT_EQ(post_spans(R"({"spans":[]})", "Authorization: Bearer Plain-Key").status, 200);
  EXPECT_EQ(post_spans(R"({"spans":[]})", "Authorization: Bearer plain-key").status, 401);
  EXPECT_EQ(post_spans(R"({"spans":[]})", "Authorization: Bearer Plain-Ke").status, 401);
  EXPECT_EQ(post_spans(R"({"spans":[]})", "Authorization: Bearer Plain-Key2").status, 401);
  EXPECT_EQ(post_spans(R"({"spans":[]})", "Authorization: Bearer " + sha256_form("Plain-Key")).status, 401);
}

TEST(BearerTest, ComparesTokenForms) {
  const std::string stored = sha256_form("abc");
  // The stored form is "sha256:" followed by lowercase hex.
  EXPECT_EQ(stored, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(bearer_matches("Bearer abc", stored));
  EXPECT_FALSE(bearer_matches("Bearer abcd", stored));
  // The stored form itself is not a valid token: the token is hashed and then compared.
  EXPECT_FALSE(bearer_matches("Bearer " + stored, stored));
  // Without the space after the scheme, nothing matches.
  EXPECT_FALSE(bearer_matches("Bearerabc", stored));
  // An empty key can match no header value, which never ends in whitespace.
  EXPECT_FALSE(bearer_matches("Bearer", sha256_form("")));
  EXPECT_FALSE(bearer_matches("Bearer x", ""));
  EXPECT_TRUE(bearer_matches("Bearer ", ""));  // only reachable without the server's trimming
  // A stored value without the "sha256:" prefix is compared to the token directly.
  EXPECT_TRUE(bearer_matches("Bearer legacy", "legacy"));
  EXPECT_FALSE(bearer_matches("Bearer legac", "legacy"));
}

// ---- POST "/spans": paused and the body -------------------------------------------------------

TEST_F(BridgeTest, PausedAnswersBeforeTheBody) {
  store->set_bridge_key("k3y");
  // With the watcher paused, the route answers after the key check and without reading the body.
  // Invalid JSON and bytes that are not UTF-8 get the same paused reply.
  watcher->paused = true;
  for (const std::string& body : {std::string("not json"), std::string("\xff\xfe"),
                                  batch_json({span_json("a.com", BASE_TS, BASE_TS + 60000)})}) {
    const RawReply r = post_spans(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"accepted":0,"paused":true})");
  }
  // The key is still checked first: a bad token gets 401 even while paused.
  EXPECT_EQ(post_spans("{}", "Authorization: Bearer nope").status, 401);
  EXPECT_THAT(web_spans_on(BASE_TS), IsEmpty());
  // Neither the store nor last_web_ts changed while paused.
  EXPECT_EQ(bridge->last_web_ts.load(), 0);
}

TEST_F(BridgeTest, BodyReadErrors) {
  store->set_bridge_key("k3y");
  // A lone lead byte of a two-byte UTF-8 sequence makes the body unreadable as text, which answers
  // BadBody before JSON parsing.
  EXPECT_EQ(post_spans("{\"spans\":[],\"x\":\"\xc3\"}").body, R"({"error":"BadBody"})");
  EXPECT_EQ(post_spans("").body, R"({"error":"BadJson"})");
  EXPECT_EQ(post_spans(R"({"spans":[]} trailing)").body, R"({"error":"BadJson"})");
  // A leading byte-order mark is not accepted as JSON white space.
  EXPECT_EQ(post_spans("\xEF\xBB\xBF{\"spans\":[]}").body, R"({"error":"BadJson"})");

  // A read that fails, even after valid JSON arrived, answers BadBody and stores nothing.
  BridgeRequest request;
  // Calls handle_request with no server in between, so read_body can report a failed read, which a
  // socket would not produce on demand.
  request.method = "POST";
  request.target = "/spans";
  request.headers = {{"Authorization", "Bearer k3y"}};
  const std::string partial = batch_json({span_json("a.com", BASE_TS, BASE_TS + 60000)});
  // The route asks for at most MAX_BODY_BYTES. Returning false marks the read as failed even
  // though the bytes given form valid JSON.
  request.read_body = [&](std::string& out, std::size_t max) {
    EXPECT_EQ(max, MAX_BODY_BYTES);
    out = partial;
    return false;
  };
  // The spans route discards the whole body after a failed read and stores nothing.
  const BridgeReply reply = handle_request(request, *store, *watcher, *bridge, shell);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"BadBody"})");
  EXPECT_THAT(web_spans_on(BASE_TS), IsEmpty());

  // For "/open" the text that arrived before the failure still counts.
  request.target = "/open";
  // The open route uses whatever text arrived, even when the read reports failure.
  request.read_body = [](std::string& out, std::size_t) {
    out = R"({"path":"/after-failure"})";
    return false;
  };
  shell.main->current = Url{"/", std::nullopt};
  EXPECT_EQ(handle_request(request, *store, *watcher, *bridge, shell).body, R"({"opened":true})");
  EXPECT_THAT(shell.main->scripts(), ElementsAre("window.location.assign('/after-failure')"));
}

TEST_F(BridgeTest, BodyIsCutAtTheLimit) {
  store->set_bridge_key("k3y");
  const std::string span = span_json("cut.example", BASE_TS, BASE_TS + 60000);
  // {"spans":[span],"pad":"xxx…"} of exactly n bytes.
  auto padded = [&](std::size_t n, std::string_view tail) {
    // Fills between a fixed head and tail so the JSON is exactly n bytes. The padding count is n
    // minus both parts' sizes.
    std::string head = R"({"spans":[)" + span + R"(],"pad":")";
    std::string end = std::string(tail) + R"("})";
    return head + std::string(n - head.size() - end.size(), 'x') + end;
  };

  // Exactly at the limit of 512 KiB: the whole body counts.
  const std::string exact = padded(524288, "");
  // 524288 bytes is 512 KiB, so the body is exactly as long as the limit the test names.
  ASSERT_EQ(exact.size(), 524288u);
  EXPECT_EQ(post_spans(exact).body, R"({"accepted":1})");

  // One byte more: the closing "}" is cut off, so the JSON is incomplete.
  exec_sql("DELETE FROM spans");
  // The route reads at most the limit, so the final "}" is cut off and the JSON is incomplete.
  EXPECT_EQ(post_spans(padded(524289, "")).body, R"({"error":"BadJson"})");
  EXPECT_THAT(web_spans_on(BASE_TS), IsEmpty());

  // A two-byte character whose first byte is the last one kept.
  std::string split = padded(MAX_BODY_BYTES + 3, "\u00e9");
  ASSERT_EQ(split.substr(MAX_BODY_BYTES - 1, 2), "\u00e9");
  EXPECT_EQ(post_spans(split).body, R"({"error":"BadBody"})");

  // A huge body is read through and dropped: no 413, and the connection stays in step.
  test::HttpClient c(port);
  // Eight times the limit. The server's parser keeps at most MAX_BODY_BYTES and reads the rest
  // through, so the body ends complete and the connection stays usable.
  const std::string huge = padded(8 * MAX_BODY_BYTES, "");
  auto res = c.post("/spans", {{"Authorization", "Bearer k3y"}}, huge);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"BadJson"})");
  // The second huge body on the same connection is also read through to its end, so the 401 comes
  // back in step.
  res = c.post("/spans", {{"Authorization", "Bearer nope"}}, huge);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // The next request on the same connection is parsed from the right byte, which shows that
  // neither huge body left bytes behind.
  res = c.get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"app":"corvane-desktop"})");
  EXPECT_THAT(web_spans_on(BASE_TS), IsEmpty());
}

// ---- POST "/spans": storing ---------------------------------------------------------------------

TEST_F(BridgeTest, UploadStoresWebSpans) {
  store->set_bridge_key("k3y");
  // One object and one array span are accepted. The host is trimmed and lowercased into the signal
  // key, runs of white space in the title collapse to one space, and the extra tabId key is
  // skipped. The third span lasts 59999 ms and is refused.
  const std::string body = R"({"spans":[{"host":"  Docs.Example.COM ","title":"  Design\t doc \n v2 ",)"
                           R"("startTs":)" + std::to_string(BASE_TS) + R"(,"endTs":)" +
                           std::to_string(BASE_TS + 120000) + R"(,"tabId":7},)"
                           R"(["b.example","",)" + std::to_string(BASE_TS + 1000) + "," +
                           std::to_string(BASE_TS + 61000) + R"(],)" +
                           span_json("short.example", BASE_TS, BASE_TS + 59999) + "]}";
  const RawReply r = post_spans(body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"accepted":2})");
  // last_web_ts is set when spans were accepted, to a time no later than now_ms().
  const std::int64_t after = bridge->last_web_ts.load();
  EXPECT_GT(after, 0);
  EXPECT_LE(after, now_ms());

  const auto spans = web_spans_on(BASE_TS);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].app, "web");
  EXPECT_EQ(spans[0].signal_key, "web::docs.example.com");
  EXPECT_EQ(spans[0].title, "Design doc v2");
  EXPECT_EQ(spans[0].start_ts, BASE_TS);
  EXPECT_EQ(spans[0].end_ts, BASE_TS + 120000);
  EXPECT_EQ(spans[1].signal_key, "web::b.example");
  EXPECT_EQ(spans[1].title, "");
}

TEST_F(BridgeTest, RepeatsCountButAreStoredOnce) {
  store->set_bridge_key("k3y");
  std::vector<std::string> first;
  // The spans start 100000 ms apart and each lasts 60000 ms, so they do not overlap.
  for (int i = 0; i < 2; ++i) first.push_back(span_json("r.example", BASE_TS + i * 100000, BASE_TS + i * 100000 + 60000));
  EXPECT_EQ(post_spans(batch_json(first)).body, R"({"accepted":2})");
  EXPECT_EQ(web_spans_on(BASE_TS).size(), 2u);

  // Five spans, two of them already stored.
  std::vector<std::string> second = first;
  for (int i = 2; i < 5; ++i) second.push_back(span_json("r.example", BASE_TS + i * 100000, BASE_TS + i * 100000 + 60000));
  // Reset to 1, so a later value above 1 shows that this post set it again.
  bridge->last_web_ts = 1;
  // The count includes the two spans already stored. Only three new rows are added.
  EXPECT_EQ(post_spans(batch_json(second)).body, R"({"accepted":5})");
  EXPECT_EQ(web_spans_on(BASE_TS).size(), 5u);
  EXPECT_GT(bridge->last_web_ts.load(), 1);

  // The same batch again: same answer, nothing new, the time still moves.
  bridge->last_web_ts = 1;
  // An identical batch again counts all five, adds nothing, and still moves last_web_ts.
  EXPECT_EQ(post_spans(batch_json(second)).body, R"({"accepted":5})");
  EXPECT_EQ(web_spans_on(BASE_TS).size(), 5u);
  EXPECT_GT(bridge->last_web_ts.load(), 1);
}

TEST_F(BridgeTest, FailedWriteAnswersStoreUnavailableAndTheBatchCanBeSentAgain) {
  store->set_bridge_key("k3y");
  const std::string stored = span_json("s.example", BASE_TS, BASE_TS + 60000);
  ASSERT_EQ(post_spans(batch_json({stored})).body, R"({"accepted":1})");
  // Reset to 1, so the failed batch can be seen leaving it alone.
  bridge->last_web_ts = 1;
  // The database fails (not refuses) the span of f.example, as a full or damaged file would.
  exec_sql(
      "CREATE TRIGGER failing_span BEFORE INSERT ON spans WHEN NEW.signal_key = 'web::f.example' "
      "BEGIN SELECT sum(v) FROM (SELECT 9223372036854775807 AS v UNION ALL SELECT 1); END;");
  // The batch holds a stored span, one span before the failing f.example and one after it.
  const std::string batch = batch_json({stored, span_json("a.example", BASE_TS + 1, BASE_TS + 60001),
                                        span_json("f.example", BASE_TS + 2, BASE_TS + 60002),
                                        span_json("b.example", BASE_TS + 3, BASE_TS + 60003)});
  const RawReply failed = post_spans(batch);
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, R"({"error":"StoreUnavailable"})");
  EXPECT_THAT(failed.values("content-type"), ElementsAre("application/json"));
  EXPECT_THAT(failed.values("access-control-allow-origin"), ElementsAre("*"));
  EXPECT_THAT(failed.values("access-control-allow-methods"), ElementsAre("GET, POST, OPTIONS"));
  EXPECT_THAT(failed.values("access-control-allow-headers"), ElementsAre("authorization, content-type"));
  EXPECT_THAT(failed.values("access-control-allow-private-network"), ElementsAre("true"));
  // last_web_ts does not move when the write fails.
  EXPECT_EQ(bridge->last_web_ts.load(), 1);
  // Nothing of the batch is stored, not even the spans before the failing one.
  const auto keys_stored = [&] {
    // Lists the signal keys stored on the batch's day.
    std::vector<std::string> keys;
    for (const auto& span : web_spans_on(BASE_TS)) keys.push_back(span.signal_key);
    return keys;
  };
  // Only the span stored before this batch remains, so a.example was not kept even though it came
  // before the failure: the batch is written as a whole or not at all.
  EXPECT_THAT(keys_stored(), ElementsAre("web::s.example"));

  // Sent again once the database writes: every span counted, each stored once.
  exec_sql("DROP TRIGGER failing_span");
  // With the trigger gone, the same batch is counted in full. The stored span is counted again but
  // still stored once.
  const RawReply again = post_spans(batch);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"accepted":4})");
  EXPECT_GT(bridge->last_web_ts.load(), 1);
  EXPECT_THAT(keys_stored(), ElementsAre("web::s.example", "web::a.example", "web::f.example", "web::b.example"));

  // A span insert that cannot even be prepared fails the batch too: it is not a refused repeat.
  exec_sql("DROP TABLE spans");
  // With the table dropped, the insert cannot even be prepared, and that too answers 503, not a
  // count of repeats.
  const RawReply gone = post_spans(batch_json({span_json("n.example", BASE_TS + 4, BASE_TS + 60004)}));
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.body, R"({"error":"StoreUnavailable"})");
}

TEST_F(BridgeTest, LastWebTsOnlyWhenSomethingCounted) {
  store->set_bridge_key("k3y");
  // An empty batch leaves last_web_ts alone.
  EXPECT_EQ(post_spans(R"({"spans":[]})").body, R"({"accepted":0})");
  // A span of 1 ms fails validation, so it is not counted and the time stays unset.
  EXPECT_EQ(post_spans(batch_json({span_json("x.example", BASE_TS, BASE_TS + 1)})).body, R"({"accepted":0})");
  // The outer-array form holding an empty list also counts nothing.
  EXPECT_EQ(post_spans(R"([[]])").body, R"({"accepted":0})");
  EXPECT_EQ(bridge->last_web_ts.load(), 0);
}

TEST_F(BridgeTest, OneBadElementRefusesTheWholeBatch) {
  store->set_bridge_key("k3y");
  // 1700000000000.0 has a fraction part, and the reader takes only integers. That one element
  // makes the whole batch invalid JSON.
  const std::string bad = R"({"host":"b.example","startTs":1700000000000.0,"endTs":1700000060000})";
  const RawReply r = post_spans(batch_json({span_json("a.example", BASE_TS, BASE_TS + 60000), bad}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"BadJson"})");
  // Nothing was stored: the good span before the bad element was dropped too.
  EXPECT_THAT(web_spans_on(BASE_TS), IsEmpty());
  EXPECT_EQ(bridge->last_web_ts.load(), 0);
}

TEST_F(BridgeTest, ValidationBounds) {
  // Passed explicitly to ingest_web_spans_at, so the bound on start times is checked against a
  // fixed clock.
  const std::int64_t now = BASE_TS + 86400000;  // the clock given to the check
  const std::int64_t t = BASE_TS;
  // 96 letters plus ".com" make 100 bytes, the longest host that passes.
  const std::string host100 = std::string(96, 'h') + ".com";
  // U+0130 is two bytes and lower-cases to three ("i" and U+0307).
  std::string dotted;
  // 33 characters of 2 bytes each. Lowercased, each becomes 3 bytes, so "A" + dotted grows from 67
  // to 100 bytes.
  for (int i = 0; i < 33; ++i) dotted += "\u0130";
  struct Case {
    WebSpan span;
    bool passes;
    std::string key;
  };
  // The rules checked: duration from 60000 to 43200000 ms, end not before start, no overflowing
  // difference, a host that is not blank after trimming, at most 100 bytes after lowercasing, and
  // a start no later than now. The limit applies to the lowercased host.
  const std::vector<Case> cases = {
      {{"d60000.example", "", t, t + 60000}, true, "web::d60000.example"},
      {{"d59999.example", "", t, t + 59999}, false, ""},
      {{"d12h.example", "", t, t + 43200000}, true, "web::d12h.example"},
      {{"d12h1.example", "", t, t + 43200001}, false, ""},
      {{"back.example", "", t + 60000, t}, false, ""},
      {{"wrap.example", "", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}, false, ""},
      {{"   ", "", t, t + 60000}, false, ""},
      {{"\u3000\t", "", t + 1, t + 60001}, false, ""},
      {{"  MiXeD.Example  ", "", t + 2, t + 60002}, true, "web::mixed.example"},
      {{"h", "", t + 3, t + 60003}, true, "web::h"},
      {{host100, "", t + 4, t + 60004}, true, "web::" + host100},
      {{host100 + "m", "", t + 5, t + 60005}, false, ""},
      {{"A" + dotted, "", t + 6, t + 60006}, true, "web::a" + text::to_lower(dotted)},  // 67 bytes sent, 100 stored
      {{"AB" + dotted, "", t + 7, t + 60007}, false, ""},                                // 101 after lower-casing
      {{"edge.example", "", now, now + 60000}, true, "web::edge.example"},
      {{"late.example", "", now + 1, now + 60001}, false, ""},
  };
  // Counts and keys the passing cases, to compare against what ingest reports and stores.
  std::size_t expected = 0;
  std::set<std::string> expected_keys;
  SpanBatch batch;
  for (const auto& c : cases) {
    batch.spans.push_back(c.span);
    if (c.passes) {
      ++expected;
      expected_keys.insert(c.key);
    }
  }
  // accepted equals the number of cases that pass, so each rejected span is dropped alone and does
  // not fail the batch.
  EXPECT_EQ(ingest_web_spans_at(*store, batch, now).accepted, expected);

  std::set<std::string> stored;
  // Spans start on two days (t and now, one day apart), so both days are read.
  for (std::int64_t day_ts : {t, now}) {
    for (const auto& s : store->spans_for_day(day_key(day_ts))) stored.insert(s.signal_key);
  }
  EXPECT_EQ(stored, expected_keys);
  // Confirms that the 67 bytes sent lowercase to exactly the 100-byte limit.
  ASSERT_EQ(text::to_lower("A" + dotted).size(), 100u);
}

TEST_F(BridgeTest, TitlesAreCleaned) {
  // 150 a's then 50 b's, so a cut at 160 characters keeps 10 b's.
  const std::string long_title = std::string(150, 'a') + std::string(50, 'b');
  std::string astral;
  // 170 characters of 4 bytes each.
  for (int i = 0; i < 170; ++i) astral += "\U0001F600";
  SpanBatch batch;
  batch.spans = {{"one.example", long_title, BASE_TS, BASE_TS + 60000},
                 {"two.example", "\t a \n\n b\u00a0 c  ", BASE_TS + 1, BASE_TS + 60001},
                 {"three.example", astral, BASE_TS + 2, BASE_TS + 60002}};
  // ingest_web_spans uses the real clock, against which BASE_TS lies in the past.
  EXPECT_EQ(ingest_web_spans(*store, std::move(batch)).accepted, 3u);
  const auto spans = web_spans_on(BASE_TS);
  ASSERT_EQ(spans.size(), 3u);
  // The title is cut to 160 characters.
  EXPECT_EQ(spans[0].title, std::string(150, 'a') + std::string(10, 'b'));
  // Tabs, line breaks, the no-break space and repeated spaces all collapse to single spaces, and
  // the ends are trimmed.
  EXPECT_EQ(spans[1].title, "a b c");
  // The limit counts characters, not bytes: 160 four-byte characters are kept, 640 bytes.
  EXPECT_EQ(text::scalar_count(spans[2].title), 160u);
  EXPECT_EQ(spans[2].title.size(), 160u * 4);
}

TEST(SpanBatchTest, StrictReader) {
  const std::string ok = R"({"host":"a","startTs":0,"endTs":60000})";
  // 129 array levels inside the object go past what the reader allows.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  // With the object around them, 128 levels in all are still fine.
  const std::string nested = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string text;
    bool ok;
    std::size_t count;
  };
  // Timestamps must be plain JSON integers within int64. A known key may appear only once, while
  // unknown keys are skipped whatever they hold. An array record has exactly four elements with a
  // string title. The host and both times are required, the title is optional but not null, and
  // the outer-array form holds exactly one list.
  const std::vector<Case> cases = {
      {R"({"spans":[]})", true, 0},
      {R"({"spans":[)" + ok + "]}", true, 1},
      {R"({"spans":[)" + ok + "," + ok + "]}", true, 2},
      {R"([[["a","t",0,60000]]])", true, 1},
      {R"({"spans":[["a","t",0,60000]]})", true, 1},
      {R"({"v":2,"spans":[{"host":"a","x":{"y":[1,2]},"startTs":-9223372036854775808,"endTs":9223372036854775807}]})", true, 1},
      {R"({"spans":[],"x":)" + nested + "}", true, 0},
      {R"( {"spans":[]} )" "\n", true, 0},
      {R"({})", false, 0},
      {R"({"spans":null})", false, 0},
      {R"({"spans":{}})", false, 0},
      {R"({"spans":[],"spans":[]})", false, 0},
      {R"([])", false, 0},
      {R"([[],[]])", false, 0},
      {R"({"spans":[["a","t",0]]})", false, 0},
      {R"({"spans":[["a","t",0,60000,1]]})", false, 0},
      {R"({"spans":[["a",null,0,60000]]})", false, 0},
      {R"({"spans":[{"host":"a","title":null,"startTs":0,"endTs":60000}]})", false, 0},
      {R"({"spans":[{"title":"t","startTs":0,"endTs":60000}]})", false, 0},
      {R"({"spans":[{"host":"a","endTs":60000}]})", false, 0},
      {R"({"spans":[{"host":"a","startTs":0}]})", false, 0},
      {R"({"spans":[{"host":"a","host":"b","startTs":0,"endTs":60000}]})", false, 0},
      {R"({"spans":[{"host":"a","title":"x","startTs":0,"title":"y","endTs":60000}]})", false, 0},
      {R"([[{"host":"a","startTs":0,"endTs":60000,"endTs":60001}]])", false, 0},
      // Keys a record does not have are skipped with their values, repeated or not.
      {R"({"x":1,"spans":[],"x":2})", true, 0},
      {R"({"meta":{"spans":1,"spans":2},"spans":[]})", true, 0},
      {R"({"spans":[{"host":"a","z":1,"z":{"q":1,"q":2},"startTs":0,"endTs":60000}]})", true, 1},
      {R"([[{"host":"a","startTs":0,"endTs":60000,"tab":1,"tab":2}]])", true, 1},
      {R"({"spans":[{"host":5,"startTs":0,"endTs":60000}]})", false, 0},
      {R"({"spans":[{"host":"a","startTs":0.0,"endTs":60000}]})", false, 0},
      {R"({"spans":[{"host":"a","startTs":0,"endTs":6e4}]})", false, 0},
      {R"({"spans":[{"host":"a","startTs":0,"endTs":60000E0}]})", false, 0},
      {R"({"spans":[{"host":"a","startTs":"0","endTs":60000}]})", false, 0},
      {R"({"spans":[{"host":"a","startTs":null,"endTs":60000}]})", false, 0},
      {R"({"spans":[{"host":"a","startTs":0,"endTs":9223372036854775808}]})", false, 0},
      {R"({"spans":[{"host":"a","startTs":-9223372036854775809,"endTs":0}]})", false, 0},
      {R"({"spans":[)" + ok + ",5]}", false, 0},
      {R"({"spans":[],"x":)" + deep + "}", false, 0},
      {R"({"spans":[]} x)", false, 0},
      {R"({"spans":[]}})", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // Long cases are cut to 120 characters in the trace.
    SCOPED_TRACE(c.text.substr(0, 120));
    const auto batch = SpanBatch::deserialize(c.text);
    ASSERT_EQ(batch.has_value(), c.ok);
    if (batch) {
      EXPECT_EQ(batch->spans.size(), c.count);
    }
  }
  const auto escaped = SpanBatch::deserialize(R"({"spans":[{"host":"a\u0042","title":"\"q\"\n","startTs":1,"endTs":2}]})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->spans[0].host, "aB");
  EXPECT_EQ(escaped->spans[0].title, "\"q\"\n");
}

// ---- Port and binding ---------------------------------------------------------------------

TEST(BridgePortTest, ParseTable) {
  struct Case {
    const char* value;
    std::uint16_t port;
  };
  // The parser accepts one optional "+" and then ASCII decimal digits; leading zeros are allowed,
  // and the result may be from 0 to 65535. A missing variable (nullptr), a sign alone, a minus
  // sign, white space, other characters, other digit scripts or overflow all give 43117.
  const std::vector<Case> cases = {
      {nullptr, 43117}, {"8080", 8080},   {"+8080", 8080},   {"008080", 8080}, {"+000", 0},
      {"0", 0},         {"65535", 65535}, {"065535", 65535}, {"65536", 43117}, {"99999999999999999999", 43117},
      {"", 43117},      {"+", 43117},     {"++80", 43117},   {"-80", 43117},   {"-0", 43117},
      {" 80", 43117},   {"80 ", 43117},   {"8 0", 43117},    {"80a", 43117},   {"abc", 43117},
      {"0x50", 43117},  {"\xff", 43117},  {"\xd9\xa1", 43117},  // an Arabic-Indic digit one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(missing)");
    EXPECT_EQ(bridge_port_from(c.value), c.port);
  }
}

TEST(BridgePortTest, StateReadsTheEnvironment) {
  ::setenv("CORVANE_BRIDGE_PORT", "+0042", 1);
  // create reads the variable through the same parser, and last_web_ts starts at 0.
  auto state = BridgeState::create();
  EXPECT_EQ(state->port, 42);
  EXPECT_EQ(state->last_web_ts.load(), 0);
  ::setenv("CORVANE_BRIDGE_PORT", "0", 1);
  // "0" is kept as 0. bind then reads the port actually taken back through local_endpoint.
  EXPECT_EQ(BridgeState::create()->port, 0);
  ::setenv("CORVANE_BRIDGE_PORT", "70000", 1);
  // 70000 is out of range and falls back to DEFAULT_BRIDGE_PORT, as a missing variable does.
  EXPECT_EQ(BridgeState::create()->port, DEFAULT_BRIDGE_PORT);
  ::unsetenv("CORVANE_BRIDGE_PORT");
  EXPECT_EQ(BridgeState::create()->port, DEFAULT_BRIDGE_PORT);
}

TEST_F(BridgeTest, PortInUseEndsTheBridgeWithAWarning) {
  spdlog::logger& log = bridge_log();
  // The shared logger starts with its level off and no sinks, so a warning writes nothing unless a
  // test adds both.
  EXPECT_EQ(log.name(), "app_lib::bridge");
  EXPECT_EQ(log.level(), spdlog::level::off);
  EXPECT_TRUE(log.sinks().empty());

  // Another server cannot take the port, even one of our own.
  BridgeServer second(shell, bridge, store, watcher);
  // bind sets only SO_REUSEADDR on its acceptor, so a second bind to the fixture's listening port
  // fails and returns the error text.
  const auto error = second.bind(port);
  ASSERT_TRUE(error.has_value());

  // serve_bridge on a taken port warns and returns; with the level off nothing is written.
  std::ostringstream out;
  // Each line shows the level name, the logger name and the message, which the exact comparison
  // below relies on.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%l %n %v");
  log.sinks().push_back(sink);
  // Turned on only for this call, because the logger is shared by the whole process.
  log.set_level(spdlog::level::warn);
  auto taken = std::make_shared<BridgeState>();
  taken->port = port;
  // serve_bridge returns after the failed bind without running the loop, so the future becomes
  // ready.
  auto done = std::async(std::launch::async, [&] { serve_bridge(shell, taken, store, watcher); });
  // The 20-second limit keeps a call that did not return from hanging the test.
  const bool returned = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The level and sinks are restored before any ASSERT can leave the test, so the shared logger
  // never writes into the stream after it is destroyed.
  log.set_level(spdlog::level::off);
  log.sinks().clear();
  ASSERT_TRUE(returned);
  // The warning names the address as BRIDGE_HOST, a colon and the port, followed by the same error
  // text the second bind returned.
  EXPECT_EQ(out.str(), "warning app_lib::bridge bridge failed to bind 127.0.0.1:" + std::to_string(port) + ": " +
                           *error + "\n");
  // The error text is the system's message for an address already in use.
  EXPECT_NE(error->find("in use"), std::string::npos) << *error;

  // The first server still answers.
  EXPECT_EQ(send(request_text("GET", "/health")).status, 200);
}

}  // namespace
}  // namespace corvane

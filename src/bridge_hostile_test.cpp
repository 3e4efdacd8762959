// The bridge over real loopback sockets under hostile input: random bytes, truncated
// request lines, oversize headers, 10 MiB bodies, slow clients holding connections, bursts
// of connections and invalid UTF-8. Meanwhile "/health" must answer at once, memory must
// stay bounded and nothing of a refused request may be stored. Every loop is bounded in
// count and time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <malloc.h>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "shell.h"
#include "store.h"
#include "test_support.h"
#include "watcher.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A "/health" answer takes milliseconds; a server that held clients could block would keep
// it waiting for seconds (the 4 s of a trickle, the 5 s receive limit). Far from both, and
// from the 1 s of a dropped connection's retransmission.
constexpr auto HEALTH_BOUND = 2000ms;

// Everything the server sends until it closes (or the receive timeout), at most 1 MiB.
std::string read_all(int s) {
  std::string out;
  char buf[8192];
  while (out.size() < (1u << 20)) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends bytes and gives what came back. A request that may be incomplete ends the sending
// side, so the server sees the end at once: a head cut short gets no answer, a body cut
// short reaches the route with what arrived.
std::string round_trip(std::uint16_t port, std::string_view bytes, bool half_close = false) {
  const int s = test::connect_loopback(port, 5);
  if (s < 0) return {};
  test::send_all(s, bytes);
  if (half_close) ::shutdown(s, SHUT_WR);
  std::string reply = read_all(s);
  ::close(s);
  return reply;
}

int status_of(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(reply.substr(9, 3).c_str());
}

std::string body_of(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

std::string post(std::string_view target, std::string_view body, std::string_view extra_headers = {}) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

constexpr std::string_view AUTH = "Authorization: Bearer hostile-key\r\n";

// Bytes the allocator has handed out and not had back, over all arenas.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Asks "/health" every 100 ms on a new connection; remembers the slowest answer.
class HealthWatch {
 public:
  explicit HealthWatch(std::uint16_t port) : port_(port), thread_([this] { run(); }) {}
  ~HealthWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds slowest() const { return std::chrono::milliseconds(slowest_ms_.load()); }
  int failures() const { return failures_.load(); }
  int answers() const { return answers_.load(); }

 private:
  void run() {
    while (!done_) {
      const auto start = Clock::now();
      const std::string reply = round_trip(port_, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (status_of(reply) == 200 && body_of(reply) == R"({"app":"corvane-desktop"})") {
        ++answers_;
      } else {
        ++failures_;
      }
      if (took.count() > slowest_ms_) slowest_ms_ = took.count();
      std::this_thread::sleep_for(100ms);
    }
  }
  std::uint16_t port_;
  std::atomic<bool> done_{false};
  std::atomic<long long> slowest_ms_{0};
  std::atomic<int> failures_{0};
  std::atomic<int> answers_{0};
  std::thread thread_;
};

// A window whose show() waits while the gate is shut, so a POST "/open" holds the bridge
// thread inside the router.
class GateWindow : public test::ScriptWindow {
 public:
  bool show() override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, 20s, [this] { return !shut_; });
    return true;
  }
  void shut() {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_ = true;
    entered_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shut_ = false;
    }
    cv_.notify_all();
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [this] { return entered_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool shut_ = false;
  bool entered_ = false;
};

class BridgeHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::open(dir.path());
    store->set_bridge_key("hostile-key");
    watcher = std::make_shared<Watcher>();
    bridge = std::make_shared<BridgeState>();
    ASSERT_EQ(served.start(shell, bridge, store, watcher), std::nullopt);
    port = served.port();
  }
  void TearDown() override {
    served.stop();
    store.reset();
  }

  std::int64_t stored_spans() {
    std::int64_t n = 0;
    const std::int64_t now = now_ms();
    for (int d = -2; d <= 1; ++d) n += store->span_count_for_day(day_key(now + d * MS_PER_DAY));
    return n;
  }

  // A batch of spans that would be stored if the request were accepted.
  static std::string valid_batch(int n) {
    const std::int64_t start = now_ms() - 3600000;
    std::string body = R"({"spans":[)";
    for (int i = 0; i < n; ++i) {
      if (i) body += ',';
      body += R"({"host":"h)" + std::to_string(i) + R"(.example","title":"t","startTs":)" +
              std::to_string(start + i) + R"(,"endTs":)" + std::to_string(start + i + 60000) + "}";
    }
    return body + "]}";
  }

  const test::TempDir dir{"bridge-hostile"};  // removed after everything below has gone
  std::shared_ptr<GateWindow> gate = std::make_shared<GateWindow>();
  test::FakeShell<test::ScriptWindow> shell{1, gate};
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<BridgeState> bridge;
  test::ServedBridge served;
  std::uint16_t port = 0;
};

TEST_F(BridgeHostileTest, RandomBytesAndBrokenRequestsStoreNothing) {
  HealthWatch health(port);
  std::atomic<int> sent{0};
  const auto deadline = Clock::now() + 60s;
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 rng(1234 + c);
      for (int i = 0; i < 2500 && Clock::now() < deadline; ++i) {
        std::string bytes(rng() % 600, '\0');
        for (char& b : bytes) b = static_cast<char>(rng());
        // Every fourth one starts like a real request, so the parser gets further.
        static const char* const STARTS[] = {"POST /spans HTTP/1.1\r\n", "GET /health HTTP/1.1\r\n",
                                             "POST /open HTTP/1.1\r\nContent-Length: 40\r\n\r\n",
                                             "POST /spans HTTP/1.1\r\nAuthorization: Bearer hostile-key\r\n"};
        if (i % 4 == 0) bytes.insert(0, STARTS[(i / 4) % 4]);
        round_trip(port, bytes, true);
        ++sent;
      }
    });
  }
  for (auto& t : clients) t.join();

  // Truncated request lines and requests cut anywhere: the connection closes (after a reply
  // when the cut falls in the body), nothing is stored.
  const std::string full = post("/spans", valid_batch(3), AUTH);
  for (std::size_t cut = 0; cut < full.size(); cut += 7) {
    round_trip(port, full.substr(0, cut), true);
    ++sent;
  }
  for (const char* line : {"GET", "GET /health", "GET /health HTTP/1.1", "POST /spans HTTP/1.1\r\nAuthorization"}) {
    round_trip(port, line, true);
    ++sent;
  }
  health.stop();
  std::printf("hostile: %d random or broken requests, %d health answers, slowest %lld ms\n", sent.load(),
              health.answers(), static_cast<long long>(health.slowest().count()));
  EXPECT_GE(sent.load(), 10000);
  EXPECT_EQ(health.failures(), 0);
  EXPECT_LT(health.slowest(), HEALTH_BOUND);
  EXPECT_EQ(stored_spans(), 0);
  EXPECT_THAT(shell.main->scripts(), ::testing::IsEmpty());
}

TEST_F(BridgeHostileTest, RefusedUploadsStoreNothing) {
  const std::string batch = valid_batch(5);
  std::string invalid_utf8 = batch;
  invalid_utf8.replace(invalid_utf8.find("\"t\""), 3, "\"\xC3\x28\"");
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {post("/spans", batch), 401, R"({"error":"BadToken"})"},
      {post("/spans", batch, "Authorization: Bearer wrong\r\n"), 401, R"({"error":"BadToken"})"},
      {post("/spans", batch, "Authorization: Bearer hostile-key\xFF\r\n"), 401, R"({"error":"BadToken"})"},
      {post("/spans", invalid_utf8, AUTH), 400, R"({"error":"BadBody"})"},
      {post("/spans", batch.substr(0, batch.size() - 3), AUTH), 400, R"({"error":"BadJson"})"},
      {post("/spans\xFF", batch, AUTH), 404, R"({"error":"NotFound"})"},
      {post("/Spans", batch, AUTH), 404, R"({"error":"NotFound"})"},
  };
  for (const Case& c : cases) {
    const std::string reply = round_trip(port, c.request);
    EXPECT_EQ(status_of(reply), c.status) << c.request.substr(0, 80);
    EXPECT_EQ(body_of(reply), c.body) << c.request.substr(0, 80);
  }
  watcher->paused = true;
  EXPECT_EQ(body_of(round_trip(port, post("/spans", batch, AUTH))), R"({"accepted":0,"paused":true})");
  watcher->paused = false;
  EXPECT_EQ(stored_spans(), 0);
  EXPECT_EQ(bridge->last_web_ts.load(), 0);
}

TEST_F(BridgeHostileTest, OversizeHeadersAndHugeBodies) {
  HealthWatch health(port);
  const std::size_t before = rss_kib();

  // A header line of 1 MiB and ten thousand small headers are both over the limit of the
  // request's head and refused. Nothing is stored.
  std::string big_header = "POST /spans HTTP/1.1\r\nConnection: close\r\n" + std::string(AUTH) + "X-Big: " +
                           std::string(1 << 20, 'a') + "\r\nContent-Length: 2\r\n\r\n[]";
  const std::string r1 = round_trip(port, big_header);
  EXPECT_NE(status_of(r1), 200) << r1.substr(0, 200);
  std::string many = "POST /spans HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 0; i < 10000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  many += "Content-Length: " + std::to_string(valid_batch(2).size()) + "\r\n\r\n" + valid_batch(2);
  const std::string r2 = round_trip(port, many);
  EXPECT_NE(status_of(r2), 200) << r2.substr(0, 200);
  const std::string long_target = "GET /" + std::string(100000, 'h') + " HTTP/1.1\r\nConnection: close\r\n\r\n";
  EXPECT_NE(status_of(round_trip(port, long_target)), 200);

  // 10 MiB bodies to each route: only the first 512 KiB count, so the upload fails as
  // BadJson and nothing is stored. Two rounds warm up, ten more must not grow memory.
  const std::string head = valid_batch(3);
  std::string huge = head.substr(0, head.size() - 2) + ",";
  while (huge.size() < (10u << 20)) huge += R"({"host":"x.example","title":"t","startTs":1,"endTs":2},)";
  const std::string spans_request = post("/spans", huge, AUTH);
  const std::string open_request = post("/open", "{\"path\":\"/" + std::string(10u << 20, 'a') + "\"}");
  std::size_t warm = 0;
  for (int i = 0; i < 12; ++i) {
    if (i == 2) warm = heap_in_use();
    const std::string spans = round_trip(port, spans_request);
    EXPECT_EQ(status_of(spans), 400);
    EXPECT_EQ(body_of(spans), R"({"error":"BadJson"})");
    EXPECT_EQ(body_of(round_trip(port, open_request)), R"({"opened":true})");
  }
  const std::size_t after = heap_in_use();

  // The same body chunked.
  std::string chunked = "POST /spans HTTP/1.1\r\nHost: x\r\n" + std::string(AUTH) +
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 160; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(body_of(round_trip(port, chunked)), R"({"error":"BadJson"})");

  health.stop();
  std::printf("hostile: heap in use %zu KiB warm, %zu KiB after 24 bodies of 10 MiB (rss %zu KiB at start, %zu KiB "
              "at end); slowest health %lld ms\n",
              warm / 1024, after / 1024, before, rss_kib(), static_cast<long long>(health.slowest().count()));
  // Nothing of the bodies stays behind once their requests are answered.
  EXPECT_LT(after, warm + 4 * 1024 * 1024);
  EXPECT_EQ(health.failures(), 0);
  EXPECT_LT(health.slowest(), HEALTH_BOUND);
  EXPECT_EQ(stored_spans(), 0);
  EXPECT_THAT(shell.main->scripts(), ::testing::IsEmpty());
}

// Slow clients, one byte every 300 ms for 4 s, while "/health" is asked every 100 ms.
struct SlowClients {
  std::vector<int> sockets;
  ~SlowClients() {
    for (int s : sockets) ::close(s);
  }
  bool open(std::uint16_t port, const std::string& start) {
    const int s = test::connect_loopback(port, 5);
    if (s < 0) return false;
    test::send_all(s, start);
    sockets.push_back(s);
    return true;
  }
  void trickle(std::chrono::seconds total) {
    const auto until = Clock::now() + total;
    while (Clock::now() < until) {
      for (int s : sockets) test::send_all(s, " ");
      std::this_thread::sleep_for(300ms);
    }
  }
};

TEST_F(BridgeHostileTest, SlowBodiesDoNotHoldOtherRequests) {
  // Bodies that never finish arriving: an "/open" without a key, an upload with one.
  SlowClients slow;
  ASSERT_TRUE(slow.open(port, "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"path\":"));
  ASSERT_TRUE(slow.open(port, "POST /spans HTTP/1.1\r\nHost: x\r\n" + std::string(AUTH) +
                                  "Content-Length: 1000\r\n\r\n{\"spans\":["));
  HealthWatch health(port);
  slow.trickle(4s);
  health.stop();
  std::printf("hostile: 2 slow bodies for 4 s, %d health answers, slowest %lld ms\n", health.answers(),
              static_cast<long long>(health.slowest().count()));
  EXPECT_EQ(health.failures(), 0);
  EXPECT_GE(health.answers(), 10);
  EXPECT_LT(health.slowest(), HEALTH_BOUND);
}

TEST_F(BridgeHostileTest, SlowConnectionsDoNotStopHealth) {
  // More held connections than a small server pool has workers.
  constexpr int SLOW = 16;
  SlowClients slow;
  for (int i = 0; i < SLOW; ++i) ASSERT_TRUE(slow.open(port, i % 2 ? "GET /hea" : "POST /spans HTTP/1.1\r\nX-A: "));
  HealthWatch health(port);
  slow.trickle(4s);
  health.stop();
  std::printf("hostile: %d slow connections for 4 s, %d health answers, slowest %lld ms\n", SLOW, health.answers(),
              static_cast<long long>(health.slowest().count()));
  EXPECT_EQ(health.failures(), 0);
  EXPECT_GE(health.answers(), 10);
  EXPECT_LT(health.slowest(), HEALTH_BOUND);
}

TEST_F(BridgeHostileTest, ManyHeldConnectionsDoNotStopHealth) {
  // More half-sent requests than the server keeps open at once: the longest waiting make room.
  constexpr int HELD = 300;
  SlowClients held;
  for (int i = 0; i < HELD; ++i) ASSERT_TRUE(held.open(port, i % 2 ? "GET /hea" : "POST /spans HTTP/1.1\r\nX-A: "));
  HealthWatch health(port);
  std::this_thread::sleep_for(2s);
  health.stop();
  std::printf("hostile: %d held connections, %d health answers, slowest %lld ms\n", HELD, health.answers(),
              static_cast<long long>(health.slowest().count()));
  EXPECT_EQ(health.failures(), 0);
  EXPECT_GE(health.answers(), 5);
  EXPECT_LT(health.slowest(), HEALTH_BOUND);
  EXPECT_EQ(stored_spans(), 0);
}

TEST_F(BridgeHostileTest, BurstOfConnectsIsAllAnswered) {
  // While the bridge thread is inside a request it accepts nothing, so the system's queue
  // alone holds the burst: a dropped connection would wait a second for its retransmission.
  constexpr int BURST = 200;
  gate->shut();
  auto open = std::async(std::launch::async, [this] { return round_trip(port, post("/open", "")); });
  ASSERT_TRUE(gate->wait_entered());

  std::vector<int> sockets;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < BURST; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockets.push_back(s);
    const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  // On loopback a queued connection is made within microseconds.
  int connected = 0;
  const auto until = Clock::now() + 500ms;
  std::vector<bool> done(BURST, false);
  while (connected < BURST && Clock::now() < until) {
    for (int i = 0; i < BURST; ++i) {
      if (done[i]) continue;
      pollfd p{sockets[i], POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(sockets[i], SOL_SOCKET, SO_ERROR, &err, &len);
        EXPECT_EQ(err, 0);
        done[i] = true;
        ++connected;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(connected, BURST);

  gate->open();
  EXPECT_EQ(body_of(open.get()), R"({"opened":true})");
  int answered = 0;
  for (int s : sockets) {
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    timeval tv{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    test::send_all(s, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  for (int s : sockets) {
    const std::string reply = read_all(s);
    if (status_of(reply) == 200 && body_of(reply) == R"({"app":"corvane-desktop"})") ++answered;
    ::close(s);
  }
  EXPECT_EQ(answered, BURST);
}

// True when the server has closed s; waits at most the socket's receive timeout.
bool closed_by_server(int s) {
  char c;
  const ssize_t n = ::recv(s, &c, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool still_open(int s) {
  char c;
  return ::recv(s, &c, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

TEST_F(BridgeHostileTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  BridgeLimits limits;
  limits.max_connections = 8;
  // No deadline comes within the sockets' 10 s: only the cap closes a connection here.
  limits.receive_timeout = 60s;
  limits.request_timeout = 60s;
  test::ServedBridge small;  // a second bridge, with the test's own limits
  ASSERT_EQ(small.start(shell, bridge, store, watcher, limits), std::nullopt);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    const int s = test::connect_loopback(small.port(), 10);
    ASSERT_GE(s, 0);
    test::send_all(s, "GET /health HTTP/1.1\r\nX-Held: ");
    held.push_back(s);
    std::this_thread::sleep_for(20ms);  // accepted in this order
  }
  // The first one has waited longest for its request even though it sent a byte last.
  test::send_all(held[0], "h");
  std::this_thread::sleep_for(20ms);
  // A new client is served; the first held connection made room for it at once.
  const std::string reply =
      round_trip(small.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(reply), R"({"app":"corvane-desktop"})");
  EXPECT_TRUE(closed_by_server(held[0]));
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(still_open(held[i])) << i;
  // The held ones that stay can still finish their requests.
  test::send_all(held[1], "x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(read_all(held[1])), R"({"app":"corvane-desktop"})");
  for (int s : held) ::close(s);
}

TEST_F(BridgeHostileTest, AtTheCapServedAndLingeringConnectionsAreWeighedByTheirWait) {
  BridgeLimits limits;
  limits.max_connections = 4;
  // No deadline comes within the sockets' 10 s: only the cap closes a connection here.
  limits.receive_timeout = 60s;
  limits.request_timeout = 60s;
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  // The first connection is the oldest, but its wait for a request began again when it was
  // answered: the one that has waited longest since is the second.
  {
    test::ServedBridge small;  // a bridge of its own, with the test's limits
    ASSERT_EQ(small.start(shell, bridge, store, watcher, limits), std::nullopt);
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) {
      const int s = test::connect_loopback(small.port(), 10);
      ASSERT_GE(s, 0);
      if (i > 0) test::send_all(s, "GET /health HTTP/1.1\r\nX-Held: ");
      held.push_back(s);
      std::this_thread::sleep_for(20ms);  // accepted in this order
    }
    test::send_all(held[0], "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(test::read_reply(held[0]).status, 200);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(body_of(round_trip(small.port(), health)), R"({"app":"corvane-desktop"})");
    EXPECT_TRUE(closed_by_server(held[1]));
    EXPECT_TRUE(still_open(held[0]));
    for (std::size_t i = 2; i < held.size(); ++i) EXPECT_TRUE(still_open(held[i])) << i;
    test::send_all(held[0], health);
    EXPECT_EQ(body_of(read_all(held[0])), R"({"app":"corvane-desktop"})");
    for (int s : held) ::close(s);
  }

  // Connections lingering after their last reply (their clients neither read on nor close)
  // hold every slot: a new client still gets one. They linger 2 s; the new client comes at once.
  {
    test::ServedBridge small;
    ASSERT_EQ(small.start(shell, bridge, store, watcher, limits), std::nullopt);
    std::vector<int> lingering;
    for (int i = 0; i < 4; ++i) {
      const int s = test::connect_loopback(small.port(), 10);
      ASSERT_GE(s, 0);
      test::send_all(s, health);
      EXPECT_EQ(test::read_reply(s).status, 200) << i;
      lingering.push_back(s);
    }
    EXPECT_EQ(body_of(round_trip(small.port(), health)), R"({"app":"corvane-desktop"})");
    for (int s : lingering) ::close(s);
  }
}

TEST_F(BridgeHostileTest, AStalledBodyEndsTheConnectionAfterItsReply) {
  BridgeLimits limits;
  limits.receive_timeout = 1000ms;
  test::ServedBridge small;  // a second bridge, with the test's own limits
  ASSERT_EQ(small.start(shell, bridge, store, watcher, limits), std::nullopt);
  const int s = test::connect_loopback(small.port(), 10);
  ASSERT_GE(s, 0);
  test::send_all(s, "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"path\":");
  // The body stalls past the receive limit; the route gets what came and is answered.
  pollfd p{s, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // The rest of the body comes late, and happens to read as a request: it is none.
  test::send_all(s, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string replies = read_all(s);
  EXPECT_TRUE(closed_by_server(s));
  ::close(s);
  const std::string head = replies.substr(0, replies.find("\r\n\r\n") + 2);
  EXPECT_EQ(status_of(replies), 200) << replies;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << replies;
  EXPECT_EQ(body_of(replies), R"({"opened":true})") << replies;  // and no second reply
  EXPECT_THAT(shell.main->scripts(), ::testing::IsEmpty());
}

TEST_F(BridgeHostileTest, StalledConnectionsCloseTricklingOnesAreAnswered) {
  BridgeLimits limits;
  limits.receive_timeout = 1500ms;
  limits.idle_timeout = 1500ms;
  test::ServedBridge small;  // a second bridge, with the test's own limits
  ASSERT_EQ(small.start(shell, bridge, store, watcher, limits), std::nullopt);
  // Half a request and then nothing; nothing at all; a reply and then nothing.
  const int stalled = test::connect_loopback(small.port(), 20);
  const int idle = test::connect_loopback(small.port(), 20);
  const int kept = test::connect_loopback(small.port(), 20);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(idle, 0);
  ASSERT_GE(kept, 0);
  test::send_all(stalled, "GET /health HTTP/1.1\r\nHo");
  test::send_all(kept, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(test::read_reply(kept).status, 200);

  // A byte every 100 ms for 3 s: twice the limit in all, but never a pause near it.
  const int slow = test::connect_loopback(small.port(), 20);
  ASSERT_GE(slow, 0);
  test::send_all(slow, "GET /health HTTP/1.1\r\nX-Slow: ");
  for (int i = 0; i < 30; ++i) {
    test::send_all(slow, "s");
    std::this_thread::sleep_for(100ms);
  }
  test::send_all(slow, "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(read_all(slow)), R"({"app":"corvane-desktop"})");
  ::close(slow);

  for (int s : {stalled, idle, kept}) {
    EXPECT_TRUE(closed_by_server(s));
    ::close(s);
  }
  EXPECT_EQ(stored_spans(), 0);
}


// Sends start, then filler over and over (at most 32 MiB) until the server answers; gives
// the reply and how many filler bytes went out before it.
std::pair<std::string, std::size_t> send_until_answered(std::uint16_t port, const std::string& start,
                                                        const std::string& filler) {
  const int s = test::connect_loopback(port, 10);
  if (s < 0) return {};
  test::send_all(s, start);
  std::size_t sent = 0;
  while (sent < (32u << 20)) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) break;
    if (!test::send_all(s, filler)) break;
    sent += filler.size();
  }
  std::string reply = read_all(s);
  ::close(s);
  return {reply, sent};
}

TEST_F(BridgeHostileTest, EndlessChunkLinesAndTrailersAreRefusedWithinTheirLimits) {
  const std::string head = "POST /spans HTTP/1.1\r\nHost: x\r\n" + std::string(AUTH) +
                           "Transfer-Encoding: chunked\r\n\r\n" + std::string("4\r\n[1,2\r\n");
  struct Case {
    std::string name, start, filler;
    int status;
  };
  const std::vector<Case> cases = {
      {"chunk-size line", head + "0", std::string(1 << 16, '0'), 400},
      {"chunk extension", head + "1;", std::string(1 << 16, 'e'), 400},
      {"one trailer field", head + "0\r\nX-T: ", std::string(1 << 16, 't'), 431},
      {"many trailer fields", head + "0\r\n", [] {
         std::string many;
         while (many.size() < (1u << 16)) many += "Authorization: Bearer hostile-key\r\n";
         return many;
       }(), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = heap_in_use();
    const auto [reply, sent] = send_until_answered(port, c.start, c.filler);
    const std::size_t after = heap_in_use();
    std::printf("hostile: endless %s refused after %zu KiB sent, heap %+lld KiB\n", c.name.c_str(), sent / 1024,
                (static_cast<long long>(after) - static_cast<long long>(before)) / 1024);
    EXPECT_EQ(status_of(reply), c.status) << reply.substr(0, 200);
    EXPECT_EQ(body_of(reply), R"({"error":"BadRequest"})");
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    // Refused after a limit's worth of bytes; what the client and the system held in their
    // buffers by then is a few MiB at most, far from the 32 MiB it would have sent.
    EXPECT_LT(sent, std::size_t{16} << 20);
    EXPECT_LT(after, before + (std::size_t{4} << 20));
  }
  EXPECT_EQ(stored_spans(), 0);
}

TEST_F(BridgeHostileTest, TrailerFieldsAreNoHeaders) {
  const std::string batch = valid_batch(2);
  std::ostringstream size;
  size << std::hex << batch.size();
  const std::string request = "POST /spans HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
                              size.str() + "\r\n" + batch + "\r\n0\r\n" + std::string(AUTH) + "\r\n";
  const std::string reply = round_trip(port, request);
  EXPECT_EQ(status_of(reply), 401);
  EXPECT_EQ(body_of(reply), R"({"error":"BadToken"})");
  EXPECT_EQ(stored_spans(), 0);
}

TEST_F(BridgeHostileTest, RefusedCodingsHideNoRequest) {
  // A complete, authorised upload kept alive: run, it would store two spans and answer.
  const std::string hidden = "POST /spans HTTP/1.1\r\nHost: x\r\n" + std::string(AUTH) +
                             "Content-Length: " + std::to_string(valid_batch(2).size()) + "\r\n\r\n" + valid_batch(2);
  struct Case {
    std::string name, head;
  };
  const std::string start = "POST /open HTTP/1.1\r\nHost: x\r\n";
  const std::vector<Case> cases = {
      {"gzip", start + "Transfer-Encoding: gzip\r\n"},
      {"identity", start + "Transfer-Encoding: identity\r\n"},
      {"a list", start + "Transfer-Encoding: chunked, gzip\r\n"},
      {"two headers", start + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"with a length", start + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
      {"on HTTP/1.0", "POST /open HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int s = test::connect_loopback(port, 10);
    ASSERT_GE(s, 0);
    test::send_all(s, c.head + "\r\n" + hidden);
    const std::string replies = read_all(s);  // until the server closes
    ::close(s);
    EXPECT_EQ(status_of(replies), 400) << replies.substr(0, 200);
    EXPECT_EQ(body_of(replies), R"({"error":"BadRequest"})");
    EXPECT_EQ(replies.find("HTTP/1.", 1), std::string::npos) << "a second reply: " << replies;
  }
  EXPECT_EQ(stored_spans(), 0);
  EXPECT_THAT(shell.main->scripts(), ::testing::IsEmpty());
}

TEST_F(BridgeHostileTest, BodiesCutShortByTheClientReachTheRoute) {
  // The client ends its side after part of the body; the route reads what arrived as a
  // failed read and the reply still reaches the client.
  const std::string open = "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"path\":\"/half\"}";
  const std::string open_reply = round_trip(port, open, true);
  EXPECT_EQ(status_of(open_reply), 200);
  EXPECT_EQ(body_of(open_reply), R"({"opened":true})");
  EXPECT_THAT(shell.main->scripts(), ::testing::ElementsAre("window.location.assign('/half')"));

  const std::string batch = valid_batch(2);
  const std::string spans = "POST /spans HTTP/1.1\r\nHost: x\r\n" + std::string(AUTH) +
                            "Content-Length: " + std::to_string(batch.size() + 10) + "\r\n\r\n" + batch;
  const std::string spans_reply = round_trip(port, spans, true);
  EXPECT_EQ(status_of(spans_reply), 400);
  EXPECT_EQ(body_of(spans_reply), R"({"error":"BadBody"})");
  EXPECT_EQ(stored_spans(), 0);
}

TEST_F(BridgeHostileTest, AFailingHandlerCostsOneConnection) {
  BridgeLimits limits;
  limits.receive_timeout = 1000ms;
  // The first accept, the first sweep and the first request each throw.
  std::mutex mutex;
  std::set<std::string> failed;
  auto hook = [&](std::string_view where) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failed.insert(std::string(where)).second) throw std::runtime_error("fault in " + std::string(where));
  };
  test::ServedBridge faulty;  // a second bridge, with the test's limits and faults
  ASSERT_EQ(faulty.start(shell, bridge, store, watcher, limits, hook), std::nullopt);
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  // The accept that threw loses its client, the request that threw its connection.
  EXPECT_EQ(round_trip(faulty.port(), health), "");
  EXPECT_EQ(round_trip(faulty.port(), health), "");
  // Meanwhile the first sweep has thrown too (a sweep runs every 250 ms while a
  // connection is open); the next ones still close a stalled connection.
  const int stalled = test::connect_loopback(faulty.port(), 20);
  ASSERT_GE(stalled, 0);
  test::send_all(stalled, "GET /health HTTP/1.1\r\nHo");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(body_of(round_trip(faulty.port(), health)), R"({"app":"corvane-desktop"})") << i;
  }
  EXPECT_TRUE(closed_by_server(stalled));
  ::close(stalled);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_THAT(failed, ::testing::ElementsAre("accept", "request", "sweep"));
}

TEST_F(BridgeHostileTest, TheWholeRequestHasATimeLimit) {
  BridgeLimits limits;
  limits.receive_timeout = 2000ms;
  limits.request_timeout = 3000ms;
  test::ServedBridge small;  // a second bridge, with the test's own limits
  ASSERT_EQ(small.start(shell, bridge, store, watcher, limits), std::nullopt);
  const std::uint16_t small_port = small.port();

  // Sends start, then (when trickling) one byte a second, never near the no-progress
  // limit, for at most 20 s; gives what came back and whether the server ended the request
  // within those 20 s.
  auto drip = [small_port](std::string start, bool trickle) {
    const int s = test::connect_loopback(small_port, 20);
    std::pair<std::string, bool> out;
    if (s < 0) return out;
    test::send_all(s, start);
    for (int i = 0; i < 20 && !out.second; ++i) {
      pollfd p{s, POLLIN, 0};
      out.second = ::poll(&p, 1, 1000) == 1;
      if (!out.second && trickle) test::send_all(s, "a");
    }
    out.first = read_all(s);
    ::close(s);
    return out;
  };
  // A stalled body: the route reads what arrived as a failed read.
  auto stalled = std::async(std::launch::async, drip,
                            "POST /spans HTTP/1.1\r\nHost: x\r\n" + std::string(AUTH) +
                                "Content-Length: 1000\r\n\r\n{\"spans\":[]}",
                            false);
  auto head = std::async(std::launch::async, drip, std::string("GET /health HTTP/1.1\r\nX-Drip: "), true);
  auto body = std::async(std::launch::async, drip,
                         std::string("POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"), true);

  const auto [head_reply, head_ended] = head.get();
  EXPECT_TRUE(head_ended);
  EXPECT_EQ(head_reply, "");  // no request: closed without an answer
  const auto [body_reply, body_ended] = body.get();
  EXPECT_TRUE(body_ended);
  EXPECT_EQ(body_of(body_reply), R"({"opened":true})");
  const auto [stalled_reply, stalled_ended] = stalled.get();
  EXPECT_TRUE(stalled_ended);
  EXPECT_EQ(status_of(stalled_reply), 400);
  EXPECT_EQ(body_of(stalled_reply), R"({"error":"BadBody"})");
  EXPECT_EQ(stored_spans(), 0);
}

TEST_F(BridgeHostileTest, OnlyTheClientsOwnSilenceCountsAgainstIt) {
  // Before its first byte a client has the idle limit, not the shorter receive limit; so
  // does a kept-alive connection between two requests.
  BridgeLimits idle_limits;
  idle_limits.receive_timeout = 800ms;
  idle_limits.idle_timeout = 5000ms;
  test::ServedBridge idle_bridge;  // a second bridge, with the test's own limits
  ASSERT_EQ(idle_bridge.start(shell, bridge, store, watcher, idle_limits), std::nullopt);
  auto late = std::async(std::launch::async, [idle_port = idle_bridge.port()] {
    const int s = test::connect_loopback(idle_port, 10);
    if (s < 0) return std::string();
    std::this_thread::sleep_for(2000ms);
    test::send_all(s, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = read_all(s);
    ::close(s);
    return reply;
  });
  auto kept = std::async(std::launch::async, [idle_port = idle_bridge.port()] {
    std::pair<int, std::string> out;
    const int s = test::connect_loopback(idle_port, 10);
    if (s < 0) return out;
    test::send_all(s, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    out.first = test::read_reply(s).status;
    std::this_thread::sleep_for(2000ms);
    test::send_all(s, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    out.second = read_all(s);
    ::close(s);
    return out;
  });

  // Time the serving thread spends in another request's route is not the client's: half a
  // request, then another held in its route well past the receive limit and the whole
  // request's limit, then the rest in two pieces (each piece sets the deadline again).
  // Unmoved, both limits pass during the 3 s hold; moved by it, the request has until
  // about 5.2 s and ends at about 3.9 s.
  BridgeLimits limits;
  limits.receive_timeout = 2000ms;
  limits.request_timeout = 2500ms;
  test::ServedBridge held_bridge;  // a third, so the hold does not touch the one above
  ASSERT_EQ(held_bridge.start(shell, bridge, store, watcher, limits), std::nullopt);
  const std::uint16_t held_port = held_bridge.port();
  const int half = test::connect_loopback(held_port, 10);
  ASSERT_GE(half, 0);
  test::send_all(half, "GET /health HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(100ms);  // read before the route is entered
  gate->shut();
  auto open = std::async(std::launch::async, [held_port] {
    const int s = test::connect_loopback(held_port, 20);  // waits out the hold
    if (s < 0) return std::string();
    test::send_all(s, post("/open", ""));
    std::string reply = read_all(s);
    ::close(s);
    return reply;
  });
  ASSERT_TRUE(gate->wait_entered());
  std::this_thread::sleep_for(3000ms);
  gate->open();
  EXPECT_EQ(body_of(open.get()), R"({"opened":true})");
  std::this_thread::sleep_for(300ms);
  test::send_all(half, "st: x\r\n");
  std::this_thread::sleep_for(500ms);  // two sweeps
  test::send_all(half, "Connection: close\r\n\r\n");
  EXPECT_EQ(body_of(read_all(half)), R"({"app":"corvane-desktop"})");
  ::close(half);

  EXPECT_EQ(body_of(late.get()), R"({"app":"corvane-desktop"})");
  const auto [first, second] = kept.get();
  EXPECT_EQ(first, 200);
  EXPECT_EQ(body_of(second), R"({"app":"corvane-desktop"})");
}

}  // namespace
}  // namespace corvane

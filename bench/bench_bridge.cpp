// The bridge over real loopback connections: web span upload against the floor of the same
// number of INSERTs in one transaction, each prepared and finalised, and GET "/health" against two
// servers that answer a constant: cpp-httplib with its worker pool, and Beast on one thread.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "common.h"
#include "store.h"
#include "watcher.h"

namespace {

using bench::Medium;

// Every server binds here and every client connects here, so all traffic in this file stays on the
// loopback interface.
constexpr const char* HOST = "127.0.0.1";
// Stored as the bridge key in each Bridge's store and sent by upload as the bearer token, so the
// two sides always agree and /spans can answer 200.
constexpr const char* KEY = "bench-bridge-key";
// Rows per upload iteration in every upload benchmark; it also sets the reply upload expects
// ({"accepted":1000}) and, times 1000, the stride of next_upload_start.
constexpr int SPANS_PER_POST = 1000;
// With REQUESTS_PER_CLIENT this makes 8 × 100 = 800 GET requests per health_loop iteration, the
// count behind req_per_s.
constexpr int CLIENTS = 8;
constexpr int REQUESTS_PER_CLIENT = 100;
// The constant servers return exactly these bytes, and health_loop counts any other body as a
// failure, so the bridge's /health reply must match it byte for byte.
constexpr const char* HEALTH_BODY = "{\"app\":\"corvane-desktop\"}";

// The agent's bridge, on its own thread, for one medium.
struct Bridge {
  // Passed by reference to BridgeServer, so it has to live as long as the server does.
  bench::BenchShell shell;
  // Held by pointer so it can be made from the medium inside the constructor body. It is declared
  // before store and server, so it is destroyed after them and the directory is removed only once
  // they are gone.
  std::unique_ptr<bench::TempDir> dir;
  std::shared_ptr<corvane::Store> store;
  std::shared_ptr<corvane::Watcher> watcher = std::make_shared<corvane::Watcher>();
  std::shared_ptr<corvane::BridgeState> state = std::make_shared<corvane::BridgeState>();
  std::unique_ptr<corvane::BridgeServer> server;
  std::thread thread;
  // Zero until the constructor reads it back from the server after bind(0), which lets the system
  // pick a free port.
  std::uint16_t port = 0;

  // The order matters: the store gets its key before the server sees it, and the server binds
  // before its thread starts, so port is valid when the constructor returns. A bind error throws
  // before any thread exists, so nothing is left running.
  explicit Bridge(Medium medium) {
    dir = std::make_unique<bench::TempDir>(medium);
    store = corvane::Store::open(dir->path());
    store->set_bridge_key(KEY);
    state->port = 0;
    server = std::make_unique<corvane::BridgeServer>(shell, state, store, watcher);
    if (auto err = server->bind(0)) throw std::runtime_error("bridge bind: " + *err);
    port = server->bound_port();
    // The thread captures this, so a Bridge must never move; it lives behind a unique_ptr in
    // bridges() for that reason.
    thread = std::thread([this] { server->run(); });
  }
  // stop comes first: without it, run would not return and join would wait forever.
  ~Bridge() {
    server->stop();
    if (thread.joinable()) thread.join();
  }
};

// One Bridge per medium for the whole program, shared by the upload benchmarks and health_bridge
// (shm). main clears it, so the servers stop and their threads are joined before the program
// exits.
std::map<Medium, std::unique_ptr<Bridge>>& bridges() {
  static std::map<Medium, std::unique_ptr<Bridge>> all;
  return all;
}

// operator[] inserts an empty slot on first use, and the Bridge is built only then, so a
// filtered-out medium never starts a server.
Bridge& bridge_for(Medium m) {
  auto& slot = bridges()[m];
  if (!slot) slot = std::make_unique<Bridge>(m);
  return *slot;
}

// The same loop against a server that answers a constant.
struct ConstantServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  explicit ConstantServer(bool nodelay) {
    // The only difference between the two instances, used to measure what Nagle's algorithm costs
    // on small keep-alive replies.
    server.set_tcp_nodelay(nodelay);
    // The pattern matches every path, so "/health" and anything else get the same constant body.
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(HEALTH_BODY, "application/json");
    });
    // bind_to_any_port returns the chosen port or a negative value, which the next line turns into
    // an exception.
    port = server.bind_to_any_port(HOST);
    if (port <= 0) throw std::runtime_error("constant server bind failed");
    thread = std::thread([this] { server.listen_after_bind(); });
    // listen_after_bind runs on the other thread, so this polls up to 500 × 2 ms (about one
    // second) for the server to report running. If it never does, the constructor still returns
    // and the failures show up as failed requests.
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~ConstantServer() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

// [0]: the library's defaults; [1]: with TCP_NODELAY, to show what Nagle's algorithm costs.
std::unique_ptr<ConstantServer> g_constant[2];

// Slot 1 holds the TCP_NODELAY server and slot 0 the default one; each is built on first use and
// reset in main.
ConstantServer& constant_server(bool nodelay) {
  auto& slot = g_constant[nodelay ? 1 : 0];
  if (!slot) slot = std::make_unique<ConstantServer>(nodelay);
  return *slot;
}

// The plainest Beast server: one thread, one io_context, every connection kept alive, the
// constant health reply for any request.
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Each async handler captures a shared_ptr to the session, which keeps it alive while an operation
// is pending. When a read fails or the client asks for no keep-alive, no further operation is
// queued, the last reference drops, and the socket closes.
class BeastConstantSession : public std::enable_shared_from_this<BeastConstantSession> {
 public:
  explicit BeastConstantSession(tcp::socket socket) : socket_(std::move(socket)) {}
  void read() {
    // A fresh message before every read, so fields from the previous request never leak into the
    // next one. buffer_ is kept, so bytes already received past the last request are parsed next.
    request_ = {};
    // Any error, including the peer closing the connection, ends the chain here without a reply.
    http::async_read(socket_, buffer_, request_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      if (!ec) self->reply();
    });
  }

 private:
  void reply() {
    response_ = {};
    // The reply echoes the request's HTTP version and keep-alive choice, so an HTTP/1.0 or
    // "Connection: close" client is answered in its own terms.
    response_.version(request_.version());
    response_.result(http::status::ok);
    response_.set(http::field::content_type, "application/json");
    response_.body() = HEALTH_BODY;
    response_.keep_alive(request_.keep_alive());
    // Sets Content-Length from the body, which keep-alive clients need to find where the reply
    // ends.
    response_.prepare_payload();
    // response_ is a member, not a local, because async_write reads it after reply has returned.
    http::async_write(socket_, response_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      // Only a keep-alive request queues another read; otherwise the session ends after the write.
      if (!ec && self->request_.keep_alive()) self->read();
    });
  }
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

struct BeastConstantServer {
  // The hint of 1 matches the single thread that runs this context, so all handlers run one at a
  // time.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  int port = 0;
  BeastConstantServer() {
    tcp::endpoint at(net::ip::make_address(HOST), 0);
    acceptor.open(at.protocol());
    // Lets the port be reused at once even if an earlier socket on it is still in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    // A deep backlog, so the eight clients that connect at once in health_loop are never refused.
    acceptor.listen(512);
    // Port 0 was requested, so the real port is read back from the bound socket.
    port = acceptor.local_endpoint().port();
    // The first accept must be queued before run starts; a context with no work returns from run
    // at once and the thread would end.
    accept();
    thread = std::thread([this] { ioc.run(); });
  }
  ~BeastConstantServer() {
    // stop makes run return even though an accept is still pending, so join cannot hang.
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  void accept() {
    // Each accepted socket gets TCP_NODELAY and its own session, then accept re-arms itself. Any
    // accept error ends the loop for good.
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      // The error_code overload does not throw; a failure here only leaves Nagle's algorithm on
      // for that connection.
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<BeastConstantSession>(std::move(socket))->read();
      accept();
    });
  }
};

std::unique_ptr<BeastConstantServer> g_beast;

// Built on first use and reset in main, like the other constant servers.
BeastConstantServer& beast_server() {
  if (!g_beast) g_beast = std::make_unique<BeastConstantServer>();
  return *g_beast;
}

// Start times never repeat across iterations, so the unique index refuses nothing; all of
// them lie years in the past, so every end is before the bridge's clock.
std::int64_t next_upload_start() {
  // Initialised once to about three years (3 × 365 days in ms) before now, so the two-minute spans
  // built from it always end in the past.
  static std::int64_t next = corvane::now_ms() - 3LL * 365 * 86400000;
  std::int64_t at = next;
  // Each call reserves 1,000 × 1000 = 1,000,000 ms, but a body uses only first_start to
  // first_start + 999, so bodies from different calls never share a start time. Example: T, then T
  // + 1,000,000.
  next += SPANS_PER_POST * 1000LL;
  return at;
}

// The host is mixed case, and the title holds a double space and a JSON-escaped tab, so the
// route's treatment of these is part of what is timed. Example: i = 151 gives host 1 and title
// "Page 1  of<tab>site 1", with startTs first_start + 151 and an endTs 120,000 ms later.
std::string upload_body(std::int64_t first_start) {
  std::string body = "{\"spans\":[";
  // About 100 bytes per span, so the string rarely grows while it is being built.
  body.reserve(SPANS_PER_POST * 100);
  for (int i = 0; i < SPANS_PER_POST; ++i) {
    std::int64_t start = first_start + i;
    int host = i % 150;
    if (i) body += ',';
    body += "{\"host\":\"Site" + std::to_string(host) + ".Example.com\",\"title\":\"Page " + std::to_string(i % 10) +
            "  of\\tsite " + std::to_string(host) + "\",\"startTs\":" + std::to_string(start) +
            ",\"endTs\":" + std::to_string(start + 120000) + "}";
  }
  body += "]}";
  return body;
}

void upload(benchmark::State& state, Medium medium) {
  Bridge& b = bridge_for(medium);
  // One client for the whole run with keep-alive, so iterations after the first reuse a single
  // connection.
  httplib::Client client(HOST, b.port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as a browser sends: the body does not wait for an ACK
  // Two minutes, so a slow commit on disk produces a slow figure rather than a failed request.
  client.set_read_timeout(120, 0);
  httplib::Headers headers = {{"Authorization", std::string("Bearer ") + KEY}};
  const std::string expected = "{\"accepted\":" + std::to_string(SPANS_PER_POST) + "}";
  std::int64_t commits = 0;
  for (auto _ : state) {
    // Building the body is kept out of the timed region; only the request and reply are measured.
    state.PauseTiming();
    std::string body = upload_body(next_upload_start());
    state.ResumeTiming();
    // The counter is global, so this delta also catches the commits made on the server's thread
    // while the POST is in flight.
    std::int64_t before = bench::commit_count();
    auto res = client.Post("/spans", headers, body, "application/json");
    commits += bench::commit_count() - before;
    // Anything but a 200 with the exact accepted count stops the benchmark, so no timing is
    // reported for rows that were not stored.
    if (!res || res->status != 200 || res->body != expected) {
      state.SkipWithError(res ? ("unexpected reply: " + res->body).c_str() : "request failed");
      break;
    }
  }
  // kAvgIterations divides by the iteration count, so the figure reads as commits per POST.
  state.counters["commits"] = benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kAvgIterations);
}

// The floor: the same rows through the C API in one transaction, each INSERT prepared from
// its text and finalised, as the store's rules (no statement cache) require of it too.
void insert_floor(benchmark::State& state, Medium medium) {
  bench::TempDir dir(medium);
  // Opened only to create the schema exactly as the store does; the rows then go in through a raw
  // connection.
  corvane::Store::open(dir.path());
  bench::RawDb db(dir.db_path());
  std::int64_t next = next_upload_start();
  for (auto _ : state) {
    // BEGIN IMMEDIATE takes the write lock at the start, so the 1,000 inserts and the COMMIT are
    // timed as one write transaction.
    db.exec("BEGIN IMMEDIATE");
    // start times carry on from next across iterations, so no row repeats within this database.
    bench::insert_web_spans_each_prepared(db, SPANS_PER_POST, &next);
    db.exec("COMMIT");
  }
}

// For the cause of a miss: the same rows on one statement prepared once, in one transaction.
void insert_reused(benchmark::State& state, Medium medium) {
  bench::TempDir dir(medium);
  corvane::Store::open(dir.path());
  bench::RawDb db(dir.db_path());
  std::int64_t next = next_upload_start();
  for (auto _ : state) {
    db.exec("BEGIN IMMEDIATE");
    // Same rows as insert_floor but through one prepared statement, so the gap between the two
    // figures is the cost of preparing and finalising 1,000 times.
    bench::insert_web_spans_floor(db, SPANS_PER_POST, &next);
    db.exec("COMMIT");
  }
}

// For the cause of a miss: the same rows through Store::insert_span in one of the store's
// write transactions, as the route stores them.
void store_inserts(benchmark::State& state, Medium medium) {
  bench::TempDir dir(medium);
  auto store = corvane::Store::open(dir.path());
  std::int64_t next = next_upload_start();
  for (auto _ : state) {
    // All 1,000 rows go through one of the store's write transactions, so one commit covers the
    // whole batch.
    store->write_transaction("bench", [&] {
      for (int i = 0; i < SPANS_PER_POST; ++i) {
        // Starts one millisecond apart and rising across iterations, so the unique index never
        // refuses a row.
        std::int64_t start = next++;
        int host = i % 150;
        store->insert_span(corvane::day_key(start), "web",
                           "Page " + std::to_string(i % 10) + " of site " + std::to_string(host),
                           "web::site" + std::to_string(host) + ".example.com", start, start + 120000);
      }
    });
  }
}

// For the cause of a miss: the route's work without HTTP, parsing apart from storing.
void parse_only(benchmark::State& state) {
  // Built once outside the loop; every iteration parses the same body.
  std::string body = upload_body(next_upload_start());
  for (auto _ : state) {
    auto batch = corvane::SpanBatch::deserialize(body);
    // A body that fails to parse, or yields other than 1,000 spans, stops the run before it
    // reports a time.
    if (!batch || batch->spans.size() != SPANS_PER_POST) {
      state.SkipWithError("body refused");
      break;
    }
    // Keeps the parsed spans observable, so the compiler cannot drop the parse.
    benchmark::DoNotOptimize(batch->spans.data());
  }
}

// Builds and parses the body with timing paused, so only ingest_web_spans' work on an already
// parsed batch is measured. A fresh start time per iteration keeps every batch new to the unique
// index.
void ingest_direct(benchmark::State& state, Medium medium) {
  bench::TempDir dir(medium);
  auto store = corvane::Store::open(dir.path());
  for (auto _ : state) {
    state.PauseTiming();
    auto batch = corvane::SpanBatch::deserialize(upload_body(next_upload_start()));
    state.ResumeTiming();
    if (!batch || corvane::ingest_web_spans(*store, std::move(*batch)).accepted != SPANS_PER_POST) {
      state.SkipWithError("spans refused");
      break;
    }
  }
}

// CLIENTS keep-alive connections, REQUESTS_PER_CLIENT GET "/health" each, per iteration.
void health_loop(benchmark::State& state, int port) {
  // Shared by all client threads, hence atomic; it is checked once after the loop so a failure
  // does not cut the timing short.
  std::atomic<int> failures{0};
  for (auto _ : state) {
    // Threads and connections are created inside the timed loop, so each iteration also pays for 8
    // thread starts and 8 TCP handshakes on top of its 800 requests.
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&] {
        httplib::Client client(HOST, port);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        for (int i = 0; i < REQUESTS_PER_CLIENT; ++i) {
          auto res = client.Get("/health");
          if (!res || res->status != 200 || res->body != HEALTH_BODY) failures.fetch_add(1);
        }
      });
    }
    for (auto& t : clients) t.join();
  }
  // Any failed request marks the whole benchmark as an error, so its req_per_s is not collected
  // into the ratio table.
  if (failures.load()) state.SkipWithError(("failed requests: " + std::to_string(failures.load())).c_str());
  // kIsRate divides the request total by the measured time. Example: 10 iterations × 800 requests
  // in 2 s gives 4,000 requests per second.
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * CLIENTS * REQUESTS_PER_CLIENT, benchmark::Counter::kIsRate);
}

// Always the shm bridge, the same instance the shm upload benchmarks use.
void health_bridge(benchmark::State& state) { health_loop(state, bridge_for(Medium::Shm).port); }
void health_constant(benchmark::State& state, bool nodelay) { health_loop(state, constant_server(nodelay).port); }
void health_beast(benchmark::State& state) { health_loop(state, beast_server().port); }

// Returns nothing when the benchmark was not run, errored, or lacks the counter, and run then
// leaves that ratio out.
std::function<std::optional<double>(const bench::Results&)> rate(std::string name) {
  return [name](const bench::Results& r) -> std::optional<double> {
    const bench::Figure* f = bench::find(r, name);
    if (!f || !f->counters.count("req_per_s")) return std::nullopt;
    return f->counters.at("req_per_s");
  };
}

void register_all() {
  using bench::Budget;
  for (Medium m : bench::MEDIA) {
    std::string sfx = std::string("/") + bench::medium_name(m);
    // Real time is used because most of the work happens on the server's threads, which the
    // benchmark thread's CPU time would miss.
    benchmark::RegisterBenchmark(("upload/post_spans" + sfx).c_str(), upload, m)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("upload/insert_floor" + sfx).c_str(), insert_floor, m)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("upload/insert_reused" + sfx).c_str(), insert_reused, m)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("upload/store_insert_span" + sfx).c_str(), store_inserts, m)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("upload/ingest_web_spans" + sfx).c_str(), ingest_direct, m)->UseRealTime()->Unit(benchmark::kMillisecond);
    bool shm = m == Medium::Shm;
    // Only the shm figure carries a budget (at most 1.5 × the floor); on disk the ratio is
    // reported without a verdict.
    bench::add_ratio({"POST /spans 1,000 spans / 1,000 prepared INSERTs [" + std::string(bench::medium_name(m)) + "]",
                      bench::real_time("upload/post_spans" + sfx), bench::real_time("upload/insert_floor" + sfx),
                      shm ? Budget::AtMost : Budget::None, 1.5});
    // Budget::None with 0: these breakdown ratios are printed for diagnosis and never counted as
    // met or missed.
    bench::add_ratio({"  (1,000 INSERTs on one statement / the floor) [" + std::string(bench::medium_name(m)) + "]",
                      bench::real_time("upload/insert_reused" + sfx), bench::real_time("upload/insert_floor" + sfx),
                      Budget::None, 0});
    bench::add_ratio({"  (Store::insert_span x1,000 / the floor) [" + std::string(bench::medium_name(m)) + "]",
                      bench::real_time("upload/store_insert_span" + sfx), bench::real_time("upload/insert_floor" + sfx),
                      Budget::None, 0});
    bench::add_ratio({"  (ingest_web_spans, parsed batch / the floor) [" + std::string(bench::medium_name(m)) + "]",
                      bench::real_time("upload/ingest_web_spans" + sfx), bench::real_time("upload/insert_floor" + sfx),
                      Budget::None, 0});
  }
  benchmark::RegisterBenchmark("upload/parse_only", parse_only)->UseRealTime()->Unit(benchmark::kMillisecond);
  // The floor here is fixed to the shm insert_floor, so the row appears only when that medium was
  // run.
  bench::add_ratio({"  (SpanBatch::deserialize of the body / the floor) [shm]", bench::real_time("upload/parse_only"),
                    bench::real_time("upload/insert_floor/shm"), Budget::None, 0});
  benchmark::RegisterBenchmark("health/bridge", health_bridge)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("health/constant_server", health_constant, false)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("health/constant_server_nodelay", health_constant, true)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("health/constant_beast", health_beast)->UseRealTime()->Unit(benchmark::kMillisecond);
  // At least 1.0: the bridge must serve at least as many requests per second as cpp-httplib with
  // TCP_NODELAY. per_second makes run print both rates as /s.
  bench::Ratio httplib_peer{"GET /health, 8 keep-alive clients: bridge / cpp-httplib", rate("health/bridge"),
                            rate("health/constant_server_nodelay"), Budget::AtLeast, 1.0};
  httplib_peer.per_second = true;
  bench::add_ratio(httplib_peer);
  // Against the one-thread Beast server, the bridge may fall to 0.8 of its rate before the budget
  // is missed.
  bench::Ratio beast_peer{"GET /health, 8 keep-alive clients: bridge / Beast, 1 thread", rate("health/bridge"),
                          rate("health/constant_beast"), Budget::AtLeast, 0.8};
  beast_peer.per_second = true;
  bench::add_ratio(beast_peer);
  // The server without TCP_NODELAY, shown only to put the default library settings beside the
  // others.
  bench::Ratio defaults{"  (bridge / cpp-httplib without TCP_NODELAY)", rate("health/bridge"),
                        rate("health/constant_server"), Budget::None, 0};
  defaults.per_second = true;
  bench::add_ratio(defaults);
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  int rc = bench::run(argc, argv);
  // Stops every server and joins its thread while main is still running, rather than leaving that
  // to static destruction after main returns.
  bridges().clear();
  for (auto& c : g_constant) c.reset();
  g_beast.reset();
  return rc;
}

// The bridge's HTTP layer on Boost.Asio, with a request parser of its own (request_parser.h)
// so that every buffer a connection holds has a bound. One io_context, run by the thread
// that calls BridgeServer::run, accepts and reads every connection and hands each complete
// request to handle_request exactly as it was sent: method and target as in the request
// line, the header section's names and values as received (only the white space around a
// value removed) in their order, and the body bytes with the chunked framing removed and
// nothing else decoded or decompressed.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "request_parser.h"
#include "shell.h"
#include "store.h"
#include "watcher.h"

namespace corvane {

// ---- The reply ------------------------------------------------------------------------

BridgeResponse json_response(std::uint16_t status, std::string body) {
  static constexpr BridgeResponse::Header HEADERS[] = {
      {"content-type", "application/json"},
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "GET, POST, OPTIONS"},
      {"access-control-allow-headers", "authorization, content-type"},
      {"access-control-allow-private-network", "true"},
  };
  BridgeResponse res;
  res.status = status;
  res.headers = HEADERS;
  res.body = std::move(body);
  return res;
}

// ---- The server -------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view SERVER_NAME = "corvane-desktop";
// The body of a reply to a request the parser refused; the route never saw it.
const std::string REFUSED_BODY = R"({"error":"BadRequest"})";
// Deadlines are checked this often while any connection is open.
constexpr auto SWEEP_EVERY = std::chrono::milliseconds(250);
// After the last reply on a connection the server stops sending and reads (and drops)
// what the client still sends for at most this long, so its close does not reset the
// connection before the client has read the reply.
constexpr auto LINGER = std::chrono::seconds(2);
// After a failed accept (no file descriptor left, say) the next try waits this long.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(50);
constexpr std::size_t READ_CHUNK = 64 * 1024;

// The date header's value for the current second, built without the C library's locale
// (the shell sets one).
const std::string& http_date() {
  static thread_local std::time_t cached = -1;
  static thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday % 7], tm.tm_mday,
                  MONTHS[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    cached = now;
  }
  return text;
}

class Session;

// Everything the serving thread works with.
struct Server {
  Shell& app;
  std::shared_ptr<BridgeState> bridge;
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  const BridgeLimits limits;
  std::function<void(std::string_view)> fault_hook;

  // Every open connection, touched only on the serving thread. Declared before the
  // io_context, so it outlives the handlers that keep connections alive.
  std::list<Session*> sessions;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer sweep_timer{ioc};
  asio::steady_timer accept_timer{ioc};
  // What is set up: an accept (or the wait before the next one) and the sweep. A failure
  // that escapes a handler is mended by setting up again what is missing.
  bool accepting = false;
  bool sweeping = false;
  Clock::time_point next_sweep;

  std::mutex mutex;  // guards bound and ran
  bool bound = false;
  bool ran = false;
  std::atomic<std::uint16_t> port{0};

  Server(Shell& a, std::shared_ptr<BridgeState> b, std::shared_ptr<Store> s, std::shared_ptr<Watcher> w,
         BridgeLimits l)
      : app(a), bridge(std::move(b)), store(std::move(s)), watcher(std::move(w)), limits(l) {}

  void fault(std::string_view where) {
    if (fault_hook) fault_hook(where);
  }
  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  bool admit(error_code ec, tcp::socket socket);
  bool evict_longest_waiting();
  void schedule_sweep(Clock::time_point now);
  void sweep();
  void set_up_again();
  void close_all();
};

// One connection: reads a request, hands it over, sends the reply, and starts again while
// the client keeps the connection alive. It holds a fixed read buffer, the parser's bounded
// head and kept body, and the reply being sent.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        parser_(server.limits.header_limit, MAX_BODY_BYTES) {
    entry_ = server_.sessions.insert(server_.sessions.end(), this);
  }
  ~Session() { leave(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    next_request();
    read();
  }

  // Closes the connection at once; its pending operation ends with an error.
  void close() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    error_code ec;
    socket_.close(ec);
    leave();
  }

  // Not in the middle of sending a reply, so it may be closed to make room for a new client.
  bool evictable() const { return state_ == State::reading || state_ == State::lingering; }

  // The deadline has passed. A body still arriving ends as a failed read (the route gets
  // what came); anything else closes the connection.
  void expire() {
    if (state_ == State::reading && parser_.stage() == RequestParser::Stage::body && !expired_) {
      expired_ = true;
      error_code ignored;
      socket_.cancel(ignored);  // the pending read ends and hands the request over
      return;
    }
    close();
  }

  // The serving thread was busy elsewhere for lag: none of it counts against this client.
  void postpone(Clock::duration lag) {
    deadline += lag;
    if (request_deadline != Clock::time_point::max()) request_deadline += lag;
  }

  Clock::time_point waiting_since;
  Clock::time_point deadline;

 private:
  enum class State { reading, sending, lingering, closed };

  // Runs one completion; whatever it throws costs this connection only.
  template <class F>
  static auto guarded(std::shared_ptr<Session> self, F f) {
    return [self = std::move(self), f](auto&&... args) {
      try {
        f(*self, std::forward<decltype(args)>(args)...);
      } catch (...) {
        self->close();
      }
    };
  }

  void leave() {
    if (!listed_) return;
    listed_ = false;
    server_.sessions.erase(entry_);
  }

  void next_request() {
    const auto now = Clock::now();
    state_ = State::reading;
    parser_.reset();
    expired_ = false;
    waiting_since = now;
    request_deadline = Clock::time_point::max();
    deadline = now + server_.limits.idle_timeout;
  }

  void read() {
    begin_ = end_ = 0;  // the parser has taken everything before it asks for more
    socket_.async_read_some(asio::buffer(buffer_.data(), buffer_.size()),
                            guarded(shared_from_this(), [](Session& s, error_code ec, std::size_t n) {
                              s.on_read(ec, n);
                            }));
  }

  void on_read(error_code ec, std::size_t n) {
    if (state_ != State::reading) return;
    if (!ec) {
      end_ += n;
      if (parse()) return;
      if (!expired_) {
        read();
        return;
      }
    }
    // The stream ended, failed or stalled. A body cut short still reaches the route with
    // what arrived, and the connection closes after the reply; a head cut short is no
    // request, and nobody waits for an answer to it.
    if (parser_.stage() == RequestParser::Stage::body) {
      parser_.end_body();
      handle();
    } else {
      close();
    }
  }

  // Feeds what has arrived to the parser. True when it moved on (a request handed over or
  // refused, a "100 Continue" on its way); false when it needs more bytes.
  bool parse() {
    while (begin_ < end_) {
      const bool started = parser_.started();
      const RequestParser::Stage before = parser_.stage();
      begin_ += parser_.feed(buffer_.data() + begin_, end_ - begin_);
      if (!started && parser_.started()) request_deadline = Clock::now() + server_.limits.request_timeout;
      switch (parser_.stage()) {
        case RequestParser::Stage::refused:
          refuse(parser_.refusal());
          return true;
        case RequestParser::Stage::done:
          handle();
          return true;
        case RequestParser::Stage::body:
          if (before == RequestParser::Stage::head && parser_.expects_continue()) {
            send_continue();
            return true;
          }
          break;
        case RequestParser::Stage::head:
          break;
      }
    }
    if (parser_.started()) deadline = std::min(Clock::now() + server_.limits.receive_timeout, request_deadline);
    return false;
  }

  void resume() {
    if (!parse()) read();
  }

  void send_continue() {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    state_ = State::sending;
    deadline = Clock::now() + server_.limits.send_timeout;
    asio::async_write(socket_, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                      guarded(shared_from_this(), [](Session& s, error_code ec, std::size_t) {
                        if (s.state_ != State::sending) return;
                        if (ec) {
                          s.close();
                          return;
                        }
                        s.state_ = State::reading;
                        s.deadline = std::min(Clock::now() + s.server_.limits.receive_timeout, s.request_deadline);
                        s.resume();
                      }));
  }

  void handle() {
    BridgeRequest request;
    request.method = std::string(parser_.method());
    request.target = std::string(parser_.target());
    request.headers = parser_.headers();
    const std::string body = parser_.take_body();
    const bool complete = parser_.body_complete();
    // Everything that will come has arrived; the route takes at most what it asks for.
    request.read_body = [&body, complete](std::string& out, std::size_t max) {
      out.assign(body, 0, std::min(max, body.size()));
      return complete;
    };
    // After a body cut short the connection is out of step: it closes after the reply.
    keep_alive_ = parser_.keep_alive() && complete;
    const unsigned version = parser_.version();
    const bool head = parser_.method() == "HEAD";

    state_ = State::sending;
    server_.fault("request");
    BridgeReply reply = handle_request(request, *server_.store, *server_.watcher, *server_.bridge, server_.app);
    send(json_response(reply.status, std::move(reply.body)), version, head);
  }

  // A request the parser refused never reaches the router; the client still gets an
  // answer with the bridge's headers, and the connection closes after it, so nothing
  // after the refused request is read as a request.
  void refuse(std::uint16_t status) {
    keep_alive_ = false;
    state_ = State::sending;
    send(json_response(status, REFUSED_BODY), 11, false);
  }

  // Writes the head itself, in this order: status line, the reply's headers, then date,
  // server, connection (when it differs from the version's default) and length.
  void send(BridgeResponse res, unsigned version, bool head) {
    const bool http10 = version == 10;
    head_.assign(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    head_ += std::to_string(res.status);
    head_ += ' ';
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(res.status));
    head_.append(reason.data(), reason.size());
    head_ += "\r\n";
    for (const auto& [name, value] : res.headers) {
      head_ += name;
      head_ += ": ";
      head_ += value;
      head_ += "\r\n";
    }
    head_ += "Date: ";
    head_ += http_date();
    head_ += "\r\nServer: ";
    head_ += SERVER_NAME;
    head_ += "\r\n";
    if (http10 && keep_alive_) head_ += "Connection: keep-alive\r\n";
    if (!http10 && !keep_alive_) head_ += "Connection: close\r\n";
    // A 204 carries no body and, by HTTP's rules, no length either. After HEAD the length
    // is that of the body a GET would get, and no body follows.
    if (res.status != 204) {
      head_ += "Content-Length: ";
      head_ += std::to_string(res.body.size());
      head_ += "\r\n";
    }
    head_ += "\r\n";
    body_ = head ? std::string() : std::move(res.body);
    deadline = Clock::now() + server_.limits.send_timeout;
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_), asio::buffer(body_)};
    asio::async_write(socket_, buffers,
                      guarded(shared_from_this(), [](Session& s, error_code ec, std::size_t) { s.on_sent(ec); }));
  }

  void on_sent(error_code ec) {
    if (state_ != State::sending) return;
    if (ec) {
      close();
      return;
    }
    if (!keep_alive_) {
      linger();
      return;
    }
    next_request();
    resume();  // a pipelined request may be here already
  }

  void linger() {
    state_ = State::lingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    std::string().swap(body_);
    deadline = Clock::now() + LINGER;
    drain();
  }

  void drain() {
    socket_.async_read_some(asio::buffer(buffer_.data(), buffer_.size()),
                            guarded(shared_from_this(), [](Session& s, error_code ec, std::size_t) {
                              if (s.state_ != State::lingering) return;
                              if (ec) {
                                s.close();
                                return;
                              }
                              s.drain();
                            }));
  }

  Server& server_;
  tcp::socket socket_;
  std::list<Session*>::iterator entry_;
  bool listed_ = true;
  State state_ = State::reading;
  std::array<char, READ_CHUNK> buffer_;
  std::size_t begin_ = 0;  // buffer_[begin_, end_) has arrived and is not yet parsed
  std::size_t end_ = 0;
  RequestParser parser_;
  // The whole request, from its first byte to its last, must arrive by this time.
  Clock::time_point request_deadline = Clock::time_point::max();
  bool expired_ = false;  // a deadline passed while the body was arriving
  bool keep_alive_ = false;
  std::string head_;  // the reply's status line and headers; kept for its capacity
  std::string body_;
};

void Server::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  accepting = true;
}

void Server::on_accept(error_code ec, tcp::socket socket) {
  accepting = false;
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  bool wait = false;
  try {
    wait = admit(ec, std::move(socket));
  } catch (...) {  // the one client is lost (its socket closes with it), not the accepting
  }
  if (!wait) {
    accept();
    return;
  }
  accepting = true;
  accept_timer.expires_after(ACCEPT_RETRY);
  accept_timer.async_wait([this](error_code e) {
    accepting = false;
    if (!e) accept();
  });
}

// Starts a session for a new connection. True when the accept failed for want of
// descriptors or memory, and the next one should wait a moment instead of spinning.
bool Server::admit(error_code ec, tcp::socket socket) {
  fault("accept");
  if (ec) {
    const bool out_of_resources = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                                  ec == asio::error::no_memory || ec.value() == ENFILE;
    // A client that gave up before it was accepted costs nothing; otherwise make room if a
    // client is only waiting.
    if (out_of_resources) evict_longest_waiting();
    return out_of_resources;
  }
  error_code ignored;
  // A reply leaves in one write, but the client's next request must not wait for a
  // delayed acknowledgement either.
  socket.set_option(tcp::no_delay(true), ignored);
  if (sessions.size() >= limits.max_connections && !evict_longest_waiting()) {
    socket.close(ignored);
    return false;
  }
  std::make_shared<Session>(*this, std::move(socket))->start();
  if (!sweeping) schedule_sweep(Clock::now());
  return false;
}

// Closes the connection that has waited longest for a request of its own; false when every
// connection is busy sending a reply.
bool Server::evict_longest_waiting() {
  Session* oldest = nullptr;
  for (Session* s : sessions) {
    if (s->evictable() && (!oldest || s->waiting_since < oldest->waiting_since)) oldest = s;
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void Server::schedule_sweep(Clock::time_point now) {
  next_sweep = now + SWEEP_EVERY;
  sweep_timer.expires_at(next_sweep);
  sweep_timer.async_wait([this](error_code ec) {
    sweeping = false;
    if (!ec) sweep();
  });
  sweeping = true;
}

void Server::sweep() {
  const auto now = Clock::now();
  try {
    fault("sweep");
    // The sweep runs late only when the thread was inside a route; meanwhile no connection
    // was read, so that delay is the server's and moves every deadline by it.
    const auto lag = now - next_sweep;
    if (lag > SWEEP_EVERY) {
      for (Session* s : sessions) s->postpone(lag);
    }
    std::vector<Session*> expired;
    for (Session* s : sessions) {
      if (now >= s->deadline) expired.push_back(s);
    }
    for (Session* s : expired) s->expire();
  } catch (...) {  // this round is lost; the next one comes as usual
  }
  if (!sessions.empty()) schedule_sweep(now);
}

// After a failure escaped a handler: set up the accept and the sweep again if missing.
void Server::set_up_again() {
  if (!accepting && acceptor.is_open()) accept();
  if (!sweeping && !sessions.empty()) schedule_sweep(Clock::now());
}

void Server::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  accept_timer.cancel();
  sweep_timer.cancel();
  const std::vector<Session*> open(sessions.begin(), sessions.end());
  for (Session* s : open) s->close();
}

}  // namespace

struct BridgeServer::Impl {
  Server server;
};

BridgeServer::BridgeServer(Shell& app, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store> store,
                           std::shared_ptr<Watcher> watcher, BridgeLimits limits)
    : impl_(new Impl{Server(app, std::move(bridge), std::move(store), std::move(watcher), limits)}) {}

BridgeServer::~BridgeServer() { stop(); }

std::optional<std::string> BridgeServer::bind(std::uint16_t port) {
  Server& s = impl_->server;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.bound) return std::string("already bound");
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(BRIDGE_HOST), ec);
  if (ec) return ec.message();
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor& acceptor = s.acceptor;
  auto fail = [&acceptor](const error_code& e) {
    error_code ignored;
    acceptor.close(ignored);
    return std::optional<std::string>(e.message());
  };
  if (acceptor.open(endpoint.protocol(), ec)) return fail(ec);
  // Only SO_REUSEADDR: a port another program listens on must fail to bind.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail(ec);
  if (acceptor.bind(endpoint, ec)) return fail(ec);
  if (acceptor.listen(s.limits.backlog, ec)) return fail(ec);
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  s.port = local.port();
  s.bound = true;
  return std::nullopt;
}

std::uint16_t BridgeServer::bound_port() const { return impl_->server.port.load(); }

void BridgeServer::set_fault_hook(std::function<void(std::string_view where)> hook) {
  impl_->server.fault_hook = std::move(hook);
}

void BridgeServer::run() {
  Server& s = impl_->server;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.bound || s.ran) return;
    s.ran = true;
  }
  // Only stop() ends the loop, also when a failure has left nothing set up for a moment.
  const auto work = asio::make_work_guard(s.ioc);
  s.accept();
  for (;;) {
    try {
      s.ioc.run();
      break;
    } catch (...) {
      try {
        s.set_up_again();
      } catch (...) {
      }
    }
  }
  s.close_all();
}

void BridgeServer::stop() { impl_->server.ioc.stop(); }

// ---- The bridge thread ----------------------------------------------------------------

spdlog::logger& bridge_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    auto l = std::make_shared<spdlog::logger>(std::string(BRIDGE_LOG_TARGET));
    l->set_level(spdlog::level::off);
    return l;
  }();
  return *logger;
}

void serve_bridge(Shell& app, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher) {
  const std::uint16_t port = bridge->port;
  const std::string address = std::string(BRIDGE_HOST) + ":" + std::to_string(port);
  BridgeServer server(app, std::move(bridge), std::move(store), std::move(watcher));
  if (auto error = server.bind(port)) {
    bridge_log().warn("bridge failed to bind {}: {}", address, *error);
    return;
  }
  server.run();
}

}  // namespace corvane

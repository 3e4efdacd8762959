// The bridge's HTTP layer, on Boost.Beast over Boost.Asio. One io_context, run by the
// thread that calls BridgeServer::run, accepts and reads every connection and hands each
// complete request to handle_request exactly as it was sent: method and target as in the
// request line, header names and values as received (only the white space around a value
// removed) in their order, and the body bytes with nothing decoded or decompressed.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "shell.h"
#include "store.h"
#include "watcher.h"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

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

// A body that keeps its first MAX_BODY_BYTES bytes and reads the rest only to drop it, so
// the connection stays in step for the next request.
struct KeptBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        const asio::const_buffer b(*it);
        if (body_.size() < MAX_BODY_BYTES) {
          body_.append(static_cast<const char*>(b.data()), std::min(b.size(), MAX_BODY_BYTES - body_.size()));
        }
        n += b.size();
      }
      return n;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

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

bool expects_continue(const http::request<KeptBody>& msg) {
  if (msg.version() < 11) return false;
  const auto it = msg.find(http::field::expect);
  return it != msg.end() && beast::iequals(it->value(), "100-continue");
}

class Session;

}  // namespace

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

// Everything the serving thread works with.
struct Core {
  Shell& app;
  std::shared_ptr<BridgeState> bridge;
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  const BridgeLimits limits;

  // Every open connection, touched only on the serving thread. Declared before the
  // io_context, so it outlives the handlers that keep connections alive.
  std::list<Session*> sessions;

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer sweep_timer{ioc};
  asio::steady_timer accept_timer{ioc};
  bool sweeping = false;
  Clock::time_point next_sweep;

  std::mutex mutex;  // guards bound and ran
  bool bound = false;
  bool ran = false;
  std::atomic<std::uint16_t> port{0};

  Core(Shell& a, std::shared_ptr<BridgeState> b, std::shared_ptr<Store> s, std::shared_ptr<Watcher> w,
       BridgeLimits l)
      : app(a), bridge(std::move(b)), store(std::move(s)), watcher(std::move(w)), limits(l) {}

  void accept();
  void on_accept(error_code ec, tcp::socket socket);
  bool evict_longest_waiting();
  void schedule_sweep(Clock::time_point now);
  void sweep();
  void close_all();
};

// One connection: reads a request, hands it over, sends the reply, and starts again while
// the client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {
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

  // Waiting for a request (or closing): may be closed to make room for a new client.
  bool waiting() const { return state_ == State::reading || state_ == State::lingering; }

  Clock::time_point waiting_since;
  Clock::time_point deadline;

 private:
  enum class State { reading, sending, lingering, closed };

  void leave() {
    if (!listed_) return;
    listed_ = false;
    server_.sessions.erase(entry_);
  }

  void next_request() {
    const auto now = Clock::now();
    state_ = State::reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.limits.header_limit, UINT32_MAX)));
    // No limit: the body keeps what a route reads and drops the rest.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    continue_checked_ = false;
    waiting_since = now;
    // Bytes of a pipelined request may be here already.
    deadline = now + (buffer_.size() > 0 ? server_.limits.receive_timeout : server_.limits.idle_timeout);
  }

  void read() {
    socket_.async_read_some(buffer_.prepare(READ_CHUNK), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->on_read(ec, n);
    });
  }

  void on_read(error_code ec, std::size_t n) {
    if (state_ != State::reading) return;
    // An end of the stream, also in the middle of a request: nobody waits for a reply.
    if (ec) {
      close();
      return;
    }
    buffer_.commit(n);
    deadline = Clock::now() + server_.limits.receive_timeout;
    parse();
  }

  // Feeds what has arrived to the parser; reads more, hands the request over, or refuses it.
  void parse() {
    while (buffer_.size() > 0) {
      error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec && ec != http::error::need_more) {
        refuse(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                               : http::status::bad_request);
        return;
      }
      if (parser_->is_done()) {
        handle();
        return;
      }
      if (parser_->is_header_done() && !continue_checked_) {
        continue_checked_ = true;
        if (expects_continue(parser_->get())) {
          send_continue();
          return;
        }
      }
      if (ec == http::error::need_more) break;
    }
    read();
  }

  void send_continue() {
    static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
    state_ = State::sending;
    deadline = Clock::now() + server_.limits.send_timeout;
    asio::async_write(socket_, asio::buffer(CONTINUE.data(), CONTINUE.size()),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        if (self->state_ != State::sending) return;
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->state_ = State::reading;
                        self->deadline = Clock::now() + self->server_.limits.receive_timeout;
                        self->parse();
                      });
  }

  void handle() {
    http::request<KeptBody>& msg = parser_->get();
    BridgeRequest request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    for (const auto& field : msg) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const std::string body = std::move(msg.body());
    // Everything has arrived; the route takes at most what it asks for.
    request.read_body = [&body](std::string& out, std::size_t max) {
      out.assign(body, 0, std::min(max, body.size()));
      return true;
    };
    keep_alive_ = msg.keep_alive();
    const unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;

    state_ = State::sending;
    BridgeReply reply;
    try {
      reply = handle_request(request, *server_.store, *server_.watcher, *server_.bridge, server_.app);
    } catch (...) {
      close();
      return;
    }
    send(json_response(reply.status, std::move(reply.body)), version, head);
  }

  // A request the parser refused never reaches the router; the client still gets an
  // answer with the bridge's headers, and the connection closes after it.
  void refuse(http::status status) {
    keep_alive_ = false;
    state_ = State::sending;
    send(json_response(static_cast<std::uint16_t>(status), REFUSED_BODY), 11, false);
  }

  // Writes the head itself, in this order: status line, the reply's headers, then date,
  // server, connection (when it differs from the version's default) and length.
  void send(BridgeResponse res, unsigned version, bool head) {
    const bool http10 = version == 10;
    head_.assign(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    head_ += std::to_string(res.status);
    head_ += ' ';
    const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(res.status));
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
    asio::async_write(socket_, buffers, [self = shared_from_this()](error_code ec, std::size_t) { self->on_sent(ec); });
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
    parse();
  }

  void linger() {
    state_ = State::lingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    deadline = Clock::now() + LINGER;
    drain();
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(READ_CHUNK), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->state_ != State::lingering) return;
      if (ec) {
        self->close();
        return;
      }
      self->drain();
    });
  }

  Core& server_;
  tcp::socket socket_;
  std::list<Session*>::iterator entry_;
  bool listed_ = true;
  State state_ = State::reading;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<KeptBody>> parser_;
  bool continue_checked_ = false;
  bool keep_alive_ = false;
  std::string head_;  // the reply's status line and headers; kept for its capacity
  std::string body_;
};

}  // namespace

struct BridgeServer::Impl : Core {
  using Core::Core;
};

void Core::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Core::on_accept(error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    const bool out_of_resources = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                                  ec == asio::error::no_memory || ec.value() == ENFILE;
    if (!out_of_resources) {  // a client that gave up before it was accepted, say
      accept();
      return;
    }
    // Out of descriptors or memory: make room if a client is only waiting, and try again
    // shortly instead of spinning.
    evict_longest_waiting();
    accept_timer.expires_after(ACCEPT_RETRY);
    accept_timer.async_wait([this](error_code e) {
      if (!e) accept();
    });
    return;
  }
  error_code ignored;
  // A reply leaves in one write, but the client's next request must not wait for a
  // delayed acknowledgement either.
  socket.set_option(tcp::no_delay(true), ignored);
  if (sessions.size() >= limits.max_connections && !evict_longest_waiting()) {
    socket.close(ignored);
  } else {
    std::make_shared<Session>(*this, std::move(socket))->start();
    if (!sweeping) schedule_sweep(Clock::now());
  }
  accept();
}

// Closes the connection that has waited longest for a request of its own; false when every
// connection is busy with one.
bool Core::evict_longest_waiting() {
  Session* oldest = nullptr;
  for (Session* s : sessions) {
    if (s->waiting() && (!oldest || s->waiting_since < oldest->waiting_since)) oldest = s;
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void Core::schedule_sweep(Clock::time_point now) {
  sweeping = true;
  next_sweep = now + SWEEP_EVERY;
  sweep_timer.expires_at(next_sweep);
  sweep_timer.async_wait([this](error_code ec) {
    if (!ec) sweep();
  });
}

void Core::sweep() {
  const auto now = Clock::now();
  // While a request was being handled nothing was read: that time is not the clients'.
  const auto lag = now - next_sweep;
  if (lag > SWEEP_EVERY) {
    for (Session* s : sessions) s->deadline += lag;
  }
  std::vector<Session*> expired;
  for (Session* s : sessions) {
    if (now >= s->deadline) expired.push_back(s);
  }
  for (Session* s : expired) s->close();
  if (sessions.empty()) {
    sweeping = false;
    return;
  }
  schedule_sweep(now);
}

void Core::close_all() {
  error_code ignored;
  acceptor.close(ignored);
  accept_timer.cancel();
  sweep_timer.cancel();
  sweeping = false;
  const std::vector<Session*> open(sessions.begin(), sessions.end());
  for (Session* s : open) s->close();
}

BridgeServer::BridgeServer(Shell& app, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store> store,
                           std::shared_ptr<Watcher> watcher, BridgeLimits limits)
    : impl_(std::make_unique<Impl>(app, std::move(bridge), std::move(store), std::move(watcher), limits)) {}

BridgeServer::~BridgeServer() { stop(); }

std::optional<std::string> BridgeServer::bind(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->bound) return std::string("already bound");
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(BRIDGE_HOST), ec);
  if (ec) return ec.message();
  const tcp::endpoint endpoint(address, port);
  tcp::acceptor& acceptor = impl_->acceptor;
  auto fail = [&acceptor](const error_code& e) {
    error_code ignored;
    acceptor.close(ignored);
    return std::optional<std::string>(e.message());
  };
  if (acceptor.open(endpoint.protocol(), ec)) return fail(ec);
  // Only SO_REUSEADDR: a port another program listens on must fail to bind.
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail(ec);
  if (acceptor.bind(endpoint, ec)) return fail(ec);
  if (acceptor.listen(impl_->limits.backlog, ec)) return fail(ec);
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec);
  impl_->port = local.port();
  impl_->bound = true;
  return std::nullopt;
}

std::uint16_t BridgeServer::bound_port() const { return impl_->port.load(); }

void BridgeServer::run() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->bound || impl_->ran) return;
    impl_->ran = true;
  }
  impl_->accept();
  // A handler that throws (out of memory, say) loses its own connection, not the server.
  for (;;) {
    try {
      impl_->ioc.run();
      break;
    } catch (...) {
    }
  }
  impl_->close_all();
}

void BridgeServer::stop() { impl_->ioc.stop(); }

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

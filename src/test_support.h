// What the tests and fuzz targets share: a shell without a display, a window that does as
// it is told, a folder removed afterwards, a box for one call's reply, the bridge served
// on a loopback port, raw socket helpers and a small keep-alive HTTP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge.h"
#include "shell.h"

namespace corvane::test {

// ---- The shell ------------------------------------------------------------------------

// A shell without a display: main-thread work runs at once on the caller's thread, and the
// window "main" is `main` while has_window holds (none at all when main is empty).
template <class MainWindow = Window>
class FakeShell : public Shell {
 public:
  explicit FakeShell(unsigned threads = 1, std::shared_ptr<MainWindow> window = nullptr)
      : main(std::move(window)), runtime(threads) {}

  std::shared_ptr<Window> window(std::string_view label) override {
    if (label != "main" || !has_window) return nullptr;
    return main;
  }
  StateRegistry& state() override { return registry; }
  TaskRuntime& tasks() override { return runtime; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void request_exit(int) override {}
  std::optional<std::string> build_tray(const TrayMenu&, std::function<void(const std::string&)>) override {
    return std::nullopt;
  }

  std::shared_ptr<MainWindow> main;
  bool has_window = true;
  StateRegistry registry;
  TaskRuntime runtime;  // last member: its workers are joined before the rest goes
};

// A window whose every operation succeeds; it shows `shown` and keeps the scripts it is
// asked to run, from whichever thread asks.
class ScriptWindow : public Window {
 public:
  explicit ScriptWindow(Url shown = Url{"/", std::nullopt}) : shown_(std::move(shown)) {}

  bool show() override { return true; }
  bool hide() override { return true; }
  bool unminimize() override { return true; }
  bool set_focus() override { return true; }
  std::optional<Url> url() override { return shown_; }
  bool eval(const std::string& script) override {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(script);
    return true;
  }

  std::vector<std::string> scripts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scripts_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
  }

 private:
  const Url shown_;
  mutable std::mutex mutex_;
  std::vector<std::string> scripts_;
};

// ---- A folder -------------------------------------------------------------------------

// A fresh folder under the system's temporary directory, named prefix-XXXXXX and removed
// with everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a folder like " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ---- Replies --------------------------------------------------------------------------

// Where one call's replies land, from whichever thread sends them.
struct ReplyBox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Reply> replies;

  Responder responder() {
    return Responder([this](Reply r) {
      std::lock_guard<std::mutex> lock(mutex);
      replies.push_back(std::move(r));
      cv.notify_all();
    });
  }
  // The first reply, waited for at most limit.
  std::optional<Reply> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, limit, [this] { return !replies.empty(); })) return std::nullopt;
    return replies.front();
  }
};

// ---- The bridge -----------------------------------------------------------------------

// The bridge on a port the system chooses, served from its own thread until stop().
class ServedBridge {
 public:
  ServedBridge() = default;
  ~ServedBridge() { stop(); }
  ServedBridge(const ServedBridge&) = delete;
  ServedBridge& operator=(const ServedBridge&) = delete;

  // Binds and starts serving; gives the bind error's text, or nothing. fault_hook, when
  // given, is the server's (BridgeServer::set_fault_hook).
  std::optional<std::string> start(Shell& shell, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store> store,
                                   std::shared_ptr<Watcher> watcher, BridgeLimits limits = {},
                                   std::function<void(std::string_view)> fault_hook = {}) {
    server_ = std::make_unique<BridgeServer>(shell, std::move(bridge), std::move(store), std::move(watcher), limits);
    if (fault_hook) server_->set_fault_hook(std::move(fault_hook));
    if (auto error = server_->bind(0)) return error;
    runner_ = std::thread([this] { server_->run(); });
    return std::nullopt;
  }
  std::uint16_t port() const { return server_ ? server_->bound_port() : 0; }
  void stop() {
    if (server_) server_->stop();
    if (runner_.joinable()) runner_.join();
    server_.reset();
  }

 private:
  std::unique_ptr<BridgeServer> server_;
  std::thread runner_;
};

// ---- Raw sockets ----------------------------------------------------------------------

// A connection to 127.0.0.1:port whose sends and receives give up after timeout_secs;
// -1 when it cannot be made.
inline int connect_loopback(std::uint16_t port, int timeout_secs) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{timeout_secs, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends all of bytes; false when the connection gave up first.
inline bool send_all(int s, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- HTTP over a socket ---------------------------------------------------------------

struct HttpReply {
  int status = 0;  // 0: no reply
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The values of the headers of that name, in any letter case, in the order received.
  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) out.push_back(v);
    }
    return out;
  }
};

// Reads one reply from s: its head, then a body of its Content-Length (none after HEAD).
// Bytes past the reply are lost, so a connection stays usable only without pipelining.
inline HttpReply read_reply(int s, bool head = false) {
  HttpReply reply;
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t need = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string_view lines(data.data(), header_end);
        const std::size_t eol = lines.find("\r\n");
        const std::string_view status_line = lines.substr(0, eol);
        if (status_line.size() >= 12) reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
        lines.remove_prefix(eol == std::string_view::npos ? lines.size() : eol + 2);
        while (!lines.empty()) {
          const std::size_t end = lines.find("\r\n");
          std::string_view line = lines.substr(0, end);
          lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
          const std::size_t colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        std::size_t length = 0;
        for (const auto& v : reply.values("Content-Length")) length = std::strtoul(v.c_str(), nullptr, 10);
        need = header_end + 4 + (head ? 0 : length);
      }
    }
    if (header_end != std::string::npos && data.size() >= need) break;
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (header_end == std::string::npos || data.size() < need) reply.status = 0;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (reply.status != 0) reply.body = data.substr(header_end + 4, need - header_end - 4);
  return reply;
}

// One keep-alive connection to 127.0.0.1:port, made again when the server has closed it.
class HttpClient {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  explicit HttpClient(std::uint16_t port, int timeout_secs = 10) : port_(port), timeout_secs_(timeout_secs) {}
  ~HttpClient() { disconnect(); }
  HttpClient(HttpClient&& other) noexcept
      : port_(other.port_), timeout_secs_(other.timeout_secs_), socket_(std::exchange(other.socket_, -1)) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient& operator=(HttpClient&&) = delete;

  std::optional<HttpReply> get(const std::string& target, const Headers& headers = {}) {
    return request("GET", target, headers, std::nullopt);
  }
  std::optional<HttpReply> post(const std::string& target, const Headers& headers, const std::string& body,
                                const std::string& content_type = "application/json") {
    Headers all = headers;
    all.emplace_back("Content-Type", content_type);
    return request("POST", target, all, body);
  }

  // Nothing when no reply came, even on a fresh connection.
  std::optional<HttpReply> request(const std::string& method, const std::string& target, const Headers& headers,
                                   const std::optional<std::string>& body) {
    std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
    if (body) bytes += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    bytes += "\r\n";
    if (body) bytes += *body;
    // A kept connection the server has closed in the meantime fails at once: try anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool fresh = socket_ < 0;
      if (fresh) socket_ = connect_loopback(port_, timeout_secs_);
      if (socket_ < 0) return std::nullopt;
      HttpReply reply;
      if (send_all(socket_, bytes)) reply = read_reply(socket_, method == "HEAD");
      if (reply.status != 0) {
        for (const auto& v : reply.values("Connection")) {
          if (::strcasecmp(v.c_str(), "close") == 0) disconnect();
        }
        return reply;
      }
      disconnect();
      if (fresh) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  void disconnect() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

  std::uint16_t port_;
  int timeout_secs_;
  int socket_ = -1;
};

}  // namespace corvane::test

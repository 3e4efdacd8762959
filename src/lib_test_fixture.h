// The fake shell and window, the temporary folder and the second-start helpers that the tests
// of start-up, the data folder, the single instance and the origin check share.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bridge.h"
#include "instance.h"
#include "lib.h"
#include "shell.h"
#include "store.h"
#include "watcher.h"

namespace corvane::lib_test {

namespace fs = std::filesystem;

class FakeWindow : public Window {
 public:
  std::vector<std::string> ops;
  bool fail = false;
  bool show() override { return record("show"); }
  bool hide() override { return record("hide"); }
  bool unminimize() override { return record("unminimize"); }
  bool set_focus() override { return record("focus"); }
  std::optional<Url> url() override { return Url{"/index.html", std::nullopt}; }
  bool eval(const std::string& script) override { return record("eval " + script); }

 private:
  bool record(std::string op) {
    ops.push_back(std::move(op));
    return !fail;
  }
};

class FakeShell : public Shell {
 public:
  std::shared_ptr<FakeWindow> main_window = std::make_shared<FakeWindow>();
  bool has_window = true;
  StateRegistry registry;
  TaskRuntime runtime{1};
  std::vector<int> exits;
  std::optional<TrayMenu> tray;
  std::function<void(const std::string&)> tray_callback;
  std::optional<std::string> tray_error;

  std::shared_ptr<Window> window(std::string_view label) override {
    if (label != "main" || !has_window) return nullptr;
    return main_window;
  }
  StateRegistry& state() override { return registry; }
  TaskRuntime& tasks() override { return runtime; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void request_exit(int code) override { exits.push_back(code); }
  std::optional<std::string> build_tray(const TrayMenu& menu,
                                        std::function<void(const std::string&)> on_event) override {
    if (tray_error) return tray_error;
    tray = menu;
    tray_callback = std::move(on_event);
    return std::nullopt;
  }
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-lib-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A TCP listener on 127.0.0.1 that should hear nothing: stands for another program that
// holds the bridge port.
class SilentPortHolder {
 public:
  SilentPortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  bool heard_anything() {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The running agent's side: answers second starts on a thread of its own until stopped.
class Answerer {
 public:
  Answerer(int listener, Shell& shell) : listener_(listener), thread_([listener, &shell] {
    answer_second_starts(listener, shell);
  }) {}
  ~Answerer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  // The CPU time the answering thread has used so far, in seconds.
  double cpu_seconds() {
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }

 private:
  int listener_;
  std::thread thread_;
};

// A socket file that no process listens on any more, as a killed agent leaves it.
inline void leave_stale_socket(const fs::path& file) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, file.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 1);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(file));
}

// The setup hook with the watcher's and the bridge's bodies replaced by what records their calls.
struct SetupProbe {
  std::promise<std::pair<std::shared_ptr<Store>, std::shared_ptr<Watcher>>> watched;
  std::promise<std::shared_ptr<BridgeState>> served;
  std::atomic<int> watch_calls{0};
  std::atomic<int> serve_calls{0};
};

inline SetupDeps probe_deps(std::variant<fs::path, std::string> dir, std::shared_ptr<SetupProbe> probe) {
  SetupDeps deps;
  deps.data_dir = [dir] { return dir; };
  deps.watch = [probe](std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher) {
    probe->watch_calls++;
    probe->watched.set_value({store, watcher});
  };
  deps.serve = [probe](Shell&, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store>,
                       std::shared_ptr<Watcher>) {
    probe->serve_calls++;
    probe->served.set_value(bridge);
  };
  return deps;
}

// The first column of the first row sql gives on the database file db.
inline std::int64_t count_rows(const fs::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.string().c_str(), &handle);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr);
  std::int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return n;
}

}  // namespace corvane::lib_test

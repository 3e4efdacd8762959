#include "lib.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "bridge.h"
#include "platform/probe.h"
#include "store.h"
#include "watcher.h"

namespace corvane {

namespace {

void write_line(const std::string& text) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void fatal(AppPlatform& platform, const std::string& text) {
  write_line(text);
  platform.exit_process(CONTEXT_PANIC_EXIT_CODE);
  std::abort();  // exit_process does not return
}

struct ContextJob {
  AppPlatform* platform = nullptr;
  bool failed = false;
  std::string reason;
};

void* build_context_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->platform->build_context();
  } catch (const std::exception& e) {
    job->failed = true;
    job->reason = e.what();
  } catch (...) {
    job->failed = true;
    job->reason = "unknown error";
  }
  return nullptr;
}

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    throw FatalError(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace

// ---- Start-up -------------------------------------------------------------------

void run(AppPlatform& platform) {
  auto listener = std::make_shared<int>(-1);
  AppHooks hooks;
  hooks.setup = [listener](Shell& shell) -> std::optional<std::string> {
    try {
      if (*listener >= 0) spawn_detached([fd = *listener, &shell] { answer_second_starts(fd, shell); });
      if (auto error = setup_app(shell)) {
        return "Failed to setup app: error encountered during setup hook: " + *error;
      }
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  };
  hooks.window_event = handle_window_event;
  hooks.command = dispatch_command;
  hooks.before_exit = finish_before_exit;

  // The context is built on a thread of its own with a large stack.
  ContextJob job;
  job.platform = &platform;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_BYTES);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fatal(platform, std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (job.failed) {
    fatal(platform, "the generated context failed during creation: " + job.reason);
  }

  if (auto error = platform.build(std::move(hooks))) {
    fatal(platform, "error while running application: " + *error);
  }

  // One agent per data folder: a second start asks the first, through the first's own
  // socket, to bring its window forward.
  if (auto dir = platform::app_data_dir(); std::holds_alternative<std::filesystem::path>(dir)) {
    const auto& folder = std::get<std::filesystem::path>(dir);
    InstanceLock lock = lock_single_instance(folder);
    if (lock == InstanceLock::held_elsewhere) {
      if (!ask_running_agent_to_open(folder, INSTANCE_ANSWER_TIMEOUT)) {
        write_line("Corvane Desktop is already running but did not answer; its window was not shown");
      }
      platform.exit_process(0);
    }
    // Second starts wait in the backlog until the window exists and the setup hook answers them.
    if (lock == InstanceLock::acquired) *listener = listen_for_second_starts(folder);
  }

  platform.exit_process(platform.run_loop());
  std::abort();  // exit_process does not return
}

// ---- Setup hook -----------------------------------------------------------------

SetupDeps SetupDeps::real() {
  SetupDeps deps;
  deps.data_dir = [] { return platform::app_data_dir(); };
  deps.watch = [](std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher) {
    watch_loop(std::move(store), std::move(watcher));
  };
  deps.serve = [](Shell& shell, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher) {
    serve_bridge(shell, std::move(bridge), std::move(store), std::move(watcher));
  };
  return deps;
}

std::optional<std::string> setup_app(Shell& shell) { return setup_app(shell, SetupDeps::real()); }

std::optional<std::string> setup_app(Shell& shell, const SetupDeps& deps) {
  auto dir = deps.data_dir();
  if (auto* error = std::get_if<std::string>(&dir)) return *error;

  std::shared_ptr<Store> store = Store::open(std::get<std::filesystem::path>(dir));
  store->purge_older_than(RETENTION_DAYS, now_ms());

  auto watcher = std::make_shared<Watcher>();
  spawn_detached([watch = deps.watch, store, watcher] { watch(store, watcher); });

  std::shared_ptr<BridgeState> bridge = BridgeState::create();
  spawn_detached([serve = deps.serve, &shell, bridge, store, watcher] { serve(shell, bridge, store, watcher); });

  shell.state().manage<Store>(store);
  shell.state().manage<Watcher>(watcher);
  shell.state().manage<BridgeState>(bridge);

  Shell* app = &shell;
  return shell.build_tray(tray_menu(), [app](const std::string& id) { handle_tray_menu_event(*app, id); });
}

TrayMenu tray_menu() {
  TrayMenu menu;
  menu.id = "main";
  menu.items = {
      TrayItem{"open", "Open Corvane", false, false},
      TrayItem{"pause", "Pause tracking", true, false},
      TrayItem{"quit", "Quit", false, false},
  };
  menu.menu_on_left_click = true;
  return menu;
}

// ---- Tray and window events -----------------------------------------------------

void finish_before_exit(Shell& shell) {
  if (auto watcher = shell.state().get<Watcher>()) finish_watching(*watcher, FINISH_WATCHING_TIMEOUT);
}

void handle_tray_menu_event(Shell& shell, const std::string& id) {
  if (id == "pause") {
    if (auto watcher = shell.state().get<Watcher>()) {
      bool paused = watcher->paused.load(std::memory_order_relaxed);
      watcher->paused.store(!paused, std::memory_order_relaxed);
    }
  } else if (id == "open") {
    if (auto window = shell.window("main")) {
      window->show();
      window->set_focus();
    }
  } else if (id == "quit") {
    finish_before_exit(shell);
    shell.request_exit(QUIT_EXIT_CODE);
  }
}

void handle_window_event(Window& window, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::close_requested) return;
  window.hide();
  if (event.prevent_close) event.prevent_close();
}

// ---- Single instance ------------------------------------------------------------

InstanceLock lock_single_instance(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = (dir / INSTANCE_LOCK_FILE).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return InstanceLock::unavailable;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? InstanceLock::held_elsewhere : InstanceLock::unavailable;
  }
  // The descriptor stays open: the lock lasts until the process ends.
  return InstanceLock::acquired;
}

namespace {

// The address of the socket beside the lock. A folder path too long for sun_path is reached
// through an open descriptor of the folder instead.
class InstanceAddress {
 public:
  explicit InstanceAddress(const std::filesystem::path& dir) : file_((dir / INSTANCE_SOCKET_FILE).string()) {
    std::string path = file_;
    if (path.size() >= sizeof addr_.sun_path) {
      dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) return;
      path = "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + std::string(INSTANCE_SOCKET_FILE);
      if (path.size() >= sizeof addr_.sun_path) return;
    }
    addr_.sun_family = AF_UNIX;
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    valid_ = true;
  }
  ~InstanceAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }
  InstanceAddress(const InstanceAddress&) = delete;
  InstanceAddress& operator=(const InstanceAddress&) = delete;

  bool valid() const { return valid_; }
  const std::string& file() const { return file_; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  std::string file_;
  sockaddr_un addr_{};
  int dir_fd_ = -1;
  bool valid_ = false;
};

constexpr std::string_view OPEN_REQUEST = "open\n";
constexpr std::string_view OPEN_ANSWER = "opened\n";
constexpr std::size_t MAX_INSTANCE_LINE = 64;

timeval to_timeval(std::chrono::milliseconds ms) {
  if (ms.count() < 1) ms = std::chrono::milliseconds(1);
  return timeval{static_cast<time_t>(ms.count() / 1000), static_cast<suseconds_t>(ms.count() % 1000 * 1000)};
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to and including the first line feed, giving up at the deadline, at the end of
// the stream or after MAX_INSTANCE_LINE bytes.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.size() < MAX_INSTANCE_LINE && (line.empty() || line.back() != '\n')) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char c = 0;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
  }
  return line;
}

}  // namespace

int listen_for_second_starts(const std::filesystem::path& dir) {
  InstanceAddress address(dir);
  if (!address.valid()) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The socket's own mode is the file's mode at bind, so it is owner-only from the start.
  ::fchmod(fd, 0600);
  // Only the lock holder listens here: whatever is left is from an agent that was killed.
  ::unlink(address.file().c_str());
  if (::bind(fd, address.addr(), address.size()) != 0 || ::chmod(address.file().c_str(), 0600) != 0 ||
      ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void answer_second_starts(int listener, Shell& shell) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;  // shut down or closed
    }
    timeval timeout = to_timeval(INSTANCE_ANSWER_TIMEOUT);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // A caller that says nothing holds the next one up for a bounded time only.
    if (read_line(client, std::chrono::steady_clock::now() + INSTANCE_ANSWER_TIMEOUT) == OPEN_REQUEST) {
      if (auto window = shell.window("main")) {
        window->show();
        window->unminimize();
        window->set_focus();
      }
      send_all(client, OPEN_ANSWER);
    }
    ::close(client);
  }
}

bool ask_running_agent_to_open(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  InstanceAddress address(dir);
  if (!address.valid()) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A full backlog makes connect wait; the send time limit bounds that wait too.
  timeval limit = to_timeval(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool answered = false;
  int rc = 0;
  do {
    rc = ::connect(fd, address.addr(), address.size());
  } while (rc != 0 && errno == EINTR);
  if (rc == 0 && send_all(fd, OPEN_REQUEST)) answered = read_line(fd, deadline) == OPEN_ANSWER;
  ::close(fd);
  return answered;
}

// ---- Who may call the commands --------------------------------------------------

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(url[i], i == 0)) return std::nullopt;
  }
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  Origin origin;
  origin.scheme = lower_ascii(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  origin.host = lower_ascii(host);
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return std::nullopt;
    origin.port = value;
  }
  if (origin.port == -1) {
    if (origin.scheme == "http") origin.port = 80;
    if (origin.scheme == "https") origin.port = 443;
  }
  return origin;
}

bool origin_allowed(std::string_view page_url, const std::vector<std::string>& allowed) {
  auto page = parse_origin(page_url);
  if (!page) return false;
  for (const auto& entry : allowed) {
    if (auto origin = parse_origin(entry); origin && *origin == *page) return true;
  }
  return false;
}

void deliver_command(CommandCall call, Shell& shell, std::string_view page_url,
                     const std::vector<std::string>& allowed,
                     const std::function<bool(CommandCall&, Shell&)>& handler) {
  if (!origin_allowed(page_url, allowed)) {
    call.responder.reject("Command " + call.name + " not allowed by ACL");
    return;
  }
  try {
    if (!handler(call, shell)) call.responder.reject("Command " + call.name + " not found");
  } catch (const std::exception& e) {
    call.responder.reject(e.what());
  }
}

}  // namespace corvane

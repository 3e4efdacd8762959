#include "lib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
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
  AppHooks hooks;
  hooks.setup = [](Shell& shell) -> std::optional<std::string> {
    try {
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

  // One agent per data folder: a second start brings the first one's window forward.
  if (auto dir = platform::app_data_dir(); std::holds_alternative<std::filesystem::path>(dir)) {
    if (lock_single_instance(std::get<std::filesystem::path>(dir)) == InstanceLock::held_elsewhere) {
      ask_running_agent_to_open(BridgeState::create()->port);
      platform.exit_process(0);
    }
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

void ask_running_agent_to_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "POST /open HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      // Wait for the answer so the other agent has handled the request before we go.
      char buffer[512];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
    }
  }
  ::close(fd);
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

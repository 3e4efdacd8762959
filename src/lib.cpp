#include "lib.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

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
    InstanceLock lock = InstanceLock::unavailable;
    try {
      lock = lock_single_instance(folder);
    } catch (const FatalError& e) {
      fatal(platform, e.what());  // a data folder or lock file that is not the user's own
    }
    if (lock == InstanceLock::held_elsewhere) {
      switch (ask_running_agent_to_open(folder, INSTANCE_ANSWER_TIMEOUT)) {
        case OpenAnswer::answered:
          break;
        case OpenAnswer::unreachable:
          write_line("Corvane Desktop is already running, but its socket could not be reached");
          break;
        case OpenAnswer::no_answer:
          write_line("Corvane Desktop is already running but did not answer within " +
                     std::to_string(std::chrono::ceil<std::chrono::seconds>(INSTANCE_ANSWER_TIMEOUT).count()) + " s");
          break;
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

  // What the agent records is its user's alone: the folder is owner-only, and so is the
  // database (SQLite gives its journals the database file's mode). Files of another user and
  // links inside the folder are refused; the store opens the database by the folder's resolved
  // path, without following any link.
  const std::filesystem::path folder = prepare_data_folder(std::get<std::filesystem::path>(dir));
  std::shared_ptr<Store> store = Store::open(folder);
  try {
    store->purge_older_than(RETENTION_DAYS, now_ms());
  } catch (const StoreError& e) {
    // Old records then stay until a later start; the agent runs on.
    write_line(e.what());
  }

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

// ---- The data folder --------------------------------------------------------------

namespace {

constexpr mode_t OWNER_ONLY = S_IRWXU;
constexpr mode_t GROUP_OR_OTHERS = S_IRWXG | S_IRWXO;
constexpr const char* DB_JOURNAL_SUFFIXES[] = {"-journal", "-wal", "-shm"};

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void refuse(const std::filesystem::path& what, const std::string& why) {
  throw FatalError("Corvane Desktop will not use " + what.string() + ": " + why);
}

std::string another_user(uid_t uid) { return "it belongs to another user (uid " + std::to_string(uid) + ")"; }

// Narrows what the descriptor names to its owner, once its owner is known to be the user.
void narrow(int fd, const struct stat& st, mode_t keep) {
  if ((st.st_mode & GROUP_OR_OTHERS) != 0) ::fchmod(fd, st.st_mode & keep);
}

// The folder dir as make_private_folder leaves it, open; -1 when it is not a folder.
Fd open_private_folder(const std::filesystem::path& dir) {
  if (dir.empty()) return Fd();
  // The folders that are missing, nearest last.
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), OWNER_ONLY) != 0 && errno != EEXIST) return Fd();
  }
  const uid_t user = ::geteuid();
  // The folder may be a link the user made to a folder elsewhere; a link another user made is
  // refused, whatever it names.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != user && st.st_uid != 0) {
    refuse(dir, "it is a link that belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fd();
  if (st.st_uid != user) refuse(dir, another_user(st.st_uid));
  narrow(fd.get(), st, OWNER_ONLY);
  return fd;
}

// Opens name in the folder folder_fd without following a link, checks that it is the user's and
// narrows it; shown names it in a refusal. Gives the descriptor, or -1 when it is missing (and
// create is not set) or cannot be opened.
Fd open_private_file(int folder_fd, const std::string& name, const std::filesystem::path& shown, bool create,
                     int access) {
  int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  Fd fd(::openat(folder_fd, name.c_str(), flags, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) {
    if (errno == ELOOP) refuse(shown, "it is a symbolic link");
    return Fd();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fd();
  if (st.st_uid != ::geteuid()) refuse(shown, another_user(st.st_uid));
  if (S_ISREG(st.st_mode)) narrow(fd.get(), st, S_IRUSR | S_IWUSR | S_IXUSR);
  return fd;
}

// Whether no one but the user (and root) is in the group gid: it must be the user's primary
// group, carry the user's name, list no other member and be the primary group of no other
// account. Anything the account database cannot tell counts as shared.
bool group_is_the_users_alone(gid_t gid) {
  const uid_t user = ::geteuid();
  std::vector<char> buf(65536);
  struct passwd pw {};
  struct passwd* own = nullptr;
  if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &own) != 0 || own == nullptr || pw.pw_gid != gid) return false;
  const std::string name = pw.pw_name;
  std::vector<char> group_buf(65536);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, group_buf.data(), group_buf.size(), &found) != 0 || found == nullptr) return false;
  if (name != gr.gr_name) return false;
  for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (name != *member) return false;
  }
  bool alone = true;
  ::setpwent();
  for (;;) {
    struct passwd* other = nullptr;
    int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &other);
    if (rc == ENOENT) break;
    if (rc != 0 || other == nullptr || (pw.pw_gid == gid && pw.pw_uid != user)) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

// Refuses dir when another user could change where its path leads: a folder that the lookup of
// dir passes through (every one from "/" on, and on from each link it follows, up to dir's own
// parent) that belongs to another user than root, or that others, or a group that is not the
// user's alone, may write without the sticky bit; or a link followed on the way that belongs
// to another user. With the sticky bit only an entry's owner may move it, and every entry on the
// way is the user's or root's. The lookup stops where a folder is missing: the agent makes those.
void check_the_way_to(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  const uid_t user = ::geteuid();
  auto theirs = [user](uid_t uid) { return uid != user && uid != 0; };
  auto uid_of = [](uid_t uid) { return " (uid " + std::to_string(uid) + ")"; };
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(dir, ec);
  if (ec) return;
  // The names still to look up, in order; the given path's last one is the data folder itself,
  // whose own checks follow in open_private_folder.
  std::deque<std::string> names;
  auto push_front = [&names](const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
      if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    names.insert(names.begin(), parts.begin(), parts.end());
  };
  push_front(given);
  std::filesystem::path folder = "/";
  std::map<gid_t, bool> groups;  // whether each is the user's alone, once asked
  bool past_the_given_path = false;  // a link at its end is being followed
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == "..") {
      folder = folder.parent_path();  // folder has no link left in it
      continue;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return;
    if (theirs(st.st_uid)) refuse(dir, folder.string() + " belongs to another user" + uid_of(st.st_uid));
    if ((st.st_mode & S_ISVTX) == 0) {
      bool shared = (st.st_mode & S_IWOTH) != 0;
      if (!shared && (st.st_mode & S_IWGRP) != 0) {
        auto known = groups.find(st.st_gid);
        if (known == groups.end()) known = groups.emplace(st.st_gid, group_is_the_users_alone(st.st_gid)).first;
        shared = !known->second;
      }
      if (shared) refuse(dir, folder.string() + " may be written by another user");
    }
    const std::filesystem::path entry = folder / name;
    if (::lstat(entry.c_str(), &st) != 0) return;
    const bool last = names.empty();
    if (S_ISLNK(st.st_mode)) {
      // The data folder's own link is refused by open_private_folder with its own text.
      if ((!last || past_the_given_path) && theirs(st.st_uid)) {
        refuse(dir, entry.string() + " is a link that belongs to another user" + uid_of(st.st_uid));
      }
      if (++links > 40) return;  // the lookup fails with ELOOP
      std::filesystem::path target = std::filesystem::read_symlink(entry, ec);
      if (ec) return;
      if (last) past_the_given_path = true;
      if (target.is_absolute()) folder = "/";
      push_front(target);
      continue;
    }
    if (last || !S_ISDIR(st.st_mode)) return;
    folder = entry;
  }
}

// The folder's path with every link resolved, checked to name the folder that was opened.
std::filesystem::path resolved_path(const std::filesystem::path& dir, int folder_fd) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(dir, ec);
  struct stat opened {};
  struct stat named {};
  if (ec || ::fstat(folder_fd, &opened) != 0 || ::stat(real.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    refuse(dir, "it changed while it was being checked");
  }
  return real;
}

// The data folder as open_private_folder leaves it, once no other user can change the way to it.
Fd open_data_folder(const std::filesystem::path& dir) {
  check_the_way_to(dir);
  return open_private_folder(dir);
}

}  // namespace

bool make_private_folder(const std::filesystem::path& dir) { return open_private_folder(dir).get() >= 0; }

void make_private_file(const std::filesystem::path& file, bool create) {
  std::filesystem::path parent = file.parent_path();
  if (parent.empty()) parent = ".";
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (folder.get() < 0) return;
  open_private_file(folder.get(), file.filename().string(), file, create, create ? O_RDWR : O_RDONLY);
}

std::filesystem::path prepare_data_folder(const std::filesystem::path& dir) {
  Fd folder = open_data_folder(dir);
  // Not a folder: the store's own open gives the reason.
  if (folder.get() < 0) return dir;
  const std::string db(ACTIVITY_DB_FILE);
  open_private_file(folder.get(), db, dir / db, true, O_RDWR);
  for (const char* suffix : DB_JOURNAL_SUFFIXES) {
    open_private_file(folder.get(), db + suffix, dir / (db + suffix), false, O_RDONLY);
  }
  return resolved_path(dir, folder.get());
}

// ---- Single instance ------------------------------------------------------------

InstanceLock lock_single_instance(const std::filesystem::path& dir) {
  Fd folder = open_data_folder(dir);
  if (folder.get() < 0) return InstanceLock::unavailable;
  const std::string name(INSTANCE_LOCK_FILE);
  Fd lock = open_private_file(folder.get(), name, dir / name, true, O_RDWR);
  if (lock.get() < 0) return InstanceLock::unavailable;
  // O_NONBLOCK only kept the open from waiting on something that is not a file.
  if (int flags = ::fcntl(lock.get(), F_GETFL); flags >= 0) ::fcntl(lock.get(), F_SETFL, flags & ~O_NONBLOCK);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? InstanceLock::held_elsewhere : InstanceLock::unavailable;
  }
  // The descriptor stays open: the lock lasts until the process ends.
  lock.release();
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

// Sets the mode of the socket file just bound to 0600, through a descriptor of that very file
// (never through a link), once it is known to be the user's socket.
bool make_socket_file_private(const std::string& file) {
  Fd fd(::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  return ::chmod(self.c_str(), 0600) == 0;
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
  if (::bind(fd, address.addr(), address.size()) != 0 || !make_socket_file_private(address.file()) ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// One connection to the agent's socket whose request line is still being read.
struct Caller {
  int fd = -1;
  std::string line;
  std::chrono::steady_clock::time_point deadline;
};

enum class Heard { more, open, other };

// Reads what the caller has sent so far, without waiting.
Heard read_request(Caller& caller) {
  char buffer[MAX_INSTANCE_LINE];
  for (;;) {
    ssize_t n = ::recv(caller.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Heard::more;
    if (n <= 0) return Heard::other;  // closed before a whole line, or failed
    caller.line.append(buffer, static_cast<std::size_t>(n));
    if (std::size_t end = caller.line.find('\n'); end != std::string::npos) {
      return std::string_view(caller.line).substr(0, end + 1) == OPEN_REQUEST ? Heard::open : Heard::other;
    }
    if (caller.line.size() >= MAX_INSTANCE_LINE) return Heard::other;
  }
}

// The "open" requests handed to the main thread that it has not answered yet: each holds its
// connection until then, so they count toward INSTANCE_CALLER_LIMIT. The main thread counts
// each answer down and wakes the listening thread through wake.
struct WaitingOpens {
  std::atomic<std::size_t> count{0};
  int wake = -1;  // an eventfd, or -1 when none could be made (the listener then looks again often)
  WaitingOpens() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WaitingOpens() {
    if (wake >= 0) ::close(wake);
  }
  WaitingOpens(const WaitingOpens&) = delete;
  WaitingOpens& operator=(const WaitingOpens&) = delete;
};

// The window work runs on the main thread, which then answers; this thread goes on reading
// the other connections meanwhile.
void open_for(Shell& shell, int fd, const std::shared_ptr<WaitingOpens>& waiting) {
  waiting->count.fetch_add(1);
  shell.run_on_main([&shell, fd, waiting] {
    if (auto window = shell.window("main")) {
      window->show();
      window->unminimize();
      window->set_focus();
    }
    // A few bytes into a fresh socket's empty buffer: this never waits.
    ::send(fd, OPEN_ANSWER.data(), OPEN_ANSWER.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
    waiting->count.fetch_sub(1);
    if (waiting->wake >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(waiting->wake, &one, sizeof one);
    }
  });
}

bool has_pending_connection(int listener) {
  pollfd p{listener, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

void answer_second_starts(int listener, Shell& shell) {
  if (int flags = ::fcntl(listener, F_GETFL); flags >= 0) ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  auto waiting = std::make_shared<WaitingOpens>();
  std::deque<Caller> callers;  // whose request is still being read, oldest first
  std::vector<pollfd> polled;
  auto drop = [](Caller& caller) { ::close(caller.fd); };
  auto held = [&] { return callers.size() + waiting->count.load(); };
  // What a caller has sent decides: an "open" goes to the main thread, anything else is let go.
  // Gives true when the caller is still being read.
  auto hear = [&](Caller& caller, Heard heard) {
    if (heard == Heard::open) {
      open_for(shell, caller.fd, waiting);
      return false;
    }
    if (heard == Heard::other) {
      drop(caller);
      return false;
    }
    return true;
  };
  // Lets the oldest caller whose request has not arrived go, to make room for a new one. Each is
  // read one last time first: one whose request has arrived by now is answered, never dropped.
  // Gives false when every place is taken by a request waiting for the main thread.
  auto make_room = [&] {
    while (!callers.empty()) {
      Caller oldest = std::move(callers.front());
      callers.pop_front();
      Heard heard = read_request(oldest);
      if (heard == Heard::open) {
        open_for(shell, oldest.fd, waiting);
        continue;
      }
      drop(oldest);
      return true;
    }
    return false;
  };

  for (;;) {
    auto now = std::chrono::steady_clock::now();
    int wait_ms = -1;
    if (!callers.empty()) {
      auto nearest = callers.front().deadline;
      for (const auto& c : callers) nearest = std::min(nearest, c.deadline);
      wait_ms = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(nearest - now).count()));
    }
    // Full of requests waiting for the main thread: new callers wait in the backlog meanwhile.
    // A listener that was shut down still reports its hang-up.
    const bool full = held() >= INSTANCE_CALLER_LIMIT && callers.empty();
    if (full && waiting->wake < 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    polled.clear();
    polled.push_back(pollfd{listener, static_cast<short>(full ? 0 : POLLIN), 0});
    polled.push_back(pollfd{waiting->wake, POLLIN, 0});
    for (const auto& c : callers) polled.push_back(pollfd{c.fd, POLLIN, 0});
    int ready = ::poll(polled.data(), polled.size(), wait_ms);
    if (ready < 0 && errno != EINTR) break;
    now = std::chrono::steady_clock::now();

    if (ready > 0 && polled[1].revents != 0) {
      std::uint64_t answered = 0;
      [[maybe_unused]] ssize_t n = ::read(waiting->wake, &answered, sizeof answered);
    }

    // Read the callers first: their entries line up with polled[2..].
    std::deque<Caller> still;
    for (std::size_t i = 0; i < callers.size(); ++i) {
      Caller& caller = callers[i];
      Heard heard = Heard::more;
      if (ready > 0 && polled[i + 2].revents != 0) heard = read_request(caller);
      if (heard == Heard::more && now >= caller.deadline) heard = Heard::other;
      if (hear(caller, heard)) still.push_back(std::move(caller));
    }
    callers = std::move(still);

    if (ready > 0 && polled[0].revents != 0) {
      if (full) break;  // only a hang-up is reported: shut down
      bool closed = false;
      for (bool first = true;; first = false) {
        // At the limit a place is made only for a caller that is there.
        if (held() >= INSTANCE_CALLER_LIMIT && ((!first && !has_pending_connection(listener)) || !make_room())) break;
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
          Caller caller{client, {}, std::chrono::steady_clock::now() + INSTANCE_CALLER_TIMEOUT};
          // Its request may be there already.
          if (hear(caller, read_request(caller))) callers.push_back(std::move(caller));
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // A listener that was shut down reports a hang-up and has nothing to accept.
          closed = (polled[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
          break;
        }
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: make room by letting the oldest silent caller go, or wait a little.
          if (!make_room()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          break;
        }
        closed = true;  // shut down or closed
        break;
      }
      if (closed) break;
    }
  }
  for (auto& caller : callers) drop(caller);
}

OpenAnswer ask_running_agent_to_open(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  InstanceAddress address(dir);
  if (!address.valid()) return OpenAnswer::unreachable;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return OpenAnswer::unreachable;
  // A full backlog makes connect wait; the send time limit bounds that wait too.
  timeval limit = to_timeval(timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc = 0;
  do {
    rc = ::connect(fd, address.addr(), address.size());
  } while (rc != 0 && errno == EINTR);
  OpenAnswer answer = OpenAnswer::no_answer;
  if (rc != 0) {
    // Nothing there, or a socket file that nobody listens on any more.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTSOCK || errno == ENOTDIR) {
      answer = OpenAnswer::unreachable;
    }
  } else if (send_all(fd, OPEN_REQUEST) && read_line(fd, deadline) == OPEN_ANSWER) {
    answer = OpenAnswer::answered;
  }
  ::close(fd);
  return answer;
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

void deliver_command(CommandCall call, Shell& shell, std::string_view document_url, std::string_view committed_url,
                     const std::vector<std::string>& allowed,
                     const std::function<bool(CommandCall&, Shell&)>& handler) {
  // The sending document decides, so a page that is being left is judged as itself; the
  // committed page must pass as well.
  if (!origin_allowed(document_url, allowed) || !origin_allowed(committed_url, allowed)) {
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

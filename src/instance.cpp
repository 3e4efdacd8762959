#include "instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "data_folder.h"

namespace corvane {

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

}  // namespace corvane

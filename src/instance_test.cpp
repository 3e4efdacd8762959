#include "instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib_test_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace lib_test;

// ---- Single instance ------------------------------------------------------------

TEST(InstanceTest, SecondLockOnTheSameFolderIsRefused) {
  TempDir tmp;
  fs::path dir = tmp.path() / "fresh";
  EXPECT_EQ(lock_single_instance(dir), InstanceLock::acquired);
  EXPECT_TRUE(fs::exists(dir / INSTANCE_LOCK_FILE));
  EXPECT_EQ(lock_single_instance(dir), InstanceLock::held_elsewhere);

  fs::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(lock_single_instance(file), InstanceLock::unavailable);
}

// Every accept4 of this program passes through the one defined at the end of this file: it counts
// the callers accepted and runs what a test has set, once, just before the next accept. For the
// listener that is after its poll and before it looks again at the callers it holds.
std::atomic<std::size_t> accepted_callers{0};
std::mutex before_accept_mutex;
std::function<void()> before_next_accept;

void run_before_accept() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(before_accept_mutex);
    fn.swap(before_next_accept);
  }
  if (fn) fn();
}

// Set for one test: counts from zero, and leaves nothing set behind.
class AcceptSeam {
 public:
  AcceptSeam() { clear(); }
  ~AcceptSeam() { clear(); }
  AcceptSeam(const AcceptSeam&) = delete;
  AcceptSeam& operator=(const AcceptSeam&) = delete;
  void before_next(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(before_accept_mutex);
    before_next_accept = std::move(fn);
  }
  // Waits at most ten seconds for n callers to have been accepted.
  bool wait_accepted(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (accepted_callers.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return accepted_callers.load() == n;
  }

 private:
  static void clear() {
    std::lock_guard<std::mutex> lock(before_accept_mutex);
    before_next_accept = nullptr;
    accepted_callers = 0;
  }
};

TEST(InstanceTest, SecondStartIsAnsweredAfterTheWindowIsShownRestoredAndFocused) {
  TempDir tmp;
  // The second folder's socket path is too long for a socket address of its own.
  for (fs::path dir : {tmp.path() / "short", tmp.path() / std::string(120, 'd')}) {
    SCOPED_TRACE(dir.string());
    fs::create_directories(dir);
    int listener = listen_for_second_starts(dir);
    ASSERT_GE(listener, 0);
    fs::path file = dir / INSTANCE_SOCKET_FILE;
    EXPECT_TRUE(fs::is_socket(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    FakeShell shell;
    {
      Answerer answerer(listener, shell);
      EXPECT_EQ(ask_running_agent_to_open(dir, std::chrono::seconds(30)), OpenAnswer::answered);
      EXPECT_EQ(shell.main_window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
      // Without a window there is nothing to show; the second start is answered all the same.
      shell.has_window = false;
      EXPECT_EQ(ask_running_agent_to_open(dir, std::chrono::seconds(30)), OpenAnswer::answered);
      EXPECT_EQ(shell.main_window->ops.size(), 3u);
    }
  }
}

// After an answer the listener takes the main thread's wake-up and waits for the next caller: a
// wake-up left unread would turn its loop for the rest of the agent's life. What is measured is
// the listener's CPU time, not wall time, so a loaded machine does not make the sound code fail.
TEST(InstanceTest, TheListenerRestsAfterAnAnsweredSecondStart) {
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  FakeShell shell;
  Answerer answerer(listener, shell);
  ASSERT_EQ(ask_running_agent_to_open(tmp.path(), std::chrono::seconds(30)), OpenAnswer::answered);
  const double before = answerer.cpu_seconds();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(answerer.cpu_seconds() - before, 0.2) << "the listener spun after its answer";
}

TEST(InstanceTest, OtherRequestsDoNothingAndTheNextStartIsStillAnswered) {
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  FakeShell shell;
  Answerer answerer(listener, shell);
  for (std::string_view request : {"open", "OPEN\n", "opened\n", "open now\n", ""}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (tmp.path() / INSTANCE_SOCKET_FILE).c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buffer[16];
    EXPECT_EQ(::recv(fd, buffer, sizeof buffer, 0), 0) << request;  // closed without an answer
    ::close(fd);
  }
  EXPECT_TRUE(shell.main_window->ops.empty());
  EXPECT_EQ(ask_running_agent_to_open(tmp.path(), std::chrono::seconds(30)), OpenAnswer::answered);
  EXPECT_EQ(shell.main_window->ops.size(), 3u);
}

int connect_to(const fs::path& dir) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / INSTANCE_SOCKET_FILE).c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(InstanceTest, ConnectionsThatSendNothingDelayNoSecondStart) {
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  FakeShell shell;
  Answerer answerer(listener, shell);
  // More silent connections than the agent holds at once, and one that sent half a request.
  std::vector<int> silent;
  for (std::size_t i = 0; i < INSTANCE_CALLER_LIMIT + 8; ++i) {
    int fd = connect_to(tmp.path());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  ::send(silent.back(), "op", 2, MSG_NOSIGNAL);
  // Each silent connection would hold a one-at-a-time listener for INSTANCE_CALLER_TIMEOUT.
  for (int round = 0; round < 3; ++round) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_running_agent_to_open(tmp.path(), std::chrono::seconds(30)), OpenAnswer::answered);
    EXPECT_LT(std::chrono::steady_clock::now() - started, INSTANCE_CALLER_TIMEOUT / 2);
  }
  EXPECT_EQ(shell.main_window->ops.size(), 9u);
  // A silent connection is let go at its time limit, or sooner to make room.
  char byte = 0;
  pollfd p{silent.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, static_cast<int>((INSTANCE_CALLER_TIMEOUT * 4).count())), 1);
  EXPECT_EQ(::recv(silent.back(), &byte, 1, 0), 0);
  for (int fd : silent) ::close(fd);
}

TEST(InstanceTest, NoAnswerIsReportedAfterTheTimeLimit) {
  TempDir tmp;
  // Nothing there at all.
  EXPECT_EQ(ask_running_agent_to_open(tmp.path(), std::chrono::seconds(30)), OpenAnswer::unreachable);
  // A socket file left by a killed agent refuses at once.
  leave_stale_socket(tmp.path() / INSTANCE_SOCKET_FILE);
  EXPECT_EQ(ask_running_agent_to_open(tmp.path(), std::chrono::seconds(30)), OpenAnswer::unreachable);
  // An agent that listens but never answers.
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ask_running_agent_to_open(tmp.path(), std::chrono::milliseconds(300)), OpenAnswer::no_answer);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  ::close(listener);
}

// What the agent's socket sent a caller so far, without waiting; "closed" once it hung up.
std::string heard_by(int fd) {
  std::string got;
  char buffer[64];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) got += "closed";
    return got;
  }
}

// What the agent's socket sent a caller until it hung up, waiting at most ten seconds: the
// answer and the hang-up are two steps of the agent's, and may arrive apart.
std::string heard_until_closed(int fd) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find("closed") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    got += heard_by(fd);
  }
  return got;
}

TEST(InstanceTest, ACallerWhoseLineHasArrivedIsNeverDroppedToMakeRoom) {
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  FakeShell shell;
  // A second start has sent its request; more callers than the agent holds queue up behind it
  // before the agent reads anything.
  int asking = connect_to(tmp.path());
  ASSERT_GE(asking, 0);
  ASSERT_EQ(::send(asking, "open\n", 5, MSG_NOSIGNAL), 5);
  std::vector<int> behind;
  for (std::size_t i = 0; i < INSTANCE_CALLER_LIMIT + 36; ++i) {
    int fd = connect_to(tmp.path());
    ASSERT_GE(fd, 0);
    behind.push_back(fd);
  }
  {
    Answerer answerer(listener, shell);
    pollfd p{asking, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_EQ(heard_until_closed(asking), "opened\nclosed");
    EXPECT_EQ(shell.main_window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
    // The oldest silent ones made room for the rest; the next second start gets through at once.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_running_agent_to_open(tmp.path(), std::chrono::seconds(30)), OpenAnswer::answered);
    EXPECT_LT(std::chrono::steady_clock::now() - started, INSTANCE_CALLER_TIMEOUT / 2);
  }
  ::close(asking);
  for (int fd : behind) ::close(fd);
}

// A request that arrives after the listener's poll, while it makes room for callers past the
// limit, is read before its caller could be let go: that second start is answered.
TEST(InstanceTest, ARequestArrivingWhileRoomIsMadeIsAnswered) {
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  FakeShell shell;
  AcceptSeam seam;
  std::vector<int> silent;
  std::atomic<int> queued{-1};
  {
    Answerer answerer(listener, shell);
    for (std::size_t i = 0; i < INSTANCE_CALLER_LIMIT; ++i) {
      int fd = connect_to(tmp.path());
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
    ASSERT_TRUE(seam.wait_accepted(INSTANCE_CALLER_LIMIT));
    // The listener has seen one caller past the limit and let the oldest go; before it takes
    // that caller, the next oldest asks to open and one more caller queues up behind.
    seam.before_next([&] {
      ::send(silent[1], "open\n", 5, MSG_NOSIGNAL);
      queued = connect_to(tmp.path());
    });
    int one_more = connect_to(tmp.path());
    ASSERT_GE(one_more, 0);
    EXPECT_EQ(heard_until_closed(silent[1]), "opened\nclosed");
    EXPECT_EQ(shell.main_window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_GE(queued.load(), 0);
    ::close(one_more);
  }
  if (queued.load() >= 0) ::close(queued.load());
  for (int fd : silent) ::close(fd);
}

// The listener holds at most INSTANCE_CALLER_LIMIT callers and at most MAX_INSTANCE_LINE bytes
// of a line: one caller past the limit makes the oldest silent one go at once, and a long line
// without a line feed is cut, each well before its time limit would end it.
TEST(InstanceTest, HeldCallersAndTheirLinesAreBounded) {
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  FakeShell shell;
  Answerer answerer(listener, shell);
  // Cut: the end of the stream, or a reset when unread bytes were left behind.
  const auto cut_soon = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>((INSTANCE_CALLER_TIMEOUT / 2).count())) != 1) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  };

  std::vector<int> silent;
  for (std::size_t i = 0; i < INSTANCE_CALLER_LIMIT; ++i) {
    int fd = connect_to(tmp.path());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    // Accepted in order, so the first is the oldest.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int one_more = connect_to(tmp.path());
  ASSERT_GE(one_more, 0);
  EXPECT_TRUE(cut_soon(silent.front()));
  // Only the oldest goes: the next silent one is still held, far inside its time limit.
  pollfd next{silent[1], POLLIN, 0};
  EXPECT_EQ(::poll(&next, 1, 500), 0) << "a second silent caller was let go";

  int long_line = connect_to(tmp.path());
  ASSERT_GE(long_line, 0);
  const std::string bytes(4096, 'x');
  ASSERT_EQ(::send(long_line, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  EXPECT_TRUE(cut_soon(long_line));

  ::close(one_more);
  ::close(long_line);
  for (int fd : silent) ::close(fd);
}

// A main thread that is busy: what is handed to it waits until the test runs it.
class BusyMainShell : public FakeShell {
 public:
  void run_on_main(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  // Runs what is queued, as the main thread would; gives how many ran.
  std::size_t run_queued() {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(queue_);
    }
    for (auto& job : jobs) job();
    return jobs.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(InstanceTest, OpenRequestsWaitingForTheMainThreadCountTowardTheCap) {
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  BusyMainShell shell;
  const std::size_t baseline = open_descriptors();
  Answerer answerer(listener, shell);
  const std::size_t callers = INSTANCE_CALLER_LIMIT + 40;
  std::vector<int> fds;
  for (std::size_t i = 0; i < callers; ++i) {
    int fd = connect_to(tmp.path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "open\n", 5, MSG_NOSIGNAL), 5);
    fds.push_back(fd);
  }
  // The main thread is busy: the agent holds as many requests as its cap, the rest wait in the
  // backlog, and none is let go.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shell.queued() < INSTANCE_CALLER_LIMIT && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shell.queued(), INSTANCE_CALLER_LIMIT);
  const std::size_t held = open_descriptors() - baseline - callers;
  EXPECT_LE(held, INSTANCE_CALLER_LIMIT + 1) << "the listener's wake-up descriptor aside";
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  EXPECT_EQ(::poll(polled.data(), polled.size(), 0), 0) << "a waiting caller was answered or let go";

  // The main thread answers what it holds; the agent takes the rest in turn.
  std::vector<std::string> heard(callers);
  std::size_t answered = 0;
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (answered < callers && std::chrono::steady_clock::now() < deadline) {
    if (shell.run_queued() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    answered = 0;
    for (std::size_t i = 0; i < callers; ++i) {
      if (heard[i].find("closed") == std::string::npos) heard[i] += heard_by(fds[i]);
      if (heard[i].find("closed") != std::string::npos) ++answered;
    }
  }
  for (std::size_t i = 0; i < callers; ++i) EXPECT_EQ(heard[i], "opened\nclosed") << i;
  EXPECT_EQ(shell.main_window->ops.size(), 3 * callers);
  for (int fd : fds) ::close(fd);
}

TEST(InstanceTest, TheNextLockHolderReplacesAStaleSocket) {
  TempDir tmp;
  fs::path file = tmp.path() / INSTANCE_SOCKET_FILE;
  leave_stale_socket(file);
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  FakeShell shell;
  Answerer answerer(listener, shell);
  EXPECT_EQ(ask_running_agent_to_open(tmp.path(), std::chrono::seconds(30)), OpenAnswer::answered);
  EXPECT_EQ(shell.main_window->ops.size(), 3u);
}

}  // namespace
}  // namespace corvane

// The accept4 of this program (see AcceptSeam): the system's own, with the seam around it.
extern "C" int accept4(int fd, sockaddr* __restrict addr, socklen_t* __restrict len, int flags) {
  corvane::run_before_accept();
  int client = static_cast<int>(::syscall(SYS_accept4, fd, addr, len, flags));
  if (client >= 0) ++corvane::accepted_callers;
  return client;
}

// One agent per data folder: the lock, the running agent's socket and its listener, and the
// second start's request to show the window.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "shell.h"

namespace corvane {

// The file in the data folder whose lock marks the one running agent.
inline constexpr std::string_view INSTANCE_LOCK_FILE = "agent.lock";
// The running agent's own socket beside the lock: a second start asks it to show its window.
inline constexpr std::string_view INSTANCE_SOCKET_FILE = "agent.sock";
// How long a second start waits for the running agent's answer.
inline constexpr std::chrono::milliseconds INSTANCE_ANSWER_TIMEOUT{5000};
// How long the running agent keeps a connection to its socket that has not sent its request.
inline constexpr std::chrono::milliseconds INSTANCE_CALLER_TIMEOUT{5000};
// How many connections it holds at once: those whose request is still being read and the
// "open" requests waiting for the main thread, together. The oldest of the first kind makes
// room for a new one; a caller whose request has arrived is never let go to make room. With
// every place taken by requests waiting for the main thread, new callers wait in the backlog.
inline constexpr std::size_t INSTANCE_CALLER_LIMIT = 64;

enum class InstanceLock { acquired, held_elsewhere, unavailable };

// Takes the exclusive lock on INSTANCE_LOCK_FILE in dir (a private folder, created when
// missing) and keeps it for the life of the process; the system releases it when the
// process ends. The lock file is created 0600, or narrowed to 0600. Throws FatalError when
// the folder, the way to it or the lock file is refused (see the data folder above).
InstanceLock lock_single_instance(const std::filesystem::path& dir);

// Called by the holder of the lock: replaces whatever is left at INSTANCE_SOCKET_FILE in dir
// by a listening Unix socket that only the owner may use. Gives its descriptor, or -1.
int listen_for_second_starts(const std::filesystem::path& dir);

// Answers second starts on the listening socket from the calling thread until the socket is
// shut down. Every connection is read on its own, without blocking, for at most
// INSTANCE_CALLER_TIMEOUT, so one that sends nothing delays no other. An "open" request is
// handed to the main thread, which shows window "main", restores it when minimized, focuses
// it and then answers. At most INSTANCE_CALLER_LIMIT connections are held at once.
void answer_second_starts(int listener, Shell& shell);

enum class OpenAnswer {
  answered,     // the running agent showed its window and said so
  unreachable,  // nothing listens at the socket: no request was sent
  no_answer,    // the request was sent; no answer came within the time limit
};

// Asks the agent listening at INSTANCE_SOCKET_FILE in dir to show its window, waiting at
// most timeout in all.
OpenAnswer ask_running_agent_to_open(const std::filesystem::path& dir, std::chrono::milliseconds timeout);

}  // namespace corvane

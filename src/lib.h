// Start-up, the setup hook, tray and window events, and the command dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell.h"
#include "store.h"

namespace corvane {

class Store;
struct Watcher;
struct BridgeState;

// Handles one call admitted by the shell. Returns false when the name is not one of
// the thirteen commands (nothing has been sent; the shell rejects with
// "Command {cmd} not found"); otherwise the call gets exactly one reply, now or from a task.
bool dispatch_command(CommandCall& call, Shell& shell);

// ---- Start-up -------------------------------------------------------------------

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8388608;
inline constexpr int CONTEXT_PANIC_EXIT_CODE = 101;
inline constexpr int QUIT_EXIT_CODE = 0;

// Window "main" opens at this size, in logical pixels.
struct WindowSize {
  int width;
  int height;
};
inline constexpr WindowSize MAIN_WINDOW_SIZE{1280, 860};
// How long an exit waits for the watcher to write what it has in progress: longer than a
// write may wait out another process's lock.
inline constexpr std::chrono::milliseconds FINISH_WATCHING_TIMEOUT{DB_BUSY_TIMEOUT_MS + 2000};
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

// The hooks that run installs in the application shell.
struct AppHooks {
  // Runs once when the event loop is ready and window "main" exists. Gives the fatal
  // text to write before the process ends with CONTEXT_PANIC_EXIT_CODE, or nothing.
  std::function<std::optional<std::string>(Shell&)> setup;
  std::function<void(Window&, WindowEvent&)> window_event;
  std::function<bool(CommandCall&, Shell&)> command;
  // Runs on the main thread when a termination signal ends the process.
  std::function<void(Shell&)> before_exit;
};

// The application shell as run drives it. The real one is platform/gtk_shell.cpp.
class AppPlatform {
 public:
  virtual ~AppPlatform() = default;
  // Builds the compiled-in context (configuration, page, icons, grants). Called on the
  // context thread; throws on failure.
  virtual void build_context() = 0;
  // Builds the application from the hooks and the context (opens the display). Gives an
  // error text on failure.
  virtual std::optional<std::string> build(AppHooks hooks) = 0;
  // Runs the event loop on the calling thread until an exit request; gives its code.
  virtual int run_loop() = 0;
  [[noreturn]] virtual void exit_process(int code) = 0;
};

// The program's start: builds the context on its own thread, builds the application,
// makes sure it is the one agent of its data folder and runs the event loop. Never returns.
[[noreturn]] void run(AppPlatform& platform);

// ---- Setup hook -----------------------------------------------------------------

// A start-up failure that ends the process: its text is written, the exit code is 101.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the setup hook starts; tests replace the threads' bodies and the data folder.
struct SetupDeps {
  std::function<std::variant<std::filesystem::path, std::string>()> data_dir;
  std::function<void(std::shared_ptr<Store>, std::shared_ptr<Watcher>)> watch;
  std::function<void(Shell&, std::shared_ptr<BridgeState>, std::shared_ptr<Store>, std::shared_ptr<Watcher>)>
      serve;
  static SetupDeps real();
};

// Opens the store, purges, starts the watcher and the bridge, registers the shared
// state and builds the tray. Gives the hook's error text; throws StoreError or
// FatalError for the failures that end the process.
std::optional<std::string> setup_app(Shell& shell);
std::optional<std::string> setup_app(Shell& shell, const SetupDeps& deps);

// The tray menu of the setup hook's last step.
TrayMenu tray_menu();

// ---- Tray and window events -----------------------------------------------------

void handle_tray_menu_event(Shell& shell, const std::string& id);
void handle_window_event(Window& window, WindowEvent& event);

// Before the process exits: lets the watcher write its span and presence in progress.
void finish_before_exit(Shell& shell);

// ---- The data folder --------------------------------------------------------------
//
// Only the user's own files are used or changed. A folder or file of the agent's that belongs to
// another user, or a file inside the data folder that is a symbolic link, ends start-up with a
// FatalError whose text names it (exit code 101). Modes are changed only through a descriptor
// whose owner was checked first. The data folder itself may be a link (people move their data to
// another disk), as long as the folder it names is the user's and the link is the user's or the
// system's. No other user may change the way to the data folder either: a folder on it (from "/"
// on, also above the folder a link names) that belongs to another user than root, or that others
// or a group not the user's alone may write without the sticky bit, or a link on it of another
// user, ends start-up the same way, naming the data folder.

// Makes dir a folder only its owner may use: missing folders on the way are created
// owner-only, and an existing dir that group or others may use is narrowed to its owner.
// Gives false when dir is not a folder afterwards. Throws FatalError when dir (or the link at
// its place) belongs to another user; nothing is changed then.
bool make_private_folder(const std::filesystem::path& dir);

// Makes file (a regular file) readable and writable by its owner only: created empty with
// mode 0600 when create is set and it is missing, narrowed when group or others may use it.
// Throws FatalError when it is a symbolic link or belongs to another user.
void make_private_file(const std::filesystem::path& file, bool create);

// Prepares the data folder for the store: the way to it checked, the folder as
// make_private_folder leaves it, activity.db created 0600 (its journals narrowed) after the
// checks above. Gives the folder's
// path with every link resolved, so the database is opened without following any link.
// Throws FatalError for what is refused.
std::filesystem::path prepare_data_folder(const std::filesystem::path& dir);

// ---- Single instance ------------------------------------------------------------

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

// ---- Who may call the commands --------------------------------------------------

inline constexpr std::string_view OWN_ORIGIN = "corvane://localhost";
inline constexpr std::string_view DEV_SERVER_ORIGIN = "http://localhost:3030";

struct Origin {
  std::string scheme;  // lower-case
  std::string host;    // lower-case
  int port = -1;       // -1: none; the default port of http and https is filled in
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute address with an authority ("scheme://host[:port]..."), or nothing.
std::optional<Origin> parse_origin(std::string_view url);

// True when the origin of page_url is exactly one of the allowed origins.
bool origin_allowed(std::string_view page_url, const std::vector<std::string>& allowed);

// Hands a call to the handler when both the document that sent it (document_url, the address
// the sending document itself reported) and the page the window last committed to
// (committed_url) are at allowed origins; otherwise rejects it with "Command {cmd} not allowed
// by ACL". A name the handler does not know gets "Command {cmd} not found". A handler that
// throws gets its text as the rejection.
void deliver_command(CommandCall call, Shell& shell, std::string_view document_url, std::string_view committed_url,
                     const std::vector<std::string>& allowed,
                     const std::function<bool(CommandCall&, Shell&)>& handler);

}  // namespace corvane

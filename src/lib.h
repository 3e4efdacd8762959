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

#include "data_folder.h"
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

}  // namespace corvane

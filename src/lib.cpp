#include "lib.h"

#include <pthread.h>

#include <cstdlib>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "bridge.h"
#include "data_folder.h"
#include "instance.h"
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

  // The shell makes the web engine's folders beside the data folder: a way to them that is
  // refused is the data folder's way too, and then the refusal names the data folder.
  if (auto dir = platform::app_data_dir(); std::holds_alternative<std::filesystem::path>(dir)) {
    try {
      check_the_way_to(std::get<std::filesystem::path>(dir));
    } catch (const FatalError& e) {
      fatal(platform, e.what());
    }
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

}  // namespace corvane

/*
 * Tests run, setup_app and the tray and window handlers against a fake shell and the FakePlatform
 * defined here. Tray and window tests call the handlers directly and read back the window
 * operations and exit codes the fakes record. Setup tests call setup_app with probe deps, so the
 * watcher and bridge thread bodies only report the shared pointers they receive. Start-up tests
 * use FakePlatform, whose exit_process throws Exited; run_and_catch turns that into a return code,
 * and RunTest points XDG_DATA_HOME at a fresh temporary folder for each test.
 */
#include "lib.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "bridge.h"
#include "lib_test_fixture.h"
#include "store.h"
#include "watcher.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace lib_test;

// ---- Tray and window events -----------------------------------------------------

TEST(TrayTest, MenuHasTheThreeItemsInOrder) {
  // Only "pause" is a check item, and it starts unchecked; every item's id is what
  // handle_tray_menu_event compares against.
  TrayMenu menu = tray_menu();
  EXPECT_EQ(menu.id, "main");
  EXPECT_TRUE(menu.menu_on_left_click);
  ASSERT_EQ(menu.items.size(), 3u);
  EXPECT_EQ(menu.items[0].id, "open");
  EXPECT_EQ(menu.items[0].text, "Open Corvane");
  EXPECT_FALSE(menu.items[0].is_check);
  EXPECT_EQ(menu.items[1].id, "pause");
  EXPECT_EQ(menu.items[1].text, "Pause tracking");
  EXPECT_TRUE(menu.items[1].is_check);
  EXPECT_FALSE(menu.items[1].checked);
  EXPECT_EQ(menu.items[2].id, "quit");
  EXPECT_EQ(menu.items[2].text, "Quit");
  EXPECT_FALSE(menu.items[2].is_check);
}

// The handler loads the flag and stores its negation, so a click always yields the opposite of
// whatever value the flag holds at that moment.
TEST(TrayTest, PauseInvertsTheFlagWhateverSetItLast) {
  FakeShell shell;
  auto watcher = std::make_shared<Watcher>();
  shell.state().manage<Watcher>(watcher);

  handle_tray_menu_event(shell, "pause");
  EXPECT_TRUE(watcher->paused.load());
  handle_tray_menu_event(shell, "pause");
  EXPECT_FALSE(watcher->paused.load());

  // The page paused tracking; the next click resumes it.
  watcher->paused.store(true);
  // The flag was set outside the tray, as the page would set it, and one click still clears it.
  handle_tray_menu_event(shell, "pause");
  EXPECT_FALSE(watcher->paused.load());
  // Pausing never requests an exit.
  EXPECT_TRUE(shell.exits.empty());
}

TEST(TrayTest, OpenShowsThenFocusesEvenWhenShowFails) {
  FakeShell shell;
  // The handler ignores how show turns out and always goes on to set_focus.
  shell.main_window->fail = true;
  handle_tray_menu_event(shell, "open");
  EXPECT_EQ(shell.main_window->ops, (std::vector<std::string>{"show", "focus"}));

  // With no window "main", the guard in the handler skips both calls, so the recorded operations
  // stay at two.
  shell.has_window = false;
  handle_tray_menu_event(shell, "open");  // no window: nothing happens
  EXPECT_EQ(shell.main_window->ops.size(), 2u);
}

TEST(TrayTest, OtherIdsDoNothing) {
  FakeShell shell;
  auto watcher = std::make_shared<Watcher>();
  shell.state().manage<Watcher>(watcher);
  // Ids are compared exactly: a change of case, a trailing space, the empty string and the menu's
  // own id all fall through every branch.
  for (const char* id : {"Pause", "QUIT", "open ", "", "main"}) handle_tray_menu_event(shell, id);
  EXPECT_FALSE(watcher->paused.load());
  EXPECT_TRUE(shell.exits.empty());
  EXPECT_TRUE(shell.main_window->ops.empty());
}

TEST(TrayTest, QuitRequestsExitZero) {
  // With no Watcher managed, finish_before_exit finds nothing to wait for, and request_exit
  // records QUIT_EXIT_CODE, which is 0.
  FakeShell shell;  // no watcher registered: nothing to finish
  handle_tray_menu_event(shell, "quit");
  EXPECT_EQ(shell.exits, (std::vector<int>{0}));
}

TEST(TrayTest, QuitLetsTheWatcherFinishBeforeExiting) {
  FakeShell shell;
  auto watcher = std::make_shared<Watcher>();
  shell.state().manage<Watcher>(watcher);
  // Stands in for the watcher thread's closing steps.
  std::atomic<bool> exit_seen_when_finishing{false};
  // This thread plays the watcher's side. It waits for finish_requested, notes whether an exit was
  // already requested, then sets finished and notifies the waiting caller.
  std::thread closer([&] {
    std::unique_lock<std::mutex> lock(watcher->finish_mutex);
    watcher->finish_cv.wait(lock, [&] { return watcher->finish_requested; });
    exit_seen_when_finishing = !shell.exits.empty();
    watcher->finished = true;
    watcher->finish_cv.notify_all();
  });
  handle_tray_menu_event(shell, "quit");
  closer.join();
  // False shows that finish_before_exit completes before request_exit, the order
  // handle_tray_menu_event keeps.
  EXPECT_FALSE(exit_seen_when_finishing.load());
  EXPECT_EQ(shell.exits, (std::vector<int>{0}));
}

TEST(WindowEventTest, CloseRequestHidesAndPreventsTheClose) {
  FakeWindow window;
  // The result of hide is ignored, so prevent_close is called even when hiding fails.
  window.fail = true;  // a failed hide still prevents the close
  bool prevented = false;
  WindowEvent close{WindowEvent::Kind::close_requested, [&] { prevented = true; }};
  handle_window_event(window, close);
  EXPECT_EQ(window.ops, (std::vector<std::string>{"hide"}));
  EXPECT_TRUE(prevented);

  // Any kind other than close_requested returns before hide, so this event's callback never runs
  // and prevented stays true.
  WindowEvent other{WindowEvent::Kind::other, [&] { prevented = false; }};
  handle_window_event(window, other);
  EXPECT_EQ(window.ops.size(), 1u);
  EXPECT_TRUE(prevented);
}

// ---- Setup hook -----------------------------------------------------------------

TEST(SetupTest, DataDirErrorIsReturnedBeforeAnythingStarts) {
  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  // setup_app returns the error alternative of data_dir unchanged, before it prepares a folder,
  // starts a thread or registers anything.
  auto error = setup_app(shell, probe_deps(std::string("no home directory"), probe));
  EXPECT_EQ(error, std::optional<std::string>("no home directory"));
  EXPECT_EQ(probe->watch_calls.load(), 0);
  EXPECT_EQ(probe->serve_calls.load(), 0);
  EXPECT_EQ(shell.state().get<Store>(), nullptr);
  EXPECT_FALSE(shell.tray.has_value());
}

TEST(SetupTest, OpensPurgesStartsRegistersAndBuildsTheTray) {
  TempDir tmp;
  fs::path dir = tmp.path() / "data" / "com.corvane.desktop";
  const std::int64_t now = now_ms();
  // One day in milliseconds: 24 × 60 × 60 × 1000 = 86400000.
  const std::int64_t day = 86400000;
  {
    fs::create_directories(dir);
    auto store = Store::open(dir);
    // A span nine days old and another one day old; after the purge only the newer one should
    // remain.
    store->insert_span(day_key(now - 9 * day), "Old", "old", "old", now - 9 * day, now - 9 * day + 60000);
    store->insert_span(day_key(now - day), "New", "new", "new", now - day, now - day + 60000);
  }

  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  // These futures are fulfilled by the probe's watch and serve bodies on the detached threads; the
  // waits below give up after 10 s.
  auto watched = probe->watched.get_future();
  auto served = probe->served.get_future();
  ASSERT_EQ(setup_app(shell, probe_deps(dir, probe)), std::nullopt);

  EXPECT_TRUE(fs::exists(dir / "activity.db"));
  // The purge in setup_app removed the nine-day-old span and kept the one-day-old span.
  EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM spans"), 1);

  auto store = shell.state().get<Store>();
  auto watcher = shell.state().get<Watcher>();
  auto bridge = shell.state().get<BridgeState>();
  ASSERT_NE(store, nullptr);
  ASSERT_NE(watcher, nullptr);
  ASSERT_NE(bridge, nullptr);
  EXPECT_FALSE(watcher->paused.load());
  EXPECT_EQ(watcher->last_sample_ts.load(), 0);

  ASSERT_EQ(watched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The threads must receive the same store, watcher and bridge that were registered in the shell
  // state.
  auto [watch_store, watch_status] = watched.get();
  EXPECT_EQ(watch_store, store);
  EXPECT_EQ(watch_status, watcher);
  EXPECT_EQ(served.get(), bridge);

  ASSERT_TRUE(shell.tray.has_value());
  EXPECT_EQ(shell.tray->id, "main");
  // This is the callback given to build_tray. It forwards to handle_tray_menu_event with the
  // captured shell, so it flips the registered watcher.
  shell.tray_callback("pause");
  EXPECT_TRUE(watcher->paused.load());
}

// A purge that fails (a trigger that overflows on the delete of spans) is one line on the
// standard error stream; the start goes on with the old rows kept.
TEST(SetupTest, AFailedPurgeIsOneLineAndTheStartGoesOn) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "com.corvane.desktop";
  const std::int64_t old = now_ms() - 9 * 86400000LL;
  {
    fs::create_directories(dir);
    Store::open(dir)->insert_span(day_key(old), "Old", "old", "old", old, old + 60000);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "activity.db").c_str(), &db), SQLITE_OK);
    // The trigger runs before any delete on spans. SQLite's sum() raises "integer overflow" when
    // INT64 max plus 1 cannot be held, so purge_older_than fails with a StoreError.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER failing_purge BEFORE DELETE ON spans"
                           " BEGIN SELECT sum(v) FROM (SELECT 9223372036854775807 AS v UNION ALL SELECT 1); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  auto watched = probe->watched.get_future();
  testing::internal::CaptureStderr();
  std::optional<std::string> error;
  // Any throw becomes an error text, so the assertion below reports it.
  try {
    error = setup_app(shell, probe_deps(dir, probe));
  } catch (const std::exception& e) {
    error = std::string("threw: ") + e.what();
  }
  // setup_app catches the StoreError and writes its text as one line, then carries on.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "purge old records: integer overflow\n");
  ASSERT_EQ(error, std::nullopt);
  EXPECT_NE(shell.state().get<Store>(), nullptr);
  EXPECT_TRUE(shell.tray.has_value());
  EXPECT_EQ(watched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM spans"), 1);
}

TEST(SetupTest, TrayFailureIsTheHooksErrorAfterRegistration) {
  TempDir tmp;
  FakeShell shell;
  shell.tray_error = "tray image: bad PNG";
  auto probe = std::make_shared<SetupProbe>();
  auto watched = probe->watched.get_future();
  // build_tray is the last step, so its error is returned after the store, watcher and bridge are
  // already managed and the watcher thread has started.
  EXPECT_EQ(setup_app(shell, probe_deps(tmp.path(), probe)), std::optional<std::string>("tray image: bad PNG"));
  EXPECT_NE(shell.state().get<Store>(), nullptr);
  EXPECT_NE(shell.state().get<Watcher>(), nullptr);
  EXPECT_NE(shell.state().get<BridgeState>(), nullptr);
  EXPECT_EQ(watched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SetupTest, StoreThatCannotOpenThrows) {
  TempDir tmp;
  fs::path file = tmp.path() / "not-a-dir";
  // A regular file stands where the data folder should be, so setup_app throws before it starts
  // any thread.
  std::ofstream(file) << "x";
  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  EXPECT_THROW(setup_app(shell, probe_deps(file, probe)), StoreError);
  EXPECT_EQ(probe->watch_calls.load(), 0);
}

// ---- Start-up -------------------------------------------------------------------

struct Exited {
  // The exit code that FakePlatform::exit_process throws in place of ending the test process. This
  // keeps the [[noreturn]] promise while letting run_and_catch return the code.
  int code;
};

class FakePlatform : public AppPlatform {
 public:
  bool context_throws = false;
  std::optional<std::string> build_error;
  int loop_code = 0;
  bool loop_ran = false;
  bool context_on_other_thread = false;
  std::size_t context_stack = 0;
  AppHooks hooks;

  void build_context() override {
    if (context_throws) throw std::runtime_error("no page");
    pthread_attr_t attr;
    // pthread_getattr_np reads the stack size of the thread actually running, which shows whether
    // run's pthread_attr_setstacksize took effect.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &context_stack);
    pthread_attr_destroy(&attr);
    context_on_other_thread = true;
  }
  std::optional<std::string> build(AppHooks h) override {
    // The hooks are kept so tests can call setup after run has already ended through Exited.
    hooks = std::move(h);
    return build_error;
  }
  int run_loop() override {
    loop_ran = true;
    // run passes this value to exit_process, so run_and_catch returns it.
    return loop_code;
  }
  [[noreturn]] void exit_process(int code) override { throw Exited{code}; }
};

int run_and_catch(FakePlatform& platform) {
  try {
    run(platform);
  } catch (const Exited& e) {
    return e.code;
  }
  return -1;
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous XDG_DATA_HOME is saved so TearDown can restore it. TearDown also clears
    // CORVANE_BRIDGE_PORT, which one test sets.
    old_ = std::getenv("XDG_DATA_HOME") ? std::optional<std::string>(std::getenv("XDG_DATA_HOME")) : std::nullopt;
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::unsetenv("CORVANE_BRIDGE_PORT");
  }
  TempDir tmp_;
  std::optional<std::string> old_;
};

TEST_F(RunTest, ContextFailureWritesOneLineAndExits101) {
  FakePlatform platform;
  platform.context_throws = true;
  testing::internal::CaptureStderr();
  // The context thread catches "no page" and run's fatal writes a single line, then throws Exited
  // with 101 before build is ever called.
  EXPECT_EQ(run_and_catch(platform), 101);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "the generated context failed during creation: no page\n");
  EXPECT_FALSE(platform.loop_ran);
}

TEST_F(RunTest, BuildFailureExits101WithTheShellsError) {
  FakePlatform platform;
  platform.build_error = "cannot open display";
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_and_catch(platform), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error while running application: cannot open display\n");
  EXPECT_FALSE(platform.loop_ran);
}

TEST_F(RunTest, BuildsTheContextOnAThreadWithAnEightMegabyteStackThenRunsTheLoop) {
  FakePlatform platform;
  platform.loop_code = 7;
  EXPECT_EQ(run_and_catch(platform), 7);
  EXPECT_TRUE(platform.context_on_other_thread);
  // GE rather than EQ, because the system may round the requested stack size up.
  EXPECT_GE(platform.context_stack, CONTEXT_THREAD_STACK_BYTES);
  EXPECT_TRUE(platform.loop_ran);
  EXPECT_TRUE(platform.hooks.setup && platform.hooks.window_event && platform.hooks.command &&
              platform.hooks.before_exit);
}

TEST_F(RunTest, SetupHookFailuresGiveTheirFatalTexts) {
  FakePlatform platform;
  // run ends with the loop's code 0 and leaves the hooks in place; setup is then called directly
  // with fresh shells.
  EXPECT_EQ(run_and_catch(platform), 0);
  ASSERT_TRUE(platform.hooks.setup);

  // A data folder that cannot be resolved is the hook's own error.
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  FakeShell unresolved;
  auto text = platform.hooks.setup(unresolved);
  // HOME is restored right away so the later steps see it again.
  if (home) ::setenv("HOME", home->c_str(), 1);
  EXPECT_EQ(text, std::optional<std::string>("Failed to setup app: error encountered during setup hook: "
                                             "neither XDG_DATA_HOME nor HOME is set"));
  EXPECT_EQ(unresolved.state().get<Store>(), nullptr);
  EXPECT_FALSE(unresolved.tray.has_value());

  // A store that cannot be opened ends start-up with the store's text.
  fs::path data = tmp_.path() / "blocked";
  fs::create_directories(data);
  // A file at the data folder's path makes the store fail to open. The hook returns the
  // exception's text without a prefix, so it starts with "open activity db".
  std::ofstream(data / "com.corvane.desktop") << "not a folder";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  FakeShell no_store;
  text = platform.hooks.setup(no_store);
  ASSERT_TRUE(text.has_value());
  // rfind from position 0 checks that the text starts with the given prefix.
  EXPECT_EQ(text->rfind("open activity db", 0), 0u) << *text;
  EXPECT_EQ(no_store.state().get<Watcher>(), nullptr);
}

TEST_F(RunTest, SecondAgentAsksTheFirstThroughItsSocketAndNeverTheBridgePort) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
  // The test takes the lock and listens as the first agent would, so run finds the lock held
  // elsewhere.
  ASSERT_EQ(lock_single_instance(data), InstanceLock::acquired);
  int listener = listen_for_second_starts(data);
  ASSERT_GE(listener, 0);
  FakeShell first_agent;
  Answerer answerer(listener, first_agent);
  SilentPortHolder other_program;
  ::setenv("CORVANE_BRIDGE_PORT", std::to_string(other_program.port()).c_str(), 1);

  FakePlatform platform;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_and_catch(platform), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(platform.loop_ran);
  // Show, unminimize and focus come from the answering side; the tray's "open" does only show and
  // focus.
  EXPECT_EQ(first_agent.main_window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_FALSE(other_program.heard_anything());
  // The second start exits before any setup hook runs, so no database is created.
  EXPECT_FALSE(fs::exists(data / "activity.db"));
}

TEST_F(RunTest, SecondAgentSaysSoWhenTheFirstDoesNotAnswerAndExitsZero) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
  ASSERT_EQ(lock_single_instance(data), InstanceLock::acquired);
  // Nobody answers, so run writes a single "did not answer" line with the timeout rounded up to
  // whole seconds, then exits with 0.
  int listener = listen_for_second_starts(data);  // listens, never answers
  ASSERT_GE(listener, 0);
  FakePlatform platform;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_and_catch(platform), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("did not answer"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_FALSE(platform.loop_ran);
  EXPECT_FALSE(fs::exists(data / "activity.db"));
  ::close(listener);
}

TEST_F(RunTest, ARefusedLockFileEndsTheStartWithOneLineNamingItAndExitCode101) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
  fs::create_directories(data);
  // A symbolic link in place of the lock file makes lock_single_instance throw FatalError, which
  // run turns into one line and code 101.
  fs::create_symlink(tmp_.path() / "elsewhere", data / INSTANCE_LOCK_FILE);
  FakePlatform platform;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_and_catch(platform), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Corvane Desktop will not use " + (data / INSTANCE_LOCK_FILE).string() + ": it is a symbolic link\n");
  EXPECT_FALSE(platform.loop_ran);
  // The link's target is never created, so the link was not followed.
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(data / "activity.db"));
}

TEST_F(RunTest, ARefusedDatabaseIsTheSetupHooksFatalText) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
  fs::create_directories(data);
  // Start-up still succeeds here; the refusal of the linked database comes only from the setup
  // hook, as the exception's bare text.
  fs::create_symlink(tmp_.path() / "elsewhere.db", data / "activity.db");
  FakePlatform platform;
  EXPECT_EQ(run_and_catch(platform), 0);
  ASSERT_TRUE(platform.loop_ran);
  // The hook starts a detached answering thread that holds a reference to this shell, so the shell
  // must outlive the test.
  static FakeShell shell;  // the answering thread outlives this test
  auto text = platform.hooks.setup(shell);
  EXPECT_EQ(text, "Corvane Desktop will not use " + (data / "activity.db").string() + ": it is a symbolic link");
  EXPECT_EQ(shell.state().get<Store>(), nullptr);
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere.db"));
}

TEST_F(RunTest, TheAgentThatTakesTheLockAnswersFromItsSetupHook) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
  fs::create_directories(data);
  // Even with a leftover socket file in place, the agent takes the lock, listens and runs its
  // loop.
  leave_stale_socket(data / INSTANCE_SOCKET_FILE);
  FakePlatform platform;
  EXPECT_EQ(run_and_catch(platform), 0);
  ASSERT_TRUE(platform.loop_ran);
  // Start-up already listens; the answers begin with the setup hook, once the window exists.
  // The hook fails here (no data folder) after the answers began, so nothing else starts.
  static FakeShell shell;  // the answering thread outlives this test
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // The hook starts answering before setup_app fails on the missing data folder, so second starts
  // are still answered.
  auto error = platform.hooks.setup(shell);
  if (home) ::setenv("HOME", home->c_str(), 1);
  EXPECT_TRUE(error.has_value());
  EXPECT_EQ(ask_running_agent_to_open(data, std::chrono::seconds(30)), OpenAnswer::answered);
  EXPECT_EQ(shell.main_window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

}  // namespace
}  // namespace corvane

#include "lib.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge.h"
#include "store.h"
#include "watcher.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class FakeWindow : public Window {
 public:
  std::vector<std::string> ops;
  bool fail = false;
  bool show() override { return record("show"); }
  bool hide() override { return record("hide"); }
  bool unminimize() override { return record("unminimize"); }
  bool set_focus() override { return record("focus"); }
  std::optional<Url> url() override { return Url{"/index.html", std::nullopt}; }
  bool eval(const std::string& script) override { return record("eval " + script); }

 private:
  bool record(std::string op) {
    ops.push_back(std::move(op));
    return !fail;
  }
};

class FakeShell : public Shell {
 public:
  std::shared_ptr<FakeWindow> main_window = std::make_shared<FakeWindow>();
  bool has_window = true;
  StateRegistry registry;
  TaskRuntime runtime{1};
  std::vector<int> exits;
  std::optional<TrayMenu> tray;
  std::function<void(const std::string&)> tray_callback;
  std::optional<std::string> tray_error;

  std::shared_ptr<Window> window(std::string_view label) override {
    if (label != "main" || !has_window) return nullptr;
    return main_window;
  }
  StateRegistry& state() override { return registry; }
  TaskRuntime& tasks() override { return runtime; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void request_exit(int code) override { exits.push_back(code); }
  std::optional<std::string> build_tray(const TrayMenu& menu,
                                        std::function<void(const std::string&)> on_event) override {
    if (tray_error) return tray_error;
    tray = menu;
    tray_callback = std::move(on_event);
    return std::nullopt;
  }
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvane-lib-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- Tray and window events -----------------------------------------------------

TEST(TrayTest, MenuHasTheThreeItemsInOrder) {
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
  handle_tray_menu_event(shell, "pause");
  EXPECT_FALSE(watcher->paused.load());
  EXPECT_TRUE(shell.exits.empty());
}

TEST(TrayTest, OpenShowsThenFocusesEvenWhenShowFails) {
  FakeShell shell;
  shell.main_window->fail = true;
  handle_tray_menu_event(shell, "open");
  EXPECT_EQ(shell.main_window->ops, (std::vector<std::string>{"show", "focus"}));

  shell.has_window = false;
  handle_tray_menu_event(shell, "open");  // no window: nothing happens
  EXPECT_EQ(shell.main_window->ops.size(), 2u);
}

TEST(TrayTest, OtherIdsDoNothing) {
  FakeShell shell;
  auto watcher = std::make_shared<Watcher>();
  shell.state().manage<Watcher>(watcher);
  for (const char* id : {"Pause", "QUIT", "open ", "", "main"}) handle_tray_menu_event(shell, id);
  EXPECT_FALSE(watcher->paused.load());
  EXPECT_TRUE(shell.exits.empty());
  EXPECT_TRUE(shell.main_window->ops.empty());
}

TEST(TrayTest, QuitRequestsExitZero) {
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
  std::thread closer([&] {
    std::unique_lock<std::mutex> lock(watcher->finish_mutex);
    watcher->finish_cv.wait(lock, [&] { return watcher->finish_requested; });
    exit_seen_when_finishing = !shell.exits.empty();
    watcher->finished = true;
    watcher->finish_cv.notify_all();
  });
  handle_tray_menu_event(shell, "quit");
  closer.join();
  EXPECT_FALSE(exit_seen_when_finishing.load());
  EXPECT_EQ(shell.exits, (std::vector<int>{0}));
}

TEST(WindowEventTest, CloseRequestHidesAndPreventsTheClose) {
  FakeWindow window;
  window.fail = true;  // a failed hide still prevents the close
  bool prevented = false;
  WindowEvent close{WindowEvent::Kind::close_requested, [&] { prevented = true; }};
  handle_window_event(window, close);
  EXPECT_EQ(window.ops, (std::vector<std::string>{"hide"}));
  EXPECT_TRUE(prevented);

  WindowEvent other{WindowEvent::Kind::other, [&] { prevented = false; }};
  handle_window_event(window, other);
  EXPECT_EQ(window.ops.size(), 1u);
  EXPECT_TRUE(prevented);
}

// ---- Setup hook -----------------------------------------------------------------

struct SetupProbe {
  std::promise<std::pair<std::shared_ptr<Store>, std::shared_ptr<Watcher>>> watched;
  std::promise<std::shared_ptr<BridgeState>> served;
  std::atomic<int> watch_calls{0};
  std::atomic<int> serve_calls{0};
};

SetupDeps probe_deps(std::variant<fs::path, std::string> dir, std::shared_ptr<SetupProbe> probe) {
  SetupDeps deps;
  deps.data_dir = [dir] { return dir; };
  deps.watch = [probe](std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher) {
    probe->watch_calls++;
    probe->watched.set_value({store, watcher});
  };
  deps.serve = [probe](Shell&, std::shared_ptr<BridgeState> bridge, std::shared_ptr<Store>,
                       std::shared_ptr<Watcher>) {
    probe->serve_calls++;
    probe->served.set_value(bridge);
  };
  return deps;
}

TEST(SetupTest, DataDirErrorIsReturnedBeforeAnythingStarts) {
  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  auto error = setup_app(shell, probe_deps(std::string("no home directory"), probe));
  EXPECT_EQ(error, std::optional<std::string>("no home directory"));
  EXPECT_EQ(probe->watch_calls.load(), 0);
  EXPECT_EQ(probe->serve_calls.load(), 0);
  EXPECT_EQ(shell.state().get<Store>(), nullptr);
  EXPECT_FALSE(shell.tray.has_value());
}

std::int64_t count_rows(const fs::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.string().c_str(), &handle);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr);
  std::int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return n;
}

TEST(SetupTest, OpensPurgesStartsRegistersAndBuildsTheTray) {
  TempDir tmp;
  fs::path dir = tmp.path() / "data" / "com.corvane.desktop";
  const std::int64_t now = now_ms();
  const std::int64_t day = 86400000;
  {
    fs::create_directories(dir);
    auto store = Store::open(dir);
    store->insert_span(day_key(now - 9 * day), "Old", "old", "old", now - 9 * day, now - 9 * day + 60000);
    store->insert_span(day_key(now - day), "New", "new", "new", now - day, now - day + 60000);
  }

  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  auto watched = probe->watched.get_future();
  auto served = probe->served.get_future();
  ASSERT_EQ(setup_app(shell, probe_deps(dir, probe)), std::nullopt);

  EXPECT_TRUE(fs::exists(dir / "activity.db"));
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
  auto [watch_store, watch_status] = watched.get();
  EXPECT_EQ(watch_store, store);
  EXPECT_EQ(watch_status, watcher);
  EXPECT_EQ(served.get(), bridge);

  ASSERT_TRUE(shell.tray.has_value());
  EXPECT_EQ(shell.tray->id, "main");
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
  try {
    error = setup_app(shell, probe_deps(dir, probe));
  } catch (const std::exception& e) {
    error = std::string("threw: ") + e.what();
  }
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
  EXPECT_EQ(setup_app(shell, probe_deps(tmp.path(), probe)), std::optional<std::string>("tray image: bad PNG"));
  EXPECT_NE(shell.state().get<Store>(), nullptr);
  EXPECT_NE(shell.state().get<Watcher>(), nullptr);
  EXPECT_NE(shell.state().get<BridgeState>(), nullptr);
  EXPECT_EQ(watched.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SetupTest, StoreThatCannotOpenThrows) {
  TempDir tmp;
  fs::path file = tmp.path() / "not-a-dir";
  std::ofstream(file) << "x";
  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  EXPECT_THROW(setup_app(shell, probe_deps(file, probe)), StoreError);
  EXPECT_EQ(probe->watch_calls.load(), 0);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Sets a permissive umask for the scope: the modes under test come from the agent, not from it.
class WideUmask {
 public:
  WideUmask() : old_(::umask(0)) {}
  ~WideUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DataFolderTest, ANewFolderAndItsDatabaseAreTheOwnersOnly) {
  WideUmask umask_zero;
  TempDir tmp;
  fs::path dir = tmp.path() / "missing" / "com.corvane.desktop";
  ASSERT_EQ(lock_single_instance(dir), InstanceLock::acquired);
  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  ASSERT_EQ(setup_app(shell, probe_deps(dir, probe)), std::nullopt);
  EXPECT_EQ(mode_of(tmp.path() / "missing"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
  EXPECT_EQ(mode_of(dir / INSTANCE_LOCK_FILE), 0600u);
  // The store works in the file made for it.
  shell.state().get<Store>()->set_bridge_key("k");
  EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM settings"), 1);
}

TEST(DataFolderTest, WiderModesOfAnExistingFolderAndDatabaseAreNarrowed) {
  WideUmask umask_zero;
  TempDir tmp;
  fs::path dir = tmp.path() / "com.corvane.desktop";
  {
    fs::create_directories(dir);
    auto store = Store::open(dir);
    store->set_bridge_key("kept");
  }
  std::ofstream(dir / "activity.db-journal") << "";
  std::ofstream(dir / "notes.txt") << "not the agent's";
  ::chmod(dir.c_str(), 0775);
  ::chmod((dir / "activity.db").c_str(), 0664);
  ::chmod((dir / "activity.db-journal").c_str(), 0666);
  ::chmod((dir / "notes.txt").c_str(), 0644);
  ::chmod(tmp.path().c_str(), 0755);

  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  ASSERT_EQ(setup_app(shell, probe_deps(dir, probe)), std::nullopt);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "activity.db-journal"), 0600u);
  EXPECT_EQ(mode_of(dir / "notes.txt"), 0644u);  // only the agent's own files
  EXPECT_EQ(mode_of(tmp.path()), 0755u);         // and nothing above the data folder
  EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM settings"), 1);

  // A folder that is already narrower stays as it is.
  ::chmod(dir.c_str(), 0500);
  EXPECT_TRUE(make_private_folder(dir));
  EXPECT_EQ(mode_of(dir), 0500u);
  ::chmod(dir.c_str(), 0700);
  // A file where the folder belongs is left alone.
  EXPECT_FALSE(make_private_folder(dir / "notes.txt"));
  EXPECT_EQ(mode_of(dir / "notes.txt"), 0644u);
}

// Modes open to the group alone are narrowed as much as modes open to everyone.
TEST(DataFolderTest, ModesOpenToTheGroupOnlyAreNarrowedToo) {
  WideUmask umask_zero;
  struct Row {
    const char* name;
    mode_t folder, database, journal, lock;
  };
  const Row rows[] = {{"read and write for the group", 0770, 0660, 0660, 0660},
                      {"read for the group", 0750, 0640, 0640, 0640},
                      {"search for the group", 0710, 0610, 0620, 0620}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    fs::path dir = tmp.path() / "com.corvane.desktop";
    {
      fs::create_directories(dir);
      Store::open(dir)->set_bridge_key("kept");
    }
    std::ofstream(dir / "activity.db-journal") << "";
    std::ofstream(dir / INSTANCE_LOCK_FILE) << "";
    ::chmod((dir / "activity.db").c_str(), row.database);
    ::chmod((dir / "activity.db-journal").c_str(), row.journal);
    ::chmod((dir / INSTANCE_LOCK_FILE).c_str(), row.lock);
    ::chmod(dir.c_str(), row.folder);

    ASSERT_EQ(lock_single_instance(dir), InstanceLock::acquired);
    FakeShell shell;
    ASSERT_EQ(setup_app(shell, probe_deps(dir, std::make_shared<SetupProbe>())), std::nullopt);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
    EXPECT_EQ(mode_of(dir / "activity.db-journal"), 0600u);
    EXPECT_EQ(mode_of(dir / INSTANCE_LOCK_FILE), 0600u);
  }
}

// ---- Owners and links -------------------------------------------------------------

// Another user of the machine; files become theirs through chown, which only root may do.
constexpr uid_t OTHER_UID = 65534;

void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), OTHER_UID, OTHER_UID), 0) << path; }

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// What a start does to its data folder, in its order: the lock, then the setup hook. Gives the
// text of the refusal, or nothing when the agent started; the store is in shell then.
std::optional<std::string> start_on(const fs::path& dir, FakeShell& shell) {
  try {
    if (lock_single_instance(dir) != InstanceLock::acquired) return "not locked";
    auto error = setup_app(shell, probe_deps(dir, std::make_shared<SetupProbe>()));
    if (error) return "setup: " + *error;
  } catch (const FatalError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// One row: base is a fresh folder, dir (base/"data"/"com.corvane.desktop") the data folder.
struct FolderCase {
  const char* name;
  bool other_user;  // needs root, to give files away
  std::function<void(const fs::path& base, const fs::path& dir)> arrange;
  // The refused file (relative to base) and why, or nullptr when the start works.
  const char* refused;
  const char* reason;
  std::function<void(const fs::path& base, const fs::path& dir)> verify;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

const char* const THEIRS = "it belongs to another user (uid 65534)";
const char* const LINK = "it is a symbolic link";

void make_data_parent(const fs::path& dir) { fs::create_directories(dir.parent_path()); }

const FolderCase FOLDER_CASES[] = {
    {"FreshFolder", false, [](const fs::path&, const fs::path&) {}, nullptr, nullptr,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir), 0700u);
       EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
       EXPECT_EQ(mode_of(dir / "agent.lock"), 0600u);
     }},
    {"WiderLockAndDatabaseOfOnesOwnAreNarrowed", false,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       ::chmod(dir.c_str(), 0777);
       write_file(dir / "agent.lock", "", 0666);
       write_file(dir / "activity.db", "", 0644);
     },
     nullptr, nullptr,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir), 0700u);
       EXPECT_EQ(mode_of(dir / "agent.lock"), 0600u);
       EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
     }},
    {"FolderOfAnotherUser", true,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       ::chmod(dir.c_str(), 0777);
       give_away(dir);
     },
     "data/com.corvane.desktop", THEIRS,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir), 0777u);
       EXPECT_EQ(owner_of(dir), OTHER_UID);
       EXPECT_TRUE(fs::is_empty(dir));
     }},
    {"DatabaseOfAnotherUserHardLinkedElsewhere", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(base / "theirs.db", "their bytes", 0666);
       give_away(base / "theirs.db");
       fs::create_hard_link(base / "theirs.db", dir / "activity.db");
     },
     "data/com.corvane.desktop/activity.db", THEIRS,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(mode_of(base / "theirs.db"), 0666u);
       EXPECT_EQ(owner_of(base / "theirs.db"), OTHER_UID);
       EXPECT_EQ(read_file(base / "theirs.db"), "their bytes");
     }},
    {"LockOfAnotherUser", true,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(dir / "agent.lock", "", 0666);
       give_away(dir / "agent.lock");
     },
     "data/com.corvane.desktop/agent.lock", THEIRS,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir / "agent.lock"), 0666u);
       EXPECT_FALSE(fs::exists(dir / "activity.db"));
     }},
    {"JournalOfAnotherUser", true,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(dir / "activity.db-journal", "their journal", 0666);
       give_away(dir / "activity.db-journal");
     },
     "data/com.corvane.desktop/activity.db-journal", THEIRS,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir / "activity.db-journal"), 0666u);
       EXPECT_EQ(read_file(dir / "activity.db-journal"), "their journal");
     }},
    {"DatabaseLinksOutToAFile", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(base / "outside.db", "outside", 0644);
       fs::create_symlink(base / "outside.db", dir / "activity.db");
     },
     "data/com.corvane.desktop/activity.db", LINK,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(mode_of(base / "outside.db"), 0644u);
       EXPECT_EQ(read_file(base / "outside.db"), "outside");
     }},
    {"DatabaseLinksOutToNothing", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       fs::create_symlink(base / "made-outside.db", dir / "activity.db");
     },
     "data/com.corvane.desktop/activity.db", LINK,
     [](const fs::path& base, const fs::path&) { EXPECT_FALSE(fs::exists(base / "made-outside.db")); }},
    {"DatabaseLinksInsideTheFolder", false,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(dir / "other.db", "", 0644);
       fs::create_symlink("other.db", dir / "activity.db");
     },
     "data/com.corvane.desktop/activity.db", LINK,
     [](const fs::path&, const fs::path& dir) { EXPECT_EQ(mode_of(dir / "other.db"), 0644u); }},
    {"LockLinksOut", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(base / "outside.lock", "", 0644);
       fs::create_symlink(base / "outside.lock", dir / "agent.lock");
     },
     "data/com.corvane.desktop/agent.lock", LINK,
     [](const fs::path& base, const fs::path& dir) {
       EXPECT_EQ(mode_of(base / "outside.lock"), 0644u);
       EXPECT_FALSE(fs::exists(dir / "activity.db"));
     }},
    {"JournalLinksOut", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(base / "outside-wal", "", 0644);
       fs::create_symlink(base / "outside-wal", dir / "activity.db-wal");
     },
     "data/com.corvane.desktop/activity.db-wal", LINK,
     [](const fs::path& base, const fs::path&) { EXPECT_EQ(mode_of(base / "outside-wal"), 0644u); }},
    {"FolderLinksToAFolderOfOnesOwn", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(base / "other-disk" / "corvane");
       ::chmod((base / "other-disk").c_str(), 0755);
       ::chmod((base / "other-disk" / "corvane").c_str(), 0755);
       make_data_parent(dir);
       fs::create_directory_symlink(base / "other-disk" / "corvane", dir);
     },
     nullptr, nullptr,
     [](const fs::path& base, const fs::path& dir) {
       fs::path real = base / "other-disk" / "corvane";
       EXPECT_TRUE(fs::is_symlink(dir));
       EXPECT_EQ(mode_of(real), 0700u);
       EXPECT_EQ(mode_of(real / "activity.db"), 0600u);
       EXPECT_EQ(mode_of(real / "agent.lock"), 0600u);
       EXPECT_EQ(mode_of(base / "other-disk"), 0755u);  // nothing above it
     }},
    {"FolderLinksToAFolderOfAnotherUser", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(base / "theirs");
       ::chmod((base / "theirs").c_str(), 0777);
       write_file(base / "theirs" / "activity.db", "", 0666);
       give_away(base / "theirs" / "activity.db");
       give_away(base / "theirs");
       make_data_parent(dir);
       fs::create_directory_symlink(base / "theirs", dir);
     },
     "data/com.corvane.desktop", THEIRS,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(mode_of(base / "theirs"), 0777u);
       EXPECT_EQ(mode_of(base / "theirs" / "activity.db"), 0666u);
       EXPECT_EQ(fs::file_size(base / "theirs" / "activity.db"), 0u);
       EXPECT_FALSE(fs::exists(base / "theirs" / "agent.lock"));
     }},
    {"FolderIsALinkOfAnotherUser", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(base / "mine");
       make_data_parent(dir);
       fs::create_directory_symlink(base / "mine", dir);
       give_away(dir);
     },
     "data/com.corvane.desktop", "it is a link that belongs to another user (uid 65534)",
     [](const fs::path& base, const fs::path&) { EXPECT_TRUE(fs::is_empty(base / "mine")); }},
    // Another user who may write a folder on the way could move the data folder aside and put one
    // of their own in its place.
    {"AFolderAboveOthersMayWrite", false,
     [](const fs::path& base, const fs::path&) { ::chmod((base / "data").c_str(), 0777); },
     "data/com.corvane.desktop", "{base}/data may be written by another user",
     [](const fs::path& base, const fs::path& dir) {
       EXPECT_FALSE(fs::exists(dir));
       EXPECT_EQ(mode_of(base / "data"), 0777u);
     }},
    {"AFolderAboveAGroupOfAnotherUserMayWrite", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       ::chmod(dir.c_str(), 0755);
       ASSERT_EQ(::chown((base / "data").c_str(), ::geteuid(), OTHER_UID), 0);
       ::chmod((base / "data").c_str(), 0770);
     },
     "data/com.corvane.desktop", "{base}/data may be written by another user",
     [](const fs::path& base, const fs::path& dir) {
       EXPECT_EQ(mode_of(base / "data"), 0770u);
       EXPECT_EQ(mode_of(dir), 0755u);
       EXPECT_TRUE(fs::is_empty(dir));
     }},
    {"AFolderAboveBelongsToAnotherUser", true, [](const fs::path& base, const fs::path&) { give_away(base / "data"); },
     "data/com.corvane.desktop", "{base}/data belongs to another user (uid 65534)",
     [](const fs::path&, const fs::path& dir) { EXPECT_FALSE(fs::exists(dir)); }},
    {"AStickyFolderAboveOfAnotherUser", true,
     [](const fs::path& base, const fs::path&) {
       ::chmod((base / "data").c_str(), 01777);
       give_away(base / "data");
     },
     "data/com.corvane.desktop", "{base}/data belongs to another user (uid 65534)",
     [](const fs::path&, const fs::path& dir) { EXPECT_FALSE(fs::exists(dir)); }},
    {"AFolderAboveTheLinkedFolderOthersMayWrite", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(base / "shared" / "corvane");
       ::chmod((base / "shared").c_str(), 0777);
       ::chmod((base / "shared" / "corvane").c_str(), 0700);
       fs::create_directory_symlink("../shared/corvane", dir);
     },
     "data/com.corvane.desktop", "{base}/shared may be written by another user",
     [](const fs::path& base, const fs::path&) { EXPECT_TRUE(fs::is_empty(base / "shared" / "corvane")); }},
    {"AFolderAboveIsALinkOfAnotherUser", true,
     [](const fs::path& base, const fs::path&) {
       fs::remove(base / "data");
       fs::create_directory(base / "elsewhere");
       ::chmod((base / "elsewhere").c_str(), 0755);
       fs::create_directory_symlink(base / "elsewhere", base / "data");
       give_away(base / "data");
     },
     "data/com.corvane.desktop", "{base}/data is a link that belongs to another user (uid 65534)",
     [](const fs::path& base, const fs::path&) { EXPECT_TRUE(fs::is_empty(base / "elsewhere")); }},
    // With the sticky bit only an entry's owner may move it, as in /tmp.
    {"AStickyFolderAboveThatOthersMayWrite", false,
     [](const fs::path& base, const fs::path&) { ::chmod((base / "data").c_str(), 01777); }, nullptr, nullptr,
     [](const fs::path& base, const fs::path& dir) {
       EXPECT_EQ(mode_of(base / "data"), 01777u);
       EXPECT_EQ(mode_of(dir), 0700u);
     }},
    {"StickyFoldersAboveBesideEntriesOfAnotherUser", true,
     [](const fs::path& base, const fs::path& dir) {
       ::chmod((base / "data").c_str(), 01777);
       fs::create_directory(base / "data" / "theirs");
       give_away(base / "data" / "theirs");
       // The linked folder's own folder: sticky, and a group of another user may write it.
       fs::create_directories(base / "shared" / "corvane");
       ASSERT_EQ(::chown((base / "shared").c_str(), ::geteuid(), OTHER_UID), 0);
       ::chmod((base / "shared").c_str(), 01770);
       fs::create_directory(base / "shared" / "theirs");
       give_away(base / "shared" / "theirs");
       fs::create_directory_symlink(base / "shared" / "corvane", dir);
     },
     nullptr, nullptr,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(mode_of(base / "shared"), 01770u);
       EXPECT_EQ(mode_of(base / "shared" / "corvane"), 0700u);
       EXPECT_EQ(mode_of(base / "shared" / "corvane" / "activity.db"), 0600u);
     }},
};

class OwnersAndLinksTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(OwnersAndLinksTest, OnlyTheUsersOwnFilesAreUsedOrChanged) {
  const FolderCase& c = GetParam();
  if (c.other_user && ::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  WideUmask umask_zero;
  TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "com.corvane.desktop";
  // The folder above the data folder is as in a home: the user's, and only the user may write it.
  fs::create_directory(tmp.path() / "data");
  ::chmod((tmp.path() / "data").c_str(), 0755);
  c.arrange(tmp.path(), dir);
  if (HasFatalFailure()) return;
  FakeShell shell;
  std::optional<std::string> refusal = start_on(dir, shell);
  if (c.refused) {
    std::string reason = c.reason;
    if (auto at = reason.find("{base}"); at != std::string::npos) reason.replace(at, 6, tmp.path().string());
    EXPECT_EQ(refusal, "Corvane Desktop will not use " + (tmp.path() / c.refused).string() + ": " + reason);
    EXPECT_EQ(shell.state().get<Store>(), nullptr);
  } else {
    ASSERT_EQ(refusal, std::nullopt);
    auto store = shell.state().get<Store>();
    ASSERT_NE(store, nullptr);
    store->set_bridge_key("k");
    EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM settings"), 1);
  }
  c.verify(tmp.path(), dir);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnersAndLinksTest, ::testing::ValuesIn(FOLDER_CASES),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// The data folder is a link that another thread keeps swapping between the user's folder and
// one the checks refuse (another user's as root; else one whose database is a link). Each
// preparation either refuses or gives the user's folder: never a path to the other one, which
// was not checked.
TEST(OwnersAndLinksTest, ALinkSwappedDuringTheChecksNeverGivesTheOtherFolder) {
  TempDir tmp;
  const fs::path mine = tmp.path() / "mine";
  const fs::path other = tmp.path() / "other";
  const fs::path dir = tmp.path() / "com.corvane.desktop";
  fs::create_directories(mine);
  fs::create_directories(other);
  fs::create_symlink(tmp.path() / "elsewhere.db", other / "activity.db");
  if (::geteuid() == 0) give_away(other);
  fs::create_directory_symlink(mine, dir);
  const fs::path mine_real = fs::canonical(mine);
  const std::string refusal = "Corvane Desktop will not use " + dir.string() + ": ";
  const std::set<std::string> allowed = {
      mine_real.string(),
      refusal + "it changed while it was being checked",
      refusal + THEIRS,
      "Corvane Desktop will not use " + (dir / "activity.db").string() + ": " + LINK,
  };

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path next = tmp.path() / "next";
    for (bool to_other = true; !stop.load(); to_other = !to_other) {
      ::symlink((to_other ? other : mine).c_str(), next.c_str());
      ::rename(next.c_str(), dir.c_str());
    }
  });
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 2000; ++i) {
    try {
      outcomes[prepare_data_folder(dir).string()]++;
    } catch (const std::exception& e) {
      outcomes[e.what()]++;
    }
  }
  stop = true;
  swapper.join();
  for (const auto& [outcome, times] : outcomes) {
    EXPECT_TRUE(allowed.count(outcome)) << times << " x " << outcome;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere.db"));
}

std::vector<std::string> colon_fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, ':');) out.push_back(part);
  if (!line.empty() && line.back() == ':') out.emplace_back();
  return out;
}

// The user's primary group by the account files, when it is theirs alone there: named like
// them, listing no other member, and no other account's primary group.
std::optional<gid_t> private_group_of_the_user() {
  std::optional<std::string> name;
  gid_t gid = 0;
  std::vector<std::pair<uid_t, gid_t>> accounts;
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    std::vector<std::string> f = colon_fields(line);
    if (f.size() < 4) continue;
    accounts.emplace_back(static_cast<uid_t>(std::stoul(f[2])), static_cast<gid_t>(std::stoul(f[3])));
    if (accounts.back().first == ::geteuid()) {
      name = f[0];
      gid = accounts.back().second;
    }
  }
  if (!name) return std::nullopt;
  for (auto [uid, group] : accounts) {
    if (group == gid && uid != ::geteuid()) return std::nullopt;
  }
  std::ifstream groups("/etc/group");
  for (std::string line; std::getline(groups, line);) {
    std::vector<std::string> f = colon_fields(line);
    if (f.size() < 4 || std::stoul(f[2]) != gid) continue;
    if (f[0] == *name && (f[3].empty() || f[3] == *name)) return gid;
    return std::nullopt;
  }
  return std::nullopt;
}

// With user private groups (umask 002) the folders of a home are writable by the user's own group.
TEST(OwnersAndLinksTest, AFolderAboveThatOnlyTheUsersOwnGroupMayWriteIsFine) {
  std::optional<gid_t> group = private_group_of_the_user();
  if (!group) GTEST_SKIP() << "the user's primary group is not theirs alone on this machine";
  TempDir tmp;
  const fs::path above = tmp.path() / "share";
  fs::create_directory(above);
  ASSERT_EQ(::chown(above.c_str(), ::geteuid(), *group), 0);
  ASSERT_EQ(::chmod(above.c_str(), 0775), 0);
  FakeShell shell;
  EXPECT_EQ(start_on(above / "com.corvane.desktop", shell), std::nullopt);
  EXPECT_EQ(mode_of(above), 0775u);
}

TEST(OwnersAndLinksTest, TheSocketFileIsMadeOwnerOnlyWithoutFollowingALink) {
  WideUmask umask_zero;
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  EXPECT_EQ(mode_of(tmp.path() / INSTANCE_SOCKET_FILE), 0600u);
  ::close(listener);
  // A link left where the socket goes is replaced, and what it named is not touched.
  write_file(tmp.path() / "outside", "", 0644);
  fs::remove(tmp.path() / INSTANCE_SOCKET_FILE);
  fs::create_symlink(tmp.path() / "outside", tmp.path() / INSTANCE_SOCKET_FILE);
  listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(tmp.path() / INSTANCE_SOCKET_FILE)));
  EXPECT_EQ(mode_of(tmp.path() / INSTANCE_SOCKET_FILE), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "outside"), 0644u);
  ::close(listener);
}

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

// A TCP listener on 127.0.0.1 that should hear nothing: stands for another program that
// holds the bridge port.
class SilentPortHolder {
 public:
  SilentPortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPortHolder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  bool heard_anything() {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The running agent's side: answers second starts on a thread of its own until stopped.
class Answerer {
 public:
  Answerer(int listener, Shell& shell) : listener_(listener), thread_([listener, &shell] {
    answer_second_starts(listener, shell);
  }) {}
  ~Answerer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  // The CPU time the answering thread has used so far, in seconds.
  double cpu_seconds() {
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }

 private:
  int listener_;
  std::thread thread_;
};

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

// A socket file that no process listens on any more, as a killed agent leaves it.
void leave_stale_socket(const fs::path& file) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, file.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 1);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(file));
}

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

// ---- Start-up -------------------------------------------------------------------

struct Exited {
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
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &context_stack);
    pthread_attr_destroy(&attr);
    context_on_other_thread = true;
  }
  std::optional<std::string> build(AppHooks h) override {
    hooks = std::move(h);
    return build_error;
  }
  int run_loop() override {
    loop_ran = true;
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
  EXPECT_GE(platform.context_stack, CONTEXT_THREAD_STACK_BYTES);
  EXPECT_TRUE(platform.loop_ran);
  EXPECT_TRUE(platform.hooks.setup && platform.hooks.window_event && platform.hooks.command &&
              platform.hooks.before_exit);
}

TEST_F(RunTest, SetupHookFailuresGiveTheirFatalTexts) {
  FakePlatform platform;
  EXPECT_EQ(run_and_catch(platform), 0);
  ASSERT_TRUE(platform.hooks.setup);

  // A data folder that cannot be resolved is the hook's own error.
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME")) home = h;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  FakeShell unresolved;
  auto text = platform.hooks.setup(unresolved);
  if (home) ::setenv("HOME", home->c_str(), 1);
  EXPECT_EQ(text, std::optional<std::string>("Failed to setup app: error encountered during setup hook: "
                                             "neither XDG_DATA_HOME nor HOME is set"));
  EXPECT_EQ(unresolved.state().get<Store>(), nullptr);
  EXPECT_FALSE(unresolved.tray.has_value());

  // A store that cannot be opened ends start-up with the store's text.
  fs::path data = tmp_.path() / "blocked";
  fs::create_directories(data);
  std::ofstream(data / "com.corvane.desktop") << "not a folder";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  FakeShell no_store;
  text = platform.hooks.setup(no_store);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->rfind("open activity db", 0), 0u) << *text;
  EXPECT_EQ(no_store.state().get<Watcher>(), nullptr);
}

TEST_F(RunTest, SecondAgentAsksTheFirstThroughItsSocketAndNeverTheBridgePort) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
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
  EXPECT_EQ(first_agent.main_window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_FALSE(other_program.heard_anything());
  EXPECT_FALSE(fs::exists(data / "activity.db"));
}

TEST_F(RunTest, SecondAgentSaysSoWhenTheFirstDoesNotAnswerAndExitsZero) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
  ASSERT_EQ(lock_single_instance(data), InstanceLock::acquired);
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
  fs::create_symlink(tmp_.path() / "elsewhere", data / INSTANCE_LOCK_FILE);
  FakePlatform platform;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_and_catch(platform), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Corvane Desktop will not use " + (data / INSTANCE_LOCK_FILE).string() + ": it is a symbolic link\n");
  EXPECT_FALSE(platform.loop_ran);
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(data / "activity.db"));
}

TEST_F(RunTest, ARefusedDatabaseIsTheSetupHooksFatalText) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
  fs::create_directories(data);
  fs::create_symlink(tmp_.path() / "elsewhere.db", data / "activity.db");
  FakePlatform platform;
  EXPECT_EQ(run_and_catch(platform), 0);
  ASSERT_TRUE(platform.loop_ran);
  static FakeShell shell;  // the answering thread outlives this test
  auto text = platform.hooks.setup(shell);
  EXPECT_EQ(text, "Corvane Desktop will not use " + (data / "activity.db").string() + ": it is a symbolic link");
  EXPECT_EQ(shell.state().get<Store>(), nullptr);
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere.db"));
}

TEST_F(RunTest, TheAgentThatTakesTheLockAnswersFromItsSetupHook) {
  fs::path data = tmp_.path() / "com.corvane.desktop";
  fs::create_directories(data);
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
  auto error = platform.hooks.setup(shell);
  if (home) ::setenv("HOME", home->c_str(), 1);
  EXPECT_TRUE(error.has_value());
  EXPECT_EQ(ask_running_agent_to_open(data, std::chrono::seconds(30)), OpenAnswer::answered);
  EXPECT_EQ(shell.main_window->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));
}

// ---- Who may call the commands --------------------------------------------------

TEST(OriginTest, ParsesSchemeHostAndPort) {
  struct Case {
    const char* url;
    std::optional<Origin> origin;
  };
  const Case cases[] = {
      {"corvane://localhost/index.html", Origin{"corvane", "localhost", -1}},
      {"http://localhost:3030/app?x=1", Origin{"http", "localhost", 3030}},
      {"HTTPS://App.Example.COM/", Origin{"https", "app.example.com", 443}},
      {"https://app.example.com:443", Origin{"https", "app.example.com", 443}},
      {"http://user:pw@evil.test:80/", Origin{"http", "evil.test", 80}},
      {"http://[::1]:3030/", Origin{"http", "[::1]", 3030}},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"http://:3030/", std::nullopt},
      {"http://localhost:30a0/", std::nullopt},
      {"http://localhost:99999/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_origin(c.url), c.origin) << c.url;
}

TEST(OriginTest, ComparesWholeOriginsNeverPrefixes) {
  const std::vector<std::string> allowed = {std::string(OWN_ORIGIN), std::string(DEV_SERVER_ORIGIN),
                                            "https://app.example.com"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"corvane://localhost/index.html", true},
      {"http://localhost:3030/", true},
      {"http://LOCALHOST:3030/page", true},
      {"https://app.example.com/day/2024-01-02", true},
      {"https://app.example.com:443/", true},
      {"https://app.example.com.evil.test/", false},
      {"https://app.example.com@evil.test/", false},
      {"http://app.example.com/", false},
      {"https://app.example.com:8443/", false},
      {"http://localhost:30301/", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:3030/", false},
      {"corvane://other/index.html", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.url, allowed), c.allowed) << c.url;
}

struct Delivered {
  std::optional<Reply> reply;
  int handler_calls = 0;
};

Delivered deliver(std::string name, std::string_view document_url, std::string_view committed_url,
                  std::function<bool(CommandCall&, Shell&)> handler) {
  FakeShell shell;
  Delivered out;
  CommandCall call{std::move(name), nlohmann::json::object(), Responder([&](Reply r) { out.reply = r; })};
  auto counting = [&](CommandCall& c, Shell& s) {
    out.handler_calls++;
    return handler(c, s);
  };
  deliver_command(std::move(call), shell, document_url, committed_url,
                  {std::string(OWN_ORIGIN), std::string(DEV_SERVER_ORIGIN)}, counting);
  return out;
}

TEST(DeliverTest, RefusedOriginNeverReachesTheHandler) {
  auto out = deliver("app_url", "http://localhost:3031/", "http://localhost:3031/", [](CommandCall&, Shell&) { return true; });
  EXPECT_EQ(out.handler_calls, 0);
  ASSERT_TRUE(out.reply);
  EXPECT_FALSE(out.reply->ok);
  EXPECT_EQ(out.reply->json, "\"Command app_url not allowed by ACL\"");
}

TEST(DeliverTest, TheSendingDocumentAndTheCommittedPageMustBothBeAllowed) {
  struct Case {
    const char* document;
    const char* committed;
    bool admitted;
  };
  const Case cases[] = {
      {"http://localhost:3030/app", "http://localhost:3030/app", true},
      {"corvane://localhost/index.html", "http://localhost:3030/app", true},
      // A page of another origin while the window is on its way to an allowed one.
      {"http://127.0.0.1:3030/evil", "http://127.0.0.1:3030/evil", false},
      {"http://127.0.0.1:3030/evil", "http://localhost:3030/app", false},
      // An allowed document whose call arrives after another origin's page committed.
      {"http://localhost:3030/app", "http://127.0.0.1:3030/evil", false},
      // No document named, or nothing committed yet.
      {"", "http://localhost:3030/app", false},
      {"http://localhost:3030/app", "", false},
  };
  for (const auto& c : cases) {
    auto out = deliver("set_paused", c.document, c.committed, [](CommandCall& call, Shell&) {
      call.responder.resolve("null");
      return true;
    });
    SCOPED_TRACE(std::string(c.document) + " / " + c.committed);
    EXPECT_EQ(out.handler_calls, c.admitted ? 1 : 0);
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->json, c.admitted ? "null" : "\"Command set_paused not allowed by ACL\"");
  }
}

TEST(DeliverTest, UnknownNameIsNotFound) {
  auto out = deliver("App_url", "corvane://localhost/index.html", "corvane://localhost/index.html", [](CommandCall&, Shell&) { return false; });
  EXPECT_EQ(out.handler_calls, 1);
  ASSERT_TRUE(out.reply);
  EXPECT_FALSE(out.reply->ok);
  EXPECT_EQ(out.reply->json, "\"Command App_url not found\"");
}

TEST(DeliverTest, HandlerRepliesOnceAndAThrowRejects) {
  auto ok = deliver("shell_version", "http://localhost:3030/", "http://localhost:3030/", [](CommandCall& c, Shell&) {
    c.responder.resolve("\"0.1.0\"");
    return true;
  });
  ASSERT_TRUE(ok.reply);
  EXPECT_TRUE(ok.reply->ok);
  EXPECT_EQ(ok.reply->json, "\"0.1.0\"");

  auto thrown = deliver("get_drafts", "http://localhost:3030/", "http://localhost:3030/", [](CommandCall&, Shell&) -> bool {
    throw std::runtime_error("run drafts query: disk I/O error");
  });
  ASSERT_TRUE(thrown.reply);
  EXPECT_FALSE(thrown.reply->ok);
  EXPECT_EQ(thrown.reply->json, "\"run drafts query: disk I/O error\"");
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

// The store under outside interference while the agent runs: activity.db truncated or
// overwritten with garbage, and another process (the sqlite3 tool) holding a write lock
// for 2 s at a time during uploads over real sockets and watcher writes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge.h"
#include "classify.h"
#include "commands.h"
#include "lib.h"
#include "shell.h"
#include "store.h"
#include "test_support.h"
#include "test_vfs.h"
#include "watcher.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::ReplyBox;

using Row = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;

std::set<Row> span_rows(const std::filesystem::path& db_path, const std::string& where) {
  std::set<Row> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT title, signal_key, start_ts, end_ts FROM spans WHERE " + where;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), sqlite3_column_int64(stmt, 2),
                sqlite3_column_int64(stmt, 3));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Every row of a query on its own read-only connection, columns joined by "|".
std::vector<std::string> rows_of(const std::filesystem::path& db_path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += '|';
      const unsigned char* v = sqlite3_column_text(stmt, i);
      row += v ? reinterpret_cast<const char*>(v) : "NULL";
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Writes the sqlite3 tool's script into dir; gives its path.
std::filesystem::path hold_script(const std::filesystem::path& dir, const std::string& text) {
  const std::filesystem::path script = dir / "hold.sql";
  std::ofstream(script) << text;
  return script;
}

// Another process: the sqlite3 tool running a script on the database.
class Sqlite3Tool {
 public:
  Sqlite3Tool(const std::filesystem::path& db_path, const std::filesystem::path& script) {
    int from_child[2];
    if (::pipe(from_child) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_in = ::open("/dev/null", O_RDONLY);
      ::dup2(null_in, 0);
      ::dup2(from_child[1], 1);
      ::close(from_child[0]);
      const std::string read = ".read " + script.string();
      ::execlp("sqlite3", "sqlite3", "-bail", db_path.c_str(), read.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(from_child[1]);
    out_ = from_child[0];
  }
  ~Sqlite3Tool() { finish(); }

  // Waits for the script's first ".print held".
  bool held() {
    char text[5] = {};
    return pid_ > 0 && ::read(out_, text, 5) == 5 && std::string(text, 4) == "held";
  }
  // Waits for the tool to end; true when it ran the whole script.
  bool finish() {
    if (pid_ <= 0) return false;
    int status = 0;
    const bool ended = ::waitpid(pid_, &status, 0) == pid_;
    ::close(out_);
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class StoreHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = Store::open(dir);
    store->set_bridge_key("hostile-key");
    watcher = std::make_shared<Watcher>();
    bridge = std::make_shared<BridgeState>();
    shell.registry.manage<Store>(store);
    shell.registry.manage<Watcher>(watcher);
    shell.registry.manage<BridgeState>(bridge);
    ASSERT_EQ(served.start(shell, bridge, store, watcher), std::nullopt);
    port = served.port();
  }
  void TearDown() override { served.stop(); }

  // One command, its reply waited for at most 15 s: "ok <json>", "rejected <json>" or "no reply".
  std::string call(const std::string& name, nlohmann::json args) { return call_on(shell, name, std::move(args)); }
  static std::string call_on(Shell& on, const std::string& name, nlohmann::json args) {
    ReplyBox box;
    CommandCall c{name, std::move(args), box.responder()};
    if (!dispatch_command(c, on)) return "unknown";
    auto reply = box.wait(15s);
    if (!reply) return "no reply";
    return (reply->ok ? "ok " : "rejected ") + reply->json;
  }

  test::HttpClient client() { return test::HttpClient(port, 10); }

  const test::TempDir tmp{"store-hostile"};  // removed after everything below has gone
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path db_path = dir / "activity.db";
  test::FakeShell<> shell{2};
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<BridgeState> bridge;
  test::ServedBridge served;
  std::uint16_t port = 0;
};

std::string upload_body(std::int64_t start, int n, const std::string& host) {
  std::string body = R"({"spans":[)";
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += R"({"host":")" + host + R"(","title":"t )" + std::to_string(i) + R"(","startTs":)" +
            std::to_string(start + i * 1000) + R"(,"endTs":)" + std::to_string(start + i * 1000 + 60000) + "}";
  }
  return body + "]}";
}

// ---- A damaged file -------------------------------------------------------------------

TEST_F(StoreHostileTest, DamagedFileWhileRunning) {
  const std::int64_t start = now_ms() - 3600000;
  const std::string day = day_key(start);
  const nlohmann::json candidates = nlohmann::json::array({{{"id", "c1"}}});
  {
    auto res = client().post("/spans", {{"Authorization", "Bearer hostile-key"}}, upload_body(start, 20, "a.example"),
                             "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->body, R"({"accepted":20})");
  }
  ASSERT_EQ(call("generate_drafts", {{"day", day},
                                     {"candidates", candidates},
                                     {"minGroupMinutes", 1},
                                     {"assignments", nlohmann::json::array({{"web::a.example", "c1", 0.9}})}})
                .rfind("ok ", 0),
            0u);

  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  std::mt19937 rng(7);
  const std::vector<Damage> damages = {
      {"truncated to nothing", [&] { std::filesystem::resize_file(db_path, 0); }},
      {"overwritten with garbage",
       [&] {
         std::ofstream out(db_path, std::ios::binary | std::ios::trunc);
         for (int i = 0; i < 65536; ++i) out.put(static_cast<char>(rng()));
       }},
      {"header kept, pages garbage",
       [&] {
         std::fstream out(db_path, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(100);
         for (int i = 0; i < 32768; ++i) out.put(static_cast<char>(rng()));
       }},
  };
  const std::vector<std::pair<std::string, nlohmann::json>> reads = {
      {"get_drafts", {{"day", day}}},
      {"day_envelope", {{"day", day}}},
      {"pending_activity", {{"day", day}, {"candidates", candidates}}},
      {"generate_drafts", {{"day", day}, {"candidates", candidates}, {"assignments", nlohmann::json::array()}}},
  };

  int checked = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    damage.apply();
    for (const auto& [name, args] : reads) {
      // Every read that cannot run rejects with its query's text, the first call after the
      // damage included, and again on the next; none hangs and none replies as if the day
      // were empty.
      const std::string first = call(name, args);
      const std::string second = call(name, args);
      ASSERT_NE(first, "no reply") << name;
      ASSERT_NE(second, "no reply") << name;
      EXPECT_EQ(first.rfind("rejected \"", 0), 0u) << name << ": " << first;
      EXPECT_EQ(second.rfind("rejected \"", 0), 0u) << name << ": " << second;
      EXPECT_NE(second.find(" query: "), std::string::npos) << name << ": " << second;
      ++checked;
    }
    // Commands that read nothing, or only single values, still answer; a write rejects with
    // what it was writing.
    EXPECT_EQ(call("shell_version", nlohmann::json::object()), "ok \"0.1.0\"");
    EXPECT_EQ(call("desktop_status", nlohmann::json::object()).rfind("ok {", 0), 0u);
    EXPECT_EQ(call("mark_drafts_pushed", {{"ids", nlohmann::json::array({"x"})}}).rfind("rejected \"mark drafts pushed: ", 0),
              0u);

    // The bridge answers: health as always, uploads told the store is unavailable (not that
    // their key is wrong) when the key cannot be read.
    auto http = client();
    auto health = http.get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->body, R"({"app":"corvane-desktop"})");
    auto upload = http.post("/spans", {{"Authorization", "Bearer hostile-key"}}, upload_body(start, 2, "b.example"),
                            "application/json");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 503);
    EXPECT_EQ(upload->body, R"({"error":"StoreUnavailable"})");
  }
  std::printf("damaged: %zu kinds of damage, %d reading commands rejected with their query's text\n",
              damages.size(), checked);
}

// ---- Another process holding the write lock ------------------------------------------------

// The sqlite3 tool takes the write lock three times for 2 s, with 0.5 s between.
TEST_F(StoreHostileTest, WritesWaitOutAnotherProcessHoldingTheLock) {
  const std::filesystem::path script = dir / "hold.sql";
  {
    std::ofstream out(script);
    out << ".timeout 10000\n";
    for (int round = 0; round < 3; ++round) {
      out << (round % 2 ? "BEGIN EXCLUSIVE;\n" : "BEGIN IMMEDIATE;\n")
          << "INSERT OR REPLACE INTO settings (key, value) VALUES ('lockRound', '" << round << "');\n"
          << ".print held\n"
          << ".shell sleep 2\n"
          << "COMMIT;\n"
          << ".shell sleep 0.5\n";
    }
  }
  Sqlite3Tool holder(db_path, script);
  // The load starts once the tool holds the lock for the first time.
  ASSERT_TRUE(holder.held());
  const auto load_start = Clock::now();

  const std::int64_t start = now_ms() - 3 * 3600000;
  const std::int64_t desk_start = now_ms() - 5 * 3600000;
  std::atomic<long long> slowest_upload_ms{0};
  std::mutex accepted_mutex;
  std::set<Row> accepted;
  std::atomic<int> failures{0};

  // Uploads: two clients, at most 20 batches of 10 each, for at most 9 s.
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&, c] {
      auto http = client();
      const std::string host = "lock" + std::to_string(c) + ".example";
      for (int batch = 0; batch < 20 && Clock::now() - load_start < 9s; ++batch) {
        const std::int64_t batch_start = start + (c * 100 + batch) * 20000;
        const auto t0 = Clock::now();
        auto res = http.post("/spans", {{"Authorization", "Bearer hostile-key"}}, upload_body(batch_start, 10, host),
                             "application/json");
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (ms > slowest_upload_ms) slowest_upload_ms = ms;
        if (!res || res->body != R"({"accepted":10})") {
          ++failures;
          continue;
        }
        std::lock_guard<std::mutex> lock(accepted_mutex);
        for (int i = 0; i < 10; ++i) {
          accepted.emplace("t " + std::to_string(i), "web::" + host, batch_start + i * 1000,
                           batch_start + i * 1000 + 60000);
        }
        std::this_thread::sleep_for(300ms);
      }
    });
  }

  // The watcher: a new window every 20 ticks of fake time, ticks 20 ms apart in real time.
  std::int64_t ticks = 0;
  threads.emplace_back([&] {
    WatchOps ops;
    ops.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(20ms); };
    ops.now = [&] { return desk_start + ticks * 5000; };
    ops.idle = []() -> std::variant<std::uint64_t, std::string> { return std::uint64_t{1000}; };
    ops.foreground = [&]() -> std::optional<platform::ForegroundWindow> {
      return platform::ForegroundWindow{"Sheet " + std::to_string(ticks / 20), "Calc"};
    };
    WatchState state;
    for (; ticks < 400 && Clock::now() - load_start < 8s; ++ticks) tick(*store, *watcher, state, ops);
    close_activity(*store, state);
  });
  for (auto& t : threads) t.join();

  EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";

  EXPECT_EQ(failures.load(), 0);
  // Each wait stays inside the busy timeout; at least one met the lock.
  EXPECT_LT(slowest_upload_ms.load(), DB_BUSY_TIMEOUT_MS);
  EXPECT_GE(slowest_upload_ms.load(), 500);
  const std::set<Row> web = span_rows(db_path, "app = 'web'");
  EXPECT_EQ(web, accepted);
  // Every window of 20 ticks lasted 95 s, so each became a span; the last one, cut short,
  // did when it had 14 ticks (65 s less the second of idle time). None was lost.
  const std::set<Row> desk = span_rows(db_path, "app = 'Calc'");
  EXPECT_EQ(static_cast<std::int64_t>(desk.size()), ticks / 20 + (ticks % 20 >= 14 ? 1 : 0));
  std::printf("locked: %zu uploaded spans and %zu watcher spans all stored across 3 lock holds of 2 s; "
              "slowest upload %lld ms\n",
              web.size(), desk.size(), slowest_upload_ms.load());
}

// The sqlite3 tool holds an exclusive lock for 9 s, well past the busy timeout. Every
// operation below runs on a connection of its own and all of them start at once, so that
// each meets the lock and one hold serves them all.
TEST_F(StoreHostileTest, LockHeldPastTheBusyTimeout) {
  const std::int64_t start = now_ms() - 3 * 3600000;
  const std::int64_t desk_start = now_ms() - 5 * 3600000;
  const std::string day = day_key(start);
  const nlohmann::json candidates = nlohmann::json::array({{{"id", "c1"}}, {{"id", "c2"}}});
  const nlohmann::json assignments = nlohmann::json::array({{"web::a.example", "c1", 0.9}});
  {
    auto res = client().post("/spans", {{"Authorization", "Bearer hostile-key"}}, upload_body(start, 20, "a.example"),
                             "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->body, R"({"accepted":20})");
  }
  ASSERT_EQ(call("generate_drafts",
                 {{"day", day}, {"candidates", candidates}, {"minGroupMinutes", 1}, {"assignments", assignments}})
                .rfind("ok ", 0),
            0u);
  ASSERT_EQ(call("mark_drafts_pushed", {{"ids", nlohmann::json::array({day + ":c1"})}}), "ok null");
  const auto snapshot = [&] {
    std::vector<std::string> all;
    for (const char* sql : {"SELECT * FROM drafts ORDER BY id", "SELECT * FROM llm_assignments ORDER BY signal_key",
                            "SELECT * FROM llm_skips ORDER BY signal_key", "SELECT * FROM spans WHERE app = 'web' ORDER BY id"}) {
      for (auto& row : rows_of(db_path, sql)) all.push_back(sql + (": " + row));
    }
    return all;
  };
  const std::vector<std::string> before = snapshot();
  ASSERT_EQ(std::count_if(before.begin(), before.end(),
                          [](const std::string& row) { return row.find("|pushed|") != std::string::npos; }),
            1);

  // Connections opened before the lock is taken.
  const auto own_shell = [&] {
    auto s = std::make_unique<test::FakeShell<>>(1);
    s->registry.manage<Store>(Store::open(dir));
    return s;
  };
  auto generate_shell = own_shell();
  auto pending_shell = own_shell();
  struct Read {
    std::string text;
    std::function<void(Store&)> run;
    std::shared_ptr<Store> store;
  };
  const std::vector<std::string> keys = {"web::a.example"};
  std::vector<Read> reads = {
      {"run spans query", [&](Store& st) { st.spans_for_day(day); }, nullptr},
      {"run presence query", [&](Store& st) { st.presence_for_day(day); }, nullptr},
      {"run drafts query", [&](Store& st) { st.drafts_for_day(day); }, nullptr},
      // The reconcile reads inside its write transaction, whose start meets the lock first.
      {"mark drafts removed", [&](Store& st) { st.reconcile_pushed_drafts(day, {}); }, nullptr},
      {"run rule query", [&](Store& st) { st.rules_for_keys(keys); }, nullptr},
      {"run llm assignment query", [&](Store& st) { st.llm_assignments_for_keys(day, keys); }, nullptr},
      {"run llm skip query", [&](Store& st) { st.llm_skips_for_keys(day, keys); }, nullptr},
  };
  for (Read& r : reads) r.store = Store::open(dir);
  auto watcher_store = Store::open(dir);
  const std::int64_t last_web_before = bridge->last_web_ts.load();

  Sqlite3Tool holder(db_path, hold_script(dir,
                                           ".timeout 10000\nBEGIN EXCLUSIVE;\n.print held\n.shell sleep 9\nCOMMIT;\n"));
  ASSERT_TRUE(holder.held());

  std::vector<std::thread> threads;
  std::vector<std::string> read_results(reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        reads[i].run(*reads[i].store);
        read_results[i] = "no failure";
      } catch (const StoreError& e) {
        read_results[i] = e.what();
      }
    });
  }
  std::string generated, pending;
  threads.emplace_back([&] {
    generated = call_on(*generate_shell, "generate_drafts",
                        {{"day", day},
                         {"candidates", candidates},
                         {"minGroupMinutes", 1},
                         {"assignments", nlohmann::json::array({{"web::a.example", "c2", 0.9}})}});
  });
  threads.emplace_back([&] {
    pending = call_on(*pending_shell, "pending_activity", {{"day", day}, {"candidates", candidates}});
  });
  const std::string batch = upload_body(start + 600000, 5, "b.example");
  int locked_status = 0;
  std::string locked_body;
  threads.emplace_back([&] {
    auto res = client().post("/spans", {{"Authorization", "Bearer hostile-key"}}, batch, "application/json");
    if (res) {
      locked_status = res->status;
      locked_body = res->body;
    }
  });
  // The watcher: a window held for 14 ticks, a paused tick that closes the span and the
  // presence interval while the lock is held, then another window and pause once it is gone.
  threads.emplace_back([&] {
    std::int64_t ticks = 0;
    WatchOps ops;
    ops.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(20ms); };
    ops.now = [&] { return desk_start + ticks * 5000; };
    ops.idle = []() -> std::variant<std::uint64_t, std::string> { return std::uint64_t{1000}; };
    ops.foreground = [&]() -> std::optional<platform::ForegroundWindow> {
      return platform::ForegroundWindow{ticks < 15 ? "Sheet A" : "Sheet B", "Calc"};
    };
    Watcher own;
    WatchState state;
    for (; ticks < 31; ++ticks) {
      own.paused = ticks == 14 || ticks == 30;
      tick(*watcher_store, own, state, ops);
    }
    close_activity(*watcher_store, state);
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";

  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(read_results[i], reads[i].text + ": database is locked");
  }
  EXPECT_EQ(generated, "rejected \"run spans query: database is locked\"");
  EXPECT_EQ(pending, "rejected \"run spans query: database is locked\"");
  EXPECT_EQ(locked_status, 503);
  EXPECT_EQ(locked_body, R"({"error":"StoreUnavailable"})");
  EXPECT_EQ(bridge->last_web_ts.load(), last_web_before);
  // Nothing was written and nothing was turned into "removed".
  EXPECT_EQ(snapshot(), before);

  // Once the lock is gone: the batch is taken, each span stored once, and what the watcher
  // closed during the lock is in the database, in the order it closed.
  auto res = client().post("/spans", {{"Authorization", "Bearer hostile-key"}}, batch, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"accepted":5})");
  EXPECT_GT(bridge->last_web_ts.load(), last_web_before);
  EXPECT_EQ(rows_of(db_path, "SELECT COUNT(*), COUNT(DISTINCT start_ts) FROM spans WHERE signal_key = 'web::b.example'"),
            std::vector<std::string>{"5|5"});
  EXPECT_EQ(rows_of(db_path, "SELECT title, start_ts - " + std::to_string(desk_start) +
                                 " FROM spans WHERE app = 'Calc' ORDER BY id"),
            (std::vector<std::string>{"Sheet A|0", "Sheet B|75000"}));
  EXPECT_EQ(rows_of(db_path, "SELECT start_ts - " + std::to_string(desk_start) + ", end_ts - " +
                                 std::to_string(desk_start) + " FROM presence ORDER BY id"),
            (std::vector<std::string>{"-1000|64000", "74000|144000"}));
  EXPECT_NE(call("get_drafts", {{"day", day}}).find("\"status\":\"pushed\""), std::string::npos);
}

std::vector<std::string> all_rows(const std::filesystem::path& db_path, const char* vfs);

// ---- Another process holding the database while a command writes -------------------------

// One tool holds the write lock (readers still go on) for 12 s, past the busy timeout. Each
// write command runs on its own connection, all at once: each meets the lock once, when its
// transaction starts, and rejects after one busy wait rather than one per row; nothing changes.
TEST(StoreWriteLock, WriteCommandsRejectAfterOneBusyWait) {
  const test::TempDir tmp("write-lock");
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path db_path = dir / "activity.db";
  constexpr std::int64_t T = 1714550400000;
  constexpr std::int64_t M = 60000;
  const std::string day = day_key(T);
  constexpr int ROWS = 20;
  std::vector<std::string> pending_ids, removed_ids;
  std::vector<Assignment> assignments;
  std::vector<Candidate> candidates;
  {
    auto store = Store::open(dir);
    std::vector<Draft> drafts;
    for (int i = 0; i < ROWS; ++i) {
      const std::string n = std::to_string(i);
      store->insert_span(day, "App" + n, "Doc", desktop_signal_key("App" + n, "Doc"), T + i * 40 * M,
                         T + i * 40 * M + 30 * M);
      assignments.push_back({desktop_signal_key("App" + n, "Doc"), "c" + n, 0.9});
      candidates.push_back({"c" + n});
      pending_ids.push_back("p" + n);
      removed_ids.push_back("r" + n);
      drafts.push_back(Draft{"p" + n, day, "c1", T, T + M, 20, 0.9, "rule", "pending", {"k" + n}, {}});
      drafts.push_back(Draft{"r" + n, day, "c1", T, T + M, 20, 0.9, "rule", "removed", {}, {}});
    }
    store->replace_pending_drafts(day, drafts);
    store->set_bridge_key("old key");
  }
  const std::vector<std::string> before = all_rows(db_path, nullptr);

  struct Case {
    std::string expected;
    std::function<std::string(Store&)> run;
  };
  const std::vector<Case> cases = {
      {"mark drafts pushed: database is locked", [&](Store& s) { mark_drafts_pushed(pending_ids, s); return ""; }},
      {"delete removed drafts: database is locked", [&](Store& s) { purge_removed_drafts(removed_ids, s); return ""; }},
      {"save draft feedback: database is locked",
       [&](Store& s) { return draft_feedback("p0", "accepted", std::nullopt, s).value_or(""); }},
      {"save bridge key: database is locked", [&](Store& s) { set_bridge_key("new key", s); return ""; }},
      {"run spans query: database is locked",
       [&](Store& s) {
         // The generation takes the write lock before its first read, and fails as that read.
         std::shared_ptr<Store> handle(&s, [](Store*) {});
         classify::generate_drafts(day, candidates, 1, assignments, false, handle, [&] { return T + 2000 * M; });
         return "";
       }},
      {"upload failed",
       [&](Store& s) {
         SpanBatch batch;
         for (int i = 0; i < ROWS; ++i) batch.spans.push_back({"h" + std::to_string(i) + ".example", "t", T + i, T + i + M});
         const IngestResult r = ingest_web_spans_at(s, batch, T + 3000 * M);
         return r.store_failed && r.accepted == 0 ? "upload failed" : "upload stored";
       }},
  };
  // Connections opened before the lock is taken.
  std::vector<std::shared_ptr<Store>> stores;
  for (std::size_t i = 0; i < cases.size(); ++i) stores.push_back(Store::open(dir));
  std::vector<std::string> got(cases.size());
  std::vector<long long> ms(cases.size());

  Sqlite3Tool holder(db_path, hold_script(dir,
                                           ".timeout 10000\nBEGIN IMMEDIATE;\nCREATE TABLE scratch (x);\n.print held\n"
                                           ".shell sleep 12\nROLLBACK;\n"));
  ASSERT_TRUE(holder.held());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto t0 = Clock::now();
      try {
        got[i] = cases[i].run(*stores[i]);
      } catch (const StoreError& e) {
        got[i] = e.what();
      }
      ms[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";

  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i], cases[i].expected);
    // One busy wait is 5 s; one per row would be 100 s.
    EXPECT_LT(ms[i], 40000) << cases[i].expected;
  }
  EXPECT_EQ(all_rows(db_path, nullptr), before);
}

// The first migration's check cannot run while another process holds the file: the open
// fails and the skips stay. The lock outlasts the check's busy wait but not a second one, so
// a drop after a failed check would land.
TEST(StoreOpenLock, FailedMigrationCheckKeepsTheSkips) {
  const test::TempDir tmp("open-lock");
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path db_path = dir / "activity.db";
  Store::open(dir)->save_llm_skips("2024-05-01", {{"a", 20}, {"b", 30}}, 1714550400000);
  const auto skips = [&] { return rows_of(db_path, "SELECT signal_key, minutes FROM llm_skips ORDER BY 1"); };
  ASSERT_EQ(skips(), (std::vector<std::string>{"a|20", "b|30"}));

  Sqlite3Tool holder(db_path, hold_script(dir,
                                           ".timeout 10000\nBEGIN EXCLUSIVE;\n.print held\n.shell sleep 7.5\nCOMMIT;\n"));
  ASSERT_TRUE(holder.held());
  try {
    Store::open(dir);
    ADD_FAILURE() << "opened without its layout check";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "init activity db schema: database is locked");
  }
  EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";
  EXPECT_EQ(skips(), (std::vector<std::string>{"a|20", "b|30"}));
  EXPECT_NO_THROW(Store::open(dir));
  EXPECT_EQ(skips(), (std::vector<std::string>{"a|20", "b|30"}));
}

// Another program (a database browser, a backup) holds the write lock well past the busy
// timeout: a file already in the current layout needs no write to open, so the open goes
// on at once, while the hold is still on, and the rows stay.
TEST(StoreOpenLock, ACurrentFileOpensUnderAnotherProcesssWriteLock) {
  const test::TempDir tmp("open-current");
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path db_path = dir / "activity.db";
  Store::open(dir)->save_llm_skips("2024-05-01", {{"a", 20}}, 1714550400000);

  Sqlite3Tool holder(db_path, hold_script(dir,
                                           ".timeout 10000\nBEGIN IMMEDIATE;\n.print held\n.shell sleep 8\nCOMMIT;\n"));
  ASSERT_TRUE(holder.held());
  std::shared_ptr<Store> store;
  try {
    store = Store::open(dir);
  } catch (const StoreError& e) {
    ADD_FAILURE() << e.what();
  }
  {
    // The hold is still on: a writer that does not wait is refused.
    sqlite3* probe = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &probe), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY)
        << "the open outlasted the hold";
    sqlite3_close(probe);
  }
  EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(rows_of(db_path, "SELECT signal_key, minutes FROM llm_skips"), std::vector<std::string>{"a|20"});
  store->save_llm_skips("2024-05-01", {{"b", 30}}, 1714550400000);
  EXPECT_EQ(store->llm_skips_for_keys("2024-05-01", {"a", "b"}).size(), 2u);
}

// An earlier version's file: llm_skips without its day column, drafts without their end.
void write_old_layout(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE llm_skips (signal_key TEXT PRIMARY KEY, minutes INTEGER NOT NULL, ts INTEGER NOT NULL);"
                         "INSERT INTO llm_skips VALUES ('k', 5, 1);"
                         "CREATE TABLE drafts (id TEXT PRIMARY KEY, day TEXT NOT NULL, candidate_id TEXT NOT NULL,"
                         " start_ts INTEGER NOT NULL, duration_min INTEGER NOT NULL, confidence REAL NOT NULL,"
                         " source TEXT NOT NULL, status TEXT NOT NULL, signal_keys TEXT NOT NULL, evidence TEXT NOT NULL);"
                         "INSERT INTO drafts VALUES ('d1', '2024-05-01', 'c1', 1000, 30, 0.9, 'rule', 'pending', '[]', '[]');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

std::string layout_of(const std::filesystem::path& db_path) {
  const auto count = [&](const char* sql) { return rows_of(db_path, sql).at(0); };
  return "skips day " + count("SELECT COUNT(*) FROM pragma_table_info('llm_skips') WHERE name = 'day'") +
         ", skips " + count("SELECT COUNT(*) FROM llm_skips") + ", drafts end " +
         count("SELECT COUNT(*) FROM pragma_table_info('drafts') WHERE name = 'end_ts'") + ", drafts " +
         count("SELECT COUNT(*) FROM drafts");
}

// An old file under another process's exclusive hold of 8 s: the layout check cannot run, so
// the open fails and the file keeps its old layout. Were the open to go on without the check,
// the schema's second busy wait would outlast the hold and the session would run on the old
// layout.
TEST(StoreOpenLock, AnOldFileWhoseLayoutCannotBeReadIsNotOpened) {
  const test::TempDir tmp("open-old-lock");
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path db_path = dir / "activity.db";
  write_old_layout(db_path);
  const std::string old_layout = "skips day 0, skips 1, drafts end 0, drafts 1";
  ASSERT_EQ(layout_of(db_path), old_layout);

  Sqlite3Tool holder(db_path, hold_script(dir,
                                           ".timeout 10000\nBEGIN EXCLUSIVE;\n.print held\n.shell sleep 8\nCOMMIT;\n"));
  ASSERT_TRUE(holder.held());
  try {
    Store::open(dir);
    ADD_FAILURE() << "opened without its layout check";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "init activity db schema: database is locked");
  }
  EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";
  EXPECT_EQ(layout_of(db_path), old_layout);
}

// Another agent migrates the same old file while this one opens it: it holds the write lock,
// changes the layout, saves a skip and commits 2 s later, while the open waits. The open
// finds the layout current once it has the file, so it changes nothing and the skip stays.
TEST(StoreOpenLock, AMigrationByAnotherProcessWhileTheOpenWaitsIsKept) {
  const test::TempDir tmp("open-migrated");
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path db_path = dir / "activity.db";
  write_old_layout(db_path);

  const std::filesystem::path script = dir / "migrate.sql";
  {
    std::ofstream out(script);
    out << ".timeout 10000\nBEGIN IMMEDIATE;\nDROP TABLE llm_skips;\n"
           "CREATE TABLE llm_skips (day TEXT NOT NULL, signal_key TEXT NOT NULL, minutes INTEGER NOT NULL,"
           " ts INTEGER NOT NULL, PRIMARY KEY (day, signal_key));\n"
           "INSERT INTO llm_skips VALUES ('2024-05-01', 'theirs', 7, 1714550400000);\n"
           "ALTER TABLE drafts ADD COLUMN end_ts INTEGER NOT NULL DEFAULT 0;\n"
           ".print held\n.shell sleep 2\nCOMMIT;\n";
  }
  Sqlite3Tool migrator(db_path, script);
  ASSERT_TRUE(migrator.held());
  std::shared_ptr<Store> store;
  try {
    store = Store::open(dir);
  } catch (const StoreError& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_TRUE(migrator.finish()) << "the sqlite3 tool failed";
  EXPECT_EQ(layout_of(db_path), "skips day 1, skips 1, drafts end 1, drafts 1");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->llm_skips_for_keys("2024-05-01", {"theirs"}).at("theirs"),
            (std::pair<std::int64_t, std::int64_t>{7, 1714550400000}));
}

// Another process holds a read lock, or the write lock, for 12 s across the opening of an old
// file, across the start-up purge and across set_bridge_key. The migration either lands whole
// or the open fails, and the purge meets the lock once: it fails after one busy wait, far from
// one per table, and deletes nothing. Once the lock is gone all of them work. The six holds
// run side by side.
TEST(StoreStartLock, MigrationAndPurgeUnderAnotherProcesssLock) {
  const test::TempDir tmp("start-lock");
  struct Hold {
    const char* name;
    const char* sql;
  };
  const Hold holds[] = {{"read-lock", "BEGIN; SELECT COUNT(*) FROM sqlite_master;"}, {"write-lock", "BEGIN IMMEDIATE;"}};
  constexpr std::int64_t NOW = 1714550400000;
  const auto script_for = [&](const std::filesystem::path& dir, const Hold& hold) {
    const std::filesystem::path script = dir / "hold.sql";
    std::ofstream out(script);
    out << ".timeout 10000\n.output /dev/null\n" << hold.sql << "\n.output stdout\n.print held\n.shell sleep 12\nCOMMIT;\n";
    return script;
  };

  std::vector<std::future<void>> runs;
  for (const Hold& hold : holds) {
    runs.push_back(std::async(std::launch::async, [&, hold] {
      SCOPED_TRACE(std::string("open, ") + hold.name);
      const std::filesystem::path dir = tmp.path() / (std::string("open-") + hold.name);
      std::filesystem::create_directory(dir);
      const std::filesystem::path db_path = dir / "activity.db";
      write_old_layout(db_path);
      const std::string old_layout = "skips day 0, skips 1, drafts end 0, drafts 1";
      ASSERT_EQ(layout_of(db_path), old_layout);
      Sqlite3Tool holder(db_path, script_for(dir, hold));
      ASSERT_TRUE(holder.held());
      try {
        Store::open(dir);
        ADD_FAILURE() << "opened on the old layout";
      } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), "init activity db schema: database is locked");
      }
      EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";
      EXPECT_EQ(layout_of(db_path), old_layout);
      auto store = Store::open(dir);
      EXPECT_EQ(layout_of(db_path), "skips day 1, skips 0, drafts end 1, drafts 1");
      EXPECT_EQ(store->drafts_for_day("2024-05-01").size(), 1u);
    }));
    runs.push_back(std::async(std::launch::async, [&, hold] {
      // A write transaction that cannot take the file (a reader or another writer keeps it)
      // is a failure that writes nothing, and the connection leaves the transaction.
      SCOPED_TRACE(std::string("set_bridge_key, ") + hold.name);
      const std::filesystem::path dir = tmp.path() / (std::string("key-") + hold.name);
      auto store = Store::open(dir);
      store->set_bridge_key("old key");
      const auto stored = [&] { return rows_of(dir / "activity.db", "SELECT value FROM settings"); };
      const std::vector<std::string> old_key = stored();
      Sqlite3Tool holder(dir / "activity.db", script_for(dir, hold));
      ASSERT_TRUE(holder.held());
      try {
        set_bridge_key("new key", *store);
        ADD_FAILURE() << "stored under the lock";
      } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), "save bridge key: database is locked");
      }
      EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";
      EXPECT_EQ(stored(), old_key);
      set_bridge_key("new key", *store);
      EXPECT_EQ(stored(), std::vector<std::string>{sha256_form("new key")});
    }));
    runs.push_back(std::async(std::launch::async, [&, hold] {
      SCOPED_TRACE(std::string("purge, ") + hold.name);
      const std::filesystem::path dir = tmp.path() / (std::string("purge-") + hold.name);
      auto store = Store::open(dir);
      // Something old in every table the purge empties.
      const std::int64_t old = NOW - 30 * MS_PER_DAY;
      store->insert_span(day_key(old), "App", "t", "app::t", old, old + 60000);
      store->insert_presence(day_key(old), old, old + 60000);
      store->replace_pending_drafts("2024-04-01", {Draft{"d1", "2024-04-01", "c1", old, old, 1, 0.9, "rule", "pending", {}, {}}});
      store->save_llm_skips("2024-04-01", {{"k", 5}}, old);
      store->save_llm_assignments("2024-04-01", {{"k", "c1", 0.9}}, old);
      const std::vector<std::string> before = all_rows(dir / "activity.db", nullptr);
      Sqlite3Tool holder(dir / "activity.db", script_for(dir, hold));
      ASSERT_TRUE(holder.held());
      const auto started = Clock::now();
      try {
        store->purge_older_than(RETENTION_DAYS, NOW);
        ADD_FAILURE() << "purged under the lock";
      } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), "purge old records: database is locked");
      }
      EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2 * DB_BUSY_TIMEOUT_MS));
      EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";
      EXPECT_EQ(all_rows(dir / "activity.db", nullptr), before);
      store->purge_older_than(RETENTION_DAYS, NOW);
      EXPECT_EQ(rows_of(dir / "activity.db", "SELECT (SELECT COUNT(*) FROM spans) + (SELECT COUNT(*) FROM presence) + "
                                             "(SELECT COUNT(*) FROM drafts) + (SELECT COUNT(*) FROM llm_skips) + "
                                             "(SELECT COUNT(*) FROM llm_assignments)"),
                std::vector<std::string>{"0"});
    }));
  }
  for (auto& run : runs) run.get();
}

// Another process holding a read lock on the file until release(): the sqlite3 tool, waiting
// for a file to appear.
class HeldReadLock {
 public:
  HeldReadLock(const std::filesystem::path& db_path, const std::filesystem::path& dir)
      : release_(dir / "release-read-lock") {
    tool_ = std::make_unique<Sqlite3Tool>(
        db_path, hold_script(dir, ".timeout 10000\n.output /dev/null\nBEGIN; SELECT COUNT(*) FROM sqlite_master;\n"
                                  ".output stdout\n.print held\n.shell while [ ! -e '" +
                                      release_.string() + "' ]; do sleep 0.05; done\nCOMMIT;\n"));
  }
  ~HeldReadLock() { release(); }
  bool held() { return tool_->held(); }
  // True when the tool held the lock to the end and ended well.
  bool release() {
    std::ofstream(release_) << "go";
    return tool_->finish();
  }

 private:
  const std::filesystem::path release_;
  std::unique_ptr<Sqlite3Tool> tool_;
};

// Rows made in one transaction of a plain connection.
void fill(const std::filesystem::path& db_path, const std::string& setup, const std::string& insert, int n) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, (setup + "BEGIN;").c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (int i = 0; i < n; ++i) {
    sqlite3_bind_int64(st, 1, i);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// A start after a week away: a purge of 30,000 old spans, and the opening of an earlier
// version's file with 50,000 skips, each under another process's read lock. Their deleted
// pages outgrow SQLite's page cache; each still meets the lock once, fails after that one
// busy wait with its text, and changes nothing. The file layer leaves the busy handler's
// sleeps out and adds them up, so the waits are counted, not waited out. Once the lock is
// gone both work.
TEST(StoreStartLock, ALargePurgeAndMigrationMeetAReadLockOnce) {
  const test::TempDir tmp("start-read-lock");
  constexpr std::int64_t NOW = 1714550400000;
  const std::filesystem::path purge_dir = tmp.path() / "purge";
  const std::filesystem::path open_dir = tmp.path() / "open";
  std::filesystem::create_directory(open_dir);
  const std::int64_t old = NOW - 10 * MS_PER_DAY;
  Store::open(purge_dir);
  fill(purge_dir / "activity.db", "",
       "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES ('" + day_key(old) +
           "', 'App', 'A window title of some length ' || ?1, 'app::a window title', " + std::to_string(old) +
           " + ?1, " + std::to_string(old + 1000) + " + ?1)",
       30000);
  fill(open_dir / "activity.db",
       "CREATE TABLE llm_skips (signal_key TEXT PRIMARY KEY, minutes INTEGER NOT NULL, ts INTEGER NOT NULL);",
       "INSERT INTO llm_skips VALUES ('skipped key number ' || ?1, 5, 1)", 50000);
  const auto count = [](const std::filesystem::path& dir, const char* table) {
    return rows_of(dir / "activity.db", std::string("SELECT COUNT(*) FROM ") + table).at(0);
  };

  test::ObservingVfs vfs(test::ObservingVfs::Sleeps::skipped);
  {
    SCOPED_TRACE("purge");
    auto store = Store::open(purge_dir);
    HeldReadLock reader(purge_dir / "activity.db", purge_dir);
    ASSERT_TRUE(reader.held());
    try {
      store->purge_older_than(RETENTION_DAYS, NOW);
      ADD_FAILURE() << "purged under the lock";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), "purge old records: database is locked");
    }
    EXPECT_LE(vfs.slept_ms(), DB_BUSY_TIMEOUT_MS);
    EXPECT_EQ(count(purge_dir, "spans"), "30000");
    EXPECT_TRUE(reader.release()) << "the sqlite3 tool failed";
    store->purge_older_than(RETENTION_DAYS, NOW);
    EXPECT_EQ(count(purge_dir, "spans"), "0");
  }
  const std::int64_t slept_before_open = vfs.slept_ms();
  {
    SCOPED_TRACE("open");
    HeldReadLock reader(open_dir / "activity.db", open_dir);
    ASSERT_TRUE(reader.held());
    try {
      Store::open(open_dir);
      ADD_FAILURE() << "opened on the old layout";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), "init activity db schema: database is locked");
    }
    EXPECT_LE(vfs.slept_ms() - slept_before_open, DB_BUSY_TIMEOUT_MS);
    EXPECT_EQ(count(open_dir, "llm_skips"), "50000");
    EXPECT_TRUE(reader.release()) << "the sqlite3 tool failed";
    Store::open(open_dir);
    EXPECT_EQ(count(open_dir, "llm_skips"), "0");
    EXPECT_EQ(rows_of(open_dir / "activity.db", "SELECT COUNT(*) FROM pragma_table_info('llm_skips') WHERE name = 'day'"),
              std::vector<std::string>{"1"});
  }
}

// Write commands whose one transaction outgrows SQLite's page cache, under another process's
// read lock: an upload of a 512 KiB batch over many hosts into a file that already holds
// 100,000 web spans (its rows land on pages all over the index), and a generation that carries
// 20,000 assignments. Each meets the lock once, fails after one busy wait and stores nothing,
// where a spill at every page would wait again and again. Once the lock is gone both work.
TEST(StoreWriteLock, LargeWritesMeetAReadLockOnce) {
  const test::TempDir tmp("large-writes");
  constexpr std::int64_t T = 1714550400000;
  constexpr std::int64_t M = 60000;
  const std::string day = day_key(T);
  const std::filesystem::path upload_dir = tmp.path() / "upload";
  const std::filesystem::path generate_dir = tmp.path() / "generate";
  Store::open(upload_dir);
  fill(upload_dir / "activity.db", "",
       "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES ('" + day +
           "', 'web', 'page', 'web::host' || (?1 % 5000) || '.example', " + std::to_string(T - 86400000) + " + ?1, " +
           std::to_string(T) + " + ?1)",
       100000);
  SpanBatch batch;
  for (std::size_t bytes = 0; bytes < 500000; bytes += 110) {
    const auto i = static_cast<std::int64_t>(batch.spans.size());
    batch.spans.push_back({"host" + std::to_string(i * 7 % 5000) + ".example", "a page title " + std::to_string(i),
                           T + i * 10, T + i * 10 + 2 * M});
  }
  std::vector<Assignment> assignments = {{"app::doc", "c1", 0.9}};
  for (int i = 1; i < 20000; ++i) assignments.push_back({"an assigned key of some length " + std::to_string(i), "c1", 0.9});
  {
    auto store = Store::open(generate_dir);
    store->insert_span(day, "App", "Doc", "app::doc", T, T + 30 * M);
  }
  const auto count = [](const std::filesystem::path& dir, const char* sql) {
    return rows_of(dir / "activity.db", sql).at(0);
  };
  const std::string spans_before = count(upload_dir, "SELECT COUNT(*) FROM spans");

  test::ObservingVfs vfs(test::ObservingVfs::Sleeps::skipped);
  const auto generate = [&](Store& s) {
    std::shared_ptr<Store> handle(&s, [](Store*) {});
    return classify::generate_drafts(day, {{"c1"}}, 1, assignments, false, handle, [&] { return T + 2000 * M; });
  };
  {
    SCOPED_TRACE("upload");
    auto store = Store::open(upload_dir);
    HeldReadLock reader(upload_dir / "activity.db", upload_dir);
    ASSERT_TRUE(reader.held());
    const IngestResult r = ingest_web_spans_at(*store, batch, T + 3000 * M);
    EXPECT_TRUE(r.store_failed);
    EXPECT_LE(vfs.slept_ms(), DB_BUSY_TIMEOUT_MS);
    EXPECT_EQ(count(upload_dir, "SELECT COUNT(*) FROM spans"), spans_before);
    EXPECT_TRUE(reader.release()) << "the sqlite3 tool failed";
    EXPECT_EQ(ingest_web_spans_at(*store, batch, T + 3000 * M).accepted, batch.spans.size());
  }
  const std::int64_t slept_before = vfs.slept_ms();
  {
    SCOPED_TRACE("generation");
    auto store = Store::open(generate_dir);
    HeldReadLock reader(generate_dir / "activity.db", generate_dir);
    ASSERT_TRUE(reader.held());
    try {
      generate(*store);
      ADD_FAILURE() << "generated under the lock";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), "run spans query: database is locked");
    }
    EXPECT_LE(vfs.slept_ms() - slept_before, DB_BUSY_TIMEOUT_MS);
    EXPECT_EQ(count(generate_dir, "SELECT COUNT(*) FROM llm_assignments"), "0");
    EXPECT_TRUE(reader.release()) << "the sqlite3 tool failed";
    EXPECT_EQ(generate(*store).drafts.size(), 1u);
    EXPECT_EQ(count(generate_dir, "SELECT COUNT(*) FROM llm_assignments"), "20000");
  }
}

// Another process (the sqlite3 tool, a backup) holds a read transaction open on the file. The
// pending list reads in one read transaction of the store, which takes only a shared lock: it
// answers at once, beside the other reader, with what it answers alone. The file layer leaves
// the busy handler's sleeps out and counts them: a read that began as a write would meet the
// other reader and wait, here or at its commit.
TEST(StoreReadLock, PendingActivityAnswersBesideAnotherProcesssReadTransaction) {
  const test::TempDir tmp("read-beside-read");
  const std::filesystem::path dir = tmp.path();
  constexpr std::int64_t T = 1714550400000;
  constexpr std::int64_t M = 60000;
  const std::string day = day_key(T);
  test::ObservingVfs vfs(test::ObservingVfs::Sleeps::skipped);
  auto store = Store::open(dir);
  for (int i = 0; i < 3; ++i) {
    const std::string app = "App" + std::to_string(i);
    store->insert_span(day, app, "Doc", desktop_signal_key(app, "Doc"), T + i * 40 * M, T + i * 40 * M + 30 * M);
  }
  store->upsert_rule(desktop_signal_key("App0", "Doc"), "c1", T);
  const auto pending = [&] { return write_pending_items_reply(pending_activity(day, {{"c1"}}, 1, false, store)); };
  const std::string alone = pending();
  ASSERT_NE(alone.find("app1::doc"), std::string::npos) << alone;

  HeldReadLock reader(dir / "activity.db", dir);
  ASSERT_TRUE(reader.held());
  const std::int64_t slept_before = vfs.slept_ms();
  try {
    EXPECT_EQ(pending(), alone);
  } catch (const StoreError& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(vfs.slept_ms() - slept_before, 0) << "busy waits beside the reader";
  EXPECT_TRUE(reader.release()) << "the sqlite3 tool failed";
}

// Quitting while another process holds the file for 3 s: the exit waits long enough for the
// watcher's closing steps, and the open span and presence interval are written.
TEST(StoreQuitLock, ClosingStepsWaitOutALockOfThreeSeconds) {
  const test::TempDir tmp("quit-lock");
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path db_path = dir / "activity.db";
  auto store = Store::open(dir);
  Watcher watcher;
  constexpr std::int64_t T = 1714550400000;
  std::int64_t clock = T;
  int ticks = 0;
  std::promise<void> waiting;
  WatchOps ops;
  ops.now = [&] { return clock; };
  ops.idle = []() -> std::variant<std::uint64_t, std::string> { return std::uint64_t{0}; };
  ops.foreground = []() -> std::optional<platform::ForegroundWindow> {
    return platform::ForegroundWindow{"Plan - Editor", "Editor"};
  };
  ops.sleep = [&](std::chrono::milliseconds d) {
    if (ticks++ == 14) {
      waiting.set_value();
      sleep_unless_finishing(watcher, d);
    } else {
      clock += 5000;
    }
  };
  std::thread loop([&] {
    WatchState state;
    for (int i = 0; i < 16; ++i) tick(*store, watcher, state, ops);
  });
  waiting.get_future().wait();

  Sqlite3Tool holder(db_path, hold_script(dir,
                                           ".timeout 10000\nBEGIN EXCLUSIVE;\n.print held\n.shell sleep 3\nCOMMIT;\n"));
  ASSERT_TRUE(holder.held());
  EXPECT_TRUE(finish_watching(watcher, FINISH_WATCHING_TIMEOUT));
  loop.join();
  EXPECT_TRUE(holder.finish()) << "the sqlite3 tool failed";
  EXPECT_EQ(rows_of(db_path, "SELECT app, start_ts - " + std::to_string(T) + ", end_ts - " + std::to_string(T) +
                                 " FROM spans"),
            std::vector<std::string>{"Editor|5000|70000"});
  EXPECT_EQ(rows_of(db_path, "SELECT start_ts - " + std::to_string(T) + ", end_ts - " + std::to_string(T) +
                                 " FROM presence"),
            std::vector<std::string>{"5000|70000"});
}

// ---- A disk that fails writes --------------------------------------------------------------

// A file-system layer over the default one: it lets a set number of transactions commit and
// then fails every write, as a disk that has just filled up does. A commit ends with the
// rollback journal's deletion, so deletions of "-journal" files are what it counts. It can
// also fail one read of a database file, or one sync.
class FailingDisk : public test::PassThroughVfs {
 public:
  // The default from now on, so that Store::open uses it.
  FailingDisk() : PassThroughVfs("failing-disk") { install(); }

  // From now on, n more commits land and then every write fails; nullopt: writes never fail.
  void fail_after(std::optional<int> n) {
    commits_left_ = n.value_or(-1);
  }
  // From now on, n reads of a database file go through and the next one fails, once;
  // nullopt: reads never fail. True when the failing read came.
  void fail_read_after(std::optional<int> n) {
    reads_left_ = n.value_or(-1);
    read_failed_ = false;
  }
  bool read_failed() const { return read_failed_; }
  // The next sync of a database file (or of any other file: a journal) fails, once.
  enum class Synced { database, journal };
  void fail_next_sync(Synced which) {
    sync_failed_ = false;
    failing_sync_ = which;
  }
  bool sync_failed() const { return sync_failed_; }

 private:
  bool read_fails() {
    if (reads_left_ < 0) return false;
    if (reads_left_-- > 0) return false;
    read_failed_ = true;
    return true;
  }
  bool full() const { return commits_left_ == 0; }

  int read(File& f, void* buf, int n, sqlite3_int64 at) override {
    if (f.main_db && read_fails()) return SQLITE_IOERR_READ;
    return PassThroughVfs::read(f, buf, n, at);
  }
  int write(File& f, const void* buf, int n, sqlite3_int64 at) override {
    if (full()) return SQLITE_FULL;
    return PassThroughVfs::write(f, buf, n, at);
  }
  int truncate(File& f, sqlite3_int64 size) override {
    if (full()) return SQLITE_FULL;
    return PassThroughVfs::truncate(f, size);
  }
  int sync(File& f, int flags) override {
    const std::optional<Synced> which = failing_sync_;
    if (which && (*which == Synced::database) == f.main_db) {
      failing_sync_ = std::nullopt;
      sync_failed_ = true;
      return SQLITE_IOERR_FSYNC;
    }
    return PassThroughVfs::sync(f, flags);
  }
  int remove(const char* name, int sync_dir) override {
    if (is_rollback_journal(name) && commits_left_ > 0) --commits_left_;
    return PassThroughVfs::remove(name, sync_dir);
  }

  std::atomic<int> commits_left_{-1};
  std::atomic<int> reads_left_{-1};
  std::atomic<bool> read_failed_{false};
  // Set and read on the thread that runs the store's calls.
  std::optional<Synced> failing_sync_;
  bool sync_failed_ = false;
};

// Every row of every table, the times the commands read from the clock left out.
std::vector<std::string> all_rows(const std::filesystem::path& db_path, const char* vfs) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // Read-write, so that a journal left behind by a failed write is rolled back first.
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs);
  for (const char* sql : {"SELECT day, app, title, signal_key, start_ts, end_ts FROM spans ORDER BY id",
                          "SELECT * FROM presence ORDER BY id", "SELECT signal_key, candidate_id, hits FROM rules ORDER BY 1",
                          "SELECT * FROM drafts ORDER BY id", "SELECT * FROM settings ORDER BY key",
                          "SELECT * FROM llm_assignments ORDER BY day, signal_key",
                          "SELECT * FROM llm_skips ORDER BY day, signal_key"}) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int rc = SQLITE_DONE;
    while (stmt && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row = sql;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* v = sqlite3_column_text(stmt, i);
        row += '|';
        row += v ? reinterpret_cast<const char*>(v) : "NULL";
      }
      out.push_back(std::move(row));
    }
    if (stmt) {
      EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// The write commands over the same rows: a day of desktop and web activity, a rule, drafts
// of every status, an AI assignment and a skip.
struct WriteCommands {
  static constexpr std::int64_t T = 1714550400000;  // 2024-05-01, mid-morning somewhere
  static constexpr std::int64_t M = 60000;
  const std::string day = day_key(T);
  const std::string quiet_day = day_key(T - MS_PER_DAY);
  const std::vector<Candidate> candidates = {Candidate{"c1"}, Candidate{"c2"}};
  const std::vector<Assignment> assignments = {{desktop_signal_key("App2", "Doc 2"), "c2", 0.9},
                                               {desktop_signal_key("App3", "Doc 3"), "c1", 0.7}};

  void fill(Store& store) const {
    for (int i = 0; i < 6; ++i) {
      const std::string app = "App" + std::to_string(i);
      store.insert_span(day, app, "Doc " + std::to_string(i), desktop_signal_key(app, "Doc " + std::to_string(i)),
                        T + i * 40 * M, T + i * 40 * M + 30 * M);
    }
    store.upsert_rule(desktop_signal_key("App0", "Doc 0"), "c1", T);
    store.replace_pending_drafts(day, {Draft{"p1", day, "c1", T, T + M, 20, 0.9, "rule", "pending", {"a", "b"}, {}},
                                       Draft{"p2", day, "c2", T, T + M, 10, 0.9, "rule", "pending", {"c"}, {}},
                                       Draft{"p3", day, "c2", T, T + M, 5, 0.9, "rule", "pending", {"d"}, {}},
                                       Draft{"x1", day, "c1", T, T + M, 7, 0.9, "rule", "pushed", {"e"}, {}},
                                       Draft{"r1", day, "c1", T, T + M, 7, 0.9, "rule", "removed", {}, {}},
                                       Draft{"r2", day, "c2", T, T + M, 7, 0.9, "rule", "removed", {}, {}}});
    // A day without activity: its generation has no groups.
    store.replace_pending_drafts(quiet_day, {Draft{"q1", quiet_day, "c1", T, T + M, 20, 0.9, "rule", "pending", {"q"}, {}},
                                             Draft{"y1", quiet_day, "c1", T, T + M, 7, 0.9, "rule", "pushed", {"y"}, {}}});
    store.save_llm_assignments(day, {{desktop_signal_key("App1", "Doc 1"), "c2", 0.8}}, T);
    store.save_llm_skips(day, {{"old::skip", 3}}, T);
    store.set_bridge_key("old key");
  }

  struct Case {
    const char* name;
    // The call's reply as text; " failed" in it when it reports a failure without throwing.
    std::function<std::string(const std::shared_ptr<Store>&)> run;
  };

  std::function<std::string(const std::shared_ptr<Store>&)> generate(bool split) const {
    return [this, split](const std::shared_ptr<Store>& store) {
      return write_generate_result_json(classify::generate_drafts(
          day, candidates, 1, assignments, split, store, [] { return T + 2000 * M; }));
    };
  }

  std::vector<Case> cases() const {
    return {
        {"set_bridge_key", [](const std::shared_ptr<Store>& s) { set_bridge_key("new key", *s); return std::string(); }},
        {"draft_feedback",
         [](const std::shared_ptr<Store>& s) { return draft_feedback("p1", "accepted", "c2", *s).value_or("null"); }},
        {"mark_drafts_pushed",
         [](const std::shared_ptr<Store>& s) { mark_drafts_pushed({"p1", "p2", "p3"}, *s); return std::string(); }},
        {"purge_removed_drafts",
         [](const std::shared_ptr<Store>& s) { purge_removed_drafts({"r1", "r2"}, *s); return std::string(); }},
        {"generate_drafts, whole day", generate(false)},
        {"generate_drafts, blocks", generate(true)},
        {"generate_drafts, a day without groups",
         [this](const std::shared_ptr<Store>& store) {
           return write_generate_result_json(
               classify::generate_drafts(quiet_day, candidates, 1, {}, false, store, [] { return T + 2000 * M; }));
         }},
        {"POST /spans",
         [](const std::shared_ptr<Store>& s) {
           SpanBatch batch;
           for (int i = 0; i < 4; ++i) batch.spans.push_back({"h" + std::to_string(i) + ".example", "t", T + i, T + i + M});
           batch.spans.push_back(batch.spans.front());  // a repeat: refused, and counted
           const IngestResult r = ingest_web_spans_at(*s, batch, T + 3000 * M);
           return std::to_string(r.accepted) + (r.store_failed ? " failed" : "");
         }},
    };
  }
};

// Each write command, with a fault after every number of commits: a call either fails and
// leaves every row as it was, or answers and has written exactly what a run without faults
// writes, with the same reply.
TEST(StoreWriteFaults, EveryWriteCommandIsAllOrNothing) {
  FailingDisk disk;
  const WriteCommands commands;
  const auto fill = [&](Store& store) { commands.fill(store); };
  const auto cases = commands.cases();
  using Case = WriteCommands::Case;

  const test::TempDir tmp("write-faults");
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The run without faults.
    const std::filesystem::path clean_dir = tmp.path() / (std::string("clean-") + std::to_string(runs++));
    disk.fail_after(std::nullopt);
    auto clean = Store::open(clean_dir);
    fill(*clean);
    const std::vector<std::string> before = all_rows(clean_dir / "activity.db", disk.base_name());
    const std::string clean_reply = c.run(clean);
    const std::vector<std::string> after = all_rows(clean_dir / "activity.db", disk.base_name());
    ASSERT_NE(before, after);

    bool answered = false;
    for (int n = 0; n < 40 && !answered; ++n) {
      SCOPED_TRACE("commits before the fault: " + std::to_string(n));
      const std::filesystem::path dir = tmp.path() / std::to_string(runs++);
      disk.fail_after(std::nullopt);
      auto store = Store::open(dir);
      fill(*store);
      disk.fail_after(n);
      std::string reply;
      try {
        reply = c.run(store);
        answered = reply.find("failed") == std::string::npos;
      } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find(": database or disk is full"), std::string::npos) << e.what();
      }
      disk.fail_after(std::nullopt);
      if (answered) {
        EXPECT_EQ(reply, clean_reply);
        EXPECT_EQ(all_rows(dir / "activity.db", disk.base_name()), after);
      } else {
        EXPECT_EQ(all_rows(dir / "activity.db", disk.base_name()), before);
        // The same call works once the disk writes again.
        EXPECT_EQ(c.run(store), clean_reply);
        EXPECT_EQ(all_rows(dir / "activity.db", disk.base_name()), after);
      }
    }
    EXPECT_TRUE(answered);
  }
}

// A generation whose COMMIT cannot sync, the journal's or the database file's: everything it
// read went well, so it rejects as the write that failed, and the day's drafts, and every
// other row, are as before the call. The same call works once the disk syncs again.
TEST(StoreWriteFaults, AGenerationWhoseCommitFailsRejectsAsItsWrite) {
  FailingDisk disk;
  const WriteCommands commands;
  const auto generate = commands.generate(false);
  const test::TempDir tmp("commit-faults");
  const std::filesystem::path clean_dir = tmp.path() / "clean";
  auto clean = Store::open(clean_dir);
  commands.fill(*clean);
  const std::string clean_reply = generate(clean);

  for (const FailingDisk::Synced which : {FailingDisk::Synced::journal, FailingDisk::Synced::database}) {
    SCOPED_TRACE(which == FailingDisk::Synced::journal ? "the journal's sync" : "the database file's sync");
    const std::filesystem::path dir = tmp.path() / (which == FailingDisk::Synced::journal ? "journal" : "database");
    auto store = Store::open(dir);
    commands.fill(*store);
    const std::string drafts_before = write_drafts_json(store->drafts_for_day(commands.day));
    const std::vector<std::string> before = all_rows(dir / "activity.db", disk.base_name());
    // A generation this small syncs nothing before its commit.
    disk.fail_next_sync(which);
    try {
      const std::string reply = generate(store);
      ADD_FAILURE() << "answered " << reply;
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), "save drafts: disk I/O error");
    }
    EXPECT_TRUE(disk.sync_failed());
    EXPECT_EQ(write_drafts_json(store->drafts_for_day(commands.day)), drafts_before);
    EXPECT_EQ(all_rows(dir / "activity.db", disk.base_name()), before);
    EXPECT_EQ(generate(store), clean_reply);
  }
}

// ---- One statement that fails ------------------------------------------------------------

// Makes the writes to a table that match `when` fail with a run-time error that is not a
// constraint (an integer overflow), through a trigger added from another connection.
void fail_writes(const std::filesystem::path& db_path, const std::string& name, const std::string& event,
                 const std::string& when) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  const std::string sql = "CREATE TRIGGER " + name + " BEFORE " + event + " WHEN " + when +
                          " BEGIN SELECT sum(v) FROM (SELECT 9223372036854775807 AS v UNION ALL SELECT 1); END;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// One write of a command that fails while the others work: the call rejects with what it was
// writing, and no row changed, also of what the call wrote before it.
TEST(StoreWriteFaults, OneFailedWriteFailsTheWholeCall) {
  const WriteCommands commands;
  const std::string day = commands.day;
  const auto generate = [&](std::vector<Assignment> assignments) {
    return [&, assignments](const std::shared_ptr<Store>& s) {
      classify::generate_drafts(day, commands.candidates, 1, assignments, false, s,
                                [] { return WriteCommands::T + 2000 * WriteCommands::M; });
    };
  };
  struct Case {
    const char* name;
    std::string event;  // the trigger's event and its condition
    std::string when;
    std::function<void(const std::shared_ptr<Store>&)> run;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      // The second of the accepted draft's two keys: its status and the first rule stay unwritten.
      {"the rule upsert of draft_feedback", "INSERT ON rules", "NEW.signal_key = 'b'",
       [](const std::shared_ptr<Store>& s) { draft_feedback("p1", "accepted", "c2", *s); }, "save rule"},
      // The assignments were saved before the skips.
      {"the skips a generation saves", "INSERT ON llm_skips", "1",
       generate({{desktop_signal_key("App2", "Doc 2"), "c2", 0.9}}), "save llm skips"},
      // The pending drafts were replaced before the pushed one not generated again is removed.
      {"the reconcile of a generation", "UPDATE ON drafts", "NEW.status = 'removed'", generate({}),
       "mark drafts removed"},
      // The first row of the two was updated before the second failed.
      {"the second row of mark_drafts_pushed", "UPDATE ON drafts", "NEW.id = 'p2'",
       [](const std::shared_ptr<Store>& s) { mark_drafts_pushed({"p1", "p2"}, *s); }, "mark drafts pushed"},
  };
  const test::TempDir tmp("one-failed-write");
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = tmp.path() / std::to_string(runs++);
    const std::filesystem::path db_path = dir / "activity.db";
    auto store = Store::open(dir);
    commands.fill(*store);
    // A call that failed before must leave nothing behind that lets the next one write in part.
    fail_writes(db_path, "failing_key", "INSERT ON settings", "1");
    EXPECT_THROW(set_bridge_key("new key", *store), StoreError);
    fail_writes(db_path, "failing_write", c.event, c.when);
    const std::vector<std::string> before = all_rows(db_path, nullptr);
    try {
      c.run(store);
      ADD_FAILURE() << "answered";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), c.rejection + ": integer overflow");
    }
    EXPECT_EQ(all_rows(db_path, nullptr), before);
  }
}

// A lookup that decides a write (the guard that keeps the user's decision on a draft, and the
// draft lookup of draft_feedback) on a file layer that fails one read, for every read from the
// first until the call meets none: the call fails with nothing written, or answers with what a
// run without faults writes. Each run opens a copy of the same file, so the pages the lookup
// needs come from the file, not from the connection's cache.
TEST(StoreReadFaults, ALookupThatCannotReadFailsTheWrite) {
  FailingDisk disk;
  const WriteCommands commands;
  const std::string day = commands.day;
  const std::string accepted_id = day + ":c1";  // the id the generator gives the day's c1 draft
  struct Case {
    const char* name;
    std::function<void(Store&)> fill;
    std::function<std::string(const std::shared_ptr<Store>&)> run;
  };
  const std::vector<Case> cases = {
      {"the accepted draft of the generated id",
       [&](Store& s) {
         // Activity assigned to c1 and c2 by rules, an accepted draft of c1 for other keys, nothing
         // pending: the c2 draft is written, the c1 one kept back.
         for (const char* c : {"c1", "c2"}) {
           const std::string app = std::string("App ") + c;
           const std::int64_t start = WriteCommands::T + (c[1] - '0') * 40 * WriteCommands::M;
           s.insert_span(day, app, "Doc", desktop_signal_key(app, "Doc"), start, start + 30 * WriteCommands::M);
           s.upsert_rule(desktop_signal_key(app, "Doc"), c, 1);
         }
         s.replace_pending_drafts(day, {Draft{accepted_id, day, "c1", 1, 2, 9, 0.9, "rule", "accepted", {"other"}, {}}});
       },
       [&](const std::shared_ptr<Store>& s) {
         return write_generate_result_json(classify::generate_drafts(day, commands.candidates, 1, {}, false, s,
                                                                     [] { return WriteCommands::T; }));
       }},
      {"the draft that draft_feedback accepts",
       [&](Store& s) {
         s.replace_pending_drafts(day, {Draft{"p1", day, "c1", 1, 2, 9, 0.9, "rule", "pending", {"a", "b"}, {}}});
       },
       [](const std::shared_ptr<Store>& s) { return draft_feedback("p1", "accepted", "c2", *s).value_or("null"); }},
  };
  const test::TempDir tmp("read-faults");
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path model = tmp.path() / (std::string("model-") + std::to_string(runs++));
    c.fill(*Store::open(model));
    const std::vector<std::string> before = all_rows(model / "activity.db", disk.base_name());
    const auto copy = [&] {
      const std::filesystem::path dir = tmp.path() / std::to_string(runs++);
      std::filesystem::create_directory(dir);
      std::filesystem::copy_file(model / "activity.db", dir / "activity.db");
      return dir;
    };
    const std::filesystem::path clean_dir = copy();
    const std::string clean_reply = c.run(Store::open(clean_dir));
    const std::vector<std::string> after = all_rows(clean_dir / "activity.db", disk.base_name());
    ASSERT_NE(before, after);

    for (int n = 0;; ++n) {
      ASSERT_LT(n, 1000);
      SCOPED_TRACE("reads before the failing one: " + std::to_string(n));
      const std::filesystem::path dir = copy();
      auto store = Store::open(dir);
      disk.fail_read_after(n);
      std::string reply;
      bool threw = false;
      try {
        reply = c.run(store);
      } catch (const StoreError& e) {
        threw = true;
        reply = e.what();
      }
      const bool failed_a_read = disk.read_failed();
      disk.fail_read_after(std::nullopt);
      const std::vector<std::string> rows = all_rows(dir / "activity.db", disk.base_name());
      if (threw) {
        EXPECT_EQ(rows, before) << reply;
      } else {
        EXPECT_EQ(reply, clean_reply);
        EXPECT_EQ(rows, after);
      }
      if (!failed_a_read) break;
    }
  }
}

// ---- Memory that runs out ---------------------------------------------------------------

// SQLite's allocator with a switch: once armed with n, the first n allocations go through and
// every one after them fails until it is disarmed, as memory that runs out in the middle of
// a call and comes back once it has returned. Installed before SQLite starts.
class FailingAllocator {
 public:
  static FailingAllocator& instance() {
    static FailingAllocator allocator;
    return allocator;
  }
  void arm(int n) {
    failed_ = 0;
    left_ = n;
  }
  // How many allocations failed since arm().
  int disarm() {
    left_ = -1;
    return failed_.load();
  }

 private:
  FailingAllocator() {
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &base_);
    methods_ = base_;
    methods_.xMalloc = [](int n) { return instance().take() ? instance().base_.xMalloc(n) : nullptr; };
    methods_.xRealloc = [](void* p, int n) { return instance().take() ? instance().base_.xRealloc(p, n) : nullptr; };
    sqlite3_config(SQLITE_CONFIG_MALLOC, &methods_);
  }
  bool take() {
    if (left_.load() < 0) return true;
    if (left_.load() == 0) {
      ++failed_;
      return false;
    }
    --left_;
    return true;
  }

  sqlite3_mem_methods base_{};
  sqlite3_mem_methods methods_{};
  std::atomic<int> left_{-1};
  std::atomic<int> failed_{0};
};

[[maybe_unused]] const FailingAllocator& installed_allocator = FailingAllocator::instance();

// A connection of another process's kind asks for the exclusive lock without waiting: it gets
// it only when the store's connection holds no lock at all, i.e. is out of any transaction.
bool store_holds_no_lock(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const bool free = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return free;
}

// Each write command with SQLite's allocations failing from the n-th on until the call
// returns, for every n from 0 until the call no longer meets a failure. After each call the
// connection is out of any transaction, the rows are as before or as a run without faults
// leaves them, a watcher write outside any transaction is committed, and the next call works.
TEST(StoreMemoryFaults, EveryWriteCommandLeavesTheConnectionOutOfAnyTransaction) {
  FailingAllocator& memory = FailingAllocator::instance();
  const WriteCommands commands;
  const test::TempDir tmp("memory-faults");
  int runs = 0;
  for (const WriteCommands::Case& c : commands.cases()) {
    SCOPED_TRACE(c.name);
    // One filled file per command, copied for every run.
    const std::filesystem::path model = tmp.path() / (std::string("model-") + std::to_string(runs++));
    commands.fill(*Store::open(model));
    const std::filesystem::path model_db = model / "activity.db";
    const std::vector<std::string> before = all_rows(model_db, nullptr);
    std::string clean_reply;
    std::vector<std::string> after;
    {
      const std::filesystem::path dir = tmp.path() / std::to_string(runs++);
      std::filesystem::create_directory(dir);
      std::filesystem::copy_file(model_db, dir / "activity.db");
      clean_reply = c.run(Store::open(dir));
      after = all_rows(dir / "activity.db", nullptr);
    }
    ASSERT_NE(before, after);

    int points = 0;
    for (int n = 0;; ++n) {
      SCOPED_TRACE("allocations before the fault: " + std::to_string(n));
      ASSERT_LT(n, 20000) << "the call never ran without meeting a failed allocation";
      const std::filesystem::path dir = tmp.path() / std::to_string(runs++);
      std::filesystem::create_directory(dir);
      std::filesystem::copy_file(model_db, dir / "activity.db");
      const std::filesystem::path db_path = dir / "activity.db";
      auto store = Store::open(dir);

      std::string reply;
      bool threw = false;
      memory.arm(n);
      try {
        reply = c.run(store);
      } catch (const StoreError& e) {
        threw = true;
        reply = e.what();
      }
      const int failed = memory.disarm();
      if (failed == 0) {
        EXPECT_FALSE(threw) << reply;
        EXPECT_EQ(reply, clean_reply);
        EXPECT_EQ(all_rows(db_path, nullptr), after);
        break;
      }
      ++points;
      const bool answered = !threw && reply.find("failed") == std::string::npos;

      ASSERT_TRUE(store_holds_no_lock(db_path)) << reply;
      const std::vector<std::string> rows = all_rows(db_path, nullptr);
      if (answered) {
        EXPECT_EQ(reply, clean_reply);
        EXPECT_EQ(rows, after);
      } else {
        EXPECT_TRUE(rows == before || rows == after) << reply;
      }
      // The watcher's write outside any transaction is told written only once it is committed.
      ASSERT_EQ(store->insert_span(commands.day, "Probe", "t", "probe", 1, 2), WriteOutcome::written);
      EXPECT_EQ(rows_of(db_path, "SELECT COUNT(*) FROM spans WHERE app = 'Probe'"), std::vector<std::string>{"1"});
      if (!answered && rows == before) {
        EXPECT_EQ(c.run(store), clean_reply);
      }
    }
    EXPECT_GT(points, 0);
  }
}

// The three key lookups with SQLite's allocations failing from the n-th on, for every n until
// the lookup meets no failure: each either finds every key or fails with its text; a failed
// bind (a key too long for the small-allocation pool must be copied) never drops a key
// silently, which would pass a rule or an assignment off as missing.
TEST(StoreMemoryFaults, KeyLookupsFindEveryKeyOrFail) {
  FailingAllocator& memory = FailingAllocator::instance();
  const test::TempDir tmp("lookup-faults");
  auto store = Store::open(tmp.path());
  const std::string day = "2024-05-01";
  std::vector<std::string> keys;
  for (char c : {'a', 'b', 'c'}) keys.push_back(std::string(4000, c));
  for (const auto& key : keys) {
    store->upsert_rule(key, "c1", 1);
    store->save_llm_assignments(day, {{key, "c1", 0.9}}, 1);
    store->save_llm_skips(day, {{key, 5}}, 1);
  }
  struct Lookup {
    const char* run_text;
    std::function<std::size_t()> found;
  };
  const std::vector<Lookup> lookups = {
      {"run rule query", [&] { return store->rules_for_keys(keys).size(); }},
      {"run llm assignment query", [&] { return store->llm_assignments_for_keys(day, keys).size(); }},
      {"run llm skip query", [&] { return store->llm_skips_for_keys(day, keys).size(); }},
  };
  for (const Lookup& lookup : lookups) {
    SCOPED_TRACE(lookup.run_text);
    int run_failures = 0;
    for (int n = 0;; ++n) {
      ASSERT_LT(n, 5000);
      SCOPED_TRACE("allocations before the fault: " + std::to_string(n));
      std::size_t found = 0;
      std::string error;
      memory.arm(n);
      try {
        found = lookup.found();
      } catch (const StoreError& e) {
        error = e.what();
      }
      const int failed = memory.disarm();
      if (error.empty()) {
        EXPECT_EQ(found, keys.size());
      } else {
        EXPECT_NE(error.find(": out of memory"), std::string::npos) << error;
        if (error.rfind(lookup.run_text, 0) == 0) ++run_failures;
      }
      if (failed == 0) break;
    }
    EXPECT_GT(run_failures, 0);
  }
}

}  // namespace
}  // namespace corvane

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
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge.h"
#include "commands.h"
#include "lib.h"
#include "shell.h"
#include "store.h"
#include "test_support.h"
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

  const std::filesystem::path script = dir / "hold.sql";
  {
    std::ofstream out(script);
    out << ".timeout 10000\nBEGIN EXCLUSIVE;\n.print held\n.shell sleep 9\nCOMMIT;\n";
  }
  Sqlite3Tool holder(db_path, script);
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

}  // namespace
}  // namespace corvane

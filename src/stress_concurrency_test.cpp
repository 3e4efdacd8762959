// Everything that shares the store at once: the watcher ticking, the bridge taking uploads
// over real sockets, two generate_drafts tasks and a pending_activity task for the same
// day, and the synchronous commands, for a bounded time. Built under ThreadSanitizer by
// `make test-tsan`; afterwards every accepted span must be in the table.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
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

using Row = std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>;

std::set<Row> rows(const std::filesystem::path& dir, const std::string& where) {
  std::set<Row> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir / "activity.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open the database";
    return out;
  }
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = "SELECT app, title, signal_key, start_ts, end_ts FROM spans WHERE " + where;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    out.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), sqlite3_column_int64(stmt, 3),
                sqlite3_column_int64(stmt, 4));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

std::int64_t presence_rows(const std::filesystem::path& dir) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "activity.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM presence", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

// The watcher's scripted world: a fake clock of 5 s per tick, a new window every 20 ticks
// (a span of 60 s or more each), and an idle spell every 97 ticks (ends the presence).
struct ScriptedDesk {
  std::int64_t start = 0;
  std::int64_t ticks = 0;
  WatchOps ops() {
    WatchOps o;
    o.sleep = [](std::chrono::milliseconds) {};
    o.now = [this] { return start + ticks * 5000; };
    o.idle = [this]() -> std::variant<std::uint64_t, std::string> {
      return std::uint64_t{ticks % 97 == 96 ? 200000u : 1000u};
    };
    o.foreground = [this]() -> std::optional<platform::ForegroundWindow> {
      return platform::ForegroundWindow{"Document " + std::to_string(ticks / 20) + " - Editor", "Editor"};
    };
    return o;
  }
};

void run_ticks(Store& store, Watcher& watcher, std::int64_t start, std::int64_t count) {
  ScriptedDesk desk{start, 0};
  WatchState state;
  const WatchOps ops = desk.ops();
  for (; desk.ticks < count; ++desk.ticks) tick(store, watcher, state, ops);
  close_activity(store, state);
}

std::string web_batch(int client, int batch, std::int64_t base) {
  std::string body = R"({"spans":[)";
  for (int i = 0; i < 25; ++i) {
    const std::int64_t start = base + (static_cast<std::int64_t>(batch) * 25 + i) * 1000;
    if (i) body += ',';
    body += R"({"host":"Site)" + std::to_string(client) + R"(.example","title":"page )" + std::to_string(i) +
            R"(","startTs":)" + std::to_string(start) + R"(,"endTs":)" + std::to_string(start + 90000) + "}";
  }
  return body + "]}";
}

TEST(StressConcurrency, EverythingAtOnceOnOneStore) {
  const test::TempDir tmp("stress-concurrency");  // removed after everything below has gone
  const std::filesystem::path& dir = tmp.path();
  auto store = Store::open(dir);
  store->set_bridge_key("stress-key");
  auto watcher = std::make_shared<Watcher>();
  auto bridge = std::make_shared<BridgeState>();
  test::FakeShell<> shell(4);
  shell.registry.manage<Store>(store);
  shell.registry.manage<Watcher>(watcher);
  shell.registry.manage<BridgeState>(bridge);

  // All activity lies within the last few hours, so uploads pass the future check.
  const std::int64_t now = now_ms();
  const std::int64_t desk_start = now - 3 * 3600 * 1000;
  const std::int64_t web_start = now - 2 * 3600 * 1000;
  const std::string day = day_key(web_start);
  const auto run_for = 3s;  // wall time of the load; every loop is also capped in count
  const auto deadline = Clock::now() + run_for;

  test::ServedBridge served;
  ASSERT_EQ(served.start(shell, bridge, store, watcher), std::nullopt);
  const std::uint16_t port = served.port();

  std::atomic<bool> failed{false};
  auto work = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;

    // The watcher: at most 4000 ticks.
    std::atomic<std::int64_t> ticks_done{0};
    threads.emplace_back([&] {
      ScriptedDesk desk{desk_start, 0};
      WatchState state;
      const WatchOps ops = desk.ops();
      for (; desk.ticks < 4000 && Clock::now() < deadline; ++desk.ticks) tick(*store, *watcher, state, ops);
      close_activity(*store, state);
      ticks_done = desk.ticks;
    });

    // Three upload clients over real sockets, at most 60 batches each.
    std::mutex accepted_mutex;
    std::set<Row> accepted;
    for (int client = 0; client < 3; ++client) {
      threads.emplace_back([&, client] {
        test::HttpClient http(port, 10);
        const test::HttpClient::Headers auth = {{"Authorization", "Bearer stress-key"}};
        for (int batch = 0; batch < 60 && Clock::now() < deadline; ++batch) {
          auto res = http.post("/spans", auth, web_batch(client, batch, web_start));
          if (!res || res->status != 200 || res->body != R"({"accepted":25})") {
            failed = true;
            ADD_FAILURE() << "upload " << client << "/" << batch << ": "
                          << (res ? std::to_string(res->status) + " " + res->body : "no answer");
            return;
          }
          // Accepted: each of these must be in the table at the end.
          std::lock_guard<std::mutex> lock(accepted_mutex);
          for (int i = 0; i < 25; ++i) {
            const std::int64_t start = web_start + (static_cast<std::int64_t>(batch) * 25 + i) * 1000;
            accepted.emplace("web", "page " + std::to_string(i), "web::site" + std::to_string(client) + ".example",
                             start, start + 90000);
          }
        }
      });
    }

    // The tasks: two generate_drafts and one pending_activity for the same day, in rounds.
    std::atomic<int> task_replies{0};
    threads.emplace_back([&] {
      const nlohmann::json candidates = nlohmann::json::array({{{"id", "c1"}}, {{"id", "c2"}}});
      const nlohmann::json assignments =
          nlohmann::json::array({{{"key", "web::site0.example"}, {"candidateId", "c1"}, {"confidence", 0.9}},
                                 {{"key", "editor::document 3"}, {"candidateId", "c2"}, {"confidence", 0.8}}});
      for (int round = 0; round < 40 && Clock::now() < deadline; ++round) {
        ReplyBox boxes[3];
        const char* names[3] = {"generate_drafts", "generate_drafts", "pending_activity"};
        for (int i = 0; i < 3; ++i) {
          CommandCall call;
          call.name = names[i];
          nlohmann::json args = {{"day", day}, {"candidates", candidates}, {"minGroupMinutes", 1},
                                 {"splitBlocks", i == 1}};
          if (i < 2) args["assignments"] = assignments;
          call.args = std::move(args);
          call.responder = boxes[i].responder();
          if (!dispatch_command(call, shell)) failed = true;
        }
        for (auto& box : boxes) {
          auto reply = box.wait(60s);
          if (!reply || !reply->ok) {
            failed = true;
            ADD_FAILURE() << "task reply: " << (reply ? reply->json : "none within 60 s");
            return;
          }
          ++task_replies;
        }
      }
    });

    // The synchronous commands, as the main thread would run them.
    std::atomic<int> sync_replies{0};
    threads.emplace_back([&] {
      const std::vector<std::pair<std::string, nlohmann::json>> calls = {
          {"get_drafts", {{"day", day}}},
          {"day_envelope", {{"day", day}}},
          {"desktop_status", nlohmann::json::object()},
          {"mark_drafts_pushed", {{"ids", nlohmann::json::array({"x", "y"})}}},
          {"purge_removed_drafts", {{"ids", nlohmann::json::array({"x"})}}},
          {"set_paused", {{"paused", false}}},
          {"bridge_info", nlohmann::json::object()},
      };
      for (int i = 0; i < 3000 && Clock::now() < deadline; ++i) {
        const auto& [name, args] = calls[i % calls.size()];
        ReplyBox box;
        CommandCall call{name, args, box.responder()};
        dispatch_command(call, shell);
        auto reply = box.wait(10s);
        if (!reply || !reply->ok) {
          failed = true;
          ADD_FAILURE() << name << ": " << (reply ? reply->json : "no reply");
          return;
        }
        // Feedback on whatever draft the generators left, when there is one.
        if (name == "get_drafts") {
          auto drafts = nlohmann::json::parse(reply->json);
          if (!drafts.empty()) {
            ReplyBox fb;
            CommandCall feedback{"draft_feedback",
                                 nlohmann::json{{"id", drafts[0]["id"]}, {"status", i % 2 ? "accepted" : "dismissed"}},
                                 fb.responder()};
            dispatch_command(feedback, shell);
            if (!fb.wait(10s)) failed = true;
          }
        }
        ++sync_replies;
      }
    });

    for (auto& t : threads) t.join();
    return std::make_tuple(ticks_done.load(), std::move(accepted), task_replies.load(), sync_replies.load());
  });

  // Bounded: a deadlock fails here instead of hanging the run.
  ASSERT_EQ(work.wait_for(120s), std::future_status::ready) << "the load did not finish: deadlock?";
  auto [ticks, accepted, task_replies, sync_replies] = work.get();
  served.stop();
  EXPECT_FALSE(failed);

  // Every accepted web span is in the table, and nothing else of the application "web".
  const std::set<Row> web = rows(dir, "app = 'web'");
  EXPECT_EQ(web.size(), accepted.size());
  EXPECT_TRUE(web == accepted);

  // The watcher wrote exactly what the same script writes into a store of its own.
  const test::TempDir replay_tmp("stress-replay");
  const std::filesystem::path& replay_dir = replay_tmp.path();
  {
    auto replay = Store::open(replay_dir);
    Watcher quiet;
    run_ticks(*replay, quiet, desk_start, ticks);
  }
  const std::set<Row> desk = rows(dir, "app <> 'web'");
  EXPECT_FALSE(desk.empty());
  EXPECT_TRUE(desk == rows(replay_dir, "app <> 'web'"));
  EXPECT_EQ(presence_rows(dir), presence_rows(replay_dir));
  EXPECT_GT(task_replies, 0);
  EXPECT_GT(sync_replies, 0);
  std::printf("stress: %lld ticks, %zu web spans accepted and found, %zu desktop spans, %d task replies, "
              "%d synchronous replies\n",
              static_cast<long long>(ticks), accepted.size(), desk.size(), task_replies, sync_replies);
}

}  // namespace
}  // namespace corvane

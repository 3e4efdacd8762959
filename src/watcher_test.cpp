#include "watcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/idle_ticks.h"
#include "store.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using platform::ForegroundWindow;

constexpr std::int64_t T0 = 1773133200000;  // 2026-03-10 09:00 UTC

ForegroundWindow window(std::string title, std::string app = "Mail") {
  return ForegroundWindow{std::move(title), std::move(app)};
}

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Ticks over a real store with a fake clock and scripted samples; nothing sleeps.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new store, status and watcher state, with the clock before T0.
  void fresh() {
    if (store_) TearDown();
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("corvane_watcher_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = Store::open(dir_);
    watcher_ = std::make_unique<Watcher>();
    state_ = WatchState{};
    clock_ = T0 - 5000;
    ops_.sleep = [this](std::chrono::milliseconds) { clock_ += next_advance_; };
    ops_.now = [this] { return clock_; };
    ops_.idle = [this] { return idle_; };
    ops_.foreground = [this] { return window_; };
  }

  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  // One tick whose clock reads `advance` ms after the previous one.
  void step(std::variant<std::uint64_t, std::string> idle, std::optional<ForegroundWindow> win,
            std::int64_t advance = 5000) {
    idle_ = std::move(idle);
    window_ = std::move(win);
    next_advance_ = advance;
    tick(*store_, *watcher_, state_, ops_);
  }

  // Present ticks every 5 s with the same window until the clock reads `until`.
  void active_until(std::int64_t until, const ForegroundWindow& win = window("Inbox - Mail")) {
    while (clock_ < until) step(std::uint64_t{0}, win, std::min<std::int64_t>(5000, until - clock_));
  }

  void paused_tick() {
    watcher_->paused = true;
    step(std::uint64_t{0}, window("Inbox - Mail"));
    watcher_->paused = false;
  }

  std::vector<Span> spans(std::int64_t at = T0) { return store_->spans_for_day(day_key(at)); }
  std::vector<PresenceInterval> presence(std::int64_t at = T0) { return store_->presence_for_day(day_key(at)); }
  std::pair<std::int64_t, std::int64_t> published() {
    return {watcher_->presence_start.load(), watcher_->presence_end.load()};
  }

  ScopedTz tz_{"UTC0"};
  fs::path dir_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Watcher> watcher_;
  WatchState state_;
  WatchOps ops_;
  std::int64_t clock_ = T0 - 5000;  // the first tick reads T0
  std::int64_t next_advance_ = 5000;
  std::variant<std::uint64_t, std::string> idle_ = std::uint64_t{0};
  std::optional<ForegroundWindow> window_;
};

// ---- Lengths, idle threshold, extension, gap ----------------------------------------

TEST_F(WatcherTest, SpanAndPresenceNeedAFullMinute) {
  for (const std::int64_t length : {std::int64_t{60000}, std::int64_t{59999}}) {
    SCOPED_TRACE(length);
    fresh();
    active_until(T0 + length);
    EXPECT_TRUE(spans().empty());
    paused_tick();
    const bool written = length >= 60000;
    const auto s = spans();
    const auto p = presence();
    ASSERT_EQ(s.size(), written ? 1u : 0u);
    ASSERT_EQ(p.size(), written ? 1u : 0u);
    if (written) {
      EXPECT_EQ(s[0].app, "Mail");
      EXPECT_EQ(s[0].title, "Inbox");
      EXPECT_EQ(s[0].signal_key, "mail::inbox");
      EXPECT_EQ(s[0].start_ts, T0);
      EXPECT_EQ(s[0].end_ts, T0 + 60000);
      EXPECT_EQ(p[0].start_ts, T0);
      EXPECT_EQ(p[0].end_ts, T0 + 60000);
    }
  }
}

TEST_F(WatcherTest, AwayFromOneHundredAndEightySecondsOfIdleTime) {
  struct Case {
    std::uint64_t idle_ms;
    bool away;
  };
  for (const Case c : {Case{179999, false}, Case{180000, true}}) {
    SCOPED_TRACE(c.idle_ms);
    fresh();
    active_until(T0 + 60000);
    step(c.idle_ms, window("Inbox - Mail"));
    if (c.away) {
      EXPECT_EQ(spans().size(), 1u);
      EXPECT_EQ(presence().size(), 1u);
      EXPECT_EQ(published(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    } else {
      EXPECT_TRUE(spans().empty());
      EXPECT_TRUE(presence().empty());
      EXPECT_EQ(published(), std::make_pair(T0, T0 + 60000));
    }
  }
}

TEST_F(WatcherTest, ReadingWithoutInputKeepsTheEndAtTheLastInput) {
  active_until(T0 + 60000);
  // Two minutes of reading: idle time grows with the clock.
  for (std::uint64_t idle = 5000; idle <= 120000; idle += 5000) step(idle, window("Inbox - Mail"));
  EXPECT_EQ(published(), std::make_pair(T0, T0 + 60000));
  EXPECT_EQ(watcher_->last_sample_ts.load(), T0 + 180000);

  step(std::uint64_t{0}, window("Draft - Mail"));
  const auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].end_ts, T0 + 60000);
  EXPECT_EQ(published(), std::make_pair(T0, T0 + 185000));
}

TEST_F(WatcherTest, GapOfMoreThanAMinuteClosesWhatWasOpen) {
  {
    SCOPED_TRACE("60001 ms");
    active_until(T0 + 60000);
    step(std::uint64_t{2000}, window("Inbox - Mail"), 60001);
    const std::int64_t now = T0 + 120001;
    auto s = spans();
    auto p = presence();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(s[0].end_ts, T0 + 60000);
    EXPECT_EQ(p[0].start_ts, T0);
    EXPECT_EQ(p[0].end_ts, T0 + 60000);
    EXPECT_EQ(published(), std::make_pair(now - 2000, now - 2000));
    active_until(now + 60000);
    paused_tick();
    s = spans();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].start_ts, now);
    p = presence();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].start_ts, now - 2000);
  }
  fresh();
  {
    SCOPED_TRACE("60000 ms");
    active_until(T0 + 60000);
    step(std::uint64_t{2000}, window("Inbox - Mail"), 60000);
    EXPECT_TRUE(spans().empty());
    EXPECT_TRUE(presence().empty());
    paused_tick();
    const auto s = spans();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].start_ts, T0);
    EXPECT_EQ(s[0].end_ts, T0 + 118000);
  }
}

TEST_F(WatcherTest, PresenceIsSplitAtLocalMidnightButSpansAreNot) {
  ScopedTz tz("XST-3");  // UTC+3, no tz database needed
  const std::int64_t midnight = 1773090000000;  // 2026-03-10 00:00 local
  ASSERT_EQ(day_key(midnight - 1), "2026-03-09");
  ASSERT_EQ(day_key(midnight), "2026-03-10");
  clock_ = midnight - 95000;
  active_until(midnight - 5000);
  EXPECT_TRUE(presence(midnight - 1).empty());

  step(std::uint64_t{3000}, window("Inbox - Mail"));  // first tick of the new date
  auto before = presence(midnight - 1);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].start_ts, midnight - 90000);
  EXPECT_EQ(before[0].end_ts, midnight - 5000);
  EXPECT_EQ(published(), std::make_pair(midnight, midnight));

  active_until(midnight + 60000);
  paused_tick();
  const auto after = presence(midnight);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].start_ts, midnight);
  EXPECT_EQ(after[0].end_ts, midnight + 60000);
  const auto s = spans(midnight - 1);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start_ts, midnight - 90000);
  EXPECT_EQ(s[0].end_ts, midnight + 60000);
  EXPECT_TRUE(spans(midnight).empty());
}

// ---- Keys and titles in the loop ------------------------------------------------------

TEST_F(WatcherTest, KeyStaysAcrossCounterAndLetterCase) {
  const char* titles[] = {"(3) Inbox - Mail", "(4) Inbox - Mail", "INBOX - Mail", "(12)  inbox \t—  Mail"};
  for (int i = 0; i < 16; ++i) step(std::uint64_t{0}, window(titles[i % 4]));
  paused_tick();
  const auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].title, "Inbox");
  EXPECT_EQ(s[0].signal_key, "mail::inbox");
  EXPECT_EQ(s[0].end_ts, T0 + 75000);
}

TEST_F(WatcherTest, EmptyCleanedTitleKeysOnTheApplication) {
  active_until(T0 + 60000, window("(3)", " Mail\t"));
  EXPECT_FALSE(watcher_->titles_visible.load());
  step(std::uint64_t{0}, window("Inbox - Mail"));
  EXPECT_TRUE(watcher_->titles_visible.load());
  step(std::uint64_t{0}, window("  ", "Mail"));
  EXPECT_TRUE(watcher_->titles_visible.load());
  const auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].app, "Mail");
  EXPECT_EQ(s[0].title, "");
  EXPECT_EQ(s[0].signal_key, "mail");
}

// ---- Pause, away, failures ------------------------------------------------------------

TEST_F(WatcherTest, PauseClosesZeroesPresenceAndStillSamples) {
  active_until(T0 + 60000);
  watcher_->paused = true;
  for (int i = 1; i <= 3; ++i) {
    step(std::uint64_t{0}, window("Inbox - Mail"));
    EXPECT_EQ(watcher_->last_sample_ts.load(), T0 + 60000 + 5000 * i);
    EXPECT_EQ(published(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  }
  EXPECT_EQ(spans().size(), 1u);
  EXPECT_EQ(presence().size(), 1u);
  watcher_->paused = false;
  step(std::uint64_t{1000}, window("Inbox - Mail"));
  EXPECT_EQ(published(), std::make_pair(T0 + 79000, T0 + 79000));
}

TEST_F(WatcherTest, AwayApplicationsEvenWithoutIdleTime) {
  struct Case {
    const char* app;
    bool away;
  };
  for (const Case c : {Case{"loginwindow", true}, Case{" LoginWindow\n", true}, Case{"ScreenSaverEngine", true},
                       Case{"loginwindow2", false}}) {
    SCOPED_TRACE(c.app);
    fresh();
    active_until(T0 + 60000);
    step(std::uint64_t{0}, window("Locked", c.app));
    EXPECT_EQ(spans().size(), 1u);
    EXPECT_EQ(presence().size(), c.away ? 1u : 0u);
    if (c.away) {
      EXPECT_EQ(published(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    } else {
      EXPECT_EQ(published(), std::make_pair(T0, T0 + 65000));
    }
  }
}

TEST_F(WatcherTest, FailingIdleTimeCountsAsActive) {
  const std::string failure = "GetLastInputInfo failed";
  while (clock_ < T0 + 60000) step(failure, window("Inbox - Mail"));
  EXPECT_EQ(published(), std::make_pair(T0, T0 + 60000));
  step(failure, window("Draft - Mail"));
  const auto s = spans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].end_ts, T0 + 60000);
}

TEST_F(WatcherTest, EmptyApplicationNameClosesTheSpanAndSkipsPublishing) {
  active_until(T0 + 60000);
  step(std::uint64_t{0}, window("Inbox", " \t "));
  EXPECT_EQ(spans().size(), 1u);
  EXPECT_EQ(published(), std::make_pair(T0, T0 + 60000));
  step(std::uint64_t{0}, window("Inbox - Mail"));
  EXPECT_EQ(published(), std::make_pair(T0, T0 + 70000));
  EXPECT_TRUE(presence().empty());
}

TEST_F(WatcherTest, NoWindowClosesTheSpanButNotPresence) {
  active_until(T0 + 60000);
  step(std::uint64_t{0}, std::nullopt);
  EXPECT_EQ(spans().size(), 1u);
  EXPECT_TRUE(presence().empty());
  EXPECT_EQ(published(), std::make_pair(T0, T0 + 65000));
}

TEST_F(WatcherTest, LongRunWritesOnlyWhatClosed) {
  // Hundreds of ticks alternating between two windows every two minutes; the last run stays open.
  for (int i = 0; i < 300; ++i) step(std::uint64_t{0}, window((i / 24) % 2 ? "Draft - Mail" : "Inbox - Mail"));
  const auto s = spans();
  ASSERT_EQ(s.size(), 12u);
  for (std::size_t k = 0; k < s.size(); ++k) {
    EXPECT_EQ(s[k].start_ts, T0 + static_cast<std::int64_t>(k) * 120000);
    EXPECT_EQ(s[k].end_ts, s[k].start_ts + 115000);
  }
  EXPECT_TRUE(presence().empty());  // the interval in progress is never written without a closing
}

// ---- A database that fails writes ---------------------------------------------------------

// Raw SQL on a second connection to the store's file.
void exec_on(const fs::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "activity.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Every insert into spans and presence fails with a run-time error, as on a full or damaged file.
const std::string FAILING_WRITES =
    "CREATE TRIGGER failing_spans BEFORE INSERT ON spans BEGIN SELECT sum(v) FROM "
    "(SELECT 9223372036854775807 AS v UNION ALL SELECT 1); END;"
    "CREATE TRIGGER failing_presence BEFORE INSERT ON presence BEGIN SELECT sum(v) FROM "
    "(SELECT 9223372036854775807 AS v UNION ALL SELECT 1); END;";
const std::string WORKING_WRITES = "DROP TRIGGER failing_spans; DROP TRIGGER failing_presence;";

TEST_F(WatcherTest, RecordsThatFailToBeWrittenAreKeptAndWrittenFirstInOrder) {
  // Two spans and one presence interval close; the published presence after each tick is kept.
  const auto script = [&] {
    std::vector<std::pair<std::int64_t, std::int64_t>> seen;
    while (clock_ < T0 + 70000) {
      step(std::uint64_t{0}, window("Inbox - Mail"));
      seen.push_back(published());
    }
    paused_tick();
    seen.push_back(published());
    while (clock_ < T0 + 150000) {
      step(std::uint64_t{1000}, window("Draft - Mail"));
      seen.push_back(published());
    }
    step(std::uint64_t{0}, window("Sent - Mail"));
    seen.push_back(published());
    return seen;
  };

  const auto stored_titles = [&] {
    std::vector<std::string> titles;
    for (const auto& s : spans()) titles.push_back(s.title);
    return titles;
  };
  exec_on(dir_, FAILING_WRITES);
  const auto published_failing = script();
  EXPECT_TRUE(spans().empty());
  EXPECT_TRUE(presence().empty());
  ASSERT_EQ(state_.unwritten.size(), 3u);

  // The next tick writes them in the order they closed, before anything newer.
  exec_on(dir_, WORKING_WRITES);
  step(std::uint64_t{0}, window("Sent - Mail"));
  EXPECT_TRUE(state_.unwritten.empty());
  EXPECT_EQ(stored_titles(), (std::vector<std::string>{"Inbox", "Draft"}));
  const auto p = presence();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].start_ts, T0);
  EXPECT_EQ(p[0].end_ts, T0 + 70000);

  // Kept again while writes fail, then written by the closing steps before the exit.
  exec_on(dir_, FAILING_WRITES);
  active_until(T0 + 240000, window("Sent - Mail"));
  paused_tick();
  EXPECT_EQ(state_.unwritten.size(), 2u);
  exec_on(dir_, WORKING_WRITES);
  {
    std::lock_guard<std::mutex> lock(watcher_->finish_mutex);
    watcher_->finish_requested = true;
  }
  step(std::uint64_t{0}, window("Sent - Mail"));
  EXPECT_TRUE(state_.unwritten.empty());
  EXPECT_EQ(stored_titles(), (std::vector<std::string>{"Inbox", "Draft", "Sent"}));
  EXPECT_EQ(presence().size(), 2u);

  // What the watcher publishes does not depend on the store.
  fresh();
  EXPECT_EQ(script(), published_failing);
  EXPECT_EQ(stored_titles(), (std::vector<std::string>{"Inbox", "Draft"}));
}

// Closes a one-minute span of the given title, starting i * 100 s after T0.
void close_span(Store& store, WatchState& state, const std::string& title, std::int64_t i) {
  const std::int64_t start = T0 + i * 100000;
  state.open_span = OpenSpan{"Mail", title, "mail::" + title, start, start + 60000};
  close_activity(store, state);
}

// The titles of the stored spans in the order their rows were written.
std::vector<std::string> titles_in_row_order(const fs::path& dir) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open((dir / "activity.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT title FROM spans ORDER BY id", -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// A trigger on spans for one title: "fail" a run-time error, "refuse" a constraint refusal.
std::string span_trigger(const std::string& kind, const std::string& title) {
  const std::string body = kind == "fail" ? "SELECT sum(v) FROM (SELECT 9223372036854775807 AS v UNION ALL SELECT 1);"
                                          : "SELECT RAISE(ABORT, 'refused');";
  return "CREATE TRIGGER " + kind + "_" + title + " BEFORE INSERT ON spans WHEN NEW.title = '" + title +
         "' BEGIN " + body + " END;";
}

TEST_F(WatcherTest, KeptRecordsWaitTheirTurnAndRefusedOnesAreDropped) {
  // A refused record is not kept: it would only be refused again.
  exec_on(dir_, span_trigger("refuse", "refused"));
  close_span(*store_, state_, "refused", 0);
  EXPECT_TRUE(state_.unwritten.empty());

  // A record that could be written waits behind a kept one, and both go in the order they closed.
  exec_on(dir_, span_trigger("fail", "first"));
  close_span(*store_, state_, "first", 1);
  close_span(*store_, state_, "second", 2);
  EXPECT_EQ(state_.unwritten.size(), 2u);
  EXPECT_TRUE(titles_in_row_order(dir_).empty());
  exec_on(dir_, "DROP TRIGGER fail_first;");
  write_unwritten(*store_, state_);
  EXPECT_TRUE(state_.unwritten.empty());
  EXPECT_EQ(titles_in_row_order(dir_), (std::vector<std::string>{"first", "second"}));

  // A kept record refused on its retry does not hold up the ones behind it.
  exec_on(dir_, FAILING_WRITES);
  close_span(*store_, state_, "third", 3);
  close_span(*store_, state_, "fourth", 4);
  ASSERT_EQ(state_.unwritten.size(), 2u);
  exec_on(dir_, WORKING_WRITES + span_trigger("refuse", "third"));
  write_unwritten(*store_, state_);
  EXPECT_TRUE(state_.unwritten.empty());
  EXPECT_EQ(titles_in_row_order(dir_), (std::vector<std::string>{"first", "second", "fourth"}));
}

TEST_F(WatcherTest, KeptRecordsAreBoundedOldestDroppedFirst) {
  exec_on(dir_, FAILING_WRITES);
  const std::size_t closed = 10000 + 5;
  for (std::size_t i = 0; i < closed; ++i) {
    close_span(*store_, state_, "t" + std::to_string(i), static_cast<std::int64_t>(i));
  }
  ASSERT_EQ(state_.unwritten.size(), 10000u);
  EXPECT_EQ(std::get<OpenSpan>(state_.unwritten.front()).title, "t5");
  EXPECT_EQ(std::get<OpenSpan>(state_.unwritten.back()).title, "t" + std::to_string(closed - 1));
}

// ---- Finishing before exit -------------------------------------------------------------

TEST_F(WatcherTest, FinishRunsTheClosingStepsOnTheWatcherThreadOnce) {
  std::promise<void> waiting;
  int ticks = 0;
  window_ = window("Inbox - Mail");
  WatchOps ops = ops_;
  ops.sleep = [&](std::chrono::milliseconds d) {
    if (ticks++ == 14) {
      waiting.set_value();
      sleep_unless_finishing(*watcher_, d);  // the real, interruptible sleep of 5 s
    } else {
      clock_ += 5000;
    }
  };
  std::thread loop([&] {
    for (int i = 0; i < 20; ++i) tick(*store_, *watcher_, state_, ops);
  });
  waiting.get_future().wait();
  EXPECT_TRUE(finish_watching(*watcher_, std::chrono::seconds(2)));
  loop.join();

  const auto s = spans();
  const auto p = presence();
  ASSERT_EQ(s.size(), 1u);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(s[0].end_ts, T0 + 65000);
  EXPECT_EQ(p[0].end_ts, T0 + 65000);
  EXPECT_EQ(published(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // Later ticks sample nothing and write nothing.
  EXPECT_EQ(watcher_->last_sample_ts.load(), T0 + 65000);
  EXPECT_TRUE(finish_watching(*watcher_, std::chrono::milliseconds(0)));
  EXPECT_EQ(spans().size(), 1u);
  EXPECT_EQ(presence().size(), 1u);
}

TEST_F(WatcherTest, FinishWritesOnlyWhatIsLongEnough) {
  active_until(T0 + 30000);
  std::thread loop([&] {
    WatchOps ops = ops_;
    ops.sleep = [&](std::chrono::milliseconds d) { sleep_unless_finishing(*watcher_, d); };
    tick(*store_, *watcher_, state_, ops);
  });
  EXPECT_TRUE(finish_watching(*watcher_, std::chrono::seconds(2)));
  loop.join();
  EXPECT_TRUE(spans().empty());
  EXPECT_TRUE(presence().empty());
  EXPECT_FALSE(state_.open_span.has_value());
  EXPECT_FALSE(state_.presence_on);
}

TEST(FinishWatching, GivesUpWhenNoLoopAnswers) {
  Watcher watcher;
  EXPECT_FALSE(finish_watching(watcher, std::chrono::milliseconds(20)));
}

// ---- Titles and signal keys ----------------------------------------------------------

TEST(CleanTitle, Examples) {
  struct Case {
    const char* title;
    const char* cleaned;
  };
  const Case cases[] = {
      {"(3) Inbox - Mail", "Inbox"},
      {"(3) (12)  Inbox   —   Mail", "Inbox"},
      {"(3)(12)Inbox – Mail", "Inbox"},
      {"() Inbox - Mail", "() Inbox"},
      {"(1 2) Inbox - Mail", "(1 2) Inbox"},
      {"(3)", ""},
      {"Inbox - mail", "Inbox - mail"},
      {"Inbox - Mail - Mail", "Inbox - Mail"},
      {"Inbox - Mail — Mail", "Inbox"},
      {"Inbox — Mail - Mail", "Inbox — Mail"},
      // Counters only at the start; the application compared in the system's case.
      {"Inbox (3) - Mail", "Inbox (3)"},
      {"Inbox - MAIL", "Inbox - MAIL"},
      {"(3 Inbox - Mail", "(3 Inbox"},
      {"(x) Inbox - Mail", "(x) Inbox"},
      {"\tInbox\r\n\u00A0\u3000Draft\u2028 - Mail ", "Inbox Draft"},
      {"   \t\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_title(c.title, "Mail"), c.cleaned) << c.title;
}

TEST(CleanTitle, CutsToOneHundredSixtyScalarValuesAfterTheSuffix) {
  const std::string body(193, 'a');
  EXPECT_EQ(clean_title(body + " - Mail", "Mail"), std::string(160, 'a'));
  // Short enough that a cut before the suffix or the counter would leave part of them.
  EXPECT_EQ(clean_title(std::string(155, 'a') + " - Mail", "Mail"), std::string(155, 'a'));
  EXPECT_EQ(clean_title("(12) " + std::string(158, 'a') + " - Mail", "Mail"), std::string(158, 'a'));

  std::string astral;
  for (int i = 0; i < 170; ++i) astral += "\U0001F600";
  const std::string cleaned = clean_title(astral, "Mail");
  EXPECT_EQ(cleaned.size(), 160u * 4);
  EXPECT_EQ(clean_web_title("x" + astral), "x" + astral.substr(0, 159 * 4));
}

TEST(CleanTitle, IllFormedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(collapse_whitespace("a\xFF  b"), "a\uFFFD b");
}

TEST(SignalKeys, Examples) {
  EXPECT_EQ(desktop_signal_key("Mail", "Inbox"), "mail::inbox");
  EXPECT_EQ(desktop_signal_key("Mail", ""), "mail");
  EXPECT_EQ(desktop_signal_key("Mail", "Inbox"), desktop_signal_key("Mail", "INBOX"));
  EXPECT_EQ(desktop_signal_key("Term", "a::B"), "term::a::b");
  EXPECT_EQ(desktop_signal_key("\u039F\u0394\u039F\u03A3", ""), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
  EXPECT_EQ(desktop_signal_key("Mail", "İ"), "mail::i\u0307");  // full mapping, longer in bytes
  EXPECT_EQ(web_signal_key(" Example.COM\t"), "web::example.com");
}

TEST(CleanWebTitle, CollapsesAndCutsOnly) {
  EXPECT_EQ(clean_web_title("  (3)\tInbox \n - Mail "), "(3) Inbox - Mail");
  EXPECT_EQ(clean_web_title(std::string(200, 'b')), std::string(160, 'b'));
}

TEST(IdleTicks, SubtractionSurvivesTheCounterWrap) {
  EXPECT_EQ(platform::ticks_since(5000, 2000), 3000u);
  EXPECT_EQ(platform::ticks_since(5, 0xFFFFFFF0u), 21u);
  EXPECT_EQ(platform::ticks_since(0, 0xFFFFFFFFu), 1u);
  EXPECT_EQ(platform::ticks_since(7, 7), 0u);
}

}  // namespace
}  // namespace corvane

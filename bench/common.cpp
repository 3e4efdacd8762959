/*
 * Shared support for the benchmark programs: it makes temporary database directories on shared
 * memory or disk, counts SQLite commits and file-layer calls through a pass-through file layer,
 * and fills databases with the same pseudo-random data on every run through raw SQLite. run
 * installs the counting layer, runs the benchmarks, keeps each finished figure through a console
 * reporter, and then prints every registered ratio against its budget. The fillers expect a schema
 * already made by Store::open, and each writes all its rows in one transaction.
 */
#include "common.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string_view>

#include "test_vfs.h"

namespace bench {

// ---- Where the database lives ------------------------------------------------

const char* medium_name(Medium m) { return m == Medium::Shm ? "shm" : "disk"; }

namespace {

// shm always means /dev/shm; disk means CORVANE_BENCH_DISK_DIR when it is set and not empty, and
// the working directory otherwise.
std::filesystem::path medium_root(Medium m) {
  if (m == Medium::Shm) return "/dev/shm";
  if (const char* dir = std::getenv("CORVANE_BENCH_DISK_DIR"); dir && *dir) return dir;
  return std::filesystem::current_path();
}

}  // namespace

TempDir::TempDir(Medium medium) {
  std::filesystem::path root = medium_root(medium);
  std::filesystem::create_directories(root);
  std::string pattern = (root / "corvane-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the directory, so each TempDir gets a fresh,
  // unique path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a directory under " + root.string());
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ec);
}

// ---- Counting commits and file-layer calls -------------------------------------

namespace {

std::atomic<std::int64_t> g_commits{0};
std::atomic<std::int64_t> g_file_calls{0};

// A commit is counted each time a rollback journal file is deleted, so the count equals commits
// only where a commit ends by deleting its journal. Every other file-layer call is counted through
// on_file_call.
class CountingVfs final : public corvane::test::PassThroughVfs {
 public:
  CountingVfs() : PassThroughVfs("corvane-bench-counting") { install(); }

 private:
  // Relaxed ordering is enough because only the running totals are read, never used to order other
  // memory.
  void on_file_call() override { g_file_calls.fetch_add(1, std::memory_order_relaxed); }
  int remove(const char* name, int sync_dir) override {
    if (is_rollback_journal(name)) g_commits.fetch_add(1, std::memory_order_relaxed);
    return PassThroughVfs::remove(name, sync_dir);
  }
};

}  // namespace

void install_commit_counter() {
  // Never destroyed: it stays the default layer to the end of the program.
  static const CountingVfs* const layer = new CountingVfs();
  (void)layer;
}

// Both counts only grow over the program's life; callers read one before and after and take the
// difference.
std::int64_t commit_count() { return g_commits.load(std::memory_order_relaxed); }
std::int64_t file_call_count() { return g_file_calls.load(std::memory_order_relaxed); }

// ---- Raw SQLite ----------------------------------------------------------------

RawDb::RawDb(const std::filesystem::path& file) {
  // sqlite3_open can hand back a handle even on failure, so it is closed here; a null handle means
  // not even that could be allocated.
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("open " + file.string() + ": " + msg);
  }
  // Waits up to the store's own busy timeout before a locked database is reported as busy.
  sqlite3_busy_timeout(db_, corvane::DB_BUSY_TIMEOUT_MS);
}

RawDb::~RawDb() { sqlite3_close(db_); }

void RawDb::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    // Only the first 60 characters of the SQL go into the message, enough to tell the statements
    // apart.
    throw std::runtime_error(sql.substr(0, 60) + ": " + msg);
  }
}

namespace {

// Owns one prepared statement: prepare errors throw, the statement is finalised on destruction,
// and copying is refused so it is never finalised twice.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so temporaries such as the concatenated
    // titles can be passed in and die right after the call.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& real(int i, double v) {
    sqlite3_bind_double(stmt_, i, v);
    return *this;
  }
  // Runs and resets; true when the row went in.
  bool run() {
    int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* INSERT_SPAN =
    "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

}  // namespace

namespace {

// Binds and runs span i of the floor's rows.
void insert_web_span_row(Stmt& insert, int i, std::int64_t* next_start) {
  std::int64_t start = (*next_start)++;
  int host = i % 150;
  insert.text(1, corvane::day_key(start))
      .text(2, "web")
      .text(3, "Page " + std::to_string(i % 10) + " of site " + std::to_string(host))
      .text(4, "web::site" + std::to_string(host) + ".example.com")
      .integer(5, start)
      .integer(6, start + 120000);
  if (!insert.run()) throw std::runtime_error("floor insert failed");
}

}  // namespace

// One statement for all n rows.
void insert_web_spans_floor(RawDb& db, int n, std::int64_t* next_start) {
  Stmt insert(db.get(), INSERT_SPAN);
  for (int i = 0; i < n; ++i) insert_web_span_row(insert, i, next_start);
}

// A new statement for each row, prepared from its text and finalised when it goes out of scope at
// the end of the loop body.
void insert_web_spans_each_prepared(RawDb& db, int n, std::int64_t* next_start) {
  for (int i = 0; i < n; ++i) {
    Stmt insert(db.get(), INSERT_SPAN);
    insert_web_span_row(insert, i, next_start);
  }
}

// ---- Data ------------------------------------------------------------------------

std::int64_t day_base_ms() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 10;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

std::string bench_day() { return corvane::day_key(day_base_ms()); }

namespace {

// splitmix64: the same data on every run.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The top 53 bits divided by 2^53 give a double in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // A modulo, so n must be positive.
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

struct App {
  const char* name;
  bool browser;
  int titles;
};

// 12 applications, 200 titles among them; the three browsers carry about 40% of the minutes.
constexpr App APPS[] = {
    {"Code", false, 17},    {"Slack", false, 17},         {"Terminal", false, 17}, {"Firefox", true, 17},
    {"Google Chrome", true, 17}, {"Safari", true, 17},    {"Mail", false, 17},     {"Figma", false, 17},
    {"Notion", false, 16},  {"Zoom", false, 16},          {"Finder", false, 16},   {"Spotify", false, 16},
};
// Must equal the number of entries in APPS; the loops over applications use it as their bound.
constexpr int APP_COUNT = 12;
constexpr int HOSTS = 150;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Example: title_of(3, 5) gives "Project 3-5 notes", and desktop_key(3, 5) gives "firefox::project
// 3-5 notes".
std::string title_of(int app, int j) { return "Project " + std::to_string(app) + "-" + std::to_string(j) + " notes"; }
std::string desktop_key(int app, int j) { return lower(APPS[app].name) + "::" + lower(title_of(app, j)); }
std::string host_of(int h) { return "site" + std::to_string(h) + ".example.com"; }
// Two digits with a leading zero, so candidates 0–49 become cand-00 to cand-49.
std::string candidate(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "cand-%02d", i);
  return buf;
}

int pick_app(Rng& rng) {
  // Browsers weigh 13 each (39 of 100), the nine others about 6.8 each.
  double u = rng.unit() * 100.0;
  // u below 39 lands in one of three bands of 13, giving app 3, 4 or 5.
  if (u < 39.0) return 3 + static_cast<int>(u / 13.0);
  // The other 61 points are split into nine bands; the cap at 8 guards against rounding at the
  // top. Example: u = 50 gives (50 − 39) / 6.78 ≈ 1.6, so band 1, which is app 1.
  int other = std::min(8, static_cast<int>((u - 39.0) / (61.0 / 9.0)));
  constexpr int OTHERS[] = {0, 1, 2, 6, 7, 8, 9, 10, 11};
  return OTHERS[other];
}

// All 200 desktop keys, in application order and then title order.
std::vector<std::string> all_desktop_keys() {
  std::vector<std::string> keys;
  for (int a = 0; a < APP_COUNT; ++a)
    for (int j = 0; j < APPS[a].titles; ++j) keys.push_back(desktop_key(a, j));
  return keys;
}

// Binds the 11 draft columns in the order of INSERT_DRAFT; signal keys and evidence are stored as
// JSON text.
void insert_draft(Stmt& stmt, const corvane::Draft& d) {
  stmt.text(1, d.id)
      .text(2, d.day)
      .text(3, d.candidate_id)
      .integer(4, d.start_ts)
      .integer(5, d.end_ts)
      .integer(6, d.duration_min)
      .real(7, d.confidence)
      .text(8, d.source)
      .text(9, d.status)
      .text(10, corvane::write_signal_keys_json(d.signal_keys))
      .text(11, corvane::write_evidence_json(d.evidence));
  if (!stmt.run()) throw std::runtime_error("draft insert failed");
}

constexpr const char* INSERT_DRAFT =
    "INSERT INTO drafts (id, day, candidate_id, start_ts, end_ts, duration_min, confidence, source, status, "
    "signal_keys, evidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

}  // namespace

HeavyDay fill_heavy_day(const std::filesystem::path& db_file, const std::string& day, int scale) {
  RawDb db(db_file);
  db.exec("BEGIN");
  Rng rng(0xC0FFEEu);
  const std::int64_t base = day_base_ms();
  HeavyDay out;
  {
    Stmt span(db.get(), INSERT_SPAN);
    std::vector<std::int64_t> browser_starts;
    int app = 0, title = 0, run_left = 0;
    // 1440 one-minute spans per scale, so scale 1 fills one day and scale 16 fills sixteen days'
    // worth under the same day key; each span lasts 55 s, with a 5 s gap.
    const std::int64_t desktop = 1440LL * scale;
    for (std::int64_t i = 0; i < desktop; ++i) {
      // A new run of 1 to 8 minutes on one application and title begins when the last one ends.
      // Squaring u skews titles toward the low indices.
      if (run_left == 0) {
        app = pick_app(rng);
        double u = rng.unit();
        title = std::min(APPS[app].titles - 1, static_cast<int>(APPS[app].titles * u * u));
        run_left = 1 + static_cast<int>(rng.below(8));
      }
      --run_left;
      std::int64_t start = base + i * 60000;
      span.text(1, day)
          .text(2, APPS[app].name)
          .text(3, title_of(app, title))
          .text(4, desktop_key(app, title))
          .integer(5, start)
          .integer(6, start + 55000);
      if (!span.run()) throw std::runtime_error("span insert failed");
      // Browser minutes are remembered, so web spans fall only where a browser was in front.
      if (APPS[app].browser) browser_starts.push_back(start);
      ++out.desktop_spans;
    }
    // 3000 web spans per scale, each starting within 30 s of a browser minute and lasting 60 to
    // 180 s, on hosts skewed toward the low numbers.
    const std::int64_t web = 3000LL * scale;
    // With no browser minutes there is nothing to attach web spans to, and the loop is skipped.
    for (std::int64_t k = 0; k < web && !browser_starts.empty(); ++k) {
      std::int64_t at = browser_starts[static_cast<std::size_t>(rng.below(static_cast<std::int64_t>(browser_starts.size())))];
      std::int64_t start = at + rng.below(30000);
      std::int64_t end = start + 60000 + rng.below(120000);
      double u = rng.unit();
      int h = std::min(HOSTS - 1, static_cast<int>(HOSTS * u * u));
      span.text(1, day)
          .text(2, "web")
          .text(3, "Page " + std::to_string(rng.below(10)) + " of " + host_of(h))
          .text(4, "web::" + host_of(h))
          .integer(5, start)
          .integer(6, end);
      if (span.run()) ++out.web_spans;  // a repeated (key, start) is refused by the unique index
    }
  }
  {
    // 300 rules over the desktop keys, the web keys and the application keys.
    std::vector<std::string> keys = all_desktop_keys();
    for (int h = 0; h < HOSTS; ++h) keys.push_back("web::" + host_of(h));
    for (int a = 0; a < APP_COUNT; ++a) keys.push_back(lower(APPS[a].name));
    Stmt rule(db.get(), "INSERT INTO rules (signal_key, candidate_id, hits, last_used) VALUES (?1, ?2, ?3, ?4)");
    int written = 0;
    // The key list has 200 + 150 + 12 = 362 entries; every sixth is skipped, which leaves 302, and
    // the loop stops at 300. Candidates come from (i × 31) mod 50.
    for (std::size_t i = 0; i < keys.size() && written < 300; ++i) {
      if (i % 6 == 5) continue;
      rule.text(1, keys[i]).text(2, candidate(static_cast<int>((i * 31) % 50))).integer(3, 1).integer(4, base);
      if (!rule.run()) throw std::runtime_error("rule insert failed");
      ++written;
    }
  }
  {
    // 20 resolved drafts inside the first day's hours.
    std::vector<std::string> keys = all_desktop_keys();
    Stmt draft(db.get(), INSERT_DRAFT);
    // Draft r starts 70r + 10 minutes into the day and lasts 30 + r minutes, so r = 19 starts at
    // minute 1340 and ends at minute 1389. r mod 5 of 0–2 gives accepted, so 12 drafts are
    // accepted and 8 dismissed.
    for (int r = 0; r < 20; ++r) {
      corvane::Draft d;
      d.candidate_id = candidate((r * 7) % 50);
      d.start_ts = base + (r * 70 + 10) * 60000LL;
      d.duration_min = 30 + r;
      d.end_ts = d.start_ts + d.duration_min * 60000;
      d.id = day + ":" + d.candidate_id + ":" + std::to_string(d.start_ts);
      d.day = day;
      d.confidence = 1.0;
      d.source = "rule";
      d.status = r % 5 < 3 ? "accepted" : "dismissed";
      for (int k = 0; k < 3; ++k) {
        const std::string& key = keys[static_cast<std::size_t>(rng.below(static_cast<std::int64_t>(keys.size())))];
        d.signal_keys.push_back(key);
        // The evidence's application is the key's text before "::".
        d.evidence.push_back({key.substr(0, key.find("::")), "Evidence " + std::to_string(k), 10});
      }
      insert_draft(draft, d);
    }
  }
  db.exec("COMMIT");
  // The same 50 ids the rules and drafts point at.
  for (int c = 0; c < 50; ++c) out.candidate_ids.push_back(candidate(c));
  return out;
}

void fill_drafts(const std::filesystem::path& db_file, const std::string& day, int n) {
  RawDb db(db_file);
  db.exec("BEGIN");
  Stmt draft(db.get(), INSERT_DRAFT);
  const std::int64_t base = day_base_ms();
  std::vector<std::string> keys = all_desktop_keys();
  for (int i = 0; i < n; ++i) {
    corvane::Draft d;
    d.candidate_id = candidate(i % 50);
    // One draft every two minutes, so 500 drafts span 998 minutes. Durations run from 5 to 119
    // minutes, confidence from 0.50 to 0.99, source is "ai" for every third draft, and status
    // alternates between pending and pushed.
    d.start_ts = base + i * 120000LL;
    d.duration_min = 5 + (i * 13) % 115;
    d.end_ts = d.start_ts + d.duration_min * 60000;
    d.id = day + ":" + d.candidate_id + ":" + std::to_string(d.start_ts);
    d.day = day;
    d.confidence = 0.5 + (i % 50) / 100.0;
    d.source = i % 3 ? "rule" : "ai";
    d.status = i % 2 ? "pushed" : "pending";
    for (int k = 0; k < 5; ++k) d.signal_keys.push_back(keys[static_cast<std::size_t>((i * 5 + k) % keys.size())]);
    // Six evidence entries per draft, with quotes in the text, so writing and reading the JSON has
    // escaping to do.
    for (int k = 0; k < 6; ++k)
      d.evidence.push_back({APPS[(i + k) % APP_COUNT].name, "Quarterly report \"draft\" v" + std::to_string(k) + " - review",
                            static_cast<std::int64_t>(d.duration_min / (k + 1))});
    insert_draft(draft, d);
  }
  db.exec("COMMIT");
}

void fill_presence(const std::filesystem::path& db_file, const std::string& day, int n) {
  RawDb db(db_file);
  db.exec("BEGIN");
  Stmt presence(db.get(), "INSERT INTO presence (day, start_ts, end_ts) VALUES (?1, ?2, ?3)");
  Rng rng(0xBEEFu);
  std::int64_t at = day_base_ms();
  // Intervals last 60 to 120 s, separated by gaps under 30 s, except that every 100th is followed
  // by a 2,400,000 ms gap.
  for (int i = 0; i < n; ++i) {
    std::int64_t end = at + 60000 + rng.below(60000);
    presence.text(1, day).integer(2, at).integer(3, end);
    if (!presence.run()) throw std::runtime_error("presence insert failed");
    at = end + (i % 100 == 99 ? 2400000 : rng.below(30000));
  }
  db.exec("COMMIT");
}

// ---- A small shell ---------------------------------------------------------------

corvane::TaskRuntime& BenchShell::tasks() {
  // Created on the first call and kept for the shell's lifetime.
  if (!tasks_) tasks_ = std::make_unique<corvane::TaskRuntime>(2);
  return *tasks_;
}

// ---- Ratios ------------------------------------------------------------------------

namespace {

// Filled by add_ratio before run, then read once after all benchmarks finish.
std::vector<Ratio>& ratios() {
  static std::vector<Ratio> all;
  return all;
}

// The console output, plus every finished benchmark kept for the table.
class Collector : public benchmark::ConsoleReporter {
 public:
  explicit Collector(Results* results) : results_(results) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      bool median = r.run_type == Run::RT_Aggregate;
      if (median && r.aggregate_name != "median") continue;
      std::string name = r.run_name.str();
      // Once a median has been stored for a name, a later plain run of that name cannot replace
      // it.
      if (!median && medians_.count(name)) continue;
      if (median) medians_.insert(name);
      Figure f;
      // The adjusted times come in the benchmark's display unit; dividing by its multiplier gives
      // seconds. Example: 3.2 in milliseconds ÷ 1e3 = 0.0032 s.
      double mult = benchmark::GetTimeUnitMultiplier(r.time_unit);
      f.real_s = r.GetAdjustedRealTime() / mult;
      f.cpu_s = r.GetAdjustedCPUTime() / mult;
      for (const auto& [key, counter] : r.counters) f.counters[key] = counter.value;
      (*results_)[name] = f;
    }
  }

 private:
  Results* results_;
  std::set<std::string> medians_;
};

// Seconds at 1 s and above, milliseconds from 1 ms, microseconds below.
std::string fmt_seconds(double s) {
  char buf[32];
  if (s >= 1) std::snprintf(buf, sizeof buf, "%.3f s", s);
  else if (s >= 1e-3) std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
  else std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
  return buf;
}

}  // namespace

// UseRealTime and manual timing add a suffix to the reported name, so a bare name is tried with
// each suffix in turn.
const Figure* find(const Results& results, const std::string& name) {
  if (auto it = results.find(name); it != results.end()) return &it->second;
  if (auto it = results.find(name + "/real_time"); it != results.end()) return &it->second;
  if (auto it = results.find(name + "/manual_time"); it != results.end()) return &it->second;
  return nullptr;
}

void add_ratio(Ratio ratio) { ratios().push_back(std::move(ratio)); }

std::function<std::optional<double>(const Results&)> real_time(std::string name) {
  return [name](const Results& r) -> std::optional<double> {
    const Figure* f = find(r, name);
    if (!f) return std::nullopt;
    return f->real_s;
  };
}

int run(int argc, char** argv) {
  // Installed before any database is opened, so every connection opened later in the benchmarks
  // goes through the counting layer.
  install_commit_counter();
  benchmark::Initialize(&argc, argv);
  // Unrecognised arguments end the program with 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Results results;
  Collector collector(&results);
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  int missed = 0;
  bool header = false;
  for (const Ratio& r : ratios()) {
    std::optional<double> v = r.value(results);
    std::optional<double> fl = r.floor ? r.floor(results) : std::nullopt;
    // A value that is missing, or an "x" ratio whose floor is missing, means that benchmark was
    // not run, so the row is skipped.
    if (!v || (r.unit == "x" && !fl)) continue;  // not run (filtered out)
    if (!header) {
      std::printf("\n%-58s %12s %12s %10s %10s  %s\n", "figure", "value", "floor", "ratio", "budget", "verdict");
      header = true;
    }
    // For "x" rows, the ratio is value over floor; for other units, the value itself is compared
    // with the budget.
    double ratio = r.unit == "x" ? *v / *fl : *v;
    char value[32], floor[32], shown[32], budget[32];
    if (r.unit == "x") {
      if (r.per_second) {
        std::snprintf(value, sizeof value, "%.0f/s", *v);
        std::snprintf(floor, sizeof floor, "%.0f/s", *fl);
      } else {
        std::snprintf(value, sizeof value, "%s", fmt_seconds(*v).c_str());
        std::snprintf(floor, sizeof floor, "%s", fmt_seconds(*fl).c_str());
      }
      std::snprintf(shown, sizeof shown, "%.2fx", ratio);
    } else {
      // Non-ratio rows show the value with its unit; the floor column shows seconds only when a
      // floor function was given.
      std::snprintf(value, sizeof value, "%.4g %s", *v, r.unit.c_str());
      std::snprintf(floor, sizeof floor, "%s", fl ? fmt_seconds(*fl).c_str() : "-");
      std::snprintf(shown, sizeof shown, "-");
    }
    const char* verdict = "reported";
    if (r.kind == Budget::None) {
      std::snprintf(budget, sizeof budget, "-");
    } else {
      // Example: 6 ms over a 5 ms floor gives 1.20x, which meets an AtMost budget of 1.5.
      bool met = r.kind == Budget::AtMost ? ratio <= r.budget : ratio >= r.budget;
      std::snprintf(budget, sizeof budget, "%s %g%s", r.kind == Budget::AtMost ? "<=" : ">=", r.budget,
                    r.unit == "x" ? "x" : "");
      verdict = met ? "met" : "MISSED";
      if (!met) ++missed;
    }
    std::printf("%-58s %12s %12s %10s %10s  %s\n", r.label.c_str(), value, floor, shown, budget, verdict);
  }
  std::fflush(stdout);
  // Budgets are reported, not enforced: a missed one does not fail the run.
  (void)missed;
  return 0;
}

}  // namespace bench

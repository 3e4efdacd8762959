// Shared pieces of the benchmark programs: where the database lives, a commit counter,
// raw SQLite floors, the data generators, a small shell, and the ratio table printed
// after the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "shell.h"
#include "store.h"

struct sqlite3;

namespace bench {

// ---- Where the database lives ------------------------------------------------

// Shm: /dev/shm, where a commit costs CPU only and the budgets apply.
// Disk: the working disk (CORVANE_BENCH_DISK_DIR, else the current directory).
enum class Medium { Shm, Disk };
const char* medium_name(Medium m);
inline constexpr Medium MEDIA[] = {Medium::Shm, Medium::Disk};

// A fresh directory, removed with everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(Medium medium);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db_path() const { return path_ / std::string(corvane::ACTIVITY_DB_FILE); }

 private:
  std::filesystem::path path_;
};

// ---- Counting commits --------------------------------------------------------

// Makes the default SQLite file layer count deleted rollback journals (in the default
// journal mode every write transaction that changed a page ends with one) and every call
// into it for a file: open, delete, access, full path name and each method of an open file
// (read, write, lock, unlock, sync, size, ...), but not time, sleep or randomness. Call
// before opening any connection.
void install_commit_counter();
std::int64_t commit_count();
std::int64_t file_call_count();

// ---- Raw SQLite ----------------------------------------------------------------

// A plain connection to a file, the floor every ratio is measured against.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file);
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  sqlite3* get() const { return db_; }
  void exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// n autocommitted web span INSERTs on one statement prepared once; start_ts values follow
// *next_start, which advances, so the unique index never refuses a row.
void insert_web_spans_floor(RawDb& db, int n, std::int64_t* next_start);

// The same rows, each INSERT prepared from its SQL text, run and finalised: what a store
// without a statement cache does at the least.
void insert_web_spans_each_prepared(RawDb& db, int n, std::int64_t* next_start);

// ---- Data ------------------------------------------------------------------------

// Local midnight of a fixed date, and its day key.
std::int64_t day_base_ms();
std::string bench_day();

struct HeavyDay {
  std::vector<std::string> candidate_ids;  // 50
  std::int64_t desktop_spans = 0;
  std::int64_t web_spans = 0;
};

// Into a database that Store::open has created: scale x (1,440 desktop spans, one per
// minute, over 200 keys of 12 applications with 3 browsers; 3,000 web spans over 150 hosts
// inside the browser minutes), 300 rules, 20 accepted or dismissed drafts. One transaction.
HeavyDay fill_heavy_day(const std::filesystem::path& db_file, const std::string& day, int scale);

// n drafts of the day, half pending, half pushed, each with keys and evidence.
void fill_drafts(const std::filesystem::path& db_file, const std::string& day, int n);

// n presence intervals of the day, with short gaps and some long breaks.
void fill_presence(const std::filesystem::path& db_file, const std::string& day, int n);

// Times read(), one store read of a list per iteration, and records the list's length
// as the counter named counter.
template <class Read>
void time_list_read(benchmark::State& state, const char* counter, Read read) {
  std::size_t n = 0;
  for (auto _ : state) {
    auto list = read();
    n = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  state.counters[counter] = static_cast<double>(n);
}

// ---- A small shell ---------------------------------------------------------------

class BenchShell : public corvane::Shell {
 public:
  std::shared_ptr<corvane::Window> window(std::string_view) override { return nullptr; }
  corvane::StateRegistry& state() override { return state_; }
  corvane::TaskRuntime& tasks() override;
  void run_on_main(std::function<void()> fn) override { fn(); }
  void request_exit(int) override {}
  std::optional<std::string> build_tray(const corvane::TrayMenu&,
                                        std::function<void(const std::string&)>) override {
    return std::nullopt;
  }

 private:
  corvane::StateRegistry state_;
  std::unique_ptr<corvane::TaskRuntime> tasks_;
};

// ---- Ratios ------------------------------------------------------------------------

// What a finished benchmark left: seconds per iteration and its counters.
struct Figure {
  double real_s = 0;
  double cpu_s = 0;
  std::map<std::string, double> counters;
};
using Results = std::map<std::string, Figure>;
const Figure* find(const Results& results, const std::string& name);

enum class Budget { AtMost, AtLeast, None };

struct Ratio {
  std::string label;
  // The figure and its floor, from the results; nothing when a benchmark did not run.
  std::function<std::optional<double>(const Results&)> value;
  std::function<std::optional<double>(const Results&)> floor;
  Budget kind = Budget::AtMost;
  double budget = 0;
  std::string unit = "x";  // "x": value / floor; anything else: value alone, floor unused
  bool per_second = false;  // value and floor are rates, not seconds
};

void add_ratio(Ratio ratio);
// Real time of one benchmark, or nothing.
std::function<std::optional<double>(const Results&)> real_time(std::string name);

// Initialises Google Benchmark, runs the selected benchmarks, prints the ratio table.
int run(int argc, char** argv);

}  // namespace bench

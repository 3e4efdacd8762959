// Draft generation on a heavy day, whole-day and block mode, against the day's span read
// alone, at 1x, 4x and 16x the spans of one day.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "classify.h"
#include "common.h"

namespace {

using bench::Medium;

// Each medium gets a database per scale, so the growth ratios compare like with like.
constexpr int SCALES[] = {1, 4, 16};

struct Day {
  std::unique_ptr<bench::TempDir> dir;
  std::shared_ptr<corvane::Store> store;
  std::vector<corvane::Candidate> candidates;
  std::string day = bench::bench_day();
  bench::HeavyDay shape;
};

// One database per medium and scale, made on first use and shared by the three benchmarks.
Day& day_for(Medium medium, int scale) {
  // try_emplace builds a Day only the first time a key is seen, and std::map never moves its
  // nodes, so the returned reference stays valid as other keys are added.
  static std::map<std::pair<Medium, int>, Day> days;
  auto [it, fresh] = days.try_emplace({medium, scale});
  Day& d = it->second;
  if (fresh) {
    d.dir = std::make_unique<bench::TempDir>(medium);
    corvane::Store::open(d.dir->path());  // the schema, exactly as the store makes it
    // Fills the heavy day through raw SQLite in one transaction; the store is opened again only
    // afterwards, so it sees the finished data.
    d.shape = bench::fill_heavy_day(d.dir->db_path(), d.day, scale);
    d.store = corvane::Store::open(d.dir->path());
    // The 50 candidate ids become the candidates offered to every generation on this database.
    for (const std::string& id : d.shape.candidate_ids) d.candidates.push_back({id});
  }
  return d;
}

// Example: name("block", Medium::Shm, 4) gives "drafts/block/shm/x4".
std::string name(const char* what, Medium m, int scale) {
  return std::string("drafts/") + what + "/" + bench::medium_name(m) + "/x" + std::to_string(scale);
}

void spans_for_day(benchmark::State& state, Medium medium, int scale) {
  Day& d = day_for(medium, scale);
  // The delta spans every iteration, and kAvgIterations turns it into file-layer calls per read.
  const std::int64_t before = bench::file_call_count();
  bench::time_list_read(state, "spans", [&d] { return d.store->spans_for_day(d.day); });
  state.counters["file_calls"] = benchmark::Counter(static_cast<double>(bench::file_call_count() - before),
                                                    benchmark::Counter::kAvgIterations);
}

void generate(benchmark::State& state, Medium medium, int scale, bool split_blocks) {
  Day& d = day_for(medium, scale);
  std::size_t drafts = 0;
  std::int64_t commits = 0;
  std::int64_t file_calls = 0;
  // generate_drafts can throw; the error is reported on the benchmark, and no counters are set.
  try {
    for (auto _ : state) {
      std::int64_t before = bench::commit_count();
      std::int64_t calls_before = bench::file_call_count();
      // Every iteration runs a full generation against the same database, so whatever it writes is
      // present for the next iteration too.
      auto result = corvane::classify::generate_drafts(d.day, d.candidates, std::nullopt, {}, split_blocks, d.store);
      commits += bench::commit_count() - before;
      file_calls += bench::file_call_count() - calls_before;
      // Only the last iteration's count is reported; the others are assumed equal.
      drafts = result.drafts.size();
      benchmark::DoNotOptimize(result.drafts.data());
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  state.counters["drafts"] = static_cast<double>(drafts);
  state.counters["commits"] = benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kAvgIterations);
  state.counters["file_calls"] =
      benchmark::Counter(static_cast<double>(file_calls), benchmark::Counter::kAvgIterations);
}

// A counter of one benchmark, or nothing.
std::function<std::optional<double>(const bench::Results&)> counter(std::string subject, std::string name) {
  return [subject, name](const bench::Results& r) -> std::optional<double> {
    const bench::Figure* f = bench::find(r, subject);
    if (!f) return std::nullopt;
    auto c = f->counters.find(name);
    if (c == f->counters.end()) return std::nullopt;
    return c->second;
  };
}

// What one autocommitted statement costs on the medium, through the C API.
void commit_floor(benchmark::State& state, Medium medium) {
  bench::TempDir dir(medium);
  corvane::Store::open(dir.path());
  bench::RawDb db(dir.db_path());
  // Starts at the day base and rises by one per row, so the unique index never refuses a row.
  std::int64_t next = bench::day_base_ms();
  constexpr int PER_ITERATION = 20;
  for (auto _ : state) bench::insert_web_spans_floor(db, PER_ITERATION, &next);
  // Reports items per second, with one item per committed insert.
  state.SetItemsProcessed(state.iterations() * PER_ITERATION);
}

// Floor of a generation on disk: the span read plus its number of autocommitted statements.
std::function<std::optional<double>(const bench::Results&)> disk_floor(const std::string& subject, int scale) {
  return [subject, scale](const bench::Results& r) -> std::optional<double> {
    const bench::Figure* read = bench::find(r, name("spans_for_day", Medium::Disk, scale));
    const bench::Figure* gen = bench::find(r, subject);
    const bench::Figure* commit = bench::find(r, "drafts/commit_floor/disk");
    if (!read || !gen || !commit) return std::nullopt;
    auto c = gen->counters.find("commits");
    // A generation with no commits counter counts as zero commits, so the floor falls back to the
    // read alone.
    double commits = c == gen->counters.end() ? 0 : c->second;
    // The 20.0 is commit_floor's PER_ITERATION, which turns its iteration time into the cost of
    // one statement.
    return read->real_s + commits * commit->real_s / 20.0;
  };
}

void register_all() {
  for (Medium m : bench::MEDIA) {
    for (int s : SCALES) {
      benchmark::RegisterBenchmark(name("spans_for_day", m, s).c_str(), spans_for_day, m, s)->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(name("whole_day", m, s).c_str(), generate, m, s, false)->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(name("block", m, s).c_str(), generate, m, s, true)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
  // One commit floor per medium; it does not depend on the scale.
  for (Medium m : bench::MEDIA)
    benchmark::RegisterBenchmark((std::string("drafts/commit_floor/") + bench::medium_name(m)).c_str(), commit_floor, m)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);

  using bench::Budget;
  const std::string shm = bench::medium_name(Medium::Shm);
  // Budgets apply only at scale 1 on shm: a whole-day generation may take at most 1.5 × the bare
  // span read, and a block generation at most 2.5 ×.
  bench::add_ratio({"heavy day whole-day / spans_for_day [shm]", bench::real_time(name("whole_day", Medium::Shm, 1)),
                    bench::real_time(name("spans_for_day", Medium::Shm, 1)), Budget::AtMost, 1.5});
  bench::add_ratio({"heavy day block / spans_for_day [shm]", bench::real_time(name("block", Medium::Shm, 1)),
                    bench::real_time(name("spans_for_day", Medium::Shm, 1)), Budget::AtMost, 2.5});
  // Every call into SQLite's file layer costs at least one system call (a lock, a stat of the
  // journal, a read of the header); a generation's reads and writes share one lock.
  for (const char* mode : {"whole_day", "block", "spans_for_day"}) {
    const bool generation = std::string(mode) != "spans_for_day";
    // A plain count with no floor and the unit "calls": generations must stay at or under 100
    // file-layer calls each, and the read is only reported.
    bench::add_ratio({std::string("file-layer calls, ") + mode + " [shm]", counter(name(mode, Medium::Shm, 1), "file_calls"),
                      nullptr, generation ? Budget::AtMost : Budget::None, 100, "calls"});
  }
  for (const char* mode : {"whole_day", "block"}) {
    for (int s : {4, 16}) {
      // Only x16 has a budget: 16 times the spans may cost at most 24 × the x1 time. x4 is only
      // reported.
      bench::add_ratio({std::string("growth ") + mode + " x" + std::to_string(s) + " / x1 [shm]",
                        bench::real_time(name(mode, Medium::Shm, s)), bench::real_time(name(mode, Medium::Shm, 1)),
                        s == 16 ? Budget::AtMost : Budget::None, 24.0});
    }
  }
  for (int s : {4, 16}) {
    bench::add_ratio({"growth spans_for_day x" + std::to_string(s) + " / x1 [shm]",
                      bench::real_time(name("spans_for_day", Medium::Shm, s)),
                      bench::real_time(name("spans_for_day", Medium::Shm, 1)), Budget::None, 0});
  }
  // Disk figures against their estimated floor are reported only, for every scale and both modes.
  for (int s : SCALES) {
    for (const char* mode : {"whole_day", "block"}) {
      std::string subject = name(mode, Medium::Disk, s);
      bench::add_ratio({std::string("disk ") + mode + " x" + std::to_string(s) + " / (read + same commits)",
                        bench::real_time(subject), disk_floor(subject, s), Budget::None, 0});
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return bench::run(argc, argv);
}

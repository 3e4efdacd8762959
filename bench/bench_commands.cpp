// Command replies through dispatch_command against the store read behind them:
// get_drafts of a day with 500 drafts, day_envelope of a day with 1,000 presence intervals.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "common.h"
#include "lib.h"
#include "store.h"
#include "watcher.h"

namespace {

using bench::Medium;

// 500 drafts and 1,000 intervals, the counts named in the ratio labels below.
constexpr int DRAFTS = 500;
constexpr int PRESENCE = 1000;

struct Fixture {
  std::unique_ptr<bench::TempDir> dir;
  std::shared_ptr<corvane::Store> store;
  bench::BenchShell shell;
  std::string day = bench::bench_day();

  // The store is opened once only to create the schema, then the rows go in through raw SQLite,
  // then it is opened again for the benchmarks to use.
  explicit Fixture(Medium m) {
    dir = std::make_unique<bench::TempDir>(m);
    corvane::Store::open(dir->path());
    bench::fill_drafts(dir->db_path(), day, DRAFTS);
    bench::fill_presence(dir->db_path(), day, PRESENCE);
    store = corvane::Store::open(dir->path());
    // The dispatcher finds the store, watcher and bridge state through the shell's state, so all
    // three must be registered before any call.
    shell.state().manage(store);
    shell.state().manage(std::make_shared<corvane::Watcher>());
    shell.state().manage(std::make_shared<corvane::BridgeState>());
  }
};

// One fixture per medium, built on first use and kept for the rest of the program, so the dispatch
// and direct-read benchmarks read the same database.
Fixture& fixture(Medium m) {
  static std::map<Medium, std::unique_ptr<Fixture>> all;
  auto& slot = all[m];
  if (!slot) slot = std::make_unique<Fixture>(m);
  return *slot;
}

// One call through the dispatcher; the reply's length, or -1 when it was a rejection.
long call(Fixture& f, const char* name) {
  corvane::Reply reply;
  corvane::CommandCall c{name, nlohmann::json{{"day", f.day}},
                         corvane::Responder([&reply](corvane::Reply r) { reply = std::move(r); })};
  if (!corvane::dispatch_command(c, f.shell) || !reply.ok) return -1;
  return static_cast<long>(reply.json.size());
}

void dispatch(benchmark::State& state, Medium m, const char* name) {
  Fixture& f = fixture(m);
  long bytes = 0;
  for (auto _ : state) {
    bytes = call(f, name);
    if (bytes < 0) {
      state.SkipWithError("the call was rejected");
      break;
    }
  }
  // The size of the last reply, which is the same in every iteration since the database does not
  // change.
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void drafts_read(benchmark::State& state, Medium m) {
  Fixture& f = fixture(m);
  bench::time_list_read(state, "drafts", [&f] { return f.store->drafts_for_day(f.day); });
}

void presence_read(benchmark::State& state, Medium m) {
  Fixture& f = fixture(m);
  bench::time_list_read(state, "intervals", [&f] { return f.store->presence_for_day(f.day); });
}

void register_all() {
  using bench::Budget;
  for (Medium m : bench::MEDIA) {
    std::string med = bench::medium_name(m);
    bool shm = m == Medium::Shm;
    // No Unit is set, so these figures print in the library's default nanoseconds.
    benchmark::RegisterBenchmark(("commands/get_drafts/" + med).c_str(), dispatch, m, "get_drafts")->UseRealTime();
    benchmark::RegisterBenchmark(("commands/drafts_for_day/" + med).c_str(), drafts_read, m)->UseRealTime();
    benchmark::RegisterBenchmark(("commands/day_envelope/" + med).c_str(), dispatch, m, "day_envelope")->UseRealTime();
    benchmark::RegisterBenchmark(("commands/presence_for_day/" + med).c_str(), presence_read, m)->UseRealTime();
    // At most 2.0 × the bare store read on shm; disk is only reported.
    bench::add_ratio({"get_drafts (500 drafts) / drafts_for_day [" + med + "]",
                      bench::real_time("commands/get_drafts/" + med), bench::real_time("commands/drafts_for_day/" + med),
                      shm ? Budget::AtMost : Budget::None, 2.0});
    bench::add_ratio({"day_envelope (1,000 intervals) / presence_for_day [" + med + "]",
                      bench::real_time("commands/day_envelope/" + med),
                      bench::real_time("commands/presence_for_day/" + med), shm ? Budget::AtMost : Budget::None, 2.0});
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return bench::run(argc, argv);
}

// CPU time of one watcher tick over a fake clock and a fake probe (no sleeping).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common.h"
#include "store.h"
#include "watcher.h"

namespace {

using bench::Medium;

// switch_every: a new foreground window every that many ticks (0: always the same one).
void ticks(benchmark::State& state, Medium medium, int switch_every) {
  bench::TempDir dir(medium);
  auto store = corvane::Store::open(dir.path());
  corvane::Watcher watcher;
  corvane::WatchState ws;
  // The fake clock starts nine hours after the day base.
  std::int64_t clock = bench::day_base_ms() + 9 * 3600000LL;
  std::int64_t tick_no = 0;
  // The titles mix in non-ASCII bytes, runs of spaces and an e-mail form, and the last application
  // name is padded with spaces, so whatever the tick does to them is timed.
  const std::string titles[] = {"Inbox (3) - user@example.com - Mail", "main.cpp \xE2\x80\x94 corvane \xE2\x80\x94 Code",
                                "#general | Team - Slack", "Quarterly   report.xlsx"};
  const std::string apps[] = {"Mail", "Code", "Slack", " Numbers "};
  corvane::WatchOps ops;
  // Sleeping does nothing and the clock is a variable, so the figure is pure CPU with no waiting.
  ops.sleep = [](std::chrono::milliseconds) {};
  ops.now = [&] { return clock; };
  ops.idle = []() -> std::variant<std::uint64_t, std::string> { return std::uint64_t{1200}; };
  ops.foreground = [&]() -> std::optional<corvane::platform::ForegroundWindow> {
    // With switch_every 24, ticks 0–23 see window 0, ticks 24–47 see window 1, and so on, wrapping
    // after 96 ticks. A value of 0 always picks window 0, which also avoids dividing by zero.
    std::size_t i = switch_every ? static_cast<std::size_t>(tick_no / switch_every) % 4 : 0;
    return corvane::platform::ForegroundWindow{titles[i], apps[i]};
  };
  std::int64_t commits = 0;
  for (auto _ : state) {
    // Five seconds of fake time pass per tick.
    clock += 5000;
    std::int64_t before = bench::commit_count();
    corvane::tick(*store, watcher, ws, ops);
    commits += bench::commit_count() - before;
    ++tick_no;
  }
  // Commits per tick, averaged over the iterations.
  state.counters["commits"] = benchmark::Counter(static_cast<double>(commits), benchmark::Counter::kAvgIterations);
}

// Turns CPU seconds into microseconds, so the watcher's budget reads in the unit it is written in.
std::function<std::optional<double>(const bench::Results&)> cpu_us(std::string name) {
  return [name](const bench::Results& r) -> std::optional<double> {
    const bench::Figure* f = bench::find(r, name);
    if (!f) return std::nullopt;
    return f->cpu_s * 1e6;
  };
}

void register_all() {
  using bench::Budget;
  for (Medium m : bench::MEDIA) {
    std::string med = bench::medium_name(m);
    bool shm = m == Medium::Shm;
    benchmark::RegisterBenchmark(("watcher/tick_same_window/" + med).c_str(), ticks, m, 0)->UseRealTime();
    benchmark::RegisterBenchmark(("watcher/tick_switch_every_24/" + med).c_str(), ticks, m, 24)->UseRealTime();
    // A plain value in microseconds with no floor; on shm a tick may use at most 50 µs of CPU, and
    // on disk it is only reported.
    bench::Ratio same{"watcher tick CPU, same window [" + med + "]", cpu_us("watcher/tick_same_window/" + med), nullptr,
                      shm ? Budget::AtMost : Budget::None, 50, "us"};
    bench::Ratio mixed{"watcher tick CPU, a span written every 24 ticks [" + med + "]",
                       cpu_us("watcher/tick_switch_every_24/" + med), nullptr, shm ? Budget::AtMost : Budget::None, 50,
                       "us"};
    bench::add_ratio(same);
    bench::add_ratio(mixed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return bench::run(argc, argv);
}

// The watcher: capture status, the sampling tick and loop, titles and signal keys.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/probe.h"
#include "store.h"

namespace corvane {

class Store;

// The process-wide capture status. Independent atomics, read and written relaxed.
struct Watcher {
  std::atomic<std::int64_t> last_sample_ts{0};
  std::atomic<std::int64_t> presence_start{0};
  std::atomic<std::int64_t> presence_end{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> titles_visible{false};

  // The closing request of finish_watching, served by the watcher thread.
  std::mutex finish_mutex;
  std::condition_variable finish_cv;
  bool finish_requested = false;  // guarded by finish_mutex
  bool finished = false;          // guarded by finish_mutex; no sampling afterwards
};

// ---- Sampling -------------------------------------------------------------------

inline constexpr std::int64_t SAMPLE_INTERVAL_SECS = 5;
inline constexpr std::int64_t MAX_TICK_GAP_MS = 60000;
inline constexpr std::int64_t IDLE_AWAY_SECS = 180;
inline constexpr std::array<std::string_view, 2> AWAY_APP_NAMES = {"screensaverengine", "loginwindow"};
inline constexpr std::int64_t MIN_SPAN_MS = 60000;
inline constexpr std::int64_t MIN_PRESENCE_MS = 60000;
// Closed records kept while the store cannot write them: days of activity.
inline constexpr std::size_t MAX_UNWRITTEN_RECORDS = 10000;

// The span in progress, held by the watcher thread alone.
struct OpenSpan {
  std::string app;  // trimmed, case kept
  std::string title;  // cleaned
  std::string signal_key;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
};

// A closed span or presence interval on its way to the store.
using ClosedRecord = std::variant<OpenSpan, PresenceInterval>;

// Everything the watcher thread remembers between ticks.
struct WatchState {
  std::int64_t previous_tick_ts = 0;  // 0 before the first tick
  std::optional<OpenSpan> open_span;
  bool presence_on = false;
  std::int64_t presence_start = 0;  // meaningful only while presence_on
  std::int64_t presence_end = 0;
  // Closed records whose write failed, oldest first, at most MAX_UNWRITTEN_RECORDS (the
  // oldest go first). They are written before any newer record.
  std::deque<ClosedRecord> unwritten;
};

// What a tick reads from the outside world; watch_loop wires the real ones.
struct WatchOps {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::int64_t()> now;  // UTC ms
  std::function<std::variant<std::uint64_t, std::string>()> idle;  // ms, or a failure text
  std::function<std::optional<platform::ForegroundWindow>()> foreground;
};

// Writes the open span when it lasted at least MIN_SPAN_MS (kept in state.unwritten when the
// write fails); either way there is no open span afterwards.
void flush_span(Store& store, WatchState& state);

// The closing steps: flush the span, write the presence interval when long enough, presence off.
void close_activity(Store& store, WatchState& state);

// Writes the kept records in order, stopping at the first that fails again. Every tick
// does this first, and so do the closing steps of finish_watching.
void write_unwritten(Store& store, WatchState& state);

// One sampling step: sleep, then read the clock, idle time and foreground window and keep the
// span and presence interval. Does nothing once a finish request has been served.
void tick(Store& store, Watcher& watcher, WatchState& state, const WatchOps& ops);

// Sleeps for d, waking early when a finish request waits to be served.
void sleep_unless_finishing(Watcher& watcher, std::chrono::milliseconds d);

// The real clock, interruptible sleep and platform probes.
WatchOps real_watch_ops(Watcher& watcher);

// ---- Titles and signal keys ----------------------------------------------------------

inline constexpr std::size_t MAX_TITLE_CHARS = 160;
inline constexpr std::array<std::string_view, 3> TITLE_SUFFIX_SEPARATORS = {
    " \xE2\x80\x94 ",  // em dash
    " \xE2\x80\x93 ",  // en dash
    " - ",
};

std::string collapse_whitespace(std::string_view text);
std::string clean_title(std::string_view title, std::string_view app);
std::string desktop_signal_key(std::string_view app, std::string_view cleaned_title);
std::string clean_web_title(std::string_view title);
std::string web_signal_key(std::string_view host);

// Asks the running watch_loop to run its closing steps now (write the open span and the
// presence interval in progress when each is long enough, as a paused tick would) and
// waits for that, at most timeout. True when the steps ran. Used before the process exits;
// not for a signal handler. Afterwards the loop samples and writes nothing more.
bool finish_watching(Watcher& watcher, std::chrono::milliseconds timeout);

// The watcher thread's body: samples every 5 seconds for the life of the process.
void watch_loop(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher);

}  // namespace corvane

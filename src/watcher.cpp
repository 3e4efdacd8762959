#include "watcher.h"

#include <algorithm>
#include <utility>

#include "store.h"
#include "text.h"

namespace corvane {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Serves a pending finish request. True when the tick must not sample: the
// request was served now or by an earlier tick.
bool serve_finish_request(Store& store, Watcher& watcher, WatchState& state) {
  {
    std::lock_guard<std::mutex> lock(watcher.finish_mutex);
    if (watcher.finished) return true;
    if (!watcher.finish_requested) return false;
  }
  write_unwritten(store, state);
  close_activity(store, state);
  watcher.presence_start.store(0, relaxed);
  watcher.presence_end.store(0, relaxed);
  {
    std::lock_guard<std::mutex> lock(watcher.finish_mutex);
    watcher.finished = true;
  }
  watcher.finish_cv.notify_all();
  return true;
}

bool is_away_app(std::string_view app_name) {
  const std::string key = text::to_lower(text::trim(app_name));
  return std::find(AWAY_APP_NAMES.begin(), AWAY_APP_NAMES.end(), key) != AWAY_APP_NAMES.end();
}

bool ends_with(std::string_view text, std::string_view separator, std::string_view app) {
  if (text.size() < separator.size() + app.size()) return false;
  const std::string_view tail = text.substr(text.size() - separator.size() - app.size());
  return tail.substr(0, separator.size()) == separator && tail.substr(separator.size()) == app;
}

// Removes leading "(digits)" counters, each followed by optional whitespace.
std::string_view strip_counters(std::string_view text) {
  while (!text.empty() && text.front() == '(') {
    const std::size_t close = text.find(')', 1);
    if (close == std::string_view::npos || close == 1) break;
    const std::string_view inside = text.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; })) break;
    text.remove_prefix(close + 1);
    // Trim leading White_Space.
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t next = i;
      if (!text::is_white_space(text::next_scalar(text, next))) break;
      i = next;
    }
    text.remove_prefix(i);
  }
  return text;
}

WriteOutcome write_record(Store& store, const ClosedRecord& record) {
  if (const auto* span = std::get_if<OpenSpan>(&record)) {
    return store.insert_span(day_key(span->start_ts), span->app, span->title, span->signal_key, span->start_ts,
                             span->end_ts);
  }
  const auto& presence = std::get<PresenceInterval>(record);
  return store.insert_presence(day_key(presence.start_ts), presence.start_ts, presence.end_ts);
}

void keep_unwritten(WatchState& state, ClosedRecord record) {
  if (state.unwritten.size() >= MAX_UNWRITTEN_RECORDS) state.unwritten.pop_front();
  state.unwritten.push_back(std::move(record));
}

// Writes a closed record, or keeps it: behind earlier unwritten ones it waits its turn, so
// the store gets the records in the order they closed and a tick waits out a busy
// database at most once. A record the store refuses is not kept: it would be refused again.
void write_or_keep(Store& store, WatchState& state, ClosedRecord record) {
  if (state.unwritten.empty() && write_record(store, record) != WriteOutcome::failed) return;
  keep_unwritten(state, std::move(record));
}

void write_presence(Store& store, WatchState& state) {
  if (state.presence_end - state.presence_start > MIN_PRESENCE_MS - 1) {
    write_or_keep(store, state, PresenceInterval{state.presence_start, state.presence_end});
  }
}

}  // namespace

// ---- Sampling -------------------------------------------------------------------

void flush_span(Store& store, WatchState& state) {
  std::optional<OpenSpan>& span = state.open_span;
  if (span && span->end_ts - span->start_ts > MIN_SPAN_MS - 1) write_or_keep(store, state, std::move(*span));
  span.reset();
}

void close_activity(Store& store, WatchState& state) {
  flush_span(store, state);
  if (state.presence_on) write_presence(store, state);
  state.presence_on = false;
}

void write_unwritten(Store& store, WatchState& state) {
  while (!state.unwritten.empty()) {
    if (write_record(store, state.unwritten.front()) == WriteOutcome::failed) return;
    state.unwritten.pop_front();
  }
}

void tick(Store& store, Watcher& watcher, WatchState& state, const WatchOps& ops) {
  ops.sleep(std::chrono::seconds(SAMPLE_INTERVAL_SECS));
  if (serve_finish_request(store, watcher, state)) return;
  write_unwritten(store, state);
  const std::int64_t now = ops.now();

  // A long gap (the computer slept): what was open ended with the previous tick.
  if (state.previous_tick_ts > 0 && now - state.previous_tick_ts > MAX_TICK_GAP_MS) {
    close_activity(store, state);
  }
  watcher.last_sample_ts.store(now, relaxed);
  state.previous_tick_ts = now;

  const auto away = [&] {
    close_activity(store, state);
    watcher.presence_start.store(0, relaxed);
    watcher.presence_end.store(0, relaxed);
  };

  if (watcher.paused.load(relaxed)) {
    away();
    return;
  }

  const auto idle = ops.idle();
  const std::uint64_t* idle_ms = std::get_if<std::uint64_t>(&idle);
  const std::uint64_t idle_secs = idle_ms ? *idle_ms / 1000 : 0;
  if (idle_secs > static_cast<std::uint64_t>(IDLE_AWAY_SECS - 1)) {
    away();
    return;
  }

  const std::optional<platform::ForegroundWindow> window = ops.foreground();
  if (window && is_away_app(window->app_name)) {
    away();
    return;
  }

  const std::int64_t last_input = now - static_cast<std::int64_t>(idle_secs) * 1000;

  // Presence upkeep; intervals never cross a local date.
  if (state.presence_on) {
    if (day_key(state.presence_start) == day_key(now)) {
      state.presence_end = std::max(state.presence_end, last_input);
    } else {
      write_presence(store, state);
      state.presence_start = now;
      state.presence_end = now;
    }
  } else {
    state.presence_start = last_input;
    state.presence_end = last_input;
  }
  state.presence_on = true;

  // Span upkeep.
  if (!window) {
    flush_span(store, state);
  } else {
    std::string app = text::trim(window->app_name);
    if (app.empty()) {
      flush_span(store, state);
      return;  // keeps the presence the previous tick published
    }
    std::string title = clean_title(window->title, app);
    if (!title.empty()) watcher.titles_visible.store(true, relaxed);
    std::string key = desktop_signal_key(app, title);
    if (state.open_span && state.open_span->signal_key == key) {
      state.open_span->end_ts = std::max(state.open_span->end_ts, last_input);
    } else {
      flush_span(store, state);
      state.open_span = OpenSpan{std::move(app), std::move(title), std::move(key), now, now};
    }
  }

  watcher.presence_start.store(state.presence_start, relaxed);
  watcher.presence_end.store(state.presence_end, relaxed);
}

void sleep_unless_finishing(Watcher& watcher, std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(watcher.finish_mutex);
  watcher.finish_cv.wait_for(lock, d, [&] { return watcher.finish_requested && !watcher.finished; });
}

WatchOps real_watch_ops(Watcher& watcher) {
  WatchOps ops;
  ops.sleep = [&watcher](std::chrono::milliseconds d) { sleep_unless_finishing(watcher, d); };
  ops.now = [] { return now_ms(); };
  ops.idle = [] { return platform::idle_duration(); };
  ops.foreground = [] { return platform::foreground_window(); };
  return ops;
}

bool finish_watching(Watcher& watcher, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(watcher.finish_mutex);
  if (!watcher.finished) {
    watcher.finish_requested = true;
    watcher.finish_cv.notify_all();
    watcher.finish_cv.wait_for(lock, timeout, [&] { return watcher.finished; });
  }
  return watcher.finished;
}

void watch_loop(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher) {
  WatchState state;
  const WatchOps ops = real_watch_ops(*watcher);
  for (;;) tick(*store, *watcher, state, ops);
}

// ---- Titles and signal keys ----------------------------------------------------------

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = text::next_scalar(text, i);
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    text::append_utf8(out, c);  // an ill-formed byte comes out as U+FFFD
  }
  return out;
}

std::string clean_title(std::string_view title, std::string_view app) {
  const std::string collapsed = collapse_whitespace(title);
  std::string_view text = strip_counters(collapsed);
  for (const std::string_view separator : TITLE_SUFFIX_SEPARATORS) {
    if (ends_with(text, separator, app)) text.remove_suffix(separator.size() + app.size());
  }
  return text::first_scalars(text, MAX_TITLE_CHARS);
}

std::string desktop_signal_key(std::string_view app, std::string_view cleaned_title) {
  std::string key = text::to_lower(app);
  if (!cleaned_title.empty()) {
    key += KEY_SEPARATOR;
    key += text::to_lower(cleaned_title);
  }
  return key;
}

std::string clean_web_title(std::string_view title) {
  return text::first_scalars(collapse_whitespace(title), MAX_TITLE_CHARS);
}

std::string web_signal_key(std::string_view host) {
  std::string key(WEB_KEY_PREFIX);
  key += text::to_lower(text::trim(host));
  return key;
}

}  // namespace corvane

// The watcher: capture status, the sampling tick and loop, titles and signal keys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class Store;

// The process-wide capture status. Independent atomics, read and written relaxed.
struct Watcher {
  std::atomic<std::int64_t> last_sample_ts{0};
  std::atomic<std::int64_t> presence_start{0};
  std::atomic<std::int64_t> presence_end{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> titles_visible{false};
};

// Titles and signal keys.
std::string collapse_whitespace(std::string_view text);
std::string clean_title(std::string_view title, std::string_view app);
std::string desktop_signal_key(std::string_view app, std::string_view cleaned_title);
std::string clean_web_title(std::string_view title);
std::string web_signal_key(std::string_view host);

// Asks the running watch_loop to run its closing steps now (write the open span and the
// presence interval in progress when each is long enough, as a paused tick would) and
// waits for that, at most timeout. True when the steps ran. Used before the process exits.
bool finish_watching(Watcher& watcher, std::chrono::milliseconds timeout);

// The watcher thread's body: samples every 5 seconds for the life of the process.
void watch_loop(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher);

}  // namespace corvane

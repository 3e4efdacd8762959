// Bodies of the commands and the two long-running tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "shell.h"
#include "store.h"

namespace corvane {

// Only named here: the sources that use them include their own headers.
struct BridgeState;
struct Watcher;
struct Candidate;
struct PendingItem;

inline constexpr std::string_view SHELL_VERSION = "0.1.0";
inline constexpr std::string_view APP_URL_ENV = "CORVANE_APP_URL";

// A gap of at least this long between presence intervals is a break; a shorter one is active time.
inline constexpr std::int64_t BREAK_GAP_MS = 1800000;
// The watcher counts as tracking when its last sample is younger than this.
inline constexpr std::int64_t TRACKING_FRESH_MS = 30000;
// The browser extension counts as connected when its last accepted upload is younger than this.
inline constexpr std::int64_t WEB_CONNECTED_MS = 600000;

inline constexpr std::string_view BAD_STATUS = "BadStatus";

struct DayBreak {
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
};

struct DayEnvelope {
  std::int64_t first_ts = 0;
  std::int64_t last_ts = 0;
  std::int64_t active_min = 0;
  std::vector<DayBreak> breaks;
};

struct DesktopStatus {
  bool tracking = false;
  bool paused = false;
  bool titles_visible = false;
  std::int64_t today_span_count = 0;
  std::int64_t last_sample_ts = 0;
  bool web_connected = false;
};

struct BridgeInfo {
  std::uint16_t port = 0;
};

// ---- JSON replies ---------------------------------------------------------------

// {"firstTs":..,"lastTs":..,"activeMin":..,"breaks":[{"startTs":..,"endTs":..},..]}, or null.
std::string write_day_envelope_json(const std::optional<DayEnvelope>& envelope);
// {"tracking":..,"paused":..,"titlesVisible":..,"todaySpanCount":..,"lastSampleTs":..,"webConnected":..}
std::string write_desktop_status_json(const DesktopStatus& status);
// {"port":..}
std::string write_bridge_info_json(const BridgeInfo& info);

// ---- Bodies ---------------------------------------------------------------------
// Store reads that cannot run throw StoreError; the dispatcher turns that into a rejection.

// CORVANE_APP_URL as set now; nothing when unset or not valid UTF-8.
std::optional<std::string> app_url();
std::string_view shell_version();
void set_paused(bool paused, Watcher& watcher);
BridgeInfo bridge_info(const BridgeState& bridge);

std::vector<Draft> get_drafts(const std::string& day, Store& store);

// The day's stored presence plus the watcher's interval in progress when it belongs to day.
std::optional<DayEnvelope> day_envelope(const std::string& day, Store& store, const Watcher& watcher);
// The walk over intervals already in order; nothing for an empty list.
std::optional<DayEnvelope> envelope_of(const std::vector<PresenceInterval>& intervals);

DesktopStatus desktop_status(Store& store, const Watcher& watcher, const BridgeState& bridge);
DesktopStatus desktop_status_at(std::int64_t now, Store& store, const Watcher& watcher, const BridgeState& bridge);

void set_bridge_key(const std::string& key, Store& store);

// Nothing on success, else the rejection text ("BadStatus").
std::optional<std::string> draft_feedback(const std::string& id, const std::string& status,
                                          const std::optional<std::string>& candidate_id, Store& store);

void mark_drafts_pushed(const std::vector<std::string>& ids, Store& store);
void purge_removed_drafts(const std::vector<std::string>& ids, Store& store);

std::vector<PendingItem> pending_activity(const std::string& day, const std::vector<Candidate>& candidates,
                                          std::optional<std::int64_t> min_group_minutes, bool split_blocks,
                                          const std::shared_ptr<Store>& store);

// ---- Arguments ------------------------------------------------------------------

// Reads a call's named arguments one at a time, in the command's order. Each reader
// returns false when its argument cannot be read and leaves the call's rejection text
// in error(); the caller stops at the first failure.
class ArgReader {
 public:
  ArgReader(std::string_view cmd, const CommandArgs& args, const StateRegistry& state)
      : cmd_(cmd), args_(args), state_(state) {}

  bool text(std::string_view key, std::string& out);
  bool optional_text(std::string_view key, std::optional<std::string>& out);
  bool boolean(std::string_view key, bool& out);
  bool optional_boolean(std::string_view key, std::optional<bool>& out);
  bool optional_integer(std::string_view key, std::optional<std::int64_t>& out);
  bool text_list(std::string_view key, std::vector<std::string>& out);
  bool candidates(std::string_view key, std::vector<Candidate>& out);
  bool assignments(std::string_view key, std::vector<Assignment>& out);

  // A shared object, found by its type in the registry; the call's arguments are not read.
  template <class T>
  bool state(std::string_view key, std::shared_ptr<T>& out) {
    out = state_.get<T>();
    if (out) return true;
    fail_state(key);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  enum class Found { value, absent, bytes };
  // The member for key: nothing when absent or when the arguments are not an object.
  Found find(std::string_view key, const json::Json*& value) const;
  // Finds a required argument; false (with the rejection) when it is absent or bytes.
  bool require(std::string_view key, const json::Json*& value);
  // Finds an optional argument; value stays null when absent or JSON null.
  bool optional(std::string_view key, const json::Json*& value);
  void fail_invalid(std::string_view key, std::string_view reason);
  void fail_state(std::string_view key);

  std::string_view cmd_;
  const CommandArgs& args_;
  const StateRegistry& state_;
  std::string error_;
};

// ---- Tasks ----------------------------------------------------------------------
// Each reads the call's arguments itself, runs the work and sends the one reply.
// They run on a worker of shell.tasks(); the shell outlives its task runtime's tasks.

void generate_drafts_task(CommandCall call, Shell& shell);
void pending_activity_task(CommandCall call, Shell& shell);

}  // namespace corvane

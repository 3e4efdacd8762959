/*
 * Implements the shell's command layer. ArgReader pulls typed values out of a command's JSON
 * arguments; each getter returns false after storing a formatted message in error_, so callers
 * stop at the first false. The write_*_json functions turn reply structs into JSON with keys in a
 * fixed order. The command bodies read the relaxed atomics of Watcher and BridgeState and forward
 * reads and writes to Store, and envelope_of condenses presence intervals into a day summary that
 * day_envelope feeds with the watcher's live interval.
 */
#include "commands.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "text.h"
#include "bridge.h"
#include "watcher.h"

namespace corvane {

// ---- Arguments ------------------------------------------------------------------

namespace {

// Builds the shared head of every argument error: key "day" and command "get_drafts" give "invalid
// args `day` for command `get_drafts`: ".
std::string args_prefix(std::string_view key, std::string_view cmd) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += cmd;
  s += "`: ";
  return s;
}

}  // namespace

// Three outcomes: args_ holding something other than Json means a bytes payload, and args that are
// not an object count as absent rather than as an error. value points into args_, so it is valid
// only while the reader lives, and it is cleared first so every outcome but value leaves it null.
ArgReader::Found ArgReader::find(std::string_view key, const json::Json*& value) const {
  value = nullptr;
  const auto* args = std::get_if<json::Json>(&args_);
  if (args == nullptr) return Found::bytes;
  if (!args->is_object()) return Found::absent;
  auto it = args->find(std::string(key));
  if (it == args->end()) return Found::absent;
  value = &*it;
  return Found::value;
}

// Absent and bytes both become errors; the bytes case leaves the switch and writes its message
// below.
bool ArgReader::require(std::string_view key, const json::Json*& value) {
  switch (find(key, value)) {
    case Found::value:
      return true;
    case Found::absent:
      error_ = args_prefix(key, cmd_);
      error_ += "command ";
      error_ += cmd_;
      error_ += " missing required key ";
      error_ += key;
      return false;
    case Found::bytes:
      break;
  }
  error_ = args_prefix(key, cmd_);
  error_ += "command ";
  error_ += cmd_;
  error_ += " expected a value for key ";
  error_ += key;
  error_ += " but the IPC call used a bytes payload";
  return false;
}

// A missing key and an explicit JSON null both succeed with a null pointer; only a bytes payload
// fails, through require, which writes the bytes message.
bool ArgReader::optional(std::string_view key, const json::Json*& value) {
  if (find(key, value) == Found::bytes) return require(key, value);
  if (value != nullptr && value->is_null()) value = nullptr;
  return true;
}

void ArgReader::fail_invalid(std::string_view key, std::string_view reason) {
  error_ = args_prefix(key, cmd_);
  error_ += reason;
}

// Unlike the other errors, this one has no args_prefix head and names the field and the command in
// its own wording.
void ArgReader::fail_state(std::string_view key) {
  error_ = "state not managed for field `";
  error_ += key;
  error_ += "` on command `";
  error_ += cmd_;
  error_ += "`. Register the object in the shell's state registry before this command is used.";
}

bool ArgReader::text(std::string_view key, std::string& out) {
  const json::Json* v = nullptr;
  if (!require(key, v)) return false;
  if (!v->is_string()) {
    fail_invalid(key, json::invalid_type(*v, "a string"));
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool ArgReader::optional_text(std::string_view key, std::optional<std::string>& out) {
  const json::Json* v = nullptr;
  if (!optional(key, v)) return false;
  // Cleared before the type check, so an absent key and a rejected value both leave out empty.
  out.reset();
  if (v == nullptr) return true;
  if (!v->is_string()) {
    fail_invalid(key, json::invalid_type(*v, "a string"));
    return false;
  }
  out = v->get<std::string>();
  return true;
}

bool ArgReader::boolean(std::string_view key, bool& out) {
  const json::Json* v = nullptr;
  if (!require(key, v)) return false;
  if (!v->is_boolean()) {
    fail_invalid(key, json::invalid_type(*v, "a boolean"));
    return false;
  }
  out = v->get<bool>();
  return true;
}

bool ArgReader::optional_boolean(std::string_view key, std::optional<bool>& out) {
  const json::Json* v = nullptr;
  if (!optional(key, v)) return false;
  out.reset();
  if (v == nullptr) return true;
  if (!v->is_boolean()) {
    fail_invalid(key, json::invalid_type(*v, "a boolean"));
    return false;
  }
  out = v->get<bool>();
  return true;
}

bool ArgReader::optional_integer(std::string_view key, std::optional<std::int64_t>& out) {
  const json::Json* v = nullptr;
  if (!optional(key, v)) return false;
  out.reset();
  if (v == nullptr) return true;
  // Any value json::as_int64 accepts is stored as is.
  if (auto n = json::as_int64(*v)) {
    out = *n;
    return true;
  }
  if (v->is_number_unsigned()) {
    // A whole number, only too large.
    std::string reason = "invalid value: integer `";
    reason += std::to_string(v->get<std::uint64_t>());
    reason += "`, expected ";
    reason += json::I64;
    fail_invalid(key, reason);
    return false;
  }
  // Every other kind of value gets the generic type message.
  fail_invalid(key, json::invalid_type(*v, json::I64));
  return false;
}

bool ArgReader::text_list(std::string_view key, std::vector<std::string>& out) {
  const json::Json* v = nullptr;
  if (!require(key, v)) return false;
  if (!v->is_array()) {
    fail_invalid(key, json::invalid_type(*v, "a sequence"));
    return false;
  }
  // Items collect in a local list, so out is replaced only when every element is a string and a
  // failed call leaves the caller's list untouched.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) {
      fail_invalid(key, json::invalid_type(item, "a string"));
      return false;
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return true;
}

// ---- JSON replies ---------------------------------------------------------------

std::string write_day_envelope_json(const std::optional<DayEnvelope>& envelope) {
  // No envelope is sent as the JSON literal null.
  if (!envelope) return "null";
  // Made an explicit array so that a day without breaks serializes as [] and not as null.
  json::OrderedJson breaks = json::OrderedJson::array();
  for (const auto& b : envelope->breaks) {
    json::OrderedJson item;
    item["startTs"] = b.start_ts;
    item["endTs"] = b.end_ts;
    breaks.push_back(std::move(item));
  }
  json::OrderedJson out;
  out["firstTs"] = envelope->first_ts;
  out["lastTs"] = envelope->last_ts;
  out["activeMin"] = envelope->active_min;
  out["breaks"] = std::move(breaks);
  return json::write(out);
}

std::string write_desktop_status_json(const DesktopStatus& status) {
  json::OrderedJson out;
  out["tracking"] = status.tracking;
  out["paused"] = status.paused;
  out["titlesVisible"] = status.titles_visible;
  out["todaySpanCount"] = status.today_span_count;
  out["lastSampleTs"] = status.last_sample_ts;
  out["webConnected"] = status.web_connected;
  return json::write(out);
}

std::string write_bridge_info_json(const BridgeInfo& info) {
  json::OrderedJson out;
  out["port"] = info.port;
  return json::write(out);
}

// ---- Bodies ---------------------------------------------------------------------

std::optional<std::string> app_url() {
  // An unset variable and one that is not valid UTF-8 both give nullopt.
  const char* value = std::getenv(std::string(APP_URL_ENV).c_str());
  if (value == nullptr) return std::nullopt;
  std::string url(value);
  if (!text::is_valid_utf8(url)) return std::nullopt;
  return url;
}

std::string_view shell_version() { return SHELL_VERSION; }

// Relaxed: the flag is not ordered against any other watcher field.
void set_paused(bool paused, Watcher& watcher) { watcher.paused.store(paused, std::memory_order_relaxed); }

BridgeInfo bridge_info(const BridgeState& bridge) { return BridgeInfo{bridge.port}; }

std::vector<Draft> get_drafts(const std::string& day, Store& store) { return store.drafts_for_day(day); }

// Expects intervals sorted by start_ts, as day_envelope provides. Example with a break threshold
// above 2 minutes and at most 20: [0,10], [12,20], [40,50] in minutes give 10 active, then a
// 2-minute gap counted as active plus 8, then a 20-minute gap recorded as break {20,40} plus 10,
// so 30 active minutes and one break.
std::optional<DayEnvelope> envelope_of(const std::vector<PresenceInterval>& intervals) {
  if (intervals.empty()) return std::nullopt;
  // Exact arithmetic, saturated at the end: stored rows may hold any numbers.
  using Wide = __int128;
  DayEnvelope env;
  std::int64_t latest_end = 0;
  Wide active = 0;
  for (const auto& iv : intervals) {
    // latest_end starts at 0, so no gap is measured before the first interval, nor while every
    // interval so far ends at or before 0.
    if (latest_end > 0) {
      const Wide gap = Wide(iv.start_ts) - latest_end;
      if (gap < BREAK_GAP_MS) {
        // An interval starting before the latest end adds no gap.
        if (gap > 0) active += gap;
      } else {
        env.breaks.push_back(DayBreak{latest_end, iv.start_ts});
      }
    }
    // The whole length, also where it overlaps an earlier interval.
    active += Wide(iv.end_ts) - iv.start_ts;
    latest_end = std::max(latest_end, iv.end_ts);
  }
  // first_ts is the front's start, while last_ts is the largest end seen, not necessarily the last
  // interval's end.
  env.first_ts = intervals.front().start_ts;
  env.last_ts = latest_end;
  // Integer division truncates toward zero: 90 seconds of activity count as 1 minute.
  const Wide minutes = active / MS_PER_MINUTE;
  env.active_min = static_cast<std::int64_t>(std::clamp<Wide>(minutes, std::numeric_limits<std::int64_t>::min(),
                                                             std::numeric_limits<std::int64_t>::max()));
  return env;
}

std::optional<DayEnvelope> day_envelope(const std::string& day, Store& store, const Watcher& watcher) {
  std::vector<PresenceInterval> intervals = store.presence_for_day(day);
  // The two fields may come from different ticks; the pair is used only when ordered.
  const std::int64_t start = watcher.presence_start.load(std::memory_order_relaxed);
  const std::int64_t end = watcher.presence_end.load(std::memory_order_relaxed);
  // The live interval joins only when it is non-empty and starts on the requested day.
  if (start < end && day_key(start) == day) {
    intervals.push_back(PresenceInterval{start, end});
    // A lone live interval needs no sort; the sort is stable, so on equal starts the stored rows
    // stay ahead of the live one.
    if (intervals.size() >= 2) {
      std::stable_sort(intervals.begin(), intervals.end(),
                       [](const PresenceInterval& a, const PresenceInterval& b) { return a.start_ts < b.start_ts; });
    }
  }
  return envelope_of(intervals);
}

// Takes now as a parameter so tests can pin the time; desktop_status passes now_ms().
DesktopStatus desktop_status_at(std::int64_t now, Store& store, const Watcher& watcher, const BridgeState& bridge) {
  DesktopStatus s;
  s.last_sample_ts = watcher.last_sample_ts.load(std::memory_order_relaxed);
  s.paused = watcher.paused.load(std::memory_order_relaxed);
  s.titles_visible = watcher.titles_visible.load(std::memory_order_relaxed);
  const std::int64_t last_web = bridge.last_web_ts.load(std::memory_order_relaxed);
  s.today_span_count = store.span_count_for_day(day_key(now));
  // A last_sample_ts of 0 makes the difference huge, so a watcher that never sampled reports not
  // tracking.
  s.tracking = now - s.last_sample_ts < TRACKING_FRESH_MS;
  // A last_web_ts of 0 or less means no web contact yet and reports disconnected whatever now is.
  s.web_connected = last_web > 0 && now - last_web < WEB_CONNECTED_MS;
  return s;
}

DesktopStatus desktop_status(Store& store, const Watcher& watcher, const BridgeState& bridge) {
  return desktop_status_at(now_ms(), store, watcher, bridge);
}

void set_bridge_key(const std::string& key, Store& store) { store.set_bridge_key(key); }

std::optional<std::string> draft_feedback(const std::string& id, const std::string& status,
                                          const std::optional<std::string>& candidate_id, Store& store) {
  // Any status other than accepted or dismissed returns BAD_STATUS without touching the store;
  // every other path returns nullopt, also when no draft has the id.
  if (status != DraftStatus::ACCEPTED && status != DraftStatus::DISMISSED) return std::string(BAD_STATUS);
  // Read once, so every rule taught by this call carries the same timestamp.
  const std::int64_t now = now_ms();
  // The status and the rules it teaches land together or not at all.
  store.write_transaction("save draft feedback", [&] {
    // found carries the draft's candidate and its signal keys; rules are written only on accept
    // and only for a draft that exists.
    auto found = store.set_draft_status(id, status);
    if (status == DraftStatus::ACCEPTED && found) {
      // An explicit candidate_id overrides the draft's stored candidate, so the rules teach the
      // candidate the user chose.
      const std::string& rule_candidate = candidate_id ? *candidate_id : found->first;
      for (const auto& key : found->second) store.upsert_rule(key, rule_candidate, now);
    }
  });
  return std::nullopt;
}

void mark_drafts_pushed(const std::vector<std::string>& ids, Store& store) { store.mark_drafts_pushed(ids); }

void purge_removed_drafts(const std::vector<std::string>& ids, Store& store) { store.delete_removed_drafts(ids); }

}  // namespace corvane

/*
 * Reads candidate and assignment lists from JSON, turns one day's recorded spans into activity
 * groups, matches each group to a candidate and writes the resulting drafts back to the store.
 * generate_drafts drives the whole flow inside one write transaction. classify_day groups the
 * spans through group_spans and net_span_times, then assigns keys from rules, from stored AI
 * answers and from the caller's fresh assignments. build_block_drafts or build_whole_day_drafts
 * then sums the assigned time per candidate. InsertionMap keeps every result in first-seen order,
 * and sums are taken in __int128 and clamped back to int64.
 */
#include "classify.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "text.h"

namespace corvane {

namespace {

using Json = json::Json;
using Wide = __int128;  // time arithmetic that cannot overflow on odd stored values

constexpr std::string_view EXPECT_SEQUENCE = "a sequence";
constexpr std::string_view EXPECT_STRING = "a string";

// Builds the same wording for every arity error, so callers only pass the found count and a
// description of what was expected.
std::string invalid_length(std::size_t n, std::string_view what) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(what);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// The returned pointer points into object, so it is only valid while object lives; a null result
// means the key is absent.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Reads an array whose elements may each be an object or a positional array. It stops at the first
// element that fails and returns that element's message, so a list is either complete or an error.
// A scalar element is reported against struct_name. A non-array value is reported against "a
// sequence".
template <typename T, typename ObjectReader, typename TupleReader>
ListOrError<T> read_list(const Json& value, std::string_view struct_name, ObjectReader read_object,
                         TupleReader read_tuple) {
  if (!value.is_array()) return json::invalid_type(value, EXPECT_SEQUENCE);
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& element : value) {
    std::variant<T, std::string> one;
    if (element.is_object()) {
      one = read_object(element);
    } else if (element.is_array()) {
      one = read_tuple(element);
    } else {
      return json::invalid_type(element, struct_name);
    }
    if (auto* error = std::get_if<std::string>(&one)) return std::move(*error);
    out.push_back(std::move(std::get<T>(one)));
  }
  return out;
}

// Wide sums of two int64 values cannot overflow. This saturates the result back into int64, so for
// example max + 1 stays at max instead of wrapping to a negative time.
std::int64_t clamp_to_i64(Wide v) {
  constexpr Wide lo = std::numeric_limits<std::int64_t>::min();
  constexpr Wide hi = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// substr clamps to the string's length, so a string shorter than the prefix compares unequal
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The application part of a signal key: the text before the first "::".
std::string application_key(const std::string& key) {
  const auto pos = key.find(KEY_SEPARATOR);
  return pos == std::string::npos ? key : key.substr(0, pos);
}

bool by_minutes_desc(const ActivityGroup& a, const ActivityGroup& b) { return a.minutes > b.minutes; }

// Keys in first-seen order with an index for lookups: a fixed enumeration order.
template <typename V>
class InsertionMap {
 public:
  V* find(const std::string& key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  // The value for key, created from make() when absent.
  template <typename Make>
  V& get_or_create(const std::string& key, Make make) {
    // try_emplace records the slot the new item will take, which is items_.size() before the push.
    // A repeated key leaves both containers untouched and make is never called.
    const auto [it, inserted] = index_.try_emplace(key, items_.size());
    if (inserted) items_.emplace_back(key, make());
    return items_[it->second].second;
  }
  std::vector<std::pair<std::string, V>>& items() { return items_; }
  const std::vector<std::pair<std::string, V>>& items() const { return items_; }

 private:
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, V>> items_;
};

// Sum of overlaps of [s, e) with a set of intervals, as the integral of their coverage.
class Coverage {
 public:
  explicit Coverage(const std::vector<std::pair<std::int64_t, std::int64_t>>& intervals) {
    std::vector<std::pair<std::int64_t, int>> events;
    events.reserve(intervals.size() * 2);
    for (const auto& [s, e] : intervals) {
      if (e <= s) continue;  // an empty or reversed interval overlaps nothing
      events.emplace_back(s, +1);
      events.emplace_back(e, -1);
    }
    // All events at one time are summed together below, so the order of +1 and −1 at equal times
    // does not matter.
    std::sort(events.begin(), events.end());
    Wide area = 0;
    std::int64_t count = 0;
    for (std::size_t i = 0; i < events.size();) {
      const std::int64_t t = events[i].first;
      // The area up to t uses the coverage count that held since the previous distinct point,
      // before this point's events change it.
      if (!points_.empty()) area += Wide(count) * (Wide(t) - points_.back());
      while (i < events.size() && events[i].first == t) count += events[i++].second;
      points_.push_back(t);
      area_.push_back(area);
      count_.push_back(count);
    }
  }

  // Integral of coverage from -infinity to t.
  Wide integral(std::int64_t t) const {
    const auto it = std::upper_bound(points_.begin(), points_.end(), t);
    if (it == points_.begin()) return 0;
    const std::size_t i = static_cast<std::size_t>(it - points_.begin()) - 1;
    return area_[i] + Wide(count_[i]) * (Wide(t) - points_[i]);
  }

  Wide overlap(std::int64_t s, std::int64_t e) const {
    if (e <= s || points_.empty()) return 0;
    return integral(e) - integral(s);
  }

 private:
  // points_ holds the distinct event times in ascending order, and area_ the integral up to each
  // of them. count_ holds the coverage that applies from each point up to the next.
  std::vector<std::int64_t> points_;
  std::vector<Wide> area_;
  std::vector<std::int64_t> count_;
};

// Intervals keyed by a text; answers whether any interval (ws, we) of a key has
// ws < end and start < we.
class WindowIndex {
 public:
  void add(const std::string& key, std::int64_t start, std::int64_t end) { lists_[key].push_back({start, end}); }

  // Must run after the last add and before any overlaps query: overlaps relies on the sort by
  // start and on the prefix maxima written here. Calling add again afterwards breaks both.
  void seal() {
    for (auto& [key, list] : lists_) {
      std::sort(list.begin(), list.end());
      std::int64_t running = std::numeric_limits<std::int64_t>::min();
      for (auto& [s, e] : list) {
        running = std::max(running, e);
        e = running;  // prefix maximum of the ends
      }
    }
  }

  // Both ends are strict, so windows that only touch the span do not count. Example: windows
  // (0,10),(5,8),(20,30) seal to ends 10,10,30. A query 9–15 stops before (20,30) and checks the
  // running end 10 > 9, which is true. The query 12–15 gives false.
  bool overlaps(const std::string& key, std::int64_t start, std::int64_t end) const {
    const auto it = lists_.find(key);
    if (it == lists_.end()) return false;
    const auto& list = it->second;
    // Windows whose start lies before end form a prefix of the sorted list.
    const auto past = std::lower_bound(list.begin(), list.end(), end,
                                       [](const auto& w, std::int64_t v) { return w.first < v; });
    if (past == list.begin()) return false;
    return std::prev(past)->second > start;
  }

 private:
  std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> lists_;
};

// A stable sort keeps the input order among equal minutes, so which tied items survive the cut
// depends on the order the caller passed them in.
std::vector<EvidenceItem> top_evidence(std::vector<EvidenceItem> items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const EvidenceItem& a, const EvidenceItem& b) { return a.minutes > b.minutes; });
  if (items.size() > MAX_EVIDENCE_ITEMS) items.resize(MAX_EVIDENCE_ITEMS);
  return items;
}

// Longest drafts come first; drafts of equal duration keep the order the builders produced.
void sort_drafts(std::vector<Draft>& drafts) {
  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const Draft& a, const Draft& b) { return a.duration_min > b.duration_min; });
}

}  // namespace

// ---- Arguments --------------------------------------------------------------------

std::variant<Candidate, std::string> Candidate::deserialize(const Json& object) {
  const Json* id = member(object, "id");
  if (id == nullptr) return missing_field("id");
  if (!id->is_string()) return json::invalid_type(*id, EXPECT_STRING);
  return Candidate{id->get<std::string>()};
}

// The first element's type is checked before the length, so a one-element array with a non-string
// reports the type, not the length.
std::variant<Candidate, std::string> read_candidate_tuple(const Json& array) {
  constexpr std::string_view expected = "struct Candidate with 1 element";
  if (array.empty()) return invalid_length(0, expected);
  if (!array[0].is_string()) return json::invalid_type(array[0], EXPECT_STRING);
  if (array.size() > 1) return invalid_length(array.size(), "fewer elements in array");
  return Candidate{array[0].get<std::string>()};
}

// Every type error is reported before any missing field. So an object with a numeric "key" and no
// "confidence" reports the type of "key".
std::variant<Assignment, std::string> Assignment::deserialize(const Json& object) {
  // Checked in ascending key order, as the keys of a parsed object come.
  const Json* candidate_id = member(object, "candidateId");
  const Json* confidence = member(object, "confidence");
  const Json* key = member(object, "key");
  if (candidate_id != nullptr && !candidate_id->is_string()) return json::invalid_type(*candidate_id, EXPECT_STRING);
  if (confidence != nullptr && !confidence->is_number()) return json::invalid_type(*confidence, json::F64);
  if (key != nullptr && !key->is_string()) return json::invalid_type(*key, EXPECT_STRING);
  if (key == nullptr) return missing_field("key");
  if (candidate_id == nullptr) return missing_field("candidateId");
  if (confidence == nullptr) return missing_field("confidence");
  return Assignment{key->get<std::string>(), candidate_id->get<std::string>(), confidence->get<double>()};
}

// Element types and lengths are checked in position order, so an array of one string reports
// length 1. Extra elements are refused only after all three have checked out.
std::variant<Assignment, std::string> read_assignment_tuple(const Json& array) {
  constexpr std::string_view expected = "struct Assignment with 3 elements";
  if (array.empty()) return invalid_length(0, expected);
  if (!array[0].is_string()) return json::invalid_type(array[0], EXPECT_STRING);
  if (array.size() < 2) return invalid_length(1, expected);
  if (!array[1].is_string()) return json::invalid_type(array[1], EXPECT_STRING);
  if (array.size() < 3) return invalid_length(2, expected);
  if (!array[2].is_number()) return json::invalid_type(array[2], json::F64);
  if (array.size() > 3) return invalid_length(array.size(), "fewer elements in array");
  return Assignment{array[0].get<std::string>(), array[1].get<std::string>(), array[2].get<double>()};
}

ListOrError<Candidate> read_candidate_list(const Json& value) {
  return read_list<Candidate>(value, "struct Candidate", Candidate::deserialize, read_candidate_tuple);
}

ListOrError<Assignment> read_assignment_list(const Json& value) {
  return read_list<Assignment>(value, "struct Assignment", Assignment::deserialize, read_assignment_tuple);
}

// ---- JSON replies -------------------------------------------------------------------

std::string write_pending_item_json(const PendingItem& item) {
  // OrderedJson keeps insertion order, so replies always list key, minutes and then pageTitles.
  // pageTitles is left out entirely when empty rather than written as [].
  json::OrderedJson o = json::OrderedJson::object();
  o["key"] = item.key;
  o["minutes"] = item.minutes;
  if (!item.page_titles.empty()) o["pageTitles"] = item.page_titles;
  return json::write(o);
}

// Each item is written on its own and joined with commas; an empty list gives "[]".
std::string write_pending_items_reply(const std::vector<PendingItem>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += write_pending_item_json(items[i]);
  }
  out += ']';
  return out;
}

// Pending items that no assignment covers, with the minutes they had. The store keeps these as
// skips, and classify_reading later compares them against regrowth.
std::vector<std::pair<std::string, std::int64_t>> collect_skips(const std::vector<PendingItem>& pending,
                                                               const AssignmentMap& assignments) {
  std::vector<std::pair<std::string, std::int64_t>> skips;
  for (const PendingItem& item : pending) {
    if (!assignments.contains(item.key)) skips.emplace_back(item.key, item.minutes);
  }
  return skips;
}

// Assembled by hand to keep the member order fixed. aiError is written as JSON null when absent
// and as a quoted string otherwise.
std::string write_generate_result_json(const GenerateResult& result) {
  std::string out = "{\"drafts\":";
  out += write_drafts_json(result.drafts);
  out += ",\"removed\":";
  out += json::write(json::OrderedJson(result.removed));
  out += ",\"aiUsed\":";
  out += result.ai_used ? "true" : "false";
  out += ",\"aiError\":";
  out += result.ai_error ? json::quote(*result.ai_error) : "null";
  out += '}';
  return out;
}

namespace classify {

namespace {

// Compared against the lower-cased application name, so every entry must be lower case and the
// match must be exact.
constexpr std::array<std::string_view, 14> BROWSER_APPS = {
    "arc",           "zen",           "opera",
    "safari",        "firefox",       "vivaldi",
    "chromium",      "google chrome", "brave browser",
    "microsoft edge", "google chrome beta", "google chrome canary",
    "safari technology preview", "firefox developer edition",
};

// Per-signal-key running state while group_spans sums spans. page_time holds the net time of each
// web page title in first-seen order. first_start holds the earliest start of any span with time.
struct GroupAccumulator {
  std::string label;
  std::string title;
  InsertionMap<std::int64_t> page_time;
  std::int64_t total_ms = 0;
  std::int64_t first_start = 0;
};

bool is_web(const Span& s) { return s.app == WEB_APP; }

// The spans whose application is exactly WEB_APP, in order.
std::vector<const Span*> web_spans(const std::vector<Span>& spans) {
  std::vector<const Span*> out;
  for (const Span& s : spans) {
    if (is_web(s)) out.push_back(&s);
  }
  return out;
}

}  // namespace

// Without a value the default applies. A value is raised to the floor, so 0 or a negative request
// behaves as MIN_GROUP_MINUTES_FLOOR.
std::int64_t effective_min_group_minutes(std::optional<std::int64_t> min_group_minutes) {
  if (!min_group_minutes) return DEFAULT_MIN_GROUP_MINUTES;
  return std::max(*min_group_minutes, MIN_GROUP_MINUTES_FLOOR);
}

bool is_browser_app(std::string_view app) {
  // The web signal itself is never a browser, so its own spans are never reduced by web coverage.
  if (app == WEB_APP) return false;
  const std::string lower = text::to_lower(app);
  return std::find(BROWSER_APPS.begin(), BROWSER_APPS.end(), lower) != BROWSER_APPS.end();
}

// Desktop spans are labelled by application. Web spans use their key with every leading
// WEB_KEY_PREFIX removed, including repeated ones.
std::string span_label(const Span& span) {
  if (!is_web(span)) return span.app;
  std::string_view rest = span.signal_key;
  while (starts_with(rest, WEB_KEY_PREFIX)) rest.remove_prefix(WEB_KEY_PREFIX.size());
  return std::string(rest);
}

// Each span's time with double counting removed. A browser span loses the time that any web span
// covers within it. Example: a browser span of 10 minutes with web spans covering 3 minutes of it
// nets 7. Overlapping web spans count twice in that coverage, so the result can go negative;
// callers drop results below 1 ms. Returns one value per span, in the same order.
std::vector<std::int64_t> net_span_times(const std::vector<Span>& spans) {
  std::vector<std::pair<std::int64_t, std::int64_t>> web;
  for (const Span* s : web_spans(spans)) web.emplace_back(s->start_ts, s->end_ts);
  const Coverage coverage(web);
  // The browser test lower-cases; names repeat, often span after span, so remember the answers.
  std::unordered_map<std::string, bool> browser;
  const std::string* last_app = nullptr;
  bool last_browser = false;
  std::vector<std::int64_t> net;
  net.reserve(spans.size());
  for (const Span& s : spans) {
    Wide ms = Wide(s.end_ts) - s.start_ts;
    // Without web spans there is nothing to subtract, so the browser lookup is skipped altogether.
    if (!web.empty() && !is_web(s)) {
      // last_app points into spans, which outlive this loop; the map lookup only happens when the
      // application changes between consecutive spans.
      if (last_app == nullptr || *last_app != s.app) {
        auto [it, inserted] = browser.try_emplace(s.app, false);
        if (inserted) it->second = is_browser_app(s.app);
        last_app = &s.app;
        last_browser = it->second;
      }
      if (last_browser) ms -= coverage.overlap(s.start_ts, s.end_ts);
    }
    net.push_back(clamp_to_i64(ms));
  }
  return net;
}

// Works in four passes. It sums net time per signal key. It credits short desktop gaps. It builds
// groups with their top page titles. Finally it folds small desktop groups into per-application
// groups and drops whatever is still under min_minutes.
std::vector<ActivityGroup> group_spans(const std::vector<Span>& spans, std::int64_t min_minutes) {
  const std::vector<std::int64_t> net = net_span_times(spans);

  InsertionMap<GroupAccumulator> accumulators;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    // A span with no net time creates no group, even if a later gap is credited to its key.
    if (net[i] < 1) continue;
    GroupAccumulator& acc = accumulators.get_or_create(s.signal_key, [&] {
      GroupAccumulator a;
      a.label = span_label(s);
      a.title = s.title;
      a.first_start = s.start_ts;
      return a;
    });
    acc.total_ms = clamp_to_i64(Wide(acc.total_ms) + net[i]);
    acc.first_start = std::min(acc.first_start, s.start_ts);
    // Only web spans contribute page titles, so desktop groups keep the first span's title
    // instead.
    if (is_web(s) && !s.title.empty()) {
      std::int64_t& page = acc.page_time.get_or_create(s.title, [] { return std::int64_t{0}; });
      page = clamp_to_i64(Wide(page) + net[i]);
    }
  }

  // Short gaps between consecutive desktop spans go to the earlier span's key.
  const Span* previous = nullptr;
  // Web spans are skipped entirely, so a gap is measured between desktop spans even if web spans
  // lie between them. The gap only counts when it is positive and below JOIN_GAP_MS.
  for (const Span& s : spans) {
    if (is_web(s)) continue;
    if (previous != nullptr) {
      const Wide gap = Wide(s.start_ts) - previous->end_ts;
      if (gap >= 1 && gap < JOIN_GAP_MS) {
        // The earlier span may have had no net time and thus no group; its gap is then lost rather
        // than creating one.
        if (GroupAccumulator* acc = accumulators.find(previous->signal_key)) {
          acc->total_ms = clamp_to_i64(Wide(acc->total_ms) + gap);
        }
      }
    }
    previous = &s;
  }

  std::vector<ActivityGroup> groups;
  groups.reserve(accumulators.items().size());
  for (auto& [key, acc] : accumulators.items()) {
    auto& pages = acc.page_time.items();
    // Pages are sorted by time, ties keeping first-seen order. The busiest page becomes the
    // group's title, and the first MAX_PAGE_TITLES become its page titles.
    std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    ActivityGroup g;
    g.key = key;
    g.label = std::move(acc.label);
    for (std::size_t i = 0; i < pages.size() && i < MAX_PAGE_TITLES; ++i) g.page_titles.push_back(pages[i].first);
    g.title = g.page_titles.empty() ? std::move(acc.title) : g.page_titles.front();
    // Integer division truncates, so a total of 2.5 × MS_PER_MINUTE counts as 2 minutes. The
    // folding below sums these already truncated minutes.
    g.minutes = acc.total_ms / MS_PER_MINUTE;
    g.first_start = acc.first_start;
    groups.push_back(std::move(g));
  }
  std::stable_sort(groups.begin(), groups.end(), by_minutes_desc);

  // Fold small desktop groups into one group per application.
  std::vector<ActivityGroup> result;
  InsertionMap<std::vector<ActivityGroup>> buckets;
  for (ActivityGroup& g : groups) {
    // Web groups are never folded, whatever their size; the final erase still drops them if they
    // are under min_minutes.
    if (g.minutes >= min_minutes || starts_with(g.key, WEB_KEY_PREFIX)) {
      result.push_back(std::move(g));
    } else {
      // Buckets keep the order in which each application first had a small group, which fixes the
      // order new folded groups are appended.
      buckets.get_or_create(application_key(g.key), [] { return std::vector<ActivityGroup>{}; })
          .push_back(std::move(g));
    }
  }
  std::unordered_map<std::string, std::size_t> result_index;
  for (std::size_t i = 0; i < result.size(); ++i) result_index.emplace(result[i].key, i);

  // Each bucket's minutes go to the kept group whose key equals the application key, if there is
  // one. Otherwise they form a new group, but only if the sum reaches min_minutes. A host that
  // already has page titles keeps them, and its title is only filled when empty.
  for (auto& [app_key, members] : buckets.items()) {
    std::int64_t sum = 0;
    std::int64_t earliest = members.front().first_start;
    for (const ActivityGroup& m : members) {
      sum = clamp_to_i64(Wide(sum) + m.minutes);
      earliest = std::min(earliest, m.first_start);
    }
    std::stable_sort(members.begin(), members.end(), by_minutes_desc);
    std::vector<std::string> titles;
    for (const ActivityGroup& m : members) {
      if (titles.size() == MAX_PAGE_TITLES) break;
      if (!m.title.empty()) titles.push_back(m.title);
    }
    if (const auto it = result_index.find(app_key); it != result_index.end()) {
      ActivityGroup& host = result[it->second];
      host.minutes = clamp_to_i64(Wide(host.minutes) + sum);
      host.first_start = std::min(host.first_start, earliest);
      if (host.page_titles.empty()) {
        if (host.title.empty() && !titles.empty()) host.title = titles.front();
        host.page_titles = std::move(titles);
      }
    } else if (sum >= min_minutes) {
      ActivityGroup g;
      g.key = app_key;
      g.label = members.front().label;
      g.title = titles.empty() ? std::string() : titles.front();
      g.page_titles = std::move(titles);
      g.minutes = sum;
      g.first_start = earliest;
      // Registering the new group lets a later bucket with the same application key find it,
      // although buckets are keyed by that same text.
      result_index.emplace(g.key, result.size());
      result.push_back(std::move(g));
    }
  }

  // Hosts may have grown, so the order is restored. Groups below min_minutes are then dropped;
  // this only leaves web groups, since small desktop groups were folded away.
  std::stable_sort(result.begin(), result.end(), by_minutes_desc);
  std::erase_if(result, [&](const ActivityGroup& g) { return g.minutes < min_minutes; });
  return result;
}

namespace {

// Must run inside a read transaction; classify_day provides it. Each key is settled by the first
// source that gives an allowed candidate: a rule, then a stored AI answer. An unsettled key
// becomes pending unless its stored skip is still fresh and the group has not grown enough.
Classification classify_reading(Store& store, const std::string& day, const std::vector<Candidate>& candidates,
                                std::optional<std::int64_t> min_group_minutes, bool split_blocks,
                                const Clock& clock) {
  const std::int64_t min_minutes = effective_min_group_minutes(min_group_minutes);
  Classification out;
  {
    const std::vector<Span> spans = store.spans_for_day(day);
    out.groups = group_spans(spans, min_minutes);
  }

  // Without block splitting, keys already resolved for the day are removed before any assignment.
  // With splitting they stay, and build_block_drafts later excludes only the resolved windows.
  if (!split_blocks) {
    const std::vector<std::string> resolved_list = store.resolved_signal_keys(day);
    const std::unordered_set<std::string> resolved(resolved_list.begin(), resolved_list.end());
    std::erase_if(out.groups, [&](const ActivityGroup& g) { return resolved.contains(g.key); });
  }
  if (out.groups.empty()) return out;

  std::unordered_set<std::string> allowed;
  for (const Candidate& c : candidates) allowed.insert(c.id);

  std::vector<std::string> keys;
  keys.reserve(out.groups.size());
  for (const ActivityGroup& g : out.groups) keys.push_back(g.key);

  // Walking the group keys (not the returned maps) keeps the map's keys to the day's groups.
  const auto rules = store.rules_for_keys(keys);
  for (const std::string& key : keys) {
    const auto it = rules.find(key);
    if (it != rules.end() && allowed.contains(it->second)) {
      out.assignments[key] = KeyAssignment{it->second, RULE_CONFIDENCE, std::string(SOURCE_RULE)};
    }
  }

  // Keys already settled by a rule are not asked of the stored AI answers, and keys settled by
  // either are not asked for skips.
  std::erase_if(keys, [&](const std::string& k) { return out.assignments.contains(k); });
  const auto stored = store.llm_assignments_for_keys(day, keys);
  for (const std::string& key : keys) {
    const auto it = stored.find(key);
    if (it != stored.end() && allowed.contains(it->second.first)) {
      out.assignments[key] = KeyAssignment{it->second.first, it->second.second, std::string(SOURCE_AI)};
    }
  }

  const std::int64_t now = clock();
  std::erase_if(keys, [&](const std::string& k) { return out.assignments.contains(k); });
  const auto skips = store.llm_skips_for_keys(day, keys);

  for (const ActivityGroup& g : out.groups) {
    if (out.assignments.contains(g.key)) continue;
    if (const auto it = skips.find(g.key); it != skips.end()) {
      const auto [skipped_minutes, ts] = it->second;
      const bool fresh = Wide(now) - ts < SKIP_TTL_MS;
      // Example: a key skipped at 30 minutes stays skipped until the group reaches 30 +
      // SKIP_REGROWTH_MINUTES, or until SKIP_TTL_MS has passed since the skip.
      const bool not_grown = Wide(g.minutes) < Wide(skipped_minutes) + SKIP_REGROWTH_MINUTES;
      if (fresh && not_grown) continue;
    }
    out.pending.push_back(PendingItem{g.key, g.page_titles, g.minutes});
  }
  return out;
}

}  // namespace

// Groups and assignments are computed inside a store read transaction and returned by value; an
// error from the store passes through to the caller.
Classification classify_day(const std::shared_ptr<Store>& store, const std::string& day,
                            const std::vector<Candidate>& candidates,
                            std::optional<std::int64_t> min_group_minutes, bool split_blocks,
                            const Clock& clock) {
  // The day's reads, a few hundred key lookups on a heavy day, under one shared lock: one
  // check of the file instead of one per statement, and one state of it for all of them.
  // A read that cannot begin fails as the first read would. A generation's transaction,
  // already open, takes them in.
  Classification out;
  store->read_transaction("run spans query", [&] {
    out = classify_reading(*store, day, candidates, min_group_minutes, split_blocks, clock);
  });
  return out;
}

namespace {

// One span's time as blocks count it: its net time plus a credited short gap, and its end,
// moved up to the next desktop span's start when a gap was credited.
struct SpanTime {
  const Span* span;
  std::int64_t ms;
  std::int64_t end;
};

// A run of one candidate's entries, each starting less than JOIN_GAP_MS after the end so far.
struct ActivityBlock {
  std::vector<const SpanTime*> entries;
  std::int64_t end;  // the latest end of its entries
};

// The time of one signal key within one block.
struct EvidenceTally {
  std::string label;
  InsertionMap<std::int64_t> title_time;
  std::int64_t ms = 0;
};

// Positions of the spans that are not web spans, in order.
std::vector<std::size_t> desktop_span_indices(const std::vector<Span>& spans) {
  std::vector<std::size_t> out;
  out.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (!is_web(spans[i])) out.push_back(i);
  }
  return out;
}

// One entry per span, in order, with short gaps credited; nothing is dropped yet.
std::vector<SpanTime> collect_span_times(const std::vector<Span>& spans) {
  const std::vector<std::int64_t> net = net_span_times(spans);
  std::vector<SpanTime> times;
  times.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) times.push_back({&spans[i], net[i], spans[i].end_ts});

  // A credited gap lengthens the earlier desktop span's entry up to the next one's start.
  SpanTime* previous = nullptr;
  for (const std::size_t i : desktop_span_indices(spans)) {
    SpanTime& t = times[i];
    if (previous != nullptr) {
      // previous->end is still that span's own end here, because an entry's end is only moved when
      // its successor is processed.
      const Wide gap = Wide(t.span->start_ts) - previous->end;
      if (gap >= 1 && gap < JOIN_GAP_MS) {
        previous->ms = clamp_to_i64(Wide(previous->ms) + gap);
        previous->end = t.span->start_ts;
      }
    }
    previous = &t;
  }
  return times;
}

// The block's tallies, one per signal key in first-seen order, with the time of each title.
InsertionMap<EvidenceTally> collect_title_times(const ActivityBlock& block) {
  InsertionMap<EvidenceTally> tallies;
  for (const SpanTime* entry : block.entries) {
    const SpanTime& t = *entry;
    EvidenceTally& tally = tallies.get_or_create(t.span->signal_key, [&] {
      EvidenceTally e;
      e.label = span_label(*t.span);
      return e;
    });
    tally.ms = clamp_to_i64(Wide(tally.ms) + t.ms);
    if (!t.span->title.empty()) {
      std::int64_t& title_ms = tally.title_time.get_or_create(t.span->title, [] { return std::int64_t{0}; });
      title_ms = clamp_to_i64(Wide(title_ms) + t.ms);
    }
  }
  return tallies;
}

// The tally's label, its title with the most time (empty without titles) and its minutes.
EvidenceItem evidence_item_from_tally(const EvidenceTally& tally) {
  const std::string* best = nullptr;
  std::int64_t best_ms = 0;
  for (const auto& [title, ms] : tally.title_time.items()) {
    if (best == nullptr || ms > best_ms) {
      best = &title;
      best_ms = ms;
    }
  }
  return EvidenceItem{tally.label, best ? *best : std::string(), tally.ms / MS_PER_MINUTE};
}

// One item per tally, the largest MAX_EVIDENCE_ITEMS of them.
std::vector<EvidenceItem> collect_block_evidence(const InsertionMap<EvidenceTally>& tallies) {
  std::vector<EvidenceItem> items;
  items.reserve(tallies.items().size());
  for (const auto& entry : tallies.items()) items.push_back(evidence_item_from_tally(entry.second));
  return top_evidence(std::move(items));
}

// Every signal key of the block once.
std::vector<std::string> evidence_keys(const InsertionMap<EvidenceTally>& tallies) {
  std::vector<std::string> keys;
  keys.reserve(tallies.items().size());
  for (const auto& entry : tallies.items()) keys.push_back(entry.first);
  return keys;
}

// The running sum of one candidate's groups.
struct CandidateTotals {
  std::vector<std::string> signal_keys;
  std::vector<EvidenceItem> evidence;
  std::string source{SOURCE_RULE};
  std::int64_t minutes = 0;
  std::int64_t start = 0;
  double confidence = 1.0;
};

// The id has no start time, so a candidate gets one draft per day. The end is start plus the
// summed minutes, not the last span's end.
Draft draft_from_totals(const std::string& day, const std::string& candidate, CandidateTotals&& t) {
  Draft d;
  d.id = day + ":" + candidate;
  d.day = day;
  d.candidate_id = candidate;
  d.start_ts = t.start;
  d.end_ts = clamp_to_i64(Wide(t.start) + Wide(t.minutes) * MS_PER_MINUTE);
  d.duration_min = t.minutes;
  d.confidence = t.confidence;
  d.source = std::move(t.source);
  d.status = std::string(DraftStatus::PENDING);
  d.signal_keys = std::move(t.signal_keys);
  d.evidence = top_evidence(std::move(t.evidence));
  return d;
}

// Drafts come out in the order candidates were first met in the groups.
std::vector<Draft> collect_candidate_drafts(const std::string& day, InsertionMap<CandidateTotals>&& totals) {
  std::vector<Draft> drafts;
  for (auto& [candidate, t] : totals.items()) drafts.push_back(draft_from_totals(day, candidate, std::move(t)));
  return drafts;
}

}  // namespace

// Splits each candidate's assigned time into runs of close activity, each run becoming its own
// draft. Spans touching a resolved window of the same candidate, or one listing the span's key,
// are left out so that resolved time is not offered again. Blocks below min_minutes are dropped.
std::vector<Draft> build_block_drafts(const std::string& day, const std::vector<Span>& spans,
                                      const std::vector<ResolvedWindow>& windows,
                                      const AssignmentMap& assignments, std::int64_t min_minutes) {
  std::vector<SpanTime> times = collect_span_times(spans);
  // Entries are dropped before any pointer into times is taken. Erasing after that would leave
  // pointers to shifted elements.
  std::erase_if(times, [](const SpanTime& t) { return t.ms <= 0; });

  WindowIndex by_candidate;
  WindowIndex by_key;
  for (const ResolvedWindow& w : windows) {
    by_candidate.add(w.candidate_id, w.start_ts, w.end_ts);
    for (const std::string& key : w.signal_keys) by_key.add(key, w.start_ts, w.end_ts);
  }
  by_candidate.seal();
  by_key.seal();

  InsertionMap<std::vector<const SpanTime*>> per_candidate;
  for (const SpanTime& t : times) {
    const auto it = assignments.find(t.span->signal_key);
    if (it == assignments.end()) continue;
    const std::string& candidate = it->second.candidate_id;
    // A span is checked with its credited end, so an extended gap that reaches into a resolved
    // window excludes the span too.
    if (by_candidate.overlaps(candidate, t.span->start_ts, t.end) ||
        by_key.overlaps(t.span->signal_key, t.span->start_ts, t.end)) {
      continue;
    }
    per_candidate.get_or_create(candidate, [] { return std::vector<const SpanTime*>{}; }).push_back(&t);
  }

  std::vector<Draft> drafts;
  for (const auto& [candidate, entries] : per_candidate.items()) {
    std::vector<ActivityBlock> blocks;
    for (const SpanTime* entry : entries) {
      const SpanTime& t = *entry;
      // The distance is from the block's latest end, so an entry that overlaps the block gives a
      // negative value and joins it.
      if (!blocks.empty() && Wide(t.span->start_ts) - blocks.back().end < JOIN_GAP_MS) {
        blocks.back().entries.push_back(&t);
        blocks.back().end = std::max(blocks.back().end, t.end);
      } else {
        blocks.push_back({{&t}, t.end});
      }
    }

    for (const ActivityBlock& block : blocks) {
      Wide total = 0;
      for (const SpanTime* t : block.entries) total += t->ms;
      const std::int64_t minutes = clamp_to_i64(total / MS_PER_MINUTE);
      if (minutes < min_minutes) continue;

      const InsertionMap<EvidenceTally> tallies = collect_title_times(block);
      const SpanTime& first = *block.entries.front();

      Draft d;
      // The first span's start makes ids unique among one candidate's blocks on a day.
      d.id = day + ":" + candidate + ":" + std::to_string(first.span->start_ts);
      d.day = day;
      d.candidate_id = candidate;
      d.start_ts = first.span->start_ts;
      d.end_ts = block.end;
      d.duration_min = minutes;
      d.confidence = 1.0;
      d.source = std::string(SOURCE_RULE);
      d.status = std::string(DraftStatus::PENDING);
      d.signal_keys = evidence_keys(tallies);
      // Every key in the block came from an entry that had an assignment, so at() finds it. The
      // draft takes the lowest non-NaN confidence, and becomes AI-sourced if any key is.
      for (const std::string& key : d.signal_keys) {
        const KeyAssignment& a = assignments.at(key);
        if (!std::isnan(a.confidence)) d.confidence = std::min(d.confidence, a.confidence);
        if (a.source == SOURCE_AI) d.source = std::string(SOURCE_AI);
      }
      d.evidence = collect_block_evidence(tallies);
      drafts.push_back(std::move(d));
    }
  }
  return drafts;
}

// Sums the groups per assigned candidate. Groups without an assignment contribute nothing, and
// each group becomes one evidence item of its candidate.
std::vector<Draft> build_whole_day_drafts(const std::string& day, const std::vector<ActivityGroup>& groups,
                                          const AssignmentMap& assignments) {
  InsertionMap<CandidateTotals> totals;
  for (const ActivityGroup& g : groups) {
    const auto it = assignments.find(g.key);
    if (it == assignments.end()) continue;
    const KeyAssignment& a = it->second;
    CandidateTotals& t = totals.get_or_create(a.candidate_id, [&] {
      CandidateTotals c;
      c.start = g.first_start;
      return c;
    });
    t.minutes = clamp_to_i64(Wide(t.minutes) + g.minutes);
    t.start = std::min(t.start, g.first_start);
    if (!std::isnan(a.confidence)) t.confidence = std::min(t.confidence, a.confidence);
    if (a.source == SOURCE_AI) t.source = std::string(SOURCE_AI);
    t.signal_keys.push_back(g.key);
    t.evidence.push_back(EvidenceItem{g.label, g.title, g.minutes});
  }
  return collect_candidate_drafts(day, std::move(totals));
}

// Runs classification, merges the caller's AI assignments, stores the new answers and skips, and
// replaces the day's pending drafts, all in one transaction. removed reports what reconciling
// pushed drafts against the new ids returned.
GenerateResult generate_drafts(const std::string& day, std::vector<Candidate> candidates,
                               std::optional<std::int64_t> min_group_minutes,
                               std::vector<Assignment> assignments, bool split_blocks,
                               std::shared_ptr<Store> store, const Clock& clock) {
  const std::int64_t min_minutes = effective_min_group_minutes(min_group_minutes);
  // The whole generation is one write transaction, its lock taken before the first read, so
  // what it writes is decided on exactly what it read: nothing another connection or thread
  // commits (a pushed draft, new spans) can fall between the two and be undone. The
  // classification's reads join it; a transaction that cannot begin fails as the first read.
  GenerateResult result;
  store->write_transaction("save drafts", "run spans query", [&] {
    Classification classification = classify_day(store, day, candidates, min_group_minutes, split_blocks, clock);
    // With no groups, pending drafts are cleared and reconciled against an empty id list; the
    // caller's assignments are then neither merged nor saved.
    if (classification.groups.empty()) {
      store->replace_pending_drafts(day, {});
      result.removed = store->reconcile_pushed_drafts(day, {});
      return;
    }

    AssignmentMap& merged = classification.assignments;
    if (!assignments.empty()) {
      result.ai_used = true;
      std::unordered_set<std::string> allowed;
      for (const Candidate& c : candidates) allowed.insert(c.id);
      const std::int64_t now = clock();
      std::vector<Assignment> save;
      for (Assignment& a : assignments) {
        // The unassigned candidate, a confidence below the threshold and unknown candidates are
        // all refused. A NaN confidence fails the comparison and is refused too.
        const bool accepted = a.candidate_id != UNASSIGNED_CANDIDATE && a.confidence >= MIN_AI_CONFIDENCE &&
                              allowed.contains(a.candidate_id);
        if (!accepted) continue;
        // try_emplace keeps an existing rule or stored assignment for the key, yet the answer is
        // still saved below.
        merged.try_emplace(a.key, KeyAssignment{a.candidate_id, a.confidence, std::string(SOURCE_AI)});
        save.push_back(std::move(a));
      }
      store->save_llm_assignments(day, save, now);
      // Skips are taken after merging, so only pending keys still without an assignment are
      // recorded.
      store->save_llm_skips(day, collect_skips(classification.pending, merged), now);
    }

    std::vector<Draft> drafts;
    if (split_blocks) {
      // Spans are read again rather than passed from classification, because classify_day does not
      // return them.
      const std::vector<Span> spans = store->spans_for_day(day);
      const std::vector<ResolvedWindow> windows = store->resolved_windows(day);
      drafts = build_block_drafts(day, spans, windows, merged, min_minutes);
    } else {
      drafts = build_whole_day_drafts(day, classification.groups, merged);
    }
    sort_drafts(drafts);

    // A draft the store would not write (its id is an accepted or dismissed draft's, or the
    // table refuses it) is not offered, and does not keep a pushed draft of that id from being reconciled.
    const std::vector<std::string> unwritten = store->replace_pending_drafts(day, drafts);
    if (!unwritten.empty()) {
      const std::unordered_set<std::string> refused(unwritten.begin(), unwritten.end());
      std::erase_if(drafts, [&](const Draft& d) { return refused.contains(d.id); });
    }
    std::vector<std::string> ids;
    ids.reserve(drafts.size());
    for (const Draft& d : drafts) ids.push_back(d.id);
    result.removed = store->reconcile_pushed_drafts(day, ids);
    result.drafts = std::move(drafts);
  });
  return result;
}

}  // namespace classify
}  // namespace corvane

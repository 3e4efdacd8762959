// Classification of a day's activity and generation of draft time entries.
//
// Namespaces: the records (Candidate, ActivityGroup, KeyAssignment, PendingItem,
// Classification, GenerateResult), the argument readers and the JSON writers live in
// `corvane`; the day's work (grouping, classify_day, the two draft builders and
// generate_drafts) lives in `corvane::classify`. `Assignment` comes from store.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json.h"
#include "store.h"

namespace corvane {

// ---- Constants ----------------------------------------------------------------

inline constexpr std::int64_t DEFAULT_MIN_GROUP_MINUTES = 15;
inline constexpr std::int64_t MIN_GROUP_MINUTES_FLOOR = 1;
inline constexpr std::int64_t JOIN_GAP_MS = 1800000;
inline constexpr std::size_t MAX_PAGE_TITLES = 3;
inline constexpr std::size_t MAX_EVIDENCE_ITEMS = 10;
inline constexpr double RULE_CONFIDENCE = 1.0;
inline constexpr std::string_view SOURCE_RULE = "rule";
inline constexpr std::string_view SOURCE_AI = "ai";
inline constexpr std::int64_t SKIP_TTL_MS = 21600000;
inline constexpr std::int64_t SKIP_REGROWTH_MINUTES = 15;
inline constexpr std::string_view UNASSIGNED_CANDIDATE = "unassigned";
inline constexpr double MIN_AI_CONFIDENCE = 0.5;

// ---- Arguments --------------------------------------------------------------------

// A candidate offered by the page; only its id is read.
struct Candidate {
  std::string id;

  // The object form of one element of the "candidates" argument; on failure the message.
  static std::variant<Candidate, std::string> deserialize(const json::Json& object);
};

// A list reader's result: the whole list, or the rejection message.
template <typename T>
using ListOrError = std::variant<std::vector<T>, std::string>;

// Read the "candidates" / "assignments" arguments from their parsed JSON value.
// Messages: "invalid type: {found}, expected {what}", "invalid length {n}, expected {what}",
// "missing field `{name}`".
ListOrError<Candidate> read_candidate_list(const json::Json& value);
ListOrError<Assignment> read_assignment_list(const json::Json& value);

// The array form of one element; on failure the message. The object forms are
// Candidate::deserialize and Assignment::deserialize.
std::variant<Candidate, std::string> read_candidate_tuple(const json::Json& array);
std::variant<Assignment, std::string> read_assignment_tuple(const json::Json& array);

// ---- Classification -----------------------------------------------------------

struct ActivityGroup {
  std::string key;
  std::string label;
  std::string title;
  std::vector<std::string> page_titles;  // at most MAX_PAGE_TITLES, most time first
  std::int64_t minutes = 0;
  std::int64_t first_start = 0;
};

struct KeyAssignment {
  std::string candidate_id;
  double confidence = 0.0;
  std::string source;  // SOURCE_RULE or SOURCE_AI
};

using AssignmentMap = std::unordered_map<std::string, KeyAssignment>;

// JSON keys "key", "minutes", "pageTitles" ("pageTitles" left out when empty).
struct PendingItem {
  std::string key;
  std::vector<std::string> page_titles;
  std::int64_t minutes = 0;
};

struct Classification {
  std::vector<ActivityGroup> groups;
  std::vector<PendingItem> pending;
  AssignmentMap assignments;
};

// The compact JSON array of the pending items.
std::string write_pending_item_json(const PendingItem& item);
std::string write_pending_items_reply(const std::vector<PendingItem>& items);

// ---- Generation -----------------------------------------------------------------

struct GenerateResult {
  std::vector<Draft> drafts;
  std::vector<std::string> removed;
  bool ai_used = false;
  std::optional<std::string> ai_error;
};

// (key, minutes) of every pending item whose key has no entry in the map, in order.
std::vector<std::pair<std::string, std::int64_t>> collect_skips(const std::vector<PendingItem>& pending,
                                                               const AssignmentMap& assignments);

// {"drafts":[...],"removed":[...],"aiUsed":bool,"aiError":null|string}
std::string write_generate_result_json(const GenerateResult& result);

namespace classify {

// The clock both entry points read; tests pass a fixed one.
using Clock = std::function<std::int64_t()>;

// Absent: DEFAULT_MIN_GROUP_MINUTES; below 1: 1; otherwise unchanged.
std::int64_t effective_min_group_minutes(std::optional<std::int64_t> min_group_minutes);

// Application named like one of the browsers (full lower-case, exact), and not "web".
bool is_browser_app(std::string_view app);

// Host of a web span's key (every leading "web::" removed), else the application as stored.
std::string span_label(const Span& span);

// Net time of every span: end - start, less each web span's overlap for browser spans.
// May be zero or negative. Linear after one sort of the web spans.
std::vector<std::int64_t> net_span_times(const std::vector<Span>& spans);

// The grouping of one day's spans (in start order) with the effective minimum.
std::vector<ActivityGroup> group_spans(const std::vector<Span>& spans, std::int64_t min_minutes);

// Reads, in order: spans_for_day; resolved_signal_keys (whole-day mode only); then, when a
// group remains, rules_for_keys, llm_assignments_for_keys, llm_skips_for_keys; all in one
// read transaction, or in the write transaction open on this thread.
// A StoreError from any read propagates.
Classification classify_day(const std::shared_ptr<Store>& store, const std::string& day,
                            const std::vector<Candidate>& candidates,
                            std::optional<std::int64_t> min_group_minutes, bool split_blocks,
                            const Clock& clock = now_ms);

// Block-mode drafts from the day's spans and the accepted/dismissed windows, candidate by
// candidate, each candidate's blocks in time order.
std::vector<Draft> build_block_drafts(const std::string& day, const std::vector<Span>& spans,
                                      const std::vector<ResolvedWindow>& windows,
                                      const AssignmentMap& assignments, std::int64_t min_minutes);

// One draft per candidate over the whole day.
std::vector<Draft> build_whole_day_drafts(const std::string& day, const std::vector<ActivityGroup>& groups,
                                          const AssignmentMap& assignments);

// Classifies, saves accepted assignments and skips, builds, stores and reconciles the day's
// drafts, all in one write transaction of the store: everything lands or nothing does, and
// the writes follow from exactly what the reads saw. Drafts that the store refused to write
// (their id belongs to an accepted or dismissed draft) are left out of the result and of the
// reconcile. A StoreError propagates; one that begins the transaction has the first read's text.
GenerateResult generate_drafts(const std::string& day, std::vector<Candidate> candidates,
                               std::optional<std::int64_t> min_group_minutes,
                               std::vector<Assignment> assignments, bool split_blocks,
                               std::shared_ptr<Store> store, const Clock& clock = now_ms);

}  // namespace classify
}  // namespace corvane

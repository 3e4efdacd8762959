// The activity store: one SQLite connection to activity.db behind one mutex,
// the records it reads and writes, their JSON forms, and the day key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json.h"

struct sqlite3;

namespace corvane {

// ---- Time -------------------------------------------------------------------

inline constexpr std::int64_t MS_PER_MINUTE = 60000;
inline constexpr std::int64_t MS_PER_DAY = 86400000;
inline constexpr std::string_view DAY_KEY_FORMAT = "%Y-%m-%d";

// Current UTC time in whole milliseconds since the Unix epoch.
std::int64_t now_ms();

// Local calendar date of ts_ms as "%Y-%m-%d"; the empty text outside the calendar's range.
std::string day_key(std::int64_t ts_ms);

// ---- Records ----------------------------------------------------------------

struct Span {
  std::string app;
  std::string title;
  std::string signal_key;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
};

struct PresenceInterval {
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
};

struct EvidenceItem {
  std::string app;
  std::string title;
  std::int64_t minutes = 0;

  // One element of an evidence column: an object with "app", "title" and "minutes" (other
  // keys skipped) or an array of exactly those three; nothing on any refusal.
  static std::optional<EvidenceItem> deserialize(const json::Json& value);
};

struct Draft {
  std::string id;
  std::string day;
  std::string candidate_id;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
  std::int64_t duration_min = 0;
  double confidence = 0.0;
  std::string source;
  std::string status;
  std::vector<std::string> signal_keys;
  std::vector<EvidenceItem> evidence;
};

struct ResolvedWindow {
  std::string candidate_id;
  std::vector<std::string> signal_keys;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
};

// An assignment sent by the page: JSON keys "key", "candidateId", "confidence".
struct Assignment {
  std::string key;
  std::string candidate_id;
  double confidence = 0.0;

  // The object form of one element of the "assignments" argument; on failure the message.
  // Defined with the other argument readers, in classify.cpp.
  static std::variant<Assignment, std::string> deserialize(const json::Json& object);
};

// The application name of web spans, and the parts of signal keys.
inline constexpr std::string_view WEB_APP = "web";
inline constexpr std::string_view KEY_SEPARATOR = "::";
inline constexpr std::string_view WEB_KEY_PREFIX = "web::";

// The texts of Draft::status. The status stays plain text: the store writes whatever it is given.
struct DraftStatus {
  static constexpr std::string_view PENDING = "pending";
  static constexpr std::string_view PUSHED = "pushed";
  static constexpr std::string_view ACCEPTED = "accepted";
  static constexpr std::string_view DISMISSED = "dismissed";
  static constexpr std::string_view REMOVED = "removed";
};

// ---- JSON forms ---------------------------------------------------------------

std::string write_drafts_json(const std::vector<Draft>& drafts);
std::string write_evidence_json(const std::vector<EvidenceItem>& items);
std::string write_signal_keys_json(const std::vector<std::string>& keys);

// Column readers: nothing on any refusal.
std::optional<std::vector<EvidenceItem>> read_evidence_list(std::string_view text);
std::optional<std::vector<std::string>> read_signal_key_list(std::string_view text);

// ---- Store --------------------------------------------------------------------

inline constexpr std::string_view ACTIVITY_DB_FILE = "activity.db";
inline constexpr int DB_BUSY_TIMEOUT_MS = 5000;
inline constexpr std::int64_t DRAFT_RETENTION_FACTOR = 3;
inline constexpr std::int64_t RETENTION_DAYS = 7;
extern const std::string_view SCHEMA_SQL;

// A list read or lookup that could not prepare, bind or step to its end:
// "<query text>: <SQLite message>"; or a write that failed: "<what was written>: <SQLite message>".
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What became of one row given to an insert: written; refused by a constraint (a repeat
// of a stored web span); or failed (busy, read-only, full or damaged file, ...).
enum class WriteOutcome { written, refused, failed };

// The message of a write asked for inside a read transaction: "<what was written>: " and this.
inline constexpr std::string_view WRITE_IN_READ_TRANSACTION = "a write inside a read transaction";

// Writes are all or nothing. Each write operation below runs as one transaction of its own
// (BEGIN EXCLUSIVE ... COMMIT), or joins the one write_transaction has open on this thread;
// a failure rolls the whole transaction back and throws StoreError "<what was written>: ...".
// Only a row refused by a constraint is dropped without failing the rest. Another process's
// lock costs a write transaction one busy wait, at its start, whatever it writes.
class Store {
 public:
  // Throws StoreError "open activity db: ..." or "init activity db schema: ...".
  static std::shared_ptr<Store> open(const std::filesystem::path& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs body as one write transaction, the store's lock held throughout, so the operations
  // it calls on this thread land together or not at all. A StoreError (or any exception)
  // from body, or a failed BEGIN or COMMIT ("<what>: ..."), rolls everything back and is
  // thrown on. Inside an open transaction it only runs body, and a failure there is thrown
  // on to the outer one: a body never catches the failure of an operation it calls. Inside a
  // read transaction it runs nothing and throws "<what>: " WRITE_IN_READ_TRANSACTION.
  void write_transaction(std::string_view what, const std::function<void()>& body);
  // The same for a body that reads before it writes: a transaction that cannot begin fails
  // as its first read would, "<first_read>: ...".
  void write_transaction(std::string_view what, std::string_view first_read, const std::function<void()>& body);

  // Runs body's reads as one read transaction: one shared lock for all of them, one state of
  // the file. A failed BEGIN or COMMIT throws "<what>: ...". Inside a write transaction it
  // only runs body. Only for reads: a write operation inside it writes nothing and throws
  // "<what was written>: " WRITE_IN_READ_TRANSACTION.
  void read_transaction(std::string_view what, const std::function<void()>& body);

  // One transaction; a failure throws StoreError "purge old records: ..." and deletes nothing.
  void purge_older_than(std::int64_t days, std::int64_t now_ms);

  // Spans, presence, settings. The two inserts outside a transaction are single statements
  // that report their outcome (the watcher keeps failed records); inside one, a failed
  // insert throws like every other write.
  WriteOutcome insert_span(const std::string& day, const std::string& app, const std::string& title,
                           const std::string& signal_key, std::int64_t start_ts, std::int64_t end_ts);
  std::vector<Span> spans_for_day(const std::string& day);
  std::int64_t span_count_for_day(const std::string& day);
  WriteOutcome insert_presence(const std::string& day, std::int64_t start_ts, std::int64_t end_ts);
  std::vector<PresenceInterval> presence_for_day(const std::string& day);
  // No row, or a value that is not text, gives nothing; a read that fails throws StoreError.
  std::optional<std::string> bridge_key();
  // Stores "sha256:" + hex digest of key, never the key.
  void set_bridge_key(const std::string& key);

  // Rules, AI assignments, skips.
  void upsert_rule(const std::string& signal_key, const std::string& candidate_id, std::int64_t now_ms);
  std::unordered_map<std::string, std::string> rules_for_keys(const std::vector<std::string>& keys);
  void save_llm_assignments(const std::string& day, const std::vector<Assignment>& assignments,
                            std::int64_t now_ms);
  std::unordered_map<std::string, std::pair<std::string, double>> llm_assignments_for_keys(
      const std::string& day, const std::vector<std::string>& keys);
  void save_llm_skips(const std::string& day, const std::vector<std::pair<std::string, std::int64_t>>& skips,
                      std::int64_t now_ms);
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> llm_skips_for_keys(
      const std::string& day, const std::vector<std::string>& keys);

  // Drafts.
  std::vector<Draft> drafts_with_status(const std::string& day, const std::string& status);
  std::vector<Draft> drafts_for_day(const std::string& day);
  void mark_drafts_pushed(const std::vector<std::string>& ids);
  void delete_removed_drafts(const std::vector<std::string>& ids);
  // The draft's candidate and keys as stored, nothing when no row has that id (or its columns
  // are not text); a lookup that cannot run throws, and no status is then written.
  std::optional<std::pair<std::string, std::vector<std::string>>> set_draft_status(const std::string& id,
                                                                                   const std::string& status);
  std::vector<std::string> resolved_signal_keys(const std::string& day);
  std::vector<ResolvedWindow> resolved_windows(const std::string& day);
  // Deletes the day's pending drafts and writes the given ones. A stored accepted or
  // dismissed draft is never overwritten, and a draft the table refuses (a confidence that
  // is not a number) is not written: the ids of the drafts left unwritten are returned, in
  // list order.
  std::vector<std::string> replace_pending_drafts(const std::string& day, const std::vector<Draft>& drafts);
  std::vector<std::string> reconcile_pushed_drafts(const std::string& day, const std::vector<std::string>& kept_ids);

 private:
  explicit Store(sqlite3* db);
  // Brings an earlier version's file to the current layout, in one transaction.
  void migrate();
  enum class Open { none, read, write };
  // A transaction of that kind, or body alone inside an open one. A failure before the
  // transaction is open throws "<begin_what>: ...", a failed COMMIT "<what>: ...".
  void run_transaction(std::string_view what, std::string_view begin_what, Open kind,
                       const std::function<void()>& body);
  // Throws "<what>: " WRITE_IN_READ_TRANSACTION inside a read transaction.
  void refuse_write_in_read(std::string_view what) const;
  // False when the connection is still inside a transaction an earlier failure left open
  // (its ROLLBACK failed) and cannot leave it now; no statement may run then.
  bool out_of_stray_transaction();

  sqlite3* db_;
  // Recursive, so that the operations a transaction's body calls take it again on its thread.
  std::recursive_mutex mutex_;
  Open open_ = Open::none;  // the transaction this connection has open; guarded by mutex_
};

}  // namespace corvane

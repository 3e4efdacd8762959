#include "store.h"

#include <sqlite3.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "json.h"
#include "text.h"

namespace corvane {

// ---- Time -------------------------------------------------------------------

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Floor division for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b) != 0 && a < 0) --q;
  return q;
}

// Proleptic Gregorian date of a day number counted from 1970-01-01.
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

constexpr std::int64_t MIN_CALENDAR_YEAR = -262143;
constexpr std::int64_t MAX_CALENDAR_YEAR = 262142;

std::string format_day(std::int64_t year, unsigned month, unsigned day) {
  char buf[48];
  if (year >= 0 && year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
  } else {
    std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u", static_cast<long long>(year), month, day);
  }
  return buf;
}

}  // namespace

std::string day_key(std::int64_t ts_ms) {
  const std::int64_t secs = floor_div(ts_ms, 1000);
  const CivilDate utc = civil_from_days(floor_div(secs, 86400));
  if (utc.year < MIN_CALENDAR_YEAR || utc.year > MAX_CALENDAR_YEAR) return std::string();

  const auto t = static_cast<std::time_t>(secs);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    // No usable time-zone rules: the UTC date.
    return format_day(utc.year, utc.month, utc.day);
  }
  return format_day(static_cast<std::int64_t>(local.tm_year) + 1900, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday));
}

// ---- JSON forms -----------------------------------------------------------------

namespace {

// The writers below lay out their values straight into one string, byte for byte as
// json::write() does for the same values built as a tree.

// A rough size for reserving: the texts plus room for keys and numbers.
std::size_t signal_keys_size(const std::vector<std::string>& keys) {
  std::size_t n = 2;
  for (const auto& k : keys) n += k.size() + 3;
  return n;
}

std::size_t evidence_size(const std::vector<EvidenceItem>& items) {
  std::size_t n = 2;
  for (const auto& e : items) n += e.app.size() + e.title.size() + 56;
  return n;
}

void append_signal_keys(std::string& out, const std::vector<std::string>& keys) {
  out += '[';
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, keys[i]);
  }
  out += ']';
}

void append_evidence(std::string& out, const std::vector<EvidenceItem>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& e = items[i];
    if (i > 0) out += ',';
    out += "{\"app\":";
    json::append_quoted(out, e.app);
    out += ",\"title\":";
    json::append_quoted(out, e.title);
    out += ",\"minutes\":";
    json::append_int(out, e.minutes);
    out += '}';
  }
  out += ']';
}

}  // namespace

// One evidence element, in object or three-element array form.
std::optional<EvidenceItem> EvidenceItem::deserialize(const json::Json& v) {
  EvidenceItem item;
  if (v.is_array()) {
    if (v.size() != 3 || !v[0].is_string() || !v[1].is_string()) return std::nullopt;
    const auto minutes = json::as_int64(v[2]);
    if (!minutes) return std::nullopt;
    item.app = v[0].get<std::string>();
    item.title = v[1].get<std::string>();
    item.minutes = *minutes;
    return item;
  }
  if (!v.is_object()) return std::nullopt;
  // Repeats of the three keys were refused while parsing.
  bool has_app = false, has_title = false, has_minutes = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "app") {
      if (!value.is_string()) return std::nullopt;
      item.app = value.get<std::string>();
      has_app = true;
    } else if (key == "title") {
      if (!value.is_string()) return std::nullopt;
      item.title = value.get<std::string>();
      has_title = true;
    } else if (key == "minutes") {
      const auto minutes = json::as_int64(value);
      if (!minutes) return std::nullopt;
      item.minutes = *minutes;
      has_minutes = true;
    }
  }
  if (!has_app || !has_title || !has_minutes) return std::nullopt;
  return item;
}

std::string write_signal_keys_json(const std::vector<std::string>& keys) {
  std::string out;
  out.reserve(signal_keys_size(keys));
  append_signal_keys(out, keys);
  return out;
}

std::string write_evidence_json(const std::vector<EvidenceItem>& items) {
  std::string out;
  out.reserve(evidence_size(items));
  append_evidence(out, items);
  return out;
}

std::string write_drafts_json(const std::vector<Draft>& drafts) {
  std::size_t size = 2;
  for (const auto& d : drafts) {
    size += d.id.size() + d.day.size() + d.candidate_id.size() + d.source.size() + d.status.size() + 240 +
            signal_keys_size(d.signal_keys) + evidence_size(d.evidence);
  }
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const auto& d = drafts[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    json::append_quoted(out, d.id);
    out += ",\"day\":";
    json::append_quoted(out, d.day);
    out += ",\"candidateId\":";
    json::append_quoted(out, d.candidate_id);
    out += ",\"startTs\":";
    json::append_int(out, d.start_ts);
    out += ",\"endTs\":";
    json::append_int(out, d.end_ts);
    out += ",\"durationMin\":";
    json::append_int(out, d.duration_min);
    out += ",\"confidence\":";
    json::append_double(out, d.confidence);  // null when not finite
    out += ",\"source\":";
    json::append_quoted(out, d.source);
    out += ",\"status\":";
    json::append_quoted(out, d.status);
    out += ",\"signalKeys\":";
    append_signal_keys(out, d.signal_keys);
    out += ",\"evidence\":";
    append_evidence(out, d.evidence);
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

// Parses an evidence column. Only "app", "title" and "minutes" must not repeat within an
// element; any other key is skipped with its value, repeated or not, whatever it holds.
std::optional<json::Json> parse_evidence(std::string_view text) {
  if (json::opens_with_bom(text)) return std::nullopt;
  bool refused = false;
  unsigned seen = 0;  // the element keys met so far in the current element object
  const auto check = [&](int depth, json::Json::parse_event_t event, json::Json& parsed) {
    using Event = json::Json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) &&
        static_cast<std::size_t>(depth) >= json::MAX_DEPTH) {
      refused = true;
    } else if (event == Event::object_start && depth == 1) {
      seen = 0;
    } else if (event == Event::key && depth == 2 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      const unsigned bit = key == "app" ? 1u : key == "title" ? 2u : key == "minutes" ? 4u : 0u;
      if ((seen & bit) != 0) refused = true;
      seen |= bit;
    }
    return true;
  };
  json::Json v = json::Json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (refused || v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::vector<EvidenceItem>> read_evidence_list(std::string_view text) {
  const auto parsed = parse_evidence(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<EvidenceItem> items;
  items.reserve(parsed->size());
  for (const auto& element : *parsed) {
    auto item = EvidenceItem::deserialize(element);
    if (!item) return std::nullopt;
    items.push_back(std::move(*item));
  }
  return items;
}

std::optional<std::vector<std::string>> read_signal_key_list(std::string_view text) {
  const auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> keys;
  keys.reserve(parsed->size());
  for (const auto& element : *parsed) {
    if (!element.is_string()) return std::nullopt;
    keys.push_back(element.get<std::string>());
  }
  return keys;
}

// ---- SQLite wrapper ---------------------------------------------------------------

namespace {

// One prepared statement, finalised when it goes out of scope. Parameters are
// bound by number; columns convert only from the storage class they stand for.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
      rc_ = SQLITE_TOOBIG;
      return;
    }
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc_ == SQLITE_OK && stmt_ == nullptr) rc_ = SQLITE_MISUSE;  // empty SQL
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }

  bool bind(int index, std::string_view value) {
    return sqlite3_bind_text64(stmt_, index, value.data(), static_cast<sqlite3_uint64>(value.size()),
                               SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
  }
  bool bind(int index, std::int64_t value) {
    return sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)) == SQLITE_OK;
  }
  bool bind(int index, double value) { return sqlite3_bind_double(stmt_, index, value) == SQLITE_OK; }

  // SQLITE_ROW, SQLITE_DONE or an error code; the last one is kept for rows_ended().
  int step() { return last_step_ = sqlite3_step(stmt_); }

  // True once stepping has reached the normal end of the rows.
  bool rows_ended() const { return last_step_ == SQLITE_DONE; }

  // Runs a statement that returns no rows to its end.
  bool run() {
    int rc;
    do {
      rc = step();
    } while (rc == SQLITE_ROW);
    return rc == SQLITE_DONE;
  }

  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::optional<std::string> text(int col) {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    const int n = sqlite3_column_bytes(stmt_, col);
    if (p == nullptr) return n == 0 ? std::optional<std::string>(std::string()) : std::nullopt;
    std::string_view s(p, static_cast<std::size_t>(n));
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return std::string(s);
  }

  std::optional<std::int64_t> integer(int col) {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return std::nullopt;
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
  }

  std::optional<double> real(int col) {
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
      case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(stmt_, col));
      default: return std::nullopt;
    }
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int last_step_ = SQLITE_OK;
};

std::string message(sqlite3* db) {
  const char* m = sqlite3_errmsg(db);
  return m != nullptr ? m : "unknown error";
}

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  std::string s(what);
  s += ": ";
  s += message(db);
  throw StoreError(s);
}

// A list read's statement, prepared and bound, or the operation's failure.
template <typename... Args>
void prepare_bound(Statement& st, sqlite3* db, std::string_view prepare_text, std::string_view run_text,
                   const Args&... args) {
  if (!st.ok()) fail(db, prepare_text);
  int index = 1;
  const bool bound = (st.bind(index++, args) && ...);
  if (!bound) fail(db, run_text);
}

// A list read whose stepping stopped short of the end fails as a bind failure does: a
// short list would pass for the whole day.
void end_of_rows(const Statement& st, sqlite3* db, std::string_view run_text) {
  if (!st.rows_ended()) fail(db, run_text);
}

// One step of a single-row read: true on a row, false when there is none; a failed step
// fails the whole read, so a busy database never passes for a missing row.
bool step_to_row(Statement& st, sqlite3* db, std::string_view run_text) {
  const int rc = st.step();
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail(db, run_text);
  return false;
}

// An insert of one row, and what became of it.
template <typename... Args>
WriteOutcome insert_row(sqlite3* db, std::string_view sql, const Args&... args) {
  Statement st(db, sql);
  if (!st.ok()) return WriteOutcome::failed;
  int index = 1;
  if (!(st.bind(index++, args) && ...)) return WriteOutcome::failed;
  const int rc = st.step();
  if (rc == SQLITE_DONE) return WriteOutcome::written;
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) return WriteOutcome::refused;
  return WriteOutcome::failed;
}

// One write of a transaction: written, or refused by a constraint (the statement alone is
// undone and the transaction goes on); any other failure fails the whole transaction.
template <typename... Args>
WriteOutcome must_write(sqlite3* db, std::string_view what, std::string_view sql, const Args&... args) {
  const WriteOutcome outcome = insert_row(db, sql, args...);
  if (outcome == WriteOutcome::failed) fail(db, what);
  return outcome;
}

std::int64_t clamp_to_int64(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

bool is_final_decision(std::string_view status) {
  return status == DraftStatus::ACCEPTED || status == DraftStatus::DISMISSED;
}

}  // namespace

// ---- Schema ---------------------------------------------------------------------

const std::string_view SCHEMA_SQL =
    "\n"
    "CREATE TABLE IF NOT EXISTS spans (\n"
    "\tid INTEGER PRIMARY KEY,\n"
    "\tday TEXT NOT NULL,\n"
    "\tapp TEXT NOT NULL,\n"
    "\ttitle TEXT NOT NULL,\n"
    "\tsignal_key TEXT NOT NULL,\n"
    "\tstart_ts INTEGER NOT NULL,\n"
    "\tend_ts INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS spans_day ON spans(day);\n"
    "CREATE TABLE IF NOT EXISTS rules (\n"
    "\tsignal_key TEXT PRIMARY KEY,\n"
    "\tcandidate_id TEXT NOT NULL,\n"
    "\thits INTEGER NOT NULL DEFAULT 1,\n"
    "\tlast_used INTEGER NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS drafts (\n"
    "\tid TEXT PRIMARY KEY,\n"
    "\tday TEXT NOT NULL,\n"
    "\tcandidate_id TEXT NOT NULL,\n"
    "\tstart_ts INTEGER NOT NULL,\n"
    "\tend_ts INTEGER NOT NULL DEFAULT 0,\n"
    "\tduration_min INTEGER NOT NULL,\n"
    "\tconfidence REAL NOT NULL,\n"
    "\tsource TEXT NOT NULL,\n"
    "\tstatus TEXT NOT NULL,\n"
    "\tsignal_keys TEXT NOT NULL,\n"
    "\tevidence TEXT NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS drafts_day ON drafts(day);\n"
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "\tkey TEXT PRIMARY KEY,\n"
    "\tvalue TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS presence (\n"
    "\tid INTEGER PRIMARY KEY,\n"
    "\tday TEXT NOT NULL,\n"
    "\tstart_ts INTEGER NOT NULL,\n"
    "\tend_ts INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS presence_day ON presence(day);\n"
    "CREATE TABLE IF NOT EXISTS llm_skips (\n"
    "\tday TEXT NOT NULL,\n"
    "\tsignal_key TEXT NOT NULL,\n"
    "\tminutes INTEGER NOT NULL,\n"
    "\tts INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (day, signal_key)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS llm_assignments (\n"
    "\tday TEXT NOT NULL,\n"
    "\tsignal_key TEXT NOT NULL,\n"
    "\tcandidate_id TEXT NOT NULL,\n"
    "\tconfidence REAL NOT NULL,\n"
    "\tts INTEGER NOT NULL,\n"
    "\tPRIMARY KEY (day, signal_key)\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS web_span_unique ON spans(signal_key, start_ts) WHERE app = 'web';\n";

// ---- Opening and retention ----------------------------------------------------------

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() { sqlite3_close_v2(db_); }

std::shared_ptr<Store> Store::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // a missing directory makes the open below fail

  const std::string path = (dir / ACTIVITY_DB_FILE).string();
  if (path.find('\0') != std::string::npos) {
    throw StoreError("open activity db: path holds a NUL byte");
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                     SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string m = db != nullptr ? message(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw StoreError("open activity db: " + m);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, DB_BUSY_TIMEOUT_MS);
  // From here the handle is owned by the store, so every path out closes it.
  std::shared_ptr<Store> store(new Store(db));

  store->migrate();

  const std::string schema(SCHEMA_SQL);
  char* err = nullptr;
  if (sqlite3_exec(db, schema.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err != nullptr ? err : message(db);
    sqlite3_free(err);
    throw StoreError("init activity db schema: " + m);
  }
  return store;
}

namespace {

// What each file layout of an earlier version lacks; nothing when the check cannot run.
struct Layout {
  bool skips_without_day = false;  // an llm_skips table from before the per-day layout, or none yet
  bool drafts_without_end = false;  // a drafts table from before its end column
};

std::optional<Layout> read_layout(sqlite3* db) {
  Layout layout;
  {
    Statement st(db, "SELECT COUNT(*) FROM pragma_table_info('llm_skips') WHERE name = 'day'");
    if (!st.ok() || st.step() != SQLITE_ROW) return std::nullopt;
    const auto count = st.integer(0);
    if (!count) return std::nullopt;
    layout.skips_without_day = *count == 0;
  }
  {
    // A missing table has no columns: nothing to add then, the schema creates it whole.
    Statement st(db, "SELECT COUNT(*), COALESCE(SUM(name = 'end_ts'), 0) FROM pragma_table_info('drafts')");
    if (!st.ok() || st.step() != SQLITE_ROW) return std::nullopt;
    const auto columns = st.integer(0);
    const auto with_end = st.integer(1);
    if (!columns || !with_end) return std::nullopt;
    layout.drafts_without_end = *columns > 0 && *with_end == 0;
  }
  return layout;
}

// Runs a statement without rows, or fails with what.
void must_run(sqlite3* db, std::string_view what, std::string_view sql) {
  Statement st(db, sql);
  if (!st.ok() || !st.run()) fail(db, what);
}

}  // namespace

void Store::migrate() {
  constexpr std::string_view WHAT = "init activity db schema";
  // The checks only read, so a file already in the current layout takes no write lock, and
  // a check that cannot run (a busy or unreadable file) changes nothing.
  const auto layout = read_layout(db_);
  if (!layout) fail(db_, WHAT);
  if (!layout->skips_without_day && !layout->drafts_without_end) return;
  // Both changes land together or the open fails: a session must never run on half the
  // new layout, or on the old one believing it new.
  write_transaction(WHAT, [&] {
    const auto now = read_layout(db_);
    if (!now) fail(db_, WHAT);
    // An llm_skips table without a day column is discarded with its rows; the schema makes it anew.
    if (now->skips_without_day) must_run(db_, WHAT, "DROP TABLE IF EXISTS llm_skips");
    if (now->drafts_without_end) must_run(db_, WHAT, "ALTER TABLE drafts ADD COLUMN end_ts INTEGER NOT NULL DEFAULT 0");
  });
}

bool Store::out_of_stray_transaction() {
  if (open_ != Open::none || sqlite3_get_autocommit(db_) != 0) return true;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return sqlite3_get_autocommit(db_) != 0;
}

void Store::refuse_write_in_read(std::string_view what) const {
  // A write there would upgrade the read's shared lock when it runs, and fail at once under
  // another process's lock instead of waiting as a write transaction does.
  if (open_ == Open::read) throw StoreError(std::string(what) + ": " + std::string(WRITE_IN_READ_TRANSACTION));
}

void Store::run_transaction(std::string_view what, std::string_view begin_what, Open kind,
                            const std::function<void()>& body) {
  std::lock_guard lock(mutex_);
  if (open_ != Open::none) {
    if (kind == Open::write) refuse_write_in_read(what);
    // Joined: a failure here is the open transaction's, thrown on to its owner. No body
    // catches a failure of what it calls, so none goes on after a part of it was undone.
    body();
    return;
  }
  if (!out_of_stray_transaction()) fail(db_, begin_what);
  // The way out is prepared before the way in: a failure that leaves SQLite no memory for a
  // new statement (or a failed COMMIT) must still end the transaction, or every later call
  // would run inside it and nothing it wrote would ever be committed.
  Statement rollback(db_, "ROLLBACK");
  if (!rollback.ok()) fail(db_, begin_what);
  const auto abandon = [&] {
    open_ = Open::none;
    // SQLite has rolled back by itself after some errors (a full disk, an I/O error, no memory).
    if (sqlite3_get_autocommit(db_) != 0) return;
    rollback.step();
    // A stray transaction left here is rolled back before the next statement of any call.
    if (sqlite3_get_autocommit(db_) == 0) out_of_stray_transaction();
  };
  try {
    // A write takes the exclusive lock at once: another process's lock costs it one busy
    // wait here, and none later, however many pages it writes. A transaction that outgrows
    // SQLite's page cache must write pages to the file before its commit, and with only the
    // write lock each of those spills would wait out a reader again (one busy timeout each,
    // and the transaction fails anyway). A read only takes the shared lock, at its first
    // statement, and keeps it to the end: one state of the file, one lock for all its reads.
    const char* begin = kind == Open::write ? "BEGIN EXCLUSIVE" : "BEGIN";
    if (sqlite3_exec(db_, begin, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, begin_what);
    open_ = kind;
    body();
    // A failure reported after the commit (an I/O error on unlock) is still a failure.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_, what);
  } catch (...) {
    abandon();
    throw;
  }
  open_ = Open::none;
}

void Store::write_transaction(std::string_view what, const std::function<void()>& body) {
  run_transaction(what, what, Open::write, body);
}

void Store::write_transaction(std::string_view what, std::string_view first_read, const std::function<void()>& body) {
  run_transaction(what, first_read, Open::write, body);
}

void Store::read_transaction(std::string_view what, const std::function<void()>& body) {
  run_transaction(what, what, Open::read, body);
}

void Store::purge_older_than(std::int64_t days, std::int64_t now_ms) {
  // Exact arithmetic, saturated: a huge days value keeps or purges everything
  // instead of wrapping around.
  const std::int64_t cutoff = clamp_to_int64(static_cast<__int128>(now_ms) - static_cast<__int128>(days) * MS_PER_DAY);
  const std::int64_t draft_cutoff = clamp_to_int64(static_cast<__int128>(now_ms) -
                                                   static_cast<__int128>(days) * DRAFT_RETENTION_FACTOR * MS_PER_DAY);
  // One transaction: under another process's lock the start waits once, not once per table
  // or per spill of a large purge.
  constexpr std::string_view WHAT = "purge old records";
  write_transaction(WHAT, [&] {
    must_write(db_, WHAT, "DELETE FROM spans WHERE end_ts < ?1", cutoff);
    must_write(db_, WHAT, "DELETE FROM presence WHERE end_ts < ?1", cutoff);
    must_write(db_, WHAT, "DELETE FROM drafts WHERE start_ts < ?1", draft_cutoff);
    must_write(db_, WHAT, "DELETE FROM llm_skips WHERE ts < ?1", cutoff);
    must_write(db_, WHAT, "DELETE FROM llm_assignments WHERE ts < ?1", cutoff);
  });
}

// ---- Spans, presence, settings ----------------------------------------------------------

WriteOutcome Store::insert_span(const std::string& day, const std::string& app, const std::string& title,
                                const std::string& signal_key, std::int64_t start_ts, std::int64_t end_ts) {
  std::lock_guard lock(mutex_);
  refuse_write_in_read("save span");
  if (!out_of_stray_transaction()) return WriteOutcome::failed;
  const WriteOutcome outcome =
      insert_row(db_, "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                 std::string_view(day), std::string_view(app), std::string_view(title), std::string_view(signal_key),
                 start_ts, end_ts);
  if (outcome == WriteOutcome::failed && open_ != Open::none) fail(db_, "save span");
  return outcome;
}

namespace {

// The current row of the spans query; nothing when a column does not convert.
std::optional<Span> read_span_row(Statement& st) {
  auto app = st.text(0);
  auto title = st.text(1);
  auto key = st.text(2);
  const auto start = st.integer(3);
  const auto end = st.integer(4);
  if (!app || !title || !key || !start || !end) return std::nullopt;
  return Span{std::move(*app), std::move(*title), std::move(*key), *start, *end};
}

}  // namespace

std::vector<Span> Store::spans_for_day(const std::string& day) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run spans query");
  Statement st(db_, "SELECT app, title, signal_key, start_ts, end_ts FROM spans WHERE day = ?1 ORDER BY start_ts");
  prepare_bound(st, db_, "prepare spans query", "run spans query", std::string_view(day));
  std::vector<Span> out;
  while (st.step() == SQLITE_ROW) {
    if (auto span = read_span_row(st)) out.push_back(std::move(*span));
  }
  end_of_rows(st, db_, "run spans query");
  return out;
}

std::int64_t Store::span_count_for_day(const std::string& day) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) return 0;
  Statement st(db_, "SELECT COUNT(*) FROM spans WHERE day = ?1");
  if (!st.ok() || !st.bind(1, std::string_view(day)) || st.step() != SQLITE_ROW) return 0;
  return st.integer(0).value_or(0);
}

WriteOutcome Store::insert_presence(const std::string& day, std::int64_t start_ts, std::int64_t end_ts) {
  std::lock_guard lock(mutex_);
  refuse_write_in_read("save presence");
  if (!out_of_stray_transaction()) return WriteOutcome::failed;
  const WriteOutcome outcome = insert_row(db_, "INSERT INTO presence (day, start_ts, end_ts) VALUES (?1, ?2, ?3)",
                                          std::string_view(day), start_ts, end_ts);
  if (outcome == WriteOutcome::failed && open_ != Open::none) fail(db_, "save presence");
  return outcome;
}

std::vector<PresenceInterval> Store::presence_for_day(const std::string& day) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run presence query");
  Statement st(db_, "SELECT start_ts, end_ts FROM presence WHERE day = ?1 ORDER BY start_ts");
  prepare_bound(st, db_, "prepare presence query", "run presence query", std::string_view(day));
  std::vector<PresenceInterval> out;
  while (st.step() == SQLITE_ROW) {
    const auto start = st.integer(0);
    const auto end = st.integer(1);
    if (!start || !end) continue;
    out.push_back(PresenceInterval{*start, *end});
  }
  end_of_rows(st, db_, "run presence query");
  return out;
}

std::optional<std::string> Store::bridge_key() {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run bridge key query");
  Statement st(db_, "SELECT value FROM settings WHERE key = 'bridgeKey'");
  // A failed read is not a missing key: the bridge must not tell the extension its key is wrong.
  if (!st.ok()) fail(db_, "prepare bridge key query");
  if (!step_to_row(st, db_, "run bridge key query")) return std::nullopt;
  return st.text(0);
}

void Store::set_bridge_key(const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw StoreError("save bridge key: digest failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string value = "sha256:";
  for (unsigned int i = 0; i < len; ++i) {
    value.push_back(HEX[digest[i] >> 4]);
    value.push_back(HEX[digest[i] & 0x0F]);
  }
  write_transaction("save bridge key", [&] {
    must_write(db_, "save bridge key", "INSERT OR REPLACE INTO settings (key, value) VALUES ('bridgeKey', ?1)",
               std::string_view(value));
  });
}

// ---- Rules, AI assignments, skips ----------------------------------------------------------

void Store::upsert_rule(const std::string& signal_key, const std::string& candidate_id, std::int64_t now_ms) {
  write_transaction("save rule", [&] {
    must_write(db_, "save rule",
               "INSERT INTO rules (signal_key, candidate_id, hits, last_used) VALUES (?1, ?2, 1, ?3)\n\t\t\t ON "
               "CONFLICT(signal_key) DO UPDATE SET candidate_id = ?2, hits = hits + 1, last_used = ?3",
               std::string_view(signal_key), std::string_view(candidate_id), now_ms);
  });
}

std::unordered_map<std::string, std::string> Store::rules_for_keys(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run rule query");
  std::unordered_map<std::string, std::string> out;
  Statement st(db_, "SELECT candidate_id FROM rules WHERE signal_key = ?1");
  if (!st.ok()) fail(db_, "prepare rule query");
  for (const auto& key : keys) {
    st.reset();
    if (!st.bind(1, std::string_view(key))) fail(db_, "run rule query");
    if (!step_to_row(st, db_, "run rule query")) continue;
    auto candidate = st.text(0);
    if (!candidate) continue;
    out[key] = std::move(*candidate);
  }
  return out;
}

void Store::save_llm_assignments(const std::string& day, const std::vector<Assignment>& assignments,
                                 std::int64_t now_ms) {
  if (assignments.empty()) return;
  write_transaction("save llm assignments", [&] {
    for (const auto& a : assignments) {
      must_write(db_, "save llm assignments",
                 "INSERT OR REPLACE INTO llm_assignments (day, signal_key, candidate_id, confidence, ts) VALUES (?1, "
                 "?2, ?3, ?4, ?5)",
                 std::string_view(day), std::string_view(a.key), std::string_view(a.candidate_id), a.confidence,
                 now_ms);
    }
  });
}

std::unordered_map<std::string, std::pair<std::string, double>> Store::llm_assignments_for_keys(
    const std::string& day, const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run llm assignment query");
  std::unordered_map<std::string, std::pair<std::string, double>> out;
  Statement st(db_, "SELECT candidate_id, confidence FROM llm_assignments WHERE day = ?1 AND signal_key = ?2");
  if (!st.ok()) fail(db_, "prepare llm assignment query");
  for (const auto& key : keys) {
    st.reset();
    if (!st.bind(1, std::string_view(day)) || !st.bind(2, std::string_view(key))) fail(db_, "run llm assignment query");
    if (!step_to_row(st, db_, "run llm assignment query")) continue;
    auto candidate = st.text(0);
    const auto confidence = st.real(1);
    if (!candidate || !confidence) continue;
    out[key] = {std::move(*candidate), *confidence};
  }
  return out;
}

void Store::save_llm_skips(const std::string& day, const std::vector<std::pair<std::string, std::int64_t>>& skips,
                           std::int64_t now_ms) {
  if (skips.empty()) return;
  write_transaction("save llm skips", [&] {
    for (const auto& [key, minutes] : skips) {
      must_write(db_, "save llm skips",
                 "INSERT OR REPLACE INTO llm_skips (day, signal_key, minutes, ts) VALUES (?1, ?2, ?3, ?4)",
                 std::string_view(day), std::string_view(key), minutes, now_ms);
    }
  });
}

std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> Store::llm_skips_for_keys(
    const std::string& day, const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run llm skip query");
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> out;
  Statement st(db_, "SELECT minutes, ts FROM llm_skips WHERE day = ?1 AND signal_key = ?2");
  if (!st.ok()) fail(db_, "prepare llm skip query");
  for (const auto& key : keys) {
    st.reset();
    if (!st.bind(1, std::string_view(day)) || !st.bind(2, std::string_view(key))) fail(db_, "run llm skip query");
    if (!step_to_row(st, db_, "run llm skip query")) continue;
    const auto minutes = st.integer(0);
    const auto ts = st.integer(1);
    if (!minutes || !ts) continue;
    out[key] = {*minutes, *ts};
  }
  return out;
}

// ---- Drafts ------------------------------------------------------------------------

namespace {

std::optional<Draft> read_draft_row(Statement& st) {
  auto id = st.text(0);
  auto day = st.text(1);
  auto candidate = st.text(2);
  const auto start = st.integer(3);
  const auto end = st.integer(4);
  const auto duration = st.integer(5);
  const auto confidence = st.real(6);
  auto source = st.text(7);
  auto status = st.text(8);
  const auto keys_text = st.text(9);
  const auto evidence_text = st.text(10);
  if (!id || !day || !candidate || !start || !end || !duration || !confidence || !source || !status || !keys_text ||
      !evidence_text) {
    return std::nullopt;
  }
  Draft d;
  d.id = std::move(*id);
  d.day = std::move(*day);
  d.candidate_id = std::move(*candidate);
  d.start_ts = *start;
  d.end_ts = *end;
  d.duration_min = *duration;
  d.confidence = *confidence;
  d.source = std::move(*source);
  d.status = std::move(*status);
  d.signal_keys = read_signal_key_list(*keys_text).value_or(std::vector<std::string>{});
  d.evidence = read_evidence_list(*evidence_text).value_or(std::vector<EvidenceItem>{});
  return d;
}

std::optional<ResolvedWindow> read_resolved_window_row(Statement& st) {
  auto candidate = st.text(0);
  const auto keys_text = st.text(1);
  const auto start = st.integer(2);
  const auto end = st.integer(3);
  const auto duration = st.integer(4);
  if (!candidate || !keys_text || !start || !end || !duration) return std::nullopt;
  ResolvedWindow w;
  w.candidate_id = std::move(*candidate);
  w.signal_keys = read_signal_key_list(*keys_text).value_or(std::vector<std::string>{});
  w.start_ts = *start;
  if (*end > *start) {
    w.end_ts = *end;
  } else {
    // Rows from before the end column, or with an end not after the start. Saturated,
    // since a damaged row may hold any numbers.
    w.end_ts = clamp_to_int64(static_cast<__int128>(*start) + static_cast<__int128>(*duration) * MS_PER_MINUTE);
  }
  return w;
}

// Appends the keys of one resolved-keys row; a refused text adds none.
bool read_resolved_keys_row(Statement& st, std::vector<std::string>& out) {
  const auto keys_text = st.text(0);
  if (!keys_text) return false;
  if (auto keys = read_signal_key_list(*keys_text)) {
    for (auto& k : *keys) out.push_back(std::move(k));
  }
  return true;
}

// The id column of every row of an id query.
std::vector<std::string> read_ids(Statement& st) {
  std::vector<std::string> ids;
  while (st.step() == SQLITE_ROW) {
    if (auto id = st.text(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace

std::vector<Draft> Store::drafts_with_status(const std::string& day, const std::string& status) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run drafts query");
  Statement st(db_,
               "SELECT id, day, candidate_id, start_ts, end_ts, duration_min, confidence, source, status, signal_keys, "
               "evidence\n\t\t\t\t FROM drafts WHERE day = ?1 AND status = ?2 ORDER BY duration_min DESC");
  prepare_bound(st, db_, "prepare drafts query", "run drafts query", std::string_view(day),
                std::string_view(status));
  std::vector<Draft> out;
  while (st.step() == SQLITE_ROW) {
    if (auto d = read_draft_row(st)) out.push_back(std::move(*d));
  }
  end_of_rows(st, db_, "run drafts query");
  return out;
}

std::vector<Draft> Store::drafts_for_day(const std::string& day) {
  std::vector<Draft> out = drafts_with_status(day, std::string(DraftStatus::PENDING));
  std::vector<Draft> pushed = drafts_with_status(day, std::string(DraftStatus::PUSHED));
  out.insert(out.end(), std::make_move_iterator(pushed.begin()), std::make_move_iterator(pushed.end()));
  std::stable_sort(out.begin(), out.end(),
                   [](const Draft& a, const Draft& b) { return a.duration_min > b.duration_min; });
  return out;
}

void Store::mark_drafts_pushed(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  write_transaction("mark drafts pushed", [&] {
    for (const auto& id : ids) {
      must_write(db_, "mark drafts pushed", "UPDATE drafts SET status = 'pushed' WHERE id = ?1 AND status = 'pending'",
                 std::string_view(id));
    }
  });
}

void Store::delete_removed_drafts(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  write_transaction("delete removed drafts", [&] {
    for (const auto& id : ids) {
      must_write(db_, "delete removed drafts", "DELETE FROM drafts WHERE id = ?1 AND status = 'removed'",
                 std::string_view(id));
    }
  });
}

std::optional<std::pair<std::string, std::vector<std::string>>> Store::set_draft_status(const std::string& id,
                                                                                        const std::string& status) {
  std::optional<std::pair<std::string, std::vector<std::string>>> found;
  write_transaction("save draft status", [&] {
    {
      // A lookup that cannot run is no missing draft: the call fails before any write.
      Statement st(db_, "SELECT candidate_id, signal_keys FROM drafts WHERE id = ?1");
      prepare_bound(st, db_, "prepare draft lookup query", "run draft lookup query", std::string_view(id));
      if (step_to_row(st, db_, "run draft lookup query")) {
        auto candidate = st.text(0);
        const auto keys_text = st.text(1);
        if (candidate && keys_text) {
          found.emplace(std::move(*candidate),
                        read_signal_key_list(*keys_text).value_or(std::vector<std::string>{}));
        }
      }
    }
    must_write(db_, "save draft status", "UPDATE drafts SET status = ?2 WHERE id = ?1", std::string_view(id),
               std::string_view(status));
  });
  return found;
}

std::vector<std::string> Store::resolved_signal_keys(const std::string& day) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run resolved keys query");
  Statement st(db_, "SELECT signal_keys FROM drafts WHERE day = ?1 AND status IN ('accepted', 'dismissed')");
  prepare_bound(st, db_, "prepare resolved keys query", "run resolved keys query", std::string_view(day));
  std::vector<std::string> out;
  while (st.step() == SQLITE_ROW) read_resolved_keys_row(st, out);
  end_of_rows(st, db_, "run resolved keys query");
  return out;
}

std::vector<ResolvedWindow> Store::resolved_windows(const std::string& day) {
  std::lock_guard lock(mutex_);
  if (!out_of_stray_transaction()) fail(db_, "run resolved windows query");
  Statement st(db_,
               "SELECT candidate_id, signal_keys, start_ts, end_ts, duration_min\n\t\t\t\t FROM drafts WHERE day = ?1 "
               "AND status IN ('accepted', 'dismissed')");
  prepare_bound(st, db_, "prepare resolved windows query", "run resolved windows query", std::string_view(day));
  std::vector<ResolvedWindow> out;
  while (st.step() == SQLITE_ROW) {
    if (auto w = read_resolved_window_row(st)) out.push_back(std::move(*w));
  }
  end_of_rows(st, db_, "run resolved windows query");
  return out;
}

std::vector<std::string> Store::replace_pending_drafts(const std::string& day, const std::vector<Draft>& drafts) {
  std::vector<std::string> kept_back;
  write_transaction("save drafts", [&] {
    must_write(db_, "save drafts", "DELETE FROM drafts WHERE day = ?1 AND status = 'pending'", std::string_view(day));
    for (const auto& d : drafts) {
      // The user's decision on a stored draft outlives any later generation: a draft
      // with the id of an accepted or dismissed one is not written. A lookup that cannot
      // run fails the whole replace, so it never lets a write through.
      {
        Statement st(db_, "SELECT status FROM drafts WHERE id = ?1");
        prepare_bound(st, db_, "prepare draft status query", "run draft status query", std::string_view(d.id));
        if (step_to_row(st, db_, "run draft status query")) {
          const auto stored = st.text(0);
          if (stored && is_final_decision(*stored)) {
            kept_back.push_back(d.id);
            continue;
          }
        }
      }
      const std::string keys = write_signal_keys_json(d.signal_keys);
      const std::string evidence = write_evidence_json(d.evidence);
      const WriteOutcome outcome = must_write(
          db_, "save drafts",
          "INSERT OR REPLACE INTO drafts (id, day, candidate_id, start_ts, end_ts, duration_min, confidence, source, "
          "status, signal_keys, evidence)\n\t\t\t\t VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          std::string_view(d.id), std::string_view(d.day), std::string_view(d.candidate_id), d.start_ts, d.end_ts,
          d.duration_min, d.confidence, std::string_view(d.source), std::string_view(d.status),
          std::string_view(keys), std::string_view(evidence));
      if (outcome == WriteOutcome::refused) kept_back.push_back(d.id);
    }
  });
  return kept_back;
}

std::vector<std::string> Store::reconcile_pushed_drafts(const std::string& day,
                                                        const std::vector<std::string>& kept_ids) {
  std::vector<std::string> removed;
  write_transaction("mark drafts removed", [&] {
    std::vector<std::string> pushed;
    {
      Statement st(db_, "SELECT id FROM drafts WHERE day = ?1 AND status = 'pushed'");
      prepare_bound(st, db_, "prepare pushed ids query", "run pushed ids query", std::string_view(day));
      pushed = read_ids(st);
      end_of_rows(st, db_, "run pushed ids query");
    }
    for (const auto& id : pushed) {
      if (std::find(kept_ids.begin(), kept_ids.end(), id) != kept_ids.end()) continue;
      must_write(db_, "mark drafts removed", "UPDATE drafts SET status = 'removed' WHERE id = ?1",
                 std::string_view(id));
    }
    Statement st(db_, "SELECT id FROM drafts WHERE day = ?1 AND status = 'removed'");
    prepare_bound(st, db_, "prepare removed ids query", "run removed ids query", std::string_view(day));
    removed = read_ids(st);
    end_of_rows(st, db_, "run removed ids query");
  });
  return removed;
}

}  // namespace corvane

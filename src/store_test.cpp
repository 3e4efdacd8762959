/*
 * Tests the store that keeps activity in a SQLite file in its directory, covering opening and
 * migrating that file, retention purging, writes and reads of spans, presence, rules, skips and
 * assignments, the draft lifecycle, the JSON writers and readers, and the day key. Store tests
 * open a Store on a fresh temporary directory from StoreTest. A Raw second connection plants rows
 * the API cannot write, such as old layouts, wrong column types and failing triggers, and checks
 * what reached the file. Damage comes from overwriting pages and bumping the change counter, or
 * from triggers whose sum overflows. The JSON writers are checked against fixed strings and, with
 * seeded random drafts, byte for byte against a tree-built reference.
 */
#include "store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "json.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A second connection to the same file, for arranging and checking rows with raw SQL.
class Raw {
 public:
  // Opens its own handle on the store's file. A failed open is recorded as a non-fatal test
  // failure instead of throwing, so the test keeps running and its later checks show what went
  // wrong.
  explicit Raw(const fs::path& file) {
    if (sqlite3_open(file.string().c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "raw open failed";
  }
  // sqlite3_open hands back a handle even when it fails, so closing unconditionally releases it;
  // closing a null handle does nothing.
  ~Raw() { sqlite3_close(db_); }

  // Runs each semicolon-separated statement in the text in turn and stops at the first error,
  // which is why tests can plant a schema or several rows in one call.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << "raw exec failed: " << (err ? err : "?") << "\n" << sql;
    }
    // SQLite allocates the error message, so it must be released with sqlite3_free; freeing a null
    // pointer is a no-op, so this also runs on success.
    sqlite3_free(err);
  }

  // Returns the first column of the first row as an integer, or -1 when the SQL does not prepare
  // or yields no row, so a comparison against 0 or 1 fails visibly instead of passing by accident.
  // Only the first statement in the text is prepared.
  std::int64_t count(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  }

  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    // The sentinel stays when preparing fails, when no row comes back or when the value is NULL,
    // so an expected text never matches those cases.
    std::string s = "<none>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* p = sqlite3_column_text(st, 0);
      if (p) s = reinterpret_cast<const char*>(p);
    }
    sqlite3_finalize(st);
    return s;
  }

  // Gathers the first column of every row into a set, so duplicates collapse and row order is
  // lost. Numeric columns come back in their text form, which lets the purge test compare end_ts
  // values as strings.
  std::set<std::string> names(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::set<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives each test its own temporary directory, plus helpers that open the store on it and build
// draft rows, either as structs or as raw SQL.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-store-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
    // ASSERT aborts the test before any store is opened if no directory could be made.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are added back before removal so the tree can be listed and deleted. Both calls
    // take an error_code so that a failed cleanup does not throw out of TearDown.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // Each call opens a fresh Store on the same directory. Tests that let the previous store go out
  // of scope first rely on rows coming back from the file.
  std::shared_ptr<Store> open() { return Store::open(dir_); }
  // The file name the store creates inside its directory, which Raw opens as a second connection.
  fs::path db_file() const { return dir_ / "activity.db"; }

  // Builds a minimal draft whose end is the start plus the duration, e.g. 30 minutes gives end_ts
  // = 1000 + 30 * MS_PER_MINUTE. Its one signal key and one evidence item are derived from the id,
  // so each draft's columns differ.
  static Draft draft(const std::string& id, const std::string& day, std::int64_t minutes,
                     const std::string& status = "pending") {
    Draft d;
    d.id = id;
    d.day = day;
    d.candidate_id = "cand-" + id;
    d.start_ts = 1000;
    d.end_ts = 1000 + minutes * MS_PER_MINUTE;
    d.duration_min = minutes;
    d.confidence = 0.5;
    d.source = "rule";
    d.status = status;
    d.signal_keys = {"k:" + id};
    d.evidence = {EvidenceItem{"App", "Title " + id, minutes}};
    return d;
  }

  // A drafts row written directly, in the stored column layout.
  static std::string draft_row(const std::string& id, const std::string& day, const std::string& status,
                               const std::string& duration, const std::string& start = "1000",
                               const std::string& end = "0", const std::string& keys = "'[\"a\"]'",
                               const std::string& evidence = "'[]'") {
    // Fills the eleven columns by position: id, day, candidate id ('c-' plus id), start, end,
    // duration, confidence 0.5, source, status, keys, evidence. Id, day and status are quoted
    // here, while start, end, duration, keys and evidence are spliced in as raw SQL literals. That
    // lets callers plant reals, text or malformed JSON where the store would never write them.
    // With the defaults the end is 0 and the keys column holds a one-element list.
    return "INSERT INTO drafts VALUES ('" + id + "', '" + day + "', 'c-" + id + "', " + start + ", " + end + ", " +
           duration + ", 0.5, 'rule', '" + status + "', " + keys + ", " + evidence + ");";
  }

  // The per-test directory the store lives in; TearDown removes it.
  fs::path dir_;
};

// Keeps the input order, so tests can assert the order a read returns.
std::vector<std::string> ids_of(const std::vector<Draft>& drafts) {
  std::vector<std::string> out;
  for (const auto& d : drafts) out.push_back(d.id);
  return out;
}

// ---- Opening, schema, migrations ---------------------------------------------------

TEST(SchemaSql, IsTheFixedBatch) {
  // Pins the schema batch's exact length and framing. Counting semicolons gives its statement
  // count, eleven, the same as the seven tables and four named indexes the next test expects, as
  // long as no semicolon appears inside a statement.
  EXPECT_EQ(SCHEMA_SQL.size(), 1557u);
  EXPECT_EQ(SCHEMA_SQL.front(), '\n');
  EXPECT_EQ(SCHEMA_SQL.substr(SCHEMA_SQL.size() - 2), ";\n");
  std::size_t statements = 0;
  for (char c : SCHEMA_SQL) statements += (c == ';');
  EXPECT_EQ(statements, 11u);
}

TEST_F(StoreTest, FirstOpenCreatesDirectoryTablesAndIndexes) {
  const fs::path nested = dir_ / "a" / "b";
  // Neither nested directory exists yet, so open must create every missing level before it creates
  // the file.
  auto store = Store::open(nested);
  ASSERT_TRUE(fs::exists(nested / "activity.db"));
  Raw raw(nested / "activity.db");
  EXPECT_EQ(raw.names("SELECT name FROM sqlite_master WHERE type = 'table'"),
            (std::set<std::string>{"spans", "rules", "drafts", "settings", "presence", "llm_skips",
                                   "llm_assignments"}));
  // The indexes SQLite creates for PRIMARY KEY or UNIQUE constraints have NULL sql, so this filter
  // leaves only the indexes the schema declares.
  EXPECT_EQ(raw.names("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"),
            (std::set<std::string>{"spans_day", "drafts_day", "presence_day", "web_span_unique"}));
  // On a fresh file the drafts table already has the end_ts column of the current layout.
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM pragma_table_info('drafts') WHERE name = 'end_ts'"), 1);
}

TEST_F(StoreTest, ReopenKeepsRows) {
  {
    // The inner scope releases this store before the reopen below, so every read after it has to
    // come from the file.
    auto store = open();
    store->insert_span("2024-05-01", "Editor", "main.cpp", "app:editor", 10, 20);
    store->insert_presence("2024-05-01", 5, 50);
    store->upsert_rule("app:editor", "c1", 1);
    store->set_bridge_key("k");
    store->replace_pending_drafts("2024-05-01", {draft("d1", "2024-05-01", 30)});
  }
  auto store = open();
  EXPECT_EQ(store->spans_for_day("2024-05-01").size(), 1u);
  EXPECT_EQ(store->presence_for_day("2024-05-01").size(), 1u);
  EXPECT_EQ(store->rules_for_keys({"app:editor"}).at("app:editor"), "c1");
  EXPECT_TRUE(store->bridge_key().has_value());
  EXPECT_EQ(ids_of(store->drafts_for_day("2024-05-01")), std::vector<std::string>{"d1"});
}

TEST_F(StoreTest, OldSkipsLayoutIsDroppedAndRecreated) {
  {
    // An old skips table keyed by signal key alone, and a rules table, are planted before the
    // store ever opens the file.
    Raw raw(db_file());
    raw.exec(
        "CREATE TABLE llm_skips (signal_key TEXT PRIMARY KEY, minutes INTEGER NOT NULL, ts INTEGER NOT NULL);"
        "INSERT INTO llm_skips VALUES ('k', 5, 1);"
        "CREATE TABLE rules (signal_key TEXT PRIMARY KEY, candidate_id TEXT NOT NULL,"
        " hits INTEGER NOT NULL DEFAULT 1, last_used INTEGER NOT NULL);"
        "INSERT INTO rules VALUES ('k', 'c', 1, 1);");
  }
  // Opening finds the skips table without a day column and drops and recreates it, losing its row,
  // while the rules row survives untouched.
  auto store = open();
  Raw raw(db_file());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM pragma_table_info('llm_skips') WHERE name = 'day'"), 1);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM llm_skips"), 0);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM rules"), 1);

  // After the rebuild, skips are written and read per day, and the lookup returns minutes and
  // timestamp as a pair.
  store->save_llm_skips("d", {{"k", 7}}, 100);
  EXPECT_EQ(store->llm_skips_for_keys("d", {"k"}).at("k"), (std::pair<std::int64_t, std::int64_t>{7, 100}));
}

TEST_F(StoreTest, CurrentSkipsLayoutKeepsItsRows) {
  { open()->save_llm_skips("d", {{"k", 7}}, 100); }
  // A skips table already in the day-keyed layout is left alone on reopen, so the row written by
  // the short-lived store above is still found.
  auto store = open();
  EXPECT_EQ(store->llm_skips_for_keys("d", {"k"}).size(), 1u);
}

TEST_F(StoreTest, DraftsWithoutEndColumnGetItWithZero) {
  {
    // A drafts table without end_ts, holding one accepted row and one pending row.
    Raw raw(db_file());
    raw.exec(
        "CREATE TABLE drafts (id TEXT PRIMARY KEY, day TEXT NOT NULL, candidate_id TEXT NOT NULL,"
        " start_ts INTEGER NOT NULL, duration_min INTEGER NOT NULL, confidence REAL NOT NULL,"
        " source TEXT NOT NULL, status TEXT NOT NULL, signal_keys TEXT NOT NULL, evidence TEXT NOT NULL);"
        "INSERT INTO drafts VALUES ('old', 'd', 'c', 600000, 15, 0.9, 'rule', 'accepted', '[\"k\"]', '[]');"
        "INSERT INTO drafts VALUES ('p', 'd', 'c', 600000, 5, 0.9, 'rule', 'pending', '[]', '[]');");
  }
  // Opening adds end_ts to the existing table, and every old row gets 0 there.
  auto store = open();
  const auto windows = store->resolved_windows("d");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].start_ts, 600000);
  // With end 0 the window comes from the duration: 600000 + 15 * 60000 = 1500000. Only the
  // accepted row forms a window; the pending one does not.
  EXPECT_EQ(windows[0].end_ts, 600000 + 15 * 60000);
  EXPECT_EQ(windows[0].signal_keys, std::vector<std::string>{"k"});
  const auto pending = store->drafts_for_day("d");
  ASSERT_EQ(pending.size(), 1u);
  // The migration writes 0, not a derived end, so the pending row reads back with end_ts 0.
  EXPECT_EQ(pending[0].end_ts, 0);
}

// Only the drafts need the migration: the day-keyed skips are already in the current layout
// and keep their rows.
TEST_F(StoreTest, DraftsMigrationKeepsDayKeyedSkips) {
  {
    Raw raw(db_file());
    raw.exec(
        "CREATE TABLE llm_skips (day TEXT NOT NULL, signal_key TEXT NOT NULL, minutes INTEGER NOT NULL,"
        " ts INTEGER NOT NULL, PRIMARY KEY (day, signal_key));"
        "INSERT INTO llm_skips VALUES ('d', 'k', 7, 100);"
        "CREATE TABLE drafts (id TEXT PRIMARY KEY, day TEXT NOT NULL, candidate_id TEXT NOT NULL,"
        " start_ts INTEGER NOT NULL, duration_min INTEGER NOT NULL, confidence REAL NOT NULL,"
        " source TEXT NOT NULL, status TEXT NOT NULL, signal_keys TEXT NOT NULL, evidence TEXT NOT NULL);"
        "INSERT INTO drafts VALUES ('p', 'd', 'c', 600000, 5, 0.9, 'rule', 'pending', '[]', '[]');");
  }
  auto store = open();
  Raw raw(db_file());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM pragma_table_info('drafts') WHERE name = 'end_ts'"), 1);
  // Joining the columns into one text checks all four values of the single skips row at once.
  EXPECT_EQ(raw.text("SELECT day || ' ' || signal_key || ' ' || minutes || ' ' || ts FROM llm_skips"), "d k 7 100");
  EXPECT_EQ(ids_of(store->drafts_for_day("d")), std::vector<std::string>{"p"});
}

TEST_F(StoreTest, FileThatIsNotADatabaseFailsSchemaInit) {
  {
    // Many lines of plain text make a file that SQLite cannot recognise as a database.
    std::ofstream f(db_file(), std::ios::binary);
    for (int i = 0; i < 256; ++i) f << "this is not a database file\n";
  }
  try {
    open();
    FAIL() << "open succeeded";
  } catch (const StoreError& e) {
    // rfind at position 0 matches only at the start, so this is a starts-with check. The failure
    // is expected in schema setup, not when the connection opens.
    EXPECT_EQ(std::string(e.what()).rfind("init activity db schema: ", 0), 0u) << e.what();
  }
}

TEST_F(StoreTest, UnusableDirectoryFailsOpen) {
  // Below a regular file no directory can be made.
  { std::ofstream f(dir_ / "plain"); }
  try {
    // A path below a regular file cannot be created as a directory, so open fails before any
    // database file exists.
    Store::open(dir_ / "plain" / "sub");
    FAIL() << "open succeeded";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("open activity db: ", 0), 0u) << e.what();
  }
}

TEST_F(StoreTest, UnwritableDirectoryFailsOpen) {
  // Root ignores permission bits, so the open would succeed and the test would prove nothing.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path ro = dir_ / "ro";
  fs::create_directory(ro);
  // Read and search but no write, so the store cannot create its file here.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  // The inner handler checks the message and rethrows, so EXPECT_THROW still sees a StoreError. No
  // exception, or one of another type, fails the outer check.
  EXPECT_THROW(
      {
        try {
          Store::open(ro);
        } catch (const StoreError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("open activity db: ", 0), 0u) << e.what();
          throw;
        }
      },
      StoreError);
  // Write access is given back so that TearDown can delete the directory.
  fs::permissions(ro, fs::perms::owner_all);
}

// ---- Retention -------------------------------------------------------------------

TEST_F(StoreTest, PurgeCutoffsAreStrictPerTable) {
  // A fixed clock makes the cut-offs exact. The test expects spans, presence, skips and
  // assignments to be cut at now minus 7 days and drafts at now minus 21 days. A row exactly at
  // its cut is kept, and one a millisecond older is deleted.
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t cut = now - 7 * MS_PER_DAY;
  const std::int64_t draft_cut = now - 21 * MS_PER_DAY;
  auto store = open();
  // Spans and presence are judged by their end time.
  store->insert_span("d", "a", "t", "keep", 0, cut);
  store->insert_span("d", "a", "t", "gone", 0, cut - 1);
  store->insert_presence("d", 0, cut);
  store->insert_presence("d", 0, cut - 1);
  {
    Raw raw(db_file());
    // Drafts are planted raw because draft() fixes the start at 1000; a draft's age is judged by
    // its start column.
    raw.exec(draft_row("keep", "d", "accepted", "1", std::to_string(draft_cut)) +
             draft_row("gone", "d", "accepted", "1", std::to_string(draft_cut - 1)));
  }
  // The skips' day text plays no part: only the timestamp decides, so a recent-sounding day is
  // still purged.
  store->save_llm_skips("recent-day", {{"gone", 1}}, cut - 1);
  store->save_llm_skips("recent-day", {{"keep", 1}}, cut);
  store->save_llm_assignments("d", {{"gone", "c", 0.5}}, cut - 1);
  store->save_llm_assignments("d", {{"keep", "c", 0.5}}, cut);
  // Rules and the settings row carry no age, so they must survive the purge.
  store->upsert_rule("r", "c", 0);
  store->set_bridge_key("k");

  store->purge_older_than(RETENTION_DAYS, now);

  Raw raw(db_file());
  EXPECT_EQ(raw.names("SELECT signal_key FROM spans"), std::set<std::string>{"keep"});
  EXPECT_EQ(raw.names("SELECT end_ts FROM presence"), std::set<std::string>{std::to_string(cut)});
  EXPECT_EQ(raw.names("SELECT id FROM drafts"), std::set<std::string>{"keep"});
  EXPECT_EQ(raw.names("SELECT signal_key FROM llm_skips"), std::set<std::string>{"keep"});
  EXPECT_EQ(raw.names("SELECT signal_key FROM llm_assignments"), std::set<std::string>{"keep"});
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM rules"), 1);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM settings"), 1);
}

// The last of the purge's deletes fails (a trigger that overflows): the purge fails with its
// text, and the deletes before it are undone with it, so every row is still there.
TEST_F(StoreTest, AFailedDeleteFailsThePurgeAndDeletesNothing) {
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t old = now - 30 * MS_PER_DAY;
  auto store = open();
  store->insert_span("d", "a", "t", "k", old, old + 1);
  store->insert_presence("d", old, old + 1);
  store->replace_pending_drafts("d", {draft("old", "d", 1)});
  store->save_llm_skips("d", {{"k", 1}}, old);
  store->save_llm_assignments("d", {{"k", "c", 0.5}}, old);
  const std::string counts =
      "SELECT (SELECT COUNT(*) FROM spans) || (SELECT COUNT(*) FROM presence) || (SELECT COUNT(*) FROM drafts) ||"
      " (SELECT COUNT(*) FROM llm_skips) || (SELECT COUNT(*) FROM llm_assignments)";
  Raw raw(db_file());
  // The text joins the five table counts, so "11111" means one row in each table; any deletion
  // would change a digit.
  ASSERT_EQ(raw.text(counts), "11111");
  // The trigger comes from the second connection after the store opened. sum() over the largest
  // 64-bit integer plus one raises SQLite's integer overflow error, which fails the DELETE at run
  // time.
  raw.exec(
      "CREATE TRIGGER failing_purge BEFORE DELETE ON llm_assignments"
      " BEGIN SELECT sum(v) FROM (SELECT 9223372036854775807 AS v UNION ALL SELECT 1); END;");

  try {
    store->purge_older_than(RETENTION_DAYS, now);
    ADD_FAILURE() << "the purge reported success";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "purge old records: integer overflow");
  }
  // The rollback is checked through the second connection, so it is visible outside the store's
  // own connection.
  EXPECT_EQ(raw.text(counts), "11111");
}

// Multiplying such day counts by the milliseconds per day would overflow, so the purge has to
// clamp the cut-off.
TEST_F(StoreTest, PurgeSaturatesHugeDays) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  auto store = open();
  store->insert_span("d", "a", "t", "old", MIN, MIN);
  store->insert_span("d", "a", "t", "late", 0, MAX);
  // The cut-off is as far in the past as it goes: nothing is older.
  store->purge_older_than(MAX, 0);
  // With days MAX the cut-off clamps to the lowest int64. The span ending at MIN is not strictly
  // older than that, so both spans remain.
  EXPECT_EQ(store->span_count_for_day("d"), 2);
  // As far in the future as it goes: everything that ended before the end of time.
  store->purge_older_than(MIN, 0);
  Raw raw(db_file());
  // With days MIN the cut-off clamps to the highest int64. The span ending at MIN is deleted, and
  // the one ending at MAX stays because the comparison is strict.
  EXPECT_EQ(raw.names("SELECT signal_key FROM spans"), std::set<std::string>{"late"});
}

// ---- Spans, presence, bridge key ---------------------------------------------------------

TEST_F(StoreTest, SpansByDayInStartOrderWithWebUniqueness) {
  // Spans come back for one day only, ordered by start time.
  auto store = open();
  store->insert_span("d", "Editor", "b", "app:editor", 200, 300);
  store->insert_span("d", "Editor", "a", "app:editor", 100, 150);
  store->insert_span("d", "Editor", "a2", "app:editor", 100, 160);  // same key and start: kept
  // The later web spans with the same key and start are dropped by the web uniqueness index. The
  // first one stays with its title and end.
  store->insert_span("d", "web", "page", "web::x.org", 50, 90);
  store->insert_span("d", "web", "page again", "web::x.org", 50, 95);  // dropped
  store->insert_span("d", "web", "third", "web::x.org", 50, 99);       // dropped
  store->insert_span("other", "Editor", "late", "app:editor", 10, 99999999);

  const auto spans = store->spans_for_day("d");
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].app, "web");
  EXPECT_EQ(spans[0].title, "page");
  EXPECT_EQ(spans[0].end_ts, 90);
  // Two spans start at 100; only their starts are checked, because their relative order is not
  // asserted.
  EXPECT_EQ(spans[1].start_ts, 100);
  EXPECT_EQ(spans[2].start_ts, 100);
  EXPECT_EQ(spans[3].title, "b");
  EXPECT_EQ(spans[3].signal_key, "app:editor");
  EXPECT_EQ(spans[3].end_ts, 300);
  // Here the count matches the list because every row is readable.
  EXPECT_EQ(store->span_count_for_day("d"), 4);
  EXPECT_TRUE(store->spans_for_day("none").empty());
  EXPECT_EQ(store->span_count_for_day("none"), 0);
}

TEST_F(StoreTest, ListReadsSkipRowsThatDoNotConvert) {
  auto store = open();
  store->insert_span("d", "a", "good", "k", 1, 2);
  store->insert_presence("d", 1, 2);
  {
    Raw raw(db_file());
    // Rows whose values lack the types the reader expects: a blob title, text in an integer
    // column, a title cast from raw bytes, and a real end. SQLite's type affinity keeps each value
    // in the storage class given, so the reader meets it as stored.
    raw.exec(
        "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES ('d', 'a', X'6869', 'k', 3, 4);"
        "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES ('d', 'a', 't', 'k', 'soon', 4);"
        "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts)"
        " SELECT 'd', 'a', CAST(X'C328' AS TEXT), 'k', 5, 6;"
        "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES ('d', 'a', 't', 'k', 7, 8.5);"
        "INSERT INTO presence (day, start_ts, end_ts) VALUES ('d', 'x', 9);"
        "INSERT INTO presence (day, start_ts, end_ts) VALUES ('d', 3, 4.25);");
  }
  // Only the row written through the API converts. The other rows are skipped silently instead of
  // failing the read.
  const auto spans = store->spans_for_day("d");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].title, "good");
  EXPECT_EQ(store->span_count_for_day("d"), 5);  // unreadable rows still count
  const auto presence = store->presence_for_day("d");
  ASSERT_EQ(presence.size(), 1u);
  // The presence rows with a text start or a real end are skipped as well.
  EXPECT_EQ(presence[0].start_ts, 1);
}

// Makes every insert into the table fail with a run-time error that is not a constraint.
std::string failing_inserts_on(const std::string& table) {
  // Runs before each insert. The sum() overflow makes the statement fail at run time with an error
  // that is not a constraint violation, so the store must report failed, not refused.
  return "CREATE TRIGGER failing_" + table + " BEFORE INSERT ON " + table +
         " BEGIN SELECT sum(v) FROM (SELECT 9223372036854775807 AS v UNION ALL SELECT 1); END;";
}

TEST_F(StoreTest, InsertsTellWrittenRefusedAndFailed) {
  auto store = open();
  // Written means a new row. Refused means the web uniqueness rule rejected it, here because the
  // key and start match the row before.
  EXPECT_EQ(store->insert_span("d", "web", "page", "web::x.org", 50, 60050), WriteOutcome::written);
  EXPECT_EQ(store->insert_span("d", "web", "again", "web::x.org", 50, 60099), WriteOutcome::refused);
  // The same key and start with an app other than web is written, so the uniqueness binds only web
  // rows.
  EXPECT_EQ(store->insert_span("d", "Editor", "a", "web::x.org", 50, 60050), WriteOutcome::written);
  EXPECT_EQ(store->insert_presence("d", 1, 60001), WriteOutcome::written);
  {
    Raw raw(db_file());
    raw.exec(failing_inserts_on("spans") + failing_inserts_on("presence"));
  }
  EXPECT_EQ(store->insert_span("d", "Editor", "b", "editor::b", 70000, 130000), WriteOutcome::failed);
  // The trigger runs before the constraint check, so even the insert that was refused earlier now
  // reports failed.
  EXPECT_EQ(store->insert_span("d", "web", "again", "web::x.org", 50, 60099), WriteOutcome::failed);
  EXPECT_EQ(store->insert_presence("d", 70000, 130000), WriteOutcome::failed);
  // No failed insert wrote anything: the two spans and one presence row from before are all that
  // remain.
  EXPECT_EQ(store->span_count_for_day("d"), 2);
  EXPECT_EQ(store->presence_for_day("d").size(), 1u);

  // The table dropped by another connection: the first insert meets the changed schema as it
  // runs, the second cannot be prepared. Neither is a refusal.
  {
    Raw raw(db_file());
    raw.exec("DROP TABLE spans");
  }
  EXPECT_EQ(store->insert_span("d", "Editor", "c", "editor::c", 70000, 130000), WriteOutcome::failed);
  EXPECT_EQ(store->insert_span("d", "Editor", "c", "editor::c", 70000, 130000), WriteOutcome::failed);
}

// Overwrites pages first..last (from 1; the file's last page when last is 0) with garbage, and
// moves the change counter so that the store's connection reads the file again. The file's
// page count.
std::size_t damage_pages(const fs::path& file, std::size_t first, std::size_t last = 0) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  unsigned char header[100];
  f.read(reinterpret_cast<char*>(header), sizeof header);
  // Bytes 16 and 17 of the header hold the page size big-endian, and the value 1 stands for 65536;
  // e.g. the bytes 16 and 0 give 4096.
  const std::size_t page = header[16] * 256u + header[17] == 1 ? 65536u : header[16] * 256u + header[17];
  // Computed before the overwrite and returned, so callers can check that the file spans enough
  // pages.
  const std::size_t pages = static_cast<std::size_t>(fs::file_size(file)) / page;
  if (last == 0) last = pages;
  // Pages are numbered from 1, so page n starts at (n - 1) * page bytes.
  f.seekp(static_cast<std::streamoff>((first - 1) * page));
  f << std::string((last - first + 1) * page, '\xA5');
  // Byte 27 is the low byte of the four-byte change counter at offset 24. Changing it makes the
  // other connection reread the file instead of using its cache; a wrap from 255 to 0 still counts
  // as a change.
  f.seekp(27);
  f.put(static_cast<char>(header[27] + 1));
  return pages;
}

TEST_F(StoreTest, ListReadsAndLookupsFailOnDamagedPages) {
  auto store = open();
  // Writes a settings row, so the bridge key lookup has a row to read.
  store->set_bridge_key("k");
  {
    Raw raw(db_file());
    std::string sql = "BEGIN;";
    // Two hundred rows in every table spread the data over many pages, all written in one
    // transaction.
    for (int i = 0; i < 200; ++i) {
      const std::string n = std::to_string(i);
      sql += "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES ('d', 'App', 'title " + n +
             "', 'k" + n + "', " + n + ", " + n + " + 60000);";
      sql += "INSERT INTO presence (day, start_ts, end_ts) VALUES ('d', " + n + ", " + n + " + 60000);";
      sql += draft_row("p" + n, "d", "pending", "5") + draft_row("u" + n, "d", "pushed", "5") +
             draft_row("a" + n, "d", "accepted", "5") + draft_row("r" + n, "d", "removed", "5");
      sql += "INSERT INTO rules VALUES ('k" + n + "', 'c', 1, 1);";
      sql += "INSERT INTO llm_assignments VALUES ('d', 'k" + n + "', 'c', 0.9, 1);";
      sql += "INSERT INTO llm_skips VALUES ('d', 'k" + n + "', 5, 1);";
    }
    raw.exec(sql + "COMMIT;");
  }
  // Every page but the first (the schema) overwritten.
  ASSERT_GT(damage_pages(db_file(), 2), 20u);
  // Page 1 holds the schema and stays intact, so every statement still prepares. The failure comes
  // at the first step and carries the "run ... query" context plus SQLite's malformed-image
  // message.
  const std::string malformed = ": database disk image is malformed";
  // reconcile_pushed_drafts fails at its first read, the pushed ids query.
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"run spans query", [&] { store->spans_for_day("d"); }},
      {"run presence query", [&] { store->presence_for_day("d"); }},
      {"run drafts query", [&] { store->drafts_for_day("d"); }},
      {"run resolved keys query", [&] { store->resolved_signal_keys("d"); }},
      {"run resolved windows query", [&] { store->resolved_windows("d"); }},
      {"run pushed ids query", [&] { store->reconcile_pushed_drafts("d", {}); }},
      {"run rule query", [&] { store->rules_for_keys({"k7"}); }},
      {"run llm assignment query", [&] { store->llm_assignments_for_keys("d", {"k7"}); }},
      {"run llm skip query", [&] { store->llm_skips_for_keys("d", {"k7"}); }},
      {"run bridge key query", [&] { store->bridge_key(); }},
  };
  // Each read is expected to throw; a read that returns is recorded as a failure, and the loop
  // goes on to the next read.
  for (const auto& [text, read] : reads) {
    try {
      read();
      ADD_FAILURE() << text << ": no failure";
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), text + malformed);
    }
  }
}

TEST_F(StoreTest, PresenceByDayInStartOrder) {
  auto store = open();
  store->insert_presence("d", 300, 400);
  store->insert_presence("d", 100, 200);
  store->insert_presence("e", 0, 1);
  // Only day d comes back, ordered by start even though the rows were inserted in the opposite
  // order.
  const auto p = store->presence_for_day("d");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].start_ts, 100);
  EXPECT_EQ(p[0].end_ts, 200);
  EXPECT_EQ(p[1].start_ts, 300);
}

TEST_F(StoreTest, BridgeKeyIsStoredAsDigest) {
  auto store = open();
  // With no settings row yet, the key reads as nullopt.
  EXPECT_EQ(store->bridge_key(), std::nullopt);
  store->set_bridge_key("secret");
  // The stored form carries a sha256: prefix followed by a hex digest of the key.
  EXPECT_EQ(store->bridge_key(), "sha256:2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
  // An empty key is digested too, so it still reads back as a value rather than as no key.
  store->set_bridge_key("");
  EXPECT_EQ(store->bridge_key(), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Raw raw(db_file());
  // Setting the key again replaces the one settings row, and the key's plain text appears nowhere
  // in the table.
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM settings"), 1);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM settings WHERE value LIKE '%secret%'"), 0);
}

TEST_F(StoreTest, LegacyPlainBridgeKeyIsReturnedUntilReplaced) {
  auto store = open();
  Raw raw(db_file());
  // A value without the digest prefix is returned exactly as stored.
  raw.exec("INSERT INTO settings VALUES ('bridgeKey', 'plain-old')");
  EXPECT_EQ(store->bridge_key(), "plain-old");
  // Setting the same key rewrites it in digest form.
  store->set_bridge_key("plain-old");
  EXPECT_EQ(store->bridge_key()->rfind("sha256:", 0), 0u);

  // A blob value reads as no key, while an empty text value reads back as an empty string.
  raw.exec("UPDATE settings SET value = X'00ff' WHERE key = 'bridgeKey'");
  EXPECT_EQ(store->bridge_key(), std::nullopt);
  raw.exec("UPDATE settings SET value = '' WHERE key = 'bridgeKey'");
  EXPECT_EQ(store->bridge_key(), "");
}

// ---- Rules, AI assignments, skips ---------------------------------------------------------

TEST_F(StoreTest, RuleUpsertCountsHitsAndKeepsLastCandidate) {
  auto store = open();
  // Each upsert on the same key adds a hit and takes the latest candidate and last-used value:
  // three calls give hits 3, candidate B and last_used 3.
  store->upsert_rule("k", "A", 1);
  store->upsert_rule("k", "B", 2);
  store->upsert_rule("k", "B", 3);
  store->upsert_rule("other", "C", 4);
  Raw raw(db_file());
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM rules WHERE signal_key = 'k'"), 1);
  EXPECT_EQ(raw.count("SELECT hits FROM rules WHERE signal_key = 'k'"), 3);
  EXPECT_EQ(raw.count("SELECT last_used FROM rules WHERE signal_key = 'k'"), 3);

  // An empty key list yields an empty map.
  EXPECT_TRUE(store->rules_for_keys({}).empty());
  // Matching is case-sensitive, missing keys are left out, and a repeated key gives one entry.
  const auto rules = store->rules_for_keys({"k", "K", "missing", "k"});
  EXPECT_EQ(rules, (std::unordered_map<std::string, std::string>{{"k", "B"}}));
}

TEST_F(StoreTest, AiAssignmentsAreScopedToTheirDay) {
  auto store = open();
  // Within one save the later entry for a repeated key wins, so j ends as C at 0.75. The second
  // save replaces k's entry for the day.
  store->save_llm_assignments("d1", {{"k", "A", 0.25}, {"j", "B", 0.5}, {"j", "C", 0.75}}, 10);
  store->save_llm_assignments("d1", {{"k", "D", 0.125}}, 20);
  const auto d1 = store->llm_assignments_for_keys("d1", {"k", "j", "x"});
  EXPECT_EQ(d1.size(), 2u);
  EXPECT_EQ(d1.at("k"), (std::pair<std::string, double>{"D", 0.125}));
  EXPECT_EQ(d1.at("j"), (std::pair<std::string, double>{"C", 0.75}));
  // Assignments are looked up per day, so another day sees none.
  EXPECT_TRUE(store->llm_assignments_for_keys("d2", {"k", "j"}).empty());

  Raw raw(db_file());
  // Planted raw: an integer confidence, a text confidence and a blob candidate.
  raw.exec(
      "INSERT INTO llm_assignments VALUES ('d3', 'int', 'A', 1, 0);"
      "INSERT INTO llm_assignments VALUES ('d3', 'txt', 'A', 'high', 0);"
      "INSERT INTO llm_assignments VALUES ('d3', 'blob', X'41', 0.5, 0);");
  // Only the integer confidence converts, and it is read as a double; the other two rows are left
  // out.
  const auto d3 = store->llm_assignments_for_keys("d3", {"int", "txt", "blob"});
  ASSERT_EQ(d3.size(), 1u);
  EXPECT_EQ(d3.at("int").second, 1.0);
}

TEST_F(StoreTest, SkipsAreReplacedAndUnreadableOnesLeftOut) {
  auto store = open();
  store->save_llm_skips("d", {{"k", 5}}, 10);
  // Saving updates the keys it names and adds new ones, stamping each with the call's timestamp: k
  // becomes 9 at 20.
  store->save_llm_skips("d", {{"k", 9}, {"j", 1}}, 20);
  // An empty list changes nothing, so neither row takes timestamp 30.
  store->save_llm_skips("d", {}, 30);
  const auto skips = store->llm_skips_for_keys("d", {"k", "j"});
  EXPECT_EQ(skips.at("k"), (std::pair<std::int64_t, std::int64_t>{9, 20}));
  EXPECT_EQ(skips.at("j"), (std::pair<std::int64_t, std::int64_t>{1, 20}));
  EXPECT_TRUE(store->llm_skips_for_keys("other", {"k"}).empty());

  Raw raw(db_file());
  // A real minutes value does not convert, so that row is left out of the result.
  raw.exec("INSERT INTO llm_skips VALUES ('d', 'real', 1.5, 0)");
  EXPECT_EQ(store->llm_skips_for_keys("d", {"real", "k"}).count("real"), 0u);
}

// ---- Failures that reach the caller ---------------------------------------------------------

TEST_F(StoreTest, FailedReadThrowsAndStoreStaysUsable) {
  auto store = open();
  store->insert_span("d", "a", "t", "k", 1, 2);
  {
    Raw raw(db_file());
    // Both tables are dropped from another connection while the store stays open.
    raw.exec("DROP TABLE drafts; DROP TABLE rules;");
  }
  // Any statement makes the connection notice the changed schema.
  EXPECT_EQ(store->span_count_for_day("d"), 1);

  // Each failing call must throw a StoreError whose text is its context followed by SQLite's
  // message about the missing drafts table.
  const auto expect_error = [](auto&& call, const std::string& text) {
    try {
      call();
      ADD_FAILURE() << "no failure for " << text;
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), text + ": no such table: drafts") << e.what();
    }
  };
  // These reads fail when their statement is prepared, so the context names the prepare step.
  expect_error([&] { store->drafts_for_day("d"); }, "prepare drafts query");
  expect_error([&] { store->resolved_signal_keys("d"); }, "prepare resolved keys query");
  expect_error([&] { store->resolved_windows("d"); }, "prepare resolved windows query");
  expect_error([&] { store->reconcile_pushed_drafts("d", {}); }, "prepare pushed ids query");
  try {
    // Even an empty key list prepares the rule query, so the call fails on the missing table.
    store->rules_for_keys({});
    ADD_FAILURE() << "rules lookup did not fail";
  } catch (const StoreError& e) {
    EXPECT_EQ(std::string(e.what()), "prepare rule query: no such table: rules");
  }

  // Writes fail with what they were writing, a status change before it writes anything,
  // and the lock is free for every thread.
  expect_error([&] { store->mark_drafts_pushed({"x"}); }, "mark drafts pushed");
  expect_error([&] { store->replace_pending_drafts("d", {draft("x", "d", 1)}); }, "save drafts");
  // Setting a status looks the draft up first, so the call fails while preparing that lookup,
  // before any write.
  expect_error([&] { store->set_draft_status("x", "accepted"); }, "prepare draft lookup query");
  std::size_t spans = 0;
  // This read runs on another thread after the failures. If a failing call had left the store's
  // lock held, it would block and join would not return.
  std::thread other([&] { spans = store->spans_for_day("d").size(); });
  other.join();
  EXPECT_EQ(spans, 1u);
}

// A write asked for inside a read transaction writes nothing and says why: run, it would
// upgrade the read's shared lock at that statement, where a write transaction takes the file
// before anything else. A read transaction inside a write transaction joins it.
TEST_F(StoreTest, AWriteInsideAReadTransactionIsRefused) {
  auto store = open();
  // Each write is named by the context its refusal carries.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"save rule", [&] { store->upsert_rule("k", "c1", 1); }},
      {"save span", [&] { store->insert_span("d", "a", "t", "k", 1, 2); }},
      {"save presence", [&] { store->insert_presence("d", 1, 2); }},
      {"save drafts", [&] { store->replace_pending_drafts("d", {draft("x", "d", 1)}); }},
  };
  for (const auto& [what, write] : writes) {
    try {
      // The read runs first and holds the read transaction when the write is asked for.
      store->read_transaction("run spans query", [&] {
        store->spans_for_day("d");
        write();
      });
      ADD_FAILURE() << what << " ran inside a read transaction";
    } catch (const StoreError& e) {
      // The refusal carries the write's own context, not the transaction's.
      EXPECT_EQ(std::string(e.what()), what + ": a write inside a read transaction");
    }
  }
  Raw raw(db_file());
  const std::string all = "SELECT (SELECT COUNT(*) FROM rules) + (SELECT COUNT(*) FROM spans) + "
                          "(SELECT COUNT(*) FROM presence) + (SELECT COUNT(*) FROM drafts)";
  // None of the writes reached the file: all four tables are empty.
  EXPECT_EQ(raw.count(all), 0);

  // Each refusal ended its read transaction; reads join a write transaction and see its rows.
  std::size_t rules_seen = 0;
  // The rule is still uncommitted when the nested read runs, yet the read sees it, so the read
  // joined the write transaction.
  store->write_transaction("save rule", [&] {
    store->upsert_rule("k", "c1", 1);
    store->read_transaction("run rule query", [&] { rules_seen = store->rules_for_keys({"k"}).size(); });
  });
  EXPECT_EQ(rules_seen, 1u);
  // Once the write transaction ends, the row is visible to the other connection.
  EXPECT_EQ(raw.count(all), 1);
}

// ---- Drafts -------------------------------------------------------------------------

TEST_F(StoreTest, DraftsForDayOrdersByDurationPendingFirst) {
  auto store = open();
  // A day with no drafts gives an empty list.
  EXPECT_TRUE(store->drafts_for_day("d").empty());
  store->replace_pending_drafts(
      "d", {draft("p30", "d", 30), draft("x45", "d", 45), draft("p45", "d", 45), draft("other", "e", 60)});
  // x45 becomes pushed, and pushed rows are still listed.
  store->mark_drafts_pushed({"x45"});
  Raw raw(db_file());
  raw.exec(draft_row("acc", "d", "accepted", "90") + draft_row("dis", "d", "dismissed", "90") +
           draft_row("rem", "d", "removed", "90"));
  // Accepted, dismissed and removed rows are not listed, and the draft carrying day e does not
  // show on d. Longer drafts come first, and at equal durations the pending one precedes the
  // pushed one: 45 (p45), 45 (x45), 30 (p30).
  EXPECT_EQ(ids_of(store->drafts_for_day("d")), (std::vector<std::string>{"p45", "x45", "p30"}));
}

TEST_F(StoreTest, DraftRoundTripsThroughTheStore) {
  auto store = open();
  Draft d = draft("id1", "d", 42);
  // A confidence exactly representable in binary, so its text form round-trips.
  d.confidence = 0.875;
  // A repeated key is kept, and so is the order.
  d.signal_keys = {"a", "b", "a"};
  d.evidence = {{"App", "Quote \" and\nline", 40}, {"web", "日本語", 2}};
  store->replace_pending_drafts("d", {d});
  const auto back = store->drafts_for_day("d");
  ASSERT_EQ(back.size(), 1u);
  // Comparing the JSON of both lists checks every field at once.
  EXPECT_EQ(write_drafts_json(back), write_drafts_json({d}));

  // The columns hold the same texts as the reply.
  Raw raw(db_file());
  // The raw column holds exactly the writer's text, duplicates included.
  EXPECT_EQ(raw.text("SELECT signal_keys FROM drafts"), R"(["a","b","a"])");
  EXPECT_EQ(raw.text("SELECT evidence FROM drafts"), write_evidence_json(d.evidence));
}

TEST_F(StoreTest, DamagedDraftColumns) {
  auto store = open();
  Raw raw(db_file());
  // Rows with a real duration, a keys list holding a number, evidence with a repeated app key, and
  // a pushed row whose confidence is the integer 1.
  raw.exec(draft_row("frac", "d", "pending", "1.5") + draft_row("good", "d", "pending", "10") +
           draft_row("keys", "d", "pending", "5", "1000", "0", "'[\"a\", 1]'", "'[]'") +
           draft_row("ev", "d", "pending", "4", "1000", "0", "'[\"a\"]'",
                     "'[{\"app\":\"a\",\"app\":\"b\",\"title\":\"t\",\"minutes\":1}]'") +
           draft_row("int-conf", "d", "pushed", "3") +
           "UPDATE drafts SET confidence = 1 WHERE id = 'int-conf';");
  const auto drafts = store->drafts_for_day("d");
  // The row with a real duration is dropped entirely. The others come in duration order 10, 5, 4,
  // 3.
  EXPECT_EQ(ids_of(drafts), (std::vector<std::string>{"good", "keys", "ev", "int-conf"}));
  // A keys column that does not read as a list of strings becomes an empty list, and the row
  // stays.
  EXPECT_TRUE(drafts[1].signal_keys.empty());
  // Evidence that does not read becomes empty without affecting that row's readable keys.
  EXPECT_TRUE(drafts[2].evidence.empty());
  EXPECT_EQ(drafts[2].signal_keys, std::vector<std::string>{"a"});
  // An integer confidence converts to the double 1.0.
  EXPECT_EQ(drafts[3].confidence, 1.0);
}

TEST_F(StoreTest, MarkPushedAndDeleteRemovedRespectStatus) {
  auto store = open();
  store->replace_pending_drafts("d", {draft("p", "d", 1), draft("q", "d", 1)});
  Raw raw(db_file());
  raw.exec(draft_row("acc", "d", "accepted", "1") + draft_row("rem", "d", "removed", "1"));
  // Only pending rows become pushed: the accepted row keeps its status, an unknown id is ignored,
  // and an empty list changes nothing.
  store->mark_drafts_pushed({"p", "acc", "missing"});
  store->mark_drafts_pushed({});
  EXPECT_EQ(raw.text("SELECT status FROM drafts WHERE id = 'p'"), "pushed");
  EXPECT_EQ(raw.text("SELECT status FROM drafts WHERE id = 'q'"), "pending");
  EXPECT_EQ(raw.text("SELECT status FROM drafts WHERE id = 'acc'"), "accepted");

  // Only rows in removed status are deleted, whatever ids are passed.
  store->delete_removed_drafts({"p", "q", "acc", "rem", "missing"});
  EXPECT_EQ(raw.names("SELECT id FROM drafts"), (std::set<std::string>{"p", "q", "acc"}));
}

TEST_F(StoreTest, SetDraftStatus) {
  auto store = open();
  Raw raw(db_file());
  // A removed row with two keys, and a pending row whose keys column holds an object instead of a
  // list.
  raw.exec(draft_row("rem", "d", "removed", "1", "1000", "0", "'[\"k1\",\"k2\"]'") +
           draft_row("bad", "d", "pending", "1", "1000", "0", "'{\"k\":1}'"));
  // An unknown id gives nullopt and writes no row.
  EXPECT_EQ(store->set_draft_status("missing", "accepted"), std::nullopt);
  EXPECT_EQ(raw.count("SELECT COUNT(*) FROM drafts"), 2);

  // The status is set whatever it was before, and the call returns the draft's candidate id and
  // keys.
  const auto found = store->set_draft_status("rem", "accepted");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, "c-rem");
  EXPECT_EQ(found->second, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(raw.text("SELECT status FROM drafts WHERE id = 'rem'"), "accepted");

  // A keys column that does not read still lets the status change, and the keys come back empty.
  const auto bad = store->set_draft_status("bad", "dismissed");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->first, "c-bad");
  EXPECT_TRUE(bad->second.empty());
}

TEST_F(StoreTest, ResolvedKeysAndWindows) {
  auto store = open();
  Raw raw(db_file());
  // Accepted and dismissed rows of day d with varied end and keys values. a5 has a text end, p is
  // pending, and o belongs to another day.
  raw.exec(draft_row("a1", "d", "accepted", "15", "600000", "0", "'[\"k\",\"j\"]'") +
           draft_row("a2", "d", "dismissed", "10", "600000", "600000", "'[\"k\"]'") +
           draft_row("a3", "d", "accepted", "10", "600000", "900000", "'[]'") +
           draft_row("a4", "d", "accepted", "0", "600000", "0", "'nope'") +
           draft_row("a5", "d", "accepted", "10", "600000", "'x'", "'[\"z\"]'") +
           draft_row("p", "d", "pending", "10", "600000", "0", "'[\"p\"]'") +
           draft_row("o", "other", "accepted", "10", "600000", "0", "'[\"o\"]'"));

  auto keys = store->resolved_signal_keys("d");
  std::sort(keys.begin(), keys.end());
  // The keys of the day's resolved rows are joined with duplicates: j and k from a1, k from a2, z
  // from a5. a3 has none, a4's keys do not read, and p and o are not resolved on d.
  EXPECT_EQ(keys, (std::vector<std::string>{"j", "k", "k", "z"}));

  // Windows are built only where start and end both convert, so a5 contributes keys but no window.
  auto windows = store->resolved_windows("d");
  ASSERT_EQ(windows.size(), 4u);  // a5's end does not convert
  // Sorting by candidate id puts a1 to a4 in order, because each candidate id is 'c-' plus the row
  // id.
  std::sort(windows.begin(), windows.end(),
            [](const ResolvedWindow& x, const ResolvedWindow& y) { return x.candidate_id < y.candidate_id; });
  EXPECT_EQ(windows[0].end_ts, 600000 + 15 * 60000);  // end 0
  EXPECT_EQ(windows[1].end_ts, 600000 + 10 * 60000);  // end equal to start
  EXPECT_EQ(windows[2].end_ts, 900000);               // end after start
  EXPECT_EQ(windows[3].end_ts, 600000);               // end 0, no duration
  // a4's keys column does not read, so its window has no keys.
  EXPECT_TRUE(windows[3].signal_keys.empty());
  EXPECT_EQ(windows[0].signal_keys, (std::vector<std::string>{"k", "j"}));
}

TEST_F(StoreTest, ReplacePendingDraftsOnlyTouchesTheDaysPendingRows) {
  auto store = open();
  store->replace_pending_drafts("d", {draft("a", "d", 1), draft("b", "d", 1)});
  store->replace_pending_drafts("e", {draft("e1", "e", 1)});
  // An empty replacement deletes the day's pending rows and reports nothing left unwritten.
  EXPECT_TRUE(store->replace_pending_drafts("d", {}).empty());
  EXPECT_TRUE(store->drafts_for_day("d").empty());
  // Replacing day d leaves day e's pending row untouched.
  EXPECT_EQ(ids_of(store->drafts_for_day("e")), std::vector<std::string>{"e1"});

  // The draft's own day and status are written.
  Draft odd = draft("odd", "e", 2, "pushed");
  // Although passed under day d, the draft lands on day e with pushed status.
  store->replace_pending_drafts("d", {odd});
  const auto e = store->drafts_for_day("e");
  ASSERT_EQ(e.size(), 2u);
  // odd comes first on e because its 2 minutes outlast e1's 1.
  EXPECT_EQ(e[0].id, "odd");
  EXPECT_EQ(e[0].status, "pushed");

  // A confidence that is not a number cannot be stored.
  Draft nan = draft("nan", "d", 3);
  nan.confidence = std::nan("");
  // It is reported as left unwritten, so the generator does not offer it.
  EXPECT_EQ(store->replace_pending_drafts("d", {nan, draft("fine", "d", 1)}), std::vector<std::string>{"nan"});
  // The other draft in the same call is still written.
  EXPECT_EQ(ids_of(store->drafts_for_day("d")), std::vector<std::string>{"fine"});
}

TEST_F(StoreTest, ReplacePendingDraftsKeepsTheUsersDecisions) {
  auto store = open();
  Raw raw(db_file());
  // One row in each of the four non-pending statuses.
  raw.exec(draft_row("acc", "d", "accepted", "7") + draft_row("dis", "d", "dismissed", "7") +
           draft_row("push", "d", "pushed", "7") + draft_row("rem", "d", "removed", "7"));

  const auto skipped = store->replace_pending_drafts(
      "d", {draft("push", "d", 20), draft("acc", "d", 20), draft("new", "d", 20), draft("dis", "d", 20),
            draft("rem", "d", 20)});
  // Accepted and dismissed drafts are not overwritten. Their ids come back, in input order, as
  // left unwritten.
  EXPECT_EQ(skipped, (std::vector<std::string>{"acc", "dis"}));

  // The accepted row keeps its duration of 7 and its own candidate id, not the replacement's
  // values.
  EXPECT_EQ(raw.text("SELECT status || ':' || duration_min || ':' || candidate_id FROM drafts WHERE id = 'acc'"),
            "accepted:7:c-acc");
  EXPECT_EQ(raw.text("SELECT status || ':' || duration_min FROM drafts WHERE id = 'dis'"), "dismissed:7");
  // Pushed and removed rows are replaced by the new pending values with duration 20.
  EXPECT_EQ(raw.text("SELECT status || ':' || duration_min FROM drafts WHERE id = 'push'"), "pending:20");
  EXPECT_EQ(raw.text("SELECT status || ':' || duration_min FROM drafts WHERE id = 'rem'"), "pending:20");
  EXPECT_EQ(raw.text("SELECT status FROM drafts WHERE id = 'new'"), "pending");

  auto keys = store->resolved_signal_keys("d");
  // Only acc and dis stay resolved, each with the single key from draft_row's default keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a"}));
}

TEST_F(StoreTest, ReconcilePushedDrafts) {
  auto store = open();
  Raw raw(db_file());
  // Two pushed rows, a removed one, a pending one, and a pushed row on another day.
  raw.exec(draft_row("p1", "d", "pushed", "1") + draft_row("p2", "d", "pushed", "1") +
           draft_row("old", "d", "removed", "1") + draft_row("pe", "d", "pending", "1") +
           draft_row("x", "other", "pushed", "1"));

  // Pushed rows of the day whose id is not in the list become removed. The result lists every
  // removed id of the day, so old appears although it was already removed.
  auto removed = store->reconcile_pushed_drafts("d", {"p1", "p2"});
  EXPECT_EQ(removed, std::vector<std::string>{"old"});

  // Ids match case-sensitively, so P2 does not keep p2.
  removed = store->reconcile_pushed_drafts("d", {"p1", "P2"});
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"old", "p2"}));

  // An empty list removes every pushed row of the day.
  removed = store->reconcile_pushed_drafts("d", {});
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"old", "p1", "p2"}));
  // Pending rows and rows of other days are left as they were.
  EXPECT_EQ(raw.text("SELECT status FROM drafts WHERE id = 'pe'"), "pending");
  EXPECT_EQ(raw.text("SELECT status FROM drafts WHERE id = 'x'"), "pushed");
}

TEST_F(StoreTest, ReconcileFailsWhenTheRemovedIdsReadFails) {
  auto store = open();
  {
    // A covering index that only the removed-ids read can use, on a page of its own, damaged:
    // the pushed-ids read still works (p1 is kept, nothing is marked), the removed-ids read
    // cannot step.
    Raw raw(db_file());
    // The partial index covers exactly the columns the removed-ids read needs, so only that read
    // uses it.
    raw.exec(draft_row("p1", "d", "pushed", "1") + draft_row("old", "d", "removed", "1") +
             "CREATE INDEX removed_ids ON drafts(day, status, id) WHERE status = 'removed';");
    const auto root =
        static_cast<std::size_t>(raw.count("SELECT rootpage FROM sqlite_master WHERE name = 'removed_ids'"));
    ASSERT_GT(root, 1u);
    // Only that one page is overwritten.
    damage_pages(db_file(), root, root);
  }
  try {
    store->reconcile_pushed_drafts("d", {"p1"});
    ADD_FAILURE() << "no failure";
  } catch (const StoreError& e) {
    // The failure carries the removed-ids context, which shows that the earlier pushed-ids read
    // got through.
    EXPECT_EQ(std::string(e.what()), "run removed ids query: database disk image is malformed");
  }
}

// ---- JSON forms ---------------------------------------------------------------------

TEST(DraftJson, CompactInDeclaredOrder) {
  // An empty list is written as an empty array.
  EXPECT_EQ(write_drafts_json({}), "[]");
  Draft d;
  d.id = "2024-05-01:c1";
  d.day = "2024-05-01";
  d.candidate_id = "c1";
  d.start_ts = -5;
  d.end_ts = 1714550400000;
  d.duration_min = 30;
  d.confidence = 0.5;
  d.source = "rule";
  d.status = "pending";
  d.signal_keys = {"app:x", "web::y.org"};
  d.evidence = {{"Editor", "main.cpp", 30}};
  // Compact output with no spaces, fields in declared order under camelCase names, and negative
  // and 13-digit integers written in full.
  EXPECT_EQ(write_drafts_json({d}),
            R"([{"id":"2024-05-01:c1","day":"2024-05-01","candidateId":"c1","startTs":-5,"endTs":1714550400000,)"
            R"("durationMin":30,"confidence":0.5,"source":"rule","status":"pending",)"
            R"("signalKeys":["app:x","web::y.org"],"evidence":[{"app":"Editor","title":"main.cpp","minutes":30}]}])");

  Draft empty;
  empty.confidence = 1.0;
  // Default strings and numbers still appear in every object, and a whole-number confidence keeps
  // its ".0".
  EXPECT_EQ(write_drafts_json({empty, empty}),
            R"([{"id":"","day":"","candidateId":"","startTs":0,"endTs":0,"durationMin":0,"confidence":1.0,)"
            R"("source":"","status":"","signalKeys":[],"evidence":[]},)"
            R"({"id":"","day":"","candidateId":"","startTs":0,"endTs":0,"durationMin":0,"confidence":1.0,)"
            R"("source":"","status":"","signalKeys":[],"evidence":[]}])");
  EXPECT_EQ(write_signal_keys_json({}), "[]");
  EXPECT_EQ(write_evidence_json({}), "[]");
}

TEST(DraftJson, Confidence) {
  // Each value is paired with the text expected for it inside the drafts JSON.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {0.39905357921110157, "0.3990535792111016"},  // shortest form, not just one that reads back
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    Draft d;
    d.confidence = c.value;
    const std::string json = write_drafts_json({d});
    // The trailing comma in the search stops a match on the prefix of a longer number.
    EXPECT_NE(json.find(std::string("\"confidence\":") + c.text + ","), std::string::npos) << json;
    // For finite values the expected text must parse back to exactly the same double, so the
    // shortest form loses nothing.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.value);
    }
  }
}

TEST(DraftJson, StringEscaping) {
  const std::vector<EvidenceItem> items = {{"a\"b\\c/d", "tab\there\nnl\r\b\f\x01\x1f", -3},
                                           {"Ελληνικά", "日本語 ✓", 0}};
  EXPECT_EQ(write_evidence_json(items),
            "[{\"app\":\"a\\\"b\\\\c/d\",\"title\":\"tab\\there\\nnl\\r\\b\\f\\u0001\\u001f\",\"minutes\":-3},"
            "{\"app\":\"Ελληνικά\",\"title\":\"日本語 ✓\",\"minutes\":0}]");
  // Signal keys use the same string escaping.
  EXPECT_EQ(write_signal_keys_json({"x\"", "é"}), "[\"x\\\"\",\"é\"]");
}

// The tree-based form the writers must reproduce byte for byte.
json::OrderedJson reference_signal_keys(const std::vector<std::string>& keys) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& k : keys) arr.push_back(k);
  return arr;
}

json::OrderedJson reference_evidence(const std::vector<EvidenceItem>& items) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& e : items) {
    json::OrderedJson o = json::OrderedJson::object();
    o["app"] = e.app;
    o["title"] = e.title;
    o["minutes"] = e.minutes;
    arr.push_back(std::move(o));
  }
  return arr;
}

// The whole drafts list is built as a tree and written by json::write, and that output is the
// byte-for-byte target.
std::string reference_drafts_json(const std::vector<Draft>& drafts) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& d : drafts) {
    json::OrderedJson o = json::OrderedJson::object();
    o["id"] = d.id;
    o["day"] = d.day;
    o["candidateId"] = d.candidate_id;
    o["startTs"] = d.start_ts;
    o["endTs"] = d.end_ts;
    o["durationMin"] = d.duration_min;
    // Non-finite confidences become JSON null, matching the writer's output for them.
    if (std::isfinite(d.confidence)) {
      o["confidence"] = d.confidence;
    } else {
      o["confidence"] = nullptr;
    }
    o["source"] = d.source;
    o["status"] = d.status;
    o["signalKeys"] = reference_signal_keys(d.signal_keys);
    o["evidence"] = reference_evidence(d.evidence);
    arr.push_back(std::move(o));
  }
  return json::write(arr);
}

// Random drafts whose texts mix plain ASCII, characters that need escaping, well-formed
// multi-byte UTF-8 and every kind of ill-formed sequence, with extreme numbers.
class RandomDrafts {
 public:
  // A fixed seed makes every run produce the same drafts, so a failing round can be reproduced.
  explicit RandomDrafts(std::uint64_t seed) : rng_(seed) {}

  std::string text() {
    std::string s;
    // One text in eight has 200 to 799 pieces and the rest 0 to 11, so empty texts also occur.
    const std::size_t pieces = pick(8) == 0 ? 200 + pick(600) : pick(12);  // some longer than a buffer
    for (std::size_t i = 0; i < pieces; ++i) piece(s);
    return s;
  }

  std::int64_t integer() {
    // Edge values: zero, small numbers on either side of a digit boundary, both int64 limits, one
    // above the minimum, and a 13-digit value.
    static constexpr std::int64_t edges[] = {0, 1, -1, 9, 10, -10, std::numeric_limits<std::int64_t>::max(),
                                             std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::min() + 1, 1714550400000};
    switch (pick(3)) {
      case 0: return edges[pick(std::size(edges))];
      case 1: return static_cast<std::int64_t>(rng_());
      // Shifting by 0 to 63 bits spreads the magnitudes, and any shift of at least one bit leaves
      // the value non-negative.
      default: return static_cast<std::int64_t>(rng_() >> pick(64));
    }
  }

  double real() {
    // Edge values: NaNs of both signs, the infinities, signed zeros, the smallest subnormal and
    // normal values, the largest finite values, and a set of powers of ten and fractions.
    static const double edges[] = {
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.0, -0.0,
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
        std::numeric_limits<double>::lowest(), 2.2250738585072009e-308, 1e21, 1e-7, 1e-5, 1e-4, 1e-3,
        1e15, 1e16, 1e17, 123456789012345678.0, 0.1, 0.5, 1.0, 1.5, 0.39905357921110157};
    switch (pick(4)) {
      case 0: return edges[pick(std::size(edges))];
      case 1: {
        const std::uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);  // any bit pattern: subnormals, NaNs, huge and tiny
        return d;
      }
      // Uniform in [0, 1).
      case 2: return std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
      // A mantissa in [1, 2) scaled by 2 to a power from -70 to 69, covering magnitudes far below
      // and far above one.
      default: return std::ldexp(std::uniform_real_distribution<double>(1.0, 2.0)(rng_), int(pick(140)) - 70);
    }
  }

  Draft draft() {
    Draft d;
    d.id = text();
    d.day = text();
    d.candidate_id = text();
    d.start_ts = integer();
    d.end_ts = integer();
    d.duration_min = integer();
    d.confidence = real();
    d.source = text();
    d.status = text();
    // Zero to three signal keys, and separately zero to three evidence items.
    for (std::size_t i = pick(4); i > 0; --i) d.signal_keys.push_back(text());
    for (std::size_t i = pick(4); i > 0; --i) d.evidence.push_back({text(), text(), integer()});
    return d;
  }

 private:
  // Reduces the generator's output modulo n; n must be nonzero.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // Appends one piece: a control byte, a printable ASCII byte, any byte at all, a fragment from
  // the table, or a run of 1 to 20 copies of one lowercase letter.
  void piece(std::string& s) {
    static const char* const fragments[] = {
        "\"", "\\", "/", "\x7f", "\b", "\t", "\n", "\f", "\r", "\x0b", "\x1f", "\\u0041",
        "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xEF\xBF\xBF", "\xEF\xBF\xBD", "\xED\x9F\xBF", "\xEE\x80\x80",
        "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "é", "日本語", "✓", "😀",
        // ill-formed: lone continuations, overlongs, surrogates, beyond U+10FFFF, truncations
        "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x80\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
        "\xF0\x80\x80\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80\x80",
        "\xFE", "\xFF", "\xC2", "\xE1\x80", "\xE1", "\xF1\x80\x80", "\xF1\x80", "\xF1"};
    switch (pick(5)) {
      case 0: s += static_cast<char>(pick(0x20)); break;                                    // control
      case 1: s += static_cast<char>(0x20 + pick(0x60)); break;                             // printable ASCII
      case 2: s += static_cast<char>(pick(256)); break;                                     // any byte
      case 3: s += fragments[pick(std::size(fragments))]; break;
      default: s.append(1 + pick(20), static_cast<char>('a' + pick(26))); break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(DraftJson, SameBytesAsTheTreeForm) {
  RandomDrafts random(20240501);
  // Round r builds r mod 7 drafts, so empty lists occur too. ASSERT stops at the first mismatching
  // round and names it.
  for (int round = 0; round < 300; ++round) {
    std::vector<Draft> drafts;
    for (std::size_t i = round % 7; i > 0; --i) drafts.push_back(random.draft());
    const std::string expected = reference_drafts_json(drafts);
    ASSERT_EQ(write_drafts_json(drafts), expected) << "round " << round;
    for (const auto& d : drafts) {
      // The evidence and key writers are also compared on their own, against the same reference
      // pieces.
      ASSERT_EQ(write_evidence_json(d.evidence), json::write(reference_evidence(d.evidence))) << "round " << round;
      ASSERT_EQ(write_signal_keys_json(d.signal_keys), json::write(reference_signal_keys(d.signal_keys)))
          << "round " << round;
    }
  }
}

// Accepted: objects with the three known keys in any order, or three-element arrays of app, title
// and minutes, with unknown keys skipped. Rejected: a repeated known key, a key in a different
// case, a wrong value type, minutes with a fraction, an exponent or ".0", minutes outside int64, a
// non-object element, and anything around the array other than JSON white space.
TEST(ColumnReaders, Evidence) {
  using Items = std::vector<EvidenceItem>;
  const struct {
    const char* text;
    std::optional<Items> expected;
  } cases[] = {
      {R"([{"app":"a","title":"t","minutes":5}])", Items{{"a", "t", 5}}},
      {R"([{"minutes":5,"title":"t","app":"a"}])", Items{{"a", "t", 5}}},
      {R"([["a","t",5],{"app":"b","title":"u","minutes":-1}])", Items{{"a", "t", 5}, {"b", "u", -1}}},
      {R"([{"app":"a","title":"t","minutes":5,"extra":{"deep":[1,null]}}])", Items{{"a", "t", 5}}},
      // Other keys are skipped with their values, repeated or not, whatever they hold.
      {R"([{"x":1,"app":"a","x":"y","title":"t","minutes":5,"x":[]}])", Items{{"a", "t", 5}}},
      {R"([{"app":"a","title":"t","minutes":5,"extra":{"k":1,"k":{"app":1,"app":2}}}])", Items{{"a", "t", 5}}},
      {" \t\r\n[] \n", Items{}},
      {R"([{"app":"a","title":"t","minutes":9223372036854775807}])", Items{{"a", "t", INT64_MAX}}},
      {R"([{"app":"a","title":"t","minutes":-9223372036854775808}])", Items{{"a", "t", INT64_MIN}}},
      {R"([{"app":"a","title":"t","minutes":9223372036854775808}])", std::nullopt},
      {R"([{"app":"a","title":"t"}])", std::nullopt},
      {R"([{"app":"a","title":"t","minutes":1.5}])", std::nullopt},
      {R"([{"app":"a","title":"t","minutes":1e2}])", std::nullopt},
      {R"([{"app":"a","title":"t","minutes":1.0}])", std::nullopt},
      {R"([{"app":"a","title":"t","minutes":"5"}])", std::nullopt},
      {R"([{"app":"a","app":"b","title":"t","minutes":5}])", std::nullopt},
      {R"([{"app":"a","title":"t","minutes":5,"title":"t"}])", std::nullopt},
      {R"([{"minutes":5,"app":"a","title":"t","minutes":5}])", std::nullopt},
      {R"([{"App":"a","title":"t","minutes":5}])", std::nullopt},
      {R"([{"app":1,"title":"t","minutes":5}])", std::nullopt},
      {R"([["a","t"]])", std::nullopt},
      {R"([["a","t",5,6]])", std::nullopt},
      {R"([["a","t",5.5]])", std::nullopt},
      {R"([{"app":"a","title":"t","minutes":5},null])", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"([true])", std::nullopt},
      {R"({"app":"a","title":"t","minutes":5})", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"[] x", std::nullopt},
      {"[][]", std::nullopt},
      {"\xC2\xA0[]", std::nullopt},  // NO-BREAK SPACE is not JSON white space
      {"\xEF\xBB\xBF[]", std::nullopt},  // nor is a byte-order mark
  };
  for (const auto& c : cases) {
    const auto got = read_evidence_list(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    // A rejected text has no items to compare, so the loop moves on once the presence of a result
    // matches.
    if (!got) continue;
    ASSERT_EQ(got->size(), c.expected->size()) << c.text;
    for (std::size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].app, (*c.expected)[i].app) << c.text;
      EXPECT_EQ((*got)[i].title, (*c.expected)[i].title) << c.text;
      EXPECT_EQ((*got)[i].minutes, (*c.expected)[i].minutes) << c.text;
    }
  }
}

TEST(ColumnReaders, SignalKeys) {
  using Keys = std::vector<std::string>;
  const struct {
    const char* text;
    std::optional<Keys> expected;
  } cases[] = {
      {R"(["b","a","b"])", Keys{"b", "a", "b"}},
      {" [ ] ", Keys{}},
      {R"(["a\u00e9\n"])", Keys{"a\xC3\xA9\n"}},
      {R"(["a",1])", std::nullopt},
      {R"(["a",null])", std::nullopt},
      {R"({"a":"b"})", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"(["a"],)", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_signal_key_list(c.text), c.expected) << c.text;

  const Keys round = {"x", "", "日本"};
  // Whatever the writer produces, including an empty key and non-ASCII text, reads back unchanged.
  EXPECT_EQ(read_signal_key_list(write_signal_keys_json(round)), round);
}

// ---- Day key ----------------------------------------------------------------------

class DayKeyTest : public ::testing::Test {
 protected:
  // The process's TZ is remembered so that TearDown can put it back, since each test below changes
  // it.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library pick up the restored zone, so later tests see the original local
    // time.
    tzset();
  }
  // Sets a POSIX TZ string and applies it at once, and day_key then uses it for local time.
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

struct DayCase {
  std::int64_t ts;
  const char* key;
};

// Runs day_key on each timestamp and names the zone and the timestamp in any failure.
void expect_days(const char* tz, std::initializer_list<DayCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(day_key(c.ts), c.key) << tz << " " << c.ts;
}

TEST_F(DayKeyTest, Utc) {
  zone("UTC0");
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
  // The key is the local calendar day of a millisecond timestamp: 86399999 is the last millisecond
  // of the epoch day, and 86400000 is the first of the next. Years 0 to 9999 have four digits,
  // larger years carry '+' and negative years '-'. Beyond the accepted range in either direction,
  // including both int64 limits, the key is empty.
  expect_days("UTC", {
                         {0, "1970-01-01"},
                         {-1, "1969-12-31"},
                         {86399999, "1970-01-01"},
                         {86400000, "1970-01-02"},
                         {1714521600000, "2024-05-01"},
                         {253402214400000, "9999-12-31"},
                         {253402300800000, "+10000-01-01"},
                         {-62167219200000, "0000-01-01"},
                         {-62167305600000, "-0001-12-31"},
                         {8210266790400000, "+262142-12-31"},
                         {8210266876800000, ""},
                         {-8334601228800000, "-262143-01-01"},
                         {-8334601228800000 - 1, ""},
                         {MAX, ""},
                         {MIN, ""},
                     });
}

TEST_F(DayKeyTest, FixedNegativeOffset) {
  zone("<-05>5");
  // In POSIX TZ strings a positive offset means west of UTC, so "<-05>5" is five hours behind.
  // Epoch 0 falls on the previous local day, and local midnight comes at 5 * 3600000 ms.
  expect_days("UTC-05:00", {
                               {0, "1969-12-31"},
                               {-1, "1969-12-31"},
                               {5 * 3600000 - 1, "1969-12-31"},
                               {5 * 3600000, "1970-01-01"},
                           });
}

TEST_F(DayKeyTest, DaylightSavingUsesTheOffsetInForce) {
  // New York rules, written out so no zone database is needed.
  zone("EST5EDT,M3.2.0,M11.1.0");
  // Each pair straddles a local midnight on both sides of a daylight saving change, so a key
  // computed with the wrong offset would land on the wrong day.
  expect_days("EST5EDT", {
                             {1710046800000, "2024-03-10"},      // midnight, standard time
                             {1710046800000 - 1, "2024-03-09"},
                             {1710129600000, "2024-03-11"},      // next midnight, daylight time
                             {1710129600000 - 1, "2024-03-10"},
                             {1730606400000, "2024-11-03"},      // midnight, still daylight time
                             {1730606400000 - 1, "2024-11-02"},
                             {1730696400000, "2024-11-04"},      // back on standard time
                             {1730696400000 - 3600000, "2024-11-03"},
                         });
}

TEST(NowMs, IsTheWallClockInMilliseconds) {
  // time() has whole-second resolution, so the millisecond clock divided down must fall between
  // the readings taken around it, with a second's slack either way.
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t now = now_ms();
  const std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_GE(now / 1000, before - 1);
  EXPECT_LE(now / 1000, after + 1);
}

}  // namespace
}  // namespace corvane

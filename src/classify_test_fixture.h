// A temporary store with raw SQL access, for the classification tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "classify.h"

namespace corvane::test {

// The matchers both classification test files use; `using namespace test;` brings them
// in with the names below.
using ::testing::ElementsAre;
using ::testing::StartsWith;

inline constexpr std::int64_t M = MS_PER_MINUTE;
inline constexpr std::int64_t T0 = 1714550400000;  // a morning of the test day
inline const std::string DAY = "2024-05-01";
// Times far outside any real day, as rows written by something else may hold.
inline constexpr std::int64_t FAR_PAST = -9000000000000000000;
inline constexpr std::int64_t FAR_FUTURE = 9000000000000000000;

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "classify_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store = Store::open(dir_);
    ASSERT_EQ(sqlite3_open((dir_ / std::string(ACTIVITY_DB_FILE)).string().c_str(), &raw_), SQLITE_OK);
  }

  void TearDown() override {
    sqlite3_close(raw_);
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void span(const std::string& app, const std::string& title, const std::string& key, std::int64_t start,
            std::int64_t end, const std::string& day = DAY) {
    store->insert_span(day, app, title, key, start, end);
  }

  // A desktop span whose key is app::title (lower-case in the tests' data already).
  void desk(const std::string& key, std::int64_t start, std::int64_t end, const std::string& title = "") {
    const auto sep = key.find("::");
    const std::string app = sep == std::string::npos ? key : key.substr(0, sep);
    span(app, title, key, start, end);
  }

  void web(const std::string& host, const std::string& title, std::int64_t start, std::int64_t end) {
    span("web", title, "web::" + host, start, end);
  }

  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }

  // Drops tables through the raw connection; a read on the store's own connection then
  // picks up the new schema, so the next statement that needs a dropped table fails to prepare.
  void drop(std::initializer_list<const char*> tables) {
    for (const char* t : tables) exec(std::string("DROP TABLE ") + t);
    (void)store->bridge_key();
  }

  std::int64_t count(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    std::int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }

  void draft_row(const std::string& id, const std::string& candidate, std::int64_t start, std::int64_t end,
                 std::int64_t minutes, const std::string& status, const std::string& keys_json,
                 const std::string& day = DAY) {
    exec("INSERT INTO drafts (id, day, candidate_id, start_ts, end_ts, duration_min, confidence, source, status, "
         "signal_keys, evidence) VALUES ('" + id + "', '" + day + "', '" + candidate + "', " + std::to_string(start) +
         ", " + std::to_string(end) + ", " + std::to_string(minutes) + ", 1.0, 'rule', '" + status + "', '" +
         keys_json + "', '[]')");
  }

  // Every row of a query, its columns joined by "|", in the query's order.
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i > 0) row += '|';
        const unsigned char* v = sqlite3_column_text(st, i);
        row += v ? reinterpret_cast<const char*>(v) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
  }

  std::string status_of(const std::string& id) { return text("SELECT status FROM drafts WHERE id = '" + id + "'"); }

  std::shared_ptr<Store> store;

 private:
  std::filesystem::path dir_;
  sqlite3* raw_ = nullptr;
};

inline std::vector<Candidate> cands(std::initializer_list<const char*> ids) {
  std::vector<Candidate> out;
  for (const char* id : ids) out.push_back(Candidate{id});
  return out;
}

inline classify::Clock fixed_clock(std::int64_t t) {
  return [t] { return t; };
}

}  // namespace corvane::test

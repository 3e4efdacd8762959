// The dispatcher and the command bodies, driven through dispatch_command with JSON
// arguments, a real store in a temporary folder and a real task runtime.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands.h"
#include "lib.h"
#include "bridge.h"
#include "test_support.h"
#include "watcher.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Four workers, so the tasks of one test can run side by side.
struct FakeShell : test::FakeShell<> {
  // The worker count is passed to test::FakeShell<>; TaskTest's concurrent generations and
  // FailingStateShell, which derives from this type, inherit the same four.
  FakeShell() : test::FakeShell<>(4) {}
};

using test::ReplyBox;

// Folds the success flag and the body into one string, so a test can compare a whole reply at
// once, e.g. a rejection of BadStatus becomes err followed by the quoted text.
std::string text_of(const Reply& r) { return (r.ok ? "ok " : "err ") + r.json; }
// A rejection's body is the JSON string of its text, so the expected value goes through
// json::quote and any quote or backslash inside the text is escaped the same way.
std::string rejected(std::string_view text) { return "err " + json::quote(text); }

// The fixed sentence that ends every rejection for a shared object the registry does not hold.
const std::string STATE_SENTENCE = "Register the object in the shell's state registry before this command is used.";

// A time t whose local day holds t - 10 h to t + 10 h, so test intervals stay on one day.
std::int64_t mid_day(std::int64_t near) {
  const std::int64_t hour = 3600000;
  std::int64_t t = near;
  while (day_key(t - 10 * hour) != day_key(t + 10 * hour)) t += hour;
  return t;
}

// Each test gets a new store in its own temporary folder plus a fresh Watcher and BridgeState, all
// registered in a FakeShell so dispatch_command can find them by type.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store keeps its database at dir_/activity.db, the file that exec_sql and query_int open
    // as a second connection.
    store_ = Store::open(dir_);
    watcher_ = std::make_shared<Watcher>();
    bridge_ = std::make_shared<BridgeState>();
    // The port every bridge_info reply below is compared against.
    bridge_->port = 43999;
    shell_ = std::make_unique<FakeShell>();
    // Registration is by type; ArgReader::state asks the registry for the type and rejects the
    // call when it is missing.
    shell_->registry.manage(store_);
    shell_->registry.manage(watcher_);
    shell_->registry.manage(bridge_);
  }

  void TearDown() override {
    // The shell and its task workers, which may hold the store, go first; tmp_ is destroyed after
    // every member because it is declared first.
    shell_.reset();
    store_.reset();
  }

  // Dispatches and waits for the call's one reply: "ok <json>" or "err <json string>".
  std::string call(const std::string& name, CommandArgs args, Shell* shell = nullptr) {
    ReplyBox box;
    CommandCall c{name, std::move(args), box.responder()};
    // False means the name is not a command; no reply will come, so the helper returns at once
    // instead of waiting.
    if (!dispatch_command(c, shell ? *shell : *shell_)) return "not handled";
    auto r = box.wait();
    // A box that yields nothing gets its own marker, which no ok or err text can equal.
    if (!r) return "no reply";
    return text_of(*r);
  }
  // Convenience for arguments written as JSON text; the text must parse.
  std::string call(const std::string& name, const char* args_json) {
    return call(name, CommandArgs(Json::parse(args_json)));
  }

  // Changes the database behind the store's back through a separate SQLite connection; the ASSERTs
  // end the test on a failed open or statement, with SQLite's message attached.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "activity.db").string().c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before sqlite3_free releases it; a null err gives an empty message.
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
  }

  // Returns the first column of the first row, or -1 when the statement does not prepare or yields
  // no row, so a missing rule reads as -1.
  std::int64_t query_int(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ / "activity.db").string().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

  // Every draft starts at 1000 and ends minutes later, e.g. 45 minutes gives endTs 1000 + 45 *
  // 60000 = 2701000; the evidence title holds quotes to exercise JSON escaping.
  Draft draft(const std::string& id, const std::string& day, const std::string& candidate, std::int64_t minutes,
              std::vector<std::string> keys) {
    Draft d;
    d.id = id;
    d.day = day;
    d.candidate_id = candidate;
    d.start_ts = 1000;
    d.end_ts = 1000 + minutes * MS_PER_MINUTE;
    d.duration_min = minutes;
    d.confidence = 0.5;
    d.source = "rule";
    d.status = std::string(DraftStatus::PENDING);
    d.signal_keys = std::move(keys);
    d.evidence = {EvidenceItem{"Editor", "notes \"a\"", minutes}};
    return d;
  }

  const test::TempDir tmp_{"corvane-commands"};  // removed after everything below has gone
  // Members initialise in declaration order, so tmp_ exists before its path is read here.
  const fs::path dir_ = tmp_.path();
  std::shared_ptr<Store> store_;
  std::shared_ptr<Watcher> watcher_;
  std::shared_ptr<BridgeState> bridge_;
  std::unique_ptr<FakeShell> shell_;
};

// ---- Names ------------------------------------------------------------------

TEST_F(CommandsTest, NamesOutsideTheThirteenAreNotHandledAndGetNoReply) {
  // Near misses of real names: case changes, leading or trailing spaces, a suffix, the empty name.
  // Matching is exact, so none of them is handled.
  for (const char* name : {"App_url", " app_url", "app_url ", "", "get_draft", "get_Drafts", "shell_versions",
                           "generate_drafts2", "pending_activitX", "desktop_statuS", "xxxxxxxxxxxxxxxxxxxxxxx"}) {
    ReplyBox box;
    CommandCall c{name, CommandArgs(Json::object()), box.responder()};
    EXPECT_FALSE(dispatch_command(c, *shell_)) << name;
    // An unhandled call is left unanswered; its responder has sent nothing.
    EXPECT_TRUE(c.responder.pending()) << name;
  }
}

TEST_F(CommandsTest, ShellVersionAndAppUrl) {
  // shell_version reads no arguments, so even a bytes payload is accepted.
  EXPECT_EQ(call("shell_version", "{}"), "ok \"0.1.0\"");
  EXPECT_EQ(call("shell_version", CommandArgs(Bytes{1, 2})), "ok \"0.1.0\"");

  // app_url reads the variable at each call: unset gives null, the empty text gives "", spaces and
  // quotes are kept and escaped, and a value that is not valid UTF-8 gives null.
  unsetenv("CORVANE_APP_URL");
  EXPECT_EQ(call("app_url", "{}"), "ok null");
  setenv("CORVANE_APP_URL", "", 1);
  EXPECT_EQ(call("app_url", "{}"), "ok \"\"");
  setenv("CORVANE_APP_URL", " https://app.example/x?a=\"b\" ", 1);
  EXPECT_EQ(call("app_url", "{}"), "ok \" https://app.example/x?a=\\\"b\\\" \"");
  setenv("CORVANE_APP_URL", "https://app.example/\xff", 1);
  EXPECT_EQ(call("app_url", "{}"), "ok null");
  // Unset again so later tests see no value.
  unsetenv("CORVANE_APP_URL");
}

// ---- Argument readers -------------------------------------------------------

struct RejectCase {
  const char* name;
  const char* args;  // JSON text
  const char* text;  // the rejection text
};

TEST_F(CommandsTest, MalformedArgumentsAreRejectedWithTheirTexts) {
  // Type errors name the JSON kind and value found. An array, or an object whose key differs only
  // in case, counts as a missing key. 15.0 is refused as i64 although it is whole, and
  // 9223372036854775808 is one past the int64 maximum. A candidate may be an object or an array of
  // at most one element. Assignment fields are read only under camelCase names.
  const RejectCase cases[] = {
      {"get_drafts", "{}",
       "invalid args `day` for command `get_drafts`: command get_drafts missing required key day"},
      {"get_drafts", "[\"2024-01-01\"]",
       "invalid args `day` for command `get_drafts`: command get_drafts missing required key day"},
      {"get_drafts", "{\"Day\":\"2024-01-01\"}",
       "invalid args `day` for command `get_drafts`: command get_drafts missing required key day"},
      {"get_drafts", "{\"day\":5}", "invalid args `day` for command `get_drafts`: invalid type: integer `5`, expected a string"},
      {"get_drafts", "{\"day\":null}", "invalid args `day` for command `get_drafts`: invalid type: null, expected a string"},
      {"day_envelope", "{\"day\":1.5}",
       "invalid args `day` for command `day_envelope`: invalid type: floating point `1.5`, expected a string"},
      {"set_bridge_key", "{\"key\":true}",
       "invalid args `key` for command `set_bridge_key`: invalid type: boolean `true`, expected a string"},
      {"set_paused", "{\"paused\":\"yes\"}",
       "invalid args `paused` for command `set_paused`: invalid type: string \"yes\", expected a boolean"},
      {"set_paused", "{\"paused\":null}", "invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean"},
      {"set_paused", "{}", "invalid args `paused` for command `set_paused`: command set_paused missing required key paused"},
      // Read in order: the first unreadable argument decides.
      {"draft_feedback", "{}", "invalid args `id` for command `draft_feedback`: command draft_feedback missing required key id"},
      {"draft_feedback", "{\"id\":\"a\",\"candidateId\":7}",
       "invalid args `status` for command `draft_feedback`: command draft_feedback missing required key status"},
      {"draft_feedback", "{\"id\":\"a\",\"status\":\"accepted\",\"candidateId\":7}",
       "invalid args `candidateId` for command `draft_feedback`: invalid type: integer `7`, expected a string"},
      {"draft_feedback", "{\"id\":\"a\",\"status\":\"accepted\",\"candidateId\":[]}",
       "invalid args `candidateId` for command `draft_feedback`: invalid type: sequence, expected a string"},
      {"mark_drafts_pushed", "{\"ids\":[\"a\",1]}",
       "invalid args `ids` for command `mark_drafts_pushed`: invalid type: integer `1`, expected a string"},
      {"mark_drafts_pushed", "{\"ids\":{}}",
       "invalid args `ids` for command `mark_drafts_pushed`: invalid type: map, expected a sequence"},
      {"purge_removed_drafts", "{\"ids\":null}",
       "invalid args `ids` for command `purge_removed_drafts`: invalid type: null, expected a sequence"},
      {"purge_removed_drafts", "{\"ids\":[null]}",
       "invalid args `ids` for command `purge_removed_drafts`: invalid type: null, expected a string"},
      // The tasks read their own arguments, with the same texts.
      {"generate_drafts", "{}",
       "invalid args `day` for command `generate_drafts`: command generate_drafts missing required key day"},
      {"generate_drafts", "{\"day\":\"d\",\"minGroupMinutes\":1.5}",
       "invalid args `candidates` for command `generate_drafts`: command generate_drafts missing required key candidates"},
      {"generate_drafts", "{\"day\":\"d\",\"candidates\":[]}",
       "invalid args `assignments` for command `generate_drafts`: command generate_drafts missing required key assignments"},
      {"generate_drafts", "{\"day\":\"d\",\"candidates\":[],\"assignments\":[],\"minGroupMinutes\":15.5}",
       "invalid args `minGroupMinutes` for command `generate_drafts`: invalid type: floating point `15.5`, expected i64"},
      {"generate_drafts", "{\"day\":\"d\",\"candidates\":[],\"assignments\":[],\"minGroupMinutes\":15.0}",
       "invalid args `minGroupMinutes` for command `generate_drafts`: invalid type: floating point `15.0`, expected i64"},
      {"generate_drafts", "{\"day\":\"d\",\"candidates\":[],\"assignments\":[],\"minGroupMinutes\":9223372036854775808}",
       "invalid args `minGroupMinutes` for command `generate_drafts`: invalid value: integer `9223372036854775808`, expected i64"},
      {"generate_drafts", "{\"day\":\"d\",\"candidates\":[],\"assignments\":[],\"minGroupMinutes\":\"15\"}",
       "invalid args `minGroupMinutes` for command `generate_drafts`: invalid type: string \"15\", expected i64"},
      {"generate_drafts", "{\"day\":\"d\",\"candidates\":[],\"assignments\":[],\"splitBlocks\":\"true\"}",
       "invalid args `splitBlocks` for command `generate_drafts`: invalid type: string \"true\", expected a boolean"},
      {"generate_drafts", "{\"day\":\"d\",\"candidates\":[],\"assignments\":null}",
       "invalid args `assignments` for command `generate_drafts`: invalid type: null, expected a sequence"},
      {"generate_drafts", "{\"day\":\"d\",\"candidates\":[],\"assignments\":[{\"key\":\"k\",\"candidate_id\":\"c\",\"confidence\":1}]}",
       "invalid args `assignments` for command `generate_drafts`: missing field `candidateId`"},
      {"pending_activity", "{\"day\":\"d\",\"candidates\":{}}",
       "invalid args `candidates` for command `pending_activity`: invalid type: map, expected a sequence"},
      {"pending_activity", "{\"day\":\"d\",\"candidates\":[{\"id\":\"a\"},5]}",
       "invalid args `candidates` for command `pending_activity`: invalid type: integer `5`, expected struct Candidate"},
      {"pending_activity", "{\"day\":\"d\",\"candidates\":[[\"a\",\"b\"]]}",
       "invalid args `candidates` for command `pending_activity`: invalid length 2, expected fewer elements in array"},
      {"pending_activity", "{\"day\":\"d\",\"candidates\":[],\"splitBlocks\":1}",
       "invalid args `splitBlocks` for command `pending_activity`: invalid type: integer `1`, expected a boolean"},
  };
  // Each case goes through the full dispatch, so the reply's text and its err prefix are both
  // checked.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name, c.args), rejected(c.text)) << c.name << " " << c.args;
  }
}

// A bytes payload is never parsed, so its content does not matter; the rejection names the first
// named argument the command reads.
TEST_F(CommandsTest, BytesPayloadIsRejectedForTheFirstNamedArgument) {
  const std::pair<const char*, const char*> cases[] = {
      {"get_drafts", "day"}, {"set_paused", "paused"}, {"draft_feedback", "id"},
      {"mark_drafts_pushed", "ids"}, {"generate_drafts", "day"}, {"pending_activity", "day"},
  };
  for (const auto& [name, key] : cases) {
    const std::string cmd = name;
    EXPECT_EQ(call(cmd, CommandArgs(Bytes{'{', '}'})),
              rejected("invalid args `" + std::string(key) + "` for command `" + cmd + "`: command " + cmd +
                       " expected a value for key " + key + " but the IPC call used a bytes payload"));
  }
  // Only shared state to read: nothing refuses the payload.
  EXPECT_EQ(call("bridge_info", CommandArgs(Bytes{})), "ok {\"port\":43999}");
}

// Rejection keys name the state field: store, watcherState or bridgeState.
TEST_F(CommandsTest, UnregisteredStateIsRejectedAfterTheNamedArguments) {
  auto state_text = [](const std::string& key, const std::string& cmd) {
    return rejected("state not managed for field `" + key + "` on command `" + cmd + "`. " + STATE_SENTENCE);
  };
  // A shell with an empty registry: every lookup of shared state fails.
  FakeShell empty;
  EXPECT_EQ(call("get_drafts", CommandArgs(Json::parse(R"({"day":"2024-01-01"})")), &empty),
            state_text("store", "get_drafts"));
  // Named arguments come first.
  EXPECT_EQ(call("get_drafts", CommandArgs(Json::object()), &empty),
            rejected("invalid args `day` for command `get_drafts`: command get_drafts missing required key day"));
  EXPECT_EQ(call("bridge_info", CommandArgs(Json::object()), &empty), state_text("bridgeState", "bridge_info"));
  // status "nope" would be BadStatus, but the missing store rejects first; the status is judged
  // only in the body, after all arguments and state have been read.
  EXPECT_EQ(call("draft_feedback", CommandArgs(Json::parse(R"({"id":"a","status":"nope"})")), &empty),
            state_text("store", "draft_feedback"));
  EXPECT_EQ(call("generate_drafts", CommandArgs(Json::parse(R"({"day":"d","candidates":[],"assignments":[]})")), &empty),
            state_text("store", "generate_drafts"));
  EXPECT_EQ(call("pending_activity", CommandArgs(Json::parse(R"({"day":"d","candidates":[]})")), &empty),
            state_text("store", "pending_activity"));

  FakeShell partial;
  partial.registry.manage(store_);
  // desktop_status looks up store, watcher and bridge in that order; each registration moves the
  // rejection to the next one missing.
  EXPECT_EQ(call("desktop_status", CommandArgs(Json::object()), &partial), state_text("watcherState", "desktop_status"));
  partial.registry.manage(watcher_);
  EXPECT_EQ(call("desktop_status", CommandArgs(Json::object()), &partial), state_text("bridgeState", "desktop_status"));
  // set_paused succeeds here without a bridge state registered.
  EXPECT_EQ(call("set_paused", CommandArgs(Json::parse(R"({"paused":true})")), &partial), "ok null");
}

// ---- Drafts -----------------------------------------------------------------

TEST_F(CommandsTest, GetDraftsRepliesTheStoredDraftsAndIgnoresAStoreMember) {
  // A day with no drafts replies an empty array, not null.
  EXPECT_EQ(call("get_drafts", R"({"day":"2024-03-01"})"), "ok []");
  store_->replace_pending_drafts("2024-03-01", {draft("a", "2024-03-01", "c1", 30, {"editor::notes"}),
                                                draft("b", "2024-03-01", "c2", 45, {})});
  // Built with the store's own writer, so the reply matches it byte for byte; the literal below
  // then fixes that text, listing b before a.
  const std::string expected = "ok " + write_drafts_json(store_->drafts_for_day("2024-03-01"));
  EXPECT_EQ(call("get_drafts", R"({"day":"2024-03-01"})"), expected);
  // Unknown members are ignored, even one named like a state key: state comes only from the
  // registry.
  EXPECT_EQ(call("get_drafts", R"({"day":"2024-03-01","store":"elsewhere","extra":1})"), expected);
  EXPECT_EQ(expected,
            "ok [{\"id\":\"b\",\"day\":\"2024-03-01\",\"candidateId\":\"c2\",\"startTs\":1000,\"endTs\":2701000,"
            "\"durationMin\":45,\"confidence\":0.5,\"source\":\"rule\",\"status\":\"pending\",\"signalKeys\":[],"
            "\"evidence\":[{\"app\":\"Editor\",\"title\":\"notes \\\"a\\\"\",\"minutes\":45}]},"
            "{\"id\":\"a\",\"day\":\"2024-03-01\",\"candidateId\":\"c1\",\"startTs\":1000,\"endTs\":1801000,"
            "\"durationMin\":30,\"confidence\":0.5,\"source\":\"rule\",\"status\":\"pending\","
            "\"signalKeys\":[\"editor::notes\"],\"evidence\":[{\"app\":\"Editor\",\"title\":\"notes \\\"a\\\"\","
            "\"minutes\":30}]}]");
}

TEST_F(CommandsTest, DraftFeedbackLearnsRulesOnlyFromAcceptedDrafts) {
  const std::string day = "2024-03-02";
  store_->replace_pending_drafts(day, {draft("d1", day, "c1", 30, {"k1", "k2"}), draft("d2", day, "c2", 20, {"k3"}),
                                       draft("d3", day, "c3", 20, {"k4"}), draft("d4", day, "c4", 20, {"k5"})});
  auto hits = [&](const std::string& key) {
    // -1 means the key has no rule row.
    return query_int("SELECT hits FROM rules WHERE signal_key = '" + key + "'");
  };
  auto rule_candidate = [&](const std::string& key) {
    auto rules = store_->rules_for_keys({key});
    return rules.count(key) ? rules[key] : std::string("<none>");
  };

  // Wrong status: refused, nothing read or written.
  EXPECT_EQ(call("draft_feedback", R"({"id":"d1","status":"pushed"})"), rejected("BadStatus"));
  EXPECT_EQ(call("draft_feedback", R"({"id":"d1","status":"Accepted"})"), rejected("BadStatus"));
  EXPECT_EQ(store_->drafts_for_day(day).size(), 4u);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM rules"), 0);

  // Absent or null candidate: the draft's own.
  EXPECT_EQ(call("draft_feedback", R"({"id":"d1","status":"accepted"})"), "ok null");
  EXPECT_EQ(rule_candidate("k1"), "c1");
  EXPECT_EQ(rule_candidate("k2"), "c1");
  EXPECT_EQ(hits("k1"), 1);
  // Accepting twice adds a hit each time; null behaves as absent.
  EXPECT_EQ(call("draft_feedback", R"({"id":"d1","status":"accepted","candidateId":null})"), "ok null");
  EXPECT_EQ(hits("k1"), 2);
  EXPECT_EQ(hits("k2"), 2);
  EXPECT_EQ(rule_candidate("k1"), "c1");

  // Another candidate: the rules point there, the draft keeps its own.
  EXPECT_EQ(call("draft_feedback", R"({"id":"d2","status":"accepted","candidateId":"other"})"), "ok null");
  EXPECT_EQ(rule_candidate("k3"), "other");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM drafts WHERE id = 'd2' AND candidate_id = 'c2' AND status = 'accepted'"), 1);

  // The empty text is a candidate too.
  EXPECT_EQ(call("draft_feedback", R"({"id":"d3","status":"accepted","candidateId":""})"), "ok null");
  EXPECT_EQ(rule_candidate("k4"), "");

  // Dismissing learns nothing and leaves existing rules alone.
  store_->upsert_rule("k5", "before", 1);
  EXPECT_EQ(call("draft_feedback", R"({"id":"d4","status":"dismissed","candidateId":"x"})"), "ok null");
  EXPECT_EQ(rule_candidate("k5"), "before");
  EXPECT_EQ(hits("k5"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM drafts WHERE id = 'd4' AND status = 'dismissed'"), 1);

  // An unknown id is not an error.
  EXPECT_EQ(call("draft_feedback", R"({"id":"nobody","status":"accepted"})"), "ok null");
  // Once every draft of the day has been accepted or dismissed, drafts_for_day returns none of
  // them.
  EXPECT_TRUE(store_->drafts_for_day(day).empty());
}

TEST_F(CommandsTest, MarkAndPurgeDrafts) {
  const std::string day = "2024-03-03";
  store_->replace_pending_drafts(day, {draft("a", day, "c1", 30, {}), draft("b", day, "c2", 20, {})});
  auto status_of = [&](const std::string& id) {
    // query_int reads integers, so the status text is mapped to a number: 9 for any other status,
    // -1 for no row.
    return query_int("SELECT CASE status WHEN 'pending' THEN 1 WHEN 'pushed' THEN 2 WHEN 'removed' THEN 3 ELSE 9 END "
                     "FROM drafts WHERE id = '" + id + "'");
  };

  // A list with a non-string refuses the whole call: nothing changes.
  EXPECT_EQ(call("mark_drafts_pushed", R"({"ids":["a",1]})"),
            rejected("invalid args `ids` for command `mark_drafts_pushed`: invalid type: integer `1`, expected a string"));
  EXPECT_EQ(status_of("a"), 1);
  EXPECT_EQ(call("mark_drafts_pushed", R"({"ids":[]})"), "ok null");
  EXPECT_EQ(call("purge_removed_drafts", R"({"ids":[]})"), "ok null");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM drafts"), 2);

  // Repeated and unknown ids are tolerated; a is marked once.
  EXPECT_EQ(call("mark_drafts_pushed", R"({"ids":["a","a","missing"]})"), "ok null");
  EXPECT_EQ(status_of("a"), 2);
  EXPECT_EQ(status_of("b"), 1);

  // With no ids kept, the pushed draft a turns removed.
  store_->reconcile_pushed_drafts(day, {});  // "a" becomes removed
  EXPECT_EQ(status_of("a"), 3);
  // Purge deletes only removed drafts; b, still pending, survives.
  EXPECT_EQ(call("purge_removed_drafts", R"({"ids":["a","b"]})"), "ok null");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM drafts WHERE id = 'a'"), 0);
  EXPECT_EQ(status_of("b"), 1);  // pending drafts are not purged
}

TEST_F(CommandsTest, SetBridgeKeyStoresItsDigestAndRepliesNull) {
  EXPECT_EQ(call("set_bridge_key", R"({"key":"s3cret"})"), "ok null");
  auto stored = store_->bridge_key();
  ASSERT_TRUE(stored.has_value());
  // The stored value must not hold the key's text; rfind at position 0 checks for the sha256:
  // prefix.
  EXPECT_EQ(stored->find("s3cret"), std::string::npos);
  EXPECT_EQ(stored->rfind("sha256:", 0), 0u);
}

// ---- Watcher and bridge -----------------------------------------------------

TEST_F(CommandsTest, SetPausedBridgeInfoAndDesktopStatus) {
  // A member named like the state field is ignored; the port comes from the registered
  // BridgeState.
  EXPECT_EQ(call("bridge_info", R"({"bridgeState":1})"), "ok {\"port\":43999}");
  // A fresh watcher and bridge give every flag false and every count and time 0.
  EXPECT_EQ(call("desktop_status", "{}"),
            "ok {\"tracking\":false,\"paused\":false,\"titlesVisible\":false,\"todaySpanCount\":0,\"lastSampleTs\":0,"
            "\"webConnected\":false}");
  EXPECT_EQ(call("set_paused", R"({"paused":true})"), "ok null");
  EXPECT_TRUE(watcher_->paused.load());
  watcher_->titles_visible = true;
  // One second old, well under the 30000 ms freshness limit, so tracking turns true.
  const std::int64_t sampled = now_ms() - 1000;
  watcher_->last_sample_ts = sampled;
  // A null store member is ignored like any other extra member.
  EXPECT_EQ(call("desktop_status", R"({"store":null})"),
            "ok {\"tracking\":true,\"paused\":true,\"titlesVisible\":true,\"todaySpanCount\":0,\"lastSampleTs\":" +
                std::to_string(sampled) + ",\"webConnected\":false}");
  EXPECT_EQ(call("set_paused", R"({"paused":false})"), "ok null");
  EXPECT_FALSE(watcher_->paused.load());
}

TEST_F(CommandsTest, DesktopStatusThresholdsAndTodaysSpans) {
  // desktop_status_at takes now explicitly, so the boundaries are exact and independent of the
  // clock.
  const std::int64_t now = mid_day(1700000000000);
  const std::int64_t hour = 3600000;
  struct Case {
    std::int64_t last_sample;
    std::int64_t last_web;
    bool tracking;
    bool web;
  };
  // Both limits are strict: age 29999 counts, 30000 does not; likewise 599999 and 600000 for the
  // web. A time of 0 is far too old, and age 0 is fresh.
  const Case cases[] = {
      {now - 29999, now - 599999, true, true},
      {now - 30000, now - 600000, false, false},
      {0, 0, false, false},
      {now, now, true, true},
  };
  for (const auto& c : cases) {
    watcher_->last_sample_ts = c.last_sample;
    bridge_->last_web_ts = c.last_web;
    const DesktopStatus s = desktop_status_at(now, *store_, *watcher_, *bridge_);
    EXPECT_EQ(s.tracking, c.tracking) << c.last_sample;
    EXPECT_EQ(s.web_connected, c.web) << c.last_web;
    EXPECT_EQ(s.last_sample_ts, c.last_sample);
  }

  const std::string today = day_key(now);
  const std::int64_t yesterday_start = now - 20 * hour;
  // mid_day guarantees only plus or minus 10 h on one day, so 20 h back must be checked to fall on
  // an earlier day.
  ASSERT_NE(day_key(yesterday_start), today);
  store_->insert_span(today, "Editor", "a", "editor::a", now - hour, now - hour + 120000);
  store_->insert_span(today, "Editor", "b", "editor::b", now - 2 * hour, now - 2 * hour + 120000);
  // Yesterday's span running past midnight is yesterday's.
  store_->insert_span(day_key(yesterday_start), "Editor", "c", "editor::c", yesterday_start, now);
  EXPECT_EQ(desktop_status_at(now, *store_, *watcher_, *bridge_).today_span_count, 2);
}

TEST_F(CommandsTest, DayEnvelopeWalk) {
  const std::int64_t noon = mid_day(1700000000000);
  const std::string day = day_key(noon);
  const std::int64_t m = MS_PER_MINUTE;
  struct Case {
    const char* what;
    std::vector<PresenceInterval> stored;
    PresenceInterval live;
    std::string reply;
  };
  // Offsets are relative to noon; at gives the absolute millisecond text.
  auto at = [&](std::int64_t offset) { return std::to_string(noon + offset); };
  auto env = [&](std::int64_t first, std::int64_t last, std::int64_t active, std::string breaks) {
    return "ok {\"firstTs\":" + at(first) + ",\"lastTs\":" + at(last) + ",\"activeMin\":" + std::to_string(active) +
           ",\"breaks\":[" + breaks + "]}";
  };
  // Expected values show the walk: intervals sorted by start, active time is every interval's
  // length plus each gap shorter than 1800000 ms measured from the latest end so far, longer gaps
  // become breaks, and the total ms is floored to minutes. Gap one ms short: 2999999 / 60000 = 49.
  // Overlap: 10 + 15 = 25. Contained: 60 + 10 + 10 (gap from 60m to 70m) + 10 = 90.
  const std::vector<Case> cases = {
      {"nothing", {}, {0, 0}, "ok null"},
      {"only the live interval", {}, {0, 45 * m}, env(0, 45 * m, 45, "")},
      {"live start equals end is left out", {}, {10 * m, 10 * m}, "ok null"},
      {"gap of exactly the break length",
       {{0, 10 * m}, {10 * m + 1800000, 20 * m + 1800000}},
       {0, 0},
       env(0, 20 * m + 1800000, 20, "{\"startTs\":" + at(10 * m) + ",\"endTs\":" + at(10 * m + 1800000) + "}")},
      {"gap one ms short of a break", {{0, 10 * m}, {10 * m + 1799999, 20 * m + 1799999}}, {0, 0},
       env(0, 20 * m + 1799999, (20 * m + 1799999) / m, "")},
      {"overlap", {{0, 10 * m}, {5 * m, 20 * m}}, {0, 0}, env(0, 20 * m, 25, "")},
      {"contained, then a gap from the latest end",
       {{0, 60 * m}, {10 * m, 20 * m}, {70 * m, 80 * m}},
       {0, 0},
       env(0, 80 * m, 90, "")},
      {"under a minute", {{0, 59999}}, {0, 0}, env(0, 59999, 0, "")},
      {"live interval sorted before stored ones",
       {{60 * m, 70 * m}},
       {-30 * m, -20 * m},
       env(-30 * m, 70 * m, 20, "{\"startTs\":" + at(-20 * m) + ",\"endTs\":" + at(60 * m) + "}")},
      {"live interval overlapping the stored one", {{0, 10 * m}}, {5 * m, 15 * m}, env(0, 15 * m, 20, "")},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty presence table.
    exec_sql("DELETE FROM presence");
    for (const auto& iv : c.stored) store_->insert_presence(day, noon + iv.start_ts, noon + iv.end_ts);
    // A live pair of 0 and 0 means no interval in progress, so the watcher's fields are cleared.
    const bool has_live = !(c.live.start_ts == 0 && c.live.end_ts == 0);
    watcher_->presence_start = has_live ? noon + c.live.start_ts : 0;
    watcher_->presence_end = has_live ? noon + c.live.end_ts : 0;
    EXPECT_EQ(call("day_envelope", Json{{"day", day}}), c.reply) << c.what;
  }

  // A presence that began yesterday counts for yesterday only.
  exec_sql("DELETE FROM presence");
  const std::int64_t yesterday = noon - 20 * 3600000LL;
  ASSERT_NE(day_key(yesterday), day);
  watcher_->presence_start = yesterday;
  watcher_->presence_end = noon;
  EXPECT_EQ(call("day_envelope", Json{{"day", day}}), "ok null");
  // The live interval counts whole for the day it began: 20 h of noon - yesterday is 1200 minutes.
  EXPECT_EQ(call("day_envelope", Json{{"day", day_key(yesterday)}}),
            "ok {\"firstTs\":" + std::to_string(yesterday) + ",\"lastTs\":" + std::to_string(noon) +
                ",\"activeMin\":1200,\"breaks\":[]}");
  // A day in another form matches nothing.
  EXPECT_EQ(call("day_envelope", R"({"day":"yesterday"})"), "ok null");

  // Rows written by something else may hold any times: lengths and gaps are taken exactly.
  exec_sql("DELETE FROM presence");
  watcher_->presence_start = 0;
  watcher_->presence_end = 0;
  // Lengths of 18000000000000000000 and 17999999999999999999 ms each exceed int64; their sum
  // divided by 60000 floors to 599999999999999.
  store_->insert_presence(day, -9000000000000000000, 9000000000000000000);
  store_->insert_presence(day, -8999999999999999999, 9000000000000000000);
  EXPECT_EQ(call("day_envelope", Json{{"day", day}}),
            "ok {\"firstTs\":-9000000000000000000,\"lastTs\":9000000000000000000,"
            "\"activeMin\":599999999999999,\"breaks\":[]}");
}

// ---- Tasks ------------------------------------------------------------------

class TaskTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    noon_ = mid_day(1700000000000);
    day_ = day_key(noon_);
    // Two activities of the day, 40 and 25 minutes.
    store_->insert_span(day_, "Editor", "plan", "editor::plan", noon_, noon_ + 40 * MS_PER_MINUTE);
    // Two activities of the day, 40 and 25 minutes, one minute apart.
    store_->insert_span(day_, "Terminal", "build", "terminal::build", noon_ + 41 * MS_PER_MINUTE,
                        noon_ + 66 * MS_PER_MINUTE);
  }
  Json args(Json extra = Json::object()) {
    // Candidates in both accepted forms: an object with an id and a one-element array.
    Json a = {{"day", day_}, {"candidates", Json::array({{{"id", "c1"}}, Json::array({"c2"})})}};
    // Extra members overwrite or add to the base arguments.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  std::int64_t noon_ = 0;
  std::string day_;
};

TEST_F(TaskTest, PendingActivityListsTheDaysGroupsAndIgnoresAssignments) {
  // A day with no spans replies an empty array.
  EXPECT_EQ(call("pending_activity", Json{{"day", "1999-01-01"}, {"candidates", Json::array()}}), "ok []");
  const std::string expected = call("pending_activity", args());
  // The minutes come from the day's grouping: 41 for the editor span and 25 for the terminal one.
  EXPECT_EQ(expected, "ok [{\"key\":\"editor::plan\",\"minutes\":41},{\"key\":\"terminal::build\",\"minutes\":25}]");
  // pending_activity never reads assignments, so even a string there is accepted.
  EXPECT_EQ(call("pending_activity", args({{"assignments", "not even a list"}})), expected);
  EXPECT_EQ(call("pending_activity", args({{"splitBlocks", nullptr}, {"minGroupMinutes", nullptr}})), expected);
  // A minimum of 30 drops the 25-minute group.
  EXPECT_EQ(call("pending_activity", args({{"minGroupMinutes", 30}})),
            "ok [{\"key\":\"editor::plan\",\"minutes\":41}]");
}

TEST_F(TaskTest, GenerateDraftsRunsAndTreatsAbsentOrNullSplitBlocksAsFalse) {
  // An assignment may be an object or an array of key, candidateId and confidence.
  const Json assignments = Json::array({{{"key", "editor::plan"}, {"candidateId", "c1"}, {"confidence", 0.9}},
                                        Json::array({"terminal::build", "c2", 1})});
  const std::string absent = call("generate_drafts", args({{"assignments", assignments}}));
  ASSERT_EQ(absent.rfind("ok {\"drafts\":[", 0), 0u) << absent;
  EXPECT_NE(absent.find("\"candidateId\":\"c1\""), std::string::npos) << absent;
  EXPECT_NE(absent.find("\"aiUsed\":true,\"aiError\":null}"), std::string::npos) << absent;
  // Null and false for splitBlocks, and null or 15 for minGroupMinutes, all give the same reply as
  // leaving them out.
  EXPECT_EQ(call("generate_drafts", args({{"assignments", assignments}, {"splitBlocks", nullptr}})), absent);
  EXPECT_EQ(call("generate_drafts", args({{"assignments", assignments}, {"splitBlocks", false}})), absent);
  EXPECT_EQ(call("generate_drafts", args({{"assignments", assignments}, {"minGroupMinutes", nullptr}})), absent);
  EXPECT_EQ(call("generate_drafts", args({{"assignments", assignments}, {"minGroupMinutes", 15}})), absent);
  // The stored drafts are the ones replied.
  EXPECT_EQ(call("get_drafts", Json{{"day", day_}}).substr(3),
            json::write(json::OrderedJson::parse(absent.substr(3))["drafts"]));

  // An empty day with empty lists gives empty drafts and removed and aiUsed false.
  EXPECT_EQ(call("generate_drafts", Json{{"day", "1999-01-01"}, {"candidates", Json::array()},
                                         {"assignments", Json::array()}}),
            "ok {\"drafts\":[],\"removed\":[],\"aiUsed\":false,\"aiError\":null}");
}

TEST_F(TaskTest, RefusedDayLeavesTheStoreUntouched) {
  store_->replace_pending_drafts(day_, {draft("keep", day_, "c1", 30, {})});
  // The day is read first, so refusing it stops the task before anything is written; the pending
  // draft stays.
  EXPECT_EQ(call("generate_drafts", Json{{"day", 20240101}, {"candidates", Json::array()},
                                         {"assignments", Json::array()}}),
            rejected("invalid args `day` for command `generate_drafts`: invalid type: integer `20240101`, expected a string"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM drafts WHERE id = 'keep'"), 1);
}

// Two generations of one day dispatched back to back can run on separate workers; each must reply
// once and both give the same drafts.
TEST_F(TaskTest, TwoGenerationsOfOneDayAtOnceBothReply) {
  const Json a = args({{"assignments", Json::array({{{"key", "editor::plan"}, {"candidateId", "c1"}, {"confidence", 1}}})}});
  ReplyBox first, second;
  CommandCall c1{"generate_drafts", CommandArgs(a), first.responder()};
  CommandCall c2{"generate_drafts", CommandArgs(a), second.responder()};
  ASSERT_TRUE(dispatch_command(c1, *shell_));
  ASSERT_TRUE(dispatch_command(c2, *shell_));
  auto r1 = first.wait();
  auto r2 = second.wait();
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1->ok) << r1->json;
  EXPECT_TRUE(r2->ok) << r2->json;
  EXPECT_EQ(r1->json, r2->json);
  EXPECT_EQ(first.replies.size(), 1u);
  EXPECT_EQ(second.replies.size(), 1u);
}

// A shell whose registry lookup fails a set number of times, on whichever thread asks.
class FailingStateShell : public FakeShell {
 public:
  StateRegistry& state() override {
    // fetch_sub returns the previous value, so with 2 the first two lookups throw and every later
    // one returns the registry, whichever thread calls.
    if (failures.fetch_sub(1) > 0) throw std::runtime_error("registry unavailable");
    return registry;
  }
  std::atomic<int> failures{2};
};

TEST_F(TaskTest, AnyFailureInATaskRejectsTheCallAndTheWorkerLivesOn) {
  FailingStateShell shell;
  shell.registry.manage(store_);
  // The exception's message becomes the rejection text; each failing call uses up one failure.
  EXPECT_EQ(call("pending_activity", args(), &shell), rejected("registry unavailable"));
  EXPECT_EQ(call("generate_drafts", args({{"assignments", Json::array()}}), &shell), rejected("registry unavailable"));
  // The third call finds the registry and succeeds, so the worker that threw still serves calls.
  EXPECT_EQ(call("pending_activity", args(), &shell),
            "ok [{\"key\":\"editor::plan\",\"minutes\":41},{\"key\":\"terminal::build\",\"minutes\":25}]");
}

// ---- A damaged database -----------------------------------------------------

TEST_F(TaskTest, FailingStoreReadsRejectWithTheirTextAndTheNextCallWorks) {
  // Another connection damages the file; one step on the store's own connection makes it
  // see the new schema, so the next prepare is the one that fails.
  auto damage = [&](const std::string& sql) {
    exec_sql(sql);
    store_->span_count_for_day("");
  };
  const Json pending = args();
  const Json generate = args({{"assignments", Json::array()}});

  damage("DROP TABLE drafts");
  // A failing store read rejects with the step's text and SQLite's message.
  EXPECT_EQ(call("get_drafts", Json{{"day", day_}}), rejected("prepare drafts query: no such table: drafts"));
  // Commands that need no store keep working.
  EXPECT_EQ(call("shell_version", "{}"), "ok \"0.1.0\"");
  // Writes reject with what they were writing; a status change fails at its lookup.
  EXPECT_EQ(call("mark_drafts_pushed", R"({"ids":["a"]})"), rejected("mark drafts pushed: no such table: drafts"));
  EXPECT_EQ(call("draft_feedback", R"({"id":"a","status":"accepted"})"),
            rejected("prepare draft lookup query: no such table: drafts"));
  // The task replies from its worker with the classifier's failing read.
  EXPECT_EQ(call("pending_activity", pending), rejected("prepare resolved keys query: no such table: drafts"));

  damage("DROP TABLE presence");
  // The same holds for presence reads.
  EXPECT_EQ(call("day_envelope", Json{{"day", day_}}), rejected("prepare presence query: no such table: presence"));
  // desktop_status still replies after presence is gone; its reply begins with tracking false.
  EXPECT_EQ(call("desktop_status", "{}").rfind("ok {\"tracking\":false", 0), 0u);

  damage("DROP TABLE spans");
  // With spans gone, both tasks fail at the spans read before any drafts read.
  EXPECT_EQ(call("pending_activity", pending), rejected("prepare spans query: no such table: spans"));
  EXPECT_EQ(call("generate_drafts", generate), rejected("prepare spans query: no such table: spans"));
  // The workers are still there for the next call.
  EXPECT_EQ(call("generate_drafts", generate), rejected("prepare spans query: no such table: spans"));

  // Recreating the spans and drafts tables lets both tasks and get_drafts reply again, with empty
  // results.
  damage(
      "CREATE TABLE spans (id INTEGER PRIMARY KEY, day TEXT NOT NULL, app TEXT NOT NULL, title TEXT NOT NULL, "
      "signal_key TEXT NOT NULL, start_ts INTEGER NOT NULL, end_ts INTEGER NOT NULL);"
      "CREATE TABLE drafts (id TEXT PRIMARY KEY, day TEXT NOT NULL, candidate_id TEXT NOT NULL, "
      "start_ts INTEGER NOT NULL, end_ts INTEGER NOT NULL DEFAULT 0, duration_min INTEGER NOT NULL, "
      "confidence REAL NOT NULL, source TEXT NOT NULL, status TEXT NOT NULL, signal_keys TEXT NOT NULL, "
      "evidence TEXT NOT NULL)");
  EXPECT_EQ(call("pending_activity", pending), "ok []");
  EXPECT_EQ(call("get_drafts", Json{{"day", day_}}), "ok []");
}

}  // namespace
}  // namespace corvane

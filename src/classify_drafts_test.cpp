// Draft generation through a temporary store: both modes, the saves, reconcile, the reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "classify.h"
#include "classify_test_fixture.h"
#include "test_vfs.h"

namespace corvane {
namespace {

using namespace test;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t NOW = T0 + 2000 * M;

class Generate : public test::StoreFixture {
 protected:
  GenerateResult run(std::vector<Candidate> candidates, std::vector<Assignment> assignments, bool split,
                     std::optional<std::int64_t> min = 1) {
    return classify::generate_drafts(DAY, std::move(candidates), min, std::move(assignments), split, store,
                                     test::fixed_clock(NOW));
  }
  std::vector<std::string> saved_assignments() {
    return rows("SELECT signal_key, candidate_id, confidence, ts FROM llm_assignments ORDER BY signal_key");
  }
  std::vector<std::string> saved_skips() {
    return rows("SELECT signal_key, minutes, ts FROM llm_skips ORDER BY signal_key");
  }
  static std::vector<std::string> ids(const GenerateResult& r) {
    std::vector<std::string> out;
    for (const Draft& d : r.drafts) out.push_back(d.id);
    return out;
  }
};

// ---- The generator's own steps --------------------------------------------------------------

TEST_F(Generate, DayWithoutGroups) {
  desk("tiny", T0, T0 + 30000);
  draft_row("p1", "c1", T0, T0 + M, 1, "pending", "[]");
  draft_row("p2", "c1", T0, T0 + M, 1, "pushed", "[]");
  draft_row("p3", "c1", T0, T0 + M, 1, "pushed", "[]", "2024-05-02");
  for (const bool split : {false, true}) {
    const GenerateResult r = run(test::cands({"c1"}), {{"tiny", "c1", 0.9}}, split);
    EXPECT_THAT(r.drafts, IsEmpty());
    EXPECT_THAT(r.removed, ElementsAre("p2"));
    EXPECT_FALSE(r.ai_used);
    EXPECT_EQ(write_generate_result_json(r), R"({"drafts":[],"removed":["p2"],"aiUsed":false,"aiError":null})");
  }
  EXPECT_EQ(status_of("p1"), "<none>");
  EXPECT_EQ(status_of("p3"), "pushed");
  EXPECT_THAT(saved_assignments(), IsEmpty());
  EXPECT_THAT(saved_skips(), IsEmpty());
}

TEST_F(Generate, GroupsWithoutIncomingAssignmentsSaveNothing) {
  desk("a", T0, T0 + 20 * M);
  const GenerateResult r = run(test::cands({"c1"}), {}, false);
  EXPECT_EQ(write_generate_result_json(r), R"({"drafts":[],"removed":[],"aiUsed":false,"aiError":null})");
  EXPECT_THAT(saved_assignments(), IsEmpty());
  EXPECT_THAT(saved_skips(), IsEmpty());
}

TEST_F(Generate, AcceptanceOfIncomingAssignments) {
  desk("a", T0, T0 + 20 * M);
  desk("b", T0 + 100 * M, T0 + 121 * M);
  desk("c", T0 + 200 * M, T0 + 222 * M);
  desk("d", T0 + 300 * M, T0 + 323 * M);
  desk("e", T0 + 400 * M, T0 + 424 * M);
  desk("f", T0 + 500 * M, T0 + 525 * M);
  const GenerateResult r = run(test::cands({"c1", "unassigned", "Unassigned"}),
                               {
                                   {"a", "c1", 0.49},
                                   {"b", "c1", 0.5},
                                   {"c", "c1", 1.7},
                                   {"d", "unassigned", 0.9},
                                   {"e", "Unassigned", 0.9},
                                   {"f", "c9", 0.9},
                                   {"f", "c1", std::nan("")},
                                   {"zz", "c1", 0.9},
                               },
                               false);
  EXPECT_TRUE(r.ai_used);
  const std::string ts = std::to_string(NOW);
  EXPECT_THAT(saved_assignments(), ElementsAre("b|c1|0.5|" + ts, "c|c1|1.7|" + ts, "e|Unassigned|0.9|" + ts,
                                               "zz|c1|0.9|" + ts));
  EXPECT_THAT(saved_skips(), ElementsAre("a|20|" + ts, "d|23|" + ts, "f|25|" + ts));
  ASSERT_EQ(r.drafts.size(), 2u);
  EXPECT_EQ(r.drafts[0].id, DAY + ":c1");
  EXPECT_THAT(r.drafts[0].signal_keys, ElementsAre("c", "b"));
  EXPECT_EQ(r.drafts[0].confidence, 0.5);
  EXPECT_EQ(r.drafts[0].source, "ai");
  EXPECT_EQ(r.drafts[1].id, DAY + ":Unassigned");
}

TEST_F(Generate, EmptyCandidatesRejectEverything) {
  desk("a", T0, T0 + 20 * M);
  desk("b", T0 + 100 * M, T0 + 130 * M);
  const GenerateResult r = run({}, {{"a", "c1", 0.9}}, false);
  EXPECT_TRUE(r.ai_used);
  EXPECT_THAT(r.drafts, IsEmpty());
  EXPECT_THAT(saved_assignments(), IsEmpty());
  EXPECT_THAT(saved_skips(), ElementsAre("a|20|" + std::to_string(NOW), "b|30|" + std::to_string(NOW)));
}

TEST_F(Generate, ExistingEntriesKeepTheirKeys) {
  desk("a", T0, T0 + 20 * M);
  desk("b", T0 + 100 * M, T0 + 130 * M);
  store->upsert_rule("a", "c1", T0);
  const GenerateResult r =
      run(test::cands({"c1", "c2"}), {{"a", "c2", 0.9}, {"b", "c2", 0.6}, {"b", "c1", 0.8}}, false);
  // Every accepted assignment is saved (the last one for a key stays), but the first entry wins.
  EXPECT_THAT(saved_assignments(), ElementsAre("a|c2|0.9|" + std::to_string(NOW), "b|c1|0.8|" + std::to_string(NOW)));
  EXPECT_THAT(saved_skips(), IsEmpty());
  ASSERT_EQ(r.drafts.size(), 2u);
  EXPECT_EQ(r.drafts[0].candidate_id, "c2");
  EXPECT_THAT(r.drafts[0].signal_keys, ElementsAre("b"));
  EXPECT_EQ(r.drafts[0].confidence, 0.6);
  EXPECT_EQ(r.drafts[1].candidate_id, "c1");
  EXPECT_THAT(r.drafts[1].signal_keys, ElementsAre("a"));
  EXPECT_EQ(r.drafts[1].source, "rule");
}

TEST_F(Generate, HiddenSkipIsNotRecordedAgain) {
  desk("a", T0, T0 + 20 * M);
  desk("b", T0 + 100 * M, T0 + 130 * M);
  store->save_llm_skips(DAY, {{"a", 20}}, NOW - 60 * M);
  run({}, {{"x", "c1", 0.9}}, false);
  EXPECT_THAT(saved_skips(), ElementsAre("a|20|" + std::to_string(NOW - 60 * M), "b|30|" + std::to_string(NOW)));
}

TEST_F(Generate, StoreReadsOfTheGenerator) {
  desk("a", T0, T0 + 20 * M);
  store->upsert_rule("a", "c1", T0);
  drop({"drafts"});
  // Block mode reads the windows after saving; a failed read ends the call with its text.
  try {
    run(test::cands({"c1"}), {{"z", "c1", 0.9}}, true);
    ADD_FAILURE() << "no error";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), StartsWith("prepare resolved windows query: "));
  }
  // The save before it is undone with the rest of the call.
  EXPECT_TRUE(saved_assignments().empty());
  EXPECT_THROW(run(test::cands({"c1"}), {}, false), StoreError);
}

TEST(CollectSkips, PendingItemsWithoutEntries) {
  const std::vector<PendingItem> pending = {{"a", {}, 20}, {"b", {"t"}, 30}, {"c", {}, 15}};
  AssignmentMap map;
  map["b"] = KeyAssignment{"c1", 0.9, "ai"};
  EXPECT_THAT(collect_skips(pending, map),
              ElementsAre(std::pair<std::string, std::int64_t>{"a", 20}, std::pair<std::string, std::int64_t>{"c", 15}));
}

// ---- Whole-day drafts -----------------------------------------------------------------------

TEST_F(Generate, WholeDayDraftAndItsReply) {
  span("Editor", "Main", "editor::main", T0 + 60 * M, T0 + 90 * M);
  span("Mail", "Inbox", "mail::inbox", T0, T0 + 20 * M);
  store->upsert_rule("editor::main", "c1", T0);
  store->upsert_rule("mail::inbox", "c1", T0);
  const GenerateResult r = run(test::cands({"c1"}), {}, false);
  EXPECT_EQ(write_generate_result_json(r),
            R"({"drafts":[{"id":"2024-05-01:c1","day":"2024-05-01","candidateId":"c1","startTs":1714550400000,)"
            R"("endTs":1714553400000,"durationMin":50,"confidence":1.0,"source":"rule","status":"pending",)"
            R"("signalKeys":["editor::main","mail::inbox"],"evidence":[{"app":"Editor","title":"Main","minutes":30},)"
            R"({"app":"Mail","title":"Inbox","minutes":20}]}],"removed":[],"aiUsed":false,"aiError":null})");
  // The same id at every generation; the stored row is the reply's draft.
  const GenerateResult again = run(test::cands({"c1"}), {}, false);
  EXPECT_THAT(ids(again), ElementsAre("2024-05-01:c1"));
  EXPECT_EQ(write_drafts_json(store->drafts_for_day(DAY)), write_drafts_json(again.drafts));
}

TEST_F(Generate, WholeDayTwelveGroups) {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(i);
    desk(key, T0 + i * 100 * M, T0 + i * 100 * M + (20 + i) * M, "t" + std::to_string(i));
    store->upsert_rule(key, "c1", T0);
    keys.insert(keys.begin(), key);
  }
  const GenerateResult r = run(test::cands({"c1"}), {}, false);
  ASSERT_EQ(r.drafts.size(), 1u);
  const Draft& d = r.drafts[0];
  EXPECT_EQ(d.signal_keys, keys);
  ASSERT_EQ(d.evidence.size(), 10u);
  EXPECT_EQ(d.evidence.front().minutes, 31);
  EXPECT_EQ(d.evidence.front().title, "t11");
  EXPECT_EQ(d.evidence.back().minutes, 22);
  EXPECT_EQ(d.duration_min, 20 * 12 + 66);
  EXPECT_EQ(d.start_ts, T0);
  EXPECT_EQ(d.end_ts, T0 + d.duration_min * M);
}

TEST_F(Generate, WholeDayConfidenceAndSource) {
  desk("a", T0, T0 + 30 * M);
  desk("b", T0 + 100 * M, T0 + 120 * M);
  desk("code::x", T0 + 200 * M, T0 + 210 * M, "x");
  desk("code::y", T0 + 300 * M, T0 + 307 * M, "y");
  desk("solo", T0 + 400 * M, T0 + 425 * M);
  store->upsert_rule("a", "c1", T0);
  store->save_llm_assignments(DAY, {{"b", "c1", 0.8}}, T0);
  store->upsert_rule("code", "c2", T0);  // the folded application group
  const GenerateResult r = run(test::cands({"c1", "c2", "c3"}), {{"solo", "c3", 1.7}}, false, std::nullopt);
  ASSERT_EQ(r.drafts.size(), 3u);
  EXPECT_EQ(r.drafts[0].candidate_id, "c1");
  EXPECT_EQ(r.drafts[0].confidence, 0.8);
  EXPECT_EQ(r.drafts[0].source, "ai");
  EXPECT_EQ(r.drafts[1].candidate_id, "c3");
  EXPECT_EQ(r.drafts[1].confidence, 1.0);
  EXPECT_EQ(r.drafts[1].source, "ai");
  EXPECT_EQ(r.drafts[2].candidate_id, "c2");
  EXPECT_THAT(r.drafts[2].signal_keys, ElementsAre("code"));
  EXPECT_EQ(r.drafts[2].duration_min, 17);
  EXPECT_EQ(r.drafts[2].confidence, 1.0);
  EXPECT_EQ(r.drafts[2].source, "rule");
}

TEST_F(Generate, WholeDayOfExtremeStoredTimesSaturates) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t most = max / M;  // the minutes of one group at most
  // "code" and "mail" have the most minutes a group can have; 60001 groups of "code::<n>" one
  // minute less, under the minimum, fold into "code": their sum alone passes the largest value.
  desk("code", FAR_PAST, FAR_FUTURE);
  desk("mail", FAR_PAST, FAR_FUTURE);
  exec("INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) "
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) "
       "SELECT '" + DAY + "', 'code', '', 'code::' || i, 0, " + std::to_string((most - 1) * M) + " FROM n");
  store->upsert_rule("code", "c1", T0);
  store->upsert_rule("mail", "c1", T0);
  const GenerateResult r = run(test::cands({"c1"}), {}, false, most);
  ASSERT_EQ(r.drafts.size(), 1u);
  const Draft& d = r.drafts[0];
  EXPECT_THAT(d.signal_keys, ElementsAre("code", "mail"));
  ASSERT_EQ(d.evidence.size(), 2u);
  EXPECT_EQ(d.evidence[0].minutes, max);  // the fold into "code"
  EXPECT_EQ(d.evidence[1].minutes, most);
  EXPECT_EQ(d.duration_min, max);
  EXPECT_EQ(d.start_ts, FAR_PAST);
  EXPECT_EQ(d.end_ts, max);
}

TEST_F(Generate, ReconcileOfPushedDrafts) {
  desk("a", T0, T0 + 20 * M);
  store->upsert_rule("a", "c1", T0);
  ASSERT_THAT(ids(run(test::cands({"c1"}), {}, false)), ElementsAre(DAY + ":c1"));
  store->mark_drafts_pushed({DAY + ":c1"});
  draft_row("old", "c1", T0, T0 + M, 1, "removed", "[]");
  draft_row("gone", "c1", T0, T0 + M, 1, "pushed", "[]");
  const GenerateResult kept = run(test::cands({"c1"}), {}, false);
  EXPECT_THAT(kept.removed, UnorderedElementsAre("old", "gone"));
  // Not generated any more: the pushed draft is removed.
  store->mark_drafts_pushed({DAY + ":c1"});
  const GenerateResult none = run(test::cands({"c2"}), {}, false);
  EXPECT_THAT(none.drafts, IsEmpty());
  EXPECT_THAT(none.removed, UnorderedElementsAre("old", "gone", DAY + ":c1"));
}

TEST_F(Generate, WholeDayDraftOverAResolvedIdIsLeftOut) {
  desk("a", T0, T0 + 20 * M);
  desk("b", T0 + 100 * M, T0 + 130 * M);
  store->upsert_rule("a", "c1", T0);
  store->upsert_rule("b", "c2", T0);
  draft_row(DAY + ":c1", "c1", T0 - 100 * M, T0 - 50 * M, 50, "accepted", R"(["earlier"])");
  const GenerateResult r = run(test::cands({"c1", "c2"}), {}, false);
  EXPECT_THAT(ids(r), ElementsAre(DAY + ":c2"));
  EXPECT_EQ(status_of(DAY + ":c1"), "accepted");
  EXPECT_EQ(text("SELECT signal_keys FROM drafts WHERE id = '" + DAY + ":c1'"), R"(["earlier"])");
}

// ---- Block-mode drafts ----------------------------------------------------------------------

TEST_F(Generate, BlockJoinsAndGapCredit) {
  store->upsert_rule("a", "c1", T0);
  store->upsert_rule("web::w.io", "c1", T0);
  store->upsert_rule("b", "c2", T0);
  // c1: a web entry 1799999 ms after the block's end joins it; 1800000 ms opens a new block.
  desk("a", T0, T0 + 20 * M);
  web("w.io", "W", T0 + 20 * M + 1799999, T0 + 40 * M + 1799999);
  desk("a", T0 + 300 * M, T0 + 320 * M);
  web("w.io", "W", T0 + 320 * M + 1800000, T0 + 340 * M + 1800000);
  // c2: a credited gap lengthens the entry up to the next desktop span.
  desk("b", T0 + 600 * M, T0 + 610 * M);
  desk("zz", T0 + 610 * M + 1799999, T0 + 611 * M + 1799999);
  desk("b", T0 + 800 * M, T0 + 810 * M);
  desk("zz", T0 + 810 * M + 1800000, T0 + 811 * M + 1800000);
  const GenerateResult r = run(test::cands({"c1", "c2"}), {}, true);
  std::vector<std::string> got;
  for (const Draft& d : r.drafts) {
    got.push_back(d.id + " " + std::to_string(d.duration_min) + " " + std::to_string((d.end_ts - T0)));
  }
  const auto at = [](std::int64_t ms) { return std::to_string(ms); };
  EXPECT_THAT(got, UnorderedElementsAre(DAY + ":c1:" + at(T0) + " 40 " + at(40 * M + 1799999),
                                        DAY + ":c2:" + at(T0 + 600 * M) + " 39 " + at(610 * M + 1799999),
                                        DAY + ":c1:" + at(T0 + 300 * M) + " 20 " + at(320 * M),
                                        DAY + ":c1:" + at(T0 + 320 * M + 1800000) + " 20 " + at(340 * M + 1800000),
                                        DAY + ":c2:" + at(T0 + 800 * M) + " 10 " + at(810 * M)));
  ASSERT_EQ(r.drafts.size(), 5u);
  EXPECT_EQ(r.drafts[0].duration_min, 40);
  EXPECT_EQ(r.drafts[1].duration_min, 39);
  // Blocks of one candidate with equal durations stay in time order.
  EXPECT_EQ(r.drafts[2].start_ts, T0 + 300 * M);
  EXPECT_EQ(r.drafts[3].start_ts, T0 + 320 * M + 1800000);
}

TEST_F(Generate, BlockCoveredBrowserSpanLivesOnItsCredit) {
  // Its key has no group (no net time), so only an incoming assignment can name it.
  span("Firefox", "t", "firefox::t", T0, T0 + 20 * M);
  web("x.io", "", T0, T0 + 20 * M);
  desk("code", T0 + 30 * M, T0 + 31 * M);
  span("Firefox", "t", "firefox::t", T0 + 100 * M, T0 + 120 * M);
  web("x.io", "", T0 + 100 * M, T0 + 120 * M);
  const GenerateResult r = run(test::cands({"c1"}), {{"firefox::t", "c1", 0.9}}, true);
  ASSERT_EQ(r.drafts.size(), 1u);
  EXPECT_EQ(r.drafts[0].duration_min, 10);
  EXPECT_EQ(r.drafts[0].end_ts, T0 + 30 * M);
  EXPECT_EQ(r.drafts[0].evidence.size(), 1u);
  EXPECT_EQ(r.drafts[0].evidence[0].app, "Firefox");
}

TEST_F(Generate, BlockMinimum) {
  store->upsert_rule("a", "c1", T0);
  desk("a", T0, T0 + 15 * M - 1000);  // 14:59
  desk("a", T0 + 100 * M, T0 + 115 * M);
  const GenerateResult r = run(test::cands({"c1"}), {}, true, std::nullopt);
  ASSERT_EQ(r.drafts.size(), 1u);
  EXPECT_EQ(r.drafts[0].duration_min, 15);
  EXPECT_EQ(r.drafts[0].start_ts, T0 + 100 * M);
}

TEST_F(Generate, BlockResolvedWindows) {
  for (const char* key : {"a", "b", "c", "d"}) store->upsert_rule(key, "c1", T0);
  store->upsert_rule("e", "c2", T0);
  // An accepted draft of another candidate that names key a.
  draft_row("w1", "c9", T0, T0 + 60 * M, 60, "accepted", R"(["a"])");
  desk("a", T0 + 10 * M, T0 + 20 * M);  // overlaps w1 by key: out
  desk("b", T0 + 30 * M, T0 + 40 * M);  // overlaps w1, other key and candidate: in
  desk("a", T0 + 60 * M, T0 + 70 * M);  // starts at w1's end: in
  // A dismissed draft of c1 (stored before end_ts existed) takes every overlapping c1 entry.
  draft_row("w2", "c1", T0 + 300 * M, 0, 30, "dismissed", R"(["zz"])");
  desk("c", T0 + 310 * M, T0 + 320 * M);  // out
  desk("e", T0 + 320 * M + 1, T0 + 325 * M);  // c2: in
  desk("d", T0 + 329 * M + 59999, T0 + 345 * M);  // overlaps w2 by 1 ms: out
  desk("d", T0 + 330 * M, T0 + 345 * M);  // in
  const GenerateResult r = run(test::cands({"c1", "c2"}), {}, true);
  std::vector<std::string> got;
  for (const Draft& d : r.drafts) {
    got.push_back(d.candidate_id + " " + std::to_string((d.start_ts - T0) / M) + " " + std::to_string(d.duration_min));
  }
  EXPECT_THAT(got, UnorderedElementsAre("c1 30 40", "c1 330 15", "c2 320 9"));
  // Keys and evidence of the first block: b with its credited gap, a.
  for (const Draft& d : r.drafts) {
    if (d.start_ts == T0 + 30 * M) {
      EXPECT_THAT(d.signal_keys, UnorderedElementsAre("a", "b"));
    }
  }
}

TEST_F(Generate, BlockEvidenceKeysConfidenceAndSource) {
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(i);
    store->upsert_rule(key, "c1", T0);
    desk(key, T0 + i * 10 * M, T0 + i * 10 * M + (i + 1) * M, "t" + std::to_string(i));
  }
  const GenerateResult r = run(test::cands({"c1"}), {}, true);
  ASSERT_EQ(r.drafts.size(), 1u);
  const Draft& d = r.drafts[0];
  EXPECT_EQ(d.signal_keys.size(), 12u);
  ASSERT_EQ(d.evidence.size(), 10u);
  // Entries run on to the next start (10 minutes); k10 overlaps k11 (11), k11 is its own 12.
  EXPECT_EQ(d.evidence[0].minutes, 12);
  EXPECT_EQ(d.evidence[0].title, "t11");
  EXPECT_EQ(d.evidence[1].minutes, 11);
  EXPECT_EQ(d.evidence[9].minutes, 10);
  EXPECT_EQ(d.duration_min, 10 * 10 + 11 + 12);
  EXPECT_EQ(d.confidence, 1.0);
  EXPECT_EQ(d.source, "rule");
}

TEST_F(Generate, BlockOfExtremeStoredTimesSaturatesItsEvidence) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  store->upsert_rule("code::a", "c1", T0);
  desk("code::a", FAR_PAST, FAR_FUTURE, "x");
  desk("code::a", FAR_PAST + 1, FAR_FUTURE, "x");
  const GenerateResult r = run(test::cands({"c1"}), {}, true);
  ASSERT_EQ(r.drafts.size(), 1u);
  const Draft& d = r.drafts[0];
  EXPECT_EQ(d.start_ts, FAR_PAST);
  EXPECT_EQ(d.end_ts, FAR_FUTURE);
  EXPECT_EQ(d.duration_min, static_cast<std::int64_t>(static_cast<__int128>(max) * 2 / M));
  ASSERT_EQ(d.evidence.size(), 1u);
  EXPECT_EQ(d.evidence[0].title, "x");
  EXPECT_EQ(d.evidence[0].minutes, max / M);
}

TEST_F(Generate, BlockZeroMinuteEvidenceAndAiConfidence) {
  store->upsert_rule("a", "c1", T0);
  store->save_llm_assignments(DAY, {{"b", "c1", 0.7}}, T0);
  desk("a", T0, T0 + 20 * M, "A1");
  span("A", "A2", "a", T0 + 20 * M, T0 + 50 * M);
  desk("b", T0 + 50 * M, T0 + 50 * M + 30000, "B");  // 30 s in the first block
  desk("b", T0 + 300 * M, T0 + 305 * M, "B");
  desk("d", T0 + 500 * M, T0 + 520 * M);
  const GenerateResult r = run(test::cands({"c1", "c3"}), {{"d", "c3", 1.7}}, true);
  ASSERT_EQ(r.drafts.size(), 3u);
  const Draft& first = r.drafts[0];
  EXPECT_EQ(first.candidate_id, "c1");
  EXPECT_EQ(first.duration_min, 50);
  EXPECT_EQ(first.confidence, 0.7);
  EXPECT_EQ(first.source, "ai");
  ASSERT_EQ(first.evidence.size(), 2u);
  EXPECT_EQ(first.evidence[0].app, "a");  // the label of the entry that made the tally
  EXPECT_EQ(first.evidence[0].title, "A2");
  EXPECT_EQ(first.evidence[0].minutes, 50);
  EXPECT_EQ(first.evidence[1].title, "B");
  EXPECT_EQ(first.evidence[1].minutes, 0);
  EXPECT_EQ(r.drafts[1].candidate_id, "c3");
  EXPECT_EQ(r.drafts[1].confidence, 1.0);
  EXPECT_EQ(r.drafts[1].source, "ai");
  EXPECT_EQ(r.drafts[2].duration_min, 5);
}

TEST_F(Generate, BlockOnlyAssignedSpansAndTheirKeys) {
  store->upsert_rule("a", "c1", T0);
  desk("a", T0, T0 + 10 * M);
  desk("u", T0 + 10 * M, T0 + 20 * M);  // no assignment: not in the block, does not break it
  desk("a", T0 + 20 * M, T0 + 30 * M);
  // code::x joins by time, but as a folded small key it stays out unless an incoming
  // assignment names it.
  store->upsert_rule("code", "c1", T0);
  desk("code::x", T0 + 35 * M, T0 + 45 * M);
  desk("code::y", T0 + 400 * M, T0 + 407 * M);
  const GenerateResult ruled = run(test::cands({"c1"}), {}, true, std::nullopt);
  ASSERT_EQ(ruled.drafts.size(), 1u);
  EXPECT_EQ(ruled.drafts[0].duration_min, 25);
  EXPECT_THAT(ruled.drafts[0].signal_keys, ElementsAre("a"));
  const GenerateResult named = run(test::cands({"c1"}), {{"code::x", "c1", 0.9}}, true, std::nullopt);
  ASSERT_EQ(named.drafts.size(), 1u);
  EXPECT_EQ(named.drafts[0].duration_min, 35);
  EXPECT_THAT(named.drafts[0].signal_keys, UnorderedElementsAre("a", "code::x"));
  EXPECT_THAT(run({}, {}, true).drafts, IsEmpty());
}

TEST_F(Generate, BlockDraftOverAResolvedIdIsLeftOut) {
  store->upsert_rule("a", "c1", T0);
  desk("a", T0, T0 + 20 * M);
  desk("a", T0 + 100 * M, T0 + 120 * M);
  // An accepted draft of no length at the first block's start: it overlaps nothing, yet holds the id.
  draft_row(DAY + ":c1:" + std::to_string(T0), "c1", T0, 0, 0, "accepted", R"(["old"])");
  draft_row(DAY + ":c1:" + std::to_string(T0 + 100 * M), "c1", T0 + 100 * M, T0 + 120 * M, 20, "pushed", "[]");
  const GenerateResult r = run(test::cands({"c1"}), {}, true);
  EXPECT_THAT(ids(r), ElementsAre(DAY + ":c1:" + std::to_string(T0 + 100 * M)));
  EXPECT_THAT(r.removed, IsEmpty());
  EXPECT_EQ(status_of(DAY + ":c1:" + std::to_string(T0)), "accepted");
  EXPECT_EQ(text("SELECT signal_keys FROM drafts WHERE id = '" + DAY + ":c1:" + std::to_string(T0) + "'"),
            R"(["old"])");
}

TEST_F(Generate, BlockReconcileAndReply) {
  store->upsert_rule("web::x.io", "c1", T0);
  web("x.io", "Page \"one\"", T0, T0 + 20 * M);
  const GenerateResult first = run(test::cands({"c1"}), {}, true);
  EXPECT_EQ(write_generate_result_json(first),
            R"({"drafts":[{"id":"2024-05-01:c1:1714550400000","day":"2024-05-01","candidateId":"c1",)"
            R"("startTs":1714550400000,"endTs":1714551600000,"durationMin":20,"confidence":1.0,"source":"rule",)"
            R"("status":"pending","signalKeys":["web::x.io"],"evidence":[{"app":"x.io","title":"Page \"one\"",)"
            R"("minutes":20}]}],"removed":[],"aiUsed":false,"aiError":null})");
  store->mark_drafts_pushed({first.drafts[0].id});
  // Earlier activity moves the block's start, so the pushed draft is not generated again.
  web("x.io", "", T0 - 10 * M, T0);
  const GenerateResult second = run(test::cands({"c1"}), {}, true);
  ASSERT_EQ(second.drafts.size(), 1u);
  EXPECT_EQ(second.drafts[0].start_ts, T0 - 10 * M);
  EXPECT_THAT(second.removed, ElementsAre(first.drafts[0].id));
  EXPECT_EQ(status_of(first.drafts[0].id), "removed");
}

// ---- One generation, one transaction -----------------------------------------------------------

// A folder for one file, removed with everything in it.
class Folder {
 public:
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "generate_test_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make " + tmpl);
    path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every row of a query on a connection of its own, columns joined by "|".
std::vector<std::string> rows_in(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open((dir / std::string(ACTIVITY_DB_FILE)).c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> out;
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) row += '|';
      const unsigned char* v = sqlite3_column_text(st, i);
      row += v ? reinterpret_cast<const char*>(v) : "NULL";
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Half an hour on key a, which a rule gives to c1.
void seed_day(const std::filesystem::path& dir) {
  auto store = Store::open(dir);
  store->insert_span(DAY, "a", "", "a", T0, T0 + 30 * M);
  store->upsert_rule("a", "c1", T0);
}

// What the other side does, in one transaction of its own: more time on a, a new key b with
// a rule for c2, a generation, and the push of c2's draft.
void other_side(Store& other, bool split) {
  other.write_transaction("other side", [&] {
    other.insert_span(DAY, "a", "", "a", T0 + 40 * M, T0 + 90 * M);
    other.insert_span(DAY, "b", "", "b", T0 + 200 * M, T0 + 230 * M);
    other.upsert_rule("b", "c2", T0);
    std::shared_ptr<Store> handle(&other, [](Store*) {});
    const GenerateResult r =
        classify::generate_drafts(DAY, test::cands({"c1", "c2"}), 1, {}, split, handle, test::fixed_clock(NOW));
    std::vector<std::string> pushed;
    for (const Draft& d : r.drafts) {
      if (d.candidate_id == "c2") pushed.push_back(d.id);
    }
    ASSERT_EQ(pushed.size(), 1u);
    other.mark_drafts_pushed(pushed);
  });
}

GenerateResult agent_generation(const std::shared_ptr<Store>& store, bool split, const classify::Clock& clock) {
  return classify::generate_drafts(DAY, test::cands({"c1", "c2"}), 1, {{"zz", "c1", 0.9}}, split, store, clock);
}

// The agent's reply and every draft left in the file.
struct Outcome {
  std::string reply;
  std::vector<std::string> drafts;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const std::string& reply, const std::filesystem::path& dir) {
  return {reply, rows_in(dir, "SELECT id, status, duration_min, signal_keys FROM drafts ORDER BY id")};
}

// The outcomes of running the two sides one after the other: the agent first, the other side
// first, and the agent alone (the other side failed).
std::vector<Outcome> serial_outcomes(bool split) {
  std::vector<Outcome> out;
  for (int order = 0; order < 3; ++order) {
    Folder folder;
    seed_day(folder.path());
    auto agent = Store::open(folder.path());
    if (order == 1) other_side(*Store::open(folder.path()), split);
    const std::string reply = write_generate_result_json(agent_generation(agent, split, test::fixed_clock(NOW)));
    if (order == 0) other_side(*Store::open(folder.path()), split);
    out.push_back(outcome_of(reply, folder.path()));
  }
  return out;
}

// Another connection to the file opens its write transaction from inside the agent's
// generation (its clock read), on a thread of its own; the agent goes on once the other side
// has begun or waits on the agent's lock. After both, the outcome is one that running them
// one after the other gives: the other side's pushed draft is not reported removed, its
// drafts are as it left them, or its write failed and the agent's stand alone.
TEST(GenerationTransaction, AnotherConnectionCannotCommitBetweenItsReadsAndWrites) {
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "blocks" : "whole day");
    const std::vector<Outcome> serial = serial_outcomes(split);
    Folder folder;
    seed_day(folder.path());
    test::ObservingVfs vfs;
    auto agent = Store::open(folder.path());
    auto other = Store::open(folder.path());

    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id other_thread;
    bool begun = false, waiting = false, ended = false;
    std::string other_failure;
    vfs.on_sleep([&] {
      std::lock_guard lock(mutex);
      if (std::this_thread::get_id() != other_thread) return;
      waiting = true;
      changed.notify_all();
    });
    std::thread other_runner;
    bool started = false;
    const classify::Clock clock = [&] {
      if (!started) {
        started = true;
        other_runner = std::thread([&] {
          {
            std::lock_guard lock(mutex);
            other_thread = std::this_thread::get_id();
          }
          try {
            other->write_transaction("other side", [&] {
              {
                std::lock_guard lock(mutex);
                begun = true;
                changed.notify_all();
              }
              other_side(*other, split);
            });
          } catch (const StoreError& e) {
            std::lock_guard lock(mutex);
            other_failure = e.what();
          }
          std::lock_guard lock(mutex);
          ended = true;
          changed.notify_all();
        });
        std::unique_lock lock(mutex);
        // Only a hang guard: either comes within milliseconds.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return begun || waiting || ended; }));
      }
      return NOW;
    };
    const GenerateResult result = agent_generation(agent, split, clock);
    ASSERT_TRUE(other_runner.joinable());
    other_runner.join();

    EXPECT_THAT(result.removed, IsEmpty());
    const Outcome got = outcome_of(write_generate_result_json(result), folder.path());
    const auto found = std::find(serial.begin(), serial.end(), got);
    EXPECT_NE(found, serial.end()) << "reply " << got.reply << "\ndrafts " << ::testing::PrintToString(got.drafts);
    if (found == serial.end() - 1) {
      EXPECT_EQ(other_failure, "other side: database is locked");
    } else {
      EXPECT_EQ(other_failure, "");
    }
  }
}

// The file layer's shared locks: the pending list of a day of 50 groups reads under one, and
// a generation, reads and writes, is one transaction under one as well.
TEST(GenerationTransaction, OneSharedLockForThePendingListAndForAGeneration) {
  Folder folder;
  std::vector<Assignment> assignments;
  {
    auto store = Store::open(folder.path());
    for (int i = 0; i < 50; ++i) {
      const std::string app = "app" + std::to_string(i);
      store->insert_span(DAY, app, "doc", app + "::doc", T0 + i * 40 * M, T0 + i * 40 * M + 20 * M);
      if (i % 2 == 0) {
        store->upsert_rule(app + "::doc", "c1", T0);
      } else {
        assignments.push_back({app + "::doc", "c2", 0.9});
      }
    }
  }
  test::ObservingVfs vfs;
  auto store = Store::open(folder.path());
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "blocks" : "whole day");
    std::int64_t before = vfs.shared_locks();
    const Classification pending = classify::classify_day(store, DAY, test::cands({"c1", "c2"}), 1, split,
                                                          test::fixed_clock(NOW));
    EXPECT_EQ(pending.groups.size(), 50u);
    EXPECT_EQ(vfs.shared_locks() - before, 1);
    before = vfs.shared_locks();
    const GenerateResult r =
        classify::generate_drafts(DAY, test::cands({"c1", "c2"}), 1, assignments, split, store, test::fixed_clock(NOW));
    EXPECT_FALSE(r.drafts.empty());
    EXPECT_EQ(vfs.shared_locks() - before, 1);
  }
}

// ---- Window overlap in blocks against a plain reference ------------------------------------------

TEST(BlockWindows, MatchesReferenceOnRandomDays) {
  std::mt19937_64 rng(7);
  for (int day = 0; day < 200; ++day) {
    // Spans far apart (no credits), one key and one candidate each, so every kept span is one draft.
    std::vector<Span> spans;
    AssignmentMap map;
    for (int i = 0; i < 40; ++i) {
      Span s;
      s.app = "app";
      s.signal_key = "k" + std::to_string(rng() % 6);
      s.start_ts = T0 + i * 100 * M + static_cast<std::int64_t>(rng() % 5) * M;
      s.end_ts = s.start_ts + static_cast<std::int64_t>(1 + rng() % 4) * M;
      spans.push_back(s);
      map[s.signal_key] = KeyAssignment{"c" + s.signal_key, 1.0, "rule"};
    }
    std::vector<ResolvedWindow> windows;
    for (int i = 0; i < 30; ++i) {
      ResolvedWindow w;
      w.candidate_id = "ck" + std::to_string(rng() % 8);
      if (rng() % 2) w.signal_keys.push_back("k" + std::to_string(rng() % 8));
      w.start_ts = T0 + static_cast<std::int64_t>(rng() % 4000) * M;
      w.end_ts = w.start_ts + static_cast<std::int64_t>(rng() % 300) * M - static_cast<std::int64_t>(rng() % 3) * M;
      windows.push_back(w);
    }
    std::vector<std::string> expected;
    for (const Span& s : spans) {
      bool out = false;
      for (const ResolvedWindow& w : windows) {
        if (!(s.start_ts < w.end_ts && w.start_ts < s.end_ts)) continue;
        const bool key = std::find(w.signal_keys.begin(), w.signal_keys.end(), s.signal_key) != w.signal_keys.end();
        if (w.candidate_id == map[s.signal_key].candidate_id || key) out = true;
      }
      if (!out) expected.push_back(DAY + ":c" + s.signal_key + ":" + std::to_string(s.start_ts));
    }
    std::vector<std::string> got;
    for (const Draft& d : classify::build_block_drafts(DAY, spans, windows, map, 1)) got.push_back(d.id);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, expected) << "day " << day;
  }
}

}  // namespace
}  // namespace corvane

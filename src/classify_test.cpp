/*
 * Checks the classification layer of the program against exact expectations. The argument readers
 * for candidate and assignment lists are held to exact error texts. The browser overlap rule is
 * compared with a brute-force reference on random days. Grouping, assignment precedence, skips,
 * pending items and the order of store reads run through a store fixture whose helpers insert
 * spans, web visits and drafts and can drop tables. The pending-items reply is compared as exact
 * JSON text.
 */
#include "classify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "classify_test_fixture.h"
#include "text.h"

namespace corvane {
namespace {

using namespace test;
using ::testing::HasSubstr;

// ---- Argument readers ---------------------------------------------------------------

template <typename T>
std::string error_of(const ListOrError<T>& r) {
  // Folds both outcomes into one string so success and failure compare alike: any successful read,
  // even of an empty list, gives "<ok>".
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "<ok>";
}

TEST(ReadCandidateList, AcceptsBothFormsInOrder) {
  // The first element uses the object form and the second the one-element array form; the result
  // keeps input order.
  const auto r = read_candidate_list(json::Json::parse(R"([{"id":"a","name":"A","color":3},["b"]])"));
  ASSERT_TRUE(std::holds_alternative<std::vector<Candidate>>(r));
  const auto& list = std::get<std::vector<Candidate>>(r);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(error_of(read_candidate_list(json::Json::parse("[]"))), "<ok>");
}

// Messages are compared character for character, so any change in the reader's wording or in which
// problem it reports first shows up here.
TEST(ReadCandidateList, RejectionMessages) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"null", "invalid type: null, expected a sequence"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence"},
      {R"("a")", R"(invalid type: string "a", expected a sequence)"},
      {R"([["a","b"]])", "invalid length 2, expected fewer elements in array"},
      {"[[]]", "invalid length 0, expected struct Candidate with 1 element"},
      {"[[5,6]]", "invalid type: integer `5`, expected a string"},
      {"[{}]", "missing field `id`"},
      {R"([{"ID":"a"}])", "missing field `id`"},
      {R"([{"id":1.5}])", "invalid type: floating point `1.5`, expected a string"},
      {R"([{"id":"a"},"b"])", R"(invalid type: string "b", expected struct Candidate)"},
      {R"([{"id":"a"},true])", "invalid type: boolean `true`, expected struct Candidate"},
      {R"([{"id":"a"},null])", "invalid type: null, expected struct Candidate"},
      {R"([{"id":"a"},7])", "invalid type: integer `7`, expected struct Candidate"},
  };
  for (const auto& [input, message] : cases) {
    // Streaming the input labels which case failed.
    EXPECT_EQ(error_of(read_candidate_list(json::Json::parse(input))), message) << input;
  }
}

// Unknown members such as "other" are ignored, and the tuple form is key, candidate id,
// confidence.
TEST(ReadAssignmentList, AcceptsObjectsAndTuples) {
  // A key repeated in the call's text counts once, with its last value.
  const auto r = read_assignment_list(json::Json::parse(
      R"([{"key":"x","key":"k","candidateId":"c","confidence":1,"other":null},["k2","c2",0.75]])"));
  ASSERT_TRUE(std::holds_alternative<std::vector<Assignment>>(r)) << error_of(r);
  const auto& list = std::get<std::vector<Assignment>>(r);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].key, "k");
  EXPECT_EQ(list[0].candidate_id, "c");
  // An integer confidence is accepted and read as 1.0.
  EXPECT_EQ(list[0].confidence, 1.0);
  EXPECT_EQ(list[1].key, "k2");
  EXPECT_EQ(list[1].candidate_id, "c2");
  EXPECT_EQ(list[1].confidence, 0.75);
}

TEST(ReadAssignmentList, RejectionMessagesAndTheirOrder) {
  // Confidence is not range-checked, so 15.0 reads as "<ok>". Short tuples report the full
  // expected count of 3, while a long tuple is reported as expecting fewer elements.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"([{"key":"k","candidateId":"c","confidence":"0.9"}])", R"(invalid type: string "0.9", expected f64)"},
      {R"([{"key":"k","candidate_id":"c","confidence":0.9}])", "missing field `candidateId`"},
      {R"([{"key":"k","CandidateId":"c","confidence":0.9}])", "missing field `candidateId`"},
      // A bad value is reported before a missing key, in ascending key order.
      {R"([{"confidence":true,"candidateId":"c"}])", "invalid type: boolean `true`, expected f64"},
      {R"([{"confidence":true,"candidateId":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"key":null,"confidence":"x"}])", R"(invalid type: string "x", expected f64)"},
      {R"([{"key":[]}])", "invalid type: sequence, expected a string"},
      {"[{}]", "missing field `key`"},
      {R"([{"confidence":1}])", "missing field `key`"},
      {R"([{"key":"k"}])", "missing field `candidateId`"},
      {R"([{"key":"k","candidateId":"c"}])", "missing field `confidence`"},
      {"[[]]", "invalid length 0, expected struct Assignment with 3 elements"},
      {R"([["k"]])", "invalid length 1, expected struct Assignment with 3 elements"},
      {R"([["k","c"]])", "invalid length 2, expected struct Assignment with 3 elements"},
      {R"([["k","c",0.5,1]])", "invalid length 4, expected fewer elements in array"},
      {R"([[1]])", "invalid type: integer `1`, expected a string"},
      {R"([["k",{}]])", "invalid type: map, expected a string"},
      {R"([["k","c","0.5"]])", R"(invalid type: string "0.5", expected f64)"},
      {R"([["k","c",15.0]])", "<ok>"},
      {R"([["k","c",0.5],false])", "invalid type: boolean `false`, expected struct Assignment"},
      {R"([["k","c",0.5],"s"])", R"(invalid type: string "s", expected struct Assignment)"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of(read_assignment_list(json::Json::parse(input))), message) << input;
  }
}

// ---- Overlap rule against a plain reference --------------------------------------------

std::vector<std::int64_t> reference_net(const std::vector<Span>& spans) {
  // Brute-force model of net time: each span starts with end minus start. A span whose lower-cased
  // app exactly equals one of these names, and whose app is not the literal "web", loses every
  // positive overlap with every web span. Overlapping web spans each subtract, so net can go
  // negative. Example: browser 0–20, web 10–30 gives overlap min(30,20) − max(10,0) = 10, so net
  // 10.
  const std::vector<std::string> browsers = {"arc", "zen", "opera", "safari", "firefox", "vivaldi", "chromium",
                                             "google chrome", "brave browser", "microsoft edge",
                                             "google chrome beta", "google chrome canary",
                                             "safari technology preview", "firefox developer edition"};
  std::vector<std::int64_t> out;
  for (const Span& s : spans) {
    std::int64_t net = s.end_ts - s.start_ts;
    // The "web" test is case-sensitive, so "WEB" is neither a web span nor a listed browser.
    const bool browser = s.app != "web" && std::find(browsers.begin(), browsers.end(), text::to_lower(s.app)) !=
                                               browsers.end();
    if (browser) {
      for (const Span& w : spans) {
        if (w.app != "web") continue;
        const std::int64_t overlap = std::min(w.end_ts, s.end_ts) - std::max(w.start_ts, s.start_ts);
        if (overlap > 0) net -= overlap;
      }
    }
    out.push_back(net);
  }
  return out;
}

TEST(OverlapRule, MatchesReferenceOnRandomDays) {
  // A fixed seed makes the 200 random days the same on every run.
  std::mt19937_64 rng(42);
  const std::vector<std::string> apps = {"web", "Firefox", "Code", "GOOGLE CHROME", "Firefox Nightly", "WEB"};
  for (int day = 0; day < 200; ++day) {
    std::vector<Span> spans;
    // Each day holds 0 to 59 spans.
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      Span s;
      s.app = apps[rng() % apps.size()];
      // Only the exact app "web" gets a web signal key.
      s.signal_key = s.app == "web" ? "web::h" : "k";
      // Small ranges make touching, nested and reversed spans common.
      s.start_ts = T0 + static_cast<std::int64_t>(rng() % 200) * (day % 2 ? 1 : M / 4);
      // Odd days use 1 ms units and even days quarter minutes. One draw in eight pulls the end
      // back 50 ms, which can make a span reversed.
      s.end_ts = s.start_ts + static_cast<std::int64_t>(rng() % 60) * (day % 2 ? 1 : M / 4) - (rng() % 8 == 0 ? 50 : 0);
      spans.push_back(s);
    }
    // The reference does not depend on order, so sorting by start only sets the input order for
    // net_span_times and the index alignment of both outputs.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start_ts < b.start_ts; });
    // Results are compared element by element, by index.
    ASSERT_EQ(classify::net_span_times(spans), reference_net(spans)) << "day " << day;
  }
}

TEST(BrowserTest, ExactFullLowerCase) {
  // A match needs the whole name, lower-cased, to equal a listed browser.
  for (const char* app : {"Firefox", "GOOGLE CHROME", "Microsoft Edge", "Safari Technology Preview", "arc", "ZEN"}) {
    EXPECT_TRUE(classify::is_browser_app(app)) << app;
  }
  for (const char* app : {"web", "Firefox Nightly", "Google Chrome Dev", "chrome", " Firefox", "Firefox ",
                          "ＦＩＲＥＦＯＸ", "FİREFOX"}) {
    EXPECT_FALSE(classify::is_browser_app(app)) << app;
  }
}

// ---- Grouping through the store ------------------------------------------------------------

class Grouping : public test::StoreFixture {
 protected:
  // Groups as block mode classifies them (no resolved filter), with the given minimum.
  std::vector<ActivityGroup> groups(std::optional<std::int64_t> min) {
    // An empty candidate list and true select block mode, and only the groups are kept.
    return classify::classify_day(store, DAY, {}, min, true).groups;
  }
  // Returns a pointer into gs, valid only while that vector lives, or null when no group has the
  // key.
  static const ActivityGroup* find(const std::vector<ActivityGroup>& gs, const std::string& key) {
    for (const auto& g : gs) {
      if (g.key == key) return &g;
    }
    return nullptr;
  }
};

TEST_F(Grouping, EmptyAndNonPositiveDays) {
  EXPECT_TRUE(groups(1).empty());
  // Zero-length and reversed spans yield no time.
  desk("code::a", T0, T0);
  desk("code::b", T0 + 10 * M, T0 + 5 * M);
  span("Code", "x", "code::x", T0, T0 + 20 * M, "2024-05-02");  // another day
  EXPECT_TRUE(groups(1).empty());
}

// Firefox 0–20 minus web 10–30 nets 10 minutes. "Firefox Nightly" is not a browser, so it keeps
// 20.
TEST_F(Grouping, NetTimeOfBrowserSpans) {
  span("Firefox", "f", "firefox::f", T0, T0 + 20 * M);
  span("Firefox Nightly", "n", "firefox nightly::n", T0, T0 + 20 * M);
  span("WEB", "w", "web::w", T0, T0 + 20 * M);  // a desktop span: the web test is case-sensitive
  web("example.com", "", T0 + 10 * M, T0 + 30 * M);
  // Two web spans covering one browser span both subtract: it falls to zero and is ignored.
  span("Google Chrome", "c", "google chrome::c", T0 + 100 * M, T0 + 110 * M);
  web("a.org", "", T0 + 100 * M, T0 + 110 * M);
  web("b.org", "", T0 + 101 * M, T0 + 110 * M);
  const auto gs = groups(1);
  ASSERT_NE(find(gs, "firefox::f"), nullptr);
  EXPECT_EQ(find(gs, "firefox::f")->minutes, 10);
  EXPECT_EQ(find(gs, "firefox nightly::n")->minutes, 20);
  EXPECT_EQ(find(gs, "web::w")->minutes, 20);
  EXPECT_EQ(find(gs, "web::w")->label, "WEB");
  EXPECT_EQ(find(gs, "web::example.com")->minutes, 20);
  EXPECT_EQ(find(gs, "web::example.com")->label, "example.com");
  EXPECT_EQ(find(gs, "google chrome::c"), nullptr);
}

TEST_F(Grouping, ShortGapCreditAndMinuteTruncation) {
  // 10 min + a gap of 1799999 ms = 39 min 59.999 s -> 39 minutes.
  desk("code::a", T0, T0 + 10 * M);
  // 10 minutes plus 1799999 ms is 2399999 ms, which truncates to 39 minutes.
  desk("code::b", T0 + 10 * M + 1799999, T0 + 60 * M);
  // A gap of exactly 1800000 earns nothing.
  desk("mail::a", T0 + 100 * M, T0 + 110 * M);
  desk("mail::b", T0 + 140 * M, T0 + 141 * M);
  // Touching and overlapping spans earn nothing either.
  desk("term::a", T0 + 200 * M, T0 + 215 * M);
  desk("term::b", T0 + 215 * M, T0 + 216 * M);
  // A web span between desktop spans neither breaks nor takes the credit.
  desk("notes::a", T0 + 300 * M, T0 + 315 * M - 1);
  web("w.org", "", T0 + 316 * M, T0 + 317 * M);
  // The gap is measured from notes::a's end to zz::b's start, 3 minutes and 1 ms, which brings
  // notes::a to exactly 18 minutes.
  desk("zz::b", T0 + 318 * M, T0 + 319 * M);
  const auto gs = groups(1);
  EXPECT_EQ(find(gs, "code::a")->minutes, 39);
  EXPECT_EQ(find(gs, "code::b")->minutes, 20);
  EXPECT_EQ(find(gs, "mail::a")->minutes, 10);
  EXPECT_EQ(find(gs, "term::a")->minutes, 15);
  EXPECT_EQ(find(gs, "notes::a")->minutes, 18);  // 14:59.999 + 3 min + 1 ms
  EXPECT_EQ(find(gs, "code::a")->first_start, T0);
}

TEST_F(Grouping, SumsOfExtremeStoredTimesSaturate) {
  // The saturated minute count: int64 max divided by one minute.
  constexpr std::int64_t most_minutes = std::numeric_limits<std::int64_t>::max() / M;
  // Each span's net time saturates, and so do the sums of net time, page time and gap credit.
  desk("code::a", FAR_PAST, FAR_FUTURE);
  desk("code::a", FAR_PAST + 1, FAR_FUTURE);
  // This 1000 ms gap after the far-future end adds credit to an already saturated sum, so that sum
  // must also clamp.
  desk("code::b", FAR_FUTURE + 1000, FAR_FUTURE + 61000);  // a short gap credited to code::a
  web("big.example", "Page", FAR_PAST + 2, FAR_FUTURE);
  web("big.example", "Page", FAR_PAST + 3, FAR_FUTURE);
  web("big.example", "Other", FAR_FUTURE, FAR_FUTURE + 60000);
  const auto gs = groups(1);
  ASSERT_NE(find(gs, "code::a"), nullptr);
  EXPECT_EQ(find(gs, "code::a")->minutes, most_minutes);
  EXPECT_EQ(find(gs, "code::a")->first_start, FAR_PAST);
  EXPECT_EQ(find(gs, "code::b")->minutes, 1);
  EXPECT_EQ(find(gs, "web::big.example")->minutes, most_minutes);
  // Page titles keep both titles even at saturated times.
  EXPECT_THAT(find(gs, "web::big.example")->page_titles, ElementsAre("Page", "Other"));
}

TEST_F(Grouping, CoveredBrowserSpanPassesCreditToItsKey) {
  // The gap from 5 to 6 minutes is credited to firefox::t, giving the 1 in 5 + 1 + 10.
  span("Firefox", "t", "firefox::t", T0, T0 + 5 * M);  // has time: the key has an accumulator
  span("Code", "", "code", T0 + 6 * M, T0 + 7 * M);
  span("Firefox", "t", "firefox::t", T0 + 10 * M, T0 + 20 * M);  // fully covered
  web("x.org", "", T0 + 10 * M, T0 + 20 * M);
  // Firefox's covered span nets zero, but the 10-minute gap after it still goes to firefox::t
  // because that key already has time.
  span("Code", "", "code", T0 + 30 * M, T0 + 31 * M);  // 10 min after the covered span
  // A covered span whose key has no time at all loses its gap.
  span("Opera", "", "opera", T0 + 40 * M, T0 + 50 * M);
  web("y.org", "", T0 + 40 * M, T0 + 50 * M);
  span("Code", "", "code", T0 + 55 * M, T0 + 56 * M);
  const auto gs = groups(1);
  // Code's own gaps go to code, not firefox::t.
  EXPECT_EQ(find(gs, "firefox::t")->minutes, 5 + 1 + 10);
  EXPECT_EQ(find(gs, "opera"), nullptr);
}

// docs.io totals are A 1, B 4 + 1 = 5, C 3 and D 2 minutes.
TEST_F(Grouping, PageTitlesAndTitles) {
  web("docs.io", "A", T0, T0 + 1 * M);
  web("docs.io", "B", T0 + 1 * M, T0 + 5 * M);
  web("docs.io", "C", T0 + 5 * M, T0 + 8 * M);
  web("docs.io", "D", T0 + 8 * M, T0 + 10 * M);
  web("docs.io", "B", T0 + 10 * M, T0 + 11 * M);
  web("blank.io", "", T0, T0 + 5 * M);
  desk("code::first", T0, T0 + 5 * M, "first");
  span("Code", "second", "code::first", T0 + 100 * M, T0 + 105 * M);
  const auto gs = groups(1);
  // Titles are listed from most time to least, with A left out. The group title is B, the first
  // listed.
  EXPECT_THAT(find(gs, "web::docs.io")->page_titles, ElementsAre("B", "C", "D"));
  EXPECT_EQ(find(gs, "web::docs.io")->title, "B");
  EXPECT_TRUE(find(gs, "web::blank.io")->page_titles.empty());
  EXPECT_EQ(find(gs, "web::blank.io")->title, "");
  // A desktop group takes the title of its first span, not "second", and gets no page titles.
  EXPECT_EQ(find(gs, "code::first")->title, "first");
  EXPECT_TRUE(find(gs, "code::first")->page_titles.empty());
}

TEST_F(Grouping, MinutesAndTheEffectiveMinimum) {
  // 2M − 1 ms truncates to 1 minute, and M − 1 ms to 0.
  desk("a", T0, T0 + 2 * M - 1);                    // 1 minute
  desk("b", T0 + 100 * M, T0 + 101 * M - 1);        // 0 minutes
  desk("c", T0 + 200 * M, T0 + 215 * M);            // 15 minutes
  desk("d", T0 + 300 * M, T0 + 314 * M);            // 14 minutes
  auto keys = [](const std::vector<ActivityGroup>& gs) {
    std::vector<std::string> out;
    for (const auto& g : gs) out.push_back(g.key + "=" + std::to_string(g.minutes));
    return out;
  };
  // Groups are ordered by minutes, descending. With no minimum the default of 15 leaves only c.
  EXPECT_THAT(keys(groups(std::nullopt)), ElementsAre("c=15"));
  // A minimum of zero or below acts as 1, so b with 0 minutes never appears.
  EXPECT_THAT(keys(groups(0)), ElementsAre("c=15", "d=14", "a=1"));
  EXPECT_THAT(keys(groups(-5)), ElementsAre("c=15", "d=14", "a=1"));
  EXPECT_THAT(keys(groups(1)), ElementsAre("c=15", "d=14", "a=1"));
  EXPECT_THAT(keys(groups(14)), ElementsAre("c=15", "d=14"));
  EXPECT_EQ(classify::effective_min_group_minutes(std::nullopt), 15);
  EXPECT_EQ(classify::effective_min_group_minutes(0), 1);
  EXPECT_EQ(classify::effective_min_group_minutes(-5), 1);
  EXPECT_EQ(classify::effective_min_group_minutes(40), 40);
}

TEST_F(Grouping, KeyWithSeparatorAtExactlyTheMinimumIsNotFolded) {
  // code::a at exactly 15 minutes stands alone. code::b's 14 minutes would be folded into "code",
  // but that group alone is below 15, so it disappears.
  desk("code::a", T0, T0 + 15 * M);
  desk("code::b", T0 + 100 * M, T0 + 114 * M);
  const auto gs = groups(std::nullopt);
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].key, "code::a");
  EXPECT_EQ(gs[0].minutes, 15);
}

TEST_F(Grouping, FoldsIntoANewApplicationGroup) {
  // All three keys share the "code" app and are below 15 minutes, so they fold into a new "code"
  // group.
  span("Code", "alpha", "code::a", T0, T0 + 10 * M);
  span("Code", "beta", "code::b", T0 + 40 * M, T0 + 47 * M);
  span("Code", "gamma", "code::c", T0 + 80 * M, T0 + 80 * M + 40000);
  // Three 50-second groups of one application sum to 0 minutes: no group.
  span("Tiny", "1", "tiny::1", T0 + 200 * M, T0 + 200 * M + 50000);
  span("Tiny", "2", "tiny::2", T0 + 240 * M, T0 + 240 * M + 50000);
  span("Tiny", "3", "tiny::3", T0 + 280 * M, T0 + 280 * M + 50000);
  // A small web group is not folded, and disappears.
  web("small.io", "s", T0 + 300 * M, T0 + 305 * M);
  const auto gs = groups(std::nullopt);
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].key, "code");
  // Folding sums truncated minutes: 10 + 7 + 0 = 17, not the 17:40 of raw time.
  EXPECT_EQ(gs[0].minutes, 17);
  EXPECT_EQ(gs[0].label, "Code");
  EXPECT_EQ(gs[0].title, "alpha");
  // The new group takes its label from the app and its title from the first member. Member titles
  // become page titles in order.
  EXPECT_THAT(gs[0].page_titles, ElementsAre("alpha", "beta", "gamma"));
  EXPECT_EQ(gs[0].first_start, T0);
}

TEST_F(Grouping, FoldsIntoAnExistingApplicationGroup) {
  // The existing "slack" group has 20 minutes and hosts the small slack::x and slack::y groups.
  span("Slack", "", "slack", T0 + 100 * M, T0 + 120 * M);
  span("Slack", "x", "slack::x", T0, T0 + 3 * M);
  span("Slack", "y", "slack::y", T0 + 40 * M, T0 + 42 * M);
  web("keep.io", "p", T0 + 300 * M, T0 + 320 * M);
  span("Mail", "", "mail", T0 + 400 * M, T0 + 420 * M);
  span("Mail", "m", "mail::m", T0 + 500 * M, T0 + 501 * M);
  const auto gs = groups(std::nullopt);
  ASSERT_EQ(gs.size(), 3u);
  const ActivityGroup* slack = find(gs, "slack");
  // 20 + 3 + 2 = 25. first_start comes from slack::x, the earliest member.
  EXPECT_EQ(slack->minutes, 25);
  EXPECT_EQ(slack->first_start, T0);
  EXPECT_THAT(slack->page_titles, ElementsAre("x", "y"));
  EXPECT_EQ(slack->title, "x");
  // One member of 1 minute (below the minimum) still grows the host group.
  EXPECT_EQ(find(gs, "mail")->minutes, 21);
  EXPECT_THAT(find(gs, "mail")->page_titles, ElementsAre("m"));
  // Slack at 25 leads mail at 21 and keep.io at 20.
  EXPECT_EQ(gs[0].key, "slack");
}

TEST_F(Grouping, HostWithTitleKeepsItWhileTakingPageTitles) {
  span("Slack", "general", "slack", T0, T0 + 20 * M);
  span("Slack", "x", "slack::x", T0 + 60 * M, T0 + 63 * M);
  const auto gs = groups(std::nullopt);
  ASSERT_EQ(gs.size(), 1u);
  EXPECT_EQ(gs[0].minutes, 23);
  // The host's own title stays, while the members' titles still become page titles.
  EXPECT_EQ(gs[0].title, "general");
  EXPECT_THAT(gs[0].page_titles, ElementsAre("x"));
}

// ---- Assignment and pending items -----------------------------------------------------------------

class Classify : public test::StoreFixture {};

// Precedence is an offered rule first, then the day's stored AI assignment. Targets not among the
// offered candidates count for nothing.
TEST_F(Classify, RulesBeforeStoredAssignments) {
  desk("a", T0, T0 + 20 * M);
  desk("b", T0 + 100 * M, T0 + 120 * M);
  desk("c", T0 + 200 * M, T0 + 223 * M);
  desk("d", T0 + 300 * M, T0 + 322 * M);
  store->upsert_rule("a", "c1", T0);
  store->upsert_rule("b", "gone", T0);  // not offered
  store->save_llm_assignments(DAY, {{"a", "c2", 0.9}, {"b", "c2", 0.1}, {"c", "gone", 0.9}}, T0);
  store->save_llm_assignments("2024-05-02", {{"d", "c1", 0.9}}, T0);  // another day
  // The duplicate c1 in the candidate list is harmless.
  const Classification cl = classify::classify_day(store, DAY, test::cands({"c1", "c2", "c1"}), 1, false);
  ASSERT_EQ(cl.assignments.size(), 2u);
  EXPECT_EQ(cl.assignments.at("a").candidate_id, "c1");
  EXPECT_EQ(cl.assignments.at("a").confidence, 1.0);
  EXPECT_EQ(cl.assignments.at("a").source, "rule");
  EXPECT_EQ(cl.assignments.at("b").candidate_id, "c2");
  // Even a 0.1 confidence is used as an assignment.
  EXPECT_EQ(cl.assignments.at("b").confidence, 0.1);
  EXPECT_EQ(cl.assignments.at("b").source, "ai");
  ASSERT_EQ(cl.pending.size(), 2u);
  // c's stored target is not offered, and d's assignment belongs to another day, so both are
  // pending, ordered by minutes (23 before 22).
  EXPECT_EQ(cl.pending[0].key, "c");
  EXPECT_EQ(cl.pending[1].key, "d");

  const Classification none = classify::classify_day(store, DAY, {}, 1, false);
  EXPECT_TRUE(none.assignments.empty());
  // With no candidates, nothing is assigned and all four groups are pending.
  EXPECT_EQ(none.pending.size(), 4u);
}

TEST_F(Classify, SkipAgeAndRegrowth) {
  const std::int64_t ts = T0 + 1000 * M;
  desk("twenty", T0, T0 + 20 * M);
  desk("grown34", T0 + 100 * M, T0 + 134 * M);
  desk("grown35", T0 + 200 * M, T0 + 235 * M);
  desk("ruled", T0 + 300 * M, T0 + 320 * M);
  // Skips were recorded at 20 minutes each, at time ts.
  store->save_llm_skips(DAY, {{"twenty", 20}, {"grown34", 20}, {"grown35", 20}, {"ruled", 20}}, ts);
  store->upsert_rule("ruled", "c1", T0);
  auto pending_keys = [&](std::int64_t now) {
    std::vector<std::string> keys;
    for (const auto& p : classify::classify_day(store, DAY, test::cands({"c1"}), 1, false, test::fixed_clock(now))
                             .pending) {
      keys.push_back(p.key);
    }
    return keys;
  };
  // Just under 6 hours a skip still holds. grown34, 14 minutes over its skipped size, stays
  // skipped, while grown35, 15 over, returns. ruled has a rule and is never pending.
  EXPECT_THAT(pending_keys(ts + 21599999), ElementsAre("grown35"));
  EXPECT_THAT(pending_keys(ts - 5 * M), ElementsAre("grown35"));  // stamped in the future: fresh
  // At exactly 21600000 ms the skips lapse, and pending follows minutes, descending.
  EXPECT_THAT(pending_keys(ts + 21600000), ElementsAre("grown35", "grown34", "twenty"));
}

TEST_F(Classify, ResolvedKeysOnlyOutsideBlockMode) {
  desk("a", T0, T0 + 30 * M);
  desk("b", T0 + 100 * M, T0 + 120 * M);
  // An accepted draft resolves key a. A pending draft does not resolve b.
  draft_row("x1", "c1", T0, T0 + 30 * M, 30, "accepted", R"(["a"])");
  draft_row("x2", "c1", T0, T0 + 30 * M, 30, "pending", R"(["b"])");
  store->upsert_rule("a", "c1", T0);
  // Whole-day mode drops resolved groups, so a and its rule vanish.
  const Classification whole = classify::classify_day(store, DAY, test::cands({"c1"}), 1, false);
  ASSERT_EQ(whole.groups.size(), 1u);
  EXPECT_EQ(whole.groups[0].key, "b");
  EXPECT_TRUE(whole.assignments.empty());
  // Block mode keeps both groups and applies the rule to a.
  const Classification block = classify::classify_day(store, DAY, test::cands({"c1"}), 1, true);
  ASSERT_EQ(block.groups.size(), 2u);
  EXPECT_EQ(block.assignments.at("a").source, "rule");
}

// The reads are observed through tables that are missing: the first read that needs one fails.
TEST_F(Classify, StoreReadsInOrderAndNoOthers) {
  // A day without groups reads the resolved keys in whole-day mode only, and nothing after.
  drop({"rules", "llm_assignments", "llm_skips"});
  // Block mode reads nothing when there are no groups. Whole-day mode reads the drafts table,
  // which still exists here.
  EXPECT_NO_THROW(classify::classify_day(store, DAY, {}, 1, true));
  EXPECT_NO_THROW(classify::classify_day(store, DAY, {}, 1, false));
  drop({"drafts"});
  EXPECT_NO_THROW(classify::classify_day(store, DAY, {}, 1, true));
  try {
    classify::classify_day(store, DAY, {}, 1, false);
    ADD_FAILURE() << "no error";
  } catch (const StoreError& e) {
    // Without the drafts table, whole-day mode fails at the resolved-keys read.
    EXPECT_THAT(e.what(), StartsWith("prepare resolved keys query: "));
  }
}

TEST_F(Classify, EveryGroupResolvedReadsNothingMore) {
  desk("a", T0, T0 + 30 * M);
  // A dismissed draft also resolves its key.
  draft_row("x1", "c1", T0, T0 + 30 * M, 30, "dismissed", R"(["a"])");
  drop({"rules", "llm_assignments", "llm_skips"});
  Classification cl;
  // Once every group is resolved, the rule, assignment and skip reads do not run.
  EXPECT_NO_THROW(cl = classify::classify_day(store, DAY, test::cands({"c1"}), 1, false));
  EXPECT_TRUE(cl.groups.empty());
  EXPECT_TRUE(cl.pending.empty());
  // In block mode the group stays, so the lookups run.
  EXPECT_THROW(classify::classify_day(store, DAY, test::cands({"c1"}), 1, true), StoreError);
}

TEST_F(Classify, StoreReadsWithGroups) {
  desk("a", T0, T0 + 30 * M);
  store->upsert_rule("a", "c1", T0);
  auto error = [&](bool split) -> std::string {
    try {
      classify::classify_day(store, DAY, test::cands({"c1"}), 1, split);
    } catch (const StoreError& e) {
      return e.what();
    }
    return "<none>";
  };
  // Every group assigned by a rule: the assignment and skip lookups still run, with no keys.
  drop({"llm_skips"});
  EXPECT_THAT(error(false), StartsWith("prepare llm skip query: "));
  drop({"llm_assignments"});
  EXPECT_THAT(error(false), StartsWith("prepare llm assignment query: "));
  drop({"rules"});
  EXPECT_THAT(error(true), StartsWith("prepare rule query: "));
  drop({"drafts"});
  EXPECT_THAT(error(false), StartsWith("prepare resolved keys query: "));
  // Block mode skips the resolved-keys read and fails first at rules.
  EXPECT_THAT(error(true), StartsWith("prepare rule query: "));
  drop({"spans"});
  EXPECT_THAT(error(true), HasSubstr("spans query"));
}

TEST(PendingItemsReply, ExactText) {
  // No items give an empty JSON array.
  EXPECT_EQ(write_pending_items_reply({}), "[]");
  const std::vector<PendingItem> items = {
      {"code::a", {}, 17},
      {"web::x.io", {"Quote \" and\nline", "Ελληνικά"}, 15},
  };
  // Members come as key, minutes, then pageTitles, which is left out when empty. Quotes and
  // newlines are escaped, and non-ASCII text is written as is.
  EXPECT_EQ(write_pending_items_reply(items),
            R"([{"key":"code::a","minutes":17},{"key":"web::x.io","minutes":15,"pageTitles":["Quote \" and\nline","Ελληνικά"]}])");
}

TEST_F(Classify, PendingReplyThroughTheStore) {
  web("x.io", "Page", T0, T0 + 20 * M);
  desk("code::a", T0 + 100 * M, T0 + 116 * M);
  // With the default minimum of 15, both groups are pending: the web group at 20 minutes first,
  // then code::a at 16.
  const auto cl = classify::classify_day(store, DAY, {}, std::nullopt, false);
  EXPECT_EQ(write_pending_items_reply(cl.pending),
            R"([{"key":"web::x.io","minutes":20,"pageTitles":["Page"]},{"key":"code::a","minutes":16}])");
}

}  // namespace
}  // namespace corvane

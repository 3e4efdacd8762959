/*
 * Checks the origin parsing against a table of addresses, the allow-list comparison against three
 * allowed origins, and command delivery through a helper that runs deliver_command with a
 * FakeShell, counts the handler's calls and keeps the reply. The delivery tests allow only the
 * agent's own origin and the development server's.
 */
#include "origins.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lib_test_fixture.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace lib_test;

// ---- Who may call the commands --------------------------------------------------

TEST(OriginTest, ParsesSchemeHostAndPort) {
  // An expected origin of nullopt means the address must give no origin.
  struct Case {
    const char* url;
    std::optional<Origin> origin;
  };
  // Upper-case scheme and host come out lowered, an explicit default port equals the implied one,
  // and user information or an IPv6 bracket does not end up in the host.
  const Case cases[] = {
      {"corvane://localhost/index.html", Origin{"corvane", "localhost", -1}},
      {"http://localhost:3030/app?x=1", Origin{"http", "localhost", 3030}},
      {"HTTPS://App.Example.COM/", Origin{"https", "app.example.com", 443}},
      {"https://app.example.com:443", Origin{"https", "app.example.com", 443}},
      {"http://user:pw@evil.test:80/", Origin{"http", "evil.test", 80}},
      {"http://[::1]:3030/", Origin{"http", "[::1]", 3030}},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"http://:3030/", std::nullopt},
      {"http://localhost:30a0/", std::nullopt},
      {"http://localhost:99999/", std::nullopt},
      {"", std::nullopt},
  };
  // Streaming the address names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(parse_origin(c.url), c.origin) << c.url;
}

TEST(OriginTest, ComparesWholeOriginsNeverPrefixes) {
  // The last entry has no port, so it stands for port 443.
  const std::vector<std::string> allowed = {std::string(OWN_ORIGIN), std::string(DEV_SERVER_ORIGIN),
                                            "https://app.example.com"};
  struct Case {
    const char* url;
    bool allowed;
  };
  // A longer host with the allowed one as prefix, user information before another host, another
  // scheme, another port, no port, or an IP address in place of the name are all refused.
  const Case cases[] = {
      {"corvane://localhost/index.html", true},
      {"http://localhost:3030/", true},
      {"http://LOCALHOST:3030/page", true},
      {"https://app.example.com/day/2024-01-02", true},
      {"https://app.example.com:443/", true},
      {"https://app.example.com.evil.test/", false},
      {"https://app.example.com@evil.test/", false},
      {"http://app.example.com/", false},
      {"https://app.example.com:8443/", false},
      {"http://localhost:30301/", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:3030/", false},
      {"corvane://other/index.html", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.url, allowed), c.allowed) << c.url;
}

// The reply stays empty when the responder is never called.
struct Delivered {
  std::optional<Reply> reply;
  int handler_calls = 0;
};

// The responder writes into out by reference, so the reply is read only after deliver_command has
// returned.
Delivered deliver(std::string name, std::string_view document_url, std::string_view committed_url,
                  std::function<bool(CommandCall&, Shell&)> handler) {
  FakeShell shell;
  Delivered out;
  CommandCall call{std::move(name), nlohmann::json::object(), Responder([&](Reply r) { out.reply = r; })};
  // Wraps the test's handler to count how often deliver_command reaches it.
  auto counting = [&](CommandCall& c, Shell& s) {
    out.handler_calls++;
    return handler(c, s);
  };
  deliver_command(std::move(call), shell, document_url, committed_url,
                  {std::string(OWN_ORIGIN), std::string(DEV_SERVER_ORIGIN)}, counting);
  return out;
}

TEST(DeliverTest, RefusedOriginNeverReachesTheHandler) {
  // Port 3031 differs from the development server's 3030 by one, so an exact comparison is
  // required.
  auto out = deliver("app_url", "http://localhost:3031/", "http://localhost:3031/", [](CommandCall&, Shell&) { return true; });
  EXPECT_EQ(out.handler_calls, 0);
  ASSERT_TRUE(out.reply);
  EXPECT_FALSE(out.reply->ok);
  // The rejection text arrives as JSON string text, quotes included.
  EXPECT_EQ(out.reply->json, "\"Command app_url not allowed by ACL\"");
}

TEST(DeliverTest, TheSendingDocumentAndTheCommittedPageMustBothBeAllowed) {
  struct Case {
    const char* document;
    const char* committed;
    bool admitted;
  };
  // Each case either reaches the handler once with a "null" reply or never, with the ACL
  // rejection.
  const Case cases[] = {
      {"http://localhost:3030/app", "http://localhost:3030/app", true},
      {"corvane://localhost/index.html", "http://localhost:3030/app", true},
      // A page of another origin while the window is on its way to an allowed one.
      {"http://127.0.0.1:3030/evil", "http://127.0.0.1:3030/evil", false},
      {"http://127.0.0.1:3030/evil", "http://localhost:3030/app", false},
      // An allowed document whose call arrives after another origin's page committed.
      {"http://localhost:3030/app", "http://127.0.0.1:3030/evil", false},
      // No document named, or nothing committed yet.
      {"", "http://localhost:3030/app", false},
      {"http://localhost:3030/app", "", false},
  };
  for (const auto& c : cases) {
    auto out = deliver("set_paused", c.document, c.committed, [](CommandCall& call, Shell&) {
      call.responder.resolve("null");
      return true;
    });
    // The trace names the document and committed addresses of a failing case.
    SCOPED_TRACE(std::string(c.document) + " / " + c.committed);
    EXPECT_EQ(out.handler_calls, c.admitted ? 1 : 0);
    ASSERT_TRUE(out.reply);
    EXPECT_EQ(out.reply->json, c.admitted ? "null" : "\"Command set_paused not allowed by ACL\"");
  }
}

TEST(DeliverTest, UnknownNameIsNotFound) {
  // The name differs from "app_url" only in case; the handler returning false turns it into "not
  // found", after one call.
  auto out = deliver("App_url", "corvane://localhost/index.html", "corvane://localhost/index.html", [](CommandCall&, Shell&) { return false; });
  EXPECT_EQ(out.handler_calls, 1);
  ASSERT_TRUE(out.reply);
  EXPECT_FALSE(out.reply->ok);
  EXPECT_EQ(out.reply->json, "\"Command App_url not found\"");
}

TEST(DeliverTest, HandlerRepliesOnceAndAThrowRejects) {
  auto ok = deliver("shell_version", "http://localhost:3030/", "http://localhost:3030/", [](CommandCall& c, Shell&) {
    // The value given to resolve is already JSON text and comes back unchanged.
    c.responder.resolve("\"0.1.0\"");
    return true;
  });
  ASSERT_TRUE(ok.reply);
  EXPECT_TRUE(ok.reply->ok);
  EXPECT_EQ(ok.reply->json, "\"0.1.0\"");

  // The exception's message becomes the rejection text, quoted as JSON.
  auto thrown = deliver("get_drafts", "http://localhost:3030/", "http://localhost:3030/", [](CommandCall&, Shell&) -> bool {
    throw std::runtime_error("run drafts query: disk I/O error");
  });
  ASSERT_TRUE(thrown.reply);
  EXPECT_FALSE(thrown.reply->ok);
  EXPECT_EQ(thrown.reply->json, "\"run drafts query: disk I/O error\"");
}

}  // namespace
}  // namespace corvane

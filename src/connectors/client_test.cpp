// The client's retry, back-off, Retry-After, ETag and logging rules, driven
// by a scripted transport: no sockets and no real waits (the Sleep hook
// records each wait, the Jitter hook gives a fixed factor).
#include "connectors/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "connectors/helpers.h"
#include "scripted_transport.h"

namespace keplo::connectors {
namespace {

using fakes::ScriptedTransport;
using Step = ScriptedTransport::Step;
using W = NetError::What;

// A client over a scripted transport that records its waits and log lines.
struct Rig {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::Date(2024, 3, 1, 12));
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::mutex mu;
  std::vector<Duration> waits;
  std::vector<std::string> log;

  explicit Rig(double jitter = 1.0) {
    client->HTTP = std::make_shared<HttpClient>(HttpClient{transport, nullptr, Duration::zero()});
    client->Clock = clock;
    client->Jitter = [jitter] { return jitter; };
    client->Sleep = [this](const Context& ctx, Duration d) {
      std::lock_guard lk(mu);
      waits.push_back(d);
      return ctx.Err();
    };
    client->Logf = [this](std::string_view line) {
      std::lock_guard lk(mu);
      log.emplace_back(line);
    };
  }
};

Step status(int code, Header h = {}) { return ScriptedTransport::Answer(code, "", std::move(h)); }
Step ok(std::string body = "{}") { return ScriptedTransport::Answer(200, std::move(body)); }

Duration ms(int64_t n) { return n * kMillisecond; }
Duration s(int64_t n) { return n * kSecond; }

TEST(ClientRetry, Policy) {
  struct Case {
    std::string name;
    std::string method;
    bool read;
    double jitter;
    std::vector<Step> script;
    size_t attempts;
    std::vector<Duration> waits;
    std::optional<Kind> kind;  // none: success
    int status;
    Duration retryAfter{0};
  };
  const std::string reset = std::to_string(Time::Date(2024, 3, 1, 12).Unix() + 10);
  const std::vector<Case> cases = {
      {"503 three times then 200", "GET", false, 1.0, {status(503), status(503), status(503), ok()}, 4,
       {ms(500), s(1), s(2)}, std::nullopt, 200},
      {"503 five times", "GET", false, 1.0, {status(503), status(503), status(503), status(503), status(503)}, 5,
       {ms(500), s(1), s(2), s(4)}, Kind::kServer, 503},
      {"the back-off stops at 8 s", "GET", false, 5.0, {status(502), status(504), status(503), status(503), ok()}, 5,
       {ms(2500), s(5), s(8), s(8)}, std::nullopt, 200},
      {"jitter scales the wait", "GET", false, 0.7, {status(503), ok()}, 2, {ms(350)}, std::nullopt, 200},
      {"a POST is not repeated", "POST", false, 1.0, {status(503), ok()}, 1, {}, Kind::kServer, 503},
      {"a POST flagged Read is", "POST", true, 1.0, {status(503), ok()}, 2, {ms(500)}, std::nullopt, 200},
      {"offline twice: two tries", "GET", false, 1.0,
       {ScriptedTransport::Failure(W::kNetwork), ScriptedTransport::Failure(W::kNetwork), ok()}, 2, {ms(500)},
       Kind::kOffline, 0},
      {"502 then offline: no third try", "GET", false, 1.0,
       {status(502), ScriptedTransport::Failure(W::kNetwork), ok()}, 2, {ms(500)}, Kind::kOffline, 0},
      {"429 Retry-After 2", "GET", false, 1.0, {status(429, {{"Retry-After", "2"}}), ok()}, 2, {s(2)},
       std::nullopt, 200},
      {"429 Retry-After 30 waits", "GET", false, 1.0, {status(429, {{"Retry-After", "30"}}), ok()}, 2, {s(30)},
       std::nullopt, 200},
      {"429 Retry-After 31 fails at once", "GET", false, 1.0, {status(429, {{"Retry-After", "31"}}), ok()}, 1, {},
       Kind::kRateLimited, 429, s(31)},
      {"403 rate limit until the reset", "GET", false, 1.0,
       {status(403, {{"X-Ratelimit-Remaining", "0"}, {"X-Ratelimit-Reset", reset}}), ok()}, 2, {s(10)},
       std::nullopt, 200},
      {"plain 403", "GET", false, 1.0, {status(403), ok()}, 1, {}, Kind::kScope, 403},
      {"500 is not passing", "GET", false, 1.0, {status(500), ok()}, 1, {}, Kind::kServer, 500},
      {"404", "GET", false, 1.0, {status(404), ok()}, 1, {}, Kind::kNotFound, 404},
      {"timeouts count as offline", "GET", false, 1.0,
       {ScriptedTransport::Failure(W::kTimeout), ok()}, 2, {ms(500)}, std::nullopt, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.jitter);
    for (const Step& st : c.script) rig.transport->Push(st);
    Request req;
    req.Method = c.method;
    req.URL = "https://api.example.com/x";
    req.Read = c.read;
    Outcome<Response> r = rig.client->Do(Context(), req);
    EXPECT_EQ(rig.transport->Requests().size(), c.attempts);
    EXPECT_EQ(rig.waits, c.waits);
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->Status, c.status);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Kind, *c.kind);
      EXPECT_EQ(r.error().Status, c.status);
      EXPECT_EQ(r.error().RetryAfter, c.retryAfter);
    }
  }
}

TEST(ClientRetry, LogLinesNameMethodHostAndPathOnly) {
  Rig rig;
  rig.transport->Push({status(503), status(429, {{"Retry-After", "31"}})});
  Request req;
  req.URL = "https://api.example.com/search/issues?q=secret-words&access_token=tok";
  ASSERT_FALSE(rig.client->Do(Context(), req));
  ASSERT_EQ(rig.log.size(), 2u);
  EXPECT_EQ(rig.log[0], "connectors: GET api.example.com/search/issues: server, retry 1 in 500ms");
  EXPECT_EQ(rig.log[1], "connectors: GET api.example.com/search/issues: rate limited for 31s");

  Rig plain(1.23456);
  plain.transport->Push({status(503), status(404)});
  ASSERT_FALSE(plain.client->Do(Context(), req));
  ASSERT_EQ(plain.log.size(), 2u);
  EXPECT_EQ(plain.log[0], "connectors: GET api.example.com/search/issues: server, retry 1 in 617ms");
  EXPECT_EQ(plain.log[1], "connectors: GET api.example.com/search/issues: connectors: notFound (HTTP 404): not found");
  for (const std::string& line : plain.log) EXPECT_EQ(line.find("tok"), std::string::npos);
}

TEST(ClientRetry, CancelledDuringTheWaitIsOfflineCancelled) {
  // The built-in wait (the clock's Sleep) honours the context.
  auto transport = std::make_shared<ScriptedTransport>();
  transport->Push({status(503), ok()});
  auto clock = std::make_shared<FakeClock>();
  Client client;
  client.HTTP = std::make_shared<HttpClient>(HttpClient{transport, nullptr, Duration::zero()});
  client.Clock = clock;
  client.Jitter = [] { return 1.0; };
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, c = cancel] {
    clock->BlockUntilSleepers(1);
    c();
  });
  Request req;
  req.URL = "https://h/x";
  Outcome<Response> r = client.Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "cancelled", Duration{0}}));
  EXPECT_EQ(transport->Requests().size(), 1u);
}

TEST(ClientETag, ConditionalReadsServeTheCachedAnswer) {
  Rig rig;
  rig.transport->Push({ScriptedTransport::Answer(200, "[1]", {{"ETag", "W/\"v1\""}, {"Link", "<n>; rel=\"next\""}}),
                       ScriptedTransport::Answer(304, "", {{"ETag", "W/\"v1\""}})});
  Request req;
  req.URL = "https://api.example.com/issues?page=1";
  req.Header.Set("Authorization", "Bearer one");
  req.ETag = true;
  Outcome<Response> first = rig.client->Do(Context(), req);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->NotChanged);
  Outcome<Response> second = rig.client->Do(Context(), req);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->NotChanged);
  EXPECT_EQ(second->Status, 200);
  EXPECT_EQ(second->Body, "[1]");
  EXPECT_EQ(second->Header.Get("Link"), "<n>; rel=\"next\"");
  auto sent = rig.transport->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].Header.Has("If-None-Match"));
  EXPECT_EQ(sent[1].Header.Get("If-None-Match"), "W/\"v1\"");

  // JSON after a 304 reads the cached body.
  rig.transport->Push(ScriptedTransport::Answer(304));
  json::Value v;
  ASSERT_TRUE(rig.client->JSON(Context(), req, &v));
  EXPECT_EQ(v, json::Value::array({1}));

  // Another credential never gets this entry's tag.
  Request other = req;
  other.Header.Set("Authorization", "Bearer two");
  ASSERT_TRUE(rig.client->Do(Context(), other));
  EXPECT_FALSE(rig.transport->Requests().back().Header.Has("If-None-Match"));
}

TEST(ClientETag, UnflaggedRequestsNeitherReadNorFillTheCache) {
  Rig rig;
  rig.transport->Push({ScriptedTransport::Answer(200, "a", {{"ETag", "\"x\""}}),
                       ScriptedTransport::Answer(200, "b", {{"ETag", "\"x\""}})});
  Request req;
  req.URL = "https://h/x";
  ASSERT_TRUE(rig.client->Do(Context(), req));
  EXPECT_EQ(rig.client->ETagEntries(), 0u);
  req.ETag = true;
  ASSERT_TRUE(rig.client->Do(Context(), req));
  EXPECT_FALSE(rig.transport->Requests().back().Header.Has("If-None-Match"));
  EXPECT_EQ(rig.client->ETagEntries(), 1u);
  // A 304 without an entry is an answer like any other.
  Request fresh;
  fresh.URL = "https://h/y";
  fresh.ETag = true;
  rig.transport->Push(ScriptedTransport::Answer(304));
  Outcome<Response> r = rig.client->Do(Context(), fresh);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 304);
  EXPECT_FALSE(r->NotChanged);
}

TEST(ClientETag, TheLeastRecentlyUsedEntryLeavesFirst) {
  Rig rig;
  Request req;
  req.ETag = true;
  for (size_t i = 0; i <= kETagEntries; i++) {
    req.URL = "https://h/page/" + std::to_string(i);
    rig.transport->Push(ScriptedTransport::Answer(200, "x", {{"ETag", "\"t\""}}));
    ASSERT_TRUE(rig.client->Do(Context(), req));
    if (i == 0) continue;
    if (i == 1) {  // touch page 0 so that page 1 is the oldest
      req.URL = "https://h/page/0";
      rig.transport->Push(ScriptedTransport::Answer(304));
      ASSERT_TRUE(rig.client->Do(Context(), req));
    }
  }
  EXPECT_EQ(rig.client->ETagEntries(), kETagEntries);
  for (auto [page, cached] : {std::pair{0, true}, std::pair{1, false}, std::pair{2, true}}) {
    req.URL = "https://h/page/" + std::to_string(page);
    rig.transport->Push(ScriptedTransport::Answer(200, "y"));
    ASSERT_TRUE(rig.client->Do(Context(), req));
    EXPECT_EQ(rig.transport->Requests().back().Header.Has("If-None-Match"), cached) << page;
  }
}

TEST(ClientJSON, ABodyThatDoesNotReadKeepsItsStatus) {
  Rig rig;
  rig.transport->Push(ScriptedTransport::Answer(201, "<html>"));
  Request req;
  req.URL = "https://h/x";
  json::Value v;
  Outcome<Response> r = rig.client->JSON(Context(), req, &v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kServer, 201, "the answer is not the JSON expected", Duration{0}}));
  // Without a destination the body is not read.
  rig.transport->Push(ScriptedTransport::Answer(200, "<html>"));
  EXPECT_TRUE(rig.client->JSON(Context(), req, nullptr));
}

TEST(ClientRequest, HeadersAndBadURLs) {
  Rig rig;
  rig.client->UserAgent = "Keplo";
  Request req;
  req.URL = "https://h/x";
  ASSERT_TRUE(rig.client->Do(Context(), req));
  EXPECT_EQ(rig.transport->Requests().back().Header.Get("User-Agent"), "Keplo");
  EXPECT_EQ(rig.transport->Requests().back().Method, "GET");
  req.Header.Set("User-Agent", "mine");
  ASSERT_TRUE(rig.client->Do(Context(), req));
  EXPECT_EQ(rig.transport->Requests().back().Header.Get("User-Agent"), "mine");

  req.URL = "https://h/%zz";
  Outcome<Response> r = rig.client->Do(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kInvalid, 0, "bad request URL", Duration{0}}));
  EXPECT_EQ(rig.transport->Requests().size(), 2u);
}

TEST(ClientRedirectRule, IsAlwaysThere) {
  Client c;
  HttpClient def = c.HTTPClient();
  EXPECT_EQ(def.Timeout, 20 * kSecond);
  EXPECT_TRUE(def.CheckRedirect);
  EXPECT_TRUE(def.Transport);
  auto t = std::make_shared<ScriptedTransport>();
  c.HTTP = std::make_shared<HttpClient>(HttpClient{t, nullptr, 3 * kSecond});
  HttpClient given = c.HTTPClient();
  EXPECT_EQ(given.Transport, t);
  EXPECT_EQ(given.Timeout, 3 * kSecond);
  ASSERT_TRUE(given.CheckRedirect);
  // It is the tracker rule: a POST chain stops at the 3xx answer.
  std::vector<HttpRequest> via{HttpRequest{"POST", "https://h/a", {}, std::nullopt}};
  HttpRequest next{"GET", "https://h/b", {}, std::nullopt};
  EXPECT_EQ(given.CheckRedirect(next, via), ErrUseLastResponse);
}

}  // namespace
}  // namespace keplo::connectors

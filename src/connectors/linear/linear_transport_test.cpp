// The GraphQL transport and token renewal against a fake Linear on a real
// loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "connectors/linear/linear.h"
#include "fake_http_server.h"
#include "fakes/linear.h"

namespace keplo::connectors::linear {
namespace {

using fakes::FakeLinear;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::LinearErrors;
using nlohmann::json;

class LinearTransport : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    clock_ = std::make_shared<FakeClock>(Time::Date(2025, 3, 1, 12));
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Clock = clock_;
    client_->Sleep = [this](const Context& ctx, Duration d) {
      std::lock_guard lk(mu_);
      waits_.push_back(d);
      return ctx.Err();
    };
    client_->Logf = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(line);
    };
    fake_ = std::make_unique<FakeLinear>(server_);
    fake_->Data("viewer", json{{"viewer", {{"id", "u1"}, {"name", "Ann"}, {"email", "ann@example.com"}}},
                               {"organization", {{"name", "Acme"}}}});
  }

  Conn conn(Secret s) {
    Conn c;
    c.ID = "c1";
    c.BaseURL = fake_->endpoint();
    c.Secret = std::move(s);
    c.HTTP = client_;
    c.OnSecret = [this](const Secret& fresh) {
      std::lock_guard lk(mu_);
      onSecret_.push_back(fresh);
    };
    return c;
  }

  std::shared_ptr<linear::OAuth> oauth() {
    auto o = std::make_shared<linear::OAuth>();
    o->ClientID = "client-1";
    o->TokenURL = fake_->tokenURL();
    o->HTTP = client_;
    return o;
  }

  static FakeResponse tokenAnswer(const std::string& access, const std::string& refresh) {
    return FakeResponse::Json(
        200, json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", 3600}}.dump());
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<FakeLinear> fake_;
  std::mutex mu_;
  std::vector<Duration> waits_;
  std::vector<std::string> logs_;
  std::vector<Secret> onSecret_;
};

const char* const kViewerDoc = "query { viewer { id } }";

TEST_F(LinearTransport, ErrorsAndRetries) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> script;
    bool read;
    Error want;  // Kind::kInvalid with empty Msg: success
    size_t posts;
    std::vector<Duration> waits;
  };
  auto rateLimited = [] { return LinearErrors(200, json::array({{{"code", "RATELIMITED"}}})).Header("Retry-After", "2"); };
  const std::vector<Case> cases = {
      {"rate limited read retries", {rateLimited()}, true, {}, 2, {2 * kSecond}},
      {"rate limited write fails at once", {rateLimited()}, false,
       Error{Kind::kRateLimited, 200, "rate limited", 2 * kSecond}, 1, {}},
      {"authentication type on 401",
       {LinearErrors(401, json::array({{{"type", "Authentication Error"}}}))}, true,
       Error{Kind::kAuth, 401, "the token was refused", Duration{0}}, 1, {}},
      {"plain 401", {FakeResponse::Status(401, "no")}, true,
       Error{Kind::kAuth, 401, "the token was refused", Duration{0}}, 1, {}},
      {"second error forbidden",
       {LinearErrors(200, json::array({{{"code", "WHATEVER"}}, {{"code", "FORBIDDEN"}}}))}, true,
       Error{Kind::kScope, 200, "the token may not do this", Duration{0}}, 1, {}},
      {"entity not found", {LinearErrors(200, json::array({{{"message", "Entity not found: Issue"}}}))}, true,
       Error{Kind::kNotFound, 200, "not found", Duration{0}}, 1, {}},
      {"nothing matches", {LinearErrors(200, json::array({{{"code", "X"}}, {{"type", "y"}}}))}, true,
       Error{Kind::kServer, 200, "Linear answered with an error", Duration{0}}, 1, {}},
      {"503 forever",
       std::vector<FakeResponse>(5, FakeResponse::Status(503)), true,
       Error{Kind::kServer, 503, "Service Unavailable", Duration{0}}, 5,
       {500 * kMillisecond, kSecond, 2 * kSecond, 4 * kSecond}},
      {"retry after 31 s", {LinearErrors(200, json::array({{{"code", "RATELIMITED"}}})).Header("Retry-After", "31")},
       true, Error{Kind::kRateLimited, 200, "rate limited", 31 * kSecond}, 1, {}},
      {"null data", {FakeResponse::Json(200, R"({"data":null})")}, true,
       Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    waits_.clear();
    fake_->Script("viewer", c.script);
    Conn cn = conn(Secret{"apikey", "key-1", "", Time()});
    nlohmann::json data;
    Outcome<> r = graphql(Context(), kViewerDoc, nullptr, &data, c.read, cn);
    if (c.want.Msg.empty()) {
      EXPECT_TRUE(r) << r.error();
      EXPECT_EQ(data["viewer"]["id"], "u1");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(fake_->Calls("viewer").size(), c.posts);
    EXPECT_EQ(waits_, c.waits);
    // Leftover scripted answers would leak into the next case.
    while (fake_->Calls("viewer").size() < c.script.size()) {
      (void)graphql(Context(), kViewerDoc, nullptr, nullptr, false, cn);
    }
  }
}

TEST_F(LinearTransport, OfflineIsRetriedOnceOnly) {
  // Nothing listens on port 1 of the loopback address.
  Conn cn = conn(Secret{"apikey", "key-1", "", Time()});
  cn.BaseURL = "http://127.0.0.1:1/graphql";
  Outcome<> r = graphql(Context(), kViewerDoc, nullptr, nullptr, true, cn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "the host cannot be reached", Duration{0}}));
  EXPECT_EQ(waits_, std::vector<Duration>{500 * kMillisecond});
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  r = graphql(ctx, kViewerDoc, nullptr, nullptr, true, conn(Secret{"apikey", "k", "", Time()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kOffline, 0, "cancelled", Duration{0}}));
}

TEST_F(LinearTransport, RetryLogLinesAndRequestShape) {
  fake_->Script("viewer", std::vector<FakeResponse>(5, FakeResponse::Status(503)));
  client_->UserAgent = "Keplo/1";
  Conn cn = conn(Secret{"apikey", "key-1", "", Time()});
  ASSERT_FALSE(graphql(Context(), kViewerDoc, nullptr, nullptr, true, cn));
  ASSERT_EQ(logs_.size(), 5u);
  const std::string label = "POST 127.0.0.1:" + std::to_string(server_.port()) + "/graphql";
  EXPECT_EQ(logs_[0], "connectors: " + label + ": server, retry 1 in 500ms");
  EXPECT_EQ(logs_[3], "connectors: " + label + ": server, retry 4 in 4s");
  EXPECT_EQ(logs_[4], "connectors: " + label + ": connectors: server (HTTP 503): Service Unavailable");

  // A missing variable is JSON null, not an absent key; no variables at all is null.
  Provider p;
  fake_->Data("MyIssues", json{{"viewer", {{"assignedIssues", {{"nodes", json::array()}}}}}});
  ASSERT_TRUE(p.MyIssues(Context(), cn, ""));
  FakeRequest req = fake_->Calls("MyIssues").back();
  json body = json::parse(req.body);
  ASSERT_TRUE(body["variables"].contains("cursor"));
  EXPECT_TRUE(body["variables"]["cursor"].is_null());
  EXPECT_EQ(req.header("Authorization"), "key-1");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "Keplo/1");
  EXPECT_FALSE(req.hasHeader("If-None-Match"));
  EXPECT_TRUE(json::parse(fake_->Calls("viewer").back().body)["variables"].is_null());
}

TEST_F(LinearTransport, RenewsBeforeExpiryAndOnceAfterAuthFailure) {
  Provider p;
  p.OAuth = oauth();
  // Expiring in 30 s: renewed before the first request.
  fake_->Tokens({tokenAnswer("new-1", "r-2")});
  Conn cn = conn(Secret{"oauth", "old", "r-1", clock_->Now().Add(30 * kSecond)});
  Outcome<Account> acc = p.Test(Context(), cn);
  ASSERT_TRUE(acc) << acc.error();
  ASSERT_EQ(fake_->TokenCalls().size(), 1u);
  EXPECT_EQ(fake_->Calls("viewer").back().header("Authorization"), "Bearer new-1");
  ASSERT_EQ(onSecret_.size(), 1u);
  EXPECT_EQ(onSecret_[0].Token, "new-1");
  EXPECT_EQ(onSecret_[0].Expiry, clock_->Now().Add(3600 * kSecond));
  auto form = url::ParseQuery(fake_->TokenCalls()[0].body);
  EXPECT_EQ(form.Get("refresh_token"), "r-1");
  EXPECT_EQ(form.Get("grant_type"), "refresh_token");

  // Expiring in 2 minutes: used; an authentication error renews once and repeats once.
  server_.ClearRequests();
  onSecret_.clear();
  Conn cn2 = conn(Secret{"oauth", "old2", "r-9", clock_->Now().Add(2 * kMinute)});
  cn2.ID = "c2";
  fake_->Script("viewer", {LinearErrors(200, json::array({{{"code", "AUTHENTICATION_ERROR"}}}))});
  fake_->Tokens({tokenAnswer("new-2", "r-10")});
  ASSERT_TRUE(p.Test(Context(), cn2));
  auto calls = fake_->Calls("viewer");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer old2");
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer new-2");
  EXPECT_EQ(onSecret_.size(), 1u);

  // A second failure after the renewal is returned unchanged.
  server_.ClearRequests();
  Conn cn3 = conn(Secret{"oauth", "old3", "r-20", clock_->Now().Add(2 * kMinute)});
  cn3.ID = "c3";
  fake_->Script("viewer", {LinearErrors(200, json::array({{{"code", "AUTHENTICATION_ERROR"}}})),
                           LinearErrors(200, json::array({{{"code", "AUTHENTICATION_ERROR"}}}))});
  fake_->Tokens({tokenAnswer("new-3", "r-21")});
  Outcome<Account> failed = p.Test(Context(), cn3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Msg, "the token was refused");
  EXPECT_EQ(fake_->Calls("viewer").size(), 2u);
  EXPECT_EQ(fake_->TokenCalls().size(), 1u);
}

TEST_F(LinearTransport, ConcurrentRenewalsShareOneTokenRequest) {
  Provider p;
  p.OAuth = oauth();
  fake_->Tokens({tokenAnswer("fresh", "r-2")});
  const Secret expiring{"oauth", "old", "r-1", clock_->Now().Add(10 * kSecond)};
  std::vector<Outcome<Account>> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] { results[i] = p.Test(Context(), conn(expiring)); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(fake_->TokenCalls().size(), 1u);
  EXPECT_EQ(onSecret_.size(), 1u);
  for (const FakeRequest& r : fake_->Calls("viewer")) EXPECT_EQ(r.header("Authorization"), "Bearer fresh");
}

TEST_F(LinearTransport, APIKeysAndMissingOAuthAreNeverRenewed) {
  Provider withOAuth;
  withOAuth.OAuth = oauth();
  fake_->Script("viewer", {FakeResponse::Status(401)});
  Conn key = conn(Secret{"apikey", "lin_api_1", "r", clock_->Now().Add(kSecond)});
  Outcome<Account> r = withOAuth.Test(Context(), key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind, Kind::kAuth);
  EXPECT_EQ(fake_->Calls("viewer").back().header("Authorization"), "lin_api_1");

  Provider bare;
  Conn expired = conn(Secret{"oauth", "stale", "r-1", clock_->Now().Add(-kMinute)});
  fake_->Script("viewer", {LinearErrors(200, json::array({{{"code", "AUTHENTICATION_ERROR"}}}))});
  r = bare.Test(Context(), expired);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{Kind::kAuth, 200, "the token was refused", Duration{0}}));
  EXPECT_EQ(fake_->Calls("viewer").back().header("Authorization"), "Bearer stale");
  EXPECT_TRUE(fake_->TokenCalls().empty());
  EXPECT_TRUE(onSecret_.empty());
}

}  // namespace
}  // namespace keplo::connectors::linear

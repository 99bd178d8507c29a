// The device sign-in against scripted GitHub web answers on a real loopback
// server, with a recording wait function on a fake clock.
#include "connectors/github/device.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "fake_http_server.h"

namespace keplo::connectors::github {
namespace {

using fakes::FakeResponse;
using nlohmann::json;

class GitHubDevice : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    clock_ = std::make_shared<FakeClock>(Time::Date(2025, 3, 1, 12));
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Clock = clock_;
    client_->Sleep = [](const Context& ctx, Duration) { return ctx.Err(); };
    flow_.ClientID = "Iv1.abc";
    flow_.Web = server_.base_url() + "/";
    flow_.HTTP = client_;
  }

  // Records each wait and moves the clock on by it.
  WaitFunc recorder() {
    return [this](const Context& ctx, Duration d) {
      waits_.push_back(d);
      clock_->Advance(d);
      return ctx.Err();
    };
  }

  static FakeResponse pending(std::string error = "authorization_pending", int interval = 0) {
    json j{{"error", error}};
    if (interval > 0) j["interval"] = interval;
    return FakeResponse::Json(200, j.dump());
  }
  static FakeResponse token() { return FakeResponse::Json(200, R"({"access_token":"gho_x","token_type":"bearer"})"); }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Client> client_;
  DeviceFlow flow_;
  std::vector<Duration> waits_;
};

TEST_F(GitHubDevice, StartAsksForCodesWithDefaults) {
  server_.Script("POST", "/login/device/code",
                 {FakeResponse::Json(200, R"({"device_code":"dc","user_code":"ABCD-1234",
                   "verification_uri":"https://github.com/login/device","interval":0})"),
                  FakeResponse::Json(200, R"({"device_code":"dc","user_code":"","interval":7,"expires_in":60})"),
                  FakeResponse::Json(200, R"({"error":"device_flow_disabled"})")});
  Outcome<DeviceCode> code = flow_.Start(Context());
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(code->DeviceCodeValue, "dc");
  EXPECT_EQ(code->UserCode, "ABCD-1234");
  EXPECT_EQ(code->VerificationURI, "https://github.com/login/device");
  EXPECT_EQ(code->ExpiresIn, 900 * kSecond);
  EXPECT_EQ(code->Interval, 5 * kSecond);
  auto req = server_.Requests().back();
  EXPECT_EQ(req.body, "client_id=Iv1.abc&scope=repo");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(req.hasHeader("Authorization"));
  EXPECT_EQ(flow_.Start(Context()).error(), (Error{Kind::kServer, 0, "the answer has no device code", {}}));
  EXPECT_EQ(flow_.Start(Context()).error(),
            (Error{Kind::kUnsupported, 0, "device flow is not enabled for this app", {}}));

  server_.ClearRequests();
  DeviceFlow blank = flow_;
  blank.ClientID = "  ";
  EXPECT_EQ(blank.Start(Context()).error().Kind, Kind::kUnsupported);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(GitHubDevice, PollDrivesEachSequenceToOneEnd) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> answers;
    DeviceCode code;
    std::vector<Duration> waits;
    std::optional<Error> want;  // none: the token
  };
  const DeviceCode base{"dc", "U", "V", 900 * kSecond, 0 * kSecond};
  auto withInterval = [&](Duration i, Duration e = 900 * kSecond) {
    DeviceCode c = base;
    c.Interval = i;
    c.ExpiresIn = e;
    return c;
  };
  const std::vector<Case> cases = {
      {"interval 0 becomes 5 s", {pending(), token()}, base, {5 * kSecond, 5 * kSecond}, std::nullopt},
      {"slow_down with interval 10", {pending("slow_down", 10), token()}, withInterval(5 * kSecond),
       {5 * kSecond, 10 * kSecond}, std::nullopt},
      {"slow_down without interval adds 5 s each time", {pending("slow_down"), pending("slow_down"), token()},
       withInterval(5 * kSecond), {5 * kSecond, 10 * kSecond, 15 * kSecond}, std::nullopt},
      {"429 counts as slow_down, 503 as pending",
       {FakeResponse::Status(429), FakeResponse::Status(503), token()}, withInterval(5 * kSecond),
       {5 * kSecond, 10 * kSecond, 10 * kSecond}, std::nullopt},
      {"400 ends the flow", {FakeResponse::Json(400, "{}")}, withInterval(5 * kSecond), {5 * kSecond},
       Error{Kind::kInvalid, 400, "Bad Request", {}}},
      {"401 ends the flow", {FakeResponse::Status(401)}, withInterval(5 * kSecond), {5 * kSecond},
       Error{Kind::kAuth, 401, "the token was refused", {}}},
      {"declined", {pending(), pending("access_denied")}, withInterval(5 * kSecond), {5 * kSecond, 5 * kSecond},
       Error{Kind::kAuth, 0, "you declined", {}}},
      {"unknown code", {pending("teapot_time")}, withInterval(5 * kSecond), {5 * kSecond},
       Error{Kind::kServer, 0, "GitHub answered teapot_time", {}}},
      {"GitHub's expiry", {pending("expired_token")}, withInterval(5 * kSecond), {5 * kSecond},
       Error{Kind::kAuth, 0, "the code expired", {}}},
      {"local deadline", {pending(), pending(), pending()}, withInterval(5 * kSecond, 12 * kSecond),
       {5 * kSecond, 5 * kSecond, 5 * kSecond}, Error{Kind::kAuth, 0, "the code expired", {}}},
      {"no local deadline without ExpiresIn", {pending(), pending(), pending(), token()},
       withInterval(5 * kSecond, 0 * kSecond), {5 * kSecond, 5 * kSecond, 5 * kSecond, 5 * kSecond}, std::nullopt},
      {"no token", {FakeResponse::Json(200, "{}")}, withInterval(5 * kSecond), {5 * kSecond},
       Error{Kind::kServer, 0, "the answer has no token", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    waits_.clear();
    server_.Script("POST", "/login/oauth/access_token", c.answers);
    Outcome<Secret> s = flow_.Poll(Context(), c.code, recorder());
    if (c.want) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), *c.want);
    } else {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->Kind, "bearer");
      EXPECT_EQ(s->Token, "gho_x");
      EXPECT_TRUE(s->Refresh.empty());
      EXPECT_TRUE(s->Expiry.IsZero());
    }
    EXPECT_EQ(waits_, c.waits);
    EXPECT_EQ(server_.RequestCount(), c.answers.size());
  }
  auto req = server_.Requests().back();
  EXPECT_EQ(req.body, "client_id=Iv1.abc&device_code=dc&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
}

TEST_F(GitHubDevice, CancellationEndsTheWait) {
  auto [ctx, cancel] = WithCancel(Context());
  server_.Script("POST", "/login/oauth/access_token", {pending()});
  int polls = 0;
  Outcome<Secret> s = flow_.Poll(ctx, DeviceCode{"dc", "U", "V", 900 * kSecond, 5 * kSecond},
                                 [&](const Context& c, Duration) {
                                   if (++polls == 2) cancel();
                                   return c.Err();
                                 });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (Error{Kind::kAuth, 0, "sign-in cancelled", {}}));
  EXPECT_EQ(server_.RequestCount(), 1u);

  // The default wait: a timer raced against the context (here the fake
  // clock's, which never fires on its own).
  auto [ctx2, cancel2] = WithCancel(Context());
  std::thread canceller([&, c2 = cancel2] {
    clock_->BlockUntilSleepers(1);
    c2();
  });
  s = flow_.Poll(ctx2, DeviceCode{"dc", "U", "V", 900 * kSecond, 5 * kSecond});
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Msg, "sign-in cancelled");
}

TEST(GitHubFlowError, Table) {
  const std::pair<std::string_view, Error> cases[] = {
      {"access_denied", Error{Kind::kAuth, 0, "you declined", {}}},
      {"expired_token", Error{Kind::kAuth, 0, "the code expired", {}}},
      {"device_flow_disabled", Error{Kind::kUnsupported, 0, "device flow is not enabled for this app", {}}},
      {"incorrect_device_code", Error{Kind::kInvalid, 0, "GitHub refused the sign-in (incorrect_device_code)", {}}},
      {"incorrect_client_credentials",
       Error{Kind::kInvalid, 0, "GitHub refused the sign-in (incorrect_client_credentials)", {}}},
      {"Access_Denied", Error{Kind::kServer, 0, "GitHub answered Access_Denied", {}}},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(flowError(code), want) << code;
}

}  // namespace
}  // namespace keplo::connectors::github

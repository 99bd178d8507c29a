// The browser sign-in: the real loopback listener on a free port, a fake
// token endpoint, and a stand-in browser that follows the address.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "connectors/linear/linear.h"
#include "fake_http_server.h"
#include "fakes/linear.h"

namespace keplo::connectors::linear {
namespace {

using fakes::FakeLinear;
using fakes::FakeResponse;
using nlohmann::json;

// A port nothing listens on right now.
int oauthFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct OAuthPage {
  int status = 0;
  std::string body;
};

// One GET through libcurl, as a browser following the redirect would.
OAuthPage oauthVisit(const std::string& address) {
  HttpClient http{DefaultTransport(), nullptr, 10 * kSecond};
  BufferSink sink(1 << 20);
  keplo::Error err = http.Do(Context(), HttpRequest{"GET", address, {}, std::nullopt}, sink);
  if (err) return {-1, err.message()};
  return {sink.status, sink.body};
}

class LinearOAuth : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    clock_ = std::make_shared<FakeClock>(Time::Date(2025, 3, 1, 12));
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Clock = clock_;
    fake_ = std::make_unique<FakeLinear>(server_);
    o_.ClientID = "client-1";
    o_.AuthURL = server_.base_url() + "/oauth/authorize";
    o_.TokenURL = fake_->tokenURL();
    o_.HTTP = client_;
    o_.Port = oauthFreePort();
  }

  std::string callback(const std::string& query) { return o_.RedirectURI() + "?" + query; }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<FakeLinear> fake_;
  linear::OAuth o_;
};

TEST_F(LinearOAuth, SignsInThroughTheLoopbackCallback) {
  fake_->Tokens({FakeResponse::Json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})")});
  std::vector<OAuthPage> pages;
  url::Values auth;
  std::thread browser;
  Outcome<Secret> s = o_.Login(Context(), [&](const std::string& address) {
    auto u = url::Parse(address);
    EXPECT_TRUE(u);
    EXPECT_EQ(u->Scheme + "://" + u->Host + u->Path, o_.AuthURL);
    auth = url::ParseQuery(u->RawQuery);
    // Keys go out sorted.
    EXPECT_EQ(u->RawQuery, auth.Encode());
    const std::string state = auth.Get("state");
    browser = std::thread([&, state] {
      pages.push_back(oauthVisit(callback("state=wrong&code=evil")));
      pages.push_back(oauthVisit(callback("code=evil")));
      pages.push_back(oauthVisit(o_.RedirectURI().substr(0, o_.RedirectURI().size() - 8) + "/other"));
      pages.push_back(oauthVisit(callback("code=good&state=" + state)));
      pages.push_back(oauthVisit(callback("code=second&state=" + state)));
    });
    return keplo::Error();
  });
  browser.join();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Kind, "oauth");
  EXPECT_EQ(s->Token, "at");
  EXPECT_EQ(s->Refresh, "rt");
  EXPECT_EQ(s->Expiry, clock_->Now().Add(3600 * kSecond));

  std::vector<std::string> keys;
  for (const auto& [k, v] : auth.all()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "code_challenge", "code_challenge_method", "prompt",
                                            "redirect_uri", "response_type", "scope", "state"}));
  EXPECT_EQ(auth.Get("client_id"), "client-1");
  EXPECT_EQ(auth.Get("redirect_uri"), "http://127.0.0.1:" + std::to_string(o_.Port) + "/callback");
  EXPECT_EQ(auth.Get("response_type"), "code");
  EXPECT_EQ(auth.Get("scope"), "read");
  EXPECT_EQ(auth.Get("code_challenge_method"), "S256");
  EXPECT_EQ(auth.Get("prompt"), "consent");
  EXPECT_EQ(auth.Get("state").size(), 32u);
  EXPECT_EQ(auth.Get("code_challenge").size(), 43u);

  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0].status, 400);
  EXPECT_EQ(pages[0].body, "This sign-in link is not the one Keplo started.\n");
  EXPECT_EQ(pages[1].status, 400);
  EXPECT_EQ(pages[2].status, 404);
  EXPECT_EQ(pages[3].status, 200);
  EXPECT_EQ(pages[3].body,
            "<!doctype html><meta charset=utf-8><title>Keplo</title><p>Signed in to Linear. You can close this tab "
            "and return to Keplo.</p>");
  // The second good callback still shows the page, or finds the listener
  // gone; either way it changes nothing.
  EXPECT_TRUE(pages[4].status == 200 || pages[4].status == -1) << pages[4].status;

  auto calls = fake_->TokenCalls();
  ASSERT_EQ(calls.size(), 1u);
  url::Values form = url::ParseQuery(calls[0].body);
  EXPECT_EQ(form.all().size(), 5u);
  EXPECT_EQ(form.Get("grant_type"), "authorization_code");
  EXPECT_EQ(form.Get("code"), "good");
  EXPECT_EQ(form.Get("redirect_uri"), o_.RedirectURI());
  EXPECT_EQ(form.Get("client_id"), "client-1");
  EXPECT_EQ(Challenge(form.Get("code_verifier")), auth.Get("code_challenge"));
  EXPECT_EQ(form.Get("code_verifier").size(), 64u);
  EXPECT_EQ(calls[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(calls[0].header("Accept"), "application/json");
  // The listener is closed once Login returns.
  EXPECT_EQ(oauthVisit(callback("code=late")).status, -1);
}

TEST_F(LinearOAuth, EndsWithoutASecret) {
  struct Case {
    const char* name;
    std::string query;  // "" : the caller cancels instead
    Error want;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"declined", "error=access_denied", Error{Kind::kAuth, 0, "you declined", Duration{0}},
       "Linear did not sign you in. You can close this tab and return to Keplo."},
      {"other error", "error=server_error", Error{Kind::kAuth, 0, "Linear did not sign you in", Duration{0}},
       "Linear did not sign you in. You can close this tab and return to Keplo."},
      {"cancelled", "", Error{Kind::kAuth, 0, "the sign-in timed out", Duration{0}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context());
    std::thread browser;
    OAuthPage page;
    Outcome<Secret> s = o_.Login(ctx, [&](const std::string& address) {
      std::string state = url::ParseQuery(url::Parse(address)->RawQuery).Get("state");
      browser = std::thread([&, state] {
        if (c.query.empty()) {
          cancel();
        } else {
          page = oauthVisit(callback(c.query + "&state=" + state));
        }
      });
      return keplo::Error();
    });
    browser.join();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.want);
    if (!c.page.empty()) {
      EXPECT_EQ(page.status, 200);
      EXPECT_NE(page.body.find(c.page), std::string::npos) << page.body;
    }
  }
  EXPECT_TRUE(fake_->TokenCalls().empty());
}

TEST_F(LinearOAuth, FailsBeforeTheBrowserOrAtIt) {
  // The port is taken: the browser is never opened.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(o_.Port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  bool opened = false;
  Outcome<Secret> s = o_.Login(Context(), [&](const std::string&) {
    opened = true;
    return keplo::Error();
  });
  ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (Error{Kind::kUnsupported, 0,
                              Sprintf("port %d is in use; close the app that uses it and try again", o_.Port),
                              Duration{0}}));
  EXPECT_FALSE(opened);

  s = o_.Login(Context(), [](const std::string&) { return keplo::Error::New("no browser"); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (Error{Kind::kUnsupported, 0, "the browser could not be opened", Duration{0}}));

  linear::OAuth none;
  EXPECT_EQ(none.Login(Context(), [](const std::string&) { return keplo::Error(); }).error(), ErrNoClientID());
  EXPECT_EQ(none.Refresh(Context(), Secret{"oauth", "a", "r", Time()}).error(), ErrNoClientID());
  EXPECT_EQ(ErrNoClientID().Msg, "Sign in with Linear is not set up in this build \xE2\x80\x94 use a personal API key");
}

TEST_F(LinearOAuth, TokenAnswers) {
  struct Case {
    const char* name;
    FakeResponse answer;
    std::optional<Error> want;
    Secret secret;
  };
  const std::vector<Case> cases = {
      {"no expiry", FakeResponse::Json(200, R"({"access_token":"a","refresh_token":"b","expires_in":0})"), {},
       Secret{"oauth", "a", "b", Time()}},
      {"no refresh, no expires_in", FakeResponse::Json(200, R"({"access_token":"a"})"), {},
       Secret{"oauth", "a", "", Time()}},
      {"refused 401", FakeResponse::Status(401, "{}"),
       Error{Kind::kAuth, 0, "Linear refused the sign-in; sign in again", Duration{0}}, {}},
      {"refused 400", FakeResponse::Json(400, R"({"error":"invalid_grant"})"),
       Error{Kind::kAuth, 0, "Linear refused the sign-in; sign in again", Duration{0}}, {}},
      {"server 500", FakeResponse::Status(500),
       Error{Kind::kServer, 500, "Internal Server Error", Duration{0}}, {}},
      {"no token", FakeResponse::Json(200, R"({"refresh_token":"b"})"),
       Error{Kind::kServer, 200, "the answer has no token", Duration{0}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    fake_->Tokens({c.answer});
    Outcome<Secret> s = o_.Refresh(Context(), Secret{"oauth", "old", "r-1", Time()});
    if (c.want) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), *c.want);
    } else {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->Kind, c.secret.Kind);
      EXPECT_EQ(s->Token, c.secret.Token);
      EXPECT_EQ(s->Refresh, c.secret.Refresh);
      EXPECT_TRUE(s->Expiry.IsZero());
    }
    // Never retried.
    EXPECT_EQ(fake_->TokenCalls().size(), 1u);
  }
  server_.ClearRequests();
  Outcome<Secret> s = o_.Refresh(Context(), Secret{"oauth", "old", "", Time()});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), (Error{Kind::kAuth, 0, "no refresh token; sign in again", Duration{0}}));
  EXPECT_TRUE(fake_->TokenCalls().empty());
}

TEST(LinearPKCE, ChallengeAndRandomStrings) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  Result<std::string> a = randomString(48), b = randomString(48);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace keplo::connectors::linear

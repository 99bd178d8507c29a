#include "connectors/tempo/tempo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "connectors/client.h"
#include "fake_http_server.h"

namespace keplo::connectors::tempo {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using nlohmann::json;

TEST(TempoBase, Table) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", std::string(kGlobalBase)},
      {" Global ", std::string(kGlobalBase)},
      {"  EU/ ", std::string(kEUBase)},
      {"us", std::string(kUSBase)},
      {"https://api.us.tempo.io/", std::string(kUSBase)},
      {"API.EU.TEMPO.IO", std::string(kEUBase)},
      {"http://api.tempo.io", std::nullopt},
      {"europe", std::nullopt},
      {"https://api.tempo.io/4", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Base(text), want) << text;
}

class TempoClient : public fakes::FakeServerTest {
 protected:
  void SetUp() override {
    FakeServerTest::SetUp();
    client_ = std::make_shared<Client>();
    client_->HTTP = std::make_shared<HttpClient>(HttpClient{server_.Transport(), nullptr, 30 * kSecond});
    client_->Sleep = [](const Context& ctx, Duration) { return ctx.Err(); };
    conn_.BaseURL = server_.base_url() + "//";
    conn_.Secret = Secret{"bearer", "tempo-token", "", Time()};
    conn_.HTTP = client_;
  }
  std::shared_ptr<Client> client_;
  Conn conn_;
};

TEST_F(TempoClient, TestReadsOneWorklog) {
  server_.Script("GET", "/4/worklogs",
                 {FakeResponse::Status(503), FakeResponse::Json(200, R"({"metadata":{"count":1},"results":[]})"),
                  FakeResponse::Json(401, R"({"errors":[]})"), FakeResponse::Status(200, "<html>")});
  ASSERT_TRUE(tempo::Test(Context(), conn_));
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.target, "/4/worklogs?limit=1");
  EXPECT_EQ(req.header("Authorization"), "Bearer tempo-token");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(server_.RequestCount(), 2u);  // the 503 was retried
  EXPECT_EQ(tempo::Test(Context(), conn_).error().Kind, Kind::kAuth);
  EXPECT_EQ(tempo::Test(Context(), conn_).error(),
            (Error{Kind::kServer, 200, "the answer is not the JSON expected", Duration{0}}));
}

TEST_F(TempoClient, CreateChecksThenPostsOnce) {
  const Worklog good{10042, " 5b10ac8d82e05b22cc7d4ef5 ", "2025-03-01", "7:05:00", 3600, "  Fixed the build \n"};
  struct Case {
    std::string name;
    Worklog log;
    std::string want;  // empty: accepted
  };
  auto with = [&](auto change) {
    Worklog w = good;
    change(w);
    return w;
  };
  const std::vector<Case> cases = {
      {"no issue", with([](Worklog& w) { w.IssueID = 0; }), "no Jira issue id"},
      {"blank account", with([](Worklog& w) { w.AuthorAccountID = " \t"; }), "no Atlassian account id"},
      {"bad date first", with([](Worklog& w) { w.StartDate = "2025-3-01"; w.Seconds = 0; }),
       "the date is not YYYY-MM-DD"},
      {"calendar not checked", with([](Worklog& w) { w.StartDate = "2025-13-45"; }), ""},
      {"24:00:00", with([](Worklog& w) { w.StartTime = "24:00:00"; }), "the start time is not HH:MM:SS"},
      {"23:60:00", with([](Worklog& w) { w.StartTime = "23:60:00"; }), "the start time is not HH:MM:SS"},
      {"23:59:59", with([](Worklog& w) { w.StartTime = "23:59:59"; }), ""},
      {"no seconds", with([](Worklog& w) { w.Seconds = -1; }), "no time to log"},
  };
  server_.Route("POST", "/4/worklogs",
                [](const FakeRequest&) { return FakeResponse::Json(200, R"({"tempoWorklogId":9007199254740993})"); });
  for (const Case& c : cases) {
    server_.ClearRequests();
    Outcome<std::string> r = Create(Context(), conn_, c.log);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(server_.RequestCount(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), (Error{Kind::kInvalid, 0, c.want, Duration{0}})) << c.name;
      EXPECT_EQ(server_.RequestCount(), 0u) << c.name;
    }
  }

  server_.ClearRequests();
  Outcome<std::string> id = Create(Context(), conn_, good);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "9007199254740993");
  FakeRequest req = server_.Requests().back();
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(req.body), (json{{"issueId", 10042},
                                         {"authorAccountId", " 5b10ac8d82e05b22cc7d4ef5 "},
                                         {"startDate", "2025-03-01"},
                                         {"startTime", "7:05:00"},
                                         {"timeSpentSeconds", 3600},
                                         {"description", "Fixed the build"}}));

  Worklog bare = good;
  bare.StartTime = "";
  bare.Description = "  ";
  ASSERT_TRUE(Create(Context(), conn_, bare));
  EXPECT_EQ(json::parse(server_.Requests().back().body),
            (json{{"issueId", 10042}, {"authorAccountId", " 5b10ac8d82e05b22cc7d4ef5 "}, {"startDate", "2025-03-01"},
                  {"timeSpentSeconds", 3600}}));

  // A write is never repeated.
  server_.ClearRequests();
  server_.Script("POST", "/4/worklogs", {FakeResponse::Status(503)});
  Outcome<std::string> failed = Create(Context(), conn_, good);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Status, 503);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST(TempoDefaults, EmptyBaseGoesToTheGlobalBase) {
  // A scripted transport records the address without a network.
  struct Recorder final : HttpTransport {
    std::string url;
    keplo::Error RoundTrip(const Context&, const HttpRequest& req, ResponseSink& sink) override {
      url = req.URL;
      sink.OnHeaders(200, Header());
      sink.OnBody(R"({"metadata":{"count":0}})");
      return keplo::Error();
    }
  };
  auto rec = std::make_shared<Recorder>();
  auto client = std::make_shared<Client>();
  client->HTTP = std::make_shared<HttpClient>(HttpClient{rec, nullptr, 5 * kSecond});
  Conn c;
  c.HTTP = client;
  ASSERT_TRUE(tempo::Test(Context(), c));
  EXPECT_EQ(rec->url, std::string(kGlobalBase) + "/4/worklogs?limit=1");
}

}  // namespace
}  // namespace keplo::connectors::tempo

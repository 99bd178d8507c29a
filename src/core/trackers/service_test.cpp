#include "core/trackers/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/clock.h"
#include "base/testing.h"
#include "connectors/secrets.h"
#include "connectors/tempo/tempo.h"
#include "core/contract/errors.h"
#include "fake_http_server.h"
#include "fakes/github.h"
#include "json/codec.h"
#include "store/teststore.h"

namespace keplo::core::trackers {
namespace {

using connectors::Kind;

// A provider whose Test answers as scripted and records what it got.
class FakeProvider final : public connectors::Provider {
 public:
  explicit FakeProvider(std::string id) : id_(std::move(id)) {}
  mutable std::mutex mu;
  mutable int tests = 0;
  mutable connectors::Conn last;
  connectors::Outcome<connectors::Account> answer = connectors::Account{.ID = "acc-1", .Name = "Ada", .Login = "ada"};

  connectors::Caps Capabilities() const override { return {}; }
  connectors::Outcome<> Comment(const Context&, const connectors::Conn&, const connectors::Ref&,
                                std::string_view) const override {
    return no();
  }
  connectors::Outcome<> DeleteComment(const Context&, const connectors::Conn&, const connectors::Ref&,
                                      std::string_view) const override {
    return no();
  }
  connectors::Outcome<> DownloadAttachment(const Context&, const connectors::Conn&, const connectors::AttachmentRef&,
                                           const std::string&, int64_t) const override {
    return no();
  }
  connectors::Outcome<> EditComment(const Context&, const connectors::Conn&, const connectors::Ref&,
                                    std::string_view, std::string_view) const override {
    return no();
  }
  connectors::Outcome<connectors::Ticket> Get(const Context&, const connectors::Conn&, const connectors::Ref&,
                                              connectors::GetOptions) const override {
    return no();
  }
  std::string ID() const override { return id_; }
  connectors::Outcome<connectors::Page<connectors::TicketSummary>> MyIssues(const Context&, const connectors::Conn&,
                                                                            std::string_view) const override {
    return no();
  }
  std::optional<connectors::Ref> ParseRef(std::string_view) const override { return std::nullopt; }
  connectors::Outcome<connectors::Page<connectors::TicketSummary>> Search(const Context&, const connectors::Conn&,
                                                                          const connectors::SavedQuery&,
                                                                          std::string_view) const override {
    return no();
  }
  connectors::Outcome<> SetStatus(const Context&, const connectors::Conn&, const connectors::Ref&,
                                  std::string_view) const override {
    return no();
  }
  connectors::Outcome<connectors::Account> Test(const Context&, const connectors::Conn& c) const override {
    std::lock_guard lock(mu);
    ++tests;
    last = c;
    return answer;
  }
  connectors::Outcome<std::vector<connectors::Transition>> Transitions(const Context&, const connectors::Conn&,
                                                                       const connectors::Ref&) const override {
    return no();
  }

 private:
  static std::unexpected<connectors::Error> no() { return connectors::Fail(Kind::kUnsupported, "not in the fake"); }
  std::string id_;
};

struct Emitted {
  std::string name;
  std::string json;
};

class TrackersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    secrets_ = std::make_shared<connectors::MemorySecrets>();
    vault_ = std::make_shared<connectors::Vault>(secrets_);
    for (const char* id : {"jira", "github", "gitlab", "linear", "youtrack", "azure"}) {
      fakes_[id] = std::make_shared<FakeProvider>(id);
      opts_.Providers[id] = fakes_[id];
    }
  }
  Service& svc() {
    if (!svc_) {
      Neighbours n{
          .ctx = Context(),
          .log = [this](std::string_view line) {
            std::lock_guard lock(mu_);
            log_.emplace_back(line);
          },
          .connections = &store_->Connections,
          .vault = vault_,
          .emit = [this](std::string_view name, const contract::Payload& p) {
            std::string j;
            p.AppendJson(j);
            std::lock_guard lock(mu_);
            events_.push_back(Emitted{std::string(name), j});
          },
          .project = {},
          .mapErr = {},
          .clock = clock_,
      };
      svc_ = std::make_unique<Service>(std::move(n), opts_);
    }
    return *svc_;
  }
  FakeProvider& fake(const std::string& id) { return *fakes_[id]; }
  ConnectResult save(ConnectionInput in) {
    Result<ConnectResult> r = svc().SaveConnection(Context(), in);
    EXPECT_OK(r);
    return r.value_or(ConnectResult{});
  }
  store::Connection row(const std::string& id) {
    Result<store::Connection> c = store_->Connections.Get(Context(), id);
    EXPECT_OK(c);
    return c.value_or(store::Connection{});
  }
  static ConnectionInput jira(std::string token = "tok") {
    return ConnectionInput{.provider = "jira", .baseUrl = "acme.atlassian.net", .email = "a@acme.io",
                           .token = std::move(token)};
  }

  store::testing::TestStore store_;
  std::shared_ptr<connectors::MemorySecrets> secrets_;
  std::shared_ptr<connectors::Vault> vault_;
  std::map<std::string, std::shared_ptr<FakeProvider>> fakes_;
  Options opts_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(Time::Date(2026, 3, 10, 12));
  std::unique_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Emitted> events_;
};

TEST_F(TrackersTest, DraftRefusalsComeBackAsChecks) {
  struct Case {
    ConnectionInput in;
    std::string text;  // empty: the draft passes and the tracker is asked
  };
  const std::string email254 = std::string(248, 'a') + "@b.com";
  const std::vector<Case> cases = {
      {jira(std::string(2000, 't')), ""},
      {jira(std::string(2001, 't')), "That does not look like a token."},
      {jira("ab cd"), "That does not look like a token."},
      {jira("ab\ncd"), "That does not look like a token."},
      {jira("  trimmed  "), ""},
      {jira("   "), "Enter the token."},
      {[] {
         auto in = jira();
         in.tokenExpiresAt = "2026-02-30";
         return in;
       }(),
       "Expiry date \"2026-02-30\"."},
      {[&] {
         auto in = jira();
         in.email = email254;
         return in;
       }(),
       ""},
      {[&] {
         auto in = jira();
         in.email = "a" + email254;
         return in;
       }(),
       "Enter the email of your Atlassian account."},
      {[] {
         auto in = jira();
         in.email = "nobody";
         return in;
       }(),
       "Enter the email of your Atlassian account."},
      {[] {
         auto in = jira();
         in.baseUrl = "http://acme.example";
         return in;
       }(),
       "Enter your Jira site, like https://your-team.atlassian.net."},
      {ConnectionInput{.provider = "youtrack", .baseUrl = "", .token = "t"},
       "Enter your YouTrack address, like https://your-team.youtrack.cloud."},
  };
  for (const Case& c : cases) {
    const int before = fake("jira").tests + fake("youtrack").tests;
    Result<ConnectionCheck> r = svc().TestConnection(Context(), c.in);
    ASSERT_OK(r) << c.in.token.size();
    const int asked = fake("jira").tests + fake("youtrack").tests - before;
    if (c.text.empty()) {
      EXPECT_TRUE(r->ok) << r->text;
      if (c.in.token == "  trimmed  ") {
        EXPECT_EQ(fake("jira").last.Secret.Token, "trimmed");
      }
      EXPECT_EQ(asked, 1);
    } else {
      EXPECT_FALSE(r->ok);
      EXPECT_EQ(r->problem, "invalid");
      EXPECT_EQ(r->text, c.text);
      EXPECT_EQ(asked, 0) << "a refused draft never reaches the tracker";
    }
  }
  // An unknown provider is a page error, not a check.
  Result<ConnectionCheck> other = svc().TestConnection(Context(), ConnectionInput{.provider = "trello", .token = "t"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported: trello connections come later");
  EXPECT_TRUE(events_.empty()) << "a test stores and emits nothing";
}

TEST_F(TrackersTest, AddressesPerProvider) {
  opts_.LinearAPI = "http://127.0.0.1:9/graphql";
  struct Case {
    ConnectionInput in;
    std::string baseURL, apiBase, name;
  };
  const std::vector<Case> cases = {
      {ConnectionInput{.provider = "github", .token = "t"}, "", "https://api.github.com", "GitHub"},
      {ConnectionInput{.provider = "github", .baseUrl = "www.github.com", .token = "t"}, "", "https://api.github.com",
       "GitHub"},
      {ConnectionInput{.provider = "github", .baseUrl = "https://API.github.com/", .token = "t"}, "",
       "https://api.github.com", "GitHub"},
      {ConnectionInput{.provider = "github", .baseUrl = "ghe.corp.io", .token = "t"}, "https://ghe.corp.io",
       "https://ghe.corp.io/api/v3", "ghe.corp.io"},
      {ConnectionInput{.provider = "gitlab", .baseUrl = "https://gitlab.com", .token = "t"}, "",
       "https://gitlab.com/api/v4", "GitLab"},
      {ConnectionInput{.provider = "gitlab", .baseUrl = "https://git.corp.io/tools/api/v4", .token = "t"},
       "https://git.corp.io/tools", "https://git.corp.io/tools/api/v4", "git.corp.io"},
      {ConnectionInput{.provider = "linear", .baseUrl = "https://ignored.example", .token = "t"}, "",
       "http://127.0.0.1:9/graphql", "Linear"},
      {jira(), "https://acme.atlassian.net", "", "acme"},
  };
  for (const Case& c : cases) {
    ConnectResult r = save(c.in);
    ASSERT_TRUE(r.connection) << r.check.text;
    store::Connection s = row(r.connection->id);
    EXPECT_EQ(s.BaseURL, c.baseURL) << c.in.baseUrl;
    EXPECT_EQ(s.APIBase, c.apiBase) << c.in.baseUrl;
    EXPECT_EQ(s.Name, c.name) << c.in.baseUrl;
  }
}

TEST_F(TrackersTest, NewConnectionsColoursNamesAndTokens) {
  for (int i = 1; i <= 13; ++i) {
    auto in = jira("tok" + std::to_string(i));
    if (i == 2) in.name = std::string(90, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
    if (i == 3) in.name = "  Work \t  board\n";
    ConnectResult r = save(in);
    ASSERT_TRUE(r.connection);
    EXPECT_EQ(r.connection->color, i == 13 ? "group-1" : "group-" + std::to_string(i));
    store::Connection s = row(r.connection->id);
    if (i == 2) {
      EXPECT_EQ(s.Name, std::string(80, 'x'));
    }
    if (i == 3) {
      EXPECT_EQ(s.Name, "Work board");
    }
    EXPECT_EQ(s.Status, "connected");
    EXPECT_EQ(s.Account.ID, "acc-1");
    Result<connectors::Secret> tok = secrets_->Get(s.ID);
    ASSERT_OK(tok);
    EXPECT_EQ(tok->Token, "tok" + std::to_string(i));
    EXPECT_EQ(tok->Kind, "basic");
    EXPECT_EQ(r.connection->status, "connected");
    EXPECT_EQ(r.connection->statusText, "Connected as Ada.");
  }
  EXPECT_EQ(events_.size(), 13u);
  EXPECT_EQ(events_.front().name, "connection:update");
  for (const std::string& line : log_) EXPECT_EQ(line.find("tok1"), std::string::npos) << line;
}

TEST_F(TrackersTest, ReconnectKeepsArrangementAndFailedTestStoresNothing) {
  auto in = jira("old");
  in.tokenExpiresAt = "2026-12-31";
  in.name = "Work";
  ConnectResult first = save(in);
  ASSERT_TRUE(first.connection);
  const std::string id = first.connection->id;
  store::Connection s = row(id);
  s.Mappings = {{"p1", "KOO"}};
  s.Footer = "foot";
  s.Color = "#0a1b2c";
  ASSERT_OK(store_->Connections.Put(Context(), s));
  s = row(id);

  // A refused token changes nothing.
  fake("jira").answer = connectors::Fail(Kind::kAuth, "bad token", 401);
  ConnectResult bad = save(ConnectionInput{.id = id, .token = "bad"});
  EXPECT_FALSE(bad.check.ok);
  EXPECT_EQ(bad.check.problem, "auth");
  EXPECT_EQ(bad.check.text,
            "Jira refused the email and token. Check both: a token works only with the email of the account that made "
            "it.");
  EXPECT_FALSE(bad.connection);
  EXPECT_EQ(row(id), s);
  EXPECT_EQ(secrets_->Get(id)->Token, "old");

  // Only id and token: site and email are reused, the arrangement kept,
  // a new name ignored; a missing expiry keeps the stored one.
  fake("jira").answer = connectors::Account{.ID = "acc-2", .Name = "", .Login = "ada2"};
  ConnectResult again = save(ConnectionInput{.id = id, .name = "Renamed", .token = "new"});
  ASSERT_TRUE(again.connection) << again.check.text;
  EXPECT_EQ(fake("jira").last.BaseURL, "https://acme.atlassian.net");
  EXPECT_EQ(fake("jira").last.User, "a@acme.io");
  EXPECT_TRUE(fake("jira").last.APIBase.empty()) << "a Jira test finds the route afresh";
  store::Connection r = row(id);
  EXPECT_EQ(r.Name, "Work");
  EXPECT_EQ(r.Mappings, s.Mappings);
  EXPECT_EQ(r.Footer, "foot");
  EXPECT_EQ(r.Color, "#0a1b2c");
  EXPECT_EQ(r.Position, s.Position);
  EXPECT_EQ(r.TokenExpiresAt, "2026-12-31");
  EXPECT_EQ(r.Account.Login, "ada2");
  EXPECT_EQ(secrets_->Get(id)->Token, "new");
  EXPECT_EQ(again.check.text, "Connected as ada2.");

  // An empty expiry text clears the date.
  ConnectionInput clear{.id = id, .token = "new2"};
  clear.tokenExpiresAt = "";
  ASSERT_TRUE(save(clear).connection);
  EXPECT_EQ(row(id).TokenExpiresAt, "");

  // The provider is kept.
  Result<ConnectResult> other = svc().SaveConnection(Context(), ConnectionInput{.id = id, .provider = "github", .token = "x"});
  ASSERT_FALSE(other);
  EXPECT_EQ(contract::CodeOf(other.error()), "invalid_argument");
  Result<ConnectResult> unknown = svc().SaveConnection(Context(), ConnectionInput{.id = "nope", .token = "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "not_found: connection \"nope\"");
}

TEST_F(TrackersTest, ParsesExpiryAsTriState) {
  struct Case {
    std::string json;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{R"({"token":"t"})", std::nullopt},
                                         {R"({"token":"t","tokenExpiresAt":null})", std::nullopt},
                                         {R"({"token":"t","tokenExpiresAt":""})", ""},
                                         {R"({"token":"t","tokenExpiresAt":"2027-01-01"})", "2027-01-01"}}) {
    Result<ConnectionInput> in = ParseConnectionInput(c.json);
    ASSERT_OK(in);
    EXPECT_EQ(in->tokenExpiresAt, c.want) << c.json;
  }
  EXPECT_FALSE(ParseConnectionInput(R"({"token":5})"));
}

TEST_F(TrackersTest, RunOnlyVaultStillSaves) {
  secrets_->SetUnavailable(true);
  ConnectResult r = save(jira("secret-token"));
  ASSERT_TRUE(r.connection);
  EXPECT_FALSE(r.connection->persistent);
  EXPECT_EQ(r.connection->status, "connected") << "the run-only copy is readable";
  bool logged = false;
  for (const std::string& line : log_) {
    if (line == "core: connector " + r.connection->id + ": no keychain; the token is kept for this run only") logged = true;
    EXPECT_EQ(line.find("secret-token"), std::string::npos);
  }
  EXPECT_TRUE(logged);
  Result<ConnectorsState> st = svc().ListConnections(Context());
  ASSERT_OK(st);
  EXPECT_FALSE(st->keychain);
  ASSERT_EQ(st->connections.items().size(), 1u);
}

TEST_F(TrackersTest, ViewStatuses) {
  ConnectResult r = save(jira());
  ASSERT_TRUE(r.connection);
  const std::string id = r.connection->id;
  struct Case {
    std::string expiry;
    Duration savedAgo;
    std::string status, text;
  };
  const std::vector<Case> cases = {
      {"2026-03-10", Duration{0}, "expiring", "The token expires on 2026-03-10. Make a new one and Reconnect."},
      {"2026-03-09", Duration{0}, "expiring",
       "The token's expiry date, 2026-03-09, has passed. Make a new token and Reconnect."},
      {"2026-03-30", Duration{0}, "connected", "Connected as Ada. The token expires on 2026-03-30."},
      {"", 336 * 24 * kHour, "expiring",
       "Jira tokens last at most a year and this one was saved on 2025-04-08. Make a new one and Reconnect before it "
       "stops."},
      {"", 335 * 24 * kHour, "connected", "Connected as Ada."},
      {"2026-03-30", 900 * 24 * kHour, "connected", "Connected as Ada. The token expires on 2026-03-30."},
      {"not-a-date", Duration{0}, "connected", "Connected as Ada."},
  };
  for (const Case& c : cases) {
    store::Connection s = row(id);
    s.TokenExpiresAt = c.expiry;
    s.TokenSavedAt = clock_->Now().Add(-c.savedAgo);
    ConnectionView v = svc().connectionView(s);
    EXPECT_EQ(v.status, c.status) << c.expiry;
    EXPECT_EQ(v.statusText, c.text) << c.expiry;
  }
  store::Connection s = row(id);
  EXPECT_EQ(svc().connectionView(s).mappings.items().size(), 0u);
  EXPECT_EQ(json::ToJson(svc().connectionView(s)).find("\"mappings\":[]") != std::string::npos, true);
  EXPECT_EQ(svc().connectionView(s).writeAccess, "unknown");
  s.Status = "expired";
  s.StatusDetail = "gone";
  ASSERT_OK(secrets_->Delete(id));
  ConnectionView v = svc().connectionView(s);
  EXPECT_EQ(v.status, "needsToken");
  EXPECT_EQ(v.statusText, "The token is not in the keychain. Reconnect to enter it again.");
  EXPECT_EQ(FormatRFC(Time()), "");
  EXPECT_EQ(FormatRFC(Time::Date(2026, 1, 2, 9, 30, 0, 5, 2 * 3600)), "2026-01-02T07:30:00Z");
}

TEST_F(TrackersTest, ProblemTexts) {
  store::Connection gh{.Provider = "github"};
  store::Connection jr{.Provider = "jira", .BaseURL = "https://acme.atlassian.net"};
  struct Case {
    connectors::Error err;
    bool test;
    const store::Connection* c;
    std::string problem, text;
  };
  const std::vector<Case> cases = {
      {{Kind::kRateLimited, 429, "slow", 90 * kSecond}, false, &gh, "rateLimited",
       "GitHub asks to slow down. Try again in 1m30s."},
      {{Kind::kRateLimited, 429, "slow", Duration{0}}, false, &gh, "rateLimited", "GitHub asks to slow down."},
      {{Kind::kNotFound, 404, "x", Duration{0}}, true, &gh, "wrongSite",
       "github.com answered, but not like GitHub. Check the address."},
      {{Kind::kNotFound, 404, "x", Duration{0}}, false, &gh, "notFound", "Not found, or this account cannot see it."},
      {{Kind::kServer, 502, "x", Duration{0}}, false, &gh, "server",
       "GitHub answered with an error (HTTP 502). Try again later."},
      {{Kind::kServer, 0, "x", Duration{0}}, false, &gh, "server", "GitHub answered with an error. Try again later."},
      {{Kind::kOffline, 0, "x", Duration{0}}, false, &jr, "offline",
       "Can't reach acme.atlassian.net. Check your network and try again."},
      {{Kind::kAuth, 401, "x", Duration{0}}, false, &gh, "auth",
       "GitHub refused the token: it expired or was revoked. Reconnect with a new one."},
  };
  for (const Case& c : cases) {
    Problem p = svc().problemOf(c.err, "", c.test, *c.c);
    EXPECT_EQ(p.problem, c.problem);
    EXPECT_EQ(p.text, c.text);
  }
  EXPECT_EQ(WaitText(2 * kHour + 5 * kSecond), "2h0m5s");
  EXPECT_EQ(WaitText(60 * kSecond), "1m0s");
  EXPECT_EQ(WaitText(kMillisecond), "0s");
}

TEST_F(TrackersTest, CheckAndDisconnect) {
  ConnectResult r = save(jira());
  ASSERT_TRUE(r.connection);
  const std::string id = r.connection->id;
  events_.clear();
  // Unreachable: nothing stored, nothing emitted.
  fake("jira").answer = connectors::Fail(Kind::kOffline, "no route");
  Result<ConnectionView> off = svc().CheckConnection(Context(), id);
  ASSERT_OK(off);
  EXPECT_EQ(off->statusText, "Can't reach acme.atlassian.net. Check your network and try again.");
  EXPECT_EQ(row(id).Status, "connected");
  EXPECT_TRUE(events_.empty());
  // Refused: expired with the use-form text.
  fake("jira").answer = connectors::Fail(Kind::kAuth, "no", 401);
  Result<ConnectionView> exp = svc().CheckConnection(Context(), id);
  ASSERT_OK(exp);
  EXPECT_EQ(exp->status, "expired");
  EXPECT_EQ(row(id).StatusDetail, "Jira refused the token: it expired or was revoked. Reconnect with a new one.");
  EXPECT_EQ(events_.size(), 1u);
  // Missing token: the view, no tracker call.
  const int before = fake("jira").tests;
  ASSERT_OK(secrets_->Delete(id));
  Result<ConnectionView> none = svc().CheckConnection(Context(), id);
  ASSERT_OK(none);
  EXPECT_EQ(none->status, "needsToken");
  EXPECT_EQ(fake("jira").tests, before);
  // Removal.
  ASSERT_OK(svc().DisconnectConnection(Context(), id));
  EXPECT_FALSE(store_->Connections.Get(Context(), id));
  EXPECT_EQ(events_.back().name, "connection:remove");
  EXPECT_EQ(events_.back().json, "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(svc().DisconnectConnection(Context(), id).message(), "not_found: connection \"" + id + "\"");
}

TEST_F(TrackersTest, UpdateConnectionChecks) {
  ConnectResult r = save(jira());
  ASSERT_TRUE(r.connection);
  const std::string id = r.connection->id;
  struct Case {
    std::string json;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"name":"A","color":"#0a1b2c"})", ""},
      {R"({"name":"A","color":"#0A1B2C"})", "invalid_argument: colour \"#0A1B2C\""},
      {R"({"name":"A","color":"group-13"})", "invalid_argument: colour \"group-13\""},
      {R"({"name":"   "})", "invalid_argument: a connection needs a name"},
      {R"({"name":"A","footer":")" + std::string(1000, 'f') + R"("})", ""},
      {R"({"name":"A","footer":")" + std::string(999, 'f') + R"( "})", ""},
      {R"({"name":"A","footer":")" + std::string(1000, 'f') + R"( "})",
       "invalid_argument: footer longer than 1000 characters"},
      {R"({"name":"A","acceptanceField":"cf_1"})",
       "invalid_argument: the acceptance criteria field is a Jira field id like customfield_10035"},
      {R"({"name":"A","mappings":[{"projectId":"p","scope":"  "}]})", ""},
  };
  for (const Case& c : cases) {
    std::string j = c.json;
    j.insert(1, "\"id\":\"" + id + "\",");
    Result<ConnectionSettings> s = ParseConnectionSettings(j);
    ASSERT_OK(s);
    Result<ConnectionView> v = svc().UpdateConnection(Context(), *s);
    if (c.err.empty()) {
      EXPECT_OK(v) << c.json;
    } else {
      ASSERT_FALSE(v) << c.json;
      EXPECT_EQ(v.error().message(), c.err);
    }
  }
  EXPECT_EQ(row(id).Color, "#0a1b2c") << "an empty colour keeps the stored one";
}

class TempoTest : public TrackersTest {
 protected:
  std::string jiraId() {
    ConnectResult r = save(jira());
    EXPECT_TRUE(r.connection);
    return r.connection ? r.connection->id : "";
  }
};

TEST_F(TempoTest, SettingsReading) {
  TempoSettings s = TempoOf(R"({"roundMinutes":7})");
  EXPECT_EQ(s.roundMinutes, 15);
  EXPECT_EQ(s.jiraConnectionId, "");
  EXPECT_FALSE(s.logOnReview);
  s = TempoOf(R"({"roundMinutes":"x","logOnReview":true,"skipPreview":3})");
  EXPECT_EQ(s.roundMinutes, 15);
  EXPECT_TRUE(s.logOnReview);
  EXPECT_FALSE(s.skipPreview);
  EXPECT_EQ(TempoOf("").roundMinutes, 15);
  EXPECT_EQ(TempoOf(R"({"roundMinutes":30})").roundMinutes, 30);
  EXPECT_EQ(svc().tempoBase(" EU/ "), std::string(connectors::tempo::kEUBase));
  EXPECT_EQ(svc().tempoBase("europe"), std::nullopt);
  EXPECT_EQ(svc().tempoBase(""), std::string(connectors::tempo::kGlobalBase));
}

TEST_F(TempoTest, ConnectAgainstLoopbackTempo) {
  fakes::FakeHttpServer tempo;
  ASSERT_OK(tempo.Start());
  tempo.Route("GET", "/4/worklogs", [](const fakes::FakeRequest&) {
    return fakes::FakeResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = R"({"results":[]})"};
  });
  opts_.TempoAPI = tempo.base_url();
  const std::string jid = jiraId();

  // The Jira connection has no account id yet: no Tempo call.
  store::Connection j = row(jid);
  j.Account.ID.clear();
  ASSERT_OK(store_->Connections.Put(Context(), j));
  ConnectionInput in{.provider = "tempo", .token = "tempo-secret", .jiraConnectionId = jid};
  Result<ConnectionCheck> first = svc().TestConnection(Context(), in);
  ASSERT_OK(first);
  EXPECT_EQ(first->text, "Test the Jira connection acme first: Tempo needs its account.");
  EXPECT_EQ(tempo.RequestCount(), 0u);

  j.Account.ID = "atl-1";
  ASSERT_OK(store_->Connections.Put(Context(), j));
  ConnectResult r = save(in);
  ASSERT_TRUE(r.connection) << r.check.text;
  EXPECT_EQ(r.check.text, "Connected. Time goes to acme as Ada.");
  ASSERT_EQ(tempo.RequestCount(), 1u);
  EXPECT_EQ(tempo.Requests()[0].header("Authorization"), "Bearer tempo-secret");
  EXPECT_EQ(r.connection->name, "Tempo");
  ASSERT_TRUE(r.connection->tempo);
  EXPECT_EQ(r.connection->tempo->jiraConnectionId, jid);
  EXPECT_EQ(row(r.connection->id).APIBase, tempo.base_url());
  for (const std::string& line : log_) EXPECT_EQ(line.find("tempo-secret"), std::string::npos) << line;

  // Refusals of the draft.
  Result<ConnectionCheck> noJira = svc().TestConnection(Context(), ConnectionInput{.provider = "tempo", .token = "t"});
  ASSERT_OK(noJira);
  EXPECT_EQ(noJira->text, "Choose the Jira connection the time is logged to.");
  Result<ConnectionCheck> region = svc().TestConnection(
      Context(), ConnectionInput{.provider = "tempo", .baseUrl = "europe", .token = "t", .jiraConnectionId = jid});
  ASSERT_OK(region);
  EXPECT_EQ(region->text, "Choose Tempo's region: global, Europe or the Americas.");
}

TEST_F(TempoTest, SetTempoSettingsAndTempoFor) {
  const std::string jid = jiraId();
  ConnectResult gh = save(ConnectionInput{.provider = "github", .token = "t"});
  ASSERT_TRUE(gh.connection);
  auto tempoRow = [&](const std::string& id, int64_t pos) {
    store::Connection c{.ID = id, .Provider = "tempo", .Name = "T" + id, .Auth = "token",
                        .Tempo = TempoJSON(TempoSettings{.jiraConnectionId = jid})};
    c.Position = pos;
    Result<store::Connection> put = store_->Connections.Put(Context(), c);
    EXPECT_OK(put);
    return put.value_or(store::Connection{});
  };
  tempoRow("t-b", 0);
  tempoRow("t-a", 0);
  std::optional<store::Connection> found = svc().tempoFor(Context(), jid);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, "t-b") << "the lower position wins";
  EXPECT_FALSE(svc().tempoFor(Context(), "other"));

  Result<ConnectionView> v = svc().SetTempoSettings(Context(), "t-a", TempoSettings{.roundMinutes = 0});
  ASSERT_OK(v);
  EXPECT_EQ(v->tempo->roundMinutes, 15);
  EXPECT_EQ(v->tempo->jiraConnectionId, jid) << "an empty Jira id keeps the chosen one";
  Result<ConnectionView> ten = svc().SetTempoSettings(Context(), "t-a", TempoSettings{.roundMinutes = 10});
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message(), "invalid_argument: round to 1, 5, 15 or 30 minutes");
  Result<ConnectionView> ghId =
      svc().SetTempoSettings(Context(), "t-a", TempoSettings{.jiraConnectionId = gh.connection->id, .roundMinutes = 5});
  ASSERT_FALSE(ghId);
  EXPECT_EQ(ghId.error().message(), "invalid_argument: choose a Jira connection");
  Result<ConnectionView> notTempo = svc().SetTempoSettings(Context(), jid, TempoSettings{});
  ASSERT_FALSE(notTempo);
  EXPECT_EQ(notTempo.error().message(), "invalid_argument: acme is not a Tempo connection");
}

// One whole connect against a loopback GitHub reached through the
// GitHubAPI option and the real provider and shared client.
TEST(TrackersLoopback, GitHubConnectEndToEnd) {
  fakes::FakeHttpServer server;
  ASSERT_OK(server.Start());
  fakes::FakeGitHub gh(server);
  gh.SetToken("ghp_loopbacksecret");
  gh.SetUser(7, "octo", "Octo Cat");
  gh.SetScopes("repo");
  store::testing::TestStore st;
  auto secrets = std::make_shared<connectors::MemorySecrets>();
  std::vector<std::string> log;
  std::mutex mu;
  Options o;
  o.GitHubAPI = gh.apiBase() + "/";
  o.GitHubWeb = server.base_url();
  Service svc(Neighbours{.ctx = Context(),
                         .log = [&](std::string_view l) {
                           std::lock_guard lock(mu);
                           log.emplace_back(l);
                         },
                         .connections = &st->Connections,
                         .vault = std::make_shared<connectors::Vault>(secrets)},
              o);
  Result<ConnectResult> bad = svc.SaveConnection(Context(), ConnectionInput{.provider = "github", .token = "wrong"});
  ASSERT_OK(bad);
  EXPECT_EQ(bad->check.problem, "auth");
  EXPECT_EQ(bad->check.text, "GitHub refused the token. Check that you copied all of it.");
  EXPECT_FALSE(bad->connection);

  Result<ConnectResult> r =
      svc.SaveConnection(Context(), ConnectionInput{.provider = "github", .token = "ghp_loopbacksecret"});
  ASSERT_OK(r);
  ASSERT_TRUE(r->connection) << r->check.text;
  EXPECT_EQ(r->check.text, "Connected as Octo Cat.");
  EXPECT_EQ(r->connection->name, "GitHub");
  EXPECT_EQ(r->connection->writeAccess, "write");
  Result<store::Connection> row = st->Connections.Get(Context(), r->connection->id);
  ASSERT_OK(row);
  EXPECT_EQ(row->BaseURL, "");
  EXPECT_EQ(row->APIBase, gh.apiBase());
  EXPECT_EQ(secrets->Get(row->ID)->Token, "ghp_loopbacksecret");
  EXPECT_EQ(svc.webHost(*row), "127.0.0.1:" + std::to_string(server.port()));
  for (const auto& req : server.Requests()) EXPECT_EQ(req.header("User-Agent"), "Keplo");
  for (const std::string& line : log) EXPECT_EQ(line.find("ghp_loopbacksecret"), std::string::npos) << line;
}

}  // namespace
}  // namespace keplo::core::trackers

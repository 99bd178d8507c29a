#include "core/trackers/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/clock.h"
#include "base/testing.h"
#include "connectors/github/github.h"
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
  mutable int lists = 0;
  mutable int searches = 0;
  connectors::Outcome<connectors::Page<connectors::TicketSummary>> searchPage =
      connectors::Page<connectors::TicketSummary>{};
  mutable int gets = 0;
  connectors::Outcome<connectors::Page<connectors::TicketSummary>> page = connectors::Page<connectors::TicketSummary>{};
  connectors::Outcome<connectors::Ticket> ticket = connectors::Ticket{};
  // Accepts keys with this prefix (bare) and links "https://<host>/<key>".
  std::string keyPrefix = "NONE-";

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
  connectors::Outcome<connectors::Ticket> Get(const Context&, const connectors::Conn&, const connectors::Ref& r,
                                              connectors::GetOptions) const override {
    std::lock_guard lock(mu);
    ++gets;
    if (!ticket) return ticket;
    connectors::Ticket t = *ticket;
    t.Key = r.Key;
    return t;
  }
  std::string ID() const override { return id_; }
  connectors::Outcome<connectors::Page<connectors::TicketSummary>> MyIssues(const Context&, const connectors::Conn&,
                                                                            std::string_view) const override {
    std::lock_guard lock(mu);
    ++lists;
    return page;
  }
  std::optional<connectors::Ref> ParseRef(std::string_view text) const override {
    if (text.starts_with(keyPrefix)) return connectors::Ref{std::string(text), ""};
    if (text.starts_with("https://")) {
      std::string_view rest = text.substr(8);
      const size_t slash = rest.find('/');
      if (slash != std::string_view::npos && rest.substr(slash + 1).starts_with(keyPrefix)) {
        return connectors::Ref{std::string(rest.substr(slash + 1)), std::string(rest.substr(0, slash))};
      }
    }
    return std::nullopt;
  }
  connectors::Outcome<connectors::Page<connectors::TicketSummary>> Search(const Context&, const connectors::Conn&,
                                                                          const connectors::SavedQuery&,
                                                                          std::string_view) const override {
    std::lock_guard lock(mu);
    ++searches;
    return searchPage;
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
          .tasks = [this](const Context&) -> Result<std::vector<store::Task>> { return tasks_; },
          .goBG = [this](std::string_view, std::function<void()> fn) {
            bg_.push_back(std::move(fn));
            return true;
          },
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
  std::vector<store::Task> tasks_;
  std::vector<std::function<void()>> bg_;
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

using Summary = connectors::TicketSummary;

TEST_F(TrackersTest, IssueListCacheAndStaleness) {
  ConnectResult r = save(jira());
  ASSERT_TRUE(r.connection);
  const std::string id = r.connection->id;
  FakeProvider& f = fake("jira");
  auto call = [&](std::string cursor, bool refresh) {
    Result<IssueList> l = svc().ListIssues(Context(), id, cursor, refresh);
    EXPECT_OK(l);
    return l.value_or(IssueList{});
  };
  // Nothing cached, tracker unreachable.
  f.page = connectors::Fail(Kind::kOffline, "no route");
  IssueList off = call("", false);
  EXPECT_TRUE(off.items.items().empty());
  EXPECT_TRUE(off.stale);
  EXPECT_EQ(off.problem, "offline");
  EXPECT_EQ(off.fetchedAt, std::nullopt);
  EXPECT_NE(json::ToJson(off).find("\"items\":[]"), std::string::npos);

  // A first page is fetched and cached.
  store::Connection c = row(id);
  c.Mappings = {{"proj-1", "koo"}};
  ASSERT_OK(store_->Connections.Put(Context(), c));
  tasks_.push_back(store::Task{.ID = "task-9", .Kind = "ticket",
                               .SourceJSON = R"({"connection":")" + id + R"(","ticket":{"key":"KOO-2"}})"});
  f.page = connectors::Page<Summary>{{Summary{.Key = "KOO-1", .Title = "One", .Updated = Time::Date(2026, 3, 1, 8),
                                              .Scope = "KOO"},
                                      Summary{.Key = "KOO-2", .Title = "Two", .Scope = "KOO"}},
                                     "cursor-2"};
  IssueList fresh = call("", true);
  ASSERT_EQ(fresh.items.items().size(), 2u);
  EXPECT_FALSE(fresh.stale);
  EXPECT_EQ(fresh.next, "cursor-2");
  EXPECT_EQ(fresh.items.items()[0].projectId, "proj-1") << "the mapping matches without regard to case";
  EXPECT_EQ(fresh.items.items()[0].taskId, std::nullopt);
  EXPECT_EQ(fresh.items.items()[1].taskId, "task-9");
  EXPECT_EQ(fresh.items.items()[0].updatedAt, "2026-03-01T08:00:00Z");
  EXPECT_EQ(fresh.items.items()[1].updatedAt, "");

  // Cached and no refresh: no tracker call.
  const int calls = f.lists;
  IssueList cached = call("", false);
  EXPECT_EQ(f.lists, calls);
  EXPECT_FALSE(cached.stale);
  EXPECT_EQ(cached.next, "cursor-2");
  ASSERT_EQ(cached.items.items().size(), 2u);
  EXPECT_EQ(cached.items.items()[0].updatedAt, "2026-03-01T08:00:00Z");
  EXPECT_TRUE(cached.fetchedAt);

  // Refresh failing: the cached rows, stale.
  f.page = connectors::Fail(Kind::kServer, "boom", 502);
  IssueList stale = call("", true);
  EXPECT_TRUE(stale.stale);
  EXPECT_EQ(stale.items.items().size(), 2u);
  EXPECT_EQ(stale.text, "Jira answered with an error (HTTP 502). Try again later.");
  // A later page failing: no rows, no next, the cache untouched.
  IssueList later = call("cursor-2", false);
  EXPECT_TRUE(later.items.items().empty());
  EXPECT_EQ(later.next, "");
  EXPECT_EQ(later.fetchedAt, std::nullopt);
  EXPECT_EQ(call("", false).items.items().size(), 2u);

  // No token: stale "auth" with the view's text and no call.
  ASSERT_OK(secrets_->Delete(id));
  const int before = f.lists;
  IssueList noToken = call("", true);
  EXPECT_EQ(f.lists, before);
  EXPECT_TRUE(noToken.stale);
  EXPECT_EQ(noToken.problem, "auth");
  EXPECT_EQ(noToken.text, "The token is not in the keychain. Reconnect to enter it again.");
  EXPECT_EQ(noToken.items.items().size(), 2u);

  // A refused token marks the connection.
  ASSERT_TRUE(vault_->Set(id, connectors::Secret{"basic", "tok", "", Time()}));
  f.page = connectors::Fail(Kind::kAuth, "no", 401);
  call("", true);
  EXPECT_EQ(row(id).Status, "expired");
}

TEST_F(TrackersTest, ResolveTicketRanks) {
  fake("jira").keyPrefix = "KOO-";
  fake("linear").keyPrefix = "KOO-";
  EXPECT_EQ(svc().ResolveTicket(Context(), "   ")->text, "Paste a ticket link or key, like KOO-123, acme/api#42 or a URL.");
  EXPECT_EQ(svc().ResolveTicket(Context(), std::string(2001, 'K'))->text,
            "Paste a ticket link or key, like KOO-123, acme/api#42 or a URL.");
  EXPECT_EQ(svc().ResolveTicket(Context(), "hello")->text,
            "That is not a ticket link or key Jira, GitHub, Linear, GitLab, YouTrack or Azure DevOps would know.");
  Result<TicketMatch> none = svc().ResolveTicket(Context(), "KOO-1");
  ASSERT_OK(none);
  EXPECT_EQ(none->text, "No Jira or Linear connection can open it. Add one in Settings → Connectors.");
  EXPECT_EQ(none->key, "KOO-1");

  const std::string j1 = save(jira()).connection->id;
  const std::string l1 = save(ConnectionInput{.provider = "linear", .token = "t"}).connection->id;
  Result<TicketMatch> two = svc().ResolveTicket(Context(), "KOO-1");
  ASSERT_OK(two);
  EXPECT_EQ(two->connections.items(), (std::vector<std::string>{j1, l1}));
  EXPECT_FALSE(two->sure);
  EXPECT_EQ(two->providers.items(), (std::vector<std::string>{"jira", "linear"}));

  // A scope mapped on the second Jira connection puts it first.
  auto second = jira();
  second.baseUrl = "beta.atlassian.net";
  const std::string j2 = save(second).connection->id;
  store::Connection c = row(j2);
  c.Mappings = {{"p", "KOO"}};
  ASSERT_OK(store_->Connections.Put(Context(), c));
  Result<TicketMatch> mapped = svc().ResolveTicket(Context(), "KOO-1");
  ASSERT_OK(mapped);
  EXPECT_EQ(mapped->connections.items().front(), j2);
  EXPECT_TRUE(mapped->sure);

  // A link: only the connection on that host.
  Result<TicketMatch> link = svc().ResolveTicket(Context(), "https://beta.atlassian.net/KOO-7");
  ASSERT_OK(link);
  EXPECT_EQ(link->connections.items(), (std::vector<std::string>{j2}));
  EXPECT_TRUE(link->sure);
  Result<TicketMatch> unknown = svc().ResolveTicket(Context(), "https://jira.other.io/KOO-7");
  ASSERT_OK(unknown);
  EXPECT_TRUE(unknown->connections.items().empty());
  EXPECT_FALSE(unknown->sure);
  EXPECT_EQ(unknown->text, "No connection for jira.other.io yet. Add one in Settings → Connectors.");

  struct K {
    std::string provider, key, scope;
  };
  for (const K& k : std::vector<K>{{"github", "acme/api#42", "acme/api"},
                                   {"gitlab", "grp/proj!7", "grp/proj"},
                                   {"jira", "KOO-123", "KOO"},
                                   {"azure", "123", ""},
                                   {"youtrack", "ABC", "ABC"}}) {
    EXPECT_EQ(ScopeOfKey(k.provider, k.key), k.scope) << k.key;
  }
}

TEST_F(TrackersTest, TicketCacheAndErrors) {
  fake("jira").keyPrefix = "KOO-";
  ConnectResult r = save(jira());
  ASSERT_TRUE(r.connection);
  store::Connection c = row(r.connection->id);
  FakeProvider& f = fake("jira");
  ASSERT_TRUE(svc().fetchTicket("KOO-1", false, 10 * kSecond, c));
  ASSERT_TRUE(svc().fetchTicket("KOO-1", false, 10 * kSecond, c));
  EXPECT_EQ(f.gets, 1);
  connectors::Outcome<connectors::Ticket> t = svc().fetchTicket("KOO-1", true, 10 * kSecond, c);
  ASSERT_TRUE(t);
  EXPECT_EQ(f.gets, 2);
  EXPECT_EQ(t->Provider, "jira");
  clock_->Advance(2 * kMinute);
  ASSERT_TRUE(svc().fetchTicket("KOO-1", false, 10 * kSecond, c));
  EXPECT_EQ(f.gets, 3) << "an entry of 2 minutes is too old";

  connectors::Outcome<connectors::Ticket> bad = svc().fetchTicket("nope", false, 10 * kSecond, c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(svc().ticketError(bad.error(), c).message(),
            "invalid_argument: Jira did not accept the request (not a Jira key).");
  f.ticket = connectors::Fail(Kind::kNotFound, "gone", 404);
  connectors::Outcome<connectors::Ticket> gone = svc().fetchTicket("KOO-404", false, 10 * kSecond, c);
  ASSERT_FALSE(gone);
  EXPECT_EQ(svc().ticketError(gone.error(), c).message(), "not_found: Not found, or this account cannot see it.");
}

TEST_F(TrackersTest, SavedQueryChecks) {
  const std::string jid = save(jira()).connection->id;
  const std::string gid = save(ConnectionInput{.provider = "github", .token = "t"}).connection->id;
  struct Case {
    SavedQueryInput in;
    std::string err;  // empty: stored
  };
  auto in = [&](std::string name, std::string query, int64_t minutes = 0) {
    return SavedQueryInput{.connectionId = jid, .name = std::move(name), .query = std::move(query), .refreshMinutes = minutes};
  };
  const std::vector<Case> cases = {
      {in("\tMy   bugs  ", "assignee = me"), ""},
      {in(std::string(80, 'n'), "q"), ""},
      {in(std::string(81, 'n'), "q"), "invalid_argument: name longer than 80 characters"},
      {in(" ", "q"), "invalid_argument: a saved query needs a name"},
      {in("n", std::string(2000, 'q')), ""},
      {in("n", std::string(2001, 'q')), "invalid_argument: query longer than 2000 characters"},
      {in("n", "  "), "invalid_argument: enter the query"},
      {in("n", "q", 4), "invalid_argument: refresh every 5 to 1440 minutes"},
      {in("n", "q", 1441), "invalid_argument: refresh every 5 to 1440 minutes"},
      {in("n", "q", 5), ""},
      {in("n", "q", 1440), ""},
  };
  for (const Case& c : cases) {
    Result<SavedQueryView> v = svc().SaveSavedQuery(Context(), c.in);
    if (c.err.empty()) {
      EXPECT_OK(v) << c.in.name;
    } else {
      ASSERT_FALSE(v) << c.in.name;
      EXPECT_EQ(v.error().message(), c.err);
    }
  }
  Result<std::vector<SavedQueryView>> listed = svc().ListSavedQueries(Context(), jid);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 5u);
  EXPECT_EQ(listed->front().name, "My bugs");
  EXPECT_EQ(listed->front().refreshMinutes, 15);
  EXPECT_EQ(listed->front().syntax, "jql");
  for (int i = 0; i < 15; ++i) ASSERT_OK(svc().SaveSavedQuery(Context(), in("n" + std::to_string(i), "q")));
  Result<SavedQueryView> over = svc().SaveSavedQuery(Context(), in("one more", "q"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid_argument: at most 20 saved queries per connection");
  // Editing one of the 20 works and keeps its connection.
  SavedQueryInput edit = in("renamed", "assignee = me");
  edit.id = listed->front().id;
  edit.connectionId = gid;
  Result<SavedQueryView> edited = svc().SaveSavedQuery(Context(), edit);
  ASSERT_OK(edited);
  EXPECT_EQ(edited->connectionId, jid);
  EXPECT_EQ(edited->name, "renamed");

  store::Connection tr{.ID = "tempo-1", .Provider = "tempo", .Name = "Tempo", .Auth = "token"};
  ASSERT_OK(store_->Connections.Put(Context(), tr));
  Result<SavedQueryView> tq = svc().SaveSavedQuery(Context(), SavedQueryInput{.connectionId = "tempo-1", .name = "n", .query = "q"});
  ASSERT_FALSE(tq);
  EXPECT_EQ(tq.error().message(), "unsupported: Tempo has no saved queries");
  EXPECT_EQ(svc().DeleteSavedQuery(Context(), "nope").message(), "not_found: saved query \"nope\"");
}

TEST_F(TrackersTest, SavedQueryRunsAndRefreshPasses) {
  const std::string jid = save(jira()).connection->id;
  const std::string gid = save(ConnectionInput{.provider = "github", .token = "t"}).connection->id;
  FakeProvider& jf = fake("jira");
  FakeProvider& gf = fake("github");
  jf.searchPage = connectors::Page<Summary>{{Summary{.Key = "KOO-1", .Scope = "KOO"}}, ""};
  Result<SavedQueryView> q = svc().SaveSavedQuery(Context(), SavedQueryInput{.connectionId = jid, .name = "a", .query = "x"});
  ASSERT_OK(q);
  events_.clear();
  // The first run fetches (nothing cached), records and emits.
  Result<IssueList> first = svc().RunSavedQuery(Context(), q->id, "", false);
  ASSERT_OK(first);
  EXPECT_EQ(first->items.items().size(), 1u);
  EXPECT_EQ(jf.searches, 1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "savedquery:update");
  // From the cache: no call, nothing recorded.
  ASSERT_OK(svc().RunSavedQuery(Context(), q->id, "", false));
  EXPECT_EQ(jf.searches, 1);
  EXPECT_EQ(events_.size(), 1u);
  // A changed text drops the cache and makes it due; a new name alone keeps both.
  ASSERT_OK(svc().SaveSavedQuery(Context(), SavedQueryInput{.id = q->id, .name = "b", .query = "x"}));
  EXPECT_TRUE(store_->Connections.GetList(Context(), jid, store::QueryListName(q->id)));
  ASSERT_OK(svc().SaveSavedQuery(Context(), SavedQueryInput{.id = q->id, .name = "b", .query = "y"}));
  EXPECT_FALSE(store_->Connections.GetList(Context(), jid, store::QueryListName(q->id)));

  // A pass: the kick hands the pass to the hub; a second kick meanwhile starts nothing.
  Result<SavedQueryView> gq = svc().SaveSavedQuery(Context(), SavedQueryInput{.connectionId = gid, .name = "g", .query = "is:open"});
  ASSERT_OK(gq);
  gf.searchPage = connectors::Fail(connectors::Error{Kind::kRateLimited, 429, "slow", 30 * kSecond});
  svc().kickQueryRefresh();
  svc().kickQueryRefresh();
  ASSERT_EQ(bg_.size(), 1u);
  bg_[0]();
  EXPECT_EQ(jf.searches, 2);
  EXPECT_EQ(gf.searches, 1);
  bool logged = false;
  for (const std::string& line : log_) {
    if (line == "core: saved queries of " + gid + ": rate limited, next refresh in 5m0s") logged = true;
  }
  EXPECT_TRUE(logged);
  Result<store::ConnectionQuery> stored = store_->Connections.GetQuery(Context(), gq->id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->LastErrorCode, "rateLimited");
  // Within the back-off nothing of that connection runs, even when due.
  ASSERT_OK(store_->Connections.MarkQuery(Context(), gq->id, Time(), ""));
  svc().refreshDueQueries(clock_->Now().Add(4 * kMinute));
  EXPECT_EQ(gf.searches, 1);
  svc().refreshDueQueries(clock_->Now().Add(5 * kMinute));
  EXPECT_EQ(gf.searches, 2);
  // A missing token runs and records nothing.
  ASSERT_OK(secrets_->Delete(jid));
  ASSERT_OK(store_->Connections.MarkQuery(Context(), q->id, Time(), ""));
  svc().refreshDueQueries(clock_->Now().Add(10 * kMinute));
  EXPECT_EQ(jf.searches, 2);
  EXPECT_TRUE(store_->Connections.GetQuery(Context(), q->id)->LastRefreshAt.IsZero());
}

TEST_F(TrackersTest, SignInRefusals) {
  struct Case {
    std::string provider, err;
  };
  for (const Case& c : std::vector<Case>{
           {"github", "unavailable: Sign in with GitHub is not set up in this build — use a token"},
           {"linear", "unavailable: Sign in with Linear is not set up in this build — use a personal API key"},
           {"jira", "unsupported: Jira has no browser sign-in"}}) {
    Result<ConnectorSignIn> r = svc().StartConnectorSignIn(c.provider, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(bg_.empty());
  EXPECT_EQ(svc().CancelConnectorSignIn("x").message(), "not_found: sign-in \"x\"");
}

// The GitHub device sign-in against a loopback GitHub: pending, slow_down,
// then a token; the waits go through the injected wait function.
TEST_F(TrackersTest, GitHubDeviceSignIn) {
  fakes::FakeHttpServer server;
  ASSERT_OK(server.Start());
  std::vector<std::string> forms;
  std::mutex fmu;
  server.Route("POST", "/login/device/code", [](const fakes::FakeRequest&) {
    return fakes::FakeResponse{.status = 200,
                               .headers = {{"Content-Type", "application/json"}},
                               .body = R"({"device_code":"dev-1","user_code":"ABCD-1234",)"
                                       R"("verification_uri":"https://github.com/login/device","expires_in":900,"interval":5})"};
  });
  int polls = 0;
  server.Route("POST", "/login/oauth/access_token", [&](const fakes::FakeRequest& req) {
    {
      std::lock_guard lock(fmu);
      forms.push_back(req.body);
    }
    const int n = ++polls;
    std::string body = n == 1   ? R"({"error":"authorization_pending"})"
                       : n == 2 ? R"({"error":"slow_down"})"
                                : R"({"access_token":"gho_signed","token_type":"bearer","scope":"repo"})";
    return fakes::FakeResponse{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
  });
  fakes::FakeGitHub gh(server, "/api");
  gh.SetToken("gho_signed");
  gh.SetUser(3, "mona", "Mona");
  std::vector<Duration> waits;
  opts_.Sleep = [&](const Context& ctx, Duration d) -> Error {
    waits.push_back(d);
    return ctx.Err();
  };
  opts_.GitHubClientID = "client-1";
  opts_.GitHubWeb = server.base_url();
  opts_.GitHubAPI = gh.apiBase();
  opts_.Providers["github"] = std::make_shared<connectors::github::Provider>();
  Result<ConnectorSignIn> start = svc().StartConnectorSignIn("github", "");
  ASSERT_OK(start);
  EXPECT_EQ(start->status, "waiting");
  EXPECT_EQ(start->userCode, "ABCD-1234");
  EXPECT_EQ(start->text, "Enter the code at https://github.com/login/device and allow Keplo.");
  ASSERT_EQ(bg_.size(), 1u);
  bg_[0]();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].name, "connection:update");
  EXPECT_EQ(events_[1].name, "connector:signin");
  EXPECT_NE(events_[1].json.find("\"status\":\"done\""), std::string::npos) << events_[1].json;
  EXPECT_NE(events_[1].json.find("Connected as Mona."), std::string::npos);
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], 5 * kSecond);
  EXPECT_EQ(waits[2], 10 * kSecond) << "slow_down adds five seconds";
  ASSERT_FALSE(forms.empty());
  EXPECT_NE(forms[0].find("device_code=dev-1"), std::string::npos);
  EXPECT_NE(forms[0].find("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"), std::string::npos);
  Result<std::vector<store::Connection>> all = store_->Connections.List(Context());
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Auth, "device");
  EXPECT_EQ((*all)[0].BaseURL, "");
  EXPECT_EQ((*all)[0].Color, "group-1");
  EXPECT_EQ(secrets_->Get((*all)[0].ID)->Token, "gho_signed");

  // A cancelled sign-in ends once, as cancelled.
  events_.clear();
  Result<ConnectorSignIn> second = svc().StartConnectorSignIn("github", "");
  ASSERT_OK(second);
  ASSERT_OK(svc().CancelConnectorSignIn(second->id));
  bg_[1]();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_NE(events_[0].json.find("\"status\":\"cancelled\""), std::string::npos);
  EXPECT_NE(events_[0].json.find("Sign-in cancelled."), std::string::npos);
  EXPECT_EQ(svc().CancelConnectorSignIn(second->id).message(), "not_found: sign-in \"" + second->id + "\"");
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

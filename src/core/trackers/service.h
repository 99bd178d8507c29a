// Tracker connections in the hub: the user's connections to Jira, GitHub,
// GitLab, Linear, YouTrack, Azure DevOps and Tempo. Rows live in the store
// (store::Connections), tokens in the connectors vault under the
// connection's id. This service drafts a connection from what the connect
// dialog sent, tests its token against the tracker, saves row then token,
// shows connections with their derived status, checks, changes and removes
// them, and owns the Tempo connection settings.
//
// Files: service.cpp (state, providers, views, statuses), drafts.cpp
// (drafts, tests, saving), problems.cpp (problem texts, checks, settings,
// removal), tempo.cpp (Tempo settings, region, draft and test).
//
// Thread-safety: every method may be called from any thread. The options,
// the provider map, the shared client and the vault are fixed at
// construction (the vault and the client guard themselves); no lock of this
// service is held across a tracker, vault or store call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "connectors/client.h"
#include "connectors/connectors.h"
#include "connectors/vault.h"
#include "core/contract/event.h"
#include "json/record.h"
#include "store/connections.h"
#include "store/tasks.h"

namespace keplo::core::trackers {

// The public addresses of the outside services, in one place.
namespace site {
inline constexpr std::string_view kJiraGateway = "https://api.atlassian.com";
inline constexpr std::string_view kGitHubWeb = "https://github.com";
inline constexpr std::string_view kGitHubAPI = "https://api.github.com";
inline constexpr std::string_view kGitHubHost = "github.com";
inline constexpr std::string_view kGitLabWeb = "https://gitlab.com";
inline constexpr std::string_view kGitLabHost = "gitlab.com";
inline constexpr std::string_view kLinearAPI = "https://api.linear.app/graphql";
inline constexpr std::string_view kLinearHost = "linear.app";
inline constexpr std::string_view kAtlassianDomain = "atlassian.net";
inline constexpr std::string_view kYouTrackDomain = "youtrack.cloud";
inline constexpr std::string_view kAzureHost = "dev.azure.com";
// The example addresses of the connect dialog's refusals.
inline constexpr std::string_view kJiraExample = "https://your-team.atlassian.net";
inline constexpr std::string_view kAzureExample = "https://dev.azure.com/your-org";
inline constexpr std::string_view kGitHubExample = "https://github.example.com";
inline constexpr std::string_view kGitLabExample = "https://gitlab.example.com";
inline constexpr std::string_view kYouTrackExample = "https://your-team.youtrack.cloud";
}  // namespace site

// The connectors' settings of the hub; empty fields get the defaults.
struct Options {
  // Provider id → provider; empty: the built-in providers.
  std::map<std::string, std::shared_ptr<const connectors::Provider>, std::less<>> Providers;
  std::shared_ptr<const connectors::HttpClient> HTTP;  // the shared client's HTTP client
  connectors::Client::SleepFunc Sleep;                 // the shared client's wait between retries
  std::string JiraGateway;  // empty: site::kJiraGateway
  std::string GitHubWeb;    // empty: site::kGitHubWeb
  std::string GitHubAPI;    // empty: site::kGitHubAPI
  std::string LinearAPI;    // empty: site::kLinearAPI
  std::string GitLabAPI;    // API base for a GitLab connection without address; empty: none
  std::string TempoAPI;     // Tempo API base override; empty: none
  std::string GitHubClientID;
  std::string LinearClientID;
  std::string LinearAuthURL;
  std::string LinearTokenURL;
  int LinearPort = 0;  // the browser sign-in's loopback port; 0: the registered default
};

// ---- Page records

struct AccountView {
  std::string name;
  std::string login;
};
KEPLO_RECORD(AccountView, (), (name, login));

struct MappingView {
  std::string projectId;
  std::string scope;
};
KEPLO_RECORD(MappingView, (), (projectId, scope));

struct WritebackSettings {
  bool moveOnStart = false;
  std::string startState;
  bool commentOnReview = false;
  bool linkPullRequest = false;
  bool skipPreview = false;
};
KEPLO_RECORD(WritebackSettings, (), (moveOnStart, startState, commentOnReview, linkPullRequest, skipPreview));

struct TempoSettings {
  std::string jiraConnectionId;
  bool logOnReview = false;
  int64_t roundMinutes = 15;
  bool skipPreview = false;
};
KEPLO_RECORD(TempoSettings, (), (jiraConnectionId, logOnReview, roundMinutes, skipPreview));

struct ConnectionView {
  std::string id;
  std::string provider;
  std::string name;
  std::string color;
  std::string site;
  std::string baseUrl;
  AccountView account;
  std::string auth;
  bool scopedToken = false;
  std::string status;
  std::string statusText;
  std::optional<std::string> tokenExpiresAt;
  std::string tokenSavedAt;
  std::optional<std::string> checkedAt;
  bool persistent = false;
  json::List<MappingView> mappings = json::List<MappingView>::Empty();
  std::string footer;
  std::string acceptanceField;
  std::string createdAt;
  WritebackSettings writeback;
  std::string writeAccess;
  std::string writeAccessText;
  bool canMoveStatus = false;
  std::optional<TempoSettings> tempo;
};
KEPLO_RECORD(ConnectionView, (),
             (id, provider, name, color, site, baseUrl, account, auth, scopedToken, status, statusText,
              tokenExpiresAt, tokenSavedAt, checkedAt, persistent, mappings, footer, acceptanceField, createdAt,
              writeback, writeAccess, writeAccessText, canMoveStatus, tempo));

struct ConnectorsState {
  json::List<ConnectionView> connections = json::List<ConnectionView>::Empty();
  bool keychain = false;
  bool githubSignIn = false;
  bool linearSignIn = false;
};
KEPLO_RECORD(ConnectorsState, (), (connections, keychain, githubSignIn, linearSignIn));

struct ConnectionCheck {
  bool ok = false;
  std::string problem;
  std::string text;
  std::optional<AccountView> account;
  std::string site;
  bool scopedToken = false;
};
KEPLO_RECORD(ConnectionCheck, (), (ok, problem, text, account, site, scopedToken));

struct ConnectResult {
  ConnectionCheck check;
  std::optional<ConnectionView> connection;
};
KEPLO_RECORD(ConnectResult, (), (check, connection));

struct ConnectionRemoved {
  std::string id;
};
KEPLO_RECORD(ConnectionRemoved, (), (id));

// What the connect dialog sends. tokenExpiresAt tells absent/null (nullopt)
// from a text (even an empty one).
struct ConnectionInput {
  std::string id;
  std::string provider;
  std::string name;
  std::string baseUrl;
  std::string email;
  std::string token;
  std::optional<std::string> tokenExpiresAt;
  std::string jiraConnectionId;
};
// Reads the dialog's JSON object; a value of the wrong type is
// invalid_argument.
Result<ConnectionInput> ParseConnectionInput(std::string_view json_text);

// What UpdateConnection takes.
struct ConnectionSettings {
  std::string id;
  std::string name;
  std::string color;
  std::optional<std::string> tokenExpiresAt;
  std::vector<MappingView> mappings;
  std::string footer;
  std::string acceptanceField;
};
Result<ConnectionSettings> ParseConnectionSettings(std::string_view json_text);

// One row of an issue list.
struct IssueSummary {
  std::string key;
  std::string url;
  std::string title;
  std::string type;
  std::string status;
  std::string statusCategory;
  std::string priority;
  std::string updatedAt;
  std::string scope;
  std::optional<std::string> projectId;
  std::optional<std::string> taskId;
  std::string sprint;
};
KEPLO_RECORD(IssueSummary, (),
             (key, url, title, type, status, statusCategory, priority, updatedAt, scope, projectId, taskId, sprint));

struct IssueList {
  std::string connectionId;
  json::List<IssueSummary> items = json::List<IssueSummary>::Empty();
  std::string next;
  std::optional<std::string> fetchedAt;
  bool stale = false;
  std::string problem;
  std::string text;
};
KEPLO_RECORD(IssueList, (), (connectionId, items, next, fetchedAt, stale, problem, text));

struct TicketMatch {
  std::string key;
  json::List<std::string> providers = json::List<std::string>::Empty();
  json::List<std::string> connections = json::List<std::string>::Empty();
  bool sure = false;
  std::string text;
};
KEPLO_RECORD(TicketMatch, (), (key, providers, connections, sure, text));

struct SavedQueryView {
  std::string id;
  std::string connectionId;
  std::string name;
  std::string query;
  std::string syntax;
  int64_t position = 0;
  int64_t refreshMinutes = 0;
  std::optional<std::string> lastRefreshAt;
  std::string problem;
  std::string text;
};
KEPLO_RECORD(SavedQueryView, (),
             (id, connectionId, name, query, syntax, position, refreshMinutes, lastRefreshAt, problem, text));

struct SavedQueryInput {
  std::string id;
  std::string connectionId;
  std::string name;
  std::string query;
  int64_t refreshMinutes = 0;
};
KEPLO_RECORD(SavedQueryInput, (), (id, connectionId, name, query, refreshMinutes));

struct SavedQueryRemoved {
  std::string id;
  std::string connectionId;
};
KEPLO_RECORD(SavedQueryRemoved, (), (id, connectionId));

struct ConnectorSignIn {
  std::string id;
  std::string provider;
  std::string status;  // waiting, done, failed, cancelled
  std::string userCode;
  std::string verificationUrl;
  std::optional<std::string> expiresAt;
  std::string text;
  std::optional<ConnectionView> connection;
};
KEPLO_RECORD(ConnectorSignIn, (), (id, provider, status, userCode, verificationUrl, expiresAt, text, connection));

// The problem value and sentence of a tracker failure.
struct Problem {
  std::string problem;
  std::string text;
};

// ---- Pure helpers (exposed for their tests)

// "Jira", "GitHub", ...; an unknown id unchanged.
std::string DisplayName(std::string_view provider);
// RFC 3339 in UTC to the second with "Z"; the zero time gives "".
std::string FormatRFC(Time t);
// Whether text is a real calendar date written YYYY-MM-DD.
bool ValidDate(std::string_view text);
// Upper-case first letter and a closing full stop.
std::string Sentence(std::string_view msg);
// Go's duration text of a wait rounded to whole seconds: 45s, 1m30s, 2h0m5s.
std::string WaitText(Duration d);
// The tolerant reading of stored Tempo settings (defaults for what fails to
// decode; a rounding step outside 1, 5, 15, 30 reads as 15).
TempoSettings TempoOf(std::string_view text);
std::string TempoJSON(const TempoSettings& s);
WritebackSettings WritebackOf(std::string_view text);

// The scope of a ticket key: before "#" or "!" for GitHub and GitLab,
// before "-" for the others, none for Azure DevOps.
std::string ScopeOfKey(std::string_view provider, std::string_view key);
// The project mapped to a scope (compared without regard to case).
std::optional<std::string> ProjectForScope(const std::vector<store::ConnectionMapping>& mappings,
                                           std::string_view scope);

// What the hub gives the service.
struct Neighbours {
  Context ctx;  // the hub's context
  LogFunc log;  // the application log
  store::Connections* connections = nullptr;
  std::shared_ptr<connectors::Vault> vault;
  std::function<void(std::string_view name, const contract::Payload& payload)> emit;
  // Whether a project exists (its page error, not_found "project %q", else).
  std::function<Error(const Context&, std::string_view projectId)> project;
  // Maps store errors to page errors.
  std::function<Error(const Error&)> mapErr;
  std::shared_ptr<const Clock> clock;  // null: the real clock
  // Every stored task (the ticket task index is made from them); empty: none.
  std::function<Result<std::vector<store::Task>>(const Context&)> tasks;
  // Runs fn as a counted background task of the hub (false: not started).
  std::function<bool(std::string_view name, std::function<void()> fn)> goBG;
  // Opens an address in the user's browser; empty: no browser.
  std::function<Error(std::string_view url)> open;
};

class Service {
 public:
  Service(Neighbours n, Options o);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Options& options() const { return opts_; }
  const std::shared_ptr<connectors::Client>& client() const { return client_; }

  // ---- State and views (service.cpp)

  // The provider of an id; unsupported "%s connections come later".
  Result<std::shared_ptr<const connectors::Provider>> provider(std::string_view id) const;
  // The stored connection; not_found "connection %q".
  Result<store::Connection> getConnection(const Context& ctx, std::string_view id) const;
  // The live handle of a stored connection (fails with the vault's error).
  Result<connectors::Conn> conn(const store::Connection& c) const;
  ConnectionView connectionView(const store::Connection& c) const;
  std::pair<std::string, std::string> connectedStatus(const store::Connection& c) const;
  std::string siteOf(const store::Connection& c) const;
  std::string webHost(const store::Connection& c) const;
  Result<ConnectorsState> ListConnections(const Context& ctx) const;

  // ---- Drafts, tests, saving (drafts.cpp)

  struct Draft {
    store::Connection row;
    connectors::Secret secret;
  };
  Result<Draft> draftConnection(const Context& ctx, const ConnectionInput& in) const;
  Result<std::pair<std::string, std::string>> gitlabBases(std::string_view address) const;
  Result<std::pair<std::string, std::string>> githubBases(std::string_view address) const;
  std::pair<ConnectionCheck, connectors::Account> testConn(const Context& ctx, const store::Connection& c,
                                                           const connectors::Secret& secret) const;
  Result<ConnectionCheck> TestConnection(const Context& ctx, const ConnectionInput& in) const;
  Result<ConnectResult> SaveConnection(const Context& ctx, const ConnectionInput& in);
  std::string defaultConnName(const store::Connection& c, const connectors::Account& a) const;

  // ---- Problems, checks, settings, removal (problems.cpp)

  Problem problemOf(const std::optional<connectors::Error>& err, std::string_view other, bool testForm,
                    const store::Connection& c) const;
  Result<ConnectionView> CheckConnection(const Context& ctx, std::string_view id);
  void noteFailure(const connectors::Error& err, const store::Connection& c);
  void noteSuccess(const store::Connection& c);
  Result<ConnectionView> UpdateConnection(const Context& ctx, const ConnectionSettings& s);
  Error DisconnectConnection(const Context& ctx, std::string_view id);

  // ---- Issue lists and tickets (issues.cpp)

  // The fetch of one list page.
  using FetchFunc = std::function<connectors::Outcome<connectors::Page<connectors::TicketSummary>>(
      const Context&, const connectors::Provider&, std::string_view cursor, const connectors::Conn&)>;
  struct ListPage {
    IssueList list;
    std::optional<connectors::Error> failure;
  };
  Result<ListPage> listPage(std::string_view list, std::string_view cursor, bool refresh, const FetchFunc& fetch,
                            const store::Connection& c);
  std::vector<IssueSummary> issueViews(const std::vector<connectors::TicketSummary>& items,
                                       const store::Connection& c) const;
  // Connection id + "|" + ticket key → task id.
  std::map<std::string, std::string, std::less<>> ticketTasks() const;
  // Connection id + "|" + upper-case scope of every known scope.
  std::set<std::string, std::less<>> knownScopes(const std::vector<store::Connection>& all) const;
  Result<IssueList> ListIssues(const Context& ctx, std::string_view id, std::string_view cursor, bool refresh);
  Result<TicketMatch> ResolveTicket(const Context& ctx, std::string_view text) const;
  // The whole ticket, from the 2-minute cache unless fresh.
  connectors::Outcome<connectors::Ticket> fetchTicket(std::string_view key, bool fresh, Duration deadline,
                                                      const store::Connection& c);
  // The page error of a ticket failure.
  Error ticketError(const connectors::Error& err, const store::Connection& c) const;

  // ---- Saved queries (queries.cpp)

  SavedQueryView queryView(const std::optional<store::Connection>& c, const store::ConnectionQuery& q) const;
  Result<std::vector<SavedQueryView>> ListSavedQueries(const Context& ctx, std::string_view connectionId) const;
  Result<SavedQueryView> SaveSavedQuery(const Context& ctx, const SavedQueryInput& in);
  Error DeleteSavedQuery(const Context& ctx, std::string_view id);
  Result<IssueList> RunSavedQuery(const Context& ctx, std::string_view id, std::string_view cursor, bool refresh);
  Result<ListPage> runQuery(const store::Connection& c, const store::ConnectionQuery& q, std::string_view cursor,
                            bool refresh);
  // Starts one background refresh pass unless one is running.
  void kickQueryRefresh();
  // One pass over the due queries; each connection's in a worker thread.
  void refreshDueQueries(Time at);

  // ---- Sign-in (signin.cpp)

  // The page error of a refused start, or the waiting sign-in.
  Result<ConnectorSignIn> StartConnectorSignIn(std::string_view provider, std::string_view address);
  Error CancelConnectorSignIn(std::string_view id);
  struct Signed {
    std::optional<ConnectionView> view;
    ConnectionCheck check;
  };
  Result<Signed> saveSignedIn(const Context& ctx, std::string_view auth, const ConnectionInput& draft,
                              const connectors::Secret& secret);

  // ---- Tempo (tempo.cpp)

  std::optional<std::string> tempoBase(std::string_view region) const;
  Result<Draft> draftTempo(const Context& ctx, const ConnectionInput& in, store::Connection c,
                           const std::string& token) const;
  std::pair<ConnectionCheck, connectors::Account> testTempo(const Context& ctx, const store::Connection& c,
                                                            const connectors::Secret& secret) const;
  Result<ConnectionView> SetTempoSettings(const Context& ctx, std::string_view id, const TempoSettings& s);
  std::optional<store::Connection> tempoFor(const Context& ctx, std::string_view jiraId) const;

 private:
  Time now() const { return n_.clock ? n_.clock->Now() : keplo::Now(); }
  Error mapped(const Error& err) const { return n_.mapErr ? n_.mapErr(err) : err; }
  void emitView(const store::Connection& c);
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    Logf(n_.log, format, args...);
  }

  Neighbours n_;
  Options opts_;
  std::shared_ptr<connectors::Client> client_;
  std::map<std::string, std::shared_ptr<const connectors::Provider>, std::less<>> providers_;

  mutable std::mutex mu_;  // guards tickets_ and signIns_ only
  std::map<std::string, std::pair<connectors::Ticket, Time>, std::less<>> tickets_;

  // Running sign-ins by id (under mu_).
  struct SignIn;
  std::map<std::string, std::shared_ptr<SignIn>, std::less<>> signIns_;
  using SignInFunc = std::function<connectors::Outcome<std::pair<ConnectionInput, connectors::Secret>>(const Context&)>;
  void runSignIn(const std::shared_ptr<SignIn>& s, SignInFunc fn);

  // The refresh state of saved queries.
  std::mutex qmu_;  // guards the three below; never held across a tracker call
  std::set<std::string, std::less<>> qbusy_;
  std::map<std::string, Time, std::less<>> qwaitTil_;
  bool qrunning_ = false;
};

}  // namespace keplo::core::trackers

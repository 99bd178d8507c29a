// The tracker connection state: defaults, providers, the live handle, the
// connection view with its derived status, sites and the time format.
#include "core/trackers/service.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "connectors/azure/azure.h"
#include "connectors/github/github.h"
#include "connectors/gitlab/gitlab.h"
#include "connectors/jira/jira.h"
#include "connectors/linear/linear.h"
#include "connectors/url.h"
#include "connectors/youtrack/youtrack.h"
#include "core/contract/errors.h"
#include "json/record_codec.h"
#include "store/errors.h"

namespace keplo::core::trackers {

KEPLO_RECORD_CODEC(AccountView)
KEPLO_RECORD_CODEC(MappingView)
KEPLO_RECORD_CODEC(WritebackSettings)
KEPLO_RECORD_CODEC(TempoSettings)
KEPLO_RECORD_CODEC(ConnectionView)
KEPLO_RECORD_CODEC(ConnectorsState)
KEPLO_RECORD_CODEC(ConnectionCheck)
KEPLO_RECORD_CODEC(ConnectResult)
KEPLO_RECORD_CODEC(ConnectionRemoved)
KEPLO_RECORD_CODEC(IssueSummary)
KEPLO_RECORD_CODEC(IssueList)
KEPLO_RECORD_CODEC(TicketMatch)
KEPLO_RECORD_CODEC(SavedQueryView)
KEPLO_RECORD_CODEC(SavedQueryInput)
KEPLO_RECORD_CODEC(SavedQueryRemoved)
KEPLO_RECORD_CODEC(ConnectorSignIn)

namespace {

// The write requirement after "This token can only read. Writing needs ".
std::string trkWriteNeeds(std::string_view provider) {
  if (provider == "jira") {
    return "a classic API token of an account with the Add comments and Transition issues permissions, or a "
           "scoped token with write:jira-work (granular: write:comment:jira and write:issue:jira).";
  }
  if (provider == "azure") {
    return "an organization-scoped personal access token with Work Items: Read & write (vso.work_write).";
  }
  if (provider == "tempo") return "a Tempo token with the Worklogs scope set to Manage (View only reads).";
  if (provider == "github") {
    return "a fine-grained token with Issues: Read and write on the repositories (a classic token: the repo scope).";
  }
  if (provider == "gitlab") return "a personal access token with the api scope (read_api only reads).";
  if (provider == "linear") {
    return "a personal API key with write access (Sign in with Linear: the write scope; comments alone: "
           "comments:create).";
  }
  if (provider == "youtrack") {
    return "a permanent token of an account that may comment on and update the project's issues (Create Comment "
           "and Update Issue permissions).";
  }
  return "a token with write access.";
}

// The local midnight of a YYYY-MM-DD date (already validated).
Time trkLocalMidnight(std::string_view date) {
  std::tm tm{};
  tm.tm_year = std::stoi(std::string(date.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(date.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(date.substr(8, 2)));
  tm.tm_isdst = -1;
  return Time::FromUnix(static_cast<int64_t>(std::mktime(&tm)));
}

std::string trkHostOf(std::string_view address) {
  Result<connectors::url::URL> u = connectors::url::Parse(address);
  if (!u || u->Host.empty()) return "";
  return u->Host;
}

}  // namespace

std::string DisplayName(std::string_view provider) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"jira", "Jira"},       {"github", "GitHub"},         {"gitlab", "GitLab"}, {"linear", "Linear"},
      {"youtrack", "YouTrack"}, {"azure", "Azure DevOps"}, {"tempo", "Tempo"},
  };
  auto it = names.find(provider);
  return it != names.end() ? it->second : std::string(provider);
}

std::string FormatRFC(Time t) {
  if (t.IsZero()) return "";
  return Time::FromUnix(t.Unix()).FormatRFC3339();
}

bool ValidDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  const int y = std::stoi(std::string(s.substr(0, 4)));
  const int m = std::stoi(std::string(s.substr(5, 2)));
  const int d = std::stoi(std::string(s.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1) return false;
  const CivilTime c = Time::Date(y, m, d).Civil();
  return c.year == y && c.month == m && c.day == d;
}

std::string Sentence(std::string_view msg) {
  std::string s(msg);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

std::string WaitText(Duration d) {
  int64_t secs = (d + kSecond / 2) / kSecond;
  if (secs <= 0) return "0s";
  const int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return Sprintf("%dm%ds", m, s);
  return Sprintf("%ds", s);
}

WritebackSettings WritebackOf(std::string_view text) {
  WritebackSettings w;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return w;
  auto flag = [&](const char* key, bool& out) {
    if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  flag("moveOnStart", w.moveOnStart);
  flag("commentOnReview", w.commentOnReview);
  flag("linkPullRequest", w.linkPullRequest);
  flag("skipPreview", w.skipPreview);
  if (auto it = j.find("startState"); it != j.end() && it->is_string()) w.startState = it->get<std::string>();
  return w;
}

Service::Service(Neighbours n, Options o) : n_(std::move(n)), opts_(std::move(o)) {
  if (opts_.JiraGateway.empty()) opts_.JiraGateway = std::string(site::kJiraGateway);
  if (opts_.GitHubWeb.empty()) opts_.GitHubWeb = std::string(site::kGitHubWeb);
  if (opts_.GitHubAPI.empty()) opts_.GitHubAPI = std::string(site::kGitHubAPI);
  if (opts_.LinearAPI.empty()) opts_.LinearAPI = std::string(site::kLinearAPI);
  client_ = std::make_shared<connectors::Client>();
  client_->HTTP = opts_.HTTP;
  client_->Sleep = opts_.Sleep;
  client_->Logf = n_.log;
  client_->UserAgent = "Keplo";
  if (!opts_.Providers.empty()) {
    providers_ = opts_.Providers;
  } else {
    auto jira = std::make_shared<connectors::jira::Provider>();
    jira->Gateway = opts_.JiraGateway;
    providers_["jira"] = jira;
    providers_["github"] = std::make_shared<connectors::github::Provider>();
    providers_["gitlab"] = std::make_shared<connectors::gitlab::Provider>();
    auto linear = std::make_shared<connectors::linear::Provider>();
    if (!opts_.LinearClientID.empty()) {
      auto oauth = std::make_shared<connectors::linear::OAuth>();
      oauth->ClientID = opts_.LinearClientID;
      oauth->AuthURL = opts_.LinearAuthURL;
      oauth->TokenURL = opts_.LinearTokenURL;
      oauth->HTTP = client_;
      linear->OAuth = oauth;
    }
    providers_["linear"] = linear;
    providers_["youtrack"] = std::make_shared<connectors::youtrack::Provider>();
    providers_["azure"] = std::make_shared<connectors::azure::Provider>();
  }
}

Result<std::shared_ptr<const connectors::Provider>> Service::provider(std::string_view id) const {
  auto it = providers_.find(id);
  if (it == providers_.end() || !it->second) {
    return Fail(contract::Coded(contract::code::kUnsupported,
                                Sprintf("%s connections come later", DisplayName(id))));
  }
  return it->second;
}

Result<store::Connection> Service::getConnection(const Context& ctx, std::string_view id) const {
  Result<store::Connection> c = n_.connections->Get(ctx, id);
  if (!c) {
    if (Is(c.error(), store::ErrNotFound)) {
      return Fail(contract::Coded(contract::code::kNotFound, Sprintf("connection %q", id)));
    }
    return Fail(mapped(c.error()));
  }
  return c;
}

Result<connectors::Conn> Service::conn(const store::Connection& c) const {
  Result<connectors::Secret> s = n_.vault->Get(c.ID);
  if (!s) return Fail(s.error());
  connectors::Conn h;
  h.ID = c.ID;
  h.BaseURL = c.Provider == "jira" ? c.BaseURL : c.APIBase;
  h.APIBase = c.APIBase;
  h.User = c.Login;
  h.Secret = *s;
  h.AcceptanceField = c.AcceptanceField;
  h.HTTP = client_;
  std::weak_ptr<connectors::Vault> vault = n_.vault;
  h.OnSecret = [vault, id = c.ID](const connectors::Secret& renewed) {
    if (auto v = vault.lock()) v->Set(id, renewed);
  };
  return h;
}

std::pair<std::string, std::string> Service::connectedStatus(const store::Connection& c) const {
  const Time t = now();
  const std::string who = c.Account.Name.empty() ? c.Account.Login : c.Account.Name;
  const std::string base = "Connected as " + who + ".";
  if (!c.TokenExpiresAt.empty() && ValidDate(c.TokenExpiresAt)) {
    const Time end = trkLocalMidnight(c.TokenExpiresAt).Add(24 * kHour);
    const std::string& d = c.TokenExpiresAt;
    if (t > end) return {"expiring", "The token's expiry date, " + d + ", has passed. Make a new token and Reconnect."};
    if (end.Sub(t) >= 14 * 24 * kHour) return {"connected", base + " The token expires on " + d + "."};
    return {"expiring", "The token expires on " + d + ". Make a new one and Reconnect."};
  }
  if (c.Provider == "jira" && !c.TokenSavedAt.IsZero() && t.Sub(c.TokenSavedAt) > 335 * 24 * kHour) {
    const CivilTime s = c.TokenSavedAt.Local().Civil();
    return {"expiring", Sprintf("Jira tokens last at most a year and this one was saved on %04d-%02d-%02d. Make a "
                                "new one and Reconnect before it stops.",
                                s.year, s.month, s.day)};
  }
  return {"connected", base};
}

std::string Service::siteOf(const store::Connection& c) const {
  if (c.Provider == "azure") return connectors::azure::OrgHost(c.BaseURL);
  if (!c.BaseURL.empty()) {
    std::string h = trkHostOf(c.BaseURL);
    return h.empty() ? c.BaseURL : h;
  }
  if (c.Provider == "github") return std::string(site::kGitHubHost);
  if (c.Provider == "linear") return std::string(site::kLinearHost);
  if (c.Provider == "gitlab") return std::string(site::kGitLabHost);
  return "";
}

std::string Service::webHost(const store::Connection& c) const {
  if (c.Provider == "azure") return connectors::azure::OrgHost(c.BaseURL);
  if (c.Provider == "github" && c.BaseURL.empty()) {
    std::string h = ToLowerASCII(trkHostOf(opts_.GitHubWeb));
    return h.empty() ? std::string(site::kGitHubHost) : h;
  }
  if (c.Provider == "gitlab" && c.BaseURL.empty()) return std::string(site::kGitLabHost);
  if (c.Provider == "linear") return std::string(site::kLinearHost);
  return ToLowerASCII(trkHostOf(c.BaseURL));
}

ConnectionView Service::connectionView(const store::Connection& c) const {
  ConnectionView v;
  v.id = c.ID;
  v.provider = c.Provider;
  v.name = c.Name;
  v.color = c.Color.empty() ? "neutral" : c.Color;
  v.site = !c.Account.Site.empty() ? c.Account.Site : siteOf(c);
  v.baseUrl = c.BaseURL;
  v.account = AccountView{c.Account.Name, c.Account.Login};
  v.auth = c.Auth;
  v.scopedToken = c.Provider == "jira" && !c.CloudID.empty() && c.APIBase.find("/ex/jira/") != std::string::npos;
  if (!c.TokenExpiresAt.empty()) v.tokenExpiresAt = c.TokenExpiresAt;
  v.tokenSavedAt = FormatRFC(c.TokenSavedAt);
  if (!c.CheckedAt.IsZero()) v.checkedAt = FormatRFC(c.CheckedAt);
  v.persistent = n_.vault->Persistent();
  for (const store::ConnectionMapping& m : c.Mappings) v.mappings.push_back(MappingView{m.ProjectID, m.Scope});
  v.footer = c.Footer;
  v.acceptanceField = c.AcceptanceField;
  v.createdAt = FormatRFC(c.CreatedAt);
  v.writeback = WritebackOf(c.Writeback);
  v.writeAccess = c.WriteAccess == "write" || c.WriteAccess == "read" ? c.WriteAccess : "unknown";
  if (v.writeAccess == "read") v.writeAccessText = "This token can only read. Writing needs " + trkWriteNeeds(c.Provider);
  v.canMoveStatus = c.Provider == "jira" || c.Provider == "linear" || c.Provider == "youtrack" || c.Provider == "azure";
  if (c.Provider == "tempo") v.tempo = TempoOf(c.Tempo);
  if (!n_.vault->Get(c.ID)) {
    v.status = "needsToken";
    v.statusText = v.persistent ? "The token is not in the keychain. Reconnect to enter it again."
                                : "This computer has no keychain, so the token was kept only until Keplo quit. "
                                  "Reconnect to enter it again.";
  } else if (c.Status.empty() || c.Status == "connected") {
    std::tie(v.status, v.statusText) = connectedStatus(c);
  } else {
    v.status = c.Status;
    v.statusText = c.StatusDetail;
  }
  return v;
}

Result<ConnectorsState> Service::ListConnections(const Context& ctx) const {
  Result<std::vector<store::Connection>> rows = n_.connections->List(ctx);
  if (!rows) return Fail(mapped(rows.error()));
  ConnectorsState st;
  for (const store::Connection& c : *rows) st.connections.push_back(connectionView(c));
  st.keychain = n_.vault->Persistent();
  st.githubSignIn = !opts_.GitHubClientID.empty();
  st.linearSignIn = !opts_.LinearClientID.empty();
  return st;
}

void Service::emitView(const store::Connection& c) {
  if (n_.emit) n_.emit("connection:update", contract::Payload::Of(connectionView(c)));
}

}  // namespace keplo::core::trackers

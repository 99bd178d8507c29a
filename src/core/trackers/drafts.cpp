// Connection drafts from the connect dialog, token tests, and saving (row
// first, token second).
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "connectors/azure/azure.h"
#include "connectors/github/github.h"
#include "connectors/gitlab/gitlab.h"
#include "connectors/helpers.h"
#include "connectors/url.h"
#include "connectors/youtrack/youtrack.h"
#include "core/contract/errors.h"
#include "core/trackers/service.h"

namespace keplo::core::trackers {

namespace {

constexpr size_t kMaxToken = 2000;
constexpr int kMaxName = 80;

Error draftInvalid(std::string msg) { return contract::Coded(contract::code::kInvalidArgument, std::move(msg)); }

// Each run of white space one blank, outer space removed.
std::string draftCollapse(std::string_view s) {
  std::string out;
  for (std::string_view f : Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

// The first n code points of s.
std::string draftCutRunes(const std::string& s, int n) {
  int count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::string draftHost(std::string_view address) {
  Result<connectors::url::URL> u = connectors::url::Parse(address);
  return u ? ToLowerASCII(u->Hostname()) : "";
}

// A text field of the input object: absent and null give "".
Result<std::string> draftText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(draftInvalid(Sprintf("%s must be a text", key)));
  return it->get<std::string>();
}

// The message of a coded refusal without its code.
std::string draftDetail(const Error& err) {
  const contract::ApiError* e = As<contract::ApiError>(contract::FindCoded(err));
  return e ? e->detail : err.message();
}

}  // namespace

Result<ConnectionInput> ParseConnectionInput(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail(draftInvalid("the connection input is not a JSON object"));
  ConnectionInput in;
  struct F {
    const char* key;
    std::string* out;
  };
  for (F f : {F{"id", &in.id}, F{"provider", &in.provider}, F{"name", &in.name}, F{"baseUrl", &in.baseUrl},
              F{"email", &in.email}, F{"token", &in.token}, F{"jiraConnectionId", &in.jiraConnectionId}}) {
    Result<std::string> v = draftText(j, f.key);
    if (!v) return Fail(v.error());
    *f.out = std::move(*v);
  }
  if (auto it = j.find("tokenExpiresAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(draftInvalid("tokenExpiresAt must be a text or null"));
    in.tokenExpiresAt = it->get<std::string>();
  }
  return in;
}

Result<std::pair<std::string, std::string>> Service::githubBases(std::string_view address) const {
  if (TrimSpace(address).empty()) {
    std::string api = opts_.GitHubAPI, web = opts_.GitHubWeb;
    while (!api.empty() && api.back() == '/') api.pop_back();
    while (!web.empty() && web.back() == '/') web.pop_back();
    return std::pair{api, web};
  }
  connectors::Outcome<connectors::github::BasePair> b = connectors::github::Bases(address);
  if (!b) return Fail(Error::New(b.error().text()));
  return std::pair{b->API, b->Web};
}

Result<std::pair<std::string, std::string>> Service::gitlabBases(std::string_view address) const {
  if (TrimSpace(address).empty() && !opts_.GitLabAPI.empty()) {
    return std::pair{opts_.GitLabAPI, std::string(site::kGitLabWeb)};
  }
  connectors::Outcome<connectors::gitlab::BasePair> b = connectors::gitlab::Bases(address);
  if (!b) return Fail(Error::New(b.error().text()));
  return std::pair{b->API, b->Web};
}

Result<Service::Draft> Service::draftConnection(const Context& ctx, const ConnectionInput& in) const {
  const std::string token(TrimSpace(in.token));
  if (token.empty()) return Fail(draftInvalid("enter the token"));
  if (token.size() > kMaxToken || token.find_first_of(std::string_view(" \t\r\n\0", 5)) != std::string::npos) {
    return Fail(draftInvalid("that does not look like a token"));
  }
  if (in.tokenExpiresAt && !in.tokenExpiresAt->empty() && !ValidDate(*in.tokenExpiresAt)) {
    return Fail(draftInvalid(Sprintf("expiry date %q", *in.tokenExpiresAt)));
  }
  Draft d;
  store::Connection& c = d.row;
  c.ID = in.id;
  c.Provider = in.provider;
  c.Name = draftCollapse(in.name);
  if (in.tokenExpiresAt) c.TokenExpiresAt = *in.tokenExpiresAt;
  const std::string_view p = in.provider;
  std::string kind;
  if (p == "jira") {
    connectors::Outcome<std::string> s =
        TrimSpace(in.baseUrl).empty() ? connectors::Fail(connectors::Kind::kInvalid, "blank") : connectors::CheckBaseURL(in.baseUrl);
    if (!s) return Fail(draftInvalid("enter your Jira site, like " + std::string(site::kJiraExample)));
    const std::string email(TrimSpace(in.email));
    if (email.find('@') == std::string::npos || email.size() > 254) {
      return Fail(draftInvalid("enter the email of your Atlassian account"));
    }
    c.Auth = "apiToken";
    c.BaseURL = *s;
    c.Login = email;
    kind = "basic";
  } else if (p == "azure") {
    connectors::Outcome<std::string> b = connectors::azure::Base(in.baseUrl);
    if (!b) return Fail(draftInvalid("enter your Azure DevOps organization, like " + std::string(site::kAzureExample)));
    c.Auth = "token";
    c.BaseURL = *b;
    c.APIBase = *b;
    kind = "basic";
  } else if (p == "github") {
    Result<std::pair<std::string, std::string>> b = githubBases(in.baseUrl);
    if (!b) {
      return Fail(draftInvalid("enter a GitHub Enterprise address like " + std::string(site::kGitHubExample) +
                               ", or leave it empty for " + std::string(site::kGitHubHost)));
    }
    c.Auth = "token";
    c.APIBase = b->first;
    if (!TrimSpace(in.baseUrl).empty() && !EqualFold(draftHost(b->second), site::kGitHubHost)) c.BaseURL = b->second;
    kind = "bearer";
  } else if (p == "gitlab") {
    Result<std::pair<std::string, std::string>> b = gitlabBases(in.baseUrl);
    if (!b) {
      return Fail(draftInvalid("enter your GitLab address like " + std::string(site::kGitLabExample) +
                               ", or leave it empty for " + std::string(site::kGitLabHost)));
    }
    c.Auth = "token";
    c.APIBase = b->first;
    if (b->second != site::kGitLabWeb) c.BaseURL = b->second;
    kind = "bearer";
  } else if (p == "linear") {
    c.Auth = "apiKey";
    c.APIBase = opts_.LinearAPI;
    kind = "apikey";
  } else if (p == "youtrack") {
    connectors::Outcome<std::string> b = connectors::youtrack::Base(in.baseUrl);
    if (!b) return Fail(draftInvalid("enter your YouTrack address, like " + std::string(site::kYouTrackExample)));
    c.Auth = "token";
    c.BaseURL = *b;
    c.APIBase = *b;
    kind = "bearer";
  } else if (p == "tempo") {
    return draftTempo(ctx, in, std::move(c), token);
  } else {
    return Fail(contract::Coded(contract::code::kUnsupported, Sprintf("%s connections come later", DisplayName(p))));
  }
  d.secret = connectors::Secret{kind, token, "", Time()};
  return d;
}

std::pair<ConnectionCheck, connectors::Account> Service::testConn(const Context& ctx, const store::Connection& c,
                                                                  const connectors::Secret& secret) const {
  if (c.Provider == "tempo") return testTempo(ctx, c, secret);
  ConnectionCheck check;
  Result<std::shared_ptr<const connectors::Provider>> p = provider(c.Provider);
  if (!p) {
    check.problem = "unsupported";
    check.text = p.error().message();
    return {check, {}};
  }
  connectors::Conn h;
  h.ID = c.ID;
  if (c.Provider == "jira") {
    h.BaseURL = c.BaseURL;
  } else {
    h.BaseURL = c.APIBase;
    h.APIBase = c.APIBase;
  }
  h.User = c.Login;
  h.Secret = secret;
  h.HTTP = client_;
  auto [tctx, cancel] = WithTimeout(ctx, 30 * kSecond);
  connectors::Outcome<connectors::Account> a = (*p)->Test(tctx, h);
  cancel();
  if (!a) {
    Problem pr = problemOf(a.error(), "", true, c);
    check.problem = pr.problem;
    check.text = pr.text;
    return {check, {}};
  }
  check.ok = true;
  check.account = AccountView{a->Name, a->Login};
  check.site = a->Site;
  check.scopedToken = a->APIBase.find("/ex/jira/") != std::string::npos;
  check.text = "Connected as " + (a->Name.empty() ? a->Login : a->Name) + ".";
  if (check.scopedToken) check.text += " Scoped token: requests go through " + draftHost(opts_.JiraGateway) + ".";
  return {check, *a};
}

Result<ConnectionCheck> Service::TestConnection(const Context& ctx, const ConnectionInput& in) const {
  Result<Draft> d = draftConnection(ctx, in);
  if (!d) {
    if (contract::CodeOf(d.error()) == contract::code::kInvalidArgument) {
      return ConnectionCheck{.ok = false, .problem = "invalid", .text = Sentence(draftDetail(d.error()))};
    }
    return Fail(d.error());
  }
  return testConn(ctx, d->row, d->secret).first;
}

Result<ConnectResult> Service::SaveConnection(const Context& ctx, const ConnectionInput& given) {
  ConnectionInput in = given;
  std::optional<store::Connection> stored;
  if (!in.id.empty()) {
    Result<store::Connection> s = getConnection(ctx, in.id);
    if (!s) return Fail(s.error());
    stored = *s;
    if (in.provider.empty()) in.provider = s->Provider;
    if (in.provider != s->Provider) return Fail(draftInvalid("a connection keeps its provider"));
    if (s->Provider == "jira") {
      if (TrimSpace(in.baseUrl).empty()) in.baseUrl = s->BaseURL;
      if (TrimSpace(in.email).empty()) in.email = s->Login;
    } else if (TrimSpace(in.baseUrl).empty() && !s->BaseURL.empty()) {
      in.baseUrl = s->BaseURL;
    }
  }
  Result<Draft> d = draftConnection(ctx, in);
  if (!d) {
    if (contract::CodeOf(d.error()) == contract::code::kInvalidArgument) {
      ConnectResult r;
      r.check = ConnectionCheck{.ok = false, .problem = "invalid", .text = Sentence(draftDetail(d.error()))};
      return r;
    }
    return Fail(d.error());
  }
  auto [check, account] = testConn(ctx, d->row, d->secret);
  if (!check.ok) return ConnectResult{check, std::nullopt};

  store::Connection row;
  if (stored) {
    row = *stored;
    row.BaseURL = d->row.BaseURL;
    row.Login = d->row.Login;
    row.Auth = d->row.Auth;
    if (!d->row.TokenExpiresAt.empty() || in.tokenExpiresAt) row.TokenExpiresAt = d->row.TokenExpiresAt;
  } else {
    row = d->row;
    Result<Uuid> id = Uuid::NewV4();
    if (!id) return Fail(mapped(id.error()));
    row.ID = id->String();
    Result<std::vector<store::Connection>> all = n_.connections->List(ctx);
    const size_t count = all ? all->size() : 0;
    row.Color = Sprintf("group-%d", static_cast<int>(count % 12) + 1);
  }
  if (row.Provider == "tempo") row.Tempo = d->row.Tempo;
  row.APIBase = account.APIBase.empty() ? d->row.APIBase : account.APIBase;
  row.CloudID = account.CloudID;
  row.Account = store::ConnectionAccount{account.ID, account.Name, account.Login, account.Site};
  row.WriteAccess = account.Write;
  if (row.Name.empty()) row.Name = defaultConnName(row, account);
  row.Name = draftCutRunes(row.Name, kMaxName);
  row.Status = "connected";
  row.StatusDetail.clear();
  row.CheckedAt = now();
  row.TokenSavedAt = row.CheckedAt;

  Result<store::Connection> put = n_.connections->Put(ctx, row);
  if (!put) return Fail(mapped(put.error()));
  if (!n_.vault->Set(put->ID, d->secret)) {
    logf("core: connector %s: no keychain; the token is kept for this run only", put->ID);
  }
  ConnectionView view = connectionView(*put);
  if (n_.emit) n_.emit("connection:update", contract::Payload::Of(view));
  return ConnectResult{check, view};
}

std::string Service::defaultConnName(const store::Connection& c, const connectors::Account& a) const {
  auto cutSuffix = [](std::string s, std::string_view suffix) {
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0) {
      s.resize(s.size() - suffix.size());
    }
    return s;
  };
  const std::string_view p = c.Provider;
  if (p == "jira") return cutSuffix(siteOf(c), "." + std::string(site::kAtlassianDomain));
  if (p == "azure") {
    std::string s = siteOf(c);
    const std::string host = std::string(site::kAzureHost) + "/";
    if (s.rfind(host, 0) == 0) s = s.substr(host.size());
    return s;
  }
  if (p == "tempo") return "Tempo";
  if (p == "github") return c.BaseURL.empty() ? "GitHub" : siteOf(c);
  if (p == "gitlab") return c.BaseURL.empty() ? "GitLab" : siteOf(c);
  if (p == "linear") return a.Site.empty() ? "Linear" : a.Site;
  if (p == "youtrack") return cutSuffix(siteOf(c), "." + std::string(site::kYouTrackDomain));
  return DisplayName(p);
}

}  // namespace keplo::core::trackers

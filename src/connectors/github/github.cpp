#include "connectors/github/github.h"

#include <re2/re2.h>

#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/client.h"
#include "connectors/helpers.h"
#include "connectors/url.h"
#include "json/value.h"

namespace keplo::connectors::github {

namespace {

constexpr int kPerPage = 50;
constexpr int kCommentsPerPage = 100;
constexpr int kMaxCommentPages = 50;

const RE2& keyPattern() {
  static const RE2* re = new RE2(R"(^([A-Za-z0-9][A-Za-z0-9-]*)/([A-Za-z0-9._-]+)#([0-9]+)$)");
  return *re;
}
const RE2& linkPattern() {
  static const RE2* re = new RE2(R"(^/([A-Za-z0-9][A-Za-z0-9-]*)/([A-Za-z0-9._-]+)/(issues|pull)/([0-9]+)/?$)");
  return *re;
}

bool cloudHost(std::string_view host) {
  return host == "github.com" || host == "api.github.com" || host == "www.github.com";
}

std::string trimSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The connection's API base without trailing "/".
std::string apiBase(const Conn& conn) {
  return trimSlashes(conn.BaseURL.empty() ? std::string_view(kCloudAPIBase) : std::string_view(conn.BaseURL));
}

Header headers(const Conn& conn) {
  Header h;
  h.Set("Authorization", "Bearer " + conn.Secret.Token);
  h.Set("Accept", "application/vnd.github+json");
  h.Set("X-GitHub-Api-Version", "2022-11-28");
  return h;
}

std::unexpected<Error> notExpected(int status) {
  return Fail(Kind::kServer, "the answer is not the JSON expected", status);
}

std::string issueURLOf(const std::string& api, const KeyParts& k) {
  return Sprintf("%s/repos/%s/%s/issues/%d", api, url::PathEscape(k.owner), url::PathEscape(k.repo), k.number);
}

Outcome<std::pair<KeyParts, std::string>> issueURL(const std::string& api, std::string_view key) {
  std::optional<KeyParts> k = splitKey(key);
  if (!k || k->pull) return Fail(Kind::kInvalid, "not a GitHub issue key");
  return std::pair{*k, issueURLOf(api, *k)};
}

Outcome<std::string> commentURL(const std::string& api, std::string_view key, std::string_view id) {
  std::optional<KeyParts> k = splitKey(key);
  if (!k || k->pull) return Fail(Kind::kInvalid, "not a GitHub issue key");
  int64_t n = 0;
  if (!ParseInt64(TrimSpace(id), n) || n <= 0) return Fail(Kind::kInvalid, "not a GitHub comment id");
  return Sprintf("%s/repos/%s/%s/issues/comments/%d", api, url::PathEscape(k->owner), url::PathEscape(k->repo), n);
}

std::optional<Person> person(Answer& a, const json::Value* user) {
  if (!user) return std::nullopt;
  std::string login = a.Str(*user, "login");
  if (login.empty()) return std::nullopt;
  return Person{login, login};
}

bool isPullRequest(Answer& a, const json::Value& issue) {
  const json::Value* pr = a.Member(issue, "pull_request");
  return pr && !pr->is_null();
}

// The repository of a list row: repository.full_name, else the part of
// repository_url after "/repos/".
std::string repoOf(Answer& a, const json::Value& issue) {
  if (const json::Value* r = a.Object(issue, "repository")) {
    if (std::string full = a.Str(*r, "full_name"); !full.empty()) return full;
  }
  std::string u = a.Str(issue, "repository_url");
  size_t i = u.find("/repos/");
  if (i == std::string::npos) return {};
  std::string_view rest = std::string_view(u).substr(i + 7);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return std::string(rest);
}

std::string milestoneOf(Answer& a, const json::Value& issue) {
  const json::Value* m = a.Object(issue, "milestone");
  return m ? a.Str(*m, "title") : std::string();
}

TicketSummary summary(Answer& a, const json::Value& issue) {
  TicketSummary s;
  std::string repo = repoOf(a, issue);
  s.Key = Sprintf("%s#%d", repo, a.Int(issue, "number"));
  s.URL = a.Str(issue, "html_url");
  s.Title = a.Str(issue, "title");
  s.Type = "Issue";
  s.Status = a.Str(issue, "state");
  s.StatusCategory = s.Status == "closed" ? "done" : "todo";
  s.Updated = a.TimeAt(issue, "updated_at");
  s.Scope = repo;
  s.Sprint = milestoneOf(a, issue);
  return s;
}

// One page of a list: the cursor (checked against the API base) or the
// first page, through the ETag cache.
Outcome<Page<TicketSummary>> list(const Context& ctx, const Conn& conn, const std::string& first,
                                  std::string_view cursor, bool search) {
  const std::string api = apiBase(conn);
  std::string target = first;
  if (!cursor.empty()) {
    if (!SameOrigin(cursor, api)) return Fail(Kind::kInvalid, "foreign cursor");
    target = std::string(cursor);
  }
  Request req;
  req.URL = target;
  req.Header = headers(conn);
  req.ETag = true;
  Outcome<Response> r = ClientOf(conn)->Do(ctx, req);
  if (!r) return Fail(r.error());
  Result<json::Value> body = json::Parse(r->Body);
  if (!body) return notExpected(r->Status);
  Answer a;
  const json::Value* items = &*body;
  if (search) items = a.IsObject(*body) ? a.Array(*body, "items") : nullptr;
  Page<TicketSummary> page;
  if (items && a.IsArray(*items)) {
    for (const json::Value& issue : *items) {
      if (!a.IsObject(issue) || issue.is_null()) continue;
      if (isPullRequest(a, issue)) continue;
      page.Items.push_back(summary(a, issue));
    }
  } else if (!search && !body->is_null()) {
    a.Spoil();
  }
  if (!a.ok()) return notExpected(r->Status);
  if (std::string next = NextLink(r->Header); !next.empty() && SameOrigin(next, api)) page.Next = next;
  return page;
}

// A write: never repeated, its answer's body not read.
Outcome<> send(const Context& ctx, const Conn& conn, std::string method, std::string target,
               const std::optional<json::Value>& body) {
  return SendJSON(ctx, conn, std::move(method), std::move(target), headers(conn), body);
}

}  // namespace

Outcome<BasePair> Bases(std::string_view typed) {
  std::string_view t = TrimSpace(typed);
  const BasePair cloud{std::string(kCloudAPIBase), std::string(kCloudWebBase)};
  if (t.empty()) return cloud;
  Outcome<std::string> checked = CheckBaseURL(t);
  if (!checked) return Fail(checked.error());
  auto u = url::Parse(*checked);
  if (!u) return Fail(Kind::kInvalid, "not a URL");
  if (cloudHost(ToLowerASCII(u->Host))) return cloud;
  std::string origin = u->Scheme + "://" + u->Host;
  std::string path = trimSlashes(u->EscapedPath());
  if (path.ends_with("/api/v3")) return BasePair{origin + path, origin + path.substr(0, path.size() - 7)};
  return BasePair{origin + path + "/api/v3", origin + path};
}

std::string webBase(std::string_view api) {
  std::string a = trimSlashes(api);
  if (EqualFold(a, kCloudAPIBase)) return std::string(kCloudWebBase);
  if (a.ends_with("/api/v3")) a.resize(a.size() - 7);
  return a;
}

std::optional<KeyParts> splitKey(std::string_view key) {
  size_t sep = key.find_last_of("#!");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view repoPart = key.substr(0, sep);
  size_t slash = repoPart.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  KeyParts k;
  k.owner = std::string(repoPart.substr(0, slash));
  k.repo = std::string(repoPart.substr(slash + 1));
  if (k.owner.empty() || k.repo.empty()) return std::nullopt;
  if (!ParseInt64(key.substr(sep + 1), k.number) || k.number <= 0) return std::nullopt;
  k.pull = key[sep] == '!';
  return k;
}

WriteAccess writeAccess(const Header& header) {
  if (!header.Has("X-OAuth-Scopes")) return {};
  std::string joined;
  for (const std::string& v : header.Values("X-OAuth-Scopes")) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  std::string_view rest = joined;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view scope = TrimSpace(rest.substr(0, comma));
    if (scope == "repo" || scope == "public_repo") return std::string(kWrite);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return std::string(kRead);
}

Caps Provider::Capabilities() const {
  Caps c;
  c.Search = c.MyIssues = c.Comments = c.Transitions = c.Labels = c.WriteComment = c.SetStatus = c.EditOwnComments =
      true;
  return c;
}

std::optional<Ref> Provider::ParseRef(std::string_view text) const {
  std::string_view t = TrimSpace(text);
  std::string owner, repo, number, kind;
  if (RE2::FullMatch(t, keyPattern(), &owner, &repo, &number)) return Ref{owner + "/" + repo + "#" + number, ""};
  auto u = url::Parse(t);
  if (!u || (u->Scheme != "https" && u->Scheme != "http") || u->Host.empty()) return std::nullopt;
  std::string host = ToLowerASCII(u->Hostname());
  if (host.ends_with(".atlassian.net") || host == "atlassian.net" || host == "linear.app") return std::nullopt;
  if (u->Path.starts_with("/browse/")) return std::nullopt;
  if (!RE2::FullMatch(u->Path, linkPattern(), &owner, &repo, &kind, &number)) return std::nullopt;
  std::string refHost = ToLowerASCII(u->Host);
  if (refHost == "www.github.com") refHost = "github.com";
  return Ref{owner + "/" + repo + (kind == "pull" ? "!" : "#") + number, refHost};
}

Outcome<Account> Provider::Test(const Context& ctx, const Conn& conn) const {
  const std::string api = apiBase(conn);
  Request req;
  req.URL = api + "/user";
  req.Header = headers(conn);
  json::Value user;
  Outcome<Response> r = ClientOf(conn)->JSON(ctx, req, &user);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(user);
  Account acc;
  int64_t id = a.Int(user, "id");
  acc.Login = a.Str(user, "login");
  std::string name = a.Str(user, "name");
  if (!a.ok()) return notExpected(r->Status);
  if (acc.Login.empty()) return Fail(Kind::kServer, "the answer has no login");
  acc.ID = std::to_string(id);
  acc.Name = name.empty() ? acc.Login : name;
  if (auto web = url::Parse(webBase(api))) acc.Site = web->Host;
  acc.Write = writeAccess(r->Header);
  return acc;
}

Outcome<Page<TicketSummary>> Provider::MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const {
  std::string first =
      Sprintf("%s/issues?filter=assigned&state=open&sort=updated&direction=desc&per_page=%d", apiBase(conn), kPerPage);
  return list(ctx, conn, first, cursor, false);
}

Outcome<Page<TicketSummary>> Provider::Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                              std::string_view cursor) const {
  std::string q = url::QueryEscape(std::string(TrimSpace(query.Query)) + " is:issue");
  std::string first = Sprintf("%s/search/issues?q=%s&per_page=%d", apiBase(conn), q, kPerPage);
  return list(ctx, conn, first, cursor, true);
}

Outcome<Ticket> Provider::Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const {
  const std::string api = apiBase(conn);
  std::optional<KeyParts> k = splitKey(ref.Key);
  if (!k) return Fail(Kind::kInvalid, "not a GitHub issue key");
  if (k->pull) return Fail(Kind::kInvalid, "is a pull request");
  const std::string issueURL = issueURLOf(api, *k);
  std::shared_ptr<Client> client = ClientOf(conn);

  Request req;
  req.URL = issueURL;
  req.Header = headers(conn);
  json::Value issue;
  Outcome<Response> r = client->JSON(ctx, req, &issue);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(issue);
  if (isPullRequest(a, issue)) return Fail(Kind::kInvalid, "is a pull request");

  Ticket t;
  t.Provider = "github";
  t.Key = Sprintf("%s/%s#%d", k->owner, k->repo, k->number);
  t.URL = a.Str(issue, "html_url");
  t.Title = a.Str(issue, "title");
  t.Type = "Issue";
  t.Status = a.Str(issue, "state");
  t.StatusCategory = t.Status == "closed" ? "done" : "todo";
  if (const json::Value* labels = a.Array(issue, "labels")) {
    for (const json::Value& l : *labels) {
      if (a.IsObject(l)) t.Labels.push_back(a.Str(l, "name"));
    }
  }
  t.Assignee = person(a, a.Object(issue, "assignee"));
  t.Reporter = person(a, a.Object(issue, "user"));
  t.BodyMd = a.Str(issue, "body");
  t.Sprint = milestoneOf(a, issue);
  t.Scope = k->owner + "/" + k->repo;
  t.Created = a.TimeAt(issue, "created_at");
  t.Updated = a.TimeAt(issue, "updated_at");
  if (!a.ok()) return notExpected(r->Status);

  std::string page = Sprintf("%s/comments?per_page=%d", issueURL, kCommentsPerPage);
  for (int n = 0; n < kMaxCommentPages && !page.empty(); n++) {
    Request creq;
    creq.URL = page;
    creq.Header = headers(conn);
    Outcome<Response> cr = client->Do(ctx, creq);
    if (!cr) return Fail(cr.error());
    Result<json::Value> body = json::Parse(cr->Body);
    if (!body) return notExpected(cr->Status);
    Answer ca;
    if (!body->is_array() && !body->is_null()) return notExpected(cr->Status);
    if (body->is_array()) {
      for (const json::Value& c : *body) {
        if (!ca.IsObject(c) || c.is_null()) continue;
        connectors::Comment cm;
        cm.ID = std::to_string(ca.Int(c, "id"));
        if (std::optional<Person> p = person(ca, ca.Object(c, "user"))) cm.Author = *p;
        cm.Association = ca.Str(c, "author_association");
        cm.Created = ca.TimeAt(c, "created_at");
        cm.BodyMd = ca.Str(c, "body");
        t.Comments.push_back(std::move(cm));
      }
    }
    if (!ca.ok()) return notExpected(cr->Status);
    std::string next = NextLink(cr->Header);
    page = !next.empty() && SameOrigin(next, api) ? next : std::string();
  }
  KeepNewestComments(t.Comments, opts.MaxComments);
  Seal(t, client->Now());
  return t;
}

Outcome<> Provider::Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const {
  auto target = issueURL(apiBase(conn), ref.Key);
  if (!target) return Fail(target.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  return send(ctx, conn, "POST", target->second + "/comments", json::Value{{"body", std::string(body)}});
}

Outcome<> Provider::EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID,
                                std::string_view body) const {
  auto target = commentURL(apiBase(conn), ref.Key, commentID);
  if (!target) return Fail(target.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  return send(ctx, conn, "PATCH", *target, json::Value{{"body", std::string(body)}});
}

Outcome<> Provider::DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                                  std::string_view commentID) const {
  auto target = commentURL(apiBase(conn), ref.Key, commentID);
  if (!target) return Fail(target.error());
  return send(ctx, conn, "DELETE", *target, std::nullopt);
}

Outcome<std::vector<Transition>> Provider::Transitions(const Context&, const Conn&, const Ref& ref) const {
  std::optional<KeyParts> k = splitKey(ref.Key);
  if (!k || k->pull) return Fail(Kind::kInvalid, "not a GitHub issue key");
  return std::vector<Transition>{{"open", "Reopen", "Open"}, {"closed", "Close", "Closed"}};
}

Outcome<> Provider::SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                              std::string_view transitionID) const {
  auto target = issueURL(apiBase(conn), ref.Key);
  if (!target) return Fail(target.error());
  json::Value body;
  if (transitionID == "open") {
    body = json::Value{{"state", "open"}, {"state_reason", "reopened"}};
  } else if (transitionID == "closed") {
    body = json::Value{{"state", "closed"}, {"state_reason", "completed"}};
  } else {
    return Fail(Kind::kInvalid, "a GitHub issue is open or closed");
  }
  return send(ctx, conn, "PATCH", target->second, body);
}

Outcome<> Provider::DownloadAttachment(const Context&, const Conn&, const AttachmentRef&, const std::string&,
                                       int64_t) const {
  return Fail(Kind::kUnsupported, "GitHub issues have no attachments to download");
}

}  // namespace keplo::connectors::github

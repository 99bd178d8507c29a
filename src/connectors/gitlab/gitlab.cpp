#include "connectors/gitlab/gitlab.h"

#include <re2/re2.h>

#include <set>

#include "base/paths.h"
#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/client.h"
#include "connectors/helpers.h"
#include "connectors/mime.h"
#include "connectors/url.h"
#include "json/value.h"

namespace keplo::connectors::gitlab {

namespace {

constexpr int kPerPage = 50;
constexpr int kNotesPerPage = 100;
constexpr int kMaxNotePages = 50;
constexpr int kMaxUploads = 50;

#define KEPLO_GITLAB_PROJECT R"([A-Za-z0-9_.][A-Za-z0-9_.-]*(?:/[A-Za-z0-9_.][A-Za-z0-9_.-]*)+)"

const RE2& keyPattern() {
  static const RE2* re = new RE2("^(" KEPLO_GITLAB_PROJECT R"()([#!])([0-9]{1,9})$)");
  return *re;
}
const RE2& linkPattern() {
  static const RE2* re =
      new RE2("^/(" KEPLO_GITLAB_PROJECT R"()/-/(issues|work_items|merge_requests)/([0-9]{1,9})/?$)");
  return *re;
}
const RE2& uploadPattern() {
  static const RE2* re = new RE2(R"(/uploads/([0-9a-f]{32})/([^)\s"'<>]+))");
  return *re;
}

#undef KEPLO_GITLAB_PROJECT

std::string trimRightSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string_view trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::string cloudAPIBase() { return std::string(kCloudWebBase) + "/api/v4"; }

std::string apiBase(const Conn& conn) {
  return trimRightSlashes(conn.BaseURL.empty() ? cloudAPIBase() : conn.BaseURL);
}

std::string projectURL(std::string_view api, std::string_view path) {
  return std::string(api) + "/projects/" + url::PathEscape(path);
}

Header headers(const Conn& conn) {
  Header h;
  h.Set("Authorization", "Bearer " + conn.Secret.Token);
  h.Set("Accept", "application/json");
  return h;
}

std::unexpected<Error> notExpected(int status) {
  return Fail(Kind::kServer, "the answer is not the JSON expected", status);
}

struct IssueTarget {
  KeyParts key;
  std::string url;
};

Outcome<IssueTarget> issueURL(const std::string& api, std::string_view key) {
  std::optional<KeyParts> k = SplitKey(key);
  if (!k) return Fail(Kind::kInvalid, "not a GitLab issue key");
  if (k->mergeRequest) return Fail(Kind::kInvalid, "is a merge request");
  return IssueTarget{*k, Sprintf("%s/issues/%d", projectURL(api, k->path), k->number)};
}

Outcome<std::string> noteURL(const std::string& api, std::string_view key, std::string_view noteID) {
  Outcome<IssueTarget> t = issueURL(api, key);
  if (!t) return Fail(t.error());
  int64_t n = 0;
  if (!ParseInt64(TrimSpace(noteID), n) || n < 1) return Fail(Kind::kInvalid, "not a GitLab note id");
  return Sprintf("%s/notes/%d", t->url, n);
}

std::optional<Person> person(Answer& a, const json::Value* user) {
  if (!user) return std::nullopt;
  std::string username = a.Str(*user, "username");
  std::string name = a.Str(*user, "name");
  if (username.empty()) return std::nullopt;
  return Person{username, name.empty() ? username : name};
}

std::string keyOf(Answer& a, const json::Value& issue) {
  if (const json::Value* refs = a.Object(issue, "references")) {
    std::string full = a.Str(*refs, "full");
    if (!full.empty() && full.find('#') != std::string::npos) return full;
  }
  if (auto u = url::Parse(a.Str(issue, "web_url"))) {
    std::string path, kind, number;
    if (RE2::FullMatch(u->Path, linkPattern(), &path, &kind, &number)) return path + "#" + number;
  }
  return Sprintf("%d#%d", a.Int(issue, "project_id"), a.Int(issue, "iid"));
}

std::string kindOf(Answer& a, const json::Value& issue) {
  std::string t = a.Str(issue, "issue_type");
  if (t.empty()) return "Issue";
  for (char& c : t) {
    if (c == '_') c = ' ';
  }
  DecodedRune first = DecodeRune(t);
  std::string out = ToUpper(std::string_view(t).substr(0, first.width));
  return out + t.substr(first.width);
}

std::string milestoneOf(Answer& a, const json::Value& issue) {
  const json::Value* m = a.Object(issue, "milestone");
  return m ? a.Str(*m, "title") : std::string();
}

std::string scopeOf(const std::string& key) { return key.substr(0, key.find('#')); }

TicketSummary summary(Answer& a, const json::Value& issue) {
  TicketSummary s;
  s.Key = keyOf(a, issue);
  s.URL = a.Str(issue, "web_url");
  s.Title = a.Str(issue, "title");
  s.Type = kindOf(a, issue);
  bool closed = a.Str(issue, "state") == "closed";
  s.Status = closed ? "Closed" : "Open";
  s.StatusCategory = closed ? "done" : "todo";
  s.Updated = a.TimeAt(issue, "updated_at");
  s.Scope = scopeOf(s.Key);
  s.Sprint = milestoneOf(a, issue);
  return s;
}

Outcome<Page<TicketSummary>> list(const Context& ctx, const Conn& conn, const std::string& first,
                                  std::string_view cursor) {
  const std::string api = apiBase(conn);
  std::string target = first;
  if (!cursor.empty()) {
    if (!SameOrigin(cursor, api)) return Fail(Kind::kInvalid, "foreign cursor");
    target = std::string(cursor);
  }
  Request req;
  req.URL = target;
  req.Header = headers(conn);
  json::Value body;
  Outcome<Response> r = ClientOf(conn)->JSON(ctx, req, &body);
  if (!r) return Fail(r.error());
  Answer a;
  Page<TicketSummary> page;
  if (a.IsArray(body)) {
    for (const json::Value& issue : body) {
      if (!a.IsObject(issue) || issue.is_null()) continue;
      page.Items.push_back(summary(a, issue));
    }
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

const std::pair<std::string_view, std::string_view> kFilters[] = {
    {"label", "labels"},       {"labels", "labels"},           {"milestone", "milestone"}, {"author", "author_username"},
    {"assignee", "assignee_username"}, {"state", "state"}, {"scope", "scope"},
};

std::string_view filterParam(std::string_view name) {
  for (const auto& [f, p] : kFilters) {
    if (f == name) return p;
  }
  return {};
}

}  // namespace

Outcome<BasePair> Bases(std::string_view typed) {
  std::string_view t = TrimSpace(typed);
  const BasePair cloud{cloudAPIBase(), std::string(kCloudWebBase)};
  if (t.empty()) return cloud;
  Outcome<std::string> checked = CheckBaseURL(t);
  if (!checked) return Fail(checked.error());
  auto u = url::Parse(*checked);
  if (!u) return Fail(Kind::kInvalid, "not a URL");
  std::string host = ToLowerASCII(u->Host);
  if (host == "gitlab.com" || host == "www.gitlab.com") return cloud;
  std::string path = trimRightSlashes(u->EscapedPath());
  if (path.ends_with("/api/v4")) path.resize(path.size() - 7);
  std::string web = u->Scheme + "://" + u->Host + path;
  return BasePair{web + "/api/v4", web};
}

std::string WebBase(std::string_view api) {
  std::string a = trimRightSlashes(api);
  if (a.ends_with("/api/v4")) a.resize(a.size() - 7);
  return a;
}

std::string StripContext(std::string_view webBase, std::string_view pathOrKey) {
  auto u = url::Parse(webBase);
  if (!u) return std::string(pathOrKey);
  std::string_view prefix = trimSlashes(u->Path);
  if (prefix.empty()) return std::string(pathOrKey);
  if (pathOrKey.size() > prefix.size() && pathOrKey.starts_with(prefix) && pathOrKey[prefix.size()] == '/') {
    return std::string(pathOrKey.substr(prefix.size() + 1));
  }
  return std::string(pathOrKey);
}

std::optional<KeyParts> SplitKey(std::string_view key) {
  std::string path, sep, number;
  if (!RE2::FullMatch(TrimSpace(key), keyPattern(), &path, &sep, &number)) return std::nullopt;
  KeyParts k;
  if (!ParseInt64(number, k.number) || k.number <= 0) return std::nullopt;
  k.path = std::move(path);
  k.mergeRequest = sep == "!";
  return k;
}

std::vector<std::string> splitQuery(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  while (!text.empty()) {
    DecodedRune r = DecodeRune(text);
    std::string_view ch = text.substr(0, r.width);
    text.remove_prefix(r.width);
    if (ch == "\"") {
      quoted = !quoted;
    } else if (!quoted && IsSpace(r.rune)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

Outcome<std::string> SearchURL(std::string_view api, std::string_view query) {
  std::string project;
  std::vector<std::string> labels;
  std::vector<std::string> free;
  url::Values params;
  for (const std::string& w : splitQuery(query)) {
    size_t colon = w.find(':');
    if (colon != std::string::npos) {
      std::string_view name = std::string_view(w).substr(0, colon);
      std::string_view value = std::string_view(w).substr(colon + 1);
      if (EqualFold(name, "project") && !value.empty()) {
        project = std::string(trimSlashes(value));
        continue;
      }
      std::string_view param = filterParam(ToLower(name));
      if (!param.empty() && !value.empty()) {
        if (param == "labels") {
          labels.emplace_back(value);
        } else {
          params.Set(param, value);
        }
        continue;
      }
    }
    free.push_back(w);
  }
  auto join = [](const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (const std::string& s : v) {
      if (!out.empty()) out += sep;
      out += s;
    }
    return out;
  };
  if (!labels.empty()) params.Set("labels", join(labels, ","));
  if (!free.empty()) params.Set("search", join(free, " "));
  std::string state = params.Get("state");
  if (state.empty() || state == "open") state = "opened";
  if (state != "opened" && state != "closed" && state != "all") {
    return Fail(Kind::kInvalid, "state is opened, closed or all");
  }
  params.Set("state", state);
  params.Set("order_by", "updated_at");
  params.Set("sort", "desc");
  params.Set("per_page", std::to_string(kPerPage));
  std::string path;
  if (!project.empty()) {
    path = projectURL(api, project) + "/issues";
  } else {
    path = std::string(api) + "/issues";
    if (params.Get("scope").empty()) params.Set("scope", "assigned_to_me");
  }
  return path + "?" + params.Encode();
}

std::vector<Attachment> uploads(std::string_view project, std::string_view description) {
  std::vector<Attachment> out;
  std::set<std::string> seen;
  re2::StringPiece input(description.data(), description.size());
  std::string secret, file;
  for (int n = 0; n < kMaxUploads && RE2::FindAndConsume(&input, uploadPattern(), &secret, &file); n++) {
    Result<std::string> name = url::PathUnescape(file);
    if (!name) continue;
    if (!seen.insert(secret).second) continue;
    Attachment a;
    a.ID = secret + "/" + file;
    a.Name = path::Base(*name);
    a.Mime = TypeByExtension(ToLower(path::Ext(*name)));
    a.URL = std::string(project) + "/uploads/" + secret + "/" + file;
    out.push_back(std::move(a));
  }
  return out;
}

Outcome<MergeRequest> GetMergeRequest(const Context& ctx, std::string_view projectPath, int64_t number,
                                      const Conn& conn) {
  Request req;
  req.URL = Sprintf("%s/merge_requests/%d", projectURL(apiBase(conn), projectPath), number);
  req.Header = headers(conn);
  json::Value mr;
  Outcome<Response> r = ClientOf(conn)->JSON(ctx, req, &mr);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(mr);
  MergeRequest out{a.Str(mr, "title"), a.Str(mr, "state"), a.Bool(mr, "draft"), a.Str(mr, "web_url")};
  if (!a.ok()) return notExpected(r->Status);
  return out;
}

Caps Provider::Capabilities() const {
  return Caps{true, true, true, true, true, true, true, true, true};
}

std::optional<Ref> Provider::ParseRef(std::string_view text) const {
  std::string_view t = TrimSpace(text);
  std::string path, sep, number, kind;
  if (RE2::FullMatch(t, keyPattern(), &path, &sep, &number)) return Ref{path + sep + number, ""};
  auto u = url::Parse(t);
  if (!u || (u->Scheme != "https" && u->Scheme != "http") || u->Host.empty()) return std::nullopt;
  if (!RE2::FullMatch(u->Path, linkPattern(), &path, &kind, &number)) return std::nullopt;
  return Ref{path + (kind == "merge_requests" ? "!" : "#") + number, ToLowerASCII(u->Host)};
}

Outcome<Account> Provider::Test(const Context& ctx, const Conn& conn) const {
  const std::string api = apiBase(conn);
  std::shared_ptr<Client> client = ClientOf(conn);
  Request req;
  req.URL = api + "/user";
  req.Header = headers(conn);
  json::Value user;
  Outcome<Response> r = client->JSON(ctx, req, &user);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(user);
  int64_t id = a.Int(user, "id");
  std::string username = a.Str(user, "username");
  std::string name = a.Str(user, "name");
  if (!a.ok()) return notExpected(r->Status);
  if (username.empty()) return Fail(Kind::kWrongSite, "the answer has no username");
  Account acc;
  acc.ID = std::to_string(id);
  acc.Name = name.empty() ? username : name;
  acc.Login = username;
  if (auto web = url::Parse(WebBase(api))) acc.Site = web->Host;

  // The token's scopes, where the instance tells them; any failure leaves
  // the write access unknown.
  Request sreq;
  sreq.URL = api + "/personal_access_tokens/self";
  sreq.Header = headers(conn);
  json::Value token;
  if (client->JSON(ctx, sreq, &token)) {
    Answer ta;
    ta.IsObject(token);
    std::vector<std::string> scopes = ta.Strings(token, "scopes");
    if (ta.ok() && !scopes.empty()) {
      bool full = std::find(scopes.begin(), scopes.end(), "api") != scopes.end();
      acc.Write = std::string(full ? kWrite : kRead);
    }
  }
  return acc;
}

Outcome<Page<TicketSummary>> Provider::MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const {
  std::string first = Sprintf("%s/issues?scope=assigned_to_me&state=opened&order_by=updated_at&sort=desc&per_page=%d",
                              apiBase(conn), kPerPage);
  return list(ctx, conn, first, cursor);
}

Outcome<Page<TicketSummary>> Provider::Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                              std::string_view cursor) const {
  Outcome<std::string> first = SearchURL(apiBase(conn), query.Query);
  if (!first) return Fail(first.error());
  return list(ctx, conn, *first, cursor);
}

Outcome<Ticket> Provider::Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const {
  const std::string api = apiBase(conn);
  Outcome<IssueTarget> target = issueURL(api, ref.Key);
  if (!target) return Fail(target.error());
  std::shared_ptr<Client> client = ClientOf(conn);

  Request req;
  req.URL = target->url;
  req.Header = headers(conn);
  json::Value issue;
  Outcome<Response> r = client->JSON(ctx, req, &issue);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(issue);

  Ticket t;
  t.Provider = "gitlab";
  t.Key = keyOf(a, issue);
  t.URL = a.Str(issue, "web_url");
  t.Title = a.Str(issue, "title");
  t.Type = kindOf(a, issue);
  bool closed = a.Str(issue, "state") == "closed";
  t.Status = closed ? "Closed" : "Open";
  t.StatusCategory = closed ? "done" : "todo";
  if (const json::Value* labels = a.Array(issue, "labels")) {
    std::vector<std::string> copy;
    for (const json::Value& l : *labels) copy.push_back(a.AsStr(l));
    t.Labels = json::List<std::string>(std::move(copy));
  }
  if (const json::Value* assignee = a.Object(issue, "assignee")) {
    t.Assignee = person(a, assignee);
  } else if (const json::Value* all = a.Array(issue, "assignees"); all && !all->empty()) {
    if (a.IsObject(all->front())) t.Assignee = person(a, &all->front());
  }
  t.Reporter = person(a, a.Object(issue, "author"));
  t.BodyMd = a.Str(issue, "description");
  t.Sprint = milestoneOf(a, issue);
  t.Scope = scopeOf(t.Key);
  t.Created = a.TimeAt(issue, "created_at");
  t.Updated = a.TimeAt(issue, "updated_at");
  if (!a.ok()) return notExpected(r->Status);
  for (Attachment& att : uploads(projectURL(api, target->key.path), t.BodyMd)) t.Attachments.push_back(att);

  std::string page = Sprintf("%s/notes?sort=asc&order_by=created_at&per_page=%d", target->url, kNotesPerPage);
  for (int n = 0; n < kMaxNotePages && !page.empty(); n++) {
    Request nreq;
    nreq.URL = page;
    nreq.Header = headers(conn);
    Outcome<Response> nr = client->Do(ctx, nreq);
    if (!nr) return Fail(nr.error());
    Result<json::Value> body = json::Parse(nr->Body);
    if (!body) return notExpected(nr->Status);
    Answer na;
    if (na.IsArray(*body)) {
      for (const json::Value& note : *body) {
        if (!na.IsObject(note) || note.is_null()) continue;
        bool system = na.Bool(note, "system");
        connectors::Comment c;
        c.ID = std::to_string(na.Int(note, "id"));
        if (std::optional<Person> p = person(na, na.Object(note, "author"))) c.Author = *p;
        c.Created = na.TimeAt(note, "created_at");
        c.BodyMd = na.Str(note, "body");
        if (!system) t.Comments.push_back(std::move(c));
      }
    }
    if (!na.ok()) return notExpected(nr->Status);
    std::string next = NextLink(nr->Header);
    page = !next.empty() && SameOrigin(next, api) ? next : std::string();
  }
  KeepNewestComments(t.Comments, opts.MaxComments);
  Seal(t, client->Now());
  return t;
}

Outcome<> Provider::DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                                       const std::string& path, int64_t limit) const {
  std::optional<KeyParts> k = SplitKey(att.Ref.Key);
  if (!k) return Fail(Kind::kInvalid, "not a GitLab issue key");
  std::string_view id = att.Attachment.ID;
  size_t slash = id.find('/');
  if (slash == std::string_view::npos) return Fail(Kind::kInvalid, "not a GitLab upload");
  std::string_view secret = id.substr(0, slash);
  std::string_view file = id.substr(slash + 1);
  // The secret is what the upload links carry (32 lower-case hex digits),
  // and the file part one path segment that is not a dot segment, so the
  // token only ever goes to this project's uploads.
  bool hex = secret.size() == 32 && std::all_of(secret.begin(), secret.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  Result<std::string> name = url::PathUnescape(file);
  if (!hex || file.empty() || file.find('/') != std::string_view::npos || !name || *name == "." || *name == "..") {
    return Fail(Kind::kInvalid, "not a GitLab upload");
  }
  std::string target = projectURL(apiBase(conn), k->path) + "/uploads/" + std::string(secret) + "/" + std::string(file);
  return ClientOf(conn)->Download(ctx, target, headers(conn), path, limit);
}

Outcome<> Provider::Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const {
  Outcome<IssueTarget> t = issueURL(apiBase(conn), ref.Key);
  if (!t) return Fail(t.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  return send(ctx, conn, "POST", t->url + "/notes", json::Value{{"body", std::string(body)}});
}

Outcome<> Provider::EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view noteID,
                                std::string_view body) const {
  Outcome<std::string> target = noteURL(apiBase(conn), ref.Key, noteID);
  if (!target) return Fail(target.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  return send(ctx, conn, "PUT", *target, json::Value{{"body", std::string(body)}});
}

Outcome<> Provider::DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                                  std::string_view noteID) const {
  Outcome<std::string> target = noteURL(apiBase(conn), ref.Key, noteID);
  if (!target) return Fail(target.error());
  return send(ctx, conn, "DELETE", *target, std::nullopt);
}

Outcome<std::vector<Transition>> Provider::Transitions(const Context&, const Conn& conn, const Ref& ref) const {
  Outcome<IssueTarget> t = issueURL(apiBase(conn), ref.Key);
  if (!t) return Fail(t.error());
  return std::vector<Transition>{{"reopen", "Reopen", "Open"}, {"close", "Close", "Closed"}};
}

Outcome<> Provider::SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                              std::string_view transitionID) const {
  Outcome<IssueTarget> t = issueURL(apiBase(conn), ref.Key);
  if (!t) return Fail(t.error());
  if (transitionID != "close" && transitionID != "reopen") {
    return Fail(Kind::kInvalid, "a GitLab issue is closed or reopened");
  }
  return send(ctx, conn, "PUT", t->url, json::Value{{"state_event", std::string(transitionID)}});
}

}  // namespace keplo::connectors::gitlab

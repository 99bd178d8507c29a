#include "connectors/jira/jira.h"

#include <re2/re2.h>

#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/client.h"
#include "connectors/helpers.h"
#include "connectors/markup/markup.h"
#include "connectors/url.h"

namespace keplo::connectors::jira {

namespace {

constexpr int kSearchPage = 50;
constexpr int kCommentPage = 100;
constexpr int kMaxCommentPages = 50;

constexpr std::string_view kMyIssuesJQL = "assignee = currentUser() AND statusCategory != Done ORDER BY updated DESC";
constexpr std::string_view kSearchFields = "summary,status,issuetype,priority,updated,project,customfield_10020";
constexpr std::string_view kIssueFields =
    "summary,description,status,issuetype,priority,labels,assignee,reporter,issuelinks,parent,subtasks,attachment,"
    "customfield_10020,created,updated";

const RE2& jiraKeyPattern() {
  static const RE2* re = new RE2("^[A-Za-z][A-Za-z0-9_]+-[0-9]+$");
  return *re;
}
const RE2& jiraFieldPattern() {
  static const RE2* re = new RE2("^customfield_[0-9]+$");
  return *re;
}
const RE2& jiraTimePattern() {
  static const RE2* re = new RE2(R"(^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})(\.[0-9]+)?([+-][0-9]{2})([0-9]{2})$)");
  return *re;
}

std::string jiraTrimRight(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string siteOf(const Conn& conn) { return jiraTrimRight(conn.BaseURL); }
std::string apiOf(const Conn& conn) { return conn.APIBase.empty() ? siteOf(conn) : jiraTrimRight(conn.APIBase); }

Header jiraHeaders(const Conn& conn) {
  Header h;
  h.Set("Authorization", "Basic " + Base64Encode(conn.User + ":" + conn.Secret.Token, Base64::kStd));
  h.Set("Accept", "application/json");
  return h;
}

std::unexpected<Error> jiraNotExpected(int status) {
  return Fail(Kind::kServer, "the answer is not the JSON expected", status);
}

Outcome<std::string> checkKey(std::string_view key) {
  std::string k = ToUpperASCII(TrimSpace(key));
  if (!RE2::FullMatch(k, jiraKeyPattern())) return Fail(Kind::kInvalid, "not a Jira issue key");
  return k;
}

Outcome<std::string> checkCommentID(std::string_view id) {
  std::string_view t = TrimSpace(id);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Kind::kInvalid, "not a Jira comment id");
  }
  return std::string(t);
}

// One read through the connection's client (retried by the client's rules).
Outcome<Response> jiraRead(const Context& ctx, const Conn& conn, std::string target, Header header,
                           json::Value* dest) {
  Request req;
  req.URL = std::move(target);
  req.Header = std::move(header);
  req.Read = true;
  return ClientOf(conn)->JSON(ctx, req, dest);
}

std::string categoryOf(std::string_view key) {
  if (key == "new") return "todo";
  if (key == "indeterminate") return "inProgress";
  if (key == "done") return "done";
  return {};
}

std::string nameOf(Answer& a, const json::Value& o, std::string_view member) {
  const json::Value* v = a.Object(o, member);
  return v ? a.Str(*v, "name") : std::string();
}

struct StatusPair {
  std::string name;
  std::string category;
};

StatusPair statusOf(Answer& a, const json::Value& fields) {
  const json::Value* s = a.Object(fields, "status");
  if (!s) return {};
  const json::Value* cat = a.Object(*s, "statusCategory");
  return {a.Str(*s, "name"), cat ? categoryOf(a.Str(*cat, "key")) : std::string()};
}

std::string scopeOfKey(std::string_view key) {
  size_t dash = key.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  return std::string(key.substr(0, dash));
}

const json::Value* rawMember(const json::Value* o, std::string_view key) {
  if (!o || !o->is_object()) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &*it;
}

Link linkOf(Answer& a, const json::Value& issue, std::string type) {
  Link l;
  l.Key = a.Str(issue, "key");
  if (const json::Value* f = a.Object(issue, "fields")) {
    l.Title = a.Str(*f, "summary");
    l.Status = statusOf(a, *f).name;
  }
  l.Type = std::move(type);
  return l;
}

std::optional<Person> personOf(Answer& a, const json::Value* user) {
  if (!user) return std::nullopt;
  return Person{a.Str(*user, "accountId"), a.Str(*user, "displayName")};
}

Outcome<Page<TicketSummary>> search(const Context& ctx, const Conn& conn, std::string_view jql,
                                    std::string_view cursor) {
  url::Values q;
  q.Set("jql", jql);
  q.Set("fields", kSearchFields);
  q.Set("maxResults", std::to_string(kSearchPage));
  if (!cursor.empty()) q.Set("nextPageToken", cursor);
  json::Value body;
  Outcome<Response> r = jiraRead(ctx, conn, apiOf(conn) + "/rest/api/3/search/jql?" + q.Encode(), jiraHeaders(conn), &body);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(body);
  const std::string site = siteOf(conn);
  Page<TicketSummary> page;
  if (const json::Value* issues = a.Array(body, "issues")) {
    for (const json::Value& issue : *issues) {
      if (!a.IsObject(issue) || issue.is_null()) continue;
      std::string key = a.Str(issue, "key");
      if (!RE2::FullMatch(key, jiraKeyPattern())) continue;
      const json::Value* f = a.Object(issue, "fields");
      const json::Value empty = json::Value::object();
      const json::Value& fields = f ? *f : empty;
      TicketSummary s;
      s.Key = key;
      s.URL = site + "/browse/" + key;
      s.Title = a.Str(fields, "summary");
      s.Type = nameOf(a, fields, "issuetype");
      StatusPair st = statusOf(a, fields);
      s.Status = st.name;
      s.StatusCategory = st.category;
      s.Priority = nameOf(a, fields, "priority");
      s.Updated = parseTime(a.Str(fields, "updated"));
      const json::Value* project = a.Object(fields, "project");
      std::string projectKey = project ? a.Str(*project, "key") : std::string();
      s.Scope = projectKey.empty() ? scopeOfKey(key) : projectKey;
      s.Sprint = sprintOf(rawMember(&fields, "customfield_10020"));
      page.Items.push_back(std::move(s));
    }
  }
  std::string next = a.Str(body, "nextPageToken");
  bool last = a.Bool(body, "isLast");
  if (!a.ok()) return jiraNotExpected(r->Status);
  if (!next.empty() && !last) page.Next = next;
  return page;
}

Outcome<json::Value> commentBody(std::string_view md) {
  Result<json::Value> doc = json::Parse(markup::MarkdownToADF(md));
  if (!doc) return Fail(Kind::kInvalid, "request body");
  return json::Value{{"body", std::move(*doc)}};
}

Outcome<> jiraSend(const Context& ctx, const Conn& conn, std::string method, std::string target,
                   const std::optional<json::Value>& body) {
  return SendJSON(ctx, conn, std::move(method), std::move(target), jiraHeaders(conn), body);
}

// The write access through a route: "write" when both permissions are held,
// "read" when either is not, empty when the answer does not tell.
WriteAccess writeAccess(const Context& ctx, const Conn& conn, const std::string& route) {
  json::Value body;
  if (!jiraRead(ctx, conn, route + "/rest/api/3/mypermissions?permissions=ADD_COMMENTS,TRANSITION_ISSUES",
                jiraHeaders(conn), &body)) {
    return {};
  }
  Answer a;
  a.IsObject(body);
  const json::Value* perms = a.Object(body, "permissions");
  if (!perms) return {};
  const json::Value* add = rawMember(perms, "ADD_COMMENTS");
  const json::Value* move = rawMember(perms, "TRANSITION_ISSUES");
  if (!add || !move) return {};
  bool both = a.Bool(*add, "havePermission") && a.Bool(*move, "havePermission");
  if (!a.ok()) return {};
  return std::string(both ? kWrite : kRead);
}

Outcome<Account> myself(const Context& ctx, const Conn& conn, const std::string& route) {
  json::Value body;
  Outcome<Response> r = jiraRead(ctx, conn, route + "/rest/api/3/myself", jiraHeaders(conn), &body);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(body);
  Account acc;
  acc.ID = a.Str(body, "accountId");
  acc.Name = a.Str(body, "displayName");
  acc.Login = a.Str(body, "emailAddress");
  if (!a.ok()) return jiraNotExpected(r->Status);
  if (acc.Login.empty()) acc.Login = conn.User;
  return acc;
}

bool hostIs(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

Time parseTime(std::string_view text) {
  std::string head, frac, zh, zm;
  if (RE2::FullMatch(text, jiraTimePattern(), &head, &frac, &zh, &zm)) {
    if (Result<Time> t = ParseRFC3339(head + frac + zh + ":" + zm)) return t->UTC();
    return Time();
  }
  if (Result<Time> t = ParseRFC3339(text)) return t->UTC();
  return Time();
}

std::string sprintOf(const json::Value* raw) {
  if (!raw || !raw->is_array() || raw->empty()) return {};
  for (const json::Value& e : *raw) {
    if (!e.is_object() && !e.is_null()) return {};
    if (e.is_object()) {
      auto n = e.find("name");
      if (n != e.end() && !n->is_string() && !n->is_null()) return {};
    }
  }
  const json::Value& last = raw->back();
  if (!last.is_object()) return {};
  auto n = last.find("name");
  return n != last.end() && n->is_string() ? n->get<std::string>() : std::string();
}

std::string richText(const json::Value* raw, const json::Value* rendered) {
  markup::ADFResult adf = raw ? markup::ADFValueToMarkdown(*raw) : markup::ADFResult{};
  if (adf.lossy && rendered && rendered->is_string()) {
    const std::string& html = rendered->get_ref<const std::string&>();
    if (!TrimSpace(html).empty()) return markup::HTMLToMarkdown(html);
  }
  return std::move(adf.markdown);
}

std::vector<std::string> uniqueNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& n : names) {
    std::string_view t = TrimSpace(n);
    if (t.empty() || !seen.insert(ToLower(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

std::string Provider::gatewayBase() const {
  return jiraTrimRight(Gateway.empty() ? std::string(kDefaultGateway) : Gateway);
}

Caps Provider::Capabilities() const { return Caps{true, true, true, true, true, true, true, true, true}; }

std::optional<Ref> Provider::ParseRef(std::string_view text) const {
  std::string_view t = TrimSpace(text);
  if (RE2::FullMatch(t, jiraKeyPattern())) return Ref{ToUpperASCII(t), ""};
  auto u = url::Parse(t);
  if (!u || (u->Scheme != "https" && u->Scheme != "http") || u->Host.empty()) return std::nullopt;
  std::string host = ToLowerASCII(u->Hostname());
  if (hostIs(host, "github.com") || hostIs(host, "linear.app")) return std::nullopt;
  const std::string refHost = ToLowerASCII(u->Host);
  std::string selected = url::ParseQuery(u->RawQuery).Get("selectedIssue");
  if (RE2::FullMatch(selected, jiraKeyPattern())) return Ref{ToUpperASCII(selected), refHost};
  std::string_view path = u->Path;
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string_view> segs;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i + 1 < segs.size(); i++) {
    if ((segs[i] == "browse" || segs[i] == "issues") && RE2::FullMatch(segs[i + 1], jiraKeyPattern())) {
      return Ref{ToUpperASCII(segs[i + 1]), refHost};
    }
  }
  return std::nullopt;
}

Outcome<Account> Provider::Test(const Context& ctx, const Conn& conn) const {
  const std::string site = siteOf(conn);
  auto u = url::Parse(site);
  if (!u || u->Host.empty()) return Fail(Kind::kInvalid, "not a site URL");

  // The tenant information is public: no credentials go to an address
  // before it has shown itself to be a Jira Cloud site.
  Header plain;
  plain.Set("Accept", "application/json");
  json::Value tenant;
  Outcome<Response> tr = jiraRead(ctx, conn, site + "/_edge/tenant_info", plain, &tenant);
  if (!tr) {
    if (tr.error().Kind == Kind::kOffline || tr.error().Kind == Kind::kRateLimited) return Fail(tr.error());
    return Fail(Kind::kWrongSite, "not a Jira Cloud site");
  }
  Answer ta;
  ta.IsObject(tenant);
  std::string cloudID = ta.Str(tenant, "cloudId");
  if (!ta.ok() || TrimSpace(cloudID).empty()) return Fail(Kind::kWrongSite, "not a Jira Cloud site");

  const std::string route = gatewayBase() + "/ex/jira/" + url::PathEscape(cloudID);
  Outcome<Account> gw = myself(ctx, conn, route);
  if (gw) {
    gw->Site = u->Host;
    gw->CloudID = cloudID;
    gw->APIBase = route;
    gw->Write = writeAccess(ctx, conn, route);
    // A scoped token's permissions answer says what the account may do, not
    // what the token's scopes allow: a "write" there is not known.
    if (gw->Write == kWrite) gw->Write.clear();
    return gw;
  }
  if (gw.error().Kind == Kind::kRateLimited) return Fail(gw.error());
  Outcome<Account> direct = myself(ctx, conn, site);
  if (direct) {
    direct->Site = u->Host;
    direct->CloudID = cloudID;
    direct->APIBase = site;
    direct->Write = writeAccess(ctx, conn, site);
    return direct;
  }
  if (gw.error().Kind == Kind::kScope && direct.error().Kind == Kind::kAuth) return Fail(gw.error());
  return Fail(direct.error());
}

Outcome<Page<TicketSummary>> Provider::MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const {
  return search(ctx, conn, kMyIssuesJQL, cursor);
}

Outcome<Page<TicketSummary>> Provider::Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                              std::string_view cursor) const {
  if (TrimSpace(query.Query).empty()) return Fail(Kind::kInvalid, "empty JQL");
  return search(ctx, conn, query.Query, cursor);
}

Outcome<Ticket> Provider::Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  const std::string api = apiOf(conn);
  const std::string site = siteOf(conn);
  std::string fieldList(kIssueFields);
  const bool wantAcceptance = RE2::FullMatch(conn.AcceptanceField, jiraFieldPattern());
  if (wantAcceptance) fieldList += "," + conn.AcceptanceField;
  url::Values q;
  q.Set("expand", "renderedFields");
  q.Set("fields", fieldList);
  std::shared_ptr<Client> client = ClientOf(conn);

  // One parse, read both as the typed issue and as the raw field maps.
  json::Value body;
  Outcome<Response> r = jiraRead(ctx, conn, api + "/rest/api/3/issue/" + *key + "?" + q.Encode(), jiraHeaders(conn), &body);
  if (!r) return Fail(r.error());
  Answer a;
  if (!a.IsObject(body) || body.is_null()) return jiraNotExpected(r->Status);
  const json::Value* fields = a.Object(body, "fields");
  const json::Value* rendered = a.Object(body, "renderedFields");
  const json::Value empty = json::Value::object();
  const json::Value& f = fields ? *fields : empty;

  Ticket t;
  t.Provider = "jira";
  t.Key = a.Str(body, "key");
  if (t.Key.empty()) t.Key = *key;
  t.URL = site + "/browse/" + t.Key;
  t.Title = a.Str(f, "summary");
  t.Type = nameOf(a, f, "issuetype");
  StatusPair st = statusOf(a, f);
  t.Status = st.name;
  t.StatusCategory = st.category;
  t.Priority = nameOf(a, f, "priority");
  t.Labels = json::List<std::string>(a.Strings(f, "labels"));
  t.Assignee = personOf(a, a.Object(f, "assignee"));
  t.Reporter = personOf(a, a.Object(f, "reporter"));
  t.Scope = scopeOfKey(t.Key);
  t.Created = parseTime(a.Str(f, "created"));
  t.Updated = parseTime(a.Str(f, "updated"));
  t.BodyMd = richText(rawMember(&f, "description"), rawMember(rendered, "description"));
  if (wantAcceptance) {
    t.Acceptance = richText(rawMember(&f, conn.AcceptanceField), rawMember(rendered, conn.AcceptanceField));
  }
  if (const json::Value* links = a.Array(f, "issuelinks")) {
    for (const json::Value& l : *links) {
      if (!a.IsObject(l) || l.is_null()) continue;
      const json::Value* type = a.Object(l, "type");
      std::string typeName = type ? a.Str(*type, "name") : std::string();
      std::string inward = type ? a.Str(*type, "inward") : std::string();
      std::string outward = type ? a.Str(*type, "outward") : std::string();
      if (const json::Value* in = a.Object(l, "inwardIssue")) {
        t.Links.push_back(linkOf(a, *in, TrimSpace(inward).empty() ? typeName : inward));
      } else if (const json::Value* out = a.Object(l, "outwardIssue")) {
        t.Links.push_back(linkOf(a, *out, TrimSpace(outward).empty() ? typeName : outward));
      }
    }
  }
  if (const json::Value* parent = a.Object(f, "parent")) {
    Link p = linkOf(a, *parent, "parent");
    if (!p.Key.empty()) t.Parent = std::move(p);
  }
  if (const json::Value* subs = a.Array(f, "subtasks")) {
    for (const json::Value& s : *subs) {
      if (a.IsObject(s) && !s.is_null()) t.Subtasks.push_back(linkOf(a, s, "subtask"));
    }
  }
  t.Sprint = sprintOf(rawMember(&f, "customfield_10020"));
  if (const json::Value* atts = a.Array(f, "attachment")) {
    for (const json::Value& at : *atts) {
      if (!a.IsObject(at) || at.is_null()) continue;
      Attachment x;
      x.ID = a.Str(at, "id");
      x.Name = a.Str(at, "filename");
      x.Mime = a.Str(at, "mimeType");
      x.Bytes = a.Int(at, "size");
      if (x.ID.empty()) continue;
      x.URL = api + "/rest/api/3/attachment/content/" + url::PathEscape(x.ID);
      t.Attachments.push_back(std::move(x));
    }
  }
  if (!a.ok()) return jiraNotExpected(r->Status);

  int64_t startAt = 0;
  for (int n = 0; n < kMaxCommentPages; n++) {
    url::Values cq;
    cq.Set("orderBy", "created");
    cq.Set("maxResults", std::to_string(kCommentPage));
    cq.Set("startAt", std::to_string(startAt));
    cq.Set("expand", "renderedBody");
    json::Value page;
    Outcome<Response> cr =
        jiraRead(ctx, conn, api + "/rest/api/3/issue/" + *key + "/comment?" + cq.Encode(), jiraHeaders(conn), &page);
    if (!cr) return Fail(cr.error());
    Answer ca;
    ca.IsObject(page);
    int64_t pageStart = ca.Int(page, "startAt");
    int64_t total = ca.Int(page, "total");
    int64_t held = 0;
    if (const json::Value* list = ca.Array(page, "comments")) {
      for (const json::Value& c : *list) {
        held++;
        if (!ca.IsObject(c) || c.is_null()) continue;
        connectors::Comment out;
        out.ID = ca.Str(c, "id");
        if (std::optional<Person> p = personOf(ca, ca.Object(c, "author"))) out.Author = *p;
        out.Created = parseTime(ca.Str(c, "created"));
        out.BodyMd = richText(rawMember(&c, "body"), rawMember(&c, "renderedBody"));
        t.Comments.push_back(std::move(out));
      }
    }
    if (!ca.ok()) return jiraNotExpected(cr->Status);
    startAt = pageStart + held;
    if (held == 0 || startAt >= total) break;
  }
  KeepNewestComments(t.Comments, opts.MaxComments);
  Seal(t, client->Now());
  return t;
}

Outcome<std::vector<Transition>> Provider::Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  json::Value body;
  Outcome<Response> r =
      jiraRead(ctx, conn, apiOf(conn) + "/rest/api/3/issue/" + *key + "/transitions", jiraHeaders(conn), &body);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(body);
  std::vector<Transition> out;
  if (const json::Value* list = a.Array(body, "transitions")) {
    for (const json::Value& e : *list) {
      if (!a.IsObject(e) || e.is_null()) continue;
      out.push_back(Transition{a.Str(e, "id"), a.Str(e, "name"), nameOf(a, e, "to")});
    }
  }
  if (!a.ok()) return jiraNotExpected(r->Status);
  return out;
}

Outcome<> Provider::SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                              std::string_view transitionID) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  std::string_view id = TrimSpace(transitionID);
  if (id.empty()) return Fail(Kind::kInvalid, "no transition");
  return jiraSend(ctx, conn, "POST", apiOf(conn) + "/rest/api/3/issue/" + *key + "/transitions",
                  json::Value{{"transition", {{"id", std::string(id)}}}});
}

Outcome<> Provider::Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  Outcome<json::Value> doc = commentBody(body);
  if (!doc) return Fail(doc.error());
  return jiraSend(ctx, conn, "POST", apiOf(conn) + "/rest/api/3/issue/" + *key + "/comment", *doc);
}

Outcome<> Provider::EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID,
                                std::string_view body) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  Outcome<std::string> id = checkCommentID(commentID);
  if (!id) return Fail(id.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  Outcome<json::Value> doc = commentBody(body);
  if (!doc) return Fail(doc.error());
  return jiraSend(ctx, conn, "PUT", apiOf(conn) + "/rest/api/3/issue/" + *key + "/comment/" + *id, *doc);
}

Outcome<> Provider::DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                                  std::string_view commentID) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  Outcome<std::string> id = checkCommentID(commentID);
  if (!id) return Fail(id.error());
  return jiraSend(ctx, conn, "DELETE", apiOf(conn) + "/rest/api/3/issue/" + *key + "/comment/" + *id, std::nullopt);
}

Outcome<> Provider::DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                                       const std::string& path, int64_t limit) const {
  const std::string& target = att.Attachment.URL;
  if (!SameOrigin(target, apiOf(conn)) && !SameOrigin(target, siteOf(conn))) {
    return Fail(Kind::kInvalid, "the attachment is not on this Jira site");
  }
  Header h = jiraHeaders(conn);
  h.Set("Accept", "*/*");
  return ClientOf(conn)->Download(ctx, target, h, path, limit);
}

Outcome<std::vector<std::string>> Provider::States(const Context& ctx, const Conn& conn) const {
  json::Value body;
  Outcome<Response> r = jiraRead(ctx, conn, apiOf(conn) + "/rest/api/3/status", jiraHeaders(conn), &body);
  if (!r) return Fail(r.error());
  Answer a;
  std::vector<std::string> names;
  if (a.IsArray(body)) {
    for (const json::Value& s : body) {
      if (a.IsObject(s) && !s.is_null()) names.push_back(a.Str(s, "name"));
    }
  }
  if (!a.ok()) return jiraNotExpected(r->Status);
  return uniqueNames(names);
}

Outcome<int64_t> Provider::IssueID(const Context& ctx, const Conn& conn, std::string_view key) const {
  Outcome<std::string> k = checkKey(key);
  if (!k) return Fail(k.error());
  json::Value body;
  Outcome<Response> r =
      jiraRead(ctx, conn, apiOf(conn) + "/rest/api/3/issue/" + *k + "?fields=summary", jiraHeaders(conn), &body);
  if (!r) return Fail(r.error());
  int64_t id = 0;
  const json::Value* v = rawMember(&body, "id");
  bool read = v && v->is_string() && ParseInt64(v->get_ref<const std::string&>(), id);
  if (!read || id <= 0) return Fail(Kind::kServer, "Jira answered no issue id");
  return id;
}

}  // namespace keplo::connectors::jira

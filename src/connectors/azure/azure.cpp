#include "connectors/azure/azure.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/client.h"
#include "connectors/helpers.h"
#include "connectors/markup/markup.h"
#include "connectors/url.h"
#include "json/value.h"

namespace keplo::connectors::azure {

namespace {

constexpr int kPageSize = 50;
constexpr size_t kBatchSize = 200;
constexpr int kCommentPages = 25;
constexpr size_t kMaxWIQL = 32000;
constexpr size_t kMaxStateName = 128;
constexpr int kStatesItems = 50;
constexpr size_t kStatesTypes = 5;

constexpr std::string_view kMyQuery =
    "SELECT [System.Id] FROM WorkItems WHERE [System.AssignedTo] = @Me AND [System.State] NOT IN ('Closed', "
    "'Done', 'Removed') ORDER BY [System.ChangedDate] DESC";
constexpr std::string_view kAllMineQuery =
    "SELECT [System.Id] FROM WorkItems WHERE [System.AssignedTo] = @Me ORDER BY [System.ChangedDate] DESC";

const std::vector<std::string>& listFields() {
  static const std::vector<std::string> f = {"System.Id",           "System.Title",       "System.WorkItemType",
                                             "System.State",        "System.TeamProject", "System.ChangedDate",
                                             "System.IterationPath", "Microsoft.VSTS.Common.Priority"};
  return f;
}

const RE2& namePattern() {
  static const RE2* re = new RE2(R"(^[A-Za-z0-9][A-Za-z0-9_.-]{0,99}$)");
  return *re;
}
const RE2& idPattern() {
  static const RE2* re = new RE2(R"(^(?i:AB)?#?([0-9]{1,9})$)");
  return *re;
}
const RE2& webPathPattern() {
  static const RE2* re = new RE2(R"(^(.*)/([^/]+)/_workitems/edit/([0-9]{1,9})/?$)");
  return *re;
}
const RE2& linkedPattern() {
  static const RE2* re = new RE2(R"(/_apis/wit/workItems/([0-9]{1,9})$)");
  return *re;
}

std::vector<std::string> pathSegs(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string joinSegs(const std::vector<std::string>& segs) {
  std::string out;
  for (const std::string& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

bool isLegacy(std::string_view hostname) {
  return hostname.size() > kLegacyDomain.size() + 1 && hostname.ends_with(kLegacyDomain) &&
         hostname[hostname.size() - kLegacyDomain.size() - 1] == '.';
}
std::string legacyOrg(std::string_view hostname) {
  return std::string(hostname.substr(0, hostname.size() - kLegacyDomain.size() - 1));
}

bool isName(std::string_view s) { return RE2::FullMatch(s, namePattern()); }

std::string rootOf(const Conn& conn) {
  std::string_view b = conn.BaseURL;
  while (b.ends_with('/')) b.remove_suffix(1);
  return std::string(b);
}

std::string keyOf(int64_t id) { return "AB#" + std::to_string(id); }

std::unexpected<Error> notExpected(int status = 0) {
  return Fail(Kind::kServer, "the answer is not the JSON expected", status);
}

// ---- Requests ----

Header headers(const Conn& conn) {
  Header h;
  h.Set("Authorization", "Basic " + Base64Encode(":" + conn.Secret.Token, Base64::kStd));
  h.Set("Accept", "application/json");
  return h;
}

Outcome<> getJSON(const Context& ctx, const Conn& conn, std::string target, json::Value* dest) {
  Request req;
  req.URL = std::move(target);
  req.Header = headers(conn);
  Outcome<Response> r = ClientOf(conn)->JSON(ctx, req, dest);
  if (!r) return Fail(r.error());
  return {};
}

Outcome<> postRead(const Context& ctx, const Conn& conn, std::string target, const json::Value& body,
                   json::Value* dest) {
  Request req;
  req.Method = "POST";
  req.URL = std::move(target);
  req.Header = headers(conn);
  req.Header.Set("Content-Type", "application/json");
  req.Body = json::Dump(body, {json::Escape::kGoHTML});
  req.Read = true;
  Outcome<Response> r = ClientOf(conn)->Do(ctx, req);
  if (!r) return Fail(r.error());
  Result<json::Value> v = json::Parse(r->Body);
  if (!v) return Fail(Kind::kServer, "unreadable answer");
  *dest = std::move(*v);
  return {};
}

Outcome<> write(const Context& ctx, const Conn& conn, std::string method, std::string target,
                const std::optional<json::Value>& body, std::string_view contentType) {
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(target);
  req.Header = headers(conn);
  if (body) {
    req.Body = json::Dump(*body, {json::Escape::kGoHTML});
    req.Header.Set("Content-Type", contentType);
  }
  Outcome<Response> r = ClientOf(conn)->Do(ctx, req);
  if (!r) return Fail(r.error());
  return {};
}

// ---- Work items ----

struct WorkItem {
  int64_t id = 0;
  json::Value fields;     // object or null
  json::Value relations;  // array or null
  json::Value formats;    // multilineFieldsFormat: object or null
};

bool decodeItem(const json::Value& v, WorkItem& out) {
  Answer a;
  if (!a.IsObject(v) || v.is_null()) return false;
  out.id = a.Int(v, "id");
  if (const json::Value* f = a.Object(v, "fields")) out.fields = *f;
  if (const json::Value* r = a.Array(v, "relations")) out.relations = *r;
  if (const json::Value* m = a.Object(v, "multilineFieldsFormat")) out.formats = *m;
  return a.ok();
}

const json::Value* field(const WorkItem& w, std::string_view name) {
  if (!w.fields.is_object()) return nullptr;
  auto it = w.fields.find(std::string(name));
  return it == w.fields.end() ? nullptr : &*it;
}

std::string str(const WorkItem& w, std::string_view name) {
  const json::Value* v = field(w, name);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return json::Dump(*v);
  return {};
}

std::optional<Person> person(const json::Value& identity) {
  Answer a;
  std::string display = a.Str(identity, "displayName");
  std::string unique = a.Str(identity, "uniqueName");
  std::string id = a.Str(identity, "id");
  if (!a.ok() || (display.empty() && unique.empty())) return std::nullopt;
  return Person{unique.empty() ? id : unique, display.empty() ? unique : display};
}

std::optional<Person> who(const WorkItem& w, std::string_view name) {
  const json::Value* v = field(w, name);
  if (v == nullptr) return std::nullopt;
  if (v->is_object()) return person(*v);
  if (v->is_string() && !v->get<std::string>().empty()) return Person{v->get<std::string>(), v->get<std::string>()};
  return std::nullopt;
}

Time timeOf(std::string_view text) {
  if (text.empty()) return Time();
  Result<Time> t = ParseRFC3339(text);
  return t ? *t : Time();
}

std::string text(const WorkItem& w, std::string_view name) {
  std::string s = str(w, name);
  if (s.empty()) return s;
  if (w.formats.is_object()) {
    auto it = w.formats.find(std::string(name));
    if (it != w.formats.end() && it->is_string() && EqualFold(it->get<std::string>(), "markdown")) {
      return std::string(TrimSpace(s));
    }
  }
  return markup::HTMLToMarkdown(s);
}

std::string sprint(const WorkItem& w) {
  std::string path = str(w, "System.IterationPath");
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

TicketSummary summary(const std::string& root, const WorkItem& w) {
  TicketSummary s;
  s.Key = keyOf(w.id);
  s.Scope = str(w, "System.TeamProject");
  s.URL = WebURL(root, s.Scope, w.id);
  s.Title = str(w, "System.Title");
  s.Type = str(w, "System.WorkItemType");
  s.Status = str(w, "System.State");
  s.StatusCategory = Category(s.Status);
  s.Priority = str(w, "Microsoft.VSTS.Common.Priority");
  s.Updated = timeOf(str(w, "System.ChangedDate"));
  s.Sprint = sprint(w);
  return s;
}

// ---- Queries ----

Outcome<std::vector<int64_t>> wiql(const Context& ctx, const Conn& conn, std::string_view query, int64_t top) {
  json::Value result;
  std::string target = Sprintf("%s/_apis/wit/wiql?$top=%d&api-version=7.1", rootOf(conn), top);
  if (Outcome<> r = postRead(ctx, conn, target, json::Value{{"query", std::string(query)}}, &result); !r) {
    return Fail(r.error());
  }
  Answer a;
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  auto add = [&](int64_t id) {
    if (id > 0 && seen.insert(id).second) ids.push_back(id);
  };
  if (!a.IsObject(result)) return notExpected();
  if (const json::Value* items = a.Array(result, "workItems")) {
    for (const json::Value& it : *items) {
      if (a.IsObject(it)) add(a.Int(it, "id"));
    }
  }
  if (const json::Value* rels = a.Array(result, "workItemRelations")) {
    for (const json::Value& rel : *rels) {
      if (!a.IsObject(rel)) continue;
      if (const json::Value* tgt = a.Object(rel, "target")) add(a.Int(*tgt, "id"));
    }
  }
  if (!a.ok()) return notExpected();
  return ids;
}

Outcome<std::vector<WorkItem>> batch(const Context& ctx, const Conn& conn, const std::vector<int64_t>& ids,
                                     const std::vector<std::string>& fields) {
  std::map<int64_t, WorkItem> got;
  const std::string target = rootOf(conn) + "/_apis/wit/workitemsbatch?api-version=7.1";
  for (size_t i = 0; i < ids.size(); i += kBatchSize) {
    std::vector<int64_t> chunk(ids.begin() + static_cast<ptrdiff_t>(i),
                               ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), i + kBatchSize)));
    json::Value body{{"ids", chunk}, {"fields", fields}, {"errorPolicy", "omit"}};
    json::Value answer;
    if (Outcome<> r = postRead(ctx, conn, target, body, &answer); !r) return Fail(r.error());
    Answer a;
    if (!a.IsObject(answer)) return notExpected();
    if (const json::Value* value = a.Array(answer, "value")) {
      for (const json::Value& v : *value) {
        if (v.is_null()) continue;
        WorkItem w;
        if (!decodeItem(v, w)) return notExpected();
        if (w.id > 0) got[w.id] = std::move(w);
      }
    }
    if (!a.ok()) return notExpected();
  }
  std::vector<WorkItem> out;
  for (int64_t id : ids) {
    if (auto it = got.find(id); it != got.end()) out.push_back(it->second);
  }
  return out;
}

Outcome<Page<TicketSummary>> list(const Context& ctx, const Conn& conn, std::string_view query,
                                  std::string_view cursor) {
  Outcome<int64_t> skip = cursorSkip(cursor);
  if (!skip) return Fail(skip.error());
  Outcome<std::vector<int64_t>> ids = wiql(ctx, conn, query, *skip + kPageSize + 1);
  if (!ids) return Fail(ids.error());
  Page<TicketSummary> page;
  const int64_t n = static_cast<int64_t>(ids->size());
  if (*skip >= n) return page;
  const int64_t end = std::min(n, *skip + kPageSize);
  std::vector<int64_t> pageIDs(ids->begin() + *skip, ids->begin() + end);
  Outcome<std::vector<WorkItem>> items = batch(ctx, conn, pageIDs, listFields());
  if (!items) return Fail(items.error());
  const std::string root = rootOf(conn);
  for (const WorkItem& w : *items) page.Items.push_back(summary(root, w));
  if (end < n) page.Next = "skip:" + std::to_string(end);
  return page;
}

Outcome<WorkItem> item(const Context& ctx, const Conn& conn, int64_t id, std::string_view extra) {
  json::Value v;
  if (Outcome<> r = getJSON(ctx, conn, Sprintf("%s/_apis/wit/workitems/%d?%sapi-version=7.1", rootOf(conn), id, extra),
                            &v);
      !r) {
    return Fail(r.error());
  }
  WorkItem w;
  if (!decodeItem(v, w)) return notExpected();
  if (w.id == 0) w.id = id;
  return w;
}

Outcome<WorkItem> project(const Context& ctx, const Conn& conn, int64_t id) {
  Outcome<WorkItem> w =
      item(ctx, conn, id, "fields=" + url::QueryEscape("System.TeamProject,System.WorkItemType,System.State") + "&");
  if (!w) return w;
  if (str(*w, "System.TeamProject").empty()) return Fail(Kind::kServer, "the work item has no project");
  return w;
}

Outcome<std::vector<connectors::Comment>> comments(const Context& ctx, const Conn& conn, const std::string& proj,
                                                   int64_t id) {
  std::vector<connectors::Comment> out;
  std::string token;
  for (int pageNo = 0; pageNo < kCommentPages; pageNo++) {
    url::Values q;
    q.Set("$top", "200");
    q.Set("order", "asc");
    q.Set("api-version", "7.1-preview.4");
    if (!token.empty()) q.Set("continuationToken", token);
    json::Value v;
    if (Outcome<> r = getJSON(ctx, conn,
                              Sprintf("%s/%s/_apis/wit/workItems/%d/comments?%s", rootOf(conn), url::PathEscape(proj),
                                      id, q.Encode()),
                              &v);
        !r) {
      return Fail(r.error());
    }
    Answer a;
    if (!a.IsObject(v)) return notExpected();
    if (const json::Value* list = a.Array(v, "comments")) {
      for (const json::Value& c : *list) {
        if (!a.IsObject(c) || c.is_null()) continue;
        if (a.Bool(c, "isDeleted")) continue;
        connectors::Comment cm;
        int64_t cid = a.Int(c, "id");
        cm.ID = std::to_string(cid != 0 ? cid : a.Int(c, "commentId"));
        if (const json::Value* by = a.Object(c, "createdBy")) {
          if (std::optional<Person> p = person(*by)) cm.Author = *p;
        }
        cm.Created = timeOf(a.Str(c, "createdDate"));
        std::string body = a.Str(c, "text");
        cm.BodyMd = EqualFold(a.Str(c, "format"), "markdown") ? body : markup::HTMLToMarkdown(body);
        out.push_back(std::move(cm));
      }
    }
    std::string next = a.Str(v, "continuationToken");
    if (!a.ok()) return notExpected();
    if (next.empty() || next == token) break;
    token = next;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const connectors::Comment& x, const connectors::Comment& y) { return x.Created < y.Created; });
  return out;
}

Outcome<std::vector<std::string>> typeStates(const Context& ctx, const Conn& conn, const std::string& proj,
                                             const std::string& type) {
  json::Value v;
  if (Outcome<> r = getJSON(ctx, conn,
                            Sprintf("%s/%s/_apis/wit/workitemtypes/%s/states?api-version=7.1", rootOf(conn),
                                    url::PathEscape(proj), url::PathEscape(type)),
                            &v);
      !r) {
    return Fail(r.error());
  }
  Answer a;
  std::vector<std::string> names;
  if (!a.IsObject(v)) return notExpected();
  if (const json::Value* value = a.Array(v, "value")) {
    for (const json::Value& s : *value) {
      if (a.IsObject(s)) names.push_back(a.Str(s, "name"));
    }
  }
  if (!a.ok()) return notExpected();
  return names;
}

Outcome<std::string> commentBase(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID) {
  Outcome<int64_t> id = workItemID(ref.Key);
  if (!id) return Fail(id.error());
  int64_t cid = 0;
  if (!ParseInt64(TrimSpace(commentID), cid) || cid <= 0) {
    return Fail(Kind::kInvalid, "not an Azure DevOps comment id");
  }
  Outcome<WorkItem> w = project(ctx, conn, *id);
  if (!w) return Fail(w.error());
  return Sprintf("%s/%s/_apis/wit/workItems/%d/comments/%d", rootOf(conn),
                 url::PathEscape(str(*w, "System.TeamProject")), *id, cid);
}

std::string linkName(const json::Value& rel) {
  Answer a;
  if (const json::Value* attrs = a.Object(rel, "attributes")) {
    if (const json::Value* n = a.Member(*attrs, "name"); n && n->is_string() && !n->get<std::string>().empty()) {
      return ToLower(n->get<std::string>());
    }
  }
  std::string r = a.Str(rel, "rel");
  size_t dot = r.rfind('.');
  return ToLower(dot == std::string::npos ? r : r.substr(dot + 1));
}

}  // namespace

// ---- Package functions ----

Outcome<std::string> Base(std::string_view typed) {
  std::string_view t = TrimSpace(typed);
  if (t.empty()) return Fail(Kind::kInvalid, "enter the Azure DevOps organization");
  if (isName(t) && t.find('.') == std::string_view::npos) return Sprintf("https://%s/%s", kCloudHost, t);
  Outcome<std::string> checked = CheckBaseURL(t);
  if (!checked) return Fail(checked.error());
  auto u = url::Parse(*checked);
  if (!u) return Fail(Kind::kInvalid, "not a URL");
  const std::string host = ToLowerASCII(u->Hostname());
  const std::vector<std::string> segs = pathSegs(u->Path);
  if (host == kCloudHost) {
    if (segs.empty() || segs[0].starts_with('_') || !isName(segs[0])) {
      return Fail(Kind::kInvalid, "the address has no organization");
    }
    return Sprintf("https://%s/%s", kCloudHost, segs[0]);
  }
  if (isLegacy(host)) {
    std::string org = legacyOrg(host);
    if (!isName(org) || org.find('.') != std::string::npos) {
      return Fail(Kind::kInvalid, "the address has no organization");
    }
    return Sprintf("https://%s/%s", kCloudHost, org);
  }
  std::vector<std::string> kept;
  for (const std::string& s : segs) {
    if (s.starts_with('_')) break;
    kept.push_back(url::PathEscape(s));
  }
  std::string out = u->Scheme + "://" + u->Host;
  if (!kept.empty()) out += "/" + joinSegs(kept);
  return out;
}

std::string OrgHost(std::string_view address) {
  auto u = url::Parse(TrimSpace(address));
  if (!u || u->Host.empty()) return {};
  const std::string host = ToLowerASCII(u->Host);
  const std::string hostname = ToLowerASCII(u->Hostname());
  const std::vector<std::string> segs = pathSegs(u->Path);
  if (isLegacy(hostname)) return Sprintf("%s/%s", kCloudHost, legacyOrg(hostname));
  if (hostname == kCloudHost) {
    return segs.empty() ? std::string(kCloudHost) : Sprintf("%s/%s", kCloudHost, ToLower(segs[0]));
  }
  return segs.empty() ? host : ToLower(host + "/" + joinSegs(segs));
}

Outcome<std::string> WIQL(std::string_view typed) {
  static const RE2* selectRe = new RE2(R"((?is)^\s*select\b)");
  static const RE2* whereRe = new RE2(R"((?is)^\s*where\b)");
  std::string q(TrimSpace(typed));
  if (q.empty()) return Fail(Kind::kInvalid, "empty query");
  if (!RE2::PartialMatch(q, *selectRe)) {
    RE2::Replace(&q, *whereRe, "");
    q = "SELECT [System.Id] FROM WorkItems WHERE " + std::string(TrimSpace(q));
  }
  if (q.size() > kMaxWIQL) return Fail(Kind::kInvalid, "a WIQL query has at most 32 000 characters");
  return q;
}

std::string Category(std::string_view state) {
  const std::string s = ToLower(state);
  for (std::string_view v : {"doing", "active", "resolved", "committed", "in review", "in progress"}) {
    if (s == v) return "inProgress";
  }
  for (std::string_view v : {"done", "closed", "removed", "completed", "cut"}) {
    if (s == v) return "done";
  }
  return "todo";
}

std::string WebURL(std::string_view root, std::string_view proj, int64_t id) {
  while (root.ends_with('/')) root.remove_suffix(1);
  return Sprintf("%s/%s/_workitems/edit/%d", root, url::PathEscape(proj), id);
}

Outcome<int64_t> workItemID(std::string_view key) {
  std::string digits;
  int64_t n = 0;
  if (!RE2::FullMatch(TrimSpace(key), idPattern(), &digits) || !ParseInt64(digits, n) || n == 0) {
    return Fail(Kind::kInvalid, "not an Azure DevOps work item id");
  }
  return n;
}

Outcome<int64_t> cursorSkip(std::string_view cursor) {
  if (cursor.empty()) return 0;
  int64_t n = 0;
  if (!cursor.starts_with("skip:")) return Fail(Kind::kInvalid, "foreign cursor");
  std::string_view rest = cursor.substr(5);
  if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos || !ParseInt64(rest, n)) {
    return Fail(Kind::kInvalid, "foreign cursor");
  }
  return n;
}

std::string mimeOf(std::string_view name) {
  size_t dot = name.rfind('.');
  const std::string ext = ToLowerASCII(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "pdf") return "application/pdf";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "txt" || ext == "log") return "text/plain";
  return "application/octet-stream";
}

// ---- Provider ----

Caps Provider::Capabilities() const {
  Caps c;
  c.Search = c.MyIssues = c.Comments = c.Attachments = c.Transitions = c.Labels = c.WriteComment = c.SetStatus =
      c.EditOwnComments = true;
  return c;
}

std::optional<Ref> Provider::ParseRef(std::string_view typed) const {
  std::string_view t = TrimSpace(typed);
  std::string digits;
  if (t.find('#') != std::string_view::npos && RE2::FullMatch(t, idPattern(), &digits)) {
    int64_t n = 0;
    if (!ParseInt64(digits, n) || n == 0) return std::nullopt;
    return Ref{keyOf(n), ""};
  }
  auto u = url::Parse(t);
  if (!u || (u->Scheme != "https" && u->Scheme != "http") || u->Host.empty()) return std::nullopt;
  std::string prefix, proj, number;
  if (!RE2::FullMatch(u->Path, webPathPattern(), &prefix, &proj, &number)) return std::nullopt;
  int64_t n = 0;
  if (proj.starts_with('_') || !ParseInt64(number, n) || n == 0) return std::nullopt;
  std::vector<std::string> segs = pathSegs(prefix);
  const std::string hostname = ToLowerASCII(u->Hostname());
  if (hostname == kCloudHost) {
    if (segs.size() != 1) return std::nullopt;
  } else if (isLegacy(hostname)) {
    if (segs.size() > 1) return std::nullopt;
    segs.clear();
  }
  std::string org = u->Scheme + "://" + u->Host;
  if (!segs.empty()) org += "/" + joinSegs(segs);
  return Ref{keyOf(n), OrgHost(org)};
}

Outcome<Account> Provider::Test(const Context& ctx, const Conn& conn) const {
  if (conn.BaseURL.empty()) return Fail(Kind::kInvalid, "no Azure DevOps organization");
  json::Value v;
  if (Outcome<> r = getJSON(ctx, conn, rootOf(conn) + "/_apis/connectionData", &v); !r) return Fail(r.error());
  Answer a;
  Account acc;
  const json::Value* user = a.IsObject(v) ? a.Object(v, "authenticatedUser") : nullptr;
  std::string display;
  if (user) {
    acc.ID = a.Str(*user, "id");
    display = a.Str(*user, "providerDisplayName");
    if (const json::Value* props = a.Object(*user, "properties")) {
      if (const json::Value* account = a.Object(*props, "Account")) acc.Login = a.Str(*account, "$value");
    }
  }
  if (!a.ok()) return notExpected();
  if (acc.ID.empty()) return Fail(Kind::kWrongSite, "the answer has no user");
  if (Outcome<std::vector<int64_t>> probe = wiql(ctx, conn, kMyQuery, 1); !probe) return Fail(probe.error());
  acc.Name = display.empty() ? acc.Login : display;
  acc.Site = OrgHost(rootOf(conn));
  return acc;
}

Outcome<Page<TicketSummary>> Provider::MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const {
  return list(ctx, conn, kMyQuery, cursor);
}

Outcome<Page<TicketSummary>> Provider::Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                              std::string_view cursor) const {
  Outcome<std::string> q = WIQL(query.Query);
  if (!q) return Fail(q.error());
  return list(ctx, conn, *q, cursor);
}

Outcome<Ticket> Provider::Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const {
  Outcome<int64_t> id = workItemID(ref.Key);
  if (!id) return Fail(id.error());
  Outcome<WorkItem> w = item(ctx, conn, *id, "$expand=all&");
  if (!w) return Fail(w.error());
  const std::string root = rootOf(conn);

  Ticket t;
  t.Provider = "azure";
  const TicketSummary s = summary(root, *w);
  t.Key = s.Key;
  t.URL = s.URL;
  t.Title = s.Title;
  t.Type = s.Type;
  t.Status = s.Status;
  t.StatusCategory = s.StatusCategory;
  t.Priority = s.Priority;
  t.Updated = s.Updated;
  t.Scope = s.Scope;
  t.Sprint = s.Sprint;
  t.Created = timeOf(str(*w, "System.CreatedDate"));
  std::vector<std::string> labels;
  const std::string tagText = str(*w, "System.Tags");
  std::string_view tags = tagText;
  while (!tags.empty()) {
    size_t semi = tags.find(';');
    std::string_view part = TrimSpace(tags.substr(0, semi));
    if (!part.empty()) labels.emplace_back(part);
    if (semi == std::string_view::npos) break;
    tags.remove_prefix(semi + 1);
  }
  t.Labels = json::List<std::string>(std::move(labels));
  t.Assignee = who(*w, "System.AssignedTo");
  t.Reporter = who(*w, "System.CreatedBy");
  t.BodyMd = text(*w, "System.Description");
  if (std::string repro = text(*w, "Microsoft.VSTS.TCM.ReproSteps"); !repro.empty()) {
    if (!t.BodyMd.empty()) t.BodyMd += "\n\n";
    t.BodyMd += "Repro steps:\n\n" + repro;
  }
  t.Acceptance = text(*w, "Microsoft.VSTS.Common.AcceptanceCriteria");

  struct Linked {
    int64_t id;
    std::string typ;
  };
  std::vector<Linked> linked;
  std::vector<Attachment> attachments;
  if (w->relations.is_array()) {
    Answer a;
    for (const json::Value& rel : w->relations) {
      if (!a.IsObject(rel) || rel.is_null()) continue;
      const std::string relName = a.Str(rel, "rel");
      const std::string target = a.Str(rel, "url");
      if (relName == "AttachedFile") {
        if (!SameOrigin(target, root) || target.find("/_apis/wit/attachments/") == std::string::npos) continue;
        Attachment att;
        std::string_view noQuery = std::string_view(target).substr(0, target.find('?'));
        att.ID = std::string(noQuery.substr(noQuery.rfind('/') + 1));
        if (const json::Value* attrs = a.Object(rel, "attributes")) {
          if (auto n = attrs->find("name"); n != attrs->end() && n->is_string()) att.Name = n->get<std::string>();
          if (auto size = attrs->find("resourceSize"); size != attrs->end() && size->is_number()) {
            att.Bytes = size->get<int64_t>();
          }
        }
        att.Mime = mimeOf(att.Name);
        att.URL = target;
        attachments.push_back(std::move(att));
        continue;
      }
      std::string digits;
      if (!RE2::PartialMatch(target, linkedPattern(), &digits)) continue;
      int64_t n = 0;
      if (!ParseInt64(digits, n)) continue;
      std::string typ = relName == "System.LinkTypes.Hierarchy-Forward"   ? "child"
                        : relName == "System.LinkTypes.Hierarchy-Reverse" ? "parent"
                                                                          : linkName(rel);
      linked.push_back(Linked{n, std::move(typ)});
    }
    if (!a.ok()) return notExpected();
  }
  t.Attachments = json::List<Attachment>(std::move(attachments));
  if (!linked.empty()) {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < linked.size() && i < kBatchSize; i++) ids.push_back(linked[i].id);
    Outcome<std::vector<WorkItem>> got = batch(ctx, conn, ids, {"System.Id", "System.Title", "System.State"});
    if (!got) return Fail(got.error());
    std::map<int64_t, const WorkItem*> byID;
    for (const WorkItem& g : *got) byID.emplace(g.id, &g);
    for (const Linked& l : linked) {
      auto it = byID.find(l.id);
      if (it == byID.end()) continue;
      Link link{keyOf(l.id), str(*it->second, "System.Title"), str(*it->second, "System.State"), l.typ};
      if (l.typ == "child") {
        t.Subtasks.push_back(std::move(link));
      } else if (l.typ == "parent") {
        if (!t.Parent) t.Parent = std::move(link);
      } else {
        t.Links.push_back(std::move(link));
      }
    }
  }
  if (!t.Scope.empty()) {
    Outcome<std::vector<connectors::Comment>> cs = comments(ctx, conn, t.Scope, *id);
    if (!cs) return Fail(cs.error());
    t.Comments = json::List<connectors::Comment>(std::move(*cs));
  }
  KeepNewestComments(t.Comments, opts.MaxComments);
  Seal(t, ClientOf(conn)->Now());
  return t;
}

Outcome<> Provider::Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const {
  Outcome<int64_t> id = workItemID(ref.Key);
  if (!id) return Fail(id.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  Outcome<WorkItem> w = project(ctx, conn, *id);
  if (!w) return Fail(w.error());
  return write(ctx, conn, "POST",
               Sprintf("%s/%s/_apis/wit/workItems/%d/comments?format=markdown&api-version=7.2-preview.4", rootOf(conn),
                       url::PathEscape(str(*w, "System.TeamProject")), *id),
               json::Value{{"text", std::string(body)}}, "application/json");
}

Outcome<> Provider::EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID,
                                std::string_view body) const {
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  Outcome<std::string> base = commentBase(ctx, conn, ref, commentID);
  if (!base) return Fail(base.error());
  return write(ctx, conn, "PATCH", *base + "?format=markdown&api-version=7.2-preview.4",
               json::Value{{"text", std::string(body)}}, "application/json");
}

Outcome<> Provider::DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                                  std::string_view commentID) const {
  Outcome<std::string> base = commentBase(ctx, conn, ref, commentID);
  if (!base) return Fail(base.error());
  return write(ctx, conn, "DELETE", *base + "?api-version=7.1-preview.4", std::nullopt, "");
}

Outcome<std::vector<Transition>> Provider::Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const {
  Outcome<int64_t> id = workItemID(ref.Key);
  if (!id) return Fail(id.error());
  Outcome<WorkItem> w = project(ctx, conn, *id);
  if (!w) return Fail(w.error());
  Outcome<std::vector<std::string>> names =
      typeStates(ctx, conn, str(*w, "System.TeamProject"), str(*w, "System.WorkItemType"));
  if (!names) return Fail(names.error());
  const std::string current = str(*w, "System.State");
  std::vector<Transition> out;
  for (const std::string& n : *names) {
    if (n.empty() || EqualFold(n, current)) continue;
    out.push_back(Transition{n, n, n});
  }
  return out;
}

Outcome<> Provider::SetStatus(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view to) const {
  Outcome<int64_t> id = workItemID(ref.Key);
  if (!id) return Fail(id.error());
  std::string_view name = TrimSpace(to);
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos || name.size() > kMaxStateName) {
    return Fail(Kind::kInvalid, "an Azure DevOps state name");
  }
  json::Value patch = json::Value::array(
      {json::Value{{"op", "add"}, {"path", "/fields/System.State"}, {"value", std::string(name)}}});
  return write(ctx, conn, "PATCH", Sprintf("%s/_apis/wit/workitems/%d?api-version=7.1", rootOf(conn), *id), patch,
               "application/json-patch+json");
}

Outcome<std::vector<std::string>> Provider::States(const Context& ctx, const Conn& conn) const {
  Outcome<std::vector<int64_t>> ids = wiql(ctx, conn, kAllMineQuery, kStatesItems);
  if (!ids) return Fail(ids.error());
  if (ids->size() > static_cast<size_t>(kStatesItems)) ids->resize(kStatesItems);
  std::vector<std::string> out;
  if (ids->empty()) return out;
  Outcome<std::vector<WorkItem>> items = batch(ctx, conn, *ids, {"System.Id", "System.TeamProject", "System.WorkItemType"});
  if (!items) return Fail(items.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  std::set<std::pair<std::string, std::string>> seenPairs;
  for (const WorkItem& w : *items) {
    std::pair<std::string, std::string> p{str(w, "System.TeamProject"), str(w, "System.WorkItemType")};
    if (pairs.size() >= kStatesTypes) break;
    if (seenPairs.insert(p).second) pairs.push_back(std::move(p));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& [proj, type] : pairs) {
    Outcome<std::vector<std::string>> names = typeStates(ctx, conn, proj, type);
    if (!names) return Fail(names.error());
    for (const std::string& n : *names) {
      if (!n.empty() && seen.insert(n).second) out.push_back(n);
    }
  }
  return out;
}

Outcome<> Provider::DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                                       const std::string& path, int64_t limit) const {
  std::string target = att.Attachment.URL;
  if (!SameOrigin(target, rootOf(conn)) || target.find("/_apis/wit/attachments/") == std::string::npos) {
    return Fail(Kind::kInvalid, "the attachment is not in this organization");
  }
  if (target.find("api-version=") == std::string::npos) {
    target += target.find('?') != std::string::npos ? "&" : "?";
    target += "api-version=7.1";
  }
  Header h = headers(conn);
  h.Set("Accept", "application/octet-stream");
  return ClientOf(conn)->Download(ctx, target, h, path, limit);
}

}  // namespace keplo::connectors::azure

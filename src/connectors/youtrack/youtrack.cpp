#include "connectors/youtrack/youtrack.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/client.h"
#include "connectors/helpers.h"
#include "connectors/url.h"

namespace keplo::connectors::youtrack {

namespace {

constexpr int kListPage = 50;
constexpr int kCommentPage = 100;
constexpr int kMaxCommentOffset = 5000;
constexpr int kMaxBundles = 100;
constexpr size_t kMaxStateName = 100;

constexpr std::string_view kMyIssuesQuery = "for: me #Unresolved sort by: updated desc";
constexpr std::string_view kListFields =
    "idReadable,summary,created,updated,resolved,project(shortName),"
    "customFields(name,projectCustomField(field(name)),value(name,login,fullName,isResolved))";
constexpr std::string_view kIssueExtraFields =
    ",description,reporter(login,fullName),tags(name),attachments(id,name,size,mimeType,url),"
    "links(direction,linkType(name,sourceToTarget,targetToSource),issues(idReadable,summary,resolved))";
constexpr std::string_view kCommentFields = "id,text,created,deleted,author(login,fullName)";
constexpr std::string_view kBundleFields = "values(name,isResolved,ordinal)";

const RE2& ytKeyPattern() {
  static const RE2* re = new RE2("^([A-Za-z][A-Za-z0-9_]{0,49})-([0-9]{1,9})$");
  return *re;
}
const RE2& ytLinkPattern() {
  static const RE2* re = new RE2("/issue/([A-Za-z][A-Za-z0-9_]{0,49}-[0-9]{1,9})(?:/[^/]*)?/?$");
  return *re;
}

std::string ytTrimRight(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string addressOf(const Conn& conn) { return ytTrimRight(conn.BaseURL); }
std::string ytAPI(const Conn& conn) { return addressOf(conn) + "/api"; }

Header ytHeaders(const Conn& conn) {
  Header h;
  h.Set("Authorization", "Bearer " + conn.Secret.Token);
  h.Set("Accept", "application/json");
  return h;
}

std::unexpected<Error> ytNotExpected(int status) {
  return Fail(Kind::kServer, "the answer is not the JSON expected", status);
}

Outcome<std::string> checkKey(std::string_view key) {
  std::string project, number;
  if (!RE2::FullMatch(TrimSpace(key), ytKeyPattern(), &project, &number)) {
    return Fail(Kind::kInvalid, "not a YouTrack issue id");
  }
  return ToUpperASCII(project) + "-" + number;
}

Outcome<std::string> commentURL(const Conn& conn, std::string_view key, std::string_view commentID) {
  Outcome<std::string> k = checkKey(key);
  if (!k) return Fail(k.error());
  std::string_view id = TrimSpace(commentID);
  if (id.empty() || id.find_first_of("/?#") != std::string_view::npos) {
    return Fail(Kind::kInvalid, "not a YouTrack comment id");
  }
  return ytAPI(conn) + "/issues/" + url::PathEscape(*k) + "/comments/" + url::PathEscape(id);
}

Outcome<Response> ytRead(const Context& ctx, const Conn& conn, std::string target, json::Value* dest) {
  Request req;
  req.URL = std::move(target);
  req.Header = ytHeaders(conn);
  req.Read = true;
  return ClientOf(conn)->JSON(ctx, req, dest);
}

Outcome<> ytSend(const Context& ctx, const Conn& conn, std::string method, std::string target,
                 const std::optional<json::Value>& body) {
  return SendJSON(ctx, conn, std::move(method), std::move(target), ytHeaders(conn), body);
}

const json::Value* ytMember(const json::Value* o, std::string_view key) {
  if (!o || !o->is_object()) return nullptr;
  auto it = o->find(key);
  return it == o->end() || it->is_null() ? nullptr : &*it;
}

std::string strOf(const json::Value* o, std::string_view key) {
  const json::Value* v = ytMember(o, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The name of a custom field: its own, else its project field's.
std::string fieldName(const json::Value& cf) {
  std::string name = strOf(&cf, "name");
  if (!name.empty()) return name;
  return strOf(ytMember(ytMember(&cf, "projectCustomField"), "field"), "name");
}

// The first custom field whose name is any of the wanted ones (case ignored).
const json::Value* field(const json::Value& issue, std::initializer_list<std::string_view> names) {
  const json::Value* list = ytMember(&issue, "customFields");
  if (!list || !list->is_array()) return nullptr;
  for (const json::Value& cf : *list) {
    if (!cf.is_object()) continue;
    std::string n = fieldName(cf);
    for (std::string_view want : names) {
      if (EqualFold(n, want)) return &cf;
    }
  }
  return nullptr;
}

std::string plain(const json::Value& issue, std::initializer_list<std::string_view> names) {
  const json::Value* cf = field(issue, names);
  if (!cf) return {};
  std::vector<FieldValue> v = fieldValues(ytMember(cf, "value"));
  return v.empty() ? std::string() : v.front().name;
}

// One object as a field value: members of the wrong type fail it whole.
bool decodeValue(const json::Value& o, FieldValue& out) {
  if (o.is_null()) return true;
  if (!o.is_object()) return false;
  bool ok = true;
  auto str = [&](std::string_view key, std::string& dest) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return;
    if (it->is_string()) {
      dest = it->get<std::string>();
    } else {
      ok = false;
    }
  };
  str("name", out.name);
  str("login", out.login);
  str("fullName", out.fullName);
  if (auto it = o.find("isResolved"); it != o.end() && !it->is_null()) {
    if (it->is_boolean()) {
      out.isResolved = it->get<bool>();
    } else {
      ok = false;
    }
  }
  return ok;
}

std::optional<Person> personOfUser(const json::Value* user) {
  if (!user || !user->is_object()) return std::nullopt;
  std::string login = strOf(user, "login");
  std::string fullName = strOf(user, "fullName");
  std::string name = strOf(user, "name");
  if (login.empty() && fullName.empty() && name.empty()) return std::nullopt;
  return Person{login, !fullName.empty() ? fullName : !name.empty() ? name : login};
}

std::string scopeOf(const json::Value& issue) {
  std::string shortName = strOf(ytMember(&issue, "project"), "shortName");
  if (!shortName.empty()) return shortName;
  std::string id = strOf(&issue, "idReadable");
  return id.substr(0, id.find('-'));
}

Time msTime(const json::Value* v) {
  if (!v) return Time();
  if (v->is_number_integer()) return Time::FromUnixMilliOrZero(v->get<int64_t>());
  return Time();
}

// The shape check a typed decode of an issue record makes: members of the
// wrong JSON type spoil the answer.
bool issueShapeOK(const json::Value& issue) {
  Answer a;
  if (!a.IsObject(issue)) return false;
  a.Str(issue, "idReadable");
  a.Str(issue, "summary");
  a.Str(issue, "description");
  a.Int(issue, "created");
  a.Int(issue, "updated");
  a.Int(issue, "resolved");
  if (const json::Value* p = a.Object(issue, "project")) a.Str(*p, "shortName");
  for (std::string_view list : {"customFields", "tags", "attachments", "links"}) {
    if (const json::Value* l = a.Array(issue, list)) {
      for (const json::Value& e : *l) a.IsObject(e);
    }
  }
  if (const json::Value* atts = a.Array(issue, "attachments")) {
    for (const json::Value& at : *atts) {
      a.Str(at, "id");
      a.Str(at, "name");
      a.Int(at, "size");
      a.Str(at, "mimeType");
      a.Str(at, "url");
    }
  }
  return a.ok();
}

Link linkIssue(const json::Value& i, const std::string& type) {
  return Link{strOf(&i, "idReadable"), strOf(&i, "summary"), ytMember(&i, "resolved") ? "Resolved" : "", type};
}

TicketSummary summaryOf(const Conn& conn, const json::Value& issue) {
  TicketSummary s;
  s.Key = strOf(&issue, "idReadable");
  s.URL = addressOf(conn) + "/issue/" + s.Key;
  s.Title = strOf(&issue, "summary");
  s.Type = plain(issue, {"Type"});
  StatusPair st = statusOf(issue);
  s.Status = st.status;
  s.StatusCategory = st.category;
  s.Priority = plain(issue, {"Priority"});
  s.Updated = msTime(ytMember(&issue, "updated"));
  s.Scope = scopeOf(issue);
  s.Sprint = plain(issue, {"Sprint", "Sprints"});
  return s;
}

Outcome<int64_t> cursorSkip(std::string_view cursor) {
  if (cursor.empty()) return 0;
  int64_t n = -1;
  if (!cursor.starts_with("skip:")) return Fail(Kind::kInvalid, "foreign cursor");
  std::string_view digits = cursor.substr(5);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !ParseInt64(digits, n)) {
    return Fail(Kind::kInvalid, "foreign cursor");
  }
  return n;
}

Outcome<Page<TicketSummary>> list(const Context& ctx, const Conn& conn, std::string_view query,
                                  std::string_view cursor) {
  Outcome<int64_t> skip = cursorSkip(cursor);
  if (!skip) return Fail(skip.error());
  url::Values q;
  q.Set("query", query);
  q.Set("fields", kListFields);
  q.Set("$top", std::to_string(kListPage));
  q.Set("$skip", std::to_string(*skip));
  json::Value body;
  Outcome<Response> r = ytRead(ctx, conn, ytAPI(conn) + "/issues?" + q.Encode(), &body);
  if (!r) return Fail(r.error());
  if (!body.is_array() && !body.is_null()) return ytNotExpected(r->Status);
  Page<TicketSummary> page;
  size_t count = 0;
  if (body.is_array()) {
    for (const json::Value& issue : body) {
      if (!issueShapeOK(issue)) return ytNotExpected(r->Status);
      count++;
      if (issue.is_object()) page.Items.push_back(summaryOf(conn, issue));
    }
  }
  if (count == size_t(kListPage)) page.Next = "skip:" + std::to_string(*skip + kListPage);
  return page;
}

}  // namespace

std::vector<FieldValue> fieldValues(const json::Value* raw) {
  std::vector<FieldValue> out;
  if (!raw || raw->is_null()) return out;
  if (raw->is_array()) {
    // A list that fails part-way keeps what was read: each entry keeps the
    // members that decoded, and an entry that is no object stays empty.
    for (const json::Value& e : *raw) {
      FieldValue v;
      decodeValue(e, v);
      out.push_back(std::move(v));
    }
    return out;
  }
  if (raw->is_object()) {
    FieldValue v;
    if (decodeValue(*raw, v)) out.push_back(std::move(v));
    return out;
  }
  FieldValue v;
  if (raw->is_string()) {
    v.name = raw->get<std::string>();
  } else if (raw->is_boolean()) {
    v.name = raw->get<bool>() ? "true" : "false";
  } else if (raw->is_number()) {
    v.name = FormatFloat(raw->get<double>(), 'g', -1);
  } else {
    return out;
  }
  out.push_back(std::move(v));
  return out;
}

bool inProgress(std::string_view status) {
  std::string s = ToLower(status);
  return s.find("progress") != std::string::npos || s.find("review") != std::string::npos || s == "in work" ||
         s == "doing";
}

StatusPair statusOf(const json::Value& issue) {
  const json::Value* sf = field(issue, {"State", "Status", "Stage"});
  std::vector<FieldValue> values;
  if (sf) {
    values = fieldValues(ytMember(sf, "value"));
  } else if (const json::Value* list = ytMember(&issue, "customFields"); list && list->is_array()) {
    for (const json::Value& cf : *list) {
      if (!cf.is_object()) continue;
      std::vector<FieldValue> v = fieldValues(ytMember(&cf, "value"));
      if (v.size() == 1 && v.front().isResolved.has_value()) {
        values = std::move(v);
        break;
      }
    }
  }
  bool resolved = ytMember(&issue, "resolved") != nullptr ||
                  (!values.empty() && values.front().isResolved.value_or(false));
  StatusPair out;
  out.status = values.empty() ? std::string() : values.front().name;
  out.category = resolved ? "done" : inProgress(out.status) ? "inProgress" : "todo";
  return out;
}

std::string resolve(std::string_view baseURL, std::string_view target) {
  if (target.empty()) return {};
  const std::string base = ytTrimRight(baseURL);
  auto b = url::Parse(base + "/");
  if (!b) return {};
  auto r = b->ParseRef(target);
  if (!r) return {};
  std::string out = r->String();
  return SameOrigin(base, out) ? out : std::string();
}

Outcome<std::string> Base(std::string_view typed) {
  std::string_view t = TrimSpace(typed);
  if (t.empty()) return Fail(Kind::kInvalid, "enter the YouTrack address");
  Outcome<std::string> checked = CheckBaseURL(t);
  if (!checked) return Fail(checked.error());
  std::string out = std::move(*checked);
  if (out.ends_with("/api")) out.resize(out.size() - 4);
  return out;
}

Caps Provider::Capabilities() const { return Caps{true, true, true, true, true, true, true, true, true}; }

std::optional<Ref> Provider::ParseRef(std::string_view text) const {
  std::string_view t = TrimSpace(text);
  std::string project, number;
  if (RE2::FullMatch(t, ytKeyPattern(), &project, &number)) return Ref{ToUpperASCII(project) + "-" + number, ""};
  auto u = url::Parse(t);
  if (!u || (u->Scheme != "https" && u->Scheme != "http") || u->Host.empty()) return std::nullopt;
  std::string host = ToLowerASCII(u->Hostname());
  if (host.ends_with(".atlassian.net") || host == "atlassian.net" || host == "linear.app") return std::nullopt;
  std::string key;
  if (!RE2::PartialMatch(u->Path, ytLinkPattern(), &key)) return std::nullopt;
  return Ref{ToUpperASCII(key), ToLowerASCII(u->Host)};
}

Outcome<Account> Provider::Test(const Context& ctx, const Conn& conn) const {
  if (conn.BaseURL.empty()) return Fail(Kind::kInvalid, "no YouTrack address");
  json::Value user;
  Outcome<Response> r = ytRead(ctx, conn, ytAPI(conn) + "/users/me?fields=id,login,fullName,email", &user);
  if (!r) return Fail(r.error());
  Answer a;
  a.IsObject(user);
  std::string id = a.Str(user, "id");
  std::string login = a.Str(user, "login");
  std::string fullName = a.Str(user, "fullName");
  a.Str(user, "email");
  if (!a.ok()) return ytNotExpected(r->Status);
  if (login.empty()) return Fail(Kind::kWrongSite, "the answer has no login");
  Account acc;
  acc.ID = id;
  acc.Name = fullName.empty() ? login : fullName;
  acc.Login = login;
  if (auto u = url::Parse(addressOf(conn))) acc.Site = u->Host;
  return acc;
}

Outcome<Page<TicketSummary>> Provider::MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const {
  return list(ctx, conn, kMyIssuesQuery, cursor);
}

Outcome<Page<TicketSummary>> Provider::Search(const Context& ctx, const Conn& conn, const SavedQuery& query,
                                              std::string_view cursor) const {
  std::string_view q = TrimSpace(query.Query);
  if (q.empty()) return Fail(Kind::kInvalid, "empty query");
  return list(ctx, conn, q, cursor);
}

Outcome<Ticket> Provider::Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  const std::string issueURL = ytAPI(conn) + "/issues/" + url::PathEscape(*key);
  std::shared_ptr<Client> client = ClientOf(conn);
  json::Value issue;
  Outcome<Response> r =
      ytRead(ctx, conn, issueURL + "?fields=" + url::QueryEscape(std::string(kListFields) + std::string(kIssueExtraFields)),
             &issue);
  if (!r) return Fail(r.error());
  if (!issueShapeOK(issue) || issue.is_null()) return ytNotExpected(r->Status);

  if (strOf(&issue, "idReadable").empty()) issue["idReadable"] = *key;

  Ticket t;
  t.Provider = "youtrack";
  t.Key = strOf(&issue, "idReadable");
  t.URL = addressOf(conn) + "/issue/" + t.Key;
  t.Title = strOf(&issue, "summary");
  t.Type = plain(issue, {"Type"});
  t.Priority = plain(issue, {"Priority"});
  t.Sprint = plain(issue, {"Sprint", "Sprints"});
  StatusPair st = statusOf(issue);
  t.Status = st.status;
  t.StatusCategory = st.category;
  t.BodyMd = strOf(&issue, "description");
  t.Reporter = personOfUser(ytMember(&issue, "reporter"));
  if (const json::Value* af = field(issue, {"Assignee"})) {
    std::vector<FieldValue> v = fieldValues(ytMember(af, "value"));
    if (!v.empty()) {
      json::Value u{{"login", v.front().login}, {"fullName", v.front().fullName}, {"name", v.front().name}};
      t.Assignee = personOfUser(&u);
    }
  }
  t.Scope = scopeOf(issue);
  t.Created = msTime(ytMember(&issue, "created"));
  t.Updated = msTime(ytMember(&issue, "updated"));
  std::vector<std::string> labels;
  if (const json::Value* tags = ytMember(&issue, "tags"); tags && tags->is_array()) {
    for (const json::Value& tag : *tags) labels.push_back(strOf(&tag, "name"));
  }
  t.Labels = json::List<std::string>(std::move(labels));
  if (const json::Value* atts = ytMember(&issue, "attachments"); atts && atts->is_array()) {
    for (const json::Value& at : *atts) {
      std::string where = resolve(conn.BaseURL, strOf(&at, "url"));
      if (where.empty()) continue;
      const json::Value* size = ytMember(&at, "size");
      t.Attachments.push_back(Attachment{strOf(&at, "id"), strOf(&at, "name"), strOf(&at, "mimeType"),
                                         size && size->is_number_integer() ? size->get<int64_t>() : 0, where});
    }
  }
  if (const json::Value* links = ytMember(&issue, "links"); links && links->is_array()) {
    for (const json::Value& l : *links) {
      const json::Value* type = ytMember(&l, "linkType");
      if (!type) continue;
      std::string text;
      if (EqualFold(strOf(&l, "direction"), "INWARD")) text = strOf(type, "targetToSource");
      if (text.empty()) text = strOf(type, "sourceToTarget");
      if (text.empty()) text = strOf(type, "name");
      if (const json::Value* issues = ytMember(&l, "issues"); issues && issues->is_array()) {
        for (const json::Value& i : *issues) t.Links.push_back(linkIssue(i, text));
      }
    }
  }

  for (int64_t skip = 0; skip < kMaxCommentOffset; skip += kCommentPage) {
    url::Values q;
    q.Set("fields", kCommentFields);
    q.Set("$top", std::to_string(kCommentPage));
    q.Set("$skip", std::to_string(skip));
    json::Value page;
    Outcome<Response> cr = ytRead(ctx, conn, issueURL + "/comments?" + q.Encode(), &page);
    if (!cr) return Fail(cr.error());
    Answer a;
    if (!a.IsArray(page) && !page.is_null()) return ytNotExpected(cr->Status);
    size_t held = 0;
    if (page.is_array()) {
      for (const json::Value& c : page) {
        held++;
        if (!a.IsObject(c) || c.is_null()) continue;
        connectors::Comment out;
        out.ID = a.Str(c, "id");
        out.BodyMd = a.Str(c, "text");
        out.Created = Time::FromUnixMilliOrZero(a.Int(c, "created"));
        bool deleted = a.Bool(c, "deleted");
        if (std::optional<Person> p = personOfUser(a.Object(c, "author"))) out.Author = *p;
        if (!deleted) t.Comments.push_back(std::move(out));
      }
    }
    if (!a.ok()) return ytNotExpected(cr->Status);
    if (held < size_t(kCommentPage)) break;
  }
  KeepNewestComments(t.Comments, opts.MaxComments);
  Seal(t, client->Now());
  return t;
}

Outcome<> Provider::DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                                       const std::string& path, int64_t limit) const {
  std::string where = resolve(conn.BaseURL, att.Attachment.URL);
  if (where.empty()) return Fail(Kind::kInvalid, "the attachment is not on this YouTrack");
  return ClientOf(conn)->Download(ctx, where, ytHeaders(conn), path, limit);
}

Outcome<> Provider::Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  return ytSend(ctx, conn, "POST", ytAPI(conn) + "/issues/" + url::PathEscape(*key) + "/comments?fields=id",
                json::Value{{"text", std::string(body)}});
}

Outcome<> Provider::EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentID,
                                std::string_view body) const {
  Outcome<std::string> target = commentURL(conn, ref.Key, commentID);
  if (!target) return Fail(target.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  return ytSend(ctx, conn, "POST", *target + "?fields=id", json::Value{{"text", std::string(body)}});
}

Outcome<> Provider::DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                                  std::string_view commentID) const {
  Outcome<std::string> target = commentURL(conn, ref.Key, commentID);
  if (!target) return Fail(target.error());
  return ytSend(ctx, conn, "DELETE", *target, std::nullopt);
}

Outcome<std::vector<std::string>> Provider::States(const Context& ctx, const Conn& conn) const {
  json::Value body;
  Outcome<Response> r = ytRead(ctx, conn,
                               ytAPI(conn) + "/admin/customFieldSettings/bundles/state?fields=" +
                                   url::QueryEscape(kBundleFields) + "&$top=" + std::to_string(kMaxBundles),
                               &body);
  if (!r) return Fail(r.error());
  Answer a;
  if (!a.IsArray(body) && !body.is_null()) return ytNotExpected(r->Status);
  std::vector<std::string> names;
  std::set<std::string> seen;
  if (body.is_array()) {
    for (const json::Value& bundle : body) {
      struct Value {
        std::string name;
        int64_t ordinal;
      };
      std::vector<Value> values;
      if (const json::Value* list = a.Array(bundle, "values")) {
        for (const json::Value& v : *list) {
          std::string name = a.Str(v, "name");
          a.Bool(v, "isResolved");
          values.push_back(Value{std::move(name), a.Int(v, "ordinal")});
        }
      }
      std::stable_sort(values.begin(), values.end(), [](const Value& x, const Value& y) { return x.ordinal < y.ordinal; });
      for (Value& v : values) {
        if (!v.name.empty() && seen.insert(v.name).second) names.push_back(std::move(v.name));
      }
    }
  }
  if (!a.ok()) return ytNotExpected(r->Status);
  return names;
}

Outcome<std::vector<Transition>> Provider::Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  Outcome<std::vector<std::string>> states = States(ctx, conn);
  if (!states) return Fail(states.error());
  std::vector<Transition> out;
  for (const std::string& s : *states) out.push_back(Transition{s, s, s});
  return out;
}

Outcome<> Provider::SetStatus(const Context& ctx, const Conn& conn, const Ref& ref,
                              std::string_view stateName) const {
  Outcome<std::string> key = checkKey(ref.Key);
  if (!key) return Fail(key.error());
  std::string_view name = TrimSpace(stateName);
  if (name.empty() || name.size() > kMaxStateName || name.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(Kind::kInvalid, "a YouTrack state name");
  }
  json::Value body{{"query", "State " + std::string(name)},
                   {"issues", json::Value::array({json::Value{{"idReadable", *key}}})}};
  return ytSend(ctx, conn, "POST", ytAPI(conn) + "/commands", body);
}

}  // namespace keplo::connectors::youtrack

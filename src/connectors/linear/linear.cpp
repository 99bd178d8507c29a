// The Linear provider: references, lists, one issue with relations, cycle,
// comments and uploaded images, comment writes and workflow states.
#include "connectors/linear/linear.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/helpers.h"

namespace keplo::connectors::linear {

namespace {

constexpr std::string_view kRowFields =
    "identifier title url updatedAt priorityLabel state { name type } team { key } cycle { name number }";

const RE2& keyPattern() {
  static const RE2* re = new RE2(R"(^([A-Za-z][A-Za-z0-9]{0,9})-([0-9]+)$)");
  return *re;
}
const RE2& linkPattern() {
  static const RE2* re = new RE2(R"(^/[^/]+/issue/([A-Za-z][A-Za-z0-9]{0,9}-[0-9]+)(?:/[^/]*)?/?$)");
  return *re;
}
const RE2& imagePattern() {
  static const RE2* re = new RE2(R"re(!\[([^\]]*)\]\(\s*<?([^\s)>]+)>?(?:\s+"[^"]*")?\s*\))re");
  return *re;
}

std::unexpected<Error> notExpected() { return Fail(Kind::kServer, "the answer is not the JSON expected"); }

Outcome<std::string> issueKey(std::string_view key) {
  std::string k = ToUpperASCII(TrimSpace(key));
  if (!RE2::FullMatch(k, keyPattern())) return Fail(Kind::kInvalid, "not a Linear issue key");
  return k;
}

Outcome<std::pair<std::string, std::string>> commentID(std::string_view key, std::string_view id) {
  Outcome<std::string> k = issueKey(key);
  if (!k) return Fail(k.error());
  std::string c(TrimSpace(id));
  if (c.empty()) return Fail(Kind::kInvalid, "not a Linear comment id");
  return std::pair{*k, c};
}

std::string category(Answer& a, const json::Value* state) {
  std::string type = state ? a.Str(*state, "type") : std::string();
  if (type == "started") return "inProgress";
  if (type == "completed" || type == "canceled") return "done";
  return "todo";
}

std::string cycleLabel(Answer& a, const json::Value* cycle) {
  if (!cycle) return {};
  std::string name = a.Str(*cycle, "name");
  if (!name.empty()) return name;
  int64_t n = a.Int(*cycle, "number");
  return n > 0 ? "Cycle " + std::to_string(n) : std::string();
}

std::string mimeOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = ToLowerASCII(last.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  return {};
}

// Go's path.Base.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

TicketSummary summary(Answer& a, const json::Value& node) {
  TicketSummary s;
  s.Key = a.Str(node, "identifier");
  s.URL = a.Str(node, "url");
  s.Title = a.Str(node, "title");
  s.Type = "Issue";
  const json::Value* state = a.Object(node, "state");
  s.Status = state ? a.Str(*state, "name") : std::string();
  s.StatusCategory = category(a, state);
  s.Priority = a.Str(node, "priorityLabel");
  s.Updated = a.TimeAt(node, "updatedAt");
  if (const json::Value* team = a.Object(node, "team")) s.Scope = a.Str(*team, "key");
  s.Sprint = cycleLabel(a, a.Object(node, "cycle"));
  return s;
}

Outcome<Page<TicketSummary>> page(const json::Value* conn) {
  Answer a;
  Page<TicketSummary> p;
  if (!conn || !a.IsObject(*conn)) return notExpected();
  if (const json::Value* nodes = a.Array(*conn, "nodes")) {
    if (!a.IsArray(*nodes)) return notExpected();
    for (const json::Value& n : *nodes) {
      if (!a.IsObject(n)) break;
      p.Items.push_back(summary(a, n));
    }
  }
  if (const json::Value* info = a.Object(*conn, "pageInfo")) {
    if (a.Bool(*info, "hasNextPage")) p.Next = a.Str(*info, "endCursor");
  }
  if (!a.ok()) return notExpected();
  return p;
}

json::Value cursorValue(std::string_view cursor) {
  return cursor.empty() ? json::Value(nullptr) : json::Value(std::string(cursor));
}

std::optional<Link> refLink(Answer& a, const json::Value* ref, std::string type) {
  if (!ref) return std::nullopt;
  Link l;
  l.Key = a.Str(*ref, "identifier");
  if (l.Key.empty()) return std::nullopt;
  l.Title = a.Str(*ref, "title");
  if (const json::Value* st = a.Object(*ref, "state")) l.Status = a.Str(*st, "name");
  l.Type = std::move(type);
  return l;
}

std::optional<Person> person(Answer& a, const json::Value* who) {
  if (!who) return std::nullopt;
  Person p{a.Str(*who, "id"), a.Str(*who, "name")};
  if (p.Name.empty()) return std::nullopt;
  return p;
}

struct StateRow {
  std::string id;
  std::string name;
  double position = 0;
};

// The state nodes sorted by position, equal positions in the answer's order.
Outcome<std::vector<StateRow>> stateRows(const json::Value* conn) {
  std::vector<StateRow> rows;
  Answer a;
  if (conn) {
    if (const json::Value* nodes = a.Array(*conn, "nodes")) {
      for (const json::Value& n : *nodes) {
        if (!a.IsObject(n)) break;
        StateRow r{a.Str(n, "id"), a.Str(n, "name"), 0};
        if (const json::Value* pos = a.Member(n, "position"); pos && pos->is_number()) {
          r.position = pos->get<double>();
        } else if (pos && !pos->is_null()) {
          a.Spoil();
        }
        rows.push_back(std::move(r));
      }
    }
  }
  if (!a.ok()) return notExpected();
  std::stable_sort(rows.begin(), rows.end(),
                   [](const StateRow& x, const StateRow& y) { return x.position < y.position; });
  return rows;
}

// Reads a mutation's payload member and fails with msg when success is false.
Outcome<> checkSuccess(const json::Value& data, std::string_view member, std::string msg) {
  Answer a;
  const json::Value* payload = a.IsObject(data) ? a.Object(data, member) : nullptr;
  bool ok = payload ? a.Bool(*payload, "success") : false;
  if (!a.ok()) return notExpected();
  if (!ok) return Fail(Kind::kServer, std::move(msg));
  return {};
}

const std::string& issueDoc() {
  static const std::string doc =
      "query Issue($id: String!) { issue(id: $id) { identifier title url description priorityLabel "
      "state { name type } labels { nodes { name } } assignee { id name } creator { id name } team { key } "
      "parent { identifier title state { name } } children { nodes { identifier title state { name } } } "
      "relations { nodes { type relatedIssue { identifier title state { name } } } } "
      "inverseRelations { nodes { type issue { identifier title state { name } } } } cycle { name number } "
      "createdAt updatedAt comments(first: 100) { nodes { id body createdAt user { id name } } } } }";
  return doc;
}

std::string relationType(std::string_view type, bool inverse) {
  if (type == "blocks") return inverse ? "is blocked by" : "blocks";
  if (type == "duplicate") return inverse ? "is duplicated by" : "duplicates";
  if (type == "similar") return "is similar to";
  return "relates to";
}

}  // namespace

Caps Provider::Capabilities() const {
  Caps c;
  c.Search = c.MyIssues = c.Comments = c.Attachments = c.Transitions = c.Labels = c.WriteComment = c.SetStatus =
      c.EditOwnComments = true;
  return c;
}

std::optional<Ref> Provider::ParseRef(std::string_view text) const {
  std::string_view t = TrimSpace(text);
  std::string team, number;
  if (RE2::FullMatch(t, keyPattern(), &team, &number)) return Ref{ToUpperASCII(team) + "-" + number, ""};
  auto u = url::Parse(t);
  if (!u || u->Scheme != "https" || !EqualFold(u->Host, kWebHost)) return std::nullopt;
  std::string key;
  if (!RE2::FullMatch(u->Path, linkPattern(), &key)) return std::nullopt;
  return Ref{ToUpperASCII(key), std::string(kWebHost)};
}

bool Provider::isUpload(std::string_view rawURL) const {
  auto u = url::Parse(rawURL);
  if (!u) return false;
  const std::string_view host = UploadsHost.empty() ? std::string_view(kUploadsHost) : std::string_view(UploadsHost);
  if (u->Host.empty() || !EqualFold(u->Host, host)) return false;
  return u->Scheme == "https" || (u->Scheme == "http" && IsLoopback(u->Hostname()));
}

std::vector<Attachment> Provider::uploads(const std::vector<std::string_view>& texts) const {
  std::vector<Attachment> out;
  std::set<std::string, std::less<>> seen;
  for (std::string_view text : texts) {
    re2::StringPiece input(text.data(), text.size());
    std::string alt, link;
    while (RE2::FindAndConsume(&input, imagePattern(), &alt, &link)) {
      if (seen.contains(link) || !isUpload(link)) continue;
      seen.insert(link);
      Attachment att;
      att.ID = Sha256Hex(link).substr(0, 12);
      att.Name = std::string(TrimSpace(alt));
      auto u = url::Parse(link);
      std::string path = u ? u->Path : std::string();
      if (att.Name.empty()) att.Name = baseName(path);
      att.Mime = mimeOf(path);
      att.URL = link;
      out.push_back(std::move(att));
    }
  }
  return out;
}

Outcome<Account> Provider::Test(const Context& ctx, const Conn& conn) const {
  Conn c = conn;
  json::Value data;
  if (Outcome<> r = query(ctx, c, "query { viewer { id name email } organization { name urlKey } }", nullptr, &data);
      !r) {
    return Fail(r.error());
  }
  Answer a;
  Account acc;
  const json::Value* viewer = a.IsObject(data) ? a.Object(data, "viewer") : nullptr;
  if (viewer) {
    acc.ID = a.Str(*viewer, "id");
    acc.Name = a.Str(*viewer, "name");
    acc.Login = a.Str(*viewer, "email");
  }
  if (const json::Value* org = a.Object(data, "organization")) acc.Site = a.Str(*org, "name");
  if (!a.ok()) return notExpected();
  if (acc.ID.empty()) return Fail(Kind::kServer, "the answer has no viewer");
  return acc;
}

Outcome<Page<TicketSummary>> Provider::MyIssues(const Context& ctx, const Conn& conn, std::string_view cursor) const {
  Conn c = conn;
  const std::string doc = Sprintf(
      "query MyIssues($cursor: String) { viewer { assignedIssues(first: 50, after: $cursor, orderBy: updatedAt, "
      "filter: {state: {type: {nin: [\"completed\", \"canceled\"]}}}) { nodes { %s } pageInfo { hasNextPage "
      "endCursor } } } }",
      kRowFields);
  json::Value vars{{"cursor", cursorValue(cursor)}};
  json::Value data;
  if (Outcome<> r = query(ctx, c, doc, &vars, &data); !r) return Fail(r.error());
  Answer a;
  const json::Value* viewer = a.IsObject(data) ? a.Object(data, "viewer") : nullptr;
  const json::Value* issues = viewer ? a.Object(*viewer, "assignedIssues") : nullptr;
  if (!a.ok()) return notExpected();
  if (!issues) return Page<TicketSummary>{};
  return page(issues);
}

Outcome<Page<TicketSummary>> Provider::Search(const Context& ctx, const Conn& conn, const SavedQuery& sq,
                                              std::string_view cursor) const {
  Conn c = conn;
  const std::string doc = Sprintf(
      "query Search($term: String!, $cursor: String) { searchIssues(term: $term, first: 50, after: $cursor) { "
      "nodes { %s } pageInfo { hasNextPage endCursor } } }",
      kRowFields);
  json::Value vars{{"term", sq.Query}, {"cursor", cursorValue(cursor)}};
  json::Value data;
  if (Outcome<> r = query(ctx, c, doc, &vars, &data); !r) return Fail(r.error());
  Answer a;
  const json::Value* found = a.IsObject(data) ? a.Object(data, "searchIssues") : nullptr;
  if (!a.ok()) return notExpected();
  if (!found) return Page<TicketSummary>{};
  return page(found);
}

Outcome<Ticket> Provider::Get(const Context& ctx, const Conn& conn, const Ref& ref, GetOptions opts) const {
  if (!RE2::FullMatch(ref.Key, keyPattern())) return Fail(Kind::kInvalid, "not a Linear issue key");
  Conn c = conn;
  json::Value vars{{"id", ToUpperASCII(ref.Key)}};
  json::Value data;
  if (Outcome<> r = query(ctx, c, issueDoc(), &vars, &data); !r) return Fail(r.error());
  Answer a;
  const json::Value* issue = a.IsObject(data) ? a.Object(data, "issue") : nullptr;
  if (!a.ok()) return notExpected();
  if (!issue) return Fail(Kind::kNotFound, "not found");

  Ticket t;
  t.Provider = "linear";
  t.Key = a.Str(*issue, "identifier");
  t.URL = a.Str(*issue, "url");
  t.Title = a.Str(*issue, "title");
  t.Type = "Issue";
  const json::Value* state = a.Object(*issue, "state");
  t.Status = state ? a.Str(*state, "name") : std::string();
  t.StatusCategory = category(a, state);
  t.Priority = a.Str(*issue, "priorityLabel");
  t.Labels = json::List<std::string>::Empty();
  if (const json::Value* labels = a.Object(*issue, "labels")) {
    if (const json::Value* nodes = a.Array(*labels, "nodes")) {
      for (const json::Value& l : *nodes) {
        if (a.IsObject(l)) t.Labels.push_back(a.Str(l, "name"));
      }
    }
  }
  t.Assignee = person(a, a.Object(*issue, "assignee"));
  t.Reporter = person(a, a.Object(*issue, "creator"));
  t.BodyMd = a.Str(*issue, "description");
  if (const json::Value* team = a.Object(*issue, "team")) t.Scope = a.Str(*team, "key");
  t.Created = a.TimeAt(*issue, "createdAt");
  t.Updated = a.TimeAt(*issue, "updatedAt");
  t.Sprint = cycleLabel(a, a.Object(*issue, "cycle"));
  t.Parent = refLink(a, a.Object(*issue, "parent"), "parent");
  if (const json::Value* children = a.Object(*issue, "children")) {
    if (const json::Value* nodes = a.Array(*children, "nodes")) {
      for (const json::Value& n : *nodes) {
        if (!a.IsObject(n)) continue;
        if (std::optional<Link> l = refLink(a, &n, "subtask")) t.Subtasks.push_back(std::move(*l));
      }
    }
  }
  for (auto [member, inner, inverse] : {std::tuple{"relations", "relatedIssue", false},
                                        std::tuple{"inverseRelations", "issue", true}}) {
    const json::Value* rel = a.Object(*issue, member);
    const json::Value* nodes = rel ? a.Array(*rel, "nodes") : nullptr;
    if (!nodes) continue;
    for (const json::Value& n : *nodes) {
      if (!a.IsObject(n)) continue;
      std::string type = relationType(a.Str(n, "type"), inverse);
      if (std::optional<Link> l = refLink(a, a.Object(n, inner), std::move(type))) t.Links.push_back(std::move(*l));
    }
  }
  if (const json::Value* comments = a.Object(*issue, "comments")) {
    if (const json::Value* nodes = a.Array(*comments, "nodes")) {
      std::vector<connectors::Comment> list;
      for (const json::Value& n : *nodes) {
        if (!a.IsObject(n)) continue;
        connectors::Comment cm;
        cm.ID = a.Str(n, "id");
        if (const json::Value* user = a.Object(n, "user")) cm.Author = Person{a.Str(*user, "id"), a.Str(*user, "name")};
        cm.Created = a.TimeAt(n, "createdAt");
        cm.BodyMd = a.Str(n, "body");
        list.push_back(std::move(cm));
      }
      std::stable_sort(list.begin(), list.end(), [](const connectors::Comment& x, const connectors::Comment& y) {
        return x.Created < y.Created;
      });
      t.Comments = json::List<connectors::Comment>(std::move(list));
    }
  }
  if (!a.ok()) return notExpected();
  KeepNewestComments(t.Comments, opts.MaxComments);
  std::vector<std::string_view> texts{t.BodyMd};
  for (const connectors::Comment& cm : t.Comments) texts.push_back(cm.BodyMd);
  t.Attachments = json::List<Attachment>(uploads(texts));
  Seal(t, ClientOf(c)->Now());
  return t;
}

Outcome<> Provider::DownloadAttachment(const Context& ctx, const Conn& conn, const AttachmentRef& att,
                                       const std::string& path, int64_t limit) const {
  if (!isUpload(att.Attachment.URL)) return Fail(Kind::kInvalid, "not a file uploaded to Linear");
  Conn c = conn;
  if (expiresSoon(c)) {
    if (Outcome<> r = refresh(ctx, c); !r) return r;
  }
  Header h;
  h.Set("Authorization", authorization(c.Secret));
  return ClientOf(c)->Download(ctx, att.Attachment.URL, h, path, limit);
}

Outcome<> Provider::Comment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view body) const {
  Outcome<std::string> key = issueKey(ref.Key);
  if (!key) return Fail(key.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  Conn c = conn;
  json::Value vars{{"id", *key}};
  json::Value data;
  if (Outcome<> r = query(ctx, c, "query IssueID($id: String!) { issue(id: $id) { id } }", &vars, &data); !r) {
    return r;
  }
  Answer a;
  const json::Value* issue = a.IsObject(data) ? a.Object(data, "issue") : nullptr;
  std::string id = issue ? a.Str(*issue, "id") : std::string();
  if (!a.ok()) return notExpected();
  if (id.empty()) return Fail(Kind::kNotFound, "not found");
  json::Value mvars{{"input", {{"issueId", id}, {"body", std::string(body)}}}};
  json::Value out;
  if (Outcome<> r = run(ctx, c,
                        "mutation Comment($input: CommentCreateInput!) { commentCreate(input: $input) { success } }",
                        &mvars, &out, false);
      !r) {
    return r;
  }
  return checkSuccess(out, "commentCreate", "Linear did not add the comment");
}

Outcome<> Provider::EditComment(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view commentId,
                                std::string_view body) const {
  auto ids = commentID(ref.Key, commentId);
  if (!ids) return Fail(ids.error());
  if (TrimSpace(body).empty()) return Fail(Kind::kInvalid, "empty comment");
  Conn c = conn;
  json::Value vars{{"id", ids->second}, {"input", {{"body", std::string(body)}}}};
  json::Value out;
  if (Outcome<> r = run(ctx, c,
                        "mutation EditComment($id: String!, $input: CommentUpdateInput!) { commentUpdate(id: $id, "
                        "input: $input) { success } }",
                        &vars, &out, false);
      !r) {
    return r;
  }
  return checkSuccess(out, "commentUpdate", "Linear did not change the comment");
}

Outcome<> Provider::DeleteComment(const Context& ctx, const Conn& conn, const Ref& ref,
                                  std::string_view commentId) const {
  auto ids = commentID(ref.Key, commentId);
  if (!ids) return Fail(ids.error());
  Conn c = conn;
  json::Value vars{{"id", ids->second}};
  json::Value out;
  if (Outcome<> r = run(ctx, c, "mutation DeleteComment($id: String!) { commentDelete(id: $id) { success } }", &vars,
                        &out, false);
      !r) {
    return r;
  }
  return checkSuccess(out, "commentDelete", "Linear did not delete the comment");
}

Outcome<std::vector<Transition>> Provider::Transitions(const Context& ctx, const Conn& conn, const Ref& ref) const {
  Outcome<std::string> key = issueKey(ref.Key);
  if (!key) return Fail(key.error());
  Conn c = conn;
  json::Value vars{{"id", *key}};
  json::Value data;
  if (Outcome<> r = query(ctx, c,
                          "query States($id: String!) { issue(id: $id) { team { states(first: 100) { nodes { id "
                          "name position } } } } }",
                          &vars, &data);
      !r) {
    return Fail(r.error());
  }
  Answer a;
  const json::Value* issue = a.IsObject(data) ? a.Object(data, "issue") : nullptr;
  const json::Value* team = issue ? a.Object(*issue, "team") : nullptr;
  const json::Value* states = team ? a.Object(*team, "states") : nullptr;
  if (!a.ok()) return notExpected();
  if (!issue) return Fail(Kind::kNotFound, "not found");
  Outcome<std::vector<StateRow>> rows = stateRows(states);
  if (!rows) return Fail(rows.error());
  std::vector<Transition> out;
  for (const StateRow& r : *rows) out.push_back(Transition{r.id, r.name, r.name});
  return out;
}

Outcome<> Provider::SetStatus(const Context& ctx, const Conn& conn, const Ref& ref, std::string_view stateID) const {
  Outcome<std::string> key = issueKey(ref.Key);
  if (!key) return Fail(key.error());
  if (TrimSpace(stateID).empty()) return Fail(Kind::kInvalid, "no state");
  Conn c = conn;
  json::Value vars{{"id", *key}, {"input", {{"stateId", std::string(stateID)}}}};
  json::Value out;
  if (Outcome<> r = run(ctx, c,
                        "mutation Move($id: String!, $input: IssueUpdateInput!) { issueUpdate(id: $id, input: "
                        "$input) { success } }",
                        &vars, &out, false);
      !r) {
    return r;
  }
  return checkSuccess(out, "issueUpdate", "Linear did not move the issue");
}

Outcome<std::vector<std::string>> Provider::States(const Context& ctx, const Conn& conn) const {
  Conn c = conn;
  json::Value data;
  if (Outcome<> r = query(ctx, c, "query { workflowStates(first: 250) { nodes { name position } } }", nullptr, &data);
      !r) {
    return Fail(r.error());
  }
  Answer a;
  const json::Value* states = a.IsObject(data) ? a.Object(data, "workflowStates") : nullptr;
  if (!a.ok()) return notExpected();
  Outcome<std::vector<StateRow>> rows = stateRows(states);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const StateRow& r : *rows) {
    std::string name(TrimSpace(r.name));
    if (name.empty()) continue;
    if (!seen.insert(ToLower(name)).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace keplo::connectors::linear

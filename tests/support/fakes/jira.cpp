#include "fakes/jira.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "connectors/url.h"

namespace keplo::fakes {

namespace {

// The helpers carry the tracker in their names: the fakes share one unity
// batch, where file-local names must differ.
using JJ = nlohmann::json;

FakeResponse jiraJSON(int status, const JJ& j) { return FakeResponse::Json(status, j.dump()); }
FakeResponse jiraError(int status, std::string msg) {
  return jiraJSON(status, JJ{{"errorMessages", JJ::array({std::move(msg)})}, {"errors", JJ::object()}});
}

std::vector<std::string> jiraSplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(',', start);
    std::string part = s.substr(start, c == std::string::npos ? std::string::npos : c - start);
    if (!part.empty()) out.push_back(part);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

JJ jiraUser(const std::string& id, const std::string& name) {
  if (id.empty()) return nullptr;
  return JJ{{"accountId", id}, {"displayName", name}, {"active", true}, {"accountType", "atlassian"}};
}

JJ jiraStatus(const std::string& name, const std::string& category) {
  return JJ{{"name", name}, {"id", "3"}, {"statusCategory", {{"key", category}, {"colorName", "yellow"}}}};
}

}  // namespace

FakeJira::FakeJira(FakeHttpServer& site, FakeHttpServer* gateway) : site_(site), gateway_(gateway) {
  site_.Route("GET", "/_edge/tenant_info", [this](const FakeRequest&) {
    std::lock_guard lk(mu_);
    if (tenantStatus_ != 200) return FakeResponse::Status(tenantStatus_, "<html>no tenant</html>");
    return jiraJSON(200, JJ{{"cloudId", cloudID_}});
  });
  site_.Route("*", "/rest/api/3/**", [this](const FakeRequest& req) { return handle(req, false); });
  if (gateway_) {
    gateway_->Route("*", "/ex/jira/{}/rest/api/3/**", [this](const FakeRequest& req) { return handle(req, true); });
  }
}

std::string FakeJira::gatewayBase() const { return gateway_ ? gateway_->base_url() : std::string(); }

std::string FakeJira::gatewayRoute() const {
  std::lock_guard lk(mu_);
  return gatewayBase() + "/ex/jira/" + connectors::url::PathEscape(cloudID_);
}

void FakeJira::SetCredentials(std::string email, std::string token) {
  std::lock_guard lk(mu_);
  email_ = std::move(email);
  token_ = std::move(token);
}
void FakeJira::SetCloudID(std::string id) {
  std::lock_guard lk(mu_);
  cloudID_ = std::move(id);
}
void FakeJira::SetTenantStatus(int status) {
  std::lock_guard lk(mu_);
  tenantStatus_ = status;
}
void FakeJira::SetSiteRefusal(int status) {
  std::lock_guard lk(mu_);
  siteRefusal_ = status;
}
void FakeJira::SetGatewayRefusal(int status) {
  std::lock_guard lk(mu_);
  gatewayRefusal_ = status;
}
void FakeJira::SetPermissions(std::optional<bool> addComments, std::optional<bool> transitionIssues) {
  std::lock_guard lk(mu_);
  addComments_ = addComments;
  transitionIssues_ = transitionIssues;
}
void FakeJira::SetAccount(std::string accountID, std::string name, std::string email) {
  std::lock_guard lk(mu_);
  accountID_ = std::move(accountID);
  accountName_ = std::move(name);
  accountEmail_ = std::move(email);
}
void FakeJira::SetSearchPageSize(int n) {
  std::lock_guard lk(mu_);
  searchPageSize_ = n;
}
void FakeJira::SetCommentPageSize(int n) {
  std::lock_guard lk(mu_);
  commentPageSize_ = n;
}
void FakeJira::SetStatuses(std::vector<std::string> names) {
  std::lock_guard lk(mu_);
  statuses_ = std::move(names);
}
void FakeJira::SetTransitions(std::vector<JiraTransition> t) {
  std::lock_guard lk(mu_);
  transitions_ = std::move(t);
}
void FakeJira::AddIssue(JiraIssue issue) {
  std::lock_guard lk(mu_);
  issues_.push_back(std::move(issue));
}
void FakeJira::AddAttachment(std::string id, std::string content) {
  std::lock_guard lk(mu_);
  attachments_[std::move(id)] = std::move(content);
}
std::optional<JiraIssue> FakeJira::Issue(const std::string& key) const {
  std::lock_guard lk(mu_);
  for (const JiraIssue& i : issues_) {
    if (i.key == key) return i;
  }
  return std::nullopt;
}

bool FakeJira::authorised(const FakeRequest& req) const {
  return req.header("Authorization") ==
         "Basic " + Base64Encode(email_ + ":" + token_, Base64::kStd);
}

JJ FakeJira::issueJSON(const JiraIssue& i, const std::vector<std::string>& fields, bool rendered) const {
  JJ all{{"summary", i.summary},
         {"description", i.description},
         {"status", jiraStatus(i.status, i.statusCategory)},
         {"issuetype", {{"name", i.type}, {"subtask", false}}},
         {"priority", {{"name", i.priority}, {"id", "3"}}},
         {"labels", i.labels},
         {"assignee", jiraUser(i.assigneeID, i.assigneeName)},
         {"reporter", jiraUser(i.reporterID, i.reporterName)},
         {"project", {{"key", i.key.substr(0, i.key.rfind('-'))}, {"name", "Project"}}},
         {"created", i.created},
         {"updated", i.updated},
         {"watches", {{"watchCount", 1}}}};
  for (auto it = i.extraFields.begin(); it != i.extraFields.end(); ++it) all[it.key()] = it.value();
  JJ f = JJ::object();
  JJ r = JJ::object();
  JJ renderedAll{{"description", i.renderedDescription.empty() ? JJ(nullptr) : JJ(i.renderedDescription)},
                 {"summary", nullptr}};
  for (auto it = i.extraRendered.begin(); it != i.extraRendered.end(); ++it) renderedAll[it.key()] = it.value();
  for (const std::string& name : fields) {
    if (all.contains(name)) f[name] = all[name];
    if (renderedAll.contains(name)) r[name] = renderedAll[name];
  }
  JJ out{{"id", i.id}, {"key", i.key}, {"self", site_.base_url() + "/rest/api/3/issue/" + i.id}, {"fields", f}};
  if (rendered) out["renderedFields"] = r;
  return out;
}

FakeResponse FakeJira::search(const FakeRequest& req) {
  connectors::url::Values p = req.params();
  std::string jql = p.Get("jql");
  std::vector<const JiraIssue*> rows;
  for (const JiraIssue& i : issues_) {
    if (jql.find("assignee = currentUser()") != std::string::npos && i.assigneeID != accountID_) continue;
    if (jql.find("statusCategory != Done") != std::string::npos && i.statusCategory == "done") continue;
    rows.push_back(&i);
  }
  int size = searchPageSize_ > 0 ? searchPageSize_ : (p.Has("maxResults") ? std::stoi(p.Get("maxResults")) : 50);
  size_t from = 0;
  if (std::string tok = p.Get("nextPageToken"); !tok.empty()) {
    if (!tok.starts_with("tok-")) return jiraError(400, "bad token");
    from = std::min(rows.size(), size_t(std::stoul(tok.substr(4))));
  }
  size_t to = std::min(rows.size(), from + size);
  JJ issues = JJ::array();
  for (size_t n = from; n < to; n++) issues.push_back(issueJSON(*rows[n], jiraSplitComma(p.Get("fields")), false));
  JJ out{{"issues", issues}};
  if (to < rows.size()) {
    out["nextPageToken"] = "tok-" + std::to_string(to);
    out["isLast"] = false;
  } else {
    out["isLast"] = true;
  }
  return jiraJSON(200, out);
}

FakeResponse FakeJira::handle(const FakeRequest& req, bool gateway) {
  std::lock_guard lk(mu_);
  std::vector<std::string> seg = req.segments();
  if (gateway) {
    // ex/jira/<cloud id>/rest/api/3/...
    if (seg.size() < 6) return jiraError(404, "not found");
    auto cloud = connectors::url::PathUnescape(seg[2]);
    if (!cloud || *cloud != cloudID_) return jiraError(404, "no such site");
    seg.erase(seg.begin(), seg.begin() + 6);
  } else {
    seg.erase(seg.begin(), seg.begin() + 3);
  }
  if (!authorised(req)) return jiraError(401, "Client must be authenticated to access this resource.");
  if (int refusal = gateway ? gatewayRefusal_ : siteRefusal_; refusal != 0) return jiraError(refusal, "refused");
  return rest(req, seg);
}

FakeResponse FakeJira::rest(const FakeRequest& req, const std::vector<std::string>& seg) {
  const std::string& m = req.method;
  JJ body = JJ::parse(req.body.empty() ? "null" : req.body, nullptr, false);
  using V = std::vector<std::string>;
  if (m == "GET" && seg == V{"myself"}) {
    return jiraJSON(200, JJ{{"accountId", accountID_}, {"displayName", accountName_},
                            {"emailAddress", accountEmail_.empty() ? JJ(nullptr) : JJ(accountEmail_)},
                            {"timeZone", "Europe/Berlin"}, {"active", true}});
  }
  if (m == "GET" && seg == V{"mypermissions"}) {
    JJ perms = JJ::object();
    if (addComments_) perms["ADD_COMMENTS"] = JJ{{"id", "15"}, {"key", "ADD_COMMENTS"}, {"havePermission", *addComments_}};
    if (transitionIssues_) {
      perms["TRANSITION_ISSUES"] = JJ{{"id", "46"}, {"key", "TRANSITION_ISSUES"}, {"havePermission", *transitionIssues_}};
    }
    return jiraJSON(200, JJ{{"permissions", perms}});
  }
  if (m == "GET" && seg == V{"search", "jql"}) return search(req);
  if (m == "GET" && seg == V{"status"}) {
    JJ out = JJ::array();
    for (const std::string& s : statuses_) out.push_back(jiraStatus(s, "new"));
    return jiraJSON(200, out);
  }
  if (m == "GET" && seg.size() == 3 && seg[0] == "attachment" && seg[1] == "content") {
    auto it = attachments_.find(seg[2]);
    if (it == attachments_.end()) return jiraError(404, "no attachment");
    return FakeResponse::Status(200, it->second).Header("Content-Type", "application/octet-stream");
  }
  if (seg.size() < 2 || seg[0] != "issue") return jiraError(404, "not found");
  JiraIssue* issue = nullptr;
  for (JiraIssue& i : issues_) {
    if (i.key == seg[1] || i.id == seg[1]) issue = &i;
  }
  if (!issue) return jiraError(404, "Issue does not exist or you do not have permission to see it.");
  connectors::url::Values p = req.params();
  if (seg.size() == 2 && m == "GET") {
    bool rendered = p.Get("expand").find("renderedFields") != std::string::npos;
    return jiraJSON(200, issueJSON(*issue, jiraSplitComma(p.Get("fields")), rendered));
  }
  if (seg.size() == 3 && seg[2] == "transitions") {
    if (m == "GET") {
      JJ out = JJ::array();
      for (const JiraTransition& t : transitions_) {
        out.push_back(JJ{{"id", t.id}, {"name", t.name}, {"to", jiraStatus(t.to, t.toCategory)}, {"hasScreen", false}});
      }
      return jiraJSON(200, JJ{{"expand", "transitions"}, {"transitions", out}});
    }
    if (m == "POST" && body.is_object() && body["transition"].is_object() && body["transition"]["id"].is_string()) {
      for (const JiraTransition& t : transitions_) {
        if (t.id == body["transition"]["id"].get<std::string>()) {
          issue->status = t.to;
          issue->statusCategory = t.toCategory;
          return FakeResponse::Status(204);
        }
      }
    }
    return jiraError(400, "bad transition");
  }
  if (seg.size() >= 3 && seg[2] == "comment") {
    auto commentJSON = [](const JiraComment& c) {
      return JJ{{"id", c.id},
                {"author", c.authorID.empty() ? JJ(nullptr) : jiraUser(c.authorID, c.authorName)},
                {"body", c.body},
                {"renderedBody", c.renderedBody.empty() ? JJ(nullptr) : JJ(c.renderedBody)},
                {"created", c.created},
                {"updated", c.created},
                {"jsdPublic", true}};
    };
    if (seg.size() == 3 && m == "GET") {
      size_t start = p.Has("startAt") ? std::stoul(p.Get("startAt")) : 0;
      int size = p.Has("maxResults") ? std::stoi(p.Get("maxResults")) : 50;
      if (commentPageSize_ > 0) size = std::min(size, commentPageSize_);
      size_t from = std::min(start, issue->comments.size());
      size_t to = std::min(issue->comments.size(), from + size);
      JJ list = JJ::array();
      for (size_t n = from; n < to; n++) list.push_back(commentJSON(issue->comments[n]));
      return jiraJSON(200, JJ{{"startAt", start}, {"maxResults", size}, {"total", issue->comments.size()},
                              {"comments", list}});
    }
    if (seg.size() == 3 && m == "POST" && body.is_object() && body["body"].is_object()) {
      JiraComment c{std::to_string(nextCommentID_++), body["body"], "", accountID_, accountName_,
                    "2024-04-01T10:00:00.000+0000"};
      issue->comments.push_back(c);
      return jiraJSON(201, commentJSON(c));
    }
    if (seg.size() == 4) {
      for (auto c = issue->comments.begin(); c != issue->comments.end(); ++c) {
        if (c->id != seg[3]) continue;
        if (m == "DELETE") {
          issue->comments.erase(c);
          return FakeResponse::Status(204);
        }
        if (m == "PUT" && body.is_object() && body["body"].is_object()) {
          c->body = body["body"];
          return jiraJSON(200, commentJSON(*c));
        }
        return jiraError(400, "bad request");
      }
      return jiraError(404, "no comment");
    }
    return jiraError(400, "bad request");
  }
  return jiraError(404, "not found");
}

}  // namespace keplo::fakes

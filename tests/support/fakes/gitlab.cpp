#include "fakes/gitlab.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "connectors/url.h"

namespace keplo::fakes {

namespace {

// The helpers carry the tracker in their names: the fakes share one unity
// batch, where file-local names must differ.
using J = nlohmann::json;

FakeResponse glJSON(int status, const J& j) { return FakeResponse::Json(status, j.dump()); }
FakeResponse glNotFound() { return glJSON(404, J{{"message", "404 Not found"}}); }

J glUserJSON(const std::string& username) {
  return J{{"id", 100 + int64_t(username.size())},
           {"username", username},
           {"name", "User " + username},
           {"state", "active"},
           {"avatar_url", nullptr}};
}

std::vector<std::string> splitComma(const std::string& s) {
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

}  // namespace

FakeGitLab::FakeGitLab(FakeHttpServer& server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {
  server_.Route("*", prefix_ + "/api/v4/**", [this](const FakeRequest& req) { return handle(req); });
}

void FakeGitLab::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

void FakeGitLab::SetUser(int64_t id, std::string username, std::string name) {
  std::lock_guard lk(mu_);
  userID_ = id;
  username_ = std::move(username);
  name_ = std::move(name);
}

void FakeGitLab::SetScopes(std::vector<std::string> scopes, int tokenStatus) {
  std::lock_guard lk(mu_);
  scopes_ = std::move(scopes);
  tokenStatus_ = tokenStatus;
}

void FakeGitLab::SetNotePageSize(int n) {
  std::lock_guard lk(mu_);
  notePageSize_ = n;
}

void FakeGitLab::SetListPageSize(int n) {
  std::lock_guard lk(mu_);
  listPageSize_ = n;
}

void FakeGitLab::AddIssue(GitLabIssue issue) {
  std::lock_guard lk(mu_);
  issues_.push_back(std::move(issue));
}

void FakeGitLab::AddMergeRequest(GitLabMergeRequest mr) {
  std::lock_guard lk(mu_);
  mrs_.push_back(std::move(mr));
}

void FakeGitLab::AddUpload(std::string project, std::string secret, std::string file, std::string content) {
  std::lock_guard lk(mu_);
  uploads_.push_back(Upload{std::move(project), std::move(secret), std::move(file), std::move(content)});
}

std::optional<GitLabIssue> FakeGitLab::Issue(const std::string& project, int64_t iid) const {
  std::lock_guard lk(mu_);
  for (const GitLabIssue& i : issues_) {
    if (i.project == project && i.iid == iid) return i;
  }
  return std::nullopt;
}

const std::string* FakeGitLab::projectOf(const std::string& segment) const {
  auto path = connectors::url::PathUnescape(segment);
  if (!path) return nullptr;
  for (const GitLabIssue& i : issues_) {
    if (i.project == *path || std::to_string(i.projectID) == *path) return &i.project;
  }
  for (const GitLabMergeRequest& m : mrs_) {
    if (m.project == *path) return &m.project;
  }
  for (const Upload& u : uploads_) {
    if (u.project == *path) return &u.project;
  }
  return nullptr;
}

std::string FakeGitLab::issueJSON(const GitLabIssue& i) const {
  J assignees = J::array();
  for (const std::string& a : i.assignees) assignees.push_back(glUserJSON(a));
  J j{{"id", 10000 + i.iid},
      {"iid", i.iid},
      {"project_id", i.projectID},
      {"title", i.title},
      {"description", i.description},
      {"state", i.state},
      {"type", "ISSUE"},
      {"issue_type", i.type},
      {"labels", i.labels},
      {"web_url", webBase() + "/" + i.project + "/-/issues/" + std::to_string(i.iid)},
      {"created_at", i.created},
      {"updated_at", i.updated},
      {"closed_at", nullptr},
      {"author", glUserJSON(i.author)},
      {"assignees", assignees},
      {"milestone", i.milestone.empty() ? J(nullptr) : J{{"id", 3}, {"title", i.milestone}, {"state", "active"}}},
      {"user_notes_count", i.notes.size()},
      {"confidential", false}};
  if (i.assigneeObject) j["assignee"] = i.assignees.empty() ? J(nullptr) : glUserJSON(i.assignees.front());
  if (i.references) {
    std::string n = std::to_string(i.iid);
    j["references"] = J{{"short", "#" + n}, {"relative", "#" + n}, {"full", i.project + "#" + n}};
  }
  return j.dump();
}

FakeResponse FakeGitLab::list(const FakeRequest& req, const std::string* project) {
  connectors::url::Values p = req.params();
  std::vector<const GitLabIssue*> rows;
  for (const GitLabIssue& i : issues_) {
    if (project && i.project != *project) continue;
    std::string scope = p.Get("scope");
    if (scope == "assigned_to_me" &&
        std::find(i.assignees.begin(), i.assignees.end(), username_) == i.assignees.end()) {
      continue;
    }
    std::string state = p.Has("state") ? p.Get("state") : "all";
    if (state != "all" && i.state != state) continue;
    bool labelled = true;
    for (const std::string& l : splitComma(p.Get("labels"))) {
      labelled = labelled && std::find(i.labels.begin(), i.labels.end(), l) != i.labels.end();
    }
    if (!labelled) continue;
    if (std::string s = p.Get("search");
        !s.empty() && i.title.find(s) == std::string::npos && i.description.find(s) == std::string::npos) {
      continue;
    }
    if (p.Has("milestone") && i.milestone != p.Get("milestone")) continue;
    if (p.Has("author_username") && i.author != p.Get("author_username")) continue;
    rows.push_back(&i);
  }
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->updated > b->updated; });
  int size = listPageSize_ > 0 ? listPageSize_ : (p.Has("per_page") ? std::stoi(p.Get("per_page")) : 20);
  int page = p.Has("page") ? std::stoi(p.Get("page")) : 1;
  size_t from = std::min(rows.size(), size_t(page - 1) * size);
  size_t to = std::min(rows.size(), from + size);
  std::string body = "[";
  for (size_t n = from; n < to; n++) {
    if (body.size() > 1) body += ",";
    body += issueJSON(*rows[n]);
  }
  body += "]";
  FakeResponse r = FakeResponse::Json(200, body);
  r.Header("X-Total", std::to_string(rows.size()));
  if (to < rows.size()) {
    p.Set("page", std::to_string(page + 1));
    r.Header("Link", "<" + server_.base_url() + req.path() + "?" + p.Encode() + ">; rel=\"next\"");
  }
  return r;
}

FakeResponse FakeGitLab::handle(const FakeRequest& req) {
  std::lock_guard lk(mu_);
  if (req.header("Authorization") != "Bearer " + token_) return glJSON(401, J{{"message", "401 Unauthorized"}});
  std::vector<std::string> seg = req.segments();
  auto api = std::find(seg.begin(), seg.end(), "v4");
  seg.erase(seg.begin(), api == seg.end() ? seg.end() : api + 1);
  const std::string& m = req.method;
  J body = J::parse(req.body.empty() ? "null" : req.body, nullptr, false);

  if (m == "GET" && seg == std::vector<std::string>{"user"}) {
    return glJSON(200, J{{"id", userID_}, {"username", username_}, {"name", name_}, {"state", "active"},
                       {"web_url", webBase() + "/" + username_}, {"is_admin", false}});
  }
  if (m == "GET" && seg == std::vector<std::string>{"personal_access_tokens", "self"}) {
    if (tokenStatus_ != 200) return glJSON(tokenStatus_, J{{"message", std::to_string(tokenStatus_)}});
    return glJSON(200, J{{"id", 1}, {"name", "keplo"}, {"revoked", false}, {"active", true}, {"scopes", scopes_},
                       {"expires_at", nullptr}});
  }
  if (m == "GET" && seg == std::vector<std::string>{"issues"}) return list(req, nullptr);
  if (seg.size() < 3 || seg[0] != "projects") return glNotFound();
  const std::string* project = projectOf(seg[1]);
  if (!project) return glNotFound();
  if (m == "GET" && seg.size() == 3 && seg[2] == "issues") return list(req, project);
  if (m == "GET" && seg.size() == 5 && seg[2] == "uploads") {
    for (const Upload& u : uploads_) {
      if (u.project == *project && u.secret == seg[3] && u.file == seg[4]) {
        return FakeResponse::Status(200, u.content).Header("Content-Type", "application/octet-stream");
      }
    }
    return glNotFound();
  }
  if (m == "GET" && seg.size() == 4 && seg[2] == "merge_requests") {
    for (const GitLabMergeRequest& mr : mrs_) {
      if (mr.project == *project && std::to_string(mr.iid) == seg[3]) {
        return glJSON(200, J{{"id", 900 + mr.iid}, {"iid", mr.iid}, {"title", mr.title}, {"state", mr.state},
                           {"draft", mr.draft}, {"work_in_progress", mr.draft},
                           {"web_url", webBase() + "/" + mr.project + "/-/merge_requests/" + seg[3]}});
      }
    }
    return glNotFound();
  }
  if (seg.size() < 4 || seg[2] != "issues") return glNotFound();
  GitLabIssue* issue = nullptr;
  for (GitLabIssue& i : issues_) {
    if (i.project == *project && std::to_string(i.iid) == seg[3]) issue = &i;
  }
  if (!issue) return glNotFound();
  if (seg.size() == 4) {
    if (m == "GET") return FakeResponse::Json(200, issueJSON(*issue));
    if (m == "PUT" && body.is_object() && body["state_event"].is_string()) {
      std::string ev = body["state_event"].get<std::string>();
      if (ev == "close") issue->state = "closed";
      if (ev == "reopen") issue->state = "opened";
      issue->notes.push_back(GitLabNote{nextNoteID_++, ev == "close" ? "closed" : "reopened", username_, true});
      return FakeResponse::Json(200, issueJSON(*issue));
    }
    return glJSON(400, J{{"message", "400 Bad request"}});
  }
  if (seg[4] != "notes") return glNotFound();
  auto noteJSON = [](const GitLabNote& n) {
    return J{{"id", n.id},           {"body", n.body},           {"system", n.system},      {"author", glUserJSON(n.author)},
             {"created_at", n.created}, {"updated_at", n.created}, {"noteable_type", "Issue"}, {"resolvable", false}};
  };
  if (seg.size() == 5) {
    if (m == "GET") {
      connectors::url::Values p = req.params();
      int size = notePageSize_ > 0 ? notePageSize_ : (p.Has("per_page") ? std::stoi(p.Get("per_page")) : 20);
      int page = p.Has("page") ? std::stoi(p.Get("page")) : 1;
      size_t from = std::min(issue->notes.size(), size_t(page - 1) * size);
      size_t to = std::min(issue->notes.size(), from + size);
      J arr = J::array();
      for (size_t n = from; n < to; n++) arr.push_back(noteJSON(issue->notes[n]));
      FakeResponse r = glJSON(200, arr);
      if (to < issue->notes.size()) {
        p.Set("page", std::to_string(page + 1));
        r.Header("Link", "<" + server_.base_url() + req.path() + "?" + p.Encode() + ">; rel=\"next\"");
      }
      return r;
    }
    if (m == "POST" && body.is_object() && body["body"].is_string()) {
      GitLabNote n{nextNoteID_++, body["body"].get<std::string>(), username_, false, "2024-02-01T00:00:00.000Z"};
      issue->notes.push_back(n);
      return glJSON(201, noteJSON(n));
    }
    return glJSON(400, J{{"message", "400 Bad request"}});
  }
  for (auto n = issue->notes.begin(); n != issue->notes.end(); ++n) {
    if (seg.size() != 6 || std::to_string(n->id) != seg[5]) continue;
    if (m == "DELETE") {
      issue->notes.erase(n);
      return FakeResponse::Status(204);
    }
    if (m == "PUT" && body.is_object() && body["body"].is_string()) {
      n->body = body["body"].get<std::string>();
      return glJSON(200, noteJSON(*n));
    }
    return glJSON(400, J{{"message", "400 Bad request"}});
  }
  return glNotFound();
}

}  // namespace keplo::fakes

#include "fakes/github.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/text.h"
#include "connectors/url.h"

namespace keplo::fakes {

namespace {

// The helpers carry the tracker in their names: the fakes share one unity
// batch, where file-local names must differ.
using J = nlohmann::json;

FakeResponse ghJSON(int status, const J& j) { return FakeResponse::Json(status, j.dump()); }
FakeResponse ghNotFound() {
  return ghJSON(404, J{{"message", "Not Found"}, {"documentation_url", "https://docs.github.com/rest"}});
}

std::string etagOf(const std::string& body) { return "W/\"" + Sha256Hex(body).substr(0, 16) + "\""; }

// One page of rows with GitHub's Link header; the page number and size come
// from the query.
template <class T>
std::pair<std::vector<T>, std::string> paged(const std::vector<T>& all, const FakeRequest& req,
                                             const std::string& base, int fixedSize) {
  connectors::url::Values p = req.params();
  int size = fixedSize > 0 ? fixedSize : (p.Has("per_page") ? std::stoi(p.Get("per_page")) : 30);
  int page = p.Has("page") ? std::stoi(p.Get("page")) : 1;
  size_t from = std::min(all.size(), size_t(page - 1) * size);
  size_t to = std::min(all.size(), from + size);
  std::vector<T> rows(all.begin() + from, all.begin() + to);
  std::string link;
  int last = std::max(1, int((all.size() + size - 1) / size));
  if (page < last) {
    p.Set("page", std::to_string(page + 1));
    std::string next = base + req.path() + "?" + p.Encode();
    p.Set("page", std::to_string(last));
    link = "<" + next + ">; rel=\"next\", <" + base + req.path() + "?" + p.Encode() + ">; rel=\"last\"";
  }
  return {rows, link};
}

J ghUserJSON(const std::string& login, int64_t id = 7) {
  return J{{"login", login}, {"id", id}, {"type", "User"}, {"site_admin", false}};
}

J ghCommentJSON(const GitHubComment& c) {
  return J{{"id", c.id},
           {"node_id", "IC_" + std::to_string(c.id)},
           {"body", c.body},
           {"user", ghUserJSON(c.login)},
           {"author_association", c.association},
           {"created_at", c.created},
           {"updated_at", c.created},
           {"reactions", J{{"total_count", 0}}}};
}

}  // namespace

FakeGitHub::FakeGitHub(FakeHttpServer& server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {
  server_.Route("*", prefix_ + "/**", [this](const FakeRequest& req) { return handle(req); });
}

void FakeGitHub::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

void FakeGitHub::SetUser(int64_t id, std::string login, std::string name) {
  std::lock_guard lk(mu_);
  userID_ = id;
  login_ = std::move(login);
  name_ = std::move(name);
}

void FakeGitHub::SetScopes(std::optional<std::string> scopes) {
  std::lock_guard lk(mu_);
  scopes_ = std::move(scopes);
}

void FakeGitHub::SetCommentPageSize(int n) {
  std::lock_guard lk(mu_);
  commentPageSize_ = n;
}

void FakeGitHub::SetListPageSize(int n) {
  std::lock_guard lk(mu_);
  listPageSize_ = n;
}

void FakeGitHub::AddIssue(GitHubIssue issue) {
  std::lock_guard lk(mu_);
  issues_.push_back(std::move(issue));
}

std::optional<GitHubIssue> FakeGitHub::Issue(const std::string& owner, const std::string& repo,
                                             int64_t number) const {
  std::lock_guard lk(mu_);
  for (const GitHubIssue& i : issues_) {
    if (i.owner == owner && i.repo == repo && i.number == number) return i;
  }
  return std::nullopt;
}

std::string FakeGitHub::issueJSON(const GitHubIssue& i, bool withRepository) const {
  const std::string repoURL = apiBase() + "/repos/" + i.owner + "/" + i.repo;
  J labels = J::array();
  for (size_t n = 0; n < i.labels.size(); n++) {
    labels.push_back(J{{"id", n + 1}, {"name", i.labels[n]}, {"color", "ededed"}, {"default", false}});
  }
  J j{{"id", 5000 + i.number},
      {"node_id", "I_" + std::to_string(i.number)},
      {"number", i.number},
      {"title", i.title},
      {"body", i.body},
      {"state", i.state},
      {"state_reason", nullptr},
      {"locked", false},
      {"html_url", webBase() + "/" + i.owner + "/" + i.repo +
                       (i.pull == GitHubIssue::Pull::kPresent ? "/pull/" : "/issues/") + std::to_string(i.number)},
      {"repository_url", repoURL},
      {"user", ghUserJSON(i.author)},
      {"assignee", i.assignee ? ghUserJSON(*i.assignee) : J(nullptr)},
      {"assignees", i.assignee ? J::array({ghUserJSON(*i.assignee)}) : J::array()},
      {"labels", labels},
      {"milestone", i.milestone.empty() ? J(nullptr) : J{{"title", i.milestone}, {"number", 1}, {"state", "open"}}},
      {"comments", i.comments.size()},
      {"created_at", i.created},
      {"updated_at", i.updated},
      {"closed_at", nullptr}};
  if (i.pull == GitHubIssue::Pull::kPresent) j["pull_request"] = J{{"url", repoURL + "/pulls/1"}, {"merged_at", nullptr}};
  if (i.pull == GitHubIssue::Pull::kNull) j["pull_request"] = nullptr;
  if (withRepository) j["repository"] = J{{"id", 1}, {"full_name", i.owner + "/" + i.repo}, {"private", false}};
  return j.dump();
}

FakeResponse FakeGitHub::list(const FakeRequest& req, bool search) {
  std::vector<const GitHubIssue*> rows;
  if (search) {
    std::string q = req.params().Get("q");
    for (const GitHubIssue& i : issues_) {
      bool keep = true;
      for (std::string_view w : Fields(q)) {
        bool pr = i.pull == GitHubIssue::Pull::kPresent;
        if (w == "is:issue") {
          keep = keep && !pr;
        } else if (w == "is:pr") {
          keep = keep && pr;
        } else if (w == "is:open" || w == "state:open") {
          keep = keep && i.state == "open";
        } else if (w == "is:closed" || w == "state:closed") {
          keep = keep && i.state == "closed";
        } else if (w.starts_with("label:")) {
          keep = keep && std::find(i.labels.begin(), i.labels.end(), w.substr(6)) != i.labels.end();
        } else if (w.starts_with("repo:")) {
          keep = keep && i.owner + "/" + i.repo == w.substr(5);
        } else {
          keep = keep && ToLower(i.title).find(ToLower(w)) != std::string::npos;
        }
      }
      if (keep) rows.push_back(&i);
    }
  } else {
    for (const GitHubIssue& i : issues_) {
      if (i.assignee == login_ && i.state == "open") rows.push_back(&i);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->updated > b->updated; });
  auto [page, link] = paged(rows, req, server_.base_url(), listPageSize_);
  std::string items = "[";
  for (const GitHubIssue* i : page) {
    if (items.size() > 1) items += ",";
    items += issueJSON(*i, !search);
  }
  items += "]";
  std::string body = search ? R"({"total_count":)" + std::to_string(rows.size()) +
                                  R"(,"incomplete_results":false,"items":)" + items + "}"
                            : items;
  std::string tag = etagOf(body);
  FakeResponse r = FakeResponse::Json(200, body);
  if (req.header("If-None-Match") == tag) r = FakeResponse::Status(304);
  r.Header("ETag", tag);
  if (!link.empty()) r.Header("Link", link);
  return r;
}

FakeResponse FakeGitHub::handle(const FakeRequest& req) {
  std::lock_guard lk(mu_);
  if (req.header("Authorization") != "Bearer " + token_) {
    return ghJSON(401, J{{"message", "Bad credentials"}, {"documentation_url", "https://docs.github.com/rest"}});
  }
  std::vector<std::string> seg = req.segments();
  size_t skip = 0;
  for (std::string_view p = prefix_; !p.empty();) {
    size_t s = p.find('/', 1);
    skip++;
    p = s == std::string_view::npos ? std::string_view() : p.substr(s);
  }
  seg.erase(seg.begin(), seg.begin() + std::min(skip, seg.size()));
  const std::string& m = req.method;
  J body = J::parse(req.body.empty() ? "null" : req.body, nullptr, false);

  if (m == "GET" && seg == std::vector<std::string>{"user"}) {
    FakeResponse r = ghJSON(200, J{{"login", login_}, {"id", userID_}, {"name", name_.empty() ? J(nullptr) : J(name_)},
                                 {"type", "User"}, {"public_repos", 3}});
    if (scopes_) r.Header("X-OAuth-Scopes", *scopes_);
    return r;
  }
  if (m == "GET" && seg == std::vector<std::string>{"issues"}) return list(req, false);
  if (m == "GET" && seg == std::vector<std::string>{"search", "issues"}) return list(req, true);
  if (seg.size() < 5 || seg[0] != "repos" || seg[3] != "issues") return ghNotFound();

  auto find = [&](const std::string& n) -> GitHubIssue* {
    for (GitHubIssue& i : issues_) {
      if (i.owner == seg[1] && i.repo == seg[2] && std::to_string(i.number) == n) return &i;
    }
    return nullptr;
  };
  if (seg[4] == "comments" && seg.size() == 6) {  // /repos/o/r/issues/comments/{id}
    for (GitHubIssue& i : issues_) {
      for (auto c = i.comments.begin(); c != i.comments.end(); ++c) {
        if (std::to_string(c->id) != seg[5]) continue;
        if (m == "DELETE") {
          i.comments.erase(c);
          return FakeResponse::Status(204);
        }
        if (m == "PATCH" && body.is_object() && body["body"].is_string()) {
          c->body = body["body"].get<std::string>();
          return ghJSON(200, ghCommentJSON(*c));
        }
        return ghJSON(422, J{{"message", "Validation Failed"}});
      }
    }
    return ghNotFound();
  }
  GitHubIssue* issue = find(seg[4]);
  if (!issue) return ghNotFound();
  if (seg.size() == 5) {
    if (m == "GET") return FakeResponse::Json(200, issueJSON(*issue, true));
    if (m == "PATCH" && body.is_object()) {
      if (body.contains("state")) issue->state = body["state"].get<std::string>();
      return FakeResponse::Json(200, issueJSON(*issue, true));
    }
    return ghJSON(422, J{{"message", "Validation Failed"}});
  }
  if (seg.size() == 6 && seg[5] == "comments") {
    if (m == "GET") {
      auto [page, link] = paged(issue->comments, req, server_.base_url(), commentPageSize_);
      J arr = J::array();
      for (const GitHubComment& c : page) arr.push_back(ghCommentJSON(c));
      FakeResponse r = ghJSON(200, arr);
      if (!link.empty()) r.Header("Link", link);
      return r;
    }
    if (m == "POST" && body.is_object() && body["body"].is_string()) {
      GitHubComment c{nextCommentID_++, body["body"].get<std::string>(), login_, "OWNER", "2024-02-01T00:00:00Z"};
      issue->comments.push_back(c);
      return ghJSON(201, ghCommentJSON(c));
    }
    return ghJSON(422, J{{"message", "Validation Failed"}});
  }
  return ghNotFound();
}

}  // namespace keplo::fakes

#include "fakes/youtrack.h"

#include <algorithm>

#include "connectors/url.h"

namespace keplo::fakes {

namespace {

// The helpers carry the tracker in their names: the fakes share one unity
// batch, where file-local names must differ.
using YJ = nlohmann::json;

FakeResponse ytJSON(int status, const YJ& j) { return FakeResponse::Json(status, j.dump()); }
FakeResponse ytError(int status, const std::string& msg) {
  return ytJSON(status, YJ{{"error", "bad_request"}, {"error_description", msg}});
}

}  // namespace

FakeYouTrack::FakeYouTrack(FakeHttpServer& server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {
  server_.Route("*", prefix_ + "/api/**", [this](const FakeRequest& req) { return handle(req); });
}

void FakeYouTrack::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}
void FakeYouTrack::SetUser(std::string id, std::string login, std::string fullName) {
  std::lock_guard lk(mu_);
  userID_ = std::move(id);
  login_ = std::move(login);
  fullName_ = std::move(fullName);
}
void FakeYouTrack::SetBundles(nlohmann::json bundles) {
  std::lock_guard lk(mu_);
  bundles_ = std::move(bundles);
}
void FakeYouTrack::AddIssue(YouTrackIssue issue) {
  std::lock_guard lk(mu_);
  issues_.push_back(std::move(issue));
}
void FakeYouTrack::AddFile(std::string id, std::string content) {
  std::lock_guard lk(mu_);
  files_[std::move(id)] = std::move(content);
}
std::optional<YouTrackIssue> FakeYouTrack::Issue(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const YouTrackIssue& i : issues_) {
    if (i.idReadable == id) return i;
  }
  return std::nullopt;
}
std::vector<nlohmann::json> FakeYouTrack::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

YJ FakeYouTrack::Field(const std::string& name, YJ value, bool onProject) {
  YJ f{{"$type", "SingleEnumIssueCustomField"}, {"value", std::move(value)}};
  if (onProject) {
    f["projectCustomField"] = YJ{{"field", {{"name", name}}}, {"$type", "EnumProjectCustomField"}};
  } else {
    f["name"] = name;
  }
  return f;
}

YJ FakeYouTrack::userJSON(const std::string& login) const {
  if (login.empty()) return nullptr;
  return YJ{{"login", login}, {"fullName", "User " + login}, {"$type", "User"}};
}

YJ FakeYouTrack::issueJSON(const YouTrackIssue& i) const {
  YJ tags = YJ::array();
  for (const std::string& t : i.tags) tags.push_back(YJ{{"name", t}, {"$type", "Tag"}});
  YJ out{{"idReadable", i.idReadable},
         {"id", "2-" + std::to_string(i.created % 1000)},
         {"summary", i.summary},
         {"description", i.description},
         {"created", i.created},
         {"updated", i.updated},
         {"resolved", i.resolved ? YJ(*i.resolved) : YJ(nullptr)},
         {"reporter", userJSON(i.reporter)},
         {"customFields", i.customFields},
         {"tags", tags},
         {"attachments", i.attachments},
         {"links", i.links},
         {"$type", "Issue"}};
  if (!i.project.empty()) out["project"] = YJ{{"shortName", i.project}, {"$type", "Project"}};
  return out;
}

FakeResponse FakeYouTrack::handle(const FakeRequest& req) {
  std::lock_guard lk(mu_);
  std::vector<std::string> seg = req.segments();
  auto api = std::find(seg.begin(), seg.end(), "api");
  seg.erase(seg.begin(), api == seg.end() ? seg.end() : api + 1);
  const std::string& m = req.method;
  using V = std::vector<std::string>;
  if (m == "GET" && seg.size() == 2 && seg[0] == "files") {
    auto it = files_.find(seg[1]);
    if (it == files_.end()) return ytError(404, "no file");
    return FakeResponse::Status(200, it->second).Header("Content-Type", "application/octet-stream");
  }
  if (req.header("Authorization") != "Bearer " + token_) return ytError(401, "Unauthorized");
  YJ body = YJ::parse(req.body.empty() ? "null" : req.body, nullptr, false);
  connectors::url::Values p = req.params();
  auto paged = [&](size_t total) {
    size_t skip = p.Has("$skip") ? std::stoul(p.Get("$skip")) : 0;
    size_t top = p.Has("$top") ? std::stoul(p.Get("$top")) : 42;
    size_t from = std::min(skip, total);
    return std::pair<size_t, size_t>(from, std::min(total, from + top));
  };

  if (m == "GET" && seg == V{"users", "me"}) {
    return ytJSON(200, YJ{{"id", userID_}, {"login", login_.empty() ? YJ(nullptr) : YJ(login_)},
                          {"fullName", fullName_}, {"email", login_ + "@example.com"}, {"$type", "Me"}});
  }
  if (m == "GET" && seg == V{"issues"}) {
    std::string query = p.Get("query");
    std::vector<const YouTrackIssue*> rows;
    for (const YouTrackIssue& i : issues_) {
      if (query.find("for: me") != std::string::npos && i.assignee != login_) continue;
      if (query.find("#Unresolved") != std::string::npos && i.resolved) continue;
      rows.push_back(&i);
    }
    auto [from, to] = paged(rows.size());
    YJ out = YJ::array();
    for (size_t n = from; n < to; n++) out.push_back(issueJSON(*rows[n]));
    return ytJSON(200, out);
  }
  if (m == "GET" && seg == V{"admin", "customFieldSettings", "bundles", "state"}) {
    YJ out = YJ::array();
    auto [from, to] = paged(bundles_.size());
    for (size_t n = from; n < to; n++) out.push_back(YJ{{"values", bundles_[n]}, {"$type", "StateBundle"}});
    return ytJSON(200, out);
  }
  if (m == "POST" && seg == V{"commands"}) {
    commands_.push_back(body);
    if (!body.is_object() || !body["query"].is_string() || !body["issues"].is_array()) return ytError(400, "bad");
    std::string q = body["query"].get<std::string>();
    for (const YJ& target : body["issues"]) {
      for (YouTrackIssue& i : issues_) {
        if (!target.is_object() || target.value("idReadable", "") != i.idReadable || !q.starts_with("State ")) continue;
        for (YJ& f : i.customFields) {
          if (f.value("name", "") == "State") f["value"] = YJ{{"name", q.substr(6)}, {"isResolved", false}};
        }
      }
    }
    return ytJSON(200, YJ{{"query", q}, {"$type", "CommandList"}});
  }
  if (seg.size() < 2 || seg[0] != "issues") return ytError(404, "not found");
  YouTrackIssue* issue = nullptr;
  for (YouTrackIssue& i : issues_) {
    if (i.idReadable == seg[1]) issue = &i;
  }
  if (!issue) return ytError(404, "Entity with id " + seg[1] + " not found");
  if (seg.size() == 2 && m == "GET") return ytJSON(200, issueJSON(*issue));
  if (seg.size() < 3 || seg[2] != "comments") return ytError(404, "not found");
  auto commentJSON = [this](const YouTrackComment& c) {
    return YJ{{"id", c.id},           {"text", c.text},    {"created", c.created},
              {"deleted", c.deleted}, {"author", userJSON(c.author)}, {"$type", "IssueComment"}};
  };
  if (seg.size() == 3) {
    if (m == "GET") {
      auto [from, to] = paged(issue->comments.size());
      YJ out = YJ::array();
      for (size_t n = from; n < to; n++) out.push_back(commentJSON(issue->comments[n]));
      return ytJSON(200, out);
    }
    if (m == "POST" && body.is_object() && body["text"].is_string()) {
      YouTrackComment c{"4-" + std::to_string(nextCommentID_++), body["text"].get<std::string>(), login_};
      issue->comments.push_back(c);
      return ytJSON(200, YJ{{"id", c.id}, {"$type", "IssueComment"}});
    }
    return ytError(400, "bad request");
  }
  for (auto c = issue->comments.begin(); seg.size() == 4 && c != issue->comments.end(); ++c) {
    if (c->id != seg[3]) continue;
    if (m == "DELETE") {
      issue->comments.erase(c);
      return FakeResponse::Status(200);
    }
    if (m == "POST" && body.is_object() && body["text"].is_string()) {
      c->text = body["text"].get<std::string>();
      return ytJSON(200, YJ{{"id", c->id}, {"$type", "IssueComment"}});
    }
    return ytError(400, "bad request");
  }
  return ytError(404, "not found");
}

}  // namespace keplo::fakes

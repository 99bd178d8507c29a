#include "fakes/azure.h"

#include "connectors/url.h"

namespace keplo::fakes {

namespace {

using AJ = nlohmann::json;

FakeResponse azJSON(int status, const AJ& j) { return FakeResponse::Json(status, j.dump()); }

std::string azUnescape(const std::string& s) {
  auto r = connectors::url::PathUnescape(s);
  return r ? *r : s;
}

}  // namespace

FakeAzure::FakeAzure(FakeHttpServer& server, std::string collection)
    : server_(server), collection_(std::move(collection)) {
  server_.Route("*", collection_ + "/**", [this](const FakeRequest& req) { return handle(req); });
}

void FakeAzure::SetConnectionData(AJ data) {
  std::lock_guard lk(mu_);
  connectionData_ = std::move(data);
}
void FakeAzure::SetQueryIDs(std::vector<int64_t> ids) {
  std::lock_guard lk(mu_);
  queryIDs_ = std::move(ids);
}
void FakeAzure::AddWorkItem(AJ item) {
  std::lock_guard lk(mu_);
  const int64_t id = item["id"].get<int64_t>();
  items_[id] = std::move(item);
}
void FakeAzure::SetComments(int64_t id, std::vector<AJ> pages, bool repeatToken) {
  std::lock_guard lk(mu_);
  comments_[id] = std::move(pages);
  repeatToken_[id] = repeatToken;
}
void FakeAzure::SetStates(const std::string& project, const std::string& type, std::vector<std::string> names) {
  std::lock_guard lk(mu_);
  states_[project + "/" + type] = std::move(names);
}
void FakeAzure::AddAttachment(const std::string& guid, std::string content) {
  std::lock_guard lk(mu_);
  files_[guid] = std::move(content);
}

FakeResponse FakeAzure::handle(const FakeRequest& req) {
  std::lock_guard lk(mu_);
  std::vector<std::string> segs = req.segments();
  // Drop the collection's own segments.
  size_t skip = 0;
  for (char c : collection_) skip += c == '/';
  if (segs.size() < skip) return FakeResponse::Status(404);
  segs.erase(segs.begin(), segs.begin() + static_cast<ptrdiff_t>(skip));
  connectors::url::Values q = req.params();
  const std::string& m = req.method;
  auto at = [&](size_t i) { return i < segs.size() ? segs[i] : std::string(); };

  if (segs.size() == 2 && at(0) == "_apis" && at(1) == "connectionData" && m == "GET") {
    return azJSON(200, connectionData_);
  }
  if (segs.size() == 3 && at(0) == "_apis" && at(1) == "wit" && at(2) == "wiql" && m == "POST") {
    AJ body = AJ::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("query")) return azJSON(400, AJ{{"message", "no query"}});
    size_t top = static_cast<size_t>(std::stoll(q.Get("$top").empty() ? "20000" : q.Get("$top")));
    AJ list = AJ::array();
    for (size_t i = 0; i < queryIDs_.size() && i < top; i++) list.push_back({{"id", queryIDs_[i]}});
    return azJSON(200, AJ{{"queryType", "flat"}, {"workItems", list}});
  }
  if (segs.size() == 3 && at(0) == "_apis" && at(1) == "wit" && at(2) == "workitemsbatch" && m == "POST") {
    AJ body = AJ::parse(req.body, nullptr, false);
    if (!body.is_object() || body["ids"].size() > 200) return azJSON(400, AJ{{"message", "bad batch"}});
    AJ value = AJ::array();
    for (const AJ& id : body["ids"]) {
      auto it = items_.find(id.get<int64_t>());
      if (it == items_.end()) continue;
      AJ fields = AJ::object();
      for (const AJ& f : body["fields"]) {
        if (it->second["fields"].contains(f.get<std::string>())) fields[f.get<std::string>()] = it->second["fields"][f];
      }
      value.push_back({{"id", it->first}, {"fields", fields}});
    }
    return azJSON(200, AJ{{"count", value.size()}, {"value", value}});
  }
  if (segs.size() == 4 && at(0) == "_apis" && at(1) == "wit" && at(2) == "workitems") {
    auto it = items_.find(std::stoll(at(3)));
    if (it == items_.end()) return azJSON(404, AJ{{"message", "no such work item"}});
    if (m == "PATCH") {
      if (req.header("Content-Type") != "application/json-patch+json") return azJSON(415, AJ{{"message", "type"}});
      AJ patch = AJ::parse(req.body, nullptr, false);
      it->second["fields"]["System.State"] = patch[0]["value"];
      return azJSON(200, it->second);
    }
    if (!q.Get("fields").empty()) {
      AJ fields = AJ::object();
      std::string list = q.Get("fields");
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string f = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (it->second["fields"].contains(f)) fields[f] = it->second["fields"][f];
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return azJSON(200, AJ{{"id", it->first}, {"fields", fields}});
    }
    return azJSON(200, it->second);
  }
  if (segs.size() >= 6 && at(1) == "_apis" && at(2) == "wit" && at(3) == "workItems" && at(5) == "comments") {
    int64_t id = std::stoll(at(4));
    if (m == "GET") {
      const std::vector<AJ>& pages = comments_[id];
      std::string token = q.Get("continuationToken");
      size_t k = token.empty() ? 0 : static_cast<size_t>(std::stoll(token.substr(1)));
      AJ page = k < pages.size() ? pages[k] : AJ::object();
      if (!page.contains("comments")) page["comments"] = AJ::array();
      if (k + 1 < pages.size()) {
        page["continuationToken"] = "t" + std::to_string(k + 1);
      } else if (repeatToken_[id] && !token.empty()) {
        page["continuationToken"] = token;
      }
      return azJSON(200, page);
    }
    return azJSON(200, AJ{{"id", 1}});
  }
  if (segs.size() == 6 && at(1) == "_apis" && at(2) == "wit" && at(3) == "workitemtypes" && at(5) == "states") {
    auto it = states_.find(azUnescape(at(0)) + "/" + azUnescape(at(4)));
    if (it == states_.end()) return azJSON(404, AJ{{"message", "no such type"}});
    AJ value = AJ::array();
    for (const std::string& n : it->second) value.push_back({{"name", n}, {"category", "InProgress"}});
    return azJSON(200, AJ{{"value", value}});
  }
  if (segs.size() == 4 && at(0) == "_apis" && at(1) == "wit" && at(2) == "attachments" && m == "GET") {
    auto it = files_.find(at(3));
    if (it == files_.end()) return FakeResponse::Status(404);
    return FakeResponse::Status(200, it->second);
  }
  return azJSON(404, AJ{{"message", "no route"}});
}

}  // namespace keplo::fakes

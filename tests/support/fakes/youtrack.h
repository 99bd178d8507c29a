// FakeYouTrack: a small in-memory YouTrack (REST API under "<prefix>/api")
// answering the shapes the YouTrack provider reads: the current user, issue
// lists with $top/$skip ("for: me" keeps the user's issues, "#Unresolved"
// the unresolved ones; other query text is only recorded), one issue with
// its custom fields, tags, attachments and links given as raw JSON, comment
// pages and writes, the state bundles and commands ("State <name>" moves an
// issue; every command body is recorded). Attachment files are served under
// "<prefix>/api/files/<id>". Written from JetBrains' public REST
// documentation; nothing was captured from the live service.
//
// Thread-safety: the model is guarded by one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http_server.h"

namespace keplo::fakes {

struct YouTrackComment {
  std::string id;
  std::string text;
  std::string author = "ann";  // a login; empty: no author
  int64_t created = 1709647629123;
  bool deleted = false;
};

struct YouTrackIssue {
  std::string idReadable = "DEMO-1";
  std::string summary;
  std::string description;
  std::string project = "DEMO";  // empty: no project member
  std::string reporter = "rob";
  std::string assignee;          // a login for the list's "for: me"
  int64_t created = 1709283600000;
  int64_t updated = 1709647629123;
  std::optional<int64_t> resolved;
  nlohmann::json customFields = nlohmann::json::array();
  std::vector<std::string> tags;
  nlohmann::json attachments = nlohmann::json::array();
  nlohmann::json links = nlohmann::json::array();
  std::vector<YouTrackComment> comments;
};

class FakeYouTrack {
 public:
  // Registers the routes under prefix + "/api" (prefix "" or "/youtrack").
  explicit FakeYouTrack(FakeHttpServer& server, std::string prefix = "");

  // What Base gives for this instance (no "/api").
  std::string address() const { return server_.base_url() + prefix_; }

  void SetToken(std::string token);
  void SetUser(std::string id, std::string login, std::string fullName);
  // The state bundles, each a list of values {name, isResolved, ordinal}.
  void SetBundles(nlohmann::json bundles);
  void AddIssue(YouTrackIssue issue);
  void AddFile(std::string id, std::string content);
  std::optional<YouTrackIssue> Issue(const std::string& id) const;
  // The bodies of the commands received, in order.
  std::vector<nlohmann::json> Commands() const;

  // A custom field as YouTrack sends it (the name on the project field, as
  // newer versions do, when onProject is set).
  static nlohmann::json Field(const std::string& name, nlohmann::json value, bool onProject = false);

 private:
  FakeResponse handle(const FakeRequest& req);
  nlohmann::json issueJSON(const YouTrackIssue& i) const;
  nlohmann::json userJSON(const std::string& login) const;

  FakeHttpServer& server_;
  const std::string prefix_;
  mutable std::mutex mu_;
  std::string token_ = "perm:yt-token";
  std::string userID_ = "1-1";
  std::string login_ = "ann";
  std::string fullName_ = "Ann Dev";
  nlohmann::json bundles_ = nlohmann::json::array();
  int64_t nextCommentID_ = 1;
  std::vector<YouTrackIssue> issues_;
  std::map<std::string, std::string> files_;
  std::vector<nlohmann::json> commands_;
};

}  // namespace keplo::fakes

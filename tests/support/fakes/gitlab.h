// FakeGitLab: a small in-memory GitLab (REST API v4 under "/api/v4", or
// under "<path>/api/v4" for an instance that lives under a path) answering
// the shapes the GitLab provider reads: the user, the token's scopes (or a
// failure), assigned and per-project issue lists with filters and Link
// paging, one issue, its notes (system notes among them), note writes, state
// events, uploads and merge requests. Answers carry members the provider
// does not read. Written from GitLab's public API documentation; nothing was
// captured from the live service.
//
// Thread-safety: the model is guarded by one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.h"

namespace keplo::fakes {

struct GitLabNote {
  int64_t id = 0;
  std::string body;
  std::string author;  // a username
  bool system = false;
  std::string created = "2024-01-02T03:04:05.000Z";
};

struct GitLabIssue {
  std::string project = "group/app";  // full path
  int64_t projectID = 7;
  int64_t iid = 1;
  std::string title;
  std::string description;
  std::string state = "opened";
  std::string type = "issue";
  std::vector<std::string> labels;
  std::vector<std::string> assignees;  // usernames
  bool assigneeObject = true;          // false: only the assignees list is sent
  std::string author = "root";
  std::string milestone;
  bool references = true;  // false: no references member (the key comes from web_url)
  std::string created = "2024-01-01T10:00:00.000Z";
  std::string updated = "2024-01-05T10:00:00.000Z";
  std::vector<GitLabNote> notes;
};

struct GitLabMergeRequest {
  std::string project = "group/app";
  int64_t iid = 1;
  std::string title;
  std::string state = "opened";
  bool draft = false;
};

class FakeGitLab {
 public:
  // Registers the routes under prefix + "/api/v4" (prefix "" or "/gitlab").
  explicit FakeGitLab(FakeHttpServer& server, std::string prefix = "");

  std::string apiBase() const { return server_.base_url() + prefix_ + "/api/v4"; }
  std::string webBase() const { return server_.base_url() + prefix_; }

  void SetToken(std::string token);
  void SetUser(int64_t id, std::string username, std::string name);
  // The token's scopes; tokenStatus other than 200 answers that status.
  void SetScopes(std::vector<std::string> scopes, int tokenStatus = 200);
  void SetNotePageSize(int n);
  void SetListPageSize(int n);

  void AddIssue(GitLabIssue issue);
  void AddMergeRequest(GitLabMergeRequest mr);
  // An upload of a project: GET .../uploads/<secret>/<file> answers content.
  void AddUpload(std::string project, std::string secret, std::string file, std::string content);
  std::optional<GitLabIssue> Issue(const std::string& project, int64_t iid) const;

 private:
  struct Upload {
    std::string project, secret, file, content;
  };
  FakeResponse handle(const FakeRequest& req);
  FakeResponse list(const FakeRequest& req, const std::string* project);
  std::string issueJSON(const GitLabIssue& i) const;
  const std::string* projectOf(const std::string& segment) const;

  FakeHttpServer& server_;
  const std::string prefix_;
  mutable std::mutex mu_;
  std::string token_ = "glpat-test";
  int64_t userID_ = 9;
  std::string username_ = "dev";
  std::string name_ = "Dev Eloper";
  std::vector<std::string> scopes_ = {"api", "read_user"};
  int tokenStatus_ = 200;
  int notePageSize_ = 0;
  int listPageSize_ = 0;
  int64_t nextNoteID_ = 500;
  std::vector<GitLabIssue> issues_;
  std::vector<GitLabMergeRequest> mrs_;
  std::vector<Upload> uploads_;
};

}  // namespace keplo::fakes

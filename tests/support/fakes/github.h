// FakeGitHub: a small in-memory GitHub that answers the REST shapes the
// GitHub provider reads (users, assigned issues, issue search, one issue, its
// comments, comment writes and state changes), with Link paging, ETags with
// If-None-Match, and X-OAuth-Scopes. Answers carry a few members the provider
// does not read, to show that unknown members are ignored. Written from
// GitHub's public REST documentation; nothing here was captured from the
// live service.
//
// Thread-safety: the model is guarded by one mutex; tests change it between
// calls through the methods below.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_http_server.h"

namespace keplo::fakes {

struct GitHubComment {
  int64_t id = 0;
  std::string body;
  std::string login;
  std::string association = "MEMBER";
  std::string created = "2024-01-02T03:04:05Z";
};

struct GitHubIssue {
  std::string owner = "octo";
  std::string repo = "app";
  int64_t number = 1;
  std::string title;
  std::string body;
  std::string state = "open";
  std::vector<std::string> labels;
  std::optional<std::string> assignee;  // a login
  std::string author = "hubot";
  std::string milestone;
  enum class Pull { kAbsent, kNull, kPresent } pull = Pull::kAbsent;
  std::string created = "2024-01-01T10:00:00Z";
  std::string updated = "2024-01-05T10:00:00Z";
  std::vector<GitHubComment> comments;
};

class FakeGitHub {
 public:
  // Registers the routes under prefix ("" like the cloud API, "/api/v3" like
  // an Enterprise server).
  explicit FakeGitHub(FakeHttpServer& server, std::string prefix = "");

  // The API base to give the provider.
  std::string apiBase() const { return server_.base_url() + prefix_; }

  // The accepted token and the signed-in user.
  void SetToken(std::string token);
  void SetUser(int64_t id, std::string login, std::string name);
  // X-OAuth-Scopes of /user; none sends no header.
  void SetScopes(std::optional<std::string> scopes);
  // Comments per page regardless of per_page (0: honour per_page).
  void SetCommentPageSize(int n);
  // Rows per list page regardless of per_page (0: honour per_page).
  void SetListPageSize(int n);

  void AddIssue(GitHubIssue issue);
  // A copy of the stored issue (for assertions after writes).
  std::optional<GitHubIssue> Issue(const std::string& owner, const std::string& repo, int64_t number) const;

 private:
  FakeResponse handle(const FakeRequest& req);
  FakeResponse list(const FakeRequest& req, bool search);
  std::string issueJSON(const GitHubIssue& i, bool withRepository) const;
  std::string webBase() const { return server_.base_url() + "/web"; }

  FakeHttpServer& server_;
  const std::string prefix_;
  mutable std::mutex mu_;
  std::string token_ = "ghp_test";
  int64_t userID_ = 42;
  std::string login_ = "octo";
  std::string name_ = "Octo Cat";
  std::optional<std::string> scopes_ = "repo, read:org";
  int commentPageSize_ = 0;
  int listPageSize_ = 0;
  int64_t nextCommentID_ = 1000;
  std::vector<GitHubIssue> issues_;
};

}  // namespace keplo::fakes

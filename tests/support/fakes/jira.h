// FakeJira: a small in-memory Jira Cloud site, with its API gateway route on
// a second server, answering the REST API v3 shapes the Jira provider reads:
// the site's public tenant information, the account (myself), its
// permissions, JQL search with token paging, one issue with its rendered
// fields (only the fields asked for), comment pages by startAt, comment
// writes, transitions, the status list and attachment content. The site
// serves "/_edge/tenant_info" and "/rest/api/3/..."; the gateway serves
// "/ex/jira/<cloud id>/rest/api/3/..." over the same model. Either route can
// be made to refuse the credentials with a status of its own. Answers carry
// members the provider does not read. Written from Atlassian's public REST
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

struct JiraComment {
  std::string id;
  nlohmann::json body;           // ADF
  std::string renderedBody;      // empty: the member is null
  std::string authorID = "acc-1";
  std::string authorName = "Ann Dev";
  std::string created = "2024-03-05T14:07:09.123+0100";
};

struct JiraIssue {
  std::string key = "PROJ-1";
  std::string id = "10001";
  std::string summary;
  nlohmann::json description;         // ADF (null: none)
  std::string renderedDescription;    // empty: null
  std::string status = "To Do";
  std::string statusCategory = "new";
  std::string type = "Task";
  std::string priority = "Medium";
  std::vector<std::string> labels;
  std::string assigneeID = "acc-1";  // empty: unassigned
  std::string assigneeName = "Ann Dev";
  std::string reporterID = "acc-2";
  std::string reporterName = "Rob Reporter";
  std::string created = "2024-03-01T09:00:00.000+0000";
  std::string updated = "2024-03-05T14:07:09.123+0100";
  // Members of fields and renderedFields given as they are (issuelinks,
  // parent, subtasks, attachment, customfield_...).
  nlohmann::json extraFields = nlohmann::json::object();
  nlohmann::json extraRendered = nlohmann::json::object();
  std::vector<JiraComment> comments;
};

struct JiraTransition {
  std::string id;
  std::string name;
  std::string to;
  std::string toCategory = "indeterminate";
};

class FakeJira {
 public:
  // The site's routes on site; the gateway's on gateway (when given).
  FakeJira(FakeHttpServer& site, FakeHttpServer* gateway = nullptr);

  std::string siteURL() const { return site_.base_url(); }
  // What Provider::Gateway is set to: the gateway server's base.
  std::string gatewayBase() const;
  // The gateway route of this site: gatewayBase() + "/ex/jira/" + cloud id.
  std::string gatewayRoute() const;

  void SetCredentials(std::string email, std::string token);
  void SetCloudID(std::string id);
  // The tenant information's status (200: the cloud id; else an error page).
  void SetTenantStatus(int status);
  // Valid credentials are refused with this status on the site or the
  // gateway (0: accepted).
  void SetSiteRefusal(int status);
  void SetGatewayRefusal(int status);
  // The account's permissions; absent leaves the key out.
  void SetPermissions(std::optional<bool> addComments, std::optional<bool> transitionIssues);
  void SetAccount(std::string accountID, std::string name, std::string email);
  void SetSearchPageSize(int n);
  void SetCommentPageSize(int n);
  void SetStatuses(std::vector<std::string> names);
  void SetTransitions(std::vector<JiraTransition> t);

  void AddIssue(JiraIssue issue);
  void AddAttachment(std::string id, std::string content);
  std::optional<JiraIssue> Issue(const std::string& key) const;

 private:
  FakeResponse handle(const FakeRequest& req, bool gateway);
  FakeResponse rest(const FakeRequest& req, const std::vector<std::string>& seg);
  FakeResponse search(const FakeRequest& req);
  nlohmann::json issueJSON(const JiraIssue& i, const std::vector<std::string>& fields, bool rendered) const;
  bool authorised(const FakeRequest& req) const;

  FakeHttpServer& site_;
  FakeHttpServer* gateway_;
  mutable std::mutex mu_;
  std::string email_ = "ann@example.com";
  std::string token_ = "jira-token";
  std::string cloudID_ = "c0ffee-11";
  int tenantStatus_ = 200;
  int siteRefusal_ = 0;
  int gatewayRefusal_ = 0;
  std::optional<bool> addComments_ = true;
  std::optional<bool> transitionIssues_ = true;
  std::string accountID_ = "acc-1";
  std::string accountName_ = "Ann Dev";
  std::string accountEmail_ = "ann@example.com";
  int searchPageSize_ = 0;
  int commentPageSize_ = 0;
  int64_t nextCommentID_ = 70000;
  std::vector<std::string> statuses_ = {"To Do", "In Progress", "Done"};
  std::vector<JiraTransition> transitions_ = {{"11", "Start", "In Progress", "indeterminate"},
                                              {"31", "Finish", "Done", "done"}};
  std::vector<JiraIssue> issues_;
  std::map<std::string, std::string> attachments_;
};

}  // namespace keplo::fakes

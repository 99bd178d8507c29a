// FakeLinear: Linear's GraphQL endpoint ("POST /graphql") dispatching on the
// operation a request carries (MyIssues, Search, Issue, IssueID, Comment,
// EditComment, DeleteComment, States, Move, and for anonymous queries their
// first root field, "viewer" or "workflowStates"), its token endpoint
// ("/oauth/token", form bodies) and an upload host ("/uploads/**") on the
// same server. Answers are given per operation: data for a 200 {"data": ...}
// answer, or scripted raw answers (GraphQL "errors" envelopes, statuses).
// Written from Linear's public API documentation; nothing was captured from
// the live service.
//
// Thread-safety: FakeHttpServer's; handlers only read what was set up.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http_server.h"

namespace keplo::fakes {

// The operation of a GraphQL request: the name after "query" or
// "mutation", else the first root field of an anonymous query.
std::string LinearOperation(const FakeRequest& req);
// The request's "variables" member (null when absent).
nlohmann::json LinearVariables(const FakeRequest& req);
// A GraphQL error envelope with one error per entry of codes ({code, type,
// message}).
FakeResponse LinearErrors(int status, const nlohmann::json& errors);

class FakeLinear {
 public:
  explicit FakeLinear(FakeHttpServer& server);

  std::string endpoint() const { return server_.base_url() + "/graphql"; }
  std::string tokenURL() const { return server_.base_url() + "/oauth/token"; }
  // The host:port to give the provider as UploadsHost.
  std::string uploadsHost() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::string uploadURL(const std::string& name) const { return server_.base_url() + "/uploads/" + name; }

  // Answers op with 200 {"data": data} (added before later calls' routes).
  void Data(const std::string& op, nlohmann::json data);
  // Scripted answers of op, used before its data.
  void Script(const std::string& op, std::vector<FakeResponse> answers);
  // The requests of op so far.
  std::vector<FakeRequest> Calls(const std::string& op) const;
  // The token endpoint's scripted answers.
  void Tokens(std::vector<FakeResponse> answers);
  std::vector<FakeRequest> TokenCalls() const;

 private:
  FakeHttpServer& server_;
};

}  // namespace keplo::fakes

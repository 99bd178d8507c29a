// FakeAzure: a small Azure DevOps Server collection under
// "<base>/<collection>": connectionData, WIQL (every query answers the ids
// set up, cut to $top), batch reads (only the fields asked for), one work
// item (all of it, or the "fields=" asked for), comment pages chained by
// continuation tokens and comment writes, the states of a work item type,
// state changes by JSON patch and attachment files. Every write is recorded
// by the server's request log. Written from Microsoft's public REST
// documentation; nothing was captured from the live service.
//
// Thread-safety: the model is guarded by one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_http_server.h"

namespace keplo::fakes {

class FakeAzure {
 public:
  explicit FakeAzure(FakeHttpServer& server, std::string collection = "/DefaultCollection");

  // What Base gives for this collection.
  std::string root() const { return server_.base_url() + collection_; }

  void SetConnectionData(nlohmann::json data);
  // The ids every WIQL query answers (before $top).
  void SetQueryIDs(std::vector<int64_t> ids);
  // A work item: {"id": n, "fields": {...}, "relations": [...], ...}.
  void AddWorkItem(nlohmann::json item);
  // Comment pages of a work item; page k carries the token "t<k+1>" when a
  // page follows (repeatToken: the last page repeats its own token).
  void SetComments(int64_t id, std::vector<nlohmann::json> pages, bool repeatToken = false);
  void SetStates(const std::string& project, const std::string& type, std::vector<std::string> names);
  void AddAttachment(const std::string& guid, std::string content);

 private:
  FakeResponse handle(const FakeRequest& req);

  FakeHttpServer& server_;
  const std::string collection_;
  mutable std::mutex mu_;
  nlohmann::json connectionData_;
  std::vector<int64_t> queryIDs_;
  std::map<int64_t, nlohmann::json> items_;
  std::map<int64_t, std::vector<nlohmann::json>> comments_;
  std::map<int64_t, bool> repeatToken_;
  std::map<std::string, std::vector<std::string>> states_;  // "project/type"
  std::map<std::string, std::string> files_;
};

}  // namespace keplo::fakes

// The manager's instances and channels: private to the manager's files.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "base/clock.h"
#include "base/fd.h"
#include "lsp/manager.h"

namespace keplo::lsp {

using SteadyPoint = std::chrono::steady_clock::time_point;

struct Manager::Instance {
  Key key;
  Server srv;
  std::string rootURI;
  lsp::Command cmd;
  Config cfg;
  std::map<std::string, std::string> settings;  // section -> raw JSON
  bool unsafe = false;  // runs project code in a project that is not trusted

  std::mutex wmu;
  UniqueFd in;  // guarded by wmu

  proctree::Tree tree;
  int pid = 0;
  bool spawned = false;
  bool flushing = false;
  bool stopping = false;
  bool exited = false;
  std::deque<std::string> queue;
  std::shared_ptr<Channel> ch;
  bool initSent = false;
  std::optional<std::string> initResult;
  int64_t nextID = 0;
  struct Pend {
    std::shared_ptr<Channel> ch;
    nlohmann::json origID;
    std::string method;
    std::shared_ptr<std::optional<std::string>> internal;
  };
  std::map<int64_t, Pend> pending;
  struct ServerReq {
    nlohmann::json id;
    std::string method;
  };
  std::map<int64_t, ServerReq> serverReqs;
  std::map<std::string, int> docs;
  std::set<std::string> readable;     // URIs outside the root the server pointed to
  std::deque<std::string> readOrder;  // the same, oldest first
  SteadyPoint lastUsed{};
  Time startedAt;
  SteadyPoint startedSteady{};
  Timer idle;
  uint64_t rss = 0;
};

struct Manager::Channel {
  std::string id;
  std::shared_ptr<Instance> inst;
  std::set<std::string> docs;
  std::mutex smu;
};

}  // namespace keplo::lsp

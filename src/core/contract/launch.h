// Page records of session starts: the start request with its launch
// controls, and an agent's model list as the page's model picker reads it.
//
// Field names are the JSON keys and the order is the written order. Optional
// request fields keep three states: absent (null or missing: the project's
// default applies), empty, or a value.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// The controls a start asks for; absent members come from the project's
// defaults.
struct LaunchControls {
  std::optional<std::string> effort;
  std::optional<std::string> permissionMode;
  std::optional<bool> ultracode;
};
KEPLO_RECORD(LaunchControls, (), (effort, permissionMode, ultracode));

// A request to start an agent session in a project.
struct StartSessionRequest {
  std::string agent;
  std::string projectId;             // empty: the user's home folder
  std::string fenrowId;              // empty: the project's default fenrow while it exists
  std::optional<std::string> model;  // absent: the project's default model for the agent
  LaunchControls controls;
  std::optional<std::string> isolation;
  std::optional<std::string> account;  // absent: the fenrow's account for the agent
};
KEPLO_RECORD(StartSessionRequest, (), (agent, projectId, fenrowId, model, controls, isolation, account));

// One model an agent offers.
struct ModelOption {
  std::string id;
  std::string label;
  bool isDefault = false;
  json::OmitEmpty<std::string> note;
  json::List<std::string> efforts = json::List<std::string>::Empty();  // never null
  std::string group;
  std::string resolved;
};
KEPLO_RECORD(ModelOption, (), (id, label, isDefault, note, efforts, group, resolved));

// The models of an agent.
struct ModelList {
  std::string agent;
  json::List<ModelOption> models = json::List<ModelOption>::Empty();  // never null
  std::string source;                                                 // "cli", or "none" when there is no list
  json::OmitEmpty<std::string> fetchedAt;  // RFC 3339 UTC with milliseconds; left out when unknown
};
KEPLO_RECORD(ModelList, (), (agent, models, source, fetchedAt));

}  // namespace keplo::contract

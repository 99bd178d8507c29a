// Page records of the quit guard: what would be lost by quitting now, sent
// with "app:quit-requested", and the page's report of its unsaved editors.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "json/record.h"

namespace keplo::contract {

// A session in a tile that works or waits. process: held up by background
// work in it (a running shell task) rather than by the agent itself.
struct QuitSession {
  std::string id;
  std::string agent;
  std::string title;
  std::string status;
  bool process = false;
};
KEPLO_RECORD(QuitSession, (), (id, agent, title, status, process));

// An editor buffer of the page with unsaved changes.
struct UnsavedEditor {
  std::string projectId;
  std::string path;
};
KEPLO_RECORD(UnsavedEditor, (), (projectId, path));

// A database console with an open transaction.
struct QuitDbConsole {
  std::string consoleId;
  std::string title;
  std::string connectionId;
  std::string environment;
  int64_t statements = 0;
};
KEPLO_RECORD(QuitDbConsole, (), (consoleId, title, connectionId, environment, statements));

// "app:quit-requested": sessions and editors are [] when empty, never null;
// updateVersion is the version of a ready update, else empty.
struct QuitRequest {
  json::List<QuitSession> sessions = json::List<QuitSession>::Empty();
  json::List<UnsavedEditor> editors = json::List<UnsavedEditor>::Empty();
  std::string updateVersion;
  json::List<QuitDbConsole> dbConsoles = json::List<QuitDbConsole>::Empty();
};
KEPLO_RECORD(QuitRequest, (), (sessions, editors, updateVersion, dbConsoles));

}  // namespace keplo::contract

// The transcript preview of a Codex session and the call states that settle
// its tool entries.
//
// callStates pairs the calls of a rollout with their outputs, with process
// sessions that outlive a call, with code-mode script cells and with
// completion events, and sets the matching entries of one PreviewLog to "ok"
// or "error" (or leaves them "running"). The preview parser feeds it one
// rollout line at a time and makes a new one for every new log.
//
// Thread-safety: a callStates and its log are used by one reader at a time;
// each parser keeps its own.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/capabilities.h"
#include "agents/codex/items.h"
#include "agents/preview.h"

namespace keplo::agents::codex {

class callStates {
 public:
  explicit callStates(PreviewLog* log) : log_(log) {}
  PreviewLog* log() const { return log_; }

  // A tool call item, after the preview has listed its entries as running.
  void call(const responseItem& item);
  // A call's output.
  void output(std::string_view call_id, const json::RawJson& raw);
  // An "item_completed" event's item.
  void itemCompleted(const commandItem& item);
  // The end of a turn ("task_complete"; "turn_aborted" when aborted).
  void turnEnded(bool aborted);

 private:
  using rowTest = bool (*)(const codeRow&, const commandItem&);
  void settle(const std::string& id, bool failed);
  void scriptEnded(const std::string& script, std::string_view text, bool failed);
  void keepSessions(std::vector<codeRow>& rows, std::string_view text);
  codeRow* rowFor(const commandItem& item, rowTest match, rowTest fallback);
  void commandEnded(const commandItem& item);
  void finishRow(codeRow* row, bool failed);
  std::string* cellScript(const std::string& cell);

  PreviewLog* log_;
  std::unordered_map<std::string, std::string> names_;                // call id → tool name
  std::unordered_map<std::string, std::vector<codeRow>> scripts_;    // code-mode call → its inner calls
  std::unordered_map<std::string, std::string> waits_;                // wait call → cell id
  std::vector<std::pair<std::string, std::string>> cells_;            // cell id → script call, in insertion order
  std::unordered_map<std::string, std::string> sessions_;             // process session → row id
  std::unordered_map<std::string, std::string> stdins_;               // write_stdin call → process session
  std::unordered_set<std::string> running_;                           // rows running on in the background
  std::vector<std::string> open_;                                     // scripts without an outcome, oldest first
};

// An assistant text without its proposed_plan tag lines.
std::string stripPlanTags(std::string_view text);
// Whether a user text is the injected AGENTS.md instructions block.
bool injectedUserText(std::string_view text);
// A fresh preview parser for the session (its folder is used for targets).
PreviewLineParser previewParser(const KnownSession& s);

}  // namespace keplo::agents::codex

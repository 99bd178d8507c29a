// The page records of a session's detail view: the tool-use audit, the
// transcript pages and the tab counts. Times are UTC RFC 3339 with up to nine
// fraction digits (trailing zeros dropped); null where unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace keplo::core::sessiondetail {

struct ToolUsage {
  std::string name;
  std::string server;
  int64_t count = 0;
  int64_t errors = 0;
  std::optional<std::string> lastAt;
};
KEPLO_RECORD(ToolUsage, (), (name, server, count, errors, lastAt));

struct RiskyOperation {
  std::string id;  // call id, ":" and rule id
  std::string ruleId;
  std::string label;
  std::string category;
  std::string why;
  std::string severity;
  bool escalated = false;
  std::string tool;
  std::string server;
  std::string summary;
  std::string target;
  std::string command;
  std::optional<std::string> at;
  std::string status;
  std::string subagentId;
  json::List<std::string> occurrences = json::List<std::string>::Empty();
};
KEPLO_RECORD(RiskyOperation, (),
             (id, ruleId, label, category, why, severity, escalated, tool, server, summary, target, command, at,
              status, subagentId, occurrences));

struct RiskCounts {
  int64_t high = 0;
  int64_t medium = 0;
  int64_t low = 0;
};
KEPLO_RECORD(RiskCounts, (), (high, medium, low));

struct SessionTools {
  std::string sessionId;
  std::string agent;
  bool supported = false;
  json::List<ToolUsage> tools = json::List<ToolUsage>::Empty();
  int64_t totalCalls = 0;
  json::List<RiskyOperation> risky = json::List<RiskyOperation>::Empty();
  int64_t riskyTotal = 0;
  RiskCounts counts;
  std::string scannedAt;
  int64_t distinctTools = 0;
  int64_t failedCalls = 0;
};
KEPLO_RECORD(SessionTools, (),
             (sessionId, agent, supported, tools, totalCalls, risky, riskyTotal, counts, scannedAt, distinctTools,
              failedCalls));

// One transcript entry as the page reads it.
struct PreviewTool {
  std::string name;
  std::string target;
  std::string status;
  int64_t added = 0;
  int64_t removed = 0;
  std::string patch;
  int64_t count = 1;
};
KEPLO_RECORD(PreviewTool, (), (name, target, status, added, removed, patch, count));

struct PreviewCompact {
  bool running = false;
  std::string trigger;
  int64_t before = 0;
  int64_t after = 0;
  int64_t durationMs = 0;
  int64_t estimateMs = 0;
};
KEPLO_RECORD(PreviewCompact, (), (running, trigger, before, after, durationMs, estimateMs));

struct PreviewKeyword {
  std::string word, label, detail;
};
KEPLO_RECORD(PreviewKeyword, (), (word, label, detail));

struct PreviewResult {
  std::string code, value, label;
};
KEPLO_RECORD(PreviewResult, (), (code, value, label));

struct PreviewAction {
  std::string code, command, value, label;
};
KEPLO_RECORD(PreviewAction, (), (code, command, value, label));

struct PreviewEntryView {
  std::string role;
  std::string text;
  std::optional<std::string> at;
  std::optional<PreviewTool> tool;
  int64_t images = 0;
  json::OmitEmpty<std::string> imageRef;
  json::OmitEmpty<std::string> textRef;
  std::optional<PreviewCompact> compact;
  json::List<PreviewKeyword> keywords = json::List<PreviewKeyword>::Empty();
  bool slash = false;
  std::optional<PreviewResult> result;
  std::optional<PreviewAction> action;
};
KEPLO_RECORD(PreviewEntryView, (),
             (role, text, at, tool, images, imageRef, textRef, compact, keywords, slash, result, action));

struct TranscriptPageView {
  json::List<PreviewEntryView> entries = json::List<PreviewEntryView>::Empty();
  json::List<int64_t> offsets = json::List<int64_t>::Empty();  // the entry's line offset, -1 without one
  int64_t before = 0;  // the before of the next older page
  bool start = false;  // nothing older
};
KEPLO_RECORD(TranscriptPageView, (), (entries, offsets, before, start));

struct TabCounts {
  std::string sessionId;
  bool riskSupported = false;
  int64_t riskyHigh = 0;
  int64_t artifacts = 0;
  int64_t memoryWrites = 0;
};
KEPLO_RECORD(TabCounts, (), (sessionId, riskSupported, riskyHigh, artifacts, memoryWrites));

}  // namespace keplo::core::sessiondetail

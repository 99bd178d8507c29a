// Checking requirement texts and templates against a tool report: the
// labels shown to the user, the state of one requirement ("ok", "missing",
// "too-old", "unchecked") and the readiness of a template ("ready",
// "missing", "too-old", "wrong-os").
//
// Pure functions; nothing fails: an unparsable requirement is "unchecked".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "toolchain/detect.h"
#include "toolchain/requirement.h"

namespace keplo::toolchain {

struct CheckResult {
  std::string Requires;  // the requirement's normal form (the trimmed text when it does not parse)
  std::string State;     // "unchecked", "missing", "ok", "too-old"
  std::string Label;
  std::string Have;      // the version found
};

struct Verdict {
  std::string State;  // "ready", "missing", "too-old", "wrong-os"
  std::string Label;  // empty when ready
};

// The label of a tool id, an account or API-key item, or the text itself.
std::string Name(std::string_view id);
// The alternatives' names with their minimums, joined by " or ".
std::string Label(const Requirement& r);
// Whether version is at least min by Numbers, position by position.
bool AtLeast(std::string_view version, std::string_view min);

CheckResult Check(const Report& report, std::string_view requirement);
Verdict Template(const Report& report, const std::vector<std::string>& os,
                 const std::vector<std::string>& requirements);
bool OSAllowed(const std::vector<std::string>& os, std::string_view reportOS);
std::string OSLabel(const std::vector<std::string>& os);

}  // namespace keplo::toolchain

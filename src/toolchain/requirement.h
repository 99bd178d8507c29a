// Toolchain requirements: the short texts by which a template names the tools
// it needs ("node>=22.12", "android-sdk|xcode", "account:stripe").
//
// A requirement is a list of alternatives; each is a known tool id with an
// optional minimum version, or a lone account or API-key mark. String() gives
// the canonical text that templates store and compare.
//
// Pure functions of their arguments; the tables are built once and only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace keplo::toolchain {

// One alternative: a tool id ("node", or "account:stripe") and the minimum
// version it must have ("" for any).
struct Alternative {
  std::string id;
  std::string min;
  friend bool operator==(const Alternative&, const Alternative&) = default;
};

struct Requirement {
  std::vector<Alternative> alternatives;
  // The canonical text: the alternatives joined by "|", each "id" or "id>=min".
  std::string String() const;
};

// Reads one requirement text; the error names the first fault.
Result<Requirement> ParseRequirement(std::string_view text);

// The tool ids a requirement may name, in their fixed order.
const std::vector<std::string_view>& KnownTools();

}  // namespace keplo::toolchain

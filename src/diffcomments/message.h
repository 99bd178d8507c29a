// The review message: the Markdown text that carries a batch of diff
// comments to a coding agent. Its fixed lines are what the agent reads, so
// they are kept word for word.
//
// Pure functions, no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keplo::diffcomments {

// One comment prepared for the message.
struct Item {
  std::string Repo;   // repository root; orders the items only
  std::string Place;  // the file as the agent is to see it
  bool Old = false;   // on removed lines
  int64_t Start = 0;  // current 1-based range; 0, 0 for a whole file
  int64_t End = 0;
  std::vector<std::string> Lines;  // quoted lines; empty for a whole file
  std::string Body;
  bool AI = false;        // a finding of an AI review: fenced as data
  bool Outdated = false;  // the lines were not found again
  std::string Created;    // creation time as a sortable text (fixed 9-digit fraction)
  std::string ID;
};

// The heading of an item: the place (control characters blanked), with
// ":start" or ":start-end", and the removed-lines suffix on the old side.
std::string PlaceLine(const Item& it);

// The whole message for the items, in their review order (repository,
// place, new side first, start, creation, id). The caller's list is not
// reordered.
std::string Message(const std::vector<Item>& items);

}  // namespace keplo::diffcomments

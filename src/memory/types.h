// The records the memory tools' readers share: what a memory operation did,
// what a store is told about a session, and what it answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "memory/env.h"

namespace keplo::memory {

// "read" or "write".
using Op = std::string;
inline constexpr char kOpRead[] = "read";
inline constexpr char kOpWrite[] = "write";

// A record, a kind or an id a store does not have. Callers test with Is.
extern const Error ErrNotFound;  // "memory: record not found"

// One memory operation recognised in a transcript.
struct Hit {
  std::string Provider;
  std::string Tool;
  Op op;
  std::string Target;  // one masked, clipped line; may be empty
  std::string Path;    // the memory file touched, for file-based memory
  bool Context = false;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// What a store is told about a session.
struct Session {
  std::string Agent;
  std::string NativeID;
  std::string Cwd;
  Time Start, End;  // zero: unknown
  memory::Env Env;
  std::string TmpDir;  // scratch folder for private copies; empty: none
  bool Used = false;   // the caller knows the session uses the provider
};

// One entry of a store in a session's memory view.
struct Record {
  std::string Provider, Kind, ID, Type, Title;
  Time At;
  std::string SubagentID;
  Op op;
  bool Readable = false;
};

struct StoreResult {
  std::vector<Record> Records;
  int64_t Reads = 0;
  int64_t Writes = 0;
};

// A store's answer: the result, whether the store exists here, and an error.
struct StoreAnswer {
  StoreResult result;
  bool found = false;
  Error err;
};

// The full text of one record (Markdown).
struct Item {
  std::string Kind, Type, Title;
  Time At;
  std::string Text;
};

}  // namespace keplo::memory

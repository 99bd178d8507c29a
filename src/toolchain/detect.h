// Developer tool detection: which of a fixed table of 23 tools this machine
// has and in which version. A Detector probes all tools at once, mostly by
// finding each tool's program and running its version command under a short
// limit, and keeps the Report for ten minutes. Checks of requirement texts
// and templates against a Report are in check.h.
//
// Thread-safety: a Detector's Detect and Refresh may be called from any
// thread; mu is held across a whole scan, so concurrent callers wait and then
// share the fresh report. Nothing fails: a tool that cannot be found or run
// is reported with Found false.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace keplo::toolchain {

struct Tool {
  std::string ID;
  bool Found = false;
  std::string Version;  // a dotted number; may be empty also when found
};

struct Report {
  std::vector<Tool> Tools;  // one per tool id, in the table's order
  Time CheckedAt;
  std::string OS;  // "macos" for darwin, else the system's name
  // The first tool with the id; nullptr when there is none.
  const Tool* Find(std::string_view id) const;
};

struct Options {
  // The environment used to find and run the tools; empty function: this
  // process's environment.
  std::function<std::vector<std::string>()> Env;
  std::function<void(std::string_view line)> Logf;
  std::string GOOS = "darwin";
  std::string Home;                // empty: HOME of the environment, else the user's home
  Duration Timeout{0};             // one tool run; zero or less: 3 s
  Duration TTL{0};                 // a report's freshness; zero or less: 10 minutes
  std::function<Time()> Now;       // the clock; empty: the system clock
  std::string shimDir = "/usr/bin";  // the system's command shims (darwin)
};

// The tool's label ("Node.js", ".NET SDK", "Docker" also for postgres-docker).
std::string_view ToolLabel(std::string_view id);
// Whether the id is one of the 23 tool ids.
bool Known(std::string_view id);

// The version texts' helpers.
// Every run of digits as a number, saturating past 2^30 (see numbers in
// detect.cpp).
std::vector<long long> Numbers(std::string_view s);
// Position by position (missing counts 0), then the texts' byte order.
int CmpVersion(std::string_view a, std::string_view b);
// The element with the greatest CmpVersion, the earliest on a tie.
std::string Newest(const std::vector<std::string>& versions);
// The first "\d+(\.\d+)+" of the output; "" when none.
std::string ParseVersion(std::string_view out);
// The number after prefix (a regular expression), "\s*v?", first or last match.
std::string VersionAfter(std::string_view out, std::string_view prefix, bool last);
// "macos" for "darwin", else goos.
std::string OSName(std::string_view goos);

class Detector {
 public:
  explicit Detector(Options o);
  // The stored report while fresh, else a new scan.
  Report Detect(const Context& ctx);
  // A new scan, always.
  Report Refresh(const Context& ctx);

 private:
  Report scanLocked(const Context& ctx);
  Report scan(const Context& ctx);

  Options o_;
  std::mutex mu_;
  Report report_;
  bool have_ = false;
  Time at_;
};

}  // namespace keplo::toolchain

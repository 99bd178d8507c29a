// The process table as the scanner reads it, and its system implementation
// over /proc.
//
// Thread-safety: the system lister keeps no state; every call may run on any
// thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "procscan/match.h"

namespace keplo::procscan {

class ProcessLister {
 public:
  virtual ~ProcessLister();
  // The working folder of pid; empty when it cannot be read.
  virtual std::string Cwd(const Context& ctx, int pid) = 0;
  // Fills in the executable and arguments of p (each when it can be read),
  // the parent when PPID is negative and the start when CreateTime is 0.
  virtual void Details(const Context& ctx, ProcessInfo& p) = 0;
  // The whole table in the kernel's order: pid, parent, short name, start
  // time and Unreadable (another user's process or a zombie); the rest empty.
  virtual Result<std::vector<ProcessInfo>> List(const Context& ctx) = 0;
  // The parent of pid; -1 when it cannot be read.
  virtual int Parent(const Context& ctx, int pid) = 0;
};

// Optional beside ProcessLister: one variable of a process's environment.
class EnvReader {
 public:
  virtual ~EnvReader();
  // The value of the first entry that begins with name and "="; empty when
  // none or the environment cannot be read.
  virtual std::string EnvValue(const Context& ctx, int pid, std::string_view name) = 0;
};

// The lister of this system's processes.
std::shared_ptr<ProcessLister> SystemLister();

}  // namespace keplo::procscan

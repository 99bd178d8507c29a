#include "procscan/lister.h"

#include <unistd.h>

#include "base/procfs.h"

namespace keplo::procscan {

ProcessLister::~ProcessLister() = default;
EnvReader::~EnvReader() = default;

namespace {

class systemLister final : public ProcessLister, public EnvReader {
 public:
  std::string Cwd(const Context&, int pid) override {
    Result<std::string> cwd = ProcessCwd(pid);
    return cwd ? *cwd : std::string();
  }

  void Details(const Context&, ProcessInfo& p) override {
    if (Result<std::string> exe = ProcessExe(p.PID)) p.Exe = std::move(*exe);
    if (Result<std::vector<std::string>> args = ProcessArgs(p.PID)) p.Args = std::move(*args);
    if (p.PPID < 0 || p.CreateTime == 0) {
      if (Result<ProcInfo> row = ReadProcess(p.PID)) {
        if (p.PPID < 0) p.PPID = row->ppid;
        if (p.CreateTime == 0) p.CreateTime = row->start_ms;
      }
    }
  }

  Result<std::vector<ProcessInfo>> List(const Context&) override {
    Result<std::vector<ProcInfo>> rows = ListProcesses();
    if (!rows) return Fail(rows.error());
    const uid_t me = ::getuid();
    std::vector<ProcessInfo> out;
    out.reserve(rows->size());
    for (const ProcInfo& r : *rows) {
      out.push_back(ProcessInfo{.PID = r.pid,
                                .PPID = r.ppid,
                                .Name = r.comm,
                                .CreateTime = r.start_ms,
                                .Unreadable = r.euid != me || r.IsZombie()});
    }
    return out;
  }

  int Parent(const Context&, int pid) override {
    Result<ProcInfo> row = ReadProcess(pid);
    return row ? row->ppid : -1;
  }

  std::string EnvValue(const Context&, int pid, std::string_view name) override {
    Result<std::vector<std::string>> env = ProcessEnviron(pid);
    if (!env) return "";
    for (const std::string& e : *env) {
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
    }
    return "";
  }
};

}  // namespace

std::shared_ptr<ProcessLister> SystemLister() { return std::make_shared<systemLister>(); }

}  // namespace keplo::procscan

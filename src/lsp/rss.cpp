#include "lsp/rss.h"

#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/procfs.h"

namespace keplo::lsp {

namespace {

// Children are summed only while a process is at most this many levels below the first.
constexpr int kRssMaxDepth = 8;

Result<uint64_t> RssOf(int pid) {
  auto statm = ReadFileBounded("/proc/" + std::to_string(pid) + "/statm", 4096);
  if (!statm) return Fail(Errorf("lsp: memory of process %d: %w", pid, statm.error()));
  // Field 2 is the resident set in pages.
  std::string_view s = *statm;
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return Fail(Errorf("lsp: memory of process %d: unreadable statm", pid));
  s.remove_prefix(sp + 1);
  uint64_t pages = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pages);
  if (ec != std::errc()) return Fail(Errorf("lsp: memory of process %d: unreadable statm", pid));
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return pages * page;
}

void RssAppendPids(std::string_view text, std::vector<int>& out) {
  while (!text.empty()) {
    size_t sp = text.find_first_of(" \n");
    std::string_view tok = text.substr(0, sp);
    int pid = 0;
    if (!tok.empty() && std::from_chars(tok.data(), tok.data() + tok.size(), pid).ec == std::errc()) {
      out.push_back(pid);
    }
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
}

// The children of a process: from every thread's children file, else from a
// scan of every process's parent.
Result<std::vector<int>> RssChildrenOf(int pid) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  if (auto threads = ReadDir(task)) {
    std::vector<int> out;
    bool read_any = false;
    for (const auto& t : *threads) {
      auto kids = ReadFileBounded(task + "/" + t.name + "/children", 1 << 20);
      if (!kids) continue;
      read_any = true;
      RssAppendPids(*kids, out);
    }
    if (read_any) return out;
  }
  auto all = ListProcesses();
  if (!all) return Fail(all.error());
  std::vector<int> out;
  for (const auto& p : *all) {
    if (p.ppid == pid) out.push_back(p.pid);
  }
  return out;
}

uint64_t RssSubtree(int pid, int depth) {
  auto own = RssOf(pid);
  if (!own) return 0;
  uint64_t sum = *own;
  if (depth > kRssMaxDepth) return sum;
  auto kids = RssChildrenOf(pid);
  if (!kids) return sum;
  for (int k : *kids) sum += RssSubtree(k, depth + 1);
  return sum;
}

}  // namespace

Result<uint64_t> treeRSS(int pid) {
  auto own = RssOf(pid);
  if (!own) return own;
  uint64_t sum = *own;
  if (auto kids = RssChildrenOf(pid)) {
    for (int k : *kids) sum += RssSubtree(k, 1);
  }
  return sum;
}

}  // namespace keplo::lsp

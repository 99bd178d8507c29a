#include "clipfiles/clipfiles.h"

#include <sys/stat.h>

#include <set>

#include "base/paths.h"

namespace keplo::clipfiles {

std::vector<std::string> Clean(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : raw) {
    if (p.empty() || p[0] != '/') continue;
    std::string c = path::Clean(p);
    if (seen.count(c)) continue;
    struct stat st{};
    if (::stat(c.c_str(), &st) != 0) continue;  // deleted after it was copied
    seen.insert(c);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace keplo::clipfiles

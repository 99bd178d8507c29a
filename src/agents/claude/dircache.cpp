#include "agents/claude/dircache.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/files.h"

namespace keplo::agents::claude {

namespace {

constexpr size_t kMaxListings = 2048;

struct dirListing {
  dirStamp stamp;
  std::shared_ptr<const std::vector<dirEnt>> entries;
};

struct DirListings {
  std::mutex mu;  // guards map
  std::unordered_map<std::string, dirListing> map;
};

DirListings& listings() {
  static auto* l = new DirListings();  // never destroyed: callers may run at exit
  return *l;
}

const std::shared_ptr<const std::vector<dirEnt>>& emptyEntries() {
  static const auto* e = new std::shared_ptr<const std::vector<dirEnt>>(std::make_shared<std::vector<dirEnt>>());
  return *e;
}

}  // namespace

dirListingResult listDirStamped(const std::string& path) {
  DirListings& l = listings();
  Result<FileInfo> fi = Stat(path);
  if (!fi || !fi->IsDir()) {
    std::lock_guard lock(l.mu);
    l.map.erase(path);
    return {emptyEntries(), {}};
  }
  dirStamp stamp{fi->mtime, fi->size};
  {
    std::lock_guard lock(l.mu);
    auto it = l.map.find(path);
    if (it != l.map.end() && it->second.stamp == stamp) return {it->second.entries, stamp};
  }
  Result<std::vector<DirEntry>> read = ReadDir(path);
  if (!read) return {emptyEntries(), {}};
  auto entries = std::make_shared<std::vector<dirEnt>>();
  entries->reserve(read->size());
  for (DirEntry& e : *read) entries->push_back({std::move(e.name), e.type == FileType::kDir});
  std::sort(entries->begin(), entries->end(), [](const dirEnt& a, const dirEnt& b) { return a.name < b.name; });
  std::shared_ptr<const std::vector<dirEnt>> shared = std::move(entries);
  {
    std::lock_guard lock(l.mu);
    if (l.map.size() >= kMaxListings) l.map.clear();
    l.map[path] = dirListing{stamp, shared};
  }
  return {shared, stamp};
}

int releaseDirListingCache() {
  DirListings& l = listings();
  std::lock_guard lock(l.mu);
  int n = static_cast<int>(l.map.size());
  l.map.clear();
  return n;
}

size_t dirListingCount() {
  DirListings& l = listings();
  std::lock_guard lock(l.mu);
  return l.map.size();
}

}  // namespace keplo::agents::claude

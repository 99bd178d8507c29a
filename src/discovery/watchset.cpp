#include "discovery/watchset.h"

#include <climits>
#include <cstdlib>

#include <algorithm>

#include "base/files.h"
#include "base/paths.h"

namespace keplo::discovery {

namespace {

// A folder at the deepest level of a layout folder.
struct watchLeaf {
  std::string path;
  Time mod;
};

// The path with its symbolic links resolved (the path must exist).
std::optional<std::string> resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool isFolder(const std::string& path) {
  Result<FileInfo> fi = Stat(path);
  return fi && fi->IsDir();
}

// Notes the folders of folder down to depth levels: folders above the
// deepest level are wanted, the deepest ones become leaves.
void walkFolders(const std::string& folder, int depth, const std::string& key, std::map<std::string, watchEntry>& want,
                 std::vector<watchLeaf>& leaves) {
  if (depth <= 0) return;
  Result<std::vector<DirEntry>> entries = ReadDir(folder);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.type != FileType::kDir) continue;
    const std::string child = path::Join(folder, e.name);
    if (depth > 1) {
      want[child] = watchEntry{.agent = key, .depth = depth - 1, .file = false};
      walkFolders(child, depth - 1, key, want, leaves);
      continue;
    }
    Result<FileInfo> fi = Lstat(child);
    if (fi) leaves.push_back(watchLeaf{.path = child, .mod = fi->mtime});
  }
}

}  // namespace

std::vector<nativeRoot> nativeRootsOf(const WatchedState& s) {
  std::vector<nativeRoot> out;
  for (const WatchDir& d : s.layout.Dirs) {
    if (!isFolder(d.Path)) continue;
    std::optional<std::string> real = resolvedPath(d.Path);
    if (!real) continue;
    out.push_back(nativeRoot{.agent = s.key, .path = path::Clean(d.Path), .real = path::Clean(*real), .depth = d.Depth});
  }
  return out;
}

std::vector<std::string> handleNative(const std::map<std::string, std::vector<nativeRoot>>& roots,
                                      std::string_view path, uint32_t flags, const KnownFunc& known) {
  if (flags & kNativeRescanAll) {
    std::vector<std::string> keys;
    for (const auto& [key, list] : roots) {
      if (!list.empty()) keys.push_back(key);
    }
    return keys;  // the table is ordered by key
  }
  if ((flags & kNativeItem) == 0) return {};
  const std::string p = path::Clean(path);
  for (const auto& [key, list] : roots) {
    for (const nativeRoot& r : list) {
      Result<std::string> rel = path::Rel(r.real, p);
      if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../")) continue;
      if (std::count(rel->begin(), rel->end(), '/') > r.depth) return {};
      const std::string configured = path::Join(r.path, *rel);
      if ((flags & kNativeRemovedOrRenamed) == 0 && known && known(configured)) return {};
      return {r.agent};
    }
  }
  return {};
}

WatchSet::WatchSet(LogFunc logf, const fswatch::Factory& make, fswatch::Handlers h) : logf_(std::move(logf)) {
  Result<std::unique_ptr<fswatch::Watcher>> w = make ? make(std::move(h)) : fswatch::NewInotify(std::move(h));
  if (!w) {
    Logf(logf_, "discovery: no file watcher, periodic rescan only: %v", w.error());
    return;
  }
  w_ = std::move(*w);
}

WatchSet::~WatchSet() { close(); }

void WatchSet::close() {
  if (w_) w_->Close();
}

void WatchSet::sync(const WatchedState& s, size_t cap) {
  if (!w_ || !s.watched) return;
  std::map<std::string, watchEntry> want;
  std::vector<watchLeaf> leaves;
  for (const WatchDir& d : s.layout.Dirs) {
    if (!isFolder(d.Path)) continue;
    want[path::Clean(d.Path)] = watchEntry{.agent = s.key, .depth = d.Depth, .file = false};
    walkFolders(path::Clean(d.Path), d.Depth, s.key, want, leaves);
  }
  // Newest first; equal times by path, so that the choice is stable.
  std::sort(leaves.begin(), leaves.end(), [](const watchLeaf& a, const watchLeaf& b) {
    if (a.mod != b.mod) return a.mod > b.mod;
    return a.path < b.path;
  });
  for (size_t i = 0; i < leaves.size() && i < cap; i++) {
    want[leaves[i].path] = watchEntry{.agent = s.key, .depth = 0, .file = false};
  }
  for (const std::string& f : s.layout.Files) {
    Result<FileInfo> fi = Stat(f);
    if (fi && !fi->IsDir()) want[path::Clean(f)] = watchEntry{.agent = s.key, .depth = 0, .file = true};
  }
  syncSet(s.key, want);
}

void WatchSet::syncSet(const std::string& key, const std::map<std::string, watchEntry>& want) {
  for (auto it = paths_.begin(); it != paths_.end();) {
    if (it->second.agent != key || want.contains(it->first)) {
      ++it;
      continue;
    }
    if (w_) (void)w_->Remove(it->first);
    it = paths_.erase(it);
  }
  for (const auto& [path, e] : want) {
    if (!paths_.contains(path)) add(path, e.agent, e.depth, e.file);
  }
}

void WatchSet::syncFiles(const WatchedState& s) {
  if (!w_ || !s.watched) return;
  for (const std::string& f : s.layout.Files) {
    const std::string c = path::Clean(f);
    if (paths_.contains(c)) continue;
    Result<FileInfo> fi = Stat(c);
    if (fi && !fi->IsDir()) add(c, s.key, 0, true);
  }
}

void WatchSet::add(const std::string& path, const std::string& key, int depth, bool file) {
  if (!w_ || w_->Add(path)) return;  // tried again at the next sync
  paths_[path] = watchEntry{.agent = key, .depth = depth, .file = file};
}

void WatchSet::addTree(const std::string& folder, int depth, const std::string& key) {
  if (!paths_.contains(folder)) add(folder, key, depth, false);
  if (depth == 0) return;
  Result<std::vector<DirEntry>> entries = ReadDir(folder);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (e.type == FileType::kDir) addTree(path::Join(folder, e.name), depth - 1, key);
  }
}

std::optional<std::string> WatchSet::handle(const fswatch::Event& ev, const KnownFunc& known) {
  const std::string p = path::Clean(ev.Path);
  std::optional<watchEntry> own;
  if (auto it = paths_.find(p); it != paths_.end()) {
    own = it->second;
    if (ev.Has(fswatch::kRemove) || ev.Has(fswatch::kRename)) {
      if (w_) (void)w_->Remove(p);
      paths_.erase(it);
    }
  }
  std::string key;
  const bool own_file = own && own->file;
  if (own_file) {
    key = own->agent;
  } else {
    auto parent = paths_.find(path::Dir(p));
    // A watched folder's own events count only through its parent.
    if (parent == paths_.end() || parent->second.file) return std::nullopt;
    key = parent->second.agent;
    if (parent->second.depth > 0 && ev.Has(fswatch::kCreate) && isFolder(p)) {
      addTree(p, parent->second.depth - 1, key);
    }
  }
  if (ev.Ops == fswatch::kAttribute) return std::nullopt;
  if (ev.Ops == fswatch::kWrite && !own_file && known && known(p)) return std::nullopt;
  return key;
}

}  // namespace keplo::discovery

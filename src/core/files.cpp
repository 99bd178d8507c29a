// The page's project files: list one folder, read one file, write one file
// through the file service, the project's tree watch and the changed marks
// from the sessions' kept diffs.
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "projectfiles/files.h"

namespace keplo::core {

void Core::watch(const store::Project& p) {
  const std::string key = "project:" + p.ID;
  // Held while the watch starts, so two first reads start one watch.
  std::lock_guard lock(watchMu_);
  if (watching_.contains(key)) return;
  Result<std::function<void()>> stop = files_->Watch(ctx_, p.Path, [this, id = p.ID](std::string_view rel) {
    emit("file:changed", contract::FileChanged{.projectId = id, .path = std::string(rel)});
    if (!projectfiles::GitEntry(rel)) searchService_->namesChanged(id, rel);
  });
  if (!stop) {
    logf("core: watch %s: %v", p.ID, stop.error());
    watching_[key] = [] {};
    return;
  }
  watching_[key] = std::move(*stop);
}

std::set<std::string> Core::changedFiles(std::string_view projectId) {
  std::set<std::string> out;
  Result<std::vector<contract::SessionView>> list = sessions_->ListSessions(ctx_);
  if (!list) return out;
  std::lock_guard lock(diffMu_);
  for (const contract::SessionView& v : *list) {
    if (v.status == "closed") continue;
    std::optional<std::string> owner = v.projectId;
    if (v.worktree && v.worktree->projectId) owner = v.worktree->projectId;
    if (!owner || *owner != projectId) continue;
    auto it = lastDiffs_.find(v.id);
    if (it == lastDiffs_.end()) continue;
    for (const contract::FileDiff& f : it->second.files) {
      if (f.newPath) out.insert(*f.newPath);
      if (f.oldPath) out.insert(*f.oldPath);
    }
  }
  return out;
}

Result<contract::FileEntries> Core::ListDir(contract::Text projectId, contract::Text path, contract::Flag showIgnored) {
  Result<store::Project> p = projectService_->project(ctx_, projectId);
  if (!p) return Fail(p.error());
  watch(*p);
  Result<std::vector<contract::FileEntry>> got =
      files_->ListDir(ctx_, p->Path, path, showIgnored, changedFiles(projectId));
  if (!got) return Fail(mapErr(got.error()));
  contract::FileEntries out = contract::FileEntries::Empty();
  for (contract::FileEntry& e : *got) out.push_back(std::move(e));
  return out;
}

Result<contract::FileContent> Core::ReadFile(contract::Text projectId, contract::Text path) {
  Result<store::Project> p = projectService_->project(ctx_, projectId);
  if (!p) return Fail(p.error());
  watch(*p);
  Result<contract::FileContent> got = files_->ReadFile(ctx_, p->Path, path);
  if (!got) return Fail(mapErr(got.error()));
  return got;
}

Result<contract::FileContent> Core::WriteFile(contract::Text projectId, contract::Text path, contract::Text text,
                                              contract::Text hash) {
  Result<store::Project> p = projectService_->project(ctx_, projectId);
  if (!p) return Fail(p.error());
  Result<contract::FileContent> got = files_->WriteFile(ctx_, p->Path, path, text, hash);
  if (!got) return Fail(mapErr(got.error()));
  emit("file:changed", contract::FileChanged{.projectId = projectId, .path = got->path});
  return got;
}

}  // namespace keplo::core

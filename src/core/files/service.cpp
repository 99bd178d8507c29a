#include "core/files/service.h"

namespace keplo::core::files {

namespace {

contract::FileContent pageContent(projectfiles::FileContent c) {
  return contract::FileContent{.path = std::move(c.path),
                               .text = std::move(c.text),
                               .binary = c.binary,
                               .tooLarge = c.tooLarge,
                               .hash = std::move(c.hash),
                               .language = std::move(c.language),
                               .readOnly = c.readOnly,
                               .linkTarget = std::move(c.linkTarget)};
}

}  // namespace

Result<std::vector<contract::FileEntry>> HubFiles::ListDir(const Context& ctx, std::string_view root,
                                                           std::string_view rel, bool show_ignored,
                                                           const std::set<std::string>& changed) {
  Result<std::vector<projectfiles::FileEntry>> got = svc_.ListDir(ctx, root, rel, show_ignored, changed);
  if (!got) return Fail(got.error());
  std::vector<contract::FileEntry> out;
  out.reserve(got->size());
  for (projectfiles::FileEntry& e : *got) {
    out.push_back(contract::FileEntry{.name = std::move(e.name),
                                      .path = std::move(e.path),
                                      .dir = e.dir,
                                      .size = e.size,
                                      .ignored = e.ignored,
                                      .changed = e.changed,
                                      .outside = e.outside,
                                      .readOnly = e.readOnly});
  }
  return out;
}

Result<contract::FileContent> HubFiles::ReadFile(const Context& ctx, std::string_view root, std::string_view rel) {
  Result<projectfiles::FileContent> got = svc_.ReadFile(ctx, root, rel);
  if (!got) return Fail(got.error());
  return pageContent(std::move(*got));
}

Result<contract::FileContent> HubFiles::WriteFile(const Context& ctx, std::string_view root, std::string_view rel,
                                                  std::string_view text, std::string_view hash) {
  Result<projectfiles::FileContent> got = svc_.WriteFile(ctx, root, rel, text, hash);
  if (!got) return Fail(got.error());
  return pageContent(std::move(*got));
}

Result<std::function<void()>> HubFiles::Watch(const Context& ctx, std::string_view root,
                                              std::function<void(std::string_view rel)> fn) {
  return svc_.Watch(ctx, root, std::move(fn));
}

std::shared_ptr<ports::FileService> NewHubFiles(std::string gitPath, std::vector<std::string> env) {
  return std::make_shared<HubFiles>(projectfiles::Options{.gitPath = std::move(gitPath), .env = std::move(env)});
}

}  // namespace keplo::core::files

#include "agents/claude/accountmove.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>

#include "agents/accounts.h"
#include "agents/claude/adapter.h"
#include "agents/launch.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"

namespace keplo::agents::claude {

namespace {

// The first <root>/projects/<project>/<id>.jsonl in project-name order; "" when
// none. The id is a valid session id, so it holds no pattern characters.
std::string findTranscript(std::string_view root, std::string_view id) {
  const std::string projects = path::Join(root, "projects");
  Result<std::vector<DirEntry>> entries = ReadDir(projects);
  if (!entries) return "";
  const std::string file = std::string(id) + ".jsonl";
  for (const DirEntry& e : *entries) {
    const std::string p = path::Join(projects, e.name, file);
    if (Lstat(p)) return p;
  }
  return "";
}

}  // namespace

std::string projectFolderName(std::string_view cwd) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(std::string(cwd).c_str(), nullptr), &::free);
  return projectSlug(real ? std::string_view(real.get()) : cwd);
}

bool underRoot(std::string_view p, std::string_view root) {
  const std::string cp = path::Clean(p);
  const std::string cr = path::Clean(root);
  if (cp == cr) return true;
  if (cr == "/") return cp.starts_with("/");
  return cp.size() > cr.size() && cp.starts_with(cr) && cp[cr.size()] == '/';
}

Error copyFile(std::string_view source, std::string_view target) {
  Result<UniqueFd> src = OpenRegular(source);
  if (!src) {
    if (IsNotExist(src.error())) return Errorf("the transcript %s is gone", path::Base(source));
    return src.error();
  }
  if (auto made = MkdirAll(path::Dir(target), 0700); !made) return made.error();
  Result<UniqueFd> dst = OpenFile(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!dst) return dst.error();
  auto fail = [&](Error err) {
    dst->reset();
    ::unlink(std::string(target).c_str());
    return err;
  };
  std::string buf(64 << 10, '\0');
  for (int64_t off = 0;;) {
    Result<size_t> n = ReadAt(src->get(), std::span<char>(buf.data(), buf.size()), off);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (Error err = WriteAll(dst->get(), std::string_view(buf.data(), *n))) return fail(err);
    off += static_cast<int64_t>(*n);
    if (*n < buf.size()) break;
  }
  // A close that fails may have lost written bytes: a truncated copy would
  // later pass for a complete one, so it goes too.
  if (::close(dst->release()) != 0) {
    Error err = PathError("close", target, errno);
    ::unlink(std::string(target).c_str());
    return err;
  }
  return {};
}

Error copyToAccount(std::string_view id, std::string_view transcript_path, std::string_view cwd,
                    std::string_view old_root, std::string_view new_root) {
  if (Error err = ValidateSessionID(id)) return Errorf("claude: account: %w", err);
  if (old_root.empty() || new_root.empty()) return Error::New("claude: account: no root");
  std::string source;
  if (!transcript_path.empty() && underRoot(transcript_path, old_root)) {
    source = transcript_path;
  } else {
    source = findTranscript(old_root, id);
    if (source.empty()) return Errorf("claude: account: the transcript of %s is not in %s", id, old_root);
  }
  if (Result<FileInfo> fi = Stat(source); !fi) return Errorf("claude: account: %w", fi.error());
  const std::string project = path::Join(new_root, "projects", projectFolderName(cwd));
  if (Error err = CopyNoClobber(source, path::Join(project, std::string(id) + ".jsonl"))) {
    return Errorf("claude: account: %w", err);
  }
  const std::pair<std::string, std::string> trees[] = {
      {path::Join(path::Dir(source), id), path::Join(project, id)},
      {path::Join(old_root, "tasks", id), path::Join(new_root, "tasks", id)},
      {path::Join(old_root, "file-history", id), path::Join(new_root, "file-history", id)},
  };
  for (const auto& [from, to] : trees) {
    if (Error err = CopyTreeNoClobber(from, to)) return Errorf("claude: account: %w", err);
  }
  return {};
}

Result<std::string> forkInto(std::string_view root, std::string_view id, std::string_view transcript_path,
                             std::string_view cwd) {
  if (Error err = ValidateSessionID(id)) return Fail(Errorf("claude: fork: %w", err));
  // Without a data root the copy would land relative to the process's folder.
  if (root.empty()) return Fail(Error::New("claude: fork: no data root"));
  const std::string target = path::Join(root, "projects", projectFolderName(cwd), std::string(id) + ".jsonl");
  if (Stat(target)) return std::string();
  std::string source(transcript_path);
  if (source.empty()) source = findTranscript(root, id);
  if (source.empty()) return Fail(Errorf("claude: fork: the transcript of %s is gone", id));
  if (Error err = copyFile(source, target)) return Fail(Errorf("claude: fork: %w", err));
  return target;
}

Error Adapter::CopyToAccount(std::string_view native_id, std::string_view transcript_path, std::string_view cwd,
                             std::string_view source_root, std::string_view target_root) const {
  return copyToAccount(native_id, transcript_path, cwd, source_root, target_root);
}

Result<std::string> Adapter::ForkInto(std::string_view native_id, std::string_view transcript_path,
                                      std::string_view target_cwd) const {
  return forkInto(DataRoot(), native_id, transcript_path, target_cwd);
}

}  // namespace keplo::agents::claude

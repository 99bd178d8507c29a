// The current lines of commented files: read from disk inside the
// repository, or rebuilt from the session's diff.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "core/reviews/comments.h"
#include "diffcomments/anchor.h"

namespace keplo::core::reviews {

namespace {

std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Rebuilds one side of a file from its hunks: every line the diff does not
// show stays a placeholder.
std::vector<std::string> rebuild(const contract::FileDiff& f, bool oldSide) {
  std::vector<std::string> out;
  for (const contract::Hunk& h : f.hunks) {
    for (const contract::DiffLine& l : h.lines) {
      const std::optional<int64_t>& no = oldSide ? l.oldNo : l.newNo;
      if (!no || *no < 1 || *no > 1'000'000) continue;
      const auto k = static_cast<size_t>(*no);
      if (out.size() < k) out.resize(k, std::string(diffcomments::kPlaceholder));
      out[k - 1] = l.text;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> readRepoFile(std::string_view root, std::string_view rel) {
  const std::optional<std::string> realRoot = realPath(std::string(root));
  if (!realRoot) return std::nullopt;
  const std::string full = path::Join(root, rel);
  // O_NOFOLLOW refuses a final link; O_NONBLOCK keeps a FIFO from hanging.
  const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRepoFile) return std::nullopt;
  // The file opened, with every link of its folders resolved, must lie
  // inside the resolved root.
  const std::optional<std::string> opened = realPath("/proc/self/fd/" + std::to_string(fd));
  if (!opened || !opened->starts_with(*realRoot == "/" ? "/" : *realRoot + "/")) return std::nullopt;
  std::string content;
  content.resize(static_cast<size_t>(kMaxRepoFile) + 1);
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kMaxRepoFile)) return std::nullopt;
  content.resize(got);
  return diffcomments::SplitLines(content);
}

const contract::FileDiff* CommentFiles::find(std::string_view root, std::string_view path) const {
  if (!diff_) return nullptr;
  auto match = [&](const List<contract::FileDiff>& files) -> const contract::FileDiff* {
    for (const contract::FileDiff& f : files) {
      if ((f.newPath && *f.newPath == path) || (f.oldPath && *f.oldPath == path)) return &f;
    }
    return nullptr;
  };
  if (!diff_->repos.empty()) {
    for (const contract::RepoDiff& r : diff_->repos) {
      if (r.root == root) return match(r.files);
    }
    return nullptr;
  }
  return match(diff_->files);
}

const std::vector<std::string>* CommentFiles::lines(std::string_view root, std::string_view path,
                                                   std::string_view side) {
  std::string key;
  key.append(side).push_back('\0');
  key.append(root).push_back('\0');
  key.append(path);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    const contract::FileDiff* f = find(root, path);
    std::optional<std::vector<std::string>> got;
    if (side == "old" && f) {
      got = rebuild(*f, true);
    } else {
      got = readRepoFile(root, path);
      if (!got && f) got = rebuild(*f, false);
    }
    it = cache_.emplace(std::move(key), std::move(got)).first;
  }
  return it->second ? &*it->second : nullptr;
}

CommentFiles::Where CommentFiles::locate(const store::DiffComment& c) {
  const std::vector<std::string>* l = lines(c.Repo, c.Path, c.Side);
  if (!l) return {};
  const diffcomments::Located at = diffcomments::Locate(*l, {c.StartLine, c.Lines, c.Before, c.After});
  return {at.found, at.start, at.end, true};
}

}  // namespace keplo::core::reviews

// Listing, reading and writing project files, and git's ignore check.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "base/hash.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/text.h"
#include "projectfiles/files.h"

namespace keplo::projectfiles {

namespace {

constexpr size_t kBinaryScan = 8192;

const std::vector<std::string_view>& gitScrubbedEnv() {
  static const std::vector<std::string_view> v = {
      "GIT_DIR",         "GIT_WORK_TREE",         "GIT_INDEX_FILE",     "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_PREFIX",
      "GIT_CONFIG_PARAMETERS", "GIT_OPTIONAL_LOCKS", "GIT_TERMINAL_PROMPT", "LC_ALL",
  };
  return v;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Go's per-rune simple lower-casing; bytes that are not UTF-8 kept as they are.
std::string lowerKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

// Reads at most max bytes from fd.
Result<std::string> readUpTo(int fd, size_t max) {
  std::string buf;
  buf.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, buf.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SyscallError("read", errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

Result<std::string> hashFd(int fd) {
  Sha256Hasher h;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SyscallError("read", errno));
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  Sha256Digest d = h.Final();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<std::string> tempName(const std::string& rel) {
  Result<std::string> rnd = RandomBytes(6);
  if (!rnd) return Fail(rnd.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : *rnd) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  std::string name = "." + path::Base(rel) + ".keplo-" + hex + ".tmp";
  std::string dir = path::Dir(rel);
  return dir == "." ? name : dir + "/" + name;
}

}  // namespace

// ---- Shared helpers

const std::vector<std::string>& GitConfigArgs() {
  static const std::vector<std::string> v = {"-c", "core.quotepath=false",        "-c", "gc.auto=0",
                                             "-c", "maintenance.auto=false",      "-c", "safe.bareRepository=explicit",
                                             "-c", "core.fsmonitor=false",        "-c", "core.hooksPath=/dev/null"};
  return v;
}

std::vector<std::string> GitEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    std::string name = ToUpperASCII(std::string_view(e).substr(0, e.find('=')));
    const auto& scrub = gitScrubbedEnv();
    if (std::find(scrub.begin(), scrub.end(), name) != scrub.end()) continue;
    out.push_back(e);
  }
  out.emplace_back("GIT_OPTIONAL_LOCKS=0");
  out.emplace_back("LC_ALL=C");
  out.emplace_back("GIT_TERMINAL_PROMPT=0");
  return out;
}

bool GitEntry(std::string_view rel) {
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (rel.substr(i, j - i) == ".git") return j == rel.size();
    i = j + 1;
  }
  return false;
}

bool InGitDir(std::string_view rel) {
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (rel.substr(i, j - i) == ".git") return true;
    i = j + 1;
  }
  return false;
}

std::string HashBytes(std::string_view data) { return Sha256Hex(data); }

bool IsBinary(std::string_view data) {
  if (data.substr(0, kBinaryScan).find('\0') != std::string_view::npos) return true;
  return !ValidUTF8(data);
}

Result<std::pair<UniqueFd, FileInfo>> OpenRegular(const RootedDir& dir, std::string_view rel) {
  Result<FileInfo> pre = dir.Stat(rel);
  if (!pre) return Fail(pre.error());
  if (!pre->IsRegular()) return Fail(ErrNotRegular);
  Result<UniqueFd> fd = dir.OpenAt(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Fail(fd.error());
  Result<FileInfo> post = Fstat(fd->get());
  if (!post) return Fail(post.error());
  if (!post->IsRegular()) return Fail(ErrNotRegular);
  return std::pair<UniqueFd, FileInfo>(std::move(*fd), *post);
}

// ---- The service

Service::Service(Options o) : o_(std::move(o)) {
  if (!o_.env) o_.env = processEnv();
  if (!o_.clock) o_.clock = RealClock::Shared();
  if (o_.maxFileBytes <= 0) o_.maxFileBytes = 1 << 20;
  if (o_.debounce <= Duration::zero()) o_.debounce = std::chrono::milliseconds(200);
  if (o_.gitTimeout <= Duration::zero()) o_.gitTimeout = std::chrono::seconds(5);
  if (!o_.watcher) o_.watcher = fswatch::NewInotify;
}

Result<std::set<std::string>> Service::CheckIgnore(const Context& ctx, std::string_view dir,
                                                   const std::vector<std::string>& rel) const {
  std::set<std::string> out;
  if (o_.gitPath.empty() || rel.empty()) return out;
  Command cmd;
  cmd.args = {o_.gitPath};
  cmd.args.insert(cmd.args.end(), GitConfigArgs().begin(), GitConfigArgs().end());
  cmd.args.insert(cmd.args.end(), {"check-ignore", "--stdin", "-z"});
  cmd.dir = std::string(dir);
  cmd.env = GitEnv(*o_.env);
  for (const std::string& p : rel) {
    cmd.stdin_data += p;
    cmd.stdin_data.push_back('\0');
  }
  cmd.timeout = o_.gitTimeout;
  cmd.grace = Duration::zero();
  cmd.wait_delay = std::chrono::seconds(1);
  cmd.kill_wait = std::chrono::seconds(1);
  cmd.new_session = true;
  Result<RunResult> r = RunCommand(ctx, cmd);
  if (ctx.IsDone()) return Fail(ctx.Err());
  if (!r) return out;
  std::string_view s = r->stdout_data;
  while (!s.empty()) {
    size_t nul = s.find('\0');
    if (nul == std::string_view::npos) nul = s.size();
    if (nul > 0) out.emplace(s.substr(0, nul));
    s.remove_prefix(std::min(s.size(), nul + 1));
  }
  return out;
}

Result<std::vector<FileEntry>> Service::ListDir(const Context& ctx, std::string_view root, std::string_view rel,
                                                bool include_ignored, const std::set<std::string>& changed) const {
  std::string realRoot, folderRel, dirAbs, openRel;
  std::optional<RootedDir> handle;
  bool readOnly = false;
  Result<Resolved> res = Resolve(root, rel, false);
  if (!res) {
    if (!Is(res.error(), ErrOutsideRoot)) return Fail(res.error());
    Result<Linked> linked = ResolveLinked(root, rel);
    if (!linked) return Fail(linked.error());
    if (!linked->found) return Fail(res.error());
    Result<std::string> real = ProjectRealRoot(root);
    if (!real) return Fail(real.error());
    Result<RootedDir> h = RootedDir::Open(linked->target);
    if (!h) return Fail(h.error());
    handle.emplace(std::move(*h));
    realRoot = *real;
    folderRel = linked->rel;
    dirAbs = linked->target;
    openRel = ".";
    readOnly = true;
  } else {
    Result<RootedDir> h = RootedDir::Open(res->realRoot);
    if (!h) return Fail(h.error());
    handle.emplace(std::move(*h));
    realRoot = res->realRoot;
    folderRel = res->rel;
    dirAbs = res->abs;
    openRel = res->resolvedRel;
  }
  Result<UniqueFd> dfd = handle->OpenAt(openRel, O_RDONLY | O_NONBLOCK);
  if (!dfd) return Fail(ConfinedErr(dfd.error()));
  Result<FileInfo> dinfo = Fstat(dfd->get());
  if (!dinfo) return Fail(dinfo.error());
  if (!dinfo->IsDir()) return Fail(ErrNotDir);
  std::vector<std::string> names;
  {
    DIR* d = ::fdopendir(::dup(dfd->get()));
    if (d == nullptr) return Fail(PathError("opendir", dirAbs, errno));
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(PathError("readdir", dirAbs, err));
  }

  std::set<std::string> changedDirs;
  for (const std::string& key : changed) {
    std::string p = key;
    for (size_t slash = p.rfind('/'); slash != std::string::npos; slash = p.rfind('/')) {
      p.resize(slash);
      if (!changedDirs.insert(p).second) break;
    }
  }

  std::vector<FileEntry> entries;
  for (const std::string& name : names) {
    if (name == ".git") continue;
    struct stat st{};
    if (::fstatat(dfd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FileEntry e;
    e.name = name;
    e.path = folderRel.empty() ? name : folderRel + "/" + name;
    e.readOnly = readOnly;
    bool dir = S_ISDIR(st.st_mode);
    int64_t size = st.st_size;
    if (S_ISLNK(st.st_mode)) {
      const std::string full = path::Join(dirAbs, name);
      if (Result<FileInfo> fi = keplo::Stat(full)) {
        dir = fi->IsDir();
        size = fi->size;
        if (char* r = ::realpath(full.c_str(), nullptr); r != nullptr) {
          if (!Within(realRoot, r)) {
            e.outside = true;
            e.readOnly = true;
          }
          std::free(r);
        }
      }
    }
    e.dir = dir;
    if (dir) {
      e.changed = changedDirs.contains(e.path);
    } else {
      e.size = size;
      e.changed = changed.contains(e.path);
    }
    entries.push_back(std::move(e));
  }
  if (!entries.empty()) {
    std::vector<std::string> rels;
    for (const FileEntry& e : entries) rels.push_back(e.name);
    Result<std::set<std::string>> ign = CheckIgnore(ctx, dirAbs, rels);
    if (!ign) return Fail(ign.error());
    std::vector<FileEntry> kept;
    for (FileEntry& e : entries) {
      e.ignored = ign->contains(e.name);
      if (!e.ignored || include_ignored) kept.push_back(std::move(e));
    }
    entries = std::move(kept);
  }
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lowerKey(entries[i].name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const FileEntry& x = entries[a.second];
    const FileEntry& y = entries[b.second];
    if (x.dir != y.dir) return x.dir;
    if (a.first != b.first) return a.first < b.first;
    return x.name < y.name;
  });
  std::vector<FileEntry> out;
  out.reserve(entries.size());
  for (const auto& k : keys) out.push_back(std::move(entries[k.second]));
  return out;
}

FileContent Service::content(const std::string& rel, std::string data) const {
  FileContent c;
  c.path = rel;
  c.hash = HashBytes(data);
  if (IsBinary(data)) {
    c.binary = true;
    c.language = DetectLanguage(rel);
  } else {
    c.language = DetectLanguage(rel, data);
    c.text = std::move(data);
  }
  return c;
}

Result<FileContent> Service::readOpened(int fd, const FileInfo& info, const std::string& rel) const {
  const auto max = static_cast<size_t>(o_.maxFileBytes);
  if (info.size <= o_.maxFileBytes) {
    Result<std::string> data = readUpTo(fd, max + 1);
    if (!data) return Fail(data.error());
    if (data->size() <= max) return content(rel, std::move(*data));
  }
  FileContent c;
  c.path = rel;
  c.tooLarge = true;
  c.language = DetectLanguage(rel);
  return c;
}

Result<FileContent> Service::ReadFile(const Context&, std::string_view root, std::string_view rel) const {
  Result<Resolved> res = Resolve(root, rel, false);
  if (!res) {
    if (!Is(res.error(), ErrOutsideRoot)) return Fail(res.error());
    Result<Linked> linked = ResolveLinked(root, rel);
    if (!linked) return Fail(linked.error());
    if (!linked->found) return Fail(res.error());
    Result<FileInfo> pre = keplo::Stat(linked->target);
    if (!pre) return Fail(pre.error());
    if (!pre->IsRegular()) return Fail(ErrNotRegular);
    UniqueFd fd(::open(linked->target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return Fail(PathError("open", linked->target, errno));
    Result<FileInfo> post = Fstat(fd.get());
    if (!post) return Fail(post.error());
    if (!post->IsRegular()) return Fail(ErrNotRegular);
    Result<FileContent> c = readOpened(fd.get(), *post, linked->rel);
    if (!c) return Fail(c.error());
    c->readOnly = true;
    c->linkTarget = linked->target;
    return c;
  }
  Result<RootedDir> h = RootedDir::Open(res->realRoot);
  if (!h) return Fail(h.error());
  Result<std::pair<UniqueFd, FileInfo>> f = OpenRegular(*h, res->resolvedRel);
  if (!f) return Fail(ConfinedErr(f.error()));
  return readOpened(f->first.get(), f->second, res->rel);
}

Result<FileContent> Service::WriteFile(const Context&, std::string_view root, std::string_view rel,
                                       std::string_view text, std::string_view hash) const {
  if (static_cast<int64_t>(text.size()) > o_.maxFileBytes) return Fail(ErrContentTooLarge);
  Result<Resolved> res = Resolve(root, rel, true);
  if (!res) return Fail(res.error());
  if (res->resolvedRel == ".") return Fail(ErrNotRegular);
  Result<RootedDir> h = RootedDir::Open(res->realRoot);
  if (!h) return Fail(h.error());
  const std::string& target = res->resolvedRel;
  if (!hash.empty()) {
    Result<FileInfo> info = h->Stat(target);
    if (!info) return Fail(IsNotExist(info.error()) ? ErrChanged : ConfinedErr(info.error()));
    if (!info->IsRegular()) return Fail(ErrNotRegular);
    Result<std::pair<UniqueFd, FileInfo>> f = OpenRegular(*h, target);
    if (!f) return Fail(IsNotExist(f.error()) ? ErrChanged : ConfinedErr(f.error()));
    Result<std::string> cur = hashFd(f->first.get());
    if (!cur) return Fail(ConfinedErr(cur.error()));
    if (!EqualFold(*cur, hash)) return Fail(ErrChanged);
    const mode_t perm = info->perm & 0777;
    Result<std::string> tmp = tempName(target);
    if (!tmp) return Fail(tmp.error());
    Result<UniqueFd> tf = h->OpenAt(*tmp, O_WRONLY | O_CREAT | O_EXCL, perm);
    if (!tf) return Fail(ConfinedErr(tf.error()));
    const int raw = tf->get();
    Error err = WriteAll(raw, text);
    if (!err && ::fsync(raw) != 0) err = SyscallError("fsync", errno);
    if (!err && ::fchmod(raw, perm) != 0) err = SyscallError("fchmod", errno);
    UniqueFd closing = std::move(*tf);
    if (::close(closing.release()) != 0 && !err) err = SyscallError("close", errno);
    if (!err) err = ConfinedErr(h->Rename(*tmp, target));
    if (err) {
      (void)h->Remove(*tmp);
      return Fail(err);
    }
  } else {
    std::string parent = path::Dir(target);
    if (parent != ".") {
      if (Error err = h->MkdirAll(parent, 0755)) return Fail(ConfinedErr(err));
      std::string parentRel = path::Dir(res->rel);
      if (Result<Resolved> again = Resolve(root, parentRel == "." ? "" : parentRel, false); !again) {
        return Fail(again.error());
      }
    }
    Result<UniqueFd> nf = h->OpenAt(target, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!nf) return Fail(IsExist(nf.error()) ? ErrChanged : ConfinedErr(nf.error()));
    const int raw = nf->get();
    if (Error err = WriteAll(raw, text)) {
      UniqueFd closing = std::move(*nf);
      (void)::close(closing.release());
      (void)h->Remove(target);
      return Fail(err);
    }
    if (::fsync(raw) != 0) return Fail(SyscallError("fsync", errno));
    UniqueFd closing = std::move(*nf);
    if (::close(closing.release()) != 0) return Fail(SyscallError("close", errno));
  }
  return content(res->rel, std::string(text));
}

}  // namespace keplo::projectfiles

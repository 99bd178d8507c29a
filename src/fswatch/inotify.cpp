// The inotify watcher: one instance, one reading thread, tables from watch
// descriptors to the paths that were added for them.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/syserr.h"
#include "fswatch/fswatch.h"

namespace keplo::fswatch {

namespace {

constexpr uint32_t kInotifyMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_DELETE_SELF |
                                  IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB;

uint32_t inotifyOps(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kCreate;
  if (mask & IN_MODIFY) ops |= kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= kRename;
  if (mask & IN_ATTRIB) ops |= kAttribute;
  return ops;
}

class inotifyWatcher final : public Watcher {
 public:
  inotifyWatcher(UniqueFd in, UniqueFd wake, Handlers h) : in_(std::move(in)), wake_(std::move(wake)), h_(std::move(h)) {
    reader_ = std::thread([this] { read(); });
  }
  ~inotifyWatcher() override { Close(); }

  Error Add(std::string_view path) override {
    const std::string p(path);
    std::lock_guard lock(mu_);
    const int wd = inotify_add_watch(in_.get(), p.c_str(), kInotifyMask);
    if (wd < 0) return PathError("inotify_add_watch", p, errno);
    if (auto old = byPath_.find(p); old != byPath_.end() && old->second != wd) dropPathLocked(p);
    byPath_[p] = wd;
    std::vector<std::string>& paths = byWD_[wd];
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    return {};
  }

  Error Remove(std::string_view path) override {
    const std::string p(path);
    std::lock_guard lock(mu_);
    if (!byPath_.contains(p)) return PathError("inotify_rm_watch", p, EINVAL);
    dropPathLocked(p);
    return {};
  }

  void Close() override {
    std::call_once(closed_, [this] {
      const uint64_t one = 1;
      if (::write(wake_.get(), &one, sizeof one) < 0) {
        // The eventfd's counter cannot overflow from one write; nothing to do.
      }
      if (reader_.joinable()) reader_.join();
    });
  }

 private:
  // Forgets p; the kernel watch goes with the last path that shares it.
  void dropPathLocked(const std::string& p) {
    auto it = byPath_.find(p);
    if (it == byPath_.end()) return;
    const int wd = it->second;
    byPath_.erase(it);
    auto w = byWD_.find(wd);
    if (w == byWD_.end()) return;
    std::erase(w->second, p);
    if (w->second.empty()) {
      byWD_.erase(w);
      (void)inotify_rm_watch(in_.get(), wd);
    }
  }

  // Forgets a watch descriptor the kernel ended or whose name no longer
  // leads to its inode.
  void dropWDLocked(int wd, bool rm) {
    auto w = byWD_.find(wd);
    if (w == byWD_.end()) return;
    for (const std::string& p : w->second) byPath_.erase(p);
    byWD_.erase(w);
    if (rm) (void)inotify_rm_watch(in_.get(), wd);
  }

  void read() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{.fd = in_.get(), .events = POLLIN, .revents = 0},
                       {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        report(SyscallError("poll", errno));
        break;
      }
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(in_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        report(SyscallError("read inotify", errno));
        break;
      }
      std::vector<Event> out;
      bool overflow = false;
      {
        std::lock_guard lock(mu_);
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if (e->mask & IN_Q_OVERFLOW) {
            overflow = true;
            continue;
          }
          if (e->mask & IN_IGNORED) {
            dropWDLocked(e->wd, false);
            continue;
          }
          auto w = byWD_.find(e->wd);
          if (w == byWD_.end()) continue;
          const uint32_t ops = inotifyOps(e->mask);
          if (ops == 0) continue;
          const std::string name = e->len > 0 ? std::string(e->name) : std::string();
          for (const std::string& p : w->second) out.push_back(Event{.Path = name.empty() ? p : p + "/" + name, .Ops = ops});
          // A watched path renamed away: its watch no longer stands for the name.
          if (e->mask & IN_MOVE_SELF) dropWDLocked(e->wd, true);
        }
      }
      if (overflow) report(Error::New("fswatch: inotify queue overflow: events were lost"));
      if (h_.OnEvent) {
        for (const Event& ev : out) h_.OnEvent(ev);
      }
    }
    if (h_.OnClosed) h_.OnClosed();
  }

  void report(const Error& err) {
    if (h_.OnError) h_.OnError(err);
  }

  UniqueFd in_;
  UniqueFd wake_;
  Handlers h_;
  std::mutex mu_;  // guards byPath_ and byWD_
  std::map<std::string, int> byPath_;
  std::map<int, std::vector<std::string>> byWD_;
  std::once_flag closed_;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> NewInotify(Handlers h) {
  UniqueFd in(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return std::unexpected(SyscallError("inotify_init1", errno));
  UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(SyscallError("eventfd", errno));
  return std::unique_ptr<Watcher>(std::make_unique<inotifyWatcher>(std::move(in), std::move(wake), std::move(h)));
}

}  // namespace keplo::fswatch

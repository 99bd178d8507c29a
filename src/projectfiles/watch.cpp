// The project tree watcher over a directory-watch facility (fswatch: one
// inotify watch per folder). Folders are added breadth first with one git
// ignore check per level, at most maxWatchDirs of them; links are never
// followed; inside ".git" only the entry itself is reported. Changed paths
// collect for one debounce after the first change and are delivered sorted,
// one delivery at a time.
//
// A renamed folder's watch keeps reporting under its old path, so a rename
// forgets every watch at or below the old path and the create of the new
// name adds the tree again. Adding a folder's inotify watch is atomic, so a
// folder whose watch fails twice (the user's watch budget, ENOSPC) is skipped
// with its subtree.
//
// The FSEvents variant of macOS does not exist here: the directory-watch
// variant is always used.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "base/queue.h"
#include "projectfiles/files.h"

namespace keplo::projectfiles {

namespace {

// The native whole-tree facility; not available on Linux.
Result<std::function<void()>> watchNative(const std::string&) {
  return Fail(Error::New("files: native tree watch: not started"));
}

struct watchItem {
  bool overflow = false;
  fswatch::Event ev;
};

class treeWatcher : public std::enable_shared_from_this<treeWatcher> {
 public:
  treeWatcher(const Service* s, std::string root, std::function<void(std::string_view)> fn)
      : s_(s), root_(std::move(root)), onChange_(std::move(fn)) {}
  ~treeWatcher() {
    // The loop may drop the last reference itself when the caller's
    // context ended and the stop function was let go.
    if (loop_.joinable()) {
      if (loop_.get_id() == std::this_thread::get_id()) {
        loop_.detach();
      } else {
        loop_.join();
      }
    }
  }

  Error start(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    std::weak_ptr<treeWatcher> weak = weak_from_this();
    fswatch::Handlers h;
    h.OnEvent = [weak](const fswatch::Event& ev) {
      if (auto self = weak.lock()) self->push(watchItem{.overflow = false, .ev = ev});
    };
    h.OnError = [weak](const Error&) {
      // The facility's only error worth acting on is a lost queue.
      if (auto self = weak.lock()) self->push(watchItem{.overflow = true, .ev = {}});
    };
    Result<std::unique_ptr<fswatch::Watcher>> fw = s_->options().watcher(std::move(h));
    if (!fw) {
      cancel_();
      return fw.error();
    }
    fw_ = std::move(*fw);
    if (Error err = addTree(root_)) {
      cancel_();
      fw_->Close();
      return err;
    }
    loop_ = std::thread([self = shared_from_this()] { self->loop(); });
    return {};
  }

  void stop() {
    std::call_once(stopOnce_, [&] {
      cancel_();
      {
        std::lock_guard lock(qmu_);
        qcv_.notify_all();
      }
      if (loop_.joinable()) {
        if (loop_.get_id() == std::this_thread::get_id()) {
          loop_.detach();
        } else {
          loop_.join();
        }
      }
      std::unique_lock lock(mu_);
      firingCv_.wait(lock, [&] { return firing_ == 0; });
    });
  }

 private:
  void push(watchItem it) {
    std::lock_guard lock(qmu_);
    q_.push_back(std::move(it));
    qcv_.notify_all();
  }

  void loop() {
    CancelRegistration reg = ctx_.OnCancel([this] {
      std::lock_guard lock(qmu_);
      qcv_.notify_all();
    });
    for (;;) {
      std::deque<watchItem> batch;
      {
        std::unique_lock lock(qmu_);
        qcv_.wait(lock, [&] { return !q_.empty() || ctx_.IsDone(); });
        if (ctx_.IsDone()) break;
        batch.swap(q_);
      }
      for (watchItem& it : batch) {
        if (ctx_.IsDone()) break;
        if (it.overflow) {
          schedule("");
        } else {
          handle(it.ev);
        }
      }
    }
    fw_->Close();
    std::lock_guard lock(mu_);
    closed_ = true;
    timer_.Stop();
  }

  void schedule(const std::string& rel) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    pending_.insert(rel);
    if (timerOn_) return;
    timerOn_ = true;
    std::weak_ptr<treeWatcher> weak = weak_from_this();
    timer_ = s_->options().clock->AfterFunc(s_->options().debounce, [weak] {
      if (auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    std::set<std::string> taken;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      timerOn_ = false;
      taken.swap(pending_);
      ++firing_;
    }
    {
      std::lock_guard fl(fireMu_);
      for (const std::string& p : taken) {
        {
          std::lock_guard lock(mu_);
          if (closed_) break;
        }
        onChange_(p);
      }
    }
    std::lock_guard lock(mu_);
    --firing_;
    firingCv_.notify_all();
  }

  void handle(const fswatch::Event& ev) {
    if ((ev.Ops & ~static_cast<uint32_t>(fswatch::kAttribute)) == 0) return;
    const std::string p = path::Clean(ev.Path);
    std::optional<std::string> rel = Within(root_, p);
    if (!rel) return;
    if (*rel == ".") rel = "";
    if (InGitDir(*rel)) {
      if (GitEntry(*rel) && (ev.Has(fswatch::kCreate) || ev.Has(fswatch::kRemove) || ev.Has(fswatch::kRename))) {
        schedule(*rel);
      }
      return;
    }
    if (ev.Has(fswatch::kRemove) || ev.Has(fswatch::kRename)) forget(p);
    if (ev.Has(fswatch::kCreate)) {
      struct stat st{};
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)addTree(p);
    }
    schedule(*rel);
  }

  // The absolute paths git ignores, of those given.
  Result<std::set<std::string>> ignored(const std::vector<std::string>& abs) {
    std::vector<std::string> rels;
    std::map<std::string, std::string> back;
    for (const std::string& a : abs) {
      std::optional<std::string> r = Within(root_, a);
      if (!r || *r == ".") continue;
      back[*r] = a;
      rels.push_back(*r);
    }
    Result<std::set<std::string>> got = s_->CheckIgnore(ctx_, root_, rels);
    if (!got) return Fail(got.error());
    std::set<std::string> out;
    for (const std::string& r : *got) {
      if (auto it = back.find(r); it != back.end()) out.insert(it->second);
    }
    return out;
  }

  Error addTree(const std::string& top) {
    if (top != root_) {
      Result<std::set<std::string>> ign = ignored({top});
      if (!ign) return ign.error();
      if (ign->contains(top)) return {};
    }
    const int cap = s_->options().maxWatchDirs;
    std::vector<std::string> level{top};
    while (!level.empty()) {
      std::vector<std::string> next;
      for (const std::string& dir : level) {
        if (cap > 0 && static_cast<int>(dirs_.size()) >= cap) return {};
        if (dirs_.contains(dir)) continue;
        if (fw_->Add(dir) && fw_->Add(dir)) continue;  // skipped with its subtree
        dirs_.insert(dir);
        Result<std::vector<DirEntry>> entries = ReadDir(dir);
        if (!entries) continue;
        for (const DirEntry& e : *entries) {
          if (e.name == ".git") continue;
          std::string child = path::Join(dir, e.name);
          bool isDir = e.type == FileType::kDir;
          if (e.type == FileType::kUnknown) {
            struct stat st{};
            isDir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
          }
          if (isDir) next.push_back(std::move(child));
        }
      }
      if (next.empty()) break;
      Result<std::set<std::string>> ign = ignored(next);
      if (!ign) return ign.error();
      level.clear();
      for (std::string& n : next) {
        if (!ign->contains(n)) level.push_back(std::move(n));
      }
    }
    return {};
  }

  void forget(const std::string& p) {
    const std::string prefix = p + "/";
    for (auto it = dirs_.lower_bound(p); it != dirs_.end() && (*it == p || it->starts_with(prefix));) {
      (void)fw_->Remove(*it);
      it = dirs_.erase(it);
    }
  }

  const Service* s_;
  const std::string root_;
  std::function<void(std::string_view)> onChange_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<fswatch::Watcher> fw_;
  std::set<std::string> dirs_;  // the loop's own after start
  std::thread loop_;
  std::once_flag stopOnce_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<watchItem> q_;

  std::mutex mu_;  // pending_, timer_, timerOn_, closed_, firing_
  std::condition_variable firingCv_;
  std::set<std::string> pending_;
  Timer timer_;
  bool timerOn_ = false;
  bool closed_ = false;
  int firing_ = 0;
  std::mutex fireMu_;
};

}  // namespace

Result<std::function<void()>> Service::Watch(const Context& ctx, std::string_view root,
                                             std::function<void(std::string_view rel)> fn) const {
  Result<Resolved> res = Resolve(root, "", false);
  if (!res) return Fail(res.error());
  if (Result<std::function<void()>> native = watchNative(res->realRoot)) return native;
  auto w = std::make_shared<treeWatcher>(this, res->realRoot, std::move(fn));
  if (Error err = w->start(ctx)) return Fail(err);
  return std::function<void()>([w] { w->stop(); });
}

}  // namespace keplo::projectfiles

// Shared pieces of the session diff tests: real git repositories in a
// temporary folder (hermetic git configuration), the real diff engine behind
// a wrapper that counts, fails or holds calls, and adapters that report a
// session's touches from a small transcript of Touch records.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/capabilities.h"
#include "diff/service.h"
#include "json/codec.h"
#include "sessions/testfixture.h"
#include "worktrees/gitfixture.h"
#include "worktrees/testutil.h"

namespace keplo::sessions {

// A one-shot gate: the first call of Enter blocks until Open; Entered tells
// the test that the blocked call is inside.
class Gate {
 public:
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  void Enter() {
    std::unique_lock lock(mu_);
    if (!armed_) return;
    armed_ = false;
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool entered_ = false;
  bool open_ = false;
};

// The real engine with counters and injected failures. Abilities it lacks
// are dropped by the narrower wrappers below.
class WrapEngine : public diff::DiffService,
                   public diff::repoLocator,
                   public diff::exceptBaseliner,
                   public diff::gitInformer,
                   public diff::historian {
 public:
  explicit WrapEngine(std::shared_ptr<diff::Service> real) : real_(std::move(real)) {}

  Result<std::string> Baseline(const Context& ctx, std::string_view folder, std::string_view label) override {
    baselines++;
    return real_->Baseline(ctx, folder, label);
  }
  Result<diff::SessionDiff> Compute(const Context& ctx, std::string_view folder, std::string_view label,
                                    std::string_view base) override {
    if (Error e = before(folder)) return Fail(e);
    return real_->Compute(ctx, folder, label, base);
  }
  Result<diff::SessionDiff> ComputeHead(const Context& ctx, std::string_view folder, std::string_view label) override {
    if (Error e = before(folder)) return Fail(e);
    return real_->ComputeHead(ctx, folder, label);
  }
  Result<std::string> Toplevel(const Context& ctx, std::string_view folder) override {
    toplevels++;
    if (toplevelHook) return toplevelHook(folder);
    return real_->Toplevel(ctx, folder);
  }
  Result<std::string> BaselineExcept(const Context& ctx, std::string_view folder, std::string_view label,
                                     const std::vector<std::string>& paths) override {
    baselines++;
    return real_->BaselineExcept(ctx, folder, label, paths);
  }
  std::optional<diff::GitInfo> Info(const Context& ctx, std::string_view folder) override {
    return real_->Info(ctx, folder);
  }
  Result<bool> BornAfter(const Context& ctx, std::string_view folder, Time at) override {
    return real_->BornAfter(ctx, folder, at);
  }
  Result<diff::CommitDiff> CommitDiff(const Context& ctx, std::string_view folder, std::string_view hash) override {
    if (commitDiffErr) return Fail(commitDiffErr);
    return real_->CommitDiff(ctx, folder, hash);
  }
  Result<std::vector<std::string>> CommitPaths(const Context& ctx, std::string_view folder, std::string_view base,
                                               const std::function<bool(Time)>& keep, Time since) override {
    return real_->CommitPaths(ctx, folder, base, keep, since);
  }
  Result<std::pair<std::vector<diff::Commit>, bool>> Commits(const Context& ctx, std::string_view folder,
                                                             std::string_view base, Time since) override {
    return real_->Commits(ctx, folder, base, since);
  }
  Result<diff::SessionDiff> ComputeSince(const Context& ctx, std::string_view folder, std::string_view label,
                                         std::string_view base, const std::vector<std::string>& paths) override {
    if (Error e = before(folder)) return Fail(e);
    return real_->ComputeSince(ctx, folder, label, base, paths);
  }
  Result<std::string> StartCommit(const Context& ctx, std::string_view folder, Time at) override {
    return real_->StartCommit(ctx, folder, at);
  }

  // Diff computations started (Compute, ComputeHead, ComputeSince).
  std::atomic<int> computes{0};
  std::atomic<int> baselines{0};
  std::atomic<int> toplevels{0};
  Gate gate;                   // holds the first computation once armed
  std::set<std::string> fail;  // folders whose computations fail
  Error failWith;              // the next computation fails with this (once)
  Error commitDiffErr;
  std::function<Result<std::string>(std::string_view folder)> toplevelHook;
  std::shared_ptr<diff::Service> real_;

 private:
  Error before(std::string_view folder) {
    computes++;
    gate.Enter();
    if (fail.contains(std::string(folder))) return Errorf("git diff-tree: exit status 128");
    std::lock_guard lock(mu_);
    if (failWith) return std::exchange(failWith, Error());
    return {};
  }
  std::mutex mu_;
};

// Only the three computations: no locator, history or branch facts.
class BareEngine : public diff::DiffService {
 public:
  explicit BareEngine(std::shared_ptr<diff::Service> real) : real_(std::move(real)) {}
  Result<std::string> Baseline(const Context& ctx, std::string_view folder, std::string_view label) override {
    return real_->Baseline(ctx, folder, label);
  }
  Result<diff::SessionDiff> Compute(const Context& ctx, std::string_view folder, std::string_view label,
                                    std::string_view base) override {
    return real_->Compute(ctx, folder, label, base);
  }
  Result<diff::SessionDiff> ComputeHead(const Context& ctx, std::string_view folder, std::string_view label) override {
    return real_->ComputeHead(ctx, folder, label);
  }
  std::shared_ptr<diff::Service> real_;
};

// An adapter whose touch source reads Touch records, one JSON line each,
// from <dir>/<native id>.jsonl; with preview also a previewer that reports
// nothing.
class TouchAdapter : public ScriptedAdapter, public agents::TouchSourcer, public agents::Previewer {
 public:
  TouchAdapter(std::string id, std::string dir, bool touches)
      : ScriptedAdapter(std::move(id)), dir_(std::move(dir)), touches_(touches) {}
  agents::TouchSourceRef TouchSource(const agents::KnownSession& k) const override {
    if (!touches_) return {};
    return agents::TouchSourceRef{
        .Paths = {dir_ + "/" + k.NativeID + ".jsonl"},
        .Reader = [](std::string_view line, const std::function<void(const agents::Touch&)>& record) {
          if (Result<agents::Touch> t = json::FromJson<agents::Touch>(line)) record(*t);
        }};
  }
  Result<std::vector<agents::PreviewEntry>> Preview(const Context&, const agents::KnownSession&, int) const override {
    previews++;
    return std::vector<agents::PreviewEntry>{};
  }
  mutable std::atomic<int> previews{0};

 private:
  std::string dir_;
  bool touches_;
};

inline agents::Touch FileTouch(std::string path, Time at) {
  return agents::Touch{.Path = std::move(path), .File = true, .At = at};
}
inline agents::Touch FolderTouch(std::string path, Time at) {
  return agents::Touch{.Path = std::move(path), .File = false, .At = at};
}

class DiffTest : public ServiceTest {
 protected:
  DiffTest()
      : env_(worktrees::testing::HermeticEnv(tmp_.path())),
        real_(diff::New(*LookPath("git"), tmp_.path() + "/data/tmp",
                        {diff::WithEnv(env_), diff::withBudget(std::chrono::minutes(5))})),
        engine_(std::make_shared<WrapEngine>(real_)) {
    touchDir_ = tmp_.path() + "/transcripts";
    EXPECT_OK(MkdirAll(touchDir_, 0755));
    copilot_ = std::make_shared<TouchAdapter>("copilot", touchDir_, true);
    cursor_ = std::make_shared<TouchAdapter>("cursor", touchDir_, false);
    reg_.Register(copilot_);
    reg_.Register(cursor_);
  }

  Service& MakeDiff(Options o = {}) {
    if (!o.Diff) o.Diff = engine_;
    if (!o.Getenv) o.Getenv = [this](std::string_view k) { return k == "HOME" ? home_ : std::string(); };
    return Make(std::move(o));
  }

  std::string sh(const std::string& dir, const std::string& script) {
    return worktrees::testing::Sh(dir, script, env_);
  }
  // A repository with one commit of f.txt ("one\ntwo\nthree\n").
  std::string repo(const std::string& name) {
    sh(tmp_.path(), "mkdir -p " + name + " && cd " + name +
                        " && git init -q -b main && printf 'one\\ntwo\\nthree\\n' > f.txt && git add f.txt && "
                        "git commit -q -m first");
    return tmp_.path() + "/" + name;
  }
  // Stores an external session of the agent working in cwd, started at T().
  std::string session(const std::string& agent, const std::string& native, const std::string& cwd,
                      Time started = T()) {
    store::SessionRecord r;
    r.ID = SessionID(agent, native);
    r.Agent = agent;
    r.NativeID = native;
    r.Cwd = cwd;
    r.StartedAt = started;
    r.Status = "working";
    Put(r);
    return r.ID;
  }
  void touches(const std::string& native, const std::vector<agents::Touch>& list) {
    std::string text;
    for (const agents::Touch& t : list) text += json::ToJson(t) + "\n";
    ASSERT_OK(WriteFileAtomic(touchDir_ + "/" + native + ".jsonl", text, 0644));
  }
  static std::vector<std::string> paths(const json::List<contract::FileDiff>& files) {
    std::vector<std::string> out;
    for (const contract::FileDiff& f : files) out.push_back(f.newPath ? *f.newPath : f.oldPath.value_or(""));
    return out;
  }

  worktrees::testing::TempDir tmp_;
  std::vector<std::string> env_;
  std::string home_ = "/nonexistent-home";
  std::string touchDir_;
  std::shared_ptr<diff::Service> real_;
  std::shared_ptr<WrapEngine> engine_;
  std::shared_ptr<TouchAdapter> copilot_;
  std::shared_ptr<TouchAdapter> cursor_;
};

}  // namespace keplo::sessions

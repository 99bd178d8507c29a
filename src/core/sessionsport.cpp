// The session port over sessions::Service.
#include "core/sessionsport.h"

#include <utility>

#include "base/log.h"
#include "core/contract/sessions.h"
#include "diff/service.h"
#include "json/codec.h"
#include "sessions/service.h"
#include "store/session.h"

namespace keplo::core {

namespace {

// The same JSON read into the other package's record. The two records
// describe one shape; a failure here is a programming error and is reported.
template <class To, class From>
Result<To> convert(const From& v) {
  return json::FromJson<To>(json::ToJson(v));
}

// Hands the service's events on to the hub's bus as page records.
class busEmitter final : public sessions::Emitter {
 public:
  explicit busEmitter(contract::Emitter* bus, LogFunc log) : bus_(bus), log_(std::move(log)) {}
  void Emit(std::string_view name, const sessions::SessionView& view) override {
    pass<contract::SessionView>(name, view);
  }
  void Emit(std::string_view name, const sessions::SessionRemoved& r) override {
    pass<contract::SessionRemoved>(name, r);
  }
  void Emit(std::string_view name, const sessions::SessionActivity& a) override {
    pass<contract::SessionActivity>(name, a);
  }
  void Emit(std::string_view name, const contract::SessionDiff& d) override {
    if (bus_) bus_->Emit(name, contract::Payload::Of(d));
  }

 private:
  template <class To, class From>
  void pass(std::string_view name, const From& v) {
    if (!bus_) return;
    Result<To> out = convert<To>(v);
    if (!out) {
      Logf(log_, "sessions: %s: %v", name, out.error());
      return;
    }
    bus_->Emit(name, contract::Payload::Of(std::move(*out)));
  }
  contract::Emitter* bus_;
  LogFunc log_;
};

KEPLO_SENTINEL(kNotCarried, "sessions: not carried by the session state service");

class realSessions final : public ports::SessionService {
 public:
  realSessions(const ports::SessionServiceDeps& d, std::shared_ptr<const Clock> clock)
      : note_("sessions", d.debugf) {
    if (d.adapters) {
      for (const auto& [id, a] : *d.adapters) {
        if (a) reg_.Register(a);
      }
    }
    sessions::Options o;
    o.Logf = d.logf;
    o.HooksInstalled = d.HooksInstalled;
    o.Context = d.Context;
    o.TurnEndGrace = d.TurnEndGrace;
    o.ScanNow = d.ScanNow;
    o.ScreenEnd = d.ScreenEnd;
    o.RevealDialog = d.RevealDialog;
    o.RevealStuck = d.RevealStuck;
    o.ClaudeMemObserver = d.ClaudeMemObserver;
    o.Worktrees = d.Worktrees;
    if (d.Isolated) {
      auto isolated = d.Isolated;
      o.Isolated = [isolated](std::string_view folder) -> std::optional<sessions::IsolatedLink> {
        std::optional<ports::IsolatedLink> l = isolated(folder);
        if (!l) return std::nullopt;
        return sessions::IsolatedLink{.Root = l->root, .MainRepo = l->mainRepo, .Branch = l->branch, .Fenrow = l->fenrow};
      };
    }
    if (d.withDiff) o.Diff = diff::New(d.gitPath, d.tmp, {diff::WithEnv(d.gitEnv)});
    if (d.BranchBase) {
      auto branch_base = d.BranchBase;
      o.BranchBase = [branch_base](const Context& ctx, std::string_view folder) -> std::optional<sessions::MergeBase> {
        auto found = branch_base(ctx, folder);
        if (!found) return std::nullopt;
        return sessions::MergeBase{.Commit = found->first, .Tree = found->second};
      };
    }
    if (d.AutoProject) o.AutoProject = ports::storeRule(d.AutoProject);
    svc_ = std::make_unique<sessions::Service>(d.st, &reg_, std::make_shared<busEmitter>(d.bus, d.logf),
                                               std::move(clock), std::move(o));
  }

  void Run(const Context& ctx) override { (void)svc_->Run(ctx); }
  void RunWatch(const Context& ctx) override { svc_->RunWatch(ctx); }
  void Close() override { svc_->Close(); }
  Error Enqueue(const agents::Event& ev) override {
    svc_->Enqueue(ev);
    return {};
  }
  Error Settle(const Context& ctx) override { return svc_->Settle(ctx); }
  void SetBackground(bool on) override { svc_->SetBackground(on); }

  Result<std::vector<contract::SessionView>> ListSessions(const Context& ctx) override {
    return views(svc_->ListSessions(ctx));
  }
  Result<std::vector<contract::SessionView>> ListLiveSessions(const Context& ctx) override {
    return views(svc_->ListLiveSessions(ctx));
  }
  Result<contract::SessionView> Get(const Context& ctx, std::string_view id) override {
    return view(svc_->Get(ctx, id));
  }
  Result<contract::SessionView> View(const Context& ctx, const store::Session& s) override {
    return view(svc_->View(ctx, s));
  }
  Error AttachLaunched(const Context& ctx) override {
    svc_->AttachLaunched(ctx);
    return {};
  }
  Error ApplyProcesses(const Context& ctx, const ports::ProcSnapshot& snap) override {
    svc_->ApplyProcesses(ctx, snap);
    return {};
  }
  Error ObserveLive(const Context& ctx, std::string_view agent, std::string_view native_id,
                    const ports::LiveFigures& live) override {
    return svc_->ObserveLive(ctx, agent, native_id,
                             store::Live{.CostUSD = live.costUsd,
                                         .ContextPct = live.contextUsedPct,
                                         .ContextSize = live.contextSize,
                                         .In = live.inputTokens,
                                         .Out = live.outputTokens,
                                         .At = live.at});
  }
  void ForgetDiff(std::string_view id) override { svc_->ForgetDiff(id); }
  Error sleepAtRestore(const Context& ctx, std::string_view id, Time at, bool emit) override {
    return svc_->sleepAtRestore(ctx, id, at, emit);
  }
  Result<bool> OpenWork(const Context& ctx, std::string_view id) override { return svc_->OpenWork(ctx, id); }
  Error SetKeepAwake(const Context& ctx, std::string_view id, bool keep) override {
    return svc_->SetKeepAwake(ctx, id, keep);
  }
  Error MarkSlept(const Context& ctx, std::string_view id, Time at) override { return svc_->MarkSlept(ctx, id, at); }
  Error DismissError(const Context& ctx, std::string_view id) override { return svc_->DismissError(ctx, id); }
  Error MarkSeen(const Context& ctx, std::string_view id) override { return svc_->MarkSeen(ctx, id); }
  Result<bool> Rename(const Context& ctx, std::string_view id, std::string_view title) override {
    return svc_->Rename(ctx, id, title);
  }
  void ResyncWatch() override { svc_->ResyncWatch(); }
  void ForgetResolved() override { svc_->ForgetWorktrees(); }

  Result<contract::SessionView> StartManaged(const Context& ctx, const sessions::ManagedStart& m) override {
    return view(svc_->StartManaged(ctx, m));
  }
  void SetTilePid(std::string_view tile_id, int64_t pid) override { svc_->SetTilePid(tile_id, pid); }
  std::string TileOf(std::string_view tile_id) override { return svc_->TileOf(tile_id); }
  void StoppedProcess(int64_t pid, int64_t start_ms) override { svc_->StoppedProcess(pid, start_ms); }
  void SetTileFirstRun(const Context& ctx, std::string_view tile_id, bool on) override {
    svc_->SetTileFirstRun(ctx, tile_id, on);
  }
  Error ObserveControls(const Context& ctx, std::string_view id, const store::Controls& c) override {
    return svc_->ObserveControls(ctx, id, c);
  }
  Error PtyExited(const Context& ctx, std::string_view tile_id, int64_t exit_code, bool by_user) override {
    return svc_->PtyExited(ctx, tile_id, exit_code, by_user);
  }
  Error ForgetTile(const Context& ctx, std::string_view session_id, std::string_view tile_id) override {
    return svc_->ForgetTile(ctx, session_id, tile_id);
  }
  void PtyScreen(const Context& ctx, std::string_view tile_id, const std::vector<std::string>& rows,
                 bool typed) override {
    svc_->PtyScreen(ctx, tile_id, rows, typed);
  }
  void SetTileDialog(const Context& ctx, std::string_view tile_id, const std::optional<agents::Dialog>& d) override {
    svc_->SetTileDialog(ctx, tile_id, d);
  }
  bool PendingDialogGone(std::string_view tile_id) override { return svc_->PendingDialogGone(tile_id); }
  Time LastPrompt(std::string_view session_id) override { return svc_->LastPrompt(session_id); }
  void EndInterrupted(const Context& ctx, std::string_view session_id, Time at) override {
    svc_->EndInterrupted(ctx, session_id, at);
  }

  void SetAwaiting(const Context& ctx, std::string_view id, std::optional<ports::AwaitMark> a) override {
    std::optional<sessions::Await> mark;
    if (a) mark = sessions::Await{.ID = a->id, .ToolName = a->toolName, .Since = a->since};
    svc_->SetAwaiting(ctx, id, mark);
  }
  void PendingAnswered(const Context& ctx, std::string_view id, std::string_view request_id) override {
    svc_->PendingAnswered(ctx, id, request_id);
  }
  void HookAnswered(const Context& ctx, std::string_view id, std::string_view request_id) override {
    svc_->HookAnswered(ctx, id, request_id);
  }
  bool InLiveTile(const Context& ctx, std::string_view id) override { return svc_->LiveTileOf(ctx, id).has_value(); }
  Error ObserveStatusline(const Context& ctx, std::string_view agent, std::string_view native_id,
                          std::string_view model, std::string_view effort, std::string_view mode, Time at) override {
    return svc_->ObserveStatusline(ctx, agent, native_id, model, effort, mode, at);
  }
  Result<bool> ObserveTileMode(const Context& ctx, std::string_view id, std::string_view mode, Time at) override {
    return svc_->ObserveTileMode(ctx, id, mode, at);
  }

  Result<contract::SessionDiff> diffNow(const Context& ctx, std::string_view id, bool emit) override {
    return svc_->diffNow(ctx, id, emit);
  }
  Error RefreshDiff(const Context& ctx, std::string_view id) override { return svc_->RefreshDiff(ctx, id); }
  Result<contract::SessionDiff> SetDiffScope(const Context& ctx, std::string_view id,
                                             std::string_view scope) override {
    return svc_->SetDiffScope(ctx, id, scope);
  }
  Result<contract::CommitDiff> CommitDiff(const Context& ctx, std::string_view id, std::string_view root,
                                          std::string_view commit) override {
    return svc_->CommitDiff(ctx, id, root, commit);
  }
  Result<contract::SessionDiff> LatestDiff(const Context& ctx, std::string_view id, bool lean) override {
    return lean ? svc_->LatestLeanDiff(ctx, id) : svc_->LatestDiff(ctx, id);
  }
  void SetVisible(const std::vector<std::string>& ids) override { svc_->SetVisible(ids); }

  // Commit pages, commit diffs by hash and commit messages are not carried yet.
  Result<json::RawJson> GitCommits(const Context&, std::string_view, std::string_view, std::string_view, int) override {
    note_.skip("GitCommits");
    return Fail(kNotCarried);
  }
  Result<json::RawJson> GitCommitDiff(const Context&, std::string_view, std::string_view, std::string_view) override {
    note_.skip("GitCommitDiff");
    return Fail(kNotCarried);
  }
  Result<json::RawJson> SuggestCommitMessage(const Context&, std::string_view, std::string_view) override {
    note_.skip("SuggestCommitMessage");
    return Fail(kNotCarried);
  }

 private:
  static Result<contract::SessionView> view(const Result<sessions::SessionView>& v) {
    if (!v) return Fail(v.error());
    return convert<contract::SessionView>(*v);
  }
  static Result<std::vector<contract::SessionView>> views(const Result<std::vector<sessions::SessionView>>& vs) {
    if (!vs) return Fail(vs.error());
    std::vector<contract::SessionView> out;
    out.reserve(vs->size());
    for (const sessions::SessionView& v : *vs) {
      Result<contract::SessionView> c = convert<contract::SessionView>(v);
      if (!c) return Fail(c.error());
      out.push_back(std::move(*c));
    }
    return out;
  }

  ports::UnbuiltNote note_;  // what the port leaves out
  agents::Registry reg_;     // the hub's adapters, as the service reads them
  std::unique_ptr<sessions::Service> svc_;
};

}  // namespace

Factory<ports::SessionService, ports::SessionServiceDeps> RealSessionService(std::shared_ptr<const Clock> clock) {
  return [clock](const ports::SessionServiceDeps& d) -> std::shared_ptr<ports::SessionService> {
    return std::make_shared<realSessions>(d, clock);
  };
}

}  // namespace keplo::core

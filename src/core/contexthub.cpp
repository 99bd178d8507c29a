// The context economy in this hub: its neighbours and the port the hub's bus
// and hook handler call.
#include "core/contexthub.h"

#include "core/core.h"
#include "core/ports/unbuilt.h"

namespace keplo::core {

namespace {

class hubContext final : public ports::ContextFeatures {
 public:
  hubContext(std::shared_ptr<contexteconomy::Service> svc, LogFunc debug)
      : svc_(std::move(svc)), note_("turn outcomes", std::move(debug)) {}

  void load(const Context& ctx) override {
    svc_->persist();
    svc_->load(ctx);
  }
  // Kept for the notices of crossed thresholds, which build on this service.
  void setNotifier(std::shared_ptr<ContextNotifier> n) override {
    std::lock_guard lock(mu_);
    notifier_ = std::move(n);
  }
  void run(const Context& ctx) override { svc_->run(ctx); }
  void schedule(std::string_view id) override { svc_->schedule(id); }
  void observe(const contract::SessionView& v) override { svc_->observe(v); }
  void observeLiveTokens(std::string_view id, std::optional<int64_t> tokens, Time at) override {
    svc_->observeLiveTokens(id, tokens, at);
  }
  void compactNote(const agents::Event& ev) override { svc_->compactWatch().note(ev); }
  void outcomeObserve(const contract::SessionView&) override { note_.skip("outcomeObserve"); }
  void outcomeForget(std::string_view) override { note_.skip("outcomeForget"); }

 private:
  std::shared_ptr<contexteconomy::Service> svc_;
  std::mutex mu_;
  std::shared_ptr<ContextNotifier> notifier_;
  ports::UnbuiltNote note_;
};

}  // namespace

std::shared_ptr<ports::ContextFeatures> hubContextFeatures(std::shared_ptr<contexteconomy::Service> svc,
                                                           LogFunc debug) {
  return std::make_shared<hubContext>(std::move(svc), std::move(debug));
}

contexteconomy::Neighbours Core::contextNeighbours() {
  return contexteconomy::Neighbours{
      .store = st_.get(),
      .log = opts_.Log,
      .clock = clock_,
      .adapter = [this](std::string_view agent) -> agents::AdapterPtr {
        auto it = reg_.find(agent);
        return it == reg_.end() ? nullptr : it->second;
      },
      .known = [this](const Context& ctx, const store::Session& s) {
        agents::KnownSession k{.Agent = s.Agent,
                               .NativeID = s.NativeID,
                               .Cwd = s.Cwd,
                               .TranscriptPath = s.TranscriptPath,
                               .AgentPID = static_cast<int>(s.AgentPID),
                               .AgentPIDStartedAt = s.AgentPIDStartedAt};
        if (k.Cwd.empty() && !s.ProjectID.empty()) {
          if (Result<store::Project> p = st_->Projects.Get(ctx, s.ProjectID)) k.Cwd = p->Path;
        }
        return k;
      },
      .settings = [this](const Context& ctx) { return settingService_->settings(ctx).context; },
      .emitView = [this](const Context& ctx, std::string_view id) {
        if (!sessions_) return;
        if (Result<contract::SessionView> v = sessions_->Get(ctx, id)) {
          busEmit("session:update", contract::Payload::Of(std::move(*v)));
        }
      },
      .gate = [this](const Context& ctx, std::string_view job, int priority, std::function<void()> fn) {
        start_.run(ctx, job, priority, fn);
      },
      .go = [this](std::string_view name, std::function<void()> fn) { goBG(name, std::move(fn)); },
      // The usage price table is not part of this build: every model is
      // unpriced, so cache costs stay absent.
      .price = [](std::string_view) { return ctxecon::Price{}; },
  };
}

}  // namespace keplo::core

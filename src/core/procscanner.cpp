// The hub's process scanner: the scanner of package procscan over the
// system's process table, with every adapter that matches processes.
#include "agents/agents.h"
#include "core/services.h"
#include "procscan/scanner.h"

namespace keplo::core {

namespace {

class systemScanner final : public ports::ProcessScanner {
 public:
  explicit systemScanner(const ports::ProcessScannerDeps& d) : scanner_(matchers(d), d.sink, options(d)) {}

  void Run(const Context& ctx) override { scanner_.Run(ctx); }
  void Trigger() override { scanner_.Trigger(); }
  void SetBackground(bool on) override { scanner_.SetBackground(on); }
  bool Alive(const Context& ctx, int64_t pid, int64_t start_ms) override {
    return scanner_.Alive(ctx, static_cast<int>(pid), start_ms);
  }
  ports::ProcIdentity Verify(const Context& ctx, std::string_view agent, int64_t pid, int64_t start_ms,
                             std::string_view native_id) override {
    switch (scanner_.Verify(ctx, agent, static_cast<int>(pid), start_ms, native_id)) {
      case procscan::Identity::kGone:
        return ports::ProcIdentity::kGone;
      case procscan::Identity::kConfirmed:
        return ports::ProcIdentity::kConfirmed;
      case procscan::Identity::kUnconfirmed:
        break;
    }
    return ports::ProcIdentity::kUnconfirmed;
  }

 private:
  static std::map<std::string, std::shared_ptr<const procscan::Matcher>, std::less<>> matchers(
      const ports::ProcessScannerDeps& d) {
    std::map<std::string, std::shared_ptr<const procscan::Matcher>, std::less<>> out;
    if (!d.adapters) return out;
    for (const auto& [id, a] : *d.adapters) {
      if (const auto* m = dynamic_cast<const procscan::Matcher*>(a.get())) {
        out.emplace(id, std::shared_ptr<const procscan::Matcher>(a, m));  // shares the adapter's life
      }
    }
    return out;
  }
  static procscan::ScannerOptions options(const ports::ProcessScannerDeps& d) {
    return {.Interval = d.interval,
            .SelfPID = static_cast<int>(d.selfPID),
            .Below = static_cast<int>(d.below),
            .Logf = d.logf};
  }

  procscan::Scanner scanner_;
};

}  // namespace

Factory<ports::ProcessScanner, ports::ProcessScannerDeps> SystemProcessScanner() {
  return [](const ports::ProcessScannerDeps& d) { return std::make_shared<systemScanner>(d); };
}

}  // namespace keplo::core

#include <mutex>

#include "dbx/dbx.h"

namespace keplo::dbx {

keplo::Error Registry::Register(std::string_view kind, std::shared_ptr<Engine> engine) {
  if (!Known(kind)) return Errorf("%w: %q", ErrUnknownEngine, kind);
  if (!engine) return keplo::Error::New("dbx: nil engine for " + std::string(kind));
  if (EngineKind own = engine->Kind(); own != kind) {
    return Errorf("dbx: engine of kind %q registered as %q", own, kind);
  }
  std::unique_lock lock(mu_);
  if (engines_.contains(kind)) return Errorf("dbx: engine %q registered twice", kind);
  engines_.emplace(std::string(kind), std::move(engine));
  return {};
}

Result<std::shared_ptr<Engine>> Registry::Get(std::string_view kind) const {
  std::shared_lock lock(mu_);
  auto it = engines_.find(kind);
  if (it == engines_.end()) return Fail(Errorf("%w: %q", ErrUnknownEngine, kind));
  return it->second;
}

Registry& DefaultRegistry() {
  static Registry* reg = new Registry();  // never destroyed: lookups may come late in shutdown
  return *reg;
}

// register_builtin_engines lives in dbx/engines, above the adapters it registers.

}  // namespace keplo::dbx

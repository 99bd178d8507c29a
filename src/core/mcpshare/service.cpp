#include "core/mcpshare/service.h"

namespace keplo::core::mcpshare {

namespace pool = keplo::mcpshare;

Service::Service(Neighbours n) : n_(std::move(n)) {}

Service::~Service() { closeAll(); }

std::shared_ptr<pool::Pool> Service::pool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

Result<pool::Acquired> Service::acquire(const pool::ServerSpec& spec) {
  std::shared_ptr<pool::Pool> p;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Errorf("mcpshare: pool is closed"));
    if (!pool_) {
      pool::Options o = n_.pool;
      o.Logf = n_.log;
      if (n_.baseEnv) {
        o.Spawn = [env = n_.baseEnv](const pool::ServerSpec& s) { return pool::Spawn(env(), s); };
      }
      pool_ = std::make_shared<pool::Pool>(std::move(o));
    }
    p = pool_;
  }
  return p->Acquire(spec);
}

int Service::onMemoryPressure(std::string_view level) {
  if (level == "normal") return 0;
  std::shared_ptr<pool::Pool> p = pool();
  return p ? p->ReleaseIdle() : 0;
}

bool Service::stopIfIdle(std::string_view key) {
  std::shared_ptr<pool::Pool> p = pool();
  return p && p->StopIfIdle(key);
}

pool::Stats Service::stats() const {
  std::shared_ptr<pool::Pool> p = pool();
  return p ? p->GetStats() : pool::Stats{};
}

void Service::closeAll() {
  std::shared_ptr<pool::Pool> p;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    p = pool_;
  }
  if (p) p->Close();
}

}  // namespace keplo::core::mcpshare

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
  std::shared_ptr<pool::Pool> p = sharedPool();
  if (!p) return Fail(Errorf("mcpshare: pool is closed"));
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
  std::vector<std::string> tiles;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, share] : tiles_) tiles.push_back(id);
    closed_ = true;
    p = pool_;
  }
  for (const std::string& id : tiles) end(id);
  if (p) p->Close();
}

}  // namespace keplo::core::mcpshare

#include "core/databases/service.h"

#include "core/pageerr/errors.h"

namespace keplo::core::databases {

Error Service::dbOn(const Context& ctx) const {
  if (n_.flag && !n_.flag(ctx, kSectionFlag)) {
    return apiError("feature_off", "databases: turned off in Settings → Labs");
  }
  return {};
}

std::string Service::trustedPin(const Context& ctx, std::string_view engine, const DbConfig& c) const {
  if (engine == "sqlite" || !dbKnownEngine(engine) || c.host.empty() || !c.socket.empty() || !n_.trusted) return "";
  int64_t port = c.port != 0 ? c.port : dbDefaultPort(engine);
  Result<std::vector<std::string>> fps = n_.trusted(ctx, "tls", dbHostKey(c.host, port));
  if (!fps || fps->empty()) return "";
  return fps->front();
}

dbx::ConnConfig Service::dbConnConfig(const Context& ctx, const store::DbConnection& row) const {
  DbConfig c = parseDbConfig(row.ConfigJSON);
  return engineConfig(row.ID, row.Engine, row.ReadOnly, row.ApprovedCode, c, trustedPin(ctx, row.Engine, c));
}

std::string Service::askedPassword(std::string_view id) const {
  std::lock_guard lock(ask_mu_);
  auto it = ask_.find(id);
  return it == ask_.end() ? "" : it->second;
}

void Service::setAskedPassword(std::string_view id, std::string password) {
  std::lock_guard lock(ask_mu_);
  ask_[std::string(id)] = std::move(password);
}

}  // namespace keplo::core::databases

// The open PostgreSQL connection (Conn and Pool in one) and its pool of
// metadata server connections.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "dbx/pg/internal.h"

namespace keplo::dbx::pg {

inline constexpr int kPoolSize = 4;

class PgConn final : public dbx::Conn, public dbx::Pool {
 public:
  // secrets must outlive the connection (the live runtime owns both).
  PgConn(ConnConfig cfg, SecretSource* secrets, ClientSettings settings)
      : cfg_(std::move(cfg)), secrets_(secrets), settings_(std::move(settings)) {}
  ~PgConn() override;

  // dbx::Conn
  keplo::Error Close() override;
  Result<MetaNode> Introspect(const Context& ctx, const IntrospectRequest& req) override;
  // A session uses this connection to dial and name types: close sessions
  // before the connection goes.
  Result<std::unique_ptr<dbx::Session>> NewSession(const Context& ctx, const SessionOptions& opts) override;
  Result<ServerInfo> Ping(const Context& ctx) override;
  dbx::Pool& Pool() override { return *this; }

  // dbx::Pool
  Result<std::shared_ptr<ResultHandle>> Run(const Context& ctx, const Statement& st, const RunOptions& opts) override;
  int Size() const override { return kPoolSize; }

  // A pool connection, given back when the lease goes: reused only when it
  // is open and idle (no transaction), else closed.
  class Lease {
   public:
    Lease(PgConn* owner, std::unique_ptr<Link> link) : owner_(owner), link_(std::move(link)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = default;
    ~Lease();
    Link& operator*() const { return *link_; }
    Link* operator->() const { return link_.get(); }

   private:
    PgConn* owner_;
    std::unique_ptr<Link> link_;
  };
  Result<Lease> Acquire(const Context& ctx);

  // A new server connection by settings, with the password asked now.
  Result<std::unique_ptr<Link>> Dial(const Context& ctx, const ClientSettings& settings, NoticeFn notices);

  // The type name of oid: built-in table, cache, else format_type through
  // the pool within 2 s ("oid:N" when that fails; cached either way).
  std::string TypeName(uint32_t oid);

  const ConnConfig& Config() const { return cfg_; }

 private:
  void release(std::unique_ptr<Link> link);

  const ConnConfig cfg_;
  SecretSource* secrets_;
  const ClientSettings settings_;

  std::mutex mu_;  // guards idle_, open_, closed_
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Link>> idle_;
  int open_ = 0;  // pool connections in existence (idle or leased)
  bool closed_ = false;

  std::shared_mutex types_mu_;  // guards types_
  std::unordered_map<uint32_t, std::string> types_;
};

}  // namespace keplo::dbx::pg

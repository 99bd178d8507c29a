#include "dbx/agentlimit.h"

namespace keplo::dbx {

namespace {

// A stream whose reads count against its limit; writes and Close pass
// straight through.
class AgentLimitedConn final : public NetConn {
 public:
  AgentLimitedConn(std::shared_ptr<NetConn> inner, std::shared_ptr<AgentLimit> limit)
      : inner_(std::move(inner)), l_(std::move(limit)) {}

  Result<size_t> Read(std::span<char> buf) override {
    Result<size_t> got = inner_->Read(buf);  // outside any lock
    if (!got || *got == 0) return got;
    if (l_->count(*got)) {
      inner_->Close();
      return Fail(ErrAgentTooMuch);
    }
    return got;
  }
  Result<size_t> Write(std::span<const char> buf) override { return inner_->Write(buf); }
  keplo::Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<NetConn> inner_;
  std::shared_ptr<AgentLimit> l_;
};

}  // namespace

void AgentLimit::Arm(int64_t max) {
  std::lock_guard lock(mu_);
  armed_ = true;
  n_ = 0;
  max_ = max;
  tripped_ = false;
}

void AgentLimit::Disarm() {
  std::lock_guard lock(mu_);
  armed_ = false;
}

bool AgentLimit::Tripped() const {
  std::lock_guard lock(mu_);
  return tripped_;
}

std::shared_ptr<NetConn> AgentLimit::Wrap(std::shared_ptr<NetConn> conn) {
  {
    std::lock_guard lock(mu_);
    conn_ = conn;
  }
  return std::make_shared<AgentLimitedConn>(std::move(conn), shared_from_this());
}

void AgentLimit::Kill() {
  std::shared_ptr<NetConn> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (c) c->Close();
}

bool AgentLimit::count(size_t n) {
  std::lock_guard lock(mu_);
  if (!armed_) return false;
  n_ += static_cast<int64_t>(n);
  if (n_ > max_ && !tripped_) {
    tripped_ = true;
    return true;
  }
  return false;
}

}  // namespace keplo::dbx

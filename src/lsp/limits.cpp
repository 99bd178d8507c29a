// The language-server manager's bounds: idle stops, memory limits, memory
// pressure, and the page's views of running servers and their health.
#include <algorithm>

#include "lsp/manager.h"
#include "lsp/manager_state.h"

namespace keplo::lsp {

uint64_t Manager::MemoryLimit(const Server& srv) const {
  if (srv.MemoryLimitMB > 0) return static_cast<uint64_t>(srv.MemoryLimitMB) << 20;
  return opts_.MemoryLimit;
}

void Manager::armIdleLocked(const std::shared_ptr<Instance>& inst) {
  inst->idle.Stop();
  inst->idle = Timer();
  if (!inst->docs.empty()) return;
  std::weak_ptr<Manager> self = weak_from_this();
  inst->idle = RealClock::Shared()->AfterFunc(opts_.IdleTimeout, [self, inst] {
    auto m = self.lock();
    if (!m) return;
    Actions acts;
    {
      std::lock_guard lock(m->mu_);
      if (!m->currentLocked(inst) || !inst->docs.empty() || inst->stopping) return;
      Logf(m->opts_.Logf, "lsp: %s stops: idle", inst->key.second);
      m->stopLocked(inst, "idle", acts);
    }
    run(acts);
  });
}

void Manager::watchMemory() {
  for (;;) {
    std::vector<std::pair<std::shared_ptr<Instance>, int>> live;
    {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, opts_.MemoryEvery, [&] { return closed_; })) return;
      for (const auto& [k, inst] : insts_) {
        if (inst->pid > 0 && !inst->stopping) live.emplace_back(inst, inst->pid);
      }
    }
    std::vector<std::pair<std::shared_ptr<Instance>, uint64_t>> measured;
    for (const auto& [inst, pid] : live) {
      if (auto r = opts_.RSS(pid)) measured.emplace_back(inst, *r);
    }
    Actions acts;
    {
      std::lock_guard lock(mu_);
      for (const auto& [inst, bytes] : measured) {
        inst->rss = bytes;
        uint64_t limit = MemoryLimit(inst->srv);
        if (bytes <= limit || !currentLocked(inst) || inst->stopping) continue;
        Logf(opts_.Logf, "lsp: %s uses %d MiB, above %d MiB; stopped", inst->key.second, bytes >> 20, limit >> 20);
        health_[inst->key].halted = "memory";
        stopLocked(inst, "memory", acts);
      }
    }
    run(acts);
    boundTotalMemory();
  }
}

void Manager::boundTotalMemory() {
  Actions acts;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Instance>> live;
    uint64_t sum = 0;
    for (const auto& [k, inst] : insts_) {
      if (inst->pid > 0 && !inst->stopping) {
        live.push_back(inst);
        sum += inst->rss;
      }
    }
    uint64_t limit = opts_.TotalMemoryLimit;
    if (sum > limit && live.size() >= 2) {
      std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
        if (a->docs.empty() != b->docs.empty()) return a->docs.empty();
        return a->lastUsed < b->lastUsed;
      });
      auto newest = *std::max_element(live.begin(), live.end(),
                                      [](const auto& a, const auto& b) { return a->lastUsed < b->lastUsed; });
      for (const auto& inst : live) {
        if (sum <= limit) break;
        if (inst == newest) continue;
        Logf(opts_.Logf, "lsp: %s stops: the servers use %d MiB together, above %d MiB", inst->key.second, sum >> 20,
             limit >> 20);
        stopLocked(inst, "evicted", acts);
        sum -= inst->rss;
      }
    }
  }
  run(acts);
}

int Manager::ReleaseIdle() {
  Actions acts;
  int n = 0;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Instance>> idle;
    for (const auto& [k, inst] : insts_) {
      if (inst->docs.empty() && !inst->stopping) idle.push_back(inst);
    }
    for (const auto& inst : idle) {
      Logf(opts_.Logf, "lsp: %s stops: no open file under memory pressure", inst->key.second);
      stopLocked(inst, "idle", acts);
      n++;
    }
  }
  run(acts);
  return n;
}

std::vector<Running> Manager::Running() {
  std::vector<lsp::Running> out;
  std::lock_guard lock(mu_);
  for (const auto& [k, inst] : insts_) {
    out.push_back({k.second, k.first, inst->pid, inst->rss, inst->startedAt, static_cast<int>(inst->docs.size()),
                   inst->initResult.has_value()});
  }
  std::sort(out.begin(), out.end(),
            [](const lsp::Running& a, const lsp::Running& b) { return a.Server + a.Root < b.Server + b.Root; });
  return out;
}

Health Manager::Health(std::string_view server) {
  lsp::Health h;
  std::lock_guard lock(mu_);
  for (const auto& [k, rec] : health_) {
    if (k.second != server) continue;
    if (h.Halted.empty() && !rec.halted.empty()) h.Halted = rec.halted;
    if (h.LastErr.empty() && !rec.lastErr.empty()) h.LastErr = rec.lastErr;
  }
  return h;
}

}  // namespace keplo::lsp

#include "core/tasks/engine.h"

#include <utility>

namespace keplo::core::tasks {

Engine::Engine(Context ctx, EngineJobs jobs, LogFunc log)
    : ctx_(std::move(ctx)), jobs_(std::move(jobs)), queue_(std::move(log)) {}

bool Engine::claimStart(std::string_view task) {
  std::lock_guard lock(mu_);
  return launching_.emplace(task).second;
}

void Engine::releaseStart(std::string_view task) {
  std::lock_guard lock(mu_);
  if (auto it = launching_.find(task); it != launching_.end()) launching_.erase(it);
}

void Engine::enqueue(std::function<void()> job) {
  if (!job || ctx_.IsDone()) return;
  queue_.Push(std::move(job));
}

void Engine::run(const Context& ctx) { queue_.Run(ctx); }

std::string Engine::owner(const contract::SessionView& v) {
  std::lock_guard lock(mu_);
  if (v.tileId && !v.tileId->empty()) {
    if (auto it = byTile_.find(*v.tileId); it != byTile_.end()) return it->second;
  }
  if (auto it = bySession_.find(v.id); it != bySession_.end()) return it->second;
  return {};
}

bool Engine::ownsTile(std::string_view tile) {
  std::lock_guard lock(mu_);
  return byTile_.contains(tile);
}

bool Engine::ownsSession(std::string_view session) {
  std::lock_guard lock(mu_);
  return bySession_.contains(session);
}

void Engine::follow(std::string_view task, std::string_view tile, std::string_view session) {
  if (task.empty()) return;
  std::lock_guard lock(mu_);
  if (!tile.empty()) byTile_[std::string(tile)] = std::string(task);
  if (!session.empty()) bySession_[std::string(session)] = std::string(task);
}

void Engine::unfollow(std::string_view task) {
  std::lock_guard lock(mu_);
  std::erase_if(byTile_, [&](const auto& kv) { return kv.second == task; });
  std::erase_if(bySession_, [&](const auto& kv) { return kv.second == task; });
}

void Engine::observe(const contract::SessionView& v) {
  std::string task = owner(v);
  if (task.empty() || !jobs_.applySession) return;
  enqueue([this, task = std::move(task), v] { jobs_.applySession(task, v); });
}

void Engine::rekey(std::string_view old_id, const std::optional<std::string>& new_id) {
  if (!new_id || new_id->empty()) return;
  std::string task;
  {
    std::lock_guard lock(mu_);
    auto it = bySession_.find(old_id);
    if (it == bySession_.end()) return;
    task = std::move(it->second);
    bySession_.erase(it);
    bySession_[*new_id] = task;
  }
  if (!jobs_.rekeySession) return;
  enqueue([this, task = std::move(task), old = std::string(old_id), now = *new_id] {
    jobs_.rekeySession(task, old, now);
  });
}

void Engine::tileExited(std::string_view tile) {
  std::string task;
  {
    std::lock_guard lock(mu_);
    auto it = byTile_.find(tile);
    if (it == byTile_.end()) return;
    task = std::move(it->second);
    byTile_.erase(it);
  }
  if (!jobs_.clearTile) return;
  enqueue([this, task = std::move(task), t = std::string(tile)] { jobs_.clearTile(task, t); });
}

}  // namespace keplo::core::tasks

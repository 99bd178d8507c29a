#include "core/contexteconomy/compactwatch.h"

#include <algorithm>

#include "base/text.h"

namespace keplo::core::contexteconomy {

int64_t CompactEstimateMs(int64_t tokens) { return std::max<int64_t>(15'000, tokens * 1000 / 5965); }

bool wentOn(const std::vector<agents::PreviewEntry>& entries, Time t) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->Compact || it->At.IsZero()) continue;
    return it->At > t;
  }
  return false;
}

void CompactWatch::note(const agents::Event& ev) {
  std::string key = ev.agent + ":" + ev.nativeSessionId;
  std::lock_guard lock(mu_);
  if (*ev.compacting) {
    since_.insert_or_assign(key, compactStart{ev.observedAt, *ev.compactTrigger});
    return;
  }
  if (ev.nativeEvent == "PreToolUse" && !*ev.subagent) {
    if (auto it = since_.find(key); it != since_.end() && ev.observedAt > it->second.at) since_.erase(it);
    return;
  }
  if (ToLowerASCII(ev.nativeEvent) == "sessionstart" || ev.nativeEvent.starts_with("Stop") ||
      ev.signal == agents::kSignalClosed) {
    if (auto it = since_.find(key); it != since_.end()) since_.erase(it);
  }
}

void CompactWatch::start(std::string_view id, std::string_view trigger, Time at) {
  std::lock_guard lock(mu_);
  since_.insert_or_assign(std::string(id), compactStart{at, std::string(trigger)});
}

void CompactWatch::endedAt(std::string_view id, Time at) {
  std::lock_guard lock(mu_);
  auto it = since_.find(id);
  if (it != since_.end() && at >= it->second.at.Add(-kCompactSlack)) since_.erase(it);
}

bool CompactWatch::running(std::string_view id, Time now) {
  std::lock_guard lock(mu_);
  auto it = since_.find(id);
  return it != since_.end() && now.Sub(it->second.at) <= kCompactRunning;
}

void CompactWatch::clear(std::string_view id, Time start) {
  std::lock_guard lock(mu_);
  auto it = since_.find(id);
  if (it != since_.end() && it->second.at == start) since_.erase(it);
}

std::vector<agents::PreviewEntry> CompactWatch::decorate(std::string_view id, std::vector<agents::PreviewEntry> entries,
                                                         const std::function<int64_t()>& tokens, Time now) {
  compactStart s;
  {
    std::lock_guard lock(mu_);
    auto it = since_.find(id);
    if (it == since_.end()) return entries;
    s = it->second;
  }
  if (now.Sub(s.at) > kCompactRunning) {
    clear(id, s.at);
    return entries;
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->Compact) continue;
    if (it->Compact->Running) return entries;
    if (!it->At.IsZero() && it->At.Add(std::chrono::milliseconds(it->Compact->DurationMs)) >= s.at) {
      clear(id, s.at);
      return entries;
    }
    break;
  }
  if (wentOn(entries, s.at)) {
    clear(id, s.at);
    return entries;
  }
  int64_t before = tokens ? tokens() : 0;
  agents::PreviewEntry e;
  e.Role = agents::PreviewRole(agents::kRoleCompact);
  e.At = s.at;
  e.Compact = agents::CompactEntry{.Running = true,
                                   .Trigger = s.trigger.empty() ? "auto" : s.trigger,
                                   .Before = before,
                                   .EstimateMs = CompactEstimateMs(before)};
  entries.push_back(std::move(e));
  return entries;
}

}  // namespace keplo::core::contexteconomy

// Usage of found sessions: token totals, per-reply rows of the last 90 days
// (written only when new or changed), the account's rate limits and plan;
// and the list of closed sessions that can be resumed.
#include <algorithm>

#include "base/text.h"
#include "core/discovery/service.h"
#include "json/record_codec.h"
#include "sessions/view.h"
#include "store/store.h"

namespace keplo::core::discovery {

KEPLO_RECORD_CODEC(ResumeCandidate)

namespace {

struct usageStoreInfo {};

constexpr uint64_t kUsageFNVOffset = 14695981039346656037ULL;
constexpr uint64_t kUsageFNVPrime = 1099511628211ULL;

}  // namespace

Error usageStoreError(Error cause) {
  std::string text = "store: " + cause.message();
  return Error::WithPayload(std::move(text), usageStoreInfo{}, {std::move(cause)});
}

bool isUsageStoreError(const Error& err) { return As<usageStoreInfo>(err) != nullptr; }

uint64_t replySignature(int64_t input, int64_t output, int64_t cache_read, int64_t cache_write,
                        std::string_view model) {
  uint64_t h = kUsageFNVOffset;
  const uint64_t words[] = {static_cast<uint64_t>(input), static_cast<uint64_t>(output),
                            static_cast<uint64_t>(cache_read), static_cast<uint64_t>(cache_write),
                            static_cast<uint64_t>(model.size())};
  for (uint64_t w : words) {
    h ^= w;
    h *= kUsageFNVPrime;
    h ^= h >> 29;
  }
  for (unsigned char c : model) {
    h ^= c;
    h *= kUsageFNVPrime;
  }
  return h;
}

std::pair<bool, Error> Service::usage(const Context& ctx, const agentState& st, const std::string& id,
                                      const agents::DiscoveredSession& s) {
  if (!agents::ReportsUsage(st.ad->Capabilities().Usage)) return {false, {}};
  Result<agents::UsageReport> rep = st.ad->Usage(
      ctx, agents::KnownSession{.Agent = s.Agent, .NativeID = s.NativeID, .Cwd = s.Cwd, .TranscriptPath = s.TranscriptPath});
  if (!rep) {
    if (Is(rep.error(), agents::ErrSessionFilesNotFound) || Is(rep.error(), agents::ErrNotImplemented)) {
      return {false, {}};
    }
    return {false, rep.error()};
  }
  agents::UsageReport& r = *rep;
  if (!r.RateLimits.empty() && limitsOfTheAccount(ctx, id, r, s)) {
    const Time at = !s.LastActivityAt.IsZero() ? s.LastActivityAt : (n_.clock ? n_.clock->Now() : Now());
    if (n_.replaceRateLimits) {
      if (Error err = n_.replaceRateLimits(ctx, s.Agent, st.account, at, r.RateLimits)) {
        Logf(n_.log, "discovery: rate limits %s: %v", id, err);
      }
    }
    if (!r.Plan.empty()) {
      if (n_.persistPlan) {
        if (Error err = n_.persistPlan(ctx, s.Agent, st.account, r.Plan, at)) {
          Logf(n_.log, "discovery: plan %s: %v", id, err);
        }
      } else if (!planNoted_.exchange(true)) {
        Logf(n_.log, "discovery: plan %s: agent plans are not kept yet", id);
      }
    }
  }
  if (!agents::ReportsUsage(r.Kind)) return {false, {}};
  if (!r.Messages.empty()) {
    Result<std::array<int64_t, 4>> totals = storeMessages(ctx, id, r.Messages, s);
    if (!totals) {
      replies_.erase(id);
      return {false, usageStoreError(totals.error())};
    }
    r.InputTokens = (*totals)[0];
    r.OutputTokens = (*totals)[1];
    r.CacheReadTokens = (*totals)[2];
    r.CacheWriteTokens = (*totals)[3];
  }
  store::Usage u{.Kind = std::string(r.Kind),
                 .Input = r.InputTokens,
                 .Output = r.OutputTokens,
                 .CacheRead = r.CacheReadTokens,
                 .CacheWrite = r.CacheWriteTokens,
                 .CostUSDMicros = r.CostUSDMicros};
  Result<store::Session> row = n_.store->Sessions.Get(ctx, id);
  if (!row) return {false, usageStoreError(row.error())};
  if (row->Usage == u) return {false, {}};
  if (Error err = n_.store->Sessions.UpdateUsage(ctx, id, u)) return {true, usageStoreError(err)};
  return {true, {}};
}

bool Service::limitsOfTheAccount(const Context& ctx, const std::string& id, const agents::UsageReport& r,
                                 const agents::DiscoveredSession& s) {
  Result<store::Session> row = n_.store->Sessions.Get(ctx, id);
  if (!row || row->AccountSince.IsZero()) return true;
  const Time seen = !r.RateLimitsAt.IsZero() ? r.RateLimitsAt : s.LastActivityAt;
  return seen > row->AccountSince;
}

Result<std::array<int64_t, 4>> Service::storeMessages(const Context& ctx, const std::string& id,
                                                      const std::vector<agents::UsageMessage>& msgs,
                                                      const agents::DiscoveredSession& s) {
  const Time now = n_.clock ? n_.clock->Now() : Now();
  const Time cutoff = now.Add(-(kReplyHorizon));
  Result<store::SessionUsageStats> stats = n_.store->UsageMessages.SessionStats(ctx, id);
  if (!stats) return Fail(stats.error());
  auto it = replies_.find(id);
  if (it == replies_.end() || stats->Replies == 0) it = replies_.insert_or_assign(id, storedReplies{}).first;
  storedReplies& table = it->second;
  const size_t heldBefore = table.byID.size();
  ++table.gen;

  std::array<int64_t, 4> old{}, recentSums{};
  int64_t recent = 0, unmodelled = 0;
  std::vector<store::UsageMessage> queued;
  for (const agents::UsageMessage& m : msgs) {
    const Time at = !m.At.IsZero() ? m.At : (!s.LastActivityAt.IsZero() ? s.LastActivityAt : now);
    const std::array<int64_t, 4> counts{m.Input, m.Output, m.CacheRead, m.CacheWrite};
    if (at < cutoff) {
      for (size_t i = 0; i < 4; ++i) old[i] += counts[i];
      continue;
    }
    for (size_t i = 0; i < 4; ++i) recentSums[i] += counts[i];
    ++recent;
    const uint64_t sig = replySignature(m.Input, m.Output, m.CacheRead, m.CacheWrite, m.Model);
    auto r = table.byID.find(m.ID);
    if (r == table.byID.end() || r->second.sig != sig) {
      queued.push_back(store::UsageMessage{.ID = m.ID,
                                           .SessionID = id,
                                           .Agent = s.Agent,
                                           .At = at,
                                           .Input = m.Input,
                                           .Output = m.Output,
                                           .CacheRead = m.CacheRead,
                                           .CacheWrite = m.CacheWrite,
                                           .Model = m.Model});
    }
    table.byID.insert_or_assign(m.ID, storedReply{.sig = sig, .gen = table.gen});
    if (m.Model.empty()) ++unmodelled;
  }
  if (static_cast<int64_t>(table.byID.size()) > recent) {
    std::erase_if(table.byID, [&](const auto& e) { return e.second.gen != table.gen; });
  }
  bool write = !queued.empty();
  const store::Usage& su = stats->Usage;
  if (write && heldBefore == 0 && stats->Replies == recent && su.Input == recentSums[0] &&
      su.Output == recentSums[1] && su.CacheRead == recentSums[2] && su.CacheWrite == recentSums[3]) {
    // The first pass after a restart: the store already holds these replies;
    // rewrite them only to fill in models the store lacks.
    Result<int64_t> stored = n_.store->UsageMessages.Unmodelled(ctx, id);
    if (!stored) return Fail(stored.error());
    write = unmodelled < *stored;
  }
  if (write) {
    if (Error err = n_.store->UsageMessages.Upsert(ctx, queued)) {
      replies_.erase(id);
      return Fail(err);
    }
    stats = n_.store->UsageMessages.SessionStats(ctx, id);
    if (!stats) return Fail(stats.error());
  }
  const store::Usage& t = stats->Usage;
  return std::array<int64_t, 4>{t.Input + old[0], t.Output + old[1], t.CacheRead + old[2], t.CacheWrite + old[3]};
}

Result<std::vector<ResumeCandidate>> Service::ListResumable(const Context& ctx, std::string_view agent,
                                                            std::string_view project, std::string_view query) const {
  Result<std::vector<store::Session>> rows = n_.store->Sessions.ListResumable(ctx, agent, project, query, 0);
  if (!rows) return Fail(Errorf("discovery: resumable: %w", rows.error()));
  std::vector<ResumeCandidate> out;
  for (const store::Session& s : *rows) {
    if (std::shared_ptr<const agentState> st = state(s.Agent); st && !st->ad->Capabilities().ResumeByID) continue;
    Time last = !s.LastActivityAt.IsZero() ? s.LastActivityAt : (!s.StartedAt.IsZero() ? s.StartedAt : s.UpdatedAt);
    ResumeCandidate c{.sessionId = s.ID,
                      .agent = s.Agent,
                      .projectId = s.ProjectID,
                      .lastActivityAt = sessions::formatTime(last),
                      .status = s.Status};
    if (std::string title = sessions::DisplayTitle(s); !title.empty()) c.title = std::move(title);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace keplo::core::discovery

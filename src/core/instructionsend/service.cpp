// The send of changed fenrow instructions (see service.h).
#include "core/instructionsend/service.h"

#include <set>

#include "base/format.h"
#include "base/logtoken.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "ctxecon/sections.h"
#include "store/errors.h"

namespace keplo::core::instructionsend {

namespace {

namespace code = contract::code;

constexpr std::string_view kSent = "sent";
constexpr std::string_view kQueued = "queued";
constexpr std::string_view kSkipped = "skipped";

// The distinct ids in the order of their first occurrence.
std::vector<std::string> distinctIDs(const contract::Texts& ids) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : ids.items()) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

}  // namespace

// ---- The queue

void instructionsQueue::add(std::string_view session_id, std::string_view fenrow_id, std::string_view mode) {
  std::lock_guard lock(mu_);
  items_.insert_or_assign(std::string(session_id), queued{.fenrowID = std::string(fenrow_id), .mode = std::string(mode)});
}

bool instructionsQueue::has(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return items_.contains(session_id);
}

void instructionsQueue::forget(std::string_view session_id) {
  std::lock_guard lock(mu_);
  if (auto it = items_.find(session_id); it != items_.end()) items_.erase(it);
}

std::optional<instructionsQueue::queued> instructionsQueue::turnEnded(const contract::SessionView& v) {
  if (v.status == "working" || v.status == "pending") return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = items_.find(v.id);
  if (it == items_.end()) return std::nullopt;
  queued q = std::move(it->second);
  items_.erase(it);
  return q;
}

// ---- The service

Service::Service(Neighbours n) : n_(std::move(n)) {}

Error Service::checkCall(std::string_view fenrow_id, size_t ids) {
  if (Result<store::Fenrow> f = n_.store->Fenrows.Get(n_.ctx, fenrow_id); !f) return n_.pageError(f.error());
  if (ids > kMaxSessions) return contract::Coded(code::kInvalidArgument, Sprintf("more than %d sessions", kMaxSessions));
  return {};
}

Result<contract::InstructionsSends> Service::SendFenrowInstructions(std::string fenrowId, contract::Texts sessionIds,
                                                                    std::string mode) {
  if (Error err = checkCall(fenrowId, sessionIds.items().size())) return Fail(err);
  if (mode.empty()) mode = "full";
  if (mode != "full" && mode != "changes") {
    return Fail(contract::Coded(code::kInvalidArgument, Sprintf("send mode %q", mode)));
  }
  contract::InstructionsSends out = contract::InstructionsSends::Empty();
  for (const std::string& id : distinctIDs(sessionIds)) out.push_back(send(fenrowId, id, mode));
  return out;
}

contract::InstructionsSend Service::send(std::string_view fenrow_id, std::string_view session_id,
                                         std::string_view mode) {
  outcome o;
  {
    std::lock_guard lock(sendMu_);
    o = sendLocked(fenrow_id, session_id, mode);
  }
  if (o.result != kQueued) queue_.forget(session_id);
  Logf(n_.log, "instructions: fenrow=%s session=%s mode=%s result=%s%s", keplo::logToken(fenrow_id),
       keplo::logToken(session_id), mode, o.result, o.suffix);
  return contract::InstructionsSend{
      .sessionId = std::string(session_id), .result = std::move(o.result), .reason = std::move(o.reason)};
}

Service::outcome Service::sendLocked(std::string_view fenrow_id, std::string_view session_id, std::string_view mode) {
  auto skipped = [](std::string_view reason) {
    return outcome{.result = std::string(kSkipped), .reason = std::string(reason), .suffix = ""};
  };
  Result<store::Session> s = n_.store->Sessions.Get(n_.ctx, session_id);
  if (!s) return skipped("not found");
  if (s->FenrowID != fenrow_id) return skipped("no longer in this fenrow");
  Result<std::string> text = n_.fenrows->instructions(fenrow_id);
  if (!text) return skipped("could not type into its terminal");
  const std::string hash = TrimSpace(*text).empty() ? std::string() : fenrows::hashText(*text);
  if (hash == s->Instructions.Hash && (!s->Instructions.Method.empty() || hash.empty())) {
    return skipped("already has the current instructions");
  }
  if (!n_.live(*s)) {
    if (s->Status == "closed" || s->Origin == "managed") return skipped("ended");
    return skipped("started outside Keplo \u2014 take over first");
  }
  if (s->Status == "pending") return skipped("waiting for your answer");
  if (s->Status == "working") {
    queue_.add(session_id, fenrow_id, mode);
    return outcome{.result = std::string(kQueued), .reason = "", .suffix = ""};
  }
  std::string message = ctxecon::ChangedInstructionsMessage(*text);
  std::string suffix;
  if (!hash.empty()) {
    Result<fenrows::AppliedCopy> copy = n_.fenrows->instructionsFor(fenrow_id);
    if (copy && mode == "changes") {
      if (std::optional<std::string> had = n_.fenrows->appliedInstructions(fenrow_id, s->Instructions.Hash)) {
        ctxecon::DiffMessage d = ctxecon::InstructionsDiffMessage(*had, copy->text, copy->path);
        if (d.chosen) {
          message = std::move(d.text);
          suffix = " (changes)";
        }
      }
    }
  }
  if (Error err = n_.paste(*s, message)) {
    const std::string c = contract::CodeOf(err);
    if (c == code::kPendingChanged || c == code::kPanelOpen) return skipped("waiting for your answer");
    return skipped("could not type into its terminal");
  }
  store::Instructions rec{.Method = "message", .Hash = hash, .At = n_.clock->Now()};
  if (Error err = n_.store->Sessions.SetInstructions(n_.ctx, s->ID, rec)) {
    Logf(n_.log, "instructions: session=%s: record: %v", keplo::logToken(s->ID), err);
  }
  n_.emitSession(n_.ctx, s->ID);
  return outcome{.result = std::string(kSent), .reason = "", .suffix = std::move(suffix)};
}

Result<contract::InstructionsSendPlan> Service::PlanFenrowInstructionsSend(std::string fenrowId,
                                                                           contract::Texts sessionIds) {
  if (Error err = checkCall(fenrowId, sessionIds.items().size())) return Fail(err);
  Result<std::string> text = n_.fenrows->instructions(fenrowId);
  if (!text) return Fail(text.error());
  contract::InstructionsSendPlan plan;
  plan.fenrowId = fenrowId;
  plan.full = ctxecon::ChangedInstructionsMessage(*text);
  plan.fullTokens = ctxecon::EstimateTokens(plan.full);
  plan.instructionsTokens = ctxecon::EstimateTokens(*text);
  const bool blank = TrimSpace(*text).empty();
  const std::string copy = blank ? std::string() : n_.fenrows->appliedPath(fenrowId, fenrows::hashText(*text));
  for (const std::string& id : distinctIDs(sessionIds)) {
    contract::InstructionsSessionPlan row{.sessionId = id, .changes = "", .changesTokens = plan.fullTokens};
    Result<store::Session> s = n_.store->Sessions.Get(n_.ctx, id);
    if (s && s->FenrowID == fenrowId && !copy.empty()) {
      if (std::optional<std::string> had = n_.fenrows->appliedInstructions(fenrowId, s->Instructions.Hash)) {
        if (ctxecon::DiffMessage d = ctxecon::InstructionsDiffMessage(*had, *text, copy); d.chosen) {
          row.changesTokens = ctxecon::EstimateTokens(d.text);
          row.changes = std::move(d.text);
          for (const ctxecon::SectionChange& c : ctxecon::DiffSections(*had, *text)) {
            if (c.Kind == ctxecon::SectionChangeKind::kChanged) ++row.changed;
            if (c.Kind == ctxecon::SectionChangeKind::kAdded) ++row.added;
            if (c.Kind == ctxecon::SectionChangeKind::kRemoved) ++row.removed;
          }
        }
      }
    }
    plan.sessions.push_back(std::move(row));
  }
  return plan;
}

void Service::observe(const contract::SessionView& v) {
  std::optional<instructionsQueue::queued> q = queue_.turnEnded(v);
  if (!q) return;
  n_.goBG("instructions-send", [this, id = v.id, q = std::move(*q)] {
    if (n_.ctx.IsDone()) return;
    (void)send(q.fenrowID, id, q.mode);
  });
}

void Service::forget(std::string_view session_id) { queue_.forget(session_id); }

bool Service::has(std::string_view session_id) const { return queue_.has(session_id); }

}  // namespace keplo::core::instructionsend

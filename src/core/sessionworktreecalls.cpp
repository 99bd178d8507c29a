// The worktrees of a session in the hub: the feature service's neighbours
// and the page's call.
#include <algorithm>

#include "agents/capabilities.h"
#include "agents/toolcall.h"
#include "agents/risk/worktreeadds.h"
#include "base/files.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/core.h"
#include "json/codec.h"
#include "sessions/view.h"

namespace keplo::core {

namespace {

// The transcript lines read for worktree additions, per file.
constexpr size_t kWorktreeAddsMaxBytes = 64 << 20;

}  // namespace

sessionworktrees::Neighbours Core::sessionWorktreeNeighbours() {
  return sessionworktrees::Neighbours{
      .store = st_.get(),
      .ctx = ctx_,
      .log = opts_.Log,
      .git = [this] { return git_; },
      // The session's own repository, then the other repositories it worked
      // in as the store records them.
      .repos = [this](const store::Session& s) {
        std::vector<std::string> roots;
        if (!s.Dir().empty()) {
          if (Result<std::string> top = git_.TopLevel(ctx_, s.Dir())) roots.push_back(*top);
        }
        if (Result<std::vector<store::SessionRepo>> rows = st_->SessionRepos.List(ctx_, s.ID)) {
          for (const store::SessionRepo& r : *rows) {
            if (std::find(roots.begin(), roots.end(), r.Root) == roots.end()) roots.push_back(r.Root);
          }
        }
        return roots;
      },
      .transcriptAdds = [this](const store::Session& s) {
        std::vector<agents::risk::WorktreeAdd> adds;
        Result<agents::AdapterPtr> a = adapter(s.Agent);
        if (!a) return adds;
        const auto* src = agents::AsCap<agents::AuditSourcer>(a->get());
        if (!src) return adds;
        agents::AuditSourceRef ref = src->AuditSource(agents::KnownSession{.Agent = s.Agent,
                                                                           .NativeID = s.NativeID,
                                                                           .Cwd = s.Dir(),
                                                                           .TranscriptPath = s.TranscriptPath,
                                                                           .AgentPID = static_cast<int>(s.AgentPID),
                                                                           .AgentPIDStartedAt = s.AgentPIDStartedAt});
        for (const agents::AuditFile& f : ref.Files) {
          Result<std::string> text = ReadFileBounded(f.Path, kWorktreeAddsMaxBytes);
          if (!text) continue;
          std::string_view rest(*text);
          while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            for (agents::risk::WorktreeAdd& add : agents::risk::TranscriptWorktreeAdds(line, s.ProjectPath)) {
              adds.push_back(std::move(add));
            }
          }
        }
        return adds;
      },
      .displayTitle = [](const store::Session& s) { return sessions::DisplayTitle(s); },
      .assistantAvailable = [this] { return assistant_->Available(); },
      .assistantAsk = [this](const Context& ctx, std::string_view label,
                             std::string_view question) -> Result<std::string> {
        Result<assistant::Pick> pick = assistant_->Agent();
        if (!pick) return Fail(pick.error());
        Result<assistant::Answer> a = assistant_->Ask(ctx, label, question, *pick);
        if (!a) return Fail(a.error());
        return a->text;
      },
  };
}

Result<contract::Json> Core::ListSessionWorktrees(contract::Text sessionId, contract::Flag ask) {
  Result<sessionworktrees::SessionWorktrees> r = sessionWorktrees_->ListSessionWorktrees(sessionId, ask);
  if (!r) return Fail(r.error());
  return json::RawJson::Make(json::ToJson(*r));
}

}  // namespace keplo::core

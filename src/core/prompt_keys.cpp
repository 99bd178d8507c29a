// Agent keys and slash commands: the session's slash commands for the page,
// the agent's own keys for interrupt, rewind and send-now with the
// after-care of an interrupt (a queued message, a prompt put back into the
// box), and short command lines typed key by key.
#include "agents/rules.h"
#include "base/format.h"
#include "base/text.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "store/store.h"

namespace keplo::core {

namespace {

// The presses written one by one, 120 ms before every press but the first.
Error writePresses(Core& c, tile& t, const std::vector<std::string>& presses) {
  for (size_t i = 0; i < presses.size(); ++i) {
    if (i > 0) c.sleepPlain(kKeyGap);
    if (Error err = c.writeKeysLocked(t, presses[i])) return err;
  }
  return {};
}

}  // namespace

Error Core::typeLine(tile& t, std::string_view session_id, std::string_view text,
                     const std::function<Error()>& check) {
  std::lock_guard lock(t.inputMu);
  if (Error err = checkPromptTarget(t, session_id)) return err;
  if (check) {
    if (Error err = check()) return err;
  }
  const std::string_view line = TrimSpace(text);
  for (size_t i = 0; i < line.size();) {
    DecodedRune d = DecodeRune(line.substr(i));
    const std::string_view ch =
        d.rune == kRuneError && d.width == 1 ? std::string_view("\xEF\xBF\xBD") : line.substr(i, d.width);
    if (Error err = writeKeysLocked(t, ch)) return err;
    sleepPlain(kTypeGap);
    i += d.width;
  }
  sleepPlain(kBeforeEnter);
  return writeKeysLocked(t, "\r");
}

std::vector<agents::SlashCommand> Core::cliCommands(const agents::AdapterPtr& a) {
  std::shared_ptr<const agents::CommandFetcher> fetcher = agents::AsCap<agents::CommandFetcher>(a);
  if (!fetcher) return {};
  std::call_once(commandsOnce_, [&] {
    commands_ = std::make_unique<agents::CommandCache>(
        agents::CommandCache::Options{.Dir = root_ + "/commands", .clock = clock_});
  });
  const std::vector<std::string> environment = env();
  Result<std::string> exe = a->LocateBinary(environment);
  if (!exe) return {};
  agents::CommandCache::Lookup got = commands_->Commands(a->ID(), *exe);
  if (got.refresh) {
    std::shared_ptr<Core> self = shared_from_this();
    goBG("commands " + a->ID(), [self, a, fetcher, exe = *exe, environment] {
      if (Error err = self->commands_->Refresh(self->ctx_, a->ID(), *fetcher, exe, environment)) {
        self->logf("core: %s commands: %v", a->ID(), err);
      }
    });
  }
  return got.commands.value_or(std::vector<agents::SlashCommand>{});
}

std::vector<agents::SlashCommand> Core::sessionCommands(const agents::AdapterPtr& a, const store::Session& s) {
  std::vector<agents::SlashCommand> out;
  if (const auto* lister = agents::AsCap<agents::CommandLister>(a.get())) {
    out = agents::MergeCommands(lister->SlashCommands(), cliCommands(a));
  }
  if (const auto* custom = agents::AsCap<agents::CustomCommandLister>(a.get())) {
    agents::RuleEnv re;
    re.Home = userHome();
    re.Cwd = s.Cwd;
    if (re.Cwd.empty() && !s.ProjectID.empty()) {
      if (Result<store::Project> p = projectService_->project(ctx_, s.ProjectID)) re.Cwd = p->Path;
    }
    re.Env = env();
    re.GOOS = "linux";
    for (agents::SlashCommand& c : custom->CustomCommands(re)) out.push_back(std::move(c));
  }
  return out;
}

Result<contract::SlashCommands> Core::ListSlashCommands(std::string sessionId) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, sessionId);
  if (!s) return Fail(mapErr(s.error()));
  Result<agents::AdapterPtr> a = adapter(s->Agent);
  if (!a) return Fail(a.error());
  contract::SlashCommands out = contract::SlashCommands::Empty();
  std::set<std::string, std::less<>> seen;
  for (const agents::SlashCommand& c : sessionCommands(*a, *s)) {
    if (c.name.empty() || !seen.insert(c.name).second) continue;
    out.push_back(contract::SlashCommand{
        .name = c.name, .description = c.description, .source = *c.source, .argumentHint = *c.argumentHint});
  }
  return out;
}

Result<void> Core::SendSessionKey(std::string sessionId, std::string action) {
  const SteadyTime began = tclock_->Steady();
  const std::string prefix = "keys: session=" + logToken(sessionId) + " action=" + action;
  Error err = [&]() -> Error {
    if (action != "interrupt" && action != "rewind" && action != "send-now") {
      return apiError(contract::code::kInvalidArgument, Sprintf("action %q is not sent to the agent", action));
    }
    Result<store::Session> s = st_->Sessions.Get(ctx_, sessionId);
    if (!s) return mapErr(s.error());
    Result<agents::AdapterPtr> a = adapter(s->Agent);
    if (!a) return a.error();
    std::optional<agents::KeyBinding> binding;
    if (const auto* km = agents::AsCap<agents::KeymapProvider>(a->get())) {
      for (const agents::KeyBinding& b : km->Keymap()) {
        if (b.Action == action) {
          binding = b;
          break;
        }
      }
    }
    if (!binding) {
      return apiError(contract::code::kUnsupported, Sprintf("%s has no key for %s", (*a)->DisplayName(), action));
    }
    std::optional<std::vector<std::string>> presses = agents::KeyBytes(binding->Keys);
    if (!presses) {
      return apiError(contract::code::kUnsupported,
                      Sprintf("%s's key %s cannot be sent", (*a)->DisplayName(), binding->Keys));
    }
    std::shared_ptr<tile> t = liveTile(*s);
    if (!t) {
      if (s->Status == "closed" || s->Origin == "managed") {
        return apiError(contract::code::kSessionClosed, Sprintf("session %s has ended", s->ID));
      }
      return apiError(contract::code::kExternalSession, Sprintf("session %s runs outside Keplo", s->ID));
    }
    if (s->Status == "pending") {
      return apiError(contract::code::kPendingChanged,
                      Sprintf("session %s waits for an answer to its request; answer it first", s->ID));
    }
    const auto* r = dynamic_cast<const agents::InputReader*>(t->tui.get());
    bool clearAfter = false;
    if (action == "interrupt" && r != nullptr) {
      std::optional<std::string> box = screenInput(*t, *r);
      clearAfter = box && TrimSpace(*box).empty();
    }
    const auto* qr = dynamic_cast<const agents::QueueReader*>(t->tui.get());
    const bool queued = action == "interrupt" && qr != nullptr && qr->ScreenQueued(screenRows(*t));
    logf("%s keys=%s queued=%t", prefix, binding->Keys, queued);

    t->inputMu.lock();
    if (Error werr = writePresses(*this, *t, *presses)) {
      t->inputMu.unlock();
      return werr;
    }
    if (queued) {
      // The agent may submit its queued message right after the interrupt:
      // once it has gone from the screen, interrupt that turn too.
      const bool gone = waitScreen(*t, std::chrono::seconds(3),
                                   [&](const std::vector<std::string>& rows) { return !qr->ScreenQueued(rows); });
      if (gone) {
        sleepPlain(std::chrono::milliseconds(300));
        if (Error werr = writePresses(*this, *t, *presses)) {
          t->inputMu.unlock();
          return werr;
        }
        logf("%s interrupted the queued message too", prefix);
      } else {
        logf("%s the queued message stayed after the interrupt", prefix);
      }
    }
    if (!clearAfter) {
      t->inputMu.unlock();
      return {};
    }
    // The input lock goes with the clean-up, which lets it go when done.
    const SteadyTime sentAt = tclock_->Steady();
    std::shared_ptr<Core> self = shared_from_this();
    std::string id = s->ID;
    std::shared_ptr<const agents::TUIReader> keep = t->tui;
    goBG("keys " + t->id, [self, t, id, r, keep, sentAt] {
      self->clearRestoredInput(*t, id, *r, sentAt);
      t->inputMu.unlock();
    });
    return {};
  }();
  logResult(prefix, began, err);
  if (err) return Fail(err);
  return {};
}

void Core::clearRestoredInput(tile& t, std::string_view session_id, const agents::InputReader& r,
                              SteadyTime sent_at) {
  const std::string prefix = "keys: session=" + logToken(session_id) + " restored prompt";
  std::string restored;
  const bool shown = waitScreen(t, std::chrono::milliseconds(1500), [&](const std::vector<std::string>&) {
    std::optional<std::string> box = screenInput(t, r);
    if (!box || TrimSpace(*box).empty()) return false;
    restored = *box;
    return true;
  });
  if (!shown) return;
  sessions_->EndInterrupted(ctx_, session_id, tclock_->Now());
  if (!sleepCtx(sent_at + std::chrono::milliseconds(600) - tclock_->Steady())) return;
  std::optional<std::string> box = screenInput(t, r);
  if (!box || *box != restored) {
    logf("%s changed before it was cleared: left", prefix);
    return;
  }
  std::optional<std::vector<std::string>> presses = agents::KeyBytes(r.ClearInputKeys());
  if (!presses) return;
  if (Error err = writePresses(*this, t, *presses)) {
    logf("%s: %v", prefix, err);
    return;
  }
  const bool cleared = waitScreen(t, std::chrono::seconds(1), [&](const std::vector<std::string>&) {
    std::optional<std::string> now = screenInput(t, r);
    return now && TrimSpace(*now).empty();
  });
  logf(cleared ? "%s cleared" : "%s not cleared", prefix);
}

}  // namespace keplo::core

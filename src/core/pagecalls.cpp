// Page calls whose services are built but that had no way in from the page:
// the session actions (seen, rename, dismiss an error), the page's UI state,
// the settings record with the live relay and approval states, the page's
// language, the window's focus, the page's log lines and the agents' health.
#include <algorithm>

#include "agents/capabilities.h"
#include "agents/screen.h"
#include "base/format.h"
#include "base/logtoken.h"
#include "base/text.h"
#include "core/core.h"
#include "core/errors.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "pagestate/uistate.h"
#include "sessions/service.h"
#include "store/store.h"

namespace keplo::core {

namespace {

namespace code = contract::code;

constexpr int kClientLinesPerWindow = 60;
constexpr Duration kClientLogWindow = std::chrono::seconds(10);
constexpr size_t kClientMessageChars = 300;

// A page log line's message made fit for one log line: invalid bytes as "?",
// at most 300 characters, control characters and line separators as blanks.
std::string cleanClientMessage(std::string_view in) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < in.size() && chars < kClientMessageChars; ++chars) {
    DecodedRune d = DecodeRune(in.substr(i));
    const bool bad = d.rune == kRuneError && d.width == 1;
    const char32_t r = d.rune;
    if (bad) {
      out += '?';
    } else if (r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029) {
      out += ' ';
    } else {
      out.append(in.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

bool clientArea(std::string_view a) {
  if (a.empty() || a.size() > 32) return false;
  return std::all_of(a.begin(), a.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

}  // namespace

// Not in an anonymous namespace: the record macros declare functions that
// are found by argument-dependent lookup and must have external linkage.
namespace pagelog {

// The page's log line.
struct clientLine {
  std::string level, area, message;
};
KEPLO_RECORD(clientLine, (), (level, area, message));
KEPLO_RECORD_CODEC(clientLine)

}  // namespace pagelog

// ---- Session actions

Result<void> Core::MarkSeen(contract::Text sessionId) {
  if (Error err = sessions_->MarkSeen(ctx_, sessionId)) return Fail(mapErr(err));
  return {};
}

Result<void> Core::DismissError(contract::Text sessionId) {
  if (Error err = sessions_->DismissError(ctx_, sessionId)) return Fail(mapErr(err));
  return {};
}

Result<void> Core::RenameSession(contract::Text sessionId, contract::Text title) {
  Result<std::string> clean = sessions::NormalizeTitle(title);
  if (!clean) return Fail(apiError(code::kInvalidArgument, clean.error().message()));
  Result<bool> changed = sessions_->Rename(ctx_, sessionId, *clean);
  if (!changed) return Fail(mapErr(changed.error()));
  if (*changed && !clean->empty()) renameInAgent(sessionId, *clean);
  return {};
}

void Core::renameInAgent(std::string_view id, std::string_view title) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, id);
  if (!s) return;
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t || (!t->ptyPending && !t->tui)) return;
  auto it = reg_.find(s->Agent);
  if (it == reg_.end()) return;
  const auto* la = agents::AsCap<agents::LiveAgent>(it->second.get());
  const auto* reader = agents::AsCap<agents::TUIReader>(it->second.get());
  if (la == nullptr || reader == nullptr) return;
  const std::string command = la->ControlCommand("rename", title);
  if (command.empty()) return;
  const std::vector<std::string> rows = screenRows(*t);
  if (s->Status == "pending" || la->ScreenDialog(rows)) return;
  if (!agents::PromptShown(*reader, rows)) return;
  if (typeCommand(*t, *reader, command)) logf("core: session %s: the tile did not take the rename command", id);
}

// ---- The page's UI state

Result<contract::UIStateMap> Core::ListUIState() {
  Result<store::UIStateMap> rows = pagestate::ListUIState(ctx_, st_->UIState);
  if (!rows) return Fail(mapErr(rows.error()));
  contract::UIStateMap out = contract::UIStateMap::Empty();
  for (const auto& [scope, keys] : *rows) {
    json::Map<std::string, std::string> inner = json::Map<std::string, std::string>::Empty();
    for (const auto& [key, value] : keys) inner[key] = value;
    out[scope] = std::move(inner);
  }
  return out;
}

Result<void> Core::SetUIState(contract::Text scope, contract::Text key, contract::Text value) {
  if (Error err = pagestate::SetUIState(ctx_, st_->UIState, scope, key, value)) return Fail(mapErr(err));
  return {};
}

// ---- Settings, language, focus

Result<contract::Settings> Core::GetSettings() {
  contract::Settings s = settings(ctx_);
  // What is installed now, asked after the settings lock was released.
  s.claudeStatuslineRelay = settings_->statuslineInstalled();
  s.agyStatuslineRelay = settings_->agyStatuslineInstalled();
  s.approvalsInKeplo = false;
  for (std::string_view agent : {"claude", "copilot", "codex"}) {
    if (settings_->approvalsInstalledFor(agent)) {
      s.approvalsInKeplo = true;
      break;
    }
  }
  return s;
}

Result<void> Core::ReportUILanguage(contract::Text language) {
  if (language != "cs" && language != "en") {
    return Fail(apiError(code::kInvalidArgument, Sprintf("ui language %q", language)));
  }
  const std::string before = uiLang_.get();
  uiLang_.set(language);
  if (before != language) refreshFenrows(ctx_);
  return {};
}

Result<void> Core::SetWindowFocused(contract::Flag focused) {
  logf("window: focused=%t", focused);
  settings_->setFocused(focused);
  // The memory-pressure half of the background state is not built: the
  // focus alone decides.
  sessions_->SetBackground(!focused);
  procs_->SetBackground(!focused);
  return {};
}

// ---- The page's log lines and the agents' health

Result<void> Core::LogClient(contract::Json line) {
  Result<pagelog::clientLine> l = json::FromJson<pagelog::clientLine>(line.text());
  if (!l) return Fail(apiError(code::kInvalidArgument, Sprintf("log line: %v", l.error())));
  if (l->level != "info" && l->level != "warn" && l->level != "error") {
    return Fail(apiError(code::kInvalidArgument, Sprintf("log level %q", logToken(l->level))));
  }
  if (!clientArea(l->area)) return Fail(apiError(code::kInvalidArgument, Sprintf("log area %q", logToken(l->area))));
  int64_t suppressed = 0;
  bool allowed = false;
  {
    std::lock_guard lock(clientLog_.mu);
    const SteadyTime now = clock_->Steady();
    if (!clientLog_.started || now - clientLog_.start >= kClientLogWindow) {
      suppressed = clientLog_.suppressed;
      clientLog_.started = true;
      clientLog_.start = now;
      clientLog_.allowed = 0;
      clientLog_.suppressed = 0;
    }
    if (clientLog_.allowed < kClientLinesPerWindow) {
      clientLog_.allowed++;
      allowed = true;
    } else {
      clientLog_.suppressed++;
    }
  }
  if (suppressed > 0) logf("ui: suppressed %d", suppressed);
  if (allowed) logf("ui: %s %s: %s", l->level, l->area, cleanClientMessage(l->message));
  return {};
}

Result<contract::Jsons> Core::ListAgentHealth() {
  Result<std::vector<json::RawJson>> list = health_->List(ctx_);
  if (!list) return Fail(mapErr(list.error()));
  contract::Jsons out = contract::Jsons::Empty();
  for (json::RawJson& h : *list) out.push_back(std::move(h));
  return out;
}

}  // namespace keplo::core

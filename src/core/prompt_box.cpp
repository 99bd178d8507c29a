// The agent's input box and its greyed suggestion: reading the box through
// the adapter's reader (styled when it can), judging whether the box is free
// for a new prompt, and following the suggestion for the page
// ("session:input-suggestion").
#include "agents/screen.h"
#include "base/format.h"
#include "base/text.h"
#include "core/core.h"
#include "core/pageerr/errors.h"
#include "core/helpers.h"
#include "store/store.h"

namespace keplo::core {

std::optional<std::string> Core::screenInput(tile& t, const agents::InputReader& r) {
  if (dynamic_cast<const agents::StyledInputReader*>(&r) != nullptr) {
    auto [rows, styles] = screenStyled(t);
    return agents::ScreenInputOf(r, rows, styles);
  }
  return r.ScreenInput(screenRows(t));
}

std::optional<std::string> Core::inputBox(tile& t, const agents::InputReader& r) {
  std::optional<std::string> box = screenInput(t, r);
  if (!box) return std::nullopt;
  if (const auto* ph = dynamic_cast<const agents::InputPlaceholders*>(&r); ph != nullptr && ph->InputHint(*box)) {
    return std::string();
  }
  return box;
}

std::optional<std::string> Core::waitBox(tile& t, const agents::InputReader& r, Duration limit) {
  std::optional<std::string> last;
  waitScreen(t, limit, [&](const std::vector<std::string>&) {
    last = inputBox(t, r);
    return last.has_value();
  });
  return last;
}

Error Core::freeBox(tile& t, const agents::InputReader& r, std::string_view session_id) {
  std::optional<std::string> box = inputBox(t, r);
  if (!box) return {};
  if (std::shared_ptr<const heldPrompt> h = t.held.get()) {
    if (sessions_->LastPrompt(session_id) > h->since || !h->m.ours(r, *box)) {
      t.held.dropIf(h);
    } else {
      return apiError(contract::code::kInputNotEmpty,
                      Sprintf("session %s: a previous message is still in the input box; send it first", session_id));
    }
  }
  const std::string_view text = TrimSpace(*box);
  if (!text.empty()) {
    logf("prompt: session=%s refused: the box holds %d characters (slash=%t)", logToken(session_id), RuneCount(text),
         text.starts_with("/"));
    return apiError(contract::code::kInputNotEmpty,
                    Sprintf("session %s: the input box has text; send or clear it first", session_id));
  }
  return {};
}

void Core::observeSuggestion(tile& t, const agents::ScreenRows& rows, const agents::ScreenStyles& styles) {
  const auto* sug = dynamic_cast<const agents::InputSuggester*>(t.tui.get());
  if (sug == nullptr) return;
  std::string text = t.working.load() ? std::string() : sug->ScreenSuggestion(rows, styles).value_or("");
  {
    std::lock_guard lock(t.suggestMu);
    if (text == t.suggestion) return;
  }
  const std::string session = sessions_->TileOf(t.id);
  if (session.empty()) return;
  setSuggestion(t, session, text);
}

void Core::setSuggestion(tile& t, std::string_view session_id, std::string_view text) {
  // The event goes out under the lock, so that two racing changes reach the
  // page in the order they were stored.
  std::lock_guard lock(t.suggestMu);
  if (text == t.suggestion) return;
  t.suggestion = std::string(text);
  emit("session:input-suggestion",
       contract::SessionInputSuggestion{.sessionId = std::string(session_id), .inputSuggestion = t.suggestion});
}

Result<std::string> Core::GetInputSuggestion(std::string sessionId) {
  Result<store::Session> s = st_->Sessions.Get(ctx_, sessionId);
  if (!s) return Fail(mapErr(s.error()));
  std::shared_ptr<tile> t = liveTile(*s);
  if (!t) return std::string();
  std::lock_guard lock(t->suggestMu);
  return t->suggestion;
}

}  // namespace keplo::core

// Tile input and screen primitives: screen reads, screen waits, key writes
// under the tile's input lock, typed commands, the adapter's view of a tile
// (tileIO), the interruptible and plain pauses, and the outcome log line.
#include "base/format.h"
#include "base/text.h"
#include "agents/screen.h"
#include "core/core.h"
#include "core/pageerr/errors.h"

namespace keplo::core {

std::vector<std::string> Core::screenRows(tile& t) { return t.screenRowsLocked(); }

std::pair<agents::ScreenRows, agents::ScreenStyles> Core::screenStyled(tile& t) {
  std::shared_ptr<vtfeed::Screen> s;
  {
    std::lock_guard lock(t.mu);
    s = t.screen;
  }
  if (!s) return {};
  vtfeed::StyledRows st = s->Styled();
  return {std::move(st.rows), std::move(st.styles)};
}

bool Core::sleepCtx(Duration d) {
  if (d <= Duration::zero()) return true;
  return !tclock_->Sleep(ctx_, d);
}

void Core::sleepPlain(Duration d) {
  if (d > Duration::zero()) (void)tclock_->Sleep(Background(), d);
}

bool Core::waitScreen(tile& t, Duration limit, const std::function<bool(const std::vector<std::string>&)>& test) {
  const SteadyTime deadline = tclock_->Steady() + limit;
  for (;;) {
    if (test(screenRows(t))) return true;
    if (tclock_->Steady() > deadline || !t.alive.load()) return false;
    if (!sleepCtx(kScreenPoll)) return false;
  }
}

Error Core::sendKeys(tile& t, std::string_view bytes) {
  std::lock_guard lock(t.inputMu);
  return writeKeysLocked(t, bytes);
}

Error Core::writeKeysLocked(tile& t, std::string_view bytes) {
  t.markInput(tclock_->Now().UnixNano());
  std::shared_ptr<ptyx::Session> sess = t.sess;
  if (!sess) return apiError(contract::code::kInternal, "write: the tile has no terminal");
  Result<size_t> n = sess->Write(bytes);
  if (!n) return apiError(contract::code::kInternal, Sprintf("write: %v", n.error()), n.error());
  return {};
}

Error Core::typeKeys(tile& t, std::string_view text) {
  std::lock_guard lock(t.inputMu);
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    // An invalid byte goes as U+FFFD.
    const std::string_view ch =
        d.rune == kRuneError && d.width == 1 ? std::string_view("\xEF\xBF\xBD") : text.substr(i, d.width);
    if (Error err = writeKeysLocked(t, ch)) return err;
    sleepPlain(kTypeGap);
    i += d.width;
  }
  sleepPlain(kBeforeEnter);
  return writeKeysLocked(t, "\r");
}

Error Core::typeCommand(tile& t, const agents::TUIReader& la, std::string_view text) {
  if (Error err = typeKeys(t, text)) return err;
  sleepPlain(kBeforeEnter);
  // Taken once the prompt is back and, where the box can be read, the command
  // has left it (a slow agent shows its prompt before it clears the box).
  const auto* input = dynamic_cast<const agents::InputReader*>(t.tui.get());
  const std::string typed(TrimSpace(text));
  if (waitScreen(t, kPromptBack, [&](const std::vector<std::string>& rows) {
        if (!agents::PromptShown(la, rows)) return false;
        if (input == nullptr || typed.empty()) return true;
        std::optional<std::string> box = screenInput(t, *input);
        return !box || TrimSpace(*box) != typed;
      })) {
    return {};
  }
  return apiError(contract::code::kUnsupported, Sprintf("the tile did not show its prompt again after %s", text));
}

void Core::logResult(std::string_view prefix, SteadyTime start, const Error& err) {
  if (err) {
    logf("%s failed %v", prefix, err);
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tclock_->Since(start)).count();
  logf("%s ok in %dms", prefix, ms);
}

namespace {

// The hub's one implementation of the adapters' terminal pane.
class tileIOImpl final : public agents::Tile, public agents::VersionedTile {
 public:
  tileIOImpl(Core* c, std::shared_ptr<tile> t) : c_(c), t_(std::move(t)) {}
  Error Keys(std::string_view bytes) override { return c_->sendKeys(*t_, bytes); }
  agents::ScreenRows Rows() override { return c_->screenRows(*t_); }
  Error Type(std::string_view text) override { return c_->typeKeys(*t_, text); }
  bool Wait(std::chrono::nanoseconds limit, const std::function<bool(const agents::ScreenRows&)>& cond) override {
    return c_->waitScreen(*t_, std::chrono::duration_cast<Duration>(limit), cond);
  }
  std::string AgentVersion() const override {
    std::shared_ptr<const std::string> v = t_->agentVersion.load();
    return v ? *v : std::string();
  }

 private:
  Core* c_;
  std::shared_ptr<tile> t_;
};

}  // namespace

std::unique_ptr<agents::Tile> Core::tileIO(const std::shared_ptr<tile>& t) {
  return std::make_unique<tileIOImpl>(this, t);
}

}  // namespace keplo::core

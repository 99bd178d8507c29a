// The agents' login-shell environment: background re-reads while the kept
// environment is a fallback, the page's request for a fresh read, and the
// fingerprint of the variables that decide the agents' folders.
#include "base/format.h"
#include "core/core.h"
#include "core/helpers.h"
#include "json/codec.h"

namespace keplo::core {

namespace {

constexpr Duration kBackgroundReadLimit = std::chrono::seconds(15);
constexpr Duration kPageReadLimit = std::chrono::seconds(10);
constexpr Duration kFailedReadPause = std::chrono::seconds(60);

}  // namespace

std::string Core::agentRootVars() {
  static constexpr std::string_view kVars[] = {"HOME", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "GROK_HOME",
                                               "COPILOT_HOME"};
  const std::vector<std::string> e = env();
  std::string out;
  for (std::string_view v : kVars) {
    out += v;
    out += '=';
    out += envValue(e, v);
    out.push_back('\0');
  }
  return out;
}

void Core::rereadAgentEnv() {
  if (ctx_.Err()) return;
  {
    std::lock_guard lock(envRetry_->mu);
    if (!envRetry_->failedAt.IsZero() && clock_->Now().Sub(envRetry_->failedAt) < kFailedReadPause) return;
  }
  envRetry_->run.Go([this](std::function<void()> task) { goBG("agent-env", std::move(task)); }, [this] {
    // A hook call that saw the fallback just before a re-read replaced it.
    if (!envCache_->fallback()) return;
    const std::string before = agentRootVars();
    const Time began = clock_->Now();
    const bool taken = envCache_->refreshWithin(kBackgroundReadLimit);
    const Duration took = clock_->Now().Sub(began);
    if (!taken) {
      {
        std::lock_guard lock(envRetry_->mu);
        envRetry_->failedAt = began;
      }
      logf("core: login env: read again failed after %d ms (tried again at the next health refresh)",
           std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
      return;
    }
    logf("core: %s", appdirs::RetryOutcome(took, Error()));
    if (ctx_.Err()) return;
    if (!opts_.NoDiscovery && agentRootVars() != before) disc_->Reconfigure();
    health_->ResetEnv();
    (void)health_->List(ctx_);
  });
}

Result<contract::Json> Core::RefreshAgentEnv() {
  const std::string before = agentRootVars();
  const bool shellRead = envCache_->refreshWithin(kPageReadLimit);
  if (!opts_.NoDiscovery && agentRootVars() != before) disc_->Reconfigure();
  health_->ResetEnv();
  Result<contract::Jsons> health = ListAgentHealth();
  if (!health) return Fail(health.error());
  std::string out = R"({"health":)" + json::ToJson(*health) + R"(,"shellRead":)" + (shellRead ? "true" : "false") +
                    "}";
  return json::RawJson::Make(out);
}

}  // namespace keplo::core

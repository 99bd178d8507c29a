// The AI assistant's pure helpers: the agent chosen for a request, the
// request key, the cleaning of an answer, the cutting of long inputs, the
// page sentence of a failed run and the outcome word of its log line.
//
// Pure functions; a Pick is a value handed down one request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agents/agents.h"
#include "agents/capabilities.h"
#include "base/error.h"
#include "base/time.h"
#include "core/contract/settings.h"

namespace keplo::core::assistant {

// The agents that can run the assistant, in their order.
inline constexpr std::string_view kAgents[] = {"claude", "codex", "agy"};
bool IsAssistantAgent(std::string_view agent);

// The tasks and their run time-outs.
inline constexpr std::string_view kTaskCommitMessage = "commit-message";
inline constexpr std::string_view kTaskReviewInstructions = "review-instructions";
inline constexpr std::string_view kTaskFind = "find-in-project";
// 120 s for "find-in-project", 60 s for every other task.
Duration TaskTimeout(std::string_view task);

// The agent chosen for one request.
struct Pick {
  agents::AdapterPtr adapter;                        // keeps the capability alive
  std::shared_ptr<const agents::OneShot> oneShot;    // the adapter's one-shot runs
  std::string exe;                                   // the agent's executable
  std::string name;                                  // its display name
  contract::AssistantSettings settings;              // a task may change model and effort
  std::string dir;                                   // the run's working folder; empty: its own folder
};

// task, agent, model, effort, folder and the prompt's SHA-256 (hex), joined
// by NUL bytes: two requests with one key are the same request.
std::string RequestKey(std::string_view dir, std::string_view task, std::string_view prompt,
                       const contract::AssistantSettings& s);

// The answer without CR LF, a surrounding fence (with or without a language
// word), blank ends and trailing blanks of its lines.
std::string CleanAnswer(std::string_view raw);

// The text cut to at most n bytes: after the last line break among the first
// n bytes when it is not the first byte, else at n bytes without a dangling
// part of a UTF-8 character.
std::string ClipBytes(std::string_view text, size_t n);

// The sign-in hint for an agent that reports it is not signed in.
std::string_view SignInHint(std::string_view agent);

// The page's coded error (unavailable, the run's error kept) for a failed
// one-shot run of the pick with the given run time-out.
Error OneShotError(const Error& err, Duration timeout, const Pick& pick);

// The log line's word for a run's outcome: "ok", "timeout", "rate-limited",
// "signed-out", "print-timeout", "exit=N" or "error".
std::string Outcome(const Error& err);

}  // namespace keplo::core::assistant

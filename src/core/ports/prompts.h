// Prompt delivery and answers to agents' requests: the socket server's
// handlers of waits for a decision and of typed messages.
#pragma once

#include "base/context.h"
#include "core/ports/unbuilt.h"
#include "ipc/message.h"

namespace keplo::core::ports {

class PromptFeatures {
 public:
  virtual ~PromptFeatures() = default;
  // Answers an agent's wait for the user's decision (the socket server's
  // HandleAwait); the context ends when the hook hangs up.
  virtual ipc::Decision handleAwait(const Context& ctx, const ipc::AwaitDecisionMessage& m) = 0;
  // A typed message other than the live figures (rate limits, controls).
  virtual void handleMessage(const ipc::Message& m) = 0;
};

// The stand-in: no decision, and typed messages are dropped.
class UnbuiltPromptFeatures final : public PromptFeatures {
 public:
  explicit UnbuiltPromptFeatures(LogFunc debug = {}) : note_("prompts", std::move(debug)) {}
  ipc::Decision handleAwait(const Context&, const ipc::AwaitDecisionMessage&) override {
    note_.skip("handleAwait");
    return {};
  }
  void handleMessage(const ipc::Message&) override { note_.skip("handleMessage"); }

 private:
  UnbuiltNote note_;
};

}  // namespace keplo::core::ports

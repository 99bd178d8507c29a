#include "scripted_transport.h"

namespace keplo::fakes {

void ScriptedTransport::Push(Step s) {
  std::lock_guard lk(mu_);
  script_.push_back(std::move(s));
}

void ScriptedTransport::Push(std::initializer_list<Step> steps) {
  std::lock_guard lk(mu_);
  script_.insert(script_.end(), steps.begin(), steps.end());
}

std::vector<connectors::HttpRequest> ScriptedTransport::Requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

keplo::Error ScriptedTransport::RoundTrip(const Context& ctx, const connectors::HttpRequest& req,
                                          connectors::ResponseSink& sink) {
  Step step = Answer(200);
  {
    std::lock_guard lk(mu_);
    seen_.push_back(req);
    if (!script_.empty()) {
      step = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (ctx.IsDone()) return connectors::MakeNetError(connectors::NetError::What::kCanceled, "canceled", "canceled");
  if (step.fail) return connectors::MakeNetError(*step.fail, "scripted", "scripted failure");
  if (sink.OnHeaders(step.status, step.header) && !step.body.empty()) sink.OnBody(step.body);
  return {};
}

}  // namespace keplo::fakes

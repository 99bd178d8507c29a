// ScriptedTransport: an in-memory HttpTransport that answers from a script
// and records what it was sent, for fast tests of the client's retry,
// back-off and ETag logic without sockets.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors/header.h"
#include "connectors/http.h"

namespace keplo::fakes {

class ScriptedTransport final : public connectors::HttpTransport {
 public:
  struct Step {
    int status = 200;
    connectors::Header header;
    std::string body;
    std::optional<connectors::NetError::What> fail;  // a failure below HTTP instead of an answer
  };

  static Step Answer(int status, std::string body = {}, connectors::Header header = {}) {
    return Step{status, std::move(header), std::move(body), std::nullopt};
  }
  static Step Failure(connectors::NetError::What what) { return Step{0, {}, {}, what}; }

  // Adds steps to the script. When the script runs out, every exchange is
  // answered 200 with an empty body.
  void Push(Step s);
  void Push(std::initializer_list<Step> steps);

  std::vector<connectors::HttpRequest> Requests() const;

  keplo::Error RoundTrip(const Context& ctx, const connectors::HttpRequest& req,
                         connectors::ResponseSink& sink) override;

 private:
  mutable std::mutex mu_;
  std::deque<Step> script_;
  std::vector<connectors::HttpRequest> seen_;
};

}  // namespace keplo::fakes

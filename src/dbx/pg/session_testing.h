// What the PostgreSQL adapter's tests can see of a console session.
#pragma once

#include "base/time.h"

namespace keplo::dbx::pg {

class SessionProbe {
 public:
  virtual ~SessionProbe() = default;
  // How many SET statement_timeout the session has sent.
  virtual int TimeoutSets() const = 0;
  // The server process of the session's connection, 0 without one.
  virtual int BackendPID() const = 0;
  // Shortens the wait between a cancel request and the cut of the connection.
  virtual void SetAbortAfter(Duration d) = 0;
};

}  // namespace keplo::dbx::pg

// GitHub's device sign-in (OAuth device authorization grant): Start asks for
// a device code and a short user code, the caller shows the user code and
// the verification address, and Poll asks at the agreed interval until the
// user allows the sign-in, refuses it, the code expires or the context ends.
// The result is a bearer Secret for the GitHub provider.
//
// Requests are form POSTs to the web base (not the API base), never retried
// by the client and carrying no token.
//
// Thread-safety: DeviceFlow is a plain value; Poll blocks its caller.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "connectors/client.h"
#include "connectors/connectors.h"

namespace keplo::connectors::github {

// A started sign-in.
struct DeviceCode {
  std::string DeviceCodeValue;  // identifies the sign-in in the polls; never shown
  std::string UserCode;         // what the user types in the browser
  std::string VerificationURI;  // where the user types it
  Duration ExpiresIn{0};
  Duration Interval{0};
};

// Waits d; the context's error when it ended first.
using WaitFunc = std::function<keplo::Error(const Context& ctx, Duration d)>;

struct DeviceFlow {
  std::string ClientID;          // blank: device sign-in is not available
  std::string Web;               // the web base; empty: kCloudWebBase
  std::string Scope;             // empty: "repo"
  std::shared_ptr<Client> HTTP;  // null: a default client

  Outcome<DeviceCode> Start(const Context& ctx) const;
  // Polls until exactly one end; wait null: a timer raced against the context.
  Outcome<Secret> Poll(const Context& ctx, const DeviceCode& code, const WaitFunc& wait = nullptr) const;
};

// The tracker error of an OAuth error code.
Error flowError(std::string_view code);

}  // namespace keplo::connectors::github

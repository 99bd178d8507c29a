#include "connectors/github/device.h"

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/github/github.h"
#include "connectors/helpers.h"
#include "connectors/url.h"

namespace keplo::connectors::github {

namespace {

constexpr Duration kDefaultExpiry = 900 * kSecond;
constexpr Duration kDefaultInterval = 5 * kSecond;
constexpr Duration kSlowDownStep = 5 * kSecond;

Error deviceErr(Kind kind, std::string msg) { return Error{kind, 0, std::move(msg), Duration{0}}; }

std::string webOf(const DeviceFlow& f) {
  std::string_view w = f.Web.empty() ? kCloudWebBase : std::string_view(f.Web);
  while (w.ends_with('/')) w.remove_suffix(1);
  return std::string(w);
}

std::shared_ptr<Client> clientOf(const DeviceFlow& f) { return f.HTTP ? f.HTTP : std::make_shared<Client>(); }

// One form POST, its answer read as JSON into dest.
Outcome<> post(const Context& ctx, const DeviceFlow& f, std::string_view path, const url::Values& form,
               json::Value* dest) {
  Request req;
  req.Method = "POST";
  req.URL = webOf(f) + std::string(path);
  req.Header.Set("Accept", "application/json");
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Body = form.Encode();
  Outcome<Response> r = clientOf(f)->JSON(ctx, req, dest);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

Error flowError(std::string_view code) {
  if (code == "access_denied") return deviceErr(Kind::kAuth, "you declined");
  if (code == "expired_token") return deviceErr(Kind::kAuth, "the code expired");
  if (code == "device_flow_disabled") return deviceErr(Kind::kUnsupported, "device flow is not enabled for this app");
  if (code == "incorrect_device_code" || code == "unsupported_grant_type" || code == "incorrect_client_credentials") {
    return deviceErr(Kind::kInvalid, Sprintf("GitHub refused the sign-in (%s)", code));
  }
  return deviceErr(Kind::kServer, Sprintf("GitHub answered %s", code));
}

Outcome<DeviceCode> DeviceFlow::Start(const Context& ctx) const {
  if (TrimSpace(ClientID).empty()) {
    return Fail(Kind::kUnsupported, "Sign in with GitHub is not set up in this build \xE2\x80\x94 use a token");
  }
  url::Values form;
  form.Set("client_id", ClientID);
  form.Set("scope", Scope.empty() ? std::string("repo") : Scope);
  json::Value answer;
  if (Outcome<> r = post(ctx, *this, "/login/device/code", form, &answer); !r) return Fail(r.error());
  Answer a;
  if (!a.IsObject(answer)) return Fail(Kind::kServer, "the answer is not the JSON expected");
  DeviceCode code;
  code.DeviceCodeValue = a.Str(answer, "device_code");
  code.UserCode = a.Str(answer, "user_code");
  code.VerificationURI = a.Str(answer, "verification_uri");
  int64_t expires = a.Int(answer, "expires_in");
  int64_t interval = a.Int(answer, "interval");
  std::string error = a.Str(answer, "error");
  if (!a.ok()) return Fail(Kind::kServer, "the answer is not the JSON expected");
  if (!error.empty()) return Fail(flowError(error));
  if (code.DeviceCodeValue.empty() || code.UserCode.empty()) return Fail(Kind::kServer, "the answer has no device code");
  code.ExpiresIn = expires > 0 ? expires * kSecond : kDefaultExpiry;
  code.Interval = interval > 0 ? interval * kSecond : kDefaultInterval;
  return code;
}

Outcome<Secret> DeviceFlow::Poll(const Context& ctx, const DeviceCode& code, const WaitFunc& wait) const {
  std::shared_ptr<Client> client = clientOf(*this);
  const Time deadline = client->Now().Add(code.ExpiresIn);
  Duration interval = code.Interval > Duration::zero() ? code.Interval : kDefaultInterval;
  url::Values form;
  form.Set("client_id", ClientID);
  form.Set("device_code", code.DeviceCodeValue);
  form.Set("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
  while (true) {
    keplo::Error waited;
    if (wait) {
      waited = wait(ctx, interval);
    } else {
      std::shared_ptr<const keplo::Clock> clock = client->Clock;
      if (!clock) clock = RealClock::Shared();
      waited = clock->Sleep(ctx, interval);
    }
    if (waited) return Fail(Kind::kAuth, "sign-in cancelled");

    json::Value answer;
    std::string error;
    int64_t answerInterval = 0;
    std::string token;
    if (Outcome<> r = post(ctx, *this, "/login/oauth/access_token", form, &answer); !r) {
      if (ctx.IsDone() || !Retryable(r.error())) return Fail(r.error());
      error = r.error().Kind == Kind::kRateLimited ? "slow_down" : "authorization_pending";
    } else {
      Answer a;
      if (!a.IsObject(answer)) return Fail(Kind::kServer, "the answer is not the JSON expected");
      token = a.Str(answer, "access_token");
      error = a.Str(answer, "error");
      answerInterval = a.Int(answer, "interval");
      if (!a.ok()) return Fail(Kind::kServer, "the answer is not the JSON expected");
    }
    if (!error.empty()) {
      if (error == "slow_down") {
        interval = answerInterval > 0 ? answerInterval * kSecond : interval + kSlowDownStep;
      } else if (error != "authorization_pending") {
        return Fail(flowError(error));
      }
      if (code.ExpiresIn > Duration::zero() && client->Now() > deadline) return Fail(flowError("expired_token"));
      continue;
    }
    if (token.empty()) return Fail(Kind::kServer, "the answer has no token");
    return Secret{"bearer", token, "", Time()};
  }
}

}  // namespace keplo::connectors::github

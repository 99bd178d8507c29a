// Tracker sign-in without a token: GitHub's device code and Linear's
// browser sign-in, each run as a counted background task of the hub for at
// most 16 minutes, ending exactly once with "connector:signin".
#include <atomic>

#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "connectors/github/device.h"
#include "connectors/linear/linear.h"
#include "connectors/url.h"
#include "core/contract/errors.h"
#include "core/trackers/service.h"

namespace keplo::core::trackers {

namespace {

constexpr Duration kSignInLife = 16 * kMinute;

std::string signHost(std::string_view address) {
  Result<connectors::url::URL> u = connectors::url::Parse(address);
  return u ? ToLowerASCII(u->Hostname()) : "";
}

}  // namespace

struct Service::SignIn {
  std::mutex mu;  // guards view
  ConnectorSignIn view;
  Context ctx;
  CancelFunc cancel;
  std::atomic<bool> cancelled{false};  // the user cancelled

  ConnectorSignIn snapshot() {
    std::lock_guard lock(mu);
    return view;
  }
};

Result<ConnectorSignIn> Service::StartConnectorSignIn(std::string_view provider, std::string_view address) {
  auto s = std::make_shared<SignIn>();
  Result<Uuid> id = Uuid::NewV4();
  if (!id) return Fail(mapped(id.error()));
  std::tie(s->ctx, s->cancel) = WithTimeout(n_.ctx, kSignInLife);
  s->view.id = id->String();
  s->view.provider = std::string(provider);
  s->view.status = "waiting";
  auto refuse = [&](std::string_view code, std::string msg) -> Result<ConnectorSignIn> {
    s->cancel();
    return Fail(contract::Coded(code, std::move(msg)));
  };
  SignInFunc fn;
  if (provider == "github") {
    if (opts_.GitHubClientID.empty()) {
      return refuse(contract::code::kUnavailable, "Sign in with GitHub is not set up in this build — use a token");
    }
    Result<std::pair<std::string, std::string>> bases = githubBases(address);
    if (!bases) return refuse(contract::code::kInvalidArgument, "not a GitHub address");
    auto flow = std::make_shared<connectors::github::DeviceFlow>();
    flow->ClientID = opts_.GitHubClientID;
    flow->Web = bases->second;
    flow->HTTP = client_;
    connectors::Outcome<connectors::github::DeviceCode> code = flow->Start(s->ctx);
    if (!code) {
      store::Connection probe{.Provider = "github", .BaseURL = bases->second};
      return refuse(contract::code::kUnavailable, problemOf(code.error(), "", true, probe).text);
    }
    s->view.userCode = code->UserCode;
    s->view.verificationUrl = code->VerificationURI;
    s->view.expiresAt = FormatRFC(now().Add(code->ExpiresIn));
    s->view.text = "Enter the code at " + code->VerificationURI + " and allow Keplo.";
    ConnectionInput draft{.provider = "github"};
    if (!TrimSpace(address).empty() && !EqualFold(signHost(bases->second), site::kGitHubHost)) {
      draft.baseUrl = bases->second;
    }
    // The poll waits through the connectors' wait function when one is set.
    connectors::github::WaitFunc wait = opts_.Sleep;
    fn = [flow, code = *code, draft, wait](const Context& ctx)
        -> connectors::Outcome<std::pair<ConnectionInput, connectors::Secret>> {
      connectors::Outcome<connectors::Secret> secret = flow->Poll(ctx, code, wait);
      if (!secret) return connectors::Fail(secret.error());
      return std::pair{draft, *secret};
    };
  } else if (provider == "linear") {
    if (opts_.LinearClientID.empty()) {
      return refuse(contract::code::kUnavailable,
                    "Sign in with Linear is not set up in this build — use a personal API key");
    }
    auto oauth = std::make_shared<connectors::linear::OAuth>();
    oauth->ClientID = opts_.LinearClientID;
    oauth->AuthURL = opts_.LinearAuthURL;
    oauth->TokenURL = opts_.LinearTokenURL;
    oauth->Port = opts_.LinearPort;
    oauth->HTTP = client_;
    s->view.text = "Finish signing in to Linear in your browser.";
    auto open = n_.open;
    fn = [oauth, open](const Context& ctx) -> connectors::Outcome<std::pair<ConnectionInput, connectors::Secret>> {
      connectors::Outcome<connectors::Secret> secret = oauth->Login(ctx, [open](const std::string& url) -> Error {
        if (!open) return Error::New("no browser");
        return open(url);
      });
      if (!secret) return connectors::Fail(secret.error());
      return std::pair{ConnectionInput{.provider = "linear"}, *secret};
    };
  } else {
    return refuse(contract::code::kUnsupported, Sprintf("%s has no browser sign-in", DisplayName(provider)));
  }
  {
    std::lock_guard lock(mu_);
    signIns_[s->view.id] = s;
  }
  const ConnectorSignIn started = s->snapshot();
  // A counted task: the hub's stop cancels its context and waits for it, so
  // a sign-in never outlives the store.
  if (!n_.goBG || !n_.goBG("tracker sign-in", [this, s, fn] { runSignIn(s, fn); })) {
    std::lock_guard lock(mu_);
    signIns_.erase(s->view.id);
    s->cancel();
    return Fail(contract::Coded(contract::code::kUnavailable, "Keplo is stopping"));
  }
  return started;
}

void Service::runSignIn(const std::shared_ptr<SignIn>& s, SignInFunc fn) {
  connectors::Outcome<std::pair<ConnectionInput, connectors::Secret>> got = fn(s->ctx);
  ConnectorSignIn final;
  {
    std::lock_guard lock(s->mu);
    ConnectorSignIn& v = s->view;
    if (s->cancelled.load() || n_.ctx.Err()) {
      v.status = "cancelled";
      v.text = "Sign-in cancelled.";
    } else if (!got) {
      v.status = "failed";
      if (got.error().Kind == connectors::Kind::kAuth) {
        v.text = DisplayName(v.provider) + ": " + got.error().Msg + ".";
      } else {
        v.text = problemOf(got.error(), "", true, store::Connection{.Provider = v.provider}).text;
      }
    } else {
      const std::string auth = v.provider == "linear" ? "oauth" : "device";
      Result<Signed> saved = saveSignedIn(n_.ctx, auth, got->first, got->second);
      if (!saved) {
        v.status = "failed";
        v.text = saved.error().message();
      } else if (!saved->check.ok) {
        v.status = "failed";
        v.text = saved->check.text;
      } else {
        v.status = "done";
        v.text = saved->check.text;
        v.connection = saved->view;
      }
    }
    final = v;
  }
  if (n_.emit) n_.emit("connector:signin", contract::Payload::Of(final));
  {
    std::lock_guard lock(mu_);
    signIns_.erase(final.id);
  }
  s->cancel();
}

Error Service::CancelConnectorSignIn(std::string_view id) {
  std::shared_ptr<SignIn> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = signIns_.find(id); it != signIns_.end()) s = it->second;
  }
  if (!s) return contract::Coded(contract::code::kNotFound, Sprintf("sign-in %q", id));
  s->cancelled = true;
  s->cancel();
  return {};
}

Result<Service::Signed> Service::saveSignedIn(const Context& ctx, std::string_view auth, const ConnectionInput& draft,
                                              const connectors::Secret& secret) {
  store::Connection c{.Provider = draft.provider, .Auth = std::string(auth)};
  if (draft.provider == "github") {
    Result<std::pair<std::string, std::string>> bases = githubBases(draft.baseUrl);
    if (!bases) return Fail(bases.error());
    c.APIBase = bases->first;
    if (!draft.baseUrl.empty() && !EqualFold(signHost(bases->second), site::kGitHubHost)) c.BaseURL = bases->second;
  } else if (draft.provider == "linear") {
    c.APIBase = opts_.LinearAPI;
  }
  auto [check, account] = testConn(ctx, c, secret);
  if (!check.ok) return Signed{std::nullopt, check};
  Result<Uuid> id = Uuid::NewV4();
  if (!id) return Fail(mapped(id.error()));
  c.ID = id->String();
  Result<std::vector<store::Connection>> all = n_.connections->List(ctx);
  c.Color = Sprintf("group-%d", static_cast<int>((all ? all->size() : 0) % 12) + 1);
  if (!account.APIBase.empty()) c.APIBase = account.APIBase;
  c.CloudID = account.CloudID;
  c.Account = store::ConnectionAccount{account.ID, account.Name, account.Login, account.Site};
  c.WriteAccess = account.Write;
  c.Name = defaultConnName(c, account);
  c.Status = "connected";
  c.CheckedAt = now();
  c.TokenSavedAt = c.CheckedAt;
  Result<store::Connection> put = n_.connections->Put(ctx, c);
  if (!put) return Fail(mapped(put.error()));
  if (!n_.vault->Set(put->ID, secret)) {
    logf("core: connector %s: no keychain; the token is kept for this run only", put->ID);
  }
  ConnectionView v = connectionView(*put);
  if (n_.emit) n_.emit("connection:update", contract::Payload::Of(v));
  return Signed{v, check};
}

}  // namespace keplo::core::trackers

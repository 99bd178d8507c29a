#include "agenthealth/health.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/capabilities.h"
#include "base/format.h"

namespace keplo::agenthealth {

namespace {

constexpr Duration kDefaultInterval = std::chrono::seconds(60);
constexpr Duration kDefaultApprovalTimeout = std::chrono::seconds(20);
constexpr Duration kDefaultVersionTimeout = std::chrono::seconds(5);
constexpr Duration kEnvLimit = std::chrono::seconds(3);
constexpr Duration kEnvRereadLimit = std::chrono::seconds(15);

nlohmann::ordered_json optText(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The record's keys in their fixed order; signedIn after auth when asked.
std::string healthJsonWith(const Health& h, const std::optional<bool>* signed_in) {
  nlohmann::ordered_json j;
  j["agent"] = h.agent;
  j["installed"] = h.installed;
  j["binaryPath"] = optText(h.binaryPath);
  j["version"] = optText(h.version);
  j["testedVersion"] = h.testedVersion;
  j["minVersion"] = h.minVersion;
  j["versionStatus"] = h.versionStatus;
  j["hooks"] = h.hooks;
  j["auth"] = h.auth;
  if (signed_in != nullptr) {
    j["signedIn"] = *signed_in ? nlohmann::ordered_json(**signed_in) : nlohmann::ordered_json(nullptr);
  }
  nlohmann::ordered_json caps;
  caps["pendingFromHooks"] = h.capabilities.pendingFromHooks;
  caps["pendingFromPty"] = h.capabilities.pendingFromPty;
  caps["preassignSessionId"] = h.capabilities.preassignSessionId;
  caps["usage"] = h.capabilities.usage;
  caps["rateLimits"] = h.capabilities.rateLimits;
  j["capabilities"] = std::move(caps);
  j["statusline"] = optText(h.statusline);
  j["approvals"] = optText(h.approvals);
  j["liveSessions"] = h.liveSessions;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// '<', '>', '&' and the line and paragraph separators escaped, so the page
// may also read the text as script. They occur only inside strings, where
// the escapes mean the same characters.
std::string scriptSafe(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' && (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool sameHealth(const Health& a, const Health& b) { return HealthJson(a) == HealthJson(b); }

Result<std::string> selfExecutable() {
  // An AppImage runs from a per-run mount; hook entries must name the image
  // itself, which outlives the run.
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0') return std::string(image);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return Fail(Errorf("health: own executable: %s", std::string(strerror(errno))));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

std::string HealthJson(const Health& h) { return healthJsonWith(h, nullptr); }

std::string PageJson(const Health& h, std::optional<bool> signed_in) {
  return scriptSafe(healthJsonWith(h, &signed_in));
}

Error MakeError(std::string code, std::string detail, Error cause) {
  std::string text = code + ": " + detail;
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return Error::WithPayload(std::move(text), ErrorInfo{std::move(code), std::move(detail)}, std::move(causes));
}

Service::Service(const Registry* reg, Emitter* em, std::shared_ptr<const Clock> clock, Options o)
    : em_(em), clock_(std::move(clock)), opts_(std::move(o)) {
  if (reg != nullptr) {
    for (const auto& [id, a] : *reg) {
      if (a) reg_.emplace(id, a);
    }
  } else {
    for (agents::AdapterPtr& a : agents::Registered()) reg_.emplace(a->ID(), a);
  }
  if (!clock_) clock_ = RealClock::Shared();
  if (!opts_.ReadEnv) opts_.ReadEnv = [](const Context& ctx, Duration limit) {
    return appdirs::LoginShellEnvWithin(ctx, limit);
  };
  if (!opts_.Executable) opts_.Executable = selfExecutable;
  if (!opts_.Getenv) opts_.Getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
  if (opts_.Interval <= Duration::zero()) opts_.Interval = kDefaultInterval;
  if (opts_.ApprovalTimeout <= Duration::zero()) opts_.ApprovalTimeout = kDefaultApprovalTimeout;
  if (opts_.VersionTimeout <= Duration::zero()) opts_.VersionTimeout = kDefaultVersionTimeout;
}

Service::~Service() {
  // Pending approval timers hold this service.
  std::lock_guard lock(mu_);
  for (auto& [tile, m] : tiles_) m->timer.Stop();
}

// ---- Computing and publishing

Service::computed Service::compute(const Context& ctx, const std::string& id, const agents::AdapterPtr& a) {
  Health h;
  h.agent = id;
  agents::Capabilities caps = a->Capabilities();
  h.capabilities = Capabilities{
      .pendingFromHooks = caps.PendingFromHooks,
      .pendingFromPty = caps.PendingFromPTY,
      .preassignSessionId = caps.PreassignSessionID,
      .usage = caps.Usage.empty() ? std::string(agents::kUsageNone) : caps.Usage,
      .rateLimits = caps.RateLimits,
  };
  h.testedVersion = a->TestedVersion();
  h.minVersion = a->MinVersion();
  std::vector<std::string> env = loginEnv(ctx);
  Result<std::string> path = a->LocateBinary(env);
  if (path && !path->empty()) {
    h.installed = true;
    h.binaryPath = *path;
    std::string v = vers_.get(ctx, *path, env, opts_.VersionTimeout);
    if (!v.empty()) {
      h.version = v;
      h.versionStatus = ClassifyVersion(v, h.minVersion, h.testedVersion);
    }
  }
  // The sequence number is taken after the probes above and before the
  // hook, sign-in and live state is read: a computation whose probes ended
  // later publishes over one whose probes ended earlier.
  computed c;
  {
    std::lock_guard lock(refreshMu_);
    c.look = ++looks_;
  }
  h.hooks = hooksState(id, a);
  h.statusline = statuslineState(id, a);
  h.approvals = approvalsState(id, a);
  {
    std::lock_guard lock(mu_);
    if (auto it = auth_.find(id); it != auth_.end()) h.auth = it->second;
    if (auto it = live_.find(id); it != live_.end()) h.liveSessions = it->second;
  }
  c.h = std::move(h);
  return c;
}

Health Service::publishLocked(computed c) {
  const std::string& id = c.h.agent;
  if (auto it = last_.find(id); it != last_.end()) {
    if (auto sh = shown_.find(id); sh != shown_.end() && c.look < sh->second) return it->second;
  }
  shown_[id] = c.look;
  {
    std::lock_guard lock(mu_);
    auto it = live_.find(id);
    c.h.liveSessions = it != live_.end() ? it->second : 0;
  }
  storeLocked(c.h);
  return std::move(c.h);
}

void Service::storeLocked(const Health& h) {
  if (auto it = last_.find(h.agent); it != last_.end()) {
    if (sameHealth(it->second, h)) return;
    it->second = h;
  } else {
    last_.emplace(h.agent, h);
  }
  if (em_ != nullptr) em_->Emit(kEventUpdate, h);
}

std::vector<Health> Service::List(const Context& ctx) {
  rereadEnvIfFallback();
  std::vector<std::pair<std::string, agents::AdapterPtr>> todo;
  for (std::string_view id : agents::AgentIDs) {
    if (auto it = reg_.find(id); it != reg_.end()) todo.emplace_back(it->first, it->second);
  }
  std::vector<computed> results(todo.size());
  {
    std::vector<std::thread> tasks;
    tasks.reserve(todo.size());
    for (size_t i = 0; i < todo.size(); ++i) {
      tasks.emplace_back([&, i] { results[i] = compute(ctx, todo[i].first, todo[i].second); });
    }
    for (std::thread& t : tasks) t.join();
  }
  std::vector<Health> out;
  out.reserve(results.size());
  std::lock_guard lock(refreshMu_);
  for (computed& c : results) out.push_back(publishLocked(std::move(c)));
  return out;
}

Result<Health> Service::Get(const Context& ctx, std::string_view agent) {
  auto it = reg_.find(agent);
  if (it == reg_.end()) return Fail(MakeError("not_found", Sprintf("unknown agent %q", agent)));
  computed c = compute(ctx, it->first, it->second);
  std::lock_guard lock(refreshMu_);
  return publishLocked(std::move(c));
}

std::optional<Health> Service::Last(std::string_view agent) const {
  std::lock_guard lock(refreshMu_);
  if (auto it = last_.find(agent); it != last_.end()) return it->second;
  return std::nullopt;
}

void Service::SetLiveSessions(const std::map<std::string, int>& by_agent) {
  std::vector<std::string> noted;
  {
    std::lock_guard lock(mu_);
    for (std::string_view id : agents::AgentIDs) {
      if (!reg_.contains(id)) continue;
      auto given = by_agent.find(std::string(id));
      int64_t n = given != by_agent.end() ? given->second : 0;
      auto it = live_.find(id);
      int64_t cur = it != live_.end() ? it->second : 0;
      if (it != live_.end() && cur == n) continue;
      if (it == live_.end() && n == 0) continue;
      live_[std::string(id)] = n;
      noted.emplace_back(id);
    }
  }
  if (noted.empty()) return;
  std::lock_guard lock(refreshMu_);
  for (const std::string& id : noted) {
    auto it = last_.find(id);
    if (it == last_.end()) continue;
    Health h = it->second;
    {
      std::lock_guard live_lock(mu_);
      h.liveSessions = live_[id];
    }
    storeLocked(h);
  }
}

// ---- The agents' environment

std::vector<std::string> Service::loginEnv(const Context& ctx) {
  if (opts_.Env) return opts_.Env(ctx);
  std::vector<std::string> out;
  bool failed = false;
  {
    std::lock_guard lock(envMu_);
    if (envSet_) return env_;
    appdirs::LoginEnv got = opts_.ReadEnv(ctx, kEnvLimit);
    if (got.Err) Logf(opts_.Logf, "health: login env: %v", got.Err);
    env_ = appdirs::ScrubEnv(got.Env);
    envSet_ = true;
    envOK_ = got.Err.ok();
    failed = !envOK_;
    out = env_;
  }
  if (failed) rereadEnv();
  return out;
}

void Service::rereadEnvIfFallback() {
  if (opts_.Env) return;
  bool fallback = false;
  {
    std::lock_guard lock(envMu_);
    fallback = envSet_ && !envOK_;
  }
  if (fallback) rereadEnv();
}

void Service::rereadEnv() {
  retry_.Go({}, [this] {
    // Apart from any caller's cancellation.
    Context bg = Background();
    SteadyTime start = clock_->Steady();
    appdirs::LoginEnv got = opts_.ReadEnv(bg, kEnvRereadLimit);
    Logf(opts_.Logf, "health: %s", appdirs::RetryOutcome(clock_->Since(start), got.Err));
    if (got.Err) return;
    {
      std::lock_guard lock(envMu_);
      env_ = appdirs::ScrubEnv(got.Env);
      envSet_ = true;
      envOK_ = true;
    }
    // Records built with the fallback list are corrected.
    (void)List(bg);
  });
}

void Service::ResetEnv() {
  std::lock_guard lock(envMu_);
  env_.clear();
  envSet_ = false;
  envOK_ = false;
}

// ---- Hook states

HooksState Service::installerState(const std::string& id, const std::shared_ptr<agents::HookInstaller>& inst) {
  if (!inst) return std::string(kHooksNotInstalled);
  Result<agents::HookStatus> st = inst->Status();
  if (!st) {
    Logf(opts_.Logf, "health: %s opt-in hook status: %v", id, st.error());
    return std::string(kHooksNotInstalled);
  }
  if (st->State == kHooksInstalled || st->State == kHooksModified) return st->State;
  return std::string(kHooksNotInstalled);
}

std::optional<HooksState> Service::statuslineState(const std::string& id, const agents::AdapterPtr& a) {
  auto p = agents::AsCap<agents::StatuslineProvider>(a);
  if (!p) return std::nullopt;
  return installerState(id, p->Statusline());
}

std::optional<HooksState> Service::approvalsState(const std::string& id, const agents::AdapterPtr& a) {
  auto p = agents::AsCap<agents::ApprovalsProvider>(a);
  if (!p) return std::nullopt;
  return installerState(id, p->Approvals());
}

// ---- The periodic check

void Service::Run(const Context& ctx) {
  // Repair first, so the first published records show the repaired state.
  Repoint(ctx);
  completeHooks();
  (void)List(ctx);
  struct tickSlot {
    std::mutex mu;
    std::condition_variable cv;
    bool tick = false;
  };
  auto slot = std::make_shared<tickSlot>();
  auto arm = [&] {
    return clock_->AfterFunc(opts_.Interval, [slot] {
      {
        std::lock_guard lock(slot->mu);
        slot->tick = true;
      }
      slot->cv.notify_all();
    });
  };
  Timer timer = arm();
  CancelRegistration on_end = ctx.OnCancel([slot] {
    { std::lock_guard lock(slot->mu); }
    slot->cv.notify_all();
  });
  while (true) {
    {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->tick || ctx.IsDone(); });
      if (ctx.IsDone()) break;
      slot->tick = false;
    }
    (void)List(ctx);
    timer = arm();
  }
  timer.Stop();
}

}  // namespace keplo::agenthealth

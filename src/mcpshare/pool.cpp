// The pool and the life cycle of each shared server: acquisition, launch and
// handshake, idle stop, restart with back-off, and teardown.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "base/time.h"
#include "mcpshare/internal.h"

extern char** environ;

namespace keplo::mcpshare {

namespace {

constexpr Duration kCloseWait = std::chrono::seconds(6);

Options poolDefaults(Options o) {
  if (o.IdleStop <= Duration::zero()) o.IdleStop = std::chrono::minutes(10);
  if (o.InitTimeout <= Duration::zero()) o.InitTimeout = std::chrono::seconds(30);
  if (o.BackoffMin <= Duration::zero()) o.BackoffMin = std::chrono::seconds(1);
  if (o.BackoffMax < o.BackoffMin) o.BackoffMax = std::chrono::seconds(30);
  if (!o.Clock) o.Clock = RealClock::Shared();
  if (!o.Spawn) {
    o.Spawn = [](const ServerSpec& spec) {
      std::vector<std::string> env;
      for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
      return Spawn(env, spec);
    };
  }
  return o;
}

void killTaken(const std::optional<Proc>& p) {
  if (p && p->Kill) p->Kill();
}

}  // namespace

// ---- Pool ----

Pool::Pool(Options opts) : core_(std::make_shared<detail::PoolCore>()) {
  // A write to a server that has gone must fail, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  core_->opts = poolDefaults(std::move(opts));
}

Pool::~Pool() {
  Close();
  std::lock_guard lock(core_->mu);
  core_->instances.clear();  // breaks the instance -> core references
  core_->bridge.reset();
}

Result<Acquired> Pool::Acquire(const ServerSpec& spec) {
  const std::string key = Key(spec);
  std::shared_ptr<Instance> inst;
  std::shared_ptr<Bridge> bridge;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return Fail(Errorf("mcpshare: pool is closed"));
    if (core_->unshareable.contains(key)) return Fail(Errorf("mcpshare: server cannot be shared"));
    if (!core_->bridge) {
      Result<std::shared_ptr<Bridge>> b = Bridge::Start(core_);
      if (!b) return Fail(b.error());
      core_->bridge = *b;
    }
    bridge = core_->bridge;
    auto it = core_->instances.find(key);
    if (it == core_->instances.end()) {
      it = core_->instances.emplace(key, std::make_shared<Instance>(core_, spec, key)).first;
    }
    inst = it->second;
  }
  if (Error err = inst->acquire()) return Fail(err);
  Acquired out;
  out.Token = bridge->issue(key);
  out.URL = bridge->URL(key);
  auto once = std::make_shared<std::atomic<bool>>(false);
  out.Release = [once, bridge, inst, token = out.Token] {
    if (once->exchange(true)) return;
    bridge->revoke(token);
    inst->release();
  };
  return out;
}

bool Pool::Unshareable(std::string_view key) const {
  std::lock_guard lock(core_->mu);
  return core_->unshareable.contains(key);
}

Stats Pool::GetStats() const {
  std::vector<std::shared_ptr<Instance>> list;
  {
    std::lock_guard lock(core_->mu);
    for (auto& [k, i] : core_->instances) list.push_back(i);
  }
  Stats s;
  for (auto& i : list) {
    if (i->state() != State::kStopped) s.Servers++;
    s.Clients += i->clients();
  }
  return s;
}

int Pool::ReleaseIdle() {
  std::vector<std::shared_ptr<Instance>> list;
  {
    std::lock_guard lock(core_->mu);
    for (auto& [k, i] : core_->instances) list.push_back(i);
  }
  int n = 0;
  for (auto& i : list) {
    if (i->stopIfIdle("memory pressure")) n++;
  }
  return n;
}

bool Pool::StopIfIdle(std::string_view key) {
  std::shared_ptr<Instance> inst = core_->instance(key);
  return inst && inst->stopIfIdle("its launch did not wait for it");
}

std::string Pool::State(std::string_view key) const {
  std::shared_ptr<Instance> inst = core_->instance(key);
  return inst ? std::string(StateName(inst->state())) : std::string();
}

size_t Pool::Waiting(std::string_view key) const {
  std::shared_ptr<Instance> inst = core_->instance(key);
  if (!inst) return 0;
  auto [pending, clients] = inst->waiting();
  return pending + clients;
}

void Pool::Close() {
  std::shared_ptr<Bridge> bridge;
  std::vector<std::shared_ptr<Instance>> list;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    bridge = core_->bridge;
    for (auto& [k, i] : core_->instances) list.push_back(i);
  }
  if (bridge) bridge->Close();
  std::vector<std::shared_ptr<Event>> settled;
  for (auto& i : list) {
    if (auto s = i->shutdown()) settled.push_back(std::move(s));
  }
  const SteadyTime until = std::chrono::steady_clock::now() + kCloseWait;
  for (auto& s : settled) {
    if (!s->WaitUntil(until)) return;
  }
}

namespace detail {

void PoolCore::markUnshareable(const std::string& key, const std::string& name, const std::string& method) {
  bool first = false;
  {
    std::lock_guard lock(mu);
    first = unshareable.insert(key).second;
  }
  if (first) logf("mcpshare: server %s (%s) sent %s to its client; it will not be shared", name, key, method);
}

std::shared_ptr<Instance> PoolCore::instance(std::string_view key) const {
  std::lock_guard lock(mu);
  auto it = instances.find(key);
  return it == instances.end() ? nullptr : it->second;
}

}  // namespace detail

// ---- Instance life cycle ----

Instance::Instance(std::shared_ptr<detail::PoolCore> p, ServerSpec spec, std::string key)
    : p_(std::move(p)), spec_(std::move(spec)), key_(std::move(key)) {}

State Instance::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

int Instance::clients() const {
  std::lock_guard lock(mu_);
  return clients_;
}

std::pair<size_t, size_t> Instance::waiting() const {
  std::lock_guard lock(mu_);
  return {pending_.size(), byClient_.size()};
}

Error Instance::acquire() {
  std::lock_guard start(startMu_);
  uint64_t g = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Errorf("mcpshare: pool is closed");
    clients_++;
    if (idle_) {
      idle_->Stop();
      idle_.reset();
    }
    if (state_ != State::kStopped) return {};
    state_ = State::kStarting;
    g = ++gen_;
    ready_ = std::make_shared<Event>();
  }
  Error err = launch(g);
  if (!err) return {};
  Taken t;
  {
    std::lock_guard lock(mu_);
    if (clients_ > 0) clients_--;
    if (gen_ == g) t = stopLocked();
  }
  killTaken(t.proc);
  return err;
}

void Instance::release() {
  std::lock_guard lock(mu_);
  clients_--;
  if (clients_ > 0) return;
  clients_ = 0;
  if (idle_) idle_->Stop();
  std::weak_ptr<Instance> self = weak_from_this();
  idle_ = p_->opts.Clock->AfterFunc(p_->opts.IdleStop, [self] {
    if (auto i = self.lock()) i->idleStop();
  });
}

void Instance::idleStop() {
  Taken t;
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    if (clients_ <= 0 && state_ != State::kStopped) {
      t = stopLocked();
      stopped = true;
    }
  }
  if (!stopped) return;
  p_->logf("mcpshare: server %s (%s) stopped after %s without clients", spec_.Name, key_,
           DurationString(p_->opts.IdleStop));
  killTaken(t.proc);
}

bool Instance::stopIfIdle(std::string_view reason) {
  Taken t;
  {
    std::lock_guard lock(mu_);
    if (clients_ > 0 || state_ == State::kStopped) return false;
    t = stopLocked();
  }
  p_->logf("mcpshare: server %s (%s) stopped without clients (%s)", spec_.Name, key_, reason);
  killTaken(t.proc);
  return true;
}

Instance::Taken Instance::stopLocked() {
  state_ = State::kStopped;
  gen_++;
  ready_->Set();
  if (idle_) idle_->Stop();
  idle_.reset();
  if (restartTimer_) restartTimer_->Stop();
  restartTimer_.reset();
  failPendingLocked("MCP server stopped");
  Taken t;
  t.proc = std::move(proc_);
  proc_.reset();
  stdin_ = -1;
  return t;
}

std::shared_ptr<Event> Instance::shutdown() {
  Taken t;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    t = stopLocked();
  }
  if (!t.proc) return nullptr;
  killTaken(t.proc);
  return t.proc->Settled;
}

Error Instance::launch(uint64_t g) {
  Result<Proc> started = p_->opts.Spawn(spec_);
  if (!started) {
    p_->logf("mcpshare: server %s (%s) did not start: %v", spec_.Name, key_, started.error());
    return started.error();
  }
  Proc proc = std::move(*started);
  bool aborted = false;
  {
    std::lock_guard lock(mu_);
    aborted = closed_ || gen_ != g;
    if (!aborted) {
      proc_ = proc;
      stdin_ = proc.Stdin;
    }
  }
  if (aborted) {
    proc.Kill();
    ::close(proc.Stdin);
    ::close(proc.Stdout);
    return Errorf("mcpshare: start aborted");
  }
  // The process's pipes live as long as this generation: the reader closes
  // standard output at its end, the stdin writer goes with the done signal.
  std::thread([self = shared_from_this(), g, fd = proc.Stdout] { self->readLoop(g, fd); }).detach();
  proc.Done->OnSet([self = weak_from_this(), g, fd = proc.Stdin] {
    // Keep the write end until nobody can write to this generation.
    if (auto i = self.lock()) {
      std::lock_guard w(i->wmu_);
      {
        std::lock_guard lock(i->mu_);
        if (i->stdin_ == fd) i->stdin_ = -1;
      }
    }
    ::close(fd);
  });

  auto [ctx, cancel] = WithTimeout(Context(), p_->opts.InitTimeout);
  Result<std::string> init = internalRequest(
      ctx, "initialize",
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Keplo bridge","version":"1"}})");
  cancel();
  if (!init) {
    proc.Kill();
    p_->logf("mcpshare: server %s (%s) failed the handshake: %v", spec_.Name, key_, init.error());
    return init.error();
  }
  if (Error err = writeLineGen(g, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) {
    proc.Kill();
    return err;
  }
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    // An output that ended after the handshake answer counts as an exit: the
    // process would otherwise be "up" with nobody to notice it is gone.
    ended = endedGens_.contains(g);
    aborted = closed_ || gen_ != g || state_ != State::kStarting || ended;
    if (!aborted) {
      initResult_ = *init;
      state_ = State::kUp;
      startedAt_ = p_->opts.Clock->Steady();
      ready_->Set();
    }
  }
  if (aborted) {
    proc.Kill();
    return ended ? Errorf("MCP server exited") : Errorf("mcpshare: start aborted");
  }
  p_->logf("mcpshare: server %s (%s) is up", spec_.Name, key_);
  return {};
}

void Instance::inputEnded(uint64_t g) {
  std::optional<Proc> exited;
  Duration delay{0};
  {
    std::lock_guard lock(mu_);
    endedGens_.insert(g);
    if (gen_ != g) return;
    if (state_ == State::kStarting) {
      failPendingLocked("MCP server exited");
      return;
    }
    if (state_ != State::kUp) return;
    const Duration uptime = p_->opts.Clock->Since(startedAt_);
    failPendingLocked("MCP server exited");
    state_ = State::kDown;
    ready_ = std::make_shared<Event>();
    exited = std::move(proc_);
    proc_.reset();
    stdin_ = -1;
    gen_++;
    scheduleRestartLocked(uptime >= p_->opts.BackoffMax);
    delay = backoff_;
  }
  killTaken(exited);
  p_->logf("mcpshare: server %s (%s) exited, restarting in %s", spec_.Name, key_, DurationString(delay));
}

void Instance::scheduleRestartLocked(bool reset) {
  const Options& o = p_->opts;
  Duration d = reset ? o.BackoffMin : std::min(o.BackoffMax, std::max(o.BackoffMin, 2 * backoff_));
  backoff_ = d;
  if (restartTimer_) restartTimer_->Stop();
  std::weak_ptr<Instance> self = weak_from_this();
  // The launch may take up to InitTimeout: it runs on a thread of its own,
  // never on the clock's timer thread.
  restartTimer_ = o.Clock->AfterFunc(d, [self] {
    if (auto i = self.lock()) std::thread([i] { i->restart(); }).detach();
  });
}

void Instance::restart() {
  uint64_t g = 0;
  Taken t;
  {
    std::lock_guard lock(mu_);
    if (closed_ || state_ != State::kDown) return;
    restartTimer_.reset();
    if (clients_ <= 0) {
      t = stopLocked();
    } else {
      state_ = State::kStarting;
      g = ++gen_;
    }
  }
  if (g == 0) {
    killTaken(t.proc);
    return;
  }
  Error err = launch(g);
  if (!err) return;
  Duration delay{0};
  {
    std::lock_guard lock(mu_);
    if (gen_ != g || state_ != State::kStarting) return;
    state_ = State::kDown;
    t.proc = std::move(proc_);
    proc_.reset();
    stdin_ = -1;
    scheduleRestartLocked(false);
    delay = backoff_;
  }
  killTaken(t.proc);
  p_->logf("mcpshare: server %s (%s) restart failed, next try in %s", spec_.Name, key_, DurationString(delay));
}

void Instance::logf(std::string_view line) const { p_->logf("%s", line); }

}  // namespace keplo::mcpshare

#include "lsp/manager.h"
#include "lsp/manager_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/text.h"
#include "lsp/framing.h"
#include "lsp/helpers.h"
#include "lsp/methods.h"
#include "lsp/rss.h"
#include "lsp/uri.h"

namespace keplo::lsp {

KEPLO_SENTINEL(ErrNoChannel, "lsp: no such channel");
KEPLO_SENTINEL(ErrNeedsProjectCode, "lsp: needs this project's code");
KEPLO_SENTINEL(ErrHalted, "lsp: stopped until restarted");
KEPLO_SENTINEL(ErrBridgeClosed, "lsp: the bridge is closed");
KEPLO_SENTINEL(ErrNotJSONRPC, "lsp: not a JSON-RPC message");
KEPLO_SENTINEL(ErrNotPointed, "lsp: the server did not point to this file");

namespace {

std::string managerChannelID() {
  uint8_t b[12] = {};
  if (FillRandom(b)) std::abort();  // the kernel's random source does not fail
  return "lsp-" + HexEncode(std::span<const uint8_t>(b, sizeof b));
}

// The text a start failure shows the user: for a failure on a named file
// only the system's own words ("no such file or directory").
// Editor requests whose answers name files the server points to.
bool managerLocationMethod(std::string_view m) {
  for (std::string_view l : {"textDocument/definition", "textDocument/declaration", "textDocument/typeDefinition",
                             "textDocument/implementation", "textDocument/references",
                             "textDocument/prepareTypeHierarchy", "typeHierarchy/supertypes", "typeHierarchy/subtypes"}) {
    if (m == l) return true;
  }
  return false;
}

std::string managerStartError(const Error& err) {
  if (IsPathError(err)) {
    if (int e = ErrnoOf(err)) return ErrnoText(e);
  }
  return err.message();
}

// Calls fn for every text inside a JSON value (lists and objects searched).
void managerWalkTexts(const nlohmann::json& j, const std::function<void(const std::string&)>& fn) {
  if (j.is_string()) fn(j.get<std::string>());
  else if (j.is_structured()) {
    for (const auto& v : j) managerWalkTexts(v, fn);
  }
}

}  // namespace

Duration defaultBackoff(int n) {
  int shift = std::min(std::max(n - 1, 0), 5);
  return std::chrono::seconds(1LL << shift);
}

bool secretEnvName(std::string_view name) {
  std::string up = ToUpperASCII(name);
  if (up == "SSH_AUTH_SOCK") return false;
  for (const char* w : {"TOKEN", "SECRET", "PASSWORD", "PASSWD", "API_KEY", "APIKEY", "ACCESS_KEY", "PRIVATE_KEY",
                        "CREDENTIAL", "_AUTH"}) {
    if (up.find(w) != std::string::npos) return true;
  }
  return up.ends_with("_PWD");
}

Error checkSafeInstall(const std::optional<SafeMode>& safe, const SafeVars& vars) {
  if (!safe) return {};
  std::vector<std::string> texts;
  auto collect = [&](std::string_view raw) {
    if (raw.empty()) return;
    auto j = nlohmann::json::parse(raw, nullptr, false);
    if (j.is_discarded()) return;
    managerWalkTexts(j, [&](const std::string& s) { texts.push_back(s); });
  };
  collect(safe->InitializationOptions.text());
  for (const auto& [name, raw] : safe->Settings) collect(raw.text());
  for (const auto& [name, value] : safe->Env) texts.push_back(value);
  auto install = vars.find("${install}");
  for (const auto& t : texts) {
    if (t.find("${install}") == std::string::npos) continue;
    if (install == vars.end() || install->second.empty()) {
      return Errorf("%w: the safe mode needs the server's install directory", ErrNeedsProjectCode);
    }
    std::string p = expandRaw(t, vars);
    if (!p.starts_with('/')) return Errorf("%w: the safe mode's %s is not an absolute path", ErrNeedsProjectCode, p);
    if (!Lstat(p)) return Errorf("%w: the safe mode's %s is missing", ErrNeedsProjectCode, p);
  }
  return {};
}

std::map<std::string, std::string> safeSettings(const std::map<std::string, std::string>& settings,
                                                const std::optional<SafeMode>& safe, const SafeVars& vars) {
  if (!safe || safe->Settings.empty()) return settings;
  auto out = settings;
  for (const auto& [name, raw] : safe->Settings) out[name] = expandEscaped(raw.text(), vars);
  return out;
}

std::string safeInitOptions(const std::string& options, const std::optional<SafeMode>& safe, const SafeVars& vars) {
  if (!safe || safe->InitializationOptions.IsNull()) return options;
  auto base = nlohmann::json::parse(options, nullptr, false);
  if (!base.is_object()) base = nlohmann::json::object();
  auto over = nlohmann::json::parse(expandEscaped(safe->InitializationOptions.text(), vars), nullptr, false);
  if (over.is_object()) {
    for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
  }
  return mustJSON(base);
}

std::shared_ptr<Manager> NewManager(ManagerOptions opts) {
  // Writes to a server that has died must fail with EPIPE, not end the program.
  std::signal(SIGPIPE, SIG_IGN);
  auto m = std::make_shared<Manager>(std::move(opts));
  m->go([m = m.get()] { m->watchMemory(); });
  return m;
}

Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)) {
  using namespace std::chrono_literals;
  if (opts_.PID == 0) opts_.PID = static_cast<int>(::getpid());
  if (opts_.IdleTimeout <= Duration::zero()) opts_.IdleTimeout = 10min;
  if (opts_.MaxServers <= 0) opts_.MaxServers = 6;
  if (opts_.MemoryLimit == 0) opts_.MemoryLimit = 2ULL << 30;
  if (opts_.MemoryEvery <= Duration::zero()) opts_.MemoryEvery = 30s;
  if (opts_.TotalMemoryLimit == 0) opts_.TotalMemoryLimit = 3ULL << 30;
  if (opts_.CrashWindow <= Duration::zero()) opts_.CrashWindow = 5min;
  if (opts_.MaxCrashes <= 0) opts_.MaxCrashes = 3;
  if (!opts_.RSS) opts_.RSS = treeRSS;
  if (!opts_.Backoff) opts_.Backoff = defaultBackoff;
  if (opts_.StopWait <= Duration::zero()) opts_.StopWait = 2s;
}

Manager::~Manager() = default;

void Manager::run(Actions& acts) {
  for (auto& a : acts) a();
  acts.clear();
}

void Manager::log(std::string_view line) const {
  if (opts_.Logf) opts_.Logf(line);
}

void Manager::go(std::function<void()> fn) {
  {
    std::lock_guard lock(wg_mu_);
    wg_++;
  }
  auto done = [this] {
    std::lock_guard lock(wg_mu_);
    wg_--;
    wg_cv_.notify_all();
  };
  try {
    std::thread([self = shared_from_this(), fn = std::move(fn), done] {
      try {
        fn();
      } catch (const std::exception& e) {
        Logf(self->opts_.Logf, "panic: background task stopped: %v", e.what());
      }
      done();
    }).detach();
  } catch (const std::system_error& e) {
    Logf(opts_.Logf, "background task not started: %v", e.what());
    done();
  }
}

bool Manager::currentLocked(const std::shared_ptr<Instance>& inst) const {
  auto it = insts_.find(inst->key);
  return it != insts_.end() && it->second == inst;
}

Result<Opened> Manager::OpenWith(std::string_view root, std::string_view server, Config cfg) {
  const auto& inst_ = opts_.Installer;
  auto [srv, known] = inst_->Registry().Server(server);
  if (!known) return Fail(ErrUnknownServer);
  auto cmd = inst_->Resolve(server);
  if (!cmd) return Fail(cmd.error());
  if (!srv.RunsProjectCode) cfg.Trusted = true;
  SafeVars vars;
  if (!cfg.Trusted) {
    if (!srv.SafeMode || cmd->Custom) return Fail(ErrNeedsProjectCode);
    vars = {{"${root}", std::string(root)}, {"${safe}", inst_->SafeDir(srv, root)}, {"${install}", cmd->Dir}};
    if (Error err = checkSafeInstall(srv.SafeMode, vars)) {
      Logf(opts_.Logf, "lsp: %s stays off for a project that is not trusted: %v", srv.ID, err);
      return Fail(ErrNeedsProjectCode);
    }
  }
  // Settings as the server gets them, with the bundled schema associations.
  std::map<std::string, std::string> settings =
      settingsFor(srv, path::Join(inst_->Dir(), "schemas"), opts_.Schemas, opts_.Logf);

  Actions acts;
  Opened out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrBridgeClosed);
    Key key{std::string(root), std::string(server)};
    if (auto h = health_.find(key); h != health_.end() && !h->second.halted.empty()) {
      return Fail(Errorf("%w: %s", ErrHalted, h->second.halted));
    }
    if (srv.TypeAcquisition.empty()) cfg.TypeAcquisition = false;
    std::shared_ptr<Instance> inst;
    if (auto it = insts_.find(key); it != insts_.end()) {
      inst = it->second;
      if (inst->cfg != cfg) {
        Logf(opts_.Logf, "lsp: %s restarts: the project's config changed", srv.ID);
        stopLocked(inst, "replaced", acts);
        inst.reset();
      }
    }
    if (!inst) {
      inst = std::make_shared<Instance>();
      inst->key = key;
      inst->srv = srv;
      inst->rootURI = PathToURI(root);
      inst->cmd = *cmd;
      inst->cfg = cfg;
      inst->settings = std::move(settings);
      if (!cfg.Trusted) {
        inst->unsafe = true;
        inst->settings = safeSettings(inst->settings, srv.SafeMode, vars);
      }
      evictLocked(key, acts);
      insts_[key] = inst;
      Duration delay{};
      if (auto h = health_.find(key); h != health_.end()) {
        auto now = std::chrono::steady_clock::now();
        if (h->second.nextStart > now) delay = h->second.nextStart - now;
      }
      acts.push_back([this, inst, delay] { go([this, inst, delay] { spawn(inst, delay); }); });
      if (opts_.OnChange) acts.push_back([this, id = srv.ID] { opts_.OnChange(id); });
    } else if (inst->ch) {
      detachLocked(inst->ch, "replaced", acts);
    }
    auto ch = std::make_shared<Channel>();
    ch->id = managerChannelID();
    ch->inst = inst;
    inst->ch = ch;
    inst->lastUsed = std::chrono::steady_clock::now();
    chans_[ch->id] = ch;
    out = {ch->id, inst->rootURI};
  }
  run(acts);
  return out;
}

void Manager::evictLocked(const Key& key, Actions& acts) {
  while (static_cast<int>(insts_.size()) >= opts_.MaxServers) {
    std::shared_ptr<Instance> oldest;
    for (const auto& [k, inst] : insts_) {
      if (k == key) continue;
      if (!oldest || inst->lastUsed < oldest->lastUsed) oldest = inst;
    }
    if (!oldest) return;
    Logf(opts_.Logf, "lsp: %s evicted: too many servers", oldest->key.second);
    stopLocked(oldest, "evicted", acts);
  }
}

void Manager::stopLocked(std::shared_ptr<Instance> inst, const std::string& reason, Actions& acts) {
  if (inst->stopping) return;
  inst->stopping = true;
  if (currentLocked(inst)) insts_.erase(inst->key);
  inst->idle.Stop();
  inst->idle = Timer();
  if (inst->ch) detachLocked(inst->ch, reason, acts);
  if (inst->spawned) {
    acts.push_back([this, inst] { go([this, inst] { shutdown(inst); }); });
  } else {
    cv_.notify_all();  // ends a spawn task still waiting for its delay
  }
  if (opts_.OnChange) acts.push_back([this, id = inst->key.second] { opts_.OnChange(id); });
}

void Manager::detachLocked(std::shared_ptr<Channel> ch, const std::string& reason, Actions& acts) {
  chans_.erase(ch->id);
  auto inst = ch->inst;
  if (inst && inst->ch == ch) {
    inst->ch.reset();
    for (const auto& [eid, req] : inst->serverReqs) {
      if (req.method != "workspace/applyEdit") continue;
      nlohmann::json msg = {{"jsonrpc", "2.0"},
                            {"id", req.id},
                            {"result", {{"applied", false}, {"failureReason", "the editor closed"}}}};
      sendLocked(inst, mustJSON(msg), acts);
    }
    inst->serverReqs.clear();
  }
  if (inst) {
    for (auto it = inst->pending.begin(); it != inst->pending.end();) {
      if (it->second.ch != ch) {
        ++it;
      } else if (it->second.method == "initialize") {
        it->second.ch.reset();  // the answer still marks the server ready
        ++it;
      } else {
        it = inst->pending.erase(it);
      }
    }
    if (!inst->stopping) {
      for (const auto& uri : ch->docs) {
        sendLocked(inst, notificationMsg("textDocument/didClose", nlohmann::json{{"textDocument", {{"uri", uri}}}}),
                   acts);
        if (auto d = inst->docs.find(uri); d != inst->docs.end() && --d->second <= 0) inst->docs.erase(d);
      }
      if (inst->docs.empty() && inst->spawned) armIdleLocked(inst);
    }
  }
  ch->docs.clear();
  ch->inst.reset();
  if (!reason.empty() && opts_.OnClosed) {
    acts.push_back([this, id = ch->id, reason] { opts_.OnClosed(id, reason); });
  }
}

Error Manager::Close(std::string_view channel) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = chans_.find(channel);
    if (it == chans_.end()) return ErrNoChannel;
    ch = it->second;
  }
  std::lock_guard slock(ch->smu);
  Actions acts;
  {
    std::lock_guard lock(mu_);
    if (!chans_.contains(channel)) return ErrNoChannel;
    detachLocked(ch, "", acts);
  }
  run(acts);
  return {};
}

Error Manager::Send(std::string_view channel, std::string_view msg) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lock(mu_);
    auto it = chans_.find(channel);
    if (it == chans_.end()) return ErrNoChannel;
    ch = it->second;
  }
  std::string_view trimmed = TrimSpace(msg);
  std::lock_guard slock(ch->smu);
  if (!trimmed.starts_with('[')) {
    auto j = nlohmann::ordered_json::parse(msg, nullptr, false);
    if (!j.is_object() || !j.contains("jsonrpc") || j["jsonrpc"] != "2.0") return ErrNotJSONRPC;
    return sendOne(ch, std::move(j), msg);
  }
  auto batch = nlohmann::ordered_json::parse(trimmed, nullptr, false);
  if (!batch.is_array()) return ErrNotJSONRPC;
  for (auto& j : batch) {
    if (!j.is_object() || !j.contains("jsonrpc") || j["jsonrpc"] != "2.0") return ErrNotJSONRPC;
    std::string raw = j.dump();
    if (Error err = sendOne(ch, std::move(j), raw)) return err;
  }
  return {};
}

// One message of the editor, the channel's smu held.
Error Manager::sendOne(const std::shared_ptr<Channel>& ch, nlohmann::ordered_json j, std::string_view raw) {
  const std::string_view msg = raw;
  Actions acts;
  {
    std::lock_guard lock(mu_);
    if (!chans_.contains(ch->id) || !ch->inst) return ErrNoChannel;
    auto inst = ch->inst;
    inst->lastUsed = std::chrono::steady_clock::now();
    std::string method = j.contains("method") && j["method"].is_string() ? j["method"].get<std::string>() : "";
    bool has_id = j.contains("id") && !j["id"].is_null();
    if (!method.empty() && has_id) {
      int64_t id = ++inst->nextID;
      inst->pending[id] = {ch, j["id"], method, nullptr};
      if (method == "initialize") inst->initSent = true;
      j["id"] = id;
      sendLocked(inst, j.dump(), acts);
    } else if (!method.empty()) {
      std::string uri = j.contains("params") ? documentURI(j["params"].dump()) : "";
      if (method == "textDocument/didOpen" && !uri.empty()) {
        if (ch->docs.insert(uri).second) inst->docs[uri]++;
        inst->idle.Stop();
        inst->idle = Timer();
      } else if (method == "textDocument/didClose" && !uri.empty()) {
        if (ch->docs.erase(uri) > 0) {
          if (auto d = inst->docs.find(uri); d != inst->docs.end() && --d->second <= 0) inst->docs.erase(d);
        }
        if (inst->docs.empty() && inst->spawned) armIdleLocked(inst);
      }
      sendLocked(inst, std::string(msg), acts);
    } else if (has_id && j["id"].is_number_integer()) {
      auto it = inst->serverReqs.find(j["id"].get<int64_t>());
      if (it != inst->serverReqs.end()) {
        j["id"] = it->second.id;
        inst->serverReqs.erase(it);
        sendLocked(inst, j.dump(), acts);
      }
    }
  }
  run(acts);
  return {};
}

void Manager::sendLocked(const std::shared_ptr<Instance>& inst, std::string msg, Actions& acts) {
  if (inst->spawned && !inst->flushing) {
    acts.push_back([this, inst, msg = std::move(msg)] { write(inst, msg); });
    return;
  }
  if (inst->queue.size() < kMaxQueue) {
    inst->queue.push_back(std::move(msg));
    return;
  }
  // A dropped message (a document change) would leave the server computing
  // on a stale document; retiring it makes the editor reopen and resend its
  // documents whole.
  Logf(opts_.Logf, "lsp: %s: %d messages wait for the start; stopped", inst->key.second, kMaxQueue);
  stopLocked(inst, "failed", acts);
}

void Manager::write(const std::shared_ptr<Instance>& inst, const std::string& msg) {
  std::lock_guard lock(inst->wmu);
  if (!inst->in.valid()) return;
  if (Error err = WriteMessage(inst->in.get(), msg)) Logf(opts_.Logf, "lsp: %s: write: %v", inst->key.second, err);
}

void Manager::flush(const std::shared_ptr<Instance>& inst) {
  for (;;) {
    std::deque<std::string> batch;
    {
      std::lock_guard lock(mu_);
      if (inst->queue.empty()) {
        inst->flushing = false;
        return;
      }
      batch.swap(inst->queue);
    }
    for (const auto& m : batch) write(inst, m);
  }
}

Result<keplo::Command> Manager::command(const Instance& inst) {
  const Server& srv = inst.srv;
  std::vector<std::string> args = inst.cmd.Args;
  if (!srv.ClientProcessIDFlag.empty()) {
    bool same = inst.cmd.Args.size() == srv.Args.size() && std::equal(srv.Args.begin(), srv.Args.end(), inst.cmd.Args.begin());
    if (!inst.cmd.Custom || same) args.push_back(srv.ClientProcessIDFlag + "=" + std::to_string(opts_.PID));
  }
  std::vector<std::string> env;
  for (auto& e : opts_.Env ? opts_.Env() : Environ()) {
    if (secretEnvName(std::string_view(e).substr(0, e.find('=')))) continue;
    env.push_back(std::move(e));
  }
  for (const auto& [name, value] : srv.Env) env = setEnv(std::move(env), name, value);
  if (inst.unsafe) {
    if (!srv.SafeMode) return Fail(ErrNeedsProjectCode);
    SafeVars vars = {{"${root}", inst.key.first},
                     {"${safe}", opts_.Installer->SafeDir(srv, inst.key.first)},
                     {"${install}", inst.cmd.Dir}};
    if (Error err = checkSafeInstall(srv.SafeMode, vars)) return Fail(err);
    for (const auto& [name, value] : srv.SafeMode->Env) env = setEnv(std::move(env), name, expandRaw(value, vars));
    if (Error err = opts_.Installer->WriteSafeFiles(srv, vars["${safe}"], vars)) return Fail(err);
  }
  auto cfgDir = opts_.Installer->ConfigDir(srv, inst.cfg.PHPVersion);
  if (!cfgDir) return Fail(cfgDir.error());
  if (!cfgDir->empty() && !srv.ConfigEnv.empty()) env = setEnv(std::move(env), srv.ConfigEnv, *cfgDir);
  keplo::Command c;
  c.args.push_back(inst.cmd.Path);
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = std::move(env);
  c.dir = inst.key.first;
  return c;
}

void Manager::fail(const std::shared_ptr<Instance>& inst, const std::string& text) {
  Actions acts;
  {
    std::lock_guard lock(mu_);
    if (currentLocked(inst)) insts_.erase(inst->key);
    health_[inst->key].lastErr = text;
    if (inst->ch) detachLocked(inst->ch, "failed", acts);
    inst->stopping = true;
  }
  run(acts);
  if (opts_.OnChange) opts_.OnChange(inst->key.second);
}

void Manager::spawn(std::shared_ptr<Instance> inst, Duration delay) {
  {
    std::unique_lock lock(mu_);
    if (delay > Duration::zero()) {
      cv_.wait_for(lock, delay, [&] { return closed_ || inst->stopping; });
      if (closed_) return;
    }
    if (inst->stopping) return;
  }
  const std::string& id = inst->key.second;
  auto c = command(*inst);
  Error err = c ? Error{} : c.error();
  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
  std::optional<proctree::Tree> tree;
  if (!err) {
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(errp, O_CLOEXEC) != 0) {
      err = SyscallError("pipe", errno);
    }
  }
  if (!err) {
    c->stdin_fd = in[0];
    c->stdout_fd = out[1];
    c->stderr_fd = errp[1];
    auto t = proctree::Start(*c);
    if (t) tree = *t;
    else err = t.error();
  }
  for (int fd : {in[0], out[1], errp[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (err) {
    for (int fd : {in[1], out[0], errp[0]}) {
      if (fd >= 0) ::close(fd);
    }
    Logf(opts_.Logf, "lsp: %s did not start: %v", id, err);
    fail(inst, "Could not start: " + managerStartError(err));
    return;
  }
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    inst->tree = *tree;
    inst->pid = tree->Pid();
    {
      std::lock_guard wlock(inst->wmu);
      inst->in = UniqueFd(in[1]);
    }
    inst->spawned = true;
    inst->flushing = true;
    inst->startedAt = RealClock::Shared()->Now();
    inst->startedSteady = std::chrono::steady_clock::now();
    stopping = inst->stopping;
    if (!stopping) armIdleLocked(inst);
  }
  std::string without = inst->unsafe ? ", without the project's code" : "";
  if (!inst->cfg.PHPVersion.empty() && !inst->srv.PHPVersionFile.empty()) {
    Logf(opts_.Logf, "lsp: %s started (pid %d, PHP %s%s)", id, inst->pid, inst->cfg.PHPVersion, without);
  } else {
    Logf(opts_.Logf, "lsp: %s started (pid %d%s)", id, inst->pid, without);
  }
  int errfd = errp[0], outfd = out[0];
  go([errfd] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(errfd, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    ::close(errfd);
  });
  go([this, inst, outfd] { readLoop(inst, outfd); });
  go([this, inst] { waitExit(inst); });
  if (stopping) {
    go([this, inst] { shutdown(inst); });
    return;
  }
  flush(inst);
  if (opts_.OnChange) opts_.OnChange(id);
}

void Manager::readLoop(std::shared_ptr<Instance> inst, int fd) {
  UniqueFd own(fd);
  Reader reader(FdSource(fd));
  for (;;) {
    auto body = reader.Read();
    if (!body) {
      const Error& err = body.error();
      if (err == ErrEOF) return;
      Logf(opts_.Logf, "lsp: %s: read: %v", inst->key.second, err);
      if (Is(err, ErrBadFraming) || Is(err, ErrTooLarge)) {
        Actions acts;
        {
          std::lock_guard lock(mu_);
          stopLocked(inst, "failed", acts);
        }
        run(acts);
      }
      return;
    }
    Actions acts;
    {
      std::lock_guard lock(mu_);
      fromServer(inst, *body, acts);
    }
    run(acts);
  }
}

void Manager::fromServer(const std::shared_ptr<Instance>& inst, const std::string& body, Actions& acts) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!j.is_object()) return;
  bool has_id = j.contains("id") && !j["id"].is_null();
  bool has_method = j.contains("method") && j["method"].is_string();
  auto toEditor = [&](std::string msg) {
    if (!inst->ch || !opts_.OnMessage) return;
    acts.push_back([this, id = inst->ch->id, msg = std::move(msg)] { opts_.OnMessage(id, msg); });
  };
  if (has_method && has_id) {
    if (!inst->ch) {
      sendLocked(inst, errorMsg(json::RawJson::Make(j["id"].dump()).value(), -32603, "the editor is not connected"),
                 acts);
      return;
    }
    int64_t id = ++inst->nextID;
    inst->serverReqs[id] = {j["id"], j["method"].get<std::string>()};
    j["id"] = id;
    toEditor(j.dump());
    return;
  }
  if (has_method) {
    toEditor(body);
    return;
  }
  if (!has_id || !j["id"].is_number_integer()) return;
  auto it = inst->pending.find(j["id"].get<int64_t>());
  if (it == inst->pending.end()) return;
  Instance::Pend pend = std::move(it->second);
  inst->pending.erase(it);
  if (pend.internal) {
    *pend.internal = j.contains("result") ? j["result"].dump() : std::string("null");
    cv_.notify_all();
    return;
  }
  if (pend.method == "initialize") {
    auto& h = health_[inst->key];
    if (j.contains("result") && !j.contains("error")) {
      inst->initResult = j["result"].dump();
      h.lastErr.clear();
      if (!inst->cmd.Custom) acts.push_back([this, id = inst->key.second] { opts_.Installer->Started(id); });
      if (opts_.OnChange) acts.push_back([this, id = inst->key.second] { opts_.OnChange(id); });
    } else {
      h.lastErr = "The server did not initialize.";
    }
  }
  if (pend.ch && pend.ch == inst->ch) {
    if (j.contains("result") && !j.contains("error") && managerLocationMethod(pend.method)) {
      if (auto uris = locationURIs(j["result"].dump())) noteReadableLocked(*inst, *uris);
    }
    j["id"] = pend.origID;
    toEditor(j.dump());
  }
}

void Manager::noteReadableLocked(Instance& inst, const std::vector<std::string>& uris) {
  for (const std::string& uri : uris) {
    if (inst.readable.contains(uri)) continue;
    Result<std::string> p = uriToPath(uri);
    if (!p) continue;
    if (within(inst.key.first, *p).second) continue;
    inst.readable.insert(uri);
    inst.readOrder.push_back(uri);
    if (inst.readOrder.size() > kMaxReadable) {
      inst.readable.erase(inst.readOrder.front());
      inst.readOrder.pop_front();
    }
  }
}

Result<OutsideFile> Manager::ReadOutside(std::string_view channel, std::string_view uri, int64_t largest) {
  {
    std::lock_guard lock(mu_);
    auto it = chans_.find(channel);
    if (it == chans_.end()) return Fail(ErrNoChannel);
    const auto& inst = it->second->inst;
    if (!inst || !inst->readable.contains(std::string(uri))) return Fail(ErrNotPointed);
  }
  Result<std::string> p = uriToPath(uri);
  if (!p) return Fail(p.error());
  OutsideFile out{.Path = *p};
  Result<FileInfo> info = Stat(*p);
  if (!info) return Fail(info.error());
  if (info->type != FileType::kRegular) return Fail(ErrNotPointed);
  // Without blocking: a file swapped for a pipe after the look-up must not hang the call.
  Result<UniqueFd> fd = OpenFile(*p, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", *p, errno));
  if (!S_ISREG(st.st_mode)) return Fail(ErrNotPointed);
  if (st.st_size > largest) {
    out.TooLarge = true;
    return out;
  }
  std::string buf;
  buf.resize(static_cast<size_t>(largest) + 1);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd->get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", *p, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(largest)) {
    out.TooLarge = true;
    return out;
  }
  buf.resize(got);
  out.Bytes = std::move(buf);
  return out;
}

void Manager::shutdown(std::shared_ptr<Instance> inst) {
  auto slot = std::make_shared<std::optional<std::string>>();
  int64_t id = 0;
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    id = ++inst->nextID;
    inst->pending[id] = {nullptr, nullptr, "shutdown", slot};
    ready = inst->initResult.has_value();
  }
  if (ready) {
    write(inst, requestMsg(MsgID{id}, "shutdown"));
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, opts_.StopWait, [&] { return slot->has_value() || inst->exited; });
    }
    write(inst, notificationMsg("exit"));
  }
  {
    std::lock_guard wlock(inst->wmu);
    inst->in.reset();
  }
  bool gone = false;
  {
    std::unique_lock lock(mu_);
    gone = cv_.wait_for(lock, opts_.StopWait, [&] { return inst->exited; });
  }
  if (!gone) inst->tree.Kill();
}

void Manager::waitExit(std::shared_ptr<Instance> inst) {
  proctree::ExitStatus st = inst->tree.Wait();
  // Whatever the server left behind in its group ends with it.
  inst->tree.Kill();
  const std::string& id = inst->key.second;
  Actions acts;
  {
    std::lock_guard lock(mu_);
    inst->exited = true;
    cv_.notify_all();
    if (inst->stopping) {
      Logf(opts_.Logf, "lsp: %s stopped", id);
      return;
    }
    auto now = std::chrono::steady_clock::now();
    auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - inst->startedSteady);
    Logf(opts_.Logf, "lsp: %s exited with code %d after %v", id, st.code, Duration(ran));
    auto& h = health_[inst->key];
    std::erase_if(h.crashes, [&](SteadyPoint t) { return now - t >= opts_.CrashWindow; });
    h.crashes.push_back(now);
    int n = static_cast<int>(h.crashes.size());
    if (n < opts_.MaxCrashes) {
      h.nextStart = now + opts_.Backoff(n);
    } else {
      h.halted = "crashed";
      Logf(opts_.Logf, "lsp: %s crashed %d times in %v; stopped until restarted", id, n, opts_.CrashWindow);
    }
    h.lastErr = Sprintf("Exited with code %d.", st.code);
    inst->stopping = true;
    if (currentLocked(inst)) insts_.erase(inst->key);
    inst->idle.Stop();
    inst->idle = Timer();
    if (inst->ch) detachLocked(inst->ch, "crashed", acts);
  }
  run(acts);
  if (opts_.OnChange) opts_.OnChange(id);
}

void Manager::Restart(std::string_view server) {
  Actions acts;
  {
    std::lock_guard lock(mu_);
    std::erase_if(health_, [&](const auto& kv) { return kv.first.second == server; });
    std::vector<std::shared_ptr<Instance>> of;
    for (const auto& [k, inst] : insts_) {
      if (k.second == server) of.push_back(inst);
    }
    for (const auto& inst : of) stopLocked(inst, "restarted", acts);
  }
  run(acts);
  if (opts_.OnChange) opts_.OnChange(std::string(server));
}

void Manager::StopServer(std::string_view server, std::string_view reason) {
  Actions acts;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Instance>> of;
    for (const auto& [k, inst] : insts_) {
      if (k.second == server) of.push_back(inst);
    }
    for (const auto& inst : of) stopLocked(inst, std::string(reason), acts);
  }
  run(acts);
  if (opts_.OnChange) opts_.OnChange(std::string(server));
}

void Manager::RestartRoot(std::string_view root, std::string_view server) {
  Actions acts;
  {
    std::lock_guard lock(mu_);
    if (auto it = insts_.find(Key{std::string(root), std::string(server)}); it != insts_.end()) {
      auto inst = it->second;
      stopLocked(inst, "restarted", acts);
    }
  }
  run(acts);
}

void Manager::RestartTree(std::string_view folder, std::string_view server) {
  Actions acts;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Instance>> of;
    for (const auto& [k, inst] : insts_) {
      if (k.second != server) continue;
      auto rel = path::Rel(folder, k.first);
      if (!rel || *rel == ".." || rel->starts_with("../")) continue;
      of.push_back(inst);
    }
    for (const auto& inst : of) stopLocked(inst, "restarted", acts);
  }
  run(acts);
}

void Manager::Stop() {
  Actions acts;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
    std::vector<std::shared_ptr<Instance>> all;
    for (const auto& [k, inst] : insts_) all.push_back(inst);
    for (const auto& inst : all) stopLocked(inst, "stopped", acts);
  }
  run(acts);
  std::unique_lock lock(wg_mu_);
  wg_cv_.wait_for(lock, 3 * opts_.StopWait + std::chrono::seconds(1), [&] { return wg_ == 0; });
}

}  // namespace keplo::lsp

#include "hookcmd/hookcmd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "appdirs/appdirs.h"
#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "claudemem/claudemem.h"
#include "hookcmd/agentproc.h"
#include "ipc/message.h"
#include "ipc/pending.h"
#include "ipc/socket.h"
#include "json/scan.h"

namespace keplo::hookcmd {

namespace {

constexpr Duration kDialTimeout = 50 * kMillisecond;
constexpr Duration kExchangeTimeout = 150 * kMillisecond;
// The queue append's own bound: an event that was not delivered live is
// queued even when the budget is spent (a slow machine, a slow server). A
// machine under heavy load (32 hooks at once, load 60 on 8 cores) lost
// events to a 250 ms bound while appenders took turns at the lock.
constexpr Duration kQueueBound = 2 * kSecond;
constexpr size_t kLogField = 64;

std::string Get(const agents::EnvMap& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

enum class ReadOutcome { kDone, kTooLarge, kFailed, kTimedOut };

// Reads fd to its end, at most one byte more than a payload may hold, never
// waiting past the budget. The descriptor's flags are left alone: standard
// input is shared with the agent.
ReadOutcome ReadInput(const Context& budget, int fd, std::string& out) {
  // Straight into out, in pieces that grow with it (4 KiB first): a typical
  // payload of a few KiB touches one or two pages.
  constexpr size_t kFirst = 4096, kMost = 65'536;
  while (out.size() <= kMaxPayload) {
    int timeout = budget.PollTimeout();
    if (timeout == 0) return ReadOutcome::kTimedOut;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc == 0) continue;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::kFailed;
    }
    const size_t have = out.size();
    const size_t want = std::min(std::clamp(have, kFirst, kMost), kMaxPayload + 1 - have);
    out.resize(have + want);
    ssize_t n = ::read(fd, out.data() + have, want);
    out.resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0) return ReadOutcome::kDone;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadOutcome::kFailed;
    }
  }
  return ReadOutcome::kTooLarge;
}

// Whether err, or an error it wraps, is a JSON syntax or type error.
bool IsJSONError(const Error& err) {
  if (As<json::SyntaxError>(err) != nullptr) return true;
  if (err.message().starts_with("json: cannot unmarshal")) return true;
  for (const Error& c : err.causes()) {
    if (IsJSONError(c)) return true;
  }
  return false;
}

// The text of a payload member when it is a JSON string, else "".
std::string StringMember(std::string_view payload, std::string_view key) {
  Result<agents::Payload> p = agents::ParsePayload(payload);
  if (!p) return {};
  const std::string* raw = p->Raw(key);
  if (raw == nullptr || raw->empty() || raw->front() != '"') return {};
  Result<std::string> s = json::Unquote(*raw);
  return s ? std::move(*s) : std::string();
}

}  // namespace

Args parseArgs(std::span<const std::string> args) {
  Args a;
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view arg = args[i];
    if (!arg.starts_with('-')) continue;
    std::string_view name = arg.substr(arg.find_first_not_of('-') == std::string_view::npos
                                           ? arg.size()
                                           : arg.find_first_not_of('-'));
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (name == "agent" || name == "event") {
      if (i + 1 < args.size()) value = args[++i];
    }
    if (name == "agent") a.agent = std::string(value);
    if (name == "event") a.event = std::string(value);
  }
  a.await = std::find(args.begin(), args.end(), "--await-decision") != args.end();
  return a;
}

agents::EnvMap envMap(const std::vector<std::string>& env) {
  agents::EnvMap m;
  for (const std::string& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    m.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return m;
}

std::string field(std::string_view v) {
  if (v.empty()) return "-";
  std::string out(v.substr(0, std::min(v.size(), kLogField)));
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 33 || b == 127) c = '_';
  }
  return out;
}

std::string oneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

void appendLog(const std::string& root, Time start, std::string_view agent, std::string_view event,
               std::string_view code, std::string_view details) {
  // Only into the user's own folders and regular files, never blocking: a
  // log that cannot be written that way is not written.
  std::string dir = path::Join(root, "logs");
  if (ipc::checkOwnFolder(root)) return;
  if (!MkdirAll(dir, 0700) || ipc::checkOwnFolder(dir)) return;
  std::string file = path::Join(dir, "hook.log");
  if (Result<FileInfo> st = Lstat(file); st && st->IsRegular() && st->size >= kMaxHookLog) {
    std::string old = file + ".1";
    ::rename(file.c_str(), old.c_str());
  }
  Result<UniqueFd> fd = OpenFile(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::string line = Sprintf("%s agent=%s event=%s code=%s", start.UTC().FormatRFC3339Nano(), field(agent),
                             field(event), field(code));
  if (!details.empty()) line.append(" ").append(oneLine(details));
  line.push_back('\n');
  (void)WriteAll(fd->get(), line);
}

std::string normalizeCode(const Error& err) {
  if (Is(err, agents::ErrNoSessionID)) return "missing_session_id";
  if (Is(err, agents::ErrPayloadNotObject) || IsJSONError(err)) return "invalid_json";
  return "normalize_failed";
}

bool fromCursor(std::string_view payload) {
  Result<agents::Payload> p = agents::ParsePayload(payload);
  return p && p->Raw("cursor_version") != nullptr;
}

bool claudeMemObserver(std::string_view agent, const agents::EnvMap& env, std::string_view payload,
                       const agents::Event& ev) {
  if (agent != "claude") return false;
  if (Get(env, "CLAUDE_MEM_INTERNAL") == "1") return true;
  if (!Get(env, "KEPLO_TILE_ID").empty() && !agents::IsHeadlessEntrypoint(Get(env, "CLAUDE_CODE_ENTRYPOINT"))) {
    return false;
  }
  std::string cwd = ev.cwd.value_or("");
  std::string transcript = ev.transcriptPath.value_or("");
  std::string prompt;
  if (TrimSpace(cwd).empty()) prompt = StringMember(payload, "prompt");
  // The agent's own environment decides: HOME, else USERPROFILE, else the
  // password database.
  GetenvFunc getenv = [&env](std::string_view name) { return Get(env, name); };
  std::string home = Get(env, "HOME").empty() ? Get(env, "USERPROFILE") : std::string();
  if (home.empty()) home = HomeDir(getenv);
  std::string data_dir = claudemem::DataDir(home, getenv);
  return claudemem::Observer(data_dir, cwd, transcript, prompt);
}

bool dataFolderUsable(const std::string& root) {
  // The folder itself when it exists, else the nearest folder above it that
  // does: one of this user's, or a shared sticky folder such as /tmp where
  // whoever creates something owns it.
  for (std::string p = path::Clean(root);; p = path::Dir(p)) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      if (st.st_uid == ::geteuid()) return true;
      return p != path::Clean(root) && (st.st_mode & S_ISVTX) != 0;
    }
    if (errno != ENOENT || p == "/" || p == ".") return false;
  }
}

bool isPermissionRequest(std::string_view agent, std::string_view event) {
  return ((agent == "claude" || agent == "codex") && event == "PermissionRequest") ||
         (agent == "copilot" && event == "permissionRequest");
}

Outcome run(const Context& budget, const std::string& root, const std::string& agent, const std::string& event,
           const agents::EnvMap& env, int stdin_fd, Time start, bool& read_done) {
  Outcome r;
  auto fail = [&r](std::string code, std::string details = {}) {
    r.f = Failure{std::move(code), std::move(details)};
    return r;
  };
  auto skip = [&r] {
    r.skipped = true;
    return r;
  };
  agents::AdapterPtr adapter = agents::Lookup(agent);
  if (!adapter) return fail("unknown_agent");
  if (event.empty()) return fail("missing_event");

  std::string payload;
  switch (ReadInput(budget, stdin_fd, payload)) {
    case ReadOutcome::kTimedOut:
      return r;  // Run reports the end of the budget
    case ReadOutcome::kFailed:
      return fail("stdin_read_failed", Sprintf("bytes=%d", payload.size()));
    case ReadOutcome::kTooLarge:
      return fail("stdin_too_large", Sprintf("bytes>%d", kMaxPayload));
    case ReadOutcome::kDone:
      break;
  }
  read_done = true;

  // Skipped events leave no trace.
  if (agent != "cursor" && fromCursor(payload)) return skip();
  if (agent == "claude" && Get(env, "KEPLO_TILE_ID").empty() &&
      agents::IsHeadlessEntrypoint(Get(env, "CLAUDE_CODE_ENTRYPOINT"))) {
    return skip();
  }
  Result<agents::Event> ev = agents::Normalize(*adapter, event, payload, env, start);
  if (!ev) {
    if (Is(ev.error(), agents::ErrSubagentEvent) || Is(ev.error(), agents::ErrAssistantRun)) return skip();
    return fail(normalizeCode(ev.error()), Sprintf("bytes=%d", payload.size()));
  }
  if (claudeMemObserver(agent, env, payload, *ev)) return skip();

  if (std::optional<AgentProc> p = agentProcess(budget, agent, env, ::getppid(), procLoader())) {
    ev->agentPid = p->pid;
    if (p->startedAt > 0) ev->agentPidStartedAt = p->startedAt;
  }
  std::string line = ev->JSON();
  // The line passes the check the application makes of every line, live or
  // queued: one it would drop is reported here instead of vanishing there.
  if (Result<agents::Event> checked = ipc::DecodeEvent(line, start); !checked) {
    return fail("invalid_event", Sprintf("reason=%s line_bytes=%d", field(checked.error().message()), line.size()));
  }
  r.ev = std::move(*ev);
  if (!ipc::Send(budget, root, line, kDialTimeout, kExchangeTimeout)) {
    r.sent = true;
    r.raw = std::move(payload);
    return r;
  }
  // Not delivered live: always queued, within a bound of its own.
  auto [queue_ctx, end_queue] = WithTimeout(Background(), kQueueBound);
  Error queued = ipc::AppendPending(queue_ctx, root, line);
  end_queue();
  if (!queued) {
    r.queued = true;
    return r;
  }
  return fail("pending_write_failed",
              Sprintf("ipc_unavailable line_bytes=%d reason=%s", line.size(), field(queued.message())));
}

Afterwards afterRun(const Outcome& r, bool read_done, const Args& a, const agents::EnvMap& env) {
  Afterwards next;
  // What happened is logged, not when: only a run that ended with nothing
  // done (no event sent, queued or skipped, and no failure of its own) is
  // one that ran out of its budget.
  if (r.f) {
    next.log = r.f;
  } else if (!r.sent && !r.queued && !r.skipped) {
    next.log = Failure{read_done ? "deadline_exceeded" : "read_timeout", Sprintf("after_ms=%d", kBudget / kMillisecond)};
  }
  next.await = a.await && r.sent && r.ev && Get(env, "KEPLO_TILE_ID").empty() && !*r.ev->subagent &&
               isPermissionRequest(r.ev->agent, r.ev->nativeEvent);
  return next;
}

int Run(std::span<const std::string> args, int stdin_fd, int stdout_fd, const std::vector<std::string>& env_list) {
  std::string deferred;  // written when Run ends, whatever happens in between
  try {
    Time start = Now();
    Args a = parseArgs(args);
    if (a.agent == "agy") deferred = "{}";
    agents::EnvMap env = envMap(env_list);
    if (Get(env, "KEPLO_TEMPLATEFLOW").ends_with(":readOnly") && isPermissionRequest(a.agent, a.event)) {
      deferred = readOnlyDeny(a.agent);
      a.await = false;
    }
    if (a.agent != "grok" && !Get(env, "GROK_SESSION_ID").empty()) {
      (void)WriteAll(stdout_fd, deferred);
      return 0;
    }
    GetenvFunc getenv = [&env](std::string_view name) { return Get(env, name); };
    // A hook run under another user (root through sudo -E) must not leave
    // files the data folder's owner cannot use: then it writes nothing.
    Result<std::string> where = appdirs::RootPath(getenv);
    Result<std::string> root = Fail(Error::New("hook: data folder of another user"));
    if (where && dataFolderUsable(*where)) root = appdirs::RootWith(getenv);
    if (root) {
      auto [budget, end_budget] = WithTimeout(Background(), kBudget);
      bool read_done = false;
      Outcome r;
      try {
        r = run(budget, *root, a.agent, a.event, env, stdin_fd, start, read_done);
      } catch (...) {
        r = Outcome{};
        r.f = Failure{"panic", ""};
      }
      Afterwards next = afterRun(r, read_done, a, env);
      if (next.log) appendLog(*root, start, a.agent, a.event, next.log->code, next.log->details);
      end_budget();
      if (next.await) awaitDecision(*root, r.raw, stdout_fd, *r.ev);
    }
  } catch (...) {
    // A fault in the command itself still ends with 0.
  }
  (void)WriteAll(stdout_fd, deferred);
  return 0;
}

}  // namespace keplo::hookcmd

#include "agents/grok/process.h"

#include <cmath>
#include <map>
#include <utility>

#include "agents/grok/children.h"
#include "agents/grok/sessions.h"
#include "agents/launch.h"
#include "agents/reap.h"
#include "base/files.h"
#include "base/paths.h"
#include "json/record_codec.h"
#include "procscan/snapshot.h"

namespace keplo::agents::grok {

// "signals.json", as far as the live figures use it.
struct signals {
  std::optional<int64_t> contextTokensUsed;
  std::optional<int64_t> contextWindowTokens;
};
KEPLO_RECORD(signals, (), (contextTokensUsed, contextWindowTokens));
KEPLO_RECORD_CODEC(signals)

namespace {

constexpr size_t kActiveCap = 1 << 20;
constexpr size_t kSignalsCap = 64 << 10;

constexpr std::string_view kIDMembers[] = {"id", "sessionId", "session_id"};

// Flags whose next argument is their value.
// clang-format off
constexpr std::string_view kValueFlags[] = {
    "--add-dir", "--agent", "--agents", "--allow", "--allowedTools", "--allowed-tools", "--cwd", "--debug-file",
    "--deny", "--disallowedTools", "--disallowed-tools", "--json-schema", "--leader-socket", "-m", "--model",
    "--max-turns", "--output-format", "-p", "--single", "--permission-mode", "--prompt-file", "--prompt-json",
    "--reasoning-effort", "--effort", "--rules", "-s", "--session-id", "--sandbox", "--system-prompt-override",
    "--system-prompt", "--tools", "--worktree-ref", "--ref",
};
// Sub-commands that are not sessions.
constexpr std::string_view kNonSession[] = {
    "agent", "clone", "completions", "cursor-worker", "dashboard", "doctor", "du", "disk-usage", "export", "help",
    "inspect", "leader", "login", "logout", "mcp", "memory", "models", "plugin", "sessions", "setup", "trace",
    "update", "usage", "version", "v", "worker", "worktree", "wrap", "config", "hook",
};
// clang-format on
constexpr std::string_view kOneShot[] = {"-p", "--single", "--prompt-file", "--prompt-json", "--output-format",
                                         "--json-schema"};

template <size_t N>
bool oneOf(std::string_view s, const std::string_view (&list)[N]) {
  for (std::string_view x : list) {
    if (x == s) return true;
  }
  return false;
}

std::optional<json::Value> readList(const std::string& root) {
  if (root.empty()) return std::nullopt;
  Result<std::string> data = ReadFileBounded(path::Join(root, "active_sessions.json"), kActiveCap);
  if (!data) return std::nullopt;
  Result<json::Value> v = json::Parse(*data);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

int recordPID(const json::Value& record) {
  if (!record.is_object()) return 0;
  for (std::string_view name : {"pid", "processId", "process_id"}) {
    auto it = record.find(std::string(name));
    if (it == record.end() || !it->is_number()) continue;
    const double v = it->get<double>();
    if (!(v > 0) || !(v < 2147483648.0)) continue;
    const int pid = static_cast<int>(std::trunc(v));
    if (pid > 0) return pid;
  }
  return 0;
}

std::optional<sessionHit> findSession(const json::Value& root, std::string_view id) {
  // Depth-first in element order: children are pushed last to first.
  std::vector<const json::Value*> stack{&root};
  const std::string key(id);
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      if (v->get_ref<const std::string&>() == id) return sessionHit{};
    } else if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      if (auto it = v->find(key); it != v->end()) return sessionHit{.record = &*it};
      for (std::string_view m : kIDMembers) {
        auto it = v->find(std::string(m));
        if (it != v->end() && it->is_string() && it->get_ref<const std::string&>() == id) return sessionHit{.record = v};
      }
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.push_back(&*it);
    }
  }
  return std::nullopt;
}

std::string sessionByPID(const json::Value& root, std::string_view name, int pid) {
  if (pid <= 0) return "";
  std::vector<std::pair<const json::Value*, std::string>> stack{{&root, std::string(name)}};
  while (!stack.empty()) {
    auto [v, member] = std::move(stack.back());
    stack.pop_back();
    if (v->is_array()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) stack.emplace_back(&*it, "");
      continue;
    }
    if (!v->is_object()) continue;
    if (recordPID(*v) == pid) {
      for (std::string_view m : kIDMembers) {
        auto it = v->find(std::string(m));
        if (it != v->end() && it->is_string() && !ValidateSessionID(it->get_ref<const std::string&>())) {
          return it->get<std::string>();
        }
      }
      if (!member.empty() && !ValidateSessionID(member)) return member;
    }
    std::vector<std::pair<const json::Value*, std::string>> kids;
    for (auto it = v->begin(); it != v->end(); ++it) kids.emplace_back(&*it, it.key());
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
  }
  return "";
}

LivenessResult activeLiveness(const Context& ctx, const std::string& root, std::string_view id) {
  if (id.empty()) return {};
  std::optional<json::Value> list = readList(root);
  if (!list) return {};
  std::optional<sessionHit> hit = findSession(*list, id);
  if (!hit) return {.State = std::string(kLivenessDead), .Source = std::string(kSourceActive)};
  if (const int pid = hit->record != nullptr ? recordPID(*hit->record) : 0; pid > 0) {
    LivenessState state = PIDState(ctx, pid, 0);
    if (state == kLivenessUnknown) return {};
    return {.State = std::move(state), .Source = std::string(kSourceActive), .PID = pid};
  }
  return {.State = std::string(kLivenessAlive), .Source = std::string(kSourceActive)};
}

std::string activeSessionOf(const std::string& root, int pid) {
  std::optional<json::Value> list = readList(root);
  if (!list) return "";
  return sessionByPID(*list, "", pid);
}

std::optional<LiveFigures> liveFiguresIn(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  Result<UniqueFd> fd = OpenRegular(path::Join(dir, "signals.json"));
  if (!fd) return std::nullopt;
  Result<FileInfo> st = Fstat(fd->get());
  if (!st) return std::nullopt;
  std::string buf(kSignalsCap, '\0');
  Result<size_t> n = ReadAt(fd->get(), buf, 0);
  if (!n) return std::nullopt;
  buf.resize(*n);
  Result<signals> s = json::FromJson<signals>(buf);
  if (!s || !s->contextWindowTokens || *s->contextWindowTokens <= 0) return std::nullopt;
  LiveFigures f{.ContextSize = *s->contextWindowTokens, .At = st->mtime};
  if (s->contextTokensUsed && *s->contextTokensUsed >= 0) {
    const double pct = static_cast<double>(*s->contextTokensUsed) * 100 / static_cast<double>(*s->contextWindowTokens);
    f.ContextUsedPct = std::min(pct, 100.0);
  }
  return f;
}

std::string command(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return "";
    if (oneOf(a, kValueFlags)) {
      ++i;
      continue;
    }
    if (a.starts_with("-") || a.empty()) continue;
    return a;
  }
  return "";
}

std::optional<std::vector<std::string>> sessionArgs(const procscan::ProcessInfo& p) {
  if (!p.Exe.empty() && procscan::Base(p.Exe) != "grok") return std::nullopt;
  std::vector<std::string> args;
  if (p.Args.size() > 1) args.assign(p.Args.begin() + 1, p.Args.end());
  if (procscan::ShortLived(args, {})) return std::nullopt;
  if (oneOf(command(args), kNonSession)) return std::nullopt;
  return args;
}

std::optional<procscan::MatchResult> matchProcess(const procscan::ProcessInfo& p) {
  std::optional<std::vector<std::string>> args = sessionArgs(p);
  if (!args) return std::nullopt;
  for (const std::string& a : *args) {
    if (a == "--") break;
    for (std::string_view flag : kOneShot) {
      if (a == flag || (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=')) return std::nullopt;
    }
  }
  procscan::MatchResult m;
  m.Cwd = procscan::FlagValue(*args, {"--cwd"}).value_or("");
  m.SessionID = procscan::SessionID(procscan::FlagValue(*args, {"-r", "--resume", "-s", "--session-id"}).value_or(""));
  return m;
}

std::optional<std::string> sessionForProcess(const Context& ctx, const std::string& root, const procscan::Query& q) {
  if (root.empty()) return std::nullopt;
  if (!q.Storage) {
    if (!q.Match.SessionID.empty()) return q.Match.SessionID;
    std::string id = activeSessionOf(root, q.Process.PID);
    if (id.empty()) return std::nullopt;
    return id;
  }
  if (q.Process.Cwd.empty()) return std::nullopt;
  const std::string sessions = path::Join(root, "sessions");
  Result<std::vector<DirEntry>> projects = ReadDir(sessions);
  if (!projects) return std::nullopt;
  const std::string cwd = path::Clean(q.Process.Cwd);
  const Time floor = q.Process.CreateTime > 0 ? Time::FromUnixMilli(q.Process.CreateTime - 2000) : Time();
  const std::map<std::string, std::string> kids = childSessions(root);
  std::vector<procscan::Candidate> candidates;
  for (const DirEntry& project : *projects) {
    Result<std::string> decoded = pathUnescape(project.name);
    if (!decoded || !SamePath(*decoded, cwd)) continue;
    const std::string pdir = path::Join(sessions, project.name);
    Result<std::vector<DirEntry>> entries = ReadDir(pdir);
    if (!entries) continue;
    for (const DirEntry& e : *entries) {
      if (ctx.Err()) break;
      if (ValidateSessionID(e.name) || kids.contains(e.name)) continue;
      const std::string dir = path::Join(pdir, e.name);
      Result<FileInfo> st = Stat(dir);
      if (!st || !st->IsDir()) continue;
      const std::string files[] = {path::Join(dir, "summary.json"), path::Join(dir, "updates.jsonl"),
                                   path::Join(dir, "signals.json")};
      const Time mod = procscan::NewestMod(files);
      if (mod.IsZero() || (!floor.IsZero() && mod < floor)) continue;
      procscan::Candidate c{.NativeID = e.name, .Modified = mod};
      if (summaryRead r = parseSummary(files[0]); r.session) {
        c.NativeID = r.session->NativeID;
        c.Created = r.session->StartedAt;
      }
      candidates.push_back(std::move(c));
    }
  }
  return procscan::Pick(candidates, q);
}

}  // namespace keplo::agents::grok

// Step logs: which of the two logs is current, the step record and its loose
// readers, the first step's time, and the call source over a step log.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "agents/agy/adapter.h"
#include "agents/agy/store.h"
#include "agents/filelookup.h"
#include "agents/previewcache.h"
#include "agents/toolcall.h"
#include "agents/times.h"
#include "base/paths.h"
#include "base/text.h"
#include "json/scan.h"

namespace keplo::agents::agy {

namespace {

// The raw value of the last member named exactly name; "" when absent.
std::string_view member(const std::vector<json::Member>& ms, std::string_view name) {
  std::string_view out;
  for (const json::Member& m : ms) {
    Result<std::string> key = json::Unquote(m.key.text);
    if (key && *key == name) out = m.value.text;
  }
  return out;
}

// The raw value of a member as Go's decoder finds a field: an exact name
// first, else one equal ignoring letter case; the last of each kind wins.
std::string_view memberFold(const std::vector<json::Member>& ms, std::string_view name) {
  std::string_view exact;
  std::string_view folded;
  bool have_exact = false;
  for (const json::Member& m : ms) {
    Result<std::string> key = json::Unquote(m.key.text);
    if (!key) continue;
    if (*key == name) {
      exact = m.value.text;
      have_exact = true;
    } else if (EqualFold(*key, name)) {
      folded = m.value.text;
    }
  }
  return have_exact ? exact : folded;
}

// The members of a line that is one JSON object.
Result<std::vector<json::Member>> objectMembers(std::string_view text) {
  Result<json::Span> v = json::ScanValue(text);
  if (!v || v->kind != json::Kind::kObject) return Fail(Error::New("not a JSON object"));
  return json::Members(text);
}

std::string stripPrefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// A Go text value: a JSON string, or null/absent as "". Anything else is a
// type error.
std::optional<std::string> goText(std::string_view raw) {
  if (raw.empty() || raw == "null") return std::string();
  if (raw.front() != '"') return std::nullopt;
  Result<std::string> s = json::Unquote(raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Last-index cache.
struct IndexEntry {
  int64_t size = 0;
  Time mtime;
  int64_t index = 0;
  bool found = false;
};
std::mutex g_index_mu;
std::unordered_map<std::string, IndexEntry>* g_index = new std::unordered_map<std::string, IndexEntry>();

// First-step cache.
std::mutex g_first_mu;
std::unordered_map<std::string, Time>* g_first = new std::unordered_map<std::string, Time>();

constexpr int64_t kFirstLineMax = 1 << 20;

// The first line of a file when it is at most 1 MiB; none otherwise.
std::optional<std::string> firstLine(const std::string& path) {
  Result<UniqueFd> fd = OpenRegular(path);
  if (!fd) return std::nullopt;
  std::string buf(static_cast<size_t>(kFirstLineMax) + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd->get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (std::string_view(buf.data(), got).find('\n') != std::string_view::npos) break;
  }
  std::string_view data(buf.data(), got);
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) {
    if (got > static_cast<size_t>(kFirstLineMax)) return std::nullopt;  // longer than the limit
    nl = got;
  }
  if (nl > static_cast<size_t>(kFirstLineMax)) return std::nullopt;
  std::string_view line = data.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() && got == 0) return std::nullopt;
  return std::string(line);
}

}  // namespace

std::string jsonString(std::string_view raw) {
  raw = TrimSpace(raw);
  if (raw.empty() || raw.front() != '"') return {};
  Result<std::string> s = json::Unquote(raw);
  return s ? std::move(*s) : std::string();
}

std::optional<int64_t> jsonInt(std::string_view raw) {
  raw = TrimSpace(raw);
  if (raw.empty() || raw == "null") return std::nullopt;
  std::string text;
  if (raw.front() == '"') {
    Result<std::string> s = json::Unquote(raw);
    if (!s) return std::nullopt;
    text = std::move(*s);
  } else {
    text = std::string(raw);
  }
  std::string_view t = text;
  if (t.size() > 1 && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec == std::errc() && p == t.data() + t.size()) return n;
  double f = 0;
  auto [fp, fec] = std::from_chars(t.data(), t.data() + t.size(), f);
  if (fec != std::errc() || fp != t.data() + t.size() || !std::isfinite(f)) return std::nullopt;
  f = std::trunc(f);
  // Only values that fit: the cast of anything else is undefined.
  if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(f);
}

std::optional<std::string> jsonObject(std::string_view raw) {
  raw = TrimSpace(raw);
  std::string text;
  if (!raw.empty() && raw.front() == '"') {
    Result<std::string> s = json::Unquote(raw);
    if (!s) return std::nullopt;
    text = std::string(TrimSpace(*s));
  } else {
    text = std::string(raw);
  }
  if (text.empty() || text.front() != '{' || !json::Valid(text)) return std::nullopt;
  return text;
}

Result<Step> decodeStep(std::string_view line) {
  Result<std::vector<json::Member>> ms = objectMembers(line);
  if (!ms) return Fail(ms.error());
  Step s;
  s.StepIndex = jsonInt(member(*ms, "step_index")).value_or(0);
  s.Type = stripPrefix(jsonString(member(*ms, "type")), "CORTEX_STEP_TYPE_");
  s.Status = stripPrefix(jsonString(member(*ms, "status")), "CORTEX_STEP_STATUS_");
  s.Content = jsonString(member(*ms, "content"));
  s.Thinking = jsonString(member(*ms, "thinking"));
  s.CreatedAt = jsonString(member(*ms, "created_at"));
  s.ExitCode = jsonInt(member(*ms, "exit_code"));
  std::string_view calls = member(*ms, "tool_calls");
  if (!calls.empty() && calls.front() == '[') {
    Result<std::vector<json::Span>> els = json::Elements(calls);
    for (const json::Span& e : els ? *els : std::vector<json::Span>{}) {
      if (e.kind != json::Kind::kObject) continue;
      Result<std::vector<json::Member>> cm = json::Members(e.text);
      if (!cm) continue;
      s.ToolCalls.push_back({.Name = jsonString(member(*cm, "name")), .Args = jsonObject(member(*cm, "args"))});
    }
  }
  return s;
}

std::optional<int64_t> lastStepIndex(const std::string& path, const FileInfo& fi) {
  {
    std::lock_guard lock(g_index_mu);
    auto it = g_index->find(path);
    if (it != g_index->end() && it->second.size == fi.size && it->second.mtime == fi.mtime) {
      return it->second.found ? std::optional<int64_t>(it->second.index) : std::nullopt;
    }
  }
  std::optional<int64_t> found;
  for (int64_t window = 64 << 10; window <= (4 << 20); window *= 4) {
    TailRead r = tailJSONL(path, window, [&](std::string_view line) {
      if (line.find("\"step_index\"") == std::string_view::npos) return;
      Result<std::vector<json::Member>> ms = objectMembers(line);
      if (!ms) return;
      if (std::optional<int64_t> n = jsonInt(member(*ms, "step_index"))) found = n;
    });
    if (found || r.whole || r.err) break;
  }
  std::lock_guard lock(g_index_mu);
  if (g_index->size() >= 256) g_index->clear();
  (*g_index)[path] = IndexEntry{.size = fi.size, .mtime = fi.mtime, .index = found.value_or(0), .found = found.has_value()};
  return found;
}

std::string stepLogIn(std::string_view logs_dir) {
  if (logs_dir.empty()) return {};
  const std::string full = path::Join(logs_dir, kFullLog);
  const std::string plain = path::Join(logs_dir, kPlainLog);
  Result<FileInfo> f = Stat(full);
  Result<FileInfo> p = Stat(plain);
  const bool has_f = f && f->IsRegular();
  const bool has_p = p && p->IsRegular();
  if (!has_f && !has_p) return {};
  if (!has_p) return full;
  if (!has_f) return plain;
  std::optional<int64_t> fi = lastStepIndex(full, *f);
  std::optional<int64_t> pi = lastStepIndex(plain, *p);
  if (fi && pi) return *pi > *fi ? plain : full;
  if (!fi && pi && f->size == 0) return plain;
  return p->mtime.Sub(f->mtime) > std::chrono::seconds(60) ? plain : full;
}

std::string logsDir(std::string_view root, std::string_view id) {
  if (root.empty()) return {};
  return path::Join(root, "brain", id, ".system_generated", "logs");
}

std::string stepLog(std::string_view root, std::string_view id) {
  if (!SafeID(id)) return {};
  return stepLogIn(logsDir(root, id));
}

Time firstStep(std::string_view root, std::string_view id) {
  const std::string log = stepLog(root, id);
  if (log.empty()) return Time();
  {
    std::lock_guard lock(g_first_mu);
    auto it = g_first->find(log);
    if (it != g_first->end()) return it->second;
  }
  std::optional<std::string> line = firstLine(log);
  if (!line) return Time();
  Result<std::vector<json::Member>> ms = objectMembers(*line);
  if (!ms) return Time();
  std::optional<std::string> created = goText(memberFold(*ms, "created_at"));
  if (!created) return Time();
  Time t = ParseTime(*created);
  if (t.IsZero()) return t;
  std::lock_guard lock(g_first_mu);
  (*g_first)[log] = t;
  return t;
}

namespace {

// One line of a step log as the call source decodes it: Go's rules (names
// matched ignoring case, a wrong type fails the line).
void parseCallStep(std::string_view line, CallRecorder& rec) {
  if (line.find("\"tool_calls\"") == std::string_view::npos) return;
  Result<std::vector<json::Member>> ms = objectMembers(line);
  if (!ms) return;
  std::optional<std::string> created = goText(memberFold(*ms, "created_at"));
  if (!created) return;
  std::string_view calls = memberFold(*ms, "tool_calls");
  std::vector<json::Span> els;
  if (!calls.empty() && calls != "null") {
    if (calls.front() != '[') return;
    Result<std::vector<json::Span>> got = json::Elements(calls);
    if (!got) return;
    els = std::move(*got);
  }
  struct Call {
    std::string name;
    std::string args;
  };
  std::vector<Call> list;
  for (const json::Span& e : els) {
    if (e.kind == json::Kind::kNull) {
      list.push_back({});
      continue;
    }
    if (e.kind != json::Kind::kObject) return;
    Result<std::vector<json::Member>> cm = json::Members(e.text);
    if (!cm) return;
    std::optional<std::string> name = goText(memberFold(*cm, "name"));
    if (!name) return;
    std::string_view args = memberFold(*cm, "args");
    list.push_back({std::move(*name), std::string(args)});
  }
  const Time at = ParseTime(*created);
  for (Call& c : list) {
    CallEvent ev{.Name = c.name, .Input = c.args, .At = at};
    if (c.name == "call_mcp_tool") {
      if (c.args.empty() || c.args.front() != '{') continue;
      Result<std::vector<json::Member>> am = json::Members(c.args);
      if (!am) continue;
      std::optional<std::string> server = goText(memberFold(*am, "ServerName"));
      std::optional<std::string> tool = goText(memberFold(*am, "ToolName"));
      if (!server || !tool || server->empty() || tool->empty()) continue;
      ev.Server = std::move(*server);
      ev.Tool = std::move(*tool);
      ev.Input = std::string(memberFold(*am, "Arguments"));
    }
    rec.Call(ev);
  }
}

}  // namespace

CallSourceRef Adapter::CallSource(const KnownSession& s) const {
  std::string file = stepLog(DataRoot(), s.NativeID);
  if (file.empty() && !s.TranscriptPath.empty()) {
    Result<FileInfo> fi = Stat(s.TranscriptPath);
    if (fi && fi->IsRegular()) file = s.TranscriptPath;
  }
  if (file.empty()) return {};
  return {.Files = {AuditFile{.Path = file}}, .Reader = parseCallStep};
}

}  // namespace keplo::agents::agy

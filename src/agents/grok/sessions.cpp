#include "agents/grok/sessions.h"

#include "agents/filelookup.h"
#include "agents/grok/children.h"
#include "agents/times.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "json/record_codec.h"

namespace keplo::agents::grok {

// "summary.json".
struct summaryInfo {
  std::string id;
  std::string cwd;
};
KEPLO_RECORD(summaryInfo, (), (id, cwd));
KEPLO_RECORD_CODEC(summaryInfo)

struct summary {
  summaryInfo info;
  std::string generated_title;
  std::string created_at;
  std::string updated_at;
  std::string last_active_at;
  std::string current_model_id;
};
KEPLO_RECORD(summary, (), (info, generated_title, created_at, updated_at, last_active_at, current_model_id));
KEPLO_RECORD_CODEC(summary)

// "usage.json": the four counts of a session, a turn or one model in it.
struct usageCounts {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cachedReadTokens = 0;
  int64_t cacheCreationTokens = 0;
};
KEPLO_RECORD(usageCounts, (), (inputTokens, outputTokens, cachedReadTokens, cacheCreationTokens));
KEPLO_RECORD_CODEC(usageCounts)

struct usageSession : usageCounts {
  std::optional<int64_t> costUsdTicks;
  std::string primaryModelId;
};
KEPLO_RECORD(usageSession, (usageCounts), (costUsdTicks, primaryModelId));
KEPLO_RECORD_CODEC(usageSession)

struct usageTurn : usageCounts {
  int64_t turnNumber = 0;
  std::string endedAt;
  std::string primaryModelId;
  json::Map<std::string, usageCounts> modelUsage;
};
KEPLO_RECORD(usageTurn, (usageCounts), (turnNumber, endedAt, primaryModelId, modelUsage));
KEPLO_RECORD_CODEC(usageTurn)

struct usageFile {
  std::string sessionId;
  usageSession session;
  json::List<usageTurn> turns;
};
KEPLO_RECORD(usageFile, (), (sessionId, session, turns));
KEPLO_RECORD_CODEC(usageFile)

namespace {

constexpr size_t kSummaryCap = 4 << 20;
constexpr size_t kCwdCap = 64 << 10;
// The usage file grows by one record per turn; far below this in practice.
constexpr size_t kUsageCap = 64 << 20;

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Input less cached reads, never below 0.
int64_t freshInput(int64_t input, int64_t cached) { return input > cached ? input - cached : 0; }

UsageMessage turnMessage(std::string_view session_id, const usageTurn& t, Time at, const std::string& model,
                         const usageCounts& c) {
  return UsageMessage{
      .ID = Sprintf("%s:turn:%d:%s", session_id, t.turnNumber, model),
      .At = at,
      .Input = freshInput(c.inputTokens, c.cachedReadTokens),
      .Output = c.outputTokens,
      .CacheRead = c.cachedReadTokens,
      .CacheWrite = c.cacheCreationTokens,
      .Model = model,
  };
}

std::vector<UsageMessage> turnMessages(const usageFile& f, std::string_view session_id) {
  std::vector<UsageMessage> out;
  for (const usageTurn& t : f.turns.items()) {
    const Time at = ParseTime(t.endedAt);
    if (at.IsZero()) continue;
    if (!t.modelUsage.items().empty()) {
      for (const auto& [model, counts] : t.modelUsage.items()) out.push_back(turnMessage(session_id, t, at, model, counts));
    } else {
      out.push_back(turnMessage(session_id, t, at, t.primaryModelId, t));
    }
  }
  return out;
}

UsageReport noUsage() { return UsageReport{.Kind = std::string(kUsageNone)}; }

}  // namespace

Result<std::string> pathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int hi = i + 2 < s.size() ? unhex(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape %q", s.substr(i, 3)));
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

bool fileExists(const std::string& path) {
  Result<FileInfo> st = Stat(path);
  return st && !st->IsDir();
}

std::string cwdFromDisk(const std::string& session_dir) {
  if (Result<std::string> data = ReadFileBounded(path::Join(session_dir, ".cwd"), kCwdCap)) {
    if (std::string_view cwd = TrimSpace(*data); !cwd.empty()) return std::string(cwd);
  }
  Result<std::string> decoded = pathUnescape(path::Base(path::Dir(session_dir)));
  return decoded ? std::move(*decoded) : std::string();
}

summaryRead parseSummary(const std::string& path) {
  summaryRead out;
  Result<std::string> data = ReadFileBounded(path, kSummaryCap);
  if (!data) {
    out.warnings.push_back({.Path = path, .Reason = data.error().message()});
    return out;
  }
  Result<summary> sum = json::FromJson<summary>(*data);
  if (!sum) {
    out.warnings.push_back({.Path = path, .Reason = "invalid JSON: " + sum.error().message()});
    return out;
  }
  const std::string dir = path::Dir(path);
  DiscoveredSession s{.Agent = "grok"};
  s.NativeID = sum->info.id.empty() ? path::Base(dir) : sum->info.id;
  s.Cwd = sum->info.cwd.empty() ? cwdFromDisk(dir) : sum->info.cwd;
  s.Title = sum->generated_title;
  s.Model = sum->current_model_id;
  if (const std::string t = path::Join(dir, "updates.jsonl"); fileExists(t)) s.TranscriptPath = t;
  for (const std::string* text : {&sum->created_at, &sum->updated_at, &sum->last_active_at}) {
    ExpandTimes(s.StartedAt, s.LastActivityAt, ParseTime(*text));
  }
  out.session = std::move(s);
  return out;
}

Result<DiscoverResult> discoverIn(const Context& ctx, const std::string& root, Time since) {
  DiscoverResult out;
  if (root.empty()) return out;
  const std::vector<std::string> files = Glob(GlobEscape(root) + "/sessions/*/*/summary.json");
  const std::map<std::string, std::string> kids = childSessions(root);
  for (const std::string& file : files) {
    if (Error err = ctx.Err()) {
      out.Err = err;
      return out;
    }
    if (WrittenBefore(since, {file})) continue;
    summaryRead r = parseSummary(file);
    out.Warnings.insert(out.Warnings.end(), r.warnings.begin(), r.warnings.end());
    if (!r.session || kids.contains(r.session->NativeID)) continue;
    if (KeepSince(since, *r.session)) out.Sessions.push_back(std::move(*r.session));
  }
  SortSessions(out.Sessions);
  return out;
}

Result<UsageReport> usageIn(const std::string& root, std::string_view native_id) {
  if (!SafeID(native_id)) return Fail(Errorf("grok %q: %w", native_id, ErrSessionFilesNotFound));
  const std::string base = root.empty() ? std::string() : GlobEscape(root) + "/sessions/*/" + std::string(native_id);
  const std::vector<std::string> files = base.empty() ? std::vector<std::string>{} : Glob(base + "/usage.json");
  if (files.empty()) {
    if (base.empty() || Glob(base).empty()) return Fail(Errorf("grok %s: %w", native_id, ErrSessionFilesNotFound));
    return noUsage();
  }
  Result<std::string> data = ReadFileBounded(files.front(), kUsageCap);
  if (!data) {
    if (IsNotExist(data.error())) return noUsage();
    return Fail(data.error());
  }
  Result<usageFile> f = json::FromJson<usageFile>(*data);
  if (!f) return Fail(Errorf("grok %s: usage.json: %w", native_id, f.error()));
  const usageSession& s = f->session;
  UsageReport rep{
      .Kind = std::string(kUsageExact),
      .Model = s.primaryModelId,
      .InputTokens = freshInput(s.inputTokens, s.cachedReadTokens),
      .OutputTokens = s.outputTokens,
      .CacheReadTokens = s.cachedReadTokens,
      .CacheWriteTokens = s.cacheCreationTokens,
  };
  if (s.costUsdTicks) rep.CostUSDMicros = *s.costUsdTicks / 10000;
  rep.Messages = turnMessages(*f, native_id);
  return rep;
}

}  // namespace keplo::agents::grok

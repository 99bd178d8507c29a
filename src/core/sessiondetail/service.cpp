#include "core/sessiondetail/service.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "agents/capabilities.h"
#include "agents/paging.h"
#include "agents/risk/risk.h"
#include "agents/risk_redact.h"
#include "base/format.h"
#include "base/logtoken.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "core/contract/sessions.h"
#include "core/pageerr/errors.h"
#include "json/record_codec.h"
#include "store/store.h"

namespace keplo::core::sessiondetail {

KEPLO_RECORD_CODEC(ToolUsage)
KEPLO_RECORD_CODEC(RiskyOperation)
KEPLO_RECORD_CODEC(RiskCounts)
KEPLO_RECORD_CODEC(SessionTools)
KEPLO_RECORD_CODEC(PreviewTool)
KEPLO_RECORD_CODEC(PreviewCompact)
KEPLO_RECORD_CODEC(PreviewKeyword)
KEPLO_RECORD_CODEC(PreviewResult)
KEPLO_RECORD_CODEC(PreviewAction)
KEPLO_RECORD_CODEC(PreviewEntryView)
KEPLO_RECORD_CODEC(TranscriptPageView)
KEPLO_RECORD_CODEC(TabCounts)

namespace {

namespace audit = agents::audit;
namespace code = contract::code;

// UTC, RFC 3339 with up to nine fraction digits; null for the zero time.
std::optional<std::string> detailTime(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t.UTC().FormatRFC3339Nano();
}

// The first n code points and "…" when s has more than limit code points.
std::string detailCut(std::string_view s, size_t limit, size_t keep) {
  if (RuneCount(s) <= limit) return std::string(s);
  std::string out;
  std::string_view rest = s;
  for (size_t i = 0; i < keep && !rest.empty(); ++i) {
    DecodedRune r = DecodeRune(rest);
    out.append(rest.substr(0, r.width));
    rest.remove_prefix(r.width);
  }
  return out + "…";
}

std::string occurrenceKey(const audit::RiskOp& op) {
  std::string k = op.RuleID;
  k.push_back('\0');
  k += op.Severity.str();
  k.push_back('\0');
  k += op.Target;
  k.push_back('\0');
  k += op.Escalated ? "true" : "false";
  k.push_back('\0');
  k += op.SubagentID.empty() ? "false" : "true";
  return k;
}

std::map<std::string, std::vector<std::string>> occurrences(const std::vector<audit::RiskOp>& ops) {
  std::map<std::string, std::vector<std::string>> out;
  for (const audit::RiskOp& op : ops) {
    if (op.At.IsZero()) continue;
    std::vector<std::string>& times = out[occurrenceKey(op)];
    if (times.size() < kOccurrencesKept) times.push_back(*detailTime(op.At));
  }
  return out;
}

RiskyOperation riskyView(const audit::RiskOp& op) {
  RiskyOperation r;
  r.id = op.CallID + ":" + op.RuleID;
  r.ruleId = op.RuleID;
  if (std::optional<agents::risk::RiskRule> rule = agents::risk::RiskRuleByID(op.RuleID)) {
    r.label = std::string(rule->Label);
    r.category = std::string(rule->Category);
    r.why = std::string(rule->Why);
  }
  r.severity = op.Severity.str();
  r.escalated = op.Escalated;
  r.tool = op.Tool;
  r.server = op.Server;
  r.summary = op.Summary;
  r.target = op.Target;
  r.command = op.Command;
  r.at = detailTime(op.At);
  r.status = op.Status.str();
  r.subagentId = op.SubagentID;
  return r;
}

PreviewEntryView entryView(const agents::PreviewEntry& e) {
  PreviewEntryView v;
  v.role = e.Role.str();
  v.text = e.Text;
  v.at = detailTime(e.At);
  if (e.Tool) {
    v.tool = PreviewTool{.name = e.Tool->Name,
                         .target = e.Tool->Target,
                         .status = e.Tool->Status.str(),
                         .added = e.Tool->Added,
                         .removed = e.Tool->Removed,
                         .patch = e.Tool->Patch,
                         .count = e.Tool->Count};
  }
  v.images = e.Images;
  v.imageRef = e.ImageRef;
  v.textRef = e.TextRef;
  if (e.Compact) {
    v.compact = PreviewCompact{.running = e.Compact->Running,
                               .trigger = e.Compact->Trigger,
                               .before = e.Compact->Before,
                               .after = e.Compact->After,
                               .durationMs = e.Compact->DurationMs,
                               .estimateMs = e.Compact->EstimateMs};
  }
  for (const agents::PromptKeyword& k : e.Keywords) {
    v.keywords.push_back(PreviewKeyword{.word = k.Word, .label = k.Label, .detail = k.Detail});
  }
  v.slash = e.Slash;
  if (e.Result) v.result = PreviewResult{.code = e.Result->Code, .value = e.Result->Value, .label = e.Result->Label};
  if (e.Action) {
    v.action = PreviewAction{
        .code = e.Action->Code, .command = e.Action->Command, .value = e.Action->Value, .label = e.Action->Label};
  }
  return v;
}

}  // namespace

Service::Service(Neighbours n) : n_(std::move(n)) {}

Time Service::now() const { return n_.clock ? n_.clock->Now() : RealClock::Shared()->Now(); }

void Service::logf(std::string_view line) const {
  if (n_.log) n_.log(line);
}

// ---- Tool-use audit

Service::audited Service::auditFor(const Context& ctx, const store::Session& s) {
  audited out;
  out.known = n_.known(ctx, s);
  agents::AdapterPtr ad = n_.adapter ? n_.adapter(s.Agent) : nullptr;
  const auto* src = ad ? agents::AsCap<agents::AuditSourcer>(ad).get() : nullptr;
  if (src == nullptr) return out;
  agents::AuditSourceRef ref = src->AuditSource(out.known);
  std::string home = n_.home ? n_.home() : std::string();
  out.report = audit_.Read(ref.Files, ref.Reader, agents::risk::RiskEnv{.Cwd = out.known.Cwd, .Home = home});
  out.supported = true;
  return out;
}

std::vector<audit::RiskOp> Service::outsideWrites(std::string_view session_id, const std::vector<audit::FileWrite>& writes,
                                                  const agents::KnownSession& k) {
  std::vector<audit::RiskOp> out;
  std::optional<agents::risk::RiskRule> rule = agents::risk::RiskRuleByID("fs.outside_write");
  if (!rule) return out;
  std::vector<std::string> roots;
  if (!k.Cwd.empty()) roots.push_back(k.Cwd);
  if (n_.primaryRoots) {
    for (const std::string& r : n_.primaryRoots(session_id)) {
      if (!r.empty()) roots.push_back(path::Clean(r));
    }
  }
  if (roots.empty()) return out;
  std::string home = n_.home ? n_.home() : std::string();
  std::vector<std::string> ignored;
  std::optional<std::string> tmpdir = n_.getenv ? n_.getenv("TMPDIR") : std::nullopt;
  std::string tmp = path::Clean(tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp");
  ignored.push_back(tmp);
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(tmp, ec);
  if (!ec) ignored.push_back(real.string());
  for (const char* p : {"/tmp", "/private/tmp", "/var/folders", "/private/var/folders"}) ignored.emplace_back(p);
  ignored.push_back(path::Join(n_.dataDir, "attachments"));
  if (!home.empty()) ignored.push_back(path::Join(home, ".claude", "plans"));

  std::set<std::string, std::less<>> seen;
  for (const audit::FileWrite& w : writes) {
    if (w.Path.empty() || seen.contains(w.CallID)) continue;
    auto under = [&](const std::vector<std::string>& list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const std::string& root) { return agents::risk::inside(root, w.Path); });
    };
    if (under(roots) || under(ignored)) continue;
    seen.insert(w.CallID);
    std::string shown = agents::risk::displayPath(w.Path, k.Cwd, home);
    audit::RiskOp op;
    op.CallID = w.CallID;
    op.RuleID = std::string(rule->RuleID);
    op.Tool = w.Tool;
    op.Summary = detailCut(w.Tool + " " + shown, 160, 159);
    op.Target = detailCut(shown, 120, 119);
    op.Command = agents::RiskCommand(shown);
    op.SubagentID = w.SubagentID;
    op.Severity = agents::risk::RiskSeverity(std::string(rule->Severity));
    op.At = w.At;
    op.Status = w.Status;
    out.push_back(std::move(op));
  }
  return out;
}

Result<SessionTools> Service::ListSessionTools(const Context& ctx, std::string_view session_id) {
  Result<store::Session> s = n_.store->Sessions.Get(ctx, session_id);
  if (!s) return Fail(n_.pageError ? n_.pageError(s.error()) : s.error());
  SessionTools out;
  out.sessionId = s->ID;
  out.agent = s->Agent;
  out.scannedAt = now().UTC().FormatRFC3339Nano();
  audited a = auditFor(ctx, *s);
  if (!a.supported) return out;
  out.supported = true;
  out.distinctTools = static_cast<int64_t>(a.report.Tools.size());
  for (const audit::ToolStat& t : a.report.Tools) out.failedCalls += t.Errors;
  out.totalCalls = a.report.TotalCalls;
  for (size_t i = 0; i < a.report.Tools.size() && i < kToolsShown; ++i) {
    const audit::ToolStat& t = a.report.Tools.items()[i];
    out.tools.push_back(
        ToolUsage{.name = t.Name, .server = t.Server, .count = t.Count, .errors = t.Errors, .lastAt = detailTime(t.LastAt)});
  }
  std::vector<audit::RiskOp> ops(a.report.Ops.begin(), a.report.Ops.end());
  std::map<std::string, int64_t> counts;
  for (const auto& [sev, n] : a.report.Counts) counts[sev.str()] = n;
  int64_t total = a.report.OpsTotal;
  auto add = [&](std::vector<audit::RiskOp> more) {
    for (audit::RiskOp& op : more) {
      ++counts[op.Severity.str()];
      ++total;
      ops.push_back(std::move(op));
    }
  };
  add(outsideWrites(s->ID, std::vector<audit::FileWrite>(a.report.Writes.begin(), a.report.Writes.end()), a.known));
  if (n_.blockedDbOps) add(n_.blockedDbOps(ctx, s->ID));
  std::stable_sort(ops.begin(), ops.end(), [](const audit::RiskOp& x, const audit::RiskOp& y) {
    if (x.At != y.At) return x.At > y.At;
    return x.CallID + ":" + x.RuleID < y.CallID + ":" + y.RuleID;
  });
  std::map<std::string, std::vector<std::string>> occ = occurrences(ops);
  std::map<std::string, int> shown;
  for (const audit::RiskOp& op : ops) {
    int& n = shown[op.Severity.str()];
    if (n >= kRiskyShownPerSeverity) continue;
    ++n;
    RiskyOperation r = riskyView(op);
    if (auto it = occ.find(occurrenceKey(op)); it != occ.end() && !it->second.empty()) {
      r.occurrences = json::List<std::string>(it->second);
    }
    out.risky.push_back(std::move(r));
  }
  out.riskyTotal = total;
  out.counts = RiskCounts{.high = counts["high"], .medium = counts["medium"], .low = counts["low"]};
  return out;
}

// ---- Transcript pages

Entries newestEntries(const Entries& entries, int n) {
  const size_t size = entries.size();
  size_t start = 0;
  if (n > 0 && static_cast<size_t>(n) < size) {
    start = size - static_cast<size_t>(n);
    while (start > 0 && entries[start].Pos != 0 && entries[start].Pos == entries[start - 1].Pos) --start;
  }
  if (n >= 0 && size >= static_cast<size_t>(n) + kNewestExtra && start == 0 && entries[0].Pos != 0) {
    size_t skip = 0;
    while (skip < size && entries[skip].Pos == entries[0].Pos) ++skip;
    if (skip < size) start = skip;
  }
  return Entries(entries.begin() + static_cast<std::ptrdiff_t>(start), entries.end());
}

TranscriptPageView pageView(const Entries& entries, int64_t before, bool start) {
  TranscriptPageView out;
  for (const agents::PreviewEntry& e : entries) {
    out.offsets.push_back(e.Pos - 1);
    out.entries.push_back(entryView(e));
  }
  if (before >= 0) {
    out.before = before;
    out.start = start;
    return out;
  }
  for (int64_t off : out.offsets) {
    if (off >= 0) {
      out.before = off;
      out.start = false;
      return out;
    }
  }
  out.before = 0;
  out.start = true;
  return out;
}

Result<Entries> Service::liveEntries(const Context& ctx, std::string_view session_id, int n) {
  if (!n_.preview) return Fail(apiError(code::kNotImplemented, "transcript preview is not available"));
  Result<Entries> got = n_.preview(ctx, session_id, n);
  if (!got) return Fail(got.error());
  Entries out = turnErrors_.decorate(session_id, *got);
  if (n_.slashActions) out = n_.slashActions(session_id, std::move(out));
  return out;
}

Result<TranscriptPageView> Service::TranscriptPage(const Context& ctx, std::string_view session_id,
                                                   std::string_view subagent_id, int64_t before, int64_t max_entries) {
  if (max_entries < 1 || max_entries > kMaxPageEntries) {
    return Fail(apiError(code::kInvalidArgument, Sprintf("maxEntries must be 1..%d", kMaxPageEntries)));
  }
  if (before < -1) return Fail(apiError(code::kInvalidArgument, "before must be -1 or a byte offset"));
  const int max = static_cast<int>(max_entries);
  if (before == -1) {
    Result<Entries> got;
    if (!subagent_id.empty()) {
      if (!n_.subagentPreview) return Fail(apiError(code::kNotImplemented, "subagent preview is not available"));
      got = n_.subagentPreview(ctx, session_id, subagent_id, max + kNewestExtra);
      if (got && n_.slashActions) got = n_.slashActions(session_id, std::move(*got));
    } else {
      got = liveEntries(ctx, session_id, max + kNewestExtra);
    }
    if (!got) return Fail(got.error());
    return pageView(newestEntries(*got, max), -1, false);
  }
  Result<store::Session> s = n_.store->Sessions.Get(ctx, session_id);
  if (!s) return Fail(n_.pageError ? n_.pageError(s.error()) : s.error());
  agents::AdapterPtr ad = n_.adapter ? n_.adapter(s->Agent) : nullptr;
  std::shared_ptr<const agents::PreviewRanger> ranger = ad ? agents::AsCap<agents::PreviewRanger>(ad) : nullptr;
  if (!ranger) return pageView({}, 0, true);
  std::optional<agents::PreviewRangeRef> range = ranger->PreviewRange(n_.known(ctx, *s), subagent_id);
  if (!range) return Fail(apiError(code::kNotFound, Sprintf("subagent %q of %s", subagent_id, session_id)));
  Result<agents::PreviewPage> page = agents::ReadPreviewBefore(range->Path, before, max, range->NewParser);
  if (!page) {
    if (Is(page.error(), agents::ErrPositionPastEnd)) {
      return Fail(apiError(code::kInvalidArgument, "before is past the end of the transcript"));
    }
    return pageView({}, 0, true);
  }
  Entries entries = std::move(page->entries);
  if (n_.slashActions) entries = n_.slashActions(session_id, std::move(entries));
  return pageView(entries, page->start, page->atStart);
}

// ---- Tab counts

Result<TabCounts> Service::SessionTabCounts(const Context& ctx, std::string_view session_id) {
  Result<store::Session> s = n_.store->Sessions.Get(ctx, session_id);
  if (!s) return Fail(n_.pageError ? n_.pageError(s.error()) : s.error());
  TabCounts out;
  out.sessionId = s->ID;
  const std::string id = s->ID;
  {
    std::jthread risk([&] {
      if (Result<SessionTools> t = ListSessionTools(ctx, id)) {
        out.riskSupported = t->supported;
        out.riskyHigh = t->counts.high;
      }
    });
    std::jthread artifacts([&] {
      if (!n_.artifacts) return;
      if (Result<int64_t> n = n_.artifacts(ctx, id)) out.artifacts = *n;
    });
    std::jthread memory([&] {
      if (!n_.memoryWrites) return;
      if (Result<int64_t> n = n_.memoryWrites(ctx, id)) out.memoryWrites = *n;
    });
  }  // the three join here, before the answer is read
  return out;
}

// ---- Turn errors on agent screens

void Service::observeTurnErrors(const agents::TUIReader* tui, std::string_view tile_id, const agents::ScreenRows& rows,
                                int& count, std::atomic<bool>& ran) {
  const auto* reader = dynamic_cast<const agents::TurnErrorReader*>(tui);
  if (reader == nullptr) return;
  if (const auto* scroller = dynamic_cast<const agents::ScreenScroller*>(tui)) {
    if (scroller->ScreenScrolled(rows)) return;
  }
  std::vector<agents::TurnError> errs = reader->ScreenTurnErrors(rows);
  const int before = count;
  count = static_cast<int>(errs.size());
  if (count <= before || !ran.load()) return;
  std::string session = n_.tileOf ? n_.tileOf(tile_id) : std::string();
  if (session.empty()) return;
  ran.store(false);
  const agents::TurnError& last = errs.back();
  const Time at = now();
  turnErrors_.note(session, last.Text, at);
  logf(Sprintf("turn error: session=%s quota=%t", logToken(session), last.Quota));
  if (n_.emit) {
    n_.emit("session:activity",
            contract::Payload::Of(contract::SessionActivity{.id = session, .at = at.UTC().FormatRFC3339Fixed(3)}));
  }
}

}  // namespace keplo::core::sessiondetail

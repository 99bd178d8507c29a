#include "agents/codex/rollouts.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "agents/codex/items.h"
#include "agents/filelookup.h"
#include "agents/jsonl.h"
#include "agents/linefold.h"
#include "agents/times.h"
#include "base/text.h"
#include "json/record_codec.h"

namespace keplo::agents::codex {

KEPLO_RECORD_CODEC(threadSpawn)
KEPLO_RECORD_CODEC(subagentInfo)
KEPLO_RECORD_CODEC(subagentSource)
KEPLO_RECORD_CODEC(sessionMeta)
KEPLO_RECORD_CODEC(turnContext)

// Payload records read only here.
struct indexLine {
  std::string id;
  std::string thread_name;
};
KEPLO_RECORD(indexLine, (), (id, thread_name));
KEPLO_RECORD_CODEC(indexLine)

namespace {

namespace fs = std::filesystem;


LineFolds<rolloutFold>& rolloutFolds() {
  static auto* folds = new LineFolds<rolloutFold>(4096);
  return *folds;
}

bool rolloutsBlank(std::string_view s) { return TrimSpace(s).empty(); }

bool rolloutsIsName(std::string_view name) { return name.starts_with("rollout-") && name.ends_with(".jsonl"); }

}  // namespace

childOf child(const sessionMeta& m) {
  childOf c;
  std::string_view raw = m.source.text();
  if (raw.starts_with("{")) {
    if (Result<subagentSource> src = json::FromJson<subagentSource>(raw); src && src->subagent) {
      if (const auto& spawn = src->subagent->thread_spawn) {
        c.parent = !rolloutsBlank(spawn->parent_thread_id) ? spawn->parent_thread_id
                   : !rolloutsBlank(m.parent_thread_id)   ? m.parent_thread_id
                                                          : "";
        c.kind = !rolloutsBlank(spawn->agent_role) ? spawn->agent_role : "subagent";
        c.label = spawn->agent_nickname;
      } else {
        c.parent = m.parent_thread_id;
        c.kind = !src->subagent->other.empty() ? src->subagent->other : "subagent";
      }
    }
  }
  if (c.parent.empty() && (m.thread_source == "subagent" || !m.parent_thread_id.empty())) {
    c.parent = m.parent_thread_id;
    c.kind = "subagent";
  }
  if (c.parent.empty() && !m.session_id.empty() && !m.id.empty() && m.session_id != m.id) {
    c.parent = m.session_id;
    c.kind = "subagent";
  }
  return c;
}

bool foldRolloutLine(rolloutFold& f, int64_t, std::string_view line) {
  std::optional<rolloutLine> l = decodeLine(line);
  if (!l) return true;
  ExpandTimes(f.S.StartedAt, f.S.LastActivityAt, lineTime(*l));
  if (l->type == "session_meta") {
    std::optional<sessionMeta> m = decodePayload<sessionMeta>(l->payload);
    if (!m) return true;
    if (!child(*m).parent.empty()) {
      f.Child = true;
      return false;
    }
    if (f.S.NativeID.empty()) f.S.NativeID = m->id;
    if (f.S.Cwd.empty()) f.S.Cwd = m->cwd;
    f.S.AgentVersion = m->cli_version;
    ExpandTimes(f.S.StartedAt, f.S.LastActivityAt, ParseTime(m->timestamp));
  } else if (l->type == "turn_context") {
    std::optional<turnContext> t = decodePayload<turnContext>(l->payload);
    if (!t) return true;
    if (!t->model.empty()) f.S.Model = t->model;
    if (f.S.Cwd.empty()) f.S.Cwd = t->cwd;
  }
  return true;
}

ParsedRollout parseRollout(const std::string& path) {
  ParsedRollout out;
  auto view = rolloutFolds().Fold(
      path,
      [&path] {
        rolloutFold f;
        f.S.Agent = "codex";
        f.S.TranscriptPath = path;
        return f;
      },
      [](rolloutFold& f, int64_t n, std::string_view line) { return foldRolloutLine(f, n, line); });
  if (!view) {
    out.warnings.push_back(ParseWarning{path, 0, view.error().message()});
    return out;
  }
  const rolloutFold& f = *view->state;
  if (f.Child) return out;
  out.warnings = *view->warnings;
  if (f.S.NativeID.empty()) {
    out.warnings.push_back(ParseWarning{path, 0, "no session_meta id"});
    return out;
  }
  out.session = f.S;
  return out;
}

int64_t rolloutOpens() { return rolloutFolds().Opens(); }

int64_t rolloutBytesRead() { return rolloutFolds().BytesRead(); }

namespace {

// Walks dir in lexical order; false once the context ended.
bool rolloutsWalk(const Context& ctx, const fs::path& dir, bool top, RolloutPaths& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (!top) out.warnings.push_back(ParseWarning{dir.string(), 0, ec.message()});
    return true;
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      out.warnings.push_back(ParseWarning{dir.string(), 0, ec.message()});
      break;
    }
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const fs::directory_entry& e : entries) {
    if (ctx.IsDone()) return false;
    // Linked folders are not entered (a link cycle cannot trap the walk).
    std::error_code sec;
    if (fs::is_directory(e.symlink_status(sec))) {
      if (!rolloutsWalk(ctx, e.path(), false, out)) return false;
      continue;
    }
    if (rolloutsIsName(e.path().filename().string())) out.paths.push_back(e.path().string());
  }
  return true;
}

}  // namespace

RolloutPaths rollouts(const Context& ctx, const std::string& folder) {
  RolloutPaths out;
  rolloutsWalk(ctx, fs::path(folder), true, out);
  return out;
}

RolloutPaths allRollouts(const Context& ctx, const std::string& root) {
  RolloutPaths out = rollouts(ctx, root + "/sessions");
  RolloutPaths archived = rollouts(ctx, root + "/archived_sessions");
  out.paths.insert(out.paths.end(), archived.paths.begin(), archived.paths.end());
  out.warnings.insert(out.warnings.end(), archived.warnings.begin(), archived.warnings.end());
  return out;
}

std::vector<std::string> rolloutsOf(const Context& ctx, const std::string& root, std::string_view id) {
  if (id.empty()) return {};
  const RE2 pattern(R"(^rollout-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}-)" + RE2::QuoteMeta(id) + R"(\.jsonl$)");
  if (!pattern.ok()) return {};
  std::vector<std::string> out;
  for (std::string& p : allRollouts(ctx, root).paths) {
    if (RE2::FullMatch(fs::path(p).filename().string(), pattern)) out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return fs::path(a).filename().string() < fs::path(b).filename().string();
  });
  return out;
}

std::string rolloutOf(const std::string& root, const KnownSession& s) {
  std::vector<std::string> patterns;
  if (SafeID(s.NativeID) && !root.empty()) {
    const std::string name = "rollout-*-" + GlobEscape(s.NativeID) + ".jsonl";
    patterns.push_back(GlobEscape(root) + "/sessions/*/*/*/" + name);
    patterns.push_back(GlobEscape(root) + "/archived_sessions/" + name);
  }
  return ExistingFile(s.TranscriptPath, patterns);
}

ThreadNames threadNames(const std::string& path) {
  ThreadNames out;
  JSONLScan scan = ScanJSONL(path, [&](int64_t, LineBytes line) {
    Result<indexLine> l = json::FromJson<indexLine>(line.text);
    if (!l || l->id.empty()) return;
    std::string_view name = TrimSpace(l->thread_name);
    if (name.empty()) return;
    out.names[l->id] = std::string(name);
  });
  out.warnings = std::move(scan.warnings);
  if (scan.err) {
    std::error_code ec;
    const bool missing = !fs::exists(fs::symlink_status(path, ec)) && !ec;
    if (!missing) out.warnings.push_back(ParseWarning{path, 0, scan.err.message()});
  }
  return out;
}

DiscoverResult discover(const Context& ctx, const std::string& root, Time since) {
  DiscoverResult out;
  RolloutPaths all = allRollouts(ctx, root);
  out.Warnings = std::move(all.warnings);
  std::optional<ThreadNames> names;
  for (const std::string& path : all.paths) {
    if (ctx.IsDone()) {
      out.Err = ctx.Err();
      return out;
    }
    if (!since.IsZero() && WrittenBefore(since, {path})) continue;
    ParsedRollout r = parseRollout(path);
    out.Warnings.insert(out.Warnings.end(), r.warnings.begin(), r.warnings.end());
    if (!r.session || !KeepSince(since, *r.session)) continue;
    if (!names) {
      names = threadNames(root + "/session_index.jsonl");
      out.Warnings.insert(out.Warnings.end(), names->warnings.begin(), names->warnings.end());
    }
    auto it = names->names.find(r.session->NativeID);
    r.session->Title = it == names->names.end() ? "" : it->second;
    out.Sessions.push_back(std::move(*r.session));
  }
  std::stable_sort(out.Sessions.begin(), out.Sessions.end(), [](const DiscoveredSession& a, const DiscoveredSession& b) {
    if (a.LastActivityAt != b.LastActivityAt) return a.LastActivityAt > b.LastActivityAt;
    return a.NativeID < b.NativeID;
  });
  if (ctx.IsDone()) out.Err = ctx.Err();
  return out;
}

}  // namespace keplo::agents::codex

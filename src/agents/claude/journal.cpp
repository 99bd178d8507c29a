#include "agents/claude/journal.h"

#include <nlohmann/json.hpp>

#include "agents/claude/dircache.h"
#include "agents/jsonl.h"
#include "agents/linefold.h"
#include "agents/tooldisplay.h"
#include "base/paths.h"

namespace keplo::agents::claude {

namespace {

constexpr int64_t kJournalMax = 67108864;  // 64 MiB
constexpr size_t kStateMax = 33554432;     // 32 MiB
constexpr size_t kScriptMax = 524288;      // 512 KiB
constexpr size_t kMetaWindow = 65536;
constexpr size_t kMaxPhases = 64;
constexpr size_t kJournalBuffer = 65536;

std::string strOf(const nlohmann::json& j, const char* key, bool& ok) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    ok = false;
    return {};
  }
  return it->get<std::string>();
}

}  // namespace

void journal::apply(std::string_view type, std::string_view key, std::string_view agent_id, std::string_view label,
                    std::string_view phase) {
  const std::string_view k = key.empty() ? agent_id : key;
  if (type == "result" || type == "failed") {
    auto it = byKey.find(k);
    if (it != byKey.end()) agents[it->second].state = type == "result" ? agentDone : agentFailed;
  } else if (type == "started") {
    if (k.empty()) return;
    journalAgent a{std::string(k), std::string(agent_id), phaseTitle(label), phaseTitle(phase), agentRunning};
    auto it = byKey.find(k);
    if (it != byKey.end()) {
      journalAgent& old = agents[it->second];
      if (a.label.empty()) a.label = old.label;
      old = std::move(a);
    } else {
      byKey.emplace(std::string(k), agents.size());
      agents.push_back(std::move(a));
    }
    const std::string& p = it != byKey.end() ? agents[it->second].phase : agents.back().phase;
    if (!p.empty() && std::find(phases.begin(), phases.end(), p) == phases.end()) phases.push_back(p);
  } else if (type == "launched") {
    ++launches;
    if (launches < 2) return;
    std::vector<journalAgent> kept;
    for (journalAgent& a : agents) {
      if (a.state != agentRunning) kept.push_back(std::move(a));
    }
    agents = std::move(kept);
    byKey.clear();
    for (size_t i = 0; i < agents.size(); ++i) byKey.emplace(agents[i].key, i);
  }
}

int64_t foldJournal(const std::string& path, int64_t offset, journal& j) {
  Result<UniqueFd> fd = OpenRegular(path);
  if (!fd || offset < 0) return offset;
  if (offset >= kJournalMax) return offset;
  const int64_t budget = kJournalMax - offset;
  BufferedReader r(fd->get(), offset, kJournalBuffer);
  int64_t used = 0;
  for (;;) {
    TranscriptLine l = ReadTranscriptLine(r);
    if (l.err) break;
    if (used + l.consumed > budget) break;
    used += l.consumed;
    offset += l.consumed;
    if (l.too_long) continue;
    nlohmann::json v = nlohmann::json::parse(l.line.text, nullptr, false);
    if (!v.is_object()) continue;
    bool ok = true;
    std::string type = strOf(v, "type", ok), key = strOf(v, "key", ok), id = strOf(v, "agentId", ok),
                label = strOf(v, "label", ok), phase = strOf(v, "phase", ok);
    if (ok) j.apply(type, key, id, label, phase);
  }
  return offset;
}

runState decodeRunState(std::string_view text) {
  runState st;
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_object()) return {};
  bool ok = true;
  st.status = strOf(v, "status", ok);
  st.workflowName = strOf(v, "workflowName", ok);
  st.summary = strOf(v, "summary", ok);
  if (auto it = v.find("startTime"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return {};
    st.startTime = it->get<int64_t>();
  }
  if (auto it = v.find("phases"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return {};
    for (const nlohmann::json& p : *it) {
      runStatePhase rp;
      if (p.is_object()) {
        rp.title = strOf(p, "title", ok);
        rp.detail = strOf(p, "detail", ok);
      } else if (!p.is_null()) {
        return {};
      }
      st.phases.push_back(std::move(rp));
    }
  }
  if (!ok) return {};
  return st;
}

journal journalCache::read(const std::string& path, const FileInfo& fi) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  auto it = journals_.find(path);
  if (it != journals_.end() && it->second.size == fi.size && it->second.mod == fi.mtime) {
    journal out = it->second.j;
    out.byKey.clear();
    return out;
  }
  cachedJournal e;
  if (it != journals_.end() && fi.size >= it->second.off) e = std::move(it->second);
  if (it != journals_.end()) journals_.erase(it);
  if (journals_.size() >= kMaxEntries) journals_.clear();
  cachedJournal& stored = journals_[path] = std::move(e);
  stored.off = foldJournal(path, stored.off, stored.j);
  stored.size = fi.size;
  stored.mod = fi.mtime;
  journal out = stored.j;
  out.byKey.clear();
  return out;
}

runState journalCache::state(const std::string& path, const FileInfo& fi) {
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(path);
    if (it != states_.end() && it->second.size == fi.size && it->second.mod == fi.mtime) return it->second.st;
  }
  runState st;
  if (Result<std::string> text = ReadFileBounded(path, kStateMax)) st = decodeRunState(*text);
  std::lock_guard lock(mu_);
  if (states_.size() >= kMaxEntries) states_.clear();
  states_[path] = cachedState{fi.size, fi.mtime, st};
  return st;
}

std::shared_ptr<const std::vector<declaredPhase>> journalCache::scriptPhases(const std::string& path) {
  static const auto* none = new std::shared_ptr<const std::vector<declaredPhase>>(
      std::make_shared<const std::vector<declaredPhase>>());
  Result<FileInfo> fi = Stat(path);
  if (!fi || !fi->IsRegular()) return *none;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(path);
    if (it != scripts_.end() && it->second.size == fi->size && it->second.mod == fi->mtime) return it->second.phases;
  }
  std::shared_ptr<const std::vector<declaredPhase>> phases = *none;
  // A script larger than the bound is read up to it.
  if (Result<UniqueFd> fd = OpenRegular(path)) {
    std::string text = ReadAtMost(fd->get(), 0, kScriptMax);
    phases = std::make_shared<const std::vector<declaredPhase>>(metaPhases(text));
  }
  std::lock_guard lock(mu_);
  if (scripts_.size() >= kMaxEntries) scripts_.clear();
  scripts_[path] = cachedScript{fi->size, fi->mtime, phases};
  return phases;
}

journalCache& runFiles() {
  static auto* c = new journalCache();
  return *c;
}

std::string phaseTitle(std::string_view text) { return FirstLine(text); }

// ---- The metadata scanner ----

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool identStart(char c) { return c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }
bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool isOpener(char c) { return c == '(' || c == '[' || c == '{'; }
bool isCloser(char c) { return c == ')' || c == ']' || c == '}'; }

struct jsScanner {
  std::string_view text;
  size_t pos = 0;

  bool end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }

  void space() {
    for (;;) {
      while (!end() && isSpace(peek())) ++pos;
      if (text.substr(pos).starts_with("//")) {
        size_t nl = text.find('\n', pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
      } else if (text.substr(pos).starts_with("/*")) {
        size_t close = text.find("*/", pos + 2);
        pos = close == std::string_view::npos ? text.size() : close + 2;
      } else {
        return;
      }
    }
  }

  bool open(char c) {
    space();
    if (!end() && peek() == c) {
      ++pos;
      return true;
    }
    return false;
  }

  bool key() { return open(':'); }

  // Reads a string whose opening quote is next.
  std::pair<std::string, bool> str() {
    const char q = text[pos++];
    std::string out;
    bool literal = true;
    for (;;) {
      if (end()) return {out, false};
      const char c = peek();
      if (c == '\\' && pos + 1 < text.size()) {
        out.push_back(text[pos + 1]);
        pos += 2;
      } else if (c == q) {
        ++pos;
        return {out, literal};
      } else if (q == '`' && c == '$' && pos + 1 < text.size() && text[pos + 1] == '{') {
        pos += 2;
        skipTo('}');
        literal = false;
      } else if (q != '`' && c == '\n') {
        return {out, false};
      } else {
        out.push_back(c);
        ++pos;
      }
    }
  }

  void skipTo(char closer) {
    int depth = 0;
    while (!end()) {
      space();
      if (end()) return;
      const char c = peek();
      if (isQuote(c)) {
        str();
      } else if (isOpener(c)) {
        ++pos;
        ++depth;
      } else if (isCloser(c)) {
        ++pos;
        if (depth == 0 && c == closer) return;
        --depth;
      } else {
        ++pos;
      }
    }
  }

  std::string_view ident() {
    size_t start = pos;
    while (!end() && identChar(peek())) ++pos;
    return text.substr(start, pos - start);
  }

  std::vector<declaredPhase> phaseList() {
    std::vector<declaredPhase> phases;
    int depth = 0;
    bool open_elem = false;
    std::string pending;
    while (!end()) {
      space();
      if (end()) return {};
      const char c = peek();
      if (isQuote(c)) {
        auto [s, literal] = str();
        bool became_key = false;
        if (depth == 0 && !open_elem) {
          phases.push_back({literal ? phaseTitle(s) : "", ""});
          open_elem = true;
        } else if (depth == 1 && pending == "title" && literal) {
          if (!phases.empty()) phases.back().title = phaseTitle(s);
        } else if (depth == 1 && pending == "detail" && literal) {
          if (!phases.empty()) phases.back().detail = phaseTitle(s);
        } else if (depth == 1 && pending.empty() && (s == "title" || s == "detail") && key()) {
          pending = s;
          became_key = true;
        }
        if (!became_key) pending.clear();
      } else if (isOpener(c)) {
        if (depth == 0 && !open_elem) {
          phases.push_back({});
          open_elem = true;
        }
        ++pos;
        ++depth;
        pending.clear();
      } else if (isCloser(c)) {
        if (depth == 0) {
          if (c != ']') return {};
          if (phases.size() > kMaxPhases) phases.resize(kMaxPhases);
          return phases;
        }
        ++pos;
        --depth;
        pending.clear();
      } else if (identStart(c)) {
        std::string_view id = ident();
        if (depth == 0 && !open_elem) {
          phases.push_back({});
          open_elem = true;
          pending.clear();
        } else if (depth == 1 && pending.empty() && (id == "title" || id == "detail") && key()) {
          pending = std::string(id);
        } else {
          pending.clear();
        }
      } else if (c == ',') {
        ++pos;
        if (depth == 0) open_elem = false;
        pending.clear();
      } else {
        ++pos;
        pending.clear();
      }
    }
    return {};
  }
};

}  // namespace

std::vector<declaredPhase> metaPhases(std::string_view script) {
  constexpr std::string_view kMarker = "export const meta";
  size_t at = script.find(kMarker);
  if (at == std::string_view::npos) return {};
  jsScanner s{script.substr(at + kMarker.size()).substr(0, kMetaWindow)};
  s.space();
  if (s.end() || s.peek() != '=') return {};
  ++s.pos;
  s.space();
  if (s.end() || s.peek() != '{') return {};
  ++s.pos;
  int depth = 0;
  while (!s.end()) {
    s.space();
    if (s.end()) return {};
    const char c = s.peek();
    if (isQuote(c)) {
      auto [str, literal] = s.str();
      if (depth == 0 && str == "phases" && s.key() && s.open('[')) return s.phaseList();
    } else if (isOpener(c)) {
      ++s.pos;
      ++depth;
    } else if (isCloser(c)) {
      if (depth == 0) return {};
      ++s.pos;
      --depth;
    } else if (identStart(c)) {
      std::string_view id = s.ident();
      if (depth == 0 && id == "phases" && s.key() && s.open('[')) return s.phaseList();
    } else {
      ++s.pos;
    }
  }
  return {};
}

bool within(std::string_view folder, std::string_view p) {
  if (folder.empty()) return false;
  Result<std::string> rel = path::Rel(path::Clean(folder), p);
  if (!rel || *rel == "." || path::IsAbs(*rel)) return false;
  return !(*rel == ".." || rel->starts_with("../"));
}

std::string scriptFile(std::string_view root, std::string_view run_id, std::string_view session_dir,
                       const WorkflowLaunch& launch) {
  const std::string scripts = path::Join(session_dir, "workflows", "scripts");
  if (!launch.script.empty()) {
    std::string p = path::Clean(launch.script);
    if (path::IsAbs(p) && p.ends_with(".js") && (within(root, p) || within(scripts, p))) {
      Result<FileInfo> fi = Stat(p);
      if (fi && fi->IsRegular()) return p;
    }
  }
  const std::string suffix = "-" + std::string(run_id) + ".js";
  for (const dirEnt& e : *listDirStamped(scripts).entries) {
    if (e.name.size() > suffix.size() && e.name.ends_with(suffix)) return path::Join(scripts, e.name);
  }
  return "";
}

}  // namespace keplo::agents::claude

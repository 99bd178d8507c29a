#include "agents/audit/audit.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "agents/audit/lines.h"
#include "base/files.h"
#include "base/hash.h"
#include "json/codec.h"
#include "json/record_codec.h"

namespace keplo::agents::audit {

KEPLO_RECORD_CODEC(ToolStat)
KEPLO_RECORD_CODEC(SkillStat)
KEPLO_RECORD_CODEC(RiskOp)
KEPLO_RECORD_CODEC(FileWrite)
KEPLO_RECORD_CODEC(AuditReport)

// Snapshot records of a scan (audit.v1).
struct auditEnvRecord {
  std::string Cwd;
  std::string Home;
};
KEPLO_RECORD(auditEnvRecord, (), (Cwd, Home));

struct auditPendingRecord {
  std::string ID;
  std::string ToolKey;
  json::List<int64_t> Ops;     // positions in the record's Ops
  json::List<int64_t> Writes;  // positions in the record's Writes
};
KEPLO_RECORD(auditPendingRecord, (), (ID, ToolKey, Ops, Writes));

struct auditRecord {
  std::string Path;
  std::string Sub;
  auditEnvRecord Env;
  int64_t Offset = 0;
  std::string Head;  // hexadecimal: the bytes must come back exactly
  json::List<ToolStat> Tools;
  json::List<SkillStat> Skills;
  int64_t Total = 0;
  json::List<RiskOp> Ops;
  int64_t OpsTotal = 0;
  json::Map<std::string, int64_t> Counts;
  json::List<FileWrite> Writes;
  json::List<auditPendingRecord> Pending;
};
KEPLO_RECORD(auditRecord, (),
             (Path, Sub, Env, Offset, Head, Tools, Skills, Total, Ops, OpsTotal, Counts, Writes, Pending));
KEPLO_RECORD_CODEC(auditEnvRecord)
KEPLO_RECORD_CODEC(auditPendingRecord)
KEPLO_RECORD_CODEC(auditRecord)

namespace {

constexpr size_t kAuditHeadBytes = 256;
constexpr std::string_view kStatusRunning = kToolRunning;

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool fromHex(std::string_view hex, std::string* out) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

std::string toolKey(std::string_view tool, std::string_view server) {
  std::string key(tool);
  key += '\0';
  key += server;
  return key;
}

bool editTool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

}  // namespace

// The scan of one transcript file. Entries of the risky operations and the
// written files are shared with the pending table, so a later result updates
// them in place; thinning rebuilds the lists, never the entries.
struct auditScan final : AuditRecorder {
  struct pendingRef {
    std::string toolKey;
    std::vector<std::shared_ptr<RiskOp>> ops;
    std::vector<std::shared_ptr<FileWrite>> writes;
  };

  int64_t size = -1;  // -1 for a scan from the snapshot not yet checked
  Time mtime;
  int64_t offset = 0;
  std::string sub;
  RiskEnv env;
  std::unordered_map<std::string, ToolStat> tools;  // tool name, NUL, server
  std::unordered_map<std::string, SkillStat> skills;
  int64_t total = 0;
  std::vector<std::shared_ptr<RiskOp>> ops;  // oldest first, thinned
  int64_t opsTotal = 0;
  std::map<std::string, int64_t> counts;           // severity -> findings, never thinned
  std::vector<std::shared_ptr<FileWrite>> writes;  // oldest first
  std::unordered_map<std::string, pendingRef> pending;
  std::deque<std::string> order;  // call ids in the order they became pending
  std::string head;               // the file's first bytes, at most 256
  bool kept = false;              // from the snapshot, its file not yet checked

  void Call(const AuditCall& call) override {
    std::string_view tool = call.Name, server;
    if (auto mcp = risk::SplitMCPName(call.Name)) {
      tool = mcp->Tool;
      server = mcp->Server;
    }
    if (tool.empty()) return;
    std::string key = toolKey(tool, server);
    ToolStat& ts = tools[key];
    if (ts.Count == 0 && ts.Name.empty()) {
      ts.Name = std::string(tool);
      ts.Server = std::string(server);
    }
    ts.Count++;
    total++;
    if (call.At > ts.LastAt) ts.LastAt = call.At;
    if (!call.Skill.empty()) {
      SkillStat& ss = skills[call.Skill];
      if (ss.Name.empty()) ss.Name = call.Skill;
      ss.Count++;
      if (call.At > ss.LastAt) ss.LastAt = call.At;
    }

    pendingRef ref{key, {}, {}};
    for (risk::RiskFinding& f : risk::ClassifyCall(env, call)) {
      auto op = std::make_shared<RiskOp>();
      op->CallID = call.ID;
      op->RuleID = std::move(f.RuleID);
      op->Tool = std::string(tool);
      op->Server = std::string(server);
      op->Summary = std::move(f.Summary);
      op->Target = std::move(f.Target);
      op->Command = std::move(f.Command);
      op->SubagentID = sub;
      op->Severity = f.Severity;
      op->Escalated = f.Escalated;
      op->At = call.At;
      op->Status = ToolStatus(kStatusRunning);
      appendOp(op);
      opsTotal++;
      counts[op->Severity.str()]++;
      ref.ops.push_back(std::move(op));
    }
    if (editTool(call.Name)) {
      for (const AuditPath& p : call.Paths) {
        if (!p.Write || p.Path.empty()) continue;
        auto w = std::make_shared<FileWrite>(
            FileWrite{call.ID, call.Name, p.Path, sub, call.At, ToolStatus(kStatusRunning)});
        writes.push_back(w);
        if (writes.size() >= 2 * kAuditWritesLimit) {
          writes.erase(writes.begin(), writes.end() - static_cast<ptrdiff_t>(kAuditWritesLimit));
        }
        ref.writes.push_back(std::move(w));
      }
    }
    if (call.ID.empty()) {
      setStatus(ref, kToolOK);
      return;
    }
    pending[call.ID] = std::move(ref);
    order.push_back(call.ID);
    if (pending.size() > kAuditPendingLimit) {
      while (!order.empty()) {
        std::string id = std::move(order.front());
        order.pop_front();
        if (pending.erase(id) > 0) break;
      }
    }
    if (order.size() > kAuditOrderLimit) {
      std::deque<std::string> still;
      for (std::string& id : order) {
        if (pending.contains(id)) still.push_back(std::move(id));
      }
      order = std::move(still);
    }
  }

  void Result(const AuditResult& res) override {
    auto it = pending.find(res.ID);
    if (it == pending.end()) return;
    pendingRef ref = std::move(it->second);
    pending.erase(it);
    if (res.IsError) {
      if (auto t = tools.find(ref.toolKey); t != tools.end()) t->second.Errors++;
      setStatus(ref, kToolError);
    } else {
      setStatus(ref, kToolOK);
    }
  }

  static void setStatus(const pendingRef& ref, std::string_view status) {
    for (const auto& op : ref.ops) op->Status = ToolStatus(status);
    for (const auto& w : ref.writes) w->Status = ToolStatus(status);
  }

  // Appends one risky operation; at four times the limit, keeps the newest
  // `limit` of each severity, in their order.
  void appendOp(std::shared_ptr<RiskOp> op) {
    ops.push_back(std::move(op));
    if (ops.size() < 4 * kAuditOpsLimit) return;
    std::map<std::string, size_t> kept_per;
    std::vector<bool> keep(ops.size());
    for (size_t i = ops.size(); i-- > 0;) {
      size_t& n = kept_per[ops[i]->Severity.str()];
      if (n < kAuditOpsLimit) {
        n++;
        keep[i] = true;
      }
    }
    std::vector<std::shared_ptr<RiskOp>> thinned;
    for (size_t i = 0; i < ops.size(); i++) {
      if (keep[i]) thinned.push_back(std::move(ops[i]));
    }
    ops = std::move(thinned);
  }

  int64_t cost() const {
    int64_t c = 512 + 96 * static_cast<int64_t>(tools.size() + skills.size()) + static_cast<int64_t>(head.size()) +
                24 * static_cast<int64_t>(order.size()) + 160 * static_cast<int64_t>(pending.size());
    for (const auto& op : ops) {
      c += 160 + static_cast<int64_t>(op->RuleID.size() + op->CallID.size() + op->Tool.size() + op->Server.size() +
                                      op->Summary.size() + op->Target.size() + op->Command.size());
    }
    for (const auto& w : writes) c += 128 + static_cast<int64_t>(w->Tool.size() + w->CallID.size() + w->Path.size());
    return c;
  }

  auditRecord record(const std::string& path) const {
    auditRecord r;
    r.Path = path;
    r.Sub = sub;
    r.Env = {env.Cwd, env.Home};
    r.Offset = offset;
    r.Head = toHex(head);
    r.Tools = json::List<ToolStat>::Empty();
    for (const auto& [_, t] : tools) r.Tools.push_back(t);
    r.Skills = json::List<SkillStat>::Empty();
    for (const auto& [_, s] : skills) r.Skills.push_back(s);
    r.Total = total;
    std::unordered_map<const RiskOp*, int64_t> op_pos;
    r.Ops = json::List<RiskOp>::Empty();
    for (const auto& op : ops) {
      op_pos[op.get()] = static_cast<int64_t>(r.Ops.size());
      r.Ops.push_back(*op);
    }
    r.OpsTotal = opsTotal;
    r.Counts = json::Map<std::string, int64_t>::Empty();
    for (const auto& [k, v] : counts) r.Counts.mutable_items()[k] = v;
    std::unordered_map<const FileWrite*, int64_t> write_pos;
    r.Writes = json::List<FileWrite>::Empty();
    for (const auto& w : writes) {
      write_pos[w.get()] = static_cast<int64_t>(r.Writes.size());
      r.Writes.push_back(*w);
    }
    r.Pending = json::List<auditPendingRecord>::Empty();
    std::unordered_set<std::string> done;
    for (const std::string& id : order) {
      auto it = pending.find(id);
      if (it == pending.end() || !done.insert(id).second) continue;
      auditPendingRecord p{id, it->second.toolKey, json::List<int64_t>::Empty(), json::List<int64_t>::Empty()};
      for (const auto& op : it->second.ops) {
        if (auto at = op_pos.find(op.get()); at != op_pos.end()) p.Ops.push_back(at->second);
      }
      for (const auto& w : it->second.writes) {
        if (auto at = write_pos.find(w.get()); at != write_pos.end()) p.Writes.push_back(at->second);
      }
      r.Pending.push_back(std::move(p));
    }
    return r;
  }

  static std::shared_ptr<auditScan> fromRecord(auditRecord& r) {
    auto s = std::make_shared<auditScan>();
    s->size = -1;
    s->offset = r.Offset;
    s->sub = r.Sub;
    s->env = RiskEnv{r.Env.Cwd, r.Env.Home};
    if (!fromHex(r.Head, &s->head)) s->head.clear();
    for (ToolStat& t : r.Tools.mutable_items()) s->tools[toolKey(t.Name, t.Server)] = std::move(t);
    for (SkillStat& k : r.Skills.mutable_items()) s->skills[k.Name] = std::move(k);
    s->total = r.Total;
    for (RiskOp& op : r.Ops.mutable_items()) s->ops.push_back(std::make_shared<RiskOp>(std::move(op)));
    s->opsTotal = r.OpsTotal;
    for (const auto& [k, v] : r.Counts) s->counts[k] = v;
    for (FileWrite& w : r.Writes.mutable_items()) s->writes.push_back(std::make_shared<FileWrite>(std::move(w)));
    for (const auditPendingRecord& p : r.Pending) {
      pendingRef ref{p.ToolKey, {}, {}};
      for (int64_t i : p.Ops) {
        if (i >= 0 && static_cast<size_t>(i) < s->ops.size()) ref.ops.push_back(s->ops[i]);
      }
      for (int64_t i : p.Writes) {
        if (i >= 0 && static_cast<size_t>(i) < s->writes.size()) ref.writes.push_back(s->writes[i]);
      }
      s->pending[p.ID] = std::move(ref);
      s->order.push_back(p.ID);
    }
    s->kept = true;
    return s;
  }
};

AuditCache::AuditCache() = default;
AuditCache::~AuditCache() = default;

bool newestFirst(const Time& a, std::string_view a_key, const Time& b, std::string_view b_key) {
  if (a == b) return a_key < b_key;
  return a > b;
}

std::shared_ptr<auditScan> AuditCache::fileScan(const AuditFile& file, const AuditParse& parse, const RiskEnv& env) {
  if (file.Path.empty() || !parse) return nullptr;
  auto info = Stat(file.Path);
  if (!info || !info->IsRegular()) return nullptr;
  std::shared_ptr<auditScan> scan;
  if (auto* found = lru_.get(file.Path)) {
    scan = *found;
    if (scan->kept) {
      if (ContinuesFile(file.Path, info->size, scan->offset, scan->head)) {
        scan->kept = false;
      } else {
        lru_.del(file.Path);
        scan = nullptr;
      }
    }
  }
  if (!scan || scan->env != env || scan->sub != file.SubagentID || info->size < scan->size ||
      (info->size == scan->size && info->mtime != scan->mtime)) {
    scan = std::make_shared<auditScan>();
    scan->size = 0;
    scan->env = env;
    scan->sub = file.SubagentID;
    lru_.put(file.Path, scan, kAuditFiles);
  }
  if (info->size != scan->size || info->mtime != scan->mtime) {
    Error err =
        readNewLines(file.Path, &scan->offset, kAuditReadBuffer, [&](std::string_view line) { parse(line, *scan); });
    if (err) {
      lru_.del(file.Path);
      return nullptr;
    }
    scan->size = info->size;
    scan->mtime = info->mtime;
    if (scan->head.size() < kAuditHeadBytes && scan->offset != 0) scan->head = FileHead(file.Path, scan->offset);
    if (snapshot_) snapshot_->Changed();
    lru_.setCost(file.Path, scan->cost(), kAuditBudget);
  }
  return scan;
}

AuditReport AuditCache::Read(const std::vector<AuditFile>& files, const AuditParse& parse, const RiskEnv& env) {
  std::lock_guard lock(mu_);
  if (snapshot_) snapshot_->Load([this](SnapshotDecoder& dec) { return decode(dec); });
  AuditReport rep;
  std::map<std::string, ToolStat> tools;
  std::vector<std::string> tool_order;
  std::map<std::string, SkillStat> skills;
  std::vector<RiskOp> ops;
  std::vector<FileWrite> writes;
  for (const AuditFile& f : files) {
    std::shared_ptr<auditScan> scan = fileScan(f, parse, env);
    if (!scan) continue;
    for (const auto& [key, t] : scan->tools) {
      auto [it, fresh] = tools.try_emplace(key, t);
      if (fresh) continue;
      it->second.Count += t.Count;
      it->second.Errors += t.Errors;
      if (t.LastAt > it->second.LastAt) it->second.LastAt = t.LastAt;
    }
    for (const auto& [name, s] : scan->skills) {
      auto [it, fresh] = skills.try_emplace(name, s);
      if (fresh) continue;
      it->second.Count += s.Count;
      if (s.LastAt > it->second.LastAt) it->second.LastAt = s.LastAt;
    }
    rep.TotalCalls += scan->total;
    rep.OpsTotal += scan->opsTotal;
    for (const auto& [sev, n] : scan->counts) rep.Counts.mutable_items()[RiskSeverity(sev)] += n;
    for (const auto& op : scan->ops) ops.push_back(*op);
    for (const auto& w : scan->writes) writes.push_back(*w);
  }
  for (auto& [_, t] : tools) rep.Tools.push_back(std::move(t));
  for (auto& [_, s] : skills) rep.Skills.push_back(std::move(s));
  std::stable_sort(rep.Tools.begin(), rep.Tools.end(), [](const ToolStat& a, const ToolStat& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Server < b.Server;
  });
  std::stable_sort(rep.Skills.begin(), rep.Skills.end(), [](const SkillStat& a, const SkillStat& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Name < b.Name;
  });
  std::stable_sort(ops.begin(), ops.end(), [](const RiskOp& a, const RiskOp& b) {
    return newestFirst(a.At, a.CallID + a.RuleID, b.At, b.CallID + b.RuleID);
  });
  std::stable_sort(writes.begin(), writes.end(),
                   [](const FileWrite& a, const FileWrite& b) { return newestFirst(a.At, a.CallID, b.At, b.CallID); });
  if (ops.size() > kAuditOpsLimit) ops.resize(kAuditOpsLimit);
  if (writes.size() > kAuditWritesLimit) writes.resize(kAuditWritesLimit);
  rep.Ops = json::List<RiskOp>(std::move(ops));
  rep.Writes = json::List<FileWrite>(std::move(writes));
  return rep;
}

size_t AuditCache::Reset() {
  std::lock_guard lock(mu_);
  return lru_.reset();
}

void AuditCache::PersistIn(std::shared_ptr<Snapshot> snapshot) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(snapshot);
}

Result<bool> AuditCache::SaveSnapshot() {
  std::shared_ptr<Snapshot> snap;
  {
    std::lock_guard lock(mu_);
    snap = snapshot_;
  }
  if (!snap) return false;
  return snap->Save([this](SnapshotEncoder& enc) { return encode(enc); });
}

Error AuditCache::encode(SnapshotEncoder& enc) {
  std::vector<std::string> records;
  {
    std::lock_guard lock(mu_);
    lru_.recent([&](const std::string& path, std::shared_ptr<auditScan>& scan) {
      if (scan->offset < 1) return true;
      records.push_back(json::ToJson(scan->record(path)));
      return records.size() < static_cast<size_t>(kAuditFiles);
    });
  }
  if (Error err = enc.Put(std::to_string(records.size()))) return err;
  for (const std::string& r : records) {
    if (Error err = enc.Put(r)) return err;
  }
  return {};
}

Error AuditCache::decode(SnapshotDecoder& dec) {
  auto count_text = dec.Next();
  if (!count_text) return count_text.error();
  auto count = json::FromJson<int64_t>(*count_text);
  if (!count) return count.error();
  int64_t n = std::min<int64_t>(*count, kAuditFiles);
  for (int64_t i = 0; i < n; i++) {
    auto text = dec.Next();
    if (!text) return text.error();
    auto rec = json::FromJson<auditRecord>(*text);
    if (!rec) return rec.error();
    if (rec->Path.empty() || rec->Offset <= 0 || lru_.contains(rec->Path)) continue;
    lru_.put(rec->Path, auditScan::fromRecord(*rec), kAuditFiles);
  }
  return {};
}

}  // namespace keplo::agents::audit

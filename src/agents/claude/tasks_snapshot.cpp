// The ledger cache's snapshot "claude-ledgers" v3: one frame with the record
// count, then one JSON record per ledger that has folded something (the 256
// whose transcripts changed last), each carrying the read offset and the
// file's first bytes (hex) so that a restored ledger continues only a
// transcript that still begins the same way and is not shorter.
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/claude/summary.h"
#include "agents/claude/tasks.h"
#include "agents/jsonl.h"
#include "agents/snapshot.h"
#include "base/encoding.h"

namespace keplo::agents::claude {

namespace {

using Json = nlohmann::json;

constexpr size_t kMaxRecords = 256;

Snapshot& ledgerSnapshot() {
  static auto* s = new Snapshot("claude-ledgers", 3);
  return *s;
}

std::string timeText(Time t) { return t.FormatRFC3339Nano(); }

Time timeOf(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Time();
  Result<Time> t = ParseRFC3339(it->get<std::string>());
  return t ? *t : Time();
}

std::string strOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json recordOfLedger(const std::string& path, const cachedLedger& e) {
  const ledger& g = e.g;
  Json notices = Json::object();
  for (const auto& [id, n] : g.notices) notices[id] = {{"Status", n.status}, {"At", timeText(n.at)}};
  Json shells = Json::array();
  for (const shellTask& s : g.shells) {
    shells.push_back({{"ID", s.id},
                      {"Description", s.description},
                      {"Command", s.command},
                      {"Output", s.output},
                      {"Status", s.status},
                      {"Kind", s.kind},
                      {"Started", timeText(s.started)},
                      {"Ended", timeText(s.ended)}});
  }
  Json calls = Json::object();
  for (const auto& [id, c] : g.calls) calls[id] = {{"Description", c.description}, {"Command", c.command}, {"MCP", c.mcp}};
  Json stops = Json::object();
  for (const auto& [id, task] : g.stops) stops[id] = task;
  Json launches = Json::array();
  for (const std::string& run : g.launchOrder) {
    auto it = g.launches.find(run);
    if (it == g.launches.end()) continue;
    const WorkflowLaunch& l = it->second;
    launches.push_back({{"RunID", l.runID},
                        {"CallID", l.callID},
                        {"TaskID", l.taskID},
                        {"Name", l.name},
                        {"Description", l.description},
                        {"Dir", l.dir},
                        {"Script", l.script},
                        {"At", timeText(l.at)}});
  }
  return Json{{"Path", path},
              {"Off", e.off},
              {"Prefix", HexEncode(e.prefix)},
              {"Notices", std::move(notices)},
              {"Order", Json(std::vector<std::string>(g.order.begin(), g.order.end()))},
              {"Shells", std::move(shells)},
              {"Calls", std::move(calls)},
              {"CallOrder", Json(std::vector<std::string>(g.callOrder.begin(), g.callOrder.end()))},
              {"Stops", std::move(stops)},
              {"Launches", std::move(launches)}};
}

void stringList(const Json& j, const char* key, std::deque<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
}

std::shared_ptr<cachedLedger> ledgerOfRecord(const Json& r) {
  auto e = std::make_shared<cachedLedger>();
  ledger& g = e->g;
  if (auto it = r.find("Notices"); it != r.end() && it->is_object()) {
    for (const auto& [id, n] : it->items()) {
      if (n.is_object()) g.notices[id] = noticeAt{strOf(n, "Status"), timeOf(n, "At")};
    }
  }
  stringList(r, "Order", g.order);
  if (auto it = r.find("Shells"); it != r.end() && it->is_array()) {
    for (const Json& s : *it) {
      if (!s.is_object()) continue;
      g.shells.push_back(shellTask{strOf(s, "ID"), strOf(s, "Kind"), strOf(s, "Description"), strOf(s, "Command"),
                                   strOf(s, "Output"), timeOf(s, "Started"), strOf(s, "Status"), timeOf(s, "Ended")});
    }
  }
  if (auto it = r.find("Calls"); it != r.end() && it->is_object()) {
    for (const auto& [id, c] : it->items()) {
      if (!c.is_object()) continue;
      auto mcp = c.find("MCP");
      g.calls[id] = bashCall{strOf(c, "Description"), strOf(c, "Command"),
                             mcp != c.end() && mcp->is_boolean() && mcp->get<bool>()};
    }
  }
  stringList(r, "CallOrder", g.callOrder);
  if (auto it = r.find("Stops"); it != r.end() && it->is_object()) {
    for (const auto& [id, t] : it->items()) {
      if (t.is_string()) g.stops[id] = t.get<std::string>();
    }
  }
  if (auto it = r.find("Launches"); it != r.end() && it->is_array()) {
    for (const Json& l : *it) {
      if (!l.is_object()) continue;
      WorkflowLaunch w{strOf(l, "RunID"), strOf(l, "CallID"), strOf(l, "TaskID"), strOf(l, "Name"),
                       strOf(l, "Description"), strOf(l, "Dir"), strOf(l, "Script"), timeOf(l, "At")};
      if (!validRunID(w.runID)) continue;
      if (!g.launches.contains(w.runID)) g.launchOrder.push_back(w.runID);
      g.launches[w.runID] = std::move(w);
      ++g.gen;
    }
  }
  // A damaged or forged file must not hold more than a ledger ever does.
  g.clamp();
  e->size = -1;
  e->off = r.value("Off", int64_t{0});
  Result<std::string> prefix = HexDecode(strOf(r, "Prefix"));
  if (prefix) e->prefix = prefix->substr(0, ledgerCache::kHead);
  return e;
}

Error loadSnapshot(ledgerCache& cache, SnapshotDecoder& d) {
  Result<std::string> first = d.Next();
  if (!first) return first.error();
  Json count = Json::parse(*first, nullptr, false);
  if (!count.is_number_integer()) return Errorf("claude-ledgers: bad record count");
  const int64_t n = std::min<int64_t>(count.get<int64_t>(), kMaxRecords);
  for (int64_t i = 0; i < n; ++i) {
    Result<std::string> frame = d.Next();
    if (!frame) return frame.error();
    Json r = Json::parse(*frame, nullptr, false);
    if (!r.is_object()) return Errorf("claude-ledgers: bad record");
    const std::string path = strOf(r, "Path");
    auto off = r.find("Off");
    if (path.empty() || off == r.end() || !off->is_number_integer() || off->get<int64_t>() <= 0) continue;
    cache.restoreLocked(path, ledgerOfRecord(r));
  }
  return {};
}

Result<bool> saveLedgers() {
  return ledgerSnapshot().Save([](SnapshotEncoder& enc) -> Error {
    struct kept {
      Json rec;
      Time mod;
    };
    std::vector<kept> records;
    for (auto& [path, e] : ledgers().entries()) {
      std::lock_guard lock(e->mu);
      if (e->off > 0) records.push_back({recordOfLedger(path, *e), e->mod});
    }
    std::stable_sort(records.begin(), records.end(), [](const kept& a, const kept& b) { return a.mod > b.mod; });
    if (records.size() > kMaxRecords) records.resize(kMaxRecords);
    if (Error err = enc.Put(Json(records.size()).dump()); err) return err;
    for (const kept& k : records) {
      if (Error err = enc.Put(k.rec.dump(-1, ' ', false, Json::error_handler_t::replace)); err) return err;
    }
    return {};
  });
}

}  // namespace

void markLedgersChanged() { ledgerSnapshot().Changed(); }

void installLedgerLoader(ledgerCache& cache) {
  cache.setLoader([](ledgerCache& c) {
    ledgerSnapshot().Load([&c](SnapshotDecoder& d) { return loadSnapshot(c, d); });
  });
}

Result<bool> saveLedgerSnapshot() { return saveLedgers(); }

}  // namespace keplo::agents::claude

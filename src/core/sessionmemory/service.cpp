#include "core/sessionmemory/service.h"

#include <algorithm>

#include "agents/capabilities.h"
#include "base/hash.h"
#include "base/text.h"
#include "core/pageerr/errors.h"
#include "json/record_codec.h"
#include "memory/classify.h"
#include "memory/registry.h"
#include "memory/stores.h"

namespace keplo::core::sessionmemory {

KEPLO_RECORD_CODEC(MemoryProvider)
KEPLO_RECORD_CODEC(MemoryEntry)
KEPLO_RECORD_CODEC(SessionMemory)
KEPLO_RECORD_CODEC(MemoryItem)

std::string memoryCallID(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) joined.push_back('\0');
    joined += parts[i];
  }
  return "mem:" + Sha256Hex(joined).substr(0, 16);
}

std::pair<std::string, bool> clipText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  std::string_view head = text.substr(0, limit);
  size_t at = 0;
  while (at < head.size()) {
    DecodedRune r = DecodeRune(head.substr(at));
    if (r.rune == kRuneError && r.width <= 1) break;
    at += r.width;
  }
  return {std::string(head.substr(0, at)), true};
}

std::optional<std::string> planTime(Time t) {
  if (t.IsZero()) return std::nullopt;
  return t.UTC().FormatRFC3339Nano();
}

Service::Service(Neighbours n) : n_(std::move(n)) {}

Time Service::now() const { return n_.clock ? n_.clock->Now() : Now(); }

memory::Session Service::memorySession(const Context& ctx, const store::Session& row) {
  memory::Session s;
  s.Agent = row.Agent;
  s.NativeID = row.NativeID;
  s.Cwd = n_.known ? n_.known(ctx, row).Cwd : row.Cwd;
  s.Start = row.StartedAt;
  s.End = std::max({row.LastActivityAt, row.LastEventAt, row.EndedAt});
  s.Env = n_.env ? n_.env() : memory::Env{};
  s.TmpDir = n_.tmpDir ? n_.tmpDir() : std::string();
  return s;
}

std::optional<Service::storeHit> Service::getStore(const std::string& key) {
  std::lock_guard lock(storeMu_);
  if (!stores_) return std::nullopt;
  auto it = stores_->find(key);
  if (it == stores_->end() || now().Sub(it->second.at) >= kStoreFresh) return std::nullopt;
  return it->second;
}

void Service::putStore(const std::string& key, storeHit hit) {
  std::lock_guard lock(storeMu_);
  if (!stores_ || stores_->size() > kStoreCacheKeys) stores_ = std::make_unique<std::map<std::string, storeHit>>();
  (*stores_)[key] = std::move(hit);
}

Result<SessionMemory> Service::build(const Context& ctx, std::string_view id, std::vector<listed>* all) {
  Result<store::Session> row = n_.store->Sessions.Get(ctx, id);
  if (!row) return Fail(mapErr(row.error()));
  agents::KnownSession known = n_.known ? n_.known(ctx, *row) : agents::KnownSession{};
  memory::Env env = n_.env ? n_.env() : memory::Env{};
  std::shared_ptr<const memory::FoundMap> found = memory::Detect(row->Agent, known.Cwd, env);

  SessionMemory view;
  view.sessionId = row->ID;
  view.agent = row->Agent;

  std::vector<memory::Call> calls;
  agents::AdapterPtr adapter = n_.adapter ? n_.adapter(row->Agent) : nullptr;
  if (const auto* src = adapter ? agents::AsCap<agents::CallSourcer>(adapter.get()) : nullptr) {
    view.supported = true;
    std::map<std::string, std::string> extra;
    for (const auto& [pid, f] : *found) {
      for (const std::string& server : f.Servers) extra[server] = pid;
    }
    memory::Classifier cl(row->Agent, env.ClaudeDir, extra);
    agents::CallSourceRef ref = src->CallSource(known);
    calls = cache_.Read(ref.Files, ref.Reader, cl, row->Agent == "claude" || row->Agent == "codex");
  }

  // The providers of the agent, in registry order, then those met in calls.
  std::vector<std::string> order;
  std::map<std::string, MemoryProvider> provs;
  auto provider = [&](const memory::Provider& p) -> MemoryProvider& {
    std::string pid(p.ID);
    auto it = provs.find(pid);
    if (it != provs.end()) return it->second;
    MemoryProvider mp;
    mp.id = pid;
    mp.name = std::string(p.Name);
    mp.storage = std::string(p.Storage);
    mp.url = std::string(p.URL);
    auto via = p.Agents.find(row->Agent);
    mp.via = via == p.Agents.end() || via->second.empty() ? "MCP" : via->second;
    if (auto f = found->find(pid); f != found->end()) {
      mp.installed = f->second.Installed;
      if (!f->second.Version.empty()) mp.version = f->second.Version;
    }
    order.push_back(pid);
    return provs.emplace(pid, std::move(mp)).first->second;
  };
  for (const memory::Provider& p : memory::Providers()) {
    if (p.Agents.contains(row->Agent)) provider(p);
  }

  std::map<std::string, int> seen;
  for (const memory::Call& c : calls) {
    const memory::Provider* p = memory::ProviderByID(c.Hit.Provider);
    if (!p) continue;
    MemoryProvider& mp = provider(*p);
    mp.installed = true;
    std::string eid = memoryCallID({c.SubagentID, c.CallID, c.Hit.Provider, c.Hit.Tool,
                                    c.At.IsZero() ? std::string() : c.At.FormatRFC3339Nano(), c.Hit.Target,
                                    c.Hit.Path});
    int& n = seen[eid];
    std::string final_id = n == 0 ? eid : memoryCallID({eid, std::to_string(n)});
    n++;
    (c.Hit.op == memory::kOpWrite ? mp.writes : mp.reads)++;
    MemoryEntry e;
    e.id = final_id;
    e.provider = c.Hit.Provider;
    e.op = c.Hit.op;
    e.source = c.Hit.Context ? "context" : "call";
    e.tool = c.Hit.Tool;
    e.title = c.Hit.Target;
    e.at = planTime(c.At);
    e.status = c.status;
    e.subagentId = c.SubagentID;
    e.readable = !c.Hit.Path.empty();
    all->push_back(listed{std::move(e), c.At, c.Hit.Path, "", ""});
  }

  // Store records, each store asked at most once a minute per session.
  memory::Session ms = memorySession(ctx, *row);
  for (const memory::Provider& p : memory::Providers()) {
    if (!p.store || !p.Agents.contains(row->Agent)) continue;
    MemoryProvider& mp = provider(p);
    std::string key = row->ID + '\0' + std::string(p.ID);
    std::optional<storeHit> hit = getStore(key);
    if (!hit) {
      memory::Session used = ms;
      used.Used = mp.installed;
      memory::StoreAnswer a = p.ReadStore(used, kStoreLimit);
      hit = storeHit{now(), {}, false};
      if (!a.err) {
        hit->res = std::move(a.result);
        hit->present = a.found;
      } else if (n_.log) {
        n_.log("memory: store " + std::string(p.ID) + ": " + a.err.message());
      }
      putStore(key, *hit);
    }
    if (!hit->present) continue;
    if (!hit->res.Records.empty() || hit->res.Reads + hit->res.Writes > 0) {
      mp.storeRead = true;
      mp.installed = true;
    }
    mp.reads += hit->res.Reads;
    mp.writes += hit->res.Writes;
    for (const memory::Record& r : hit->res.Records) {
      std::string kind = r.Kind;
      std::replace(kind.begin(), kind.end(), ' ', '-');
      MemoryEntry e;
      e.id = "mem:" + r.Provider + ":" + kind + ":" + r.ID;
      e.provider = r.Provider;
      e.op = r.op;
      e.source = "store";
      e.tool = r.Kind;
      e.title = r.Title;
      e.kind = r.Type;
      e.at = planTime(r.At);
      e.status = "unknown";
      e.subagentId = r.SubagentID;
      e.readable = r.Readable;
      all->push_back(listed{std::move(e), r.At, "", r.Kind, r.ID});
    }
  }

  // Timed entries newest first by their time value (not their text, which
  // drops trailing fraction digits), untimed ones after, each stable.
  std::stable_sort(all->begin(), all->end(), [](const listed& a, const listed& b) {
    if (a.at.IsZero() != b.at.IsZero()) return !a.at.IsZero();
    return a.at > b.at;
  });

  std::vector<MemoryProvider> plist;
  for (const std::string& pid : order) {
    MemoryProvider& mp = provs[pid];
    view.reads += mp.reads;
    view.writes += mp.writes;
    plist.push_back(mp);
  }
  auto rank = [](const MemoryProvider& mp) { return mp.reads + mp.writes > 0 ? 0 : mp.installed ? 1 : 2; };
  std::stable_sort(plist.begin(), plist.end(),
                   [&](const MemoryProvider& a, const MemoryProvider& b) { return rank(a) < rank(b); });
  view.providers = json::List<MemoryProvider>(std::move(plist));

  size_t reads = 0, writes = 0;
  std::vector<MemoryEntry> kept;
  for (const listed& l : *all) {
    size_t& n = l.view.op == memory::kOpWrite ? writes : reads;
    if (n >= kEntriesPerOp) continue;
    n++;
    kept.push_back(l.view);
  }
  view.truncated = static_cast<int64_t>(kept.size()) < view.reads + view.writes;
  view.entries = json::List<MemoryEntry>(std::move(kept));
  return view;
}

Result<SessionMemory> Service::sessionMemory(const Context& ctx, std::string_view id) {
  std::vector<listed> all;
  return build(ctx, id, &all);
}

Result<MemoryItem> Service::readMemoryItem(const Context& ctx, std::string_view session_id,
                                           std::string_view entry_id) {
  std::vector<listed> all;
  Result<SessionMemory> view = build(ctx, session_id, &all);
  if (!view) return Fail(view.error());
  auto it = std::find_if(all.begin(), all.end(), [&](const listed& l) { return l.view.id == entry_id; });
  if (it == all.end() || !it->view.readable) {
    return Fail(apiError("not_found", "memory item " + Quote(entry_id) + " of " + std::string(session_id)));
  }
  MemoryItem item;
  item.id = it->view.id;
  item.provider = it->view.provider;
  item.title = it->view.title;
  item.kind = it->view.kind;
  item.at = it->view.at;
  if (!it->path.empty()) {
    Result<memory::FileText> t = memory::ReadFileText(it->path, kItemMaxBytes);
    if (!t) return Fail(apiError("not_found", "memory item " + Quote(entry_id) + ": the file is gone", t.error()));
    item.text = std::move(t->text);
    item.truncated = t->cut;
    return item;
  }
  const memory::Provider* p = memory::ProviderByID(it->view.provider);
  if (!p) return Fail(apiError("not_found", "memory item " + Quote(entry_id)));
  Result<store::Session> row = n_.store->Sessions.Get(ctx, session_id);
  if (!row) return Fail(mapErr(row.error()));
  memory::Session ms = memorySession(ctx, *row);
  ms.Used = true;
  Result<memory::Item> got = p->ReadItem(ms, it->kind, it->localID);
  if (!got) {
    if (Is(got.error(), memory::ErrNotFound)) {
      return Fail(apiError("not_found", "memory item " + Quote(entry_id), got.error()));
    }
    return Fail(apiError("internal", "read memory item: " + got.error().message(), got.error()));
  }
  item.title = got->Title;
  if (!got->Type.empty()) item.kind = got->Type;
  if (!got->At.IsZero()) item.at = planTime(got->At);
  auto [text, cut] = clipText(got->Text, kItemMaxBytes);
  item.text = std::move(text);
  item.truncated = cut;
  return item;
}

}  // namespace keplo::core::sessionmemory

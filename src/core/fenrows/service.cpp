// The fenrows feature service (see service.h).
#include "core/fenrows/service.h"

#include <set>

#include "base/files.h"
#include "base/format.h"
#include "base/logtoken.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/contract/errors.h"
#include "json/codec.h"
#include "pagestate/layoutscrub.h"
#include "sessions/view.h"
#include "store/errors.h"

namespace keplo::core::fenrows {

namespace {

namespace code = contract::code;
using contract::FenrowView;

Error fenrowsApiError(std::string_view c, std::string detail) { return contract::Coded(c, std::move(detail)); }

// The seeded default fenrow's name, and what it reads in Czech.
constexpr std::string_view kUngrouped = "Ungrouped";
constexpr std::string_view kUngroupedCs = "Nezařazené";
// The agents whose account choice a fenrow view shows, in this order.
constexpr std::string_view kAccountAgents[] = {"claude", "codex"};
// The largest instructions file read (one byte over the limit the page may
// write, so that an over-long file shows as such).
constexpr size_t kMaxInstructionsRead = 65537;

bool fenrowIDChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$ without "..".
bool fenrowDirID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.' || id[0] == '_' || id[0] == '-') return false;
  for (char c : id) {
    if (!fenrowIDChar(c)) return false;
  }
  return id.find("..") == std::string_view::npos;
}

// The view of a session as the store has it, without live state.
contract::SessionView storedMemberView(const store::Session& s, const agents::Capabilities& caps) {
  sessions::SessionView v = sessions::View(s, caps);
  if (Result<contract::SessionView> out = json::FromJson<contract::SessionView>(json::ToJson(v))) return *out;
  // The two records describe the same JSON; this is never reached in
  // practice. Keep what the fenrow views read.
  contract::SessionView out;
  out.id = s.ID;
  out.agent = s.Agent;
  out.status = s.Status;
  out.fenrowId = s.FenrowID;
  out.badge.kind = v.badge.kind;
  return out;
}

}  // namespace

// ---- The fenrow folder and its instructions

Result<std::string> Service::dir(std::string_view id) const {
  if (!fenrowDirID(id)) return Fail(fenrowsApiError(code::kInvalidArgument, Sprintf("fenrow id %q", id)));
  return path::Join(n_.root, "fenrows", id);
}

Result<std::string> Service::instructions(std::string_view id) const {
  Result<std::string> folder = dir(id);
  if (!folder) return Fail(folder.error());
  std::string file = path::Join(*folder, "instructions.md");
  Result<std::string> text = ReadFileBounded(file, kMaxInstructionsRead);
  if (!text) {
    // A missing file, or anything but a regular file, is no instructions.
    if (IsNotExist(text.error()) || Is(text.error(), ErrNotRegular)) return std::string();
    return Fail(fenrowsApiError(code::kInternal, Sprintf("read instructions: %v", text.error())));
  }
  return std::move(*text);
}

void Service::removeDir(std::string_view id) {
  Result<std::string> folder = dir(id);
  if (!folder) return;
  if (Error err = RemoveAll(*folder)) Logf(n_.log, "core: fenrow %s: remove directory: %v", keplo::logToken(id), err);
}

// ---- Views

contract::SessionView Service::memberView(const Context& ctx, const store::Session& s) {
  if (Result<contract::SessionView> v = n_.sessionView(ctx, s)) return std::move(*v);
  return storedMemberView(s, n_.capabilities(s.Agent));
}

Result<FenrowView> Service::view(const Context& ctx, const store::Fenrow& f) {
  FenrowView v;
  v.id = f.ID;
  v.name = f.Name;
  if (f.IsDefault && f.Name == kUngrouped && n_.language() == "cs") v.name = std::string(kUngroupedCs);
  v.color = f.Color;
  v.position = f.Position;
  v.isDefault = f.IsDefault;
  v.ownWorktree = f.OwnWorktree;
  for (std::string_view agent : kAccountAgents) {
    Result<std::string> account = n_.store->Accounts.FenrowAccount(ctx, f.ID, agent);
    if (account && !account->empty()) v.accounts[std::string(agent)] = *account;
  }
  if (Result<std::string> text = instructions(f.ID)) v.hasInstructions = !TrimSpace(*text).empty();
  Result<std::vector<store::FenrowItem>> members = n_.store->Items.ListByFenrow(ctx, f.ID);
  if (!members) return Fail(members.error());
  Result<store::SessionPage> listed = n_.store->Sessions.List(ctx, store::SessionFilter{.FenrowID = f.ID});
  if (!listed) return Fail(listed.error());
  std::map<std::string, std::string, std::less<>> badges;
  for (const store::Session& s : listed->Sessions) badges[s.ID] = memberView(ctx, s).badge.kind;
  for (const store::FenrowItem& m : *members) {
    v.items.push_back(contract::ItemRef{.type = m.Type, .id = m.ID});
    if (m.Type != store::kItemSession) continue;
    auto it = badges.find(m.ID);
    if (it == badges.end()) continue;
    const std::string& kind = it->second;
    contract::BadgeCounts& c = v.counts;
    if (kind == "running") {
      ++c.running;
    } else if (kind == "waiting") {
      ++c.waiting;
    } else if (kind == "done") {
      ++c.done;
    } else if (kind == "idle") {
      ++c.idle;
    } else if (kind == "error") {
      ++c.error;
    }
  }
  return v;
}

Result<std::vector<FenrowView>> Service::views(const Context& ctx) {
  Result<std::vector<store::Fenrow>> live = n_.store->Fenrows.List(ctx);
  if (!live) return Fail(live.error());
  std::vector<FenrowView> out;
  out.reserve(live->size());
  for (const store::Fenrow& f : *live) {
    Result<FenrowView> v = view(ctx, f);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

void Service::refresh(const Context& ctx) {
  std::lock_guard lock(refreshMu_);
  Result<std::vector<FenrowView>> all = views(ctx);
  if (!all) {
    if (!ctx.IsDone()) Logf(n_.log, "core: fenrows: %v", all.error());
    return;
  }
  std::set<std::string, std::less<>> current;
  for (const FenrowView& v : *all) {
    current.insert(v.id);
    // The text the page would receive: equal views give equal text.
    std::string text = json::ToJson(v, contract::kPageJson);
    auto it = lastSent_.find(v.id);
    if (it != lastSent_.end() && it->second == text) continue;
    lastSent_.insert_or_assign(v.id, std::move(text));
    n_.emit("fenrow:update", contract::Payload::Of(v));
  }
  for (auto it = lastSent_.begin(); it != lastSent_.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    std::string id = it->first;
    it = lastSent_.erase(it);
    n_.emit("fenrow:remove", contract::Payload::Of(contract::FenrowRemoved{.id = std::move(id)}));
  }
  n_.traySetFenrows(*all);
}

void Service::emitSession(const Context& ctx, std::string_view id) {
  Result<contract::SessionView> v = n_.session(ctx, id);
  if (!v) {
    Logf(n_.log, "core: session %s: %v", keplo::logToken(id), v.error());
    return;
  }
  n_.emit("session:update", contract::Payload::Of(std::move(*v)));
}

void Service::changed() {
  refresh(n_.ctx);
  n_.syncChanged("fenrow");
}

Error Service::exists(const Context& ctx, std::string_view id) {
  if (id.empty()) return {};
  Result<store::Fenrow> f = n_.store->Fenrows.Get(ctx, id);
  if (f) return {};
  if (Is(f.error(), store::ErrNotFound)) return fenrowsApiError(code::kNotFound, Sprintf("fenrow %q", id));
  return n_.pageError(Errorf("fenrow %q: %w", id, f.error()));
}

// ---- Page calls

Service::Service(Neighbours n) : n_(std::move(n)) {}

Result<contract::FenrowViews> Service::ListFenrows() {
  Result<std::vector<FenrowView>> all = views(n_.ctx);
  if (!all) return Fail(n_.pageError(all.error()));
  return contract::FenrowViews(std::move(*all));
}

Result<FenrowView> Service::CreateFenrow(std::string name, std::string color) {
  Result<store::Fenrow> f = n_.store->Fenrows.Create(n_.ctx, name, color);
  if (!f) return Fail(n_.pageError(f.error()));
  refresh(n_.ctx);
  n_.syncChanged("fenrow");
  Result<FenrowView> v = view(n_.ctx, *f);
  if (!v) return Fail(n_.pageError(v.error()));
  return v;
}

Result<void> Service::RenameFenrow(std::string fenrowId, std::string name) {
  if (Error err = n_.store->Fenrows.Rename(n_.ctx, fenrowId, name)) return Fail(n_.pageError(err));
  changed();
  return {};
}

Result<void> Service::RecolorFenrow(std::string fenrowId, std::string color) {
  if (Error err = n_.store->Fenrows.Recolor(n_.ctx, fenrowId, color)) return Fail(n_.pageError(err));
  changed();
  return {};
}

Result<void> Service::SetFenrowWorktree(std::string fenrowId, bool on) {
  if (Error err = n_.store->Fenrows.SetOwnWorktree(n_.ctx, fenrowId, on)) return Fail(n_.pageError(err));
  changed();
  return {};
}

Result<void> Service::DeleteFenrow(std::string fenrowId) {
  Result<std::vector<store::FenrowItem>> members = n_.store->Items.ListByFenrow(n_.ctx, fenrowId);
  if (!members) return Fail(n_.pageError(members.error()));
  if (Error err = n_.store->Fenrows.Delete(n_.ctx, fenrowId)) return Fail(n_.pageError(err));
  removeDir(fenrowId);
  n_.moveFenrowTasks(n_.ctx, fenrowId);
  refresh(n_.ctx);
  n_.syncChanged("fenrow");
  for (const store::FenrowItem& m : *members) {
    if (m.Type == store::kItemSession) emitSession(n_.ctx, m.ID);
  }
  return {};
}

Result<void> Service::ReorderFenrows(contract::Texts fenrowIds) {
  if (Error err = n_.store->Fenrows.Reorder(n_.ctx, fenrowIds.items())) return Fail(n_.pageError(err));
  changed();
  return {};
}

Result<void> Service::MoveItem(contract::ItemRef item, std::string fenrowId, int64_t position) {
  if (item.type != store::kItemSession && item.type != store::kItemTerminal) {
    return Fail(fenrowsApiError(code::kInvalidArgument, Sprintf("item type %q", item.type)));
  }
  if (position < 0) return Fail(fenrowsApiError(code::kInvalidArgument, Sprintf("position %d", position)));
  if (Error err = n_.store->Items.Move(n_.ctx, item.type, item.id, fenrowId, position)) return Fail(n_.pageError(err));
  refresh(n_.ctx);
  if (item.type == store::kItemSession) emitSession(n_.ctx, item.id);
  return {};
}

Result<contract::Layout> Service::GetLayout(std::string fenrowId) {
  Result<std::string> text = n_.store->FenrowLayouts.GetLayout(n_.ctx, fenrowId);
  if (!text) return Fail(n_.pageError(text.error()));
  Result<contract::Layout> l = json::FromJson<contract::Layout>(*text);
  if (!l) return Fail(fenrowsApiError(code::kInternal, Sprintf("stored layout: %v", l.error())));
  if (!l->minimized.filled()) l->minimized = json::List<std::string>::Empty();
  if (!l->windowOverflow.filled()) l->windowOverflow = json::Map<std::string, bool>::Empty();
  if (l->dock.empty()) l->dock = *json::RawJson::Make("null");
  return l;
}

Result<void> Service::SaveLayout(std::string fenrowId, contract::Layout layout) {
  if (!layout.minimized.filled()) layout.minimized = json::List<std::string>::Empty();
  if (!layout.windowOverflow.filled()) layout.windowOverflow = json::Map<std::string, bool>::Empty();
  if (layout.dock.empty()) layout.dock = *json::RawJson::Make("null");
  // A raw value is one checked JSON value: an object is one that opens with
  // a brace.
  if (layout.dock.text() != "null" && !layout.dock.text().starts_with('{')) {
    return Fail(fenrowsApiError(code::kInvalidArgument, "layout dock is not an object or null"));
  }
  std::string doc = json::ToJson(layout);
  std::lock_guard lock(layoutMu_);
  if (Error err = n_.store->FenrowLayouts.SaveLayout(n_.ctx, fenrowId, doc)) return Fail(n_.pageError(err));
  return {};
}

void Service::dropWindowsFromLayout(std::string_view fenrowId, std::span<const std::string> ids) {
  pagestate::LayoutScrubDeps deps{.layouts = &n_.store->FenrowLayouts, .lock = &layoutMu_, .observer = {}, .log = n_.log};
  pagestate::DropWindowsFromLayout(n_.ctx, deps, fenrowId, ids);
}

}  // namespace keplo::core::fenrows

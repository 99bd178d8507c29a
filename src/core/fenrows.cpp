// Fenrows: the views the page lists and the events that keep it current
// (fenrowViews, refreshFenrows, emitSession), the page's fenrow operations
// and layouts, the check fenrowExists, and the fenrow's data folder with its
// instructions file.
#include <set>

#include "base/files.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "core/core.h"
#include "core/errors.h"
#include "core/helpers.h"
#include "json/codec.h"
#include "pagestate/layoutscrub.h"
#include "sessions/view.h"
#include "store/errors.h"
#include "store/store.h"

namespace keplo::core {

namespace {

namespace code = contract::code;
using contract::FenrowView;

// The seeded default fenrow's name, and what it reads in Czech.
constexpr std::string_view kUngrouped = "Ungrouped";
constexpr std::string_view kUngroupedCs = "Nezařazené";
// The agents whose account choice a fenrow view shows, in this order.
constexpr std::string_view kAccountAgents[] = {"claude", "codex"};
// The largest instructions file read (one byte over the limit the page may
// write, so that an over-long file shows as such).
constexpr size_t kMaxInstructionsRead = 65537;

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$ without "..".
bool fenrowDirID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id[0] == '.' || id[0] == '_' || id[0] == '-') return false;
  for (char c : id) {
    if (!idChar(c)) return false;
  }
  return id.find("..") == std::string_view::npos;
}

// The view of a session as the store has it, without live state.
contract::SessionView plainView(const store::Session& s, const agents::Capabilities& caps) {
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

// ---- The UI language

std::string uiLanguageState::get() const {
  std::lock_guard lock(mu_);
  return lang_.empty() ? "en" : lang_;
}

void uiLanguageState::set(std::string lang) {
  std::lock_guard lock(mu_);
  lang_ = std::move(lang);
}

// ---- The fenrow folder and its instructions

Result<std::string> Core::fenrowDir(std::string_view id) const {
  if (!fenrowDirID(id)) return Fail(apiError(code::kInvalidArgument, Sprintf("fenrow id %q", id)));
  return path::Join(root_, "fenrows", id);
}

Result<std::string> Core::fenrowInstructions(std::string_view id) const {
  Result<std::string> dir = fenrowDir(id);
  if (!dir) return Fail(dir.error());
  std::string file = path::Join(*dir, "instructions.md");
  Result<std::string> text = ReadFileBounded(file, kMaxInstructionsRead);
  if (!text) {
    // A missing file, or anything but a regular file, is no instructions.
    if (IsNotExist(text.error()) || Is(text.error(), ErrNotRegular)) return std::string();
    return Fail(apiError(code::kInternal, Sprintf("read instructions: %v", text.error())));
  }
  return std::move(*text);
}

void Core::removeFenrowDir(std::string_view id) {
  Result<std::string> dir = fenrowDir(id);
  if (!dir) return;
  if (Error err = RemoveAll(*dir)) logf("core: fenrow %s folder: %v", logToken(id), err);
}

// ---- Views

contract::SessionView Core::memberView(const Context& ctx, const store::Session& s) {
  if (Result<contract::SessionView> v = sessions_->View(ctx, s)) return std::move(*v);
  agents::Capabilities caps;
  if (auto it = reg_.find(s.Agent); it != reg_.end() && it->second) caps = it->second->Capabilities();
  return plainView(s, caps);
}

Result<FenrowView> Core::fenrowViewWith(const Context& ctx, const store::Fenrow& f) {
  FenrowView v;
  v.id = f.ID;
  v.name = f.Name;
  if (f.IsDefault && f.Name == kUngrouped && uiLang_.get() == "cs") v.name = std::string(kUngroupedCs);
  v.color = f.Color;
  v.position = f.Position;
  v.isDefault = f.IsDefault;
  v.ownWorktree = f.OwnWorktree;
  for (std::string_view agent : kAccountAgents) {
    Result<std::string> account = st_->Accounts.FenrowAccount(ctx, f.ID, agent);
    if (account && !account->empty()) v.accounts[std::string(agent)] = *account;
  }
  if (Result<std::string> text = fenrowInstructions(f.ID)) v.hasInstructions = !TrimSpace(*text).empty();
  Result<std::vector<store::FenrowItem>> members = st_->Items.ListByFenrow(ctx, f.ID);
  if (!members) return Fail(members.error());
  Result<store::SessionPage> listed = st_->Sessions.List(ctx, store::SessionFilter{.FenrowID = f.ID});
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

Result<FenrowView> Core::fenrowView(const Context& ctx, const store::Fenrow& f) { return fenrowViewWith(ctx, f); }

Result<std::vector<FenrowView>> Core::fenrowViews(const Context& ctx) {
  Result<std::vector<store::Fenrow>> live = st_->Fenrows.List(ctx);
  if (!live) return Fail(live.error());
  std::vector<FenrowView> views;
  views.reserve(live->size());
  for (const store::Fenrow& f : *live) {
    Result<FenrowView> v = fenrowViewWith(ctx, f);
    if (!v) return Fail(v.error());
    views.push_back(std::move(*v));
  }
  return views;
}

void Core::refreshFenrows(const Context& ctx) {
  std::lock_guard lock(fenrowMu_);
  Result<std::vector<FenrowView>> views = fenrowViews(ctx);
  if (!views) {
    if (!ctx.IsDone()) logf("core: fenrows: %v", views.error());
    return;
  }
  std::set<std::string, std::less<>> current;
  for (const FenrowView& v : *views) {
    current.insert(v.id);
    // The text the page would receive: equal views give equal text.
    std::string text = json::ToJson(v, contract::kPageJson);
    auto it = lastFenrow_.find(v.id);
    if (it != lastFenrow_.end() && it->second == text) continue;
    lastFenrow_.insert_or_assign(v.id, std::move(text));
    emit("fenrow:update", v);
  }
  for (auto it = lastFenrow_.begin(); it != lastFenrow_.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    std::string id = it->first;
    it = lastFenrow_.erase(it);
    emit("fenrow:remove", contract::FenrowRemoved{.id = std::move(id)});
  }
  parts_->traySetFenrows(*views);
}

void Core::emitSession(const Context& ctx, std::string_view id) {
  Result<contract::SessionView> v = sessions_->Get(ctx, id);
  if (!v) {
    logf("core: session %s: %v", logToken(id), v.error());
    return;
  }
  emit("session:update", std::move(*v));
}

void Core::syncChanged(std::string_view kind) {
  if (sync_->hasSync()) sync_->Changed(kind);
}

Error Core::fenrowExists(const Context& ctx, std::string_view id) {
  if (id.empty()) return {};
  Result<store::Fenrow> f = st_->Fenrows.Get(ctx, id);
  if (f) return {};
  if (Is(f.error(), store::ErrNotFound)) return apiError(code::kNotFound, Sprintf("fenrow %q", id));
  return mapErr(Errorf("fenrow %q: %w", id, f.error()));
}

// ---- Page calls

Result<contract::FenrowViews> Core::ListFenrows() {
  Result<std::vector<FenrowView>> views = fenrowViews(ctx_);
  if (!views) return Fail(mapErr(views.error()));
  return contract::FenrowViews(std::move(*views));
}

Result<FenrowView> Core::CreateFenrow(std::string name, std::string color) {
  Result<store::Fenrow> f = st_->Fenrows.Create(ctx_, name, color);
  if (!f) return Fail(mapErr(f.error()));
  refreshFenrows(ctx_);
  syncChanged("fenrow");
  Result<FenrowView> v = fenrowView(ctx_, *f);
  if (!v) return Fail(mapErr(v.error()));
  return v;
}

Result<void> Core::RenameFenrow(std::string fenrowId, std::string name) {
  if (Error err = st_->Fenrows.Rename(ctx_, fenrowId, name)) return Fail(mapErr(err));
  refreshFenrows(ctx_);
  syncChanged("fenrow");
  return {};
}

Result<void> Core::RecolorFenrow(std::string fenrowId, std::string color) {
  if (Error err = st_->Fenrows.Recolor(ctx_, fenrowId, color)) return Fail(mapErr(err));
  refreshFenrows(ctx_);
  syncChanged("fenrow");
  return {};
}

Result<void> Core::SetFenrowWorktree(std::string fenrowId, bool on) {
  if (Error err = st_->Fenrows.SetOwnWorktree(ctx_, fenrowId, on)) return Fail(mapErr(err));
  refreshFenrows(ctx_);
  syncChanged("fenrow");
  return {};
}

Result<void> Core::DeleteFenrow(std::string fenrowId) {
  Result<std::vector<store::FenrowItem>> members = st_->Items.ListByFenrow(ctx_, fenrowId);
  if (!members) return Fail(mapErr(members.error()));
  if (Error err = st_->Fenrows.Delete(ctx_, fenrowId)) return Fail(mapErr(err));
  removeFenrowDir(fenrowId);
  tasks_->moveFenrowTasks(ctx_, fenrowId);
  refreshFenrows(ctx_);
  syncChanged("fenrow");
  for (const store::FenrowItem& m : *members) {
    if (m.Type == store::kItemSession) emitSession(ctx_, m.ID);
  }
  return {};
}

Result<void> Core::ReorderFenrows(contract::Texts fenrowIds) {
  if (Error err = st_->Fenrows.Reorder(ctx_, fenrowIds.items())) return Fail(mapErr(err));
  refreshFenrows(ctx_);
  syncChanged("fenrow");
  return {};
}

Result<void> Core::MoveItem(contract::ItemRef item, std::string fenrowId, int64_t position) {
  if (item.type != store::kItemSession && item.type != store::kItemTerminal) {
    return Fail(apiError(code::kInvalidArgument, Sprintf("item type %q", item.type)));
  }
  if (position < 0) return Fail(apiError(code::kInvalidArgument, Sprintf("position %d", position)));
  if (Error err = st_->Items.Move(ctx_, item.type, item.id, fenrowId, position)) return Fail(mapErr(err));
  refreshFenrows(ctx_);
  if (item.type == store::kItemSession) emitSession(ctx_, item.id);
  return {};
}

Result<contract::Layout> Core::GetLayout(std::string fenrowId) {
  Result<std::string> text = st_->FenrowLayouts.GetLayout(ctx_, fenrowId);
  if (!text) return Fail(mapErr(text.error()));
  Result<contract::Layout> l = json::FromJson<contract::Layout>(*text);
  if (!l) return Fail(apiError(code::kInternal, Sprintf("stored layout: %v", l.error())));
  if (!l->minimized.filled()) l->minimized = json::List<std::string>::Empty();
  if (!l->windowOverflow.filled()) l->windowOverflow = json::Map<std::string, bool>::Empty();
  if (l->dock.empty()) l->dock = *json::RawJson::Make("null");
  return l;
}

Result<void> Core::SaveLayout(std::string fenrowId, contract::Layout layout) {
  if (!layout.minimized.filled()) layout.minimized = json::List<std::string>::Empty();
  if (!layout.windowOverflow.filled()) layout.windowOverflow = json::Map<std::string, bool>::Empty();
  if (layout.dock.empty()) layout.dock = *json::RawJson::Make("null");
  // A raw value is one checked JSON value: an object is one that opens with
  // a brace.
  if (layout.dock.text() != "null" && !layout.dock.text().starts_with('{')) {
    return Fail(apiError(code::kInvalidArgument, "layout dock is not an object or null"));
  }
  std::string doc = json::ToJson(layout);
  std::lock_guard lock(layoutMu_);
  if (Error err = st_->FenrowLayouts.SaveLayout(ctx_, fenrowId, doc)) return Fail(mapErr(err));
  return {};
}

void Core::dropWindowsFromLayout(std::string_view fenrowId, std::span<const std::string> ids) {
  pagestate::LayoutScrubDeps deps{.layouts = &st_->FenrowLayouts, .lock = &layoutMu_, .observer = {}, .log = opts_.Log};
  pagestate::DropWindowsFromLayout(ctx_, deps, fenrowId, ids);
}

}  // namespace keplo::core

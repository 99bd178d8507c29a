#include "core/tasks/board.h"

#include <algorithm>
#include <limits>

#include "agents/models.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/syserr.h"
#include "base/text.h"
#include "base/uuid.h"
#include "core/contract/errors.h"
#include "core/pageerr/errors.h"
#include "core/attachments/attachments.h"
#include "store/errors.h"
#include "store/fenrows.h"
#include "store/store.h"

namespace keplo::core::tasks {

const Error ErrNoTaskChange = Error::New("no task change");

namespace {

namespace code = contract::code;

bool active(std::string_view status) { return status == "starting" || status == "running"; }

std::optional<std::string> orNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> timeOrNull(Time t) {
  if (t.IsZero()) return std::nullopt;
  return viewTime(t);
}

// The actions a status offers, in the page's order, and whether it can start.
std::pair<std::vector<std::string>, bool> actionsOf(std::string_view status) {
  if (status == "draft") return {{"markReady", "cancel"}, true};
  if (status == "ready" || status == "queued") return {{"markDraft", "cancel"}, true};
  if (status == "review") return {{"markDone", "cancel"}, false};
  if (status == "failed") return {{"markDone", "cancel"}, true};
  if (status == "done" || status == "cancelled") return {{"reopen"}, false};
  return {{}, false};
}

// Errors of the store and the neighbours as the page reads them; the
// change function's "no task change" passes as it is.
Error pageErr(const Error& err) {
  if (!err || Is(err, ErrNoTaskChange)) return err;
  return mapErr(err);
}

Error taskNotFound(std::string_view id) { return contract::Coded(code::kNotFound, Sprintf("task %q", id)); }

}  // namespace

std::string normalTitle(std::string_view title) {
  std::string out;
  for (std::string_view f : Fields(title)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

bool isTaskID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string viewTime(Time t) { return t.UTC().FormatRFC3339Fixed(3); }

Board::Board(BoardNeighbours n, Engine& engine) : n_(std::move(n)), engine_(engine) {
  if (!n_.clock) n_.clock = RealClock::Shared();
}

std::string Board::taskDir(std::string_view id) const { return path::Join(n_.root, "tasks", id); }

contract::TaskView Board::view(const store::Task& t) {
  contract::TaskView v;
  v.id = t.ID;
  v.fenrowId = t.FenrowID;
  v.projectId = t.ProjectID;
  v.kind = t.Kind;
  v.title = t.Title;
  v.bodyMd = t.BodyMd;
  const std::string dir = taskDir(t.ID);
  for (const store::TaskAttachment& a : t.Attachments) {
    v.attachments.push_back(
        contract::TaskAttachmentView{.id = a.ID, .path = path::Join(dir, a.ID), .name = a.Name, .mime = a.Mime, .bytes = a.Bytes});
  }
  v.agent = t.Agent;
  v.model = t.Model;
  v.effort = orNull(t.Effort);
  v.mode = orNull(t.Mode);
  v.isolation = t.Isolation;
  v.baseBranch = orNull(t.BaseBranch);
  v.position = t.Position;
  v.status = t.Status;
  v.reason = t.Reason;
  for (const std::string& s : t.SessionIDs) v.sessionIds.push_back(s);
  if (!t.SessionIDs.empty()) v.sessionId = t.SessionIDs.back();
  v.worktreePath = orNull(t.WorktreePath);
  v.branch = orNull(t.Branch);
  v.worktreeOpen = !t.WorktreePath.empty() && n_.worktreeOpen && n_.worktreeOpen(t.WorktreePath);
  v.outcome = orNull(t.Outcome);
  v.promptEdited = t.PromptOverride.has_value();
  v.previewedAt = timeOrNull(t.PreviewedAt);
  v.startedAt = timeOrNull(t.StartedAt);
  v.endedAt = timeOrNull(t.EndedAt);
  v.createdAt = viewTime(t.CreatedAt);
  v.updatedAt = viewTime(t.UpdatedAt);
  auto [actions, can] = actionsOf(t.Status);
  for (std::string& a : actions) v.actions.push_back(std::move(a));
  v.canStart = can;
  return v;
}

Result<store::Task> Board::getTask(const Context& ctx, std::string_view id) {
  if (!isTaskID(id)) return Fail(taskNotFound(id));
  Result<store::Task> t = n_.store->Tasks.Get(ctx, id);
  if (!t) {
    if (Is(t.error(), store::ErrNotFound)) return Fail(taskNotFound(id));
    return Fail(mapErr(t.error()));
  }
  return t;
}

Result<std::pair<store::Task, contract::TaskView>> Board::putTask(const Context& ctx, const store::Task& t) {
  Result<store::Task> got = n_.store->Tasks.Put(ctx, t);
  if (!got) return Fail(mapErr(got.error()));
  contract::TaskView v = view(*got);
  n_.emit("task:update", contract::Payload::Of(v));
  return std::pair{std::move(*got), std::move(v)};
}

Result<std::pair<store::Task, contract::TaskView>> Board::updateTask(
    const Context& ctx, std::string_view id, const std::function<Error(store::Task&)>& change) {
  if (!isTaskID(id)) return Fail(taskNotFound(id));
  Result<store::Task> got = n_.store->Tasks.Update(ctx, id, change);
  if (!got) {
    if (Is(got.error(), store::ErrNotFound)) return Fail(taskNotFound(id));
    return Fail(pageErr(got.error()));
  }
  contract::TaskView v = view(*got);
  n_.emit("task:update", contract::Payload::Of(v));
  return std::pair{std::move(*got), std::move(v)};
}

Result<std::string> Board::taskFenrow(const Context& ctx, std::string_view fenrow) {
  if (fenrow.empty()) {
    Result<store::Fenrow> d = n_.store->Fenrows.Default(ctx);
    if (!d) return Fail(mapErr(d.error()));
    return d->ID;
  }
  if (Error err = n_.fenrowExists(ctx, fenrow)) return Fail(mapErr(err));
  return std::string(fenrow);
}

Result<std::vector<contract::TaskView>> Board::list(const Context& ctx) {
  Result<std::vector<store::Task>> all = n_.store->Tasks.List(ctx);
  if (!all) return Fail(mapErr(all.error()));
  std::vector<contract::TaskView> out;
  out.reserve(all->size());
  for (const store::Task& t : *all) out.push_back(view(t));
  return out;
}

Result<contract::TaskView> Board::get(const Context& ctx, std::string_view id) {
  Result<store::Task> t = getTask(ctx, id);
  if (!t) return Fail(t.error());
  return view(*t);
}

Result<contract::TaskView> Board::save(const Context& ctx, const contract::TaskInput& in) {
  auto invalid = [](std::string detail) { return Fail(contract::Coded(code::kInvalidArgument, std::move(detail))); };
  // 1-2. Title and body.
  const std::string title = normalTitle(in.title);
  if (title.empty()) return invalid("a task needs a title");
  if (RuneCount(title) > kMaxTitleChars) return invalid(Sprintf("title longer than %d characters", kMaxTitleChars));
  if (in.bodyMd.size() > kMaxBodyBytes) return invalid(Sprintf("body longer than %d KB", kMaxBodyBytes / 1024));
  if (!ValidUTF8(in.bodyMd) || in.bodyMd.find('\0') != std::string::npos) return invalid("body is not text");

  // 3. The task as it is, or a new record.
  store::Task rec;
  const bool edit = !in.id.empty();
  if (edit) {
    Result<store::Task> cur = getTask(ctx, in.id);
    if (!cur) return Fail(cur.error());
    if (active(cur->Status)) {
      auto r = updateTask(ctx, in.id, [&](store::Task& row) -> Error {
        row.Title = title;
        return {};
      });
      if (!r) return Fail(r.error());
      return std::move(r->second);
    }
    rec = std::move(*cur);
  } else {
    Result<Uuid> id = Uuid::NewV4();
    if (!id) return Fail(contract::Coded(code::kInternal, Sprintf("task id: %v", id.error())));
    rec.ID = id->String();
    rec.Kind = "note";
    rec.StartRule = "manual";
    rec.Position = -1;
    rec.Status = in.draft ? "draft" : "ready";
    rec.Isolation = n_.taskIsolation ? n_.taskIsolation() : "worktree";
  }

  // 4-9. The agent, project, fenrow, model, controls and isolation.
  Result<std::string> agent = n_.agent(in.agent);
  if (!agent) return Fail(agent.error());
  if (Error err = n_.project(ctx, in.projectId)) return Fail(mapErr(err));
  Result<std::string> fenrow = taskFenrow(ctx, in.fenrowId);
  if (!fenrow) return Fail(fenrow.error());
  std::optional<std::string> model;
  if (in.model && !in.model->empty()) {
    if (agents::ValidateModelID(*in.model)) return invalid(Sprintf("model %q", *in.model));
    model = in.model;
  }
  Result<std::pair<std::string, std::string>> controls = n_.controls(*agent, in.effort, in.mode);
  if (!controls) return Fail(controls.error());
  if (in.isolation && !in.isolation->empty() && *in.isolation != "inPlace" && *in.isolation != "worktree") {
    return invalid(Sprintf("isolation %q", *in.isolation));
  }

  // 10-11. A new task goes last in its fenrow.
  if (!edit) {
    rec.Title = title;
    rec.BodyMd = in.bodyMd;
    rec.ProjectID = in.projectId;
    rec.Agent = *agent;
    rec.Model = model;
    rec.Effort = controls->first;
    rec.Mode = controls->second;
    if (in.isolation) rec.Isolation = *in.isolation;
    rec.FenrowID = *fenrow;
    auto r = putTask(ctx, rec);
    if (!r) return Fail(r.error());
    return std::move(r->second);
  }

  // 12. The edit, checked again on the row as the transaction reads it.
  std::vector<std::string> dropped;
  auto r = updateTask(ctx, rec.ID, [&](store::Task& row) -> Error {
    dropped.clear();
    if (active(row.Status)) {
      row.Title = title;
      return {};
    }
    std::vector<store::TaskAttachment> kept;
    for (const std::string& id : in.keepAttachments) {
      auto has = [&](const store::TaskAttachment& a) { return a.ID == id; };
      if (std::any_of(kept.begin(), kept.end(), has)) continue;
      auto it = std::find_if(row.Attachments.begin(), row.Attachments.end(), has);
      if (it != row.Attachments.end()) kept.push_back(*it);
    }
    for (const store::TaskAttachment& a : row.Attachments) {
      if (std::none_of(kept.begin(), kept.end(), [&](const store::TaskAttachment& k) { return k.ID == a.ID; })) {
        dropped.push_back(a.ID);
      }
    }
    const bool changed = row.Title != title || row.BodyMd != in.bodyMd || !dropped.empty();
    row.Attachments = std::move(kept);
    row.Title = title;
    row.BodyMd = in.bodyMd;
    row.ProjectID = in.projectId;
    row.Agent = *agent;
    row.Model = model;
    row.Effort = controls->first;
    row.Mode = controls->second;
    if (in.isolation) row.Isolation = *in.isolation;
    if (changed) row.PromptOverride.reset();
    return {};
  });
  if (!r) return Fail(r.error());
  removeFiles(rec.ID, dropped);

  // 13. A new fenrow: the task goes to its end.
  if (r->first.FenrowID != *fenrow) return move(ctx, rec.ID, *fenrow, std::numeric_limits<int64_t>::max());
  return std::move(r->second);
}

void Board::removeFiles(std::string_view task, const std::vector<std::string>& names) {
  const std::string dir = taskDir(task);
  for (const std::string& name : names) {
    // Ids are file names the hub made; nothing else is removed.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") continue;
    std::string path = path::Join(dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Logf(n_.log, "core: task attachment: %v", PathError("remove", path, errno));
    }
  }
}

Error Board::remove(const Context& ctx, std::string_view id) {
  Result<store::Task> t = getTask(ctx, id);
  if (!t) return t.error();
  if (active(t->Status)) {
    return contract::Coded(code::kConflict, Sprintf("task %s is running; stop its session first", t->ID));
  }
  if (Error err = n_.store->Tasks.Delete(ctx, t->ID)) {
    if (Is(err, store::ErrNotFound)) return taskNotFound(id);
    return mapErr(err);
  }
  engine_.unfollow(t->ID);
  if (Error err = RemoveAll(taskDir(t->ID))) Logf(n_.log, "core: task folder: %v", err);
  if (n_.deleted) n_.deleted(t->ID);
  n_.emit("task:remove", contract::Payload::Of(contract::TaskRemoved{.id = t->ID}));
  return {};
}

Result<contract::TaskView> Board::addAttachment(const Context& ctx, std::string_view id, std::string_view name,
                                                std::string_view mime, std::string_view data_b64) {
  auto refusal = [&](const store::Task& row) -> Error {
    if (active(row.Status)) return contract::Coded(code::kConflict, Sprintf("task %s is running", row.ID));
    if (row.Attachments.size() >= kMaxAttachments) {
      return contract::Coded(code::kInvalidArgument, Sprintf("a task keeps at most %d images", kMaxAttachments));
    }
    return {};
  };
  Result<store::Task> t = getTask(ctx, id);
  if (!t) return Fail(t.error());
  if (Error err = refusal(*t)) return Fail(err);
  Result<attachments::Decoded> img = attachments::DecodeImage(mime, data_b64);
  if (!img) return Fail(img.error());
  Result<attachments::Saved> saved =
      attachments::SaveAttachmentFile(taskDir(t->ID), img->bytes, attachments::ExtensionOf(img->mime), n_.clock->Now());
  if (!saved) return Fail(saved.error());
  const store::TaskAttachment a{.ID = saved->name,
                                .Name = attachments::DisplayName(name, saved->name),
                                .Mime = img->mime,
                                .Bytes = static_cast<int64_t>(img->bytes.size())};
  auto r = updateTask(ctx, t->ID, [&](store::Task& row) -> Error {
    if (Error err = refusal(row)) return err;
    row.Attachments.push_back(a);
    row.PromptOverride.reset();
    return {};
  });
  if (!r) {
    ::unlink(saved->path.c_str());
    return Fail(r.error());
  }
  return std::move(r->second);
}

Result<contract::TaskView> Board::move(const Context& ctx, std::string_view id, std::string_view fenrow,
                                       int64_t index) {
  Result<store::Task> t = getTask(ctx, id);
  if (!t) return Fail(t.error());
  Result<std::string> target = taskFenrow(ctx, fenrow);
  if (!target) return Fail(target.error());
  Result<std::vector<std::string>> written = n_.store->Tasks.Place(ctx, t->ID, *target, index);
  if (!written) {
    if (Is(written.error(), store::ErrNotFound)) return Fail(taskNotFound(id));
    return Fail(mapErr(written.error()));
  }
  std::optional<contract::TaskView> moved;
  for (const std::string& wid : *written) {
    Result<store::Task> row = n_.store->Tasks.Get(ctx, wid);
    if (!row) continue;
    contract::TaskView v = view(*row);
    n_.emit("task:update", contract::Payload::Of(v));
    if (wid == t->ID) moved = std::move(v);
  }
  if (!moved) {
    Result<store::Task> row = getTask(ctx, t->ID);
    if (!row) return Fail(row.error());
    moved = view(*row);
  }
  return std::move(*moved);
}

void Board::clearTile(const Context& ctx, std::string_view task, std::string_view tile) {
  (void)updateTask(ctx, task, [&](store::Task& row) -> Error {
    if (row.TileID == tile) row.TileID.clear();
    return {};
  });
}

void Board::recover(const Context& ctx) {
  if (Error err = n_.store->Tasks.ClearTiles(ctx)) Logf(n_.log, "core: tasks: %v", err);
  Result<std::vector<store::Task>> left = n_.store->Tasks.ListByStatus(ctx, {"starting", "running", "review"});
  if (!left) {
    Logf(n_.log, "core: tasks: %v", left.error());
    return;
  }
  const Time now = n_.clock->Now();
  for (store::Task& t : *left) {
    t.TileID.clear();
    if (t.Status == "starting" || t.Status == "running") {
      if (t.Status == "starting") {
        t.Status = "failed";
        t.Reason = "Keplo quit before the agent began work.";
      } else {
        t.Status = "review";
        t.Reason = "Keplo quit while the agent worked. Check its changes.";
      }
      t.EndedAt = now;
      if (Result<store::Task> put = n_.store->Tasks.Put(ctx, t); !put) {
        Logf(n_.log, "core: tasks: %v", put.error());
        continue;
      }
    }
    if (t.Status == "review" && !t.SessionIDs.empty()) engine_.follow(t.ID, "", t.SessionIDs.back());
  }
}

}  // namespace keplo::core::tasks

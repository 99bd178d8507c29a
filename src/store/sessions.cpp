#include "store/sessions.h"

#include <algorithm>
#include <vector>

#include "store/errors.h"
#include "store/store.h"
#include "store/value.h"

namespace keplo::store {

namespace {

// A 0/1 column; any other value fails the read.
Error boolCol(const sqlite::Row& row, int col, std::string_view name, bool& out) {
  int64_t v = row.Int(col);
  if (v != 0 && v != 1) return Errorf("store: column %s holds %d, not a bool", name, v);
  out = v == 1;
  return {};
}

Error optBoolCol(const sqlite::Row& row, int col, std::string_view name, std::optional<bool>& out) {
  if (row.IsNull(col)) {
    out.reset();
    return {};
  }
  bool v = false;
  if (Error e = boolCol(row, col, name, v)) return e;
  out = v;
  return {};
}

Error sessionTimeCol(const sqlite::Row& row, int col, Time& out) {
  auto t = nullTime(row, col);
  if (!t) return t.error();
  out = *t;
  return {};
}

// The session's conditions of List (sessionWhere) and their arguments.
struct whereClause {
  std::string sql;
  std::vector<std::string> args;
};

whereClause sessionWhere(const SessionFilter& f) {
  std::vector<std::string> conds;
  whereClause w;
  if (!f.FenrowID.empty()) {
    conds.emplace_back("ci.fenrow_id = ?");
    w.args.push_back(f.FenrowID);
  }
  std::vector<std::string> projects;
  auto addProject = [&](const std::string& id) {
    if (!id.empty() && std::find(projects.begin(), projects.end(), id) == projects.end()) projects.push_back(id);
  };
  addProject(f.ProjectID);
  for (const std::string& id : f.ProjectIDs) addProject(id);
  if (!projects.empty()) {
    std::string in = "s.project_id IN (";
    for (size_t i = 0; i < projects.size(); ++i) in += i == 0 ? "?" : ", ?";
    in += ")";
    conds.push_back(std::move(in));
    w.args.insert(w.args.end(), projects.begin(), projects.end());
  }
  if (!f.Agent.empty()) {
    conds.emplace_back("s.agent = ?");
    w.args.push_back(f.Agent);
  }
  if (!f.Status.empty()) {
    conds.emplace_back("s.status = ?");
    w.args.push_back(f.Status);
  }
  if (f.Open) conds.emplace_back("s.status IN ('working', 'pending', 'complete')");
  if (f.InFenrow) conds.emplace_back("ci.fenrow_id IS NOT NULL AND ci.fenrow_id != ''");
  if (!f.From.IsZero()) {
    conds.emplace_back("COALESCE(s.last_activity_at, s.started_at) >= ?");
    w.args.push_back(formatTime(f.From));
  }
  if (!f.To.IsZero()) {
    conds.emplace_back("COALESCE(s.last_activity_at, s.started_at) < ?");
    w.args.push_back(formatTime(f.To));
  }
  if (!f.Query.empty()) {
    conds.emplace_back("instr(lower(COALESCE(s.title_override, s.title, '')), lower(?)) > 0");
    w.args.push_back(f.Query);
  }
  for (size_t i = 0; i < conds.size(); ++i) {
    w.sql += i == 0 ? " WHERE " : " AND ";
    w.sql += conds[i];
  }
  return w;
}

}  // namespace

const std::string& Sessions::selectSQL() {
  static const std::string sql =
      "SELECT s.id, s.agent, s.native_id, s.project_id, s.origin, s.status, s.status_source, s.turn_failed, "
      "s.turn_ended, s.error_dismissed, s.closed_by_user, s.pending_kind, s.status_before_pty, s.exit_code, "
      "s.tile_id, s.title, s.transcript_path, s.model, s.agent_version, s.agent_pid, s.agent_pid_started_at, "
      "s.started_at, s.last_activity_at, s.ended_at, s.last_event_at, s.usage_kind, s.tokens_input, "
      "s.tokens_output, s.tokens_cache_read, s.tokens_cache_write, s.cost_usd_micros, s.seen_at, "
      "s.diff_base_tree, s.diff_base_kind, s.diff_base_at, s.forked_from, "
      "ci.fenrow_id, ci.archived_at IS NOT NULL, s.updated_at, pj.display_name, pj.path, "
      "s.controls_model, s.controls_effort, s.controls_ultracode, s.controls_permission_mode, s.controls_source, "
      "s.controls_at, s.controls_remote_control, s.instructions_method, s.instructions_hash, s.instructions_at, "
      "s.title_override, s.live_cost_usd, s.live_context_pct, s.live_context_size, s.live_in, s.live_out, "
      "s.live_at, s.slept_at, s.keep_awake, s.launched_by, s.running_at_quit, s.account, s.cwd, s.account_since "
      "FROM sessions s "
      "LEFT JOIN fenrow_items ci ON ci.item_type = 'session' AND ci.item_id = s.id "
      "LEFT JOIN projects pj ON pj.id = s.project_id";
  return sql;
}

Result<Session> Sessions::scanSession(const sqlite::Row& row) {
  Session s;
  Error err;
  auto text = [&](int col) { return row.Text(col); };
  s.ID = text(0);
  s.Agent = text(1);
  s.NativeID = text(2);
  s.ProjectID = text(3);
  s.Origin = text(4);
  s.Status = text(5);
  s.StatusSource = text(6);
  if ((err = boolCol(row, 7, "turn_failed", s.TurnFailed)) || (err = boolCol(row, 8, "turn_ended", s.TurnEnded)) ||
      (err = boolCol(row, 9, "error_dismissed", s.ErrorDismissed)) ||
      (err = boolCol(row, 10, "closed_by_user", s.ClosedByUser))) {
    return Fail(err);
  }
  s.PendingKind = text(11);
  s.StatusBeforePTY = text(12);
  s.ExitCode = nullIntPtr(row, 13);
  s.TileID = text(14);
  s.Title = text(15);
  s.TranscriptPath = text(16);
  s.Model = text(17);
  s.AgentVersion = text(18);
  s.AgentPID = row.Int(19);
  s.AgentPIDStartedAt = row.Int(20);
  if ((err = sessionTimeCol(row, 21, s.StartedAt)) || (err = sessionTimeCol(row, 22, s.LastActivityAt)) ||
      (err = sessionTimeCol(row, 23, s.EndedAt)) || (err = sessionTimeCol(row, 24, s.LastEventAt))) {
    return Fail(err);
  }
  s.Usage.Kind = text(25);
  s.Usage.Input = row.Int(26);
  s.Usage.Output = row.Int(27);
  s.Usage.CacheRead = row.Int(28);
  s.Usage.CacheWrite = row.Int(29);
  s.Usage.CostUSDMicros = nullIntPtr(row, 30);
  if ((err = sessionTimeCol(row, 31, s.SeenAt))) return Fail(err);
  s.DiffBaseTree = text(32);
  s.DiffBaseKind = text(33);
  if ((err = sessionTimeCol(row, 34, s.DiffBaseAt))) return Fail(err);
  s.ForkedFrom = text(35);
  s.FenrowID = text(36);
  if ((err = boolCol(row, 37, "archived", s.Archived))) return Fail(err);
  auto updated = parseTime(row.TextView(38));
  if (!updated) return Fail(updated.error());
  s.UpdatedAt = *updated;
  s.ProjectName = text(39);
  s.ProjectPath = text(40);
  s.Controls.Model = text(41);
  s.Controls.Effort = text(42);
  if ((err = boolCol(row, 43, "controls_ultracode", s.Controls.Ultracode))) return Fail(err);
  s.Controls.PermissionMode = text(44);
  s.Controls.Source = text(45);
  if ((err = sessionTimeCol(row, 46, s.Controls.At)) ||
      (err = optBoolCol(row, 47, "controls_remote_control", s.Controls.RemoteControl))) {
    return Fail(err);
  }
  s.Instructions.Method = text(48);
  s.Instructions.Hash = text(49);
  if ((err = sessionTimeCol(row, 50, s.Instructions.At))) return Fail(err);
  s.TitleOverride = text(51);
  s.Live.CostUSD = nullFloatPtr(row, 52);
  s.Live.ContextPct = nullFloatPtr(row, 53);
  s.Live.ContextSize = nullIntPtr(row, 54);
  s.Live.In = nullIntPtr(row, 55);
  s.Live.Out = nullIntPtr(row, 56);
  if ((err = sessionTimeCol(row, 57, s.Live.At)) || (err = sessionTimeCol(row, 58, s.SleptAt)) ||
      (err = boolCol(row, 59, "keep_awake", s.KeepAwake))) {
    return Fail(err);
  }
  s.LaunchedBy = text(60);
  if ((err = boolCol(row, 61, "running_at_quit", s.RunningAtQuit))) return Fail(err);
  s.Account = text(62);
  s.Cwd = text(63);
  if ((err = sessionTimeCol(row, 64, s.AccountSince))) return Fail(err);
  return s;
}

Result<bool> Sessions::upsertIn(const Context& ctx, Tx& tx, const SessionRecord& r, Time updated) {
  std::string now = formatTime(updated);
  auto res = tx.Exec(
      ctx,
      "INSERT INTO sessions (id, agent, native_id, project_id, origin, status, status_source, turn_failed, "
      "turn_ended, error_dismissed, closed_by_user, pending_kind, status_before_pty, exit_code, tile_id, title, "
      "transcript_path, model, agent_version, agent_pid, agent_pid_started_at, started_at, last_activity_at, "
      "ended_at, last_event_at, forked_from, cwd, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET project_id = excluded.project_id, origin = excluded.origin, "
      "status = excluded.status, status_source = excluded.status_source, turn_failed = excluded.turn_failed, "
      "turn_ended = excluded.turn_ended, error_dismissed = excluded.error_dismissed, "
      "closed_by_user = excluded.closed_by_user, pending_kind = excluded.pending_kind, "
      "status_before_pty = excluded.status_before_pty, exit_code = excluded.exit_code, tile_id = excluded.tile_id, "
      "title = excluded.title, transcript_path = excluded.transcript_path, model = excluded.model, "
      "agent_version = excluded.agent_version, agent_pid = excluded.agent_pid, "
      "agent_pid_started_at = excluded.agent_pid_started_at, started_at = excluded.started_at, "
      "last_activity_at = excluded.last_activity_at, ended_at = excluded.ended_at, "
      "last_event_at = excluded.last_event_at, forked_from = excluded.forked_from, cwd = excluded.cwd, "
      "updated_at = excluded.updated_at",
      r.ID, r.Agent, r.NativeID, nullStrArg(r.ProjectID), r.Origin, r.Status, r.StatusSource, boolArg(r.TurnFailed),
      boolArg(r.TurnEnded), boolArg(r.ErrorDismissed), boolArg(r.ClosedByUser), nullStrArg(r.PendingKind),
      nullStrArg(r.StatusBeforePTY), ptrIntArg(r.ExitCode), nullStrArg(r.TileID), nullStrArg(r.Title),
      nullStrArg(r.TranscriptPath), nullStrArg(r.Model), nullStrArg(r.AgentVersion), nullIntArg(r.AgentPID),
      nullIntArg(r.AgentPIDStartedAt), nullTimeArg(r.StartedAt), nullTimeArg(r.LastActivityAt),
      nullTimeArg(r.EndedAt), nullTimeArg(r.LastEventAt), nullStrArg(r.ForkedFrom), nullStrArg(r.Cwd), now);
  if (!res) return Fail(res.error());
  if (r.Status == "closed") return false;

  // A session that runs again no longer matches its stored diff summary.
  res = tx.Exec(ctx, "DELETE FROM session_diff_summary WHERE session_id = ?", r.ID);
  if (!res) return Fail(res.error());

  std::string fenrow;
  Error err = tx.QueryRow(
      ctx,
      "SELECT fenrow_id FROM fenrow_items WHERE item_type = 'session' AND item_id = ? "
      "AND archived_at IS NOT NULL AND archive_held = 0",
      [&](const sqlite::Row& row) -> Error {
        fenrow = row.Text(0);
        return {};
      },
      r.ID);
  if (Is(err, sqlite::ErrNoRows)) return false;
  if (err) return Fail(err);
  if (Error e = s_->Fenrows.restoreFenrow(ctx, tx, fenrow, /*with_members=*/false, now)) return Fail(e);
  auto m = s_->Items.getItem(ctx, tx, kItemSession, r.ID);
  if (!m) return Fail(m.error());
  auto moved = s_->Items.moveItem(ctx, tx, m->FenrowID, -1, now, *m);
  if (!moved) return Fail(moved.error());
  return true;
}

Error Sessions::Upsert(const Context& ctx, SessionRecord r) {
  if (r.Agent.empty() || r.NativeID.empty()) return Errorf("%w: session needs agent and native id", ErrInvalid);
  std::string id = r.Agent + ":" + r.NativeID;
  if (r.ID.empty()) {
    r.ID = id;
  } else if (r.ID != id) {
    return Errorf("%w: session id %q is not %q", ErrInvalid, r.ID, id);
  }
  if (r.StatusSource.empty()) r.StatusSource = "hook";
  const Time updated = formattedTime(s_->now());
  return s_->cache().writing(
      r.ID,
      [&] {
        bool revived = false;
        Error err = s_->inOwnTx(ctx, [&](Tx& tx) -> Error {
          auto back = upsertIn(ctx, tx, r, updated);
          if (!back) return back.error();
          revived = *back;
          return {};
        });
        // The membership came back: its fenrow and archive columns changed.
        if (revived) s_->cache().touchJoins();
        return err;
      },
      // The row as it reads back: the record's columns over the copy, unless
      // the project (whose name and path are joined in) changed.
      [&](Session& s) {
        if (s.ProjectID != r.ProjectID) return false;
        static_cast<SessionRecord&>(s) = r;
        s.StartedAt = storedTime(r.StartedAt);
        s.LastActivityAt = storedTime(r.LastActivityAt);
        s.EndedAt = storedTime(r.EndedAt);
        s.LastEventAt = storedTime(r.LastEventAt);
        s.UpdatedAt = updated;
        return true;
      });
}

Result<Session> Sessions::Get(const Context& ctx, std::string_view id) {
  SessionCache& cache = s_->cache();
  const bool batch = cache.batching();
  if (batch) {
    // A batch reads its own writes: its copy, else the row inside its
    // transaction (the shared entry only for an id it has not written).
    if (auto hit = cache.batchGet(id)) return std::move(*hit);
    if (cache.batchMayShare(id)) {
      if (auto hit = cache.get(id)) return std::move(*hit);
    }
  } else if (auto hit = cache.get(id)) {
    return std::move(*hit);
  }
  auto ticket = cache.mark(id);
  static const std::string sql = selectSQL() + " WHERE s.id = ?";
  Result<Session> out = Fail(ErrNotFound);
  Error err = s_->r().QueryRow(
      ctx, sql,
      [&](const sqlite::Row& row) -> Error {
        out = scanSession(row);
        return out ? Error() : out.error();
      },
      id);
  if (err) return Fail(noRows(err));
  if (batch) {
    cache.batchPut(ticket, *out);
  } else {
    cache.put(ticket, *out);
  }
  return out;
}

Result<SessionPage> Sessions::List(const Context& ctx, const SessionFilter& f) const {
  if (f.Limit < 0 || f.Offset < 0) return Fail(Errorf("%w: negative limit or offset", ErrInvalid));
  whereClause w = sessionWhere(f);
  const bool paged = f.Limit >= 1 || f.Offset > 0;
  SessionPage page;
  if (paged) {
    std::string count_sql =
        "SELECT count(*) FROM sessions s LEFT JOIN fenrow_items ci ON ci.item_type = 'session' AND ci.item_id = s.id" +
        w.sql;
    Error err = s_->r().QueryRow(
        ctx, count_sql,
        [&](const sqlite::Row& row) -> Error {
          page.Total = row.Int(0);
          return {};
        },
        sqlite::Texts{w.args});
    if (err) return Fail(err);
  }
  std::string sql = selectSQL() + w.sql + " ORDER BY COALESCE(s.last_activity_at, s.started_at, s.updated_at) DESC, s.id";
  auto each = [&](const sqlite::Row& row) -> Error {
    auto s = scanSession(row);
    if (!s) return s.error();
    page.Sessions.push_back(std::move(*s));
    return {};
  };
  Error err;
  if (paged) {
    sql += " LIMIT ? OFFSET ?";
    err = s_->r().Query(ctx, sql, each, sqlite::Texts{w.args}, f.Limit == 0 ? int64_t{-1} : f.Limit, f.Offset);
  } else {
    err = s_->r().Query(ctx, sql, each, sqlite::Texts{w.args});
  }
  if (err) return Fail(err);
  if (!paged) page.Total = static_cast<int64_t>(page.Sessions.size());
  return page;
}

uint64_t Sessions::Token() const { return s_->cache().changes().token(); }

ChangeSet Sessions::ChangedSince(uint64_t token) const { return s_->cache().changes().since(token); }

Error Sessions::Delete(const Context& ctx, std::string_view id) {
  return s_->cache().writing(id, [&] {
    return s_->inTx(ctx, [&](Tx& tx) -> Error {
      auto m = s_->Items.getItem(ctx, tx, kItemSession, id);
      if (m) {
        auto res = tx.Exec(ctx, "DELETE FROM fenrow_items WHERE item_type = ? AND item_id = ?", kItemSession, id);
        if (!res) return res.error();
        auto order = s_->Items.itemsIn(ctx, tx, m->FenrowID);
        if (!order) return order.error();
        if (Error e = s_->Items.writeOrder(ctx, tx, m->FenrowID, *order)) return e;
      } else if (!Is(m.error(), ErrNotFound)) {
        return m.error();
      }
      return affected(tx.Exec(ctx, "DELETE FROM sessions WHERE id = ?", id));
    });
  });
}

}  // namespace keplo::store

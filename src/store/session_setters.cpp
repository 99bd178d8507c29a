// The field setters of Sessions: each owns a fixed group of columns that
// Upsert never writes, so setters of different groups never overwrite each
// other.
#include "store/errors.h"
#include "store/sessions.h"
#include "store/store.h"
#include "store/value.h"

namespace keplo::store {

namespace {

// One UPDATE ... WHERE id = ? (the id bound last) inside the one-row bracket.
template <class... A>
Error setColumns(Store* s, const Context& ctx, std::string_view id, std::string_view sql, const A&... args) {
  return s->cache().writing(id, [&] { return affected(s->w().Exec(ctx, sql, args..., id)); });
}

// The same, with what the UPDATE does to the session for the cache's
// written-through copy.
template <class... A>
Error setColumnsApplied(Store* s, const Context& ctx, std::string_view id, const SessionCache::Apply& apply,
                        std::string_view sql, const A&... args) {
  return s->cache().writing(id, [&] { return affected(s->w().Exec(ctx, sql, args..., id)); }, apply);
}

}  // namespace

Error Sessions::SetTitleOverride(const Context& ctx, std::string_view id, std::string_view title) {
  return setColumns(s_, ctx, id, "UPDATE sessions SET title_override = ?, updated_at = ? WHERE id = ?",
                    nullStrArg(title), formatTime(s_->now()));
}

Error Sessions::SetLaunchedBy(const Context& ctx, std::string_view id, std::string_view launcher) {
  return setColumns(s_, ctx, id, "UPDATE sessions SET launched_by = ?, updated_at = ? WHERE id = ?", launcher,
                    formatTime(s_->now()));
}

Error Sessions::SetAccount(const Context& ctx, std::string_view id, std::string_view account) {
  return setColumns(s_, ctx, id, "UPDATE sessions SET account = ?, updated_at = ? WHERE id = ?", account,
                    formatTime(s_->now()));
}

Error Sessions::DecideAccount(const Context& ctx, std::string_view id, std::string_view account, Time at) {
  if (at.IsZero()) return Errorf("%w: an account decision needs its time", ErrInvalid);
  return setColumns(s_, ctx, id, "UPDATE sessions SET account = ?, account_since = ?, updated_at = ? WHERE id = ?",
                    account, formatTime(at), formatTime(s_->now()));
}

Error Sessions::SetSleptAt(const Context& ctx, std::string_view id, Time at) {
  return setColumns(s_, ctx, id, "UPDATE sessions SET slept_at = ?, updated_at = ? WHERE id = ?", nullTimeArg(at),
                    formatTime(s_->now()));
}

Error Sessions::SetRunningAtQuit(const Context& ctx, std::string_view id, bool running) {
  return setColumns(s_, ctx, id, "UPDATE sessions SET running_at_quit = ? WHERE id = ?", boolArg(running));
}

Error Sessions::SetKeepAwake(const Context& ctx, std::string_view id, bool keep) {
  return setColumns(s_, ctx, id, "UPDATE sessions SET keep_awake = ?, updated_at = ? WHERE id = ?", boolArg(keep),
                    formatTime(s_->now()));
}

Error Sessions::SetSeen(const Context& ctx, std::string_view id, Time at) {
  const Time updated = formattedTime(s_->now());
  return setColumnsApplied(
      s_, ctx, id,
      [&](Session& s) {
        s.SeenAt = storedTime(at);
        s.UpdatedAt = updated;
        return true;
      },
      "UPDATE sessions SET seen_at = ?, updated_at = ? WHERE id = ?", nullTimeArg(at), formatTime(updated));
}

Error Sessions::SetDiffBase(const Context& ctx, std::string_view id, const DiffBase& base) {
  const bool none = base.Tree.empty();
  return setColumns(s_, ctx, id,
                    "UPDATE sessions SET diff_base_tree = ?, diff_base_kind = ?, diff_base_at = ?, updated_at = ? "
                    "WHERE id = ?",
                    nullStrArg(base.Tree), none ? std::nullopt : nullStrArg(base.Kind),
                    none ? std::nullopt : nullTimeArg(base.At), formatTime(s_->now()));
}

Error Sessions::SetInstructions(const Context& ctx, std::string_view id, const Instructions& in) {
  const bool none = in.Method.empty();
  return setColumns(s_, ctx, id,
                    "UPDATE sessions SET instructions_method = ?, instructions_hash = ?, instructions_at = ?, "
                    "updated_at = ? WHERE id = ?",
                    nullStrArg(in.Method), none ? std::nullopt : nullStrArg(in.Hash),
                    none ? std::nullopt : nullTimeArg(in.At), formatTime(s_->now()));
}

Error Sessions::SetControls(const Context& ctx, std::string_view id, const Controls& c) {
  const Time updated = formattedTime(s_->now());
  return setColumnsApplied(
      s_, ctx, id,
      [&](Session& s) {
        s.Controls = c;
        s.Controls.At = storedTime(c.At);
        s.UpdatedAt = updated;
        return true;
      },
      "UPDATE sessions SET controls_model = ?, controls_effort = ?, controls_ultracode = ?, "
      "controls_permission_mode = ?, controls_source = ?, controls_at = ?, controls_remote_control = ?, "
      "updated_at = ? WHERE id = ?",
      nullStrArg(c.Model), nullStrArg(c.Effort), boolArg(c.Ultracode), nullStrArg(c.PermissionMode),
      nullStrArg(c.Source), nullTimeArg(c.At), ptrBoolArg(c.RemoteControl), formatTime(updated));
}

Result<bool> Sessions::SetLive(const Context& ctx, std::string_view id, const Live& live) {
  if (live.At.IsZero()) return Fail(Errorf("%w: live figures need a time", ErrInvalid));
  const std::string at = formatTime(live.At);
  Result<sqlite::ExecResult> res = Fail(ErrNotFound);
  s_->cache().writing(id, [&] {
    res = s_->w().Exec(ctx,
                       "UPDATE sessions SET live_cost_usd = ?, live_context_pct = ?, live_context_size = ?, "
                       "live_in = ?, live_out = ?, live_at = ?, updated_at = ? "
                       "WHERE id = ? AND (live_at IS NULL OR live_at <= ?)",
                       ptrFloatArg(live.CostUSD), ptrFloatArg(live.ContextPct), ptrIntArg(live.ContextSize),
                       ptrIntArg(live.In), ptrIntArg(live.Out), at, formatTime(s_->now()), id, at);
    return Error();
  });
  if (!res) return Fail(classify(res.error()));
  if (res->rows_affected > 0) return true;
  // Nothing changed: either there is no such session or its figures are newer.
  auto s = Get(ctx, id);
  if (!s) return Fail(s.error());
  return false;
}

Error Sessions::UpdateUsage(const Context& ctx, std::string_view id, const Usage& u) {
  const Time updated = formattedTime(s_->now());
  const std::string_view kind = u.Kind.empty() ? std::string_view("none") : std::string_view(u.Kind);
  return setColumnsApplied(
      s_, ctx, id,
      [&](Session& s) {
        s.Usage = u;
        s.Usage.Kind = std::string(kind);
        s.UpdatedAt = updated;
        return true;
      },
      "UPDATE sessions SET usage_kind = ?, tokens_input = ?, tokens_output = ?, tokens_cache_read = ?, "
      "tokens_cache_write = ?, cost_usd_micros = ?, updated_at = ? WHERE id = ?",
      kind, u.Input, u.Output, u.CacheRead, u.CacheWrite, ptrIntArg(u.CostUSDMicros), formatTime(updated));
}

}  // namespace keplo::store

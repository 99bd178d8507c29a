// The log of writes to tickets: de-duplication, the preview queue and the audit.
#include "store/connections.h"
#include "store/errors.h"
#include "store/store.h"
#include "store/value.h"

namespace keplo::store {

namespace {

constexpr std::string_view kSelectConnection =
    "SELECT id, connection_id, ticket_key, task_id, action, dedupe_key, at, outcome, payload, detail "
    "FROM connection_writes";

// Manual writes ("manual:" + id, any ASCII case) are never part of the
// preview queue and never confirm a ticket. A constant LIKE pattern.
constexpr std::string_view kNotManual = "dedupe_key NOT LIKE 'manual:%'";

Error scanWrite(const sqlite::Row& row, ConnectionWrite& w) {
  w.ID = row.Text(0);
  w.ConnectionID = row.Text(1);
  w.TicketKey = row.Text(2);
  w.TaskID = row.Text(3);
  w.Action = row.Text(4);
  w.DedupeKey = row.Text(5);
  auto at = parseTime(row.TextView(6));
  if (!at) return at.error();
  w.At = *at;
  w.Outcome = row.Text(7);
  w.Payload = row.Text(8);
  w.Detail = row.Text(9);
  return {};
}

}  // namespace

Result<ConnectionWrite> Connections::ReserveWrite(const Context& ctx, const ConnectionWrite& in) {
  if (in.ID.empty() || in.ConnectionID.empty() || in.TicketKey.empty() || in.Action.empty() || in.DedupeKey.empty() ||
      in.Outcome.empty()) {
    return Fail(
        Errorf("%w: a write needs an id, a connection, a ticket, an action, a dedupe key and an outcome", ErrInvalid));
  }
  ConnectionWrite w = in;
  if (w.At.IsZero()) w.At = s_->now();
  // Only the dedupe index is the conflict target: a repeated id, an unknown
  // connection or a value outside the lists still fail.
  auto res = s_->w().Exec(ctx,
                          "INSERT INTO connection_writes (id, connection_id, ticket_key, task_id, action, dedupe_key, "
                          "at, outcome, payload, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT (connection_id, dedupe_key) DO NOTHING",
                          w.ID, w.ConnectionID, w.TicketKey, w.TaskID, w.Action, w.DedupeKey, formatTime(w.At),
                          w.Outcome, w.Payload, w.Detail);
  if (!res) return Fail(classify(res.error()));
  if (res->rows_affected == 0) return Fail(ErrConstraint);  // reserved before
  return w;
}

Result<ConnectionWrite> Connections::ResolveWrite(const Context& ctx, std::string_view id, std::string_view outcome,
                                                  std::string_view detail) {
  Error err = affected(s_->w().Exec(ctx,
                                    "UPDATE connection_writes SET outcome = ?, detail = ?, payload = '', at = ? "
                                    "WHERE id = ? AND outcome = 'pending'",
                                    outcome, detail, formatTime(s_->now()), id));
  if (err) return Fail(err);
  return GetWrite(ctx, id);
}

Result<ConnectionWrite> Connections::GetWrite(const Context& ctx, std::string_view id) {
  static const std::string sql = std::string(kSelectConnection) + " WHERE id = ?";
  ConnectionWrite w;
  Error err = s_->r().QueryRow(
      ctx, sql, [&](const sqlite::Row& row) { return scanWrite(row, w); }, id);
  if (err) return Fail(noRows(err));
  return w;
}

Result<ConnectionWrite> Connections::FindWrite(const Context& ctx, std::string_view connection_id,
                                               std::string_view dedupe_key) {
  static const std::string sql = std::string(kSelectConnection) + " WHERE connection_id = ? AND dedupe_key = ?";
  ConnectionWrite w;
  Error err = s_->r().QueryRow(
      ctx, sql, [&](const sqlite::Row& row) { return scanWrite(row, w); }, connection_id, dedupe_key);
  if (err) return Fail(noRows(err));
  return w;
}

Result<std::vector<ConnectionWrite>> Connections::ListWrites(const Context& ctx, std::string_view connection_id,
                                                             bool pending_only, int64_t limit) {
  if (limit < 1 || limit > 1000) limit = 200;
  std::string sql = std::string(kSelectConnection) + " WHERE (?1 = '' OR connection_id = ?1)";
  if (pending_only) sql += " AND outcome = 'pending' AND " + std::string(kNotManual);
  sql += " ORDER BY at DESC, rowid DESC LIMIT ?2";
  std::vector<ConnectionWrite> out;
  Error err = s_->r().Query(
      ctx, sql,
      [&](const sqlite::Row& row) -> Error {
        ConnectionWrite w;
        if (Error e = scanWrite(row, w)) return e;
        out.push_back(std::move(w));
        return {};
      },
      connection_id, limit);
  if (err) return Fail(err);
  return out;
}

Result<bool> Connections::TicketConfirmed(const Context& ctx, std::string_view connection_id,
                                          std::string_view ticket_key) {
  static const std::string sql =
      "SELECT EXISTS (SELECT 1 FROM connection_writes WHERE connection_id = ? AND ticket_key = ? AND "
      "outcome = 'sent' AND " +
      std::string(kNotManual) + ")";
  bool sent = false;
  Error err = s_->r().QueryRow(
      ctx, sql,
      [&](const sqlite::Row& row) -> Error {
        sent = row.Int(0) != 0;
        return {};
      },
      connection_id, ticket_key);
  if (err) return Fail(err);
  return sent;
}

Result<ConnectionWrite> Connections::SetWritePayload(const Context& ctx, std::string_view id,
                                                     std::string_view payload) {
  Error err = affected(
      s_->w().Exec(ctx, "UPDATE connection_writes SET payload = ? WHERE id = ? AND outcome = 'pending'", payload, id));
  if (err) return Fail(err);
  return GetWrite(ctx, id);
}

}  // namespace keplo::store

// Tracker connections and their cached lists.
#include "store/connections.h"

#include "base/text.h"
#include "json/codec.h"
#include "json/record_codec.h"
#include "store/errors.h"
#include "store/store.h"
#include "store/value.h"

namespace keplo::store {

// The JSON columns as stored (records need a named namespace).
namespace connection_json {
struct account {
  std::string id;
  std::string name;
  std::string login;
  std::string site;
};
KEPLO_RECORD(account, (), (id, name, login, site));
KEPLO_RECORD_CODEC(account)

struct mapping {
  std::string projectId;
  std::string scope;
};
KEPLO_RECORD(mapping, (), (projectId, scope));
KEPLO_RECORD_CODEC(mapping)
}  // namespace connection_json

namespace {

constexpr std::string_view kConnectionColumns =
    "id, provider, name, color, auth, base_url, api_base, cloud_id, login, account_json, status, status_detail, "
    "token_expires_at, token_saved_at, checked_at, mappings_json, footer, acceptance_field, position, created_at, "
    "updated_at, writeback_json, write_access, tempo_json";

const std::string& connectionSelectSQL() {
  static const std::string sql = "SELECT " + std::string(kConnectionColumns) + " FROM connections";
  return sql;
}

// The 24 columns in table order.
Error scanConnection(const sqlite::Row& row, Connection& c) {
  c.ID = row.Text(0);
  c.Provider = row.Text(1);
  c.Name = row.Text(2);
  c.Color = row.Text(3);
  c.Auth = row.Text(4);
  c.BaseURL = row.Text(5);
  c.APIBase = row.Text(6);
  c.CloudID = row.Text(7);
  c.Login = row.Text(8);
  auto account = json::FromJson<connection_json::account>(row.TextView(9));
  if (!account) return Errorf("store: connection %s account: %w", c.ID, account.error());
  c.Account = {account->id, account->name, account->login, account->site};
  c.Status = row.Text(10);
  c.StatusDetail = row.Text(11);
  c.TokenExpiresAt = row.Text(12);
  auto saved = parseTime(row.TextView(13));
  if (!saved) return saved.error();
  c.TokenSavedAt = *saved;
  auto checked = nullTime(row, 14);
  if (!checked) return checked.error();
  c.CheckedAt = *checked;
  auto mappings = json::FromJson<json::List<connection_json::mapping>>(row.TextView(15));
  if (!mappings) return Errorf("store: connection %s mappings: %w", c.ID, mappings.error());
  c.Mappings.clear();
  for (const auto& m : *mappings) c.Mappings.push_back({m.projectId, m.scope});
  c.Footer = row.Text(16);
  c.AcceptanceField = row.Text(17);
  c.Position = row.Int(18);
  auto created = parseTime(row.TextView(19));
  if (!created) return created.error();
  c.CreatedAt = *created;
  auto updated = parseTime(row.TextView(20));
  if (!updated) return updated.error();
  c.UpdatedAt = *updated;
  c.Writeback = row.Text(21);
  c.WriteAccess = row.Text(22);
  c.Tempo = row.Text(23);
  return {};
}

// "{}" for a blank JSON text, else the text.
std::string_view objectOrEmpty(const std::string& text) {
  return TrimSpace(text).empty() ? std::string_view("{}") : std::string_view(text);
}

}  // namespace

std::string QueryListName(std::string_view query_id) { return "q:" + std::string(query_id); }

Result<std::vector<Connection>> Connections::List(const Context& ctx) {
  static const std::string sql = connectionSelectSQL() + " ORDER BY position, created_at, id";
  std::vector<Connection> out;
  Error err = s_->r().Query(ctx, sql, [&](const sqlite::Row& row) -> Error {
    Connection c;
    if (Error e = scanConnection(row, c)) return e;
    out.push_back(std::move(c));
    return {};
  });
  if (err) return Fail(err);
  return out;
}

Result<Connection> Connections::Get(const Context& ctx, std::string_view id) {
  static const std::string sql = connectionSelectSQL() + " WHERE id = ?";
  Connection c;
  Error err = s_->r().QueryRow(
      ctx, sql, [&](const sqlite::Row& row) { return scanConnection(row, c); }, id);
  if (err) return Fail(noRows(err));
  return c;
}

Result<Connection> Connections::Put(const Context& ctx, const Connection& c) {
  if (TrimSpace(c.ID).empty() || c.Provider.empty() || c.Auth.empty() || TrimSpace(c.Name).empty()) {
    return Fail(Errorf("%w: connection needs an id, a provider, an auth and a name", ErrInvalid));
  }
  constexpr json::EncodeOptions kGo{.escape = json::Escape::kGoHTML};
  const std::string account =
      json::ToJson(connection_json::account{c.Account.ID, c.Account.Name, c.Account.Login, c.Account.Site}, kGo);
  json::List<connection_json::mapping> list = json::List<connection_json::mapping>::Empty();
  for (const auto& m : c.Mappings) list.push_back({m.ProjectID, m.Scope});
  const std::string mappings = json::ToJson(list, kGo);

  const Time now = s_->now();
  const std::string stamp = formatTime(now);
  const std::string created = c.CreatedAt.IsZero() ? stamp : formatTime(c.CreatedAt);
  const std::string saved = c.TokenSavedAt.IsZero() ? stamp : formatTime(c.TokenSavedAt);

  Error err = s_->inOwnTx(ctx, [&](Tx& tx) -> Error {
    int64_t count = 0, next = 0;
    Error e = tx.QueryRow(
        ctx, "SELECT (SELECT count(*) FROM connections WHERE id = ?), COALESCE(MAX(position) + 1, 0) FROM connections",
        [&](const sqlite::Row& row) -> Error {
          count = row.Int(0);
          next = row.Int(1);
          return {};
        },
        c.ID);
    if (e) return e;
    static const std::string sql =
        "INSERT INTO connections (" + std::string(kConnectionColumns) +
        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET provider = excluded.provider, name = excluded.name, color = excluded.color, "
        "auth = excluded.auth, base_url = excluded.base_url, api_base = excluded.api_base, "
        "cloud_id = excluded.cloud_id, login = excluded.login, account_json = excluded.account_json, "
        "status = excluded.status, status_detail = excluded.status_detail, "
        "token_expires_at = excluded.token_expires_at, token_saved_at = excluded.token_saved_at, "
        "checked_at = excluded.checked_at, mappings_json = excluded.mappings_json, footer = excluded.footer, "
        "acceptance_field = excluded.acceptance_field, position = excluded.position, "
        "updated_at = excluded.updated_at, writeback_json = excluded.writeback_json, "
        "write_access = excluded.write_access, tempo_json = excluded.tempo_json";
    auto res = tx.Exec(ctx, sql, c.ID, c.Provider, c.Name,
                       c.Color.empty() ? std::string_view("neutral") : std::string_view(c.Color), c.Auth, c.BaseURL,
                       c.APIBase, c.CloudID, c.Login, account,
                       c.Status.empty() ? std::string_view("connected") : std::string_view(c.Status), c.StatusDetail,
                       nullStrArg(c.TokenExpiresAt), saved, nullTimeArg(c.CheckedAt), mappings, c.Footer,
                       c.AcceptanceField, count == 0 ? next : c.Position, created, stamp, objectOrEmpty(c.Writeback),
                       c.WriteAccess, objectOrEmpty(c.Tempo));
    return res ? Error() : res.error();
  });
  if (err) return Fail(err);
  return Get(ctx, c.ID);
}

Error Connections::Delete(const Context& ctx, std::string_view id) {
  return affected(s_->w().Exec(ctx, "DELETE FROM connections WHERE id = ?", id));
}

Error Connections::PutList(const Context& ctx, std::string_view connection_id, std::string_view list,
                           std::string_view items_json, std::string_view next, Time fetched_at) {
  auto res = s_->w().Exec(ctx,
                          "INSERT INTO connection_lists (connection_id, list, items_json, next_cursor, fetched_at) "
                          "VALUES (?, ?, ?, ?, ?) ON CONFLICT (connection_id, list) DO UPDATE SET "
                          "items_json = excluded.items_json, next_cursor = excluded.next_cursor, "
                          "fetched_at = excluded.fetched_at",
                          connection_id, list, items_json, next, formatTime(fetched_at));
  return res ? Error() : classify(res.error());
}

Result<ConnectionList> Connections::GetList(const Context& ctx, std::string_view connection_id, std::string_view list) {
  ConnectionList out;
  Error err = s_->r().QueryRow(
      ctx, "SELECT items_json, next_cursor, fetched_at FROM connection_lists WHERE connection_id = ? AND list = ?",
      [&](const sqlite::Row& row) -> Error {
        out.ItemsJSON = row.Text(0);
        out.Next = row.Text(1);
        auto at = parseTime(row.TextView(2));
        if (!at) return at.error();
        out.FetchedAt = *at;
        return {};
      },
      connection_id, list);
  if (err) return Fail(noRows(err));
  return out;
}

}  // namespace keplo::store

// The page's view of saved connections: one row as the page shows it (with
// the password's and the SSH secret's state), the list and its event, and
// the lookup every call on one connection begins with.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/contract/errors.h"
#include "core/databases/service.h"
#include "core/pageerr/errors.h"
#include "store/errors.h"

namespace keplo::core::databases {

namespace {

using vjson = nlohmann::ordered_json;

struct SecretView {
  std::string state, text;
};

vjson viewTimeouts(const DbTimeouts& t) {
  return vjson{{"connectSec", t.connectSec}, {"statementSec", t.statementSec}, {"idleSec", t.idleSec}};
}

}  // namespace

std::string formatRFC(Time t) { return t.IsZero() ? "" : t.UTC().FormatRFC3339(); }

Result<store::DbConnection> Service::getDbConnection(const Context& ctx, std::string_view id) const {
  if (!n_.connection) return Fail(apiError(contract::code::kUnavailable, "the store is not open"));
  Result<store::DbConnection> row = n_.connection(ctx, id);
  if (row) return row;
  if (Is(row.error(), store::ErrNotFound)) {
    return Fail(apiError(contract::code::kNotFound, "database connection " + Quote(id), row.error()));
  }
  return Fail(mapErr(row.error()));
}

std::string Service::dbViewBase(const Context& ctx, const store::DbConnection& row,
                                const std::map<std::string, store::DbAgentGrant>* grants) const {
  DbConfig c = parseDbConfig(row.ConfigJSON);
  bool hasCommand = !c.credentialCommand.empty();
  SecretView pw;
  if (row.Engine == "sqlite") {
    pw = {"none", ""};
  } else if (c.credentialSource == "command") {
    pw = row.ApprovedCode ? SecretView{"command", "Read by the credential command on every connect; its output is never stored."}
                          : SecretView{"missing", "This credential command came with an import and runs only after you approve it."};
  } else {
    auto [secret, found] = dbPassword(row.ID, c);
    connectors::Wipe(secret);
    bool persistent = n_.vault && n_.vault->Persistent();
    if (c.credentialSource == "ask") {
      pw = found ? SecretView{"run", "Kept until Keplo quits; it asks again after the next launch."}
                 : SecretView{"missing", "This connection asks for its password every time."};
    } else if (found) {
      pw = persistent ? SecretView{"stored", ""}
                      : SecretView{"run", "This computer has no keychain, so the password is kept only until Keplo quits."};
    } else if (c.hasPassword) {
      pw = persistent ? SecretView{"missing", "The password is not in the keychain. Enter it again."}
                      : SecretView{"missing",
                                   "This computer has no keychain, so the password was kept only until Keplo quit. Enter "
                                   "it again."};
    } else {
      pw = {"none", ""};
    }
  }
  vjson startup = vjson::array();
  for (const std::string& s : c.startupSql) startup.push_back(s);
  vjson options = vjson::object();
  for (const auto& [k, v] : c.options) options[k] = v;
  vjson projects = vjson::array();
  for (const std::string& p : row.Projects) projects.push_back(p);
  vjson grant = nullptr;
  std::map<std::string, store::DbAgentGrant> own;
  if (!grants && n_.agentGrants) {
    if (Result<std::map<std::string, store::DbAgentGrant>> all = n_.agentGrants(ctx)) {
      own = std::move(*all);
      grants = &own;
    }
  }
  if (grants) {
    if (auto it = grants->find(row.ID); it != grants->end()) {
      const store::DbAgentGrant& g = it->second;
      vjson fenrows = vjson::array();
      for (const std::string& f : g.FenrowIDs) fenrows.push_back(f);
      grant = vjson{{"canWrite", g.CanWrite},         {"allowAnyway", g.AllowAnyway},
                    {"fenrowIds", fenrows},          {"grantedAt", formatRFC(g.GrantedAt)},
                    {"endedAt", formatRFC(g.EndedAt)}, {"endedReason", g.EndedReason},
                    {"active", g.Active()}};
    }
  }
  bool local = row.Engine == "sqlite" || !c.socket.empty() || dbIsLocal(c.host);
  vjson v{
      {"id", row.ID},
      {"name", row.Name},
      {"folder", row.Folder},
      {"color", row.Color},
      {"engine", row.Engine},
      {"environment", row.Environment},
      {"host", c.host},
      {"port", c.port},
      {"socket", c.socket},
      {"file", c.file},
      {"database", c.database},
      {"schema", c.schema},
      {"user", c.user},
      {"credentialSource", c.credentialSource},
      {"credentialCommand", c.credentialCommand},
      {"commandApproved", hasCommand ? row.ApprovedCode : true},
      {"readOnly", row.ReadOnly},
      {"tls", vjson{{"mode", c.tls.mode}, {"caFile", c.tls.caFile}, {"certFile", c.tls.certFile}, {"keyFile", c.tls.keyFile}}},
      {"ssh", vjson{{"enabled", c.ssh.enabled},
                    {"host", c.ssh.host},
                    {"port", c.ssh.port},
                    {"user", c.ssh.user},
                    {"auth", c.ssh.auth},
                    {"keyFile", c.ssh.keyFile},
                    {"proxyJump", c.ssh.proxyJump}}},
      {"timeouts", viewTimeouts(c.timeouts)},
      {"sshSecret", dbSSHSecretState(row.ID, c)},
      {"effectiveTls", effectiveTLS(row.Engine, c)},
      {"startupSql", startup},
      {"options", options},
      {"startupApproved", c.startupSql.empty() ? true : row.ApprovedCode},
      {"local", local},
      {"projects", projects},
      {"secret", pw.state},
      {"secretText", pw.text},
      {"trustedFingerprint", trustedPin(ctx, row.Engine, c)},
      {"createdAt", formatRFC(row.CreatedAt)},
      {"updatedAt", formatRFC(row.UpdatedAt)},
      {"agentGrant", grant},
  };
  return v.dump();
}

Result<std::string> Service::dbList(const Context& ctx) const {
  if (!n_.connections) return Fail(apiError(contract::code::kUnavailable, "the store is not open"));
  Result<std::vector<store::DbConnection>> rows = n_.connections(ctx);
  if (!rows) return Fail(mapErr(rows.error()));
  std::map<std::string, store::DbAgentGrant> grants;
  bool haveGrants = false;
  if (n_.agentGrants) {
    if (Result<std::map<std::string, store::DbAgentGrant>> g = n_.agentGrants(ctx)) {
      grants = std::move(*g);
      haveGrants = true;
    }
  }
  std::string out = "{\"connections\":[";
  bool first = true;
  for (const store::DbConnection& row : *rows) {
    if (!first) out += ',';
    first = false;
    // Grants read once for the whole list; an unread map leaves each view
    // to read its own.
    out += dbViewBase(ctx, row, haveGrants ? &grants : nullptr);
  }
  out += "],\"keychain\":";
  out += n_.vault && n_.vault->Persistent() ? "true" : "false";
  out += '}';
  return out;
}

void Service::emitDbConnections(const Context& ctx) const {
  if (!n_.emit) return;
  Result<std::string> list = dbList(ctx);
  if (!list) return;
  n_.emit("db:connections", std::move(*list));
}

}  // namespace keplo::core::databases

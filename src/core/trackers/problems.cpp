// Problem texts of tracker failures, checks of stored connections, the
// settings of a connection and its removal.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "connectors/secrets.h"
#include "core/contract/errors.h"
#include "core/trackers/service.h"
#include "store/errors.h"

namespace keplo::core::trackers {

namespace {

Error probInvalid(std::string msg) { return contract::Coded(contract::code::kInvalidArgument, std::move(msg)); }

std::string probScopeText(std::string_view provider, const std::string& d) {
  if (provider == "jira") {
    return "The token may not read issues. Give a scoped token read:jira-work and read:jira-user, or use a classic "
           "token.";
  }
  if (provider == "azure") {
    return "The token may not read work items. Make a personal access token for this organization with Work Items: "
           "Read.";
  }
  if (provider == "github") {
    return "The token may not read issues. Give it Issues: Read-only on the repositories (Metadata: Read-only comes "
           "with it).";
  }
  if (provider == "gitlab") return "The token may not read issues. Give it the read_api scope (api to write back too).";
  if (provider == "youtrack") {
    return "The token may not read issues. Make a permanent token with the YouTrack scope, for an account that can "
           "see the projects.";
  }
  return d + " says the key may not read issues. Make a key with Read access.";
}

bool probColour(std::string_view c) {
  if (c == "neutral") return true;
  for (int i = 1; i <= 12; ++i) {
    if (c == Sprintf("group-%d", i)) return true;
  }
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

bool probAcceptance(std::string_view f) {
  constexpr std::string_view prefix = "customfield_";
  if (f.substr(0, prefix.size()) != prefix) return false;
  std::string_view digits = f.substr(prefix.size());
  if (digits.empty() || digits.size() > 10) return false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

connectors::Kind probKindOf(std::string_view problem) {
  using connectors::Kind;
  if (problem == "auth") return Kind::kAuth;
  if (problem == "scope") return Kind::kScope;
  if (problem == "wrongSite") return Kind::kWrongSite;
  if (problem == "offline") return Kind::kOffline;
  if (problem == "rateLimited") return Kind::kRateLimited;
  if (problem == "notFound") return Kind::kNotFound;
  return Kind::kServer;
}

}  // namespace

Result<ConnectionSettings> ParseConnectionSettings(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return Fail(probInvalid("the connection settings are not a JSON object"));
  ConnectionSettings s;
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("id", s.id) || !str("name", s.name) || !str("color", s.color) || !str("footer", s.footer) ||
      !str("acceptanceField", s.acceptanceField)) {
    return Fail(probInvalid("the connection settings hold a value of the wrong type"));
  }
  if (auto it = j.find("tokenExpiresAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(probInvalid("tokenExpiresAt must be a text or null"));
    s.tokenExpiresAt = it->get<std::string>();
  }
  if (auto it = j.find("mappings"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(probInvalid("mappings must be a list"));
    for (const nlohmann::json& m : *it) {
      if (!m.is_object()) return Fail(probInvalid("a mapping must be an object"));
      MappingView v;
      if (auto p = m.find("projectId"); p != m.end() && p->is_string()) v.projectId = p->get<std::string>();
      if (auto p = m.find("scope"); p != m.end() && p->is_string()) v.scope = p->get<std::string>();
      s.mappings.push_back(std::move(v));
    }
  }
  return s;
}

Problem Service::problemOf(const std::optional<connectors::Error>& err, std::string_view other, bool testForm,
                           const store::Connection& c) const {
  using connectors::Kind;
  const std::string d = DisplayName(c.Provider);
  if (!err) return {"server", d + " could not be read: " + std::string(other)};
  const connectors::Error& e = *err;
  if (c.Provider == "tempo") {
    if (e.Kind == Kind::kAuth) {
      return {"auth", testForm ? "Tempo refused the token. Check that you copied all of it and picked the region your "
                                 "Tempo data is in: a token works only there."
                               : "Tempo refused the token: it expired or was revoked. Make a new one and Reconnect."};
    }
    if (e.Kind == Kind::kScope) {
      return {"scope", "The token may not read worklogs. Give it the Worklogs scope with Manage (View only reads)."};
    }
  }
  const std::string s = siteOf(c);
  switch (e.Kind) {
    case Kind::kAuth:
      if (!testForm) return {"auth", d + " refused the token: it expired or was revoked. Reconnect with a new one."};
      if (c.Provider == "jira") {
        return {"auth",
                "Jira refused the email and token. Check both: a token works only with the email of the account that "
                "made it."};
      }
      return {"auth", d + " refused the token. Check that you copied all of it."};
    case Kind::kScope:
      return {"scope", probScopeText(c.Provider, d)};
    case Kind::kInvalid:
      return {"invalid", d + " did not accept the request (" + e.Msg + ")."};
    case Kind::kOffline:
      return {"offline", "Can't reach " + s + ". Check your network and try again."};
    case Kind::kNotFound:
      if (testForm) return {"wrongSite", s + " answered, but not like " + d + ". Check the address."};
      return {"notFound", "Not found, or this account cannot see it."};
    case Kind::kTooLarge:
      return {"invalid", "The file is larger than 20 MB."};
    case Kind::kWrongSite:
      if (c.Provider == "jira") {
        return {"wrongSite", s + " is not a Jira Cloud site. Use the address you open Jira at, like " +
                                 std::string(site::kJiraExample) + "."};
      }
      return {"wrongSite", s + " is not a " + d + " address."};
    case Kind::kRateLimited: {
      std::string t = d + " asks to slow down.";
      if (e.RetryAfter > Duration{0}) t += " Try again in " + WaitText(e.RetryAfter) + ".";
      return {"rateLimited", t};
    }
    case Kind::kUnsupported:
      return {"unsupported", e.Msg};
    default: {
      std::string t = d + " answered with an error";
      if (e.Status != 0) t += Sprintf(" (HTTP %d)", e.Status);
      return {"server", t + ". Try again later."};
    }
  }
}

Result<ConnectionView> Service::CheckConnection(const Context& ctx, std::string_view id) {
  Result<store::Connection> c = getConnection(ctx, id);
  if (!c) return Fail(c.error());
  Result<connectors::Secret> secret = n_.vault->Get(c->ID);
  if (!secret) return connectionView(*c);
  auto [check, account] = testConn(ctx, *c, *secret);
  const Time at = now();
  store::Connection row = *c;
  row.CheckedAt = at;
  if (check.ok) {
    row.Status = "connected";
    row.StatusDetail.clear();
    row.Account = store::ConnectionAccount{account.ID, account.Name, account.Login, account.Site};
    row.WriteAccess = account.Write;
    if (!account.APIBase.empty()) row.APIBase = account.APIBase;
  } else {
    if (check.problem == "offline") {
      Result<store::Connection> again = getConnection(ctx, id);
      if (!again) return Fail(again.error());
      store::Connection shown = *again;
      shown.CheckedAt = at;
      ConnectionView v = connectionView(shown);
      v.statusText = check.text;
      return v;
    }
    connectors::Error e{probKindOf(check.problem), 0, check.text, Duration{0}};
    row.StatusDetail = problemOf(e, "", false, *c).text;
    row.Status = check.problem == "auth" ? "expired" : "error";
  }
  Result<store::Connection> put = n_.connections->Put(ctx, row);
  if (!put) return Fail(mapped(put.error()));
  ConnectionView v = connectionView(*put);
  if (n_.emit) n_.emit("connection:update", contract::Payload::Of(v));
  if (!check.ok && v.status == "error") v.statusText = check.text;
  return v;
}

void Service::noteFailure(const connectors::Error& err, const store::Connection& c) {
  if (err.Kind != connectors::Kind::kAuth && err.Kind != connectors::Kind::kScope) return;
  Problem p = problemOf(err, "", false, c);
  Result<store::Connection> row = n_.connections->Get(n_.ctx, c.ID);
  if (!row) return;
  row->Status = p.problem == "auth" ? "expired" : "error";
  row->StatusDetail = p.text;
  row->CheckedAt = now();
  Result<store::Connection> put = n_.connections->Put(n_.ctx, *row);
  if (!put) {
    logf("core: connector %s: %v", c.ID, put.error());
    return;
  }
  emitView(*put);
}

void Service::noteSuccess(const store::Connection& c) {
  if (c.Status == "connected") return;
  Result<store::Connection> row = n_.connections->Get(n_.ctx, c.ID);
  if (!row) return;
  row->Status = "connected";
  row->StatusDetail.clear();
  row->CheckedAt = now();
  Result<store::Connection> put = n_.connections->Put(n_.ctx, *row);
  if (!put) return;
  emitView(*put);
}

Result<ConnectionView> Service::UpdateConnection(const Context& ctx, const ConnectionSettings& s) {
  Result<store::Connection> c = getConnection(ctx, s.id);
  if (!c) return Fail(c.error());
  std::string name;
  for (std::string_view f : Fields(s.name)) {
    if (!name.empty()) name += ' ';
    name += f;
  }
  if (name.empty()) return Fail(probInvalid("a connection needs a name"));
  if (RuneCount(name) > 80) return Fail(probInvalid(Sprintf("name longer than %d characters", 80)));
  if (s.footer.size() > 1000) return Fail(probInvalid(Sprintf("footer longer than %d characters", 1000)));
  if (s.mappings.size() > 100) return Fail(probInvalid(Sprintf("at most %d project mappings", 100)));
  if (!s.color.empty() && !probColour(s.color)) return Fail(probInvalid(Sprintf("colour %q", s.color)));
  const std::string field(TrimSpace(s.acceptanceField));
  if (!field.empty() && !probAcceptance(field)) {
    return Fail(probInvalid("the acceptance criteria field is a Jira field id like customfield_10035"));
  }
  std::vector<store::ConnectionMapping> kept;
  for (const MappingView& m : s.mappings) {
    const std::string scope(TrimSpace(m.scope));
    if (m.projectId.empty() || scope.empty()) continue;
    if (n_.project) {
      if (Error err = n_.project(ctx, m.projectId)) return Fail(err);
    }
    if (scope.size() > 200) return Fail(probInvalid(Sprintf("scope %q", scope)));
    kept.push_back(store::ConnectionMapping{m.projectId, scope});
  }
  std::string expiry;
  if (s.tokenExpiresAt && !s.tokenExpiresAt->empty()) {
    if (!ValidDate(*s.tokenExpiresAt)) return Fail(probInvalid(Sprintf("expiry date %q", *s.tokenExpiresAt)));
    expiry = *s.tokenExpiresAt;
  }
  store::Connection row = *c;
  row.Name = name;
  row.Mappings = std::move(kept);
  row.Footer = std::string(TrimSpace(s.footer));
  row.AcceptanceField = field;
  row.TokenExpiresAt = expiry;
  if (!s.color.empty()) row.Color = s.color;
  Result<store::Connection> put = n_.connections->Put(ctx, row);
  if (!put) return Fail(mapped(put.error()));
  ConnectionView v = connectionView(*put);
  if (n_.emit) n_.emit("connection:update", contract::Payload::Of(v));
  return v;
}

Error Service::DisconnectConnection(const Context& ctx, std::string_view id) {
  Result<store::Connection> c = getConnection(ctx, id);
  if (!c) return c.error();
  if (Error err = n_.vault->Delete(c->ID)) {
    logf("core: connector %s: %v", c->ID, err);
    return contract::Coded(contract::code::kUnavailable, "the keychain refused to delete the token; nothing was removed");
  }
  if (Error err = n_.connections->Delete(ctx, c->ID)) return mapped(err);
  {
    std::lock_guard lock(mu_);
    const std::string prefix = c->ID + "|";
    for (auto it = tickets_.lower_bound(prefix); it != tickets_.end() && it->first.rfind(prefix, 0) == 0;) {
      it = tickets_.erase(it);
    }
  }
  if (n_.emit) n_.emit("connection:remove", contract::Payload::Of(ConnectionRemoved{c->ID}));
  return {};
}

}  // namespace keplo::core::trackers

// Tempo connections: their settings, the region, the draft, the test, the
// settings call and the Tempo connection of a Jira connection.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "connectors/tempo/tempo.h"
#include "core/contract/errors.h"
#include "core/trackers/service.h"

namespace keplo::core::trackers {

namespace {

Error tempoInvalid(std::string msg) { return contract::Coded(contract::code::kInvalidArgument, std::move(msg)); }

bool tempoStep(int64_t m) { return m == 1 || m == 5 || m == 15 || m == 30; }

}  // namespace

TempoSettings TempoOf(std::string_view text) {
  TempoSettings s;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object()) {
    // Each field on its own: one that fails to decode keeps its default.
    if (auto it = j.find("jiraConnectionId"); it != j.end() && it->is_string()) {
      s.jiraConnectionId = it->get<std::string>();
    }
    if (auto it = j.find("logOnReview"); it != j.end() && it->is_boolean()) s.logOnReview = it->get<bool>();
    if (auto it = j.find("skipPreview"); it != j.end() && it->is_boolean()) s.skipPreview = it->get<bool>();
    if (auto it = j.find("roundMinutes"); it != j.end() && it->is_number_integer()) {
      s.roundMinutes = it->get<int64_t>();
    }
  }
  if (!tempoStep(s.roundMinutes)) s.roundMinutes = 15;
  return s;
}

std::string TempoJSON(const TempoSettings& s) {
  nlohmann::ordered_json j;
  j["jiraConnectionId"] = s.jiraConnectionId;
  j["logOnReview"] = s.logOnReview;
  j["roundMinutes"] = s.roundMinutes;
  j["skipPreview"] = s.skipPreview;
  return j.dump();
}

std::optional<std::string> Service::tempoBase(std::string_view region) const {
  const std::string_view r = TrimSpace(region);
  if (!opts_.TempoAPI.empty() && (r.empty() || r == opts_.TempoAPI)) return opts_.TempoAPI;
  return connectors::tempo::Base(region);
}

Result<Service::Draft> Service::draftTempo(const Context& ctx, const ConnectionInput& in, store::Connection c,
                                           const std::string& token) const {
  std::optional<std::string> base = tempoBase(in.baseUrl);
  if (!base) return Fail(tempoInvalid("choose Tempo's region: global, Europe or the Americas"));
  TempoSettings s;
  if (!in.id.empty()) {
    if (Result<store::Connection> stored = n_.connections->Get(ctx, in.id)) s = TempoOf(stored->Tempo);
  }
  if (const std::string_view jira = TrimSpace(in.jiraConnectionId); !jira.empty()) s.jiraConnectionId = jira;
  Result<store::Connection> jira = n_.connections->Get(ctx, s.jiraConnectionId);
  if (s.jiraConnectionId.empty() || !jira || jira->Provider != "jira") {
    return Fail(tempoInvalid("choose the Jira connection the time is logged to"));
  }
  c.Auth = "token";
  c.BaseURL = *base;
  c.APIBase = *base;
  c.Tempo = TempoJSON(s);
  return Draft{std::move(c), connectors::Secret{"bearer", token, "", Time()}};
}

std::pair<ConnectionCheck, connectors::Account> Service::testTempo(const Context& ctx, const store::Connection& c,
                                                                   const connectors::Secret& secret) const {
  ConnectionCheck check;
  const TempoSettings s = TempoOf(c.Tempo);
  Result<store::Connection> jira = s.jiraConnectionId.empty() ? Result<store::Connection>(Fail(Error::New("none")))
                                                              : n_.connections->Get(ctx, s.jiraConnectionId);
  if (!jira || jira->Provider != "jira") {
    check.problem = "invalid";
    check.text = "Its Jira connection is gone. Reconnect Tempo and choose a Jira connection.";
    return {check, {}};
  }
  if (jira->Account.ID.empty()) {
    check.problem = "invalid";
    check.text = "Test the Jira connection " + jira->Name + " first: Tempo needs its account.";
    return {check, {}};
  }
  connectors::Conn h;
  h.ID = c.ID;
  h.BaseURL = c.APIBase;
  h.APIBase = c.APIBase;
  h.Secret = secret;
  h.HTTP = client_;
  auto [tctx, cancel] = WithTimeout(ctx, 30 * kSecond);
  connectors::Outcome<> r = connectors::tempo::Test(tctx, h);
  cancel();
  if (!r) {
    Problem p = problemOf(r.error(), "", true, c);
    check.problem = p.problem;
    check.text = p.text;
    return {check, {}};
  }
  const std::string who = jira->Account.Name.empty() ? jira->Account.Login : jira->Account.Name;
  check.ok = true;
  check.text = "Connected. Time goes to " + jira->Name + " as " + who + ".";
  check.account = AccountView{jira->Account.Name, jira->Account.Login};
  check.site = siteOf(c);
  connectors::Account a;
  a.ID = jira->Account.ID;
  a.Name = jira->Account.Name;
  a.Login = jira->Account.Login;
  a.Site = check.site;
  return {check, a};
}

Result<ConnectionView> Service::SetTempoSettings(const Context& ctx, std::string_view id, const TempoSettings& given) {
  Result<store::Connection> c = getConnection(ctx, id);
  if (!c) return Fail(c.error());
  if (c->Provider != "tempo") return Fail(tempoInvalid(Sprintf("%s is not a Tempo connection", c->Name)));
  TempoSettings s = given;
  if (s.roundMinutes == 0) s.roundMinutes = 15;
  if (!tempoStep(s.roundMinutes)) return Fail(tempoInvalid("round to 1, 5, 15 or 30 minutes"));
  const TempoSettings current = TempoOf(c->Tempo);
  if (s.jiraConnectionId.empty()) {
    s.jiraConnectionId = current.jiraConnectionId;
  } else if (s.jiraConnectionId != current.jiraConnectionId) {
    Result<store::Connection> jira = n_.connections->Get(ctx, s.jiraConnectionId);
    if (!jira || jira->Provider != "jira") return Fail(tempoInvalid("choose a Jira connection"));
  }
  store::Connection row = *c;
  row.Tempo = TempoJSON(s);
  Result<store::Connection> put = n_.connections->Put(ctx, row);
  if (!put) return Fail(mapped(put.error()));
  ConnectionView v = connectionView(*put);
  if (n_.emit) n_.emit("connection:update", contract::Payload::Of(v));
  return v;
}

std::optional<store::Connection> Service::tempoFor(const Context& ctx, std::string_view jiraId) const {
  Result<std::vector<store::Connection>> rows = n_.connections->List(ctx);
  if (!rows) return std::nullopt;
  for (const store::Connection& c : *rows) {
    if (c.Provider == "tempo" && TempoOf(c.Tempo).jiraConnectionId == jiraId) return c;
  }
  return std::nullopt;
}

}  // namespace keplo::core::trackers

#include "connectors/tempo/tempo.h"

#include <re2/re2.h>

#include "base/text.h"
#include "connectors/answer.h"
#include "connectors/client.h"
#include "json/value.h"

namespace keplo::connectors::tempo {

namespace {

std::string baseOf(const Conn& conn) {
  std::string_view b = conn.BaseURL;
  while (b.ends_with('/')) b.remove_suffix(1);
  return b.empty() ? std::string(kGlobalBase) : std::string(b);
}

Header headers(const Conn& conn) {
  Header h;
  h.Set("Authorization", "Bearer " + conn.Secret.Token);
  h.Set("Accept", "application/json");
  return h;
}

}  // namespace

std::optional<std::string> Base(std::string_view text) {
  std::string t = ToLower(TrimSpace(text));
  while (t.ends_with('/')) t.pop_back();
  if (t.empty() || t == "global") return std::string(kGlobalBase);
  if (t == "eu") return std::string(kEUBase);
  if (t == "us") return std::string(kUSBase);
  for (std::string_view b : {kGlobalBase, kEUBase, kUSBase}) {
    if (t == b || t == b.substr(8)) return std::string(b);
  }
  return std::nullopt;
}

Outcome<> Test(const Context& ctx, const Conn& conn) {
  Request req;
  req.URL = baseOf(conn) + "/4/worklogs?limit=1";
  req.Header = headers(conn);
  req.Read = true;
  json::Value answer;
  Outcome<Response> r = ClientOf(conn)->JSON(ctx, req, &answer);
  if (!r) return Fail(r.error());
  return {};
}

Outcome<std::string> Create(const Context& ctx, const Conn& conn, const Worklog& log) {
  static const RE2* dateRe = new RE2(R"(^\d{4}-\d{2}-\d{2}$)");
  static const RE2* timeRe = new RE2(R"(^([01]?\d|2[0-3]):[0-5]\d:[0-5]\d$)");
  if (log.IssueID <= 0) return Fail(Kind::kInvalid, "no Jira issue id");
  if (TrimSpace(log.AuthorAccountID).empty()) return Fail(Kind::kInvalid, "no Atlassian account id");
  if (!RE2::FullMatch(log.StartDate, *dateRe)) return Fail(Kind::kInvalid, "the date is not YYYY-MM-DD");
  if (!log.StartTime.empty() && !RE2::FullMatch(log.StartTime, *timeRe)) {
    return Fail(Kind::kInvalid, "the start time is not HH:MM:SS");
  }
  if (log.Seconds <= 0) return Fail(Kind::kInvalid, "no time to log");

  json::Value body = json::Value::object();
  body["issueId"] = log.IssueID;
  body["authorAccountId"] = log.AuthorAccountID;
  body["startDate"] = log.StartDate;
  body["timeSpentSeconds"] = log.Seconds;
  if (!log.StartTime.empty()) body["startTime"] = log.StartTime;
  if (std::string_view d = TrimSpace(log.Description); !d.empty()) body["description"] = std::string(d);

  Request req;
  req.Method = "POST";
  req.URL = baseOf(conn) + "/4/worklogs";
  req.Header = headers(conn);
  req.Header.Set("Content-Type", "application/json");
  req.Body = json::Dump(body, {json::Escape::kGoHTML});
  json::Value answer;
  Outcome<Response> r = ClientOf(conn)->JSON(ctx, req, &answer);
  if (!r) return Fail(r.error());
  Answer a;
  int64_t id = a.IsObject(answer) ? a.Int(answer, "tempoWorklogId") : 0;
  if (!a.ok()) return Fail(Kind::kServer, "the answer is not the JSON expected", r->Status);
  return std::to_string(id);
}

}  // namespace keplo::connectors::tempo

// The Tempo worklog client: the API base of a region, a token check and one
// worklog posted for a Jira issue. Not a tracker Provider: the caller keeps
// a Tempo connection beside the user's Jira connection.
//
// Requests go through the shared Client with a bearer token; failures are
// tracker Errors. Create is never retried.
//
// Thread-safety: no state; calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/connectors.h"

namespace keplo::connectors::tempo {

inline constexpr std::string_view kGlobalBase = "https://api.tempo.io";
inline constexpr std::string_view kEUBase = "https://api.eu.tempo.io";
inline constexpr std::string_view kUSBase = "https://api.us.tempo.io";

// One worklog to post.
struct Worklog {
  int64_t IssueID = 0;          // Jira's numeric id of the issue (not its key)
  std::string AuthorAccountID;  // the Atlassian account id, sent unchanged
  std::string StartDate;        // "YYYY-MM-DD"
  std::string StartTime;        // "HH:MM:SS"; may be empty
  int64_t Seconds = 0;          // time spent
  std::string Description;      // may be empty; sent trimmed
};

// The API base of a region word ("global", "eu", "us"; empty is global), a
// base's host name or a base itself; none when the text names no region.
std::optional<std::string> Base(std::string_view text);

// Whether the token may read worklogs (GET /4/worklogs?limit=1).
Outcome<> Test(const Context& ctx, const Conn& conn);

// Posts one worklog and returns Tempo's id of it, in decimal.
Outcome<std::string> Create(const Context& ctx, const Conn& conn, const Worklog& log);

}  // namespace keplo::connectors::tempo
